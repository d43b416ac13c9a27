// Argument set-up: the options every run understands, taken out of the command line.
#pragma once

#include "report.h"

#include <string>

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
// (an unknown option, a missing argument, options that don't go together) is remembered in
// pm_usage_problem, for pm_usage to report.
void ppm_init(int* argc, char** argv);

// Where the images go.
enum class pm_destination { standard_output, one_file, flat_folder, mirror_folder };
enum class pm_progress_choice { automatic, shown, hidden };

// Set by --plain: every writer produces the plain form.
extern bool pm_plain_output;
// Set by --png: the images are written as PNG.
extern bool pm_png_output;
// Set by --png-effort: how hard PNG output (and thumbnails) work for a small file.
enum class pm_effort { fast, normal, best };
extern pm_effort pm_png_effort;
extern pm_destination pm_output_destination;
extern std::string pm_output_target; // the FILE of -o, the DIR of --output-dir-*
extern bool pm_recursive;
extern bool pm_force;
// Set by --pad-truncated: a truncated image is padded however little of it is there.
extern bool pm_pad_truncated;
// Set by --keep-extension: an output into a folder is named after the input's whole name.
extern bool pm_keep_extension;
extern pm_progress_choice pm_progress;
// Set by --thumbnail: the largest side of the thumbnail; 0: no thumbnail.
extern int pm_thumbnail_size;
// The largest SIZE taken: far beyond any file manager's (1024), and no image is larger.
inline constexpr int largest_thumbnail_size = 32767;

// Set by --report FILE: where the run's report goes ("-": standard output); empty: none.
extern std::string pm_report_name;
// Set by --report-run UUID: the run the report's lines belong to; empty: a run of its own.
extern std::string pm_report_run;
// Set by --check: the outputs in the folder are checked against its record, nothing written.
extern bool pm_check;
// Why --report - (or another name of standard output) is refused where the image goes to
// standard output.
inline std::string report_beside_image(const std::string& name) {
    return "--report " + name +
           " would put the report into the image on standard output: use --report FILE, or "
           "-o FILE";
}
// Set by --files-from FILE or --files0-from FILE ("-": standard input): a list of the FILEs,
// one a line or each ended by a NUL; empty: the FILEs are the operands.
extern std::string pm_files_from;
extern char pm_files_from_separator;

// Set by --jobs N: images converted at once, and threads compressing one PNG; 0: not given,
// or every core.
extern int pm_jobs;
// What --jobs says, or else the cores this process may use.
int pm_job_count();

// A fatal error's message as the program says it: a refusal to pad names the option that
// pads all the same.
std::string pm_exit_text(const pm_exit& stop);

// The first problem with the command line (printable form), or empty.
extern std::string pm_usage_problem;

// Back to the state before ppm_init, for running more than one conversion in a process.
void pm_reset_options();
