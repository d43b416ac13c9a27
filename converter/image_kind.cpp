/*
 * Picks the output form from a header's depth and color count, and raises the two fatal reports
 * the decoders share.
 */
#include "image_kind.h"

#include "../portable_map/report.h"

#include <string>

void report_unsupported_depth(int depth) {
    pm_error("Can't convert depth " + std::to_string(depth) +
             ": only depths 1, 8 and 24 are supported.");
}

void report_ended_early(const pm_input& in, const char* padding) {
    // A line that names its file ahead says its name once.
    std::string named = pm_has_report_subject() ? "" : "'" + in.name + "' ";
    // The wanted size is the sum of both counters: 100 bytes delivered and 28 missing read as
    // "have 100 bytes, want 128".
    throw pm_exit{pm_status_failure,
                  named + "ended early: have " + std::to_string(in.delivered) + " bytes, want " +
                      std::to_string(in.delivered + in.missing) + "; " + padding,
                  true};
}

output_kind choose_output_kind(int depth, int color_count) {
    // Must come before the plain depth 8 test, which would otherwise claim gray images too.
    if (depth == 8 && color_count == 0) return output_kind::pgm_gray;
    if (depth == 24) return output_kind::ppm_rgb;
    if (depth == 8) return output_kind::ppm_mapped;
    if (depth == 1) return output_kind::pbm_bit;
    return output_kind::none;
}
