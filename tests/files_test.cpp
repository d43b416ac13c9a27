// Files are read in blocks like pipes: the same bytes convert as they do in memory, and takes
// straddle the blocks at many offsets.
#include "convert_in_memory.h"
#include "sample_images.h"
#include "scratch_files.h"
#include "takes.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

TEST(files, convert_as_the_same_bytes_do_in_memory_whole_or_cut) {
    // Rows of 3 x 30002 and of 1202 bytes straddle the read blocks at many offsets.
    for (const sample_image& s : {rgb_sample("large-rgb", true, 30001, 20, false),
                                  gray_sample("large-gray", false, 4, 1201, 1000)}) {
        bytes_t whole = encode(s.file);
        for (long cut : {0L, 1L, 70001L}) {
            bytes_t file(whole.begin(), whole.end() - cut);
            std::string path = write_scratch_file(s.name, file);
            conversion read = convert_named_file(path);
            conversion memory = convert_in_memory(file);
            std::remove(path.c_str());
            std::string message = memory.message;
            if (size_t at = message.find("test.img"); at != std::string::npos)
                message.replace(at, 8, path);
            EXPECT_EQ(read.status, memory.status) << s.name << " cut " << cut;
            EXPECT_EQ(read.message, message) << s.name << " cut " << cut;
            EXPECT_TRUE(read.output == memory.output) << s.name << " cut " << cut;
            if (cut == 0) {
                EXPECT_TRUE(read.output == s.expected) << s.name;
            }
        }
    }
}

// Takes larger than a read block (no image row is) and takes that straddle blocks.
TEST(files, gather_takes_of_any_size_across_read_blocks) {
    bytes_t file = numbered_bytes(1500000);
    std::string path = write_scratch_file("takes.bin", file);
    pm_input_ptr in = pm_openr(path.c_str());
    expect_takes_whole_then_a_padded_tail(*in, file, {3, 300000, 1, 262144, 99990, 5});
    pm_close(*in);
    std::remove(path.c_str());
}

} // namespace
