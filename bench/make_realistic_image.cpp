// Writes an Interleaf image that looks like what archives hold, for the PNG benchmark:
//   make_realistic_image KIND WIDTH HEIGHT FILE
// KIND: page (1-bit text and line art), gray-drawing (flat grays, lines), gray-photo
// (smooth shading with grain), rgb-photo (the same in color), mapped-drawing (a colormap
// drawing of flat colored shapes). The content is made from a fixed seed, row by row.
#include "ileaf_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

struct shape {
    int x0, y0, x1, y1;
    int value;
};

// Shapes and strokes of a drawing, shared by the gray and mapped kinds.
std::vector<shape> drawing(int width, int height, int values, std::mt19937& random) {
    std::vector<shape> shapes;
    for (int i = 0; i < 60; ++i) {
        int x = static_cast<int>(random() % static_cast<unsigned>(width));
        int y = static_cast<int>(random() % static_cast<unsigned>(height));
        int w = 20 + static_cast<int>(random() % static_cast<unsigned>(width / 4));
        int h = 20 + static_cast<int>(random() % static_cast<unsigned>(height / 4));
        bool line = i % 3 == 0; // thin horizontal or vertical strokes
        if (line && i % 2 == 0) h = 3;
        if (line && i % 2 == 1) w = 3;
        shapes.push_back({x, y, x + w, y + h,
                          1 + static_cast<int>(random() % static_cast<unsigned>(values - 1))});
    }
    return shapes;
}

int drawing_value(const std::vector<shape>& shapes, int x, int y) {
    int value = 0;
    for (const shape& s : shapes)
        if (x >= s.x0 && x < s.x1 && y >= s.y0 && y < s.y1) value = s.value;
    return value;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_realistic_image page|gray-drawing|gray-photo|rgb-photo|"
                             "mapped-drawing WIDTH HEIGHT FILE\n");
        return 2;
    }
    std::string kind = argv[1];
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    std::mt19937 random(20261215);
    ileaf_file f;
    f.width = static_cast<int16_t>(width);
    f.height = static_cast<int16_t>(height);
    f.depth = kind == "rgb-photo" ? 24 : kind == "page" ? 1 : 8;
    std::array<rgb, 256> map{};
    if (kind == "mapped-drawing") {
        for (int i = 0; i < 256; ++i)
            map[static_cast<size_t>(i)] = {static_cast<unsigned char>(random()),
                                           static_cast<unsigned char>(random()),
                                           static_cast<unsigned char>(random())};
        map[0] = {255, 255, 255};
        f.marker = colormap_marker_value;
        f.size_field = 16;
        f.colormap = map;
    }
    std::ofstream out(argv[4], std::ios::binary);
    bytes_t header = encode_header(f);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<long>(header.size()));

    std::vector<shape> shapes = drawing(width, height, kind == "mapped-drawing" ? 16 : 6, random);
    std::normal_distribution<double> grain(0.0, 3.0);
    // A page: lines of text, words of glyphs, each glyph a few strokes; margins; a few boxes.
    std::vector<int> glyph_strokes(4096);
    for (int& g : glyph_strokes) g = static_cast<int>(random());
    for (int y = 0; y < height; ++y) {
        bytes_t row;
        if (kind == "page") {
            std::string pixels(static_cast<size_t>(width), '.');
            int line = y / 50, in_line = y % 50;
            bool text_row = y > 300 && y < height - 300 && in_line >= 12 && in_line < 36;
            for (int x = 300; text_row && x < width - 300; ++x) {
                int word = (x - 300) / 180, in_word = (x - 300) % 180;
                if (in_word >= 150 || (line * 7 + word) % 11 == 0) continue; // spaces, short lines
                int glyph = glyph_strokes[static_cast<size_t>((line * 131 + x / 25) % 4096)];
                int gx = x % 25, gy = in_line - 12;
                bool stroke = (gx < 3 && (glyph & 1)) || (gx > 15 && gx < 18 && (glyph & 2)) ||
                              (gy < 3 && (glyph & 4)) || (gy > 20 && (glyph & 8)) ||
                              (gy > 10 && gy < 13 && (glyph & 16) && gx < 18);
                if (stroke) pixels[static_cast<size_t>(x)] = '#';
            }
            for (const shape& s : shapes) // the line art: box outlines
                if (y >= s.y0 && y < s.y1 && s.x0 < width)
                    for (int x = s.x0; x < s.x1 && x < width; ++x)
                        if (y < s.y0 + 2 || y >= s.y1 - 2 || x < s.x0 + 2 || x >= s.x1 - 2)
                            pixels[static_cast<size_t>(x)] = '#';
            row = bit_raster({pixels});
        } else if (kind == "rgb-photo") {
            std::vector<rgb> pixels;
            for (int x = 0; x < width; ++x) {
                double u = double(x) / width, v = double(y) / height;
                auto channel = [&](double base) {
                    double value = base + grain(random);
                    return static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
                };
                pixels.push_back({channel(128 + 100 * std::sin(6 * u + 2 * v)),
                                  channel(128 + 90 * std::cos(4 * v - 3 * u)),
                                  channel(120 + 80 * std::sin(5 * (u + v)))});
            }
            row = rgb_raster({pixels});
        } else {
            bytes_t pixels;
            for (int x = 0; x < width; ++x) {
                int value;
                if (kind == "gray-photo") {
                    double u = double(x) / width, v = double(y) / height;
                    value = static_cast<int>(std::clamp(
                        128 + 90 * std::sin(7 * u) * std::cos(5 * v) + grain(random), 0.0, 255.0));
                } else {
                    int index = drawing_value(shapes, x, y);
                    value = kind == "gray-drawing" ? 255 - index * 40 : index;
                }
                pixels.push_back(static_cast<unsigned char>(value));
            }
            row = byte_raster({pixels});
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<long>(row.size()));
    }
    return out ? 0 : 1;
}
