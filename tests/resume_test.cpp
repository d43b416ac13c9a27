// A rerun resumes by what files hold, not by their names: an output is trusted only while the
// folder's record vouches for it and neither it nor its input changed since; an interrupted or
// failed commit never leaves a line that vouches for an output the folder does not hold; and
// two inputs of one run with one output name are always the run's clash.
#include "file_changes.h"
#include "run_program.h"
#include "sample_images.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* record_name = ".ileaf2pnm-sources";

fs::path fresh(const std::string& name) {
    return fresh_scratch_folder("resume-" + name);
}

run_result run_in(const fs::path& work, std::vector<std::string> args) {
    run_options options;
    options.working_folder = work.string();
    return run_program(args, options);
}

int shell(const fs::path& folder, const std::string& line) {
    std::string script = (folder / "run.sh").string();
    write_file(script, "cd '" + folder.string() + "' || exit 99\n" + line + "\n");
    int status = std::system(("bash '" + script + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program() {
    return std::string("'") + ILEAF2PNM_BINARY + "'";
}

bool has_strace() {
    return fs::exists("/usr/bin/strace");
}

std::string conversion_of(const fs::path& input) {
    return run_program({input.string()}).out;
}

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A report's lines about files, without the runs' first and last lines.
std::vector<std::string> file_lines_of(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    std::erase_if(
        lines, [](const std::string& line) { return !line.starts_with("{\"record\":\"file\""); });
    return lines;
}

std::string last_file_line(const std::string& text) {
    std::vector<std::string> lines = file_lines_of(text);
    return lines.empty() ? "" : lines.back();
}

struct resume_case {
    const char* name;
    bool first_report; // the first run makes a report (its checksums are SHA-256)
    bool rerun_report; // the rerun makes one (it reads every output it keeps)
    std::function<void(const fs::path& input, const fs::path& output)> change;
    bool converted_again;
    std::string message;          // the rerun's line about the file, after "ileaf2pnm: in/g.img: "
    bool left_as_changed = false; // the output changed, unread: kept as it is
};

const std::string input_changed =
    "it changed since its output 'out/g.pnm' was made; converted again";
const std::string output_changed =
    "its output 'out/g.pnm' changed since it was written; converted again";

std::vector<resume_case> resume_cases() {
    auto nothing = [](const fs::path&, const fs::path&) {};
    auto touched = [](const fs::path& in, const fs::path&) { touch(in); };
    auto raster_rewritten = [](const fs::path& in, const fs::path&) {
        flip_byte(in, static_cast<off_t>(fs::file_size(in) - 3));
    };
    auto new_inode_other = [](const fs::path& in, const fs::path&) {
        replace_with(in, gray_image(64, 32, 9));
    };
    auto new_inode_same = [](const fs::path& in, const fs::path&) {
        replace_with(in, read_file(in.string()));
    };
    auto output_flipped = [](const fs::path&, const fs::path& out) {
        flip_byte(out, static_cast<off_t>(fs::file_size(out) - 5));
    };
    auto output_flipped_later = [](const fs::path&, const fs::path& out) {
        flip_byte(out, static_cast<off_t>(fs::file_size(out) - 5));
        touch(out);
    };
    auto output_flipped_time_kept = [](const fs::path&, const fs::path& out) {
        fs::file_time_type was = fs::last_write_time(out);
        flip_byte(out, static_cast<off_t>(fs::file_size(out) - 5));
        fs::last_write_time(out, was);
    };
    auto output_touched = [](const fs::path&, const fs::path& out) { touch(out); };
    auto output_deleted = [](const fs::path&, const fs::path& out) { fs::remove(out); };
    auto output_cut = [](const fs::path&, const fs::path& out) {
        fs::resize_file(out, fs::file_size(out) - 1);
    };
    return {
        {"untouched", false, false, nothing, false, ""},
        {"untouched_reported", true, true, nothing, false, ""},
        {"touched_costs_a_read_only", false, false, touched, false, ""},
        {"touched_after_a_reported_run", true, false, touched, false, ""},
        {"touched_then_reported", false, true, touched, false, ""},
        {"raster_rewritten_in_place", false, false, raster_rewritten, true, input_changed},
        {"raster_rewritten_in_place_reported", true, true, raster_rewritten, true, input_changed},
        {"replaced_under_a_new_inode", false, false, new_inode_other, true, input_changed},
        {"replaced_by_a_copy_of_itself", false, false, new_inode_same, false, ""},
        {"output_byte_flipped_seen_by_a_report", false, true, output_flipped, true, output_changed},
        {"output_byte_flipped_seen_by_a_report_after_one", true, true, output_flipped, true,
         output_changed},
        // Without a report, a rerun is a pass over metadata: an output is read only where it
        // changed after the record's last line, and a change that keeps its time is unseen.
        {"output_byte_flipped_later_unreported", false, false, output_flipped_later, true,
         output_changed},
        {"output_byte_flipped_later_after_a_report", true, false, output_flipped_later, true,
         output_changed},
        {"output_touched_costs_a_read_only", false, false, output_touched, false, ""},
        {"output_byte_flipped_time_kept_unread", false, false, output_flipped_time_kept, false, "",
         true},
        {"output_deleted", false, false, output_deleted, true, ""},
        {"output_cut_by_a_byte", false, false, output_cut, true, output_changed},
    };
}

std::string jobs_name(const testing::TestParamInfo<std::tuple<resume_case, const char*>>& info) {
    return std::string(std::get<0>(info.param).name) + "_j" + std::get<1>(info.param);
}

class resume : public testing::TestWithParam<std::tuple<resume_case, const char*>> {};

TEST_P(resume, trusts_an_output_only_while_both_files_are_as_vouched) {
    const auto& [c, jobs] = GetParam();
    fs::path work = fresh(std::string(c.name) + "-" + jobs);
    fs::create_directories(work / "in");
    // A gray image (its rows moved by the kernel) and an RGB one, converted together.
    write_file((work / "in/g.img").string(), gray_image(64, 32, 1));
    write_file((work / "in/rgb.img").string(), sample_file_bytes("rgb-be"));
    std::vector<std::string> args = {"-j",  jobs,       "--output-dir-flat",
                                     "out", "in/g.img", "in/rgb.img"};
    std::vector<std::string> first = args, rerun = args;
    if (c.first_report) first.insert(first.begin(), {"--report", "r1.jsonl"});
    if (c.rerun_report) rerun.insert(rerun.begin(), {"--report", "r2.jsonl"});
    run_result r = run_in(work, first);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path output = work / "out/g.pnm";
    c.change(work / "in/g.img", output);
    ino_t before = inode_of(output);

    r = run_in(work, rerun);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string said = c.message.empty() ? "" : "ileaf2pnm: in/g.img: " + c.message + "\n";
    std::string summary = c.converted_again
                              ? "ileaf2pnm: 2 files: 1 converted, 1 already converted"
                              : "ileaf2pnm: 2 files: 0 converted, 2 already converted";
    EXPECT_EQ(r.err, said + summary + "\n");
    EXPECT_EQ(read_file(output.string()) == conversion_of(work / "in/g.img"), !c.left_as_changed)
        << "the output is not the input's image";
    if (!c.converted_again) {
        EXPECT_EQ(inode_of(output), before) << "replaced, not kept";
    }
    if (c.rerun_report) {
        std::string line;
        for (const std::string& l : lines_of(read_file((work / "r2.jsonl").string())))
            if (l.find("\"input\":\"in/g.img\"") != std::string::npos) line = l;
        EXPECT_NE(line.find(c.converted_again ? "\"outcome\":\"converted\""
                                              : "\"outcome\":\"already_converted\""),
                  std::string::npos)
            << line;
        if (!c.message.empty()) {
            EXPECT_NE(line.find(c.message), std::string::npos) << line;
        }
    }
    // And the run after vouches again: nothing more to do.
    r = run_in(work, args);
    EXPECT_EQ(r.err, "ileaf2pnm: 2 files: 0 converted, 2 already converted\n");
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(cases, resume,
                         testing::Combine(testing::ValuesIn(resume_cases()),
                                          testing::Values("1", "2")),
                         jobs_name);

// A --force run over another input's outputs, stopped during its commit (its sync failed, or
// the run killed while its syncs and renames are slowed) never leaves the record vouching for
// the forced input where the files still hold the other's images: the next run without
// --force converts it or refuses it, never calls it converted.
class forced_commit : public testing::TestWithParam<const char*> {};

void make_two_inputs_of_each_name(const fs::path& work, int count) {
    for (int i = 0; i < count; ++i)
        for (const char* side : {"a", "b"}) {
            fs::create_directories(work / side);
            write_file((work / side / ("f" + std::to_string(i) + ".img")).string(),
                       gray_image(48, 24, i * 2 + (side[0] == 'b')));
        }
}

// Every output holds a's image or b's; the run after the forced one says which it trusts.
void expect_no_false_vouch(const fs::path& work, int count, const std::string& jobs) {
    run_result after = run_in(work, {"-j", jobs, "--output-dir-flat", "out", "-r", "b"});
    for (int i = 0; i < count; ++i) {
        std::string name = "f" + std::to_string(i);
        std::string held = read_file((work / "out" / (name + ".pnm")).string());
        std::string of_b = conversion_of(work / "b" / (name + ".img"));
        std::string of_a = conversion_of(work / "a" / (name + ".img"));
        EXPECT_TRUE(held == of_a || held == of_b) << name << " holds neither image";
        if (held == of_a) {
            EXPECT_NE(after.err.find("b/" + name + ".img: its output 'out/" + name +
                                     ".pnm' was converted from another input"),
                      std::string::npos)
                << name << " holds a's image and the run said nothing of it:\n"
                << after.err;
        }
    }
    EXPECT_EQ(after.err.find("already converted"), std::string::npos) << after.err;
}

TEST_P(forced_commit, whose_sync_fails_vouches_for_nothing) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    const std::string jobs = GetParam();
    fs::path work = fresh(std::string("forced-sync-") + jobs);
    make_two_inputs_of_each_name(work, 12);
    ASSERT_EQ(run_in(work, {"--output-dir-flat", "out", "-r", "a"}).status, 0);
    // Every sync of the forced run fails: nothing of it may be vouched for.
    int status =
        shell(work, "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                    "-e inject=syncfs,fsync,fdatasync:error=EIO " +
                        program() + " -j " + jobs + " --force --output-dir-flat out -r b 2> err");
    EXPECT_EQ(status, 1);
    EXPECT_NE(read_file((work / "err").string()).find("Input/output error"), std::string::npos);
    expect_no_false_vouch(work, 12, jobs);
    fs::remove_all(work);
}

TEST_P(forced_commit, killed_at_random_points_vouches_for_nothing_it_did_not_do) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    const std::string jobs = GetParam();
    std::mt19937 random(43);
    for (int trial = 0; trial < 6; ++trial) {
        fs::path work = fresh("forced-kill-" + jobs + "-" + std::to_string(trial));
        make_two_inputs_of_each_name(work, 12);
        ASSERT_EQ(run_in(work, {"--output-dir-flat", "out", "-r", "a"}).status, 0);
        // The syncs and renames slowed, so that a kill falls among them.
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (chdir(work.c_str()) != 0) _exit(126);
            execl("/usr/bin/strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
                  "inject=syncfs,fdatasync,rename,renameat:delay_enter=30000", ILEAF2PNM_BINARY,
                  "-j", jobs.c_str(), "--force", "--output-dir-flat", "out", "-r", "b",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        usleep(std::uniform_int_distribution<useconds_t>(20000, 400000)(random));
        int signals[] = {SIGINT, SIGTERM, SIGKILL};
        kill(-pid, signals[trial % 3]);
        int status;
        waitpid(pid, &status, 0);
        expect_no_false_vouch(work, 12, jobs);
        fs::remove_all(work);
    }
}

std::string named_by_jobs(const testing::TestParamInfo<const char*>& param) {
    return std::string("j") + param.param;
}

INSTANTIATE_TEST_SUITE_P(jobs, forced_commit, testing::Values("1", "2"), named_by_jobs);

// Two inputs of one run with one output name are the run's clash, also when the earlier one
// was committed long before the later one is met (a commit falls between them).
TEST(twins, far_apart_in_one_run_are_a_clash) {
    for (const char* jobs : {"1", "2"}) {
        fs::path work = fresh(std::string("twins-") + jobs);
        std::string list = "a/twin.img\n";
        fs::create_directories(work / "a");
        fs::create_directories(work / "b");
        fs::create_directories(work / "fill");
        write_file((work / "a/twin.img").string(), gray_image(8, 4, 1));
        write_file((work / "b/twin.img").string(), gray_image(8, 4, 2));
        // More than a commit group holds.
        for (int i = 0; i < 300; ++i) {
            std::string name = "fill/f" + std::to_string(i) + ".img";
            write_file((work / name).string(), gray_image(8, 4, i));
            list += name + "\n";
        }
        list += "b/twin.img\n";
        write_file((work / "list").string(), list);
        run_result r = run_in(work, {"-j", jobs, "--report", "r.jsonl", "--output-dir-flat", "out",
                                     "--files-from", "list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ileaf2pnm: b/twin.img: its output 'out/twin.pnm' is also that of "
                             "'a/twin.img', whose name sorts first; not converted"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("earlier run"), std::string::npos) << r.err;
        EXPECT_NE(
            last_file_line(read_file((work / "r.jsonl").string())).find("\"outcome\":\"clash\""),
            std::string::npos);
        EXPECT_TRUE(read_file((work / "out/twin.pnm").string()) ==
                    conversion_of(work / "a/twin.img"));
        fs::remove_all(work);
    }
}

// A record whose last line an earlier version left cut inside the path (a full disk): once a
// later run has ended that line, it still names nothing, so the true source is not refused.
TEST(record, an_earlier_versions_line_cut_in_its_path_names_nothing_once_ended) {
    fs::path work = fresh("cut-old-line");
    fs::create_directories(work / "src");
    write_file((work / "src/fig.img").string(), gray_image(16, 8, 3));
    write_file((work / "src/other.img").string(), gray_image(16, 8, 4));
    fs::create_directories(work / "out");
    // What 1.5.0 wrote of fig.img before the disk filled: its output whole, its line cut.
    write_file((work / "out/fig.pnm").string(), conversion_of(work / "src/fig.img"));
    std::string source = (work / "src/fig.img").string();
    write_file((work / "out" / record_name).string(),
               "fig.pnm\t" + source.substr(0, source.size() - 5));
    // A later run over another file ends that line; then fig.img's own run.
    ASSERT_EQ(run_in(work, {"--output-dir-flat", "out", "src/other.img"}).status, 0);
    run_result r = run_in(work, {"--output-dir-flat", "out", "src/fig.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ileaf2pnm: 1 file: 0 converted, 1 already converted\n");
    fs::remove_all(work);
}

// Names of one file (a hard link) met twice into a flat folder: one output, named on both
// lines of the report.
TEST(links, a_second_name_of_one_file_names_its_output) {
    fs::path work = fresh("hard-link");
    fs::create_directories(work / "in");
    write_file((work / "in/x.img").string(), gray_image(16, 8, 5));
    fs::create_hard_link(work / "in/x.img", work / "in/y.img");
    run_result r =
        run_in(work, {"--report", "r.jsonl", "--output-dir-flat", "out", "in/x.img", "in/y.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = file_lines_of(read_file((work / "r.jsonl").string()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"outcome\":\"already_converted\",\"output\":\"out/x.pnm\""),
              std::string::npos)
        << lines[1];
    fs::remove_all(work);
}

// A folder whose sync fails: the report's lines of the outputs renamed into it say so, the
// run ends with 1, and the record vouches for none of them.
TEST(folder_sync, that_fails_is_said_in_the_lines_it_concerns) {
    if (!has_strace()) GTEST_SKIP() << "no strace";
    fs::path work = fresh("folder-sync");
    fs::create_directories(work / "in");
    for (int i = 0; i < 3; ++i)
        write_file((work / "in" / ("f" + std::to_string(i) + ".img")).string(),
                   gray_image(16, 8, i));
    // Folders are synced with fsync; files and the report with syncfs and fdatasync.
    int status =
        shell(work, "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                    "-e inject=fsync:error=EIO " +
                        program() + " --report r.jsonl --output-dir-flat out -r in 2> err");
    EXPECT_EQ(status, 1);
    std::vector<std::string> lines = file_lines_of(read_file((work / "r.jsonl").string()));
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("may not survive a power cut"), std::string::npos) << line;
    EXPECT_EQ(read_file((work / "out" / record_name).string()).find("\tdone "), std::string::npos);
    fs::remove_all(work);
}

} // namespace
