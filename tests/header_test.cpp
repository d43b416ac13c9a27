// The header reader: byte order, tails, colormap, and every fatal message.
#include "ileaf_builder.h"
#include "ileaf_header.h"
#include "report.h"

#include "case_name.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Feeds hand-built header bytes to read_ileaf_header and checks what it returns, where it leaves
// the input and which fatal message it raises. Most tests build an ileaf_file, turn it into bytes
// with encode, perhaps cut them with prefix, and pass them to read_header, which gathers the
// outcome in a header_result. The parameter tables give one file and its expected result per case;
// the prefix test works out its expectations from the field offsets. The reader's state is partly
// global: read_header switches pm_quiet on and off again, and big_endian_file keeps the byte order
// of the last file read.
struct header_result {
    std::string message; // empty when the header was read
    // These start at 0 and are passed by address to the reader, so after a fatal error they may
    // hold zeros or whatever was stored before the stop. Check message first.
    int width = 0, height = 0, depth = 0, color_count = 0;
    uint64_t consumed = 0; // where the reader left the input
    uint64_t missing = 0;  // bytes it read past the end
    // Cleared at the start, so a sample that a test finds as 255 was put there by the reader and
    // is not left over from here.
    pixel colormap[256]{};
};

// How the header's bytes arrive: all at once, or through a reader that hands out at most
// `step` bytes a call, so that every field meets a buffer's edge somewhere.
struct dribble {
    const bytes_t* file;
    // Moves forward by what each call hands out. It can't pass the file's size, as the count is
    // capped by what is left.
    size_t at = 0;
    size_t step;
};

// Serves a call with the smallest of three counts: what was asked for, step, and what is left.
// With step 7 and 3 bytes left, a request for 100 gets 3. Once the file is used up it returns 0,
// the end of input. A step of 0 would look like an empty file, which is why read_header takes 0 to
// mean memory instead.
long dribbled(void* user, void* buffer, size_t size) {
    auto& d = *static_cast<dribble*>(user);
    size_t count = std::min({size, d.step, d.file->size() - d.at});
    // The data pointer of an empty vector may be null, and memcpy must not be given null even for
    // 0 bytes.
    if (count > 0) std::memcpy(buffer, d.file->data() + d.at, count);
    d.at += count;
    return static_cast<long>(count);
}

// Step 0 reads the file from memory in one piece; any other step goes through dribbled. A pm_exit
// becomes the result's message, so that callers can compare it like any other value. Other
// exceptions pass through and fail the test.
header_result read_header(const bytes_t& file, size_t step = 0) {
    header_result r;
    // Silences the bad-magic warning, which would otherwise show up in the test output for cut
    // files. It is global, so it is put back below for tests that expect the warning.
    pm_quiet = true;
    // The input keeps a pointer to this, so it is declared first and outlives it.
    dribble feed{&file, 0, step};
    pm_input_ptr in = step == 0 ? pm_open_memory(file.data(), file.size(), "header.img")
                                : pm_open_reader(dribbled, &feed, "header.img");
    try {
        read_ileaf_header(*in, &r.width, &r.height, &r.depth, &r.color_count, r.colormap);
    } catch (const pm_exit& stop) {
        EXPECT_EQ(stop.status, pm_status_failure);
        r.message = stop.message;
    }
    // The input was opened outside the try block, so its counts can still be read after a fatal
    // error.
    r.consumed = in->delivered;
    r.missing = in->missing;
    pm_quiet = false;
    return r;
}

// The length must not be more than the file's size, or the end iterator would lie outside the
// vector.
bytes_t prefix(const bytes_t& file, size_t length) {
    return bytes_t(file.begin(), file.begin() + static_cast<long>(length));
}

// The base for the other builders. It has no raster, so its encoding is the header alone, and cuts
// of it always fall inside the header.
ileaf_file gray_file() {
    ileaf_file f;
    f.width = 3;
    f.height = 2;
    f.depth = 8;
    return f;
}

// The size goes into the header as given, even when it is more than the 256 entries present, so
// that 257 and 32767 can be tried.
ileaf_file mapped_file(int16_t size) {
    ileaf_file f = gray_file();
    f.marker = colormap_marker_value;
    f.size_field = size;
    f.colormap = distinct_colormap();
    return f;
}

// Offsets of the fields, as the layout puts them.
constexpr size_t after_magic = 4, after_version = 6, after_unused = 18, after_width = 20,
                 after_depth = 24, after_compression = 25, after_marker = 29;

// The file holds the complete input, already cut or altered; the message must match in full.
struct fatal_case {
    const char* name;
    bytes_t file;
    const char* message;
};

class header_fatal : public testing::TestWithParam<fatal_case> {};

TEST_P(header_fatal, reports_its_message_and_reads_no_further) {
    header_result r = read_header(GetParam().file);
    EXPECT_EQ(r.message, GetParam().message);
}

ileaf_file with_compression(unsigned char value) {
    ileaf_file f = gray_file();
    f.compression = value;
    return f;
}

// Cuts are written as a field's end plus or minus a few bytes. The unused block, for instance,
// runs from 6 to 18, so after_version + 11 is 17 bytes, one short of its end. Compression is tried
// as 1 and 0x80, so a reader that tests just the low bit or treats the byte as a signed positive
// number fails. The sizes 257 and 32767 are the first one refused and the largest a signed 16-bit
// field can hold.
INSTANTIATE_TEST_SUITE_P(
    messages, header_fatal,
    testing::Values(fatal_case{"empty_input", {}, "Read failure. short file?"},
                    fatal_case{"magic_only", prefix(encode(gray_file()), after_magic),
                               "Read failure. short file?"},
                    fatal_case{"half_a_version", prefix(encode(gray_file()), after_magic + 1),
                               "Read failure. short file?"},
                    fatal_case{"unused_block_cut", prefix(encode(gray_file()), after_version + 11),
                               "bad header, short file?"},
                    fatal_case{"no_width", prefix(encode(gray_file()), after_unused),
                               "Read failure. short file?"},
                    fatal_case{"half_a_height", prefix(encode(gray_file()), after_width + 1),
                               "Read failure. short file?"},
                    fatal_case{"half_a_depth", prefix(encode(gray_file()), after_depth - 1),
                               "Read failure. short file?"},
                    // End of input where the compression byte should be reads as all ones.
                    fatal_case{"ends_after_depth", prefix(encode(gray_file()), after_depth),
                               "Can't do compressed images."},
                    fatal_case{"compressed", encode(with_compression(1)),
                               "Can't do compressed images."},
                    fatal_case{"compressed_high_bit", encode(with_compression(0x80)),
                               "Can't do compressed images."},
                    fatal_case{"marker_cut", prefix(encode(mapped_file(4)), after_compression + 2),
                               "Read failure. short file?"},
                    fatal_case{"size_field_cut", prefix(encode(mapped_file(4)), after_marker + 1),
                               "Read failure. short file?"},
                    fatal_case{"field_after_other_marker_cut",
                               [] {
                                   // Depth 24 brings the long tail whatever the version, so the
                                   // size field is read even without a colormap marker. The cut at
                                   // 30 bytes leaves half of that field.
                                   ileaf_file f = gray_file();
                                   f.depth = 24;
                                   return prefix(encode(f), after_marker + 1);
                               }(),
                               "Read failure. short file?"},
                    fatal_case{"colormap_of_257", encode(mapped_file(257)),
                               "Can't have > 256 colors in colormap."},
                    fatal_case{"colormap_of_32767", encode(mapped_file(32767)),
                               "Can't have > 256 colors in colormap."}),
    case_name());

// header_bytes is where the reader must stop: 26 with the short tail, 31 with the long one, and
// 799 when 3 x 256 colormap samples follow the long one.
struct layout_case {
    const char* name;
    ileaf_file file;
    int color_count;
    uint64_t header_bytes;
};

// Works on its own copy and sets all four fields that decide the tail and the colormap. Leaving
// out the last two gives marker 0 and size 0, which means no colormap.
ileaf_file with(ileaf_file f, int16_t depth, int16_t version, int32_t marker = 0,
                int16_t size = 0) {
    f.depth = depth;
    f.version = version;
    f.marker = marker;
    f.size_field = size;
    return f;
}

class header_layout : public testing::TestWithParam<layout_case> {};

// The position matters as much as the values: a wrong choice of tail could still give the right
// width and depth, but it would leave the input 5 bytes off, at 31 instead of 26, and shift every
// pixel.
TEST_P(header_layout, chooses_tail_and_colormap) {
    for (bool big_endian : {true, false}) {
        ileaf_file f = GetParam().file;
        f.big_endian = big_endian;
        f.colormap = distinct_colormap();
        // Bytes after the header that would look like a tail to a reader that took the wrong one.
        f.raster = {0x29, 0, 0, 0, 0, 5, 0x00, 0x00, 0x00, 0x29, 5, 0};
        header_result r = read_header(encode(f));
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        ASSERT_EQ(r.message, "");
        EXPECT_EQ(r.width, f.width);
        EXPECT_EQ(r.height, f.height);
        EXPECT_EQ(r.depth, f.depth);
        EXPECT_EQ(r.color_count, GetParam().color_count);
        EXPECT_EQ(r.consumed, GetParam().header_bytes);
        EXPECT_EQ(r.missing, 0u);
    }
}

// Used below with size 300, which would be a fatal error after the real colormap marker. Reading
// it without a message shows that the size is ignored here.
constexpr int32_t other_marker = 0x29000001;

// In these cases the short tail goes with depth 1 or 8 and a version of 3 or less, negative ones
// included. Depths 4 and 24 take the long tail even at versions 0 and 2. After the colormap
// marker, a size of 0 or less means no colormap, while a size of 1 still brings all 768 samples.
INSTANTIATE_TEST_SUITE_P(
    tails, header_layout,
    testing::Values(
        layout_case{"depth8_version3_short", with(gray_file(), 8, 3), 0, 26},
        layout_case{"depth1_version3_short", with(gray_file(), 1, 3), 0, 26},
        layout_case{"negative_version_short", with(gray_file(), 1, -7), 0, 26},
        layout_case{"short_tail_ignores_marker", with(gray_file(), 8, 3, colormap_marker_value, 4),
                    0, 26},
        layout_case{"depth24_version2_long", with(gray_file(), 24, 2), 0, 31},
        layout_case{"depth8_version4_long", with(gray_file(), 8, 4), 0, 31},
        layout_case{"depth4_version0_long", with(gray_file(), 4, 0), 0, 31},
        layout_case{"colormap_256", with(gray_file(), 8, 4, colormap_marker_value, 256), 256, 799},
        layout_case{"colormap_1", with(gray_file(), 8, 4, colormap_marker_value, 1), 1, 799},
        layout_case{"colormap_5", with(gray_file(), 8, 4, colormap_marker_value, 5), 5, 799},
        layout_case{"colormap_0", with(gray_file(), 8, 4, colormap_marker_value, 0), 0, 31},
        layout_case{"colormap_minus_3", with(gray_file(), 8, 4, colormap_marker_value, -3), 0, 31},
        layout_case{"colormap_with_depth24", with(gray_file(), 24, 4, colormap_marker_value, 16),
                    16, 799},
        layout_case{"other_marker_ignores_size", with(gray_file(), 8, 4, other_marker, 300), 0,
                    31}),
    case_name());

// The colormap marker one byte off in each of its four places, up and down, in both byte
// orders: every one is another marker (no colormap, 31 header bytes), so that a reader that
// takes a byte twice or skips one is caught.
TEST(header_marker, one_byte_off_in_any_place_is_another_marker) {
    for (bool big_endian : {true, false})
        for (int place = 0; place < 4; ++place)
            for (int step : {1, -1, 0x80}) {
                auto byte = static_cast<uint32_t>((colormap_marker_value >> (8 * place)) & 0xff);
                // Wraps within the byte, so no carry reaches its neighbours: 0x00 less 1 becomes
                // 0xff. Adding 0x80 flips the top bit.
                uint32_t changed = (byte + static_cast<uint32_t>(step)) & 0xff;
                // Clears the chosen byte and puts the changed one in its place; for place 2 the
                // mask keeps all but 0x00ff0000. The shifts are done unsigned, since moving a high
                // byte into the sign bit of an int could overflow.
                auto marker = static_cast<int32_t>(
                    (static_cast<uint32_t>(colormap_marker_value) & ~(0xffu << (8 * place))) |
                    changed << (8 * place));
                // Size 5 makes a mistake visible: taken for a colormap marker, this file would
                // give 5 colors rather than 0.
                ileaf_file f = with(gray_file(), 8, 4, marker, 5);
                f.big_endian = big_endian;
                f.colormap = distinct_colormap();
                header_result r = read_header(encode(f));
                SCOPED_TRACE(testing::Message() << (big_endian ? "big" : "little")
                                                << "-endian marker " << std::hex << marker);
                ASSERT_EQ(r.message, "");
                EXPECT_EQ(r.color_count, 0);
                EXPECT_EQ(r.consumed, 31u);
            }
    // And the marker itself, in both orders, for the control.
    for (bool big_endian : {true, false}) {
        ileaf_file f = with(gray_file(), 8, 4, colormap_marker_value, 5);
        f.big_endian = big_endian;
        EXPECT_EQ(read_header(encode(f)).color_count, 5);
    }
}

// A header cut after every number of bytes from none to all of it, for every layout, in both
// byte orders, read all at once, a byte at a time and seven at a time: the message each cut
// gives, or where the reader stands and how many bytes it counted as missing.
TEST(header_prefixes, every_cut_gives_its_own_message_or_its_missing_bytes) {
    // short_tail and colormap state what the reader should choose; the expected results below are
    // worked out from them and not from the reader's own rules.
    struct layout {
        const char* name;
        ileaf_file file;
        uint64_t header_bytes;
        bool short_tail, colormap;
    };
    const layout layouts[] = {
        {"gray, short tail", with(gray_file(), 8, 3), 26, true, false},
        {"bitmap, short tail", with(gray_file(), 1, -2), 26, true, false},
        {"rgb, long tail", with(gray_file(), 24, 4), 31, false, false},
        {"gray, another marker", with(gray_file(), 8, 4, 0x29000001, 5), 31, false, false},
        {"gray, colormap of 0", with(gray_file(), 8, 4, colormap_marker_value, 0), 31, false,
         false},
        {"gray, colormap of 5", with(gray_file(), 8, 4, colormap_marker_value, 5), 799, false,
         true},
        {"rgb, colormap of 256", with(gray_file(), 24, 9, colormap_marker_value, 256), 799, false,
         true},
    };
    const std::string short_read = "Read failure. short file?";
    for (const layout& l : layouts)
        for (bool big_endian : {true, false}) {
            ileaf_file f = l.file;
            f.big_endian = big_endian;
            // Set for every layout. The size check below shows that encode writes it just for
            // those that have a colormap.
            f.colormap = distinct_colormap();
            bytes_t whole = encode(f);
            ASSERT_EQ(whole.size(), l.header_bytes) << l.name;
            for (size_t cut = 0; cut <= whole.size(); ++cut) {
                std::string message;
                uint64_t missing = 0;
                // By length of the cut: 0 to 5 and 18 to 23 end inside a number or the magic, 6 to
                // 17 inside the unused block, and 24 just before the compression byte. From 25 on
                // the tail decides. The short one counts its lost byte, so 25 gives 1 missing. The
                // long one is fatal up to 30, and after that colormap samples are counted: a cut
                // at 300 of 799 gives 499 missing.
                if (cut < after_version || (cut >= after_unused && cut < after_depth))
                    message = short_read;
                else if (cut < after_unused)
                    message = "bad header, short file?";
                else if (cut == after_compression - 1)
                    message = "Can't do compressed images.";
                else if (l.short_tail)
                    missing = whole.size() - cut;
                else if (cut < 31)
                    message = short_read;
                else
                    missing = whole.size() - cut;
                // Step 0 reads from memory. One byte at a time splits every field of more than one
                // byte, and seven puts the edges at places that don't follow the field sizes.
                for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
                    header_result r = read_header(prefix(whole, cut), step);
                    SCOPED_TRACE(testing::Message()
                                 << l.name << (big_endian ? ", big" : ", little")
                                 << "-endian, cut at " << cut << ", step " << step);
                    EXPECT_EQ(r.message, message);
                    // After a fatal error just the message is compared; the counts are not part of
                    // what is expected.
                    if (!message.empty()) continue;
                    EXPECT_EQ(r.missing, missing);
                    // Missing bytes are not counted as delivered, so the position stays at the cut
                    // even when the reader filled in the rest.
                    EXPECT_EQ(r.consumed, cut);
                    // The count comes from the size field, so it stands even if the colormap
                    // itself is partly or wholly cut off.
                    EXPECT_EQ(r.color_count, l.colormap ? f.size_field : 0);
                }
            }
        }
}

TEST(header_colormap, holds_all_256_entries_whatever_the_size) {
    header_result r = read_header(encode(mapped_file(5)));
    ASSERT_EQ(r.color_count, 5);
    std::array<rgb, 256> expected = distinct_colormap();
    // Entries 4 and 5 lie on either side of the size of 5; the later ones show that reading
    // doesn't stop there.
    for (size_t i : {0u, 4u, 5u, 200u, 255u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.colormap[i].r, expected[i].r);
        EXPECT_EQ(r.colormap[i].g, expected[i].g);
        EXPECT_EQ(r.colormap[i].b, expected[i].b);
    }
}

TEST(header_colormap, cut_off_samples_read_as_255_and_are_counted) {
    // Cut after the reds and 10 greens: greens from entry 10 on and all blues are missing.
    bytes_t file = prefix(encode(mapped_file(256)), 31 + 256 + 10);
    header_result r = read_header(file);
    ASSERT_EQ(r.message, "");
    // Of 768 samples, 256 reds and 10 greens are there, 266 in all, so 502 are missing. Green 9 is
    // the last one read and green 10 the first one filled in.
    EXPECT_EQ(r.missing, 768u - 266u);
    std::array<rgb, 256> expected = distinct_colormap();
    EXPECT_EQ(r.colormap[9].g, expected[9].g);
    EXPECT_EQ(r.colormap[10].g, 255u);
    EXPECT_EQ(r.colormap[0].b, 255u);
    EXPECT_EQ(r.colormap[200].r, expected[200].r);
}

// The cut at 25 of 26 bytes takes away the whole short tail. Unlike a cut in the long tail, this
// is not fatal.
TEST(header_short_tail, a_missing_tail_byte_is_counted) {
    header_result r = read_header(prefix(encode(with(gray_file(), 8, 3)), after_compression));
    ASSERT_EQ(r.message, "");
    EXPECT_EQ(r.missing, 1u);
}

// first and second are in file order; value is the signed 16-bit number they make in the given
// byte order.
struct number_case {
    const char* name;
    bool big_endian;
    unsigned char first, second;
    int value;
};

class header_numbers : public testing::TestWithParam<number_case> {};

TEST_P(header_numbers, follow_byte_order_and_sign) {
    bytes_t file = encode(gray_file());
    file[18] = GetParam().first; // width
    file[19] = GetParam().second;
    // Changes the magic alone, leaving the other fields as big-endian bytes. They are then read
    // swapped, so the test checks nothing but the width it wrote itself.
    if (!GetParam().big_endian) file[0] = 0x53, file[1] = 0x50, file[2] = 0x4F, file[3] = 0x89;
    header_result r = read_header(file);
    EXPECT_EQ(r.width, GetParam().value);
}

// The bytes 01 00 make 1 x 256 + 0 = 256 in big-endian order and 1 + 0 x 256 = 1 in little-endian.
// FF FF is 65535 unsigned, and so -1 as a signed number.
INSTANTIATE_TEST_SUITE_P(widths, header_numbers,
                         testing::Values(number_case{"big_0100", true, 0x01, 0x00, 256},
                                         number_case{"little_0100", false, 0x01, 0x00, 1},
                                         number_case{"big_ffff", true, 0xFF, 0xFF, -1},
                                         number_case{"little_ffff", false, 0xFF, 0xFF, -1},
                                         number_case{"big_8000", true, 0x80, 0x00, -32768},
                                         number_case{"little_ff7f", false, 0xFF, 0x7F, 32767}),
                         case_name());

// Calls the reader directly, because read_header would silence the warning. Comparing the whole
// captured text also shows that it is printed once. Width 3 proves the little-endian fallback:
// read the other way, its bytes 03 00 would give 768.
TEST(header_magic, a_bad_magic_warns_once_and_reads_little_endian) {
    ileaf_file f = gray_file();
    f.big_endian = false;
    f.magic = bytes_t{'G', 'I', 'F', '8'};
    bytes_t file = encode(f);
    pm_input_ptr in = pm_open_memory(file.data(), file.size(), "x");
    int width, height, depth, colors;
    pixel map[256];
    testing::internal::CaptureStderr();
    read_ileaf_header(*in, &width, &height, &depth, &colors, map);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ileaf2pnm: Warning: bad magic number, trying anyway...\n");
    EXPECT_FALSE(big_endian_file);
    EXPECT_EQ(width, 3);
}

TEST(header_magic, quiet_silences_the_warning) {
    testing::internal::CaptureStderr();
    // The input is empty, so the message checked below shows that quiet holds back the warning but
    // not the fatal error.
    header_result r = read_header({}); // runs with --quiet in force
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.message, "Read failure. short file?");
}

// The byte order is global and outlasts a read. The first file sets it to big-endian, and the
// second must clear it; a leftover value would turn width 3 into 768.
TEST(header_magic, a_little_endian_file_after_a_big_endian_one_is_read_as_little_endian) {
    ileaf_file f = gray_file();
    read_header(encode(f));
    ASSERT_TRUE(big_endian_file);
    f.big_endian = false;
    header_result r = read_header(encode(f));
    EXPECT_FALSE(big_endian_file);
    EXPECT_EQ(r.width, 3);
}

} // namespace
