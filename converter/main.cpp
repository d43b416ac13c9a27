// ileaf2pnm: Interleaf raster images to PBM, PGM or PPM images: one from a file or standard
// input to standard output or a file, or many into a folder.
#include "../batch/batch.h"
#include "../batch/safe_output.h"
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"
#include "driver.h"

#include <new>

namespace {

int convert_one_image(const char* name) {
    bool to_file = pm_output_destination == pm_destination::one_file && pm_output_target != "-";
    // Raw image bytes would garble the terminal; the plain form is text.
    if (!to_file && !pm_plain_output && pm_system_is_terminal(pm_stdout_fd))
        throw pm_exit{pm_status_usage, "won't write raw image data to a terminal: redirect "
                                       "standard output to a file or a pipe, or use --plain"};
    pm_input_ptr in = name != nullptr ? pm_openr(name) : pm_open_stdin();
    if (to_file) {
        pm_system_catch_interrupts();
        convert_into_file(*in, pm_output_target, pm_output_target);
    } else {
        pm_output out = pm_stdout();
        convert_ileaf(*in, out);
        pm_closew(out);
    }
    pm_close(*in);
    return pm_status_ok;
}

} // namespace

int main(int argc, char** argv) {
    try {
        ppm_init(&argc, argv);
        if (!pm_usage_problem.empty()) pm_usage("[ileaf img file]");
        if (pm_output_destination == pm_destination::flat_folder ||
            pm_output_destination == pm_destination::mirror_folder)
            return convert_batch(argc - 1, argv + 1);
        return convert_one_image(argc == 2 ? argv[1] : nullptr);
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(stop.message);
        return stop.status;
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        return pm_status_failure;
    }
}
