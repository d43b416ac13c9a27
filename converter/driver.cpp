#include "driver.h"

#include "../platform/fast_paths.h"
#include "../png/png_writer.h"
#include "../portable_map/report.h"
#include "../portable_map/writers.h"
#include "../zero_copy/pass_through.h"
#include "ileaf_header.h"
#include "raster_limits.h"
#include "raster_rows.h"
#include "sample_rows.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Every image is written at this maximum value, the range of a file byte.
constexpr gray maxval = 255;

// One row buffer for the whole image; each row is written as soon as it has been read.
template <class element_type, class row_step>
void convert_rows(int width, int height, row_step convert_row) {
    pm_row buffer = pm_allocrow(width, sizeof(element_type));
    auto row = static_cast<element_type*>(buffer.get());
    for (int y = 0; y < height; ++y) convert_row(row);
}

// An 8-bit gray image of even width has no alignment bytes: its raster is the PGM's, byte for
// byte, and the kernel may move it from the file to the output. Returns the rows left to
// convert the usual way (all of them where it can't, the rest where it stopped early).
int pass_gray_rows(pm_input& in, pm_output& out, int width, int height, bool plain) {
    if (width <= 0 || width % 2 != 0 || plain) return height;
    auto row_bytes = static_cast<uint64_t>(width);
    uint64_t moved = pm_pass_through(in, out, row_bytes * static_cast<uint64_t>(height));
    auto rows_moved = static_cast<int>(moved / row_bytes);
    if (auto part = static_cast<size_t>(moved % row_bytes); part > 0) {
        // Ended inside a row: its other bytes come the usual way, unchanged as well.
        pm_output_bytes(out, pm_take(in, static_cast<size_t>(row_bytes) - part),
                        static_cast<size_t>(row_bytes) - part);
        ++rows_moved;
    }
    return height - rows_moved;
}

// Each row read straight into the output's block (or, where it would straddle two blocks, into
// a row of its own that is then copied): the raw forms' bytes, one pass over each row.
template <class read_row>
void write_raw_rows(pm_output& out, int height, size_t row_bytes, read_row read) {
    std::unique_ptr<unsigned char[]> straddling;
    for (int y = 0; y < height; ++y) {
        size_t available;
        unsigned char* space = pm_output_space(out, &available);
        if (available >= row_bytes) {
            read(space);
            out.used += row_bytes;
            continue;
        }
        if (!straddling) straddling.reset(new unsigned char[row_bytes]);
        read(straddling.get());
        pm_output_bytes(out, straddling.get(), row_bytes);
    }
}

// The raw forms of a 24-bit, mapped or 1-bit image without element rows; false where the
// usual path writes it (the plain form, an image of no columns, the tests' usual path).
bool write_raw_pnm(pm_input& in, pm_output& out, output_kind kind, int width, int height,
                   const pixel* colormap, bool plain) {
    if (plain || width <= 0 || height <= 0 || pm_usual_path_forced()) return false;
    auto columns = static_cast<size_t>(width);
    switch (kind) {
    case output_kind::ppm_rgb:
        ppm_writeppminit(out, width, height, maxval, 0);
        write_raw_rows(out, height, 3 * columns,
                       [&](unsigned char* bytes) { read_rgb_row_bytes(in, width, bytes); });
        return true;
    case output_kind::ppm_mapped: {
        colormap_bytes map;
        pack_colormap(colormap, map);
        ppm_writeppminit(out, width, height, maxval, 0);
        write_raw_rows(out, height, 3 * columns,
                       [&](unsigned char* bytes) { read_mapped_row_bytes(in, width, bytes, map); });
        return true;
    }
    case output_kind::pbm_bit:
        pbm_writepbminit(out, width, height, 0);
        write_raw_rows(out, height, (columns + 7) / 8,
                       [&](unsigned char* bytes) { read_bit_row_bytes(in, width, bytes); });
        return true;
    case output_kind::pgm_gray:
    case output_kind::none:
        break;
    }
    return false;
}

void write_pnm(pm_input& in, pm_output& out, output_kind kind, int width, int height,
               const pixel* colormap, bool plain) {
    if (write_raw_pnm(in, out, kind, width, height, colormap, plain)) return;
    int force_plain = plain ? 1 : 0;
    switch (kind) {
    case output_kind::pgm_gray:
        pgm_writepgminit(out, width, height, maxval, force_plain);
        convert_rows<gray>(width, pass_gray_rows(in, out, width, height, plain), [&](gray* row) {
            read_gray_row(in, width, row);
            pgm_writepgmrow(out, row, width, maxval, force_plain);
        });
        break;
    case output_kind::ppm_rgb:
        ppm_writeppminit(out, width, height, maxval, force_plain);
        convert_rows<pixel>(width, height, [&](pixel* row) {
            read_rgb_row(in, width, row);
            ppm_writeppmrow(out, row, width, maxval, force_plain);
        });
        break;
    case output_kind::ppm_mapped:
        ppm_writeppminit(out, width, height, maxval, force_plain);
        convert_rows<pixel>(width, height, [&](pixel* row) {
            read_mapped_row(in, width, row, colormap);
            ppm_writeppmrow(out, row, width, maxval, force_plain);
        });
        break;
    case output_kind::pbm_bit:
        pbm_writepbminit(out, width, height, force_plain);
        convert_rows<bit>(width, height, [&](bit* row) {
            read_bit_row(in, width, row);
            pbm_writepbmrow(out, row, width, force_plain);
        });
        break;
    case output_kind::none:
        break;
    }
}

// A mapped image keeps its indices, with the colormap as the PNG's palette: a third of the
// bytes of its pixels, and the same colors.
void write_png(pm_input& in, pm_output& out, output_kind kind, int width, int height,
               const pixel* colormap, const conversion_options& options) {
    png_writer png;
    png.threads = options.threads;
    auto settings = [&options](png_layout layout) {
        return options.plan.value_or(png_plan_for(layout, options.effort));
    };
    switch (kind) {
    case output_kind::pgm_gray:
    case output_kind::ppm_mapped: {
        png_layout layout =
            kind == output_kind::pgm_gray ? png_layout::gray_bytes : png_layout::palette;
        png_write_init(png, out, width, height, layout, colormap, settings(layout));
        convert_rows<gray>(width, height, [&](gray* row) {
            read_gray_row(in, width, row);
            png_write_gray_row(png, row);
        });
        break;
    }
    case output_kind::ppm_rgb:
        png_write_init(png, out, width, height, png_layout::rgb, nullptr,
                       settings(png_layout::rgb));
        convert_rows<pixel>(width, height, [&](pixel* row) {
            read_rgb_row(in, width, row);
            png_write_pixel_row(png, row);
        });
        break;
    case output_kind::pbm_bit:
        png_write_init(png, out, width, height, png_layout::gray_bits, nullptr,
                       settings(png_layout::gray_bits));
        convert_rows<bit>(width, height, [&](bit* row) {
            read_bit_row(in, width, row);
            png_write_bit_row(png, row);
        });
        break;
    case output_kind::none:
        return;
    }
    png_write_end(png);
}

} // namespace

void convert_ileaf(pm_input& in, pm_output& out, const conversion_options& options) {
    // Its own for each image: images are converted on several threads at once.
    pixel colormap[ileaf_colormap_entries] = {};
    int width, height, depth, color_count;
    read_ileaf_header(in, &width, &height, &depth, &color_count, colormap);

    output_kind kind = choose_output_kind(depth, color_count);
    if (kind == output_kind::none) report_unsupported_depth(depth);
    limit_input_to_image(in, raster_bytes(kind, width, height), options.pad_truncated);
    if (options.png)
        write_png(in, out, kind, width, height, colormap, options);
    else
        write_pnm(in, out, kind, width, height, colormap, options.plain);
    pm_flush(out);
    if (in.missing > 0) report_ended_early(in);
}
