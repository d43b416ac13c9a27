// The conversion of one Interleaf image to PBM, PGM, PPM or PNG, in-process: everything main()
// does between opening the input and closing the output.
#pragma once

#include "../png/choice.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "image_kind.h"

#include <optional>

// What shapes an output's bytes, as the command line asked for it.
struct conversion_options {
    bool plain = false;                     // the plain (ASCII) forms P1, P2, P3
    bool png = false;                       // PNG instead of PBM, PGM or PPM
    png_effort effort = png_effort::normal; // how hard PNG output (and a thumbnail) works
    bool pad_truncated = false;             // pad a truncated image however little is there
    // The threads that compress a large PNG's blocks at once (the bytes are the same).
    int threads = 1;
    // One plan for every PNG instead of the effort's (the settings' benchmark).
    std::optional<png_plan> plan;
};

// Reads the header, writes the output header and then each row as soon as it is read (as
// PBM, PGM or PPM, or with --png as PNG), and flushes the output. Fatal (pm_error) for a
// depth that has no output, and for an input that ended early: that image is still written
// whole, the missing bytes counted as 255, so that what was there stays viewable, and then
// reported.
void convert_ileaf(pm_input& in, pm_output& out, const conversion_options& options = {});
