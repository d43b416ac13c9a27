// The zlib stream of a PNG's rows, made block by block so that blocks can be compressed on
// several threads at once. Each block gets its own filter and strategy (png/choice).
//
// The first blocks are one stream, compressed on the caller's thread, until it has given
// one_stream bytes: an image whose output is small is what one zlib stream makes of it, with
// none of the few dozen bytes each block deflated on its own costs. From there each block is
// deflated on its own, primed with the last 32 KiB of the block before it, as pigz does: what
// a match could reach in one long stream, it reaches here too. Every block but the last ends
// on a byte boundary (a sync flush), so the blocks' bytes follow each other as they are; the
// zlib header goes first and the Adler-32 of all the filtered rows last.
//
// The stream's bytes depend on the rows and the plans only, never on the number of threads.
// Memory: a few blocks' rows, filtered rows and output for each thread.
#pragma once

#include "choice.h"

#include <cstddef>
#include <functional>
#include <memory>

struct png_block_deflate; // the blocks on their way, the threads and their compressors

struct png_block_deflate_deleter {
    void operator()(png_block_deflate* deflate) const;
};
using png_block_deflate_ptr = std::unique_ptr<png_block_deflate, png_block_deflate_deleter>;

// The stream's bytes, in order, always on the thread that hands the blocks over.
using png_stream_sink = std::function<void(const unsigned char* bytes, size_t count)>;

// For rows of row_bytes (pixel_bytes a pixel, at least 1), at most block_rows in a block,
// compressed at zlib's level (the same for every block), on up to threads threads (1: all on
// the caller's), one stream up to one_stream bytes of output. pm_error when memory is short.
png_block_deflate_ptr png_start_block_deflate(size_t row_bytes, size_t pixel_bytes,
                                              size_t block_rows, int level, int threads,
                                              size_t one_stream, png_stream_sink sink);

// Where the next block's rows go: block_rows x row_bytes bytes.
unsigned char* png_block_rows(png_block_deflate& deflate);

// Hands over the block of count rows now at png_block_rows, to be written with plan; last:
// the image's last block, after which the stream ends. at_once: compressed, and its bytes
// given to the sink, before this returns (a caller that must see them to choose the next
// plan). A failure on another thread is raised here or at the next call.
void png_deflate_block(png_block_deflate& deflate, size_t count, const png_plan& plan, bool last,
                       bool at_once);

// Waits for every block handed over and gives the rest of the stream to the sink.
void png_end_block_deflate(png_block_deflate& deflate);
