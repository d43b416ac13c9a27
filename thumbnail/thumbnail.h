// Thumbnails: an Interleaf image as a PNG no larger than SIZE x SIZE, for file managers and
// viewers. The aspect is kept and nothing is enlarged; each thumbnail pixel is the average of
// the image's area it covers (parts of pixels weighed by their share), so a 1-bit page
// becomes anti-aliased gray. The rows stream through: memory holds one source row and two
// rows of sums, whatever the image's size. The original size goes into the text chunks
// Thumb::Image::Width and Thumb::Image::Height, as the freedesktop thumbnail rules name them.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/output.h"

#include <cstdint>
#include <vector>

// The thumbnail's size for a width x height image within size x size: both sides scaled by
// one factor so that the longer fits, each at least 1; the image's own size when it fits.
void thumbnail_size(int width, int height, int size, int* thumb_width, int* thumb_height);

// Averages rows of width x channels samples down to thumb_width x thumb_height.
struct area_scaler {
    int width = 0, height = 0, thumb_width = 0, thumb_height = 0, channels = 1;
    // Each source column adds to thumbnail column first_column[x] with weight first_weight[x]
    // and the rest of its weight (thumb_width in all) to the next column.
    std::vector<int> first_column;
    std::vector<uint64_t> first_weight;
    std::vector<uint64_t> row_sums;      // one source row, across: thumb_width x channels
    std::vector<uint64_t> current, next; // the rows of sums of the thumbnail rows under way
    int source_row = 0, thumb_row = 0;
    std::vector<unsigned char> finished; // the last thumbnail row, thumb_width x channels
};

void start_area_scaler(area_scaler& scaler, int width, int height, int thumb_width,
                       int thumb_height, int channels);
// Adds one source row (width x channels samples, 0 to 255); true when a thumbnail row is
// then finished, in scaler.finished. A source row finishes at most one thumbnail row.
bool scale_row(area_scaler& scaler, const unsigned char* row);

// Reads an Interleaf image and writes its thumbnail within size x size as PNG; fatal as the
// conversion is (an input that ended early: the whole thumbnail, then the error).
void convert_ileaf_thumbnail(pm_input& in, pm_output& out, int size);
