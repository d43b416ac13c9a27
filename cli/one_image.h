// One image: from a file or standard input to standard output, or into -o FILE by the
// output rules of output_files/ (links followed, FIFOs and devices written straight, a file
// replaced only by a complete and durable new one with its permissions, an input never
// written).
#pragma once

#include "../report/run_report.h"
#include "options.h"

// Converts the image named (nullptr: standard input); returns the exit status. facts: what
// a report's first line says of the run.
int convert_one_image(const program_options& options, const char* name, const run_facts& facts);
