// Writes an Interleaf image that looks like what archives hold, for the PNG benchmark:
//   make_realistic_image KIND WIDTH HEIGHT FILE
// KIND:
//   page             1-bit: a dense page of text with a few boxes
//   line-art         1-bit: sparse thin strokes, circles, diagonals and arrows on white
//   gray-drawing     8-bit gray: a linear gradient under 200 anti-aliased stroked ellipses
//   gray-photo       8-bit gray: smooth shading with scanner grain
//   mapped-drawing   colormap: flat shapes and strokes in 16 colors on white
//   mapped-screen    colormap: a screenshot, windows with colored text, icons, a dithered
//                    picture, a banded background, in 256 colors
//   rgb-photo        24-bit: smooth color shading with grain
//   rgb-chart        24-bit: a rendered chart, grid, flat bars, anti-aliased lines and labels
// The content comes from a fixed seed and is made row by row.
#include "ileaf_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

// Draws one synthetic picture and writes it as a header followed by raster rows. main first
// settles the scene from one seeded generator, then goes down the rows, painting each from that
// scene and writing it before the next, so a single row is held at a time. draw_ellipse and
// draw_segment work on one row and hand each pixel's coverage to a callback, which decides how the
// ink lands; the text and shape helpers answer for one pixel. Because the draws share one
// generator, adding or moving one changes what is drawn after it.
struct shape {
    int x0, y0, x1, y1;
    int value;
};

// Shapes and strokes of a drawing, shared by the page and the mapped drawing.
std::vector<shape> drawing(int width, int height, int values, std::mt19937& random) {
    // Width and height must be at least 4, since a quarter of each is a divisor below.
    std::vector<shape> shapes;
    for (int i = 0; i < 60; ++i) {
        int x = static_cast<int>(random() % static_cast<unsigned>(width));
        int y = static_cast<int>(random() % static_cast<unsigned>(height));
        int w = 20 + static_cast<int>(random() % static_cast<unsigned>(width / 4));
        int h = 20 + static_cast<int>(random() % static_cast<unsigned>(height / 4));
        bool line = i % 3 == 0; // thin horizontal or vertical strokes
        // i % 6 == 0 gives a horizontal stroke and i % 6 == 3 a vertical one. Both sizes are
        // already drawn by then, so strokes and boxes use up equally many random numbers.
        if (line && i % 2 == 0) h = 3;
        if (line && i % 2 == 1) w = 3;
        // Values run from 1 to values - 1, which leaves 0 to mean background in drawing_value. A
        // shape may reach past the right or bottom edge, so code that walks its pixels has to
        // clip.
        shapes.push_back({x, y, x + w, y + h,
                          1 + static_cast<int>(random() % static_cast<unsigned>(values - 1))});
    }
    return shapes;
}

// Looks through the whole list without stopping early, so where shapes overlap the last one wins,
// as if they had been painted in order. x1 and y1 lie just outside the shape.
int drawing_value(const std::vector<shape>& shapes, int x, int y) {
    int value = 0;
    for (const shape& s : shapes)
        if (x >= s.x0 && x < s.x1 && y >= s.y0 && y < s.y1) value = s.value;
    return value;
}

// Coverage of pixel (x, y) by something drawn: 0 to 1, anti-aliased over about a pixel.
using paint_fn = std::function<void(int x, double coverage)>;

// An outline with center (cx, cy), semi-axes a and b, and a stroke reaching half_width to either
// side. Both semi-axes must be above 0, as draw_ellipse divides by them. value is a gray level;
// line art ignores it.
struct stroke_ellipse {
    double cx, cy, a, b, half_width;
    int value;
};

// Calls paint for each pixel of row y near the ellipse's outline, with its coverage.
void draw_ellipse(const stroke_ellipse& e, int y, int width, const paint_fn& paint) {
    // Distances are taken from pixel centers, hence the 0.5. reach is wider than the stroke and
    // its soft edge, so the spans below may be rough without cutting off ink.
    double dy = y + 0.5 - e.cy, reach = e.half_width + 1.5;
    if (std::abs(dy) > e.b + reach) return;
    // Half the width of this row's cut through an ellipse with these semi-axes, or -1 if the row
    // misses it or the ellipse has shrunk to nothing.
    auto half_span = [&](double a, double b) {
        if (a <= 0 || b <= 0 || std::abs(dy) >= b) return -1.0;
        return a * std::sqrt(1 - (dy / b) * (dy / b));
    };
    // The stroke lies between an ellipse grown by reach and one shrunk by reach; only pixels
    // between the two need the costly distance below.
    double outer = half_span(e.a + reach, e.b + reach);
    double inner = half_span(e.a - reach, e.b - reach);
    auto visit = [&](double from, double to) {
        int x0 = std::max(0, static_cast<int>(std::floor(from)));
        int x1 = std::min(width - 1, static_cast<int>(std::ceil(to)));
        for (int x = x0; x <= x1; ++x) {
            double dx = x + 0.5 - e.cx;
            double u = dx / e.a, v = dy / e.b;
            double r = std::sqrt(u * u + v * v);
            // (gx, gy) divided by r is the slope of r at this pixel, so (r - 1) * r / gradient
            // estimates the distance to the outline in pixels. With a = b = 10, dx = 12 and dy =
            // 0, r is 1.2 and gradient 0.12, giving 0.2 * 1.2 / 0.12 = 2, which is exact for a
            // circle.
            double gx = dx / (e.a * e.a), gy = dy / (e.b * e.b);
            double gradient = std::sqrt(gx * gx + gy * gy);
            // At the very center both are 0 and the division below would have no meaning.
            if (r == 0 || gradient == 0) continue;
            double distance = std::abs((r - 1) * r / gradient);
            // Full ink up to half_width - 0.5 from the outline, none from half_width + 0.5 on:
            // with half_width 1, a distance of 1.2 gives 0.3.
            double coverage = std::clamp(e.half_width + 0.5 - distance, 0.0, 1.0);
            if (coverage > 0) paint(x, coverage);
        }
    };
    // Near the top and bottom the row misses the inner ellipse and the stroke is one span;
    // elsewhere it is a left and a right span, and the hollow middle is skipped.
    if (inner < 0) {
        visit(e.cx - outer, e.cx + outer);
    } else {
        visit(e.cx - outer, e.cx - inner);
        visit(e.cx + inner, e.cx + outer);
    }
}

// A straight stroke with round ends, reaching half_width to either side of the line between its
// end points. The ends may lie outside the image, as draw_segment clips to the row.
struct segment {
    double x0, y0, x1, y1, half_width;
};

// Calls paint for each pixel of row y within reach of the segment, with its coverage.
void draw_segment(const segment& s, int y, int width, const paint_fn& paint) {
    double py = y + 0.5, reach = s.half_width + 1.5;
    if (py < std::min(s.y0, s.y1) - reach || py > std::max(s.y0, s.y1) + reach) return;
    double dx = s.x1 - s.x0, dy = s.y1 - s.y0, length2 = dx * dx + dy * dy;
    double from = std::min(s.x0, s.x1) - reach, to = std::max(s.x0, s.x1) + reach;
    // xa and xb are where the line crosses the heights py - reach and py + reach. A nearly level
    // segment skips this, as dividing by its dy would blow up, and keeps its full x range.
    if (std::abs(dy) > 1e-9) { // only the part of the segment near this row
        double xa = s.x0 + (py - reach - s.y0) * dx / dy, xb = s.x0 + (py + reach - s.y0) * dx / dy;
        from = std::max(from, std::min(xa, xb) - reach);
        to = std::min(to, std::max(xa, xb) + reach);
    }
    int x0 = std::max(0, static_cast<int>(std::floor(from)));
    int x1 = std::min(width - 1, static_cast<int>(std::ceil(to)));
    for (int x = x0; x <= x1; ++x) {
        double px = x + 0.5;
        // t is the place on the segment nearest to the pixel, 0 at the start and 1 at the end.
        // Clamping it measures pixels beyond an end from that end, which rounds the caps; a
        // segment of no length counts as a point.
        double t = length2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / length2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        double ex = s.x0 + t * dx - px, ey = s.y0 + t * dy - py;
        double coverage = std::clamp(s.half_width + 0.5 - std::sqrt(ex * ex + ey * ey), 0.0, 1.0);
        if (coverage > 0) paint(x, coverage);
    }
}

// Glyph-like strokes: is (gx, gy) in a 25 x 24 cell of glyph number g inked?
bool glyph_ink(int glyph, int gx, int gy) {
    // Each of the five low bits switches on one bar: 1 left, 2 right, 4 top, 8 bottom, 16 middle.
    // Glyph 7 is thus left, right and top. Columns 18 to 24 stay blank and separate the letters.
    return (gx < 3 && (glyph & 1)) || (gx > 15 && gx < 18 && (glyph & 2)) ||
           (gy < 3 && gx < 18 && (glyph & 4)) || (gy > 20 && gx < 18 && (glyph & 8)) ||
           (gy > 10 && gy < 13 && (glyph & 16) && gx < 18);
}

// A line of text at scale 1 (cells 25 x 24 in 50-pixel lines), or smaller with scale > 1.
bool text_ink(const std::vector<int>& glyphs, int x, int y, int scale, int line_seed) {
    // y counts from the top of the text line, and x must not be negative or the index below would
    // be. At scale 2 the cells are 12 x 12 and every second row and column of the glyph is
    // sampled, so the text is 12 rows high.
    int cell_w = 25 / scale, cell_h = 24 / scale;
    int gx = x % cell_w * scale, gy = y * scale;
    if (gy >= 24 || y < 0 || cell_h == 0) return false;
    // line_seed moves the starting point in the glyph list, so lines with different seeds read
    // differently while one line stays the same from row to row.
    int index = (line_seed * 131 + x / cell_w) % static_cast<int>(glyphs.size());
    if ((x / cell_w) % 7 == 6) return false; // spaces between words
    return glyph_ink(glyphs[static_cast<size_t>(index)], gx, gy);
}

// over - under is computed as int and may be negative. With coverage from 0 to 1 the result stays
// between the two values: 200 under 100 at 0.25 gives 175.
unsigned char blend(unsigned char under, unsigned char over, double coverage) {
    return static_cast<unsigned char>(std::lround(under + (over - under) * coverage));
}

rgb blend(rgb under, rgb over, double coverage) {
    return {blend(under.r, over.r, coverage), blend(under.g, over.g, coverage),
            blend(under.b, over.b, coverage)};
}

// x1 and y1 lie just outside the window. The two colors are colormap indexes below 216, inside the
// color cube.
struct window {
    int x0, y0, x1, y1, title_color, text_color;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: make_realistic_image page|line-art|gray-drawing|gray-photo|"
                     "mapped-drawing|mapped-screen|rgb-photo|rgb-chart WIDTH HEIGHT FILE\n");
        return 2;
    }
    std::string kind = argv[1];
    const std::vector<std::string> kinds = {"page",       "line-art",       "gray-drawing",
                                            "gray-photo", "mapped-drawing", "mapped-screen",
                                            "rgb-photo",  "rgb-chart"};
    // Stops a mistyped kind before the output file is opened; the row loop would otherwise treat
    // it as mapped-drawing, its last case.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        std::fprintf(stderr, "make_realistic_image: no kind '%s'\n", argv[1]);
        return 2;
    }
    // The sizes go into the header as int16_t, so they must fit that type.
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    std::mt19937 random(20261215);
    auto below = [&](int limit) {
        return static_cast<int>(random() % static_cast<unsigned>(limit));
    };
    ileaf_file f;
    f.width = static_cast<int16_t>(width);
    f.height = static_cast<int16_t>(height);
    bool bits = kind == "page" || kind == "line-art";
    bool color = kind == "rgb-photo" || kind == "rgb-chart";
    bool mapped = kind == "mapped-drawing" || kind == "mapped-screen";
    f.depth = color ? 24 : bits ? 1 : 8;
    std::array<rgb, 256> map{};
    if (kind == "mapped-drawing") {
        for (auto& entry : map)
            entry = {static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
                     static_cast<unsigned char>(random())};
        // Set after the random fill because drawing_value returns 0 where there is no shape, and
        // that has to show as white.
        map[0] = {255, 255, 255};
    } else if (kind == "mapped-screen") { // a 6 x 6 x 6 color cube, then 40 grays
        // Red, green and blue levels 0 to 5 sit at index 36 * r + 6 * g + b in steps of 51. Index
        // 94 is levels 2, 3, 4, or (102, 153, 204); 0 is black and 215 white. The screen code
        // below relies on this layout.
        for (int i = 0; i < 216; ++i)
            map[static_cast<size_t>(i)] = {static_cast<unsigned char>(51 * (i / 36)),
                                           static_cast<unsigned char>(51 * (i / 6 % 6)),
                                           static_cast<unsigned char>(51 * (i % 6))};
        for (int i = 216; i < 256; ++i) {
            auto level = static_cast<unsigned char>((i - 216) * 255 / 39);
            map[static_cast<size_t>(i)] = {level, level, level};
        }
    }
    if (mapped) {
        f.marker = colormap_marker_value;
        f.size_field = 16;
        f.colormap = map;
    }
    std::ofstream out(argv[4], std::ios::binary);
    bytes_t header = encode_header(f);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<long>(header.size()));

    // Made for every kind, used or not. Only mapped-drawing asks for 16 values, so its pixels
    // index entries 0 to 15; the page draws just the outlines and ignores the values.
    std::vector<shape> shapes = drawing(width, height, kind == "mapped-drawing" ? 16 : 6, random);
    // The standard fixes what std::mt19937 yields but not how this distribution uses it, so the
    // grain may differ between standard libraries.
    std::normal_distribution<double> grain(0.0, 3.0);
    std::vector<int> glyphs(4096);
    // From 1 to 31, so each glyph has at least one bar.
    for (int& g : glyphs) g = static_cast<int>(random() % 31) + 1;

    std::vector<stroke_ellipse> ellipses;
    int ellipse_count = kind == "gray-drawing" ? 200 : 12;
    for (int i = 0; i < ellipse_count; ++i) {
        // At least 10 each, which keeps draw_ellipse's divisions sound in small images.
        double a = 10 + below(std::max(1, width / 6)), b = 10 + below(std::max(1, height / 6));
        ellipses.push_back({static_cast<double>(below(width)), static_cast<double>(below(height)),
                            a, b, 0.5 + below(3) * 0.5, below(160)});
    }
    std::vector<segment> lines; // line art: diagonals and arrows
    for (int i = 0; i < 40; ++i) {
        double x0 = below(width), y0 = below(height);
        double x1 = x0 + below(width / 3 + 1) - width / 6,
               y1 = y0 + below(height / 3 + 1) - height / 6;
        lines.push_back({x0, y0, x1, y1, 0.7});
        // Two barbs of 18 pixels start at the tip, turned 2.6 radians (about 149 degrees) to
        // either side of the line's direction, so they point back along it.
        double angle = std::atan2(y1 - y0, x1 - x0);
        for (double side : {2.6, -2.6})
            lines.push_back(
                {x1, y1, x1 + 18 * std::cos(angle + side), y1 + 18 * std::sin(angle + side), 0.7});
    }
    // A chart: plot area, three series as polylines, bars of four colors.
    int left = width / 10, right = width - width / 20, top = height / 10, bottom = height * 6 / 10;
    std::vector<std::vector<segment>> series(3);
    for (auto& polyline : series) {
        double value = top + below(std::max(1, bottom - top));
        int steps = 40;
        for (int i = 0; i < steps; ++i) {
            // A random walk of at most 60 pixels a step, held inside the plot. Each segment starts
            // where the one before ended, so the curve has no gaps.
            double next = std::clamp(value + below(121) - 60, double(top), double(bottom));
            polyline.push_back({left + (right - left) * double(i) / steps, value,
                                left + (right - left) * double(i + 1) / steps, next, 1.25});
            value = next;
        }
    }
    const rgb series_colors[3] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44}};
    std::vector<int> bar_heights(24);
    // The limit keeps bars out of the plot above: at height 1000 the tallest is 289, so it starts
    // at row 950 - 289 = 661, while the plot ends at 600.
    for (int& h : bar_heights) h = below(std::max(1, height * 3 / 10 - 20)) + 10;
    std::vector<window> windows;
    for (int i = 0; i < 7; ++i) {
        // Corners fall in the upper left two thirds and sides are a quarter to about half of the
        // image, so windows overlap and may run off the right or bottom edge.
        int x = below(width * 2 / 3), y = below(height * 2 / 3);
        windows.push_back({x, y, x + width / 4 + below(width / 4 + 1),
                           y + height / 4 + below(height / 4 + 1), below(216), below(216)});
    }

    for (int y = 0; y < height; ++y) {
        bytes_t row;
        if (kind == "page") {
            std::string pixels(static_cast<size_t>(width), '.');
            // Lines of text are 50 rows apart, with glyphs in rows 12 to 35 of each. The 300-pixel
            // margins leave no text in an image 600 or less in either direction.
            int line = y / 50, in_line = y % 50;
            bool text_row = y > 300 && y < height - 300 && in_line >= 12 && in_line < 36;
            for (int x = 300; text_row && x < width - 300; ++x) {
                int word = (x - 300) / 180, in_word = (x - 300) % 180;
                // A word is 150 inked pixels and 30 blank ones. The second test drops one word in
                // eleven, at a place that shifts from line to line.
                if (in_word >= 150 || (line * 7 + word) % 11 == 0) continue; // spaces, short lines
                int glyph = glyphs[static_cast<size_t>((line * 131 + x / 25) % 4096)];
                if (glyph_ink(glyph, x % 25, in_line - 12)) pixels[static_cast<size_t>(x)] = '#';
            }
            // A border 2 pixels thick on each side leaves boxes hollow, while the 3-pixel strokes
            // come out solid because their borders meet.
            for (const shape& s : shapes) // box outlines
                if (y >= s.y0 && y < s.y1 && s.x0 < width)
                    for (int x = s.x0; x < s.x1 && x < width; ++x)
                        if (y < s.y0 + 2 || y >= s.y1 - 2 || x < s.x0 + 2 || x >= s.x1 - 2)
                            pixels[static_cast<size_t>(x)] = '#';
            row = bit_raster({pixels});
        } else if (kind == "line-art") {
            std::string pixels(static_cast<size_t>(width), '.');
            // One bit cannot hold partial coverage, so half or more becomes ink. For the segments
            // of half_width 0.7 that means pixels within 0.7 of the line.
            auto ink = [&](int x, double coverage) {
                if (coverage >= 0.5) pixels[static_cast<size_t>(x)] = '#';
            };
            for (const segment& s : lines) draw_segment(s, y, width, ink);
            for (const stroke_ellipse& e : ellipses) draw_ellipse(e, y, width, ink);
            int in_line = y % 400; // a label now and then
            if (in_line >= 30 && in_line < 42)
                for (int x = width / 3; x < width / 3 + 300 && x < width; ++x)
                    if (text_ink(glyphs, x, in_line - 30, 2, y / 400))
                        pixels[static_cast<size_t>(x)] = '#';
            row = bit_raster({pixels});
        } else if (kind == "rgb-photo") {
            std::vector<rgb> pixels;
            for (int x = 0; x < width; ++x) {
                double u = double(x) / width, v = double(y) / height;
                auto channel = [&](double base) {
                    // The grain has no bound, so the sum is clamped before it is cast to a byte.
                    double value = base + grain(random);
                    return static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
                };
                pixels.push_back({channel(128 + 100 * std::sin(6 * u + 2 * v)),
                                  channel(128 + 90 * std::cos(4 * v - 3 * u)),
                                  channel(120 + 80 * std::sin(5 * (u + v)))});
            }
            row = rgb_raster({pixels});
        } else if (kind == "rgb-chart") {
            // The parts are painted in order, each over the last: grid, curves, bars, axes,
            // labels.
            const rgb white{255, 255, 255}, grid{221, 221, 221}, black{0, 0, 0};
            std::vector<rgb> pixels(static_cast<size_t>(width), white);
            bool in_plot = y >= top && y <= bottom;
            if (in_plot && (y - top) % 60 == 0)
                for (int x = left; x <= right && x < width; ++x)
                    pixels[static_cast<size_t>(x)] = grid;
            for (int x = left; in_plot && x <= right && x < width; x += 80)
                pixels[static_cast<size_t>(x)] = grid;
            // ink is captured by value because the parameter is gone once put returns; pixels
            // outlives the callbacks and is shared by reference.
            auto put = [&](rgb ink) {
                return [&pixels, ink](int x, double coverage) {
                    pixels[static_cast<size_t>(x)] =
                        blend(pixels[static_cast<size_t>(x)], ink, coverage);
                };
            };
            for (size_t i = 0; i < series.size(); ++i)
                for (const segment& s : series[i]) draw_segment(s, y, width, put(series_colors[i]));
            int bars_top = bottom + height / 10, bars_bottom = height - height / 20;
            for (size_t i = 0; i < bar_heights.size(); ++i) { // bars, flat
                // The 24 here must match the size of bar_heights. With left 100 and right 950 a
                // bar starts about every 35 pixels and is 28 wide, leaving a gap of 7.
                int x0 = left + static_cast<int>(i) * (right - left) / 24;
                int x1 = x0 + (right - left) / 30;
                if (y >= bars_bottom - bar_heights[i] && y < bars_bottom)
                    for (int x = x0; x < x1 && x < width; ++x)
                        pixels[static_cast<size_t>(x)] = series_colors[i % 3];
            }
            if (y == bottom || y == bars_bottom || y == bottom + 1 || y == bars_bottom + 1)
                for (int x = left; x <= right && x < width; ++x)
                    pixels[static_cast<size_t>(x)] = black;
            // The vertical axes are two pixels wide, from left - 1 to left; the max keeps the
            // first inside the row when left is 0.
            if ((y >= top && y <= bottom) || (y >= bars_top && y <= bars_bottom))
                for (int x = left - 1; x <= left && x < width; ++x)
                    pixels[static_cast<size_t>(std::max(0, x))] = black;
            for (int label = 0; label < 2; ++label) { // axis labels, gray anti-aliased text
                int base = label == 0 ? bottom + 20 : bars_bottom + 20;
                for (int x = left; x < right && x < width && y >= base && y < base + 12; ++x)
                    if (text_ink(glyphs, x, y - base, 2, label + x / 300))
                        pixels[static_cast<size_t>(x)] = {60, 60, 60};
            }
            row = rgb_raster({pixels});
        } else if (kind == "mapped-screen") {
            bytes_t pixels(static_cast<size_t>(width));
            // Indexes 226 to 245 of the gray ramp, so 20 flat bands run from level 65 at the top
            // to 189 at the bottom.
            for (int x = 0; x < width; ++x) // the desktop: bands of gray
                pixels[static_cast<size_t>(x)] =
                    static_cast<unsigned char>(216 + 10 + 20 * y / height);
            // Later windows cover earlier ones. Within a window the first matching test decides:
            // border, title bar, picture, icons, then text.
            for (const window& w : windows) {
                if (y < w.y0 || y >= w.y1) continue;
                for (int x = std::max(0, w.x0); x < w.x1 && x < width; ++x) {
                    int cx = x - w.x0, cy = y - w.y0;
                    unsigned char value = 215; // white client area
                    if (cx < 2 || cy < 2 || x >= w.x1 - 2 || y >= w.y1 - 2)
                        value = 0;
                    else if (cy < 30)
                        value = static_cast<unsigned char>(
                            text_ink(glyphs, cx, cy - 9, 2, w.x0) ? 215 : w.title_color);
                    else if (cx > 40 && cx < 200 && cy > 40 && cy < 160) { // a dithered picture
                        static const int bayer[4][4] = {
                            {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
                        // Adding a threshold below 1 before the cut to int raises a share of the
                        // pixels equal to the fraction. At cx = 80 red is 2.5; down that column
                        // the thresholds are 0, 12, 3 and 15 sixteenths, so two rows in four get 3
                        // and two get 2. The cap at 5 keeps the index inside the cube.
                        double t = bayer[cy % 4][cx % 4] / 16.0;
                        int r = std::min(5, static_cast<int>(cx / 32.0 + t));
                        int g = std::min(5, static_cast<int>(cy / 24.0 + t));
                        int b = std::min(5, static_cast<int>((cx + cy) / 64.0 + t));
                        value = static_cast<unsigned char>(36 * r + 6 * g + b);
                    } else if (cx >= 8 && cx < 40 && cy > 40 && (cy - 40) % 40 < 32) { // icons
                        // Blocks of 4 x 4 pixels with one color each, from a formula that varies
                        // with the icon and the window.
                        int icon = (cy - 40) / 40 + w.x0;
                        value = static_cast<unsigned char>(
                            (icon * 37 + (cx / 4) * 11 + (cy / 4) * 5) % 216);
                    } else if (cy > 180 && (cy - 180) % 20 < 12) {
                        int line = (cy - 180) / 20;
                        // Each fifth line is index 5, pure blue. The rest are taken below 36,
                        // where the cube has no red.
                        if (text_ink(glyphs, cx, (cy - 180) % 20, 2, line + w.y0))
                            value =
                                static_cast<unsigned char>(line % 5 == 0 ? 5 : w.text_color % 36);
                    }
                    pixels[static_cast<size_t>(x)] = value;
                }
            }
            row = byte_raster({pixels});
        } else if (kind == "gray-drawing") {
            bytes_t pixels(static_cast<size_t>(width));
            // A ramp from 90 at the left to 249 at the right. The strokes' values stay below 160.
            for (int x = 0; x < width; ++x)
                pixels[static_cast<size_t>(x)] = static_cast<unsigned char>(90 + 160 * x / width);
            for (const stroke_ellipse& e : ellipses)
                draw_ellipse(e, y, width, [&](int x, double coverage) {
                    auto& p = pixels[static_cast<size_t>(x)];
                    p = blend(p, static_cast<unsigned char>(e.value), coverage);
                });
            row = byte_raster({pixels});
        } else {
            bytes_t pixels;
            for (int x = 0; x < width; ++x) {
                int value;
                if (kind == "gray-photo") {
                    double u = double(x) / width, v = double(y) / height;
                    value = static_cast<int>(std::clamp(
                        128 + 90 * std::sin(7 * u) * std::cos(5 * v) + grain(random), 0.0, 255.0));
                } else {
                    // For mapped-drawing, where the value is a colormap index and not a gray
                    // level.
                    value = drawing_value(shapes, x, y);
                }
                pixels.push_back(static_cast<unsigned char>(value));
            }
            row = byte_raster({pixels});
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<long>(row.size()));
    }
    // A file that did not open leaves the stream failed, so the writes do nothing and the result
    // is 1.
    return out ? 0 : 1;
}
