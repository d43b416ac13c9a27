#include "batch.h"

#include "../converter/driver.h"
#include "../converter/ileaf_header.h"
#include "../output_files/commit.h"
#include "../output_files/completeness.h"
#include "../output_files/sources.h"
#include "../output_files/target.h"
#include "../portable_map/init.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"
#include "output_claims.h"
#include "output_names.h"
#include "progress.h"
#include "run_inputs.h"
#include "walk.h"

#include <cerrno>
#include <map>
#include <new>
#include <random>

namespace {

// A clash found by the conversion pass, named at the end: the earlier input is found by one
// more walk for all of them, not a walk per clash.
struct clash {
    std::string subject;      // the later input, printable
    std::string output;       // the output they share, printable
    std::string claimed_base; // the earlier input's output base
};

struct batch_run {
    int count;
    char** inputs;
    std::string output_folder;
    std::string output_folder_key; // its absolute path, for inputs inside it
    output_claims claims;
    output_claims swept; // folders cleared of killed runs' temporary files
    run_inputs identities;
    source_record sources;
    commit_group group;
    batch_counts counts;
    progress_line progress;
    std::vector<clash> clashes;
    bool warned_inside = false;   // of an input inside the output folder
    bool durability_lost = false; // a folder could not be synced
};

enum class outcome { converted, already_converted, passed_over, pending, met_before };

const char* output_extension() {
    return pm_png_output ? "png" : "pnm";
}

output_format this_run_format() {
    return pm_png_output     ? output_format::png
           : pm_plain_output ? output_format::plain_pnm
                             : output_format::raw_pnm;
}

std::string output_base(const std::string& input, std::string* problem) {
    return pm_output_destination == pm_destination::flat_folder
               ? flat_output_base(pm_output_target, input, problem)
               : mirror_output_base(pm_output_target, input, problem);
}

// Either magic number is what makes a file in a walked folder an Interleaf image.
bool starts_with_magic(int fd) {
    unsigned char magic[4];
    size_t have = 0;
    while (have < sizeof magic) {
        long got = pm_system_read(fd, magic + have, sizeof magic - have);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    bool big_endian;
    return is_ileaf_magic(magic, &big_endian);
}

// Built by appending, which g++ 12's -Wrestrict doesn't misread.
std::string in_quotes(const std::string& name) {
    return std::string("'").append(pm_printable(name.c_str())).append("'");
}

// Opens an input. A file found in a folder that is no Interleaf image gives nullptr; a named
// FILE that is no regular file (a FIFO, a device) is refused before it is opened, so that
// the run never waits on it.
pm_input_ptr open_input(const walk_entry& entry) {
    if (!entry.found_in_folder) {
        pm_file_status status;
        if (pm_system_status(entry.name, &status) &&
            (status.kind == pm_file_kind::stream || status.kind == pm_file_kind::other))
            pm_error("not a regular file (a FIFO, a device or a socket); not converted: use "
                     "ileaf2pnm " +
                     in_quotes(entry.name) + " > OUTPUT for those");
        return pm_openr(entry.name.c_str());
    }
    int fd = pm_system_open(entry.name.c_str());
    if (fd < 0) pm_error("can't open " + in_quotes(entry.name) + ": " + pm_system_reason(errno));
    // The magic number is looked at in the input's first block, which the conversion reads.
    pm_input_ptr in = pm_open_descriptor(fd, entry.name.c_str());
    const unsigned char* magic;
    bool big_endian;
    if (pm_peek(*in, 4, &magic) < 4 || !is_ileaf_magic(magic, &big_endian)) return nullptr;
    return in;
}

// An output's name below the output folder, as the record of sources keeps it.
std::string below_output_folder(const std::string& name) {
    return name.substr(path_below(pm_output_target, "").size());
}

// Claims the output base; a clash is refused. The complete name of one input and the
// truncated name of another ("x.truncated" from x.truncated.img, "x" ended early) are one
// output too.
void claim_base(batch_run& run, const walk_entry& entry, const std::string& base) {
    static const std::string truncated_mark = ".truncated";
    std::string taken;
    if (base.ends_with(truncated_mark)) {
        std::string shorter = base.substr(0, base.size() - truncated_mark.size());
        if (is_claimed(run.claims, shorter)) taken = shorter;
    }
    if (taken.empty() && is_claimed(run.claims, base + truncated_mark))
        taken = base + truncated_mark;
    if (taken.empty() && !claim_output(run.claims, base)) taken = base;
    if (taken.empty()) return;
    // The name both would write: the one of the two that is a truncated name.
    const std::string& shared = taken == base || base.ends_with(truncated_mark) ? base : taken;
    run.clashes.push_back({pm_printable(entry.name.c_str()),
                           pm_printable(complete_output_name(shared, output_extension()).c_str()),
                           taken});
    throw pm_exit{pm_status_failure, ""}; // reported at the end, with the earlier input
}

// The target of an output name, refused when it is an input of this run or was converted
// from another input in an earlier run.
output_target checked_target(batch_run& run, const std::string& name, const std::string& key,
                             const pm_file_identity& input) {
    output_target target = find_output_target(name);
    if (target.status.kind != pm_file_kind::missing) {
        if (target.status.identity == input)
            pm_error("its output " + in_quotes(name) + " is this input itself; not converted");
        if (is_run_input(run.identities, target.status.identity))
            pm_error("its output " + in_quotes(name) + " is an input of this run; not converted");
        if (recorded_source_of(run.sources, below_output_folder(name), key) ==
            recorded_source::other)
            pm_error("its output " + in_quotes(name) +
                     " was converted from another input of that name by an earlier run; not "
                     "converted");
    }
    return target;
}

void commit_now(batch_run& run);

outcome convert_input(batch_run& run, const walk_entry& entry) {
    if (entry.name == "-")
        pm_error("standard input has no name to name an output after: use -o FILE, or "
                 "standard output");
    pm_input_ptr in = open_input(entry);
    if (!in) return outcome::passed_over;
    pm_file_status input_status;
    if (pm_system_status_of(in->fd, &input_status) &&
        !meet_run_input(run.identities, input_status.identity))
        return outcome::met_before;

    std::string problem;
    std::string base = output_base(entry.name, &problem);
    if (base.empty()) pm_error(problem);
    std::string key = source_key(entry.name);
    // Said once: converting a folder's images into that folder itself is a common wish.
    if (!entry.found_in_folder && !run.warned_inside && key.starts_with(run.output_folder_key)) {
        pm_message("it lies inside the output folder " + in_quotes(pm_output_target) +
                   ", as other inputs may: converted all the same, never over an input");
        run.warned_inside = true;
    }
    std::string name = complete_output_name(base, output_extension());
    output_target target = checked_target(run, name, key, input_status.identity);
    claim_base(run, entry, base);
    // Every folder an output goes to is cleared of killed runs' temporary files, also when
    // all its outputs are there already.
    std::string folder = folder_of(target.path);
    if (claim_output(run.swept, folder)) sweep_abandoned(folder);
    // (An output recorded as another input's was refused by checked_target.)
    if (!pm_force && target.status.kind == pm_file_kind::regular &&
        is_complete_output(target.path, this_run_format()))
        return outcome::already_converted;

    output_file file;
    open_output(file, target, &run.group);
    bool ended_early = false;
    try {
        convert_ileaf(*in, file.out);
    } catch (const pm_exit& stop) {
        if (!stop.ended_early) throw;
        // What was there of an input that ended early stays viewable, under a name that
        // says so.
        ended_early = true;
        pm_report_line(stop.message);
        name = truncated_output_name(base, output_extension());
        target = checked_target(run, name, key, input_status.identity);
    }
    pm_close(*in);
    if (file.temporary.empty()) { // a FIFO or device: written straight, done
        finish_output(file, run.group, target, {});
        if (ended_early) throw pm_exit{pm_status_failure, "", true};
        return outcome::converted;
    }
    finish_output(file, run.group, target,
                  {source_line(below_output_folder(name), key), key,
                   pm_printable(entry.name.c_str()), ended_early,
                   ended_early ? "" : truncated_output_name(base, output_extension())});
    if (group_is_due(run.group)) commit_now(run);
    return outcome::pending;
}

// Gives the group's outputs their names and counts them.
void commit_now(batch_run& run) {
    commit_outputs(run.group, [&](const pending_output& p, const std::string& problem) {
        if (!problem.empty()) {
            pm_set_report_subject(p.about.subject);
            pm_report_line(problem);
            pm_set_report_subject("");
            ++run.counts.refused;
            return;
        }
        if (p.about.ended_early) {
            ++run.counts.ended_early;
            return;
        }
        ++run.counts.converted;
        // The output of this input when it last ended early, now repaired: gone, but only
        // when the record says it is this input's own.
        const std::string& stale = p.about.superseded;
        if (!stale.empty() && recorded_source_of(run.sources, below_output_folder(stale),
                                                 p.about.source) == recorded_source::same)
            pm_system_remove(stale.c_str());
    });
}

void count(batch_run& run, outcome result) {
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

// A file below the output folder: never converted, but an Interleaf image there is said.
void look_at_output_folder_file(batch_run& run, const walk_entry& entry) {
    std::string file_name = entry.name.substr(last_part_start(entry.name));
    if (pm_system_is_temporary_name(file_name) || file_name == source_record_name) return;
    int fd = pm_system_open(entry.name.c_str());
    if (fd < 0) return;
    bool image = starts_with_magic(fd);
    pm_system_close(fd);
    if (!image) return;
    pm_set_report_subject(pm_printable(entry.name.c_str()));
    pm_report_line("an Interleaf image inside the output folder " + in_quotes(pm_output_target) +
                   "; not converted: move it out, or choose another output folder");
    pm_set_report_subject("");
    ++run.counts.refused;
}

void convert_entry(batch_run& run, const walk_entry& entry) {
    if (entry.in_output_folder) {
        look_at_output_folder_file(run, entry);
        return;
    }
    pm_set_report_subject(pm_printable(entry.name.c_str()));
    try {
        count(run, convert_input(run, entry));
    } catch (const pm_exit& stop) {
        if (!stop.message.empty()) pm_report_line(stop.message);
        ++(stop.ended_early ? run.counts.ended_early : run.counts.refused);
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        ++run.counts.refused;
    }
    pm_set_report_subject("");
    tick_progress(run.progress, run.counts);
}

bool progress_wanted() {
    switch (pm_progress) {
    case pm_progress_choice::shown:
        return true;
    case pm_progress_choice::hidden:
        return false;
    case pm_progress_choice::automatic:
        break;
    }
    return pm_system_is_terminal(pm_stderr_fd);
}

// The number of inputs the walk hands out: only a count is kept.
uint64_t count_inputs(const batch_run& run) {
    uint64_t total = 0;
    walk_inputs(
        run.count, run.inputs, pm_recursive, run.output_folder,
        [&](const walk_entry& entry) {
            total += entry.in_output_folder ? 0 : 1;
            return true;
        },
        [&](const std::string&, const std::string&) {});
    return total;
}

// The first pass: every input's identity, so that no output is written over an input met
// later.
void gather_inputs(batch_run& run) {
    walk_inputs(
        run.count, run.inputs, pm_recursive, run.output_folder,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder) return true;
            pm_file_status status;
            if (pm_system_status(entry.name, &status) && status.kind == pm_file_kind::regular)
                add_run_input(run.identities, status.identity);
            return true;
        },
        [&](const std::string&, const std::string&) {});
    seal_run_inputs(run.identities);
}

// Names the earlier input of every clash, in one more walk, and reports them.
void report_clashes(batch_run& run) {
    if (run.clashes.empty()) return;
    std::map<std::string, std::string> earlier; // claimed base -> the first input with it
    for (const clash& c : run.clashes) earlier.emplace(c.claimed_base, "");
    walk_inputs(
        run.count, run.inputs, pm_recursive, run.output_folder,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder || entry.name == "-") return true;
            std::string problem;
            auto it = earlier.find(output_base(entry.name, &problem));
            if (it == earlier.end() || !it->second.empty()) return true;
            if (entry.found_in_folder) {
                int fd = pm_system_open(entry.name.c_str());
                bool image = fd >= 0 && starts_with_magic(fd);
                if (fd >= 0) pm_system_close(fd);
                if (!image) return true;
            }
            it->second = entry.name;
            return true;
        },
        [](const std::string&, const std::string&) {});
    for (const clash& c : run.clashes) {
        const std::string& first = earlier[c.claimed_base];
        pm_set_report_subject(c.subject);
        // The earlier input is not found again when the tree changed during the run.
        if (first.empty())
            pm_report_line("its output '" + c.output +
                           "' is that of an earlier input of this run; not converted");
        else
            pm_report_line("its output '" + c.output + "' is also that of " + in_quotes(first) +
                           ", an earlier input of this run; not converted");
    }
    pm_set_report_subject("");
}

} // namespace

void check_batch_arguments(int count, char** inputs) {
    if (count == 0) {
        pm_usage_problem = "no FILE to convert into the output folder";
        return;
    }
    if (!pm_recursive) return;
    pm_file_status output_status;
    if (!pm_system_status(pm_output_target, &output_status) ||
        output_status.kind != pm_file_kind::folder)
        return;
    for (int i = 0; i < count; ++i) {
        pm_file_status status;
        if (pm_system_status(inputs[i], &status) && status.kind == pm_file_kind::folder &&
            status.identity == output_status.identity)
            pm_usage_problem = "the output folder " + in_quotes(pm_output_target) +
                               " is the input folder " + in_quotes(inputs[i]) +
                               ": choose another output folder";
    }
}

int convert_batch(int count, char** inputs) {
    batch_run run{count, inputs, pm_output_target, "", {}, {}, {}, {}, {}, {}, {}, {},
                  false, false};
    make_folders(pm_output_target);
    run.output_folder_key = path_below(source_key(pm_output_target), "");
    pm_system_catch_interrupts();
    // Counted first, so that the tables are made their size at once: memory then stays what
    // the inputs need, with no table growing (and held twice while it grows).
    uint64_t total = count_inputs(run);
    std::random_device seed;
    start_claims(run.claims, seed(), static_cast<size_t>(total));
    start_claims(run.swept, seed());
    start_run_inputs(run.identities, uint64_t{seed()} << 32 | seed(), static_cast<size_t>(total));
    gather_inputs(run);
    open_source_record(run.sources, pm_output_target);
    run.group.record_fd = run.sources.fd;
    run.group.record_name = run.sources.name;
    pm_file_status record_status;
    if (pm_system_status_of(run.sources.fd, &record_status))
        run.group.record_device = record_status.identity.device;
    bool shown = progress_wanted();
    start_progress(run.progress, shown, shown ? total : 0);
    walk_inputs(
        count, inputs, pm_recursive, run.output_folder,
        [&](const walk_entry& entry) {
            convert_entry(run, entry);
            return true;
        },
        [&](const std::string& folder, const std::string& reason) {
            pm_set_report_subject(pm_printable(folder.c_str()));
            pm_report_line("can't read the folder: " + reason);
            pm_set_report_subject("");
            ++run.counts.unreadable_folders;
        });
    commit_now(run);
    std::string unsynced = sync_renames(run.group);
    if (!unsynced.empty()) {
        pm_report_line(unsynced + "; its new outputs may not survive a power cut");
        run.durability_lost = true;
    }
    report_clashes(run);
    end_progress(run.progress);
    if (!pm_quiet) pm_report_line(summary_text(run.counts));
    return failures(run.counts) > 0 || pm_reports_lost() || run.durability_lost ? pm_status_failure
                                                                                : pm_status_ok;
}
