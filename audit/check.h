// The audit of a converted folder (--check), as sha256sum -c checks a manifest: given what a
// run was given (the output folder, and the inputs or their list), every input and every
// output is read and compared with what the folder's records vouch for, and nothing is
// written but the lines that say so (and the report's, with --report). Holds: an input
// unchanged since conversion (its checksum; a touched file verifies), its output there with
// the size and checksum recorded. Fails: an input changed or gone, an output missing, changed,
// never seen complete or not this program's, and an output in the folder no record names.
// Records of 1.5.0 and 1.10.0 hold no checksums: their outputs are checked to be whole images
// of the shape their input gives.
//
// Uses batch/ for the walk and the output names, output_files/ for the records, report/ for
// the checksums and the report.
#pragma once

#include "../batch/folder_options.h"
#include "../report/run_report.h"

#include <cstdint>

// Checks the inputs (operands or a list's names) and the folder's outputs; one line each on
// standard output, then a summary. Returns 0 when everything holds, 1 otherwise. left_out:
// names of a list that were left out, which fail.
int check_outputs(const folder_options& options, int count, char** inputs, uint64_t left_out,
                  const run_facts& facts);
