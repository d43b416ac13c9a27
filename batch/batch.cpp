#include "batch.h"

#include "../platform/system.h"
#include "output_names.h"
#include "run_state.h"

#include <random>

namespace {

bool progress_wanted(progress_choice choice) {
    switch (choice) {
    case progress_choice::shown:
        return true;
    case progress_choice::hidden:
        return false;
    case progress_choice::automatic:
        break;
    }
    return pm_system_is_terminal(pm_stderr_fd);
}

} // namespace

std::string batch_arguments_problem(const folder_options& options, int count, char** inputs) {
    if (count == 0) {
        // An empty list is a run with nothing to do, as find finding nothing is.
        return options.listed ? "" : "no FILE to convert into the output folder";
    }
    // A mirror keeps the path as given, and a '..' part has no place below its folder: one
    // answer for the run, not a refusal for every file below such a folder.
    if (options.mirror) {
        for (int i = 0; i < count; ++i) {
            if (!has_parent_part(inputs[i])) continue;
            return pm_quoted(inputs[i]) + " has a '..' part, which has no place below the mirror " +
                   pm_quoted(options.folder) + ": name it from a folder above it (cd there first)";
        }
    }
    if (!options.recursive) return "";
    pm_file_status output_status;
    if (!pm_system_status(options.folder, &output_status) ||
        output_status.kind != pm_file_kind::folder)
        return "";
    std::string problem;
    for (int i = 0; i < count; ++i) {
        pm_file_status status;
        if (pm_system_status(inputs[i], &status) && status.kind == pm_file_kind::folder &&
            status.identity == output_status.identity)
            problem = "the output folder " + pm_quoted(options.folder) + " is the input folder " +
                      pm_quoted(inputs[i]) + ": choose another output folder";
    }
    return problem;
}

int convert_batch(const folder_options& options, int count, char** inputs, uint64_t left_out,
                  const run_facts& facts) {
    batch_run run{options};
    run.count = count;
    run.inputs = inputs;
    run.names.output_folder = options.folder;
    if (!options.report_name.empty()) open_run_report(run.report.emplace(), options.report_name);
    make_folders(options.folder);
    run.names.output_folder_key = path_below(source_key(options.folder), "");
    pm_system_catch_interrupts();
    // Counted first, so that the tables are made their size at once: memory then stays what
    // the inputs need, with no table growing (and held twice while it grows).
    uint64_t total = count_inputs(run);
    run.counts.refused = left_out;
    std::random_device seed;
    start_claims(run.names.claims, seed(), static_cast<size_t>(total));
    start_claims(run.names.swept, seed());
    start_run_inputs(run.names.identities, uint64_t{seed()} << 32 | seed(),
                     static_cast<size_t>(total));
    uint64_t bases_seed = uint64_t{seed()} << 32 | seed();
    start_claims(run.names.twin_candidates, bases_seed);
    total = gather_inputs(run, total, bases_seed);
    // The report is appended to, never an input.
    if (run.report && run.report->regular &&
        is_run_input(run.names.identities, run.report->identity))
        pm_error("won't write the report " + pm_quoted(options.report_name) +
                 ": it is an input of this run");
    if (run.report) start_report_run(*run.report, facts);
    open_folder_records(run.records, options.folder);
    find_twins(run);
    run.group.guard = folder_records_guard(run.records, options.force);
    if (run.report && run.report->regular) {
        // The lines due by now ride along with the outputs' sync: no sync of their own.
        auto records_sync = run.group.guard.before_sync;
        run.group.guard.before_sync = [&run, records_sync](
                                          commit_group& group, std::vector<int>* fds,
                                          std::vector<uint64_t>* devices, std::string* failure) {
            if (records_sync) records_sync(group, fds, devices, failure);
            if (run.lines.due_lines.empty() || !write_to_report(*run.report, run.lines.due_lines))
                return;
            run.lines.due_lines.clear();
            fds->push_back(run.report->fd);
            devices->push_back(run.report->identity.device);
        };
    }
    bool shown = progress_wanted(options.progress);
    start_progress(run.progress, shown, shown ? total : 0);
    // Files converted at once, each on one thread; a single file gets every thread for
    // its PNG's blocks.
    int jobs = options.jobs;
    if (total <= 1) {
        run.pool.image_threads = jobs;
    } else if (jobs > 1) {
        // Started when the first file worth a thread comes (run_walks.cpp).
        run.pool.wanted_workers = jobs;
        // Enough met ahead that no worker waits while the oldest is settled.
        run.pool.most_visits = 2 * static_cast<size_t>(jobs);
    }
    walk_sources(
        run,
        [&](const walk_entry& entry) {
            convert_entry(run, entry);
            return true;
        },
        [&](const std::string& folder, const std::string& reason) {
            settle_visits(run, true);
            report_entry report;
            report.input = folder;
            report_about(pm_printable(folder.c_str()), "can't read the folder: " + reason,
                         run.report ? &report.messages : nullptr);
            ++run.counts.unreadable_folders;
            if (run.report) queue_line(run, report_line(*run.report, report));
        },
        [&](const walk_entry& entry, const container_walk& walked) {
            settle_visits(run, true);
            if (walked.damage.empty()) return;
            report_entry report;
            report.input = entry.name;
            report.outcome = report_outcome::damaged;
            report_about(pm_printable(entry.name.c_str()),
                         "a damaged container (" + walked.damage +
                             "); its members before the damage were converted",
                         run.report ? &report.messages : nullptr);
            ++run.counts.damaged_containers;
            if (run.report) {
                uint64_t size;
                if (checksum_of_file(entry.name, &report.input_sha256, &size))
                    report.input_size = size;
                queue_line(run, report_line(*run.report, report));
            }
        });
    settle_visits(run, true);
    commit_now(run);
    write_due_lines(run, true);
    release_places(run);
    for (report_entry& link : run.lines.links) {
        pm_file_status there;
        if (!pm_system_status(*link.output, &there) || there.kind == pm_file_kind::missing)
            link.output.reset();
        run.lines.due_lines += report_line(*run.report, link);
    }
    report_clashes(run);
    write_due_lines(run, true);
    end_progress(run.progress);
    if (!options.quiet) pm_report_line(summary_text(run.counts));
    int status = failures(run.counts) > 0 || pm_reports_lost() || run.durability_lost ||
                         (run.report && run.report->lost)
                     ? pm_status_failure
                     : pm_status_ok;
    if (run.report) {
        if (!end_report_run(*run.report, status)) status = pm_status_failure;
        close_run_report(*run.report);
    }
    return status;
}
