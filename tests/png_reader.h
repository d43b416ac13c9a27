// A plain PNG decoder for the tests, apart from the writer: it checks the signature, every
// chunk's CRC and the chunk order, inflates the IDAT data with zlib, undoes the filters and
// gives the pixels as an independent reader reports them (the convention of sample_images.h:
// 'L' one gray value a pixel, 'R' three values, '1' 0 for black and 255 for white).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

#include "pnm_shape.h"

// Decodes a PNG held in memory into plain pixel values that a test can compare with the expected
// ones. decode_png walks the chunks first, gathering the header fields, palette, text and
// compressed data, then inflates that data and undoes the filters row by row while unpacking the
// pixels. A failure at any step returns through png_problem, so problem has to be checked before
// the other fields mean anything. pnm_pixel_values turns a raw PNM file into the same form of
// list, so the two outputs can be compared directly.
struct png_image {
    std::string problem; // empty: the file is a valid PNG of the kinds we write
    int width = 0, height = 0, bit_depth = 0, color_type = 0;
    size_t palette_entries = 0;
    size_t idat_chunks = 0;
    char mode = '?';
    std::vector<int> values;
    std::map<std::string, std::string> text; // the tEXt chunks: keyword, text
};

// Starts from a fresh image, so nothing decoded before the failure reaches the caller.
inline png_image png_problem(std::string text) {
    png_image image;
    image.problem = std::move(text);
    return image;
}

// Each high byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
// be shifted into the sign bit.
inline uint32_t be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Works in int, so the sum for the average can't wrap at 256. In filter 4, ties go to left, then
// up: left 10, up 20, up_left 15 gives p = 15 and distances 5, 5 and 0, so up_left is chosen.
inline int unfilter_predictor(int filter, int left, int up, int up_left) {
    switch (filter) {
    case 1:
        return left;
    case 2:
        return up;
    case 3:
        return (left + up) / 2;
    case 4: {
        int p = left + up - up_left, pa = std::abs(p - left), pb = std::abs(p - up),
            pc = std::abs(p - up_left);
        return pa <= pb && pa <= pc ? left : pb <= pc ? up : up_left;
    }
    default:
        return 0;
    }
}

inline png_image decode_png(const std::string& file) {
    png_image image;
    auto bytes = reinterpret_cast<const unsigned char*>(file.data());
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(bytes, signature, 8) != 0)
        return png_problem("no PNG signature");
    std::string idat, chunk_order;
    std::vector<unsigned char> palette;
    size_t at = 8;
    bool ended = false;
    while (!ended) {
        // Even an empty chunk takes 12 bytes: length, type and CRC, 4 each.
        if (at + 12 > file.size()) return png_problem("cut short at " + std::to_string(at));
        size_t length = be32(bytes + at);
        std::string type(file, at + 4, 4);
        if (at + 12 + length > file.size()) return png_problem("chunk " + type + " cut short");
        const unsigned char* data = bytes + at + 8;
        // The CRC covers the type and the data but not the length field, hence the start at at + 4
        // and the 4 extra bytes.
        uint32_t crc =
            static_cast<uint32_t>(crc32(0, bytes + at + 4, static_cast<uInt>(length + 4)));
        if (crc != be32(data + length)) return png_problem("bad CRC in " + type);
        if (chunk_order.empty() && type != "IHDR") return png_problem("first chunk " + type);
        chunk_order += type[0];
        if (type == "IHDR") {
            if (length != 13) return png_problem("IHDR of " + std::to_string(length) + " bytes");
            // A size of 2^31 or more turns negative here and is refused after the loop with the
            // empty images.
            image.width = static_cast<int>(be32(data));
            image.height = static_cast<int>(be32(data + 4));
            image.bit_depth = data[8];
            image.color_type = data[9];
            if (data[10] != 0 || data[11] != 0 || data[12] != 0) return png_problem("IHDR methods");
        } else if (type == "PLTE") {
            if (length % 3 != 0 || length == 0 || length > 768) return png_problem("PLTE size");
            palette.assign(data, data + length);
            image.palette_entries = length / 3;
        } else if (type == "IDAT") {
            // The IDAT chunks together hold one zlib stream that may be split anywhere, so they
            // are joined before inflating.
            idat.append(reinterpret_cast<const char*>(data), length);
            ++image.idat_chunks;
        } else if (type == "IEND") {
            ended = true;
        } else if (type == "tEXt") {
            std::string chunk(reinterpret_cast<const char*>(data), length);
            size_t nul = chunk.find('\0');
            if (nul == std::string::npos) return png_problem("tEXt without a keyword end");
            image.text[chunk.substr(0, nul)] = chunk.substr(nul + 1);
        }
        // A chunk of any other type is skipped here, once its CRC has been checked.
        at += 12 + length;
    }
    if (at != file.size()) return png_problem("bytes after IEND");
    if (image.width <= 0 || image.height <= 0) return png_problem("empty image");

    size_t channels = image.color_type == 2 ? 3 : 1;
    // Rounded up to whole bytes: 9 pixels of 1 bit take (9 + 7) / 8 = 2 bytes.
    size_t row_bytes = (static_cast<size_t>(image.width) * channels * image.bit_depth + 7) / 8;
    // How far back the filters' left byte lies: 3 for 8-bit RGB, and 1 where a pixel is smaller
    // than a byte.
    size_t step = std::max<size_t>(1, channels * image.bit_depth / 8);
    // Each row has a filter byte in front. The one spare byte at the end exposes data that is too
    // long: it would fill the buffer and fail the size check below.
    std::vector<unsigned char> raw((row_bytes + 1) * static_cast<size_t>(image.height) + 1);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK ||
        raw_size != raw.size() - 1)
        return png_problem("the zlib data doesn't inflate to the image's rows");

    // The row above the first one counts as zeros.
    std::vector<unsigned char> previous(row_bytes, 0), row(row_bytes);
    image.mode = image.color_type == 0 && image.bit_depth == 1 ? '1'
                 : image.color_type == 0                       ? 'L'
                                                               : 'R';
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* line = raw.data() + static_cast<size_t>(y) * (row_bytes + 1);
        int filter = line[0];
        if (filter > 4) return png_problem("filter type " + std::to_string(filter));
        for (size_t i = 0; i < row_bytes; ++i) {
            int left = i >= step ? row[i - step] : 0;
            int up_left = i >= step ? previous[i - step] : 0;
            // The sum is kept modulo 256, so 250 + 10 gives 4. Both neighbors come from bytes
            // already unfiltered, which is why the row is rebuilt from left to right.
            row[i] = static_cast<unsigned char>(
                line[1 + i] + unfilter_predictor(filter, left, previous[i], up_left));
        }
        for (int x = 0; x < image.width; ++x) {
            auto ux = static_cast<size_t>(x);
            if (image.mode == '1') {
                // The leftmost pixel is in the highest bit: pixel 9 is bit 6 of byte 1.
                image.values.push_back((row[ux / 8] >> (7 - ux % 8) & 1) != 0 ? 255 : 0);
            } else if (image.color_type == 3) {
                size_t depth = static_cast<size_t>(image.bit_depth), bit_at = ux * depth;
                // At depth 2, pixel 5 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4 and
                // masked with 3.
                size_t index = row[bit_at / 8] >> (8 - depth - bit_at % 8) & ((1u << depth) - 1);
                // Without a PLTE chunk the count is 0, so every index is refused here.
                if (index >= image.palette_entries) return png_problem("index beyond the palette");
                for (size_t c = 0; c < 3; ++c) image.values.push_back(palette[3 * index + c]);
            } else {
                for (size_t c = 0; c < channels; ++c)
                    image.values.push_back(row[channels * ux + c]);
            }
        }
        previous = row;
    }
    return image;
}

// The pixels of a raw PBM, PGM or PPM image, in the convention of sample_images.h.
inline std::vector<int> pnm_pixel_values(const std::string& pnm) {
    std::optional<pnm_shape> shape = parse_pnm_header(pnm);
    if (!shape) return {};
    std::vector<int> values;
    auto data = reinterpret_cast<const unsigned char*>(pnm.data()) + shape->header_bytes;
    // Outside the packed format '4', each byte after the header is one value.
    if (shape->magic != '4') {
        for (size_t i = shape->header_bytes; i < pnm.size(); ++i) values.push_back(*data++);
        return values;
    }
    // Each packed row starts on a new byte, so the padding bits at its end are never read as
    // pixels. A set bit is black here and gives 0, the reverse of the 1-bit PNG case above.
    size_t row_bytes = (static_cast<size_t>(shape->width) + 7) / 8;
    for (long y = 0; y < shape->height; ++y)
        for (long x = 0; x < shape->width; ++x)
            values.push_back(
                (data[static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x) / 8] >>
                     (7 - x % 8) &
                 1) != 0
                    ? 0
                    : 255);
    return values;
}
