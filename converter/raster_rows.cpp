#include "raster_rows.h"

#include <array>
#include <cstring>

namespace {

// Every row, and every plane row of a 24-bit image, takes an even number of bytes.
constexpr size_t even(size_t bytes) {
    return bytes + (bytes & 1);
}

size_t columns(int width) {
    return width > 0 ? static_cast<size_t>(width) : 0;
}

// A file byte to its eight pixels: most significant bit first, and a set bit is white (0),
// so each element is the inverted bit.
constexpr std::array<std::array<bit, 8>, 256> make_bit_table() {
    std::array<std::array<bit, 8>, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned i = 0; i < 8; ++i)
            table[byte][i] = static_cast<bit>(((byte >> (7 - i)) & 1u) ^ 1u);
    return table;
}
constexpr auto bit_table = make_bit_table();

} // namespace

size_t byte_row_size(int width) {
    return even(columns(width));
}
size_t rgb_row_size(int width) {
    return 3 * even(columns(width));
}
size_t bit_row_size(int width) {
    return even((columns(width) + 7) / 8);
}

void read_gray_row(pm_input& in, int width, gray* row) {
    if (width <= 0) return;
    const unsigned char* bytes = pm_take(in, byte_row_size(width));
    size_t count = columns(width);
    for (size_t i = 0; i < count; ++i) row[i] = bytes[i];
}

void read_rgb_row(pm_input& in, int width, pixel* row) {
    if (width <= 0) return;
    size_t plane = even(columns(width));
    const unsigned char* red = pm_take(in, 3 * plane);
    const unsigned char* green = red + plane;
    const unsigned char* blue = green + plane;
    size_t count = columns(width);
    for (size_t i = 0; i < count; ++i) row[i] = pixel{red[i], green[i], blue[i]};
}

void read_mapped_row(pm_input& in, int width, pixel* row, const pixel colormap[256]) {
    if (width <= 0) return;
    const unsigned char* indices = pm_take(in, byte_row_size(width));
    size_t count = columns(width);
    for (size_t i = 0; i < count; ++i) row[i] = colormap[indices[i]];
}

void read_bit_row(pm_input& in, int width, bit* row) {
    if (width <= 0) return;
    const unsigned char* bytes = pm_take(in, bit_row_size(width));
    size_t count = columns(width);
    size_t full = count / 8;
    for (size_t k = 0; k < full; ++k) std::memcpy(row + 8 * k, bit_table[bytes[k]].data(), 8);
    if (count % 8 != 0) std::memcpy(row + 8 * full, bit_table[bytes[full]].data(), count % 8);
}
