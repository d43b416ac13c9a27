// What a damaged or hostile image may cost. A file cut short is converted whole, its missing
// bytes as 255, so that what a rescue found stays viewable; but a header can claim 3 GB of
// pixels in 31 bytes, and padding those would cost gigabytes of disk and minutes of work for
// nothing. So padding is bounded by what the file holds: the missing bytes may be at most the
// raster bytes that are there, plus 16 MiB (so a small image is always padded, and a large one
// cut anywhere past its middle). Beyond that the image is refused, before anything is written
// where the input's size is known, else when its end comes; --pad-truncated (a decoder's
// pad_all) pads it anyway. Nothing past the raster is ever read.
#pragma once

#include "../portable_map/input.h"

#include <cstdint>

inline constexpr uint64_t free_padding_bytes = uint64_t{16} << 20;

// The bytes (header included) an image must hold for its missing bytes to be padded.
uint64_t least_bytes_to_pad(uint64_t raster_offset, uint64_t raster_bytes);

// Bounds in to the image whose header it has just read: raster_bytes follow, no more is read,
// and padding is refused as above unless pad_all.
void limit_input_to_image(pm_input& in, uint64_t raster_bytes, bool pad_all);
