// Input through real pipes and output to a full device: the POSIX side of the block reader and
// the checked writes.
#include "convert_in_memory.h"
#include "fatal_message.h"
#include "pipe_feeder.h"
#include "sample_images.h"
#include "takes.h"
#include "writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads through a real pipe whose writer hands over a few bytes at a time, so that every
// field and row arrives split across reads, and rows wider than the read block must be
// carried over.
std::string pipe_path(int read_end) {
    return "/proc/self/fd/" + std::to_string(read_end);
}

// Pieces of about chunk bytes, of varying size; a chunk of 1 is one byte per read.
std::thread feed_in_chunks(int write_end, const bytes_t& file, size_t chunk) {
    return feed_pipe(
        write_end, file, [chunk](size_t at) { return chunk == 1 ? 1 : chunk + at % 7; },
        chunk == 1);
}

conversion convert_through_pipe(const bytes_t& file, size_t chunk) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer = feed_in_chunks(ends[1], file, chunk);
    conversion result = convert_named_file(pipe_path(ends[0]));
    writer.join();
    close(ends[0]);
    return result;
}

TEST(pipes, deliver_the_same_image_in_any_pieces) {
    for (const sample_image& s : sample_images()) {
        conversion c = convert_through_pipe(encode(s.file), 1);
        EXPECT_EQ(c.status, 0) << s.name << ": " << c.message;
        EXPECT_EQ(c.output, s.expected) << s.name;
    }
}

// Takes larger than the read block (no image row is) and takes that straddle blocks.
TEST(pipes, gather_takes_of_any_size_across_read_blocks) {
    bytes_t file = numbered_bytes(300000);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer = feed_in_chunks(ends[1], file, 40000);
    pm_input_ptr in = pm_openr(pipe_path(ends[0]).c_str());
    expect_takes_whole_then_a_padded_tail(*in, file, {3, 200000, 1});
    pm_close(*in);
    writer.join();
    close(ends[0]);
}

TEST(pipes, carry_wide_rows_across_read_blocks) {
    // 3 x 30002 bytes a row, taken whole from reads of whatever the pipe holds.
    for (const sample_image& s : {rgb_sample("wide-rgb", true, 30001, 3, false),
                                  gray_sample("wide-gray", false, 4, 32767, 3)}) {
        conversion c = convert_through_pipe(encode(s.file), 5000);
        EXPECT_EQ(c.status, 0) << s.name << ": " << c.message;
        EXPECT_TRUE(c.output == s.expected) << s.name;
    }
}

} // namespace

namespace {

TEST(write_failures, report_the_system_reason_once) {
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pm_output out;
    out.fd = fd;
    gray row[4] = {1, 2, 3, 4};
    pgm_writepgminit(out, 4, 1, 255, 0);
    pgm_writepgmrow(out, row, 4, 255, 0);
    EXPECT_EQ(fatal_message([&] { pm_flush(out); }), "write error: No space left on device");
    EXPECT_EQ(fatal_message([&] { pm_flush(out); }), "") << "nothing is written again";
    close(fd);
}

} // namespace
