#include "init.h"

#include "report.h"
#include "system.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#ifndef ILEAF2PNM_VERSION
#define ILEAF2PNM_VERSION "0"
#endif

bool pm_plain_output = false;
std::string pm_refused_option;

namespace {

constexpr std::string_view help_text =
    "Usage: ileaf2pnm [OPTION]... [FILE]\n"
    "Convert one Interleaf raster image to a PBM, PGM or PPM image on standard output.\n"
    "A 1-bit image becomes a PBM, an 8-bit gray image a PGM, and an 8-bit image with a\n"
    "colormap or a 24-bit image a PPM. With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "  --plain     write the plain (ASCII) form P1, P2 or P3 instead of the raw form\n"
    "  --quiet     do not print warnings\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "  --          end of options: the next argument is the FILE, even if it starts with -\n"
    "\n"
    "Exit status: 0 when a complete image was written; 1 when the input could not be\n"
    "read or converted, or the output could not be written; 2 for a usage error.\n";

// --help and --version answer on standard output; a failed write there is still a failure.
[[noreturn]] void answer_and_exit(std::string_view text) {
    if (!pm_system_write_all(pm_stdout_fd, text.data(), text.size()))
        pm_error("write error: " + pm_system_reason(errno));
    throw pm_exit{pm_status_ok, ""};
}

} // namespace

void ppm_init(int* argc, char** argv) {
    pm_system_start(*argc, argv);
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = argv[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            argv[kept++] = argv[i];
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--plain") {
            pm_plain_output = true;
        } else if (arg == "--quiet") {
            pm_quiet = true;
        } else if (arg == "--help") {
            answer_and_exit(help_text);
        } else if (arg == "--version") {
            answer_and_exit(std::string(pm_program_name) + " " + ILEAF2PNM_VERSION + "\n");
        } else if (pm_refused_option.empty()) {
            pm_refused_option = pm_printable(argv[i]);
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
}

void pm_reset_options() {
    pm_plain_output = false;
    pm_quiet = false;
    pm_refused_option.clear();
}
