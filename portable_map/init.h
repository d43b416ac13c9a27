// Argument set-up: the options every run understands, taken out of the command line.
#pragma once

#include <string>

// Takes the options out of argv and lowers *argc; the operands stay in order.
//   --plain    write the plain (ASCII) forms P1, P2, P3
//   --quiet    no warnings
//   --help     usage and options on standard output, then end with status 0
//   --version  name and version on standard output, then end with status 0
//   --         end of options
// Options may stand before or after the operands. An unknown option is taken out too and
// remembered in pm_refused_option, for pm_usage to report.
void ppm_init(int* argc, char** argv);

// Set by --plain: every writer produces the plain form.
extern bool pm_plain_output;

// The first unknown option seen by ppm_init (printable form), or empty.
extern std::string pm_refused_option;

// Back to the state before ppm_init, for running more than one conversion in a process.
void pm_reset_options();
