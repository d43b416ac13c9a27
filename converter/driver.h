// The conversion of one Interleaf image to PBM, PGM, PPM or PNG, in-process: everything main()
// does between opening the input and closing the output.
#pragma once

#include "../png/choice.h"
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "image_kind.h"

// Reads the header, writes the output header and then each row as soon as it is read (as
// PBM, PGM or PPM, or with --png as PNG), and flushes the output. Fatal (pm_error) for a
// depth that has no output, and for an input that ended early: that image is still written
// whole, the missing bytes counted as 255, so that what was there stays viewable, and then
// reported. threads: how many compress a large PNG's blocks at once (the bytes are the same).
void convert_ileaf(pm_input& in, pm_output& out, int threads = 1);

// The PNG writer's effort for the one --png-effort asked for.
png_effort png_effort_of(pm_effort effort);
