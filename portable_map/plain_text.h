// Shared by the three writers: header checks and the text of the plain forms.
#pragma once

#include "output.h"

#include <cstdint>

// Refuses a negative width or height.
void pnm_check_size(int cols, int rows);
// Refuses a maximum value outside 1 to 255: samples are written as one byte each.
void pnm_check_maxval(uint32_t maxval);

// "<magic>\n<cols> <rows>\n" and, for maxval > 0, "<maxval>\n"; tells the output how many
// bytes the image will take.
void pnm_write_header(pm_output& out, const char* magic, int cols, int rows, uint32_t maxval,
                      uint64_t image_bytes);

bool pnm_plain(int forceplain);

// Plain rows: tokens separated by one space, a line break instead where the line would pass
// 70 characters; PBM digits go without separators, 70 to a line.
struct plain_line {
    pm_output* out;
    int column = 0;
};
void plain_digit(plain_line& line, bool one);
void plain_number(plain_line& line, uint32_t value);
void plain_end_row(plain_line& line);
