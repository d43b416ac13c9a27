#include "png_writer.h"

#include "../portable_map/plain_text.h"
#include "../portable_map/raw_samples.h"
#include "../portable_map/report.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

struct png_stream {
    z_stream z{};
    bool started = false;
    std::unique_ptr<unsigned char[]> block; // compressed bytes, written as an IDAT when full
};

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// One IDAT chunk each time the compressor fills this much: the size of an output block, so a
// chunk goes out in about one write; decoders take chunks of any size.
constexpr size_t idat_block = 64 * 1024;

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

void reset_block(png_stream& stream) {
    stream.z.next_out = stream.block.get();
    stream.z.avail_out = static_cast<uInt>(idat_block);
}

void write_idat(png_writer& png) {
    png_stream& stream = *png.stream;
    size_t used = idat_block - stream.z.avail_out;
    if (used > 0) write_chunk(*png.out, "IDAT", stream.block.get(), used);
    reset_block(stream);
}

void compress(png_writer& png, const unsigned char* data, size_t count, int flush) {
    z_stream& z = png.stream->z;
    z.next_in = const_cast<Bytef*>(data); // zlib's interface predates const; it only reads
    z.avail_in = static_cast<uInt>(count);
    for (;;) {
        int result = deflate(&z, flush);
        if (result == Z_STREAM_ERROR || result == Z_MEM_ERROR)
            pm_error("PNG compression failed: " + std::string(z.msg != nullptr ? z.msg : "zlib"));
        if (z.avail_out == 0) {
            write_idat(png);
            continue;
        }
        if (flush == Z_FINISH && result != Z_STREAM_END) continue;
        if (z.avail_in == 0) return;
    }
}

unsigned char paeth(unsigned char left, unsigned char up, unsigned char up_left) {
    int estimate = left + up - up_left;
    int to_left = std::abs(estimate - left), to_up = std::abs(estimate - up),
        to_up_left = std::abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) return left;
    return to_up <= to_up_left ? up : up_left;
}

// Fills out[1..] with the row filtered by one filter; out[0] is the filter's number.
void apply_filter(png_filter filter, const unsigned char* row, const unsigned char* above,
                  size_t count, size_t step, unsigned char* out) {
    out[0] = static_cast<unsigned char>(filter);
    unsigned char* f = out + 1;
    switch (filter) {
    case png_filter::sub:
        for (size_t i = 0; i < count; ++i)
            f[i] = static_cast<unsigned char>(row[i] - (i >= step ? row[i - step] : 0));
        break;
    case png_filter::up:
        for (size_t i = 0; i < count; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i]);
        break;
    case png_filter::average:
        for (size_t i = 0; i < count; ++i) {
            unsigned left = i >= step ? row[i - step] : 0;
            f[i] = static_cast<unsigned char>(row[i] - ((left + above[i]) >> 1));
        }
        break;
    case png_filter::paeth:
        for (size_t i = 0; i < count; ++i) {
            unsigned char left = i >= step ? row[i - step] : 0;
            unsigned char up_left = i >= step ? above[i - step] : 0;
            f[i] = static_cast<unsigned char>(row[i] - paeth(left, above[i], up_left));
        }
        break;
    case png_filter::none:
    case png_filter::adaptive:
        std::memcpy(f, row, count);
        break;
    }
}

// The sum of the filtered bytes as signed values, without sign: small for rows that
// compress well.
uint64_t cost(const unsigned char* filtered, size_t count) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        int value = static_cast<signed char>(filtered[i]);
        sum += static_cast<uint64_t>(value < 0 ? -value : value);
    }
    return sum;
}

// Filters png.row against png.previous and compresses it; png.row becomes png.previous.
void write_row(png_writer& png) {
    size_t n = png.row_bytes;
    png_filter filter = png.settings.filter;
    const unsigned char* data;
    if (filter != png_filter::adaptive) {
        apply_filter(filter, png.row.data(), png.previous.data(), n, png.pixel_bytes,
                     png.filtered.data());
        data = png.filtered.data();
    } else {
        uint64_t best_cost = UINT64_MAX;
        for (png_filter candidate : {png_filter::none, png_filter::sub, png_filter::up,
                                     png_filter::average, png_filter::paeth}) {
            apply_filter(candidate, png.row.data(), png.previous.data(), n, png.pixel_bytes,
                         png.filtered.data());
            uint64_t c = cost(png.filtered.data() + 1, n);
            if (c < best_cost) {
                best_cost = c;
                png.best.swap(png.filtered);
            }
        }
        data = png.best.data();
    }
    compress(png, data, n + 1, Z_NO_FLUSH);
    png.row.swap(png.previous);
}

} // namespace

std::optional<png_settings> png_settings_override;

png_writer::png_writer() = default;

png_writer::~png_writer() {
    if (stream && stream->started) deflateEnd(&stream->z);
}

// Measured with bench/png.sh on an AMD EPYC (family 26) against ImageMagick 6.9.11 and
// Pillow 9.4 at their defaults, Debian's zlib 1.2.13, on a page of text, gray and colormap
// drawings and gray and color photograph-like images:
// - filtered photographs: run-length matching is the smallest and the fastest: 1,999,388
//   bytes in 31 ms where level 6 gave 2,220,404 in 216 ms (gray, 2000 x 2000);
// - 1-bit pages: level 9 unfiltered, 24% smaller than level 6 and still several times
//   faster than both other tools; filters and run-length matching only add bytes there;
// - colormap drawings: "up" (rows repeat the row above) with runs, 4,407 bytes against
//   20,832 unfiltered at level 6, in 4 ms.
png_settings png_default_settings(png_layout layout) {
    switch (layout) {
    case png_layout::gray_bits:
        return {9, png_filter::none, png_strategy::normal};
    case png_layout::palette:
        return {9, png_filter::adaptive, png_strategy::rle};
    case png_layout::gray_bytes:
    case png_layout::rgb:
        break;
    }
    return {9, png_filter::adaptive, png_strategy::rle};
}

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

void png_write_init(png_writer& png, pm_output& out, int width, int height, png_layout layout,
                    const pixel* palette, png_settings settings) {
    pnm_check_size(width, height);
    if (width == 0 || height == 0)
        pm_error("can't write a PNG image of " + std::to_string(width) + " x " +
                 std::to_string(height) + ": a PNG has at least one row and one column");
    png.out = &out;
    png.width = static_cast<size_t>(width);
    png.layout = layout;
    png.settings = settings;
    auto w = static_cast<size_t>(width);
    png.row_bytes = layout == png_layout::gray_bits ? (w + 7) / 8
                    : layout == png_layout::rgb     ? 3 * w
                                                    : w;
    png.pixel_bytes = layout == png_layout::rgb ? 3 : 1;
    for (auto* buffer : {&png.row, &png.previous, &png.filtered, &png.best})
        buffer->assign(png.row_bytes + 1, 0); // the row above the first is all zeros

    png.stream = std::make_unique<png_stream>();
    png_stream& stream = *png.stream;
    if (deflateInit2(&stream.z, settings.level, Z_DEFLATED, 15, 8,
                     static_cast<int>(settings.strategy)) != Z_OK)
        pm_error("out of memory for PNG output");
    stream.started = true;
    stream.block.reset(new unsigned char[idat_block]);
    reset_block(stream);

    uint64_t raw = static_cast<uint64_t>(height) * (png.row_bytes + 1);
    pm_output_expect(out, raw / 2 + 1024);
    pm_output_bytes(out, png_signature, sizeof png_signature);
    unsigned char header[13];
    put32(header, static_cast<uint32_t>(width));
    put32(header + 4, static_cast<uint32_t>(height));
    header[8] = layout == png_layout::gray_bits ? 1 : 8;                               // bit depth
    header[9] = layout == png_layout::rgb ? 2 : layout == png_layout::palette ? 3 : 0; // color
    header[10] = header[11] = header[12] = 0; // deflate, adaptive filtering, no interlace
    write_chunk(out, "IHDR", header, sizeof header);
    if (layout == png_layout::palette) {
        unsigned char entries[3 * 256];
        narrow_samples(&palette[0].r, entries, sizeof entries);
        write_chunk(out, "PLTE", entries, sizeof entries);
    }
}

void png_write_text(png_writer& png, const char* keyword, const std::string& text) {
    std::string data(keyword);
    data += '\0';
    data += text;
    write_chunk(*png.out, "tEXt", reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

void png_write_gray_row(png_writer& png, const gray* row) {
    narrow_samples(row, png.row.data(), png.row_bytes);
    write_row(png);
}

void png_write_pixel_row(png_writer& png, const pixel* row) {
    narrow_samples(&row[0].r, png.row.data(), png.row_bytes);
    write_row(png);
}

void png_write_bit_row(png_writer& png, const bit* row) {
    size_t whole = png.width / 8, tail = png.width % 8;
    unsigned char* bytes = png.row.data();
    pack_bits(row, bytes, whole);
    // PNG's 1-bit gray is 1 for white, PBM's bit 1 for black: the same packing, inverted.
    for (size_t i = 0; i < whole; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
    if (tail != 0) {
        unsigned value = 0;
        for (size_t i = 0; i < tail; ++i) value |= ((row[8 * whole + i] & 1u) ^ 1u) << (7 - i);
        bytes[whole] = static_cast<unsigned char>(value); // pad bits 0
    }
    write_row(png);
}

void png_write_end(png_writer& png) {
    compress(png, nullptr, 0, Z_FINISH);
    write_idat(png);
    write_chunk(*png.out, "IEND", nullptr, 0);
}
