#include "plain_text.h"
#include "writers.h"

#include <algorithm>

void ppm_writeppminit(pm_output& out, int cols, int rows, gray maxval, int forceplain) {
    pnm_check_size(cols, rows);
    pnm_check_maxval(maxval);
    bool plain = pnm_plain(forceplain);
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
    size_t count = static_cast<size_t>(cols);
    size_t done = 0;
    while (done < count) {
        size_t available;
        unsigned char* space = pm_output_space(out, 3, &available);
        size_t step = std::min(count - done, available / 3);
        const pixel* from = row + done;
        for (size_t i = 0; i < step; ++i) {
            space[3 * i] = static_cast<unsigned char>(from[i].r);
            space[3 * i + 1] = static_cast<unsigned char>(from[i].g);
            space[3 * i + 2] = static_cast<unsigned char>(from[i].b);
        }
        pm_output_commit(out, 3 * step);
        done += step;
    }
}
