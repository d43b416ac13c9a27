/*
 * Takes one stored row at a time from the input and turns it into pixels, or into the bytes of a
 * raw output row. The size functions count the alignment bytes, which each read takes but leaves
 * out of the conversion, so that the next read starts on the next row.
 */
#include "raster_rows.h"

#include "row_kernels.h"

namespace {

// Every row, and every plane row of a 24-bit image, takes an even number of bytes.
constexpr size_t even(size_t bytes) {
    return bytes + (bytes & 1);
}

// A header's width is signed; zero or a negative one counts as no columns, so it can't turn into a
// huge size_t.
size_t columns(int width) {
    return width > 0 ? static_cast<size_t>(width) : 0;
}

} // namespace

size_t byte_row_size(int width) {
    return even(columns(width));
}
// Each plane is padded by itself: width 5 gives 3 x 6 = 18 bytes, not 16.
size_t rgb_row_size(int width) {
    return 3 * even(columns(width));
}
// Width 17 needs 3 bytes, stored as 4.
size_t bit_row_size(int width) {
    return even((columns(width) + 7) / 8);
}

void read_gray_row(pm_input& in, int width, gray* row) {
    if (width <= 0) return;
    widen_bytes(pm_take(in, byte_row_size(width)), row, columns(width));
}

void read_rgb_row(pm_input& in, int width, pixel* row) {
    if (width <= 0) return;
    size_t plane = even(columns(width));
    const unsigned char* red = pm_take(in, 3 * plane);
    const unsigned char* green = red + plane;
    const unsigned char* blue = green + plane;
    interleave_planes(red, green, blue, &row->r, columns(width));
}

void read_mapped_row(pm_input& in, int width, pixel* row, const pixel colormap[256]) {
    if (width <= 0) return;
    map_indices(pm_take(in, byte_row_size(width)), colormap, row, columns(width));
}

void read_bit_row(pm_input& in, int width, bit* row) {
    if (width <= 0) return;
    unpack_bits(pm_take(in, bit_row_size(width)), row, columns(width));
}

void read_rgb_row_bytes(pm_input& in, int width, unsigned char* bytes) {
    if (width <= 0) return;
    size_t plane = even(columns(width));
    const unsigned char* red = pm_take(in, 3 * plane);
    interleave_plane_bytes(red, red + plane, red + 2 * plane, bytes, columns(width));
}

void read_mapped_row_bytes(pm_input& in, int width, unsigned char* bytes,
                           const colormap_bytes& map) {
    if (width <= 0) return;
    map_index_bytes(pm_take(in, byte_row_size(width)), map, bytes, columns(width));
}

// A set bit is white in the raster but black in a PBM, so the bits are flipped.
void read_bit_row_bytes(pm_input& in, int width, unsigned char* bytes) {
    if (width <= 0) return;
    invert_bits(pm_take(in, bit_row_size(width)), bytes, columns(width));
}

void pack_colormap(const pixel colormap[256], colormap_bytes& map) {
    for (size_t i = 0; i < 256; ++i) {
        uint32_t r = colormap[i].r & 0xFFu, g = colormap[i].g & 0xFFu, b = colormap[i].b & 0xFFu;
        // Red goes lowest: (1, 2, 3) packs to 0x030201.
        map.packed[i] = r | g << 8 | b << 16;
        map.planes[0][i] = static_cast<unsigned char>(r);
        map.planes[1][i] = static_cast<unsigned char>(g);
        map.planes[2][i] = static_cast<unsigned char>(b);
    }
}
