// A run over many inputs in one process: each input converted into the output folder
// (--output-dir-flat or --output-dir-mirror), folders walked with -r, and a run that goes on
// past every failure to a summary. The one-image conversion stays in converter/driver.
#pragma once

#include "../report/run_report.h"
#include "folder_options.h"

#include <cstdint>

// Checks what the command line can't tell alone: some FILE to convert, and with -r no
// input folder that is the output folder itself. Returns the problem, or empty.
std::string batch_arguments_problem(const folder_options& options, int count, char** inputs);

// Converts the inputs (the operands of the command line, or the names of a list) as the
// options say; returns the exit status: 0 when every input was converted or already had its
// output, 1 otherwise. left_out: names of a list that were left out (empty), counted as
// refused. facts: what a report's first line says of the run.
int convert_batch(const folder_options& options, int count, char** inputs, uint64_t left_out,
                  const run_facts& facts);
