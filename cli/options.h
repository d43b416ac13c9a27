// The command line: every option the program understands, taken out of argv into one value
// that main() hands to the mode it runs (one image, a folder, a check). Nothing here is kept
// between calls: each parse starts from the defaults.
#pragma once

#include "../batch/progress.h"
#include "../converter/driver.h"
#include "../portable_map/report.h"

#include <string>

// Where the images go.
enum class output_destination { standard_output, one_file, flat_folder, mirror_folder };

struct program_options {
    conversion_options conversion; // --plain, --png, --png-effort, --pad-truncated
    bool quiet = false;            // -q, --quiet
    output_destination destination = output_destination::standard_output;
    std::string target;          // the FILE of -o, the DIR of --output-dir-*
    bool recursive = false;      // -r, --recursive
    bool containers = false;     // -z, --containers
    bool force = false;          // -f, --force
    bool keep_extension = false; // --keep-extension
    progress_choice progress = progress_choice::automatic;
    int thumbnail_size = 0;  // -s SIZE, --thumbnail SIZE; 0: no thumbnail
    std::string report_name; // --report FILE ("-": standard output); empty: none
    std::string report_run;  // --report-run UUID; empty: a run of its own
    bool check = false;      // --check
    // --files-from FILE or --files0-from FILE ("-": standard input); empty: the FILEs are the
    // operands.
    std::string files_from;
    char files_from_separator = '\n';
    int jobs = 0; // -j N, --jobs N; 0: not given, or every core
    // The first problem with the command line (printable form), or empty.
    std::string usage_problem;
};

// The largest SIZE taken: far beyond any file manager's (1024), and no image is larger.
inline constexpr int largest_thumbnail_size = 32767;

// Takes the options out of argv and lowers *argc; the operands stay in order.
//   --plain                   write the plain (ASCII) forms P1, P2, P3
//   --png                     write PNG images instead
//   --png-effort fast|normal|best  how hard PNG output works for a small file
//   -q, --quiet               no warnings, no summary
//   -o FILE, --output FILE    write the one image to FILE instead of standard output; a
//                             FILE named .png is a PNG, one named .pbm, .pgm, .ppm or .pnm
//                             a PBM, PGM or PPM
//   --output-dir-flat DIR     many inputs: each to DIR/NAME.pnm
//   --output-dir-mirror DIR   many inputs: each to DIR/PATH.pnm, the input's path kept
//   --keep-extension          into a folder: NAME.img to NAME.img.pnm, the whole name kept
//   -r, --recursive           walk input folders, taking the Interleaf images in them
//   -f, --force               convert again an input whose output exists
//   --pad-truncated           pad a truncated image however little of its raster is there
//   --progress, --no-progress show or hide the progress line (default: on a terminal)
//   --report FILE             append a JSON line about every file met to FILE
//   --files-from FILE         the FILEs, one a line, from FILE ("-": standard input)
//   --files0-from FILE        the FILEs, each ended by a NUL, from FILE
//   -s SIZE, --thumbnail SIZE a PNG thumbnail within SIZE x SIZE; -o FILE is written in place
//   -h, --help                usage and options on standard output, then end with status 0
//   -V, --version             name and version on standard output, then end with status 0
//   --                        end of options
// Options may stand before or after the operands; an option's argument may follow it as
// the next argument or after '=' (--output=FILE). The first problem with the command line
// (an unknown option, a missing argument, options that don't go together) is kept in
// usage_problem, for main() to report. -h and -V answer at once (pm_exit with status 0).
program_options parse_options(int* argc, char** argv);

// What --jobs says, or else the cores this process may use.
int job_count(const program_options& options);

// Why --report - (or another name of standard output) is refused where the image goes to
// standard output.
inline std::string report_beside_image(const std::string& name) {
    return "--report " + name +
           " would put the report into the image on standard output: use --report FILE, or "
           "-o FILE";
}
