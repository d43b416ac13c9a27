// An Interleaf image read through a COM stream, for the Windows codec and thumbnail provider:
// the header once, then the rows asked for, read where they lie (the raster is uncompressed,
// so row y starts at a fixed offset) in blocks, and decoded by the converter's own code. The
// image is never held whole. One stream has one position: reads take the image's lock, so
// one image may be read from several threads, and many images at once.
#pragma once

#include "../../converter/sample_rows.h"

#include <functional>
#include <mutex>
#include <objidl.h>
#include <windows.h>

struct stream_image {
    IStream* stream = nullptr; // a reference of ours
    sample_image image;
    std::mutex lock;

    stream_image() = default;
    stream_image(const stream_image&) = delete;
    stream_image& operator=(const stream_image&) = delete;
    ~stream_image();
};

// Reads the header from the stream's start: S_OK; WINCODEC_ERR_UNKNOWNIMAGEFORMAT when the
// stream doesn't start with either Interleaf magic number (a disk image named .img);
// WINCODEC_ERR_BADHEADER for an Interleaf image the converter refuses (compressed, a depth
// without output, no pixels); the stream's own error when it can't be read.
HRESULT open_stream_image(IStream* stream, stream_image& image);

// Rows first to first + count - 1, each handed to each_row (its number and its bytes): packed
// as read_packed_rows gives them, or as samples (read_sample_rows). A row the stream ends
// within reads as the converter reads it: the missing bytes as 255.
HRESULT read_stream_rows(stream_image& image, int first, int count, bool packed,
                         const std::function<void(int y, const unsigned char* row)>& each_row);
