// A second, deliberately plain conversion of an Interleaf image, for differential testing: it
// walks the file one byte at a time, straight down the format table below, and writes the
// PBM/PGM/PPM bytes itself. It shares nothing with the converter but the standard library, so
// a fault in the converter's row loops, vector forms, input buffering or writers shows up as a
// difference between the two.
//
//   offset size field
//   0      4    magic        89 4F 50 53 big-endian, 53 50 4F 89 little-endian; anything else
//                            (or fewer than 4 bytes) is read as little-endian
//   4      2    version      short: "Read failure. short file?"
//   6      12   unused       short: "bad header, short file?"
//   18     2    width        short: "Read failure. short file?" (likewise height, depth)
//   20     2    height
//   22     2    depth
//   24     1    compression  not 0, or missing: "Can't do compressed images."
//   short tail, depth 1 or 8 and version <= 3:
//   25     1    unused       raster at 26
//   long tail, otherwise:
//   25     4    marker       short: "Read failure. short file?"
//   29     2    size         short: "Read failure. short file?"; with marker 29 00 00 00:
//                            <= 0 no colormap; > 256 "Can't have > 256 colors in colormap.";
//                            else 256 reds, 256 greens, 256 blues follow at 31
//
//   rows: gray and mapped W bytes, 24-bit W red + W green + W blue bytes, 1-bit ceil(W/8)
//   bytes (top bit first, a set bit is white); each run of an odd length gets one more byte.
//
// From the short tail's byte on, a byte past the end of the file counts as 255 and is
// remembered: the whole image is still written, and the run then fails with
// "'NAME' ended early: have H bytes, want W; the missing bytes were converted as 255".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct reference_result {
    int status = 0;      // 0 success, 1 failure
    std::string output;  // the bytes written before the run ended
    std::string message; // the fatal message, or empty
};

namespace reference_detail {

struct cursor {
    const unsigned char* data;
    size_t size;
    size_t at = 0;      // bytes of the file used so far
    size_t missing = 0; // bytes wanted past its end
    bool big_endian = false;
};

struct stop {
    std::string message;
};

// A header field: all of it there, or the run stops with the message.
inline std::vector<unsigned> field(cursor& c, size_t count, const char* message) {
    std::vector<unsigned> bytes;
    while (bytes.size() < count && c.at < c.size) bytes.push_back(c.data[c.at++]);
    if (bytes.size() < count) throw stop{message};
    return bytes;
}

inline int signed16(const cursor& c, const std::vector<unsigned>& b) {
    unsigned value = c.big_endian ? b[0] * 256 + b[1] : b[1] * 256 + b[0];
    return value >= 32768 ? static_cast<int>(value) - 65536 : static_cast<int>(value);
}

inline int short_field(cursor& c, const char* message = "Read failure. short file?") {
    return signed16(c, field(c, 2, message));
}

// A byte of the raster or colormap; past the end of the file it is 255.
inline unsigned raster_byte(cursor& c) {
    if (c.at < c.size) return c.data[c.at++];
    c.missing += 1;
    return 255;
}

// The plain forms: tokens of a row separated by a space, a line break instead where the line
// would pass 70 characters; bitmap digits run together, 70 to a line.
inline void plain_row(std::string& out, const std::vector<unsigned>& values, bool digits) {
    std::string line;
    for (unsigned v : values) {
        std::string token = std::to_string(v);
        if (line.empty()) {
            line = token;
        } else if (line.size() + (digits ? 0 : 1) + token.size() > 70) {
            out += line + "\n";
            line = token;
        } else {
            line += (digits ? "" : " ") + token;
        }
    }
    if (!line.empty()) out += line + "\n";
}

inline void convert(cursor& c, bool plain, std::string& out) {
    std::vector<unsigned> magic;
    while (magic.size() < 4 && c.at < c.size) magic.push_back(c.data[c.at++]);
    c.big_endian = magic == std::vector<unsigned>{0x89, 0x4F, 0x50, 0x53};
    int version = short_field(c);
    field(c, 12, "bad header, short file?");
    int width = short_field(c);
    int height = short_field(c);
    int depth = short_field(c);
    if (c.at >= c.size || c.data[c.at++] != 0) throw stop{"Can't do compressed images."};

    int colors = 0;
    unsigned colormap[256][3] = {};
    if ((depth == 1 || depth == 8) && version <= 3) {
        raster_byte(c);
    } else {
        std::vector<unsigned> marker = field(c, 4, "Read failure. short file?");
        bool announces = c.big_endian ? marker == std::vector<unsigned>{0x29, 0, 0, 0}
                                      : marker == std::vector<unsigned>{0, 0, 0, 0x29};
        int size = short_field(c);
        if (announces && size > 256) throw stop{"Can't have > 256 colors in colormap."};
        if (announces && size > 0) {
            colors = size;
            for (int plane = 0; plane < 3; ++plane)
                for (auto& entry : colormap) entry[plane] = raster_byte(c);
        }
    }

    char kind = depth == 8 && colors == 0 ? 'g'
                : depth == 24             ? 'r'
                : depth == 8              ? 'm'
                : depth == 1              ? 'b'
                                          : 'x';
    if (kind == 'x')
        throw stop{"Can't convert depth " + std::to_string(depth) +
                   ": only depths 1, 8 and 24 are supported."};
    if (width < 0)
        throw stop{"invalid width " + std::to_string(width) +
                   ": an image can't have a negative width"};
    if (height < 0)
        throw stop{"invalid height " + std::to_string(height) +
                   ": an image can't have a negative height"};

    const char* magic_text = kind == 'b'   ? (plain ? "P1" : "P4")
                             : kind == 'g' ? (plain ? "P2" : "P5")
                                           : (plain ? "P3" : "P6");
    out += std::string(magic_text) + "\n" + std::to_string(width) + " " + std::to_string(height) +
           "\n" + (kind == 'b' ? "" : "255\n");

    // Samples of one row (for a bitmap 1 black, 0 white) and the planes of a 24-bit row; the
    // whole raw image is reserved at once, as images of millions of pixels are tried.
    std::vector<unsigned> values, planes[3];
    if (!plain)
        out.reserve(out.size() + static_cast<size_t>(height) *
                                     (kind == 'b'   ? (static_cast<size_t>(width) + 7) / 8
                                      : kind == 'g' ? static_cast<size_t>(width)
                                                    : 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        values.clear();
        if (kind == 'g' || kind == 'm') {
            for (int x = 0; x < width; ++x) {
                unsigned byte = raster_byte(c);
                if (kind == 'g') values.push_back(byte);
                if (kind == 'm') values.insert(values.end(), colormap[byte], colormap[byte] + 3);
            }
            if (width % 2 == 1) raster_byte(c);
        } else if (kind == 'r') {
            for (auto& plane : planes) {
                plane.clear();
                for (int x = 0; x < width; ++x) plane.push_back(raster_byte(c));
                if (width % 2 == 1) raster_byte(c);
            }
            for (int x = 0; x < width; ++x)
                for (auto& plane : planes) values.push_back(plane[static_cast<size_t>(x)]);
        } else {
            unsigned byte = 0;
            for (int x = 0; x < width; ++x) {
                if (x % 8 == 0) byte = raster_byte(c);
                values.push_back(((byte >> (7 - x % 8)) & 1) == 1 ? 0 : 1);
            }
            if (((width + 7) / 8) % 2 == 1) raster_byte(c);
        }

        if (plain) {
            plain_row(out, values, kind == 'b');
        } else if (kind == 'b') {
            for (size_t x = 0; x < values.size(); x += 8) {
                unsigned byte = 0;
                for (size_t i = 0; i < 8 && x + i < values.size(); ++i)
                    byte |= values[x + i] << (7 - i);
                out += static_cast<char>(byte);
            }
        } else {
            for (unsigned v : values) out += static_cast<char>(v);
        }
    }
}

} // namespace reference_detail

// Converts the file [data, data + size), named name in messages, as the program would.
inline reference_result reference_convert(const unsigned char* data, size_t size, bool plain,
                                          const std::string& name) {
    reference_result result;
    reference_detail::cursor c{data, size};
    try {
        reference_detail::convert(c, plain, result.output);
    } catch (const reference_detail::stop& s) {
        result.status = 1;
        result.message = s.message;
        // A refused header or image writes nothing at all.
        result.output.clear();
        return result;
    }
    if (c.missing > 0) {
        result.status = 1;
        result.message = "'" + name + "' ended early: have " + std::to_string(c.at) +
                         " bytes, want " + std::to_string(c.at + c.missing) +
                         "; the missing bytes were converted as 255";
    }
    return result;
}
