// ileaf2pnm: Interleaf raster images to PBM, PGM, PPM or PNG images: one from a file or
// standard input to standard output or a file, or many into a folder.
#include "../batch/batch.h"
#include "../batch/file_lists.h"
#include "../portable_map/init.h"
#include "../portable_map/report.h"
#include "one_image.h"

#include <new>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        ppm_init(&argc, argv);
        bool into_folder = pm_output_destination == pm_destination::flat_folder ||
                           pm_output_destination == pm_destination::mirror_folder;
        std::vector<std::string> listed;
        std::vector<char*> listed_names;
        size_t left_out = 0;
        if (!pm_files_from.empty() && pm_usage_problem.empty()) {
            listed = read_file_list(pm_files_from, pm_files_from_separator, &left_out);
            listed_names.push_back(argv[0]); // the names then stand as the operands would
            for (std::string& name : listed) listed_names.push_back(name.data());
            listed_names.push_back(nullptr);
            argc = static_cast<int>(listed.size()) + 1;
            argv = listed_names.data();
        }
        if (into_folder && pm_usage_problem.empty()) check_batch_arguments(argc - 1, argv + 1);
        if (!pm_usage_problem.empty()) pm_usage("[ileaf img file]");
        if (into_folder) return convert_batch(argc - 1, argv + 1, left_out);
        return convert_one_image(argc == 2 ? argv[1] : nullptr);
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(stop.message);
        return stop.status;
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        return pm_status_failure;
    }
}
