#include "run_state.h"

#include "../converter/ileaf_header.h"
#include "../output_files/completeness.h"
#include "../platform/system.h"
#include "output_names.h"
#include "output_shapes.h"
#include <cerrno>

namespace {

output_format this_run_format(const folder_options& options) {
    return options.conversion.png     ? output_format::png
           : options.conversion.plain ? output_format::plain_pnm
                                      : output_format::raw_pnm;
}

// Opens an input, tapped for the report's checksum. A file that is no Interleaf image (by
// its magic number) gives nullptr, whether found in a folder or named, as a list names every
// file of a tree; a named FILE that is no regular file (a FIFO, a device) is refused before
// it is opened, so that the run never waits on it.
pm_input_ptr open_input(batch_run& run, file_visit& visit, bool& known) {
    const walk_entry& entry = visit.entry;
    content_tap& sum = visit.input_sum;
    pm_file_status& status = visit.input_status;
    file_report* report = run.current.get();
    pm_input_ptr in;
    if (entry.member != nullptr) {
        container_member& member = *entry.member;
        if (member.kind == member_kind::link) {
            pm_message("a link inside its container; links there are not followed");
            return nullptr;
        }
        if (!member.problem.empty()) pm_error(member.problem);
        // Of a name the container holds more than once, the last: what tar x leaves.
        auto versions = run.names.member_versions.find(member_name_hash(member.name));
        if (versions != run.names.member_versions.end() &&
            ++versions->second.second < versions->second.first) {
            if (report != nullptr) report->entry.outcome = report_outcome::replaced;
            pm_message("a later member of its container has its name and replaces it, as tar x "
                       "leaves them; that one is converted");
            return nullptr;
        }
        in = open_member_input(run, visit);
        status = member_status(run.names.container, member);
        known = true;
    } else if (!entry.found_in_folder) {
        pm_file_status named;
        if (pm_system_status(entry.name, &named) &&
            (named.kind == pm_file_kind::stream || named.kind == pm_file_kind::other))
            pm_error("not a regular file (a FIFO, a device or a socket); not converted: use "
                     "ileaf2pnm " +
                     pm_quoted(entry.name) + " > OUTPUT for those");
        in = pm_openr(entry.name.c_str());
    } else {
        int fd = pm_system_open(entry.name.c_str());
        if (fd < 0)
            pm_error("can't open " + pm_quoted(entry.name) + ": " + pm_system_reason(errno));
        in = pm_open_descriptor(fd, entry.name.c_str());
    }
    // Its status before its first read: a small file is then read whole at once.
    if (entry.member == nullptr) {
        known = pm_system_status_of(in->fd, &status);
        if (known && status.kind == pm_file_kind::regular) in->file_size = status.size;
    }
    // The magic number is looked at in the input's first block, which the conversion reads.
    // The report's checksum is the record's; without one, the record takes its own.
    if (report != nullptr) {
        tap_input(*in, report->input_tap);
        report->entry.header = peek_ileaf_header(*in);
        if (!report->entry.header.magic) {
            report->in = std::move(in); // read to its end for the checksum
            return nullptr;
        }
        return in;
    }
    tap_content(*in, sum);
    const unsigned char* magic;
    bool big_endian;
    if (pm_peek(*in, 4, &magic) < 4 || !is_ileaf_magic(magic, &big_endian)) return nullptr;
    return in;
}

[[noreturn]] void report_clash(batch_run& run, const walk_entry& entry, const std::string& shared,
                               const std::string& taken) {
    std::string output = complete_output_name(shared, output_extension(run.options));
    run.names.clashes.push_back(
        {pm_printable(entry.name.c_str()), pm_printable(output.c_str()), taken, std::nullopt});
    if (run.current) {
        run.current->clashed = true;
        run.current->clash = run.names.clashes.size() - 1;
        run.current->entry.output = output;
    }
    throw pm_exit{pm_status_failure, ""}; // reported at the end, with the earlier input
}

// An input whose output is also that of a twin whose name sorts first: refused in its turn,
// the same way every run, whatever order the inputs came in.
[[noreturn]] void report_twin(batch_run& run, const walk_entry& entry, const std::string& base,
                              const std::string& first) {
    std::string output = complete_output_name(base, output_extension(run.options));
    std::string problem;
    bool by_case = output_base(run.options, first, &problem) != base;
    // Not in a flat folder from two folders (a/fig.img and b/fig.img), nor where the folder
    // takes FIG.img and fig.img for one name.
    auto whole_name = [&](const std::string& input) {
        return as_compared(run, run.options.mirror ? mirror_output_base("", input, &problem, true)
                                                   : flat_output_base("", input, &problem, true));
    };
    bool kept_apart = !run.options.keep_extension && whole_name(first) != whole_name(entry.name);
    if (run.current) {
        run.current->twin = true;
        run.current->entry.output = output;
    }
    pm_error("its output " + pm_quoted(output) + " is also that of " + pm_quoted(first) +
             ", whose name sorts first" +
             (by_case ? " (names that differ only in case are one file there)" : "") +
             "; not converted" +
             (kept_apart ? " (--keep-extension gives each its own output)" : ""));
}

// Claims the output base; a clash is refused.
void claim_base(batch_run& run, const walk_entry& entry, const std::string& base) {
    if (!claim_output(run.names.claims, as_compared(run, base)))
        report_clash(run, entry, base, base);
}

// The shape an input's output has: its header read from the first bytes, the input left
// where it was; false when the header can't be read (the conversion then says why).
bool expected_shape(const folder_options& options, pm_input& in, output_shape* shape) {
    return output_shape_of(peek_ileaf_header(in), this_run_format(options), shape);
}

std::string shape_text(const output_shape& shape) {
    std::string kind = shape.kind == 0                          ? "PNG"
                       : shape.kind == '1' || shape.kind == '4' ? "PBM"
                       : shape.kind == '2' || shape.kind == '5' ? "PGM"
                                                                : "PPM";
    return std::to_string(shape.width) + " x " + std::to_string(shape.height) + " " + kind;
}

// Whether a file still holds what a record's line says of it: its size, and its checksum in
// the line's form. sha256 (when not null) gets the file's SHA-256 too, taken in the same read.
bool holds_as_recorded(const std::string& path, uint64_t size, const std::string& sum,
                       std::string* sha256 = nullptr, std::string* start = nullptr) {
    bool recorded_sha256 = sum.starts_with(sha256_prefix);
    std::string sha, fast;
    uint64_t read = 0;
    if (!checksum_of_file(path, recorded_sha256 || sha256 != nullptr ? &sha : nullptr, &read,
                          recorded_sha256 ? nullptr : &fast, start))
        return false;
    if (sha256 != nullptr) *sha256 = sha;
    return read == size && (recorded_sha256 ? sha256_prefix + sha : fast) == sum;
}

// Why an input's output, vouched for by the record as facts say, is not this input's image
// as it is now; empty when it is. The input is read when only its time or its file changed
// (touched, or replaced by a copy of itself); the output is read when the run reads outputs
// anyway (a report), and otherwise known by its size.
std::string changed_since(batch_run& run, const source_facts& facts, const std::string& name,
                          const pm_file_status& input_status, const std::string& input_name,
                          checked_output& checked) {
    if (facts.kind != line_kind::done)
        return "its output " + pm_quoted(name) +
               " was never seen complete by the run that wrote it; converted again";
    std::string changed_input =
        "it changed since its output " + pm_quoted(name) + " was made; converted again";
    if (input_status.size != facts.input_size) return changed_input;
    bool touched = input_status.modified_ns != facts.input_modified_ns ||
                   identity_hash_of(input_status.identity) != facts.identity_hash;
    if (touched && is_member_identity(input_status.identity))
        return input_status.modified_ns != facts.input_modified_ns
                   ? changed_input
                   : "its container was replaced since its output " + pm_quoted(name) +
                         " was made; converted again";
    if (touched && !holds_as_recorded(input_name, facts.input_size, facts.input_sum))
        return changed_input;
    std::string changed_output =
        "its output " + pm_quoted(name) + " changed since it was written; converted again";
    if (checked.target.status.size != facts.output_size) return changed_output;
    // Without a report the output is read only where it changed after the record's last line
    // (an edit, a tool's rewrite): a pass over metadata, as for the input. A change that keeps
    // the time (a fault of the disk) is --check's to find.
    if (!run.report) {
        bool touched_since = facts.record_modified_ns != 0 &&
                             checked.target.status.modified_ns > facts.record_modified_ns;
        if (touched_since &&
            !holds_as_recorded(checked.target.path, facts.output_size, facts.output_sum))
            return changed_output;
        return "";
    }
    if (!holds_as_recorded(checked.target.path, facts.output_size, facts.output_sum,
                           &checked.output_sha256, &checked.output_start))
        return changed_output;
    checked.output_size = facts.output_size;
    return "";
}

} // namespace

// The target of an output name, decided under the lock of its folder from what is there now:
// refused when it is an input of this run, or an output another input was converted to (an
// earlier run's, or another run's meanwhile), or a file this program did not make that isn't
// this input's image (unless forced). Already converted when the record vouches for it as
// this input's output and neither has changed since; for an output of an earlier version
// (whose lines vouch for nothing), when it is a complete image of the shape this input gives
// (the input's header is read for that). in: nullptr for no resuming.
checked_output check_output(batch_run& run, const std::string& name, const std::string& key,
                            const pm_file_status& input_status, const std::string& input_name,
                            pm_input* in) {
    const pm_file_identity& input = input_status.identity;
    // The folder holds the record and its lock, so it is made first.
    std::string folder = folder_of(name);
    make_folders(folder, &run.group);
    checked_output checked;
    auto nothing_there = [&] {
        return checked.target.status.kind == pm_file_kind::missing ||
               checked.target.status.kind == pm_file_kind::stream;
    };
    // First looked at without the lock: where nothing is there, as for nearly every output of
    // a first run, no record has anything to say, and what another run commits there
    // meanwhile is found by the commit, under the lock. Two system calls of three a file
    // fewer on a run of tiny images.
    checked.target = find_output_target(name, look_in_folder(run.group.held, folder));
    if (nothing_there()) return checked;
    folder_lock lock(run.records, name);
    // Another run's commit meanwhile adds its lines before it renames: where the record has
    // none since, the first look still holds.
    if (lock.record_changed)
        checked.target = find_output_target(name, look_in_folder(run.group.held, folder));
    if (nothing_there()) return checked;
    const output_target& target = checked.target;
    if (target.status.identity == input)
        pm_error("its output " + pm_quoted(name) + " is this input itself; not converted");
    if (is_run_input(run.names.identities, target.status.identity))
        pm_error("its output " + pm_quoted(name) + " is an input of this run; not converted");
    if (run.options.force) return checked;
    source_facts facts;
    recorded_source said = source_of(run.records, name, key, input, &facts);
    if (said == recorded_source::other)
        pm_error("its output " + pm_quoted(name) +
                 " was converted from another input of that name by an earlier run; not "
                 "converted (--force converts this one over it)");
    if (said == recorded_source::same && facts.kind != line_kind::legacy) {
        if (in == nullptr) return checked;
        std::string why = changed_since(run, facts, name, input_status, input_name, checked);
        if (why.empty())
            checked.already_converted = true;
        else
            pm_message(why);
        return checked;
    }
    output_shape shape;
    bool shape_known = in != nullptr && expected_shape(run.options, *in, &shape);
    bool complete =
        shape_known && is_complete_output(target.path, this_run_format(run.options), &shape);
    if (complete) {
        checked.already_converted = true;
        return checked;
    }
    if (said == recorded_source::none)
        pm_error("its output " + pm_quoted(name) + " is a file this program did not make" +
                 (shape_known ? ", not a whole " + shape_text(shape) + " image" : "") +
                 "; not replaced (--force replaces it)");
    return checked;
}

// Claims the truncated name of an input that ended early: the complete name of another input
// ("x.truncated" from x.truncated.img) is the same output.
void claim_truncated_base(batch_run& run, const walk_entry& entry, const std::string& base) {
    std::string truncated = base + ".truncated";
    if (!claim_output(run.names.claims, as_compared(run, truncated)))
        report_clash(run, entry, truncated, truncated);
}

// The first look at an input, on the run's thread: opened, named, checked against what is
// there, its output claimed and opened. Returns what became of it, or nothing when it is to
// be converted.
std::optional<outcome> look_at_input(batch_run& run, file_visit& visit) {
    const walk_entry& entry = visit.entry;
    if (entry.name == "-")
        pm_error("standard input has no name to name an output after: use -o FILE, or "
                 "standard output");
    pm_file_status& input_status = visit.input_status;
    bool known = false;
    pm_input_ptr opened = open_input(run, visit, known);
    if (!opened) return outcome::passed_over;
    file_report* report = run.current.get();
    pm_input_ptr& in = input_of(visit, report);
    in = std::move(opened);
    if (report != nullptr && known && input_status.kind == pm_file_kind::regular)
        report->size = input_status.size;

    std::string problem;
    std::string& base = visit.base;
    base = output_base(run.options, naming_of(entry), &problem);
    if (base.empty()) pm_error(problem);
    // The same file met again: in a flat folder it has its output already; in a mirror, a
    // second path (a hard or symbolic link) gets its own output, but the same path met twice
    // (named and found with -r) does not.
    bool flat = !run.options.mirror;
    bool met_before = known && !meet_run_input(run.names.identities, input_status.identity);
    bool same_path = met_before && is_claimed(run.names.claims, as_compared(run, base));
    if (met_before && (flat || same_path)) {
        // Another name of a file met before (a link): its one output is that file's, said so
        // that no one looks for one under this name.
        if (!same_path)
            pm_message("the same file as an earlier input of this run (a link); converted once, "
                       "under that input's name");
        const std::string& output =
            output_of_run_input(run.names.identities, input_status.identity, "");
        if (report != nullptr && !output.empty()) report->entry.output = output;
        return outcome::met_before;
    }
    if (!run.names.twin_winners.empty()) {
        auto twin = run.names.twin_winners.find(as_compared(run, base));
        if (twin != run.names.twin_winners.end() && twin->second != entry.name)
            report_twin(run, entry, base, twin->second);
    }
    visit.key = entry.member != nullptr ? member_key(run.names.container, *entry.member)
                                        : source_key(entry.name);
    // Said once: converting a folder's images into that folder itself is a common wish.
    if (!entry.found_in_folder && !run.names.warned_inside &&
        visit.key.starts_with(run.names.output_folder_key)) {
        pm_message("it lies inside the output folder " + pm_quoted(run.options.folder) +
                   ", as other inputs may: converted all the same, never over an input");
        run.names.warned_inside = true;
    }
    visit.name = complete_output_name(base, output_extension(run.options));
    if (known) output_of_run_input(run.names.identities, input_status.identity, visit.name);
    // An earlier input of this run with the same output is a clash, whatever the record says
    // of it by now: it may have been committed already.
    if (is_claimed(run.names.claims, as_compared(run, base))) report_clash(run, entry, base, base);
    checked_output checked =
        check_output(run, visit.name, visit.key, input_status, entry.name, in.get());
    visit.target = checked.target;
    claim_base(run, entry, base);
    // Every folder an output goes to is cleared of killed runs' temporary files, also when
    // all its outputs are there already.
    std::string folder = folder_of(visit.target.path);
    if (claim_output(run.names.swept, folder)) sweep_abandoned(folder);
    if (checked.already_converted) {
        if (report != nullptr) {
            report->entry.output = visit.name;
            uint64_t size;
            if (checked.output_size) {
                report->entry.output_sha256 = checked.output_sha256;
                report->entry.output_start = checked.output_start;
                report->entry.output_size = checked.output_size;
            } else if (checksum_of_file(visit.target.path, &report->entry.output_sha256, &size,
                                        nullptr, &report->entry.output_start)) {
                report->entry.output_size = size;
            }
        }
        return outcome::already_converted;
    }
    open_output(visit.file, visit.target, run.options.conversion.plain, &run.group);
    if (report != nullptr)
        tap_output(visit.file.out, report->output_tap);
    else
        tap_content(visit.file.out, visit.output_sum);
    return std::nullopt;
}

// A file below the output folder: never converted, but an Interleaf image there is said.
void look_at_output_folder_file(batch_run& run, const walk_entry& entry) {
    std::string file_name = entry.name.substr(last_part_start(entry.name));
    if (pm_system_is_temporary_name(file_name) || file_name == source_record_name) return;
    if (!is_image_entry(entry)) return;
    report_entry report;
    report.input = entry.name;
    report_about(pm_printable(entry.name.c_str()),
                 "an Interleaf image inside the output folder " + pm_quoted(run.options.folder) +
                     "; not converted: move it out, or choose another output folder",
                 run.report ? &report.messages : nullptr);
    ++run.counts.refused;
    if (run.report) {
        uint64_t size;
        if (checksum_of_file(entry.name, &report.input_sha256, &size)) report.input_size = size;
        queue_line(run, report_line(*run.report, report));
    }
}
