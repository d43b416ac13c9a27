// The built program over many inputs in one run: a table of cases over a tree generated
// here, then the cases that need a process of their own (interruptions, descriptors,
// memory, a fresh state for every file).
#include "run_program.h"
#include "sample_images.h"

#include "case_name.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The list is built on the first call and kept until the program ends, so the reference handed out
// stays valid for all callers. Names are compared exactly, and an unknown name throws, which fails
// the test that asked instead of letting it go on with an empty image.
const sample_image& sample_named(const std::string& name) {
    static const std::vector<sample_image> samples = sample_images();
    for (const sample_image& s : samples)
        if (s.name == name) return s;
    throw std::runtime_error("no sample " + name);
}

// Parent folders are made first, so a case can name a path such as src/d/fig.img although
// make_tree makes no src/d. The bytes go through a std::string built from both ends of the range,
// which keeps zero bytes.
void write_image(const fs::path& path, const bytes_t& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path.string(), std::string(bytes.begin(), bytes.end()));
}

// The sample as a file on disk would hold it, encoded anew on each call, so a caller may cut or
// alter its copy without touching the shared samples.
bytes_t sample_bytes(const std::string& name) {
    return encode(sample_named(name).file);
}

// Works on its own copy of the bytes. A keep above the present length would lengthen the image
// with zero bytes instead of cutting it, so keep has to stay below the sample's size.
bytes_t cut_short(bytes_t bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

// Setting the byte at offset 24 to 1 is what makes the program answer with packed_message. The
// input needs at least 25 bytes, since the index isn't checked.
bytes_t compressed(bytes_t bytes) {
    bytes[24] = 1;
    return bytes;
}

// The tree every case starts from, in a fresh folder:
//   src/a/gray.img  src/a/rgb.img  src/a/b/mapped.img  src/a/b/bits (no extension)
//   src/c/gray.img (a 1-bit image: its flat output name clashes with src/a/gray.img)
//   src/c/cut.img (ends inside its colormap)  src/c/packed.img (compressed)
//   src/c/notes.txt (no image)  src/c/loop -> .. (a link to a folder, never followed)
void make_tree(const fs::path& work) {
    // The name of this file sorts before src/c/gray.img, and the clash cases rely on that: with a
    // flat folder both want gray.pnm, and the message says that the name sorting first gets it.
    write_image(work / "src/a/gray.img", sample_bytes("gray-be-short-tail"));
    write_image(work / "src/a/rgb.img", sample_bytes("rgb-le-with-colormap"));
    write_image(work / "src/a/b/mapped.img", sample_bytes("mapped-le-4-colors"));
    // No extension to strip, so the output is bits.pnm, and a walk has to find this image by its
    // contents and not by its name.
    write_image(work / "src/a/b/bits", sample_bytes("bitmap-be-short-tail"));
    write_image(work / "src/c/gray.img", sample_bytes("bitmap-le-long-tail"));
    // Of 1055 bytes 700 are kept, so 355 are missing. cut_message quotes both numbers, so a change
    // of the sample or of the cut has to be made there too.
    write_image(work / "src/c/cut.img", cut_short(sample_bytes("mapped-be-256-colors"), 700));
    write_image(work / "src/c/packed.img", compressed(sample_bytes("gray-le-long-tail")));
    // Text without the magic number: it is the "1 other file passed over" in the summaries of runs
    // that walk src, and it isn't among their 7 files.
    write_file((work / "src/c/notes.txt").string(), "not an image\n");
    // The target is taken from the link's own folder, so loop leads back to src. A walk that
    // followed it would go round in circles. The folder iterators used in this test don't follow
    // links to folders by default, so the listings below end as well.
    fs::create_directory_symlink("..", work / "src/c/loop");
}

// The name decides the folder, so two tests that could run side by side need different names; the
// same name is given again on purpose when a test wants the same path.
fs::path fresh_work_folder(const std::string& name) {
    return fresh_scratch_folder("batch-" + name);
}

// The working folder is set for the program that is started, not for this test. That lets the
// cases use short relative paths, which come back word for word in the messages they expect.
run_result run_in(const fs::path& work, const std::vector<std::string>& args) {
    run_options options;
    options.working_folder = work.string();
    return run_program(args, options);
}

// The record of what each output was converted from, in every output folder.
constexpr const char* record_name = ".ileaf2pnm-sources";

// Every file below a folder, relative to it, the record of sources apart.
std::vector<std::string> files_below(const fs::path& folder) {
    // A folder that doesn't exist gives an empty list, so a case expecting no output passes
    // whether or not the program made the folder. Links to files and FIFOs are listed too; a link
    // to a folder counts as a folder and is left out. Sorting is needed because the iterator's
    // order is not defined.
    std::vector<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory() && entry.path().filename() != record_name)
            files.push_back(entry.path().lexically_relative(folder).string());
    std::sort(files.begin(), files.end());
    return files;
}

// One row of the table, filled in by position. The members with defaults stand last, so a row can
// stop early; a row that needs folder has to spell out before and png as well. Both tests of the
// batch suite read the same rows.
struct batch_case {
    // Also the name of the case's work folder, so it has to be unique in the table and fit for a
    // folder name.
    const char* name;
    std::vector<std::string> args; // run in the work folder
    // In the rows below, 0 stands for a run without a failed input, 1 for one where an input was
    // refused or ended early or the output folder couldn't be made, and 2 for a usage error. The
    // test over several threads leaves out --report when it finds a 2 here.
    int status;
    // Lines on standard error: the walk's order is the system's, so compared as a set, the
    // summary apart as the last line (empty: no summary).
    std::vector<std::string> messages;
    // Written without the "ileaf2pnm: " in front, like the messages; prefix adds it. When it is
    // empty the last line isn't split off, so a summary printed against expectation shows up as a
    // surplus message.
    std::string summary;
    // Every file the output folder holds afterwards: its name there, and the input (below the
    // work folder) whose single conversion it must equal byte for byte; "": a file that is no
    // output of ours, there before, left as it was.
    std::map<std::string, std::string> outputs;
    // Run before the case, in the work folder, on the fresh tree.
    std::function<void(const fs::path&)> before = nullptr;
    // The outputs are PNG: compared with the single conversion with --png.
    bool png = false;
    // The output folder, below the work folder, that outputs are looked for in.
    const char* folder = "out";
    // More to check afterwards, in the work folder.
    std::function<void(const fs::path&)> after = nullptr;
};

// Every regular file below the work folder, with its bytes.
std::map<std::string, std::string> files_now(const fs::path& work) {
    // Links are left out although is_regular_file would follow them, so a file reached through a
    // link inside the folder is recorded once, under its real place. The records of sources are
    // skipped because runs add to them. All contents are held in memory, which suits the small
    // trees used here.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(work))
        if (entry.is_regular_file() && !entry.is_symlink() &&
            entry.path().filename() != record_name)
            files[entry.path().lexically_relative(work).string()] =
                read_file(entry.path().string());
    return files;
}

// Adds no newline: the result is compared with lines already split by lines_of, and callers that
// compare a whole text append the newline themselves.
std::string prefix(const std::string& line) {
    return "ileaf2pnm: " + line;
}

// 700 is the length make_tree cuts the file to and 1055 the length of the whole sample. The input
// is named as a run from the work folder names it, so the text fits only runs that are given src
// or src/c/cut.img.
const std::string cut_message = "src/c/cut.img: ended early: have 700 bytes, "
                                "want 1055; the missing bytes were converted as 255";
// No output name appears here, for a compressed image gets no output at all; whole_tree_mirrored
// has no entry for it.
const std::string packed_message = "src/c/packed.img: Can't do compressed images.";

// What a rerun says of an output of ours changed since it was written.
std::string rgb_output_changed(const std::string& output) {
    // The output is passed as the message prints it, with the output folder in front:
    // 'out/rgb.pnm' in a flat run, 'out/src/a/rgb.pnm' in a mirrored one.
    return "src/a/rgb.img: its output '" + output +
           "' changed since it was written; converted "
           "again";
}

// Six outputs from the seven images of the tree: packed.img is refused, and notes.txt is no image.
// A mirror keeps the whole path as given, so src is repeated below out, and the two gray images no
// longer clash. An image that ended early gets ".truncated" before its extension.
const std::map<std::string, std::string> whole_tree_mirrored = {
    {"src/a/gray.pnm", "src/a/gray.img"},         {"src/a/rgb.pnm", "src/a/rgb.img"},
    {"src/a/b/mapped.pnm", "src/a/b/mapped.img"}, {"src/a/b/bits.pnm", "src/a/b/bits"},
    {"src/c/gray.pnm", "src/c/gray.img"},         {"src/c/cut.truncated.pnm", "src/c/cut.img"}};

// The run's result is dropped on purpose: it ends with status 1 because of cut.img and packed.img.
// If it failed in some other way, the count of files already converted in the run that follows
// would not come out right.
void convert_tree_first(const fs::path& work) {
    run_in(work, {"-r", "--output-dir-mirror", "out", "src"});
}

// Carries no state of its own; it ties the two tests below to the one table of cases, so each row
// runs through both.
class batch : public testing::TestWithParam<batch_case> {};

// Runs one row in its own tree and looks at the result from several sides: files that had to stay,
// status and messages, the list of outputs, their bytes against single conversions, and last the
// record of sources.
TEST_P(batch, converts_names_and_reports) {
    const batch_case& c = GetParam();
    fs::path work = fresh_work_folder(c.name);
    make_tree(work);
    if (c.before) c.before(work);
    fs::path out = work / c.folder;
    // Taken after the case's own preparation, so what that wrote counts as there before the run
    // and isn't mistaken for a change made by the program.
    std::map<std::string, std::string> before = files_now(work);
    run_result r = run_in(work, c.args);
    // Nothing but the outputs changed: no input, nor any other file, was written.
    std::map<std::string, std::string> after = files_now(work);
    // Goes by the files that were there before; new files outside the output folder aren't looked
    // at here, and new ones inside it are found by the comparison of names further down.
    for (const auto& [file, bytes] : before) {
        fs::path path = work / file;
        // A file outside the output folder comes out with ".." in front: with out as the folder,
        // src/a/gray.img becomes ../src/a/gray.img, while out/rgb.pnm becomes rgb.pnm, the form
        // used as key in outputs.
        std::string below_out = path.lexically_relative(out).string();
        bool in_out = !below_out.starts_with("..");
        auto listed = c.outputs.find(below_out);
        // Inside the output folder two kinds of file may change: those not listed, which are
        // expected to go, such as a leftover .part file, and those listed with an input, which may
        // be replaced. A file listed with "" is held to its old bytes like the inputs.
        if (in_out && (listed == c.outputs.end() || !listed->second.empty())) continue;
        auto it = after.find(file);
        EXPECT_TRUE(it != after.end() && it->second == bytes) << file << " was changed";
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "") << "standard output carries no image in a run into a folder";

    std::vector<std::string> lines = lines_of(r.err);
    if (!c.summary.empty()) {
        // An assertion that ends the test, since taking the last line of an empty list would be
        // undefined behaviour.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), prefix(c.summary));
        lines.pop_back();
    }
    std::vector<std::string> want;
    for (const std::string& m : c.messages) want.push_back(prefix(m));
    // Both sides are sorted, so the order is ignored but the number is not: a message printed
    // twice, or missing, still makes the lists differ.
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);

    std::vector<std::string> want_files;
    for (const auto& [output, input] : c.outputs) want_files.push_back(output);
    std::sort(want_files.begin(), want_files.end());
    // The names alone are compared here, folders left out. A case in which a folder blocks the
    // output name therefore doesn't list that name.
    EXPECT_EQ(files_below(out), want_files) << "nothing else, no temporary file";
    for (const auto& [output, input] : c.outputs) {
        if (input.empty()) continue;
        // The input is named by its absolute path, so this run needs no working folder, and it
        // writes to standard output. The two ways to an image are thus checked against each other,
        // including the padding of one that ended early.
        std::vector<std::string> direct_args = {(work / input).string()};
        // Kept in step with the case: without the option the single run would give a PNM, and no
        // PNG output could match it.
        if (c.png) direct_args.insert(direct_args.begin(), "--png");
        run_result direct = run_program(direct_args);
        EXPECT_EQ(read_file((out / output).string()), direct.out) << output;
    }
    // Has to come before the work folder is removed at the end, as these checks look at files in
    // it.
    if (c.after) c.after(work);
    // Each folder's record names, for every output there it lists, the input it came from:
    // a check, the name, the input's absolute path, its identity, and what the line vouches
    // for. The last line holds: after a run that ended, it vouches for the output as it is.
    std::map<std::string, std::vector<std::string>> recorded;
    // The iterator throws on a folder that isn't there, as after a usage error. The work folder
    // stands in for it then, and the next line skips everything found in it.
    for (const auto& entry : fs::recursive_directory_iterator(fs::exists(out) ? out : work)) {
        if (!fs::exists(out) || entry.path().filename() != record_name) continue;
        fs::path folder = entry.path().parent_path();
        for (const std::string& line : lines_of(read_file(entry.path().string()))) {
            std::vector<std::string> fields;
            // Splits at tabs and keeps empty fields. For the last field find returns npos, the
            // length npos - start is larger than what is left, so substr takes the rest of the
            // line and the loop ends. "a<tab>b" gives "a" with start 0, then "b" with start 2.
            for (size_t start = 0;;) {
                size_t tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            // Checked before any field is used, because the lines below read fields 1 to 4 by
            // index.
            ASSERT_EQ(fields.size(), 5u) << line;
            EXPECT_EQ(fields[0].size(), 16u) << line;
            // The same output may have several lines in a record, and assigning by key lets a
            // later one replace an earlier one. The key is the output's path from the output
            // folder, the form that outputs uses.
            recorded[(folder / fields[1]).lexically_relative(out).string()] = fields;
        }
    }
    for (const auto& [output, fields] : recorded) {
        auto it = c.outputs.find(output);
        if (it == c.outputs.end() || it->second.empty()) continue; // removed since
        // The record holds an absolute path. For the rerun through link/a/gray.img the expected
        // path is still src/a/gray.img, the one the first run was given.
        EXPECT_EQ(fields[2], (work / it->second).lexically_normal().string()) << output;
        struct stat st {};
        // stat follows links, so device and inode are those of the file itself; the record joins
        // them as "device:inode".
        ASSERT_EQ(stat((work / it->second).c_str(), &st), 0);
        EXPECT_EQ(fields[3], std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        std::istringstream facts(fields[4]);
        std::string kind, input_sum, output_sum;
        uint64_t input_size = 0, output_size = 0;
        int64_t modified = 0;
        // The last field is itself a list split by spaces: the kind, size and time of the input,
        // its sum, then size and sum of the output. The two sums are read to get the order right
        // and aren't compared.
        facts >> kind >> input_size >> modified >> input_sum >> output_size >> output_sum;
        // Any other kind would mean that the line was left from before the output was finished;
        // after a run that ended, the last line for an output has to be a finished one.
        EXPECT_EQ(kind, "done") << output;
        EXPECT_EQ(input_size, static_cast<uint64_t>(st.st_size)) << output;
        // Nanoseconds since the epoch: 5 s and 7 ns make 5000000007. The seconds are made 64 bits
        // wide before the multiplication, since the product needs far more than 32.
        EXPECT_EQ(modified, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
        // file_size follows a link, so the case whose output name is a link compares the size of
        // the image and not that of the link.
        EXPECT_EQ(output_size, fs::file_size(out / output)) << output;
    }
    fs::remove_all(work);
}

// What a run gives with one file converted at a time, it gives with several at once: the
// same outputs and records, the same lines in the same order, the same report (but for its
// times, its identities and the -j of its command) and status. Each run starts from the same fresh
// tree, at the same path.
TEST_P(batch, gives_the_same_on_several_threads_as_on_one) {
    // Runs the row with one worker and takes that run as the measure for two and for three.
    const batch_case& c = GetParam();
    // All that is compared between two runs, gathered while the tree of that run still exists,
    // because the next run clears it.
    struct what_a_run_gave {
        run_result result;
        std::map<std::string, std::string> files; // below the work folder, inputs and outputs
        std::string report;
    };
    // The suffix keeps this folder apart from that of the other test on the same row, so the two
    // don't clear each other's tree.
    fs::path work = fresh_work_folder(std::string(c.name) + "-jobs");
    // Beside the work folder and not in it: files_now would otherwise list the report, which
    // differs from run to run in its times. For the same reason clearing the work folder doesn't
    // remove it.
    fs::path report = work.string() + ".jsonl";
    // Starts over at the same path for each number of workers, since messages and report may hold
    // paths that would differ otherwise.
    auto run_with = [&](const std::string& jobs) {
        fs::remove_all(work);
        // An old report has to go first: a case that writes none would be credited with the one
        // from the run before.
        fs::remove(report);
        make_tree(work);
        if (c.before) c.before(work);
        // The options go in front of the case's own arguments, whose last one may still wait for a
        // value, as a usage case could have it.
        std::vector<std::string> args = {"-j", jobs};
        // A row that expects a usage error runs without a report, and the text compared is then
        // the empty string on both sides.
        if (c.status != 2) args.insert(args.end(), {"--report", report.string()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The order matters: the program has to run before the files are listed. Values in braces
        // are evaluated from left to right, which a call with arguments in parentheses would not
        // promise.
        what_a_run_gave gave{run_in(work, args), files_now(work), ""};
        // Cuts out what may differ between two equal runs: the fields time, run and event, and the
        // number after -j. The pattern takes one digit, so a worker count of 10 would stay in the
        // text and make the reports differ. The raw string has its own delimiter because the
        // pattern holds a closing bracket followed by a quote.
        if (fs::exists(report))
            gave.report = std::regex_replace(
                read_file(report.string()),
                std::regex(R"re("(time|run|event)":"[^"]*"|"-j","[0-9]")re"), "");
        return gave;
    };
    what_a_run_gave one = run_with("1");
    // Compared with the run of one worker, not with each other, so a message names the count that
    // went wrong.
    for (const char* jobs : {"2", "3"}) {
        what_a_run_gave several = run_with(jobs);
        EXPECT_EQ(several.result.status, one.result.status) << "-j " << jobs;
        // Compared as written, without sorting: several workers have to report in the order in
        // which one does.
        EXPECT_EQ(several.result.err, one.result.err) << "-j " << jobs;
        EXPECT_EQ(several.files, one.files) << "-j " << jobs;
        EXPECT_EQ(several.report, one.report) << "-j " << jobs;
    }
    fs::remove_all(work);
    fs::remove(report);
}

// How the counts come about: src/a holds 4 images and src/c holds 3, so a run over src has 7
// files; cut.img ends early and packed.img is refused, which leaves 5 converted, and notes.txt is
// passed over. In a rerun the parts still add up to 7. Rows with a function prepare the fresh tree
// first, often with an earlier run of the program itself.
INSTANTIATE_TEST_SUITE_P(
    cases, batch,
    testing::Values(
        batch_case{"flat_named_files",
                   {"--output-dir-flat", "out", "src/a/gray.img", "src/a/b/bits"},
                   0,
                   {},
                   "2 files: 2 converted",
                   {{"gray.pnm", "src/a/gray.img"}, {"bits.pnm", "src/a/b/bits"}}},
        batch_case{"mirror_of_a_walked_tree",
                   {"-r", "--output-dir-mirror", "out", "src"},
                   1,
                   {cut_message, packed_message},
                   "7 files: 5 converted, 1 ended early, 1 refused; 1 other file passed over",
                   whole_tree_mirrored},
        batch_case{"options_after_the_inputs_and_with_equals",
                   {"src", "--recursive", "--output-dir-mirror=out"},
                   1,
                   {cut_message, packed_message},
                   "7 files: 5 converted, 1 ended early, 1 refused; 1 other file passed over",
                   whole_tree_mirrored},
        batch_case{"flat_names_clash_the_later_is_refused",
                   {"--output-dir-flat", "out", "src/a/gray.img", "src/c/gray.img"},
                   1,
                   {"src/c/gray.img: its output 'out/gray.pnm' is also that of "
                    "'src/a/gray.img', whose name sorts first; not converted"},
                   "2 files: 1 converted, 1 refused",
                   {{"gray.pnm", "src/a/gray.img"}}},
        batch_case{"the_same_file_twice_is_converted_once",
                   {"--output-dir-mirror", "out", "src/a/rgb.img", "./src/a/rgb.img"},
                   0,
                   {},
                   "1 file: 1 converted",
                   {{"src/a/rgb.pnm", "src/a/rgb.img"}}},
        batch_case{"walked_clash_across_folders",
                   {"-r", "--output-dir-flat", "out", "src/a", "src/c"},
                   1,
                   {"src/c/gray.img: its output 'out/gray.pnm' is also that of "
                    "'src/a/gray.img', whose name sorts first; not converted",
                    "src/c/cut.img: ended early: have 700 bytes, want 1055; "
                    "the missing bytes were converted as 255",
                    packed_message},
                   "7 files: 4 converted, 1 ended early, 2 refused; 1 other file passed over",
                   {{"gray.pnm", "src/a/gray.img"},
                    {"rgb.pnm", "src/a/rgb.img"},
                    {"mapped.pnm", "src/a/b/mapped.img"},
                    {"bits.pnm", "src/a/b/bits"},
                    {"cut.truncated.pnm", "src/c/cut.img"}}},
        batch_case{"a_named_file_without_the_magic_number_is_passed_over_as_a_walk_passes_it",
                   {"--output-dir-flat", "out", "src/c/notes.txt"},
                   0,
                   {},
                   "0 files: 0 converted; 1 other file passed over",
                   {}},
        batch_case{"quiet_drops_the_summary_not_errors",
                   {"--quiet", "--output-dir-flat", "out", "src/c/cut.img", "src/a/rgb.img"},
                   1,
                   {cut_message},
                   "",
                   {{"rgb.pnm", "src/a/rgb.img"}, {"cut.truncated.pnm", "src/c/cut.img"}}},
        batch_case{"dot_dot_in_a_mirror_is_one_usage_error_and_nothing_is_written",
                   {"--output-dir-mirror", "out", "src/a/rgb.img", "src/c/../a/gray.img"},
                   2,
                   {"'src/c/../a/gray.img' has a '..' part, which has no place below the mirror "
                    "'out': name it from a folder above it (cd there first); usage: ileaf2pnm "
                    "[OPTION]... [ileaf img file] (try 'ileaf2pnm --help')"},
                   "",
                   {}},
        batch_case{"a_folder_without_r_is_an_error_for_that_input",
                   {"--output-dir-flat", "out", "src/a", "src/a/rgb.img"},
                   1,
                   {"src/a: error reading 'src/a': Is a directory"},
                   "2 files: 1 converted, 1 refused",
                   {{"rgb.pnm", "src/a/rgb.img"}}},
        batch_case{"missing_file_and_standard_input",
                   {"--output-dir-flat", "out", "nosuch.img", "-", "src/a/rgb.img"},
                   1,
                   {"nosuch.img: can't open 'nosuch.img': No such file or directory",
                    "-: standard input has no name to name an output after: use -o FILE, or "
                    "standard output"},
                   "3 files: 1 converted, 2 refused",
                   {{"rgb.pnm", "src/a/rgb.img"}}},
        batch_case{"a_rerun_converts_only_what_has_no_output",
                   {"-r", "--output-dir-mirror", "out", "src"},
                   1,
                   {cut_message, packed_message},
                   "7 files: 1 converted, 1 ended early, 1 refused, 4 already converted; 1 "
                   "other file passed over",
                   whole_tree_mirrored,
                   [](const fs::path& work) {
                       // After this run six outputs exist, and one of them is taken away. In the
                       // rerun rgb.img is converted, cut.img is tried again because its output
                       // isn't whole, packed.img is refused again, and the other four stand: 1 + 1
                       // + 1 + 4 = 7.
                       convert_tree_first(work);
                       fs::remove(work / "out/src/a/rgb.pnm");
                   }},
        batch_case{"an_existing_complete_output_of_this_input_is_trusted_without_force",
                   {"--output-dir-flat", "out", "src/a/rgb.img"},
                   0,
                   {},
                   "1 file: 0 converted, 1 already converted",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       // made by hand, no record: the right kind and size is trusted
                       fs::create_directories(work / "out");
                       // The image comes from standard output and is stored by the test, so it
                       // reaches the output folder without the program having noted where it came
                       // from.
                       run_result direct = run_program({(work / "src/a/rgb.img").string()});
                       write_file((work / "out/rgb.pnm").string(), direct.out);
                   }},
        batch_case{"a_file_not_made_here_of_another_shape_is_kept_without_force",
                   {"--output-dir-flat", "out", "src/a/rgb.img"},
                   1,
                   {"src/a/rgb.img: its output 'out/rgb.pnm' is a file this program did not "
                    "make, not a whole 7 x 3 PPM image; not replaced (--force replaces it)"},
                   "1 file: 0 converted, 1 refused",
                   {{"rgb.pnm", ""}},
                   [](const fs::path& work) {
                       // a complete image, of another input: gray.img's 5 x 3 PGM
                       fs::create_directories(work / "out");
                       // A whole image but with the wrong shape: 5 x 3 in gray, where rgb.img
                       // gives 7 x 3 in colour. The "" in the row demands that these bytes are
                       // still there after the run.
                       run_result direct = run_program({(work / "src/a/gray.img").string()});
                       write_file((work / "out/rgb.pnm").string(), direct.out);
                   }},
        batch_case{"an_output_of_ours_of_the_wrong_shape_is_converted_again",
                   {"--output-dir-flat", "out", "src/a/rgb.img"},
                   0,
                   {rgb_output_changed("out/rgb.pnm")},
                   "1 file: 1 converted",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       // Run first so that the record knows the output as the program's own. That
                       // is the difference from the row before: a changed file of its own is
                       // converted again with a message, a foreign one is kept and refused.
                       run_in(work, {"--output-dir-flat", "out", "src/a/rgb.img"});
                       // A complete PBM of one pixel, so the file is a valid image and only its
                       // shape and size give it away.
                       write_file((work / "out/rgb.pnm").string(), "P4\n1 1\n\x80");
                   }},
        batch_case{"an_output_of_the_wrong_kind_is_not_trusted",
                   {"--output-dir-flat", "out", "src/a/rgb.img"},
                   0,
                   {rgb_output_changed("out/rgb.pnm")},
                   "1 file: 1 converted",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       // 7 x 3 as a PGM: right size, complete, but not what rgb.img gives
                       run_in(work, {"--output-dir-flat", "out", "src/a/rgb.img"});
                       // One byte for each pixel: 7 x 3 = 21, which makes the PGM complete. The
                       // width and height are right, so the kind has to be looked at as well.
                       write_file((work / "out/rgb.pnm").string(),
                                  "P5\n7 3\n255\n" + std::string(21, 'x'));
                   }},
        batch_case{"force_converts_again_and_replaces",
                   {"--force", "--output-dir-flat", "out", "src/a/rgb.img"},
                   0,
                   {},
                   "1 file: 1 converted",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       // The file "old" is neither known to the program nor an image, and without
                       // --force it would be refused. With it the file is replaced, and no message
                       // is expected.
                       fs::create_directories(work / "out");
                       write_file((work / "out/rgb.pnm").string(), "old");
                   }},
        batch_case{"a_repaired_input_replaces_its_truncated_output",
                   {"-r", "--output-dir-mirror", "out", "src/c"},
                   1,
                   {packed_message},
                   "3 files: 1 converted, 1 refused, 1 already converted; 1 other file passed "
                   "over",
                   {{"src/c/gray.pnm", "src/c/gray.img"}, {"src/c/cut.pnm", "src/c/cut.img"}},
                   [](const fs::path& work) {
                       // Leaves gray.pnm and cut.truncated.pnm. The input is then written whole,
                       // so the next run makes cut.pnm, and since the row doesn't list
                       // cut.truncated.pnm, the test fails if the old truncated output is still
                       // there.
                       run_in(work, {"-r", "--output-dir-mirror", "out", "src/c"});
                       write_image(work / "src/c/cut.img", sample_bytes("mapped-be-256-colors"));
                   }},
        batch_case{"an_output_folder_inside_the_input_is_never_walked",
                   {"-r", "--output-dir-mirror", "src/a/out", "src/a"},
                   0,
                   {},
                   "4 files: 0 converted, 4 already converted",
                   {{"src/a/gray.pnm", "src/a/gray.img"},
                    {"src/a/rgb.pnm", "src/a/rgb.img"},
                    {"src/a/b/mapped.pnm", "src/a/b/mapped.img"},
                    {"src/a/b/bits.pnm", "src/a/b/bits"}},
                   [](const fs::path& work) {
                       // The first run fills src/a/out, which lies in the folder that is walked.
                       // Were it walked the second time, the four outputs in it would appear in
                       // the summary as files passed over.
                       run_in(work, {"-r", "--output-dir-mirror", "src/a/out", "src/a"});
                   },
                   false,
                   "src/a/out"},
        batch_case{"an_image_inside_the_output_folder_is_reported_not_converted",
                   {"-r", "--output-dir-mirror", "src/a/out", "src/a"},
                   1,
                   {"src/a/out/stray.img: an Interleaf image inside the output folder "
                    "'src/a/out'; not converted: move it out, or choose another output folder"},
                   "5 files: 4 converted, 1 refused",
                   {{"src/a/gray.pnm", "src/a/gray.img"},
                    {"src/a/rgb.pnm", "src/a/rgb.img"},
                    {"src/a/b/mapped.pnm", "src/a/b/mapped.img"},
                    {"src/a/b/bits.pnm", "src/a/b/bits"},
                    {"stray.img", ""}},
                   [](const fs::path& work) {
                       // An image the user may have put there by mistake. It counts as the fifth
                       // file and makes the status 1, while the other four are converted, and its
                       // "" means that it has to stay as it is.
                       write_image(work / "src/a/out/stray.img", sample_bytes("rgb-be"));
                   },
                   false,
                   "src/a/out"},
        batch_case{"into_the_inputs_own_folder_no_input_is_written",
                   {"--force", "--output-dir-flat", "src/d", "src/d/fig.img", "src/d/fig.pnm"},
                   1,
                   {"src/d/fig.img: it lies inside the output folder 'src/d', as other inputs "
                    "may: converted all the same, never over an input",
                    "src/d/fig.img: its output 'src/d/fig.pnm' is an input of this run; not "
                    "converted",
                    "src/d/fig.pnm: its output 'src/d/fig.pnm' is also that of 'src/d/fig.img', "
                    "whose name sorts first; not converted (--keep-extension gives each its own "
                    "output)"},
                   "2 files: 0 converted, 2 refused",
                   {{"fig.img", ""}, {"fig.pnm", ""}},
                   [](const fs::path& work) {
                       // Two inputs, both real images, and the second bears the name the first
                       // one's output would get. Even with --force neither may be written over, so
                       // both are listed with "" and the run converts nothing.
                       write_image(work / "src/d/fig.img", sample_bytes("rgb-be"));
                       write_image(work / "src/d/fig.pnm", sample_bytes("gray-be-short-tail"));
                   },
                   false,
                   "src/d"},
        batch_case{"an_output_hard_linked_to_its_input_is_refused",
                   {"--force", "--output-dir-flat", "out", "src/a/rgb.img"},
                   1,
                   {"src/a/rgb.img: its output 'out/rgb.pnm' is this input itself; not converted"},
                   "1 file: 0 converted, 1 refused",
                   {{"rgb.pnm", ""}},
                   [](const fs::path& work) {
                       fs::create_directories(work / "out");
                       // Two names for one file, with nothing in the paths to show it; only the
                       // identity of the file does. Writing to out/rgb.pnm in place would destroy
                       // the input.
                       fs::create_hard_link(work / "src/a/rgb.img", work / "out/rgb.pnm");
                   }},
        batch_case{"an_output_linked_to_an_input_of_the_run_is_refused",
                   {"--force", "--output-dir-flat", "out", "src/a/gray.img", "src/a/rgb.img"},
                   1,
                   {"src/a/gray.img: its output 'out/gray.pnm' is an input of this run; not "
                    "converted"},
                   "2 files: 1 converted, 1 refused",
                   {{"gray.pnm", ""}, {"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       fs::create_directories(work / "out");
                       // The target is taken from out, so the link leads to src/a/rgb.img, the
                       // other input of the run. files_now leaves the link itself out; that the
                       // image behind it is unharmed is checked under its own name in src.
                       fs::create_symlink("../src/a/rgb.img", work / "out/gray.pnm");
                   }},
        batch_case{"a_link_in_the_output_folder_leads_to_where_the_image_goes",
                   {"--output-dir-flat", "out", "src/a/rgb.img"},
                   0,
                   {},
                   "1 file: 1 converted",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       fs::create_directories(work / "out");
                       fs::create_directories(work / "elsewhere");
                       // The link leads to a file that doesn't exist yet, in a folder that does.
                       // The program has to write through it and not put a file in the link's
                       // place.
                       fs::create_symlink("../elsewhere/rgb.pnm", work / "out/rgb.pnm");
                   },
                   false,
                   "out",
                   [](const fs::path& work) {
                       // Checked apart, since the comparison of bytes follows the link and would
                       // pass just as well if the link had been replaced by the image.
                       EXPECT_TRUE(fs::is_symlink(work / "out/rgb.pnm")) << "the link stays";
                       EXPECT_TRUE(fs::is_regular_file(work / "elsewhere/rgb.pnm"));
                   }},
        batch_case{"a_folder_in_the_way_is_an_error_naming_it",
                   {"--output-dir-flat", "out", "src/a/rgb.img", "src/a/gray.img"},
                   1,
                   {"src/a/rgb.img: won't write 'out/rgb.pnm': it is a folder"},
                   "2 files: 1 converted, 1 refused",
                   {{"gray.pnm", "src/a/gray.img"}},
                   [](const fs::path& work) { fs::create_directories(work / "out/rgb.pnm"); }},
        batch_case{"a_truncated_name_and_a_complete_name_are_one_clash",
                   {"--output-dir-flat", "out", "src/c/cut.img", "src/c/cut.truncated.img"},
                   1,
                   {cut_message,
                    "src/c/cut.truncated.img: its output 'out/cut.truncated.pnm' is also that "
                    "of 'src/c/cut.img', an earlier input of this run; not converted"},
                   "2 files: 0 converted, 1 ended early, 1 refused",
                   {{"cut.truncated.pnm", "src/c/cut.img"}},
                   [](const fs::path& work) {
                       // A whole image whose own name holds ".truncated". Its output
                       // cut.truncated.pnm is also the one cut.img gets once it has ended early,
                       // which is known only after reading it; the input given first keeps the
                       // name.
                       write_image(work / "src/c/cut.truncated.img",
                                   sample_bytes("mapped-be-256-colors"));
                   }},
        batch_case{
            "the_complete_name_first_then_the_truncated_one_clash_too",
            {"--output-dir-flat", "out", "src/c/cut.truncated.img", "src/c/cut.img"},
            1,
            {cut_message, "src/c/cut.img: its output 'out/cut.truncated.pnm' is also that of "
                          "'src/c/cut.truncated.img', an earlier input of this run; not converted"},
            "2 files: 1 converted, 1 refused",
            {{"cut.truncated.pnm", "src/c/cut.truncated.img"}},
            [](const fs::path& work) {
                // The same pair the other way round. The whole image has the name, so cut.img is
                // counted as refused and not as ended early, although the message about its
                // missing bytes is still printed.
                write_image(work / "src/c/cut.truncated.img", sample_bytes("mapped-be-256-colors"));
            }},
        batch_case{"a_later_flat_run_with_another_input_of_that_name_is_a_clash",
                   {"--output-dir-flat", "out", "src/c/gray.img"},
                   1,
                   {"src/c/gray.img: its output 'out/gray.pnm' was converted from another input "
                    "of that name by an earlier run; not converted (--force converts this one "
                    "over it)"},
                   "1 file: 0 converted, 1 refused",
                   {{"gray.pnm", "src/a/gray.img"}},
                   [](const fs::path& work) {
                       // This earlier run makes gray.pnm from the image in src/a. The later run
                       // asks for the same name for the one in src/c, and the row expects the
                       // bytes of the first to stay.
                       run_in(work, {"--output-dir-flat", "out", "src/a/gray.img"});
                   }},
        batch_case{"force_redoes_a_name_another_input_had",
                   {"--force", "--output-dir-flat", "out", "src/c/gray.img"},
                   0,
                   {},
                   "1 file: 1 converted",
                   {{"gray.pnm", "src/c/gray.img"}},
                   [](const fs::path& work) {
                       // The same start as in the row before, but with --force the later input
                       // wins, so the expected bytes are now those of src/c/gray.img.
                       run_in(work, {"--output-dir-flat", "out", "src/a/gray.img"});
                   }},
        batch_case{"the_same_archive_by_another_path_resumes",
                   {"--output-dir-flat", "out", "link/a/gray.img"},
                   0,
                   {},
                   "1 file: 0 converted, 1 already converted",
                   {{"gray.pnm", "src/a/gray.img"}},
                   [](const fs::path& work) {
                       run_in(work, {"--output-dir-flat", "out", "src/a/gray.img"});
                       // Made after the first run, so that run knew the image as src/a/gray.img.
                       // Through the link it has another path but the same device and inode, and
                       // it counts as already converted.
                       fs::create_directory_symlink("src", work / "link");
                   }},
        batch_case{"a_whole_x_beside_x_truncated_is_no_clash",
                   {"--output-dir-flat", "out", "src/a/rgb.img", "src/d/rgb.truncated.img"},
                   0,
                   {},
                   "2 files: 2 converted",
                   {{"rgb.pnm", "src/a/rgb.img"}, {"rgb.truncated.pnm", "src/d/rgb.truncated.img"}},
                   [](const fs::path& work) {
                       // Two whole images with the outputs rgb.pnm and rgb.truncated.pnm. The
                       // second would be wanted by rgb.img too if it ended early, but it doesn't,
                       // so nothing is refused.
                       write_image(work / "src/d/rgb.truncated.img", sample_bytes("rgb-be"));
                   }},
        batch_case{"the_same_path_three_ways_is_converted_once_a_linked_copy_too",
                   {"-r", "--output-dir-mirror", "out", "src/a", "src/a/rgb.img", "./src/a/rgb.img",
                    "src/a/b/again.img"},
                   0,
                   {},
                   "5 files: 5 converted",
                   {{"src/a/b/again.pnm", "src/a/b/again.img"},
                    {"src/a/gray.pnm", "src/a/gray.img"},
                    {"src/a/rgb.pnm", "src/a/rgb.img"},
                    {"src/a/b/mapped.pnm", "src/a/b/mapped.img"},
                    {"src/a/b/bits.pnm", "src/a/b/bits"}},
                   [](const fs::path& work) {
                       // A second name for the same image. Different spellings of one path count
                       // once, but a hard link is a name of its own and gets its own output: 4
                       // images in src/a and this one make 5.
                       fs::create_hard_link(work / "src/a/b/mapped.img",
                                            work / "src/a/b/again.img");
                   }},
        batch_case{"short_options_group",
                   {"-rf", "--output-dir-mirror", "out", "src/a"},
                   0,
                   {},
                   "4 files: 4 converted",
                   {{"src/a/gray.pnm", "src/a/gray.img"},
                    {"src/a/rgb.pnm", "src/a/rgb.img"},
                    {"src/a/b/mapped.pnm", "src/a/b/mapped.img"},
                    {"src/a/b/bits.pnm", "src/a/b/bits"}}},
        batch_case{"empty_and_short_outputs_under_final_names_are_redone",
                   {"-r", "--output-dir-mirror", "out", "src"},
                   1,
                   {"src/a/gray.img: its output 'out/src/a/gray.pnm' changed since it was "
                    "written; converted again",
                    rgb_output_changed("out/src/a/rgb.pnm"), cut_message, packed_message},
                   "7 files: 2 converted, 1 ended early, 1 refused, 3 already converted; 1 "
                   "other file passed over",
                   whole_tree_mirrored,
                   [](const fs::path& work) {
                       // Two of the finished outputs are shortened, one to 10 bytes and one to
                       // none. The rerun converts those two, tries cut.img again, refuses
                       // packed.img and leaves mapped, bits and src/c/gray alone: 2 + 1 + 1 + 3 =
                       // 7.
                       convert_tree_first(work);
                       fs::resize_file(work / "out/src/a/rgb.pnm", 10);
                       fs::resize_file(work / "out/src/a/gray.pnm", 0);
                   }},
        batch_case{"a_png_cut_short_is_redone",
                   {"--png", "--output-dir-flat", "out", "src/a/gray.img", "src/a/rgb.img"},
                   0,
                   {"src/a/gray.img: its output 'out/gray.png' changed since it was written; "
                    "converted again"},
                   "2 files: 1 converted, 1 already converted",
                   {{"gray.png", "src/a/gray.img"}, {"rgb.png", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       run_in(work, {"--png", "--output-dir-flat", "out", "src/a/gray.img",
                                     "src/a/rgb.img"});
                       // A single byte less at the end leaves the start of the PNG intact, so
                       // looking at its first bytes alone would not notice the change. rgb.png is
                       // untouched and has to count as already converted.
                       fs::resize_file(work / "out/gray.png",
                                       fs::file_size(work / "out/gray.png") - 1);
                   },
                   true},
        batch_case{"a_killed_runs_temporary_files_are_removed",
                   {"--output-dir-flat", "out", "src/a/rgb.img"},
                   0,
                   {},
                   "1 file: 1 converted",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) {
                       // The name has the form of the program's temporary files, with contents
                       // that are no image. The row lists only rgb.pnm, so the run has to remove
                       // this file to pass.
                       write_image(work / "out/.ileaf2pnm-0123456789abcdef.part", {1, 2, 3});
                   }},
        batch_case{"a_fifo_among_the_files_is_refused_without_waiting",
                   {"--output-dir-flat", "out", "src/pipe.img", "src/a/rgb.img"},
                   1,
                   {"src/pipe.img: not a regular file (a FIFO, a device or a socket); not "
                    "converted: use ileaf2pnm 'src/pipe.img' > OUTPUT for those"},
                   "2 files: 1 converted, 1 refused",
                   {{"rgb.pnm", "src/a/rgb.img"}},
                   [](const fs::path& work) { mkfifo((work / "src/pipe.img").c_str(), 0600); }},
        batch_case{"an_output_name_of_254_bytes_is_written",
                   {"--output-dir-flat", "out", "src/" + std::string(250, 'n') + ".img"},
                   0,
                   {},
                   "1 file: 1 converted",
                   {{std::string(250, 'n') + ".pnm", "src/" + std::string(250, 'n') + ".img"}},
                   [](const fs::path& work) {
                       // 250 letters and 4 for the extension make 254 bytes, just below the 255
                       // that Linux file systems commonly allow for a name. A temporary name built
                       // by adding to the output's name would already be too long here.
                       write_image(work / "src" / (std::string(250, 'n') + ".img"),
                                   sample_bytes("rgb-be"));
                   }},
        batch_case{"an_output_name_too_long_to_exist_is_a_clear_error",
                   {"--output-dir-flat", "out", "src/" + std::string(253, 'n') + ".i"},
                   1,
                   {"src/" + std::string(253, 'n') + ".i: can't write 'out/" +
                    std::string(253, 'n') + ".pnm': File name too long"},
                   "1 file: 0 converted, 1 refused",
                   {},
                   [](const fs::path& work) {
                       // The input's name has 253 + 2 = 255 bytes and can still exist, but its
                       // output would need 253 + 4 = 257. The error comes from the system and
                       // counts as one refused input.
                       write_image(work / "src" / (std::string(253, 'n') + ".i"),
                                   sample_bytes("rgb-be"));
                   }},
        batch_case{"png_names_and_a_rerun_of_png",
                   {"--png", "-r", "--output-dir-mirror", "out", "src"},
                   1,
                   {cut_message, packed_message},
                   "7 files: 4 converted, 1 ended early, 1 refused, 1 already converted; 1 "
                   "other file passed over",
                   {{"src/a/gray.png", "src/a/gray.img"},
                    {"src/a/rgb.png", "src/a/rgb.img"},
                    {"src/a/b/mapped.png", "src/a/b/mapped.img"},
                    {"src/a/b/bits.png", "src/a/b/bits"},
                    {"src/c/gray.png", "src/c/gray.img"},
                    {"src/c/cut.truncated.png", "src/c/cut.img"}},
                   [](const fs::path& work) {
                       // A PNM output is not the PNG's: only the PNG counts as done.
                       run_in(work, {"--output-dir-mirror", "out", "src/a/gray.img"});
                       // What is left of the first run is its record, without the output. The next
                       // line then makes the PNG of the same image, so the run under test finds
                       // gray.png done and converts rgb, mapped, bits and src/c/gray, four files.
                       fs::remove(work / "out/src/a/gray.pnm");
                       run_in(work, {"--png", "--output-dir-mirror", "out", "src/a/gray.img"});
                   },
                   true},
        batch_case{"an_unreadable_output_folder_is_fatal",
                   {"--output-dir-flat", "src/a/rgb.img/out", "src/a/gray.img"},
                   1,
                   {"can't make the folder 'src/a/rgb.img/out': Not a directory"},
                   "",
                   {}}),
    case_name());

// One wrong command line. Status and output are the same for all rows, so only the arguments and
// the text of the complaint are kept.
struct usage_case {
    const char* name;
    std::vector<std::string> args;
    // The part before "; usage:"; the test adds the rest, which is the same for all rows.
    const char* problem;
};

// Empty, and separate from the batch suite because its table has rows of another type.
class batch_usage : public testing::TestWithParam<usage_case> {};

TEST_P(batch_usage, is_status_2_and_nothing_written) {
    fs::path work = fresh_work_folder(GetParam().name);
    // The tree is made although nothing should be converted: the inputs named in the rows exist,
    // so the complaint can't come from a missing file.
    make_tree(work);
    run_result r = run_in(work, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, final newline included, so a second complaint or
    // any progress text would fail the test.
    EXPECT_EQ(r.err, prefix(std::string(GetParam().problem) +
                            "; usage: ileaf2pnm [OPTION]... [ileaf img file] (try "
                            "'ileaf2pnm --help')\n"));
    // No output folder at all also gives the empty list. In the row with -o out/x.pnm this shows
    // that the arguments were rejected before anything was made on the way to that name.
    EXPECT_EQ(files_below(work / "out"), std::vector<std::string>{});
    fs::remove_all(work);
}

// Several rows put the faulty option last or after the inputs, since options may stand anywhere.
// The two rows on the output folder show that it is compared as a folder and not as text: './src/'
// is found to be 'src', and it is looked for among all the inputs.
INSTANTIATE_TEST_SUITE_P(
    cases, batch_usage,
    testing::Values(usage_case{"two_files_without_a_folder",
                               {"src/a/gray.img", "src/a/rgb.img"},
                               "too many arguments"},
                    usage_case{"o_takes_one_file",
                               {"-o", "out/x.pnm", "src/a/gray.img", "src/a/rgb.img"},
                               "too many arguments"},
                    usage_case{"missing_folder_name",
                               {"src/a/gray.img", "--output-dir-flat"},
                               "option '--output-dir-flat' needs an argument"},
                    usage_case{"empty_output_name",
                               {"--output=", "src/a/gray.img"},
                               "the output name is empty"},
                    usage_case{"two_destinations",
                               {"--output-dir-flat", "out", "-o", "x", "src/a/gray.img"},
                               "choose one of -o, --output-dir-flat and --output-dir-mirror"},
                    usage_case{"recursive_needs_a_folder",
                               {"-r", "src"},
                               "-r needs --output-dir-flat DIR or --output-dir-mirror DIR"},
                    usage_case{"the_output_folder_is_the_input_folder",
                               {"-r", "--output-dir-mirror", "src", "src"},
                               "the output folder 'src' is the input folder 'src': choose "
                               "another output folder"},
                    usage_case{"the_output_folder_is_the_input_folder_spelled_otherwise",
                               {"-r", "--output-dir-flat", "./src/", "src/a", "src"},
                               "the output folder './src/' is the input folder 'src': choose "
                               "another output folder"},
                    usage_case{"no_file_with_an_output_folder",
                               {"--output-dir-flat", "out"},
                               "no FILE to convert into the output folder"},
                    usage_case{"plain_with_png",
                               {"--plain", "--png", "src/a/gray.img"},
                               "choose one of --plain and --png"},
                    usage_case{"unknown_effort",
                               {"--png", "--png-effort", "max", "src/a/gray.img"},
                               "--png-effort takes fast, normal or best, not 'max'"},
                    usage_case{"effort_spelled_in_capitals",
                               {"--png", "--png-effort=Best", "src/a/gray.img"},
                               "--png-effort takes fast, normal or best, not 'Best'"},
                    usage_case{"effort_without_png",
                               {"--png-effort", "best", "src/a/gray.img"},
                               "--png-effort is for PNG output: add --png"},
                    usage_case{"effort_without_its_value",
                               {"--png", "src/a/gray.img", "--png-effort"},
                               "option '--png-effort' needs an argument"}),
    case_name());

// -o FILE: the one image into a file, never half written.
TEST(one_output_file, gets_the_image_and_is_never_left_half_written) {
    // The steps share one output folder and build on each other: the first run makes out, later
    // ones write beside it, and the list at the end covers what all of them left.
    fs::path work = fresh_work_folder("one-file");
    make_tree(work);

    // Neither out nor out/deep exists yet, so the program has to make both.
    run_result good = run_in(work, {"-o", "out/deep/rgb.ppm", "src/a/rgb.img"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(read_file((work / "out/deep/rgb.ppm").string()),
              run_program({(work / "src/a/rgb.img").string()}).out);

    // A refused input leaves an existing file as it was, and no temporary file.
    write_file((work / "out/kept.ppm").string(), "kept");
    // packed.img is refused only after its header was read, so this shows that the existing file
    // isn't opened for writing or emptied before the input has proved convertible.
    run_result refused = run_in(work, {"--output", "out/kept.ppm", "src/c/packed.img"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ileaf2pnm: Can't do compressed images.\n");
    EXPECT_EQ(read_file((work / "out/kept.ppm").string()), "kept");

    // An input that ended early: the whole padded image, as on standard output, and status 1.
    run_result cut = run_in(work, {"-o", "out/cut.ppm", "src/c/cut.img"});
    run_result cut_direct = run_in(work, {"src/c/cut.img"});
    EXPECT_EQ(cut.status, 1);
    // The same text in both runs, so writing to a file changes neither the message nor the status.
    // Unlike an output folder, -o keeps the name as given and adds no ".truncated".
    EXPECT_EQ(cut.err, cut_direct.err);
    EXPECT_EQ(read_file((work / "out/cut.ppm").string()), cut_direct.out);

    // Standard input in, and -o - for standard output.
    run_result piped = run_program({"-o", "-"}, (work / "src/a/gray.img").string());
    EXPECT_EQ(piped.status, 0);
    // Input through standard input and output through "-o -" together have to give the same bytes
    // as a run with a plain file argument.
    EXPECT_EQ(piped.out, run_program({(work / "src/a/gray.img").string()}).out);

    // PNG into a file, the same safe way.
    run_result png = run_in(work, {"--png", "-o", "out/rgb.png", "src/a/rgb.img"});
    EXPECT_EQ(png.status, 0);
    EXPECT_EQ(read_file((work / "out/rgb.png").string()),
              run_program({"--png", (work / "src/a/rgb.img").string()}).out);

    // Written in the order files_below sorts by, comparing whole relative paths, so deep/rgb.ppm
    // stands between cut.ppm and kept.ppm. rgb.png is the only file of the PNG step, and no
    // temporary file may appear.
    EXPECT_EQ(files_below(work / "out"),
              (std::vector<std::string>{"cut.ppm", "deep/rgb.ppm", "kept.ppm", "rgb.png"}));
    fs::remove_all(work);
}

// Every input starts clean: a colormap or byte order left from the file before must not
// change the next one. Several orders of all the samples, each output against that file's
// own run, raw and plain.
TEST(fresh_state, each_file_converts_as_it_does_alone) {
    // Each sample becomes a file named after itself, which lets both the inputs and the outputs be
    // found from the sample's name alone.
    fs::path work = fresh_work_folder("fresh-state");
    std::vector<std::string> names;
    for (const sample_image& s : sample_images()) {
        write_image(work / (s.name + ".img"), encode(s.file));
        names.push_back(s.name);
    }
    // The first order is set by hand so that neighbours differ in kind and byte order, for
    // instance a colour-mapped big-endian image before a gray little-endian one. The second is the
    // samples' own order, and the third its reverse, so that each neighbour is also met from the
    // other side.
    std::vector<std::vector<std::string>> orders = {
        {"mapped-be-256-colors", "gray-le-long-tail", "bitmap-be-short-tail", "rgb-be",
         "mapped-le-4-colors", "gray-be-short-tail", "bitmap-le-long-tail", "rgb-le-with-colormap"},
        names};
    orders.push_back(names);
    std::reverse(orders.back().begin(), orders.back().end());
    for (bool plain : {false, true}) {
        for (const auto& order : orders) {
            // Needed before each round: with the outputs of the round before in place, the program
            // would count the files as already converted, and the new order would not be tested.
            fs::remove_all(work / "out");
            std::vector<std::string> args = {"--output-dir-flat", "out"};
            if (plain) args.push_back("--plain");
            for (const std::string& name : order) args.push_back(name + ".img");
            run_result r = run_in(work, args);
            // All samples used here are whole, so any other status means a real failure, and
            // comparing outputs that may not exist would only bury its message.
            ASSERT_EQ(r.status, 0) << r.err;
            for (const std::string& name : order) {
                // The option has to go in front here too, so that the single run gives the same
                // plain or raw form as the batch.
                std::vector<std::string> alone = {(work / (name + ".img")).string()};
                if (plain) alone.insert(alone.begin(), "--plain");
                EXPECT_EQ(read_file((work / "out" / (name + ".pnm")).string()),
                          run_program(alone).out)
                    << name << (plain ? " plain" : "");
            }
        }
    }
    fs::remove_all(work);
}

// What a terminal shows in the end, given what was written to it: a carriage return moves
// back to the start of the line, and later characters overwrite earlier ones.
std::string as_shown(const std::string& written) {
    // Invariant: column is at most the length of line, since it grows with each character and goes
    // back only to 0. Example: "abc", a carriage return, then "xy" and a space give "xy ", and the
    // trailing space is dropped, so "xy" is shown. Wiping a line with spaces therefore leaves
    // nothing behind.
    std::string shown, line;
    size_t column = 0;
    for (char c : written) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // Only finished lines get a newline. Whatever stands in the last line without one is
            // returned without it, so leftover progress text would still be seen.
            shown += line + "\n";
            line.clear();
            column = 0;
        } else {
            // Inside the line the character replaces the one that was there; at its end it is
            // added, which the invariant on column makes the only other case.
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return shown + line;
}

// A choice of options together with the place standard error goes to, and whether the progress
// line has to appear there.
struct progress_case {
    const char* name;
    std::vector<std::string> options;
    bool on_a_terminal;
    // About the stream as written, not the final picture: even where the line was drawn, it must
    // be gone from the screen at the end.
    bool shown;
};

// Holds nothing; it names the suite for its own table.
class progress : public testing::TestWithParam<progress_case> {};

// The progress line: on a terminal by default, or as the options force; whatever is written
// meanwhile, what stays on the screen is the run's messages and summary, as without it.
TEST_P(progress, is_drawn_as_asked_and_leaves_only_the_messages) {
    const progress_case& c = GetParam();
    fs::path work = fresh_work_folder(std::string("progress-") + c.name);
    make_tree(work);
    std::vector<std::string> args = c.options;
    // The same walk of the whole tree for all rows, with the row's options in front, so the
    // expected messages and summary are the same each time.
    for (const char* a : {"-r", "--output-dir-mirror", "out", "src"}) args.push_back(a);

    run_options options;
    options.working_folder = work.string();
    int master = -1, slave = -1;
    if (c.on_a_terminal) {
        // Makes a pair of terminal ends. The program gets the slave as standard error and so sees
        // a real terminal; what it writes there comes out at the master.
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(slave, &raw);
        // Without this the terminal would add a carriage return to each newline, and the text read
        // back would no longer be what the program wrote.
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST); // no \n -> \r\n
        tcsetattr(slave, TCSANOW, &raw);
        // Handed over by its path, which the program's standard error is opened on. The test keeps
        // its own slave open meanwhile, so the terminal has an open end before, during and after
        // the run.
        options.stderr_path = ttyname(slave);
    }
    run_result r = run_program(args, options);
    if (c.on_a_terminal) {
        // The slave has to be closed before reading. On Linux a read from the master then fails
        // once all text is taken, which ends the loop; with a slave still open it would wait for
        // more. Nothing is read until the program has ended, so the output has to fit into the
        // terminal's buffer.
        close(slave);
        std::string written;
        char block[4096];
        for (long got; (got = read(master, block, sizeof block)) > 0;)
            written.append(block, static_cast<size_t>(got));
        close(master);
        // Standard error went to the terminal, so the text is put where the other rows have it,
        // and the checks below serve both.
        r.err = written;
    }
    EXPECT_EQ(r.status, 1);
    // The total counts the files met by the walk: 7 images and notes.txt make 8. The summary
    // speaks of 7 files and can't be taken for a progress line.
    std::regex live("ileaf2pnm: [0-9]+/8 files, [0-9]+ failed, [0-9]+ files/s");
    // Searched in the raw text, because the line is wiped in the end and as_shown wouldn't contain
    // it.
    EXPECT_EQ(std::regex_search(r.err, live), c.shown) << r.err;
    std::vector<std::string> lines = lines_of(as_shown(r.err));
    // Two messages and the summary. A progress line that wasn't wiped would be a line of its own
    // or stick to one of these three.
    ASSERT_EQ(lines.size(), 3u) << as_shown(r.err);
    EXPECT_EQ(lines.back(), prefix("7 files: 5 converted, 1 ended early, 1 refused; 1 other "
                                   "file passed over"));
    // The summary is kept out of the sorting and stays last. The two messages may come in either
    // order; sorted, the one on cut.img precedes the one on packed.img.
    std::sort(lines.begin(), lines.end() - 1);
    EXPECT_EQ(lines[0], prefix(cut_message));
    EXPECT_EQ(lines[1], prefix(packed_message));
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(
    cases, progress,
    testing::Values(progress_case{"terminal", {}, true, true},
                    progress_case{"terminal_no_progress", {"--no-progress"}, true, false},
                    progress_case{"file", {}, false, false},
                    progress_case{"file_forced", {"--progress"}, false, true}),
    case_name());

// A big gray image: its conversion takes long enough to be interrupted in the middle.
bytes_t big_gray_image() {
    // Only the header comes from encode; no pixels are set here, and they are added by hand below.
    ileaf_file f;
    f.version = 3;
    f.width = 4000;
    f.height = 4000;
    f.depth = 8;
    bytes_t bytes = encode(f);
    // 4000 x 4000 pixels of 8 bits are 16,000,000 bytes, all 0x80. The bytes needn't vary, as only
    // the time to convert them matters.
    bytes.resize(bytes.size() + 4000u * 4000u, 0x80);
    return bytes;
}

// The parameter is the signal's number, so the same test runs for each signal of the list below.
class interruption : public testing::TestWithParam<int> {};

// Interrupted in the middle of a batch: ended by that signal, no temporary file left, every
// file under a final name complete.
TEST_P(interruption, leaves_only_complete_outputs) {
    int signal_number = GetParam();
    fs::path work = fresh_work_folder("interrupt-" + std::to_string(signal_number));
    bytes_t big = big_gray_image();
    constexpr size_t images = 24;
    for (size_t i = 0; i < images; ++i)
        write_image(work / "src" / ("big" + std::to_string(i) + ".img"), big);
    // All 24 inputs are the same image, so this one conversion is the measure for any output that
    // is found later.
    std::string whole = run_program({(work / "src/big0.img").string()}).out;

    run_options options;
    options.working_folder = work.string();
    std::string out_path = scratch_path("interrupt-stdout"),
                err_path = scratch_path("interrupt-stderr");
    // Two workers whatever the machine: with as many workers as images, the first group of
    // outputs is named at once and the run is never seen half done.
    pid_t pid = start_program({"-r", "-j", "2", "--output-dir-flat", "out", "src"}, options,
                              out_path, err_path);
    // Until some outputs are complete and more are under way, in the first half of the run
    // (outputs are named a group at a time, so near the end the run may finish first).
    bool under_way = false;
    // Looks again after at least a millisecond, up to 20000 times, so it gives up after some 20
    // seconds or more. The wait ends when 1 to 12 of the 24 outputs have their final name and at
    // least one .part file shows work in progress.
    for (int wait = 0; wait < 20000 && !under_way; ++wait) {
        usleep(1000);
        std::vector<std::string> files = files_below(work / "out");
        auto complete = std::count_if(files.begin(), files.end(),
                                      [](const std::string& f) { return f.ends_with(".pnm"); });
        bool some_pending = std::any_of(files.begin(), files.end(),
                                        [](const std::string& f) { return f.ends_with(".part"); });
        // The upper bound leaves half the images still to do, so the signal arrives long before
        // the run could finish by itself.
        under_way = complete > 0 && static_cast<size_t>(complete) <= images / 2 && some_pending;
    }
    ASSERT_TRUE(under_way) << "the run never got going";
    kill(pid, signal_number);
    run_result r;
    wait_program(pid, r);
    // The program has to end by the signal itself and not with an ordinary status after catching
    // it, so that a calling shell sees the interruption.
    EXPECT_EQ(r.signal, signal_number) << "ended as the signal ends a program";

    std::vector<std::string> files = files_below(work / "out");
    EXPECT_FALSE(files.empty());
    // Fewer than all 24, or the run had finished and the test would have shown nothing about
    // interruption.
    EXPECT_LT(files.size(), images) << "interrupted before the end";
    for (const std::string& f : files) {
        // This also rules out .part files, which don't end in .pnm. No input is short, so a
        // truncated name could only come from taking the interruption for the end of an image.
        EXPECT_TRUE(f.ends_with(".pnm") && !f.ends_with(".truncated.pnm")) << f << " left";
        // Compared inside EXPECT_TRUE, so a difference prints the file's name and not two images
        // of some 16 MB.
        EXPECT_TRUE(read_file((work / "out" / f).string()) == whole) << f << " incomplete";
    }
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(signals, interruption, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& signal_info) {
                             // Gives "INT", "TERM" or "HUP", which makes readable test names; the
                             // function belongs to glibc.
                             return std::string(sigabbrev_np(signal_info.param));
                         });

// "f12.img" and the like; built by appending, which g++ 12's -Wrestrict doesn't misread.
std::string numbered(const char* stem, int number, const char* extension = "") {
    return std::string(stem).append(std::to_string(number)).append(extension);
}

// A tree of small images in folders of 1000, every tenth ending early and every tenth
// compressed, with names that differ everywhere (so that a flat folder takes them all).
void make_many_small_images(const fs::path& src, int count) {
    // The three kinds are encoded once and written many times, which keeps making 30,000 files
    // quick.
    bytes_t good = sample_bytes("bitmap-be-short-tail");
    bytes_t cut = cut_short(sample_bytes("mapped-le-4-colors"), 400);
    bytes_t packed = compressed(sample_bytes("gray-le-long-tail"));
    for (int i = 0; i < count; ++i) {
        // Integer division puts files 0 to 999 in d0, 1000 to 1999 in d1 and so on. The folder is
        // made with its first file, which works because the files are written in rising order.
        fs::path folder = src / numbered("d", i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        // Of ten files in a row the one ending in 3 is cut, the one ending in 7 is compressed and
        // eight are good. The counts expected by the caller rest on this.
        const bytes_t& bytes = i % 10 == 3 ? cut : i % 10 == 7 ? packed : good;
        write_file((folder / numbered("f", i, ".img")).string(),
                   std::string(bytes.begin(), bytes.end()));
    }
}

// Walk as you go: memory must not grow with the number of files, failures included.
TEST(many_files, memory_does_not_grow_with_their_number) {
    // AddressSanitizer keeps memory of its own that would hide what the program needs, so the
    // figures would mean nothing.
    if (!memory_is_measurable) GTEST_SKIP() << "built with AddressSanitizer";
    long peak_kib[2] = {0, 0};
    // The second count is a thousand times the first, so even a few bytes kept for each file would
    // show: 30,000 x 100 bytes are about 3 MB, well above the limit of 1024 KiB.
    int counts[2] = {30, 30000};
    for (int k = 0; k < 2; ++k) {
        fs::path work = fresh_work_folder("memory-" + std::to_string(counts[k]));
        make_many_small_images(work / "src", counts[k]);
        // One worker: each worker adds a constant share (its stack, its files' buffers), which
        // is no growth with the number of files but lifts the peak above this test's own.
        run_result r = run_in(work, {"-j", "1", "-r", "--output-dir-flat", "out", "src"});
        EXPECT_EQ(r.status, 1);
        // Two in ten fail. For 30 files that makes 6, of which 3 ended early and 3 are refused,
        // with 24 converted; for 30,000 it is 6000, 3000, 3000 and 24,000. It holds only for
        // counts that are multiples of ten.
        int failed = counts[k] / 10 * 2;
        // Only the last line is compared, since the messages about single files come before it,
        // 6000 of them in the large run.
        EXPECT_EQ(lines_of(r.err).back(),
                  prefix(std::to_string(counts[k]) +
                         " files: " + std::to_string(counts[k] - failed) + " converted, " +
                         std::to_string(failed / 2) + " ended early, " +
                         std::to_string(failed / 2) + " refused"));
        peak_kib[k] = r.peak_rss_kib;
        // Only after the large run, while its output folder is still there.
        if (k == 1) {
            // A few more into the folder of 30,000 outputs: its record is read for what the
            // run touches, not held whole.
            // Against the same run into an empty folder, from this test in the same state
            // (its own memory at the fork counts in both).
            make_many_small_images(work / "more", counts[0]);
            run_result fresh = run_in(work, {"-j", "1", "-r", "--output-dir-flat", "new", "more"});
            // The files in more are again called f0 to f29, names that out already holds from src.
            // The run has to find out from the record where those came from, which is the lookup
            // whose memory is measured.
            run_result more = run_in(work, {"-j", "1", "-r", "--output-dir-flat", "out", "more"});
            EXPECT_EQ(more.status, 1);
            EXPECT_LE(more.peak_rss_kib - fresh.peak_rss_kib, 512)
                << "peak resident memory: " << fresh.peak_rss_kib << " KiB for 30 files, "
                << more.peak_rss_kib << " KiB for 30 more into a folder of 30000 outputs";
        }
        // Inside the loop, so the small tree is gone before the large one is made.
        fs::remove_all(work);
    }
    // The peak counts this test's own memory at the fork (about 5.6 MiB): below it, growth
    // is not seen.
    EXPECT_LE(peak_kib[1] - peak_kib[0], 1024)
        << "peak resident memory: " << peak_kib[0] << " KiB for 30 files, " << peak_kib[1]
        << " KiB for 30000";
}

// PNG is streamed row by row like PNM: an 8000 x 8000 image takes no more than 1 MiB over
// the PNM conversion (zlib's state, a block of rows, its trial filterings), whatever its
// height, at every effort.
TEST(png_memory, stays_within_a_mebibyte_of_the_pnm_conversion) {
    // As in the test above, the sanitizer's own memory would drown the difference measured here.
    if (!memory_is_measurable) GTEST_SKIP() << "built with AddressSanitizer";
    fs::path work = fresh_work_folder("png-memory");
    // Gray, and mapped: a palette image is held back while its compressed rows are small.
    for (bool mapped : {false, true}) {
        ileaf_file f;
        f.version = 3;
        f.width = 8000;
        f.height = 8000;
        if (mapped) {
            // These three fields belong together: the marker and the size announce a colormap, and
            // the map itself follows. Without them the same header describes a gray image.
            f.marker = colormap_marker_value;
            f.size_field = 256;
            f.colormap = distinct_colormap();
        }
        bytes_t bytes = encode(f);
        // One step to the full size, 64,000,000 bytes more, so the vector doesn't grow by copying
        // itself again and again.
        bytes.reserve(bytes.size() + 8000u * 8000u);
        // The gray pixels are the low eight bits of x ^ y. The mapped ones are indexes from 0 to
        // 199, which all exist in a map of 256 colours, and they form flat patches of 7 x 5
        // pixels: x = 14, y = 10 gives 2 + 2 = 4.
        for (unsigned y = 0; y < 8000; ++y)
            for (unsigned x = 0; x < 8000; ++x)
                bytes.push_back(static_cast<unsigned char>(mapped ? (x / 7 + y / 5) % 200 : x ^ y));
        fs::path image = work / (mapped ? "mapped.img" : "gray.img");
        write_image(image, bytes);
        // The peak of this run is the base line for the three efforts below, measured anew for the
        // gray and for the mapped image.
        run_result pnm = run_program({image.string()}, "/dev/null", "/dev/null");
        EXPECT_EQ(pnm.status, 0);
        for (const char* effort : {"fast", "normal", "best"}) {
            run_result png = run_program({"--png", "--png-effort", effort, image.string()},
                                         "/dev/null", "/dev/null");
            EXPECT_EQ(png.status, 0);
            // A limit on the difference, not on the peak itself, so what both conversions need
            // alike drops out. At 8000 bytes a row, holding the whole image would go over it about
            // sixty times.
            EXPECT_LE(png.peak_rss_kib - pnm.peak_rss_kib, 1024)
                << image.filename() << ", " << effort << ": peak resident memory: PNM "
                << pnm.peak_rss_kib << " KiB, PNG " << png.peak_rss_kib << " KiB";
        }
        // Removed at once, so that only one of the two large images lies on the disk at a time.
        fs::remove(image);
    }
    fs::remove_all(work);
}

// Under strace: every descriptor the program opened over 5000 failing files is closed, and
// none is closed twice (a second close fails with EBADF, or worse, closes another file).
TEST(many_files, every_descriptor_is_closed_once) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
    fs::path work = fresh_work_folder("descriptors");
    bytes_t cut = cut_short(sample_bytes("mapped-le-4-colors"), 400);
    bytes_t packed = compressed(sample_bytes("gray-le-long-tail"));
    fs::create_directories(work / "src");
    // Even numbers are cut and odd ones compressed, 2500 of each, so no file takes the way of a
    // plain success and all of them go through the handling of failures.
    for (int i = 0; i < 5000; ++i) {
        const bytes_t& bytes = i % 2 == 0 ? cut : packed;
        write_file((work / "src" / numbered("f", i, ".img")).string(),
                   std::string(bytes.begin(), bytes.end()));
    }
    std::string log = (work / "strace.log").string();
    std::ostringstream command;
    // LeakSanitizer can't run under ptrace; the descriptors are what is looked at here.
    command << "cd '" << work.string()
            << "' && ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -qq -f -o '" << log
            << "' -e trace=open,openat,creat,close,dup,dup2,dup3,pipe,pipe2 '" << ILEAF2PNM_BINARY
            << "' -r --output-dir-flat out src 2> /dev/null";
    int status = std::system(command.str().c_str());
    // In a container tracing may be forbidden. The reason then stands in the log, and the test is
    // skipped, for it would say nothing about the program.
    if (read_file(log).find("PTRACE") != std::string::npos || !fs::exists(log))
        GTEST_SKIP() << "strace can't trace here";
    // strace ends with the status of the program it traced, so this is the program's 1 for failed
    // inputs.
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // Used as a set of the descriptors open at this point of the trace. One map does for all the
    // process numbers, since threads share one table of descriptors. 0, 1 and 2 are open from the
    // start and don't appear in it.
    std::map<int, int> open_now;
    int opened = 0;
    std::istringstream lines(read_file(log));
    // A call that another thread's call interrupts in the trace is cut in two: "PID
    // close(7 <unfinished ...>", then "PID <... close resumed>) = 0". Joined here again.
    std::map<std::string, std::string> unfinished;
    for (std::string line; std::getline(lines, line);) {
        // With -f the line begins with the number of the thread that made the call; it is the key
        // under which a cut call finds its second half.
        std::string pid = line.substr(0, line.find(' '));
        size_t pause = line.find(" <unfinished ...>");
        if (pause != std::string::npos) {
            // Kept without the marker and without being counted: the result is not known before
            // the second half arrives.
            unfinished[pid] = line.substr(0, pause);
            continue;
        }
        size_t resumed = line.find(" resumed>");
        if (resumed != std::string::npos && unfinished.count(pid) != 0) {
            // 9 is the length of " resumed>". The stored "12 close(7" and the rest ") = 0" give
            // "12 close(7) = 0", which is then read like any other line.
            line = unfinished[pid] + line.substr(resumed + 9);
            unfinished.erase(pid);
        }
        // The last " = " is taken, because a file name in the arguments might hold one as well.
        // Lines about signals or the end of a thread have none and are skipped.
        size_t equals = line.rfind(" = ");
        if (equals == std::string::npos) continue;
        // atoi stops at the first character that is no digit, so "-1 ENOENT (...)" gives -1. A
        // failed open then matches neither branch below and isn't counted.
        int result = std::atoi(line.c_str() + equals + 3);
        bool is_close = line.find(" close(") != std::string::npos;
        // A pipe's two ends (the sanitizers make pipes of their own to test memory).
        size_t ends = line.find(" pipe");
        // The result of a pipe call is 0 and not a descriptor, so it has to be dealt with before
        // the general case. From "pipe2([5, 6], 0) = 0" the numbers 5 and 6 are read after the
        // bracket and after the comma.
        if (ends != std::string::npos && result == 0) {
            ends = line.find('[', ends);
            int read_end = std::atoi(line.c_str() + ends + 1);
            int write_end = std::atoi(line.c_str() + line.find(", ", ends) + 2);
            open_now[read_end] = open_now[write_end] = 1;
            continue;
        }
        if (is_close) {
            // 6 is the length of "close(", so the number is read right behind the bracket.
            int fd = std::atoi(line.c_str() + line.find("close(") + 6);
            EXPECT_EQ(result, 0) << line;
            // The three standard descriptors were opened by the shell, outside the trace; closing
            // them is allowed and has no entry to remove.
            if (fd > 2) {
                // erase returns how many entries it removed. 0 means that the descriptor wasn't
                // open in this account: it was closed before, or its opening was missed.
                EXPECT_EQ(open_now.erase(fd), 1u) << "closed twice: " << line;
            }
        } else if (result >= 0) {
            // The system gives out only free numbers, so one that is still in the map shows that
            // the account has missed a close, and the checks after it can't be relied on.
            EXPECT_EQ(open_now.count(result), 0u) << line;
            open_now[result] = 1;
            ++opened;
        }
    }
    // Guards against passing on nothing: if the lines of the trace weren't recognised, the map
    // would be empty as well and the next check would hold.
    EXPECT_GT(opened, 10000) << "each input and each output opened";
    EXPECT_TRUE(open_now.empty()) << open_now.size() << " descriptors left open, the first "
                                  << (open_now.empty() ? -1 : open_now.begin()->first);
    std::vector<std::string> outputs = files_below(work / "out");
    // One for each cut input, 5000 / 2; the compressed ones leave nothing, not even an empty file.
    EXPECT_EQ(outputs.size(), 2500u) << "the truncated ones, and nothing else";
    fs::remove_all(work);
}

} // namespace

namespace {

// -o FILE: where the name points, the image goes; an input is never written.
struct one_output_case {
    // Becomes part of the work folder's name, so it has to be unique in the table.
    const char* name;
    std::function<void(const fs::path&)> before; // in the work folder, on the fresh tree
    std::vector<std::string> args;               // run in the work folder
    int status;
    // The whole text with prefix and newline, unlike batch_case, where the messages are given
    // bare; a run with -o prints no summary.
    std::string err;
    // Afterwards; the expected image is the direct conversion of src/a/rgb.img.
    std::function<void(const fs::path&, const std::string& image, const run_result&)> after =
        nullptr;
    // A relative path is joined to the work folder by the test. With the default, a program that
    // read standard input by mistake would get an empty input instead of waiting.
    std::string stdin_path = "/dev/null"; // below the work folder when relative
};

// Empty; it shares its suite name with the FIFO test below only in part, as that one is a plain
// test outside the table.
class one_output : public testing::TestWithParam<one_output_case> {};

TEST_P(one_output, writes_where_the_name_points_and_never_an_input) {
    const one_output_case& c = GetParam();
    fs::path work = fresh_work_folder(std::string("one-output-") + c.name);
    make_tree(work);
    if (c.before) c.before(work);
    // Taken after the preparation, so links and files which the case itself puts into src count as
    // inputs. Rows whose output lies in src are all expected to be refused, so nothing in there
    // may change.
    std::map<std::string, std::string> inputs = files_now(work / "src");
    // Converted before the run under test, while rgb.img is surely as make_tree wrote it;
    // afterwards it might have been harmed by the very mistake looked for.
    std::string image = run_program({(work / "src/a/rgb.img").string()}).out;
    run_options options;
    options.working_folder = work.string();
    options.stdin_path =
        c.stdin_path.starts_with("/") ? c.stdin_path : (work / c.stdin_path).string();
    run_result r = run_program(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing the bytes of all the
    // inputs.
    EXPECT_TRUE(files_now(work / "src") == inputs) << "an input was written";
    if (c.after) c.after(work, image, r);
    // Covers the whole work folder, since a temporary file could lie beside the target, beside a
    // link or in the folder the link leads to.
    for (const std::string& f : files_below(work))
        EXPECT_FALSE(f.ends_with(".part")) << f << " left";
    fs::remove_all(work);
}

bool is_character_device(const fs::path& path) {
    // stat follows links, so a link to a device counts as one, which the row that falls back to
    // such a link relies on. A path that can't be looked up gives false.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

const std::string refused_rgb =
    "ileaf2pnm: won't write 'src/a/rgb.img': it is the input 'src/a/rgb.img'\n";

INSTANTIATE_TEST_SUITE_P(
    cases, one_output,
    testing::Values(
        one_output_case{
            "the_input_itself", nullptr, {"-o", "src/a/rgb.img", "src/a/rgb.img"}, 1, refused_rgb},
        one_output_case{"the_input_by_another_spelling",
                        nullptr,
                        {"-o", "./src/c/../a/rgb.img", "src/a/rgb.img"},
                        1,
                        "ileaf2pnm: won't write './src/c/../a/rgb.img': it is the input "
                        "'src/a/rgb.img'\n"},
        one_output_case{"the_input_through_a_hard_link",
                        [](const fs::path& work) {
                            // The output has a name and extension of its own, and only the file's
                            // identity shows that it is the input.
                            fs::create_hard_link(work / "src/a/rgb.img", work / "src/hard.ppm");
                        },
                        {"-o", "src/hard.ppm", "src/a/rgb.img"},
                        1,
                        "ileaf2pnm: won't write 'src/hard.ppm': it is the input "
                        "'src/a/rgb.img'\n"},
        one_output_case{
            "the_input_through_a_symbolic_link",
            [](const fs::path& work) { fs::create_symlink("a/rgb.img", work / "src/soft.ppm"); },
            {"-o", "src/soft.ppm", "src/a/rgb.img"},
            1,
            "ileaf2pnm: won't write 'src/soft.ppm': it is the input "
            "'src/a/rgb.img'\n"},
        one_output_case{"standard_input_itself",
                        nullptr,
                        {"-o", "src/a/rgb.img"},
                        1,
                        "ileaf2pnm: won't write 'src/a/rgb.img': it is the input (standard "
                        "input)\n",
                        nullptr,
                        "src/a/rgb.img"},
        one_output_case{"a_symbolic_link_leads_to_where_the_image_goes",
                        [](const fs::path& work) {
                            fs::create_directories(work / "target");
                            // The link leads to a file that isn't there yet, so its place has to
                            // be worked out from the link alone.
                            fs::create_symlink("target/real.ppm", work / "link.ppm");
                        },
                        {"-o", "link.ppm", "src/a/rgb.img"},
                        0,
                        "",
                        [](const fs::path& work, const std::string& image, const run_result&) {
                            // The link and the image are checked apart: reading through link.ppm
                            // would give the right bytes even if the link had been replaced.
                            EXPECT_TRUE(fs::is_symlink(work / "link.ppm")) << "the link stays";
                            EXPECT_EQ(read_file((work / "target/real.ppm").string()), image);
                        }},
        one_output_case{"a_file_keeps_its_permissions",
                        [](const fs::path& work) {
                            write_file((work / "kept.ppm").string(), "old");
                            // Read and write for the owner alone. A new file put in this one's
                            // place would come with the usual wider permissions unless they are
                            // carried over, so the mode is checked after the run.
                            fs::permissions(work / "kept.ppm",
                                            fs::perms::owner_read | fs::perms::owner_write);
                        },
                        {"-o", "kept.ppm", "src/a/rgb.img"},
                        0,
                        "",
                        [](const fs::path& work, const std::string& image, const run_result&) {
                            EXPECT_EQ(read_file((work / "kept.ppm").string()), image);
                            EXPECT_EQ(fs::status(work / "kept.ppm").permissions(),
                                      fs::perms::owner_read | fs::perms::owner_write);
                        }},
        one_output_case{"a_folder_is_an_error_naming_it",
                        [](const fs::path& work) { fs::create_directories(work / "dir.ppm"); },
                        {"-o", "dir.ppm", "src/a/rgb.img"},
                        1,
                        "ileaf2pnm: won't write 'dir.ppm': it is a folder\n"},
        one_output_case{"dev_null_stays_a_device",
                        nullptr,
                        {"-o", "/dev/null", "src/a/rgb.img"},
                        0,
                        "",
                        [](const fs::path&, const std::string&, const run_result&) {
                            // If the finished image were moved over the name, as it is for
                            // ordinary files, the device would be replaced by a regular file,
                            // given the rights for it.
                            EXPECT_TRUE(is_character_device("/dev/null"));
                        }},
        one_output_case{"dev_full_is_a_write_error_naming_it",
                        nullptr,
                        {"-o", "/dev/full", "src/a/rgb.img"},
                        1,
                        "ileaf2pnm: can't write '/dev/full': No space left on device\n",
                        [](const fs::path&, const std::string&, const run_result&) {
                            // Writing to this device fails with "No space left on device", which
                            // stands in for a full disk. The device itself must neither be
                            // replaced nor removed while the failure is cleaned up.
                            EXPECT_TRUE(is_character_device("/dev/full"));
                        }},
        one_output_case{"dev_stdout_is_standard_output",
                        nullptr,
                        {"-o", "/dev/stdout", "src/a/rgb.img"},
                        0,
                        "",
                        [](const fs::path&, const std::string& image, const run_result& r) {
                            EXPECT_EQ(r.out, image);
                        }},
        one_output_case{"a_device_node_made_here",
                        [](const fs::path& work) {
                            // Making a device node takes privileges. With them the test gets its
                            // own node with the numbers of /dev/null, 1 and 3, and so can't harm
                            // the real one; without them a link to /dev/null takes its place.
                            if (mknod((work / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                                fs::create_symlink("/dev/null", work / "null");
                        },
                        {"-o", "null", "src/a/rgb.img"},
                        0,
                        "",
                        [](const fs::path& work, const std::string&, const run_result&) {
                            EXPECT_TRUE(is_character_device(work / "null"));
                        }}),
    case_name());

// A FIFO with a reader gets the image as it is written; no temporary file beside it.
TEST(one_output, a_fifo_with_a_reader_gets_the_image) {
    fs::path work = fresh_work_folder("one-output-fifo");
    make_tree(work);
    ASSERT_EQ(mkfifo((work / "pipe.ppm").c_str(), 0600), 0);
    std::string image = run_program({(work / "src/a/rgb.img").string()}).out;
    std::string got;
    // Opening a FIFO waits for the other end, so the reader has to run in a thread of its own
    // beside the program; reading in this thread, before or after the run, would block one of the
    // two.
    std::thread reader([&] { got = read_file((work / "pipe.ppm").string()); });
    run_result r = run_in(work, {"-o", "pipe.ppm", "src/a/rgb.img"});
    // The reader ends when the program closes its end of the pipe. Only after the join may got be
    // read, for until then the thread still writes to it.
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, image);
    // files_below lists the FIFO as well, files_now only regular files, so a difference of one
    // means that pipe.ppm is still a FIFO and wasn't replaced by a file.
    EXPECT_EQ(files_below(work).size(), files_now(work).size() + 1) << "only the FIFO beside";
    fs::remove_all(work);
}

// Standard error closed, or a pipe whose reader has gone: the conversions go on, every
// output is complete, no temporary file is left, and the status is 1.
TEST(lost_messages, leave_every_output_complete_and_the_status_1) {
    // In the second text the order counts: standard error is first sent into the pipe, then
    // standard output to /dev/null. true ends without reading, so messages meet a pipe with no
    // reader.
    for (const char* redirect : {"2>&-", "2>&1 >/dev/null | true"}) {
        fs::path work = fresh_work_folder("lost-messages");
        make_tree(work);
        std::string script = (work / "run.sh").string();
        // The status of a pipeline is that of its last command, here true, so the program's own is
        // taken from PIPESTATUS. That is a feature of bash, which is why the script is run with
        // bash and not with sh.
        write_file(script, "cd '" + work.string() + "' && '" + ILEAF2PNM_BINARY +
                               "' -r --output-dir-mirror out src " + redirect +
                               "\nexit ${PIPESTATUS[0]}\n");
        int status = std::system(("bash '" + script + "'").c_str());
        // 1 is also what this tree gives with its messages intact, so a program killed by the
        // broken pipe, or one stopping at the first lost message, would show here or in the list
        // of files.
        EXPECT_EQ(WEXITSTATUS(status), 1) << redirect;
        std::vector<std::string> files = files_below(work / "out");
        std::vector<std::string> want;
        for (const auto& [output, input] : whole_tree_mirrored) want.push_back(output);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files, want) << redirect;
        for (const auto& [output, input] : whole_tree_mirrored)
            EXPECT_EQ(read_file((work / "out" / output).string()),
                      run_program({(work / input).string()}).out)
                << output;
        fs::remove_all(work);
    }
}

} // namespace

namespace {

// A folder that can't be read is one line naming it, counted as a folder, and status 1. Run
// by an unprivileged user, for whom permissions hold (root reads every folder).
TEST(unreadable_folder, is_named_and_counted_as_a_folder) {
    // Root is needed to change to another user, and setpriv does the changing; without either the
    // test is skipped.
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root";
    fs::path work = fresh_work_folder("unreadable-folder");
    make_tree(work);
    fs::remove(work / "src/c/loop");
    // The other user owns nothing here, so all files and folders are opened to everyone.
    // Permissions are added and not set, which leaves the rest of the mode alone.
    for (const auto& entry : fs::recursive_directory_iterator(work))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    // The iterator gives only what lies below the folder, not the folder itself, and the program
    // has to make out directly in it.
    fs::permissions(work, fs::perms::all, fs::perm_options::add);
    // Has to come after the loop, which would otherwise open the folder again, and walking into it
    // is no longer possible for the other user.
    fs::permissions(work / "src/c", fs::perms::none);
    std::string script = (work / "run.sh").string();
    // The redirection to err is set up by the shell before it turns into setpriv, thus still as
    // root. The program then runs as user and group 65534, without the extra groups that might
    // grant access.
    write_file(script, "cd '" + work.string() + "' && exec /usr/bin/setpriv --reuid=65534 " +
                           "--regid=65534 --clear-groups '" + ILEAF2PNM_BINARY +
                           "' -r --output-dir-mirror out src 2> err\n");
    int status = std::system(("sh '" + script + "'").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The 4 files are those of src/a. The three images and the text file in src/c are neither
    // counted nor passed over, since the program can't know of them; the folder has a count of its
    // own.
    EXPECT_EQ(read_file((work / "err").string()),
              "ileaf2pnm: src/c: can't read the folder: Permission denied\n"
              "ileaf2pnm: 4 files: 4 converted; 1 folder could not be read\n");
    fs::permissions(work / "src/c", fs::perms::all);
    fs::remove_all(work);
}

} // namespace
