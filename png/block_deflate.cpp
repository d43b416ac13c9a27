#include "block_deflate.h"

#include "../platform/threads.h"

#include "../portable_map/report.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

// Deflate reaches 32 KiB back: the most of the block before that can prime the next.
constexpr size_t window_bytes = 32 * 1024;

// A compressor of one thread: its raw deflate stream (no zlib header or trailer: those are
// the whole stream's), and the trials of the plan it last chose with.
struct block_compressor {
    z_stream z{};
    bool started = false;
    png_trials_ptr trials;
    png_plan trials_plan{};
    bool has_trials = false;
    std::vector<unsigned char> scratch;

    block_compressor() = default;
    block_compressor(const block_compressor&) = delete;
    block_compressor& operator=(const block_compressor&) = delete;
    ~block_compressor() {
        if (started) deflateEnd(&z);
    }
};

enum class block_stage { empty, queued, filtered, done };

struct block_job {
    uint64_t index = 0; // of the image's blocks
    size_t count = 0;   // rows
    bool last = false;
    png_plan plan{};
    std::vector<unsigned char> rows, above, filtered, compressed;
    // Primes the compressor when the block before went another way (at once): its tail.
    std::vector<unsigned char> dictionary;
    int previous = -1; // the slot of the block before, to be primed from; -1: dictionary
    png_strategy strategy = png_strategy::normal;
    uint32_t adler = 1;
    block_stage stage = block_stage::empty;
    bool primed = false; // has taken what it needs of the block before
    std::exception_ptr failure;
};

bool same_plan(const png_plan& a, const png_plan& b) {
    auto same = [](const png_matcher& x, const png_matcher& y) {
        return x.good == y.good && x.lazy == y.lazy && x.nice == y.nice && x.chain == y.chain;
    };
    return a.filters == b.filters && a.photo_filters == b.photo_filters &&
           a.noise_filter == b.noise_filter && a.strategies == b.strategies && a.level == b.level &&
           same(a.matcher, b.matcher) && same(a.packed, b.packed) && same(a.trial, b.trial) &&
           a.block_bytes == b.block_bytes && a.sample_percent == b.sample_percent &&
           a.noise_percent == b.noise_percent && a.fair_trials == b.fair_trials;
}

} // namespace

struct png_block_deflate {
    size_t row_bytes = 0, pixel_bytes = 1, block_rows = 0;
    int level = 9;
    int threads = 1;
    png_stream_sink sink;
    std::vector<block_job> slots;    // a ring: block i in slot i % size
    uint64_t next_index = 0;         // of the block being filled
    uint64_t next_out = 0;           // of the block whose bytes go to the sink next
    std::vector<unsigned char> tail; // the filtered tail of the last block given to the sink
    // The first blocks' one stream, on the caller's compressor: until it has given this many
    // bytes; its strategy now.
    bool one_stream = true;
    size_t one_stream_limit = 0, one_stream_given = 0;
    png_strategy one_stream_strategy = png_strategy::normal;
    std::unique_ptr<unsigned char[]> out_block; // its output, on its way to the sink
    std::vector<unsigned char> last_row;
    uint32_t adler = 1;
    block_compressor own; // the caller's
    // The threads, and what they share under the lock.
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<int> queue; // slots to compress, in order
    bool stopping = false;

    ~png_block_deflate() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers) worker.join();
    }
};

namespace {

void prepare(block_compressor& c, const png_block_deflate& d, const png_plan& plan) {
    if (!c.started) {
        if (deflateInit2(&c.z, d.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            pm_error("out of memory for PNG output");
        c.started = true;
    }
    if (!c.has_trials || !same_plan(c.trials_plan, plan)) {
        c.trials = png_start_trials(plan);
        c.trials_plan = plan;
        c.has_trials = true;
        c.scratch.assign(png_scratch_rows(plan, d.block_rows) * (d.row_bytes + 1), 0);
    }
}

// Chooses the block's filter and strategy and filters its rows; the first half of its work,
// which needs nothing of the block before but its last row.
void filter_block(block_compressor& c, const png_block_deflate& d, block_job& job) {
    prepare(c, d, job.plan);
    png_block block{job.rows.data(), job.above.data(), job.count, d.row_bytes, d.pixel_bytes};
    png_choice choice = png_choose(c.trials.get(), job.plan, block, c.scratch.data());
    job.strategy = choice.strategy;
    size_t line = d.row_bytes + 1;
    job.filtered.resize(job.count * line);
    for (size_t i = 0; i < job.count; ++i) {
        const unsigned char* row = job.rows.data() + i * d.row_bytes;
        png_filter_row(choice.filter, row, i == 0 ? job.above.data() : row - d.row_bytes,
                       d.row_bytes, d.pixel_bytes, job.filtered.data() + i * line);
    }
    job.adler = static_cast<uint32_t>(adler32_z(1, job.filtered.data(), job.filtered.size()));
}

// Deflates the filtered rows, primed with the tail of the block before.
void compress_block(block_compressor& c, block_job& job, const unsigned char* primer,
                    size_t primer_size) {
    z_stream& z = c.z;
    if (deflateReset(&z) != Z_OK ||
        deflateParams(&z, job.plan.level, static_cast<int>(job.strategy)) != Z_OK)
        pm_error("PNG compression failed: zlib");
    png_tune(z, job.plan.matcher);
    if (primer_size > 0 && deflateSetDictionary(&z, primer, static_cast<uInt>(primer_size)) != Z_OK)
        pm_error("PNG compression failed: zlib");
    // A block is a few hundred KiB at most (a row of the widest image): its size fits zlib.
    job.compressed.resize(deflateBound(&z, static_cast<uLong>(job.filtered.size())) + 16);
    z.next_in = job.filtered.data();
    z.avail_in = static_cast<uInt>(job.filtered.size());
    z.next_out = job.compressed.data();
    z.avail_out = static_cast<uInt>(job.compressed.size());
    for (;;) {
        int result = deflate(&z, job.last ? Z_FINISH : Z_SYNC_FLUSH);
        if (result == Z_STREAM_ERROR || result == Z_MEM_ERROR)
            pm_error("PNG compression failed: " + std::string(z.msg != nullptr ? z.msg : "zlib"));
        if (job.last ? result == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
        if (z.avail_out == 0) { // deflateBound holds a block; a sync flush adds a few bytes
            size_t used = job.compressed.size();
            job.compressed.resize(used * 2);
            z.next_out = job.compressed.data() + used;
            z.avail_out = static_cast<uInt>(job.compressed.size() - used);
        }
    }
    job.compressed.resize(job.compressed.size() - z.avail_out);
}

// The last 32 KiB of a block's filtered rows (all of a smaller one), to prime the next.
void copy_tail(const std::vector<unsigned char>& filtered, std::vector<unsigned char>& tail) {
    size_t size = std::min(filtered.size(), window_bytes);
    tail.assign(filtered.end() - static_cast<std::ptrdiff_t>(size), filtered.end());
}

// The stream's first two bytes, as zlib writes them for the level and the first block's
// strategy: so that an image of one block is byte for byte what one zlib stream gives.
void write_zlib_header(png_block_deflate& d, png_strategy first) {
    unsigned flags = first >= static_cast<png_strategy>(Z_HUFFMAN_ONLY) || d.level < 2 ? 0
                     : d.level < 6                                                     ? 1
                     : d.level == 6                                                    ? 2
                                                                                       : 3;
    unsigned header = (0x78u << 8) | (flags << 6);
    header += 31 - header % 31;
    const unsigned char bytes[2] = {static_cast<unsigned char>(header >> 8),
                                    static_cast<unsigned char>(header)};
    d.sink(bytes, sizeof bytes);
}

// The stream's last four bytes: the Adler-32 of all the filtered rows, big-endian.
void write_zlib_trailer(png_block_deflate& d) {
    const unsigned char trailer[4] = {
        static_cast<unsigned char>(d.adler >> 24), static_cast<unsigned char>(d.adler >> 16),
        static_cast<unsigned char>(d.adler >> 8), static_cast<unsigned char>(d.adler)};
    d.sink(trailer, sizeof trailer);
}

// Gives a done block's bytes to the sink, in order.
void write_out(png_block_deflate& d, block_job& job) {
    if (job.failure) std::rethrow_exception(job.failure);
    d.sink(job.compressed.data(), job.compressed.size());
    copy_tail(job.filtered, d.tail);
    d.adler = static_cast<uint32_t>(
        adler32_combine(d.adler, job.adler, static_cast<z_off_t>(job.filtered.size())));
    ++d.next_out;
    if (job.last) {
        write_zlib_trailer(d);
    }
}

void work(png_block_deflate& d) {
    block_compressor c;
    for (;;) {
        int slot;
        {
            std::unique_lock<std::mutex> hold(d.lock);
            d.changed.wait(hold, [&] { return d.stopping || !d.queue.empty(); });
            if (d.queue.empty()) return;
            slot = d.queue.front();
            d.queue.pop_front();
        }
        block_job& job = d.slots[static_cast<size_t>(slot)];
        std::exception_ptr failure;
        try {
            filter_block(c, d, job);
        } catch (...) {
            failure = std::current_exception();
        }
        std::vector<unsigned char> primer;
        {
            std::unique_lock<std::mutex> hold(d.lock);
            job.stage = block_stage::filtered;
            d.changed.notify_all();
            if (job.previous >= 0) {
                block_job& before = d.slots[static_cast<size_t>(job.previous)];
                d.changed.wait(hold, [&] { return before.stage >= block_stage::filtered; });
                copy_tail(before.filtered, primer);
            } else {
                primer.swap(job.dictionary);
            }
            job.primed = true;
            d.changed.notify_all();
        }
        if (!failure) try {
                compress_block(c, job, primer.data(), primer.size());
            } catch (...) {
                failure = std::current_exception();
            }
        {
            std::lock_guard<std::mutex> hold(d.lock);
            job.failure = failure;
            job.stage = block_stage::done;
        }
        d.changed.notify_all();
    }
}

// Waits for the oldest block in flight, gives its bytes to the sink and frees its slot,
// once the block after it has taken its tail.
void retire_oldest(png_block_deflate& d) {
    block_job& job = d.slots[d.next_out % d.slots.size()];
    block_job* after =
        d.next_out + 1 < d.next_index ? &d.slots[(d.next_out + 1) % d.slots.size()] : nullptr;
    {
        std::unique_lock<std::mutex> hold(d.lock);
        d.changed.wait(hold, [&] {
            return job.stage == block_stage::done &&
                   (after == nullptr || after->stage == block_stage::empty || after->primed);
        });
        job.stage = block_stage::empty;
    }
    write_out(d, job);
}

constexpr size_t out_block_bytes = 64 * 1024;

// Runs the one stream's compressor on data (none for a flush), giving its output to the sink.
void run_one_stream(png_block_deflate& d, const unsigned char* data, size_t count, int flush) {
    z_stream& z = d.own.z;
    z.next_in = const_cast<Bytef*>(data); // zlib's interface predates const; it only reads
    z.avail_in = static_cast<uInt>(count);
    for (;;) {
        z.next_out = d.out_block.get();
        z.avail_out = static_cast<uInt>(out_block_bytes);
        int result = deflate(&z, flush);
        size_t given = out_block_bytes - z.avail_out;
        d.one_stream_given += given;
        if (given > 0) d.sink(d.out_block.get(), given);
        if (result == Z_STREAM_ERROR || result == Z_MEM_ERROR)
            pm_error("PNG compression failed: " + std::string(z.msg != nullptr ? z.msg : "zlib"));
        if (flush == Z_FINISH ? result == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) return;
    }
}

// Sets the one stream's strategy; zlib ends the deflate block first, which may need room.
void set_one_stream_strategy(png_block_deflate& d, png_strategy strategy) {
    if (strategy == d.one_stream_strategy) return;
    z_stream& z = d.own.z;
    for (;;) {
        z.next_out = d.out_block.get();
        z.avail_out = static_cast<uInt>(out_block_bytes);
        int result = deflateParams(&z, d.level, static_cast<int>(strategy));
        size_t given = out_block_bytes - z.avail_out;
        d.one_stream_given += given;
        if (given > 0) d.sink(d.out_block.get(), given);
        if (result == Z_OK) break;
        if (result != Z_BUF_ERROR) pm_error("PNG compression failed: zlib");
    }
    d.one_stream_strategy = strategy;
}

// A block of the one stream, on the caller's thread; the stream ends on a byte boundary once
// it has given its bytes, and the blocks after it go on their own.
void deflate_in_one_stream(png_block_deflate& d, block_job& job) {
    filter_block(d.own, d, job);
    if (job.index == 0) {
        d.out_block.reset(new unsigned char[out_block_bytes]);
        write_zlib_header(d, job.strategy);
    }
    set_one_stream_strategy(d, job.strategy);
    // zlib puts the level's matcher back when the strategy changes; the plan's, always.
    png_tune(d.own.z, job.plan.matcher);
    run_one_stream(d, job.filtered.data(), job.filtered.size(), Z_NO_FLUSH);
    d.adler = static_cast<uint32_t>(adler32_z(d.adler, job.filtered.data(), job.filtered.size()));
    copy_tail(job.filtered, d.tail);
    d.next_out = d.next_index;
    if (job.last) {
        run_one_stream(d, nullptr, 0, Z_FINISH);
        write_zlib_trailer(d);
    } else if (d.one_stream_given >= d.one_stream_limit) {
        run_one_stream(d, nullptr, 0, Z_SYNC_FLUSH);
        d.one_stream = false;
        d.out_block.reset();
    }
}

} // namespace

void png_block_deflate_deleter::operator()(png_block_deflate* deflate) const {
    delete deflate;
}

png_block_deflate_ptr png_start_block_deflate(size_t row_bytes, size_t pixel_bytes,
                                              size_t block_rows, int level, int threads,
                                              size_t one_stream, png_stream_sink sink) {
    png_block_deflate_ptr d(new png_block_deflate);
    d->row_bytes = row_bytes;
    d->pixel_bytes = pixel_bytes;
    d->block_rows = block_rows;
    d->level = level;
    d->threads = std::max(1, threads);
    d->sink = std::move(sink);
    d->one_stream_limit = one_stream;
    // One block filled while each thread compresses one.
    d->slots.resize(d->threads > 1 ? static_cast<size_t>(d->threads) + 1 : 1);
    d->last_row.assign(row_bytes, 0); // the row above the first is all zeros
    return d;
}

unsigned char* png_block_rows(png_block_deflate& d) {
    block_job& job = d.slots[d.next_index % d.slots.size()];
    auto in_use = [&] {
        std::lock_guard<std::mutex> hold(d.lock);
        return job.stage != block_stage::empty;
    };
    while (in_use()) retire_oldest(d);
    job.rows.resize(d.block_rows * d.row_bytes);
    return job.rows.data();
}

void png_deflate_block(png_block_deflate& d, size_t count, const png_plan& plan, bool last,
                       bool at_once) {
    size_t slot = static_cast<size_t>(d.next_index % d.slots.size());
    block_job& job = d.slots[slot];
    job.index = d.next_index++;
    job.count = count;
    job.last = last;
    job.plan = plan;
    job.above = d.last_row;
    std::memcpy(d.last_row.data(), job.rows.data() + (count - 1) * d.row_bytes, d.row_bytes);
    job.primed = false;
    job.failure = nullptr;
    if (d.one_stream) {
        deflate_in_one_stream(d, job);
        return;
    }
    if (d.workers.empty() && d.threads > 1 && !at_once) {
        d.workers.reserve(static_cast<size_t>(d.threads));
        if (start_threads(d.workers, d.threads, [&d] { work(d); }) == 0) d.threads = 1;
    }
    if (at_once || d.threads == 1) {
        // Everything before it is out already: at once follows at once only, and a
        // single thread does every block at once.
        while (d.next_out < job.index) retire_oldest(d);
        filter_block(d.own, d, job);
        compress_block(d.own, job, d.tail.data(), d.tail.size());
        write_out(d, job);
        return;
    }
    // Primed from the block before: its tail now when it is out already, or else from its
    // slot once it is filtered.
    bool before_out = d.next_out == job.index;
    job.previous = before_out ? -1 : static_cast<int>((job.index - 1) % d.slots.size());
    if (before_out) job.dictionary = d.tail;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        job.stage = block_stage::queued;
        d.queue.push_back(static_cast<int>(slot));
    }
    d.changed.notify_all();
}

void png_end_block_deflate(png_block_deflate& d) {
    while (d.next_out < d.next_index) retire_oldest(d);
}
