// ileaf2pnm: Interleaf raster images to PBM, PGM, PPM or PNG images: one from a file or
// standard input to standard output or a file, or many into a folder.
#include "../audit/check.h"
#include "../batch/batch.h"
#include "../batch/file_lists.h"
#include "../portable_map/init.h"
#include "../portable_map/report.h"
#include "../platform/system.h"
#include "../report/run_report.h"
#include "one_image.h"

#include <new>
#include <string>
#include <vector>

namespace {

const char* effort_name(pm_effort effort) {
    return effort == pm_effort::fast ? "fast" : effort == pm_effort::best ? "best" : "normal";
}

const char* destination_name(pm_destination destination) {
    switch (destination) {
    case pm_destination::one_file:
        return "file";
    case pm_destination::flat_folder:
        return "flat";
    case pm_destination::mirror_folder:
        return "mirror";
    case pm_destination::standard_output:
        break;
    }
    return "standard_output";
}

// What a report's first line says of the run: the command as given, and the options that
// shape the outputs (those that change no output's bytes, -j, -r, --force or --progress, are
// left out: every route to the same outputs records the same options).
run_facts facts_of_run(std::vector<std::string> command) {
    run_facts facts;
    facts.command = std::move(command);
    auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
    auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    facts.options = {
        {"format", quoted(pm_png_output     ? "png"
                          : pm_plain_output ? "plain_pnm"
                                            : "pnm")},
        {"png_effort",
         pm_png_output || pm_thumbnail_size > 0 ? quoted(effort_name(pm_png_effort)) : "null"},
        {"thumbnail", pm_thumbnail_size > 0 ? std::to_string(pm_thumbnail_size) : "null"},
        {"pad_truncated", flag(pm_pad_truncated)},
        {"layout", quoted(destination_name(pm_output_destination))},
        {"keep_extension", flag(pm_keep_extension)},
        {"check", flag(pm_check)},
    };
    facts.given_run = pm_report_run;
    return facts;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // The arguments as given, for a report's first line: the array before the options are
        // taken out of it.
        std::vector<char*> given(argv, argv + argc);
        ppm_init(&argc, argv);
        if (!pm_report_run.empty() && !is_run_identity(pm_report_run) && pm_usage_problem.empty())
            pm_usage_problem = "--report-run takes a run's UUID as reports hold it "
                               "(36 characters, lower case), not '" +
                               pm_printable(pm_report_run.c_str()) + "'";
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
        run_facts facts;
        if (!pm_report_name.empty() || pm_check)
            facts = facts_of_run(pm_system_arguments(static_cast<int>(given.size()), given.data()));
        if (pm_check) return check_outputs(argc - 1, argv + 1, left_out, facts);
        if (into_folder) return convert_batch(argc - 1, argv + 1, left_out, facts);
        return convert_one_image(argc == 2 ? argv[1] : nullptr, facts);
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(pm_exit_text(stop));
        return stop.status;
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        return pm_status_failure;
    }
}
