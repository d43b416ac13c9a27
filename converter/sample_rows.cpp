#include "sample_rows.h"

#include "../portable_map/plain_text.h"
#include "raster_rows.h"

#include <vector>

namespace {

// One row buffer of the layout's element, read with read_row and turned into samples.
template <class element_type, class read_step, class sample_step>
void sample_rows(const sample_image& image, read_step read_row, sample_step to_samples,
                 const std::function<void(const unsigned char*)>& each_row) {
    pm_row buffer = pm_allocrow(image.width, sizeof(element_type));
    auto row = static_cast<element_type*>(buffer.get());
    std::vector<unsigned char> samples(static_cast<size_t>(image.width) *
                                       static_cast<size_t>(image.channels));
    for (int y = 0; y < image.height; ++y) {
        read_row(row);
        for (size_t x = 0; x < static_cast<size_t>(image.width); ++x)
            to_samples(row[x], samples.data() + x * static_cast<size_t>(image.channels));
        each_row(samples.data());
    }
}

void rgb_samples(const pixel& p, unsigned char* at) {
    at[0] = static_cast<unsigned char>(p.r);
    at[1] = static_cast<unsigned char>(p.g);
    at[2] = static_cast<unsigned char>(p.b);
}

} // namespace

void read_sample_header(pm_input& in, sample_image& image) {
    read_ileaf_header(in, &image.width, &image.height, &image.depth, &image.color_count,
                      image.colormap);
    image.raster_offset = in.delivered;
    image.kind = choose_output_kind(image.depth, image.color_count);
    if (image.kind == output_kind::none) report_unsupported_depth(image.depth);
    pnm_check_size(image.width, image.height);
    image.channels =
        image.kind == output_kind::ppm_rgb || image.kind == output_kind::ppm_mapped ? 3 : 1;
}

void read_sample_rows(pm_input& in, const sample_image& image,
                      const std::function<void(const unsigned char* samples)>& each_row) {
    int width = image.width;
    switch (image.kind) {
    case output_kind::pgm_gray:
        sample_rows<gray>(
            image, [&](gray* row) { read_gray_row(in, width, row); },
            [](gray g, unsigned char* at) { *at = static_cast<unsigned char>(g); }, each_row);
        break;
    case output_kind::ppm_rgb:
        sample_rows<pixel>(
            image, [&](pixel* row) { read_rgb_row(in, width, row); }, rgb_samples, each_row);
        break;
    case output_kind::ppm_mapped:
        sample_rows<pixel>(
            image, [&](pixel* row) { read_mapped_row(in, width, row, image.colormap); },
            rgb_samples, each_row);
        break;
    case output_kind::pbm_bit:
        sample_rows<bit>(
            image, [&](bit* row) { read_bit_row(in, width, row); },
            [](bit b, unsigned char* at) { *at = b != 0 ? 0 : 255; }, each_row); // 1 is black
        break;
    case output_kind::none:
        break;
    }
}

size_t sample_row_bytes(const sample_image& image) {
    switch (image.kind) {
    case output_kind::pgm_gray:
    case output_kind::ppm_mapped:
        return byte_row_size(image.width);
    case output_kind::ppm_rgb:
        return rgb_row_size(image.width);
    case output_kind::pbm_bit:
        return bit_row_size(image.width);
    case output_kind::none:
        break;
    }
    return 0;
}

void read_packed_rows(pm_input& in, const sample_image& image,
                      const std::function<void(const unsigned char* packed)>& each_row) {
    // 24-bit samples are red, green, blue: already the packing.
    if (image.kind == output_kind::ppm_rgb) return read_sample_rows(in, image, each_row);
    // Otherwise the file's own bytes are: Interleaf's 1-bit rows too have 1 for white.
    size_t row_bytes = sample_row_bytes(image);
    for (int y = 0; y < image.height; ++y) each_row(pm_take(in, row_bytes));
}
