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
// row above (PNG's filters 0 to 4). Rows are gathered in blocks of a fixed size; for each
// block, the plan's candidate filters and strategies are tried (png/choice) and the smallest
// is written, so memory stays flat whatever the image's size. Blocks are deflated on their
// own, on several threads where asked (png/block_deflate), into the same bytes however many.
//
// Deflate and CRC-32 come from zlib; only the chunk framing and the filters are ours.
#pragma once

#include "choice.h"

#include "../portable_map/output.h"
#include "../portable_map/row.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct png_stream; // zlib's state, the rows, the IDAT block

struct png_writer {
    pm_output* out = nullptr;
    png_layout layout = png_layout::gray_bytes;
    png_plan plan{};       // the plan rows are compressed with now
    png_plan final_plan{}; // the plan asked for
    size_t width = 0, height = 0;
    int bit_depth = 8;
    std::vector<unsigned char> palette; // 3 bytes an entry
    size_t row_bytes = 0;               // bytes of one row, without the filter-type byte
    size_t pixel_bytes = 1;             // bytes of one pixel, at least 1: what the filters step by
    int threads = 1;                    // that compress blocks at once; set before png_write_init
    size_t block_rows = 0, rows_held = 0;
    size_t rows_done = 0;                 // handed to the compressor
    unsigned char* block_start = nullptr; // of the block being gathered
    std::unique_ptr<png_stream> stream;
    // A palette image's head waits until its compressed rows are known to be small or not:
    // a small one is written again with only the colors it uses, in fewer bits if they fit.
    bool holding = false;
    std::string held;               // its compressed rows so far
    bool used[256]{};               // the indices its rows use
    std::vector<std::string> texts; // tEXt chunks' data, written after the head

    png_writer();
    ~png_writer();
};

// Writes the signature, IHDR and (palette) PLTE, and makes the writer ready for height
// rows; a palette image's head waits (see holding). A PNG has at least one row and one column: a
// smaller image is refused (pm_error).
void png_write_init(png_writer& png, pm_output& out, int width, int height, png_layout layout,
                    const pixel* palette, const png_plan& plan);

// A tEXt chunk (keyword, Latin-1 text); between png_write_init and the first row, so that the
// IDAT chunks stay together.
void png_write_text(png_writer& png, const char* keyword, const std::string& text);

// One row, of the writer's layout: gray samples (8-bit gray, or palette indices), pixels
// (RGB) or bits (1 is black).
void png_write_gray_row(png_writer& png, const gray* row);
void png_write_pixel_row(png_writer& png, const pixel* row);
void png_write_bit_row(png_writer& png, const bit* row);

// Ends the zlib stream and writes the last IDAT and IEND; a small palette image is
// written here whole.
void png_write_end(png_writer& png);

// The CRC-32 of PNG chunks (zlib's), for the tests.
uint32_t png_crc(const unsigned char* bytes, size_t count, uint32_t crc = 0);
