// Downscaling as rows stream: each pixel of the smaller image is the average of the area of
// the image it covers (parts of pixels weighed by their share), so a 1-bit page becomes
// anti-aliased gray. Memory holds two rows of sums, whatever the image's size. For thumbnails
// and for hosts that ask for an image at a smaller size.
#pragma once

#include <cstdint>
#include <vector>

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

// Source rows (of height) that must have been added before thumb_rows rows of the smaller image
// (of thumb_height) are finished.
uint64_t source_rows_for(uint64_t height, uint64_t thumb_height, uint64_t thumb_rows);

// The size of a width x height image within box x box: both sides scaled by one factor so
// that the longer fits, rounded to the nearest pixel, each at least 1; the image's own size
// when it fits.
void fit_within(uint32_t width, uint32_t height, uint32_t box, uint32_t* fit_width,
                uint32_t* fit_height);
