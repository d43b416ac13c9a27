#include "thumbnail.h"

#include "../converter/driver.h"
#include "../converter/image_kind.h"
#include "../png/png_writer.h"
#include "../portable_map/report.h"
#include "input_decoder.h"

#include <algorithm>
#include <memory>

#include <string>
#include <string_view>
#include <vector>

void thumbnail_size(int width, int height, int size, int* thumb_width, int* thumb_height) {
    if (width <= 0 || height <= 0 || size <= 0) {
        *thumb_width = width;
        *thumb_height = height;
        return;
    }
    uint32_t w = 0, h = 0;
    ileaf_fit_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                   static_cast<uint32_t>(size), &w, &h);
    *thumb_width = static_cast<int>(w);
    *thumb_height = static_cast<int>(h);
}

namespace {

// A refusal of the library as the program's fatal report, in the program's words: the
// thumbnail of an image that ended early was written, its missing bytes converted; one that
// holds too little to pad says how to have it padded.
[[noreturn]] void stop_with(const ileaf_decoder* decoder, int status, bool ended_early = false) {
    std::string message = ileaf_message(decoder);
    std::string_view rows = padding_in_rows;
    if (ended_early && message.ends_with(rows))
        message.replace(message.size() - rows.size(), rows.size(), padding_converted);
    throw pm_exit{pm_status_failure, message, ended_early, status == ILEAF_ERROR_TOO_SHORT};
}

} // namespace

void convert_ileaf_thumbnail(pm_input& in, pm_output& out, int size,
                             const conversion_options& options) {
    // Through the library, as every host decodes: the same limits, the same pixels.
    decoder_ptr decoder = decoder_for_input(in, options.pad_truncated);
    ileaf_info info;
    int status = ileaf_read_info(decoder.get(), &info);
    if (status != ILEAF_OK) stop_with(decoder.get(), status);
    int width = static_cast<int>(info.width), height = static_cast<int>(info.height);
    int thumb_width = width, thumb_height = height;
    thumbnail_size(width, height, size, &thumb_width, &thumb_height);
    status = ileaf_set_output_size(decoder.get(), static_cast<uint32_t>(thumb_width),
                                   static_cast<uint32_t>(thumb_height));
    if (status != ILEAF_OK) stop_with(decoder.get(), status);

    // A 1-bit page becomes gray, a mapped image RGB: averages fall between the colors.
    png_layout layout = info.channels == 3 ? png_layout::rgb : png_layout::gray_bytes;
    png_writer png;
    png_write_init(png, out, thumb_width, thumb_height, layout, nullptr,
                   png_plan_for(layout, options.effort));
    png_write_text(png, "Thumb::Image::Width", std::to_string(width));
    png_write_text(png, "Thumb::Image::Height", std::to_string(height));
    auto across = static_cast<size_t>(thumb_width);
    std::vector<unsigned char> samples(across * static_cast<size_t>(info.channels));
    std::vector<gray> gray_row(across);
    std::vector<pixel> pixel_row(across);
    for (int y = 0; y < thumb_height; ++y) {
        status = ileaf_decode_rows(decoder.get(), samples.data(), samples.size(), 1);
        if (status < 0) stop_with(decoder.get(), status);
        if (info.channels == 1) {
            std::copy(samples.begin(), samples.end(), gray_row.begin());
            png_write_gray_row(png, gray_row.data());
            continue;
        }
        for (size_t i = 0; i < across; ++i)
            pixel_row[i] = {samples[3 * i], samples[3 * i + 1], samples[3 * i + 2]};
        png_write_pixel_row(png, pixel_row.data());
    }
    png_write_end(png);
    pm_flush(out);
    if (status == ILEAF_TRUNCATED) stop_with(decoder.get(), status, true);
}
