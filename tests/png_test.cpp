// PNG output: decoded by the test's own reader, every image has the pixels of the PBM, PGM or
// PPM output; every filter and level gives the same pixels; what can't be a PNG is refused.
#include "convert_in_memory.h"
#include "png_reader.h"
#include "png_writer.h"
#include "sample_images.h"

#include "case_name.h"

#include <gtest/gtest.h>
#include <random>
#include <set>

namespace {

std::vector<sample_image> samples_and_table() {
    std::vector<sample_image> all = sample_images();
    for (sample_image& s : png_table_images()) all.push_back(std::move(s));
    return all;
}

class png_output : public testing::TestWithParam<sample_image> {};

constexpr png_effort all_efforts[] = {png_effort::fast, png_effort::normal, png_effort::best};

// The smallest PNG bit depth whose palette holds count entries.
int palette_depth(size_t count) {
    return count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
}

// The PNG the writer makes of height rows, row y written by write_row(png, y).
template <class row_writer>
std::string written_png(int width, int height, png_layout layout, const png_plan& plan,
                        row_writer write_row, int threads = 1, const pixel* palette = nullptr) {
    std::string bytes;
    pm_output out = pm_memory_output(&bytes);
    png_writer png;
    png.threads = threads;
    png_write_init(png, out, width, height, layout, palette, plan);
    for (int y = 0; y < height; ++y) write_row(png, y);
    png_write_end(png);
    pm_flush(out);
    return bytes;
}

// An image of width x height gray samples, value(x, y) each, made row after row.
template <class sample_at> std::vector<gray> gray_rows(int width, int height, sample_at value) {
    std::vector<gray> image;
    image.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.push_back(static_cast<gray>(value(x, y)));
    return image;
}

TEST_P(png_output, has_the_pixels_of_the_pnm_output) {
    const sample_image& s = GetParam();
    for (png_effort effort : all_efforts) {
        SCOPED_TRACE(testing::Message() << "effort " << static_cast<int>(effort));
        conversion c = convert_in_memory(encode(s.file), output_format::png, effort);
        ASSERT_EQ(c.status, 0) << c.message;
        png_image image = decode_png(c.output);
        ASSERT_EQ(image.problem, "");
        EXPECT_EQ(image.width, s.file.width);
        EXPECT_EQ(image.height, s.file.height);
        bool mapped = s.file.depth == 8 && has_colormap(s.file);
        // Exact and compact: 1-bit stays 1-bit, a colormap stays a palette, of the colors used
        // in the fewest bits.
        EXPECT_EQ(image.mode, s.mode == 'R' ? 'R' : s.mode);
        EXPECT_EQ(image.color_type, s.mode == '1' || s.mode == 'L' ? 0 : mapped ? 3 : 2);
        if (mapped) {
            std::set<std::vector<int>> colors;
            for (size_t i = 0; i < s.values.size(); i += 3)
                colors.insert({s.values[i], s.values[i + 1], s.values[i + 2]});
            EXPECT_GE(image.palette_entries, colors.size());
            EXPECT_EQ(image.bit_depth, palette_depth(image.palette_entries));
        } else {
            EXPECT_EQ(image.bit_depth, s.mode == '1' ? 1 : 8);
        }
        EXPECT_EQ(image.values, s.values);
    }
}

INSTANTIATE_TEST_SUITE_P(images, png_output, testing::ValuesIn(samples_and_table()), case_name());

// A palette image whose rows compress small has the colormap's entries up to the highest
// index used, in the fewest bits, its indices the file's own; a large one streams with the
// whole colormap in 8 bits.
TEST(png_output, the_palette_ends_at_the_highest_index_used_in_the_fewest_bits) {
    struct palette_case {
        const char* name;
        std::vector<unsigned char> indices; // used in turn, row after row
        int width, height;
        size_t entries;
        int depth;
    };
    std::vector<unsigned char> all(256), many(17), noise(1000 * 400);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(255 - i);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<unsigned char>(3 * i);
    std::mt19937 random(3);
    for (unsigned char& index : noise) index = static_cast<unsigned char>(random());
    const palette_case cases[] = {
        {"index 0 only", {0}, 5, 3, 1, 1},
        {"index 1", {1}, 9, 2, 2, 1},
        {"index 2", {2, 0}, 9, 4, 3, 2},
        {"indices 3 down to 0", {3, 2, 1, 0}, 7, 7, 4, 2},
        {"index 4", {4}, 8, 8, 5, 4},
        {"index 7", {7}, 5, 3, 8, 4},
        {"indices 0 to 15", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 33, 3, 16, 4},
        {"index 16", {16, 1}, 6, 6, 17, 8},
        {"two far apart", {0, 200}, 9, 4, 201, 8},
        {"spread up to 48", many, 40, 40, 49, 8},
        {"the first 200 in 8 bits", {}, 200, 2, 200, 8},
        {"all 256", all, 64, 64, 256, 8},
        {"noise past the held limit", noise, 1000, 400, 256, 8},
    };
    std::array<rgb, 256> map = distinct_colormap();
    for (const palette_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> indices = c.indices;
        if (indices.empty())
            for (int i = 0; i < 200; ++i) indices.push_back(static_cast<unsigned char>(i));
        std::vector<bytes_t> rows;
        std::vector<int> want;
        for (int y = 0; y < c.height; ++y) {
            bytes_t row;
            for (int x = 0; x < c.width; ++x) {
                unsigned char index =
                    indices[static_cast<size_t>(y * c.width + x) % indices.size()];
                row.push_back(index);
                want.insert(want.end(), {map[index].r, map[index].g, map[index].b});
            }
            rows.push_back(row);
        }
        ileaf_file f;
        set_fields(f, true, 4, c.width, c.height, 8);
        f.marker = colormap_marker_value;
        f.size_field = 256;
        f.colormap = map;
        f.raster = byte_raster(rows);
        for (png_effort effort : all_efforts) {
            conversion out = convert_in_memory(encode(f), output_format::png, effort);
            ASSERT_EQ(out.status, 0) << out.message;
            png_image image = decode_png(out.output);
            ASSERT_EQ(image.problem, "");
            EXPECT_EQ(image.palette_entries, c.entries);
            EXPECT_EQ(image.bit_depth, c.depth);
            EXPECT_EQ(image.values, want);
        }
    }
}

// An input that ended early still gives the whole padded image, and the message: the same
// pixels as the padded PNM.
TEST(png_output, an_input_that_ended_early_gives_the_padded_image) {
    for (const sample_image& s : sample_images()) {
        SCOPED_TRACE(s.name);
        bytes_t bytes = encode(s.file);
        bytes.resize(bytes.size() - 3);
        conversion pnm = convert_in_memory(bytes),
                   png = convert_in_memory(bytes, output_format::png);
        EXPECT_EQ(png.status, 1);
        EXPECT_EQ(png.message, pnm.message);
        png_image image = decode_png(png.output);
        ASSERT_EQ(image.problem, "");
        EXPECT_EQ(image.values, pnm_pixel_values(pnm.output));
        EXPECT_NE(image.values, s.values) << "the missing bytes show";
    }
}

struct refused_case {
    const char* name;
    int16_t width, height;
    const char* message;
};

class png_refused : public testing::TestWithParam<refused_case> {};

TEST_P(png_refused, sizes_a_png_cannot_have) {
    sample_image s = gray_sample("gray", true, 4, 2, 2);
    s.file.width = GetParam().width;
    s.file.height = GetParam().height;
    conversion png = convert_in_memory(encode(s.file), output_format::png);
    EXPECT_EQ(png.status, 1);
    EXPECT_EQ(png.message, GetParam().message);
    EXPECT_EQ(png.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, png_refused,
    testing::Values(
        refused_case{"no_columns", 0, 3,
                     "can't write a PNG image of 0 x 3: a PNG has at least one row and one column"},
        refused_case{"no_rows", 5, 0,
                     "can't write a PNG image of 5 x 0: a PNG has at least one row and one column"},
        refused_case{"negative_width", -2, 3,
                     "invalid width -2: an image can't have a negative width"}),
    case_name());

// Every filter at several levels, on rows of noise and of smooth runs: the pixels come back.
TEST(png_writer, every_filter_and_level_gives_the_same_pixels) {
    constexpr int width = 67, height = 9;
    std::mt19937 noise(5);
    std::vector<pixel> rows(width * height);
    for (size_t i = 0; i < rows.size(); ++i) {
        bool smooth = i / width % 2 == 0;
        auto value = [&](unsigned c) { return smooth ? (i * c) % 256 : noise() % 256; };
        rows[i] = {static_cast<uint32_t>(value(3)), static_cast<uint32_t>(value(5)),
                   static_cast<uint32_t>(value(7))};
    }
    std::vector<int> want;
    for (const pixel& p : rows)
        want.insert(want.end(),
                    {static_cast<int>(p.r), static_cast<int>(p.g), static_cast<int>(p.b)});
    for (auto [level, strategy] : {std::pair{0, png_strategy::normal},
                                   {1, png_strategy::normal},
                                   {6, png_strategy::filtered},
                                   {9, png_strategy::rle}}) {
        for (png_filter filter : {png_filter::none, png_filter::sub, png_filter::up,
                                  png_filter::average, png_filter::paeth, png_filter::adaptive}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " filter " << int(filter)
                                            << " strategy " << int(strategy));
            png_image image = decode_png(
                written_png(width, height, png_layout::rgb,
                            png_single_plan(level, filter, strategy), [&](png_writer& png, int y) {
                                png_write_pixel_row(png, &rows[static_cast<size_t>(y) * width]);
                            }));
            ASSERT_EQ(image.problem, "");
            EXPECT_EQ(image.values, want);
        }
    }
}

// Blocks of rows unlike each other (noise, flat bands, a gradient, a repeating pattern):
// each block's choice of filter and strategy, which switches the compressor's strategy
// mid-stream, keeps the pixels, at every effort and in small blocks too.
TEST(png_writer, each_block_chosen_alike_keeps_the_pixels) {
    constexpr int width = 301, height = 240;
    std::mt19937 noise(11);
    std::vector<gray> image = gray_rows(width, height, [&](int x, int y) {
        int band = y / 30 % 4;
        return band == 0   ? static_cast<int>(noise() % 256)
               : band == 1 ? (x / 40 % 2) * 255
               : band == 2 ? (x + y) % 256
                           : (x % 7 == 0 || y % 5 == 0) * 200;
    });
    std::vector<int> want(image.begin(), image.end());
    for (png_effort effort : {png_effort::fast, png_effort::normal, png_effort::best})
        for (size_t block_bytes : {size_t{1}, size_t{4000}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message()
                         << "effort " << static_cast<int>(effort) << " block " << block_bytes);
            png_plan plan = png_plan_for(png_layout::gray_bytes, effort);
            plan.block_bytes = block_bytes;
            png_image decoded = decode_png(written_png(
                width, height, png_layout::gray_bytes, plan, [&](png_writer& png, int y) {
                    png_write_gray_row(png, &image[static_cast<size_t>(y) * width]);
                }));
            ASSERT_EQ(decoded.problem, "");
            EXPECT_EQ(decoded.values, want);
        }
}

// A large image goes out in many IDAT chunks, as the compressor fills its block.
TEST(png_writer, writes_idat_chunks_as_the_compressor_produces_them) {
    constexpr int width = 1000, height = 400;
    std::mt19937 noise(9);
    std::vector<gray> row(width);
    png_image image = decode_png(written_png(
        width, height, png_layout::gray_bytes,
        png_plan_for(png_layout::gray_bytes, png_effort::normal), [&](png_writer& png, int) {
            for (gray& g : row) g = noise() % 256;
            png_write_gray_row(png, row.data());
        }));
    ASSERT_EQ(image.problem, "");
    EXPECT_GE(image.idat_chunks, 5u) << "400 KB of noise in blocks of 64 KiB";
}

// A large image's blocks are deflated on several threads, in blocks of one row or of many,
// each primed with the one before: the bytes are those of one thread, and the pixels come
// back. A palette image's blocks are done one at a time while it may still turn out small
// (this one does, and is written again in fewer colors).
TEST(png_writer, blocks_deflated_on_several_threads_give_the_same_bytes) {
    constexpr int width = 250, height = 300;
    std::mt19937 noise(13);
    std::vector<gray> image = gray_rows(width, height, [&](int x, int y) {
        return y / 50 % 2 == 0 ? noise() % 256 : static_cast<unsigned>((x ^ y) % 256);
    });
    pixel palette[256];
    for (unsigned i = 0; i < 256; ++i) palette[i] = {i, 255 - i, i / 2};
    std::vector<pixel> rgb(image.size());
    std::vector<bit> bits(image.size());
    for (size_t i = 0; i < image.size(); ++i) {
        rgb[i] = {image[i], image[i] / 2, 255 - image[i]};
        bits[i] = image[i] % 3 == 0;
    }
    for (png_layout layout :
         {png_layout::gray_bytes, png_layout::rgb, png_layout::palette, png_layout::gray_bits})
        for (size_t block_bytes : {size_t{1}, size_t{3000}, size_t{40000}}) {
            SCOPED_TRACE(testing::Message()
                         << "layout " << static_cast<int>(layout) << " block " << block_bytes);
            png_plan plan = png_plan_for(layout, png_effort::normal);
            plan.block_bytes = block_bytes;
            plan.one_stream_per_block = plan.one_stream_floor = 0; // every block on its own
            auto write = [&](int threads) {
                return written_png(
                    width, height, layout, plan,
                    [&](png_writer& png, int y) {
                        size_t at = static_cast<size_t>(y) * width;
                        if (layout == png_layout::rgb)
                            png_write_pixel_row(png, &rgb[at]);
                        else if (layout == png_layout::gray_bits)
                            png_write_bit_row(png, &bits[at]);
                        else
                            png_write_gray_row(png, &image[at]);
                    },
                    threads, palette);
            };
            std::string one = write(1);
            png_image decoded = decode_png(one);
            ASSERT_EQ(decoded.problem, "");
            EXPECT_EQ(decoded.width, width);
            for (int threads : {2, 3, 8}) EXPECT_EQ(write(threads), one) << threads << " threads";
        }
}

// A palette image of noise turns out large: after its first blocks, done one at a time, the
// rest go on in parallel, into the bytes of one thread.
TEST(png_writer, a_large_palette_image_on_several_threads_gives_the_same_bytes) {
    constexpr int width = 250, height = 1400;
    std::mt19937 noise(19);
    std::vector<gray> image(static_cast<size_t>(width) * height);
    for (gray& g : image) g = noise() % 256;
    pixel palette[256];
    for (unsigned i = 0; i < 256; ++i) palette[i] = {i, i, 255 - i};
    png_plan plan = png_plan_for(png_layout::palette, png_effort::fast);
    plan.block_bytes = 20000;
    plan.one_stream_per_block = plan.one_stream_floor = 0;
    auto write = [&](int threads) {
        return written_png(
            width, height, png_layout::palette, plan,
            [&](png_writer& png, int y) {
                png_write_gray_row(png, &image[static_cast<size_t>(y) * width]);
            },
            threads, palette);
    };
    std::string one = write(1);
    png_image decoded = decode_png(one);
    ASSERT_EQ(decoded.problem, "");
    EXPECT_EQ(decoded.palette_entries, 256u) << "large: the whole palette";
    for (int threads : {2, 3}) EXPECT_EQ(write(threads), one) << threads << " threads";
}

// Each block is primed with the end of the block before: rows that repeat the block before
// compress to next to nothing, as in one long stream.
TEST(png_writer, each_block_is_primed_with_the_end_of_the_one_before) {
    constexpr int width = 100, block_rows = 40, blocks = 20;
    std::mt19937 noise(17);
    std::vector<gray> block(static_cast<size_t>(width) * block_rows);
    for (gray& g : block) g = noise() % 256;
    png_plan plan = png_single_plan(9, png_filter::none, png_strategy::normal);
    plan.block_bytes = static_cast<size_t>(width) * block_rows;
    plan.one_stream_per_block = plan.one_stream_floor = 0;
    auto size_of = [&](int rows) {
        return written_png(
                   width, rows, png_layout::gray_bytes, plan,
                   [&](png_writer& png, int y) {
                       png_write_gray_row(png, &block[static_cast<size_t>(y % block_rows) * width]);
                   },
                   2)
            .size();
    };
    size_t one_block = size_of(block_rows), all = size_of(block_rows * blocks);
    EXPECT_LT(all, one_block + one_block / 2)
        << blocks << " blocks repeating the first: " << all << " bytes, one: " << one_block;
}

// An image whose output is small stays one stream: smaller than its blocks deflated each on
// its own. One whose output is large goes on block by block, into the same bytes on any number
// of threads.
TEST(png_writer, stays_one_stream_while_small_then_goes_block_by_block_on_several_threads) {
    constexpr int width = 1000, height = 1600;
    std::mt19937 noise(23);
    std::vector<gray> image = gray_rows(width, height, [&](int x, int y) {
        return y < 800 ? static_cast<unsigned>((x / 50 + y / 50) % 2 * 255) : noise() % 256;
    });
    auto write = [&](int rows, const png_plan& plan, int threads) {
        return written_png(
            width, rows, png_layout::gray_bytes, plan,
            [&](png_writer& png, int y) {
                png_write_gray_row(png, &image[static_cast<size_t>(y) * width]);
            },
            threads);
    };
    png_plan plan = png_plan_for(png_layout::gray_bytes, png_effort::normal);
    png_plan split = plan;
    split.one_stream_per_block = split.one_stream_floor = 0;
    // The checkerboard alone: 800 KB of rows, a few KB of output, in four blocks.
    std::string small = write(800, plan, 2);
    EXPECT_LT(small.size(), write(800, split, 2).size()) << "one stream: no block's codes anew";
    EXPECT_EQ(decode_png(small).problem, "");
    // With the noise, past 1 MiB of output: the rest block by block.
    std::string one = write(height, plan, 1);
    png_image decoded = decode_png(one);
    ASSERT_EQ(decoded.problem, "");
    EXPECT_EQ(decoded.values, std::vector<int>(image.begin(), image.end()));
    for (int threads : {2, 3}) EXPECT_EQ(write(height, plan, threads), one) << threads;
}

TEST(png_writer, crc_is_that_of_the_png_specification) {
    const unsigned char iend[] = {'I', 'E', 'N', 'D'};
    EXPECT_EQ(png_crc(iend, 4), 0xAE426082u);
}

} // namespace
