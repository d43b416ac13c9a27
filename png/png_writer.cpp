#include "png_writer.h"

#include "block_deflate.h"

#include "../portable_map/plain_text.h"
#include "../portable_map/raw_samples.h"
#include "../portable_map/report.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <zlib.h>

struct png_stream {
    png_block_deflate_ptr deflate;
    std::unique_ptr<unsigned char[]> block; // compressed bytes, written as an IDAT when full
    size_t used = 0;
};

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// One IDAT chunk each time the compressor fills this much: the size of an output block, so a
// chunk goes out in about one write; decoders take chunks of any size.
constexpr size_t idat_block = 64 * 1024;
// The compressed rows of a palette image held back to be written again in fewer colors or
// bits: past this the few hundred bytes a smaller palette saves no longer matter.
constexpr size_t held_limit = 256 * 1024;

void put32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

void write_chunk(pm_output& out, const char* type, const unsigned char* data, size_t count) {
    unsigned char head[8];
    put32(head, static_cast<uint32_t>(count));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = png_crc(data, count, png_crc(head + 4, 4));
    unsigned char tail[4];
    put32(tail, crc);
    pm_output_bytes(out, head, sizeof head);
    if (count > 0) pm_output_bytes(out, data, count);
    pm_output_bytes(out, tail, sizeof tail);
}

void write_head(png_writer& png);

// Makes the plan the one the rows are compressed with from the next block on; for rows of
// fewer than 8 bits, with its packed matcher.
void use_plan(png_writer& png, const png_plan& plan) {
    png.plan = plan;
    if (png.bit_depth < 8 && plan.packed.chain > 0) png.plan.matcher = plan.packed;
}

void write_idat(png_writer& png) {
    png_stream& stream = *png.stream;
    size_t used = stream.used;
    stream.used = 0;
    if (png.holding) {
        png.held.append(reinterpret_cast<const char*>(stream.block.get()), used);
        if (png.held.size() > held_limit) { // large: the whole palette, 8 bits, from here on
            png.holding = false;
            write_head(png);
            write_chunk(*png.out, "IDAT", reinterpret_cast<const unsigned char*>(png.held.data()),
                        png.held.size());
            std::string().swap(png.held);
            use_plan(png, png.final_plan); // from the next block on
        }
    } else if (used > 0) {
        write_chunk(*png.out, "IDAT", stream.block.get(), used);
    }
}

// The zlib stream's bytes, in order, gathered into IDAT chunks.
void take_stream_bytes(png_writer& png, const unsigned char* bytes, size_t count) {
    png_stream& stream = *png.stream;
    while (count > 0) {
        size_t step = std::min(count, idat_block - stream.used);
        std::memcpy(stream.block.get() + stream.used, bytes, step);
        stream.used += step;
        bytes += step;
        count -= step;
        if (stream.used == idat_block) write_idat(png);
    }
}

// Hands the rows held to the compressor. A palette image's blocks are compressed at once
// while it is held: whether it is small decides the plan of the next block.
void write_block(png_writer& png) {
    if (png.rows_held == 0) return;
    png.rows_done += png.rows_held;
    png_deflate_block(*png.stream->deflate, png.rows_held, png.plan, png.rows_done == png.height,
                      png.holding);
    png.rows_held = 0;
    png.block_start = nullptr;
}

// The row being filled; the block is written when full.
unsigned char* next_row(png_writer& png) {
    if (png.block_start == nullptr) png.block_start = png_block_rows(*png.stream->deflate);
    return png.block_start + png.rows_held * png.row_bytes;
}

void row_done(png_writer& png) {
    if (++png.rows_held == png.block_rows) write_block(png);
}

} // namespace

png_writer::png_writer() = default;

png_writer::~png_writer() = default;

uint32_t png_crc(const unsigned char* bytes, size_t count, uint32_t crc) {
    uLong value = crc;
    while (count > 0) { // zlib takes an unsigned int count
        auto step = static_cast<uInt>(count < (1u << 30) ? count : (1u << 30));
        value = crc32(value, bytes, step);
        bytes += step;
        count -= step;
    }
    return static_cast<uint32_t>(value);
}

namespace {

void start(png_writer& png, pm_output& out, size_t width, size_t height, png_layout layout,
           int bit_depth, const png_plan& plan) {
    png.out = &out;
    png.width = width;
    png.height = height;
    png.layout = layout;
    png.bit_depth = bit_depth;
    png.row_bytes =
        layout == png_layout::rgb ? 3 * width : (width * static_cast<size_t>(bit_depth) + 7) / 8;
    png.pixel_bytes = layout == png_layout::rgb ? 3 : 1;
    png.block_rows = std::clamp<size_t>(plan.block_bytes / png.row_bytes, 1, height);
    png.rows_held = png.rows_done = 0;
    png.block_start = nullptr;
    use_plan(png, plan);
    png.stream = std::make_unique<png_stream>();
    png.stream->block.reset(new unsigned char[idat_block]);
    size_t blocks = (height + png.block_rows - 1) / png.block_rows;
    size_t one_stream = std::min(
        std::max(blocks * plan.one_stream_per_block, plan.one_stream_floor), size_t{8} << 20);
    png.stream->deflate = png_start_block_deflate(
        png.row_bytes, png.pixel_bytes, png.block_rows, plan.level, png.threads, one_stream,
        [&png](const unsigned char* bytes, size_t count) { take_stream_bytes(png, bytes, count); });
    pm_output_expect(out, static_cast<uint64_t>(height) * (png.row_bytes + 1) / 2 + 1024);
}

void write_head(png_writer& png) {
    pm_output& out = *png.out;
    pm_output_bytes(out, png_signature, sizeof png_signature);
    unsigned char header[13];
    put32(header, static_cast<uint32_t>(png.width));
    put32(header + 4, static_cast<uint32_t>(png.height));
    header[8] = static_cast<unsigned char>(png.bit_depth);
    header[9] = png.layout == png_layout::rgb       ? 2
                : png.layout == png_layout::palette ? 3
                                                    : 0; // color type
    header[10] = header[11] = header[12] = 0; // deflate, adaptive filtering, no interlace
    write_chunk(out, "IHDR", header, sizeof header);
    if (png.layout == png_layout::palette)
        write_chunk(out, "PLTE", png.palette.data(), png.palette.size());
    for (const std::string& text : png.texts)
        write_chunk(out, "tEXt", reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A small palette image, its rows compressed in png.held: written with the colormap's
// entries up to the highest index it uses, in the fewest bits (1, 2, 4 or 8) that hold them,
// with the plan asked for. The indices stay those of the file, which callers (the Pillow
// plugin's users) may rely on.
void write_reduced(png_writer& png) {
    size_t count = 1;
    for (size_t i = 0; i < 256; ++i)
        if (png.used[i]) count = i + 1;
    int depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
    std::vector<unsigned char> palette(png.palette.begin(),
                                       png.palette.begin() + static_cast<long>(3 * count));
    png_writer smaller;
    smaller.threads = png.threads;
    // A small image, of up to 2 MiB of rows, is tried on whole blocks: that costs little
    // and the better choices count for more next to a smaller file.
    png_plan plan = png.final_plan;
    if (png.height * png.row_bytes <= 2 * 1024 * 1024) plan.sample_percent = 100;
    start(smaller, *png.out, png.width, png.height, png_layout::palette, depth, plan);
    smaller.palette = std::move(palette);
    smaller.texts = std::move(png.texts);
    write_head(smaller);

    z_stream z{};
    if (inflateInit(&z) != Z_OK) pm_error("out of memory for PNG output");
    std::vector<unsigned char> line(png.row_bytes + 1), above(png.row_bytes, 0);
    z.next_in = reinterpret_cast<Bytef*>(png.held.data());
    z.avail_in = static_cast<uInt>(png.held.size());
    bool fine = true;
    for (size_t y = 0; y < png.height && fine; ++y) {
        z.next_out = line.data();
        z.avail_out = static_cast<uInt>(line.size());
        int result = inflate(&z, Z_SYNC_FLUSH);
        fine = z.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END) &&
               png_unfilter_row(line[0], line.data() + 1, above.data(), png.row_bytes, 1);
        std::memcpy(above.data(), line.data() + 1, png.row_bytes);
        unsigned char* packed = next_row(smaller);
        std::memset(packed, 0, smaller.row_bytes);
        int per_byte = 8 / depth;
        for (size_t x = 0; x < png.width; ++x)
            packed[x / static_cast<size_t>(per_byte)] |= static_cast<unsigned char>(
                above[x] << ((per_byte - 1 - static_cast<int>(x) % per_byte) * depth));
        row_done(smaller);
    }
    inflateEnd(&z);
    if (!fine) pm_error("PNG compression failed: our own rows did not read back"); // a bug
    png_write_end(smaller);
}

} // namespace

void png_write_init(png_writer& png, pm_output& out, int width, int height, png_layout layout,
                    const pixel* palette, const png_plan& plan) {
    pnm_check_size(width, height);
    if (width == 0 || height == 0)
        pm_error("can't write a PNG image of " + std::to_string(width) + " x " +
                 std::to_string(height) + ": a PNG has at least one row and one column");
    // A palette image's rows are first compressed the cheapest way, up filter and runs: a small
    // one is compressed again in the end, a large one with the plan from where it is known to
    // be large.
    png_plan first_plan = plan;
    if (layout == png_layout::palette) {
        first_plan = png_single_plan(plan.level, png_filter::up, png_strategy::rle);
        first_plan.block_bytes = plan.block_bytes;
        first_plan.one_stream_per_block = plan.one_stream_per_block;
        first_plan.one_stream_floor = plan.one_stream_floor;
    }
    start(png, out, static_cast<size_t>(width), static_cast<size_t>(height), layout,
          layout == png_layout::gray_bits ? 1 : 8, first_plan);
    png.final_plan = plan;
    if (layout == png_layout::palette) {
        png.palette.resize(3 * 256);
        narrow_samples(&palette[0].r, png.palette.data(), png.palette.size());
        png.holding = true;
        return;
    }
    write_head(png);
}

void png_write_text(png_writer& png, const char* keyword, const std::string& text) {
    std::string data(keyword);
    data += '\0';
    data += text;
    if (png.holding)
        png.texts.push_back(std::move(data));
    else
        write_chunk(*png.out, "tEXt", reinterpret_cast<const unsigned char*>(data.data()),
                    data.size());
}

void png_write_gray_row(png_writer& png, const gray* row) {
    unsigned char* bytes = next_row(png);
    narrow_samples(row, bytes, png.row_bytes);
    if (png.holding)
        for (size_t i = 0; i < png.row_bytes; ++i) png.used[bytes[i]] = true;
    row_done(png);
}

void png_write_pixel_row(png_writer& png, const pixel* row) {
    narrow_samples(&row[0].r, next_row(png), png.row_bytes);
    row_done(png);
}

void png_write_bit_row(png_writer& png, const bit* row) {
    size_t whole = png.width / 8, tail = png.width % 8;
    unsigned char* bytes = next_row(png);
    pack_bits(row, bytes, whole);
    // PNG's 1-bit gray is 1 for white, PBM's bit 1 for black: the same packing, inverted.
    for (size_t i = 0; i < whole; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
    if (tail != 0) {
        unsigned value = 0;
        for (size_t i = 0; i < tail; ++i) value |= ((row[8 * whole + i] & 1u) ^ 1u) << (7 - i);
        bytes[whole] = static_cast<unsigned char>(value); // pad bits 0
    }
    row_done(png);
}

void png_write_end(png_writer& png) {
    write_block(png);
    png_end_block_deflate(*png.stream->deflate);
    write_idat(png);
    if (png.holding) {
        png.holding = false;
        write_reduced(png);
        return;
    }
    write_chunk(*png.out, "IEND", nullptr, 0);
}
