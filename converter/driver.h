// The conversion of one Interleaf image to PBM, PGM, PPM or PNG, in-process: everything main()
// does between opening the input and closing the output.
#pragma once

#include "../png/choice.h"
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"

enum class output_kind { pgm_gray, ppm_rgb, ppm_mapped, pbm_bit, none };

// Tested in this order, the first match taken: depth 8 without a colormap is a PGM; depth 24
// a PPM from its planes (a colormap is ignored); depth 8 with a colormap a PPM through it;
// depth 1 a PBM; any other depth has no output.
output_kind choose_output_kind(int depth, int color_count);

// Reads the header, writes the output header and then each row as soon as it is read (as
// PBM, PGM or PPM, or with --png as PNG), and flushes the output. Fatal (pm_error) for a
// depth that has no output, and for an input that ended early: that image is still written
// whole, the missing bytes counted as 255, so that what was there stays viewable, and then
// reported.
void convert_ileaf(pm_input& in, pm_output& out);

// The conversion's fatal reports, for other forms of output (thumbnails): a depth that has
// no output, and an input that ended early (after its whole image was written).
[[noreturn]] void report_unsupported_depth(int depth);
[[noreturn]] void report_ended_early(const pm_input& in);

// The PNG writer's effort for the one --png-effort asked for.
png_effort png_effort_of(pm_effort effort);
