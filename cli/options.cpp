/*
 * Turns the command line into a program_options, and holds the help and version texts. One pass
 * over the arguments sets the fields and moves the FILEs to the front of argv; the checks between
 * options come after it, since they depend on the whole line and not on the order given. A usage
 * error doesn't stop the parse: the first one is kept in usage_problem for the caller to report,
 * while --help and --version leave at once by throwing pm_exit. job_count() then settles the
 * number of threads from the parsed options.
 */
#include "options.h"
#include "../containers/containers.h"

#include "../platform/system.h"
#include "../portable_map/report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#ifndef ILEAF2PNM_VERSION
// The build may define this, and it has to be a quoted string, as version_text() joins it to other
// text.
#define ILEAF2PNM_VERSION "0"
#endif

namespace {

// Printed as it stands by answer_and_exit(), so a new option needs its lines here as well as a
// branch in parse_options().
constexpr std::string_view help_text =
    "Usage: ileaf2pnm [OPTION]... [FILE]\n"
    "  or:  ileaf2pnm [OPTION]... --output-dir-flat DIR FILE...\n"
    "  or:  ileaf2pnm [OPTION]... -r --output-dir-mirror DIR FOLDER...\n"
    "Convert Interleaf raster images to PBM, PGM or PPM images (or PNG): one on standard\n"
    "output (or into -o FILE), or many into a folder. A 1-bit image becomes a PBM, an 8-bit\n"
    "gray image a PGM, and an 8-bit image with a colormap or a 24-bit image a PPM. With no\n"
    "FILE, or when FILE is -, read standard input.\n"
    "\n"
    "  --plain                     write the plain (ASCII) form P1, P2 or P3, not the raw\n"
    "                              form\n"
    "  --png                       write PNG images (NAME.png) instead of PBM, PGM or PPM\n"
    "  --png-effort EFFORT         fast, normal (default) or best: how hard PNG output\n"
    "                              works for a small file; the pixels are the same\n"
    "  -q, --quiet                 do not print warnings or the summary\n"
    "  -o, --output FILE           write the image to FILE instead of standard output:\n"
    "                              a PNG when FILE ends in .png, else PBM, PGM or PPM\n"
    "  --output-dir-flat DIR       write each FILE to DIR/NAME.pnm (NAME: its name\n"
    "                              without its last extension)\n"
    "  --output-dir-mirror DIR     write each FILE to DIR/PATH.pnm, keeping its path as\n"
    "                              given (a leading / dropped; no '..' part)\n"
    "  --keep-extension            name each output after the whole name of its FILE\n"
    "                              (fig.img -> fig.img.pnm), so that fig.img and fig.IMG\n"
    "                              don't share one\n"
    "  -r, --recursive             walk folders, converting the Interleaf images in them\n"
    "  -z, --containers            convert the images inside tar, cpio, ISO 9660, zip, 7z\n"
    "                              and ar files (gzip, bzip2, xz, zstd, lzip, compress;\n"
    "                              nested 3 deep) in place, each as a folder of its name\n"
    "  -f, --force                 convert again a FILE whose output already exists\n"
    "  --pad-truncated             convert a truncated FILE padded (missing bytes as 255)\n"
    "                              however little of it is there; by default one that\n"
    "                              holds less than half of its raster (beyond 16 MiB of\n"
    "                              padding) is refused\n"
    "  --progress, --no-progress   show or hide the progress line (default: shown on a\n"
    "                              terminal)\n"
    "  -j, --jobs N                convert N images at once, and compress one large PNG\n"
    "                              on N cores (default, and 0: the cores this run may\n"
    "                              use); the outputs are the same whatever N is\n"
    "  --report FILE               append a JSON line about every file met to FILE\n"
    "                              (with checksums; '-' for standard output when the\n"
    "                              images go elsewhere)\n"
    "  --report-run UUID           the report's lines belong to that run, whose first and\n"
    "                              last lines its caller writes (a job split into runs)\n"
    "  --check                     write nothing: check each FILE and its output in the\n"
    "                              folder against the folder's record, one line each on\n"
    "                              standard output (OK or FAILED and why), then outputs\n"
    "                              whose input is gone and outputs no record names;\n"
    "                              status 0 only when all match\n"
    "  --files-from FILE           take the FILEs from FILE, one a line ('-': standard\n"
    "                              input); into a folder only\n"
    "  --files0-from FILE          the same, each name ended by a NUL (find -print0)\n"
    "  -s, --thumbnail SIZE        write a PNG thumbnail no larger than SIZE x SIZE (aspect\n"
    "                              kept, never enlarged, area-averaged); with -o FILE, FILE\n"
    "                              is written in place, as thumbnailers need\n"
    "  -h, --help                  show this help and exit\n"
    "  -V, --version               show the version and exit\n"
    "  --                          end of options: what follows are FILEs\n"
    "\n"
    "Short options group: -rf is -r -f.\n"
    "\n"
    "A folder's files are taken in the bytewise order of their names. Into a folder, when\n"
    "two FILEs would have one output (fig.img and fig.IMG), the one whose name sorts first\n"
    "is converted and the others are not, run after run.\n"
    "\n"
    "Every output goes where its name points (a link's target; a FIFO or device is written\n"
    "straight), never over an input of the run, and appears under its final name only when\n"
    "complete and on disk, with the old file's permissions. Into a folder, an image that\n"
    "ended early is kept as NAME.truncated.pnm; an input whose output is a complete image is\n"
    "passed over, so running the same command again converts only what is missing.\n"
    "\n"
    "Exit status: 0 when every image was written complete (or already was); 1 when an\n"
    "input could not be read or converted, or an output could not be written; 2 for a\n"
    "usage error.\n";

std::string version_text() {
    return std::string(pm_program_name) + " " + ILEAF2PNM_VERSION + "\n";
}

// --help and --version answer on standard output; a failed write there is still a failure.
[[noreturn]] void answer_and_exit(std::string_view text) {
    if (!pm_system_write_all(pm_stdout_fd, text.data(), text.size()))
        pm_error("write error: " + pm_system_reason(errno));
    // Thrown, not exit(): main() catches it, prints nothing for the empty message and returns the
    // status. A usage problem found earlier on the line is therefore never reported.
    throw pm_exit{pm_status_ok, ""};
}

} // namespace

namespace {

// A whole number from 1 to largest, the value of an option; 0 after reporting a problem
// ("invalid WHAT 'TEXT': ...").
int whole_number_of(const std::string& text, int smallest, int largest, const char* what,
                    const std::function<void(const std::string&)>& problem) {
    // -1 stands for text that is no number: it is below both lower limits in use (0 and 1), so the
    // range test refuses it too.
    int number = -1;
    // Five digits at most keep the value to 99999, which std::stoi can hold, so it can't throw. A
    // sign, a space or a sixth digit is refused, even in 000064.
    bool digits = !text.empty() && text.size() <= 5 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) number = std::stoi(text);
    if (number < smallest || number > largest) {
        problem(std::string("invalid ") + what + " '" + pm_printable(text.c_str()) +
                "': a whole number from " + std::to_string(smallest) + " to " +
                std::to_string(largest));
        // For --jobs 0 is a valid answer too, so only the recorded problem tells a refusal from
        // it.
        return 0;
    }
    return number;
}

int thumbnail_size_of(const std::string& text,
                      const std::function<void(const std::string&)>& problem) {
    // The smallest is 1 because a thumbnail_size of 0 means no thumbnail in the checks of
    // parse_options().
    return whole_number_of(text, 1, largest_thumbnail_size, "thumbnail size", problem);
}

// The largest N of --jobs: far beyond any machine's cores, and a bound on the threads.
constexpr int largest_job_count = 1024;

// 0 is every core the run may use, as xz -T0 and zstd -T0 read it.
int job_count_of(const std::string& text, const std::function<void(const std::string&)>& problem) {
    return whole_number_of(text, 0, largest_job_count, "number of jobs", problem);
}

// The format an output's name asks for, by its extension in any case: "png", "pnm" (one of
// .pbm, .pgm, .ppm, .pnm), or "" for any other name.
std::string format_of_name(const std::string& name) {
    size_t dot = name.rfind('.');
    // The dot and three letters make 4: in a.png the dot is at 1, and 5 - 1 is 4. out.jpeg gives 5
    // and dir.d/out gives 6, so both count as other names.
    if (dot == std::string::npos || name.size() - dot != 4) return "";
    std::string extension = name.substr(dot + 1);
    // Only A to Z are folded, by hand, so the result doesn't change with the locale.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (extension == "png") return "png";
    if (extension == "pbm" || extension == "pgm" || extension == "ppm" || extension == "pnm")
        return "pnm";
    return "";
}

} // namespace

// N as given, or for 0 the usable cores held between 1 and largest_job_count, so the result is at
// least 1 whatever the system answers.
int job_count(const program_options& options) {
    return options.jobs > 0 ? options.jobs
                            : std::clamp(pm_system_usable_cores(), 1, largest_job_count);
}

// Takes the options out of argv in place: afterwards argv holds the program's name, the FILEs in
// their order and a null, and *argc counts all but the null. The caller must look at usage_problem
// before acting on the rest, because the fields are filled in even after an error.
program_options parse_options(int* argc, char** argv) {
    program_options options;
    int kept = 1;
    bool options_ended = false;
    bool effort_given = false;
    // Later problems often follow from the first: -o with nothing after it records that it needs
    // an argument, and the empty output name found after the loop then adds nothing.
    std::function<void(const std::string&)> problem = [&options](const std::string& text) {
        if (options.usage_problem.empty()) options.usage_problem = text;
    };
    auto choose_destination = [&](output_destination destination, std::string target) {
        // Repeating the same choice is allowed: -o a.pnm given twice passes, -o a.pnm with -o
        // b.pnm doesn't.
        if (options.destination != output_destination::standard_output &&
            (options.destination != destination || options.target != target))
            problem("choose one of -o, --output-dir-flat and --output-dir-mirror");
        options.destination = destination;
        options.target = std::move(target);
    };
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = argv[i];
        // A lone - is shorter than 2, so it is kept as a FILE, as an empty argument is; after --
        // everything is kept.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            // kept never passes i, so a pointer is written only over a slot already read. With -q
            // a.img, kept is 1 when i is 2, and a.img moves to argv[1].
            argv[kept++] = argv[i];
            continue;
        }
        // An option that takes a value: --name=VALUE, or --name VALUE.
        std::string_view name = arg.substr(0, arg.find('='));
        // Moves i on when the value is the next argument, so that the loop doesn't read it again;
        // call it just once for an option. The next argument is taken even when it begins with -,
        // as in -o -. The name ends at the first =, so --report=a=b gives a=b.
        auto value = [&]() -> std::string {
            // --output= gives an empty value and no problem here: the code that asked for the
            // value has to judge it.
            if (name.size() < arg.size()) return std::string(arg.substr(name.size() + 1));
            if (i + 1 < *argc) return argv[++i];
            problem("option '" + std::string(name) + "' needs an argument");
            return "";
        };
        // Short options grouped: -rf, -fo FILE, -oFILE.
        if (arg[1] != '-' && arg.size() > 2 && arg.find('=') == std::string_view::npos) {
            // -rfo out.pnm sets r and f, then o takes the next argument; -j8 finds its 8 in the
            // group itself. An option of two characters, such as -r, never comes here, so each
            // letter also needs its branch in the chain below.
            for (size_t j = 1; j < arg.size(); ++j) {
                if (arg[j] == 'r') {
                    options.recursive = true;
                } else if (arg[j] == 'z') {
                    options.containers = true;
                } else if (arg[j] == 'f') {
                    options.force = true;
                } else if (arg[j] == 'q') {
                    options.quiet = true;
                } else if (arg[j] == 'h') {
                    answer_and_exit(help_text);
                } else if (arg[j] == 'V') {
                    answer_and_exit(version_text());
                } else if (arg[j] == 'o' || arg[j] == 's' || arg[j] == 'j') {
                    std::string rest(arg.substr(j + 1));
                    if (rest.empty() && i + 1 < *argc) rest = argv[++i];
                    if (rest.empty())
                        problem(std::string("option '-") + arg[j] + "' needs an argument");
                    else if (arg[j] == 'o')
                        choose_destination(output_destination::one_file, rest);
                    else if (arg[j] == 's')
                        options.thumbnail_size = thumbnail_size_of(rest, problem);
                    else
                        options.jobs = job_count_of(rest, problem);
                    // The value used up the rest of the group, so its characters must not be read
                    // as options.
                    break;
                } else {
                    problem("unrecognized option '" + pm_printable(argv[i]) + "'");
                    break;
                }
            }
            continue;
        }
        if (arg == "--") {
            // The -- itself is not kept, so a FILE named -r can follow it.
            options_ended = true;
        } else if (arg == "--plain") {
            options.conversion.plain = true;
        } else if (arg == "--png") {
            options.conversion.png = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-r" || arg == "--recursive") {
            options.recursive = true;
        } else if (arg == "-z" || arg == "--containers") {
            options.containers = true;
        } else if (arg == "-f" || arg == "--force") {
            options.force = true;
        } else if (arg == "--pad-truncated") {
            options.conversion.pad_truncated = true;
        } else if (arg == "--progress") {
            options.progress = progress_choice::shown;
        } else if (arg == "--no-progress") {
            options.progress = progress_choice::hidden;
        } else if (name == "-o" || name == "--output") {
            choose_destination(output_destination::one_file, value());
        } else if (name == "--png-effort") {
            std::string effort = value();
            // Remembered apart from the effort, because a given normal looks the same as the
            // default.
            effort_given = true;
            if (effort == "fast")
                options.conversion.effort = png_effort::fast;
            else if (effort == "normal")
                options.conversion.effort = png_effort::normal;
            else if (effort == "best")
                options.conversion.effort = png_effort::best;
            else
                problem("--png-effort takes fast, normal or best, not '" +
                        pm_printable(effort.c_str()) + "'");
        } else if (name == "-j" || name == "--jobs") {
            options.jobs = job_count_of(value(), problem);
        } else if (name == "-s" || name == "--thumbnail") {
            options.thumbnail_size = thumbnail_size_of(value(), problem);
        } else if (name == "--output-dir-flat") {
            choose_destination(output_destination::flat_folder, value());
        } else if (name == "--output-dir-mirror") {
            choose_destination(output_destination::mirror_folder, value());
        } else if (name == "--report") {
            options.report_name = value();
            if (options.report_name.empty()) problem("the report's name is empty");
        } else if (name == "--report-run") {
            // Taken as it is; main() checks its form after the parse.
            options.report_run = value();
        } else if (arg == "--check") {
            options.check = true;
        } else if (name == "--files-from" || name == "--files0-from") {
            // A second list is refused even when it is the same option with the same FILE, unlike
            // a repeated -o.
            if (!options.files_from.empty())
                problem("choose one of --files-from and --files0-from");
            options.files_from = value();
            // A file's name can't hold a NUL, so --files0-from also carries names with line breaks
            // in them.
            options.files_from_separator = name == "--files0-from" ? '\0' : '\n';
            if (options.files_from.empty()) problem("the name of the list of FILEs is empty");
        } else if (arg == "-h" || arg == "--help") {
            answer_and_exit(help_text);
        } else if (arg == "-V" || arg == "--version") {
            answer_and_exit(version_text());
        } else if (arg == "--keep-extension") {
            options.keep_extension = true;
        } else {
            problem("unrecognized option '" + pm_printable(argv[i]) + "'");
        }
    }
    // kept is at most the old *argc, so this slot exists as long as argv came with its closing
    // null, as main()'s does.
    argv[kept] = nullptr;
    *argc = kept;
    bool into_folder = options.destination == output_destination::flat_folder ||
                       options.destination == output_destination::mirror_folder;
    if (options.destination != output_destination::standard_output && options.target.empty())
        problem("the output name is empty");
    if (options.conversion.plain && options.conversion.png)
        problem("choose one of --plain and --png");
    // -o NAME.png is a PNG, as every reader of NAME will take it to be.
    std::string named_format =
        options.destination == output_destination::one_file ? format_of_name(options.target) : "";
    std::string named = "-o " + pm_printable(options.target.c_str());
    // The name is judged after the loop, when --plain, --png and --thumbnail are known in whatever
    // order they came. For -o fig.PNG png becomes true; with -s 128 as well it becomes false, and
    // the size alone selects the thumbnail. Any other name, such as fig.out, leaves the format to
    // the options.
    if (named_format == "png" && options.conversion.plain)
        problem("choose one of --plain and " + named + " (a PNG name)");
    else if (named_format == "png")
        options.conversion.png = options.thumbnail_size == 0;
    else if (named_format == "pnm" && options.conversion.png)
        problem("choose one of --png and " + named + " (a PBM, PGM, PPM or PNM name)");
    else if (named_format == "pnm" && options.thumbnail_size > 0)
        problem("choose one of --thumbnail (a PNG) and " + named +
                " (a PBM, PGM, PPM or PNM name)");
    // Must come after the name is judged, which may have set png: -o a.png --png-effort best needs
    // no --png.
    if (effort_given && !options.conversion.png && options.thumbnail_size == 0)
        problem("--png-effort is for PNG output: add --png");
    if (options.conversion.plain && options.thumbnail_size > 0)
        problem("choose one of --plain and --thumbnail");
    if (into_folder && options.thumbnail_size > 0)
        problem("--thumbnail makes one image: use -o FILE or standard output");
    if (!into_folder && options.keep_extension)
        problem("--keep-extension names the outputs in a folder: add --output-dir-flat DIR or "
                "--output-dir-mirror DIR");
    if (!into_folder && options.recursive)
        problem("-r needs --output-dir-flat DIR or --output-dir-mirror DIR");
    if (!into_folder && options.containers)
        problem("-z needs --output-dir-flat DIR or --output-dir-mirror DIR");
    if (options.containers && !containers_built())
        problem("-z: this build reads no containers (tar, zip, ISO 9660 and the others need "
                "libarchive, which it was built without)");
    // kept counts the program's name, so 2 means one FILE, the most that a single output can take.
    if (!into_folder && kept > 2) problem("too many arguments");
    if (!options.files_from.empty() && !into_folder)
        problem("a list of FILEs is converted into a folder: add --output-dir-flat DIR or "
                "--output-dir-mirror DIR");
    // No FILE may be left in argv here, since main() puts the listed names in their place.
    if (!options.files_from.empty() && kept > 1)
        problem("choose FILEs on the command line or in a list, not both");
    // -o - has the destination one_file but writes to standard output, so it counts too. Only the
    // name is compared here; convert_one_image_reported() later compares the open files, which
    // also covers -o /dev/stdout.
    bool image_on_standard_output =
        options.destination == output_destination::standard_output ||
        (options.destination == output_destination::one_file && options.target == "-");
    if (options.report_name == "-" && image_on_standard_output)
        problem(report_beside_image(options.report_name));
    if (!options.report_run.empty() && options.report_name.empty())
        problem("--report-run names the run of a report: add --report FILE");
    if (options.check && !into_folder)
        problem("--check checks the outputs in a folder: add --output-dir-flat DIR or "
                "--output-dir-mirror DIR, as the run was given");
    // A check writes no output, so there is no conversion for --force to repeat.
    if (options.check && options.force) problem("choose one of --check and --force");
    return options;
}
