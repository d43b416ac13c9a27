// The Interleaf raster header: byte order, size, depth, tail and colormap.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/row.h"

// Set from the magic number; every later multi-byte field is read in this order.
extern thread_local bool big_endian_file;

inline constexpr int ileaf_colormap_entries = 256;
// Every header takes 26 bytes at least (the short tail) and 799 at most (the long tail with a
// colormap).
inline constexpr size_t ileaf_shortest_header = 26;
inline constexpr size_t ileaf_longest_header = 799;

// Whether four bytes are either Interleaf magic number; *big_endian says which (untouched
// when neither).
bool is_ileaf_magic(const unsigned char bytes[4], bool* big_endian);

// Reads the header, leaving the input at the first byte of the raster. Fills the colormap
// when the file has one (color count 1 to 256). Fatal header errors go through pm_error
// before anything is written.
void read_ileaf_header(pm_input& in, int* width, int* height, int* depth, int* color_count,
                       pixel colormap[ileaf_colormap_entries]);

// What a header says, for a report or a check made before the conversion.
struct ileaf_header_facts {
    bool magic = false;      // either magic number is there
    bool big_endian = false; // which one
    bool sizes = false;      // width, height and depth are there
    bool read = false;       // no field refused: color_count holds too
    bool whole = false;      // read, and every byte of the header there (the colormap's too)
    int width = 0;
    int height = 0;
    int depth = 0;
    int color_count = 0;
};
// Reads the header from the input's first bytes without taking them and without a warning
// (the conversion that follows gives its warning, once).
ileaf_header_facts peek_ileaf_header(pm_input& in);
