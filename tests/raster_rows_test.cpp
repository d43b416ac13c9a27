// The four row layouts: alignment bytes, bit order and polarity, colormap lookups, the end
// of the input inside a row.
#include "ileaf_builder.h"
#include "raster_rows.h"

#include "case_name.h"

#include <gtest/gtest.h>

namespace {

// Two rows read back to back: the second row only comes out right when the first consumed
// exactly its bytes, alignment byte included.
struct rows_case {
    const char* name;
    int width;
    // Bytes one row takes in the file, alignment included, written out by hand so that the builder
    // and the row size functions are both held to a number neither of them computed.
    size_t bytes_per_row;
};

// Each caller keeps the vector in a local that outlives the reads, so the pointer passed here
// stays valid.
pm_input_ptr open_bytes(const bytes_t& bytes) {
    return pm_open_memory(bytes.data(), bytes.size(), "rows.img");
}

// Samples climb by 13 and wrap at 256: from 100, the sample at index 12 is 256, stored as 0. As 13
// is odd, no value repeats within 256 samples, so a shifted or skipped sample shows.
bytes_t ramp(int width, int start) {
    bytes_t row;
    for (int i = 0; i < width; ++i) row.push_back(static_cast<unsigned char>(start + 13 * i));
    return row;
}

class gray_rows : public testing::TestWithParam<rows_case> {};

TEST_P(gray_rows, consume_their_alignment_byte) {
    int width = GetParam().width;
    std::vector<bytes_t> rows = {ramp(width, 1), ramp(width, 100)};
    bytes_t raster = byte_raster(rows);
    // Stops here if the builder laid the rows out differently, since the reads below would then
    // prove nothing.
    ASSERT_EQ(raster.size(), 2 * GetParam().bytes_per_row);
    raster.push_back(0x77); // never read
    pm_input_ptr in = open_bytes(raster);
    // 9999 is beyond what a byte sample can hold, so it exposes both a sample left unwritten and,
    // in the extra last element, a write past the width.
    std::vector<gray> row(static_cast<size_t>(width) + 1, 9999);
    for (const bytes_t& expected : rows) {
        read_gray_row(*in, width, row.data());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(row[i], expected[i]) << i;
        EXPECT_EQ(row[expected.size()], 9999u) << "wrote past the width";
    }
    EXPECT_EQ(in->delivered, 2 * GetParam().bytes_per_row);
    EXPECT_EQ(byte_row_size(width), GetParam().bytes_per_row);
}

// Odd widths carry one more byte, as 33 gives 34; even widths, 0 among them, carry none.
INSTANTIATE_TEST_SUITE_P(widths, gray_rows,
                         testing::Values(rows_case{"w0", 0, 0}, rows_case{"w1", 1, 2},
                                         rows_case{"w3", 3, 4}, rows_case{"w4", 4, 4},
                                         rows_case{"w33", 33, 34}),
                         case_name());

class rgb_rows : public testing::TestWithParam<rows_case> {};

TEST_P(rgb_rows, take_three_aligned_planes) {
    int width = GetParam().width;
    std::vector<std::vector<rgb>> rows(2);
    // Up to width 4 the planes keep to separate ranges, red 0 to 31, green 100 to 103 and blue 196
    // to 200, so swapped planes can't pass.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < width; ++x)
            rows[static_cast<size_t>(y)].push_back({static_cast<unsigned char>(10 * x + y),
                                                    static_cast<unsigned char>(100 + x),
                                                    static_cast<unsigned char>(200 - x - y)});
    bytes_t raster = rgb_raster(rows);
    ASSERT_EQ(raster.size(), 2 * GetParam().bytes_per_row);
    pm_input_ptr in = open_bytes(raster);
    std::vector<pixel> row(static_cast<size_t>(width));
    for (const auto& expected : rows) {
        read_rgb_row(*in, width, row.data());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(row[i].r, expected[i].r) << i;
            EXPECT_EQ(row[i].g, expected[i].g) << i;
            EXPECT_EQ(row[i].b, expected[i].b) << i;
        }
    }
    EXPECT_EQ(in->delivered, 2 * GetParam().bytes_per_row);
    EXPECT_EQ(rgb_row_size(width), GetParam().bytes_per_row);
}

// Each plane is aligned by itself, not the row as a whole: width 1 takes 3 * (1 + 1) = 6 bytes,
// width 3 takes 3 * (3 + 1) = 12.
INSTANTIATE_TEST_SUITE_P(widths, rgb_rows,
                         testing::Values(rows_case{"w0", 0, 0}, rows_case{"w1", 1, 6},
                                         rows_case{"w3", 3, 12}, rows_case{"w4", 4, 12}),
                         case_name());

// The reader is given no color count, so the map must always have 256 entries: an index byte can
// select any of them.
TEST(mapped_rows, every_index_selects_its_entry_even_above_the_color_count) {
    pixel map[256];
    std::array<rgb, 256> entries = distinct_colormap();
    for (size_t i = 0; i < 256; ++i) map[i] = {entries[i].r, entries[i].g, entries[i].b};
    bytes_t indices = {0, 3, 200, 255, 4};
    bytes_t raster = byte_raster({indices, {7, 7, 7, 7, 7}});
    pm_input_ptr in = open_bytes(raster);
    std::vector<pixel> row(5);
    read_mapped_row(*in, 5, row.data(), map);
    for (size_t i = 0; i < indices.size(); ++i) {
        EXPECT_EQ(row[i].r, entries[indices[i]].r) << i;
        EXPECT_EQ(row[i].g, entries[indices[i]].g) << i;
        EXPECT_EQ(row[i].b, entries[indices[i]].b) << i;
    }
    // Five indices and their alignment byte make 6 bytes. Had the first call taken only 5, this
    // row would start on the alignment byte, so the first pixel is enough to tell.
    read_mapped_row(*in, 5, row.data(), map);
    EXPECT_EQ(row[0].g, entries[7].g) << "the alignment byte was taken as an index";
}

struct bit_case {
    const char* name;
    // One string a row, '#' black and '.' white. The first string sets the width for all, so there
    // must be at least one and their lengths must agree.
    std::vector<std::string> rows;
    size_t bytes_per_row;
};

class bit_rows : public testing::TestWithParam<bit_case> {};

TEST_P(bit_rows, unpack_most_significant_bit_first_with_set_bits_white) {
    const auto& rows = GetParam().rows;
    int width = static_cast<int>(rows[0].size());
    bytes_t raster = bit_raster(rows);
    ASSERT_EQ(raster.size(), rows.size() * GetParam().bytes_per_row);
    pm_input_ptr in = open_bytes(raster);
    // 7 is neither pixel value, so an untouched element can't pass for a black or white one.
    std::vector<bit> row(static_cast<size_t>(width) + 1, 7);
    for (const std::string& expected : rows) {
        read_bit_row(*in, width, row.data());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(row[i], expected[i] == '#' ? pbm_black : pbm_white) << expected << " @" << i;
        EXPECT_EQ(row[expected.size()], 7) << "wrote past the width";
    }
    EXPECT_EQ(in->delivered, raster.size());
    EXPECT_EQ(bit_row_size(width), GetParam().bytes_per_row);
}

// Pixels are packed into whole bytes, then the byte count is made even: width 9 fills 2 bytes and
// needs no alignment, while 17 and 24 fill 3 and take 4.
INSTANTIATE_TEST_SUITE_P(
    widths, bit_rows,
    testing::Values(bit_case{"w0", {"", ""}, 0}, bit_case{"w1", {"#", "."}, 2},
                    bit_case{"w8", {".#######", "#.#.#.#."}, 2},
                    bit_case{"w9", {"#........", "........#"}, 2},
                    bit_case{"w16", {"##..##..##..##.#", "#..............."}, 2},
                    bit_case{"w17", {"#...............#", ".##############.#"}, 4},
                    bit_case{"w24", {"########........########", "#......##......##......#"}, 4}),
    case_name());

// The raster is spelled out here because a builder and a reader that shared the same wrong bit
// order or polarity would still agree with each other.
TEST(bit_rows, byte_0x80_at_width_8_is_one_white_then_seven_black) {
    bytes_t raster = {0x80, alignment_byte};
    pm_input_ptr in = open_bytes(raster);
    bit row[8];
    read_bit_row(*in, 8, row);
    EXPECT_EQ(row[0], pbm_white);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(row[i], pbm_black) << i;
}

// Past the end of the input every byte counts as 255: a white 1-bit pixel, sample 255.
TEST(rows_past_the_end, read_as_255_and_are_counted) {
    bytes_t gray_bytes = {1, 2};
    pm_input_ptr in = open_bytes(gray_bytes);
    gray g[5];
    read_gray_row(*in, 5, g);
    EXPECT_EQ(std::vector<gray>(g, g + 5), (std::vector<gray>{1, 2, 255, 255, 255}));
    // Width 5 wants 6 bytes and 2 are there: three samples and the alignment byte are missing, so
    // alignment counts too.
    EXPECT_EQ(in->missing, 4u);

    bytes_t rgb_bytes = {10, alignment_byte, 30}; // width 1: red, alignment, green
    in = open_bytes(rgb_bytes);
    pixel p[2];
    read_rgb_row(*in, 1, p);
    EXPECT_EQ(p[0].r, 10u);
    EXPECT_EQ(p[0].g, 30u);
    EXPECT_EQ(p[0].b, 255u);
    // Of the 6 bytes wanted, green's alignment, blue and blue's alignment are missing.
    EXPECT_EQ(in->missing, 3u);

    pixel map[256] = {};
    // Only entry 255 has a color, so a missing index can't be confused with index 0, which gives
    // blue 0.
    map[255] = {1, 2, 3};
    bytes_t index_bytes = {0};
    in = open_bytes(index_bytes);
    read_mapped_row(*in, 2, p, map);
    EXPECT_EQ(p[0].b, 0u);
    EXPECT_EQ(p[1].b, 3u) << "a missing index is 255";

    bytes_t bit_bytes = {};
    in = open_bytes(bit_bytes);
    bit b[10];
    read_bit_row(*in, 10, b);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], pbm_white) << i;
    // Bytes are counted, not pixels: 10 pixels need 2.
    EXPECT_EQ(in->missing, 2u);
}

TEST(rows_negative_width, read_and_fill_nothing) {
    bytes_t raster = {1, 2, 3, 4};
    pm_input_ptr in = open_bytes(raster);
    gray g[1] = {42};
    // The width is odd as well as negative, so a reader that went by parity alone would still take
    // an alignment byte and upset the delivered count below.
    read_gray_row(*in, -3, g);
    bit b[1] = {9};
    read_bit_row(*in, -1, b);
    EXPECT_EQ(g[0], 42u);
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(in->delivered, 0u);
}

} // namespace
