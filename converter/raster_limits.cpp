/*
 * Turns the padding allowance into input limits.
 */
#include "raster_limits.h"

uint64_t least_bytes_to_pad(uint64_t raster_offset, uint64_t raster_bytes) {
    // missing <= present + free, with missing = raster - present.
    if (raster_bytes <= free_padding_bytes) return 0;
    // Rounds up: a raster 5 bytes over the allowance needs 3 present, as 2 would leave the
    // allowance plus 3 missing.
    return raster_offset + (raster_bytes - free_padding_bytes + 1) / 2;
}

void limit_input_to_image(pm_input& in, uint64_t raster_bytes, bool pad_all) {
    uint64_t offset = in.delivered;
    pm_limit_input(in, offset + raster_bytes,
                   pad_all ? 0 : least_bytes_to_pad(offset, raster_bytes));
}
