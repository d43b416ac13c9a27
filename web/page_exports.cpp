// What the page asks of the program besides a conversion (which is the program's own main,
// run with the same arguments as on a command line): a line on the image from its header, and
// the names its outputs take, by the same rules as a run into a folder.
#include "../batch/output_names.h"
#include "../converter/sample_rows.h"
#include "../portable_map/input.h"
#include "../portable_map/report.h"

#include <emscripten.h>
#include <new>
#include <string>
#include <zlib.h>

namespace {

// Each answer lives until the next call; the page copies it at once.
std::string answer;

// Whether the input starts with either Interleaf magic number; nothing is taken from it.
bool starts_with_magic(pm_input& in) {
    const unsigned char* bytes;
    bool big_endian;
    return pm_peek(in, 4, &bytes) == 4 && is_ileaf_magic(bytes, &big_endian);
}

std::string layout_text(const sample_image& image) {
    switch (image.kind) {
    case output_kind::pbm_bit:
        return "1-bit black and white";
    case output_kind::pgm_gray:
        return "8-bit gray";
    case output_kind::ppm_mapped:
        return "8-bit, " + std::to_string(image.color_count) +
               (image.color_count == 1 ? " color" : " colors");
    case output_kind::ppm_rgb:
        return "24-bit color";
    case output_kind::none:
        break;
    }
    return "";
}

} // namespace

extern "C" {

// Whether the File named starts with either Interleaf magic number: a folder's other files
// are left out, as a run over a folder leaves them.
EMSCRIPTEN_KEEPALIVE int ileaf_is_interleaf(const char* name) {
    try {
        pm_input_ptr in = pm_openr(name);
        return starts_with_magic(*in) ? 1 : 0;
    } catch (const pm_exit&) {
        return 0;
    }
}

// "WIDTH x HEIGHT, LAYOUT" from the header of the File named, or "" when the program would
// refuse it (its message then says why).
EMSCRIPTEN_KEEPALIVE const char* ileaf_header_summary(const char* name) {
    answer.clear();
    try {
        pm_input_ptr in = pm_openr(name);
        if (!starts_with_magic(*in)) return "";
        sample_image image;
        read_sample_header(*in, image);
        answer = std::to_string(image.width) + " x " + std::to_string(image.height) + ", " +
                 layout_text(image);
    } catch (const pm_exit&) {
        answer.clear();
    } catch (const std::bad_alloc&) {
        answer.clear();
    }
    return answer.c_str();
}

// The name a conversion of the File at path saves under: its path without the extension,
// then ".png" or ".pnm" (".truncated.png" for an image that ended early), as a run into a
// folder names it; "" for a path that can't name an output.
EMSCRIPTEN_KEEPALIVE const char* ileaf_output_name(const char* path, const char* extension,
                                                   int ended_early) {
    std::string problem;
    std::string base = mirror_output_base("", path, &problem);
    answer = base.empty()       ? ""
             : ended_early != 0 ? truncated_output_name(base, extension)
                                : complete_output_name(base, extension);
    return answer.c_str();
}

// The version of the zlib compiled in, to be checked against the native program's: the
// same deflate gives the same PNG bytes.
EMSCRIPTEN_KEEPALIVE const char* ileaf_zlib_version() {
    return zlibVersion();
}

} // extern "C"
