/*
 * Writes a bitmap's header, then its rows one call at a time. Each call works out plain or raw
 * anew, so both need the same forceplain.
 */
#include "plain_text.h"
#include "raw_samples.h"
#include "writers.h"

void pbm_writepbminit(pm_output& out, int cols, int rows, int forceplain) {
    pnm_check_size(cols, rows);
    bool plain = pnm_plain(forceplain);
    // A row fills whole bytes: 10 columns take 17 / 8 = 2.
    uint64_t bytes = static_cast<uint64_t>(rows) * ((static_cast<uint64_t>(cols) + 7) / 8);
    pnm_write_header(out, plain ? "P1" : "P4", cols, rows, 0, bytes);
}

void pbm_writepbmrow(pm_output& out, const bit* row, int cols, int forceplain) {
    if (cols <= 0) return;
    if (!pnm_plain(forceplain)) {
        pnm_write_packed_bits(out, row, static_cast<size_t>(cols));
        return;
    }
    plain_line line{&out};
    for (int i = 0; i < cols; ++i) plain_digit(line, (row[i] & 1u) != 0);
    plain_end_row(line);
}
