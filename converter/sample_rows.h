// An Interleaf image as rows of 8-bit samples, for what is not a PNM: thumbnails and the
// image loaders of host programs (the gdk-pixbuf loader, the Windows codec). Gray for a 1-bit image
// (black 0, white 255) and an 8-bit gray one, RGB for a colormap image and a 24-bit one; the bytes
// past the end of a truncated input read as 255, as in the conversion.
//
// Reentrant: all that an image needs is in its sample_image and its pm_input, so two images
// can be decoded at once on two threads.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/row.h"
#include "ileaf_header.h"
#include "image_kind.h"

#include <cstdint>
#include <functional>

struct sample_image {
    int width = 0, height = 0, depth = 0, color_count = 0;
    int channels = 1; // 1: gray, 3: RGB
    output_kind kind = output_kind::none;
    pixel colormap[ileaf_colormap_entries] = {};
    uint64_t raster_offset = 0; // where the first row starts in the file
};

// Reads the header; fatal (pm_error) as the conversion is, for a depth without output and
// for a negative size too.
void read_sample_header(pm_input& in, sample_image& image);

// Reads every row and hands it to each_row as width x channels samples. An input that ended
// early is padded, and in.missing tells: the caller reports it (report_ended_early) once its
// output is whole.
void read_sample_rows(pm_input& in, const sample_image& image,
                      const std::function<void(const unsigned char* samples)>& each_row);

// One row at a time, for decoders that hand rows out as they are asked for: storage for one
// row of the layout's elements, then each row into width x channels samples.
pm_row allocate_sample_row(const sample_image& image);
void read_sample_row(pm_input& in, const sample_image& image, void* elements,
                     unsigned char* samples);

// The bytes the whole raster takes in the file.
uint64_t raster_bytes(const sample_image& image);

// For hosts that read the rows they want where they lie (the Windows codec seeks to them): the
// bytes one row takes in the file, alignment included. Row y starts at raster_offset +
// y x sample_row_bytes.
size_t sample_row_bytes(const sample_image& image);
size_t file_row_bytes(output_kind kind, int width);

// Like read_sample_rows, each row in the layout's own packing instead, bytes past the end of
// the input read as 255:
//   1-bit  (width + 7) / 8 bytes (and the row's alignment byte), the most significant bit
//          first, 1 for white;
//   8-bit  width bytes: gray levels, or colormap indices for a colormap image;
//   24-bit width x 3 bytes, red, green, blue.
void read_packed_rows(pm_input& in, const sample_image& image,
                      const std::function<void(const unsigned char* packed)>& each_row);
