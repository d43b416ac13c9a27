/*
 * Writes a pixmap's header, then its rows, as decimal text or bytes, three samples to a pixel in
 * the order r, g, b. Both calls need the same forceplain.
 */
#include "plain_text.h"
#include "raw_samples.h"
#include "writers.h"

void ppm_writeppminit(pm_output& out, int cols, int rows, gray maxval, int forceplain) {
    pnm_check_size(cols, rows);
    pnm_check_maxval(maxval);
    bool plain = pnm_plain(forceplain);
    // The raw size, in 64 bits: 40000 x 40000 pixels take 4,800,000,000 bytes.
    uint64_t bytes = 3 * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    pnm_write_header(out, plain ? "P3" : "P6", cols, rows, maxval, bytes);
}

void ppm_writeppmrow(pm_output& out, const pixel* row, int cols, gray, int forceplain) {
    if (cols <= 0) return;
    if (pnm_plain(forceplain)) {
        plain_line line{&out};
        for (int i = 0; i < cols; ++i) {
            plain_number(line, row[i].r);
            plain_number(line, row[i].g);
            plain_number(line, row[i].b);
        }
        plain_end_row(line);
        return;
    }
    // The raw path reads the row as 3 x cols consecutive samples from the first r, so padding in
    // pixel would shift them.
    static_assert(sizeof(pixel) == 3 * sizeof(uint32_t), "a pixel row is a row of samples");
    pnm_write_byte_samples(out, &row->r, 3 * static_cast<size_t>(cols));
}
