// What the page asks of the program besides a conversion (which is the program's own main,
// run with the same arguments as on a command line): a line on the image from its header and
// the size of its PNM, read through libileaf, and the names its outputs take, by the same
// rules as a run into a folder.
#include "../batch/output_names.h"
#include "../portable_map/input.h"
#include "../portable_map/report.h"
#include "ileaf.h"

#include <emscripten.h>
#include <new>
#include <string>
#include <zlib.h>

namespace {

// Each answer lives until the next call; the page copies it at once.
std::string answer;

ptrdiff_t read_input(void* user, void* buffer, size_t size) {
    return static_cast<ptrdiff_t>(pm_read(*static_cast<pm_input*>(user), buffer, size));
}

// The header of the File named, read through the library as every host reads it (the
// File's size known, so a header claiming more than it holds is refused); false when the
// program would refuse it.
bool read_info(const char* name, ileaf_info* info) {
    try {
        pm_input_ptr in = pm_openr(name);
        uint64_t size = 0;
        ileaf_decoder* decoder = ileaf_decoder_new();
        if (decoder == nullptr) return false;
        ileaf_set_reader(decoder, read_input, in.get());
        if (pm_input_size(*in, &size)) ileaf_set_source_size(decoder, size);
        bool known = ileaf_read_info(decoder, info) == ILEAF_OK;
        ileaf_decoder_free(decoder);
        return known;
    } catch (const pm_exit&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string layout_text(const ileaf_info& info) {
    if (info.depth == 1) return "1-bit black and white";
    if (info.depth == 24) return "24-bit color";
    if (info.colormap_entries == 0) return "8-bit gray";
    return "8-bit, " + std::to_string(info.colormap_entries) +
           (info.colormap_entries == 1 ? " color" : " colors");
}

// Whether the File named starts with either Interleaf magic number, as the library sees it:
// anything it doesn't refuse as foreign (a compressed Interleaf image is still one).
bool starts_with_magic(const char* name) {
    try {
        pm_input_ptr in = pm_openr(name);
        ileaf_decoder* decoder = ileaf_decoder_new();
        if (decoder == nullptr) return false;
        ileaf_set_reader(decoder, read_input, in.get());
        ileaf_set_pad_truncated(decoder, 1);
        int status = ileaf_read_info(decoder, nullptr);
        ileaf_decoder_free(decoder);
        return status != ILEAF_ERROR_NOT_INTERLEAF && status != ILEAF_ERROR_READ;
    } catch (const pm_exit&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

extern "C" {

// Whether the File named starts with either Interleaf magic number: a folder's other files
// are left out, as a run over a folder leaves them.
EMSCRIPTEN_KEEPALIVE int ileaf_is_interleaf(const char* name) {
    return starts_with_magic(name) ? 1 : 0;
}

// "WIDTH x HEIGHT, LAYOUT" from the header of the File named, or "" when the program would
// refuse it (its message then says why).
EMSCRIPTEN_KEEPALIVE const char* ileaf_header_summary(const char* name) {
    answer.clear();
    ileaf_info info;
    if (read_info(name, &info))
        answer = std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
                 layout_text(info);
    return answer.c_str();
}

// The bytes of the raster of the PNM the File named converts to (PBM packed bits, PGM a byte
// a pixel, PPM three), so that the page can refuse what it can't hold before making it; -1
// when the program would refuse the File.
EMSCRIPTEN_KEEPALIVE double ileaf_pnm_bytes(const char* name) {
    ileaf_info info;
    if (!read_info(name, &info)) return -1;
    double width = info.width, height = info.height;
    if (info.depth == 1) return double((uint64_t{info.width} + 7) / 8) * height;
    return width * height * info.channels;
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
