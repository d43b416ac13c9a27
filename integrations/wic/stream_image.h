// An Interleaf image read through a COM stream, for the Windows codec and thumbnail provider,
// decoded through libileaf's public API: the header once (checked against the stream's
// size), then the rows asked for, read where they lie (the raster is uncompressed, so row y
// starts at a fixed offset) in blocks. The image is never held whole. One stream has one
// position: reads take the image's lock, so one image may be read from several threads, and
// many images at once.
#pragma once

#include "ileaf.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <objidl.h>
#include <vector>
#include <windows.h>

struct stream_image {
    IStream* stream = nullptr; // a reference of ours
    ileaf_info info = {};
    uint64_t raster_offset = 0, row_bytes = 0;
    std::vector<unsigned char> header; // the file's bytes before its raster
    uint8_t colormap[768] = {};
    std::mutex lock;

    stream_image() = default;
    stream_image(const stream_image&) = delete;
    stream_image& operator=(const stream_image&) = delete;
    ~stream_image();
};

// Reads the header from the stream's start: S_OK; WINCODEC_ERR_UNKNOWNIMAGEFORMAT when the
// stream doesn't start with either Interleaf magic number (a disk image named .img);
// WINCODEC_ERR_BADHEADER for an Interleaf image the library refuses (compressed, a depth
// without output, no pixels, far too little of it there); the stream's own error when it
// can't be read.
HRESULT open_stream_image(IStream* stream, stream_image& image);

// Rows first to first + count - 1, each handed to each_row (its number and its bytes): as the
// file packs them (ileaf_set_raw_rows), or as samples. A row the stream ends within reads as
// the program reads it: the missing bytes as 255.
HRESULT read_stream_rows(stream_image& image, int first, int count, bool packed,
                         const std::function<void(int y, const unsigned char* row)>& each_row);

// The whole image at width x height (area-averaged), row by row as samples, read from the
// stream's start.
HRESULT read_stream_scaled(stream_image& image, uint32_t width, uint32_t height,
                           const std::function<void(int y, const unsigned char* row)>& each_row);
