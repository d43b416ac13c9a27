// PNG output, beside the PBM/PGM/PPM writers and fed the same rows, so that the images open in
// every browser and desktop viewer and take a fraction of the space.
//
//   signature  89 50 4E 47 0D 0A 1A 0A
//   IHDR       width, height (4 bytes each, big-endian), bit depth, color type, compression 0,
//              filter method 0, interlace 0
//   PLTE       palette images only: 3 bytes (red, green, blue) an entry
//   IDAT...    the zlib stream of the filtered rows; one chunk each time the compressor fills
//              its output block, so the image is never held whole
//   IEND
// Every chunk is length (4 bytes, big-endian), type, data, then the CRC-32 of type and data.
// Each row of the zlib stream is a filter-type byte and the row's bytes, filtered against the
// row above (PNG's filters 0 to 4).
//
// Deflate and CRC-32 come from zlib; only the chunk framing and the filters are ours.
#pragma once

#include "../portable_map/output.h"
#include "../portable_map/row.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What an Interleaf layout becomes: a 1-bit image 1-bit gray (black where the PBM has 1),
// 8-bit gray 8-bit gray, a mapped image an 8-bit palette image whose palette is the
// colormap, 24-bit 8-bit RGB.
enum class png_layout { gray_bits, gray_bytes, palette, rgb };

// How rows are filtered: one filter for every row, or for each row the one whose bytes sum
// smallest as signed differences (the usual heuristic, which libpng uses too).
enum class png_filter { none = 0, sub = 1, up = 2, average = 3, paeth = 4, adaptive = 5 };

// zlib's strategies: normal matching, matches kept for filtered data, runs of one byte only
// (fast, and best on filtered photographs, whose few repeats are runs).
enum class png_strategy { normal = 0, filtered = 1, rle = 3 };

struct png_settings {
    int level; // zlib's 0 (none) to 9 (smallest)
    png_filter filter;
    png_strategy strategy;
};

// The settings the program writes each layout with; bench/png_settings_bench.cpp measured
// them (see png_writer.cpp).
png_settings png_default_settings(png_layout layout);
// Set only by that benchmark, to measure other settings: then the driver writes with these.
extern std::optional<png_settings> png_settings_override;

struct png_stream; // zlib's state, the rows, the IDAT block

struct png_writer {
    pm_output* out = nullptr;
    png_layout layout = png_layout::gray_bytes;
    png_settings settings{};
    size_t width = 0;
    size_t row_bytes = 0;   // bytes of one row, without the filter-type byte
    size_t pixel_bytes = 1; // bytes of one pixel, at least 1: what the filters step by
    std::vector<unsigned char> row, previous, filtered, best;
    std::unique_ptr<png_stream> stream;

    png_writer();
    ~png_writer();
};

// Writes the signature, IHDR and (palette) PLTE, and makes the writer ready for height
// rows. A PNG has at least one row and one column: a smaller image is refused (pm_error).
void png_write_init(png_writer& png, pm_output& out, int width, int height, png_layout layout,
                    const pixel* palette, png_settings settings);

// A tEXt chunk (keyword, Latin-1 text); between png_write_init and the first row, so that the
// IDAT chunks stay together.
void png_write_text(png_writer& png, const char* keyword, const std::string& text);

// One row, of the writer's layout: gray samples (8-bit gray, or palette indices), pixels
// (RGB) or bits (1 is black).
void png_write_gray_row(png_writer& png, const gray* row);
void png_write_pixel_row(png_writer& png, const pixel* row);
void png_write_bit_row(png_writer& png, const bit* row);

// Ends the zlib stream and writes the last IDAT and IEND.
void png_write_end(png_writer& png);

// The CRC-32 of PNG chunks (zlib's), for the tests.
uint32_t png_crc(const unsigned char* bytes, size_t count, uint32_t crc = 0);
