// Output files that appear under their final name only when complete. An output is written
// under a temporary name in its final folder (so that the last step is a rename within one
// file system, which replaces the name at once) and an interruption removes it.
#pragma once

#include "../portable_map/input.h"

#include <string>

// Makes a folder and those above it where missing; fatal when it can't.
void make_folders(const std::string& folder);

// Converts one image into a file of that name, the safe way. The whole padded image of an
// input that ended early goes under name_if_ended_early (the same name, as on standard
// output, or another), and then the error is raised.
void convert_into_file(pm_input& in, const std::string& name,
                       const std::string& name_if_ended_early);
