// libileaf's C API as a host calls it: the sample images to their expected pixels at any
// stride and in any number of calls, raw rows and the colormap, downscaled rows, the limits,
// the magic numbers and their near misses, calls out of order, and messages that stay with
// their decoder.
#include "ileaf.h"
#include "sample_images.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

namespace {

// Lets decoder_ptr free its decoder on every way out of a test, including the early return of a
// failed ASSERT.
struct decoder_free {
    void operator()(ileaf_decoder* decoder) const { ileaf_decoder_free(decoder); }
};
using decoder_ptr = std::unique_ptr<ileaf_decoder, decoder_free>;

// Uses EXPECT because ASSERT returns without a value and so can't stand in a function that returns
// one. The header is not read yet, so a test can still set a name, limits or padding.
decoder_ptr decoder_of(const bytes_t& bytes) {
    decoder_ptr decoder(ileaf_decoder_new());
    EXPECT_EQ(ileaf_set_buffer(decoder.get(), bytes.data(), bytes.size()), ILEAF_OK);
    return decoder;
}

// Every row, rows_a_call at a time, at a stride of width x channels + extra.
std::vector<int> decode_all(ileaf_decoder* decoder, const ileaf_info& info, uint32_t rows_a_call,
                            size_t extra, int* status) {
    // Widened before multiplying, so that the product is made in size_t and not in 32 bits.
    size_t row = size_t{info.width} * static_cast<size_t>(info.channels), stride = row + extra;
    // The filler makes a sample the decoder never wrote come out as 165 rather than as a plausible
    // 0.
    std::vector<unsigned char> pixels(stride * info.height, 0xA5);
    *status = ILEAF_OK;
    // Errors are negative and end the loop, while ILEAF_TRUNCATED lets it go on. The status left
    // at the end is that of the last call made. The min shortens the last call: three rows at two
    // a call are asked for as two and then one.
    for (uint32_t y = 0; y < info.height && *status >= 0; y += rows_a_call)
        *status = ileaf_decode_rows(decoder, pixels.data() + y * stride, stride,
                                    std::min(rows_a_call, info.height - y));
    // Leaves out the extra bytes between rows, so the result is the same for any stride and
    // compares directly with a sample's values.
    std::vector<int> values;
    for (uint32_t y = 0; y < info.height; ++y)
        for (size_t x = 0; x < row; ++x) values.push_back(pixels[y * stride + x]);
    return values;
}

// Each way of calling gets a fresh decoder, since a decoder hands out its rows once, from the top
// down.
TEST(library, decodes_every_sample_to_its_pixels_at_any_stride_and_any_rows_a_call) {
    for (const sample_image& sample : sample_images()) {
        bytes_t bytes = encode(sample.file);
        // One row a call with rows packed, two a call with seven bytes between rows, and up to
        // 1000 in one call with a single byte between them.
        for (auto [rows_a_call, extra] : {std::pair<uint32_t, size_t>{1, 0}, {2, 7}, {1000, 1}}) {
            SCOPED_TRACE(sample.name + " " + std::to_string(rows_a_call));
            decoder_ptr decoder = decoder_of(bytes);
            ileaf_info info;
            ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
            EXPECT_EQ(info.channels, sample.mode == 'R' ? 3 : 1);
            EXPECT_EQ(info.big_endian, sample.file.big_endian ? 1 : 0);
            EXPECT_EQ(info.depth, sample.file.depth);
            int status;
            // The status is checked in the statement after this one, once decode_all has surely
            // set it.
            EXPECT_EQ(decode_all(decoder.get(), info, rows_a_call, extra, &status), sample.values);
            EXPECT_EQ(status, ILEAF_OK);
            EXPECT_STREQ(ileaf_message(decoder.get()), "");
        }
    }
}

// Raw rows skip the conversion to samples, so the test does it itself, by depth, and compares the
// result with the same expected values as a normal decode.
TEST(library, raw_rows_are_the_files_packing_and_the_colormap_is_given) {
    for (const sample_image& sample : sample_images()) {
        SCOPED_TRACE(sample.name);
        bytes_t bytes = encode(sample.file);
        decoder_ptr decoder = decoder_of(bytes);
        ileaf_info info;
        ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
        // Has to come after the header is read and before the first row: the misuse test shows it
        // refused on either side.
        ASSERT_EQ(ileaf_set_raw_rows(decoder.get(), 1), ILEAF_OK);
        // 256 entries of red, green and blue. It is asked for from each sample, and the call
        // succeeds for those without a map too; the bytes are used only where colormap_entries is
        // above 0.
        uint8_t colormap[768];
        ASSERT_EQ(ileaf_get_colormap(decoder.get(), colormap), ILEAF_OK);
        size_t width = info.width;
        // Three bytes a pixel is the widest raw row, so at least one byte is left over to show a
        // write past the end.
        std::vector<unsigned char> row(width * 3 + 1);
        // Bytes a raw row takes: a bit, a byte (a gray level or an index) or three a pixel.
        size_t raw_bytes = info.depth == 1 ? (width + 7) / 8 : info.depth == 8 ? width : 3 * width;
        for (uint32_t y = 0; y < info.height; ++y) {
            // Refilled for each row, or bytes left from the row before could hide a write that is
            // too long or too short.
            std::fill(row.begin(), row.end(), 0xA5);
            ASSERT_EQ(ileaf_decode_rows(decoder.get(), row.data(), row.size(), 1), ILEAF_OK);
            for (size_t i = raw_bytes; i < row.size(); ++i)
                ASSERT_EQ(row[i], 0xA5) << "written past the raw row at " << i;
            for (size_t x = 0; x < width; ++x) {
                // Where the pixel starts in the sample's values, which hold the whole image
                // packed, a row after a row.
                size_t at = (y * width + x) * static_cast<size_t>(info.channels);
                if (info.depth == 1) {
                    // The leftmost pixel is the highest bit and a set bit is white: pixel 10 is in
                    // byte 1, shifted right by 7 - 2 = 5.
                    int white = row[x / 8] >> (7 - x % 8) & 1;
                    EXPECT_EQ(white != 0 ? 255 : 0, sample.values[at]);
                } else if (info.depth == 8 && info.colormap_entries > 0) {
                    // The raw byte is an index here: index 2 stands for the colormap's bytes 6, 7
                    // and 8.
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(colormap[3 * row[x] + k], sample.values[at + k]);
                } else {
                    // What is left is gray or RGB, whose raw bytes already are the samples.
                    for (int k = 0; k < info.channels; ++k)
                        EXPECT_EQ(row[x * size_t(info.channels) + k], sample.values[at + k]);
                }
            }
        }
    }
}

// Follows one image through its header, its halved rows and the call after the last row, then
// tries sizes that are refused and the arithmetic of ileaf_fit_size.
TEST(library, a_smaller_output_size_averages_areas_and_needs_its_source_rows) {
    // 4 x 4 gray, rows 0, 40, 80, 120 across: halved, each pixel averages a 2 x 2 block.
    ileaf_file f;
    f.width = 4;
    f.height = 4;
    f.version = 3;
    f.raster =
        byte_raster({{0, 0, 40, 40}, {40, 40, 80, 80}, {80, 80, 120, 120}, {120, 120, 0, 0}});
    bytes_t bytes = encode(f);
    decoder_ptr decoder = decoder_of(bytes);
    ileaf_info info;
    ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
    // Bytes needed for no rows at all: the 26 of the header.
    EXPECT_EQ(ileaf_bytes_needed(decoder.get(), 0), 26u);
    ASSERT_EQ(ileaf_set_output_size(decoder.get(), 2, 2), ILEAF_OK);
    // One output row averages two source rows of four bytes, so 26 + 8 = 34 bytes must be there
    // before it can be made.
    EXPECT_EQ(ileaf_bytes_needed(decoder.get(), 1), 26u + 2 * 4);
    unsigned char out[4];
    ASSERT_EQ(ileaf_decode_rows(decoder.get(), out, 2, 2), ILEAF_OK);
    // The blocks are (0 + 0 + 40 + 40) / 4 = 20, (40 + 40 + 80 + 80) / 4 = 60, (80 + 80 + 120 +
    // 120) / 4 = 100 and (120 + 120 + 0 + 0) / 4 = 60.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{20, 60, 100, 60}));
    // Rows are counted in the output's height once a size is set, so after two of them nothing is
    // left, although the image itself has four.
    EXPECT_EQ(ileaf_decode_rows(decoder.get(), out, 2, 1), ILEAF_ERROR_ARGUMENT); // past the end

    decoder_ptr larger = decoder_of(bytes);
    ASSERT_EQ(ileaf_read_info(larger.get(), &info), ILEAF_OK);
    // One side larger than the image is enough to be refused, even where the other fits exactly.
    EXPECT_EQ(ileaf_set_output_size(larger.get(), 5, 4), ILEAF_ERROR_ARGUMENT);
    EXPECT_EQ(ileaf_set_output_size(larger.get(), 0, 4), ILEAF_ERROR_ARGUMENT);

    uint32_t w = 0, h = 0;
    // The longer side becomes 256 and the other follows: 2550 x 256 / 3300 = 197.8, rounded to
    // 198.
    ileaf_fit_size(2550, 3300, 256, &w, &h);
    EXPECT_EQ(w, 198u);
    EXPECT_EQ(h, 256u);
    // An image that already fits the box keeps its size; it is never enlarged.
    ileaf_fit_size(3, 2, 256, &w, &h);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
}

// Both magic numbers and every one-byte miss of them, in each position and either direction.
TEST(library, only_the_two_magic_numbers_are_interleaf) {
    // The second is the first with its bytes in reverse.
    const bytes_t magics[] = {{0x89, 0x4F, 0x50, 0x53}, {0x53, 0x50, 0x4F, 0x89}};
    for (const bytes_t& magic : magics) {
        ileaf_file f = sample_images().front().file;
        bytes_t bytes = encode(f);
        // Only the magic is replaced, while the rest of the header keeps the sample's byte order.
        // For one of the two the header may then make no sense, so the check asks only that the
        // file is not refused as something other than Interleaf.
        std::copy(magic.begin(), magic.end(), bytes.begin());
        decoder_ptr exact = decoder_of(bytes);
        EXPECT_NE(ileaf_read_info(exact.get(), nullptr), ILEAF_ERROR_NOT_INTERLEAF);
        for (size_t at = 0; at < 4; ++at)
            for (int step : {-1, 1}) {
                bytes_t missed = bytes;
                // The sum is an int and is cast back to a byte. None of these bytes is 0x00 or
                // 0xFF, so a step never wraps round.
                missed[at] = static_cast<unsigned char>(missed[at] + step);
                decoder_ptr decoder = decoder_of(missed);
                EXPECT_EQ(ileaf_read_info(decoder.get(), nullptr), ILEAF_ERROR_NOT_INTERLEAF)
                    << at << " " << step;
                EXPECT_STREQ(ileaf_message(decoder.get()), "not an Interleaf raster image");
            }
    }
    // A buffer of no bytes is also "not Interleaf", not "too short". The probe differs here: given
    // no bytes, it answers ILEAF_NEED_MORE.
    decoder_ptr empty = decoder_of({});
    EXPECT_EQ(ileaf_read_info(empty.get(), nullptr), ILEAF_ERROR_NOT_INTERLEAF);
}

// A version 3 header stating this size, followed by as many bytes of 0x42 as asked for, whether or
// not they match the claim. The sides are signed 16-bit numbers, so 32767 is the largest side and
// a negative one can be written too.
bytes_t claim(int16_t width, int16_t height, size_t raster_bytes) {
    ileaf_file f;
    f.width = width;
    f.height = height;
    f.version = 3;
    bytes_t bytes = encode_header(f);
    bytes.resize(bytes.size() + raster_bytes, 0x42);
    return bytes;
}

// Runs each limit through ileaf_read_info alone, to show that the refusal comes before any row is
// asked for.
TEST(library, limits_refuse_before_any_row_and_keep_their_message) {
    struct limit_case {
        const char* name;
        bytes_t bytes;
        uint64_t max_pixels;
        bool pad_all;
        int status;
        const char* message_start;
    };
    // A gray row takes an even number of bytes, so 32767 pixels take 32768, and 32768 x 32767 + 26
    // = 1073709082. A max_pixels of 0 sets no limit, as the largest claim passes with it once
    // padding is asked for.
    const limit_case cases[] = {
        {"largest claim, nothing there", claim(32767, 32767, 0), 0, false, ILEAF_ERROR_TOO_SHORT,
         "'image' holds 26 of the 1073709082 bytes its header gives it: too few to pad"},
        {"largest claim, padding asked for", claim(32767, 32767, 0), 0, true, ILEAF_OK, ""},
        {"more pixels than allowed", claim(100, 100, 100 * 100), 9999, false, ILEAF_ERROR_TOO_LARGE,
         "an image of 100 x 100 has more pixels than the 9999 allowed"},
        {"exactly the pixels allowed", claim(100, 100, 100 * 100), 10000, false, ILEAF_OK, ""},
        {"no pixels", claim(0, 5, 0), 0, false, ILEAF_ERROR_CORRUPT,
         "an image of 0 x 5 has no pixels"},
        {"negative height", claim(5, -1, 0), 0, false, ILEAF_ERROR_CORRUPT, "invalid height -1"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        decoder_ptr decoder = decoder_of(c.bytes);
        // Both settings go in before the header is read; afterwards they are refused as misuse.
        ileaf_set_max_pixels(decoder.get(), c.max_pixels);
        ileaf_set_pad_truncated(decoder.get(), c.pad_all ? 1 : 0);
        EXPECT_EQ(ileaf_read_info(decoder.get(), nullptr), c.status);
        // rfind from position 0 asks whether the message starts with these words. An empty start
        // matches any message, so the cases that succeed check the status alone.
        EXPECT_EQ(std::string(ileaf_message(decoder.get())).rfind(c.message_start, 0), 0u)
            << ileaf_message(decoder.get());
        // A stride of 8 would also be too short for the 100-pixel row, but the status kept from
        // the header is the one given.
        if (c.status < 0) {
            unsigned char row[8];
            EXPECT_EQ(ileaf_decode_rows(decoder.get(), row, 8, 1), c.status); // it stays
        }
    }
}

// The padding bound at its edge: a gray image of 8192 x 4096 (32 MiB of raster) may miss at
// most what it holds plus 16 MiB, so it must hold 8 MiB of raster. Exactly that is padded; a
// byte less is refused before any row.
TEST(library, the_padding_bound_holds_at_its_exact_edge) {
    // 8 MiB, or 8388608 bytes: 24 MiB are then missing, which equals the 8 held plus 16. With one
    // byte less, the missing part is larger than the bound by two bytes.
    const size_t least_raster = size_t{8} << 20;
    for (size_t raster : {least_raster, least_raster - 1}) {
        SCOPED_TRACE(raster);
        bytes_t bytes = claim(8192, 4096, raster);
        decoder_ptr decoder = decoder_of(bytes);
        ileaf_info info;
        int status = ileaf_read_info(decoder.get(), &info);
        if (raster == least_raster) {
            ASSERT_EQ(status, ILEAF_OK) << ileaf_message(decoder.get());
            std::vector<unsigned char> rows(size_t{8192} * 4096);
            // Truncated is not an error: all 4096 rows are written, the missing part as padding.
            EXPECT_EQ(ileaf_decode_rows(decoder.get(), rows.data(), 8192, 4096), ILEAF_TRUNCATED);
            // A row of 8192 is even and has no byte added, so an offset into the raster is the
            // same offset into the rows. The last byte held is at least_raster - 1 and the padding
            // of 255 starts right after it.
            EXPECT_EQ(rows[least_raster - 1], 0x42);
            EXPECT_EQ(rows[least_raster], 255);
            EXPECT_EQ(rows.back(), 255);
        } else {
            EXPECT_EQ(status, ILEAF_ERROR_TOO_SHORT);
            // The counts include the 26 bytes of header: 8388607 + 26 held, 33554432 + 26 claimed
            // and 8388608 + 26 wanted.
            EXPECT_EQ(std::string(ileaf_message(decoder.get())),
                      "'image' holds 8388633 of the 33554458 bytes its header gives it: too few "
                      "to pad the rest (at least 8388634 wanted)")
                << "a library's message names no option of the program";
        }
    }
}

TEST(library, the_largest_claim_of_every_layout_and_order_over_no_pixels_is_refused) {
    struct layout {
        int16_t depth, version;
        bool colormap;
    };
    // Gray, colormapped, RGB and 1-bit, each in both byte orders, so that the size is worked out
    // and refused for each way a raster can be laid out.
    for (layout l : {layout{8, 3, false}, {8, 4, true}, {24, 4, false}, {1, 3, false}})
        for (bool big_endian : {true, false}) {
            bytes_t bytes = largest_claim(l.depth, l.version, l.colormap, big_endian);
            decoder_ptr decoder = decoder_of(bytes);
            ileaf_info info;
            EXPECT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_ERROR_TOO_SHORT)
                << l.depth << " " << big_endian;
        }
}

// A decoder that reads through a callback can't compare the claim with the bytes there until it
// meets the end or is told the size. The test goes through both, and then a size told before the
// header.
TEST(library, a_reader_of_unknown_size_is_refused_at_its_end_or_when_told_the_size) {
    bytes_t bytes = claim(32767, 32767, 10);
    // Each decoder needs a source of its own, because reading moves the position on.
    struct source {
        const bytes_t* bytes;
        size_t at = 0;
    } from{&bytes};
    // Captures nothing, so it converts to the plain function pointer the C API takes; its state
    // comes in through user.
    auto read = [](void* user, void* buffer, size_t size) -> ptrdiff_t {
        auto* s = static_cast<source*>(user);
        // At the end of the bytes this gives 0, which is how the decoder learns that the source is
        // over.
        size_t count = std::min(size, s->bytes->size() - s->at);
        std::copy_n(s->bytes->data() + s->at, count, static_cast<unsigned char*>(buffer));
        s->at += count;
        return static_cast<ptrdiff_t>(count);
    };
    decoder_ptr streaming(ileaf_decoder_new());
    ileaf_set_reader(streaming.get(), read, &from);
    ileaf_info info;
    // Accepted, though only 36 bytes exist: nothing has yet told the decoder where the source
    // ends.
    ASSERT_EQ(ileaf_read_info(streaming.get(), &info), ILEAF_OK);
    // What the source must hold for the rest to be padded, for a host to check by itself. By the
    // bound of 16 MiB over what is held, that is about (1073709056 - 16777216) / 2, or 528 million
    // bytes.
    EXPECT_GT(ileaf_least_bytes(streaming.get()), uint64_t{500'000'000});
    std::vector<unsigned char> row(info.width);
    // The first row wants 32768 bytes and the source ends after 10, so the claim is refused here
    // and no padded row is handed out.
    EXPECT_EQ(ileaf_decode_rows(streaming.get(), row.data(), row.size(), 1), ILEAF_ERROR_TOO_SHORT);
    // The end was found by reading, so all the bytes were taken.
    EXPECT_EQ(from.at, bytes.size());

    source again{&bytes};
    decoder_ptr told(ileaf_decoder_new());
    ileaf_set_reader(told.get(), read, &again);
    ASSERT_EQ(ileaf_read_info(told.get(), &info), ILEAF_OK);
    // Between the header and the first row the size can still be given, and the claim is checked
    // in that same call.
    EXPECT_EQ(ileaf_set_source_size(told.get(), bytes.size()), ILEAF_ERROR_TOO_SHORT);

    // Told before the header, as a host reading a file of known size tells it.
    source first{&bytes};
    decoder_ptr told_first(ileaf_decoder_new());
    ileaf_set_reader(told_first.get(), read, &first);
    // There is no claim to hold against the size yet, so the refusal comes from the header's read
    // below.
    ileaf_set_source_size(told_first.get(), bytes.size());
    EXPECT_EQ(ileaf_read_info(told_first.get(), &info), ILEAF_ERROR_TOO_SHORT);
    EXPECT_NE(std::string(ileaf_message(told_first.get())).find("too few to pad"),
              std::string::npos);

    // A negative count is a failure to read, kept apart from 0, the end of the source.
    auto failing = [](void*, void*, size_t) -> ptrdiff_t { return -1; };
    decoder_ptr broken(ileaf_decoder_new());
    ileaf_set_reader(broken.get(), failing, nullptr);
    EXPECT_EQ(ileaf_read_info(broken.get(), &info), ILEAF_ERROR_READ);
    // A source that was given no name is called 'image' in messages.
    EXPECT_STREQ(ileaf_message(broken.get()), "error reading 'image'");
}

// Every misuse a host can make: refused with a message, and the decoder left as it was (the
// image still decodes whole after it).
TEST(library, every_misuse_is_refused_with_a_message_and_leaves_the_decoder_usable) {
    // With no decoder there is nowhere to keep a message, so the status alone tells of the
    // mistake, and asking for the message gives an empty string, not null.
    EXPECT_EQ(ileaf_read_info(nullptr, nullptr), ILEAF_ERROR_ARGUMENT);
    EXPECT_EQ(ileaf_set_buffer(nullptr, "", 0), ILEAF_ERROR_ARGUMENT);
    EXPECT_STREQ(ileaf_message(nullptr), "");
    const bytes_t good = encode(sample_images().front().file); // gray, 5 x 3
    // Room for the whole 15-byte image and for the 64 bytes the last ileaf_decode_image case
    // claims to have.
    unsigned char rows[64];
    // In the order a decoder goes through them. Each stage includes those before it, so the loop
    // can compare with >= to bring a decoder to the one it wants.
    enum when { no_source, has_source, has_info, decoding };
    // A stage, the call that is wrong at that stage and the exact message it must leave. The
    // lambdas capture nothing, so a plain function pointer holds them.
    struct misuse {
        when at;
        int (*call)(ileaf_decoder*, const bytes_t&, unsigned char*);
        const char* message;
    };
    using d = ileaf_decoder*;
    using b = const bytes_t&;
    using r = unsigned char*;
    // The numbers are for the 5 x 3 gray image: a stride of 4 is below its row of 5, width 6 and a
    // fourth row are one too many, and 14 bytes are one short of the 15 it takes. A new rule about
    // the order of calls belongs here as one more line.
    const misuse table[] = {
        {no_source, [](d x, b, r) { return ileaf_read_info(x, nullptr); },
         "the header read without a source"},
        {no_source, [](d x, b, r o) { return ileaf_decode_rows(x, o, 5, 1); },
         "the header read without a source"},
        {no_source, [](d x, b, r) { return ileaf_set_output_size(x, 1, 1); },
         "an output size before the header was read"},
        {no_source, [](d x, b, r) { return ileaf_set_buffer(x, nullptr, 5); },
         "a null buffer of some bytes"},
        {no_source, [](d x, b, r) { return ileaf_append(x, nullptr, 5); },
         "a null buffer of some bytes"},
        {no_source, [](d x, b, r) { return ileaf_set_reader(x, nullptr, nullptr); },
         "a null reader"},
        {no_source, [](d x, b, r) { return ileaf_set_name(x, nullptr); }, "a null name"},
        {has_source, [](d x, b g, r) { return ileaf_set_buffer(x, g.data(), g.size()); },
         "a second source"},
        {has_source, [](d x, b g, r) { return ileaf_append(x, g.data(), g.size()); },
         "bytes appended to a decoder with another source"},
        {has_source, [](d x, b, r) { return ileaf_finish(x); },
         "an end to a decoder whose bytes are not appended"},
        {has_source, [](d x, b, r) { return ileaf_get_colormap(x, nullptr); }, "a null colormap"},
        {has_source, [](d x, b, r) { return ileaf_set_raw_rows(x, 1); },
         "raw rows before the header was read"},
        {has_info, [](d x, b, r) { return ileaf_set_max_pixels(x, 1); },
         "a pixel limit after the header was read"},
        {has_info, [](d x, b, r) { return ileaf_set_pad_truncated(x, 1); },
         "padding asked for after the header was read"},
        {has_info, [](d x, b, r) { return ileaf_set_name(x, "late"); },
         "a name after the header was read"},
        {has_info, [](d x, b, r) { return ileaf_set_output_size(x, 0, 0); },
         "an output size of no pixels or larger than the image"},
        {has_info, [](d x, b, r) { return ileaf_set_output_size(x, 6, 3); },
         "an output size of no pixels or larger than the image"},
        {has_info, [](d x, b, r o) { return ileaf_decode_rows(x, o, 4, 2); },
         "a stride shorter than a row"},
        {has_info, [](d x, b, r) { return ileaf_decode_rows(x, nullptr, 5, 1); }, "null samples"},
        {has_info, [](d x, b, r o) { return ileaf_decode_rows(x, o, 5, 4); }, "rows past the end"},
        {has_info, [](d x, b, r o) { return ileaf_decode_image(x, o, 14, 0); },
         "a buffer too small for the rows"},
        {has_info, [](d x, b, r o) { return ileaf_decode_image(x, o, 64, 4); },
         "a stride shorter than a row"},
        {decoding, [](d x, b, r) { return ileaf_set_source_size(x, 100); },
         "a source size after decoding began"},
        {decoding, [](d x, b, r) { return ileaf_set_held_row_bytes(x, 9); },
         "held row bytes after decoding began"},
        {decoding, [](d x, b, r) { return ileaf_set_raw_rows(x, 1); },
         "raw rows after decoding began"},
    };
    for (const misuse& m : table) {
        SCOPED_TRACE(m.message);
        decoder_ptr decoder(ileaf_decoder_new());
        if (m.at >= has_source) ileaf_set_buffer(decoder.get(), good.data(), good.size());
        if (m.at >= has_info) {
            ASSERT_EQ(ileaf_read_info(decoder.get(), nullptr), ILEAF_OK);
        }
        if (m.at >= decoding) {
            // One row decoded is what makes the later settings too late.
            ASSERT_EQ(ileaf_decode_rows(decoder.get(), rows, 5, 1), ILEAF_OK);
        }
        // The row decoded above has written here, so the filler goes in again right before the
        // refused call.
        std::fill(std::begin(rows), std::end(rows), 0xA5);
        EXPECT_EQ(m.call(decoder.get(), good, rows), ILEAF_ERROR_ARGUMENT);
        EXPECT_STREQ(ileaf_message(decoder.get()), m.message);
        EXPECT_EQ(rows[0], 0xA5) << "nothing written by a refused call";
        // Not sticky: the decoder goes on as if the call hadn't been made.
        if (m.at == no_source) ileaf_set_buffer(decoder.get(), good.data(), good.size());
        ileaf_info info;
        // Works whether or not the header was read before: a second call gives the same image's
        // facts again.
        ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
        // Asks for what is left, which is three rows, or two where the decoding stage has already
        // taken one. Rows past the end would be refused as another misuse.
        EXPECT_EQ(
            ileaf_decode_rows(decoder.get(), rows, 5, info.height - ileaf_rows_done(decoder.get())),
            ILEAF_OK);
    }
}

// The message of a failed call starts with the source's name where one was set, and belongs to one
// decoder alone.
TEST(library, messages_name_the_source_and_stay_with_their_decoder) {
    bytes_t good = encode(sample_images().front().file);
    bytes_t compressed = good;
    // A value other than 0 in this byte marks the raster as compressed, which the library refuses
    // to decode.
    compressed[24] = 1;
    struct named_case {
        const char* name;
        const char* message;
    };
    // A name comes from outside and may hold anything, so bytes that are not printable ASCII are
    // written as escapes: 0xE9 becomes the four characters \xe9 and a newline becomes \x0a. The
    // message thus stays on one line.
    for (named_case c : {named_case{nullptr, "Can't do compressed images."},
                         {"fig.img", "fig.img: Can't do compressed images."},
                         {"caf\xe9\n.img", "caf\\xe9\\x0a.img: Can't do compressed images."}}) {
        SCOPED_TRACE(c.message);
        decoder_ptr refused = decoder_of(compressed);
        // Without a name the message stands alone, with no prefix in front of it.
        if (c.name != nullptr) {
            ASSERT_EQ(ileaf_set_name(refused.get(), c.name), ILEAF_OK);
        }
        EXPECT_EQ(ileaf_read_info(refused.get(), nullptr), ILEAF_ERROR_UNSUPPORTED);
        EXPECT_STREQ(ileaf_message(refused.get()), c.message);
        // It sticks.
        unsigned char row[8];
        // Unlike a misuse, a fault in the file stays with the decoder, and later calls give the
        // same status.
        EXPECT_EQ(ileaf_decode_rows(refused.get(), row, 8, 1), ILEAF_ERROR_UNSUPPORTED);
    }
    // A message that names the file already names it once.
    bytes_t short_file = claim(8192, 4096, 10);
    // 26 bytes of header and 10 of raster make the 36 in the message. It starts with the quoted
    // name, so no second "big.img: " is put before it.
    decoder_ptr cut = decoder_of(short_file);
    ileaf_set_name(cut.get(), "big.img");
    EXPECT_EQ(ileaf_read_info(cut.get(), nullptr), ILEAF_ERROR_TOO_SHORT);
    EXPECT_EQ(std::string(ileaf_message(cut.get())).rfind("'big.img' holds 36 of", 0), 0u)
        << ileaf_message(cut.get());
    // The name is put before messages about misuse as well as those about the file.
    decoder_ptr misused = decoder_of(good);
    ileaf_set_name(misused.get(), "fig.img");
    EXPECT_EQ(ileaf_set_buffer(misused.get(), good.data(), good.size()), ILEAF_ERROR_ARGUMENT);
    EXPECT_STREQ(ileaf_message(misused.get()), "fig.img: a second source");

    // The decoders above have failed by now, and a new one must show nothing of their messages.
    decoder_ptr fresh = decoder_of(good);
    EXPECT_EQ(ileaf_read_info(fresh.get(), nullptr), ILEAF_OK);
    EXPECT_STREQ(ileaf_message(fresh.get()), "");
    EXPECT_STRNE(ileaf_version(), "");
    // Compares the numbers compiled in from the header with the string the linked library gives,
    // so a header and a library of different versions don't pass.
    EXPECT_EQ(std::to_string(ILEAF_VERSION_MAJOR) + "." + std::to_string(ILEAF_VERSION_MINOR) +
                  "." + std::to_string(ILEAF_VERSION_PATCH),
              ileaf_version())
        << "the header's version macros are the library's";
}

// Walks the statuses as one unbroken run of integers, from the lowest error through ILEAF_OK to
// ILEAF_NEED_MORE. A gap in the numbers would come out as "an unknown status".
TEST(library, every_status_has_its_own_words) {
    std::set<std::string> seen;
    for (int status = ILEAF_ERROR_NO_MEMORY; status <= ILEAF_NEED_MORE; ++status) {
        std::string text = ileaf_strerror(status);
        EXPECT_NE(text, "an unknown status") << status;
        // insert says false when the text is already in the set, so two statuses that share their
        // words are caught.
        EXPECT_TRUE(seen.insert(text).second) << status << " says what another says: " << text;
    }
    // One step past either end must be unknown. A status added outside the run fails here until
    // the bounds of the loop are moved.
    EXPECT_STREQ(ileaf_strerror(ILEAF_ERROR_NO_MEMORY - 1), "an unknown status");
    EXPECT_STREQ(ileaf_strerror(ILEAF_NEED_MORE + 1), "an unknown status");
}

// A reader that calls its own decoder is refused; one that frees it frees it once the call
// that read returns (AddressSanitizer would see a use after the free).
TEST(library, a_reader_that_calls_back_into_its_decoder_is_refused) {
    bytes_t bytes = encode(sample_images().front().file);
    // What the reader needs to misbehave: the decoder that is calling it, which of the two things
    // to do, and what came of it.
    struct source {
        const bytes_t* bytes;
        ileaf_decoder* decoder = nullptr;
        bool free_it = false;
        int inner = 0;
        std::string message;
        size_t at = 0;
    };
    auto read = [](void* user, void* buffer, size_t size) -> ptrdiff_t {
        auto* s = static_cast<source*>(user);
        unsigned char row[8];
        if (s->free_it) {
            ileaf_decoder_free(s->decoder);
            // Cleared at once, so that a later read doesn't free the decoder a second time.
            s->free_it = false;
        } else if (s->inner == 0) {
            s->inner = ileaf_decode_rows(s->decoder, row, 8, 1);
            s->message = ileaf_message(s->decoder);
        }
        // The bytes are delivered in either case, so the outer call has something to go on with
        // even after the decoder was freed.
        size_t count = std::min(size, s->bytes->size() - s->at);
        std::copy_n(s->bytes->data() + s->at, count, static_cast<unsigned char*>(buffer));
        s->at += count;
        return static_cast<ptrdiff_t>(count);
    };
    decoder_ptr decoder(ileaf_decoder_new());
    source calling{&bytes, decoder.get(), false, 0, {}, 0};
    ileaf_set_reader(decoder.get(), read, &calling);
    // The refused inner call leaves the outer one unharmed: the header is still read to its end.
    EXPECT_EQ(ileaf_read_info(decoder.get(), nullptr), ILEAF_OK);
    EXPECT_EQ(calling.inner, ILEAF_ERROR_ARGUMENT);
    EXPECT_EQ(calling.message, "called from its own reader");

    // A raw pointer, not a decoder_ptr: the reader frees this decoder, and an owner here would
    // free it again.
    ileaf_decoder* freed = ileaf_decoder_new();
    source freeing{&bytes, freed, true, 0, {}, 0};
    ileaf_set_reader(freed, read, &freeing);
    ileaf_read_info(freed, nullptr); // its status comes from a decoder the call itself frees
}

// Appended bytes give what a buffer gives, however the file is cut into pieces; every prefix
// of a file, finished, gives what that prefix in a buffer gives; before the end, "need more"
// and never an error.
TEST(library, appended_bytes_decode_as_a_buffer_does_for_every_piece_size_and_prefix) {
    // Two checks for each image: the whole file in pieces of several sizes, then each shorter
    // prefix against the same prefix in a buffer.
    for (const sample_image& sample : seed_images()) {
        bytes_t bytes = encode(sample.file);
        // A byte at a time, pieces that divide the header unevenly, a piece as long as the 26-byte
        // header, and one large enough to hold a small file whole.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{26}, size_t{4096}}) {
            SCOPED_TRACE(sample.name + " pieces of " + std::to_string(piece));
            decoder_ptr decoder(ileaf_decoder_new());
            ileaf_info info = {};
            bool have_info = false;
            std::vector<unsigned char> pixels;
            size_t row = 0;
            for (size_t at = 0; at < bytes.size(); at += piece) {
                ASSERT_EQ(ileaf_append(decoder.get(), bytes.data() + at,
                                       std::min(piece, bytes.size() - at)),
                          ILEAF_OK);
                // The header is given once 799 bytes have come, the longest a header can be: 31
                // bytes before the colormap and 768 of map. Until then the answer is
                // ILEAF_NEED_MORE, even for a file whose own header is only 26 bytes long.
                if (!have_info) {
                    int status = ileaf_read_info(decoder.get(), &info);
                    ASSERT_TRUE(status == ILEAF_OK || status == ILEAF_NEED_MORE) << status;
                    have_info = status == ILEAF_OK;
                    row = size_t{info.width} * static_cast<size_t>(info.channels);
                    // Sized from the header's facts, so it counts from the round in which those
                    // arrive; before that, info is still zeroed.
                    pixels.assign(row * info.height, 0xA5);
                }
                if (!have_info) continue;
                uint32_t done = ileaf_rows_done(decoder.get());
                // Asked before decoding, since decoding takes the rows that are ready.
                uint32_t ready = ileaf_rows_available(decoder.get());
                // Asks for all the rows left, though fewer may be ready. The decoder writes the
                // ready ones and returns ILEAF_NEED_MORE, and the next round goes on at row done.
                int status = ileaf_decode_rows(decoder.get(), pixels.data() + done * row, row,
                                               info.height - done);
                EXPECT_EQ(ileaf_rows_done(decoder.get()), done + ready);
                // ILEAF_OK comes only with the round that completes the image. Later rounds, if
                // bytes still follow, ask for no rows and get ILEAF_OK too.
                ASSERT_EQ(status, done + ready == info.height ? ILEAF_OK : ILEAF_NEED_MORE);
            }
            // A file shorter than the longest header is read whole, at its end.
            EXPECT_EQ(have_info, bytes.size() >= 799);
            // Tells the decoder that no more bytes will come, which lets it read a short file and
            // take its last rows.
            EXPECT_EQ(ileaf_finish(decoder.get()), ILEAF_OK);
            // The files under 799 bytes: their header is read now, and all their rows are still to
            // come.
            if (!have_info) {
                ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
                row = size_t{info.width} * static_cast<size_t>(info.channels);
                pixels.assign(row * info.height, 0xA5);
            }
            uint32_t done = ileaf_rows_done(decoder.get());
            // After the end there is nothing left to wait for, so all the rows not yet taken are
            // ready.
            EXPECT_EQ(ileaf_rows_available(decoder.get()), info.height - done);
            EXPECT_EQ(ileaf_decode_rows(decoder.get(), pixels.data() + done * row, row,
                                        info.height - done),
                      ILEAF_OK);
            EXPECT_EQ(std::vector<int>(pixels.begin(), pixels.end()), sample.values);
        }
        // Starts at 0, so a file of no bytes is among the prefixes, and stops one byte short of
        // the whole file.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            SCOPED_TRACE(sample.name + " cut at " + std::to_string(cut));
            bytes_t prefix(bytes.begin(), bytes.begin() + long(cut));
            decoder_ptr whole = decoder_of(prefix);
            decoder_ptr pushed(ileaf_decoder_new());
            ileaf_append(pushed.get(), bytes.data(), cut);
            // A short prefix can't be judged yet, so an error at this point would be wrong even
            // where the finished prefix turns out to be no image.
            int before = ileaf_read_info(pushed.get(), nullptr);
            EXPECT_TRUE(before == ILEAF_NEED_MORE || before == ILEAF_OK) << before;
            // The end is told here only where the header waits for it. Where the header was read,
            // it is told further down, before the rows.
            if (before == ILEAF_NEED_MORE) {
                EXPECT_EQ(ileaf_finish(pushed.get()), ILEAF_OK);
            }
            ileaf_info a = {}, b = {};
            // With both sources ended, the two ways in must agree on the status, on the message
            // and, where the header was good, on the pixels.
            int status_a = ileaf_read_info(whole.get(), &a);
            int status_b = ileaf_read_info(pushed.get(), &b);
            ASSERT_EQ(status_a, status_b);
            EXPECT_STREQ(ileaf_message(whole.get()), ileaf_message(pushed.get()));
            if (status_a != ILEAF_OK) continue;
            // Needed for prefixes whose header was read before the end. For the others it is a
            // second call, and its status is not looked at.
            ileaf_finish(pushed.get());
            int decoded_a = 0, decoded_b = 0;
            EXPECT_EQ(decode_all(whole.get(), a, 1, 0, &decoded_a),
                      decode_all(pushed.get(), b, 1, 0, &decoded_b));
            EXPECT_EQ(decoded_a, decoded_b);
            // At least one byte is missing from each prefix, so an image that does decode ends as
            // truncated, never as complete.
            EXPECT_EQ(decoded_a, ILEAF_TRUNCATED);
        }
    }
}

// The probe reads a header from a buffer's start alone; a prefix that ends inside the header
// is "need more"; the magic numbers' near misses are not Interleaf; the struct is filled no
// further than the size the caller gives.
TEST(library, the_probe_tells_a_header_from_its_prefixes_and_near_misses) {
    for (const sample_image& sample : sample_images()) {
        SCOPED_TRACE(sample.name);
        bytes_t bytes = encode(sample.file);
        ileaf_image_info info = {};
        // Tells the library how large the caller's struct is, and has to be set before each first
        // use of one.
        info.size = sizeof info;
        ASSERT_EQ(ileaf_probe(bytes.data(), bytes.size(), &info), ILEAF_OK);
        decoder_ptr decoder = decoder_of(bytes);
        ileaf_info plain;
        ASSERT_EQ(ileaf_read_info(decoder.get(), &plain), ILEAF_OK);
        EXPECT_EQ(info.width, plain.width);
        EXPECT_EQ(info.height, plain.height);
        EXPECT_EQ(info.depth, plain.depth);
        EXPECT_EQ(info.channels, plain.channels);
        EXPECT_EQ(info.big_endian, plain.big_endian);
        EXPECT_EQ(info.colormap_entries, plain.colormap_entries);
        // The length of the whole file as worked out from its header, which for a complete sample
        // is what the buffer holds.
        EXPECT_EQ(info.image_bytes, bytes.size());
        EXPECT_EQ(info.header_bytes, ileaf_bytes_needed(decoder.get(), 0));
        // Widened to 64 bits before multiplying, as two 32-bit sides and a channel count can pass
        // what 32 bits hold.
        EXPECT_EQ(ileaf_decoded_size(decoder.get()),
                  uint64_t{plain.width} * plain.height * static_cast<uint64_t>(plain.channels));
        // Zeroed like the probe's struct, because memcmp compares the two whole, byte for byte.
        ileaf_image_info got = {};
        got.size = sizeof got;
        EXPECT_EQ(ileaf_get_image_info(decoder.get(), &got), ILEAF_OK);
        EXPECT_EQ(std::memcmp(&got, &info, sizeof got), 0);
        // A cut inside the magic number counts as a prefix as well, down to no bytes at all.
        for (size_t cut = 0; cut < info.header_bytes; ++cut)
            EXPECT_EQ(ileaf_probe(bytes.data(), cut, &info), ILEAF_NEED_MORE) << cut;
        for (size_t at = 0; at < 4; ++at)
            for (int step : {-1, 1}) {
                bytes_t missed = bytes;
                // The same near misses as for a decoder: one wrong byte must be refused outright
                // and not answered with "need more".
                missed[at] = static_cast<unsigned char>(missed[at] + step);
                EXPECT_EQ(ileaf_probe(missed.data(), missed.size(), &info),
                          ILEAF_ERROR_NOT_INTERLEAF)
                    << at << " " << step;
            }
    }
    // An older caller's shorter struct: nothing past its size is written.
    bytes_t bytes = encode(sample_images().front().file);
    struct older {
        ileaf_image_info info;
        unsigned char after[16];
    } small;
    std::memset(&small, 0xA5, sizeof small);
    // The size a caller would give whose struct ends right before header_bytes: the fields up to
    // there are filled in.
    small.info.size = offsetof(ileaf_image_info, header_bytes);
    ASSERT_EQ(ileaf_probe(bytes.data(), bytes.size(), &small.info), ILEAF_OK);
    EXPECT_EQ(small.info.width, 5u);
    // Still eight bytes of filler, so the field past the stated size was left alone.
    EXPECT_EQ(small.info.header_bytes, 0xA5A5A5A5A5A5A5A5u);
    // A size that was never set, as in a struct just zeroed, is refused rather than taken for a
    // struct with no fields.
    small.info.size = 0;
    EXPECT_EQ(ileaf_probe(bytes.data(), bytes.size(), &small.info), ILEAF_ERROR_ARGUMENT);
}

// Tries the exact length and one byte less, for rows packed and for rows with a gap between them.
TEST(library, a_decode_into_a_stated_length_writes_every_row_or_nothing) {
    for (const sample_image& sample : sample_images()) {
        SCOPED_TRACE(sample.name);
        bytes_t bytes = encode(sample.file);
        for (size_t stride_extra : {size_t{0}, size_t{5}}) {
            decoder_ptr decoder = decoder_of(bytes);
            ileaf_info info;
            ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
            size_t row = size_t{info.width} * static_cast<size_t>(info.channels);
            // A stride of 0 is the library's way of saying packed, so step below holds the true
            // distance between rows.
            size_t stride = stride_extra == 0 ? 0 : row + stride_extra;
            size_t step = stride == 0 ? row : stride;
            // The last row needs no gap after it: a 5 x 3 gray image at a stride of 10 takes 2 x
            // 10 + 5 = 25 bytes, not 30.
            size_t length = (info.height - 1) * step + row;
            // One byte more than the decoder is told of, to catch a write past the end.
            std::vector<unsigned char> pixels(length + 1, 0xA5);
            EXPECT_EQ(ileaf_decode_image(decoder.get(), pixels.data(), length - 1, stride),
                      ILEAF_ERROR_ARGUMENT);
            // The length is checked before the first row is written, so a refused call leaves no
            // partial image behind.
            EXPECT_EQ(pixels, std::vector<unsigned char>(length + 1, 0xA5));
            // The same decoder, now with enough room: the refusal took no rows from it.
            ASSERT_EQ(ileaf_decode_image(decoder.get(), pixels.data(), length, stride), ILEAF_OK);
            EXPECT_EQ(pixels[length], 0xA5) << "written past the stated length";
            std::vector<int> values;
            for (size_t y = 0; y < info.height; ++y)
                for (size_t x = 0; x < row; ++x) values.push_back(pixels[y * step + x]);
            EXPECT_EQ(values, sample.values);
        }
    }
}

// Padding counted in what a host holds: a 1-bit header claiming 32767 x 4096 over nothing is
// 16 MiB of raster, free to pad by the raster's count, but 128 MiB of gray samples (384 MiB
// held as RGB). Refused before any row once the host has said its size; a thumbnail of it,
// which holds little, is padded.
TEST(library, padding_is_counted_in_the_bytes_a_host_holds) {
    ileaf_file f;
    f.width = 32767;
    f.height = 4096;
    f.depth = 1;
    f.version = 3;
    bytes_t bytes = encode_header(f);
    // Appended: no rows to give (so nothing for a host to allocate) until the end says.
    bytes_t some = bytes;
    // Less than one row, which takes 32767 bits, or 4096 bytes.
    some.resize(bytes.size() + 1000, 0x42);
    decoder_ptr pushed(ileaf_decoder_new());
    ASSERT_EQ(ileaf_append(pushed.get(), some.data(), some.size()), ILEAF_OK);
    ileaf_info info;
    ASSERT_EQ(ileaf_read_info(pushed.get(), &info), ILEAF_OK);
    // The bound is counted in gray samples here: (134213632 - 16777216) / 2 is about 58.7 million
    // samples, and at eight to a byte that is about 7.3 million bytes of raster.
    EXPECT_GT(ileaf_least_bytes(pushed.get()), uint64_t{7'000'000});
    EXPECT_EQ(ileaf_rows_available(pushed.get()), 0u) << "allocate nothing yet";
    // Three bytes for each of the 32767 pixels, for a host that widens gray rows to RGB. It must
    // be said before decoding begins.
    EXPECT_EQ(ileaf_set_held_row_bytes(pushed.get(), uint64_t{32767} * 3), ILEAF_OK);
    // The end settles it: far too little came, so the refusal is made here and no row is ever
    // offered.
    EXPECT_EQ(ileaf_finish(pushed.get()), ILEAF_ERROR_TOO_SHORT);
    EXPECT_EQ(std::string(ileaf_message(pushed.get())).rfind("'image' holds 1026 of the", 0), 0u)
        << ileaf_message(pushed.get());
    EXPECT_EQ(ileaf_rows_available(pushed.get()), 0u);

    // say is what the host tells the decoder between the header and the first row; status is what
    // the first row then gives.
    struct held_case {
        const char* name;
        int (*say)(ileaf_decoder*);
        int status;
    };
    // Raw rows hold the raster itself, 4096 x 4096 bytes or exactly 16 MiB, all of which may be
    // missing. The thumbnail holds 256 x 32 samples, far below the bound. Gray rows come to nearly
    // 128 MiB and RGB to three times that.
    const held_case cases[] = {
        {"rows as decoded", [](ileaf_decoder*) -> int { return ILEAF_OK; }, ILEAF_ERROR_TOO_SHORT},
        {"rows held as RGB", [](ileaf_decoder* x) { return ileaf_set_held_row_bytes(x, 98301); },
         ILEAF_ERROR_TOO_SHORT},
        {"raw rows, a bit a pixel", [](ileaf_decoder* x) { return ileaf_set_raw_rows(x, 1); },
         ILEAF_TRUNCATED},
        {"a thumbnail", [](ileaf_decoder* x) { return ileaf_set_output_size(x, 256, 32); },
         ILEAF_TRUNCATED},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        decoder_ptr decoder = decoder_of(bytes);
        // The header alone passes, because how the rows will be held isn't known until the next
        // call or the first row.
        ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK) << "the raster's count pads it";
        int status = c.say(decoder.get());
        // Wide enough for the longest of the four rows, the gray one; the raw and the thumbnail
        // rows use only its start.
        std::vector<unsigned char> row(32767);
        if (status == ILEAF_OK)
            status = ileaf_decode_rows(decoder.get(), row.data(), row.size(), 1);
        EXPECT_EQ(status, c.status) << ileaf_message(decoder.get());
    }
}

// For products that 64 bits can't hold. __extension__ keeps a pedantic build from warning about a
// type outside the standard.
__extension__ typedef unsigned __int128 uint128;

// What ileaf.h says of the colormap: entries past the color count are the file's bytes; a
// map cut short by the end of the file is padded with 255, as the program pads it, and the
// image decodes padded.
TEST(library, the_colormap_is_the_files_bytes_and_padded_where_cut) {
    sample_image mapped = mapped_sample("mapped", true, 5, 3, 4);
    bytes_t bytes = encode(mapped.file);
    decoder_ptr whole = decoder_of(bytes);
    ASSERT_EQ(ileaf_read_info(whole.get(), nullptr), ILEAF_OK);
    uint8_t map[768];
    ASSERT_EQ(ileaf_get_colormap(whole.get(), map), ILEAF_OK);
    // Spots from the first entry to the last of the 256, to show that the map is handed over
    // whole.
    for (int i : {0, 3, 4, 200, 255})
        EXPECT_EQ(std::vector<int>(map + 3 * i, map + 3 * i + 3),
                  (std::vector<int>{mapped.file.colormap[i].r, mapped.file.colormap[i].g,
                                    mapped.file.colormap[i].b}))
            << i;
    // Leaves 31 + 300 + 1 = 332 bytes: entries 0 to 99 are complete, and of entry 100 only the red
    // is there.
    const size_t map_start = 31, cut = map_start + 3 * 100 + 1; // in entry 100, after its red
    bytes_t short_map(bytes.begin(), bytes.begin() + long(cut));
    decoder_ptr decoder = decoder_of(short_map);
    ileaf_info info;
    ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK) << ileaf_message(decoder.get());
    ASSERT_EQ(ileaf_get_colormap(decoder.get(), map), ILEAF_OK);
    EXPECT_EQ(map[3 * 99], mapped.file.colormap[99].r);
    EXPECT_EQ(map[3 * 100], mapped.file.colormap[100].r);
    // The first byte missing is this entry's green, so padding works by the byte and keeps the red
    // that was read.
    EXPECT_EQ(map[3 * 100 + 1], 255);
    EXPECT_EQ(map[3 * 255 + 2], 255);
    int status;
    // The file ends inside its colormap, so the whole raster is padding. The status is what counts
    // here and the samples are dropped.
    decode_all(decoder.get(), info, 3, 0, &status);
    EXPECT_EQ(status, ILEAF_TRUNCATED);
}

// Compares the library with the same arithmetic done in 128 bits, over all combinations of sizes
// at the edges of the range.
TEST(library, fit_size_is_right_for_every_uint32) {
    auto reference = [](uint32_t width, uint32_t height, uint32_t box) {
        uint32_t longer = std::max(width, height);
        if (longer <= box) return std::pair{width, height};
        auto side = [&](uint32_t s) {
            // Scales a side by box / longer and rounds to the nearest, halves up, by adding half
            // the divisor with everything doubled. For 2550 in 2550 x 3300 and a box of 256:
            // (1305600 + 3300) / 6600 = 198. With sides and box near 2^32 the product nears 2^65,
            // hence uint128.
            auto value = static_cast<uint32_t>((static_cast<uint128>(s) * box * 2 + longer) /
                                               (uint64_t{longer} * 2));
            // A very thin image would round to nothing: 1 x 65536 in a box of 255 gives 0 for the
            // width, which is raised to 1.
            return std::max<uint32_t>(value, 1);
        };
        return std::pair{side(width), side(height)};
    };
    const uint32_t top = UINT32_MAX;
    // Small sizes, the usual box and its neighbor, the largest side a file can state, and values
    // about the middle and top of the range, where 32-bit and 64-bit products would overflow.
    const uint32_t sizes[] = {1, 2, 3, 255, 256, 32767, 65536, top / 2, top / 2 + 1, top - 1, top};
    for (uint32_t w : sizes)
        for (uint32_t h : sizes)
            for (uint32_t box : sizes) {
                uint32_t fit_w = 0, fit_h = 0;
                ileaf_fit_size(w, h, box, &fit_w, &fit_h);
                EXPECT_EQ(std::pair(fit_w, fit_h), reference(w, h, box))
                    << w << " " << h << " " << box;
                // Holds apart from the reference: whatever the rounding does, neither side may
                // come out larger than the box.
                EXPECT_LE(std::max(fit_w, fit_h), std::max({box, uint32_t{1}}));
            }
}

} // namespace
