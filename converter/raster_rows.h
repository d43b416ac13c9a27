// The four raster row layouts. Each reader fills elements 0 to width - 1 of the row and
// consumes the row's bytes, alignment bytes included; a width of 0 or less reads nothing.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/row.h"
#include "row_kernels.h"

void read_gray_row(pm_input& in, int width, gray* row);
void read_rgb_row(pm_input& in, int width, pixel* row);
void read_mapped_row(pm_input& in, int width, pixel* row, const pixel colormap[256]);
void read_bit_row(pm_input& in, int width, bit* row);

// The same rows read straight into the bytes of a raw PNM row, as the row writers would write
// them from the elements: 3 x width bytes for a 24-bit or mapped row, (width + 7) / 8 for a
// 1-bit one. One pass over a row instead of two, with no element row between.
void read_rgb_row_bytes(pm_input& in, int width, unsigned char* bytes);
// map: the colormap as pack_colormap gives it.
void read_mapped_row_bytes(pm_input& in, int width, unsigned char* bytes,
                           const colormap_bytes& map);
void read_bit_row_bytes(pm_input& in, int width, unsigned char* bytes);
// A colormap read from a file (samples of one byte) as packed entries.
void pack_colormap(const pixel colormap[256], colormap_bytes& map);

// Bytes one row of each layout takes in the file.
size_t byte_row_size(int width); // gray and mapped
size_t rgb_row_size(int width);
size_t bit_row_size(int width);
