#include "thumbnail.h"

#include "../converter/driver.h"
#include "../converter/sample_rows.h"
#include "../png/png_writer.h"

#include <algorithm>
#include <string>

void thumbnail_size(int width, int height, int size, int* thumb_width, int* thumb_height) {
    int longer = std::max(width, height);
    if (longer <= size) {
        *thumb_width = width;
        *thumb_height = height;
        return;
    }
    auto scaled = [&](int side) {
        // Rounded to the nearest whole pixel, never below one.
        int64_t value = (int64_t{side} * size * 2 + longer) / (int64_t{longer} * 2);
        return static_cast<int>(std::max<int64_t>(1, value));
    };
    *thumb_width = scaled(width);
    *thumb_height = scaled(height);
}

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
    uint64_t total = static_cast<uint64_t>(scaler.width) * h;
    for (size_t i = 0; i < scaler.current.size(); ++i)
        scaler.finished[i] = static_cast<unsigned char>((scaler.current[i] + total / 2) / total);
    scaler.current.swap(scaler.next);
    std::fill(scaler.next.begin(), scaler.next.end(), 0);
    ++scaler.thumb_row;
    return true;
}

void convert_ileaf_thumbnail(pm_input& in, pm_output& out, int size) {
    // The image's own state, colormap included: two thumbnails may be made at once.
    sample_image image;
    read_sample_header(in, image);
    int thumb_width = image.width, thumb_height = image.height;
    if (image.width > 0 && image.height > 0)
        thumbnail_size(image.width, image.height, size, &thumb_width, &thumb_height);

    // A 1-bit page becomes gray, a mapped image RGB: averages fall between the colors.
    png_layout layout = image.channels == 3 ? png_layout::rgb : png_layout::gray_bytes;
    png_writer png;
    png_write_init(png, out, thumb_width, thumb_height, layout, nullptr,
                   png_plan_for(layout, png_effort_of(pm_png_effort)));
    png_write_text(png, "Thumb::Image::Width", std::to_string(image.width));
    png_write_text(png, "Thumb::Image::Height", std::to_string(image.height));
    area_scaler scaler;
    start_area_scaler(scaler, image.width, image.height, thumb_width, thumb_height, image.channels);
    std::vector<gray> gray_row(static_cast<size_t>(thumb_width));
    std::vector<pixel> pixel_row(static_cast<size_t>(thumb_width));
    read_sample_rows(in, image, [&](const unsigned char* samples) {
        if (!scale_row(scaler, samples)) return;
        const unsigned char* done = scaler.finished.data();
        if (image.channels == 1) {
            std::copy(done, done + gray_row.size(), gray_row.begin());
            png_write_gray_row(png, gray_row.data());
            return;
        }
        for (size_t i = 0; i < pixel_row.size(); ++i)
            pixel_row[i] = {done[3 * i], done[3 * i + 1], done[3 * i + 2]};
        png_write_pixel_row(png, pixel_row.data());
    });
    png_write_end(png);
    pm_flush(out);
    if (in.missing > 0) report_ended_early(in);
}
