#include "choice.h"

#include "../portable_map/report.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <zlib.h>

struct png_trials {
    z_stream z{};
    png_strategy strategy = png_strategy::normal;
    png_plan plan{};
    unsigned char sink[4096]; // trial output, counted and dropped
};

void png_trials_deleter::operator()(png_trials* trials) const {
    deflateEnd(&trials->z);
    delete trials;
}

namespace {

constexpr unsigned bit(png_filter filter) {
    return 1u << static_cast<unsigned>(filter);
}
constexpr unsigned bit(png_strategy strategy) {
    return 1u << static_cast<unsigned>(strategy);
}

// The compressed size of data with a strategy, or more than limit once it is known to be.
uint64_t trial_size(png_trials& trials, png_strategy strategy, const unsigned char* data,
                    size_t count, uint64_t limit) {
    z_stream& z = trials.z;
    deflateReset(&z);
    if (strategy != trials.strategy) {
        deflateParams(&z, trials.plan.level, static_cast<int>(strategy)); // nothing to flush
        trials.strategy = strategy;
    }
    png_tune(z, trials.plan.trial);
    z.next_in = const_cast<Bytef*>(data); // zlib's interface predates const; it only reads
    z.avail_in = static_cast<uInt>(count);
    uint64_t size = 0;
    for (;;) {
        z.next_out = trials.sink;
        z.avail_out = sizeof trials.sink;
        int result = deflate(&z, Z_FINISH);
        size += sizeof trials.sink - z.avail_out;
        if (result == Z_STREAM_END || size > limit) return size;
        if (result != Z_OK && result != Z_BUF_ERROR)
            pm_error("PNG compression failed: " + std::string(z.msg != nullptr ? z.msg : "zlib"));
    }
}

void filter_block(png_filter filter, const png_block& block, unsigned char* out) {
    for (size_t i = 0; i < block.count; ++i) {
        const unsigned char* row = block.rows + i * block.row_bytes;
        const unsigned char* above = i == 0 ? block.above : row - block.row_bytes;
        png_filter_row(filter, row, above, block.row_bytes, block.step,
                       out + i * (block.row_bytes + 1));
    }
}

// The rows trials are made on: about wanted rows of the block in four runs spread over it,
// so that a block whose top differs from the rest (a margin, a band) is judged as a whole,
// while each run keeps rows next to their neighbours, as the compressor sees them.
struct png_sample {
    const png_block* block;
    size_t first[4], length[4];
    size_t count; // rows in all
};

png_sample make_sample(const png_block& block, size_t wanted) {
    png_sample sample{&block, {}, {}, 0};
    if (wanted >= block.count) {
        sample.length[0] = sample.count = block.count;
        return sample;
    }
    for (size_t run = 0; run < 4; ++run) {
        sample.first[run] = run * block.count / 4;
        size_t length = wanted / 4 + (run < wanted % 4 ? 1 : 0);
        sample.length[run] = std::min(length, block.count - sample.first[run]);
        sample.count += sample.length[run];
    }
    return sample;
}

size_t sample_bytes(const png_sample& sample) {
    return sample.count * (sample.block->row_bytes + 1);
}

void filter_sample(png_filter filter, const png_sample& sample, unsigned char* out) {
    const png_block& block = *sample.block;
    for (size_t run = 0; run < 4; ++run) {
        png_block part = block;
        part.rows = block.rows + sample.first[run] * block.row_bytes;
        part.above = sample.first[run] == 0 ? block.above : part.rows - block.row_bytes;
        part.count = sample.length[run];
        filter_block(filter, part, out);
        out += part.count * (block.row_bytes + 1);
    }
}

} // namespace

void png_tune(z_stream_s& z, const png_matcher& m) {
    if (m.chain > 0) deflateTune(&z, m.good, m.lazy, m.nice, m.chain);
}

bool png_plan_tries(const png_plan& plan) {
    auto count = [](unsigned bits) { return __builtin_popcount(bits); };
    return count(plan.filters) * count(plan.strategies) > 1;
}

png_plan png_single_plan(int level, png_filter filter, png_strategy strategy) {
    png_plan plan{};
    plan.filters = plan.photo_filters = bit(filter);
    plan.noise_filter = filter;
    plan.strategies = bit(strategy);
    plan.level = level;
    plan.block_bytes = 64 * 1024;
    plan.one_stream_per_block = 4096;
    plan.one_stream_floor = 1024 * 1024;
    plan.sample_percent = 100;
    plan.noise_percent = 100;
    plan.fair_trials = true;
    return plan;
}

// The plans, measured with bench/png.sh on its corpus (pages, line art, drawings, scans,
// diagrams, screenshots, photographs, charts; bench/make_realistic_image.cpp) against
// ImageMagick, Pillow and optipng; what each choice is for:
// - photographs: no matching beats runs of the right filter by more than a few tenths of a
//   percent, at a tenth of the time; a block that runs leave above 10% of its size is taken
//   as one, and only the filters are tried on it (not a 1-bit block: 8 pixels a byte leave
//   even sparse line art above that);
// - drawings: one filter for all rows of a block, chosen by trial, beats the per-row
//   heuristic (a chart: unfiltered 49,929 bytes where adaptive gives 60,921); trials with a
//   16-place matcher on a quarter of the block cost a fraction of the compression itself;
// - matching: zlib's level 9 looks at up to 4096 earlier places, level 6 at 128. Rows of
//   bytes lose 1-3% at 256 places and take half the time; rows of 1, 2 or 4 bits are few
//   bytes and want the long chains most (a 1-bit page at 2048: 20,696 bytes, at 128:
//   27,207), so they get 2048; best takes zlib's level 9 as it is;
// - 1-bit rows: filters only scramble their bytes; unfiltered always, nothing tried but
//   (best) the two matching strategies;
// - fast: paeth with runs tells photographs, which get paeth, average and adaptive; the
//   rest gets none, sub and up with 64-place matching: no larger than ImageMagick's on the
//   corpus, in half to two thirds of normal's time.
png_plan png_plan_for(png_layout layout, png_effort effort) {
    constexpr unsigned all_filters = bit(png_filter::none) | bit(png_filter::sub) |
                                     bit(png_filter::up) | bit(png_filter::average) |
                                     bit(png_filter::paeth) | bit(png_filter::adaptive);
    bool bits = layout == png_layout::gray_bits;
    png_plan plan{};
    plan.level = 9;
    plan.block_bytes = 256 * 1024;
    // A block deflated on its own starts its codes anew, about 30 bytes (measured on the
    // corpus): an image whose output is small stays one stream, as it was before blocks went
    // on their own, and where they do, 4 KiB of output a block keeps them within 1%.
    plan.one_stream_per_block = 4096;
    plan.one_stream_floor = 1024 * 1024;
    plan.filters = plan.photo_filters = all_filters;
    plan.noise_filter = png_filter::adaptive;
    plan.noise_percent = 10;
    switch (effort) {
    case png_effort::fast:
        plan.strategies = bit(png_strategy::normal) | bit(png_strategy::rle);
        plan.matcher = {8, 258, 258, 64};
        plan.packed = {8, 258, 258, 256};
        plan.trial = {4, 4, 16, 4};
        plan.sample_percent = 10;
        // One filter tells noise, two more are tried on it; the cheap filters on the rest.
        plan.noise_filter = png_filter::paeth;
        plan.photo_filters =
            bit(png_filter::paeth) | bit(png_filter::average) | bit(png_filter::adaptive);
        plan.filters = bit(png_filter::none) | bit(png_filter::sub) | bit(png_filter::up);
        break;
    case png_effort::normal:
        plan.strategies = bit(png_strategy::normal) | bit(png_strategy::rle);
        // The average filter is never the best of a drawing's blocks in the corpus.
        plan.filters = all_filters & ~bit(png_filter::average);
        plan.matcher = {8, 258, 258, 256};
        plan.packed = {8, 258, 258, 2048};
        plan.trial = {8, 32, 258, 16};
        plan.sample_percent = 25;
        break;
    case png_effort::best:
        plan.strategies =
            bit(png_strategy::normal) | bit(png_strategy::filtered) | bit(png_strategy::rle);
        plan.trial = {32, 258, 258, 256};
        plan.sample_percent = 100;
        break;
    }
    // 1-bit rows hold 8 pixels a byte, which filters only scramble and which leave even
    // sparse line art above the noise threshold; no 1-bit image is a photograph. Unfiltered
    // and matched, without runs; best tries both matching strategies at full strength.
    if (bits) {
        plan.filters = plan.photo_filters = bit(png_filter::none);
        plan.strategies = bit(png_strategy::normal);
        if (effort == png_effort::best) {
            plan.strategies |= bit(png_strategy::filtered);
            plan.trial = plan.matcher;
            plan.fair_trials = true;
        }
    }
    return plan;
}

png_trials_ptr png_start_trials(const png_plan& plan) {
    if (!png_plan_tries(plan)) return nullptr;
    png_trials_ptr trials(new png_trials);
    trials->plan = plan;
    // Raw deflate: a trial needs no zlib header nor the checksum of its input.
    if (deflateInit2(&trials->z, plan.level, Z_DEFLATED, -15, 8,
                     static_cast<int>(png_strategy::normal)) != Z_OK) {
        delete trials.release(); // zlib made nothing to end
        pm_error("out of memory for PNG output");
    }
    return trials;
}

size_t png_scratch_rows(const png_plan& plan, size_t block_rows) {
    if (!png_plan_tries(plan)) return 0;
    return std::max<size_t>(1, block_rows * plan.sample_percent / 100);
}

png_choice png_choose(png_trials* trials, const png_plan& plan, const png_block& block,
                      unsigned char* scratch) {
    const png_filter filters[] = {png_filter::adaptive, png_filter::none,    png_filter::sub,
                                  png_filter::up,       png_filter::average, png_filter::paeth};
    png_filter best_filter = png_filter::none;
    png_strategy best_strategy = png_strategy::normal;
    for (png_filter filter : filters)
        if ((plan.filters & bit(filter)) != 0) best_filter = filter;
    for (png_strategy strategy : {png_strategy::rle, png_strategy::filtered, png_strategy::normal})
        if ((plan.strategies & bit(strategy)) != 0) best_strategy = strategy;
    if (trials == nullptr) return {best_filter, best_strategy};
    png_sample sample =
        make_sample(block, std::max<size_t>(1, block.count * plan.sample_percent / 100));
    uint64_t best_size = UINT64_MAX;
    auto consider = [&](png_filter filter, png_strategy strategy) {
        uint64_t size = trial_size(*trials, strategy, scratch, sample_bytes(sample), best_size);
        if (size < best_size) {
            best_size = size;
            best_filter = filter;
            best_strategy = strategy;
        }
        return size;
    };
    // Runs of the noise filter first: the cheapest trial, and a block they can't shrink
    // much is photograph-like, where runs are as small as any matching and many times
    // faster; then only runs are tried, with the photograph filters. Otherwise only
    // matching, unless the trials match as hard as the image's compressor: a weaker trial
    // matcher underrates matching against runs.
    bool runs = (plan.strategies & bit(png_strategy::rle)) != 0;
    bool noise = false, tested = false;
    if (runs) {
        filter_sample(plan.noise_filter, sample, scratch);
        tested = true;
        uint64_t size = consider(plan.noise_filter, png_strategy::rle);
        noise = size * 100 > sample_bytes(sample) * plan.noise_percent;
        if (!noise && !plan.fair_trials) best_size = UINT64_MAX;
    }
    unsigned candidates = noise ? plan.photo_filters : plan.filters;
    for (png_filter filter : filters) {
        if ((candidates & bit(filter)) == 0) continue;
        bool filtered = false;
        for (png_strategy strategy :
             {png_strategy::rle, png_strategy::normal, png_strategy::filtered}) {
            if ((plan.strategies & bit(strategy)) == 0) continue;
            if (tested && filter == plan.noise_filter && strategy == png_strategy::rle) continue;
            bool wanted = strategy == png_strategy::rle ? noise || plan.fair_trials : !noise;
            if (!wanted) continue;
            if (!filtered) filter_sample(filter, sample, scratch);
            filtered = true;
            consider(filter, strategy);
        }
    }
    return {best_filter, best_strategy};
}
