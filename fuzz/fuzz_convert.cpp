// libFuzzer target: one whole conversion, in-process, on arbitrary bytes.
//
// Any crash, sanitizer report or leak is a finding, and so is an output that is not a whole
// image: after a success, or after an early end of the input (the image is still completed),
// the output must hold exactly as many bytes as its header promises.
#include "driver.h"
#include "ileaf_header.h"
#include "init.h"
#include "input.h"
#include "output.h"
#include "pnm_shape.h"
#include "report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Like the harnesses of other image readers, skip images that claim more pixels than a
// fuzzer can afford: a short file claiming 32767 x 32767 is padded to gigabytes, which is
// slow, not a bug. The command-line tests cover that case with bounded memory.
constexpr int64_t most_pixels = 4'000'000;
// The plain form writes up to 12 bytes a pixel: only smaller images are tried that way too.
constexpr int64_t most_plain_pixels = 65'536;

int64_t claimed_pixels(const uint8_t* data, size_t size) {
    pm_reset_options();
    pm_quiet = true;
    pm_input_ptr in = pm_open_memory(data, size, "fuzz");
    int width = 0, height = 0, depth = 0, colors = 0;
    pixel colormap[ileaf_colormap_entries];
    try {
        read_ileaf_header(*in, &width, &height, &depth, &colors, colormap);
    } catch (const pm_exit&) {
        return 0;
    }
    return int64_t{width > 0 ? width : 0} * int64_t{height > 0 ? height : 0};
}

void convert_and_check(const uint8_t* data, size_t size, bool plain) {
    pm_reset_options();
    pm_quiet = true;
    pm_plain_output = plain;
    std::string output;
    int status = pm_status_ok;
    std::string message;
    try {
        pm_input_ptr in = pm_open_memory(data, size, "fuzz");
        pm_output out = pm_memory_output(&output);
        convert_ileaf(*in, out);
    } catch (const pm_exit& stop) {
        status = stop.status;
        message = stop.message;
    }
    pm_reset_options();
    if (status != pm_status_ok && status != pm_status_failure) {
        std::fprintf(stderr, "unexpected status %d: %s\n", status, message.c_str());
        std::abort();
    }
    if ((status == pm_status_ok || !output.empty()) && !pnm_is_well_formed(output)) {
        std::fprintf(stderr, "malformed output of %zu bytes (status %d: %s)\n", output.size(),
                     status, message.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t pixels = claimed_pixels(data, size);
    if (pixels > most_pixels) return -1; // not added to the corpus
    convert_and_check(data, size, false);
    if (pixels <= most_plain_pixels) convert_and_check(data, size, true);
    return 0;
}
