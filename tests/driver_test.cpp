// Whole conversions in-process: the choice of output kind, every layout end to end, and the
// failures that must not pass for success (unsupported depth, negative sizes, early end).
#include "convert_in_memory.h"
#include "pipe_feeder.h"
#include "pnm_shape.h"
#include "sample_images.h"

#include "case_name.h"
#include "scratch_files.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

struct kind_case {
    int depth, color_count;
    output_kind kind;
};

class output_kinds : public testing::TestWithParam<kind_case> {};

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

TEST_P(samples, convert_to_the_expected_bytes) {
    conversion c = convert_in_memory(encode(GetParam().file));
    EXPECT_EQ(c.message, "");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, GetParam().expected);
}

TEST_P(samples, ignore_bytes_after_the_last_row) {
    bytes_t file = encode(GetParam().file);
    file.insert(file.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    conversion c = convert_in_memory(file);
    EXPECT_EQ(c.status, 0) << c.message;
    EXPECT_EQ(c.output, GetParam().expected);
}

TEST_P(samples, convert_to_well_formed_plain_text) {
    conversion c = convert_in_memory(encode(GetParam().file), true);
    EXPECT_EQ(c.status, 0) << c.message;
    EXPECT_TRUE(pnm_is_well_formed(c.output)) << c.output;
    EXPECT_EQ(c.output[1], GetParam().expected[1] - 3) << "plain magic";
}

// Cut the raster short: the image is still completed, the missing bytes as 255, and the run
// fails with the sizes it had and wanted.
TEST_P(samples, cut_short_are_completed_with_255_then_fail) {
    bytes_t whole = encode(GetParam().file);
    size_t header = encode_header(GetParam().file).size();
    size_t cut = header + (whole.size() - header) / 2;
    bytes_t file(whole.begin(), whole.begin() + static_cast<long>(cut));
    conversion c = convert_in_memory(file);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.message, "'test.img' ended early: have " + std::to_string(cut) + " bytes, want " +
                             std::to_string(whole.size()) +
                             "; the missing bytes were converted as 255");
    ASSERT_EQ(c.output.size(), GetParam().expected.size());
    EXPECT_TRUE(pnm_is_well_formed(c.output));

    bytes_t padded = file;
    padded.resize(whole.size(), 0xFF);
    EXPECT_EQ(c.output, convert_in_memory(padded).output)
        << "the missing bytes are not converted as 255";
}

INSTANTIATE_TEST_SUITE_P(all, samples, testing::ValuesIn(sample_images()), case_name());

ileaf_file sized(int16_t depth, int16_t width, int16_t height) {
    ileaf_file f;
    f.depth = depth;
    f.width = width;
    f.height = height;
    return f;
}

struct failure_case {
    const char* name;
    ileaf_file file;
    const char* message;
};

class refused_images : public testing::TestWithParam<failure_case> {};

TEST_P(refused_images, write_nothing_and_fail) {
    conversion c = convert_in_memory(encode(GetParam().file));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.message, GetParam().message);
    EXPECT_EQ(c.output, "");
}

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
    file.resize(31 + 256); // only the reds are there
    conversion c = convert_in_memory(file);
    EXPECT_EQ(c.status, 1);
    std::string body = c.output.substr(std::string("P6\n2 1\n255\n").size());
    // Both indices are missing too: both pixels are entry 255, whose green and blue are gone.
    EXPECT_EQ(body, std::string("\x00\xFF\xFF\x00\xFF\xFF", 6));
}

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
        for (size_t length = 0; length < whole.size(); ++length)
            variants.emplace_back(whole.begin(), whole.begin() + static_cast<long>(length));
        for (size_t at = 0; at < std::min<size_t>(whole.size(), 64); ++at)
            for (unsigned char mask : {0x01, 0x80, 0xFF}) {
                bytes_t flipped = whole;
                flipped[at] ^= mask;
                variants.push_back(flipped);
            }
        for (const bytes_t& file : variants) {
            conversion c = convert_in_memory(file);
            ASSERT_TRUE(c.status == 0 || c.status == 1) << s.name;
            if (c.status == 0 || !c.output.empty()) {
                ASSERT_TRUE(pnm_is_well_formed(c.output)) << s.name << ": " << c.message;
            }
        }
    }
}

} // namespace

namespace {

// Reads through a real pipe whose writer hands over a few bytes at a time, so that every
// field and row arrives split across reads, and rows wider than the read block must be
// carried over.
std::string pipe_path(int read_end) {
    return "/proc/self/fd/" + std::to_string(read_end);
}

// Pieces of about chunk bytes, of varying size; a chunk of 1 is one byte per read.
std::thread feed_in_chunks(int write_end, const bytes_t& file, size_t chunk) {
    return feed_pipe(
        write_end, file, [chunk](size_t at) { return chunk == 1 ? 1 : chunk + at % 7; },
        chunk == 1);
}

conversion convert_through_pipe(const bytes_t& file, size_t chunk) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer = feed_in_chunks(ends[1], file, chunk);
    conversion result = convert_named_file(pipe_path(ends[0]));
    writer.join();
    close(ends[0]);
    return result;
}

TEST(pipes, deliver_the_same_image_in_any_pieces) {
    for (const sample_image& s : sample_images()) {
        conversion c = convert_through_pipe(encode(s.file), 1);
        EXPECT_EQ(c.status, 0) << s.name << ": " << c.message;
        EXPECT_EQ(c.output, s.expected) << s.name;
    }
}

// Bytes that tell their offsets apart.
bytes_t numbered_bytes(size_t count) {
    bytes_t bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

// From byte `at` of the file on, takes of the given sizes, then one up to 6 bytes before the
// end, then one of 10 bytes: each comes back whole and in order, and the last one is padded
// with 0xFF and counted.
void expect_takes_whole_then_a_padded_tail(pm_input& in, const bytes_t& file,
                                           const std::vector<size_t>& counts, size_t at = 0) {
    std::vector<size_t> takes = counts;
    size_t before_tail = file.size() - 6 - at;
    for (size_t count : counts) before_tail -= count;
    takes.push_back(before_tail);
    for (size_t count : takes) {
        const unsigned char* got = pm_take(in, count);
        ASSERT_TRUE(std::equal(got, got + count, file.begin() + static_cast<long>(at)))
            << "take of " << count << " at " << at;
        at += count;
    }
    const unsigned char* tail = pm_take(in, 10);
    bytes_t want(10, 0xFF);
    std::copy(file.end() - 6, file.end(), want.begin());
    EXPECT_EQ(bytes_t(tail, tail + 10), want);
    EXPECT_EQ(in.delivered, file.size());
    EXPECT_EQ(in.missing, 4u);
}

// Takes larger than the read block (no image row is) and takes that straddle blocks.
TEST(pipes, gather_takes_of_any_size_across_read_blocks) {
    bytes_t file = numbered_bytes(300000);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer = feed_in_chunks(ends[1], file, 40000);
    pm_input_ptr in = pm_openr(pipe_path(ends[0]).c_str());
    expect_takes_whole_then_a_padded_tail(*in, file, {3, 200000, 1});
    pm_close(*in);
    writer.join();
    close(ends[0]);
}

TEST(pipes, carry_wide_rows_across_read_blocks) {
    // 3 x 30002 bytes a row, taken whole from reads of whatever the pipe holds.
    for (const sample_image& s : {rgb_sample("wide-rgb", true, 30001, 3, false),
                                  gray_sample("wide-gray", false, 4, 32767, 3)}) {
        conversion c = convert_through_pipe(encode(s.file), 5000);
        EXPECT_EQ(c.status, 0) << s.name << ": " << c.message;
        EXPECT_TRUE(c.output == s.expected) << s.name;
    }
}

} // namespace

namespace {

// Files are read in blocks like pipes; rows straddle the blocks at many offsets.
std::string file_with(const std::string& name, const bytes_t& bytes) {
    std::string path = scratch_path(name);
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

TEST(files, convert_as_the_same_bytes_do_in_memory_whole_or_cut) {
    // Rows of 3 x 30002 and of 1202 bytes straddle the read blocks at many offsets.
    for (const sample_image& s : {rgb_sample("large-rgb", true, 30001, 20, false),
                                  gray_sample("large-gray", false, 4, 1201, 1000)}) {
        bytes_t whole = encode(s.file);
        for (long cut : {0L, 1L, 70001L}) {
            bytes_t file(whole.begin(), whole.end() - cut);
            std::string path = file_with(s.name, file);
            conversion read = convert_named_file(path);
            conversion memory = convert_in_memory(file);
            unlink(path.c_str());
            std::string message = memory.message;
            if (size_t at = message.find("test.img"); at != std::string::npos)
                message.replace(at, 8, path);
            EXPECT_EQ(read.status, memory.status) << s.name << " cut " << cut;
            EXPECT_EQ(read.message, message) << s.name << " cut " << cut;
            EXPECT_TRUE(read.output == memory.output) << s.name << " cut " << cut;
            if (cut == 0) {
                EXPECT_TRUE(read.output == s.expected) << s.name;
            }
        }
    }
}

// Takes larger than a read block (no image row is) and takes that straddle blocks.
TEST(files, gather_takes_of_any_size_across_read_blocks) {
    bytes_t file = numbered_bytes(1500000);
    std::string path = file_with("takes.bin", file);
    pm_input_ptr in = pm_openr(path.c_str());
    expect_takes_whole_then_a_padded_tail(*in, file, {3, 300000, 1, 262144, 99990, 5});
    pm_close(*in);
    unlink(path.c_str());
}

} // namespace
