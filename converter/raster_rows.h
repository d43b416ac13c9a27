// The four raster row layouts. Each reader fills elements 0 to width - 1 of the row and
// consumes the row's bytes, alignment bytes included; a width of 0 or less reads nothing.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/row.h"

void read_gray_row(pm_input& in, int width, gray* row);
void read_rgb_row(pm_input& in, int width, pixel* row);
void read_mapped_row(pm_input& in, int width, pixel* row, const pixel colormap[256]);
void read_bit_row(pm_input& in, int width, bit* row);

// Bytes one row of each layout takes in the file.
size_t byte_row_size(int width); // gray and mapped
size_t rgb_row_size(int width);
size_t bit_row_size(int width);
