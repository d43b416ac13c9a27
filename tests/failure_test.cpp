// Failures injected around the built program: a full disk, a reader that goes away, a header
// that claims a huge image, input that can't be read. Each ends with its status and one line.
#include "ileaf_builder.h"
#include "run_program.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A gray image of width x height whose raster is cut to raster_bytes (all of it by default).
std::string gray_image_file(const std::string& name, int16_t width, int16_t height,
                            size_t raster_bytes = SIZE_MAX) {
    ileaf_file f;
    f.width = width;
    f.height = height;
    f.depth = 8;
    bytes_t bytes = encode_header(f);
    size_t whole = static_cast<size_t>(width + (width & 1)) * static_cast<size_t>(height);
    bytes.resize(bytes.size() + std::min(whole, raster_bytes), 0x42);
    return write_scratch_file(name, bytes);
}

off_t file_size(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_size;
}

TEST(failures, a_full_disk_stops_the_run_at_the_first_failed_write) {
    std::string image = gray_image_file("full-disk.img", 4000, 4000);
    int input = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    run_options options;
    options.stdin_fd = input;
    options.stdout_path = "/dev/full";
    run_result r = run_program({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ileaf2pnm: write error: No space left on device\n");
    // The input's offset is shared with the program, which leaves it just past what it used:
    // the first rows, long before the end.
    off_t used = lseek(input, 0, SEEK_CUR);
    EXPECT_GT(used, 0);
    EXPECT_LT(used, file_size(image) / 8);
    close(input);
}

// Reads 10 bytes of the program's output, then closes the pipe, as `| head -c 10` does.
run_result run_into_closed_pipe(const std::string& image, bool ignore_sigpipe) {
    int pipe_ends[2];
    EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    run_options options;
    options.stdout_fd = pipe_ends[1];
    options.ignore_sigpipe = ignore_sigpipe;
    std::string err_path = scratch_path("closed-pipe.err");
    pid_t pid = start_program({image}, options, "", err_path);
    close(pipe_ends[1]);
    char first[10];
    EXPECT_EQ(read(pipe_ends[0], first, sizeof first), 10);
    close(pipe_ends[0]);
    run_result r;
    wait_program(pid, r);
    r.err = read_file(err_path);
    unlink(err_path.c_str());
    return r;
}

TEST(failures, a_reader_that_goes_away_ends_the_run_quietly_by_sigpipe) {
    std::string image = gray_image_file("closed-pipe.img", 2000, 2000);
    run_result r = run_into_closed_pipe(image, false);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
}

TEST(failures, with_sigpipe_ignored_a_closed_pipe_is_a_write_error) {
    std::string image = gray_image_file("closed-pipe-ignored.img", 2000, 2000);
    run_result r = run_into_closed_pipe(image, true);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ileaf2pnm: write error: Broken pipe\n");
}

// A short file claiming 32767 x 32767 pixels, asked to be padded, is converted whole (a
// gigabyte of padding), in the same memory as a file claiming two rows of that width.
TEST(failures, a_huge_claim_with_a_tiny_body_takes_no_more_memory_than_a_small_one) {
    std::string huge = gray_image_file("huge-claim.img", 32767, 32767, 100);
    std::string small = gray_image_file("small-claim.img", 32767, 2, 100);
    run_result big_run = run_program({"--pad-truncated", huge}, "/dev/null", "/dev/null");
    run_result small_run = run_program({"--pad-truncated", small}, "/dev/null", "/dev/null");
    EXPECT_EQ(big_run.status, 1);
    EXPECT_EQ(small_run.status, 1);
    // 31 header bytes and 32767 rows of 32768 bytes (32767 and an alignment byte).
    EXPECT_NE(big_run.err.find("ended early: have 131 bytes, want 1073709087;"), std::string::npos)
        << big_run.err;
    EXPECT_LT(big_run.peak_rss_kib, small_run.peak_rss_kib + 1024);
}

TEST(failures, an_input_error_is_reported_with_the_system_reason) {
    // Reading a process's own memory at offset 0 fails with EIO: a real I/O error.
    run_result r = run_program({"/proc/self/mem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ileaf2pnm: error reading '/proc/self/mem': Input/output error\n");
}

TEST(failures, a_file_without_read_permission_is_named_with_the_reason) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    std::string image = gray_image_file("unreadable.img", 2, 2);
    chmod(image.c_str(), 0);
    run_result r = run_program({image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ileaf2pnm: can't open '" + image + "': Permission denied\n");
}

} // namespace
