// libFuzzer target: differential. Each input is converted in-process by the converter, once
// with the vector forms and once without, and by the plain byte-at-a-time reference
// conversion of the test tree; the output bytes, the message and the status must agree, in
// the raw and the plain form. Any difference is a finding, as is a crash, a sanitizer report
// or a leak. A whole image (after success or an early end) must also have the shape its
// header promises, which is checked independently of both conversions. The PNG output must
// decode to the PNM output's pixels, and so must a thumbnail where the image fits in it. The
// Windows codec's way of reading, each row alone from where it lies in the file through the
// library, last row first, must give the PNM's pixels too. The library's public API, which every
// host decodes through, must give the PNM's pixels, status and message, from a buffer and through a
// reader of short reads.
#include "driver.h"
#include "ileaf.h"
#include "ileaf_header.h"
#include "image_kind.h"
#include "input.h"
#include "output.h"
#include "png_reader.h"
#include "pnm_shape.h"
#include "reference_conversion.h"
#include "report.h"
#include "sample_rows.h"
#include "simd.h"
#include "thumbnail.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Like the harnesses of other image readers, skip images that claim more pixels than a
// fuzzer can afford: a short file claiming 32767 x 32767 is padded to gigabytes, which is
// slow, not a bug. The command-line tests cover that case with bounded memory. Each input is
// converted three times and the reference goes byte by byte: at 4 million pixels one input
// took 2.5 s under the sanitizers (tests/regressions/slow-4-million-pixel-rgb), and more than
// the 10 s time-out on a busy machine; a row of any width still fits under this bound.
constexpr int64_t most_pixels = 1'000'000;
// The plain form writes up to 12 bytes a pixel: only smaller images are tried that way too.
constexpr int64_t most_plain_pixels = 65'536;

constexpr const char* input_name = "fuzz";

int64_t claimed_pixels(const uint8_t* data, size_t size) {
    pm_quiet = true;
    pm_input_ptr in = pm_open_memory(data, size, input_name);
    int width = 0, height = 0, depth = 0, colors = 0;
    pixel colormap[ileaf_colormap_entries];
    try {
        read_ileaf_header(*in, &width, &height, &depth, &colors, colormap);
    } catch (const pm_exit&) {
        return 0;
    }
    return int64_t{width > 0 ? width : 0} * int64_t{height > 0 ? height : 0};
}

reference_result convert(const uint8_t* data, size_t size, bool plain, bool vector_forms,
                         bool png = false, png_effort effort = png_effort::normal) {
    pm_quiet = true;
    conversion_options options;
    options.plain = plain;
    options.png = png;
    options.effort = effort;
    pm_vector_forms_off = !vector_forms;
    reference_result result;
    try {
        pm_input_ptr in = pm_open_memory(data, size, input_name);
        pm_output out = pm_memory_output(&result.output);
        convert_ileaf(*in, out, options);
        pm_close(*in);
    } catch (const pm_exit& stop) {
        result.status = stop.status;
        result.message = stop.message;
    }
    pm_vector_forms_off = false;
    return result;
}

// Where the two outputs first differ, for the report.
size_t first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

void expect_same(const reference_result& want, const reference_result& have, const char* what,
                 bool plain) {
    if (want.status == have.status && want.message == have.message && want.output == have.output)
        return;
    std::fprintf(stderr,
                 "%s differs from the reference (%s form):\n"
                 "  status: have %d, want %d\n  message: have '%s'\n           want '%s'\n"
                 "  output: have %zu bytes, want %zu, first difference at byte %zu\n",
                 what, plain ? "plain" : "raw", have.status, want.status, have.message.c_str(),
                 want.message.c_str(), have.output.size(), want.output.size(),
                 first_difference(want.output, have.output));
    std::abort();
}

void check(const uint8_t* data, size_t size, bool plain) {
    reference_result want = reference_convert(data, size, plain, input_name);
    expect_same(want, convert(data, size, plain, true), "the converter", plain);
    expect_same(want, convert(data, size, plain, false), "the converter without vector forms",
                plain);
    if ((want.status == 0 || !want.output.empty()) && !pnm_is_well_formed(want.output)) {
        std::fprintf(stderr, "malformed output of %zu bytes (status %d: %s)\n", want.output.size(),
                     want.status, want.message.c_str());
        std::abort();
    }
}

// The PNG output at an effort against the PNM output: the same status and message (but for
// an image with no rows or no columns, which PNG can't hold), and decoded, the same pixels.
void check_png(const uint8_t* data, size_t size, png_effort effort) {
    reference_result pnm = convert(data, size, false, true);
    reference_result png = convert(data, size, false, true, true, effort);
    std::optional<pnm_shape> shape = parse_pnm_header(pnm.output);
    bool empty_image = shape && (shape->width == 0 || shape->height == 0);
    if (empty_image) {
        if (png.status == 1 && png.output.empty()) return;
        std::fprintf(stderr, "a PNG of no pixels: status %d, %zu bytes\n", png.status,
                     png.output.size());
        std::abort();
    }
    if (png.status != pnm.status || png.message != pnm.message) {
        std::fprintf(stderr, "PNG (effort %d): status %d '%s', PNM: status %d '%s'\n",
                     static_cast<int>(effort), png.status, png.message.c_str(), pnm.status,
                     pnm.message.c_str());
        std::abort();
    }
    if (pnm.output.empty()) return;
    png_image image = decode_png(png.output);
    if (!image.problem.empty() || image.values != pnm_pixel_values(pnm.output)) {
        std::fprintf(stderr, "PNG output (effort %d): '%s', %zu values against the PNM's %zu\n",
                     static_cast<int>(effort), image.problem.c_str(), image.values.size(),
                     pnm_pixel_values(pnm.output).size());
        std::abort();
    }
}

// The thumbnail within 16 x 16: the PNM's status and message (but for an image with no pixels,
// which it refuses as PNG does), a size within the box, and where the image fits in the box
// (so that nothing is averaged) its pixels.
void check_thumbnail(const uint8_t* data, size_t size) {
    constexpr int box = 16;
    reference_result pnm = convert(data, size, false, true);
    reference_result thumb;
    pm_quiet = true;
    try {
        pm_input_ptr in = pm_open_memory(data, size, input_name);
        pm_output out = pm_memory_output(&thumb.output);
        convert_ileaf_thumbnail(*in, out, box);
    } catch (const pm_exit& stop) {
        thumb.status = stop.status;
        thumb.message = stop.message;
    }
    // Thumbnailers meet every kind of file: what has no Interleaf magic number is refused.
    bool big_endian;
    if (size < 4 || !is_ileaf_magic(data, &big_endian)) {
        if (thumb.status == 1 && thumb.output.empty() &&
            thumb.message == "not an Interleaf raster image")
            return;
        std::fprintf(stderr, "thumbnail of no Interleaf image: status %d '%s'\n", thumb.status,
                     thumb.message.c_str());
        std::abort();
    }
    std::optional<pnm_shape> shape = parse_pnm_header(pnm.output);
    if (shape && (shape->width == 0 || shape->height == 0)) {
        if (thumb.status == 1 && thumb.output.empty()) return;
        std::fprintf(stderr, "a thumbnail of no pixels: status %d\n", thumb.status);
        std::abort();
    }
    if (thumb.status != pnm.status || thumb.message != pnm.message) {
        std::fprintf(stderr, "thumbnail: status %d '%s', PNM: status %d '%s'\n", thumb.status,
                     thumb.message.c_str(), pnm.status, pnm.message.c_str());
        std::abort();
    }
    if (pnm.output.empty()) return;
    png_image image = decode_png(thumb.output);
    bool fits = shape && shape->width <= box && shape->height <= box;
    if (!image.problem.empty() || image.width > box || image.height > box ||
        (fits && image.values != pnm_pixel_values(pnm.output))) {
        std::fprintf(stderr, "thumbnail: '%s', %d x %d\n", image.problem.c_str(), image.width,
                     image.height);
        std::abort();
    }
}

// A reader that gives 1 to 7 bytes at a time, as a host's stream may.
struct short_reads {
    const uint8_t* data;
    size_t size, at = 0;
};

ptrdiff_t read_short(void* user, void* buffer, size_t size) {
    auto* source = static_cast<short_reads*>(user);
    size_t count = std::min({size, source->size - source->at, 1 + source->at % 7});
    std::copy_n(source->data + source->at, count, static_cast<uint8_t*>(buffer));
    source->at += count;
    return static_cast<ptrdiff_t>(count);
}

[[noreturn]] void library_differs(const char* how, const char* what, int status,
                                  const char* message) {
    std::fprintf(stderr, "library (%s): %s; status %d '%s'\n", how, what, status, message);
    std::abort();
}

// As the Windows codec reads, through the library: the header, then each row alone, from the
// bytes at its place (as many as there are) after the header's, in the file's own packing
// (raw rows); bottom row first.
void check_rows_where_they_lie(const uint8_t* data, size_t size) {
    reference_result pnm = convert(data, size, false, true);
    if (pnm.output.empty()) return; // refused: the codec refuses it too
    ileaf_decoder* header = ileaf_decoder_new();
    ileaf_set_buffer(header, data, size);
    ileaf_set_pad_truncated(header, 1);
    ileaf_info info;
    int status = ileaf_read_info(header, &info);
    uint8_t colormap[768];
    ileaf_get_colormap(header, colormap);
    uint64_t raster_offset = ileaf_bytes_needed(header, 0);
    uint64_t row_bytes = ileaf_bytes_needed(header, 1) - raster_offset;
    ileaf_decoder_free(header);
    if (status != ILEAF_OK) return; // no pixels, or no magic number: the codec refuses it
    std::vector<int> want = pnm_pixel_values(pnm.output);
    size_t width = info.width, per_row = width * static_cast<size_t>(info.channels);
    bool bits = info.depth == 1, mapped = info.depth == 8 && info.colormap_entries > 0;
    std::vector<uint8_t> bytes(data, data + std::min<uint64_t>(raster_offset, size));
    std::vector<uint8_t> row(width * 3 + 1);
    for (size_t y = info.height; y-- > 0;) {
        uint64_t at = raster_offset + y * row_bytes;
        size_t have =
            at >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(row_bytes, size - at));
        bytes.resize(raster_offset);
        bytes.insert(bytes.end(), data + (have > 0 ? at : 0), data + (have > 0 ? at : 0) + have);
        ileaf_decoder* decoder = ileaf_decoder_new();
        ileaf_set_buffer(decoder, bytes.data(), bytes.size());
        ileaf_set_pad_truncated(decoder, 1);
        ileaf_read_info(decoder, nullptr);
        ileaf_set_raw_rows(decoder, 1);
        if (ileaf_decode_rows(decoder, row.data(), row.size(), 1) < 0)
            library_differs("a row alone", "refused", -1, ileaf_message(decoder));
        ileaf_decoder_free(decoder);
        for (size_t x = 0; x < width; ++x) {
            int got[3] = {row[x], row[x], row[x]};
            size_t count = info.channels == 3 ? 3 : 1;
            if (bits) got[0] = (row[x / 8] >> (7 - x % 8) & 1) != 0 ? 255 : 0;
            if (mapped)
                for (size_t k = 0; k < 3; ++k) got[k] = colormap[3 * row[x] + k];
            if (info.depth == 24)
                for (size_t k = 0; k < 3; ++k) got[k] = row[3 * x + k];
            for (size_t k = 0; k < count; ++k) {
                size_t value = y * per_row + x * count + k;
                if (value >= want.size() || want[value] != got[k]) {
                    std::fprintf(stderr, "row %zu read where it lies differs at column %zu\n", y,
                                 x);
                    std::abort();
                }
            }
        }
    }
}

// The public API against the PNM: the pixels with a stride wider than the row, ILEAF_OK for a
// whole image, ILEAF_TRUNCATED with the program's message (in the library's words for the
// padding) for one padded, an error where the
// program refuses or makes no pixels.
void check_library(const uint8_t* data, size_t size) {
    reference_result pnm = convert(data, size, false, true);
    std::optional<pnm_shape> shape = parse_pnm_header(pnm.output);
    bool big_endian;
    bool interleaf = size >= 4 && is_ileaf_magic(data, &big_endian);
    for (const char* how : {"buffer", "reader", "appended"}) {
        ileaf_decoder* decoder = ileaf_decoder_new();
        ileaf_set_name(decoder, input_name);
        short_reads source{data, size};
        ileaf_info info;
        int status = ILEAF_NEED_MORE;
        if (how[0] == 'r') {
            ileaf_set_reader(decoder, read_short, &source);
        } else if (how[0] == 'b') {
            ileaf_set_buffer(decoder, data, size);
        } else {
            // 1 to 7 bytes at a time, the header asked for after each: "need more" until it
            // is there; an answer once given is the whole file's (it is checked below), and
            // no row is offered before its bytes are there.
            int answer = ILEAF_NEED_MORE;
            for (size_t at = 0; at < size; at += 1 + at % 7) {
                size_t piece = std::min(size - at, 1 + at % 7);
                ileaf_append(decoder, data + at, piece);
                int now = ileaf_read_info(decoder, &info);
                if (answer != ILEAF_NEED_MORE && now != answer)
                    library_differs(how, "a changed answer", now, ileaf_message(decoder));
                answer = now;
                if (ileaf_rows_available(decoder) > 0 &&
                    ileaf_bytes_needed(decoder, 1) > at + piece)
                    library_differs(how, "a row before its bytes", now, "");
            }
            ileaf_finish(decoder);
        }
        status = ileaf_read_info(decoder, &info);
        bool has_pixels = shape && shape->width > 0 && shape->height > 0;
        if (!interleaf || !has_pixels) {
            if (status >= 0) library_differs(how, "took what it must refuse", status, "");
            if (!interleaf && status != ILEAF_ERROR_NOT_INTERLEAF)
                library_differs(how, "no magic number", status, ileaf_message(decoder));
            ileaf_decoder_free(decoder);
            continue;
        }
        if (status != ILEAF_OK) library_differs(how, "refused", status, ileaf_message(decoder));
        if (static_cast<long>(info.width) != shape->width ||
            static_cast<long>(info.height) != shape->height)
            library_differs(how, "another size", status, "");
        size_t row = size_t{info.width} * static_cast<size_t>(info.channels), stride = row + 3;
        std::vector<uint8_t> pixels(stride * info.height, 0xA5);
        status = ileaf_decode_rows(decoder, pixels.data(), stride, info.height);
        std::vector<int> want = pnm_pixel_values(pnm.output);
        for (size_t y = 0; y < info.height; ++y)
            for (size_t x = 0; x < row; ++x)
                if (want.size() != row * info.height || pixels[y * stride + x] != want[y * row + x])
                    library_differs(how, "other pixels", status, "");
        int want_status = pnm.status == 0 ? ILEAF_OK : ILEAF_TRUNCATED;
        // The program's words, but for what became of the missing bytes: the library gives
        // the padded rows and leaves the rest to its host.
        std::string want_message = pnm.status == 0 ? "" : pnm.message;
        std::string_view converted = padding_converted;
        if (want_message.ends_with(converted))
            want_message.replace(want_message.size() - converted.size(), converted.size(),
                                 padding_in_rows);
        if (status != want_status || ileaf_message(decoder) != want_message)
            library_differs(how, "another status or message", status, ileaf_message(decoder));
        ileaf_decoder_free(decoder);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t pixels = claimed_pixels(data, size);
    if (pixels > most_pixels) return -1; // not added to the corpus
    check(data, size, false);
    if (pixels <= most_plain_pixels) check(data, size, true);
    for (png_effort effort : {png_effort::fast, png_effort::normal, png_effort::best})
        check_png(data, size, effort);
    check_thumbnail(data, size);
    check_library(data, size);
    check_rows_where_they_lie(data, size);
    return 0;
}
