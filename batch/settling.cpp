#include "run_state.h"

#include "../platform/system.h"
#include "output_names.h"
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

namespace {

// The input's size and checksum, once: what the conversion left unread is read now.
void sum_input(file_report& report, pm_input* in) {
    if (report.summed || in == nullptr) return;
    report.summed = true;
    if (!read_rest_of_input(*in, report.size)) {
        pm_message("can't read it to its end for its checksum: " + pm_system_reason(errno));
        return;
    }
    report.entry.input_size = report.input_tap.bytes;
    report.entry.input_sha256 = sha256_hex(*report.input_tap.sum);
}

void sum_output(file_report& report, const std::string& name) {
    report.entry.output = name;
    report.entry.output_start = report.output_tap.start;
    report.entry.output_size = report.output_tap.bytes;
    report.entry.output_sha256 = sha256_hex(*report.output_tap.sum);
}

// The place of the line of an output waiting for its commit.
void hold_place(batch_run& run, uint64_t tag) {
    run.lines.places.push_back({tag, ""});
}

// The line of an output now due, in its place; the lines due from the front on handed over.
void fill_place(batch_run& run, uint64_t tag, std::string line) {
    for (auto& place : run.lines.places) {
        if (place.tag != tag || !place.line.empty()) continue;
        run.lines.placed_bytes += line.size();
        place.line = std::move(line);
        break;
    }
    while (!run.lines.places.empty() && !run.lines.places.front().line.empty()) {
        run.lines.placed_bytes -= run.lines.places.front().line.size();
        run.lines.due_lines += run.lines.places.front().line;
        run.lines.places.pop_front();
    }
}

// What was written to a temporary file, copied into the FIFO or device now at its name.
void copy_into_stream(output_file& file, const output_target& target, bool plain) {
    pm_flush(file.out);
    int from = pm_system_open(file.temporary.c_str());
    if (from < 0) pm_error(write_problem(target.name, errno));
    output_file stream;
    try {
        open_output(stream, target, plain);
        char block[65536];
        for (long got; (got = pm_system_read(from, block, sizeof block)) != 0;) {
            if (got < 0) pm_error(write_problem(target.name, errno));
            pm_output_bytes(stream.out, block, static_cast<size_t>(got));
        }
        pm_closew(stream.out);
    } catch (...) {
        pm_system_close(from);
        throw;
    }
    pm_system_close(from);
    discard_output(file);
}

// After the conversion, on the run's thread in the walk's order: an input that ended early
// named so, the output handed to the commit group.
outcome finish_input(batch_run& run, file_visit& visit) {
    const walk_entry& entry = visit.entry;
    file_report* report = run.current.get(); // the visit's, while it is settled
    pm_input_ptr& in = input_of(visit, report);
    std::string& name = visit.name;
    output_target& target = visit.target;
    output_file& file = visit.file;
    bool ended_early = false;
    if (visit.failure) try {
            std::rethrow_exception(visit.failure);
        } catch (const pm_exit& stop) {
            if (!stop.ended_early) throw;
            // What was there of an input that ended early stays viewable, under a name that
            // says so.
            ended_early = true;
            pm_report_line(stop.message);
            claim_truncated_base(run, entry, visit.base);
            name = truncated_output_name(visit.base, output_extension(run.options));
            target =
                check_output(run, name, visit.key, visit.input_status, entry.name, nullptr).target;
            // A FIFO or device there is written into, never replaced.
            if (!file.temporary.empty() && target.status.kind == pm_file_kind::stream)
                copy_into_stream(file, target, run.options.conversion.plain);
        }
    if (report != nullptr) sum_input(*report, in.get());
    // The record's checksum is of the whole input, as the report's is.
    bool input_summed = report != nullptr ? !report->entry.input_sha256.empty()
                                          : read_rest_of_input(*in, visit.input_status.size);
    pm_close(*in);
    if (file.temporary.empty()) { // a FIFO or device: written straight, done
        if (file.out.fd >= 0) finish_output(file, run.group, target, {});
        if (report != nullptr) sum_output(*report, name);
        if (ended_early) throw pm_exit{pm_status_failure, "", true};
        return outcome::converted;
    }
    uint64_t tag = 0;
    pm_flush(file.out);
    if (report != nullptr) sum_output(*report, name);
    source_facts facts;
    if (input_summed) {
        facts.kind = line_kind::done;
        facts.input_modified_ns = visit.input_status.modified_ns;
        if (report != nullptr) {
            facts.input_size = *report->entry.input_size;
            facts.input_sum = sha256_prefix + report->entry.input_sha256;
            facts.output_size = *report->entry.output_size;
            facts.output_sum = sha256_prefix + report->entry.output_sha256;
        } else {
            facts.input_size = visit.input_sum.bytes;
            facts.input_sum = content_tap_text(visit.input_sum);
            facts.output_size = visit.output_sum.bytes;
            facts.output_sum = content_tap_text(visit.output_sum);
        }
    }
    if (report != nullptr) {
        tag = ++run.lines.last_tag;
        run.lines.waiting.emplace(tag, std::move(report->entry));
    }
    finish_output(
        file, run.group, target,
        {visit.key, visit.input_status.identity, visit.subject, ended_early,
         ended_early ? "" : truncated_output_name(visit.base, output_extension(run.options)), tag,
         std::move(facts)});
    if (tag != 0) hold_place(run, tag);
    if (group_is_due(run.group)) commit_now(run);
    return outcome::pending;
}

// The records' "done" lines of outputs whose names are on disk.
void write_done_lines(batch_run& run) {
    if (run.lines.due_done.empty()) return;
    // Grouped by folder, in the order they came: one append each.
    std::vector<std::pair<std::string, std::string>> by_folder;
    for (auto& due : run.lines.due_done) {
        auto it = std::find_if(by_folder.begin(), by_folder.end(),
                               [&](const auto& entry) { return entry.first == due.first; });
        if (it == by_folder.end())
            by_folder.emplace_back(due.first, std::move(due.second));
        else
            it->second += due.second;
    }
    run.lines.due_done.clear();
    // A line not written vouches for nothing: that output is converted again next time.
    for (const auto& [folder, lines] : by_folder)
        append_to_folder_record(run.records, folder, lines);
}

using done_lines = std::vector<std::pair<std::string, std::string>>; // folder, line

// Lines of outputs renamed, once their folders are on disk: due now.
void make_due(batch_run& run, std::vector<std::pair<uint64_t, report_entry>>& entries,
              done_lines& done) {
    for (const auto& [tag, entry] : entries) fill_place(run, tag, report_line(*run.report, entry));
    entries.clear();
    run.lines.due_done.insert(run.lines.due_done.end(), std::make_move_iterator(done.begin()),
                              std::make_move_iterator(done.end()));
    done.clear();
}

void count_outcome(batch_run& run, outcome result) {
    switch (result) {
    case outcome::converted:
        ++run.counts.converted;
        break;
    case outcome::already_converted:
        ++run.counts.already_converted;
        break;
    case outcome::passed_over:
        ++run.counts.passed_over;
        break;
    case outcome::pending:
    case outcome::met_before:
        break;
    }
}

// The report's line for the file just met, unless it waits for its output's commit or for
// the end (a clash); nothing for the same path met twice.
void report_entry_done(batch_run& run, std::optional<outcome> result, const pm_exit* stop) {
    file_report& report = *run.current;
    report_entry& entry = report.entry;
    sum_input(report, report.in.get());
    if (result == outcome::pending || (result == outcome::met_before && entry.messages.empty()))
        return;
    if (result == outcome::converted)
        entry.outcome = report_outcome::converted;
    else if (result == outcome::already_converted || result == outcome::met_before)
        entry.outcome = report_outcome::already_converted;
    else if (result == outcome::passed_over)
        entry.outcome = entry.outcome == report_outcome::replaced ? report_outcome::replaced
                                                                  : report_outcome::not_interleaf;
    else if (stop != nullptr && stop->ended_early)
        entry.outcome = report_outcome::truncated;
    else if (report.clashed || report.twin)
        entry.outcome = report_outcome::clash;
    else
        entry.outcome = report.in && !entry.header.magic ? report_outcome::not_interleaf
                                                         : report_outcome::refused;
    // Nothing was written for it: the messages name the output it would have had.
    if (entry.outcome == report_outcome::refused ||
        entry.outcome == report_outcome::not_interleaf || entry.outcome == report_outcome::clash ||
        entry.outcome == report_outcome::replaced)
        entry.output.reset();
    if (report.clashed)
        run.names.clashes[report.clash].report = std::move(entry);
    else if (result == outcome::met_before && entry.output)
        run.lines.links.push_back(std::move(entry)); // once that output is on disk, at the end
    else
        queue_line(run, report_line(*run.report, entry));
}

// Its turn: the file's lines said, its output handed on, counted and reported.
void settle(batch_run& run, file_visit& visit) {
    pm_set_report_subject(visit.subject);
    run.current = std::move(visit.report);
    file_report* reporting = run.current.get();
    if (reporting != nullptr) pm_capture_report_lines(&reporting->entry.messages);
    pm_release_report_lines(visit.lines);
    std::optional<outcome> result;
    std::optional<pm_exit> stopped;
    try {
        if (visit.converting)
            result = finish_input(run, visit);
        else if (visit.failure)
            std::rethrow_exception(visit.failure);
        else
            result = visit.result;
        count_outcome(run, *result);
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(pm_exit_text(stop));
        ++(stop.ended_early ? run.counts.ended_early : run.counts.refused);
        stopped = stop;
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        ++run.counts.refused;
        stopped = pm_exit{pm_status_failure, "out of memory"};
    }
    if (reporting != nullptr) {
        report_entry_done(run, result, stopped ? &*stopped : nullptr);
        pm_capture_report_lines(nullptr);
        reporting->in.reset(); // its descriptor closed now
        run.spare_reports.push_back(std::move(run.current));
        // Lines of files with no new output wait too, but not without end: those held behind
        // an output's line, by committing it.
        if (run.lines.placed_bytes >= 1 << 20) commit_now(run);
        if (run.lines.due_lines.size() + run.lines.renamed_entries.size() * 512 +
                run.lines.placed_bytes >=
            1 << 20)
            write_due_lines(run, true);
    }
    pm_set_report_subject("");
    tick_progress(run.progress, run.counts);
}

} // namespace

// A report line due now, after those of the files before it.
void queue_line(batch_run& run, std::string line) {
    if (run.lines.places.empty()) {
        run.lines.due_lines += line;
        return;
    }
    run.lines.placed_bytes += line.size();
    run.lines.places.push_back({0, std::move(line)});
}

// At the end, every place's line that is there handed over: a place whose output never
// reached its commit (none should) holds up no line behind it.
void release_places(batch_run& run) {
    for (auto& place : run.lines.places) run.lines.due_lines += place.line;
    run.lines.places.clear();
    run.lines.placed_bytes = 0;
}

// Appends the lines whose outputs are on disk with their names, and puts them on disk too.
// all: first sync the folders renamed into that no sync has covered yet (at the end, or when
// the lines have waited long enough). Where that sync fails, the report's lines say so and
// the records vouch for nothing.
void write_due_lines(batch_run& run, bool all) {
    if (all) {
        std::string unsynced = sync_renames(run.group);
        if (!unsynced.empty()) {
            std::string said = unsynced + "; its new outputs may not survive a power cut";
            pm_report_line(said);
            run.durability_lost = true;
            for (auto& renamed : run.lines.renamed_entries)
                renamed.second.messages.push_back(pm_report_text(said));
            run.lines.renamed_done.clear();
        }
        make_due(run, run.lines.renamed_entries, run.lines.renamed_done);
    }
    write_done_lines(run);
    if (!run.report) return;
    if (run.lines.due_lines.empty()) return;
    append_to_report(*run.report, run.lines.due_lines);
    run.lines.due_lines.clear();
}

// Gives the group's outputs their names and counts them.
void commit_now(batch_run& run) {
    // Lines of outputs renamed by earlier commits wait for a sync of their folders: the sync
    // of whole file systems in this commit, or the folders' own (which leaves none unsynced).
    std::vector<std::pair<uint64_t, report_entry>> earlier;
    earlier.swap(run.lines.renamed_entries);
    done_lines earlier_done;
    earlier_done.swap(run.lines.renamed_done);
    uint64_t whole_syncs = run.group.whole_syncs;
    commit_outputs(run.group, [&](const pending_output& p, const std::string& problem) {
        auto waiting = run.lines.waiting.find(p.about.tag);
        report_entry* entry = waiting != run.lines.waiting.end() ? &waiting->second : nullptr;
        if (!problem.empty()) {
            report_about(p.about.subject, problem, entry != nullptr ? &entry->messages : nullptr);
            ++run.counts.refused;
            if (entry != nullptr) {
                entry->outcome = report_outcome::refused;
                entry->output.reset();
                entry->output_size.reset();
                entry->output_sha256.clear();
            }
        } else if (entry != nullptr) {
            entry->outcome =
                p.about.ended_early ? report_outcome::truncated : report_outcome::converted;
        }
        if (entry != nullptr) {
            if (problem.empty())
                run.lines.renamed_entries.emplace_back(p.about.tag, std::move(*entry));
            else
                fill_place(run, p.about.tag, report_line(*run.report, *entry));
            run.lines.waiting.erase(waiting);
        }
        if (!problem.empty()) return;
        if (p.about.facts.kind == line_kind::done)
            run.lines.renamed_done.emplace_back(
                folder_of(p.target.name),
                done_line(p.target.name.substr(last_part_start(p.target.name)), p.about.source,
                          p.about.identity, p.about.facts));
        if (p.about.ended_early) {
            ++run.counts.ended_early;
            return;
        }
        ++run.counts.converted;
        // The output of this input when it last ended early, now repaired: gone, but only
        // when the record says it is this input's own.
        const std::string& stale = p.about.superseded;
        // Nearly always there is none: the record, as read so far, is asked first (one that
        // another run made meanwhile stays, which loses nothing), the file next, and the
        // folder's lock is taken only when it is there.
        if (stale.empty()) return;
        try {
            pm_file_status there;
            bool is_link = false;
            if (source_of(run.records, stale, p.about.source, p.about.identity) !=
                    recorded_source::same ||
                !pm_system_status_here(stale, &there, &is_link) ||
                (!is_link && there.kind == pm_file_kind::missing))
                return;
            folder_lock lock(run.records, stale);
            if (source_of(run.records, stale, p.about.source, p.about.identity) ==
                recorded_source::same)
                pm_system_remove(stale.c_str());
        } catch (const pm_exit&) {
            // The record can't be read now: the stale output stays, which loses nothing.
        }
    });
    if (run.group.unsynced_folders.empty() || run.group.whole_syncs != whole_syncs)
        make_due(run, earlier, earlier_done);
    if (run.group.unsynced_folders.empty()) {
        make_due(run, run.lines.renamed_entries, run.lines.renamed_done);
    } else if (!earlier.empty() || !earlier_done.empty()) {
        // Still waiting, before this commit's own.
        earlier.insert(earlier.end(), std::make_move_iterator(run.lines.renamed_entries.begin()),
                       std::make_move_iterator(run.lines.renamed_entries.end()));
        earlier_done.insert(earlier_done.end(),
                            std::make_move_iterator(run.lines.renamed_done.begin()),
                            std::make_move_iterator(run.lines.renamed_done.end()));
        run.lines.renamed_entries = std::move(earlier);
        run.lines.renamed_done = std::move(earlier_done);
    }
    write_done_lines(run);
    // The folders whose "done" lines wait for a sync keep their records open until then.
    std::vector<std::string> awaited;
    for (const auto& [folder, line] : run.lines.renamed_done)
        if (awaited.empty() || awaited.back() != folder) awaited.push_back(folder);
    trim_folder_records(run.records, awaited);
    // Without a sync to ride along with (the report on standard output), written now.
    if (run.report && !run.report->regular) write_due_lines(run, false);
}

// Settles the files met, oldest first: those converted by now, or (all) every one.
void settle_visits(batch_run& run, bool all) {
    while (!run.pool.visits.empty()) {
        file_visit& oldest = *run.pool.visits.front();
        if (!is_done(run.pool.workers, &oldest.done)) {
            if (!all && run.pool.visits.size() < run.pool.most_visits) return;
            wait_until_done(run.pool.workers, &oldest.done);
        }
        std::unique_ptr<file_visit> visit = std::move(run.pool.visits.front());
        run.pool.visits.pop_front();
        settle(run, *visit);
        give_back_member_bytes(run, *visit);
    }
}
