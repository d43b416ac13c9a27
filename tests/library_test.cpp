// libileaf's C API as a host calls it: the sample images to their expected pixels at any
// stride and in any number of calls, raw rows and the colormap, downscaled rows, the limits,
// the magic numbers and their near misses, calls out of order, and messages that stay with
// their decoder.
#include "ileaf.h"
#include "sample_images.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// Drives the C API over images encoded in memory. Most tests get a decoder from decoder_of, read
// the header with ileaf_read_info, then ask for rows and compare them with known values or an
// expected refusal. Limits and padding are set before the header is read, raw rows and output size
// after it, since the decoder accepts each only at its own stage. Where a file is shorter than its
// header claims, claim builds it and the tests work out the exact byte at which padding gives way
// to refusal.
struct decoder_free {
    void operator()(ileaf_decoder* decoder) const { ileaf_decoder_free(decoder); }
};
using decoder_ptr = std::unique_ptr<ileaf_decoder, decoder_free>;

// Empty bytes must be accepted here too; their refusal comes from ileaf_read_info. The check is an
// EXPECT because GoogleTest's ASSERT macros can't be used in a function that returns a value.
decoder_ptr decoder_of(const bytes_t& bytes) {
    decoder_ptr decoder(ileaf_decoder_new());
    EXPECT_EQ(ileaf_set_buffer(decoder.get(), bytes.data(), bytes.size()), ILEAF_OK);
    return decoder;
}

// Every row, rows_a_call at a time, at a stride of width x channels + extra.
std::vector<int> decode_all(ileaf_decoder* decoder, const ileaf_info& info, uint32_t rows_a_call,
                            size_t extra, int* status) {
    size_t row = size_t{info.width} * static_cast<size_t>(info.channels), stride = row + extra;
    // Rows that a failed call leaves undecoded keep 0xA5, so the caller's comparison of values
    // sees them as well as the status.
    std::vector<unsigned char> pixels(stride * info.height, 0xA5);
    *status = ILEAF_OK;
    // The last call asks only for what is left: 5 rows at 2 a call go as 2, 2 and 1. A negative
    // status stops the loop, a positive one doesn't.
    for (uint32_t y = 0; y < info.height && *status >= 0; y += rows_a_call)
        *status = ileaf_decode_rows(decoder, pixels.data() + y * stride, stride,
                                    std::min(rows_a_call, info.height - y));
    std::vector<int> values;
    // Drops the extra bytes at the end of each row, so the result is the same for every stride.
    for (uint32_t y = 0; y < info.height; ++y)
        for (size_t x = 0; x < row; ++x) values.push_back(pixels[y * stride + x]);
    return values;
}

TEST(library, decodes_every_sample_to_its_pixels_at_any_stride_and_any_rows_a_call) {
    for (const sample_image& sample : sample_images()) {
        bytes_t bytes = encode(sample.file);
        // Packed single rows, pairs of rows with 7 spare bytes, and 1000 rows a call, which
        // decode_all cuts down to the image's height.
        for (auto [rows_a_call, extra] : {std::pair<uint32_t, size_t>{1, 0}, {2, 7}, {1000, 1}}) {
            SCOPED_TRACE(sample.name + " " + std::to_string(rows_a_call));
            decoder_ptr decoder = decoder_of(bytes);
            ileaf_info info;
            ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
            EXPECT_EQ(info.channels, sample.mode == 'R' ? 3 : 1);
            EXPECT_EQ(info.big_endian, sample.file.big_endian ? 1 : 0);
            EXPECT_EQ(info.depth, sample.file.depth);
            int status;
            EXPECT_EQ(decode_all(decoder.get(), info, rows_a_call, extra, &status), sample.values);
            EXPECT_EQ(status, ILEAF_OK);
            EXPECT_STREQ(ileaf_message(decoder.get()), "");
        }
    }
}

TEST(library, raw_rows_are_the_files_packing_and_the_colormap_is_given) {
    for (const sample_image& sample : sample_images()) {
        SCOPED_TRACE(sample.name);
        bytes_t bytes = encode(sample.file);
        decoder_ptr decoder = decoder_of(bytes);
        ileaf_info info;
        ASSERT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_OK);
        ASSERT_EQ(ileaf_set_raw_rows(decoder.get(), 1), ILEAF_OK);
        uint8_t colormap[768];
        // Asked of every sample, so the call must succeed for images without a colormap too. The
        // 768 bytes are 256 entries of three.
        ASSERT_EQ(ileaf_get_colormap(decoder.get(), colormap), ILEAF_OK);
        size_t width = info.width;
        // Room for the widest packing, three bytes a pixel, and one byte more, so that every
        // layout leaves at least one byte to show an overrun.
        std::vector<unsigned char> row(width * 3 + 1);
        // Bytes a raw row takes: a bit, a byte (a gray level or an index) or three a pixel.
        size_t raw_bytes = info.depth == 1 ? (width + 7) / 8 : info.depth == 8 ? width : 3 * width;
        for (uint32_t y = 0; y < info.height; ++y) {
            std::fill(row.begin(), row.end(), 0xA5);
            ASSERT_EQ(ileaf_decode_rows(decoder.get(), row.data(), row.size(), 1), ILEAF_OK);
            for (size_t i = raw_bytes; i < row.size(); ++i)
                ASSERT_EQ(row[i], 0xA5) << "written past the raw row at " << i;
            for (size_t x = 0; x < width; ++x) {
                size_t at = (y * width + x) * static_cast<size_t>(info.channels);
                if (info.depth == 1) {
                    // The leftmost pixel is the highest bit: pixel 10 is bit 5 of byte 1. A set
                    // bit is white, 255.
                    int white = row[x / 8] >> (7 - x % 8) & 1;
                    EXPECT_EQ(white != 0 ? 255 : 0, sample.values[at]);
                } else if (info.depth == 8 && info.colormap_entries > 0) {
                    // A raw byte is an index here, and its color starts at three times that: index
                    // 7 takes colormap bytes 21 to 23.
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(colormap[3 * row[x] + k], sample.values[at + k]);
                } else {
                    for (int k = 0; k < info.channels; ++k)
                        EXPECT_EQ(row[x * size_t(info.channels) + k], sample.values[at + k]);
                }
            }
        }
    }
}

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
    // With no rows asked for, only the 26 bytes of the header are needed.
    EXPECT_EQ(ileaf_bytes_needed(decoder.get(), 0), 26u);
    ASSERT_EQ(ileaf_set_output_size(decoder.get(), 2, 2), ILEAF_OK);
    // One output row at half height draws on two source rows of 4 bytes, so 34 bytes in all.
    EXPECT_EQ(ileaf_bytes_needed(decoder.get(), 1), 26u + 2 * 4);
    unsigned char out[4];
    ASSERT_EQ(ileaf_decode_rows(decoder.get(), out, 2, 2), ILEAF_OK);
    // The first block is (0 + 0 + 40 + 40) / 4 = 20, the last (120 + 120 + 0 + 0) / 4 = 60.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{20, 60, 100, 60}));
    EXPECT_EQ(ileaf_decode_rows(decoder.get(), out, 2, 1), ILEAF_ERROR_ARGUMENT); // past the end

    // A new decoder, as the first has already given its rows. Enlarging either side is refused,
    // and so is a side of zero.
    decoder_ptr larger = decoder_of(bytes);
    ASSERT_EQ(ileaf_read_info(larger.get(), &info), ILEAF_OK);
    EXPECT_EQ(ileaf_set_output_size(larger.get(), 5, 4), ILEAF_ERROR_ARGUMENT);
    EXPECT_EQ(ileaf_set_output_size(larger.get(), 0, 4), ILEAF_ERROR_ARGUMENT);

    uint32_t w = 0, h = 0;
    // The longer side becomes 256 and the other follows: 2550 x 256 / 3300 = 197.8, rounded to
    // 198. An image that already fits, such as 3 x 2, keeps its size.
    ileaf_fit_size(2550, 3300, 256, &w, &h);
    EXPECT_EQ(w, 198u);
    EXPECT_EQ(h, 256u);
    ileaf_fit_size(3, 2, 256, &w, &h);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
}

// Both magic numbers and every one-byte miss of them, in each position and either direction.
TEST(library, only_the_two_magic_numbers_are_interleaf) {
    const bytes_t magics[] = {{0x89, 0x4F, 0x50, 0x53}, {0x53, 0x50, 0x4F, 0x89}};
    for (const bytes_t& magic : magics) {
        ileaf_file f = sample_images().front().file;
        bytes_t bytes = encode(f);
        std::copy(magic.begin(), magic.end(), bytes.begin());
        decoder_ptr exact = decoder_of(bytes);
        // The rest of the header stays as encoded whichever magic number is laid over it, so only
        // this one status is ruled out, not every failure.
        EXPECT_NE(ileaf_read_info(exact.get(), nullptr), ILEAF_ERROR_NOT_INTERLEAF);
        for (size_t at = 0; at < 4; ++at)
            for (int step : {-1, 1}) {
                bytes_t missed = bytes;
                missed[at] = static_cast<unsigned char>(missed[at] + step);
                decoder_ptr decoder = decoder_of(missed);
                EXPECT_EQ(ileaf_read_info(decoder.get(), nullptr), ILEAF_ERROR_NOT_INTERLEAF)
                    << at << " " << step;
                EXPECT_STREQ(ileaf_message(decoder.get()), "not an Interleaf raster image");
            }
    }
    decoder_ptr empty = decoder_of({});
    EXPECT_EQ(ileaf_read_info(empty.get(), nullptr), ILEAF_ERROR_NOT_INTERLEAF);
}

// A header claiming width x height, followed by raster_bytes bytes of 0x42, however few the claim
// calls for. The sides are int16_t, so 32767 is the largest and negative ones can be tried.
bytes_t claim(int16_t width, int16_t height, size_t raster_bytes) {
    ileaf_file f;
    f.width = width;
    f.height = height;
    f.version = 3;
    bytes_t bytes = encode_header(f);
    bytes.resize(bytes.size() + raster_bytes, 0x42);
    return bytes;
}

TEST(library, limits_refuse_before_any_row_and_keep_their_message) {
    struct limit_case {
        const char* name;
        bytes_t bytes;
        uint64_t max_pixels;
        bool pad_all;
        int status;
        const char* message_start;
    };
    // The 1073709082 bytes come from rows padded to an even length: 32768 x 32767 + 26 of header.
    // A max_pixels of 0 sets no limit, as the largest claim passes with it once padding is asked
    // for.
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
        ileaf_set_max_pixels(decoder.get(), c.max_pixels);
        ileaf_set_pad_truncated(decoder.get(), c.pad_all ? 1 : 0);
        EXPECT_EQ(ileaf_read_info(decoder.get(), nullptr), c.status);
        // rfind from position 0 tests whether the message starts with the given text. An empty
        // start matches any message, so the cases that succeed check only their status.
        EXPECT_EQ(std::string(ileaf_message(decoder.get())).rfind(c.message_start, 0), 0u)
            << ileaf_message(decoder.get());
        if (c.status < 0) {
            unsigned char row[8];
            // The first refusal must come back, not an argument error, though 8 bytes are too few
            // for a row of the 100 x 100 image.
            EXPECT_EQ(ileaf_decode_rows(decoder.get(), row, 8, 1), c.status); // it stays
        }
    }
}

// The padding bound at its edge: a gray image of 8192 x 4096 (32 MiB of raster) may miss at
// most what it holds plus 16 MiB, so it must hold 8 MiB of raster. Exactly that is padded; a
// byte less is refused before any row.
TEST(library, the_padding_bound_holds_at_its_exact_edge) {
    // With 8 MiB held, 24 are missing, just the 8 + 16 allowed. One byte less adds one to what is
    // missing and takes one from what is allowed.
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
            EXPECT_EQ(ileaf_decode_rows(decoder.get(), rows.data(), 8192, 4096), ILEAF_TRUNCATED);
            // The width is even, so rows carry no padding byte and a raster offset is also a
            // pixel's index. The last byte held is followed at once by white, 255.
            EXPECT_EQ(rows[least_raster - 1], 0x42);
            EXPECT_EQ(rows[least_raster], 255);
            EXPECT_EQ(rows.back(), 255);
        } else {
            EXPECT_EQ(status, ILEAF_ERROR_TOO_SHORT);
            // Both counts include the 26 bytes of header: 8388607 + 26 held, 8388608 + 26 wanted.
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
    // Of these layouts 1-bit claims the fewest bytes for its pixels, so it comes nearest to what
    // padding could make up, and must still be refused.
    for (layout l : {layout{8, 3, false}, {8, 4, true}, {24, 4, false}, {1, 3, false}})
        for (bool big_endian : {true, false}) {
            bytes_t bytes = largest_claim(l.depth, l.version, l.colormap, big_endian);
            decoder_ptr decoder = decoder_of(bytes);
            ileaf_info info;
            EXPECT_EQ(ileaf_read_info(decoder.get(), &info), ILEAF_ERROR_TOO_SHORT)
                << l.depth << " " << big_endian;
        }
}

TEST(library, a_reader_of_unknown_size_is_refused_at_its_end_or_when_told_the_size) {
    bytes_t bytes = claim(32767, 32767, 10);
    struct source {
        const bytes_t* bytes;
        size_t at = 0;
    } from{&bytes};
    // Captures nothing, so it converts to the plain function pointer the C API takes; its position
    // lives in the source behind user. At the end it returns 0.
    auto read = [](void* user, void* buffer, size_t size) -> ptrdiff_t {
        auto* s = static_cast<source*>(user);
        size_t count = std::min(size, s->bytes->size() - s->at);
        std::copy_n(s->bytes->data() + s->at, count, static_cast<unsigned char*>(buffer));
        s->at += count;
        return static_cast<ptrdiff_t>(count);
    };
    decoder_ptr streaming(ileaf_decoder_new());
    ileaf_set_reader(streaming.get(), read, &from);
    ileaf_info info;
    // The header alone can be read whole, and without a size the decoder can't yet tell that only
    // 10 bytes of raster follow.
    ASSERT_EQ(ileaf_read_info(streaming.get(), &info), ILEAF_OK);
    // By the padding bound, half of the raster less 16 MiB must be there: (1073709056 - 16777216)
    // / 2 + 26 = 528465946 bytes.
    EXPECT_GT(ileaf_least_bytes(streaming.get()), uint64_t{500'000'000});
    std::vector<unsigned char> row(info.width);
    EXPECT_EQ(ileaf_decode_rows(streaming.get(), row.data(), row.size(), 1), ILEAF_ERROR_TOO_SHORT);
    // The refusal came from reaching the end: all 36 bytes were taken.
    EXPECT_EQ(from.at, bytes.size());

    source again{&bytes};
    decoder_ptr told(ileaf_decoder_new());
    ileaf_set_reader(told.get(), read, &again);
    ASSERT_EQ(ileaf_read_info(told.get(), &info), ILEAF_OK);
    // Once told the size, the decoder refuses at once, before any row is asked for.
    EXPECT_EQ(ileaf_set_source_size(told.get(), bytes.size()), ILEAF_ERROR_TOO_SHORT);

    auto failing = [](void*, void*, size_t) -> ptrdiff_t { return -1; };
    decoder_ptr broken(ileaf_decoder_new());
    ileaf_set_reader(broken.get(), failing, nullptr);
    EXPECT_EQ(ileaf_read_info(broken.get(), &info), ILEAF_ERROR_READ);
    EXPECT_STREQ(ileaf_message(broken.get()), "error reading 'image'");
}

TEST(library, calls_out_of_order_are_refused_and_messages_stay_with_their_decoder) {
    EXPECT_EQ(ileaf_read_info(nullptr, nullptr), ILEAF_ERROR_ARGUMENT);
    EXPECT_EQ(ileaf_set_buffer(nullptr, "", 0), ILEAF_ERROR_ARGUMENT);
    EXPECT_STREQ(ileaf_message(nullptr), "");
    decoder_ptr fresh(ileaf_decoder_new());
    EXPECT_EQ(ileaf_read_info(fresh.get(), nullptr), ILEAF_ERROR_ARGUMENT); // no source
    EXPECT_EQ(ileaf_set_output_size(fresh.get(), 1, 1), ILEAF_ERROR_ARGUMENT);
    bytes_t good = encode(sample_images().front().file);
    ASSERT_EQ(ileaf_set_buffer(fresh.get(), good.data(), good.size()), ILEAF_OK);
    // A decoder takes one source only; a second is refused even when it is the same buffer.
    EXPECT_EQ(ileaf_set_buffer(fresh.get(), good.data(), good.size()), ILEAF_ERROR_ARGUMENT);
    ileaf_info info;
    ASSERT_EQ(ileaf_read_info(fresh.get(), &info), ILEAF_OK);
    EXPECT_EQ(ileaf_set_max_pixels(fresh.get(), 1), ILEAF_ERROR_ARGUMENT); // too late
    // Three bytes a pixel are enough for any layout. The stride of 1 below is what must be
    // refused.
    std::vector<unsigned char> rows(size_t{info.width} * info.height * 3);
    EXPECT_EQ(ileaf_decode_rows(fresh.get(), rows.data(), 1, 2), ILEAF_ERROR_ARGUMENT); // stride

    bytes_t compressed = good;
    // A 1 in this header byte marks the image as compressed; the magic number and the rest stay
    // valid.
    compressed[24] = 1;
    decoder_ptr refused = decoder_of(compressed);
    EXPECT_EQ(ileaf_read_info(refused.get(), nullptr), ILEAF_ERROR_UNSUPPORTED);
    EXPECT_STREQ(ileaf_message(refused.get()), "Can't do compressed images.");
    // The other decoder's failure must not show here, and the calls this one refused as out of
    // order leave no message either.
    EXPECT_STREQ(ileaf_message(fresh.get()), "");
    EXPECT_STRNE(ileaf_version(), "");
}

} // namespace
