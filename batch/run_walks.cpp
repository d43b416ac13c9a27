#include "run_state.h"

#include "../converter/ileaf_header.h"
#include "../platform/system.h"
#include "output_names.h"
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

namespace {

// Whether an input's output would be named as another input's truncated output is
// ("x.truncated" from x.truncated.img, x.img's when it ends early): which of the two gets
// the name depends on the conversions before it. Case is ignored: it may be where it matters.
bool may_take_a_truncated_name(const folder_options& options, const std::string& input) {
    std::string problem;
    std::string base = output_base(options, input, &problem);
    constexpr std::string_view suffix = ".truncated";
    if (base.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = base[base.size() - suffix.size() + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i])
            return false;
    }
    return true;
}

// One more walk over the run's inputs, each that names an output (not standard input, nor a
// file of the output folder) handed over with its output's base.
void walk_output_bases(
    batch_run& run,
    const std::function<void(const walk_entry& entry, const std::string& base)>& visit) {
    walk_sources(
        run,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder || entry.name == "-") return true;
            std::string problem;
            std::string base = output_base(run.options, naming_of(entry), &problem);
            if (!base.empty()) visit(entry, base);
            return true;
        },
        [](const std::string&, const std::string&) {});
}

// A file so small that handing it to a worker and hearing back costs more than converting it
// is converted on the run's thread, between the others; the workers start only when a file
// worth a thread comes, so that a run of small files never pays for threads (once a second
// thread exists, every allocation takes a lock). 3,000 images of 64 x 32 into a mirror
// (AMD EPYC, 15 threads): 1.07x the time of -j 1 with every file handed over, 1.01x so.
constexpr uint64_t least_for_a_worker = 64 * 1024;

bool converts_at_once(const file_visit& visit) {
    // A member's bytes come from its container, in the container's order, unless they were
    // read whole.
    if (visit.entry.member != nullptr) return visit.member_bytes.empty();
    return visit.input_status.kind == pm_file_kind::regular &&
           visit.input_status.size < least_for_a_worker;
}

bool has_workers(batch_run& run) {
    if (run.pool.wanted_workers > 0) {
        start_workers(run.pool.workers, run.pool.wanted_workers);
        run.pool.wanted_workers = 0;
    }
    return !run.pool.workers.threads.empty();
}

} // namespace

void convert_entry(batch_run& run, const walk_entry& entry) {
    if (entry.in_output_folder) {
        settle_visits(run, true);
        look_at_output_folder_file(run, entry);
        return;
    }
    if (!run.pool.visits.empty() && may_take_a_truncated_name(run.options, naming_of(entry)))
        settle_visits(run, true);
    auto visit = std::make_unique<file_visit>();
    visit->entry = entry;
    visit->subject = pm_printable(entry.name.c_str());
    visit->conversion = run.options.conversion;
    visit->conversion.threads = run.pool.image_threads;
    pm_set_report_subject(visit->subject);
    if (run.report) {
        // Made once for each file converted at the same time, but for its checksums' contexts.
        if (run.spare_reports.empty()) run.spare_reports.push_back(std::make_unique<file_report>());
        run.current = std::move(run.spare_reports.back());
        run.spare_reports.pop_back();
        file_report& report = *run.current;
        report.entry = report_entry{};
        report.entry.input = entry.name;
        if (entry.member != nullptr) {
            const container_member& member = *entry.member;
            report.entry.member =
                report_entry::member_facts{run.names.container.name,
                                           run.names.container_sums[run.names.container.name],
                                           member.name.substr(run.names.container.name.size() + 1),
                                           member.size,
                                           member.modified_ns,
                                           member.inode};
        }
        report.size = 0;
        report.summed = false;
        report.clashed = false;
        report.twin = false;
        restart_tap(report.input_tap);
        restart_tap(report.output_tap);
    }
    std::vector<pm_held_line>* held = pm_hold_report_lines(&visit->lines);
    try {
        visit->result = look_at_input(run, *visit);
        visit->converting = !visit->result;
    } catch (...) {
        visit->failure = std::current_exception();
    }
    pm_hold_report_lines(held);
    pm_set_report_subject("");
    visit->report = std::move(run.current);
    file_visit& met = *visit;
    run.pool.visits.push_back(std::move(visit));
    if (!met.converting || converts_at_once(met) || !has_workers(run)) {
        if (met.converting) convert_visit(met);
        met.done = true;
    } else {
        hand_over(
            run.pool.workers, [&met] { convert_visit(met); }, &met.done);
    }
    // A streamed member's visit ends before its container goes on to the next.
    settle_visits(run, entry.member != nullptr && met.member_bytes.empty());
}

// The number of inputs the walk hands out: only a count is kept.
uint64_t count_inputs(const batch_run& run) {
    uint64_t total = 0;
    walk_inputs(
        run.count, run.inputs, run.options.recursive, run.names.output_folder,
        [&](const walk_entry& entry) {
            total += entry.in_output_folder ? 0 : 1;
            return true;
        },
        [&](const std::string&, const std::string&) {});
    return total;
}

// The first pass: every input's identity, so that no output is written over an input met
// later; and the names that may be twins, whose output bases are one when folded to one
// case (a superset of those the output folder takes for one).
uint64_t gather_inputs(batch_run& run, uint64_t total, uint64_t seed) {
    uint64_t sources = total;
    output_claims bases;
    start_claims(bases, seed, static_cast<size_t>(total));
    name_filter names; // of the outputs, for the records' lines
    start_name_filter(names, 2 * static_cast<size_t>(total));
    const char* extension = output_extension(run.options);
    // The names a container holds more than once, counted as its members pass.
    std::unordered_map<uint64_t, uint32_t> member_names;
    walk_sources(
        run,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder) return true;
            pm_file_status status;
            if (entry.member != nullptr) {
                // A later version of a name is no twin of the earlier: it replaces it.
                if (entry.member->kind == member_kind::file &&
                    ++member_names[member_name_hash(entry.name)] > 1)
                    return true;
            } else if (pm_system_status(entry.name, &status) &&
                       status.kind == pm_file_kind::regular) {
                add_run_input(run.names.identities, status.identity);
            }
            std::string problem;
            std::string base = output_base(run.options, naming_of(entry), &problem);
            if (base.empty()) return true;
            std::string folded = pm_system_fold_case(base);
            if (!claim_output(bases, folded)) claim_output(run.names.twin_candidates, folded);
            add_to_name_filter(names, source_name_key(complete_output_name(base, extension)));
            add_to_name_filter(names, source_name_key(truncated_output_name(base, extension)));
            return true;
        },
        [&](const std::string&, const std::string&) {},
        [&](const walk_entry& entry, const container_walk& walked) {
            sources += walked.members - 1;
            add_run_input(run.names.identities, run.names.container.status.identity);
            for (const auto& [name, count] : member_names)
                if (count > 1) run.names.member_versions[name] = {count, 0};
            member_names.clear();
            std::string sha256;
            uint64_t size;
            if (run.report && checksum_of_file(entry.name, &sha256, &size))
                run.names.container_sums[entry.name] = sha256;
        });
    seal_run_inputs(run.names.identities);
    want_lines_of(run.records, std::move(names));
    return sources;
}

// The twins among the candidates, once the output folder tells how it compares names: the
// images (by magic number) whose outputs are one, and of each such group the name that sorts
// first bytewise. One more walk, only when there are candidates.
void find_twins(batch_run& run) {
    if (run.names.twin_candidates.used == 0) return;
    std::unordered_map<std::string, std::vector<std::pair<std::string, pm_file_identity>>> groups;
    walk_output_bases(run, [&](const walk_entry& entry, const std::string& base) {
        if (!is_claimed(run.names.twin_candidates, pm_system_fold_case(base)) ||
            !is_image_entry(entry))
            return;
        // One file by two spellings (./a and a) is met twice, not a twin.
        pm_file_status status;
        if (entry.member != nullptr)
            status = member_status(run.names.container, *entry.member);
        else if (!pm_system_status(entry.name, &status))
            return;
        std::vector<std::pair<std::string, pm_file_identity>>& files =
            groups[as_compared(run, base)];
        for (const auto& [name, identity] : files)
            if (identity == status.identity) return;
        files.emplace_back(entry.name, status.identity);
    });
    for (auto& [compared, files] : groups)
        if (files.size() > 1)
            run.names.twin_winners.emplace(
                compared, std::min_element(files.begin(), files.end(), [](auto& a, auto& b) {
                              return a.first < b.first;
                          })->first);
}

// Names the earlier input of every clash, in one more walk, and reports them.
void report_clashes(batch_run& run) {
    if (run.names.clashes.empty()) return;
    // claimed base, as the folder compares names -> the first input with it, and its base
    std::map<std::string, std::pair<std::string, std::string>> earlier;
    for (const clash& c : run.names.clashes)
        earlier.emplace(as_compared(run, c.claimed_base), std::pair<std::string, std::string>{});
    walk_output_bases(run, [&](const walk_entry& entry, const std::string& base) {
        // The input whose complete name, or whose truncated name, was claimed.
        auto it = earlier.find(as_compared(run, base));
        if (it == earlier.end()) it = earlier.find(as_compared(run, base + ".truncated"));
        if (it == earlier.end() || !it->second.first.empty() || !is_image_entry(entry)) return;
        it->second = {entry.name, base};
    });
    for (clash& c : run.names.clashes) {
        const auto& [first, first_base] = earlier[as_compared(run, c.claimed_base)];
        // The earlier input is not found again when the tree changed during the run.
        std::string message = "its output '" + c.output + "' is that of an earlier input of " +
                              "this run; not converted";
        if (!first.empty()) {
            // FIG and fig where the folder doesn't tell them apart: said, or it would puzzle.
            bool by_case = first_base != c.claimed_base &&
                           first_base != c.claimed_base + ".truncated" &&
                           first_base + ".truncated" != c.claimed_base;
            message = "its output '" + c.output + "' is also that of " + pm_quoted(first) +
                      ", an earlier input of this run" +
                      (by_case ? " (names that differ only in case are one file there)" : "") +
                      "; not converted";
        }
        report_about(c.subject, message, c.report ? &c.report->messages : nullptr);
        if (c.report) run.lines.due_lines += report_line(*run.report, *c.report);
    }
    pm_set_report_subject("");
}
