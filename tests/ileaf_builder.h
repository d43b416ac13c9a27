// Builds Interleaf files for tests from named header fields and logical pixels, so that a
// fixture reads as what it is rather than as a blob of bytes.
//
//   ileaf_file f;            // big-endian, version 4, depth 8, 0 x 0
//   f.width = 3; f.height = 2; f.depth = 24;
//   f.raster = rgb_raster(3, {{red, green, blue}, ...});
//   std::vector<unsigned char> bytes = encode(f);
//
// The tail is chosen as the reader chooses it: depth 1 or 8 with version <= 3 gets the short
// tail, everything else the long one (marker, size field, and the 768-byte colormap when the
// marker announces one and the size is 1 to 256).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using bytes_t = std::vector<unsigned char>;

struct rgb {
    unsigned char r, g, b;
    bool operator==(const rgb&) const = default;
};

inline constexpr int32_t colormap_marker_value = 0x29000000;
// Alignment bytes get a value no pixel in the fixtures has, so a reader that keeps one shows.
inline constexpr unsigned char alignment_byte = 0xA5;

struct ileaf_file {
    bool big_endian = true;
    std::optional<bytes_t> magic; // replaces the magic number when set
    int16_t version = 4;
    int16_t width = 0;
    int16_t height = 0;
    int16_t depth = 8;
    unsigned char compression = 0;
    unsigned char short_tail_byte = 0;
    int32_t marker = 0;
    int16_t size_field = 0; // the colormap size when the marker announces a colormap
    std::array<rgb, 256> colormap{};
    bytes_t raster;
};

inline bool has_short_tail(const ileaf_file& f) {
    return (f.depth == 1 || f.depth == 8) && f.version <= 3;
}

inline bool has_colormap(const ileaf_file& f) {
    return !has_short_tail(f) && f.marker == colormap_marker_value && f.size_field >= 1 &&
           f.size_field <= 256;
}

inline void put16(bytes_t& out, bool big_endian, int16_t value) {
    auto v = static_cast<uint16_t>(value);
    unsigned char hi = static_cast<unsigned char>(v >> 8), lo = static_cast<unsigned char>(v);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
}

inline void put32(bytes_t& out, bool big_endian, int32_t value) {
    auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<unsigned char>(v >> shift));
    }
}

// Header (with colormap when there is one) without the raster.
inline bytes_t encode_header(const ileaf_file& f) {
    bytes_t out;
    if (f.magic) {
        out = *f.magic;
    } else if (f.big_endian) {
        out = {0x89, 0x4F, 0x50, 0x53};
    } else {
        out = {0x53, 0x50, 0x4F, 0x89};
    }
    put16(out, f.big_endian, f.version);
    for (int i = 0; i < 12; ++i) out.push_back(static_cast<unsigned char>(0xC0 + i));
    put16(out, f.big_endian, f.width);
    put16(out, f.big_endian, f.height);
    put16(out, f.big_endian, f.depth);
    out.push_back(f.compression);
    if (has_short_tail(f)) {
        out.push_back(f.short_tail_byte);
        return out;
    }
    put32(out, f.big_endian, f.marker);
    put16(out, f.big_endian, f.size_field);
    if (has_colormap(f)) {
        for (const rgb& c : f.colormap) out.push_back(c.r);
        for (const rgb& c : f.colormap) out.push_back(c.g);
        for (const rgb& c : f.colormap) out.push_back(c.b);
    }
    return out;
}

// A header claiming the largest image, 32767 x 32767, of one layout (a depth, a version, a
// 256-entry colormap announced or not) in either byte order, with no pixels behind it.
inline bytes_t largest_claim(int16_t depth, int16_t version, bool colormap, bool big_endian) {
    ileaf_file f;
    f.big_endian = big_endian;
    f.width = 32767;
    f.height = 32767;
    f.depth = depth;
    f.version = version;
    if (colormap) {
        f.marker = colormap_marker_value;
        f.size_field = 256;
    }
    return encode_header(f);
}

inline bytes_t encode(const ileaf_file& f) {
    bytes_t out = encode_header(f);
    out.insert(out.end(), f.raster.begin(), f.raster.end());
    return out;
}

inline void align(bytes_t& out, size_t row_bytes) {
    if (row_bytes % 2 != 0) out.push_back(alignment_byte);
}

// Gray or mapped rows: one byte per pixel.
inline bytes_t byte_raster(const std::vector<bytes_t>& rows) {
    bytes_t out;
    for (const bytes_t& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        align(out, row.size());
    }
    return out;
}

// 24-bit rows: the red plane row, the green, the blue, each aligned on its own.
inline bytes_t rgb_raster(const std::vector<std::vector<rgb>>& rows) {
    bytes_t out;
    for (const auto& row : rows) {
        for (int plane = 0; plane < 3; ++plane) {
            for (const rgb& p : row) out.push_back(plane == 0 ? p.r : plane == 1 ? p.g : p.b);
            align(out, row.size());
        }
    }
    return out;
}

// 1-bit rows given as text, '#' for black and '.' for white: stored most significant bit
// first, a set bit is white; bits past the width are set to show they are ignored.
inline bytes_t bit_raster(const std::vector<std::string>& rows) {
    bytes_t out;
    for (const std::string& row : rows) {
        size_t bytes = (row.size() + 7) / 8;
        for (size_t k = 0; k < bytes; ++k) {
            unsigned value = 0xFF;
            for (size_t i = 0; i < 8 && 8 * k + i < row.size(); ++i)
                if (row[8 * k + i] == '#') value &= ~(0x80u >> i);
            out.push_back(static_cast<unsigned char>(value));
        }
        align(out, bytes);
    }
    return out;
}

// A colormap whose every entry differs from its neighbours and from the identity.
inline std::array<rgb, 256> distinct_colormap() {
    std::array<rgb, 256> map{};
    for (int i = 0; i < 256; ++i)
        map[static_cast<size_t>(i)] = {static_cast<unsigned char>(255 - i),
                                       static_cast<unsigned char>(i * 7),
                                       static_cast<unsigned char>(i ^ 0x5A)};
    return map;
}
