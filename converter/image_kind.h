// Which output an Interleaf image has, and the reports every form of decoding shares.
#pragma once

#include "../portable_map/input.h"

enum class output_kind { pgm_gray, ppm_rgb, ppm_mapped, pbm_bit, none };

// Tested in this order, the first match taken: depth 8 without a colormap is a PGM; depth 24
// a PPM from its planes (a colormap is ignored); depth 8 with a colormap a PPM through it;
// depth 1 a PBM; any other depth has no output.
output_kind choose_output_kind(int depth, int color_count);

// The conversion's fatal reports, for every form of output: a depth that has no output, and
// an input that ended early (after its whole image was written), padding saying what became
// of the missing bytes. The file is named unless this thread's lines name it already.
[[noreturn]] void report_unsupported_depth(int depth);
inline constexpr const char* padding_converted = "the missing bytes were converted as 255";
inline constexpr const char* padding_in_rows = "the rows past the end are padded with 255 bytes";
[[noreturn]] void report_ended_early(const pm_input& in, const char* padding = padding_converted);
