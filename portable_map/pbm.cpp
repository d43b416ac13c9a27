#include "plain_text.h"
#include "writers.h"

#include <bit>
#include <cstring>

namespace {

// Eight elements (each 0 or 1) into one byte, the first element in the top bit. On a
// little-endian machine one multiplication gathers the eight low bits into the top byte.
inline unsigned char pack_eight(const bit* elements) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t word;
        std::memcpy(&word, elements, 8);
        return static_cast<unsigned char>(((word & 0x0101010101010101u) * 0x8040201008040201u) >>
                                          56);
    } else {
        unsigned value = 0;
        for (int i = 0; i < 8; ++i) value = value << 1 | (elements[i] & 1u);
        return static_cast<unsigned char>(value);
    }
}

void write_raw_row(pm_output& out, const bit* row, int cols) {
    size_t full = static_cast<size_t>(cols) / 8;
    size_t rest = static_cast<size_t>(cols) % 8;
    size_t done = 0;
    while (done < full) {
        size_t available;
        unsigned char* space = pm_output_space(out, 1, &available);
        size_t step = std::min(full - done, available);
        for (size_t i = 0; i < step; ++i) space[i] = pack_eight(row + 8 * (done + i));
        pm_output_commit(out, step);
        done += step;
    }
    if (rest > 0) {
        unsigned value = 0;
        for (size_t i = 0; i < rest; ++i) value |= (row[8 * full + i] & 1u) << (7 - i);
        unsigned char last = static_cast<unsigned char>(value);
        pm_output_bytes(out, &last, 1);
    }
}

} // namespace

void pbm_writepbminit(pm_output& out, int cols, int rows, int forceplain) {
    pnm_check_size(cols, rows);
    bool plain = pnm_plain(forceplain);
    uint64_t bytes = static_cast<uint64_t>(rows) * ((static_cast<uint64_t>(cols) + 7) / 8);
    pnm_write_header(out, plain ? "P1" : "P4", cols, rows, 0, bytes);
}

void pbm_writepbmrow(pm_output& out, const bit* row, int cols, int forceplain) {
    if (cols <= 0) return;
    if (!pnm_plain(forceplain)) {
        write_raw_row(out, row, cols);
        return;
    }
    plain_line line{&out};
    for (int i = 0; i < cols; ++i) plain_digit(line, (row[i] & 1u) != 0);
    plain_end_row(line);
}
