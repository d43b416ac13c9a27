/*
 * Writes a graymap's header, then its rows, as decimal text or one byte per sample. Both calls
 * need the same forceplain, or the rows won't match the magic.
 */
#include "plain_text.h"
#include "raw_samples.h"
#include "writers.h"

void pgm_writepgminit(pm_output& out, int cols, int rows, gray maxval, int forceplain) {
    pnm_check_size(cols, rows);
    pnm_check_maxval(maxval);
    bool plain = pnm_plain(forceplain);
    // Widened before multiplying: 70000 x 70000 would overflow an int.
    uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    pnm_write_header(out, plain ? "P2" : "P5", cols, rows, maxval, bytes);
}

void pgm_writepgmrow(pm_output& out, const gray* row, int cols, gray, int forceplain) {
    if (cols <= 0) return;
    if (pnm_plain(forceplain)) {
        plain_line line{&out};
        for (int i = 0; i < cols; ++i) plain_number(line, row[i]);
        plain_end_row(line);
        return;
    }
    pnm_write_byte_samples(out, row, static_cast<size_t>(cols));
}
