// The built program end to end: arguments, standard streams, exit statuses and messages.
#include "run_program.h"
#include "sample_images.h"

#include "case_name.h"
#include <csignal>
#include <cstring>

#include <filesystem>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>

namespace {

// The fixture writes the encoded samples to scratch files that the tests then name through path().
// Set-up runs per suite, so usage_errors, which inherits it, writes the same files again with the
// same contents. Tests that need damaged or altered input write it under other names, which keeps
// the shared files as the set-up left them.
class cli : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const sample_image& s : sample_images()) {
            bytes_t bytes = encode(s.file);
            write_file(path(s.name), std::string(bytes.begin(), bytes.end()));
        }
    }
    static std::string path(const std::string& name) { return scratch_path(name + ".img"); }
    // This returns a copy, so a test can change fields such as compression or magic without
    // touching the shared list. The index is a position in sample_images(), and some tests need a
    // certain kind of image there: sample(0) must be gray for "P2", and sample(1) little-endian
    // for the bad magic test. Reordering the samples can therefore break them.
    static sample_image sample(size_t i) { return sample_images()[i]; }
};

// Diagnostics are whole lines, each naming the program.
void expect_one_message(const std::string& err, const std::string& text) {
    // The whole of standard error is compared, not searched, so a second message, a stray warning
    // or a missing newline fails as well. The text "x" wants exactly "ileaf2pnm: x\n".
    EXPECT_EQ(err, "ileaf2pnm: " + text + "\n");
}

TEST_F(cli, converts_a_named_file_standard_input_and_dash_alike) {
    for (const sample_image& s : sample_images()) {
        SCOPED_TRACE(s.name);
        // In the last of the five runs a dash after -- still means standard input, not a file
        // called "-". All five runs finish before the first check, because the list is built
        // before the loop starts.
        for (const run_result& r :
             {run_program({path(s.name)}), run_program({}, path(s.name)),
              run_program({"-"}, path(s.name)), run_program({"--", path(s.name)}),
              run_program({"--", "-"}, path(s.name))}) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, s.expected);
        }
    }
}

// A file whose name starts with - is an option unless -- comes first.
TEST_F(cli, double_dash_ends_the_options) {
    // With a null buffer and size 0, glibc allocates the string, which is why it is freed below.
    // The change of folder is needed because the argument itself must begin with a dash, and an
    // absolute scratch path begins with a slash.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(testing::TempDir().c_str()), 0);
    bytes_t bytes = encode(sample(0).file);
    write_file("-dash.img", std::string(bytes.begin(), bytes.end()));
    run_result after_dashes = run_program({"--", "-dash.img"});
    // Without -- the same name is taken for options and ends with the usage status 2, although the
    // file exists at that moment.
    run_result alone = run_program({"-dash.img"});
    unlink("-dash.img");
    // The working directory belongs to the whole test process, so it is put back before the
    // results are checked. EXPECT rather than ASSERT lets the function go on to free the buffer.
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    EXPECT_EQ(after_dashes.status, 0) << after_dashes.err;
    EXPECT_EQ(after_dashes.out, sample(0).expected);
    EXPECT_EQ(alone.status, 2);
}

TEST_F(cli, plain_gives_the_plain_form_and_options_may_follow_the_file) {
    run_result r = run_program({path(sample(0).name), "--plain"});
    EXPECT_EQ(r.status, 0);
    // P2 is the magic number of a plain PGM, where the raw form has P5, so three bytes are enough
    // to tell that --plain took effect after the file name.
    EXPECT_EQ(r.out.substr(0, 3), "P2\n");
}

TEST_F(cli, help_and_version_answer_on_standard_output) {
    run_result help = run_program({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* option : {"--plain", "--quiet", "--help", "--version", "--"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    run_result version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    // ILEAF2PNM_VERSION must be a macro that expands to a string literal, as the three pieces are
    // joined by the compiler.
    EXPECT_EQ(version.out, "ileaf2pnm " ILEAF2PNM_VERSION "\n");
}

// One wrong command line and the start of the message it must give. The name becomes part of the
// test's name through case_name, which turns dashes into underscores, so names must be unique and
// otherwise hold just letters, digits and underscores.
struct usage_case {
    const char* name;
    std::vector<std::string> args;
    const char* problem;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in testing::Test a second
// time, next to the one from cli.
class usage_errors : public cli, public testing::WithParamInterface<usage_case> {};

TEST_P(usage_errors, report_the_synopsis_with_status_2_and_read_nothing) {
    std::vector<std::string> args;
    // FILE stands for a readable sample, so the run can fail for no reason but its arguments. Only
    // a whole argument equal to FILE is replaced; "x.ppm" or "--png" passes through as it is.
    for (const std::string& a : GetParam().args)
        args.push_back(a == "FILE" ? path(sample(0).name) : a);
    run_result r = run_program(args);
    // Status 2 is kept apart from 1, which the tests below expect for an input or output that
    // fails.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    expect_one_message(
        r.err, std::string(GetParam().problem) +
                   "; usage: ileaf2pnm [OPTION]... [ileaf img file] (try 'ileaf2pnm --help')");
}

// The number cases sit just outside their ranges: -1 where jobs start at 0, and 0 where thumbnail
// sizes start at 1. The option holding a newline must come back as \x0a, which keeps the message
// on one line. The name x.PNG shows that the extension is matched without regard to case, and -s
// conflicts with x.pgm because a thumbnail is a PNG.
INSTANTIATE_TEST_SUITE_P(
    cases, usage_errors,
    testing::Values(
        usage_case{"two_files", {"FILE", "FILE"}, "too many arguments"},
        usage_case{"file_and_dash", {"FILE", "-"}, "too many arguments"},
        usage_case{
            "unknown_option", {"--frobnicate", "FILE"}, "unrecognized option '--frobnicate'"},
        usage_case{"short_option", {"-p"}, "unrecognized option '-p'"},
        usage_case{"control_characters_in_option", {"--a\nb"}, "unrecognized option '--a\\x0ab'"},
        usage_case{"png_with_a_pnm_name",
                   {"--png", "-o", "x.ppm", "FILE"},
                   "choose one of --png and -o x.ppm (a PBM, PGM, PPM or PNM name)"},
        usage_case{"plain_with_a_png_name",
                   {"--plain", "-o", "x.PNG", "FILE"},
                   "choose one of --plain and -o x.PNG (a PNG name)"},
        usage_case{"thumbnail_with_a_pnm_name",
                   {"-s", "64", "-o", "x.pgm", "FILE"},
                   "choose one of --thumbnail (a PNG) and -o x.pgm (a PBM, PGM, PPM or PNM name)"},
        usage_case{"keep_extension_without_a_folder",
                   {"--keep-extension", "FILE"},
                   "--keep-extension names the outputs in a folder: add --output-dir-flat DIR or "
                   "--output-dir-mirror DIR"},
        usage_case{"jobs_below_0",
                   {"-j", "-1", "FILE"},
                   "invalid number of jobs '-1': a whole number from 0 to 1024"},
        usage_case{"thumbnail_of_0",
                   {"-s", "0", "FILE"},
                   "invalid thumbnail size '0': a whole number from 1 to 32767"}),
    case_name());

TEST_F(cli, a_file_that_cannot_be_opened_or_read_is_named_with_the_reason) {
    run_result missing = run_program({scratch_path("nosuch.img")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    expect_one_message(missing.err, "can't open '" + scratch_path("nosuch.img") +
                                        "': No such file or directory");

    // On Linux a directory can be opened for reading and the failure comes with the first read,
    // hence "error reading" here and "can't open" for the missing file.
    std::string directory = scratch_path("a-directory");
    mkdir(directory.c_str(), 0700);
    run_result dir = run_program({directory});
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.out, "");
    expect_one_message(dir.err, "error reading '" + directory + "': Is a directory");
    rmdir(directory.c_str());
}

// A name is shown as the locale shows text: UTF-8 as it is under a UTF-8 locale, every byte
// beyond ASCII escaped under any other; bytes that are not UTF-8, controls (C0 and C1) and the
// characters that turn or break a line escaped under every locale.
TEST_F(cli, names_in_messages_are_shown_as_the_locale_shows_them) {
    // Some literals are split because a \x escape takes in all the hex digits that follow: "\xbc"
    // directly followed by "cher" would swallow the c. The last column is pure ASCII, which lets
    // it serve as the trace text too.
    struct {
        const char* name;
        const char* shown_in_utf8; // under C.UTF-8
        const char* shown_in_c;    // under C
    } cases[] = {
        {"Handb\xc3\xbc"
         "cher",
         "Handb\xc3\xbc"
         "cher",
         "Handb\\xc3\\xbc"
         "cher"},
        {"\xe6\x8a\x80\xe8\xa1\x93", "\xe6\x8a\x80\xe8\xa1\x93", "\\xe6\\x8a\\x80\\xe8\\xa1\\x93"},
        {"\xf0\x9f\x96\xbc", "\xf0\x9f\x96\xbc", "\\xf0\\x9f\\x96\\xbc"},
        {"caf\xe9", "caf\\xe9", "caf\\xe9"},          // Latin-1, not UTF-8
        {"a\x1b[31mb", "a\\x1b[31mb", "a\\x1b[31mb"}, // an escape sequence
        {"x\xc2\x85"
         "y",
         "x\\xc2\\x85y", "x\\xc2\\x85y"}, // C1: NEXT LINE
        {"gnp\xe2\x80\xae"
         "img",
         "gnp\\xe2\\x80\\xaeimg", "gnp\\xe2\\x80\\xaeimg"}, // override
        {"a\xe2\x81\xa6"
         "b",
         "a\\xe2\\x81\\xa6b", "a\\xe2\\x81\\xa6b"}, // isolate
        {"a\xe2\x80\xa8"
         "b",
         "a\\xe2\\x80\\xa8b", "a\\xe2\\x80\\xa8b"},                           // line separator
        {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},                             // overlong /
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},               // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"cut\xe6\x8a", "cut\\xe6\\x8a", "cut\\xe6\\x8a"}, // a sequence cut short
    };
    // The utf8 flag picks the expected column. The values cover spellings that must count as
    // UTF-8, such as "utf8" in lower case without a dash and a trailing "@euro", and each of the
    // three variables is the deciding one at least once.
    struct {
        const char* variable;
        const char* value;
        bool utf8;
    } locales[] = {{"LC_ALL", "C.UTF-8", true},       {"LC_ALL", "C", false},
                   {"LC_ALL", "en_US.utf8", true},    {"LC_ALL", "de_DE.ISO-8859-1", false},
                   {"LC_ALL", "POSIX", false},        {"LC_CTYPE", "C.UTF-8", true},
                   {"LANG", "de_DE.UTF-8@euro", true}};
    // The names are looked up in a folder that this test does not create, so each run fails to
    // open its file and prints the name, without such files having to exist.
    std::string folder = scratch_path("names");
    for (const auto& locale : locales) {
        // LC_ALL overrides LC_CTYPE, which overrides LANG. Without clearing all three,
        // LC_ALL=POSIX from one round would still decide the next, which sets LC_CTYPE=C.UTF-8.
        // The test relies on the program inheriting this environment.
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(variable);
        setenv(locale.variable, locale.value, 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(locale.variable) + "=" + locale.value + ", " + c.shown_in_c);
            run_result r = run_program({folder + "/" + c.name});
            EXPECT_EQ(r.status, 1);
            expect_one_message(r.err, "can't open '" + folder + "/" +
                                          (locale.utf8 ? c.shown_in_utf8 : c.shown_in_c) +
                                          "': No such file or directory");
        }
    }
    // Tests that run later in this process find none of the three set, whatever the environment
    // held at the start.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(variable);
}

// The name given to -o chooses the format, as every reader of the file will take it to be.
TEST_F(cli, an_output_name_chooses_its_format) {
    struct {
        const char* name;
        std::vector<std::string> options;
        const char* starts; // the output's first bytes
    } cases[] = {
        {"out.png", {}, "\x89PNG"},
        {"out.PNG", {}, "\x89PNG"},
        {"out.png", {"--png"}, "\x89PNG"},
        {"out.pgm", {}, "P5"},
        {"out.PPM", {}, "P5"}, // the image's own kind, whatever of the four is named
        {"out.pnm", {}, "P5"},
        {"out", {}, "P5"},
        {"out.img", {"--png"}, "\x89PNG"},
        {"out.pgm", {"--plain"}, "P2"},
        {"out.png.bak", {}, "P5"},
        {"out.pngx", {}, "P5"},
    };
    // The input is gray, which is why the raw cases start with P5 and the plain one with P2, even
    // for the name out.PPM.
    std::string input = path("gray-be-short-tail");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = scratch_path(c.name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", output, input});
        run_result r = run_program(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The comparison is as long as the expected start: four bytes for "\x89PNG", two for "P5".
        EXPECT_EQ(read_file(output).substr(0, std::strlen(c.starts)), c.starts);
        // Several cases share a name, such as out.png with and without --png. A file left behind
        // would let the later case pass without the program having written anything.
        unlink(output.c_str());
    }
}

TEST_F(cli, short_options_as_gzip_has_them_and_jobs_0_is_every_core) {
    run_result help = run_program({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run_program({"--help"}).out);
    run_result version = run_program({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ileaf2pnm " ILEAF2PNM_VERSION "\n");
    // Here -q and -V are grouped in one argument; the version was asked for, so it is printed all
    // the same.
    EXPECT_EQ(run_program({"-qV"}).out, version.out);
    // A warning (a bad magic number) left out by -q, grouped too.
    std::string warned = scratch_path("warned.img");
    std::string data = read_file(path("gray-le-long-tail"));
    // The file must be a little-endian one, since the program falls back to that order when it
    // doesn't know the magic number. If the sample changed, this stops the test before it could
    // fail for a misleading reason.
    ASSERT_EQ(data.substr(0, 4), "SPO\x89");
    write_file(warned, "XXXX" + data.substr(4)); // read as little-endian
    // In "-qj0" the rest of the argument after j is its value, so the group means -q with -j 0.
    for (const std::vector<std::string>& quiet :
         {std::vector<std::string>{"-q", warned}, std::vector<std::string>{"-qj0", warned}}) {
        run_result r = run_program(quiet);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(r.out.empty());
    }
    // The same file without -q does warn, which shows that the silence above comes from the option
    // and not from the file.
    EXPECT_NE(run_program({warned}).err, "");
    run_result every_core = run_program({"-j", "0", path(sample(0).name)});
    EXPECT_EQ(every_core.status, 0) << every_core.err;
    EXPECT_EQ(every_core.out, sample(0).expected);
    unlink(warned.c_str());
}

TEST_F(cli, a_full_disk_is_a_write_error) {
    // Writing to /dev/full fails with ENOSPC, the error of a full disk, without one having to be
    // filled.
    run_result r = run_program({path(sample(5).name)}, "/dev/null", "/dev/full");
    EXPECT_EQ(r.status, 1);
    expect_one_message(r.err, "write error: No space left on device");
}

// Refused images: nothing on standard output, one line, status 1 (an unsupported depth is
// a failure, not an empty success).
TEST_F(cli, refused_images_write_nothing) {
    ileaf_file compressed = sample(0).file;
    compressed.compression = 1;
    // This image starts from the defaults instead of a sample. It gets a size of 2 by 2 so that
    // the depth is what the program has to refuse.
    ileaf_file depth16;
    depth16.depth = 16;
    depth16.width = depth16.height = 2;
    ileaf_file negative_width = sample(0).file;
    negative_width.width = -4;
    struct {
        const char* name;
        ileaf_file file;
        const char* message;
    } cases[] = {
        {"compressed.img", compressed, "Can't do compressed images."},
        {"depth16.img", depth16, "Can't convert depth 16: only depths 1, 8 and 24 are supported."},
        {"negative-width.img", negative_width,
         "invalid width -4: an image can't have a negative width"},
    };
    for (const auto& c : cases) {
        run_result r = run_program({write_scratch_file(c.name, encode(c.file))});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        expect_one_message(r.err, c.message);
    }
}

TEST_F(cli, an_image_that_ends_early_is_written_whole_and_fails) {
    sample_image s = sample(2);
    bytes_t bytes = encode(s.file);
    // The five bytes come off the end, out of the pixel data. The output keeps its full size
    // because they are filled in, so its length is compared and not its contents. An encoded
    // sample of 100 bytes would give "have 95 bytes, want 100", which also requires the encoding
    // to hold nothing after the image.
    bytes.resize(bytes.size() - 5);
    run_result r = run_program({}, write_scratch_file("cut.img", bytes));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), s.expected.size());
    expect_one_message(r.err, "'standard input' ended early: have " + std::to_string(bytes.size()) +
                                  " bytes, want " + std::to_string(bytes.size() + 5) +
                                  "; the missing bytes were converted as 255");
}

TEST_F(cli, a_bad_magic_number_warns_unless_quiet) {
    ileaf_file f = sample(1).file; // little-endian, as a bad magic is read
    f.magic = bytes_t{'J', 'U', 'N', 'K'};
    std::string file = write_scratch_file("junk-magic.img", encode(f));
    run_result loud = run_program({file});
    EXPECT_EQ(loud.status, 0);
    // The result equals that of the intact sample: a wrong magic number costs a warning and
    // changes neither the pixels nor the status.
    EXPECT_EQ(loud.out, sample(1).expected);
    expect_one_message(loud.err, "Warning: bad magic number, trying anyway...");
    run_result quiet = run_program({"--quiet", file});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// A script may read on from standard input after the image: it is left just past the image's
// last row when it can seek, however far ahead the program read.
TEST_F(cli, leaves_seekable_standard_input_just_past_the_image) {
    bytes_t image = encode(sample(5).file);
    bytes_t with_more = image;
    // The 300000 extra bytes give a program that reads in large blocks plenty to run into, so it
    // has to seek back to end at the right place.
    with_more.resize(image.size() + 300000, 0x42);
    std::string file = write_scratch_file("followed-by-more.img", with_more);
    int input = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    run_options options;
    // The program's standard input is made from this descriptor, and the two share one file
    // offset. That is what lets the test see, after the program has ended, where it left off; a
    // file opened again by name would have an offset of its own.
    options.stdin_fd = input;
    run_result r = run_program({}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sample(5).expected);
    // A seek of 0 from the current position moves nothing and returns the offset, here the length
    // of the image without the filler.
    EXPECT_EQ(lseek(input, 0, SEEK_CUR), static_cast<off_t>(image.size()));
    close(input);
}

// Raw bytes are never sent to a terminal; the check comes before the input is opened.
TEST_F(cli, refuses_to_write_raw_bytes_to_a_terminal) {
    int master, slave;
    // The pair provides a real terminal even where the tests run without one. Both ends stay open
    // until the last run, because the slave can't be used once its master is closed.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The name is copied into a string at once, as ttyname returns storage that a later call may
    // overwrite.
    std::string terminal = ttyname(slave);
    const std::string refusal = "won't write raw image data to a terminal: redirect standard "
                                "output to a file or a pipe, or use --plain";
    run_result from_stdin = run_program({}, path(sample(0).name), terminal);
    EXPECT_EQ(from_stdin.status, 2);
    expect_one_message(from_stdin.err, refusal);
    // The missing file shows the order of the checks: had the input been opened first, this would
    // be status 1 with "can't open".
    run_result not_opened = run_program({scratch_path("nosuch.img")}, "/dev/null", terminal);
    EXPECT_EQ(not_opened.status, 2);
    expect_one_message(not_opened.err, refusal);
    run_result png = run_program({"--png", path(sample(0).name)}, "/dev/null", terminal);
    EXPECT_EQ(png.status, 2);
    expect_one_message(png.err, refusal);
    // Plain output is text and so is let through. Nothing reads the master end, so the text must
    // be small enough for the terminal's buffer, or the program would block.
    run_result plain = run_program({"--plain", path(sample(0).name)}, "/dev/null", terminal);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    close(slave);
    close(master);
}

// A shell line in a folder of its own holding g.img; its status, standard error in err.
int shell_in(const std::string& folder, const std::string& line) {
    std::string script = folder + "/run.sh";
    // Status 99 tells a failed cd from the program's own statuses. The redirection is added to the
    // end of the line, so in "a && b" it catches the messages of b alone, and the command under
    // test has to come last. The folder stands in single quotes and must not contain one.
    write_file(script, "cd '" + folder + "' || exit 99\nP='" + ILEAF2PNM_BINARY + "'\n" + line +
                           " 2> err\n");
    int status = std::system(("bash '" + script + "'").c_str());
    // A program killed by a signal shows up as bash's status above 128; -1 is left for bash itself
    // not ending normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output redirected onto the input is refused, as cat and -o refuse it: the input is
// never written.
TEST_F(cli, standard_output_that_is_the_input_is_refused) {
    std::string folder = fresh_scratch_folder("stdout-is-input").string();
    bytes_t image = encode(sample(3).file);
    const std::string named = "won't write standard output: it is the input 'g.img'";
    const std::string from_stdin = "won't write standard output: it is the input (standard input)";
    // The lines use >> and 1<> because a plain > would make the shell empty g.img before the
    // program starts. With >> the output would be appended to the input, and with 1<> it would be
    // written over it from the first byte.
    for (auto [line, message] : {std::pair{"\"$P\" g.img >> g.img", named},
                                 {"\"$P\" g.img 1<> g.img", named},
                                 {"\"$P\" -o - g.img >> g.img", named},
                                 {"\"$P\" --png g.img >> g.img", named},
                                 {"\"$P\" < g.img >> g.img", from_stdin},
                                 {"\"$P\" - < g.img 1<> g.img", from_stdin}}) {
        // The input is written afresh for each line, so damage done by one line can't make the
        // next ones fail.
        write_file(folder + "/g.img", std::string(image.begin(), image.end()));
        EXPECT_EQ(shell_in(folder, line), 1) << line;
        EXPECT_EQ(read_file(folder + "/err"), "ileaf2pnm: " + message + "\n") << line;
        EXPECT_EQ(read_file(folder + "/g.img"), std::string(image.begin(), image.end())) << line;
    }
    // Another file, and the input's own copy, are written as ever.
    EXPECT_EQ(shell_in(folder, "cp g.img h.img && \"$P\" g.img >> h.img"), 0);
    std::filesystem::remove_all(folder);
}

// The report beside an image on standard output, by any name of standard output, would go
// into the image: refused before anything is written. A closed standard output can't take a
// report: an error, not a report lost with status 0.
TEST_F(cli, the_report_never_goes_where_the_image_goes) {
    std::string folder = fresh_scratch_folder("report-names").string();
    bytes_t image = encode(sample(3).file);
    write_file(folder + "/g.img", std::string(image.begin(), image.end()));
    // The first four names lead to standard output, which the shell has pointed at out.pnm; the
    // fifth names that file directly. The program must recognize both.
    for (const char* name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "out.pnm"}) {
        std::string line = std::string("\"$P\" --report ") + name + " g.img > out.pnm";
        EXPECT_EQ(shell_in(folder, line), 2) << line;
        // The shell creates out.pnm empty before the program runs, so an empty file means that
        // neither image nor report was written.
        EXPECT_EQ(read_file(folder + "/out.pnm"), "") << line;
        EXPECT_NE(read_file(folder + "/err").find("would put the report into the image"),
                  std::string::npos)
            << line << ": " << read_file(folder + "/err");
    }
    // Here >&- closes standard output and the image goes to a folder, so the report is the one
    // thing that needs the closed descriptor.
    for (const char* name : {"-", "/dev/stdout", "/dev/fd/1"}) {
        std::string line =
            std::string("\"$P\" --report ") + name + " --output-dir-flat out g.img >&-";
        EXPECT_EQ(shell_in(folder, line), 1) << line;
        EXPECT_EQ(read_file(folder + "/err"), std::string("ileaf2pnm: can't open the report '") +
                                                  name + "': Bad file descriptor\n")
            << line;
        // The missing image shows that the report is opened before the conversion writes its
        // output.
        EXPECT_FALSE(std::filesystem::exists(folder + "/out/g.pnm")) << line;
    }
    // -o and --report naming one file, by the same name or another, existing or not.
    for (const char* line :
         {"\"$P\" -o x.pnm --report x.pnm g.img", "\"$P\" -o x.pnm --report ./x.pnm g.img",
          "touch x.pnm && ln -sf x.pnm y && \"$P\" -o x.pnm --report y g.img"}) {
        // Removing x.pnm makes the first two lines start without the file, so the program must see
        // that two names agree before either exists. The third line creates it and reaches it
        // through the link y.
        std::filesystem::remove(folder + "/x.pnm");
        EXPECT_EQ(shell_in(folder, line), 1) << line;
        // The message gives the report's name as it was typed, so the expected one is read off the
        // line: "y" if it ends in "y g.img", "./x.pnm" if it contains "./x", and "x.pnm"
        // otherwise.
        EXPECT_EQ(read_file(folder + "/err"),
                  "ileaf2pnm: won't write the report '" +
                      std::string(std::string(line).ends_with("y g.img")               ? "y"
                                  : std::string(line).find("./x") != std::string::npos ? "./x.pnm"
                                                                                       : "x.pnm") +
                      "': it is the output\n")
            << line;
    }
    // A report named as an image already there (an output of an earlier run) is not appended
    // to.
    EXPECT_EQ(
        shell_in(folder, "\"$P\" g.img > old.pnm && \"$P\" --report old.pnm -o new.pnm g.img"), 1);
    // The message comes from the second run; the first one is there to make old.pnm a real image.
    EXPECT_EQ(read_file(folder + "/err"),
              "ileaf2pnm: won't write the report 'old.pnm': it is an image, not a report\n");
    std::filesystem::remove_all(folder);
}

// Every prefix of two samples through the real program: no signal, status 0 or 1 only.
TEST_F(cli, every_prefix_ends_in_success_or_a_clean_failure) {
    for (size_t i : {3u, 6u}) {
        bytes_t whole = encode(sample(i).file);
        std::string file = scratch_path("prefix.img");
        // The loop includes both ends: length 0 is an empty file, and the full length is the one
        // run that must succeed.
        for (size_t length = 0; length <= whole.size(); ++length) {
            write_file(file, std::string(whole.begin(), whole.begin() + static_cast<long>(length)));
            run_result r = run_program({file});
            // ASSERT stops at the first length that goes wrong, where EXPECT could repeat the same
            // failure for hundreds of prefixes.
            ASSERT_EQ(r.signal, 0) << length;
            ASSERT_TRUE(r.status == 0 || r.status == 1) << length;
            // This ties status 0 to the complete file in both directions: a prefix one byte short
            // must fail, and the whole image must not.
            ASSERT_EQ(r.status == 0, length == whole.size()) << length;
            ASSERT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
    }
}

} // namespace
