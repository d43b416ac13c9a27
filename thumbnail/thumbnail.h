// Thumbnails: an Interleaf image as a PNG no larger than SIZE x SIZE, for file managers and
// viewers. The aspect is kept and nothing is enlarged; each thumbnail pixel is the average of
// the image's area it covers (parts of pixels weighed by their share), so a 1-bit page
// becomes anti-aliased gray. The rows stream through: memory holds one source row and two
// rows of sums, whatever the image's size. The original size goes into the text chunks
// Thumb::Image::Width and Thumb::Image::Height, as the freedesktop thumbnail rules name them.
#pragma once

#include "../converter/area_scaler.h"
#include "../converter/driver.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"

#include <cstdint>
#include <vector>

// The thumbnail's size for a width x height image within size x size: both sides scaled by
// one factor so that the longer fits, each at least 1; the image's own size when it fits.
void thumbnail_size(int width, int height, int size, int* thumb_width, int* thumb_height);

// Reads an Interleaf image and writes its thumbnail within size x size as PNG; fatal as the
// conversion is (an input that ended early: the whole thumbnail, then the error).
// options: the PNG effort, and whether a truncated image is padded however little is there.
void convert_ileaf_thumbnail(pm_input& in, pm_output& out, int size,
                             const conversion_options& options = {});
