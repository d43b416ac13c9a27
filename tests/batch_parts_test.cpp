// The pieces of a run over many inputs: output names, wildcard matching, the table of claimed
// outputs, the summary line, the test of an existing output's completeness and shape, and the
// lines of the record of sources.
#include "commit.h"
#include "completeness.h"
#include "output_claims.h"
#include "output_names.h"
#include "progress.h"
#include "sources.h"
#include "system.h"
#include "text_hash.h"
#include "walk.h"

#include "case_name.h"
#include "earlier_records.h"
#include "scratch_files.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Which systems a path case holds on. A case that doesn't fit the system the test runs on stays in
// the table and is skipped when its turn comes, so the run still lists it.
enum class paths { both, posix_only, windows_only };

// One input path and what both ways of naming outputs make of it. An expected text is compared
// whole, a problem's wording included, so rewording a message in the program means changing it
// here too.
struct name_case {
    const char* name;
    const char* input;
    const char* flat;   // expected base, or "!" + the problem
    const char* mirror; // the same for --output-dir-mirror
    paths where = paths::both;
};

class output_names : public testing::TestWithParam<name_case> {};

// Takes the naming function as a parameter, so one table row can be checked against the flat and
// the mirrored form. An empty base is how those functions refuse a path. The "!" keeps a refusal
// apart from a base, since the bases expected from this helper begin with the folder it passes,
// "out".
std::string base_or_problem(std::string (*make)(const std::string&, const std::string&,
                                                std::string*, bool),
                            const std::string& input, bool keep_extension = false) {
    std::string problem;
    std::string base = make("out", input, &problem, keep_extension);
    return base.empty() ? "!" + problem : base;
}

TEST_P(output_names, follow_the_input_path) {
    const name_case& c = GetParam();
    // Windows takes the backslash for a separator and other systems take it for a byte of the
    // name, so the same input has two right answers. The skip keeps each of them to the system
    // where it is right.
    if ((c.where == paths::windows_only && !pm_system_windows_paths()) ||
        (c.where == paths::posix_only && pm_system_windows_paths()))
        GTEST_SKIP() << "a path of the other system";
    EXPECT_EQ(base_or_problem(flat_output_base, c.input), c.flat);
    EXPECT_EQ(base_or_problem(mirror_output_base, c.input), c.mirror);
}

// Expected of the mirrored form, which repeats the input's folders below the output folder:
// "a/../../b.img" would climb out of it. The flat form uses the last part alone, so the same input
// gives it "out/b".
constexpr const char* dot_dot = "!won't write outside the output folder: the path has a '..' part";
// For a path without a usable last part. The flat form says this of ".." as well, while the
// mirrored form reports the '..' part first.
constexpr const char* no_name = "!no file name to name the output after";

// The rows come in near pairs: "a/..b.img" has a name that merely begins with two dots and is
// accepted, "a/../../b.img" is refused. An extension is cut at the last dot of the last part, so
// "b.tar.img" gives "b.tar", "v1.2/fig" loses nothing, and the leading dot of ".hidden" begins a
// name, not an extension.
INSTANTIATE_TEST_SUITE_P(
    cases, output_names,
    testing::Values(
        name_case{"plain_name", "fig.img", "out/fig", "out/fig"},
        name_case{"nested", "a/b/c.img", "out/c", "out/a/b/c"},
        name_case{"only_the_last_extension", "a/b.tar.img", "out/b.tar", "out/a/b.tar"},
        name_case{"no_extension", "a/figure", "out/figure", "out/a/figure"},
        name_case{"leading_dot_is_no_extension", "a/.hidden", "out/.hidden", "out/a/.hidden"},
        name_case{"dot_in_a_folder_name", "v1.2/fig", "out/fig", "out/v1.2/fig"},
        name_case{"leading_dot_slash", "./a/b.img", "out/b", "out/a/b"},
        name_case{"inner_dot_and_double_slash", "a/.//b.img", "out/b", "out/a/b"},
        name_case{"absolute", "/srv/archive/b.img", "out/b", "out/srv/archive/b"},
        name_case{"dot_dot_first", "../b.img", "out/b", dot_dot},
        name_case{"dot_dot_inside", "a/../../b.img", "out/b", dot_dot},
        name_case{"dot_dot_alone", "..", no_name, dot_dot},
        name_case{"name_with_dots_is_not_dot_dot", "a/..b.img", "out/..b", "out/a/..b"},
        name_case{"only_slashes", "/", no_name, no_name},
        name_case{"backslash_is_a_name_byte", "a\\b.img", "out/a\\b", "out/a\\b",
                  paths::posix_only},
        name_case{"backslash_separates", "a\\b.img", "out/b", "out/a/b", paths::windows_only},
        name_case{"drive_letter", "C:\\scans\\b.img", "out/b", "out/C/scans/b",
                  paths::windows_only},
        name_case{"dot_dot_with_backslashes", "a\\..\\b.img", "out/b", dot_dot,
                  paths::windows_only}),
    case_name());

// With the extension kept, "fig.img" and "fig.tif" in one folder would have different bases. The
// rules for folders and for '..' stay as they are without it: "../b.img" is still named in the
// flat form and refused in the mirrored one.
TEST(output_names, keep_extension_keeps_the_whole_last_part) {
    struct {
        const char* input;
        const char* flat;
        const char* mirror;
    } cases[] = {
        {"fig.img", "out/fig.img", "out/fig.img"},
        {"fig.IMG", "out/fig.IMG", "out/fig.IMG"},
        {"a/b.tar.img", "out/b.tar.img", "out/a/b.tar.img"},
        {"a/figure", "out/figure", "out/a/figure"},
        {"v1.2/.hidden", "out/.hidden", "out/v1.2/.hidden"},
        {"../b.img", "out/b.img", dot_dot},
        {"/", no_name, no_name},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_or_problem(flat_output_base, c.input, true), c.flat) << c.input;
        EXPECT_EQ(base_or_problem(mirror_output_base, c.input, true), c.mirror) << c.input;
    }
}

// A part counts as the parent when it is exactly two dots between separators or at an end of the
// path. The first list puts it at the start, in the middle and at the end.
TEST(output_names, a_parent_part_is_found_in_any_position) {
    for (const char* path : {"..", "../a", "a/..", "a/../b", "./a/..//b", "/.."})
        EXPECT_TRUE(has_parent_part(path)) << path;
    // Near misses: two dots with something before or after them, three dots, and single dots. A
    // search for the text ".." would wrongly find most of these.
    for (const char* path : {"a", "..a", "a..", "a/..b/c", "a/b../c", "./a", "...", "/a/.b"})
        EXPECT_FALSE(has_parent_part(path)) << path;
}

// The mark of a truncated output goes between the base and the extension, so the file keeps the
// extension of its format and can't take the name of a complete output with the same base.
TEST(output_names, complete_and_truncated_names_share_the_base) {
    EXPECT_EQ(complete_output_name("out/a/b", "pnm"), "out/a/b.pnm");
    EXPECT_EQ(truncated_output_name("out/a/b", "pnm"), "out/a/b.truncated.pnm");
    EXPECT_EQ(complete_output_name("out/a/b", "png"), "out/a/b.png");
    EXPECT_EQ(truncated_output_name("out/a/b", "png"), "out/a/b.truncated.png");
}

// The root folder is the case that matters: "/" joined with one more slash would give "//a/b",
// which POSIX lets a system treat differently from "/a/b".
TEST(output_names, a_folder_ending_in_a_slash_gets_no_second_one) {
    std::string problem;
    EXPECT_EQ(flat_output_base("out/", "a.img", &problem), "out/a");
    EXPECT_EQ(mirror_output_base("/", "a/b.img", &problem), "/a/b");
}

struct wildcard_case {
    const char* name;
    const char* pattern;
    const char* file;
    bool matches;
};

class wildcards : public testing::TestWithParam<wildcard_case> {};

// The pattern has to cover the whole name. "*.img" finds its text inside "fig.img.bak", yet the
// match fails because ".bak" is left over.
TEST_P(wildcards, match_as_a_shell_does) {
    EXPECT_EQ(matches_wildcard(GetParam().pattern, GetParam().file), GetParam().matches);
}

// In "*a*b" against "xaxxaxb" the first star takes "x" and the second must stretch over "xxax" to
// reach the last b. With c at the end instead, no stretch works. A star may also stand for
// nothing, as in "fig*.img", while a question mark needs a character.
INSTANTIATE_TEST_SUITE_P(
    cases, wildcards,
    testing::Values(wildcard_case{"star_extension", "*.img", "fig.img", true},
                    wildcard_case{"star_other_extension", "*.img", "fig.tif", false},
                    wildcard_case{"star_matches_empty", "fig*.img", "fig.img", true},
                    wildcard_case{"star_matches_dots", "*", "a.b.c", true},
                    wildcard_case{"question_mark_one", "fig?.img", "fig1.img", true},
                    wildcard_case{"question_mark_not_none", "fig?.img", "fig.img", false},
                    wildcard_case{"two_stars_need_backtracking", "*a*b", "xaxxaxb", true},
                    wildcard_case{"two_stars_fail", "*a*b", "xaxxaxc", false},
                    wildcard_case{"trailing_text_must_end", "*.img", "fig.img.bak", false},
                    wildcard_case{"literal", "fig.img", "fig.img", true},
                    wildcard_case{"non_ascii", "caf\xc3\xa9*", "caf\xc3\xa9 1.img", true},
                    wildcard_case{"pattern_longer", "fig.img?", "fig.img", false}),
    case_name());

// The expected value is itself the system's answer: true where paths are Windows paths, false
// elsewhere. One assertion thus checks both behaviours, each on its own system.
TEST(wildcards, case_counts_only_where_names_have_case) {
    EXPECT_EQ(matches_wildcard("*.IMG", "fig.img"), pm_system_windows_paths());
}

// A long run of stars against a long near-miss: a naive backtracking matcher takes
// exponential time here and never finishes.
TEST(wildcards, many_stars_stay_fast) {
    // The text has no b at all, so the match must fail, and failure is the costly case: a matcher
    // that tries every way of sharing 5000 letters among 60 stars has to go through them all
    // first.
    std::string pattern(60, '*');
    pattern += "b";
    EXPECT_FALSE(matches_wildcard(pattern, std::string(5000, 'a')));
}

// Both names are claimed before either is tried again, so the table must remember more than its
// latest claim, and a refusal for one name must leave the other one's claim in place.
TEST(output_claims, a_second_claim_of_a_name_is_refused) {
    output_claims claims;
    start_claims(claims, 12345);
    EXPECT_TRUE(claim_output(claims, "out/a.pnm"));
    EXPECT_TRUE(claim_output(claims, "out/b.pnm"));
    EXPECT_FALSE(claim_output(claims, "out/a.pnm"));
    EXPECT_FALSE(claim_output(claims, "out/b.pnm"));
}

// Through several growths of the table: every name claimed once succeeds, every second
// claim fails, and the table stays at most three quarters full.
TEST(output_claims, many_names_each_claimed_once) {
    output_claims claims;
    start_claims(claims, 7);
    constexpr int names = 20000;
    // An assertion that stops the test, not one that goes on: if the table broke while growing,
    // thousands of later names could fail with it and bury the first.
    for (int i = 0; i < names; ++i)
        ASSERT_TRUE(claim_output(claims, "out/" + std::to_string(i) + ".pnm")) << i;
    // A sample is enough here: steps of 997 reach 21 names, from 0 to 19940, so names claimed
    // before the table grew are tried along with late ones.
    for (int i = 0; i < names; i += 997)
        EXPECT_FALSE(claim_output(claims, "out/" + std::to_string(i) + ".pnm")) << i;
    // Three quarters written without a division, which would round. With 20000 names used the
    // table needs at least 26667 slots to pass.
    EXPECT_LE(4 * claims.used, 3 * claims.slots.size());
    // Checked after the refused second claims, so it also shows that a refusal doesn't count as a
    // used slot.
    EXPECT_EQ(claims.used, static_cast<size_t>(names));
}

// The counts are given by position: converted, ended early, refused, already converted, other
// files passed over, folders that could not be read. Trailing ones left out are zero, so a new
// count put between the old ones would shift the meaning of every row.
struct summary_case {
    const char* name;
    batch_counts counts;
    const char* text;
};

class summary : public testing::TestWithParam<summary_case> {};

TEST_P(summary, counts_what_happened) {
    EXPECT_EQ(summary_text(GetParam().counts), GetParam().text);
}

// The total is the sum of the first four counts: 2950 + 30 + 15 + 5 = 3000, with the 12 other
// files named after the semicolon and not added in. A part with a zero count is left out, except
// "converted", which is said even at 0. One file, one other file and one folder each get the
// singular.
INSTANTIATE_TEST_SUITE_P(
    cases, summary,
    testing::Values(
        summary_case{"nothing", {}, "0 files: 0 converted"},
        summary_case{"one", {1, 0, 0, 0, 0}, "1 file: 1 converted"},
        summary_case{"everything",
                     {2950, 30, 15, 5, 12},
                     "3000 files: 2950 converted, 30 ended early, 15 refused, 5 already "
                     "converted; 12 other files passed over"},
        summary_case{"one_other_file",
                     {0, 0, 1, 0, 1},
                     "1 file: 0 converted, 1 refused; 1 "
                     "other file passed over"},
        summary_case{"rerun", {0, 0, 0, 7, 0}, "7 files: 0 converted, 7 already converted"},
        summary_case{"a_folder_that_could_not_be_read",
                     {3, 0, 0, 0, 0, 1},
                     "3 files: 3 converted; 1 folder could not be read"},
        summary_case{"folders_and_other_files",
                     {3, 0, 0, 0, 2, 4},
                     "3 files: 3 converted; 2 other files passed over; 4 folders could not be "
                     "read"}),
    case_name());

TEST(summary, failures_are_early_ends_refusals_and_unreadable_folders) {
    // 2 ended early and 3 were refused, which makes 5. The 4 already converted and the 6 passed
    // over are no failures. The next line has neither kind, so its 1 comes from the unreadable
    // folder alone.
    EXPECT_EQ(failures({5, 2, 3, 4, 6}), 5u);
    EXPECT_EQ(failures({5, 0, 0, 4, 6, 1}), 1u);
    // 5 + 2 + 3 + 4 = 14: the 6 files passed over were not inputs.
    EXPECT_EQ(inputs_seen({5, 2, 3, 4, 6}), 14u);
    EXPECT_EQ(inputs_seen({5, 2, 3, 4, 6, 7}), 14u) << "a folder is no file";
}

} // namespace

namespace {

// A PNG's frame: the signature, one chunk of any content, and the empty IEND chunk.
const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
// The length is given because the bytes begin with zeros: built from the literal alone, the string
// would end at the first of them and be empty.
const std::string png_end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
// Put together from the two strings above, which must stay defined before it: objects at namespace
// scope are initialized in the order they stand in the file. It comes to 8 + 12 + 12 = 32 bytes.
const std::string some_png = png_signature + std::string("\0\0\0\0IDAT\1\2\3\4", 12) + png_end;

// Fixes how much of a PNG is looked at when no shape is asked for: its two ends. The middle chunk
// is filler, and changing it must not matter.
TEST(complete_output, png_needs_its_signature_and_iend_last_every_byte_exact) {
    EXPECT_TRUE(is_complete_output_bytes(some_png, output_format::png));
    // One byte off, up and down, in every position of the signature and of IEND.
    for (size_t i = 0; i < some_png.size(); ++i) {
        // Bytes 0 to 7 are the signature and 20 to 31 the IEND chunk. A change there must be
        // noticed, while one in bytes 8 to 19 must leave the file complete, so the check can't
        // depend on the content of the chunks between.
        bool framing = i < png_signature.size() || i >= some_png.size() - png_end.size();
        for (int step : {-1, 1}) {
            std::string near = some_png;
            near[i] = static_cast<char>(near[i] + step);
            EXPECT_EQ(is_complete_output_bytes(near, output_format::png), !framing)
                << "byte " << i << " changed by " << step;
        }
    }
    // A file cut by one byte, then one with a byte too many: IEND has to be the very end of the
    // file, not just somewhere in it.
    EXPECT_FALSE(
        is_complete_output_bytes(some_png.substr(0, some_png.size() - 1), output_format::png));
    EXPECT_FALSE(is_complete_output_bytes(some_png + "x", output_format::png));
    // 19 bytes, one fewer than the signature and IEND need together. A check that compared both
    // ends without regard to the length would look at one byte twice here.
    EXPECT_FALSE(is_complete_output_bytes(png_signature + png_end.substr(1), output_format::png));
    EXPECT_FALSE(is_complete_output_bytes("", output_format::png));
}

// The format is the one asked for, which may differ from the one the bytes are in: a whole file of
// another format must count as not complete. The bytes are a std::string because some cases hold
// zero bytes.
struct pnm_case {
    const char* name;
    std::string bytes;
    output_format format;
    bool complete;
};

class complete_pnm : public testing::TestWithParam<pnm_case> {};

TEST_P(complete_pnm, holds_every_byte_its_header_promises) {
    EXPECT_EQ(is_complete_output_bytes(GetParam().bytes, GetParam().format), GetParam().complete);
}

// Six samples fit two headers: a color image of 2 x 1 pixels with three samples each, and a gray
// one of 3 x 2.
const std::string six(6, '\x7f');

// A raw bitmap's rows are padded to whole bytes: 9 pixels need 2 bytes, so 9 x 2 takes 4, where 18
// bits run together would fit in 3. The bad magics O6 and Q6 are the neighbours of P6, and maxval
// 0 and 256 lie just outside the 1 to 255 accepted. In the plain forms the samples are counted and
// compared with maxval, so 201 under a maxval of 200 fails; a plain bitmap's digits may stand
// without blanks between them.
INSTANTIATE_TEST_SUITE_P(
    cases, complete_pnm,
    testing::Values(
        pnm_case{"ppm", "P6\n2 1\n255\n" + six, output_format::raw_pnm, true},
        pnm_case{"ppm_one_byte_short", "P6\n2 1\n255\n" + six.substr(1), output_format::raw_pnm,
                 false},
        pnm_case{"ppm_one_byte_long", "P6\n2 1\n255\n" + six + "x", output_format::raw_pnm, false},
        pnm_case{"ppm_empty", "", output_format::raw_pnm, false},
        pnm_case{"ppm_header_only", "P6\n2 1\n255\n", output_format::raw_pnm, false},
        pnm_case{"pgm", "P5\n3 2\n255\n" + six, output_format::raw_pnm, true},
        pnm_case{"pbm_rows_of_whole_bytes", "P4\n9 2\n" + std::string(4, '\0'),
                 output_format::raw_pnm, true},
        pnm_case{"pbm_a_row_short", "P4\n9 2\n" + std::string(2, '\0'), output_format::raw_pnm,
                 false},
        pnm_case{"comment_in_the_header", "P5\n# made here\n3 2\n255\n" + six,
                 output_format::raw_pnm, true},
        pnm_case{"magic_O6", "O6\n2 1\n255\n" + six, output_format::raw_pnm, false},
        pnm_case{"magic_Q6", "Q6\n2 1\n255\n" + six, output_format::raw_pnm, false},
        pnm_case{"magic_P7", "P7\n2 1\n255\n" + six, output_format::raw_pnm, false},
        pnm_case{"magic_P3_is_plain", "P3\n2 1\n255\n" + six, output_format::raw_pnm, false},
        pnm_case{"maxval_0", "P6\n2 1\n0\n" + six, output_format::raw_pnm, false},
        pnm_case{"maxval_256", "P6\n2 1\n256\n" + six, output_format::raw_pnm, false},
        pnm_case{"no_blank_after_maxval", "P6\n2 1\n255" + six, output_format::raw_pnm, false},
        pnm_case{"raw_asked_plain", "P6\n2 1\n255\n" + six, output_format::plain_pnm, false},
        pnm_case{"plain_pgm", "P2\n2 1\n255\n0 255\n", output_format::plain_pnm, true},
        pnm_case{"plain_pgm_a_sample_short", "P2\n2 1\n255\n0\n", output_format::plain_pnm, false},
        pnm_case{"plain_pgm_a_sample_more", "P2\n2 1\n255\n0 1 2\n", output_format::plain_pnm,
                 false},
        pnm_case{"plain_pgm_sample_over_maxval", "P2\n2 1\n200\n0 201\n", output_format::plain_pnm,
                 false},
        pnm_case{"plain_pbm_digits_together", "P1\n3 1\n010\n", output_format::plain_pnm, true},
        pnm_case{"plain_pbm_a_2", "P1\n3 1\n012\n", output_format::plain_pnm, false},
        pnm_case{"plain_ppm", "P3\n1 1\n255\n1 2 3\n", output_format::plain_pnm, true},
        pnm_case{"plain_asked_raw", "P3\n1 1\n255\n1 2 3\n", output_format::raw_pnm, false},
        pnm_case{"png_asked_pnm", some_png, output_format::raw_pnm, false}),
    case_name());

// The check by name has to answer false for what it can't read as a file, without ending the
// program, since the output asked about may simply not have been made yet. The two whole files
// show that the refusals before them aren't a refusal of everything.
TEST(complete_output, a_folder_or_a_missing_file_is_not) {
    std::string folder = scratch_path("complete-output-folder");
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(is_complete_output(folder, output_format::raw_pnm));
    EXPECT_FALSE(is_complete_output(folder + "/missing.pnm", output_format::raw_pnm));
    write_file(folder + "/whole.pnm", "P6\n2 1\n255\n" + six);
    EXPECT_TRUE(is_complete_output(folder + "/whole.pnm", output_format::raw_pnm));
    write_file(folder + "/whole.png", some_png);
    EXPECT_TRUE(is_complete_output(folder + "/whole.png", output_format::png));
    std::filesystem::remove_all(folder);
}

namespace {

// A "done" line's facts as read back, against those it was written with.
void expect_done_facts(const source_facts& read, const source_facts& facts) {
    // The kind comes first because a claim line can be parsed too and carries none of the facts
    // below. These checks go on after a failure, so one run shows every field that came back
    // wrong.
    EXPECT_EQ(read.kind, line_kind::done);
    EXPECT_EQ(read.input_size, facts.input_size);
    EXPECT_EQ(read.input_modified_ns, facts.input_modified_ns);
    EXPECT_EQ(read.input_sum, facts.input_sum);
    EXPECT_EQ(read.output_size, facts.output_size);
    EXPECT_EQ(read.output_sum, facts.output_sum);
}

} // namespace

// A record line holds every byte of its names, and only a whole line of ours is read: every
// prefix (a line cut by a full disk or a crash), every byte changed, and a cut line glued to
// the next are no line.
TEST(source_lines, are_read_only_whole) {
    source_record record;
    // Holds a backslash followed by the letter n as well as a real newline and a real tab. An
    // escape that forgot the backslash itself would turn the first into the second. The byte 0xff
    // is not valid UTF-8 and must come back unchanged.
    const std::string output = std::string("f\\n\tg\\\t\n\xff.pnm");
    const std::string input = std::string("/a/b\\c\td\ne\xe9.img");
    std::string line = source_line(record, output, input, {64769, 1234});
    ASSERT_EQ(line.back(), '\n');
    // The parser takes a line without its newline, as a reader that splits the file at newlines
    // has it.
    line.pop_back();
    std::string got_output, got_input;
    uint64_t identity = 0;
    ASSERT_TRUE(parse_source_line(line, &got_output, &got_input, &identity));
    EXPECT_EQ(got_output, output);
    EXPECT_EQ(got_input, input);
    // What is read back is not the pair of numbers but the hash of their text, joined with a
    // colon.
    EXPECT_EQ(identity, hash_text("64769:1234"));
    for (size_t cut = 0; cut < line.size(); ++cut) {
        EXPECT_FALSE(parse_source_line(line.substr(0, cut), &got_output, &got_input, &identity))
            << "a line cut at " << cut;
        // A cut piece with no newline after it gets the next line appended right behind it. With a
        // cut of 0 there is no piece and the result is the good line, which the parser rightly
        // accepts.
        if (cut == 0) continue; // nothing cut: the whole line itself
        EXPECT_FALSE(
            parse_source_line(line.substr(0, cut) + line, &got_output, &got_input, &identity))
            << "a line cut at " << cut << " glued to a whole one";
    }
    // Every position is changed in three ways: to the neighbouring value, by the bit that tells
    // 'a' from 'A', which a lenient reader might overlook, and by the top bit, which leaves ASCII.
    for (size_t at = 0; at < line.size(); ++at)
        for (unsigned char flip : {0x01, 0x20, 0x80}) {
            std::string changed = line;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            EXPECT_FALSE(parse_source_line(changed, &got_output, &got_input, &identity))
                << "byte " << at << " changed";
        }
}

// A "done" line holds what it vouches for, and like every line is read only whole.
TEST(source_lines, done_lines_keep_their_facts) {
    source_facts facts;
    facts.kind = line_kind::done;
    facts.input_size = 1234567;
    // Too large for a double to hold exactly, so a time that passed through floating point on its
    // way to the line or back would come out changed.
    facts.input_modified_ns = 1797567444846597176;
    // A checksum carries its method as a prefix. Input and output use different ones here, of
    // different lengths, so the line has to keep each text whole and not assume one method for
    // both.
    facts.input_sum = "xxh128:0123456789abcdef0123456789abcdef";
    facts.output_size = 42;
    facts.output_sum = "sha256:b9c7e6e7821d4880f03bc22d52625e068845d37cf6de4cd555ad156c5485fb09";
    std::string line = done_line("f\tg.pnm", "/a/b c.img", {64769, 1234}, facts);
    line.pop_back();
    std::string output, input;
    uint64_t identity = 0;
    source_facts read;
    // Stops the test on failure, since the comparisons after it would look at values that were not
    // filled in.
    ASSERT_TRUE(parse_source_line(line, &output, &input, &identity, &read));
    EXPECT_EQ(output, "f\tg.pnm");
    EXPECT_EQ(input, "/a/b c.img");
    EXPECT_EQ(identity, hash_text("64769:1234"));
    expect_done_facts(read, facts);
    for (size_t cut = 0; cut < line.size(); ++cut)
        EXPECT_FALSE(parse_source_line(line.substr(0, cut), &output, &input, &identity, &read))
            << cut;
    // A claim is read into the same facts that held the done line. Its kind must be set anew: one
    // left over would make a mere claim look like a line that vouches for an output.
    source_record record;
    std::string claim = source_line(record, "x.pnm", "/x.img", {1, 2});
    claim.pop_back();
    ASSERT_TRUE(parse_source_line(claim, &output, &input, &identity, &read));
    EXPECT_EQ(read.kind, line_kind::claim);
}

// A record that keeps the lines of the names a run wants alone answers as one that keeps
// every line: for the names it keeps, for a name it was not told of (whose lines it takes
// then), in either case, for lines written before and after it was opened.
TEST(source_lines, a_record_of_wanted_names_answers_as_a_whole_one) {
    std::string folder = scratch_path("wanted-lines");
    // Clears what an earlier run that broke off may have left, since an old record in the folder
    // would change the answers.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Not opened on a folder: it is here because source_line takes a record, and its lines go into
    // a string that is written to the file in one piece.
    source_record writer;
    std::string lines;
    // 300 names, of which each third has a second, later line with another source: f12.pnm has
    // /old/f12.pnm and then /new/f12.pnm, f10.pnm has the old one alone. That makes 400 lines, and
    // for a name with two of them the later one counts.
    for (int i = 0; i < 300; ++i) {
        std::string name = std::string("f").append(std::to_string(i)).append(".pnm");
        auto file = static_cast<uint64_t>(i);
        lines += source_line(writer, name, std::string("/old/").append(name), {7, file});
        if (i % 3 == 0)
            lines += source_line(writer, name, std::string("/new/").append(name), {8, file});
    }
    write_file(folder + "/" + source_record_name, lines);
    name_filter wanted;
    start_name_filter(wanted, 2);
    // Given in capitals on purpose. Where the system folds the case of names this is the key of
    // f3.pnm; where it doesn't, f3.pnm is a name the filter wasn't told of. The answers below must
    // be right either way.
    add_to_name_filter(wanted, source_name_key("F3.PNM"));
    add_to_name_filter(wanted, source_name_key("f10.pnm"));
    { // the records closed before their folder is removed (Windows refuses it while open)
        source_record whole, some;
        some.wanted = &wanted;
        open_source_record(whole, folder);
        open_source_record(some, folder);
        // An upper bound and not an exact count, but far below the 300 names in the file, so a
        // record that ignored the filter would fail here even though all its answers were right.
        EXPECT_LT(some.recent.size() + some.entries.size(), 10u) << "kept only what is wanted";
        // A third record on the same file plays another run: what it appends is news to the two
        // records opened before it. One of its lines is for a wanted name, f10.pnm, and one for a
        // name left out, f11.pnm.
        source_record appender;
        open_source_record(appender, folder);
        lock_source_record(appender);
        ASSERT_TRUE(append_source_lines(
            appender, source_line(appender, "f10.pnm", "/later/f10.pnm", {9, 10}) +
                          source_line(appender, "f11.pnm", "/later/f11.pnm", {9, 11})));
        unlock_source_record(appender);
        // Nothing is appended under this lock. It gives both records, opened before the append,
        // their turn to take up the lines that came since.
        for (source_record* record : {&whole, &some}) {
            lock_source_record(*record);
            unlock_source_record(*record);
        }
        struct question {
            const char* output;
            const char* input;
            pm_file_identity identity;
        };
        // For the names with two lines or more, both the current source and one that isn't are
        // asked about. f4.pnm has a single line, so /new/f4.pnm was not recorded for it, and
        // none.pnm has no line at all.
        for (question q : {question{"f3.pnm", "/new/f3.pnm", {8, 3}},
                           {"f3.pnm", "/old/f3.pnm", {7, 3}},
                           {"f4.pnm", "/old/f4.pnm", {7, 4}},
                           {"f4.pnm", "/new/f4.pnm", {1, 1}},
                           {"f10.pnm", "/later/f10.pnm", {9, 10}},
                           {"f10.pnm", "/new/f10.pnm", {1, 1}},
                           {"f11.pnm", "/later/f11.pnm", {9, 11}},
                           {"f12.pnm", "/new/f12.pnm", {8, 12}},
                           {"f299.pnm", "/old/f299.pnm", {7, 299}},
                           {"none.pnm", "/x", {1, 1}}}) {
            SCOPED_TRACE(std::string(q.output) + " " + q.input);
            // The record with every line serves as the measure, so no answer has to be spelled out
            // for each question.
            EXPECT_EQ(recorded_source_of(some, q.output, q.input, q.identity),
                      recorded_source_of(whole, q.output, q.input, q.identity));
        }
        // Two records that were wrong in the same way would agree above, so two answers are fixed
        // outright. f12.pnm is not among the wanted names, and of its two lines the later one
        // decides: /new is the same source, /old another.
        EXPECT_EQ(recorded_source_of(some, "f12.pnm", "/new/f12.pnm", {8, 12}),
                  recorded_source::same);
        EXPECT_EQ(recorded_source_of(some, "f12.pnm", "/old/f12.pnm", {7, 12}),
                  recorded_source::other);
    }
    std::filesystem::remove_all(folder);
}

// The lines a record appends are taken as it wrote them where the record ended where it was
// read to, and read back from the file where another run's bytes came between (a whole line,
// or a line cut short): either way the record answers for them, facts and all, as a record
// opened afterwards does.
TEST(source_lines, a_record_answers_for_its_own_lines_as_for_lines_read_back) {
    std::string folder = scratch_path("own-lines");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    source_facts facts;
    facts.kind = line_kind::done;
    // Input and output sizes differ by two swapped digits, 6175 and 6157, and the checksums mirror
    // each other, so facts stored on the wrong side, or one side stored twice, can't pass
    // unnoticed.
    facts.input_size = 6175;
    facts.input_modified_ns = -1000000007; // before 1970
    facts.input_sum = "xxh128:0123456789abcdef0123456789abcdef";
    facts.output_size = 6157;
    facts.output_sum = "xxh128:fedcba9876543210fedcba9876543210";
    struct step {
        const char* between; // what another run leaves at the end first
        const char* name;
    };
    // In the first step the file still ends where the record read to. In the others something was
    // added behind its back, and taking its own lines as they were written would miss what stands
    // before them.
    for (step s : {step{"", "plain"}, step{"other", "after_another_runs_line"},
                   step{"cut", "after_a_cut_line"}}) {
        SCOPED_TRACE(s.name);
        std::string record_name = folder + "/" + source_record_name;
        source_record empty;
        // Written before the record is opened, so that it has read a line and has an end to
        // compare with later.
        write_file(record_name, source_line(empty, "old.pnm", "/src/old.img", {1, 1}));
        {
            source_record mine;
            // Has to be opened before the other run's bytes are added: opened after them, it would
            // read them at once and the case under test would not arise.
            open_source_record(mine, folder);
            std::string between = s.between;
            if (between == "other")
                append_file(record_name, source_line(empty, "theirs.pnm", "/src/t.img", {2, 2}));
            // The first 30 bytes of a line, with no newline. What is appended next must not be
            // glued to them, or the first new line would be lost along with the cut one.
            if (between == "cut")
                append_file(record_name,
                            source_line(empty, "cut.pnm", "/src/c.img", {3, 3}).substr(0, 30));
            lock_source_record(mine);
            // Two lines in one call, one that vouches and one that claims, so an append of several
            // lines has to be taken apart correctly and not just its first or last line kept.
            ASSERT_TRUE(append_source_lines(
                mine, done_line("fig.pnm", "/src/fig.img", {2049, 77}, facts) +
                          source_line(mine, "next.pnm", "/src/next.img", {2049, 78})));
            unlock_source_record(mine);
            // The lock is taken once more with nothing new in the file. Going over the end again
            // must neither lose the record's own lines nor change what they say.
            lock_source_record(mine);
            unlock_source_record(mine);
            // Opened when everything is written, so its answers come from the file alone. The
            // first record has to give the same ones.
            source_record later;
            open_source_record(later, folder);
            for (source_record* record : {&mine, &later}) {
                source_facts read;
                EXPECT_EQ(recorded_source_of(*record, "fig.pnm", "/src/fig.img", {2049, 77}, &read),
                          recorded_source::same);
                expect_done_facts(read, facts);
                EXPECT_EQ(recorded_source_of(*record, "next.pnm", "/src/next.img", {2049, 78}),
                          recorded_source::same);
                EXPECT_EQ(recorded_source_of(*record, "next.pnm", "/src/other.img", {2049, 79}),
                          recorded_source::other);
                EXPECT_EQ(recorded_source_of(*record, "old.pnm", "/src/old.img", {1, 1}),
                          recorded_source::same);
                // The other run's line is there in one of the three steps. In that step it must be
                // known even to the record that was open already.
                EXPECT_EQ(recorded_source_of(*record, "theirs.pnm", "/src/t.img", {2, 2}),
                          between == "other" ? recorded_source::same : recorded_source::none);
                // Right in every step for two reasons: in the first two no such line was written,
                // and in the third it was cut, which must count as no line.
                EXPECT_EQ(recorded_source_of(*record, "cut.pnm", "/src/c.img", {3, 3}),
                          recorded_source::none);
            }
        }
    }
    std::filesystem::remove_all(folder);
}

// A line that a crash or a full disk cut is ended by the next run with a tab and a newline:
// then it is no line of any form, whatever version wrote it and wherever it was cut, so a cut
// path is never read as a whole one.
TEST(source_lines, a_cut_line_once_ended_names_nothing) {
    source_record record;
    source_facts facts;
    facts.kind = line_kind::done;
    facts.input_sum = "xxh128:0123456789abcdef0123456789abcdef";
    facts.output_sum = facts.input_sum;
    // The four forms a line can have, from the oldest with just two names to the one that carries
    // checksums. A record can hold a mix of them, so the rule must hold for each.
    const std::string lines[] = {
        "fig.pnm\t/src/a/fig.img", // 1.5.0
        line_of_1_10("fig.pnm\t/src/a/fig.img\t2049:77"),
        source_line(record, "fig.pnm", "/src/a/fig.img", {2049, 77}), // a claim
        done_line("fig.pnm", "/src/a/fig.img", {2049, 77}, facts)};   // vouching
    // A copy of each line, because its newline is taken off below. The oldest form is written here
    // without one, hence the test before it.
    for (std::string line : lines) {
        if (line.back() == '\n') line.pop_back();
        std::string output, input;
        uint64_t identity;
        source_facts read;
        // The whole line has to be readable first. If it weren't, its cut pieces would fail too
        // and show nothing.
        ASSERT_TRUE(parse_source_line(line, &output, &input, &identity, &read)) << line;
        EXPECT_EQ(input, "/src/a/fig.img");
        for (size_t cut = 0; cut < line.size(); ++cut) {
            // The tab is what makes this work for the oldest form, which has no mark of its own at
            // the end: "fig.pnm", a tab and "/src/a/fi" would read as a whole line naming a file
            // /src/a/fi. With a tab behind it, it fits no form.
            EXPECT_FALSE(parse_source_line(line.substr(0, cut) + "\t", &output, &input, &identity))
                << "cut at " << cut << ": " << line;
        }
    }
}

TEST(source_lines, of_earlier_versions_are_read_when_whole) {
    std::string output, input;
    // Starts at 1 so that the 0 expected later shows that the parser sets it. A line of the oldest
    // form names no identity, and 0 says so.
    uint64_t identity = 1;
    // In the line itself the input has two backslashes, then a backslash and the letter t. Read
    // back, they are one backslash and a real tab.
    ASSERT_TRUE(parse_source_line("a/fig.pnm\t/src/a\\\\b\\tc.img", &output, &input, &identity));
    EXPECT_EQ(output, "a/fig.pnm");
    EXPECT_EQ(input, "/src/a\\b\tc.img");
    EXPECT_EQ(identity, 0u);
    // In turn: a backslash with nothing after it, an escape that doesn't exist, an input that is
    // not an absolute path, no input at all, an empty line, and three fields that don't make a
    // line.
    for (const char* damaged : {"a/fig.pnm\t/src/a\\", "a/fig.pnm\t/src/a\\x",
                                "a/fig.pnm\trelative.img", "a/fig.pnm", "", "a\tb\tc"})
        EXPECT_FALSE(parse_source_line(damaged, &output, &input, &identity)) << damaged;
}

// A complete output counts as this input's only at the kind, width and height it gives.
TEST(complete_output, of_the_shape_asked_for_each_field_near_missed) {
    // The sizes agree with the headers, 7 x 3 = 21 bytes in gray and three times that, 63, in
    // color. Both files are therefore complete in themselves, and a refusal below comes from the
    // shape alone.
    std::string pgm = "P5\n7 3\n255\n" + std::string(21, 'x');
    std::string ppm = "P6\n7 3\n255\n" + std::string(63, 'x');
    output_shape gray{'5', 7, 3}, color{'6', 7, 3};
    EXPECT_TRUE(is_complete_output_bytes(pgm, output_format::raw_pnm, &gray));
    EXPECT_TRUE(is_complete_output_bytes(ppm, output_format::raw_pnm, &color));
    EXPECT_FALSE(is_complete_output_bytes(pgm, output_format::raw_pnm, &color));
    EXPECT_FALSE(is_complete_output_bytes(ppm, output_format::raw_pnm, &gray));
    // Width and height are each missed by one in both directions. The kinds are near misses too:
    // '4' is a bitmap, and '2' is the plain form of the same gray image.
    for (output_shape near :
         {output_shape{'5', 6, 3}, output_shape{'5', 8, 3}, output_shape{'5', 7, 2},
          output_shape{'5', 7, 4}, output_shape{'4', 7, 3}, output_shape{'2', 7, 3}})
        EXPECT_FALSE(is_complete_output_bytes(pgm, output_format::raw_pnm, &near))
            << near.kind << " " << near.width << " x " << near.height;
    // A PNG: the width and height of its header chunk, each byte of them near missed.
    std::string png = png_signature + std::string("\0\0\0\x0dIHDR\0\0\x01\x02\0\0\x03\x04", 16) +
                      std::string(17, '\0') + png_end;
    // The bytes of both numbers all differ, so a width read in the wrong byte order, or exchanged
    // with the height, gives another number. For a PNG the kind is passed as 0.
    output_shape wide{0, 0x0102, 0x0304};
    EXPECT_TRUE(is_complete_output_bytes(png, output_format::png, &wide));
    // The signature takes 8 bytes, the chunk's length 4 and its name 4, so the width is at 16 to
    // 19 and the height at 20 to 23.
    for (size_t at = 16; at < 24; ++at) {
        std::string near = png;
        near[at] = static_cast<char>(near[at] ^ 1);
        EXPECT_FALSE(is_complete_output_bytes(near, output_format::png, &wide)) << at;
    }
    std::string not_header = png;
    // Byte 12 is the first letter of IHDR. The numbers behind it are still right, but they count
    // only in a chunk with that exact name.
    not_header[12] = 'i';
    EXPECT_FALSE(is_complete_output_bytes(not_header, output_format::png, &wide));
}

} // namespace

// An input's key is its absolute path in normal form, however the name is spelled: the
// shortcut for plain relative names gives what the full normalization gives.
TEST(source_key, is_the_normal_absolute_path_for_every_spelling) {
    // Plain names, which the shortcut may take, stand next to ones it must leave to the full way:
    // '.' and '..' parts, doubled slashes, absolute paths. Names such as "...", "a/..b" and
    // "a/.hidden" have dots but no part to resolve.
    for (const char* name :
         {"a", "a/b.img", "./a", "a//b", "a/./b", "a/../b", "..", ".", "a/", "../x", "a/.hidden",
          "a/..b", "...", ".a/b.", "a/b/..", "/abs/./x", "/abs//y/../z"}) {
        std::filesystem::path path = pm_system_path(name);
        // The normal form is worked out on the text alone, so none of these files has to exist and
        // links are not followed: "a/../b" becomes b in the current folder whatever a is.
        std::string want =
            pm_system_name((path.is_absolute() ? path : std::filesystem::current_path() / path)
                               .lexically_normal());
        EXPECT_EQ(source_key(name), want) << name;
    }
    // The same answer once more, put together by hand without the path conversions used above. It
    // is limited to systems whose separator is the slash.
    if (!pm_system_windows_paths()) {
        EXPECT_EQ(source_key("a/b.img"),
                  std::filesystem::current_path().lexically_normal().string() + "/a/b.img");
    }
}

// A listing gives folders and regular files by the listing's own type, a link as the regular
// file it leads to, and nothing else: not a link to a folder (a walk would loop), a link that
// leads nowhere, a FIFO (opening it would wait), or the folder itself and its parent.
TEST(folder_listing, gives_folders_and_files_and_links_to_files_alone) {
    namespace fs = std::filesystem;
    fs::path folder = fresh_scratch_folder("listing");
    write_file((folder / "file.img").string(), "x");
    fs::create_directory(folder / "sub");
    // Names with whether each is a folder. Links are added below where the system lets them be
    // made, and entries that must not be listed are simply not added, so the comparison of the
    // whole list catches them.
    std::vector<std::pair<std::string, bool>> want{{"file.img", false}, {"sub", true}};
    // Windows (and wine) may refuse links to a user without the right to make them.
    std::error_code refused;
    // Asked with an error code, which keeps a refusal from throwing. If this first link can be
    // made, the others are expected to work and are made without one.
    fs::create_symlink("file.img", folder / "link-to-file", refused);
    if (!refused) {
        fs::create_directory_symlink("sub", folder / "link-to-folder");
        fs::create_symlink("missing", folder / "link-to-nothing");
        fs::create_symlink("link-to-file", folder / "link-to-link");
        want.insert(want.end(), {{"link-to-file", false}, {"link-to-link", false}});
    }
#ifndef _WIN32
    // Left out of the wanted list on purpose: it is neither a folder nor a regular file, and the
    // listing must drop it.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
#endif
    std::vector<pm_folder_entry> entries;
    std::string failure;
    pm_system_list_folder(folder.string(), &entries, &failure);
    EXPECT_EQ(failure, "");
    std::vector<std::pair<std::string, bool>> got;
    for (const pm_folder_entry& entry : entries) got.emplace_back(entry.name, entry.is_folder);
    // A folder's entries come in whatever order the file system gives them, so both lists are
    // sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Emptied first, so that the check after it shows that a failed listing added nothing.
    entries.clear();
    pm_system_list_folder((folder / "none").string(), &entries, &failure);
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(failure.empty()) << "a folder that isn't there is said";
}

// An output's key is its last part as the system folds names, whatever the path before it:
// the key made as the bytes pass gives what folding a copy gives.
TEST(source_name_key, is_the_folded_last_part) {
    // The characters @ [ ` and { stand right beside the letter ranges in ASCII, so folding that
    // reaches one too far changes them. "/x/y/" and the empty name both have an empty last part,
    // which still has to give a key.
    for (std::string name : {"f.pnm", "F.PNM", "sub/Fig 1.pnm", "a/b/\xc3\xa4rger.PNM", "/x/y/",
                             "noslash", "", "z@[`{.pnm"}) {
        size_t last = name.find_last_of(pm_system_windows_paths() ? "/\\" : "/");
        std::string part = last == std::string::npos ? name : name.substr(last + 1);
        EXPECT_EQ(source_name_key(name), hash_text(pm_system_fold_case(part))) << name;
        // Another folder in front must change nothing, because a record's names are looked up by
        // their last part.
        EXPECT_EQ(source_name_key(name), source_name_key("other/" + part)) << name;
    }
    // A key that was the same for all names would pass everything before this.
    EXPECT_NE(source_name_key("a.pnm"), source_name_key("b.pnm"));
}

// The folders outputs go into are held while an output there is open or waits for its commit;
// one nothing uses is let go once another is taken, and beyond 64 at once names are paths.
TEST(held_folders, are_held_while_their_outputs_use_them) {
    namespace fs = std::filesystem;
    fs::path work = fresh_scratch_folder("held-folders");
    std::vector<std::string> folders;
    // More folders than the 64 that can be held at once, so that the limit can be reached and
    // passed.
    for (int i = 0; i < 70; ++i) {
        folders.push_back((work / std::string("f").append(std::to_string(i))).string());
        fs::create_directories(folders.back());
    }
    held_folders held;
    // Taking a folder marks it as in use until it is given back. A negative result means that none
    // is held and names go by their path, which on some systems is the answer for every folder.
    int a = take_folder(held, folders[0]);
    if (a < 0) GTEST_SKIP() << "no folders held open on this system";
    auto paths = [&] {
        std::vector<std::string> held_paths;
        for (const held_folder& f : held.folders) held_paths.push_back(f.path);
        return held_paths;
    };
    // Looking gives the same handle but doesn't count as a use: a single give-back below is enough
    // to let this folder go, though it was both taken and looked at.
    EXPECT_EQ(look_in_folder(held, folders[0]), a) << "the same folder, the same handle";
    int b = take_folder(held, folders[1]);
    EXPECT_NE(b, a);
    EXPECT_EQ(paths(), (std::vector<std::string>{folders[0], folders[1]})) << "both in use";
    // Giving back doesn't let the folder go at once. It stays at hand for the next output until
    // another folder is taken.
    give_back_folder(held, a);
    take_folder(held, folders[2]);
    EXPECT_EQ(paths(), (std::vector<std::string>{folders[1], folders[2]}))
        << "the unused one let go, the used one kept";
    give_back_folder(held, b);
    // Looking in a folder that isn't held takes it up again, and that too makes the unused second
    // folder leave. The third was not given back, so it stays.
    look_in_folder(held, folders[0]);
    EXPECT_EQ(paths(), (std::vector<std::string>{folders[2], folders[0]}));

    held_folders many;
    for (int i = 0; i < 64; ++i) ASSERT_GE(take_folder(many, folders[static_cast<size_t>(i)]), 0);
    // All 64 are in use, so none can leave to make room. The -1 is no failure: outputs there are
    // reached by path.
    EXPECT_EQ(take_folder(many, folders[64]), -1) << "named by its path beyond 64";
    // A full table still serves the folders it has, since that takes no new place.
    EXPECT_GE(take_folder(many, folders[3]), 0) << "one held already is still given";
    fs::remove_all(work);
}

// An output whose folder was moved away while it was written is not given its name in the
// folder where it now lies: its rename goes by the path, and fails as it would without the
// folder held.
TEST(held_folders, an_output_whose_folder_moved_is_not_named_elsewhere) {
    namespace fs = std::filesystem;
    fs::path work = fresh_scratch_folder("held-moved");
    fs::path folder = work / "out", moved = work / "moved";
    fs::create_directories(folder);
    commit_group group;
    std::string name = (folder / "x.pnm").string();
    // The target is found through the group's own handle on the folder, and it is this handle that
    // follows the folder when it is moved.
    output_target target = find_output_target(name, look_in_folder(group.held, folder.string()));
    output_file file;
    open_output(file, target, false, &group);
    if (file.held < 0) GTEST_SKIP() << "no folders held open on this system";
    pm_output_bytes(file.out, "P5\n1 1\n255\n\x7f", 12);
    // The move comes after the output was opened and before it gets its name. A new, empty folder
    // then takes the old place, so the path exists again but the written file isn't in it, while
    // the held handle leads to the moved folder.
    fs::rename(folder, moved);
    fs::create_directories(folder);
    finish_output(file, group, target, {});
    std::string problem;
    // The file gets its final name here and not when it is finished, so this is where the move
    // must be noticed. The callback is told the problem, or an empty text when the output was
    // committed.
    commit_outputs(group, [&](const pending_output&, const std::string& p) { problem = p; });
    EXPECT_NE(problem, "") << "the rename in the old place was said to have worked";
    EXPECT_FALSE(fs::exists(moved / "x.pnm")) << "named in the folder that moved";
    EXPECT_FALSE(fs::exists(folder / "x.pnm"));

    // Where the folder stays, the same calls give the output its name.
    commit_group again;
    // Looked up anew with a new group: the first target was found through a handle on the folder
    // that has since moved away.
    target = find_output_target(name, look_in_folder(again.held, folder.string()));
    output_file second;
    open_output(second, target, false, &again);
    pm_output_bytes(second.out, "P5\n1 1\n255\n\x7f", 12);
    finish_output(second, again, target, {});
    // Set to a text of its own, so that the empty one expected next proves that the callback was
    // called and reported success.
    problem = "not committed";
    commit_outputs(again, [&](const pending_output&, const std::string& p) { problem = p; });
    EXPECT_EQ(problem, "");
    // The length is spelled out to match the 12 bytes written: 11 of header and one sample.
    EXPECT_EQ(read_file(name), std::string("P5\n1 1\n255\n\x7f", 12));
    fs::remove_all(work);
}
