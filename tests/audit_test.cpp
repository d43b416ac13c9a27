// The audit (--check): a converted tree checked against its records, as sha256sum -c checks
// a manifest. Every kind of damage to inputs and outputs is found and named, a touched file
// verifies, records of 1.10.0 are audited by shape, and the audit writes nothing but its lines.
#include "earlier_records.h"
#include "file_changes.h"
#include "run_program.h"
#include "sample_images.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the program with work as its working folder, so that relative names in args, such as src
// and out, mean the test's own tree, and the lines printed can be compared with fixed text.
run_result run_in(const fs::path& work, std::vector<std::string> args) {
    run_options options;
    options.working_folder = work.string();
    return run_program(args, options);
}

// Every file below a folder with its size, time and bytes: what "writes nothing" compares.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Keyed by path in a sorted map, so two snapshots compare equal whatever order the folder walk
    // gives. The time of change is kept to the nanosecond, so a file rewritten with the very same
    // bytes still shows as a difference.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        stat(entry.path().c_str(), &st);
        files[entry.path().string()] = std::to_string(st.st_mtim.tv_sec) + "." +
                                       std::to_string(st.st_mtim.tv_nsec) + " " +
                                       read_file(entry.path().string());
    }
    return files;
}

// A tree of three images and a text file, converted into a mirror (with a report, the
// record's checksums are SHA-256; without, XXH3).
fs::path converted_tree(const std::string& name, bool with_report) {
    // The kind of checksum is part of the folder's name, so the two instances of audit_damage work
    // in different folders.
    fs::path work = fresh_scratch_folder("audit-" + name + (with_report ? "-sha" : "-xxh"));
    fs::create_directories(work / "src/deep");
    write_file((work / "src/a.img").string(), gray_image(24, 9, 1));
    write_file((work / "src/deep/b.img").string(), gray_image(31, 7, 2));
    write_file((work / "src/c.img").string(), gray_image(5, 40, 3));
    write_file((work / "src/notes.txt").string(), "not an image\n");
    std::vector<std::string> args = {"-r", "--output-dir-mirror", "out", "src"};
    // The conversion's report has a name of its own, first.jsonl, so that the check.jsonl an audit
    // writes later holds the audit's lines alone.
    if (with_report) args.insert(args.begin(), {"--report", "first.jsonl"});
    run_result first = run_in(work, args);
    // EXPECT, not ASSERT: an ASSERT returns without a value, which a function that returns a path
    // can't do.
    EXPECT_EQ(first.status, 0) << first.err;
    return work;
}

// One change made to a converted tree, and what the audit must make of it. The text of said has a
// second use: what stands before its first colon is the name by which the test finds the file's
// line in the report.
struct damage_case {
    const char* name;
    std::function<void(const fs::path& work)> change;
    int status;
    const char* said;    // on standard output, a line that starts so
    const char* differs; // in the report's line of that file
};

// The first three cases leave every byte as it was and expect status 0; the others expect 1. A
// line speaks of the input where there is one, and of the output where the input is gone or was
// never known. A changed size is expected to be named alone, without the checksum that differs
// with it: the closing bracket in the expected text allows no second entry.
const damage_case damage_cases[] = {
    {"nothing", [](const fs::path&) {}, 0, "src/a.img: OK", "\"differs\":[]"},
    {"input touched", [](const fs::path& w) { touch(w / "src/a.img"); }, 0, "src/a.img: OK",
     "\"differs\":[]"},
    {"input replaced by a copy of itself",
     [](const fs::path& w) {
         // The bytes are read before the file is replaced, so the new file has the same content,
         // and by content it must verify.
         replace_with(w / "src/a.img", read_file((w / "src/a.img").string()));
     },
     0, "src/a.img: OK", "\"differs\":[]"},
    {"input edited in place", [](const fs::path& w) { flip_byte(w / "src/a.img", 40); }, 1,
     "src/a.img: FAILED (it changed since its output 'out/src/a.pnm' was made (checksum))",
     "\"differs\":[\"input_checksum\"]"},
    {"input replaced under a new inode",
     [](const fs::path& w) { replace_with(w / "src/a.img", gray_image(24, 9, 9)); }, 1,
     "src/a.img: FAILED (it changed since", "\"differs\":[\"input_checksum\"]"},
    {"input truncated", [](const fs::path& w) { fs::resize_file(w / "src/a.img", 100); }, 1,
     "src/a.img: FAILED (it changed since its output 'out/src/a.pnm' was made (size))",
     "\"differs\":[\"input_size\"]"},
    {"input deleted", [](const fs::path& w) { fs::remove(w / "src/a.img"); }, 1,
     "out/src/a.pnm: FAILED (its input '", "\"differs\":[\"input_missing\"]"},
    {"output flipped by one byte", [](const fs::path& w) { flip_byte(w / "out/src/a.pnm", 30); }, 1,
     "src/a.img: FAILED (its output 'out/src/a.pnm' changed since it was written (checksum))",
     "\"differs\":[\"output_checksum\"]"},
    {"output truncated", [](const fs::path& w) { fs::resize_file(w / "out/src/a.pnm", 20); }, 1,
     "src/a.img: FAILED (its output 'out/src/a.pnm' changed since it was written (size))",
     "\"differs\":[\"output_size\"]"},
    {"output deleted", [](const fs::path& w) { fs::remove(w / "out/src/a.pnm"); }, 1,
     "src/a.img: FAILED (its output 'out/src/a.pnm' is missing)",
     "\"differs\":[\"output_missing\"]"},
    {"output replaced by a file not ours",
     [](const fs::path& w) {
         // The replacement is a whole image that the program itself wrote, but from c.img. That it
         // is complete proves nothing, so the audit has to compare it with the record of a.pnm.
         // Whether size or checksum is named is left open by the shortened text.
         replace_with(w / "out/src/a.pnm", read_file((w / "out/src/c.pnm").string()));
     },
     1, "src/a.img: FAILED (its output 'out/src/a.pnm' changed", "\"differs\":[\"output_"},
    {"output added",
     [](const fs::path& w) {
         // A whole PGM of one sample, so the audit can't object to the file's form: what fails it
         // is that no record names it.
         write_file((w / "out/src/deep/extra.pnm").string(), "P5\n1 1\n255\nx");
     },
     1, "out/src/deep/extra.pnm: FAILED (no record names it)",
     "\"differs\":[\"output_unrecorded\"]"},
};

// The first line of text that begins with start, or an empty string when there is none. The tests
// compare the result with the empty string to ask whether such a line was printed.
std::string line_starting(const std::string& text, const std::string& start) {
    for (const std::string& line : lines_of(text))
        if (line.starts_with(start)) return line;
    return "";
}

} // namespace

// The parameter is converted_tree's with_report: false for a record with XXH3 sums, true for one
// with SHA-256 sums.
class audit_damage : public testing::TestWithParam<bool> {};

// Each case converts a tree anew and then changes it, so no damage carries over into the next
// case. The audit's findings are looked for in three places that must agree: the printed lines,
// the exit status and the report.
TEST_P(audit_damage, each_change_is_found_and_named_and_nothing_is_written) {
    bool sha256_record = GetParam();
    for (const damage_case& c : damage_cases) {
        SCOPED_TRACE(c.name);
        fs::path work = converted_tree("damage", sha256_record);
        c.change(work);
        // Taken after the damage and before the audit, so a difference found later can only come
        // from the audit's run. The report is written beside these two folders, not into them, and
        // so doesn't count as a change.
        auto before = snapshot(work / "out");
        auto sources_before = snapshot(work / "src");
        run_result check = run_in(work, {"--check", "-r", "--output-dir-mirror", "out", "--report",
                                         "check.jsonl", "src"});
        EXPECT_EQ(check.status, c.status) << check.out << check.err;
        EXPECT_NE(line_starting(check.out, c.said), "") << check.out;
        // Every other image verifies.
        for (const char* other : {"src/deep/b.img: OK", "src/c.img: OK"})
            EXPECT_NE(line_starting(check.out, other), "") << check.out;
        // The text file is named but is no failure: the cases that expect status 0 have it in
        // their tree too.
        EXPECT_NE(line_starting(check.out, "src/notes.txt: not an Interleaf image"), "");
        // The summary is the last line printed. A case changes one file at most, so the number of
        // failures is 0 or 1.
        std::string summary = lines_of(check.out).back();
        EXPECT_TRUE(summary.find(c.status == 0 ? "0 FAILED" : "1 FAILED") != std::string::npos)
            << summary;
        EXPECT_EQ(snapshot(work / "out"), before);
        EXPECT_EQ(snapshot(work / "src"), sources_before);
        std::string report = read_file((work / "check.jsonl").string());
        std::string subject = c.said;
        // From "src/a.img: FAILED (it changed since" this keeps src/a.img, and for the added
        // output out/src/deep/extra.pnm.
        subject = subject.substr(0, subject.find(':'));
        std::string line;
        // The name is looked for with its quotes, so that it matches as a whole JSON string and
        // not as a piece of a longer path. If several lines hold it, the last one is taken.
        for (const std::string& l : lines_of(report))
            if (l.find("\"" + subject + "\"") != std::string::npos) line = l;
        EXPECT_NE(line.find(c.differs), std::string::npos) << line;
        EXPECT_NE(
            line.find(c.status == 0 ? "\"outcome\":\"verified\"" : "\"outcome\":\"mismatch\""),
            std::string::npos)
            << line;
        // The report is ended by the run's last line also when the audit found a mismatch.
        EXPECT_NE(lines_of(report).back().find("\"record\":\"run_end\""), std::string::npos);
        // What an audit finds goes to standard output; standard error stays empty even where a
        // file fails.
        EXPECT_EQ(check.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(records, audit_damage, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             // Test names may hold only letters, digits and underscores, so the
                             // flag is turned into a readable name here.
                             return param.param ? "with_sha256_sums" : "with_xxh128_sums";
                         });

// Puts a record in the form of 1.10 in place of the one just written, and audits the tree twice:
// whole, and with one output cut short.
TEST(audit, a_record_and_a_report_of_1_10_are_audited_by_the_shape_of_each_output) {
    fs::path work = converted_tree("earlier", false);
    std::string record;
    // Only a and c are listed, as their outputs lie directly in out/src, whose record is replaced
    // below. The output of b lies in out/src/deep and keeps the record that the conversion wrote.
    for (const char* name : {"a", "c"}) {
        struct stat st {};
        // The record names its input by an absolute path, with links resolved here, and then by
        // device and inode as two decimal numbers with a colon between.
        fs::path input = fs::canonical(work / "src" / (std::string(name) + ".img"));
        ASSERT_EQ(stat(input.c_str(), &st), 0);
        record += line_of_1_10(std::string(name) + ".pnm\t" + input.string() + "\t" +
                               std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)) +
                  "\n";
    }
    write_file((work / "out/src/.ileaf2pnm-sources").string(), record);
    // Its report too, the last line cut by a full disk: the audit's lines follow, on lines of
    // their own.
    std::string earlier_report =
        "{\"input\":\"src/a.img\",\"input_size\":224,\"outcome\":\"converted\",\"program\":"
        "\"ileaf2pnm\",\"version\":\"1.10.0\",\"time\":\"2026-12-01T10:00:00.000Z\"}\n"
        "{\"input\":\"src/c.im";
    write_file((work / "old.jsonl").string(), earlier_report);
    std::vector<std::string> args = {"--check", "-r", "--output-dir-mirror", "out", "src"};
    std::vector<std::string> reported = args;
    reported.insert(reported.begin(), {"--report", "old.jsonl"});
    run_result clean = run_in(work, reported);
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(line_starting(clean.out, "src/a.img: OK"), "") << clean.out;
    std::string report = read_file((work / "old.jsonl").string());
    // The cut line is kept byte for byte. The audit only adds a line end behind it, so its own
    // first line begins on a new line.
    ASSERT_TRUE(report.starts_with(earlier_report + "\n{\"record\":\"run_start\"")) << report;
    // The one character more that is skipped is the line end added behind the cut line.
    std::vector<std::string> lines = lines_of(report.substr(earlier_report.size() + 1));
    ASSERT_EQ(lines.size(), 6u) << report; // the run's lines, three inputs and a text file
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("\"outcome\":\"verified\",\"differs\":[]") !=
                                       std::string::npos;
                            }),
              3)
        << report;
    // The text file is counted by its own outcome, not among the verified files.
    EXPECT_NE(lines.back().find("\"counts\":{\"not_interleaf\":1,\"verified\":3}"),
              std::string::npos)
        << lines.back();
    // The lines built above were given names and an identity, but no size or sum of the output. A
    // lost last byte is therefore found by holding the file against the size its shape needs, and
    // the message differs from the one in the damage cases.
    fs::resize_file(work / "out/src/a.pnm", fs::file_size(work / "out/src/a.pnm") - 1);
    run_result damaged = run_in(work, args);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(line_starting(damaged.out, "src/a.img: FAILED (its output 'out/src/a.pnm' is not a "
                                         "whole image of its shape)"),
              "")
        << damaged.out;
    // The damage to one output must not spoil the verdict on another in the same record.
    EXPECT_NE(line_starting(damaged.out, "src/c.img: OK"), "") << damaged.out;
}

// The flat folder keeps nothing of the inputs' folders, so the audit has to be told the same
// inputs again to find the output of each.
TEST(audit, a_flat_folder_from_a_list_is_checked_from_the_same_list) {
    fs::path work = fresh_scratch_folder("audit-list");
    fs::create_directories(work / "src");
    std::string list;
    for (int i = 0; i < 4; ++i) {
        std::string name = "src/p" + std::to_string(i) + ".img";
        write_file((work / name).string(), gray_image(6 + i, 5, i));
        // Names in a --files0-from list end with a zero byte, the last one included.
        list += name + '\0';
    }
    write_file((work / "list").string(), list);
    std::vector<std::string> args = {"--output-dir-flat", "flat", "--files0-from", "list"};
    ASSERT_EQ(run_in(work, args).status, 0);
    // The audit gets the conversion's own arguments with --check in front, so that it arrives at
    // the same output names.
    args.insert(args.begin(), "--check");
    run_result clean = run_in(work, args);
    EXPECT_EQ(clean.status, 0) << clean.out;
    // The list holds images only, so nothing is passed over and the whole summary line can be
    // compared.
    EXPECT_EQ(lines_of(clean.out).back(), "4 checked: 4 OK, 0 FAILED");
    flip_byte(work / "flat/p2.pnm", 15);
    run_result damaged = run_in(work, args);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(line_starting(damaged.out, "src/p2.img: FAILED (its output 'flat/p2.pnm' changed"),
              "")
        << damaged.out;
}

TEST(audit, an_image_never_converted_fails_and_a_missing_folder_is_an_error) {
    fs::path work = converted_tree("never", false);
    // Added after the conversion, so there is neither an output nor a line in a record for it.
    write_file((work / "src/new.img").string(), gray_image(3, 3, 7));
    run_result check = run_in(work, {"--check", "-r", "--output-dir-mirror", "out", "src"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(line_starting(check.out, "src/new.img: FAILED (no output: it was never converted)"),
              "")
        << check.out;
    // A folder that isn't there is an error on standard error, not a list of failed files on
    // standard output.
    run_result nowhere = run_in(work, {"--check", "-r", "--output-dir-mirror", "nowhere", "src"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("ileaf2pnm: can't check the output folder 'nowhere'"),
              std::string::npos)
        << nowhere.err;
    // Asking about a folder must not make it, as a conversion into it would.
    EXPECT_FALSE(fs::exists(work / "nowhere"));
}

// The files are read on several threads: the lines, the report (but for its times and
// identities) and the status are those of one thread, and the threads share nothing.
TEST(audit, gives_the_same_on_several_threads_as_on_one) {
    fs::path work = converted_tree("threads", true);
    for (int i = 0; i < 40; ++i)
        write_file((work / "src/deep" / ("more" + std::to_string(i) + ".img")).string(),
                   gray_image(3 + i % 7, 4, i));
    // This run has no --report, so the forty new images get XXH3 sums while the first three have
    // SHA-256 sums: the threads meet both kinds in one tree.
    ASSERT_EQ(run_in(work, {"-r", "--output-dir-mirror", "out", "src"}).status, 0);
    // Two failures of different kinds, a changed output and a missing one, so that the order of
    // failures is compared as well.
    flip_byte(work / "out/src/a.pnm", 30);
    fs::remove(work / "out/src/deep/more7.pnm");
    auto check_with = [&](const char* jobs) {
        // Reports are appended to, so without this the second run's report would begin with the
        // first run's lines and never equal it.
        fs::remove(work / "check.jsonl");
        run_result r = run_in(work, {"--check", "-j", jobs, "-r", "--output-dir-mirror", "out",
                                     "--report", "check.jsonl", "src"});
        // Takes out what must differ between runs: the times, the identities, and the thread count
        // in the recorded command, where "-j","1" and "-j","4" both vanish. All else has to be the
        // same, the order of the lines included.
        std::string report =
            std::regex_replace(read_file((work / "check.jsonl").string()),
                               std::regex(R"re("(time|run|event)":"[^"]*"|"-j","[0-9]")re"), "");
        return std::tuple{r.status, r.out, r.err, report};
    };
    auto one = check_with("1");
    EXPECT_EQ(std::get<0>(one), 1);
    // The 43 are the 3 images of the tree and the 40 added ones; the text file isn't counted. With
    // a.pnm changed and more7.pnm gone, 41 remain.
    EXPECT_NE(std::get<1>(one).find("43 checked: 41 OK, 2 FAILED"), std::string::npos)
        << std::get<1>(one);
    // The whole tuple is compared, so status, both output streams and the report must all agree
    // with the run on one thread.
    for (const char* jobs : {"2", "4"}) EXPECT_EQ(check_with(jobs), one) << "-j " << jobs;
}
