#include "batch.h"

#include "../converter/driver.h"
#include "../converter/ileaf_header.h"
#include "../output_files/commit.h"
#include "../output_files/completeness.h"
#include "../output_files/content_hash.h"
#include "../output_files/target.h"
#include "../portable_map/report.h"
#include "../platform/system.h"
#include "../report/run_report.h"
#include "folder_records.h"
#include "output_claims.h"
#include "output_names.h"
#include "output_shapes.h"
#include "progress.h"
#include "run_inputs.h"
#include "walk.h"
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <unordered_map>

namespace {

enum class outcome { converted, already_converted, passed_over, pending, met_before };

// A clash found by the conversion pass, named at the end: the earlier input is found by one
// more walk for all of them, not a walk per clash.
struct clash {
    std::string subject;      // the later input, printable
    std::string output;       // the output they share, printable
    std::string claimed_base; // the earlier input's output base
    std::optional<report_entry> report;
};

// What the report will say about the file being converted, gathered as the conversion goes.
struct file_report {
    report_entry entry;
    checksum_tap input_tap;
    checksum_tap output_tap;
    pm_input_ptr in;      // kept open until its checksum is taken
    uint64_t size = 0;    // the input's size, where known
    bool summed = false;  // the input's checksum taken
    bool clashed = false; // refused for a clash, said at the end
    bool twin = false;    // refused for a twin that sorts first, said in its turn
    size_t clash = 0;     // which of the run's clashes
};

// A file met by the run, from the first look at it to its report line. Files are looked at
// and named in the walk's order on the run's thread, converted on the workers, several at
// once, and settled (committed, counted, reported, their lines said) in the walk's order
// again: a run's outputs, lines and report are the same however many convert at once.
struct file_visit {
    walk_entry entry;
    std::string subject;                 // printable
    std::unique_ptr<file_report> report; // with --report
    pm_input_ptr opened;                 // without a report (with one, report->in)
    std::optional<outcome> result;       // what the look found, when nothing is to convert
    std::exception_ptr failure;          // of the look, or of the conversion
    bool converting = false;
    pm_file_status input_status;
    std::string base, key, name;
    output_target target;
    output_file file;
    conversion_options conversion; // threads: those compressing a PNG's blocks
    std::vector<pm_held_line> lines;
    bool done = false; // converted (or nothing to convert)
    // Without a report, the record's checksums of the input and the output as they pass.
    content_tap input_sum, output_sum;
};

struct batch_run {
    explicit batch_run(const folder_options& given) : options(given) {}
    const folder_options& options;
    int count = 0;
    char** inputs = nullptr;
    std::string output_folder;
    std::string output_folder_key; // its absolute path, for inputs inside it
    output_claims claims;
    output_claims swept; // folders cleared of killed runs' temporary files
    // Twins (inputs that would have one output): the first walk's candidates, by the hash of
    // their output's base folded to one case; then, as the folder compares names, the name
    // that sorts first, the one converted.
    output_claims twin_candidates;
    std::unordered_map<std::string, std::string> twin_winners;
    run_inputs identities;
    folder_records records;
    commit_group group;
    batch_counts counts;
    progress_line progress;
    std::vector<clash> clashes;
    bool warned_inside = false;   // of an input inside the output folder
    bool durability_lost = false; // a folder could not be synced
    // With --report: the file being converted, the finished outputs waiting for their
    // commit (by tag), and the lines waiting for the outputs they describe to be on disk.
    std::optional<run_report> report;
    std::unique_ptr<file_report> current;
    std::vector<std::unique_ptr<file_report>> spare_reports; // made once, used again
    // The files met and not yet settled, in the walk's order, and the threads converting them.
    std::deque<std::unique_ptr<file_visit>> visits;
    size_t most_visits = 1;
    int image_threads = 1;
    worker_pool workers;
    std::unordered_map<uint64_t, report_entry> waiting;
    uint64_t last_tag = 0;
    // Report lines and the records' "done" lines (folder, line) of outputs renamed, the
    // folders' sync still to come; then those to be written now: what they tell of is on disk.
    std::vector<std::pair<uint64_t, report_entry>> renamed_entries; // by tag
    std::vector<std::pair<std::string, std::string>> renamed_done;  // folder, line
    std::string due_lines;
    // Lines in the walk's order: those of files settled after an output still waiting for
    // its commit wait behind its line, which takes its place when due.
    struct report_place {
        uint64_t tag;
        std::string line; // empty: not due yet
    };
    std::deque<report_place> places;
    size_t placed_bytes = 0;
    std::vector<std::pair<std::string, std::string>> due_done;
    std::vector<report_entry> links; // second names of a file, naming its one output
};

output_format this_run_format(const folder_options& options) {
    return options.conversion.png     ? output_format::png
           : options.conversion.plain ? output_format::plain_pnm
                                      : output_format::raw_pnm;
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

// A line about a file that is not the one being converted (subject: printable), kept in
// messages (when not null) for the file's report line too.
void report_about(const std::string& subject, const std::string& message,
                  std::vector<std::string>* messages) {
    pm_set_report_subject(subject);
    std::vector<std::string>* kept = pm_capture_report_lines(messages);
    pm_report_line(message);
    pm_capture_report_lines(kept);
    pm_set_report_subject("");
}

// Opens an input, tapped for the report's checksum. A file that is no Interleaf image (by
// its magic number) gives nullptr, whether found in a folder or named, as a list names every
// file of a tree; a named FILE that is no regular file (a FIFO, a device) is refused before
// it is opened, so that the run never waits on it.
pm_input_ptr open_input(batch_run& run, const walk_entry& entry, content_tap& sum) {
    file_report* report = run.current.get();
    pm_input_ptr in;
    if (!entry.found_in_folder) {
        pm_file_status status;
        if (pm_system_status(entry.name, &status) &&
            (status.kind == pm_file_kind::stream || status.kind == pm_file_kind::other))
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

// A name as the output folder compares names: where it folds case, FIG and fig are one.
std::string as_compared(const batch_run& run, const std::string& name) {
    return name_as_compared(*run.records.top, name);
}

[[noreturn]] void report_clash(batch_run& run, const walk_entry& entry, const std::string& shared,
                               const std::string& taken) {
    std::string output = complete_output_name(shared, output_extension(run.options));
    run.clashes.push_back(
        {pm_printable(entry.name.c_str()), pm_printable(output.c_str()), taken, std::nullopt});
    if (run.current) {
        run.current->clashed = true;
        run.current->clash = run.clashes.size() - 1;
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
    if (!claim_output(run.claims, as_compared(run, base))) report_clash(run, entry, base, base);
}

// Claims the truncated name of an input that ended early: the complete name of another input
// ("x.truncated" from x.truncated.img) is the same output.
void claim_truncated_base(batch_run& run, const walk_entry& entry, const std::string& base) {
    std::string truncated = base + ".truncated";
    if (!claim_output(run.claims, as_compared(run, truncated)))
        report_clash(run, entry, truncated, truncated);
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

struct checked_output {
    output_target target;
    bool already_converted = false;
    // The output's checksum and size, where it was read (with a report).
    std::string output_sha256;
    std::string output_start;
    std::optional<uint64_t> output_size;
};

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
    if (touched && !holds_as_recorded(input_name, facts.input_size, facts.input_sum))
        return changed_input;
    std::string changed_output =
        "its output " + pm_quoted(name) + " changed since it was written; converted again";
    if (checked.target.status.size != facts.output_size) return changed_output;
    if (!run.report) return "";
    if (!holds_as_recorded(checked.target.path, facts.output_size, facts.output_sum,
                           &checked.output_sha256, &checked.output_start))
        return changed_output;
    checked.output_size = facts.output_size;
    return "";
}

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
    make_folders(folder_of(name), &run.group);
    folder_lock lock(run.records, name);
    checked_output checked;
    checked.target = find_output_target(name);
    const output_target& target = checked.target;
    if (target.status.kind == pm_file_kind::missing || target.status.kind == pm_file_kind::stream)
        return checked;
    if (target.status.identity == input)
        pm_error("its output " + pm_quoted(name) + " is this input itself; not converted");
    if (is_run_input(run.identities, target.status.identity))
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
    bool complete = shape_known && is_complete_output(target.path, this_run_format(run.options), &shape);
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

// A report line due now, after those of the files before it.
void queue_line(batch_run& run, std::string line) {
    if (run.places.empty()) {
        run.due_lines += line;
        return;
    }
    run.placed_bytes += line.size();
    run.places.push_back({0, std::move(line)});
}

// The place of the line of an output waiting for its commit.
void hold_place(batch_run& run, uint64_t tag) {
    run.places.push_back({tag, ""});
}

// At the end, every place's line that is there handed over: a place whose output never
// reached its commit (none should) holds up no line behind it.
void release_places(batch_run& run) {
    for (auto& place : run.places) run.due_lines += place.line;
    run.places.clear();
    run.placed_bytes = 0;
}

// The line of an output now due, in its place; the lines due from the front on handed over.
void fill_place(batch_run& run, uint64_t tag, std::string line) {
    for (auto& place : run.places) {
        if (place.tag != tag || !place.line.empty()) continue;
        run.placed_bytes += line.size();
        place.line = std::move(line);
        break;
    }
    while (!run.places.empty() && !run.places.front().line.empty()) {
        run.placed_bytes -= run.places.front().line.size();
        run.due_lines += run.places.front().line;
        run.places.pop_front();
    }
}

void commit_now(batch_run& run);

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

// The visit's input: with a report the report holds it, to read it to its end for the
// checksum after a refusal too.
pm_input_ptr& input_of(file_visit& visit, file_report* report) {
    return report != nullptr ? report->in : visit.opened;
}

// The first look at an input, on the run's thread: opened, named, checked against what is
// there, its output claimed and opened. Returns what became of it, or nothing when it is to
// be converted.
std::optional<outcome> look_at_input(batch_run& run, file_visit& visit) {
    const walk_entry& entry = visit.entry;
    if (entry.name == "-")
        pm_error("standard input has no name to name an output after: use -o FILE, or "
                 "standard output");
    pm_input_ptr opened = open_input(run, entry, visit.input_sum);
    if (!opened) return outcome::passed_over;
    file_report* report = run.current.get();
    pm_input_ptr& in = input_of(visit, report);
    in = std::move(opened);
    pm_file_status& input_status = visit.input_status;
    bool known = pm_system_status_of(in->fd, &input_status);
    if (report != nullptr && known && input_status.kind == pm_file_kind::regular)
        report->size = input_status.size;

    std::string problem;
    std::string& base = visit.base;
    base = output_base(run.options, entry.name, &problem);
    if (base.empty()) pm_error(problem);
    // The same file met again: in a flat folder it has its output already; in a mirror, a
    // second path (a hard or symbolic link) gets its own output, but the same path met twice
    // (named and found with -r) does not.
    bool flat = !run.options.mirror;
    bool met_before = known && !meet_run_input(run.identities, input_status.identity);
    bool same_path = met_before && is_claimed(run.claims, as_compared(run, base));
    if (met_before && (flat || same_path)) {
        // Another name of a file met before (a link): its one output is that file's, said so
        // that no one looks for one under this name.
        if (!same_path)
            pm_message("the same file as an earlier input of this run (a link); converted once, "
                       "under that input's name");
        const std::string& output = output_of_run_input(run.identities, input_status.identity, "");
        if (report != nullptr && !output.empty()) report->entry.output = output;
        return outcome::met_before;
    }
    if (!run.twin_winners.empty()) {
        auto twin = run.twin_winners.find(as_compared(run, base));
        if (twin != run.twin_winners.end() && twin->second != entry.name)
            report_twin(run, entry, base, twin->second);
    }
    visit.key = source_key(entry.name);
    // Said once: converting a folder's images into that folder itself is a common wish.
    if (!entry.found_in_folder && !run.warned_inside &&
        visit.key.starts_with(run.output_folder_key)) {
        pm_message("it lies inside the output folder " + pm_quoted(run.options.folder) +
                   ", as other inputs may: converted all the same, never over an input");
        run.warned_inside = true;
    }
    visit.name = complete_output_name(base, output_extension(run.options));
    if (known) output_of_run_input(run.identities, input_status.identity, visit.name);
    // An earlier input of this run with the same output is a clash, whatever the record says
    // of it by now: it may have been committed already.
    if (is_claimed(run.claims, as_compared(run, base))) report_clash(run, entry, base, base);
    checked_output checked =
        check_output(run, visit.name, visit.key, input_status, entry.name, in.get());
    visit.target = checked.target;
    claim_base(run, entry, base);
    // Every folder an output goes to is cleared of killed runs' temporary files, also when
    // all its outputs are there already.
    std::string folder = folder_of(visit.target.path);
    if (claim_output(run.swept, folder)) sweep_abandoned(folder);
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

// The conversion itself, on a worker (or the run's thread): its lines held for its turn.
void convert_visit(file_visit& visit) {
    pm_set_report_subject(visit.subject);
    std::vector<pm_held_line>* held = pm_hold_report_lines(&visit.lines);
    try {
        convert_ileaf(*input_of(visit, visit.report.get()), visit.file.out, visit.conversion);
    } catch (...) {
        visit.failure = std::current_exception();
    }
    pm_hold_report_lines(held);
    pm_set_report_subject("");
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
        tag = ++run.last_tag;
        run.waiting.emplace(tag, std::move(report->entry));
    }
    finish_output(file, run.group, target,
                  {visit.key, visit.input_status.identity, visit.subject, ended_early,
                   ended_early ? "" : truncated_output_name(visit.base, output_extension(run.options)), tag,
                   std::move(facts)});
    if (tag != 0) hold_place(run, tag);
    if (group_is_due(run.group)) commit_now(run);
    return outcome::pending;
}

// The records' "done" lines of outputs whose names are on disk.
void write_done_lines(batch_run& run) {
    if (run.due_done.empty()) return;
    // Grouped by folder, in the order they came: one append each.
    std::vector<std::pair<std::string, std::string>> by_folder;
    for (auto& due : run.due_done) {
        auto it = std::find_if(by_folder.begin(), by_folder.end(),
                               [&](const auto& entry) { return entry.first == due.first; });
        if (it == by_folder.end())
            by_folder.emplace_back(due.first, std::move(due.second));
        else
            it->second += due.second;
    }
    run.due_done.clear();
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
    run.due_done.insert(run.due_done.end(), std::make_move_iterator(done.begin()),
                        std::make_move_iterator(done.end()));
    done.clear();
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
            for (auto& renamed : run.renamed_entries)
                renamed.second.messages.push_back(pm_report_text(said));
            run.renamed_done.clear();
        }
        make_due(run, run.renamed_entries, run.renamed_done);
    }
    write_done_lines(run);
    if (!run.report) return;
    if (run.due_lines.empty()) return;
    append_to_report(*run.report, run.due_lines);
    run.due_lines.clear();
}

// Gives the group's outputs their names and counts them.
void commit_now(batch_run& run) {
    // Lines of outputs renamed by earlier commits wait for a sync of their folders: the sync
    // of whole file systems in this commit, or the folders' own (which leaves none unsynced).
    std::vector<std::pair<uint64_t, report_entry>> earlier;
    earlier.swap(run.renamed_entries);
    done_lines earlier_done;
    earlier_done.swap(run.renamed_done);
    uint64_t whole_syncs = run.group.whole_syncs;
    commit_outputs(run.group, [&](const pending_output& p, const std::string& problem) {
        auto waiting = run.waiting.find(p.about.tag);
        report_entry* entry = waiting != run.waiting.end() ? &waiting->second : nullptr;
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
                run.renamed_entries.emplace_back(p.about.tag, std::move(*entry));
            else
                fill_place(run, p.about.tag, report_line(*run.report, *entry));
            run.waiting.erase(waiting);
        }
        if (!problem.empty()) return;
        if (p.about.facts.kind == line_kind::done)
            run.renamed_done.emplace_back(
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
        // Nearly always there is none: the folder's lock is taken only when there is.
        pm_file_status there;
        bool is_link = false;
        if (stale.empty() || !pm_system_status_here(stale, &there, &is_link) ||
            (!is_link && there.kind == pm_file_kind::missing))
            return;
        try {
            folder_lock lock(run.records, stale);
            if (source_of(run.records, stale, p.about.source, p.about.identity) ==
                recorded_source::same)
                pm_system_remove(stale.c_str());
        } catch (const pm_exit&) {
            // The record can't be read now: the stale output stays, which loses nothing.
        }
    });
    trim_folder_records(run.records);
    if (run.group.unsynced_folders.empty() || run.group.whole_syncs != whole_syncs)
        make_due(run, earlier, earlier_done);
    if (run.group.unsynced_folders.empty()) {
        make_due(run, run.renamed_entries, run.renamed_done);
    } else if (!earlier.empty() || !earlier_done.empty()) {
        // Still waiting, before this commit's own.
        earlier.insert(earlier.end(), std::make_move_iterator(run.renamed_entries.begin()),
                       std::make_move_iterator(run.renamed_entries.end()));
        earlier_done.insert(earlier_done.end(), std::make_move_iterator(run.renamed_done.begin()),
                            std::make_move_iterator(run.renamed_done.end()));
        run.renamed_entries = std::move(earlier);
        run.renamed_done = std::move(earlier_done);
    }
    write_done_lines(run);
    // Without a sync to ride along with (the report on standard output), written now.
    if (run.report && !run.report->regular) write_due_lines(run, false);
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
        entry.outcome = report_outcome::not_interleaf;
    else if (stop != nullptr && stop->ended_early)
        entry.outcome = report_outcome::truncated;
    else if (report.clashed || report.twin)
        entry.outcome = report_outcome::clash;
    else
        entry.outcome = report.in && !entry.header.magic ? report_outcome::not_interleaf
                                                         : report_outcome::refused;
    // Nothing was written for it: the messages name the output it would have had.
    if (entry.outcome == report_outcome::refused ||
        entry.outcome == report_outcome::not_interleaf || entry.outcome == report_outcome::clash)
        entry.output.reset();
    if (report.clashed)
        run.clashes[report.clash].report = std::move(entry);
    else if (result == outcome::met_before && entry.output)
        run.links.push_back(std::move(entry)); // once that output is on disk, at the end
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
        count(run, *result);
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
        if (run.placed_bytes >= 1 << 20) commit_now(run);
        if (run.due_lines.size() + run.renamed_entries.size() * 512 + run.placed_bytes >= 1 << 20)
            write_due_lines(run, true);
    }
    pm_set_report_subject("");
    tick_progress(run.progress, run.counts);
}

// Settles the files met, oldest first: those converted by now, or (all) every one.
void settle_visits(batch_run& run, bool all) {
    while (!run.visits.empty()) {
        file_visit& oldest = *run.visits.front();
        if (!is_done(run.workers, &oldest.done)) {
            if (!all && run.visits.size() < run.most_visits) return;
            wait_until_done(run.workers, &oldest.done);
        }
        std::unique_ptr<file_visit> visit = std::move(run.visits.front());
        run.visits.pop_front();
        settle(run, *visit);
    }
}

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

void convert_entry(batch_run& run, const walk_entry& entry) {
    if (entry.in_output_folder) {
        settle_visits(run, true);
        look_at_output_folder_file(run, entry);
        return;
    }
    if (!run.visits.empty() && may_take_a_truncated_name(run.options, entry.name)) settle_visits(run, true);
    auto visit = std::make_unique<file_visit>();
    visit->entry = entry;
    visit->subject = pm_printable(entry.name.c_str());
    visit->conversion = run.options.conversion;
    visit->conversion.threads = run.image_threads;
    pm_set_report_subject(visit->subject);
    if (run.report) {
        // Made once for each file converted at the same time, but for its checksums' contexts.
        if (run.spare_reports.empty()) run.spare_reports.push_back(std::make_unique<file_report>());
        run.current = std::move(run.spare_reports.back());
        run.spare_reports.pop_back();
        file_report& report = *run.current;
        report.entry = report_entry{};
        report.entry.input = entry.name;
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
    run.visits.push_back(std::move(visit));
    if (!met.converting || run.workers.threads.empty()) {
        if (met.converting) convert_visit(met);
        met.done = true;
    } else {
        hand_over(
            run.workers, [&met] { convert_visit(met); }, &met.done);
    }
    settle_visits(run, false);
}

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

// The number of inputs the walk hands out: only a count is kept.
uint64_t count_inputs(const batch_run& run) {
    uint64_t total = 0;
    walk_inputs(
        run.count, run.inputs, run.options.recursive, run.output_folder,
        [&](const walk_entry& entry) {
            total += entry.in_output_folder ? 0 : 1;
            return true;
        },
        [&](const std::string&, const std::string&) {});
    return total;
}

// Whether a file starts with an Interleaf magic number.
bool is_image_file(const std::string& name) {
    int fd = pm_system_open(name.c_str());
    if (fd < 0) return false;
    bool image = starts_with_magic(fd);
    pm_system_close(fd);
    return image;
}

// The first pass: every input's identity, so that no output is written over an input met
// later; and the names that may be twins, whose output bases are one when folded to one
// case (a superset of those the output folder takes for one).
void gather_inputs(batch_run& run, uint64_t total, uint64_t seed) {
    output_claims bases;
    start_claims(bases, seed, static_cast<size_t>(total));
    walk_inputs(
        run.count, run.inputs, run.options.recursive, run.output_folder,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder) return true;
            pm_file_status status;
            if (pm_system_status(entry.name, &status) && status.kind == pm_file_kind::regular)
                add_run_input(run.identities, status.identity);
            std::string problem;
            std::string base = output_base(run.options, entry.name, &problem);
            if (base.empty()) return true;
            std::string folded = pm_system_fold_case(base);
            if (!claim_output(bases, folded)) claim_output(run.twin_candidates, folded);
            return true;
        },
        [&](const std::string&, const std::string&) {});
    seal_run_inputs(run.identities);
}

// One more walk over the run's inputs, each that names an output (not standard input, nor a
// file of the output folder) handed over with its output's base.
void walk_output_bases(
    const batch_run& run,
    const std::function<void(const walk_entry& entry, const std::string& base)>& visit) {
    walk_inputs(
        run.count, run.inputs, run.options.recursive, run.output_folder,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder || entry.name == "-") return true;
            std::string problem;
            std::string base = output_base(run.options, entry.name, &problem);
            if (!base.empty()) visit(entry, base);
            return true;
        },
        [](const std::string&, const std::string&) {});
}

// The twins among the candidates, once the output folder tells how it compares names: the
// images (by magic number) whose outputs are one, and of each such group the name that sorts
// first bytewise. One more walk, only when there are candidates.
void find_twins(batch_run& run) {
    if (run.twin_candidates.used == 0) return;
    std::unordered_map<std::string, std::vector<std::pair<std::string, pm_file_identity>>> groups;
    walk_output_bases(run, [&](const walk_entry& entry, const std::string& base) {
        if (!is_claimed(run.twin_candidates, pm_system_fold_case(base)) ||
            !is_image_file(entry.name))
            return;
        // One file by two spellings (./a and a) is met twice, not a twin.
        pm_file_status status;
        if (!pm_system_status(entry.name, &status)) return;
        std::vector<std::pair<std::string, pm_file_identity>>& files =
            groups[as_compared(run, base)];
        for (const auto& [name, identity] : files)
            if (identity == status.identity) return;
        files.emplace_back(entry.name, status.identity);
    });
    for (auto& [compared, files] : groups)
        if (files.size() > 1)
            run.twin_winners.emplace(
                compared, std::min_element(files.begin(), files.end(), [](auto& a, auto& b) {
                              return a.first < b.first;
                          })->first);
}

// Names the earlier input of every clash, in one more walk, and reports them.
void report_clashes(batch_run& run) {
    if (run.clashes.empty()) return;
    // claimed base, as the folder compares names -> the first input with it, and its base
    std::map<std::string, std::pair<std::string, std::string>> earlier;
    for (const clash& c : run.clashes)
        earlier.emplace(as_compared(run, c.claimed_base), std::pair<std::string, std::string>{});
    walk_output_bases(run, [&](const walk_entry& entry, const std::string& base) {
        // The input whose complete name, or whose truncated name, was claimed.
        auto it = earlier.find(as_compared(run, base));
        if (it == earlier.end()) it = earlier.find(as_compared(run, base + ".truncated"));
        if (it == earlier.end() || !it->second.first.empty() || !is_image_file(entry.name)) return;
        it->second = {entry.name, base};
    });
    for (clash& c : run.clashes) {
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
        if (c.report) run.due_lines += report_line(*run.report, *c.report);
    }
    pm_set_report_subject("");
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
    run.output_folder = options.folder;
    if (!options.report_name.empty()) open_run_report(run.report.emplace(), options.report_name);
    make_folders(options.folder);
    run.output_folder_key = path_below(source_key(options.folder), "");
    pm_system_catch_interrupts();
    // Counted first, so that the tables are made their size at once: memory then stays what
    // the inputs need, with no table growing (and held twice while it grows).
    uint64_t total = count_inputs(run);
    run.counts.refused = left_out;
    std::random_device seed;
    start_claims(run.claims, seed(), static_cast<size_t>(total));
    start_claims(run.swept, seed());
    start_run_inputs(run.identities, uint64_t{seed()} << 32 | seed(), static_cast<size_t>(total));
    uint64_t bases_seed = uint64_t{seed()} << 32 | seed();
    start_claims(run.twin_candidates, bases_seed);
    gather_inputs(run, total, bases_seed);
    // The report is appended to, never an input.
    if (run.report && run.report->regular && is_run_input(run.identities, run.report->identity))
        pm_error("won't write the report " + pm_quoted(options.report_name) +
                 ": it is an input of this run");
    if (run.report) start_report_run(*run.report, facts);
    open_folder_records(run.records, options.folder);
    find_twins(run);
    run.group.guard = folder_records_guard(run.records, options.force);
    if (run.report && run.report->regular) {
        // The lines due by now ride along with the outputs' sync: no sync of their own.
        auto records_sync = run.group.guard.before_sync;
        run.group.guard.before_sync =
            [&run, records_sync](commit_group& group, std::vector<int>* fds,
                                 std::vector<uint64_t>* devices, std::string* failure) {
                if (records_sync) records_sync(group, fds, devices, failure);
                if (run.due_lines.empty() || !write_to_report(*run.report, run.due_lines)) return;
                run.due_lines.clear();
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
        run.image_threads = jobs;
    } else if (jobs > 1) {
        start_workers(run.workers, jobs);
        // Enough met ahead that no worker waits while the oldest is settled.
        run.most_visits = 2 * static_cast<size_t>(jobs);
    }
    walk_inputs(
        count, inputs, options.recursive, run.output_folder,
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
        });
    settle_visits(run, true);
    commit_now(run);
    write_due_lines(run, true);
    release_places(run);
    for (report_entry& link : run.links) {
        pm_file_status there;
        if (!pm_system_status(*link.output, &there) || there.kind == pm_file_kind::missing)
            link.output.reset();
        run.due_lines += report_line(*run.report, link);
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
