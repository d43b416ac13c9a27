// A few small, complete Interleaf images: every layout, both byte orders, both tails, odd and
// even widths. Shared by the conversion tests, the command-line tests, the Pillow check, the
// fuzz seeds and examples/.
#pragma once

#include "expected_pnm.h"
#include "ileaf_builder.h"

#include <stdexcept>
#include <string>
#include <vector>

struct sample_image {
    std::string name;
    ileaf_file file;
    std::string expected; // the raw PBM, PGM or PPM output
    // Expected pixels, row by row, as an independent reader reports them: one value per pixel
    // for PGM (the sample) and PBM (0 black, 255 white), three for PPM.
    char mode; // 'L' gray, 'R' RGB, '1' bitmap
    std::vector<int> values;
};

inline void set_fields(ileaf_file& f, bool big_endian, int16_t version, int width, int height,
                       int16_t depth) {
    f.big_endian = big_endian;
    f.version = version;
    f.width = static_cast<int16_t>(width);
    f.height = static_cast<int16_t>(height);
    f.depth = depth;
}

inline sample_image gray_sample(std::string name, bool big_endian, int16_t version, int width,
                                int height) {
    sample_image s{std::move(name), {}, "", 'L', {}};
    std::vector<bytes_t> rows;
    for (int y = 0; y < height; ++y) {
        bytes_t row;
        for (int x = 0; x < width; ++x)
            row.push_back(static_cast<unsigned char>((x * 40 + y * 90) % 256));
        for (unsigned char v : row) s.values.push_back(v);
        rows.push_back(row);
    }
    set_fields(s.file, big_endian, version, width, height, 8);
    s.file.raster = byte_raster(rows);
    s.expected = expected_pgm(width, rows);
    return s;
}

inline sample_image rgb_sample(std::string name, bool big_endian, int width, int height,
                               bool with_colormap) {
    sample_image s{std::move(name), {}, "", 'R', {}};
    std::vector<std::vector<rgb>> rows;
    for (int y = 0; y < height; ++y) {
        std::vector<rgb> row;
        for (int x = 0; x < width; ++x)
            row.push_back({static_cast<unsigned char>(x * 60 % 256),
                           static_cast<unsigned char>(y * 100 % 256),
                           static_cast<unsigned char>((x + y) * 30 % 256)});
        for (const rgb& p : row) s.values.insert(s.values.end(), {p.r, p.g, p.b});
        rows.push_back(row);
    }
    set_fields(s.file, big_endian, 4, width, height, 24);
    if (with_colormap) { // present, and ignored by the 24-bit layout
        s.file.marker = colormap_marker_value;
        s.file.size_field = 256;
        s.file.colormap = distinct_colormap();
    }
    s.file.raster = rgb_raster(rows);
    s.expected = expected_ppm(width, rows);
    return s;
}

inline sample_image mapped_sample(std::string name, bool big_endian, int width, int height,
                                  int16_t colors) {
    sample_image s{std::move(name), {}, "", 'R', {}};
    std::array<rgb, 256> map = distinct_colormap();
    std::vector<bytes_t> rows;
    std::vector<std::vector<rgb>> pixels;
    for (int y = 0; y < height; ++y) {
        bytes_t row;
        std::vector<rgb> colors_of_row;
        for (int x = 0; x < width; ++x) {
            // Indices run over all 256 entries, most of them above the color count.
            auto index = static_cast<unsigned char>((y * width + x) * 37 % 256);
            row.push_back(index);
            colors_of_row.push_back(map[index]);
            s.values.insert(s.values.end(), {map[index].r, map[index].g, map[index].b});
        }
        rows.push_back(row);
        pixels.push_back(colors_of_row);
    }
    set_fields(s.file, big_endian, 4, width, height, 8);
    s.file.marker = colormap_marker_value;
    s.file.size_field = colors;
    s.file.colormap = map;
    s.file.raster = byte_raster(rows);
    s.expected = expected_ppm(width, pixels);
    return s;
}

inline sample_image bit_sample(std::string name, bool big_endian, int16_t version, int width,
                               int height) {
    sample_image s{std::move(name), {}, "", '1', {}};
    std::vector<std::string> rows;
    for (int y = 0; y < height; ++y) {
        std::string row;
        for (int x = 0; x < width; ++x) row += ((x + y) % 3 == 0 || x == y) ? '#' : '.';
        for (char c : row) s.values.push_back(c == '#' ? 0 : 255);
        rows.push_back(row);
    }
    set_fields(s.file, big_endian, version, width, height, 1);
    s.file.raster = bit_raster(rows);
    s.expected = expected_pbm(rows);
    return s;
}

inline std::vector<sample_image> sample_images() {
    return {
        gray_sample("gray-be-short-tail", true, 3, 5, 3),
        gray_sample("gray-le-long-tail", false, 4, 4, 2),
        rgb_sample("rgb-be", true, 3, 2, false),
        rgb_sample("rgb-le-with-colormap", false, 7, 3, true),
        mapped_sample("mapped-le-4-colors", false, 5, 3, 4),
        mapped_sample("mapped-be-256-colors", true, 16, 16, 256),
        bit_sample("bitmap-be-short-tail", true, 2, 17, 4),
        bit_sample("bitmap-le-long-tail", false, 5, 8, 3),
    };
}

// The fuzzing seeds: the samples, and rows wide enough for the vector loops and their tails
// (301 pixels: many vector widths, an odd tail, and colormap rows long enough for their own map).
inline std::vector<sample_image> seed_images() {
    std::vector<sample_image> seeds = sample_images();
    seeds.push_back(gray_sample("wide-gray", false, 4, 301, 3));
    seeds.push_back(rgb_sample("wide-rgb", true, 301, 3, false));
    seeds.push_back(mapped_sample("wide-mapped", false, 301, 3, 256));
    seeds.push_back(bit_sample("wide-bitmap", true, 2, 301, 3));
    return seeds;
}

// Every layout, both byte orders, at the widths where packing and filtering change (a byte of
// bits, around 32, a long row, and 1-bit's widest row), one row and several: for the PNG
// checks.
inline std::vector<sample_image> png_table_images() {
    std::vector<sample_image> table;
    for (bool big_endian : {true, false}) {
        std::string order = big_endian ? "be" : "le";
        for (int width : {1, 7, 8, 9, 31, 32, 33, 1000}) {
            for (int height : {1, 3}) {
                std::string size = std::to_string(width) + "x" + std::to_string(height);
                table.push_back(
                    gray_sample("gray-" + order + "-" + size, big_endian, 4, width, height));
                table.push_back(
                    rgb_sample("rgb-" + order + "-" + size, big_endian, width, height, false));
                table.push_back(
                    mapped_sample("mapped-" + order + "-" + size, big_endian, width, height, 200));
                table.push_back(
                    bit_sample("bitmap-" + order + "-" + size, big_endian, 2, width, height));
            }
        }
        table.push_back(bit_sample("bitmap-" + order + "-32767x2", big_endian, 2, 32767, 2));
    }
    return table;
}

// The bytes of the sample of that name, as a file holds them.
inline std::string sample_file_bytes(const std::string& name) {
    for (const sample_image& sample : sample_images())
        if (sample.name == name) {
            bytes_t bytes = encode(sample.file);
            return std::string(bytes.begin(), bytes.end());
        }
    throw std::runtime_error("no sample " + name);
}

// A gray image of any size in the short-tail layout, every row different; two seeds, two
// images of one size.
inline std::string gray_image(int width, int height, int seed) {
    ileaf_file f;
    f.version = 3;
    f.width = static_cast<int16_t>(width);
    f.height = static_cast<int16_t>(height);
    f.depth = 8;
    bytes_t bytes = encode(f);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width + (width & 1); ++x)
            bytes.push_back(static_cast<unsigned char>(x * 7 + y * 3 + seed));
    return std::string(bytes.begin(), bytes.end());
}
