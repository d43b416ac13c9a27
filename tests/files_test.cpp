// Files are read in blocks like pipes: the same bytes convert as they do in memory, and takes
// straddle the blocks at many offsets.
#include "convert_in_memory.h"
#include "sample_images.h"
#include "scratch_files.h"
#include "system.h"
#include "takes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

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

// Every byte read lies in the buffer where it lies in its page of the file: a header of 26,
// 31 or 799 bytes, read as the header reader reads it, and then rows taken in blocks, each at
// its file offset's place within a page (also the rows after the first read block).
TEST(files, bytes_lie_in_the_buffer_where_they_lie_in_their_page) {
    bytes_t file = numbered_bytes(600000);
    std::string path = write_scratch_file("aligned.bin", file);
    for (size_t header : {size_t{26}, size_t{31}, size_t{799}}) {
        pm_input_ptr in = pm_openr(path.c_str());
        std::vector<unsigned char> head(header);
        ASSERT_EQ(pm_read(*in, head.data(), header), header);
        pm_limit_input(*in, file.size(), 0);
        for (size_t at = header; at + 24003 <= file.size(); at += 24003) {
            const unsigned char* row = pm_take(*in, 24003);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(row) % 4096, at % 4096)
                << "header " << header << ", offset " << at;
            ASSERT_TRUE(std::equal(row, row + 24003, file.begin() + static_cast<long>(at)));
        }
        pm_close(*in);
    }
    std::remove(path.c_str());
}

// Host programs read images on several threads at once: each input's buffers are its own,
// also the one kept for the next input. (ThreadSanitizer says so of a shared one at once;
// without it, two threads given one buffer read each other's bytes.)
TEST(files, on_several_threads_at_once_each_read_their_own_bytes) {
    constexpr int threads = 4, rounds = 200;
    std::vector<std::string> paths, contents;
    for (int t = 0; t < threads; ++t) {
        std::string bytes(200000 + t * 4097, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(t) * 7919) >> 3);
        contents.push_back(bytes);
        paths.push_back(
            write_scratch_file("thread-" + std::to_string(t), bytes_t(bytes.begin(), bytes.end())));
    }
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::string got(contents[static_cast<size_t>(t)].size(), '\0');
            for (int round = 0; round < rounds; ++round) {
                int fd = pm_system_open(paths[static_cast<size_t>(t)].c_str());
                pm_input_ptr in = pm_open_descriptor(fd, "thread");
                // Small reads, as the converter's rows are: through the input's buffer.
                size_t have = 0;
                for (size_t step; (step = pm_read(*in, got.data() + have,
                                                  std::min<size_t>(1000, got.size() - have))) > 0;)
                    have += step;
                pm_close(*in);
                if (have != got.size() || got != contents[static_cast<size_t>(t)])
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
        std::remove(paths[static_cast<size_t>(t)].c_str());
    }
}

} // namespace
