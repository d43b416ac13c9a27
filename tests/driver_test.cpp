// Whole conversions in-process: the choice of output kind, every layout end to end, and the
// failures that must not pass for success (unsupported depth, negative sizes, early end).
#include "convert_in_memory.h"
#include "pnm_shape.h"
#include "sample_images.h"

#include "case_name.h"

#include <gtest/gtest.h>

namespace {

// One row of the table below: the header's depth and color count going in, the chosen kind coming
// out.
struct kind_case {
    int depth, color_count;
    output_kind kind;
};

class output_kinds : public testing::TestWithParam<kind_case> {};

// Depth is looked at first, and the color count matters only at depth 8, where 0 means gray and 1
// already means mapped. So depth 24 with 256 colors stays ppm_rgb, depth 1 with 16 stays pbm_bit,
// and an unsupported depth such as 32 gives none even with 3 colors.
TEST_P(output_kinds, follow_depth_then_colormap) {
    EXPECT_EQ(choose_output_kind(GetParam().depth, GetParam().color_count), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    table, output_kinds,
    testing::Values(kind_case{8, 0, output_kind::pgm_gray},
                    kind_case{8, 1, output_kind::ppm_mapped},
                    kind_case{8, 256, output_kind::ppm_mapped},
                    kind_case{24, 0, output_kind::ppm_rgb},
                    kind_case{24, 256, output_kind::ppm_rgb}, kind_case{1, 0, output_kind::pbm_bit},
                    kind_case{1, 16, output_kind::pbm_bit}, kind_case{4, 0, output_kind::none},
                    kind_case{16, 0, output_kind::none}, kind_case{0, 0, output_kind::none},
                    kind_case{-8, 0, output_kind::none}, kind_case{32, 3, output_kind::none}));

class samples : public testing::TestWithParam<sample_image> {};

// The message and status are compared before the bytes, so that a failing sample shows its reason
// next to the wrong output.
TEST_P(samples, convert_to_the_expected_bytes) {
    conversion c = convert_in_memory(encode(GetParam().file));
    EXPECT_EQ(c.message, "");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, GetParam().expected);
}

TEST_P(samples, ignore_bytes_after_the_last_row) {
    bytes_t file = encode(GetParam().file);
    // The header's sizes alone decide where the image ends. Five extra bytes must change neither
    // the status nor the output.
    file.insert(file.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    conversion c = convert_in_memory(file);
    EXPECT_EQ(c.status, 0) << c.message;
    EXPECT_EQ(c.output, GetParam().expected);
}

TEST_P(samples, convert_to_well_formed_plain_text) {
    conversion c = convert_in_memory(encode(GetParam().file), true);
    EXPECT_EQ(c.status, 0) << c.message;
    EXPECT_TRUE(pnm_is_well_formed(c.output)) << c.output;
    // The plain formats are P1, P2 and P3 where the raw ones are P4, P5 and P6, so the digit drops
    // by three: '5' becomes '2'.
    EXPECT_EQ(c.output[1], GetParam().expected[1] - 3) << "plain magic";
}

// Cut the raster short: the image is still completed, the missing bytes as 255, and the run
// fails with the sizes it had and wanted.
TEST_P(samples, cut_short_are_completed_with_255_then_fail) {
    bytes_t whole = encode(GetParam().file);
    size_t header = encode_header(GetParam().file).size();
    // Half of what follows the header is kept, rounded down: 13 bytes keep 6. With at least one
    // byte there, at least one is always missing, so every such sample must take the failing path.
    size_t cut = header + (whole.size() - header) / 2;
    bytes_t file(whole.begin(), whole.begin() + static_cast<long>(cut));
    conversion c = convert_in_memory(file);
    EXPECT_EQ(c.status, 1);
    // The sizes in the message count the whole file, header included, not just the raster.
    EXPECT_EQ(c.message, "'test.img' ended early: have " + std::to_string(cut) + " bytes, want " +
                             std::to_string(whole.size()) +
                             "; the missing bytes were converted as 255");
    // The output has its full size although the input ended early, so no row was dropped or left
    // half written.
    ASSERT_EQ(c.output.size(), GetParam().expected.size());
    EXPECT_TRUE(pnm_is_well_formed(c.output));

    // The same file with the gap filled by hand gives the expected bytes without knowing the
    // sample's layout. Only the outputs are compared, because the padded file is complete and its
    // status and message differ.
    bytes_t padded = file;
    padded.resize(whole.size(), 0xFF);
    EXPECT_EQ(c.output, convert_in_memory(padded).output)
        << "the missing bytes are not converted as 255";
}

INSTANTIATE_TEST_SUITE_P(all, samples, testing::ValuesIn(sample_images()), case_name());

// Sets only depth and sizes and leaves the other fields at their defaults. The parameters are
// signed 16-bit like the header's fields, so negative sizes can be written.
ileaf_file sized(int16_t depth, int16_t width, int16_t height) {
    ileaf_file f;
    f.depth = depth;
    f.width = width;
    f.height = height;
    return f;
}

// The message is compared whole, so both its wording and the number it quotes are fixed here.
struct failure_case {
    const char* name;
    ileaf_file file;
    const char* message;
};

class refused_images : public testing::TestWithParam<failure_case> {};

// The empty output matters as much as the status: the refusal must come before even the PNM header
// is written.
TEST_P(refused_images, write_nothing_and_fail) {
    conversion c = convert_in_memory(encode(GetParam().file));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.message, GetParam().message);
    EXPECT_EQ(c.output, "");
}

// Each row has one thing wrong. The bad depths come with valid 2 x 2 sizes, and the negative sizes
// with supported depths, so a message can't come from the other check.
INSTANTIATE_TEST_SUITE_P(
    cases, refused_images,
    testing::Values(failure_case{"depth4", sized(4, 2, 2),
                                 "Can't convert depth 4: only depths 1, 8 and 24 are supported."},
                    failure_case{"depth16", sized(16, 2, 2),
                                 "Can't convert depth 16: only depths 1, 8 and 24 are supported."},
                    failure_case{"depth0", sized(0, 2, 2),
                                 "Can't convert depth 0: only depths 1, 8 and 24 are supported."},
                    failure_case{"negative_width_gray", sized(8, -1, 2),
                                 "invalid width -1: an image can't have a negative width"},
                    failure_case{"negative_width_bitmap", sized(1, -300, 2),
                                 "invalid width -300: an image can't have a negative width"},
                    failure_case{"negative_height_rgb", sized(24, 2, -5),
                                 "invalid height -5: an image can't have a negative height"}),
    case_name());

// A size of zero is a valid image, unlike a negative one. The rows cover no height, no width with
// three rows, and neither. P4 has no "255" line because a bitmap has no maximum value.
TEST(zero_sizes, give_only_the_header_and_read_no_row) {
    struct {
        int16_t depth, width, height;
        const char* header;
    } cases[] = {{8, 5, 0, "P5\n5 0\n255\n"}, {24, 0, 3, "P6\n0 3\n255\n"}, {1, 0, 0, "P4\n0 0\n"}};
    for (const auto& z : cases) {
        ileaf_file f = sized(z.depth, z.width, z.height);
        conversion c = convert_in_memory(encode(f));
        EXPECT_EQ(c.status, 0) << c.message;
        EXPECT_EQ(c.output, z.header);
    }
}

TEST(colormap_cut_short, converts_the_missing_samples_as_255) {
    sample_image s = mapped_sample("m", true, 2, 1, 4);
    s.file.raster = {0, 255}; // entries 0 and 255
    bytes_t file = encode_header(s.file);
    // The colormap is stored as 256 reds, then 256 greens, then 256 blues, after 31 header bytes.
    // Keeping 287 bytes leaves the reds whole and cuts off everything later, including the raster
    // set above.
    file.resize(31 + 256); // only the reds are there
    conversion c = convert_in_memory(file);
    EXPECT_EQ(c.status, 1);
    // Drops the header, to compare the pixels alone. substr throws if the output is shorter than
    // that header, which also fails the test.
    std::string body = c.output.substr(std::string("P6\n2 1\n255\n").size());
    // Both indices are missing too: both pixels are entry 255, whose green and blue are gone.
    EXPECT_EQ(body, std::string("\x00\xFF\xFF\x00\xFF\xFF", 6));
}

// The pixel values come straight from the raster at this depth. A colormap still takes up bytes in
// the header, so it has to be read past, or its samples would be taken for pixels.
TEST(depth24, ignores_a_colormap_in_the_header) {
    sample_image s = rgb_sample("r", false, 3, 2, true);
    conversion c = convert_in_memory(encode(s.file));
    EXPECT_EQ(c.output, s.expected);
}

// Every prefix and many single-byte changes of each sample: the run ends with status 0 or 1,
// and whatever it wrote is a whole image or nothing.
TEST(damaged_files, end_in_success_or_a_clean_failure) {
    for (const sample_image& s : sample_images()) {
        bytes_t whole = encode(s.file);
        std::vector<bytes_t> variants;
        // Starts with the empty file and stops one byte before the whole one, so every variant
        // here is really cut.
        for (size_t length = 0; length < whole.size(); ++length)
            variants.emplace_back(whole.begin(), whole.begin() + static_cast<long>(length));
        // The first 64 bytes take in the 31 header bytes and some of what follows. The masks
        // change the lowest bit, the highest and all eight; on the high byte of a big-endian width
        // of 3, 0x80 gives -32765.
        for (size_t at = 0; at < std::min<size_t>(whole.size(), 64); ++at)
            for (unsigned char mask : {0x01, 0x80, 0xFF}) {
                // Each change starts from a fresh copy, so the damage never adds up.
                bytes_t flipped = whole;
                flipped[at] ^= mask;
                variants.push_back(flipped);
            }
        for (const bytes_t& file : variants) {
            conversion c = convert_in_memory(file);
            ASSERT_TRUE(c.status == 0 || c.status == 1) << s.name;
            // A run that succeeds must have written an image, so empty output is checked too and
            // fails. Only a failed run may write nothing.
            if (c.status == 0 || !c.output.empty()) {
                ASSERT_TRUE(pnm_is_well_formed(c.output)) << s.name << ": " << c.message;
            }
        }
    }
}

} // namespace
