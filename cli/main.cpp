// ileaf2pnm: Interleaf raster images to PBM, PGM, PPM or PNG images: one from a file or
// standard input to standard output or a file, or many into a folder.
#include "../audit/check.h"
#include "../batch/batch.h"
#include "../batch/file_lists.h"
#include "../platform/system.h"
#include "../portable_map/init.h"
#include "../portable_map/report.h"
#include "../report/run_report.h"
#include "one_image.h"
#include "options.h"

#include <new>
#include <string>
#include <vector>

namespace {

const char* effort_name(png_effort effort) {
    return effort == png_effort::fast ? "fast" : effort == png_effort::best ? "best" : "normal";
}

const char* destination_name(output_destination destination) {
    switch (destination) {
    case output_destination::one_file:
        return "file";
    case output_destination::flat_folder:
        return "flat";
    case output_destination::mirror_folder:
        return "mirror";
    case output_destination::standard_output:
        break;
    }
    return "standard_output";
}

// What a report's first line says of the run: the command as given, and the options that
// shape the outputs (those that change no output's bytes, -j, -r, --force or --progress, are
// left out: every route to the same outputs records the same options).
run_facts facts_of_run(const program_options& options, std::vector<std::string> command) {
    run_facts facts;
    facts.command = std::move(command);
    auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
    auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    facts.options = {
        {"format", quoted(options.conversion.png     ? "png"
                          : options.conversion.plain ? "plain_pnm"
                                                     : "pnm")},
        {"png_effort", options.conversion.png || options.thumbnail_size > 0
                           ? quoted(effort_name(options.conversion.effort))
                           : "null"},
        {"thumbnail", options.thumbnail_size > 0 ? std::to_string(options.thumbnail_size) : "null"},
        {"pad_truncated", flag(options.conversion.pad_truncated)},
        {"layout", quoted(destination_name(options.destination))},
        {"keep_extension", flag(options.keep_extension)},
        {"containers", flag(options.containers)},
        {"check", flag(options.check)},
    };
    facts.given_run = options.report_run;
    return facts;
}

// The modes' options, from the command line's: a run into a folder (or its check).
folder_options folder_options_of(const program_options& options) {
    folder_options folder;
    folder.conversion = options.conversion;
    folder.quiet = options.quiet;
    folder.mirror = options.destination == output_destination::mirror_folder;
    folder.folder = options.target;
    folder.recursive = options.recursive;
    folder.containers = options.containers;
    folder.force = options.force;
    folder.keep_extension = options.keep_extension;
    folder.progress = options.progress;
    folder.report_name = options.report_name;
    folder.listed = !options.files_from.empty();
    folder.jobs = job_count(options);
    return folder;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // The arguments as given, for a report's first line: the array before the options are
        // taken out of it.
        std::vector<char*> given(argv, argv + argc);
        ppm_init(&argc, argv);
        program_options options = parse_options(&argc, argv);
        pm_quiet = options.quiet;
        std::string& problem = options.usage_problem;
        if (!options.report_run.empty() && !is_run_identity(options.report_run) && problem.empty())
            problem = "--report-run takes a run's UUID as reports hold it "
                      "(36 characters, lower case), not '" +
                      pm_printable(options.report_run.c_str()) + "'";
        bool into_folder = options.destination == output_destination::flat_folder ||
                           options.destination == output_destination::mirror_folder;
        std::vector<std::string> listed;
        std::vector<char*> listed_names;
        size_t left_out = 0;
        if (!options.files_from.empty() && problem.empty()) {
            listed = read_file_list(options.files_from, options.files_from_separator, &left_out);
            listed_names.push_back(argv[0]); // the names then stand as the operands would
            for (std::string& name : listed) listed_names.push_back(name.data());
            listed_names.push_back(nullptr);
            argc = static_cast<int>(listed.size()) + 1;
            argv = listed_names.data();
        }
        folder_options folder = folder_options_of(options);
        if (into_folder && problem.empty())
            problem = batch_arguments_problem(folder, argc - 1, argv + 1);
        if (!problem.empty()) pm_usage("[ileaf img file]", problem);
        run_facts facts;
        if (!options.report_name.empty() || options.check)
            facts = facts_of_run(options,
                                 pm_system_arguments(static_cast<int>(given.size()), given.data()));
        if (options.check) return check_outputs(folder, argc - 1, argv + 1, left_out, facts);
        if (into_folder) return convert_batch(folder, argc - 1, argv + 1, left_out, facts);
        return convert_one_image(options, argc == 2 ? argv[1] : nullptr, facts);
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(pm_exit_text(stop));
        return stop.status;
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        return pm_status_failure;
    }
}
