// Outputs under real faults: runs killed outright at random points (their writes slowed by
// strace, which changes nothing else), the order of the system calls that make an output
// durable, read from a trace, and a file system that fills up.
#include "run_program.h"
#include "sample_images.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool has_strace() {
    return fs::exists("/usr/bin/strace");
}

fs::path fresh(const std::string& name) {
    return fresh_scratch_folder("crash-" + name);
}

// src/dN/fM.img: count images over a few folders.
void make_images(const fs::path& src, int count, int width, int height) {
    for (int i = 0; i < count; ++i) {
        fs::path folder = src / std::string("d").append(std::to_string(i % 3));
        fs::create_directories(folder);
        write_file((folder / std::string("f").append(std::to_string(i)).append(".img")).string(),
                   gray_image(width, height, i));
    }
}

std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files.push_back(entry.path().lexically_relative(folder).string());
    std::sort(files.begin(), files.end());
    return files;
}

bool is_temporary(const std::string& file) {
    return fs::path(file).filename().string().ends_with(".part");
}

// Every output below out: a temporary name, the record, or a complete image equal to its
// input's single conversion.
void expect_only_complete_outputs(const fs::path& work, int* complete, int* temporaries) {
    *complete = *temporaries = 0;
    for (const std::string& f : files_below(work / "out")) {
        if (is_temporary(f)) {
            ++*temporaries;
            continue;
        }
        if (fs::path(f).filename() == ".ileaf2pnm-sources") continue;
        std::string input = fs::path(f).replace_extension(".img").string();
        ASSERT_TRUE(f.ends_with(".pnm")) << f;
        EXPECT_EQ(read_file((work / "out" / f).string()),
                  run_program({(work / input).string()}).out)
            << f << " is not complete";
        ++*complete;
    }
}

// Whether a process of the group runs (is there and not a zombie, which holds no locks).
bool group_runs(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        size_t end = text.rfind(')'); // the name may hold spaces and parentheses
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 1));
        char state = 0;
        long parent = 0, process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != 'Z') return true;
    }
    return false;
}

// Runs the program in a process group of its own under strace, whose every write sleeps
// delay_us; returns the group's leader.
pid_t start_slowed(const fs::path& work, int delay_us, const std::string& jobs = "1") {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(work.c_str()) != 0) _exit(127);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer can't run under ptrace
        std::string inject =
            std::string("inject=write:delay_enter=").append(std::to_string(delay_us));
        execl("/usr/bin/strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
              "-e", inject.c_str(), ILEAF2PNM_BINARY, "-j", jobs.c_str(), "-r",
              "--output-dir-mirror", "out", "src", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// A rename in a trace of strace -y: by paths, or by names in folders held open (shown as
// fd<path>). Groups: the first folder (if any), the first name, the second folder, name.
const char* const renamed_names =
    R"re(rename(?:at2?)?\((?:(?:AT_FDCWD|\d+<([^>]*)>), )?"([^"]*)", (?:(?:AT_FDCWD|\d+<([^>]*)>), )?"([^"]*)")re";

std::string in_folder(const std::ssub_match& folder, const std::ssub_match& name) {
    return folder.matched ? folder.str() + "/" + name.str() : name.str();
}
std::string rename_from(const std::smatch& m) {
    return in_folder(m[1], m[2]);
}
std::string rename_to(const std::smatch& m) {
    return in_folder(m[3], m[4]);
}

// Killed with SIGKILL at random points, then run again: every output is then its input's
// single conversion, and no temporary file is left.
// Each fault with one file converted at a time, and with two at once.
class kills : public testing::TestWithParam<std::string> {};
class protocol : public testing::TestWithParam<std::string> {};
class full_disk : public testing::TestWithParam<std::string> {};
class two_file_systems : public testing::TestWithParam<std::string> {};

TEST_P(kills, at_random_points_then_a_rerun_leaves_every_output_whole) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    fs::path work = fresh("kill-" + GetParam());
    make_images(work / "src", 24, 600, 400); // 240 KB each: a few writes apiece
    std::mt19937 random(20261215);
    int left_after_kill = 0, complete_at_kill = 0;
    for (int round = 0; round < 8; ++round) {
        fs::remove_all(work / "out");
        pid_t leader = start_slowed(work, 3000, GetParam());
        std::uniform_int_distribution<int> wait_ms(50, 1500);
        usleep(static_cast<useconds_t>(wait_ms(random)) * 1000);
        kill(-leader, SIGKILL);
        int status;
        waitpid(leader, &status, 0);
        // strace's child may outlive strace for a moment, its temporaries still locked: the
        // rerun would rightly leave those to it.
        for (int i = 0; i < 5000 && group_runs(leader); ++i) usleep(1000);
        int complete, temporaries;
        expect_only_complete_outputs(work, &complete, &temporaries);
        complete_at_kill += complete;
        left_after_kill += temporaries;

        run_options options;
        options.working_folder = work.string();
        run_result again =
            run_program({"-j", GetParam(), "-r", "--output-dir-mirror", "out", "src"}, options);
        EXPECT_EQ(again.status, 0) << again.err;
        expect_only_complete_outputs(work, &complete, &temporaries);
        EXPECT_EQ(complete, 24);
        EXPECT_EQ(temporaries, 0) << "a killed run's temporary file left after the rerun";
    }
    std::cout << "kill (-j " << GetParam() << "): 8 runs killed, " << complete_at_kill
              << " complete outputs and " << left_after_kill
              << " temporary files found after the kills; every rerun "
              << "left 24 complete outputs and no temporary file\n";
    fs::remove_all(work);
}

// Two runs at once into one folder: neither sweeps the other's temporary files away.
TEST_P(kills, a_live_runs_temporary_files_are_left_alone) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    fs::path work = fresh("two-runs-" + GetParam());
    make_images(work / "src", 12, 600, 400);
    pid_t slow = start_slowed(work, 40000, GetParam());
    usleep(300 * 1000);
    run_options options;
    options.working_folder = work.string();
    run_result fast =
        run_program({"-j", GetParam(), "-r", "--output-dir-mirror", "out", "src"}, options);
    int status;
    waitpid(slow, &status, 0);
    EXPECT_EQ(fast.status, 0) << fast.err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the slow run failed";
    int complete, temporaries;
    expect_only_complete_outputs(work, &complete, &temporaries);
    EXPECT_EQ(complete, 12);
    EXPECT_EQ(temporaries, 0);
    fs::remove_all(work);
}

// The system calls of a run, from strace -f -y: every rename of a temporary file comes after
// a sync that covers its last write (a gray image's rows are copied by copy_file_range, on a
// worker thread with -j 2), and every folder that got a name is synced after the last rename
// in it, before the program ends. The records' lines: the claim that gives an output's name
// to its input is written before the rename (and synced with the output), the line that
// vouches for the output only after the rename and a sync of its folder.
TEST_P(protocol, every_rename_follows_a_sync_and_the_folders_are_synced_after) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    fs::path work = fresh("protocol-" + GetParam());
    // Rows of a block at least, which the kernel copies, in files large enough for a worker.
    make_images(work / "src", 30, 256, 256);
    fs::path log = work / "trace";
    std::string command =
        std::string("cd '").append(work.string()) +
        "' && ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -s 4096 -o trace -e "
        "trace=write,copy_file_range,fsync,fdatasync,syncfs,rename,renameat,renameat2,"
        "exit_group '" +
        std::string(ILEAF2PNM_BINARY) + "' -j " + GetParam() + " -r --output-dir-mirror out src";
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::regex write_call(
        R"((?:^|\s)write\(\d+<([^>]*)>|copy_file_range\(\d+<[^>]*>, [^,]*, \d+<([^>]*)>)");
    std::regex sync_call(R"((fsync|fdatasync|syncfs)\(\d+<([^>]*)>\) = 0)");
    std::regex rename_call(renamed_names);
    std::map<std::string, size_t> last_write; // temporary file name -> line
    std::vector<std::pair<size_t, std::string>> syncs;
    std::map<std::string, size_t> last_rename_in; // folder -> line
    // output path -> line of its rename, of its claim, of its done line
    std::map<std::string, size_t> renamed_at, claimed_at, vouched_at;
    size_t renames = 0, end = 0, line_number = 0, copies = 0;
    std::istringstream lines(read_file(log.string()));
    for (std::string line; std::getline(lines, line); ++line_number) {
        std::smatch m;
        if (std::regex_search(line, m, write_call)) {
            bool copied = line.find("copy_file_range(") != std::string::npos;
            std::string written = m[copied ? 2 : 1].str();
            if (written.ends_with(".ileaf2pnm-sources")) {
                // write(fd<path>, "line\nline\n", n): strace shows tabs and newlines escaped.
                size_t start = line.find(", \"") + 3, stop = line.rfind("\", ");
                std::string text = line.substr(start, stop - start);
                for (size_t at = 0, next; at < text.size(); at = next + 2) {
                    next = text.find("\\n", at);
                    if (next == std::string::npos) next = text.size();
                    std::vector<std::string> fields;
                    for (size_t f = at, tab;; f = tab + 2) {
                        tab = text.find("\\t", f);
                        if (tab == std::string::npos || tab > next) {
                            fields.push_back(text.substr(f, next - f));
                            break;
                        }
                        fields.push_back(text.substr(f, tab - f));
                    }
                    if (fields.size() != 5) continue;
                    std::string output =
                        (fs::path(written).parent_path() / fields[1]).lexically_normal().string();
                    (fields[4] == "claim" ? claimed_at : vouched_at).emplace(output, line_number);
                }
                continue;
            }
            std::string name = fs::path(written).filename().string();
            if (name.ends_with(".part")) last_write[name] = line_number;
            if (copied && name.ends_with(".part")) ++copies;
        } else if (std::regex_search(line, m, sync_call)) {
            syncs.emplace_back(line_number, m[1].str() + " " + m[2].str());
        } else if (std::regex_search(line, m, rename_call)) {
            std::string temporary = fs::path(rename_from(m)).filename().string();
            ASSERT_TRUE(last_write.count(temporary)) << line;
            bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const auto& s) {
                bool covers =
                    s.second.starts_with("syncfs") ||
                    fs::path(s.second.substr(s.second.find(' ') + 1)).filename() == temporary;
                return covers && s.first > last_write[temporary] && s.first < line_number;
            });
            EXPECT_TRUE(synced) << "renamed before a sync covered its last write: " << line;
            fs::path folder = (work / rename_to(m)).parent_path().lexically_normal();
            last_rename_in[folder.string()] = line_number;
            renamed_at[(work / rename_to(m)).lexically_normal().string()] = line_number;
            ++renames;
        } else if (line.find("exit_group(") != std::string::npos) {
            end = line_number;
        }
    }
    EXPECT_EQ(renames, 30u);
    EXPECT_EQ(copies, 30u) << "every output's rows copied by copy_file_range";
    for (const auto& renamed : last_rename_in) {
        const std::string& folder = renamed.first; // clang 14 can't capture a binding
        size_t last = renamed.second;
        bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const auto& s) {
            return s.second == std::string("fsync ").append(folder) && s.first > last &&
                   s.first < end;
        });
        EXPECT_TRUE(synced) << folder << " not synced after its last rename";
    }
    EXPECT_EQ(claimed_at.size(), 30u);
    EXPECT_EQ(vouched_at.size(), 30u);
    for (const auto& entry : renamed_at) {
        const std::string& output = entry.first; // clang 14 can't capture a binding
        size_t renamed = entry.second;
        ASSERT_TRUE(claimed_at.count(output) && vouched_at.count(output)) << output;
        EXPECT_LT(claimed_at[output], renamed) << output << " renamed before its claim";
        size_t vouched = vouched_at[output];
        std::string folder = fs::path(output).parent_path().string();
        bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const auto& sync) {
            bool covers = sync.second.starts_with("syncfs") ||
                          sync.second == std::string("fsync ").append(folder);
            return covers && sync.first > renamed && sync.first < vouched;
        });
        EXPECT_TRUE(synced) << output << " vouched for before its rename was on disk";
    }
    std::cout << "protocol (-j " << GetParam() << "): " << renames
              << " renames, each after a sync covering its last "
              << "write (" << syncs.size() << " sync calls in all); " << last_rename_in.size()
              << " folders synced after their last rename, before the exit\n";
    fs::remove_all(work);
}

// A file system that fills up: outputs that don't fit are named in one line each, the
// status is 1, and what is under a final name is complete; no temporary file stays.
TEST_P(full_disk, leaves_only_complete_outputs_and_says_which_failed) {
    fs::path work = fresh("full-" + GetParam());
    make_images(work / "src", 12, 600, 400);
    fs::create_directories(work / "out");
    if (mount("tmpfs", (work / "out").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here";
    run_options options;
    options.working_folder = work.string();
    run_result r =
        run_program({"-j", GetParam(), "-r", "--output-dir-mirror", "out", "src"}, options);
    EXPECT_EQ(r.status, 1);
    std::regex full(
        R"(ileaf2pnm: src/d\d/f\d+\.img: can't write 'out/src/d\d/f\d+\.pnm': No space left on device)");
    int failed = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, full)) ++failed;
    EXPECT_GT(failed, 0) << r.err;
    int complete, temporaries;
    expect_only_complete_outputs(work, &complete, &temporaries);
    EXPECT_EQ(temporaries, 0);
    EXPECT_EQ(complete + failed, 12) << r.err;
    umount((work / "out").c_str());
    fs::remove_all(work);
}

// A mirror one of whose folders is another file system (a loop-mounted ext4): a sync of one
// file system says nothing of the other's folders. Every folder renamed into is synced after
// its last rename, by its own fsync or a syncfs of its own file system, before the report's
// last line is written. The loop's folder is renamed into first, in commit groups whose
// syncs cover it, and the last group holds files of the other file system alone.
TEST_P(two_file_systems, every_folder_is_synced_on_its_own_before_the_report_names_it) {
    if (!has_strace() || geteuid() != 0 || !fs::exists("/sbin/mkfs.ext4"))
        GTEST_SKIP() << "needs root, strace and mkfs.ext4";
    fs::path work = fresh("two-file-systems-" + GetParam());
    // Listed so: the loop's images first, then the others, in groups of 256.
    std::string list;
    for (const char* side : {"a", "b"})
        for (int i = 0; i < 300; ++i) {
            list.append("src/").append(side).append("/f").append(std::to_string(i)) += ".img\n";
            fs::create_directories(work / "src" / side);
            write_file(
                (work / "src" / side / std::string("f").append(std::to_string(i)).append(".img"))
                    .string(),
                gray_image(8, 4, i));
        }
    write_file((work / "list").string(), list);
    fs::path loop = work / "out/src/a";
    fs::create_directories(loop);
    std::string image = (work / "a.ext4").string();
    if (std::system(("truncate -s 32M '" + image + "' && mkfs.ext4 -q '" + image +
                     "' && mount -o loop '" + image + "' '" + loop.string() + "'")
                        .c_str()) != 0)
        GTEST_SKIP() << "can't mount a loop device here";
    std::string command = "cd '" + work.string() +
                          "' && ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -o trace -e "
                          "trace=write,fsync,syncfs,rename,renameat,exit_group '" +
                          std::string(ILEAF2PNM_BINARY) + "' -j " + GetParam() +
                          " --files-from list --report r.jsonl --output-dir-mirror out";
    int status = std::system(command.c_str());
    EXPECT_EQ(umount(loop.c_str()), 0);
    ASSERT_EQ(status, 0);
    std::regex rename_call(renamed_names);
    std::regex sync_call(R"((fsync|syncfs)\(\d+<([^>]*)>\) = 0)");
    std::regex report_write(R"(write\(\d+<[^>]*r\.jsonl>)");
    std::map<std::string, size_t> last_rename_in;
    std::vector<std::tuple<size_t, std::string, std::string>> syncs; // line, call, path
    size_t last_report_write = 0, line_number = 0;
    std::istringstream lines(read_file((work / "trace").string()));
    for (std::string line; std::getline(lines, line); ++line_number) {
        std::smatch m;
        if (std::regex_search(line, m, rename_call))
            last_rename_in[(work / rename_to(m)).parent_path().lexically_normal().string()] =
                line_number;
        else if (std::regex_search(line, m, sync_call))
            syncs.emplace_back(line_number, m[1].str(), m[2].str());
        else if (std::regex_search(line, report_write))
            last_report_write = line_number;
    }
    auto on_loop = [&](const std::string& path) { return path.starts_with(loop.string()); };
    ASSERT_TRUE(last_rename_in.count(loop.string()));
    for (const auto& entry : last_rename_in) {
        const std::string& folder = entry.first; // clang 14 can't capture a binding
        size_t last = entry.second;
        bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const auto& sync) {
            const auto& [at, call, path] = sync;
            bool covers = call == "fsync" ? path == folder : on_loop(path) == on_loop(folder);
            return covers && at > last && at < last_report_write;
        });
        EXPECT_TRUE(synced) << folder << " not synced after its last rename (line " << last
                            << ") before the report's last line (" << last_report_write << ")";
    }
    fs::remove_all(work);
}

std::string named_by_jobs(const testing::TestParamInfo<std::string>& jobs) {
    return "j" + jobs.param;
}

INSTANTIATE_TEST_SUITE_P(jobs, kills, testing::Values("1", "2"), named_by_jobs);
INSTANTIATE_TEST_SUITE_P(jobs, protocol, testing::Values("1", "2"), named_by_jobs);
INSTANTIATE_TEST_SUITE_P(jobs, full_disk, testing::Values("1", "2"), named_by_jobs);
INSTANTIATE_TEST_SUITE_P(jobs, two_file_systems, testing::Values("1", "2"), named_by_jobs);

} // namespace
