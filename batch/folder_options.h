// What a run into a folder is told by its command line: how each image is written, where the
// outputs go and how they are named, and what the run says as it goes. The front end fills it
// in (cli/options.h); the walk, the workers, the settling and the check read it.
#pragma once

#include "../converter/driver.h"
#include "output_names.h"
#include "progress.h"

#include <string>

struct folder_options {
    conversion_options conversion; // each image's format, effort and padding
    bool quiet = false;            // no summary, no warnings
    bool mirror = false;           // DIR/PATH.pnm, the input's path kept; else DIR/NAME.pnm
    std::string folder;            // DIR
    bool recursive = false;        // input folders are walked
    bool containers = false;       // containers are opened, their members converted (-z)
    bool force = false;            // an input whose output exists is converted again
    bool keep_extension = false;   // NAME.img to NAME.img.pnm
    progress_choice progress = progress_choice::automatic;
    std::string report_name; // where the run's report goes; empty: none
    bool listed = false;     // the inputs came from a list, not the command line
    int jobs = 1;            // images converted at once
};

// The extension of the run's outputs.
inline const char* output_extension(const folder_options& options) {
    return options.conversion.png ? "png" : "pnm";
}

// The base of an input's output in the run's folder, laid out flat or as a mirror
// (output_names.h); empty with *problem set when the input can't have one.
inline std::string output_base(const folder_options& options, const std::string& input,
                               std::string* problem) {
    return options.mirror
               ? mirror_output_base(options.folder, input, problem, options.keep_extension)
               : flat_output_base(options.folder, input, problem, options.keep_extension);
}
