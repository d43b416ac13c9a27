// Threads the system won't start (a process limit, a container's pids limit): the work is
// done on fewer threads, down to the calling one, never ended by an abort. The limit is
// RLIMIT_NPROC of a user of its own with no other process, which refuses every new thread.
#include "run_program.h"
#include "sample_images.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The line run as nobody with room for no thread but its own; its status.
int without_threads(const fs::path& folder, const std::string& line) {
    std::string script = (folder / "run.sh").string();
    std::string text = "cd '";
    text.append(folder.string())
        .append("' || exit 99\n")
        // LeakSanitizer's check at the exit needs a thread of its own.
        .append("export ASAN_OPTIONS=detect_leaks=0\n")
        .append("exec prlimit --nproc=1 setpriv --reuid=65534 --regid=65534 ")
        .append("--clear-groups ")
        .append(line)
        .append("\n");
    write_file(script, text);
    int status = std::system(("bash '" + script + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program() {
    return std::string("'") + ILEAF2PNM_BINARY + "'";
}

TEST(thread_limits, mean_fewer_threads_never_an_abort) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "needs root, setpriv and prlimit";
    fs::path work = fresh_scratch_folder("thread-limits");
    fs::permissions(work, fs::perms::all);
    fs::create_directories(work / "in");
    for (int i = 0; i < 6; ++i)
        write_file(
            (work / "in" / std::string("f").append(std::to_string(i)).append(".img")).string(),
            gray_image(300, 200, i));
    // Large enough for a PNG in blocks on several threads, and for a synced copy written back
    // on a thread of its own.
    write_file((work / "big.img").string(), gray_image(4000, 3000, 7));
    fs::permissions(work / "in", fs::perms::all);
    std::string big_png = run_program({"-j", "1", "--png", (work / "big.img").string()}).out;
    std::string big_pnm = run_program({(work / "big.img").string()}).out;

    struct {
        std::string line;
        std::string output;
        std::string want;
    } cases[] = {
        {program() + " -j 4 --output-dir-flat out -r in", "out/f5.pnm",
         run_program({(work / "in/f5.img").string()}).out},
        {program() + " -j 4 --png big.img > big.png", "big.png", big_png},
        {program() + " -j 4 --png -o big2.png big.img", "big2.png", big_png},
        {program() + " -o big.pnm big.img", "big.pnm", big_pnm},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_threads(work, c.line + " 2> err"), 0)
            << c.line << ": " << read_file((work / "err").string());
        EXPECT_EQ(read_file((work / "err").string()).find("terminate"), std::string::npos);
        EXPECT_TRUE(read_file((work / c.output).string()) == c.want) << c.line;
    }
    for (const auto& entry : fs::recursive_directory_iterator(work))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    fs::remove_all(work);
}

// Address space too small for a thread's stack (ulimit -v): the same, on the run's thread.
TEST(thread_limits, no_room_for_a_stack_means_fewer_threads) {
    if (!memory_is_measurable) GTEST_SKIP() << "AddressSanitizer reserves its own address space";
    fs::path work = fresh_scratch_folder("address-space");
    fs::create_directories(work / "in");
    for (int i = 0; i < 6; ++i)
        write_file(
            (work / "in" / std::string("f").append(std::to_string(i)).append(".img")).string(),
            gray_image(300, 200, i));
    std::string script = (work / "run.sh").string();
    std::string text = "cd '";
    text.append(work.string())
        .append("' || exit 99\nulimit -v 20000 && exec ")
        .append(program())
        .append(" -j 4 --output-dir-flat out -r in 2> err\n");
    write_file(script, text);
    int status = std::system(("bash '" + script + "'").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << read_file((work / "err").string());
    EXPECT_EQ(read_file((work / "err").string()), "ileaf2pnm: 6 files: 6 converted\n");
    EXPECT_TRUE(read_file((work / "out/f5.pnm").string()) ==
                run_program({(work / "in/f5.img").string()}).out);
    fs::remove_all(work);
}

} // namespace
