// An Interleaf image as rows of 8-bit samples, for what is not a PNM: libileaf's decoder, and
// through it thumbnails and the image loaders of host programs. Gray for a 1-bit image (black
// 0, white 255) and an 8-bit gray one, RGB for a colormap image and a 24-bit one; the bytes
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

// One row at a time, for decoders that hand rows out as they are asked for: storage for one
// row of the layout's elements, then each row into width x channels samples.
pm_row allocate_sample_row(const sample_image& image);
void read_sample_row(pm_input& in, const sample_image& image, void* elements,
                     unsigned char* samples);

// The bytes one row of an image takes in the file, alignment included (row y starts at
// raster_offset + y x file_row_bytes), and the bytes its whole raster takes.
size_t file_row_bytes(output_kind kind, int width);
uint64_t raster_bytes(output_kind kind, int width, int height);
