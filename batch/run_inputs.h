// The files that are inputs of a run, by identity (device and file number), so that no
// output is ever written over one of them, however it is named (a hard link, a symbolic
// link, ./ spellings), and so that a file met twice is converted once.
//
// Only a 64-bit hash of each identity is kept, in one sorted array: 8 bytes an input. Two
// files with the same hash would make one pass for the other, with a chance of about
// n * n / 2^64 for n inputs; the hash is seeded anew for every run.
#pragma once

#include "../platform/system.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct run_inputs {
    std::vector<uint64_t> keys; // the lowest bit: met in the conversion pass
    uint64_t seed = 0;
    // Files the first pass met by more than one name (links), with the output of the first
    // name met by the conversion pass ("" until then).
    std::vector<std::pair<uint64_t, std::string>> named_twice;
};

// expected: how many inputs the first pass will add (the array is made that size at once).
void start_run_inputs(run_inputs& inputs, uint64_t seed, size_t expected);
// Adds an input found by the first pass; seal_run_inputs once they are all in.
void add_run_input(run_inputs& inputs, const pm_file_identity& identity);
void seal_run_inputs(run_inputs& inputs);

bool is_run_input(const run_inputs& inputs, const pm_file_identity& identity);
// Marks an input met by the conversion pass; false when it was met before (the same file
// named twice). An input the first pass did not see (made since) counts as new.
bool meet_run_input(run_inputs& inputs, const pm_file_identity& identity);

// For a file the run names more than once: sets the output of its first name (when none is
// set yet), and gives the output set.
const std::string& output_of_run_input(run_inputs& inputs, const pm_file_identity& identity,
                                       const std::string& output);
