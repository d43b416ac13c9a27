/*
 * Shrinks an image row by row in integer arithmetic. start_area_scaler works out once how each
 * source column splits between two thumbnail columns; scale_row, called once per source row from
 * the top, adds the row to the sums by those weights and its own split down the image, and divides
 * only when a thumbnail row is complete. The two sizing functions need no scaler.
 */
#include "area_scaler.h"

#include <algorithm>

// Needs positive sizes, the thumbnail no larger than the source either way: a source pixel then
// touches at most two thumbnail columns and two rows, all that the sums have room for.
void start_area_scaler(area_scaler& scaler, int width, int height, int thumb_width,
                       int thumb_height, int channels) {
    scaler.width = width;
    scaler.height = height;
    scaler.thumb_width = thumb_width;
    scaler.thumb_height = thumb_height;
    scaler.channels = channels;
    // In units where a source column is thumb_width wide and a thumbnail column width wide.
    auto w = static_cast<uint64_t>(width), tw = static_cast<uint64_t>(thumb_width);
    scaler.first_column.resize(static_cast<size_t>(width));
    scaler.first_weight.resize(static_cast<size_t>(width));
    for (size_t i = 0; i < scaler.first_column.size(); ++i) {
        uint64_t x = i, column = x * tw / w;
        uint64_t boundary = (column + 1) * w;
        scaler.first_column[i] = static_cast<int>(column);
        // For width 5 and thumb_width 2, source column 2 covers [4, 6) with the boundary at 5:
        // weight 1 here, 1 for the next column.
        scaler.first_weight[i] = std::min(boundary, (x + 1) * tw) - x * tw;
    }
    size_t across = static_cast<size_t>(thumb_width) * static_cast<size_t>(channels);
    scaler.row_sums.assign(across, 0);
    scaler.current.assign(across, 0);
    scaler.next.assign(across, 0);
    scaler.finished.assign(across, 0);
    scaler.source_row = 0;
    scaler.thumb_row = 0;
}

bool scale_row(area_scaler& scaler, const unsigned char* row) {
    auto channels = static_cast<size_t>(scaler.channels);
    auto tw = static_cast<uint64_t>(scaler.thumb_width);
    std::fill(scaler.row_sums.begin(), scaler.row_sums.end(), 0);
    for (size_t x = 0; x < static_cast<size_t>(scaler.width); ++x) {
        size_t at = static_cast<size_t>(scaler.first_column[x]) * channels;
        uint64_t first = scaler.first_weight[x], rest = tw - first;
        for (size_t k = 0; k < channels; ++k) {
            uint64_t sample = row[x * channels + k];
            scaler.row_sums[at + k] += sample * first;
            // The last source column ends on the last boundary, so its rest is 0; without the test
            // the index would run past row_sums.
            if (rest != 0) scaler.row_sums[at + channels + k] += sample * rest;
        }
    }
    // Down the image: the source row covers [y th, (y + 1) th), the thumbnail row under way
    // [j h, (j + 1) h).
    auto h = static_cast<uint64_t>(scaler.height), th = static_cast<uint64_t>(scaler.thumb_height);
    uint64_t top = static_cast<uint64_t>(scaler.source_row) * th, bottom = top + th;
    uint64_t boundary = (static_cast<uint64_t>(scaler.thumb_row) + 1) * h;
    uint64_t into_current = std::min(boundary, bottom) - top, into_next = th - into_current;
    for (size_t i = 0; i < scaler.row_sums.size(); ++i) {
        scaler.current[i] += scaler.row_sums[i] * into_current;
        if (into_next != 0) scaler.next[i] += scaler.row_sums[i] * into_next;
    }
    ++scaler.source_row;
    if (bottom < boundary) return false;
    // Weights across add up to width and those down to height, so their product divides the sum
    // into an average, rounded to nearest.
    uint64_t total = static_cast<uint64_t>(scaler.width) * h;
    for (size_t i = 0; i < scaler.current.size(); ++i)
        scaler.finished[i] = static_cast<unsigned char>((scaler.current[i] + total / 2) / total);
    // next already holds this source row's share of the following thumbnail row, so it must become
    // current, not be cleared.
    scaler.current.swap(scaler.next);
    std::fill(scaler.next.begin(), scaler.next.end(), 0);
    ++scaler.thumb_row;
    return true;
}

uint64_t source_rows_for(uint64_t height, uint64_t thumb_height, uint64_t thumb_rows) {
    // Thumbnail row j is finished by the first source row y with (y + 1) th >= (j + 1) h.
    if (thumb_height == 0) return 0;
    // Rounds up: for height 5 and thumb_height 2, one row needs (5 + 1) / 2 = 3 source rows.
    return (thumb_rows * height + thumb_height - 1) / thumb_height;
}

void fit_within(uint32_t width, uint32_t height, uint32_t box, uint32_t* fit_width,
                uint32_t* fit_height) {
    uint64_t longer = std::max(width, height);
    // An image of 0 x 0 also returns here, which keeps the division below from dividing by zero.
    if (longer <= box) {
        *fit_width = width;
        *fit_height = height;
        return;
    }
    // side x box < 2^64 for any two uint32_t, and so is the sum with half of longer.
    auto scaled = [&](uint64_t side) {
        uint64_t value = (side * box + longer / 2) / longer;
        return static_cast<uint32_t>(std::max<uint64_t>(1, value));
    };
    *fit_width = scaled(width);
    *fit_height = scaled(height);
}
