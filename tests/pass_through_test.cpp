// Rows moved by the kernel: never on a kernel with the pipe-buffer fault of 2022, never for
// a file cut short; and what is moved leaves the input and output where a copy would.
#include "copy_range.h"
#include "pass_through.h"
#include "scratch_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The fault came with 5.8 and was mended in 5.16.11, 5.15.25 and 5.10.102; a kernel that
// doesn't say its patch level is taken to have it.
TEST(pipe_merge_fault, is_told_from_the_kernel_release) {
    const struct {
        const char* release;
        bool faulty;
    } table[] = {{"5.7.19", false},
                 {"5.8.0", true},
                 {"5.8", true},
                 {"5.10.0-11-amd64", true},
                 {"5.10.101", true},
                 {"5.10.102", false},
                 {"5.10.102-1-amd64", false},
                 {"5.11.0", true},
                 {"5.15.24", true},
                 {"5.15.25", false},
                 {"5.16.0", true},
                 {"5.16.10", true},
                 {"5.16.11", false},
                 {"5.17.0", false},
                 {"6.1.0-18-amd64", false},
                 {"6.18.0", false},
                 {"4.19.0-26-amd64", false},
                 // A release that can't be read is taken to have the fault.
                 {"not a version", true},
                 {"", true},
                 {"6", true},
                 {"x.y.z", true},
                 {"linux-6.1", true}};
    for (const auto& row : table)
        EXPECT_EQ(pm_kernel_has_pipe_merge_fault(row.release), row.faulty) << row.release;
}

#if defined(__linux__)
int pipe_size(int fd) {
    return fcntl(fd, F_GETPIPE_SZ);
}

// A pipe grows to what the image needs, up to 1 MiB, and is never made smaller: another
// writer may have chosen its size.
TEST(enlarge_pipe, grows_to_what_the_output_needs_and_never_shrinks) {
    if (getenv("ILEAF2PNM_USUAL_PATH") != nullptr) GTEST_SKIP() << "the usual path leaves pipes";
    const struct {
        int before;     // 0: the system's default
        uint64_t count; // bytes of output to come
        int after;
    } table[] = {{0, 64 << 20, 1 << 20},         {0, (1 << 20) + 1, 1 << 20},
                 {0, 100000, 128 << 10},         {0, 1000, 64 << 10},
                 {256 << 10, 64 << 20, 1 << 20}, {2 << 20, 64 << 20, 2 << 20}};
    for (const auto& row : table) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        if (row.before > 0 && fcntl(fds[1], F_SETPIPE_SZ, row.before) < 0) {
            close(fds[0]);
            close(fds[1]);
            continue; // beyond what this user may have
        }
        EXPECT_EQ(pm_enlarge_pipe(fds[1], row.count), static_cast<size_t>(row.after))
            << row.before << " for " << row.count;
        EXPECT_EQ(pipe_size(fds[1]), row.after) << row.before << " for " << row.count;
        close(fds[0]);
        close(fds[1]);
    }
    int file = open("/dev/null", O_WRONLY);
    EXPECT_EQ(pm_enlarge_pipe(file, 64 << 20), 0u) << "not a pipe";
    close(file);
}
#endif

// A file of a header and rows, passed through into a pipe after the header, then the rest
// read the usual way: the bytes in order, the input's counts as if read.
TEST(pass_through, leaves_the_input_and_output_where_a_copy_would) {
    std::string path = fresh_scratch_folder("pass-through").string() + "/in";
    std::string data = "HEAD";
    for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7);
    write_file(path, data);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
    pm_input_ptr in = pm_openr(path.c_str());
    pm_output out = pm_file_output(pipe_fds[1], "pipe");
    const unsigned char* head = pm_take(*in, 4);
    pm_output_bytes(out, head, 4);
    uint64_t moved = pm_pass_through(*in, out, 120000);
    const unsigned char* rest = pm_take(*in, data.size() - 4 - moved);
    pm_output_bytes(out, rest, data.size() - 4 - moved);
    pm_flush(out);
    close(pipe_fds[1]);
    std::string got;
    char block[65536];
    for (ssize_t n; (n = read(pipe_fds[0], block, sizeof block)) > 0;) got.append(block, n);
    close(pipe_fds[0]);
    EXPECT_EQ(got, data);
    EXPECT_EQ(in->delivered, data.size());
    EXPECT_EQ(in->missing, 0u);
#if defined(__linux__)
    if (getenv("ILEAF2PNM_USUAL_PATH") == nullptr) {
        EXPECT_EQ(moved, 120000u) << "the kernel moved the rows";
    }
#endif
}

// Fewer bytes than a block of output are written the usual way.
TEST(pass_through, leaves_a_small_image_to_the_usual_path) {
    std::string path = fresh_scratch_folder("pass-through-small").string() + "/in";
    write_file(path, std::string(65535, 'x'));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pm_input_ptr in = pm_openr(path.c_str());
    pm_output out = pm_file_output(fds[1], "pipe");
    EXPECT_EQ(pm_pass_through(*in, out, 65535), 0u);
    EXPECT_EQ(in->delivered, 0u);
    close(fds[0]);
    close(fds[1]);
}

// More asked for than the file holds: nothing moved, the usual path pads what is missing.
TEST(pass_through, moves_nothing_of_a_file_cut_short) {
    std::string path = fresh_scratch_folder("pass-through-cut").string() + "/in";
    write_file(path, std::string(100000, 'x'));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pm_input_ptr in = pm_openr(path.c_str());
    pm_output out = pm_file_output(fds[1], "pipe");
    EXPECT_EQ(pm_pass_through(*in, out, 100001), 0u);
    EXPECT_EQ(in->delivered, 0u);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
