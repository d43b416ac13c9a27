// PNG output: decoded by the test's own reader, every image has the pixels of the PBM, PGM or
// PPM output; every filter and level gives the same pixels; what can't be a PNG is refused.
#include "convert_in_memory.h"
#include "png_reader.h"
#include "png_writer.h"
#include "sample_images.h"

#include "case_name.h"

#include <gtest/gtest.h>
#include <random>

namespace {

std::vector<sample_image> samples_and_table() {
    std::vector<sample_image> all = sample_images();
    for (sample_image& s : png_table_images()) all.push_back(std::move(s));
    return all;
}

class png_output : public testing::TestWithParam<sample_image> {};

TEST_P(png_output, has_the_pixels_of_the_pnm_output) {
    const sample_image& s = GetParam();
    conversion c = convert_in_memory(encode(s.file), output_format::png);
    ASSERT_EQ(c.status, 0) << c.message;
    png_image image = decode_png(c.output);
    ASSERT_EQ(image.problem, "");
    EXPECT_EQ(image.width, s.file.width);
    EXPECT_EQ(image.height, s.file.height);
    bool mapped = s.file.depth == 8 && has_colormap(s.file);
    // Exact and compact: 1-bit stays 1-bit, a colormap stays a palette.
    EXPECT_EQ(image.mode, s.mode == 'R' ? 'R' : s.mode);
    EXPECT_EQ(image.color_type, s.mode == '1' || s.mode == 'L' ? 0 : mapped ? 3 : 2);
    EXPECT_EQ(image.bit_depth, s.mode == '1' ? 1 : 8);
    EXPECT_EQ(image.values, s.values);
}

INSTANTIATE_TEST_SUITE_P(images, png_output, testing::ValuesIn(samples_and_table()), case_name());

// The palette is the whole colormap: every index 0 to 255 is valid in a mapped image, also
// those at or above the color count.
TEST(png_output, the_palette_covers_every_index) {
    sample_image s = mapped_sample("mapped", true, 16, 16, 3);
    png_image image = decode_png(convert_in_memory(encode(s.file), output_format::png).output);
    ASSERT_EQ(image.problem, "");
    EXPECT_EQ(image.palette_entries, 256u);
    EXPECT_EQ(image.values, s.values);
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
            std::string bytes;
            pm_output out = pm_memory_output(&bytes);
            png_writer png;
            png_write_init(png, out, width, height, png_layout::rgb, nullptr,
                           {level, filter, strategy});
            for (int y = 0; y < height; ++y)
                png_write_pixel_row(png, &rows[static_cast<size_t>(y) * width]);
            png_write_end(png);
            pm_flush(out);
            png_image image = decode_png(bytes);
            ASSERT_EQ(image.problem, "");
            EXPECT_EQ(image.values, want);
        }
    }
}

// A large image goes out in many IDAT chunks, as the compressor fills its block.
TEST(png_writer, writes_idat_chunks_as_the_compressor_produces_them) {
    constexpr int width = 1000, height = 400;
    std::mt19937 noise(9);
    std::vector<gray> row(width);
    std::string bytes;
    pm_output out = pm_memory_output(&bytes);
    png_writer png;
    png_write_init(png, out, width, height, png_layout::gray_bytes, nullptr,
                   png_default_settings(png_layout::gray_bytes));
    for (int y = 0; y < height; ++y) {
        for (gray& g : row) g = noise() % 256;
        png_write_gray_row(png, row.data());
    }
    png_write_end(png);
    pm_flush(out);
    png_image image = decode_png(bytes);
    ASSERT_EQ(image.problem, "");
    EXPECT_GE(image.idat_chunks, 5u) << "400 KB of noise in blocks of 64 KiB";
}

TEST(png_writer, crc_is_that_of_the_png_specification) {
    const unsigned char iend[] = {'I', 'E', 'N', 'D'};
    EXPECT_EQ(png_crc(iend, 4), 0xAE426082u);
}

} // namespace
