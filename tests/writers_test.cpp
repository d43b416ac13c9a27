// The PBM, PGM and PPM writers: exact bytes in both forms and refusals.
#include "convert_in_memory.h"
#include "ileaf_builder.h"
#include "report.h"
#include "writers.h"

#include "case_name.h"
#include "fatal_message.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// A memory sink for one image. bytes stands before out because members are initialized in
// declaration order, so the string exists when out's initializer takes its address.
struct written {
    std::string bytes;
    pm_output out = pm_memory_output(&bytes);
    // The flush brings whatever the output still holds into bytes, so a test compares only after
    // calling this. A copy is returned and bytes stays readable afterwards.
    std::string finish() {
        pm_flush(out);
        return bytes;
    }
};

TEST(raw_writers, pbm_packs_first_pixel_high_with_zero_padding) {
    written w;
    bit row1[10] = {1, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    bit row2[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    pbm_writepbminit(w.out, 10, 2, 0);
    pbm_writepbmrow(w.out, row1, 10, 0);
    pbm_writepbmrow(w.out, row2, 10, 0);
    // Row one is 10000001 11, giving 81 and, padded, C0; row two gives 00 and 40. The length (8
    // header bytes and 4 of raster) is spelled out because the zero byte would otherwise end the
    // literal.
    EXPECT_EQ(w.finish(), std::string("P4\n10 2\n\x81\xC0\x00\x40", 12));
}

TEST(raw_writers, pbm_full_bytes_match_bit_by_bit_packing) {
    written w;
    std::vector<bit> row(64 + 5);
    std::string expected = "P4\n69 1\n";
    // The bits run 0, 1, 0 over and over. A period of three doesn't divide eight, so neighboring
    // bytes differ (49, 24, 92 in hex) and a swapped or repeated byte shows.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<bit>((i * 7 + i / 3) % 2);
    for (size_t k = 0; k < 9; ++k) {
        unsigned value = 0;
        // The ninth byte has only pixels 64 to 68, which are 1, 0, 0, 1, 0. The bound check leaves
        // its low three bits zero, so 90 in hex is expected.
        for (size_t i = 0; i < 8; ++i)
            if (8 * k + i < row.size()) value |= unsigned{row[8 * k + i]} << (7 - i);
        expected += static_cast<char>(value);
    }
    pbm_writepbminit(w.out, 69, 1, 0);
    pbm_writepbmrow(w.out, row.data(), 69, 0);
    EXPECT_EQ(w.finish(), expected);
}

TEST(raw_writers, pgm_and_ppm_write_one_byte_per_sample) {
    written g;
    gray grays[3] = {0, 128, 255};
    pgm_writepgminit(g.out, 3, 1, 255, 0);
    pgm_writepgmrow(g.out, grays, 3, 255, 0);
    EXPECT_EQ(g.finish(), std::string("P5\n3 1\n255\n\x00\x80\xFF", 14));

    written p;
    pixel pixels[2] = {{1, 2, 3}, {255, 0, 128}};
    ppm_writeppminit(p.out, 2, 1, 255, 0);
    ppm_writeppmrow(p.out, pixels, 2, 255, 0);
    EXPECT_EQ(p.finish(), std::string("P6\n2 1\n255\n\x01\x02\x03\xFF\x00\x80", 17));
}

TEST(raw_writers, rows_wider_than_the_output_block_arrive_whole) {
    written w;
    const int width = 30000; // 90000 bytes a row: more than one output block
    std::vector<pixel> row(width);
    // The periods 251, 13 and 256 share no factor, so no two pixels of the row are equal and a
    // lost or repeated stretch can't pass for the right one.
    for (int i = 0; i < width; ++i)
        row[static_cast<size_t>(i)] = {static_cast<gray>(i % 251), static_cast<gray>(i % 13),
                                       static_cast<gray>(i % 256)};
    ppm_writeppminit(w.out, width, 2, 255, 0);
    ppm_writeppmrow(w.out, row.data(), width, 255, 0);
    ppm_writeppmrow(w.out, row.data(), width, 255, 0);
    std::string bytes = w.finish();
    std::string header = "P6\n30000 2\n255\n";
    // An assertion, not an expectation: the indexing below would run past the end of a short
    // output.
    ASSERT_EQ(bytes.size(), header.size() + 2 * 3 * width);
    for (size_t y = 0; y < 2; ++y)
        for (size_t i = 0; i < static_cast<size_t>(width); i += 997) {
            size_t at = header.size() + 3 * (y * static_cast<size_t>(width) + i);
            // char may be signed, and a sample of 200 would then compare as -56.
            EXPECT_EQ(static_cast<unsigned char>(bytes[at]), row[i].r);
            EXPECT_EQ(static_cast<unsigned char>(bytes[at + 1]), row[i].g);
            EXPECT_EQ(static_cast<unsigned char>(bytes[at + 2]), row[i].b);
        }
}

TEST(plain_writers, write_text_with_rows_on_new_lines) {
    written b;
    bit bits[3] = {1, 0, 1};
    pbm_writepbminit(b.out, 3, 2, 1);
    pbm_writepbmrow(b.out, bits, 3, 1);
    pbm_writepbmrow(b.out, bits, 3, 1);
    // The last argument of 1 selects the plain form. PBM digits need no separators, while the gray
    // and color samples below are split by single spaces, with none before the newline.
    EXPECT_EQ(b.finish(), "P1\n3 2\n101\n101\n");

    written g;
    gray grays[3] = {0, 7, 255};
    pgm_writepgminit(g.out, 3, 1, 255, 1);
    pgm_writepgmrow(g.out, grays, 3, 255, 1);
    EXPECT_EQ(g.finish(), "P2\n3 1\n255\n0 7 255\n");

    written p;
    pixel pixels[2] = {{1, 2, 3}, {255, 0, 128}};
    ppm_writeppminit(p.out, 2, 1, 255, 1);
    ppm_writeppmrow(p.out, pixels, 2, 255, 1);
    EXPECT_EQ(p.finish(), "P3\n2 1\n255\n1 2 3 255 0 128\n");
}

TEST(plain_writers, the_plain_option_forces_the_plain_form) {
    ileaf_file f;
    f.width = 1;
    f.height = 1;
    // The second byte only fills the one-pixel row to an even length, so it must not appear among
    // the output's samples.
    f.raster = {9, alignment_byte};
    conversion c = convert_in_memory(encode(f), true);
    EXPECT_EQ(c.output, "P2\n1 1\n255\n9\n");
}

// Every line at most 70 characters, and the numbers read back are the numbers written.
TEST(plain_writers, lines_stay_within_70_characters) {
    // Wide enough that both formats must break a row: 600 numbers in the PPM, 200 digits in the
    // PBM.
    const int width = 200;
    written p, b;
    std::vector<pixel> pixels(width);
    std::vector<bit> bits(width);
    for (int i = 0; i < width; ++i) {
        auto v = static_cast<gray>((i * 37) % 256);
        pixels[static_cast<size_t>(i)] = {v, 255 - v, (v * 3) % 256};
        bits[static_cast<size_t>(i)] = static_cast<bit>(i % 3 == 0);
    }
    ppm_writeppminit(p.out, width, 2, 255, 1);
    pbm_writepbminit(b.out, width, 2, 1);
    for (int y = 0; y < 2; ++y) {
        ppm_writeppmrow(p.out, pixels.data(), width, 255, 1);
        pbm_writepbmrow(b.out, bits.data(), width, 1);
    }
    // Calling finish here also flushes both outputs, which the checks below rely on when they read
    // p.bytes and b.bytes directly.
    for (const std::string& text : {p.finish(), b.finish()}) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) EXPECT_LE(line.size(), 70u) << line;
    }
    // Extraction skips spaces and newlines alike, so a break between numbers is accepted, but a
    // number split over two lines would read as two and fail.
    std::istringstream numbers(p.bytes);
    std::string magic;
    int w, h, maxval;
    numbers >> magic >> w >> h >> maxval;
    for (int y = 0; y < 2; ++y)
        for (const pixel& px : pixels) {
            gray r, g, bl;
            numbers >> r >> g >> bl;
            ASSERT_EQ(r, px.r);
            ASSERT_EQ(g, px.g);
            ASSERT_EQ(bl, px.b);
        }
    std::string digits;
    // The header is cut off first, since its own 1, 200 and 2 contain digits that would be counted
    // as pixels.
    for (char c : b.bytes.substr(std::string("P1\n200 2\n").size()))
        if (c == '0' || c == '1') digits += c;
    ASSERT_EQ(digits.size(), 2u * width);
    // Both rows were written from the same bits, so digit 200 is compared with bits[0] again.
    for (size_t i = 0; i < digits.size(); ++i) ASSERT_EQ(digits[i] - '0', bits[i % width]) << i;
}

struct refusal_case {
    const char* name;
    int width, height;
    const char* message;
};

class header_refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(header_refusals, write_nothing_and_name_the_field) {
    const refusal_case& c = GetParam();
    for (int kind = 0; kind < 3; ++kind) {
        // A fresh sink for each writer, so that an empty result speaks for that writer alone.
        written w;
        std::string message = fatal_message([&] {
            if (kind == 0) pbm_writepbminit(w.out, c.width, c.height, 0);
            if (kind == 1) pgm_writepgminit(w.out, c.width, c.height, 255, 0);
            if (kind == 2) ppm_writeppminit(w.out, c.width, c.height, 255, 0);
        });
        EXPECT_EQ(message, c.message) << kind;
        // The flush in finish matters here: a header begun before the refusal would come out of
        // the buffer and fail the comparison.
        EXPECT_EQ(w.finish(), "") << kind;
    }
}

// The case with both sides negative pins the order of the checks: the width is reported first.
INSTANTIATE_TEST_SUITE_P(
    sizes, header_refusals,
    testing::Values(refusal_case{"negative_width", -1, 5,
                                 "invalid width -1: an image can't have a negative width"},
                    refusal_case{"negative_height", 3, -32768,
                                 "invalid height -32768: an image can't have a negative height"},
                    refusal_case{"both_negative", -2, -2,
                                 "invalid width -2: an image can't have a negative width"}),
    case_name());

// 256 and 0 are the nearest values outside the accepted range at either end.
TEST(header_refusals, a_maximum_value_beyond_one_byte) {
    written w;
    EXPECT_EQ(fatal_message([&] { pgm_writepgminit(w.out, 1, 1, 256, 0); }),
              "maximum value 256 is not supported (1 to 255)");
    EXPECT_EQ(fatal_message([&] { ppm_writeppminit(w.out, 1, 1, 0, 0); }),
              "maximum value 0 is not supported (1 to 255)");
}

TEST(zero_sizes, give_a_header_and_no_pixels) {
    written w;
    // The one element is set, so a writer that read a pixel despite the zero width would add a
    // nonzero byte after the header.
    bit none[1] = {1};
    pbm_writepbminit(w.out, 0, 2, 0);
    pbm_writepbmrow(w.out, none, 0, 0);
    pbm_writepbmrow(w.out, none, 0, 0);
    EXPECT_EQ(w.finish(), "P4\n0 2\n");
}

} // namespace
