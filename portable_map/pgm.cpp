#include "plain_text.h"
#include "writers.h"

#include <algorithm>

void pgm_writepgminit(pm_output& out, int cols, int rows, gray maxval, int forceplain) {
    pnm_check_size(cols, rows);
    pnm_check_maxval(maxval);
    bool plain = pnm_plain(forceplain);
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
    size_t count = static_cast<size_t>(cols);
    size_t done = 0;
    while (done < count) {
        size_t available;
        unsigned char* space = pm_output_space(out, 1, &available);
        size_t step = std::min(count - done, available);
        const gray* from = row + done;
        for (size_t i = 0; i < step; ++i) space[i] = static_cast<unsigned char>(from[i]);
        pm_output_commit(out, step);
        done += step;
    }
}
