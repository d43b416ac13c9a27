// How hard the PNG writer works for a small file: the candidates it tries on each block of
// rows and the compressor's settings, for each effort the user may ask for.
#pragma once

#include "filters.h"

#include <cstddef>
#include <memory>
#include <optional>

// What an Interleaf layout becomes: a 1-bit image 1-bit gray (black where the PBM has 1),
// 8-bit gray 8-bit gray, a mapped image an 8-bit palette image whose palette is the
// colormap, 24-bit 8-bit RGB.
enum class png_layout { gray_bits, gray_bytes, palette, rgb };

// --png-effort: fast, normal (the default) or best; the pixels are the same at each.
enum class png_effort { fast, normal, best };

// zlib's strategies: normal matching, matches kept for filtered data, runs of one byte only
// (fast, and best on filtered photographs, whose few repeats are runs).
enum class png_strategy { normal = 0, filtered = 1, rle = 3 };

// zlib's matcher settings (deflateTune): a match this long is good enough to search less,
// to skip the lazy search, to stop searching; and how many earlier places are looked at.
// All 0: the level's own.
struct png_matcher {
    int good, lazy, nice, chain;
};

struct z_stream_s; // zlib's

// Sets zlib's matcher to m, or leaves the level's own when m is all 0. zlib resets it when
// the level or strategy changes: set it again after.
void png_tune(z_stream_s& z, const png_matcher& m);

struct png_plan {
    unsigned filters;        // candidates: bit 1 << png_filter for each
    unsigned photo_filters;  // candidates on photograph-like blocks
    png_filter noise_filter; // the filter that tells those, with runs
    unsigned strategies;     // candidates: bit 1 << png_strategy for each
    int level;               // zlib's 0 (none) to 9 (smallest)
    png_matcher matcher;     // of the image's compressor
    png_matcher packed;      // of the image's compressor for 1, 2 and 4-bit rows, if set
    png_matcher trial;       // of the trials that choose among the candidates
    size_t block_bytes;      // rows are chosen for in blocks of about this many bytes
    unsigned sample_percent; // of each block's rows, the first this many percent are tried
    unsigned noise_percent;  // a block that runs leave larger than this is photograph-like
    bool fair_trials;        // the trials' matcher is the image's own: all sizes compare
    // The image's first compressed bytes are one stream, block after block, up to this many
    // for each block of the image, and at least one_stream_floor (at most 8 MiB); the blocks
    // after them are deflated on their own, on several threads (png/block_deflate.h).
    size_t one_stream_per_block;
    size_t one_stream_floor;
};

// The plan the program writes a layout with at an effort.
png_plan png_plan_for(png_layout layout, png_effort effort);
// One filter and one strategy, nothing tried: for the tests and the settings benchmark.
png_plan png_single_plan(int level, png_filter filter, png_strategy strategy);

// Whether the plan has more than one candidate, so that blocks are tried.
bool png_plan_tries(const png_plan& plan);

// The rows of one block, raw (no filter-type bytes), one after the other.
struct png_block {
    const unsigned char* rows;
    const unsigned char* above; // the row above the first: zeros for the image's first row
    size_t count;               // rows
    size_t row_bytes;
    size_t step; // bytes of one pixel, at least 1: what the filters step by
};

struct png_trials; // zlib's state for the trial compressions

struct png_trials_deleter {
    void operator()(png_trials* trials) const;
};
using png_trials_ptr = std::unique_ptr<png_trials, png_trials_deleter>;

// The trial compressor of a plan (none for a plan without choices); pm_error if zlib can't
// have its memory.
png_trials_ptr png_start_trials(const png_plan& plan);

struct png_choice {
    png_filter filter;
    png_strategy strategy;
};

// Tries the candidates on a sample of the block's rows, filtered into scratch (at least
// png_scratch_rows rows of row_bytes + 1 bytes), and returns the one that compresses
// smallest.
png_choice png_choose(png_trials* trials, const png_plan& plan, const png_block& block,
                      unsigned char* scratch);

// The rows png_choose filters at most, for a block of block_rows rows.
size_t png_scratch_rows(const png_plan& plan, size_t block_rows);
