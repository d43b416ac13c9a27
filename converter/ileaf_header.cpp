// Interleaf raster image, as this reader understands it.
//
// Header. Offsets in bytes; two- and four-byte fields are in the file's byte order, two-byte
// fields are signed 16-bit values.
//
//   offset size field
//   0      4    magic        89 4F 50 53: big-endian file; 53 50 4F 89: little-endian file;
//                            anything else: warned about, then read as little-endian
//   4      2    version      with the depth, chooses the tail
//   6      12   (unused)
//   18     2    width        pixels per row
//   20     2    height       rows
//   22     2    depth        bits per pixel: 1, 8 or 24 are converted
//   24     1    compression  0: plain raster; anything else, or no byte at all, is refused
//
//   short tail (depth 1 or 8, and version <= 3):
//   25     1    (unused)     raster at 26, no colormap
//
//   long tail (every other case):
//   25     4    marker       29 00 00 00 (in the file's byte order) announces a colormap
//   29     2    size         with the marker: colormap size; 1 to 256 means 768 colormap
//                            bytes follow at 31 (256 reds, 256 greens, 256 blues; all 256
//                            entries are always stored), raster at 799; 0 or less: no
//                            colormap, raster at 31; above 256: refused.
//                            Without the marker: unused, raster at 31.
//
// Raster. Rows follow one another top to bottom; every row (and in 24-bit images every
// plane row) takes an even number of bytes: an odd count is followed by one alignment byte.
//
//   layout     chosen for          bytes of one row                  pixel
//   8-bit gray depth 8, no colormap W (+1 if W odd)                  gray = byte
//   24-bit     depth 24            W red, W green, W blue, each      (red, green, blue) of
//                                  (+1 if W odd)                     the same column
//   mapped     depth 8, colormap   W (+1 if W odd)                   colormap[byte]; every
//                                                                    index 0..255 is valid
//   1-bit      depth 1             ceil(W/8) (+1 if that is odd)     most significant bit
//                                                                    first; set = white
//
// A byte read past the end of the input counts as 255 (so eight white pixels in a 1-bit
// row); the driver reports such a file as ended early once the image is complete.
#include "ileaf_header.h"

#include "../portable_map/report.h"

#include <cstdint>
#include <cstring>

// One flag a thread: two images read at once on two threads (an image loader in a host
// program) each have their own.
thread_local bool big_endian_file = false;

namespace {

constexpr unsigned char big_endian_magic[4] = {0x89, 0x4F, 0x50, 0x53};
constexpr unsigned char little_endian_magic[4] = {0x53, 0x50, 0x4F, 0x89};
constexpr int32_t colormap_marker = 0x29000000;
// The colormap always stores 256 entries, one byte per sample, plane by plane.
constexpr size_t colormap_bytes = 3 * ileaf_colormap_entries;

int read_short(pm_input& in) {
    unsigned char b[2];
    if (pm_read(in, b, 2) != 2) pm_error("Read failure. short file?");
    unsigned first = big_endian_file ? b[0] : b[1], second = big_endian_file ? b[1] : b[0];
    auto value = static_cast<uint16_t>(first << 8 | second);
    return static_cast<int16_t>(value);
}

int32_t read_long(pm_input& in) {
    unsigned char b[4];
    if (pm_read(in, b, 4) != 4) pm_error("Read failure. short file?");
    uint32_t value =
        big_endian_file
            ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
            : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
    return static_cast<int32_t>(value);
}

void read_magic(pm_input& in) {
    unsigned char magic[4];
    size_t got = pm_read(in, magic, 4);
    big_endian_file = false;
    if (got == 4 && is_ileaf_magic(magic, &big_endian_file)) return;
    pm_message("Warning: bad magic number, trying anyway...");
}

void read_colormap(pm_input& in, pixel colormap[ileaf_colormap_entries]) {
    const unsigned char* planes = pm_take(in, colormap_bytes);
    for (int i = 0; i < ileaf_colormap_entries; ++i) {
        colormap[i].r = planes[i];
        colormap[i].g = planes[ileaf_colormap_entries + i];
        colormap[i].b = planes[2 * ileaf_colormap_entries + i];
    }
}

} // namespace

bool is_ileaf_magic(const unsigned char bytes[4], bool* big_endian) {
    bool big = std::memcmp(bytes, big_endian_magic, 4) == 0;
    if (!big && std::memcmp(bytes, little_endian_magic, 4) != 0) return false;
    *big_endian = big;
    return true;
}

void read_ileaf_header(pm_input& in, int* width, int* height, int* depth, int* color_count,
                       pixel colormap[ileaf_colormap_entries]) {
    // The fixed fields in one read, not one a field (the input reads only what is asked for
    // until the image's length is known).
    const unsigned char* ahead;
    pm_peek(in, ileaf_shortest_header, &ahead);
    read_magic(in);
    int version = read_short(in);
    unsigned char unused[12];
    if (pm_read(in, unused, sizeof unused) != sizeof unused) pm_error("bad header, short file?");
    *width = read_short(in);
    *height = read_short(in);
    *depth = read_short(in);
    *color_count = 0;

    // A missing byte reads as -1, whose low bits are not zero.
    if ((pm_getc(in) & 0xFF) != 0) pm_error("Can't do compressed images.");

    if ((*depth == 1 || *depth == 8) && version <= 3) {
        pm_take(in, 1);
        return;
    }
    if (read_long(in) != colormap_marker) {
        read_short(in);
        return;
    }
    int size = read_short(in);
    if (size <= 0) return;
    if (size > ileaf_colormap_entries) pm_error("Can't have > 256 colors in colormap.");
    *color_count = size;
    read_colormap(in, colormap);
}

ileaf_header_facts peek_ileaf_header(pm_input& in) {
    ileaf_header_facts facts;
    const unsigned char* bytes;
    size_t have = pm_peek(in, ileaf_longest_header, &bytes);
    facts.magic = have >= 4 && is_ileaf_magic(bytes, &facts.big_endian);
    pm_input_ptr copy = pm_open_memory(bytes, have, in.name.c_str());
    bool was_big_endian = big_endian_file;
    bool was_silent = pm_silence_messages(true);
    static thread_local pixel colormap[ileaf_colormap_entries];
    try {
        read_ileaf_header(*copy, &facts.width, &facts.height, &facts.depth, &facts.color_count,
                          colormap);
        facts.read = true;
        facts.whole = copy->missing == 0;
    } catch (const pm_exit&) {
        facts.read = false;
    }
    // The fields before the compression byte are read before anything is refused.
    facts.sizes = have >= 24;
    pm_silence_messages(was_silent);
    big_endian_file = was_big_endian;
    return facts;
}
