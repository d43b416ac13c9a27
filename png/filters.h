// PNG's row filters: each byte of a row is stored as its difference from a prediction made
// of the byte one pixel to the left, the byte above, and the byte above that one.
#pragma once

#include <cstddef>

// One filter for every row, or (adaptive) for each row the one whose bytes sum smallest as
// signed differences, the usual heuristic, which libpng uses too.
enum class png_filter { none = 0, sub = 1, up = 2, average = 3, paeth = 4, adaptive = 5 };

// Fills out[1..count] with the row filtered; out[0] is the filter's number (for adaptive,
// the one chosen). above is the row above (zeros above the first row); step the bytes of
// one pixel, at least 1.
void png_filter_row(png_filter filter, const unsigned char* row, const unsigned char* above,
                    size_t count, size_t step, unsigned char* out);

// The inverse: row[0..count) holds a filtered row of filter number type, becomes the row.
// False for a type beyond 4.
bool png_unfilter_row(unsigned type, unsigned char* row, const unsigned char* above, size_t count,
                      size_t step);
