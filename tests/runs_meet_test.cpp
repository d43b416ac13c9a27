// Where runs and files meet: two runs writing one folder at once, a record that is damaged,
// unreadable or not a file of ours, descriptors that are ours already (closed standard
// streams, -o naming one of them), linked copies, interruptions on long paths, FIFOs at an
// output's name, thumbnails over an existing file, reruns after a kill. Faults are real: a
// tmpfs filled up, strace's injected errors and delays, killed processes.
#include "earlier_records.h"
#include "run_program.h"
#include "sample_images.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <random>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* record_name = ".ileaf2pnm-sources";

bool has_strace() {
    return fs::exists("/usr/bin/strace") &&
           std::system("/usr/bin/strace -qq -o /dev/null true 2>/dev/null") == 0;
}

fs::path fresh(const std::string& name) {
    return fresh_scratch_folder("meet-" + name);
}

std::string sample(const std::string& name) {
    return sample_file_bytes(name);
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path.string(), bytes);
}

// The program's conversion of a file to standard output: what every output must equal.
std::string direct(const fs::path& input, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.push_back(input.string());
    return run_program(args).out;
}

// Runs a shell command line in folder; its exit status.
int shell(const fs::path& folder, const std::string& line) {
    std::string script = (folder / "run.sh").string();
    write_file(script, "cd '" + folder.string() + "' || exit 99\n" + line + "\n");
    int status = std::system(("bash '" + script + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// prefix and a number, built by appending, which g++ 12's -Wrestrict doesn't misread.
std::string numbered(const char* prefix, int number) {
    return std::string(prefix).append(std::to_string(number));
}

std::string program() {
    return std::string("'") + ILEAF2PNM_BINARY + "'";
}

// Files compared whole: a difference is told by size and place, not printed byte by byte.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    if (got.size() < 400 && want.size() < 400) // messages: shown whole
        return testing::AssertionFailure() << "got\n" << got << "\nwanted\n" << want;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were wanted, the first difference at byte " << at;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// The input each output of a folder's record was last converted from (names without escapes).
std::map<std::string, std::string> recorded_inputs(const fs::path& folder) {
    std::map<std::string, std::string> inputs;
    for (const std::string& line : lines_of(read_file((folder / record_name).string()))) {
        std::vector<std::string> fields = fields_of(line);
        EXPECT_EQ(fields.size(), 5u) << "a line of the record that isn't whole: " << line;
        if (fields.size() == 5) inputs[fields[1]] = fields[2];
    }
    return inputs;
}

int temporaries_below(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".part")) ++count;
    return count;
}

// "ileaf2pnm: N files: C converted..." -> C, and the same for the other counts.
int counted(const std::string& err, const std::string& what) {
    std::smatch m;
    std::regex count_of("(\\d+) " + what);
    std::string last = lines_of(err).empty() ? "" : lines_of(err).back();
    return std::regex_search(last, m, count_of) ? std::stoi(m[1]) : 0;
}

// The program that strace started: the child of strace that runs it (strace may start
// helpers of its own first).
pid_t traced_child(pid_t strace_pid) {
    std::string path =
        "/proc/" + std::to_string(strace_pid) + "/task/" + std::to_string(strace_pid) + "/children";
    for (int i = 0; i < 5000; ++i) {
        std::istringstream children(read_file(path));
        for (pid_t child; children >> child;) {
            std::string command = read_file("/proc/" + std::to_string(child) + "/cmdline");
            if (command.starts_with(std::string(ILEAF2PNM_BINARY) + '\0')) return child;
        }
        usleep(1000);
    }
    return -1;
}

pid_t start_traced(const fs::path& work, const std::vector<std::string>& strace_options,
                   const std::vector<std::string>& args, const std::string& err_path) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(127);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer can't run under ptrace
        // As a shell starts a program in the foreground: interruptions at their defaults.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        std::vector<std::string> all = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
        all.insert(all.end(), strace_options.begin(), strace_options.end());
        all.push_back(ILEAF2PNM_BINARY);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A shell line: the program reads fig.img through a FIFO that stalls after bytes, and is
// killed there.
std::string killed_halfway(int bytes, const std::string& options) {
    return "rm -f feed; mkfifo feed; " + program() + options + " < feed & p=$!; exec 3> feed; " +
           "head -c " + std::to_string(bytes) +
           " fig.img >&3; sleep 1; kill -KILL $p; wait $p 2>/dev/null; " +
           "exec 3>&-; rm feed; exit 0";
}

int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Two runs at once ------------------------------------------------------------------

// Two runs into one flat folder at once, from two folders of different images with the same
// names, their system calls slowed by strace in different places so that their checks and
// commits interleave, many times: afterwards every output holds the image of the input its
// folder's record names, each name was converted by exactly one run and refused by the other
// with a line naming it, each run's status says whether it had a refusal, and a rerun of
// either says "already converted" of its own images only.
TEST(runs_at_once, into_one_flat_folder_give_what_one_after_the_other_gives) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    fs::path work = fresh("two-runs");
    constexpr int images = 40;
    for (int i = 0; i < images; ++i) {
        std::string name = numbered("f", i) + ".img";
        put(work / "a" / name, gray_image(60, 20 + i % 3, i));
        put(work / "b" / name, gray_image(60, 20 + i % 3, i + 100));
    }
    std::vector<std::vector<std::string>> slowdowns = {
        {"-e", "trace=rename,renameat,write", "-e", "inject=rename,renameat:delay_enter=3000", "-e",
         "inject=write:delay_enter=500"},
        {"-e", "trace=flock,openat", "-e", "inject=flock:delay_exit=2000", "-e",
         "inject=openat:delay_enter=300"},
        {"-e", "trace=syncfs,fdatasync,read", "-e", "inject=syncfs:delay_enter=20000", "-e",
         "inject=read:delay_enter=200"},
    };
    for (int round = 0; round < 6; ++round) {
        fs::remove_all(work / "out");
        const auto& slow_a = slowdowns[static_cast<size_t>(round) % slowdowns.size()];
        const auto& slow_b = slowdowns[static_cast<size_t>(round + 1) % slowdowns.size()];
        auto args = [&](const char* folder) {
            std::vector<std::string> a = {"--output-dir-flat", "out"};
            for (int i = 0; i < images; ++i)
                a.push_back(std::string(folder) + "/f" + std::to_string(i) + ".img");
            return a;
        };
        std::string err_a = (work / "a.err").string(), err_b = (work / "b.err").string();
        pid_t a = start_traced(work, slow_a, args("a"), err_a);
        pid_t b = start_traced(work, slow_b, args("b"), err_b);
        int status_a = wait_status(a), status_b = wait_status(b);
        std::string said_a = read_file(err_a), said_b = read_file(err_b);

        std::map<std::string, std::string> recorded = recorded_inputs(work / "out");
        int from_a = 0;
        for (int i = 0; i < images; ++i) {
            std::string output = numbered("f", i) + ".pnm";
            ASSERT_TRUE(recorded.count(output)) << output << "\n" << said_a << said_b;
            fs::path input = recorded[output];
            EXPECT_TRUE(same_bytes(read_file((work / "out" / output).string()), direct(input)))
                << output << " holds another image than its recorded input's, round " << round;
            bool by_a = input.parent_path().filename() == "a";
            from_a += by_a ? 1 : 0;
            // The other run said why it has no output of this name.
            const std::string& other = by_a ? said_b : said_a;
            EXPECT_NE(other.find("/f" + std::to_string(i) + ".img: its output 'out/" + output),
                      std::string::npos)
                << output << ": the run without it said nothing\n"
                << other;
        }
        EXPECT_EQ(counted(said_a, "converted") + counted(said_b, "converted"), images)
            << said_a << said_b;
        EXPECT_EQ(counted(said_a, "converted"), from_a) << said_a;
        EXPECT_EQ(status_a, from_a == images ? 0 : 1) << said_a;
        EXPECT_EQ(status_b, from_a == 0 ? 0 : 1) << said_b;
        EXPECT_EQ(temporaries_below(work / "out"), 0);

        run_options options;
        options.working_folder = work.string();
        run_result again_a = run_program(args("a"), options);
        EXPECT_EQ(counted(again_a.err, "already converted"), from_a) << again_a.err;
        EXPECT_EQ(counted(again_a.err, "refused"), images - from_a) << again_a.err;
    }
    fs::remove_all(work);
}

// Jobs of one tree into one mirror at once (as ileaf2pnm-tree runs them): every output is
// its input's, and every job ends with status 0.
TEST(runs_at_once, jobs_into_one_mirror_all_succeed) {
    fs::path work = fresh("mirror-jobs");
    for (int i = 0; i < 60; ++i)
        put(work / "src" / (numbered("d", i % 4)) / (numbered("f", i) + ".img"),
            gray_image(40, 10, i));
    // Every job's status: $! is only the last one's, so each writes its own.
    std::string jobs;
    for (int job = 0; job < 4; ++job)
        jobs += "(" + program() + " -r --output-dir-mirror out src/d" + std::to_string(job) +
                " 2>err" + std::to_string(job) + "; echo $? > status" + std::to_string(job) +
                ") & ";
    jobs += "(" + program() + " -r --output-dir-mirror out src 2>err4; echo $? > status4) & wait";
    ASSERT_EQ(shell(work, jobs), 0);
    for (int job = 0; job <= 4; ++job)
        EXPECT_TRUE(
            same_bytes(read_file((work / ("status" + std::to_string(job))).string()), "0\n"))
            << read_file((work / ("err" + std::to_string(job))).string());
    for (int i = 0; i < 60; ++i) {
        fs::path below = fs::path("src") / (numbered("d", i % 4)) / (numbered("f", i));
        EXPECT_TRUE(same_bytes(read_file((work / "out" / below).string() + ".pnm"),
                               direct(work / below.string().append(".img"))));
    }
    fs::remove_all(work);
}

// ---- The record ------------------------------------------------------------------------

// The record on a file system that fills while a line is appended: that run fails for its
// output (status 1) and leaves the line cut; the next run ends the cut line before its own,
// and afterwards another input of that name is refused, never "already converted".
TEST(record, cut_by_a_full_disk_is_never_misread) {
    fs::path work = fresh("record-full");
    fs::create_directories(work / "out");
    if (mount("tmpfs", (work / "out").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here";
    for (const char* folder : {"a", "b", "c"})
        put(work / folder / "fig.img", gray_image(3, 2, folder[0]));
    // A record whose last page has 12 bytes free (lines no reader takes), and a disk with one
    // free page: the output fits, its line doesn't.
    put(work / "out" / record_name, std::string(4096 - 12 - 1, '#') + "\n");
    for (int i = 0;; ++i) {
        std::ofstream filler((work / "out" / ("filler" + std::to_string(i))).string());
        filler << std::string(4096, 'x') << std::flush;
        if (!filler) break;
    }
    fs::remove(work / "out/filler0");
    run_options options;
    options.working_folder = work.string();
    run_result cut = run_program({"--output-dir-flat", "out", "a/fig.img"}, options);
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_NE(cut.err.find("No space left on device"), std::string::npos) << cut.err;
    EXPECT_FALSE(fs::exists(work / "out/fig.pnm")) << "an output without its record line";
    std::string record = read_file((work / "out" / record_name).string());
    ASSERT_NE(record.back(), '\n') << "the disk didn't cut the line: the test proves nothing";

    for (const auto& entry : fs::directory_iterator(work / "out"))
        if (entry.path().filename().string().starts_with("filler")) fs::remove(entry.path());
    run_result next = run_program({"--output-dir-flat", "out", "b/fig.img"}, options);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(same_bytes(read_file((work / "out/fig.pnm").string()), direct(work / "b/fig.img")));
    run_result other = run_program({"--output-dir-flat", "out", "c/fig.img"}, options);
    EXPECT_EQ(other.status, 1) << other.err;
    EXPECT_EQ(other.err, "ileaf2pnm: c/fig.img: its output 'out/fig.pnm' was converted from "
                         "another input of that name by an earlier run; not converted "
                         "(--force converts this one over it)\n"
                         "ileaf2pnm: 1 file: 0 converted, 1 refused\n");
    run_result same = run_program({"--output-dir-flat", "out", "b/fig.img"}, options);
    EXPECT_EQ(same.err, "ileaf2pnm: 1 file: 0 converted, 1 already converted\n");
    umount((work / "out").c_str());
    fs::remove_all(work);
}

// A record that can't be read stops the run for its folder with a line naming it (status 1),
// whatever the reason; nothing is converted into that folder, and a later input of another
// name is never taken for converted.
TEST(record, that_cant_be_read_stops_the_run) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    struct fault {
        const char* name;
        std::vector<std::string> strace;
        const char* reason;
    };
    for (const fault& f :
         {fault{"EIO", {"-e", "inject=read:error=EIO"}, "Input/output error"},
          fault{"EMFILE", {"-e", "inject=openat:error=EMFILE"}, "Too many open files"},
          fault{"ENOLCK", {"-e", "inject=flock:error=ENOLCK"}, "No locks available"}}) {
        fs::path work = fresh(std::string("record-unreadable-") + f.name);
        // Only the record's calls fail (strace -P); it matches the absolute path a call names.
        std::string out = (work / "out").string();
        std::vector<std::string> faults = {"-P", out + "/" + record_name};
        faults.insert(faults.end(), f.strace.begin(), f.strace.end());
        put(work / "a/fig.img", gray_image(3, 2, 1));
        put(work / "b/fig.img", gray_image(3, 2, 2));
        run_options options;
        options.working_folder = work.string();
        ASSERT_EQ(run_program({"--output-dir-flat", out, "a/fig.img"}, options).status, 0);
        std::string before = read_file((work / "out/fig.pnm").string());
        std::string err = (work / "err").string();
        int status =
            wait_status(start_traced(work, faults, {"--output-dir-flat", out, "b/fig.img"}, err));
        EXPECT_EQ(status, 1) << f.name;
        EXPECT_TRUE(same_bytes(read_file(err), "ileaf2pnm: can't use the record '" + out + "/" +
                                                   record_name + "': " + f.reason +
                                                   "; nothing converted into its folder\n"))
            << f.name;
        EXPECT_TRUE(same_bytes(read_file((work / "out/fig.pnm").string()), before)) << f.name;
        fs::remove_all(work);
    }
}

// Without read permission (an unprivileged user: root reads everything).
TEST(record, without_read_permission_stops_the_run) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root";
    fs::path work = fresh("record-permission");
    put(work / "b/fig.img", gray_image(3, 2, 2));
    fs::create_directories(work / "out");
    write_file((work / "out" / record_name).string(), "");
    fs::permissions(work, fs::perms::all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(work))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(work / "out" / record_name, fs::perms::owner_write | fs::perms::others_write);
    int status = shell(work, "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                 program() + " --output-dir-flat out b/fig.img 2> err");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(
        same_bytes(read_file((work / "err").string()),
                   "ileaf2pnm: can't use the record 'out/.ileaf2pnm-sources': Permission denied; "
                   "nothing converted into its folder\n"));
    EXPECT_FALSE(fs::exists(work / "out/fig.pnm"));
    fs::remove_all(work);
}

// A link, a FIFO or a folder in the record's place: refused at once with a line naming it,
// status 1; a link's target (here an input) is never written, and a FIFO never waited on.
TEST(record, not_a_file_of_ours_is_refused_and_left_alone) {
    struct in_place {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    for (const in_place& c :
         {in_place{
              "link_to_an_input",
              [](const fs::path& out) { fs::create_symlink("../a/fig.img", out / record_name); },
              "it is a symbolic link, not a file of ours"},
          in_place{"fifo", [](const fs::path& out) { mkfifo((out / record_name).c_str(), 0600); },
                   "it is not a regular file, not a file of ours"},
          in_place{"folder", [](const fs::path& out) { fs::create_directory(out / record_name); },
                   "Is a directory"}}) {
        fs::path work = fresh(std::string("record-") + c.name);
        std::string input = gray_image(3, 2, 1);
        put(work / "a/fig.img", input);
        fs::create_directories(work / "out");
        c.make(work / "out");
        // A FIFO that hung the run would hang here: the run is given 20 seconds.
        int status =
            shell(work, "timeout 20 " + program() + " --output-dir-flat out a/fig.img 2> err");
        EXPECT_EQ(status, 1) << c.name;
        EXPECT_TRUE(
            same_bytes(read_file((work / "err").string()),
                       std::string("ileaf2pnm: can't use the record 'out/.ileaf2pnm-sources': ") +
                           c.why + "; nothing converted into its folder\n"))
            << c.name;
        EXPECT_TRUE(same_bytes(read_file((work / "a/fig.img").string()), input))
            << "the input was written";
        EXPECT_FALSE(fs::exists(work / "out/fig.pnm")) << c.name;
        fs::remove_all(work);
    }
}

// A subfolder's record, made by a flat run into that subfolder, is read by a mirror run that
// writes there: another input of that name is a clash, not a silent replacement.
TEST(record, in_a_subfolder_is_read_by_a_mirror_run) {
    fs::path work = fresh("record-subfolder");
    put(work / "src/a/fig.img", gray_image(3, 2, 1));
    put(work / "other/fig.img", gray_image(3, 2, 2));
    run_options options;
    options.working_folder = work.string();
    ASSERT_EQ(run_program({"--output-dir-flat", "out/src/a", "other/fig.img"}, options).status, 0);
    run_result mirror = run_program({"-r", "--output-dir-mirror", "out", "src"}, options);
    EXPECT_EQ(mirror.status, 1);
    EXPECT_EQ(mirror.err, "ileaf2pnm: src/a/fig.img: its output 'out/src/a/fig.pnm' was "
                          "converted from another input of that name by an earlier run; not "
                          "converted (--force converts this one over it)\n"
                          "ileaf2pnm: 1 file: 0 converted, 1 refused\n");
    EXPECT_TRUE(same_bytes(read_file((work / "out/src/a/fig.pnm").string()),
                           direct(work / "other/fig.img")));
    // And the other way round: a flat run into the subfolder reads what the mirror recorded.
    fs::remove_all(work / "out");
    ASSERT_EQ(run_program({"-r", "--output-dir-mirror", "out", "src"}, options).status, 0);
    run_result flat = run_program({"--output-dir-flat", "out/src/a", "other/fig.img"}, options);
    EXPECT_EQ(flat.status, 1) << flat.err;
    EXPECT_TRUE(same_bytes(read_file((work / "out/src/a/fig.pnm").string()),
                           direct(work / "src/a/fig.img")));
    fs::remove_all(work);
}

// A record of an earlier version is still read: 1.5.0's (one at the top of a mirror, lines of
// name and path) and 1.10.0's (in the output's folder, with a check and the identity). Its
// input resumes, as those versions resumed it; another input of that name is refused.
TEST(record, of_an_earlier_version_is_still_read) {
    for (bool version_1_10 : {false, true}) {
        SCOPED_TRACE(version_1_10 ? "1.10.0" : "1.5.0");
        fs::path work = fresh("record-earlier");
        put(work / "src/a/fig.img", gray_image(3, 2, 1));
        put(work / "other/src/a/fig.img", gray_image(3, 2, 2));
        put(work / "out/src/a/fig.pnm", direct(work / "src/a/fig.img"));
        struct stat st {};
        ASSERT_EQ(stat((work / "src/a/fig.img").c_str(), &st), 0);
        if (version_1_10)
            put(work / "out/src/a" / record_name,
                line_of_1_10("fig.pnm\t" + (work / "src/a/fig.img").string() + "\t" +
                             std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)) +
                    "\n");
        else
            put(work / "out" / record_name,
                "src/a/fig.pnm\t" + (work / "src/a/fig.img").string() + "\n");
        run_options options;
        options.working_folder = work.string();
        run_result same = run_program({"--output-dir-mirror", "out", "src/a/fig.img"}, options);
        EXPECT_EQ(same.err, "ileaf2pnm: 1 file: 0 converted, 1 already converted\n");
        options.working_folder = (work / "other").string();
        run_result other =
            run_program({"--output-dir-mirror", (work / "out").string(), "src/a/fig.img"}, options);
        EXPECT_EQ(other.status, 1) << other.err;
        EXPECT_NE(other.err.find("converted from another input of that name by an earlier run"),
                  std::string::npos)
            << other.err;
        EXPECT_TRUE(same_bytes(read_file((work / "out/src/a/fig.pnm").string()),
                               direct(work / "src/a/fig.img")));
        fs::remove_all(work);
    }
}

// Names with a backslash, a newline, a tab and bytes that are no UTF-8 come back from the
// record as they went in: a later flat run from another input of that name is refused, and
// converted with --force.
TEST(record, keeps_every_byte_of_a_name) {
    fs::path work = fresh("record-names");
    for (const std::string& name :
         {std::string("back\\slash"), std::string("new\nline"), std::string("a\ttab"),
          std::string("latin1-\xe9t\xe9"), std::string("all\\n\\\\\t\n\xff")}) {
        fs::remove_all(work / "out");
        put(work / "a" / (name + ".img"), gray_image(3, 2, 1));
        put(work / "b" / (name + ".img"), gray_image(3, 2, 2));
        run_options options;
        options.working_folder = work.string();
        ASSERT_EQ(run_program({"--output-dir-flat", "out", "a/" + name + ".img"}, options).status,
                  0);
        run_result again = run_program({"--output-dir-flat", "out", "a/" + name + ".img"}, options);
        EXPECT_EQ(counted(again.err, "already converted"), 1) << again.err;
        run_result other = run_program({"--output-dir-flat", "out", "b/" + name + ".img"}, options);
        EXPECT_EQ(other.status, 1) << other.err;
        EXPECT_NE(other.err.find("converted from another input of that name by an earlier run"),
                  std::string::npos)
            << other.err;
        EXPECT_TRUE(same_bytes(read_file((work / "out" / (name + ".pnm")).string()),
                               direct(work / "a" / (name + ".img"))));
        run_result forced =
            run_program({"--force", "--output-dir-flat", "out", "b/" + name + ".img"}, options);
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_TRUE(same_bytes(read_file((work / "out" / (name + ".pnm")).string()),
                               direct(work / "b" / (name + ".img"))));
        run_result back = run_program({"--output-dir-flat", "out", "a/" + name + ".img"}, options);
        EXPECT_EQ(back.status, 1) << "the record's last line holds: " << back.err;
    }
    fs::remove_all(work);
}

// ---- Descriptors -----------------------------------------------------------------------

// -o naming one of our descriptors writes into it as a shell redirection would: a file
// opened for appending keeps what it had, and gets the image after it.
TEST(descriptors, o_naming_one_of_ours_writes_into_it) {
    fs::path work = fresh("o-descriptor");
    put(work / "fig.img", sample("rgb-be"));
    std::string image = direct(work / "fig.img");
    fs::create_symlink("/dev/stdout", work / "link-to-stdout");
    struct way {
        const char* output;
        const char* redirect; // into the file kept
    };
    for (const way& w : {way{"/dev/stdout", ">> kept"}, way{"/dev/fd/1", ">> kept"},
                         way{"/proc/self/fd/1", ">> kept"}, way{"/dev/stderr", "2>> kept"},
                         way{"/dev/fd/3", "3>> kept"}, way{"/dev/fd/3", "3> kept"},
                         way{"link-to-stdout", ">> kept"}}) {
        write_file((work / "kept").string(), "what was there\n");
        int status = shell(work, program() + " -o " + w.output + " fig.img " + w.redirect);
        EXPECT_EQ(status, 0) << w.output << " " << w.redirect;
        std::string want = std::string(w.redirect).find(">>") != std::string::npos
                               ? "what was there\n" + image
                               : image;
        EXPECT_TRUE(same_bytes(read_file((work / "kept").string()), want))
            << w.output << " " << w.redirect;
        EXPECT_EQ(temporaries_below(work), 0);
    }
    // A descriptor that isn't open is said, not created.
    int status = shell(work, program() + " -o /dev/fd/7 fig.img 2> err");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(same_bytes(read_file((work / "err").string()),
                           "ileaf2pnm: can't write '/dev/fd/7': Bad file descriptor\n"));
    fs::remove_all(work);
}

// A terminal behind -o /dev/stdout or /dev/fd/N is refused as on standard output.
TEST(descriptors, a_terminal_named_by_o_is_refused) {
    fs::path work = fresh("o-terminal");
    put(work / "fig.img", sample("rgb-be"));
    int leader, follower;
    ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
    for (const char* output : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        run_options options;
        options.stdout_fd = follower;
        run_result r = run_program({"-o", output, (work / "fig.img").string()}, options);
        EXPECT_EQ(r.status, 2) << output;
        EXPECT_EQ(r.err, std::string("ileaf2pnm: won't write raw image data to a terminal ('") +
                             output + "'): redirect it to a file or a pipe, or use --plain\n");
        run_options plain = options;
        EXPECT_EQ(run_program({"--plain", "-o", output, (work / "fig.img").string()}, plain).status,
                  0);
    }
    // A terminal named by its own name (as /dev/tty names the controlling one).
    run_result named = run_program({"-o", ptsname(leader), (work / "fig.img").string()});
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err, std::string("ileaf2pnm: won't write raw image data to a terminal ('") +
                             ptsname(leader) +
                             "'): redirect it to a file or a pipe, or use --plain\n");
    close(leader);
    close(follower);
    fs::remove_all(work);
}

// Standard error closed (2>&-): no file of ours takes its number, so no warning lands inside
// an image or a record line; the lost messages make the status 1. Standard output closed:
// the image has nowhere to go, status 1.
TEST(descriptors, closed_standard_streams_never_receive_our_files) {
    fs::path work = fresh("closed-streams");
    // A bad magic number: a warning, and still an image (read as little-endian).
    put(work / "warn.img", sample("gray-le-long-tail").replace(0, 4, "\x01\x02\x03\x04"));
    std::string image = direct(work / "warn.img");
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(shell(work, program() + " -o out.pnm warn.img 2>&-"), 1);
    EXPECT_TRUE(same_bytes(read_file((work / "out.pnm").string()), image))
        << "text inside the image";
    // Into a folder, an image that ended early: its message, and its padded image kept.
    std::string whole = sample("mapped-be-256-colors");
    put(work / "cut.img", whole.substr(0, whole.size() - 100));
    std::string padded = direct(work / "cut.img");
    ASSERT_FALSE(padded.empty());
    for (const char* files : {"cut.img", "cut.img src/a.img"}) {
        put(work / "src/a.img", sample("rgb-be"));
        fs::remove_all(work / "dir");
        EXPECT_EQ(shell(work, program() + " --progress --output-dir-flat dir " + files + " 2>&-"),
                  1);
        EXPECT_TRUE(same_bytes(read_file((work / "dir/cut.truncated.pnm").string()), padded));
        for (const std::string& line : lines_of(read_file((work / "dir" / record_name).string())))
            EXPECT_EQ(fields_of(line).size(), 5u) << "not a line of the record: " << line;
    }
    EXPECT_EQ(shell(work, program() + " warn.img >&- 2> err"), 1);
    EXPECT_NE(read_file((work / "err").string()).find("Bad file descriptor"), std::string::npos);
    EXPECT_EQ(shell(work, program() + " < /dev/null <&- 2> err"), 1);
    fs::remove_all(work);
}

// ---- Linked copies, interruptions, FIFOs, thumbnails, reruns ---------------------------

// In a mirror, a symbolic or hard link to an image is a path of its own: it gets its own
// output (a second conversion), and the summary counts both.
TEST(linked_copies, each_path_of_a_mirror_gets_its_output) {
    fs::path work = fresh("linked-copies");
    put(work / "src/a/fig.img", sample("rgb-be"));
    fs::create_directories(work / "src/b");
    fs::create_hard_link(work / "src/a/fig.img", work / "src/b/hard.img");
    fs::create_symlink("../a/fig.img", work / "src/b/soft.img");
    run_options options;
    options.working_folder = work.string();
    run_result r = run_program({"-r", "--output-dir-mirror", "out", "src"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ileaf2pnm: 3 files: 3 converted\n");
    for (const char* output : {"src/a/fig.pnm", "src/b/hard.pnm", "src/b/soft.pnm"})
        EXPECT_TRUE(
            same_bytes(read_file((work / "out" / output).string()), direct(work / "src/a/fig.img")))
            << output;
    fs::remove_all(work);
}

// In a flat folder the same file met twice stays one output; under another name (a link)
// that is said, and the file is counted once.
TEST(linked_copies, in_a_flat_folder_stay_one_output_said) {
    fs::path work = fresh("linked-flat");
    put(work / "src/a/fig.img", sample("rgb-be"));
    fs::create_hard_link(work / "src/a/fig.img", work / "src/a/other.img");
    run_options options;
    options.working_folder = work.string();
    run_result r = run_program(
        {"--output-dir-flat", "out", "src/a/fig.img", "src/a/other.img", "./src/a/fig.img"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ileaf2pnm: src/a/other.img: the same file as an earlier input of this run "
                     "(a link); converted once, under that input's name\n"
                     "ileaf2pnm: 1 file: 1 converted\n");
    EXPECT_TRUE(fs::exists(work / "out/fig.pnm"));
    EXPECT_FALSE(fs::exists(work / "out/other.pnm"));
    fs::remove_all(work);
}

// SIGTERM while a full group of outputs waits for its sync, at paths far longer than the
// temporary names: every temporary file is removed, and the program ends by the signal.
TEST(interruptions, remove_every_temporary_file_at_any_path_length) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    fs::path work = fresh("sigterm-deep");
    std::string long_part(200, 'd');
    fs::path deep = work / "src" / long_part / long_part / long_part;
    for (int i = 0; i < 300; ++i) put(deep / (numbered("f", i) + ".img"), sample("rgb-be"));
    std::string err = (work / "err").string();
    // Only syncfs stops the program (seccomp-bpf): the group fills at full speed, well within
    // the second after which a group is committed whatever its size.
    pid_t strace_pid = start_traced(
        work, {"--seccomp-bpf", "-e", "trace=syncfs", "-e", "inject=syncfs:delay_enter=3000000"},
        {"-r", "--output-dir-mirror", "out", "src"}, err);
    pid_t child = traced_child(strace_pid);
    ASSERT_GT(child, 0);
    // Until the group waits in its sync: its 256 temporaries there, and those of the files
    // converted meanwhile on other threads.
    int waiting = 0;
    for (int i = 0; i < 4000 && waiting < 256; ++i) {
        usleep(2000);
        waiting = fs::exists(work / "out") ? temporaries_below(work / "out") : 0;
    }
    EXPECT_GE(waiting, 256);
    kill(child, SIGTERM);
    EXPECT_EQ(wait_status(strace_pid), -1) << "not ended by the signal";
    EXPECT_EQ(temporaries_below(work / "out"), 0) << "temporary files left by SIGTERM";
    fs::remove_all(work);
}

// A FIFO at the truncated name of an input that ends early is written into, never replaced.
TEST(fifos, at_the_truncated_name_are_written_into) {
    fs::path work = fresh("fifo-truncated");
    std::string cut = sample("mapped-be-256-colors").substr(0, 700);
    put(work / "src/cut.img", cut);
    fs::create_directories(work / "out");
    ASSERT_EQ(mkfifo((work / "out/cut.truncated.pnm").c_str(), 0600), 0);
    int status = shell(work, "timeout 20 cat out/cut.truncated.pnm > got & " + program() +
                                 " --output-dir-flat out src/cut.img 2> err; s=$?; wait; exit $s");
    EXPECT_EQ(status, 1) << read_file((work / "err").string());
    struct stat st {};
    ASSERT_EQ(lstat((work / "out/cut.truncated.pnm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    EXPECT_TRUE(same_bytes(read_file((work / "got").string()), direct(work / "src/cut.img")));
    EXPECT_EQ(temporaries_below(work), 0);
    fs::remove_all(work);
}

// -s SIZE -o FILE: an empty FILE (a thumbnailer's fresh one) is written in place; a FILE with
// content keeps it until the new thumbnail is whole: on a full disk, and when killed.
TEST(thumbnails, over_a_file_with_content_go_through_a_temporary) {
    fs::path work = fresh("thumbnail-over");
    put(work / "fig.img", gray_image(600, 400, 3));
    std::string thumbnail = direct(work / "fig.img", {"-s", "128"});
    run_options options;
    options.working_folder = work.string();

    write_file((work / "empty.png").string(), "");
    struct stat before {
    }, after{};
    stat((work / "empty.png").c_str(), &before);
    ASSERT_EQ(run_program({"-s", "128", "-o", "empty.png", "fig.img"}, options).status, 0);
    stat((work / "empty.png").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an empty file is written in place";
    EXPECT_TRUE(same_bytes(read_file((work / "empty.png").string()), thumbnail));

    fs::create_directories(work / "small");
    if (mount("tmpfs", (work / "small").c_str(), "tmpfs", 0, "size=16k") == 0) {
        write_file((work / "small/old.png").string(), "the old thumbnail");
        for (int i = 0;; ++i) {
            std::ofstream filler((work / "small" / ("filler" + std::to_string(i))).string());
            filler << std::string(4096, 'x') << std::flush;
            if (!filler) break;
        }
        run_result full = run_program({"-s", "128", "-o", "small/old.png", "fig.img"}, options);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "ileaf2pnm: can't write 'small/old.png': No space left on device\n");
        EXPECT_TRUE(same_bytes(read_file((work / "small/old.png").string()), "the old thumbnail"));
        EXPECT_EQ(temporaries_below(work / "small"), 0);
        umount((work / "small").c_str());
    }
    // Killed while it reads its input (a pipe that stalls halfway).
    write_file((work / "old.png").string(), "the old thumbnail");
    ASSERT_EQ(shell(work, killed_halfway(120000, " -s 128 -o old.png")), 0);
    EXPECT_TRUE(same_bytes(read_file((work / "old.png").string()), "the old thumbnail"));
    fs::remove_all(work);
}

// A run of -o FILE killed while writing leaves its temporary file; the same command again
// removes it, and writes the output.
TEST(reruns, of_o_remove_what_a_killed_run_for_that_output_left) {
    fs::path work = fresh("o-rerun");
    put(work / "fig.img", gray_image(2000, 500, 1));
    // Killed halfway through its output: its input, a pipe, stalls there.
    fs::create_directories(work / "out");
    ASSERT_EQ(shell(work, killed_halfway(600000, " -o out/fig.pgm")), 0);
    ASSERT_EQ(temporaries_below(work / "out"), 1) << "the kill left nothing: proves nothing";
    run_options options;
    options.working_folder = work.string();
    ASSERT_EQ(run_program({"-o", "out/fig.pgm", "fig.img"}, options).status, 0);
    EXPECT_EQ(temporaries_below(work / "out"), 0);
    // Another output's temporary file in that folder is not this rerun's to remove.
    ASSERT_EQ(shell(work, killed_halfway(600000, " -o out/other.pgm")), 0);
    ASSERT_EQ(run_program({"-o", "out/fig.pgm", "fig.img"}, options).status, 0);
    EXPECT_EQ(temporaries_below(work / "out"), 1);
    ASSERT_EQ(run_program({"-o", "out/other.pgm", "fig.img"}, options).status, 0);
    EXPECT_EQ(temporaries_below(work / "out"), 0);
    EXPECT_TRUE(same_bytes(read_file((work / "out/fig.pgm").string()), direct(work / "fig.img")));
    fs::remove_all(work);
}

} // namespace
