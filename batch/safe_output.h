// Output files that appear under their final name only when complete. An output is written
// under a temporary name in its final folder (so that the last step is a rename within one
// file system, which replaces the name at once) and an interruption removes it.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/output.h"

#include <string>

struct pending_output {
    std::string temporary; // empty: nothing pending
    pm_output out;

    pending_output() = default;
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;
    ~pending_output(); // discards what was not given its name
};

// Creates the temporary file for an output to be named final_name, and its folder where
// missing. Fatal when it can't.
void begin_output(pending_output& pending, const std::string& final_name);

// Closes the file and gives it its name, replacing a file of that name. Fatal when the
// data can't be written or the name can't be given; then nothing is left.
void finish_output(pending_output& pending, const std::string& name);

// Closes and removes the file. Never fails.
void discard_output(pending_output& pending);

// Makes a folder and those above it where missing; fatal when it can't.
void make_folders(const std::string& folder);

// Converts one image into a file of that name, the safe way. Like standard output, the file
// gets the whole padded image of an input that ended early, and then the error is raised.
void convert_into_file(pm_input& in, const std::string& name);
