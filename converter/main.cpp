// ileaf2pnm: one Interleaf raster image, from a file or standard input, to a PBM, PGM or PPM
// image on standard output.
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"
#include "driver.h"

#include <new>

int main(int argc, char** argv) {
    try {
        ppm_init(&argc, argv);
        if (argc > 2 || !pm_refused_option.empty()) pm_usage("[ileaf img file]");
        // Raw image bytes would garble the terminal; the plain form is text.
        if (!pm_plain_output && pm_system_is_terminal(pm_stdout_fd))
            throw pm_exit{pm_status_usage, "won't write raw image data to a terminal: redirect "
                                           "standard output to a file or a pipe, or use --plain"};
        pm_input_ptr in = argc == 2 ? pm_openr(argv[1]) : pm_open_stdin();
        pm_output out = pm_stdout();
        convert_ileaf(*in, out);
        pm_close(*in);
        pm_closew(out);
        return pm_status_ok;
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(stop.message);
        return stop.status;
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        return pm_status_failure;
    }
}
