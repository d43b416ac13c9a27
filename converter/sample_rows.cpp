/*
 * Decodes an image into 8-bit samples, one row per call. The header step comes first, since it
 * fills the sample_image whose kind selects the element type, the row reader and the conversion to
 * samples. Each row then passes through caller-held element storage before it is narrowed to
 * bytes. Rows come in file order, because the position is kept only in the input.
 */
#include "sample_rows.h"

#include "../portable_map/plain_text.h"
#include "raster_rows.h"

#include <algorithm>

namespace {

// One row of the layout's element, read with read_row and turned into samples.
template <class element_type, class read_step, class sample_step>
void sample_row(const sample_image& image, void* elements, read_step read_row,
                sample_step to_samples, unsigned char* samples) {
    // The storage must have been allocated for the same image kind, as the cast trusts its element
    // size and alignment.
    auto row = static_cast<element_type*>(elements);
    read_row(row);
    for (size_t x = 0; x < static_cast<size_t>(image.width); ++x)
        to_samples(row[x], samples + x * static_cast<size_t>(image.channels));
}

void rgb_samples(const pixel& p, unsigned char* at) {
    // Narrowing loses nothing for samples that came from a file, which are single bytes there.
    at[0] = static_cast<unsigned char>(p.r);
    at[1] = static_cast<unsigned char>(p.g);
    at[2] = static_cast<unsigned char>(p.b);
}

size_t element_size(output_kind kind) {
    switch (kind) {
    case output_kind::pgm_gray:
        return sizeof(gray);
    case output_kind::ppm_rgb:
    case output_kind::ppm_mapped:
        return sizeof(pixel);
    case output_kind::pbm_bit:
        return sizeof(bit);
    case output_kind::none:
        break;
    }
    return 1;
}

} // namespace

pm_row allocate_sample_row(const sample_image& image) {
    return pm_allocrow(image.width, element_size(image.kind));
}

void read_sample_row(pm_input& in, const sample_image& image, void* elements,
                     unsigned char* samples) {
    int width = image.width;
    switch (image.kind) {
    case output_kind::pgm_gray:
        sample_row<gray>(
            image, elements, [&](gray* row) { read_gray_row(in, width, row); },
            [](gray g, unsigned char* at) { *at = static_cast<unsigned char>(g); }, samples);
        break;
    case output_kind::ppm_rgb:
        sample_row<pixel>(
            image, elements, [&](pixel* row) { read_rgb_row(in, width, row); }, rgb_samples,
            samples);
        break;
    case output_kind::ppm_mapped:
        // The colormap is applied while reading, so from here on a mapped row is handled like a
        // 24-bit one.
        sample_row<pixel>(
            image, elements, [&](pixel* row) { read_mapped_row(in, width, row, image.colormap); },
            rgb_samples, samples);
        break;
    case output_kind::pbm_bit:
        sample_row<bit>(
            image, elements, [&](bit* row) { read_bit_row(in, width, row); },
            [](bit b, unsigned char* at) { *at = b != 0 ? 0 : 255; }, samples); // 1 is black
        break;
    case output_kind::none:
        break;
    }
}

void read_sample_header(pm_input& in, sample_image& image) {
    read_ileaf_header(in, &image.width, &image.height, &image.depth, &image.color_count,
                      image.colormap);
    // Taken before any row is read, while the delivered count still covers the header alone.
    image.raster_offset = in.delivered;
    image.kind = choose_output_kind(image.depth, image.color_count);
    if (image.kind == output_kind::none) report_unsupported_depth(image.depth);
    pnm_check_size(image.width, image.height);
    // Follows the kind, not the depth: depth 8 gives 3 channels with a colormap and 1 without.
    image.channels =
        image.kind == output_kind::ppm_rgb || image.kind == output_kind::ppm_mapped ? 3 : 1;
}

uint64_t raster_bytes(output_kind kind, int width, int height) {
    // Widened before multiplying, so a 40000 x 40000 RGB raster of 4.8 billion bytes also fits
    // where size_t has 32 bits. A negative height counts as 0.
    return static_cast<uint64_t>(std::max(height, 0)) * file_row_bytes(kind, width);
}

size_t file_row_bytes(output_kind kind, int width) {
    switch (kind) {
    case output_kind::pgm_gray:
    // A mapped row holds one index byte per pixel in the file, though it yields three samples:
    // width 5 takes 6 bytes and gives 15 samples.
    case output_kind::ppm_mapped:
        return byte_row_size(width);
    case output_kind::ppm_rgb:
        return rgb_row_size(width);
    case output_kind::pbm_bit:
        return bit_row_size(width);
    case output_kind::none:
        break;
    }
    return 0;
}
