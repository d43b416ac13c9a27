// What the page asks of the program besides a conversion (which is the program's own main,
// run with the same arguments as on a command line): what its header says, read through
// libileaf, and the names its outputs take, by the same rules as a run into a folder.
#include "../batch/output_names.h"
#include "../portable_map/input.h"
#include "../portable_map/report.h"
#include "input_decoder.h"

#include <emscripten.h>
#include <new>
#include <string>
#include <zlib.h>

namespace {

// Each answer lives until the next call; the page copies it at once.
std::string answer;

std::string layout_text(const ileaf_info& info) {
    if (info.depth == 1) return "1-bit black and white";
    if (info.depth == 24) return "24-bit color";
    if (info.colormap_entries == 0) return "8-bit gray";
    return "8-bit, " + std::to_string(info.colormap_entries) +
           (info.colormap_entries == 1 ? " color" : " colors");
}

} // namespace

extern "C" {

// What the page shows of the File named before converting it, from its header read once
// through the library as every host reads it (the File's size known, so a header claiming
// more than it holds is refused), as three fields between tabs:
//   1 when it is an Interleaf image (anything the library doesn't refuse as foreign: a
//     compressed one is still one, and a folder's other files are left out, as a run over a
//     folder leaves them), else 0;
//   "WIDTH x HEIGHT, LAYOUT", or "" when the program would refuse it (its message then says
//     why);
//   the bytes of the raster of the PNM it converts to (PBM packed bits, PGM a byte a pixel,
//   PPM three), so that the page can refuse what it can't hold before making it; -1 when the
//   program would refuse it.
EMSCRIPTEN_KEEPALIVE const char* ileaf_describe(const char* name) {
    int status = ILEAF_ERROR_READ;
    ileaf_info info = {};
    try {
        pm_input_ptr in = pm_openr(name);
        status = ileaf_read_info(decoder_for_input(*in, false).get(), &info);
    } catch (const pm_exit&) {
    } catch (const std::bad_alloc&) {
    }
    bool interleaf = status != ILEAF_ERROR_NOT_INTERLEAF && status != ILEAF_ERROR_READ;
    std::string summary, pnm_bytes = "-1";
    if (status == ILEAF_OK) {
        summary = std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
                  layout_text(info);
        uint64_t row = info.depth == 1
                           ? (uint64_t{info.width} + 7) / 8
                           : uint64_t{info.width} * static_cast<uint64_t>(info.channels);
        pnm_bytes = std::to_string(row * info.height);
    }
    answer = (interleaf ? "1\t" : "0\t") + summary + "\t" + pnm_bytes;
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
