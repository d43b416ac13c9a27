#include "check.h"

#include "../batch/members.h"
#include "../batch/output_names.h"
#include "../batch/output_shapes.h"
#include "../batch/walk.h"
#include "../batch/workers.h"
#include "../converter/ileaf_header.h"
#include "../output_files/completeness.h"
#include "../output_files/content_hash.h"
#include "../output_files/sources.h"
#include "../output_files/target.h"
#include "../platform/system.h"
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/report.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// An output as the last line for it in a record says.
struct recorded_output {
    std::string path; // the record's folder and the line's name
    std::string input_key;
    uint64_t identity_hash = 0;
    source_facts facts;
    bool met = false; // its input was checked
};

// A file read once, whole: its size, the checksums asked for, and its first bytes (an
// input's header, an output's format).
struct file_read {
    bool read = false;
    int error = 0;
    uint64_t size = 0;
    std::string sha256; // hexadecimal digits, when asked for
    std::string fast;   // as a record writes it, when asked for
    std::string head;
};

constexpr size_t header_kept = 8192; // a header with the largest colormap, and more
constexpr size_t format_kept = 2;    // what tells an output's format

// What every read of the audit uses, made once: files are read whole, one at a time. The
// block is never cleared; the checksums' contexts start over for each file.
struct file_reader {
    static constexpr size_t size = 1 << 17;
    std::unique_ptr<unsigned char[]> block{new unsigned char[size]};
    sha256_ptr sha256;
    content_tap fast;
};

// Reads through next (up to a block into it; 0 at the end, -1 with errno on a failure).
file_read read_bytes(file_reader& reader, const std::function<long(unsigned char*, size_t)>& next,
                     bool sha256, bool fast, size_t head_kept) {
    file_read result;
    if (sha256 && !reader.sha256) reader.sha256 = sha256_start();
    if (sha256) sha256_restart(*reader.sha256);
    if (fast) restart_content_tap(reader.fast);
    unsigned char* block = reader.block.get();
    for (;;) {
        long got = next(block, reader.size);
        if (got < 0) {
            result.error = errno;
            return result;
        }
        if (got == 0) break;
        auto size = static_cast<size_t>(got);
        if (sha256) sha256_add(*reader.sha256, block, size);
        if (fast) content_tap_add(&reader.fast, block, size);
        if (result.head.size() < head_kept)
            result.head.append(reinterpret_cast<const char*>(block),
                               std::min(size, head_kept - result.head.size()));
        result.size += size;
    }
    result.read = true;
    if (sha256) result.sha256 = sha256_hex(*reader.sha256);
    if (fast) result.fast = content_tap_text(reader.fast);
    return result;
}

file_read read_file(file_reader& reader, const std::string& name, bool sha256, bool fast,
                    size_t head_kept) {
    int fd = pm_system_open(name.c_str());
    if (fd < 0) {
        file_read result;
        result.error = errno;
        return result;
    }
    file_read result = read_bytes(
        reader, [fd](unsigned char* block, size_t size) { return pm_system_read(fd, block, size); },
        sha256, fast, head_kept);
    pm_system_close(fd);
    return result;
}

// A container's member, read as it comes out of its container.
file_read read_member(file_reader& reader, container_member& member, bool sha256, bool fast,
                      size_t head_kept) {
    pm_input_ptr in = open_member(member);
    return read_bytes(
        reader,
        [&in](unsigned char* block, size_t size) {
            return static_cast<long>(pm_read(*in, block, size));
        },
        sha256, fast, head_kept);
}

ileaf_header_facts header_of(const std::string& head) {
    pm_input_ptr in = pm_open_memory(head.data(), head.size(), "");
    return peek_ileaf_header(*in);
}

// Whether a file read matches a record's checksum, in the checksum's form (sha256: or
// xxh128:).
bool sum_matches(const file_read& file, const std::string& recorded) {
    return recorded.starts_with(sha256_prefix) ? sha256_prefix + file.sha256 == recorded
                                               : file.fast == recorded;
}

// An output of an earlier version's record (no checksums): a whole image of the shape the
// input gives, in the format its first bytes say.
bool whole_of_shape(const std::string& output, const std::string& output_head,
                    const ileaf_header_facts& header) {
    if (output_head.size() < 2) return false;
    output_format format = output_head[0] == '\x89' ? output_format::png
                           : output_head[1] >= '1' && output_head[1] <= '3'
                               ? output_format::plain_pnm
                               : output_format::raw_pnm;
    output_shape shape;
    return output_shape_of(header, format, &shape) && is_complete_output(output, format, &shape);
}

struct audit {
    explicit audit(const folder_options& given) : options(given) {}
    const folder_options& options;
    file_reader reader;
    std::unordered_map<std::string, std::string> folder_keys;  // folder -> its source_key
    std::unordered_map<std::string, recorded_output> recorded; // by the output's key
    std::vector<std::string> outputs_found; // the folder's files that have an output's name
    std::optional<run_report> report;
    container_context container; // with -z, the one being walked
    // The names containers hold more than once: how many times, and how many met so far.
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> member_versions;
    uint64_t ok = 0, failed = 0, not_images = 0;
    std::string said;         // lines for standard output, written as they fill
    std::string report_lines; // the report's, written as they fill
};

void add_report_line(audit& run, const report_entry& entry) {
    run.report_lines += report_line(*run.report, entry);
    if (run.report_lines.size() >= 1 << 16) {
        write_to_report(*run.report, run.report_lines);
        run.report_lines.clear();
    }
}

void say(audit& run, const std::string& line) {
    run.said += line + "\n";
    if (run.said.size() >= 1 << 16) {
        pm_system_write_all(pm_stdout_fd, run.said.data(), run.said.size());
        run.said.clear();
    }
}

// A folder's absolute path, asked once a folder.
const std::string& folder_key(audit& run, const std::string& folder) {
    auto known = run.folder_keys.find(folder);
    if (known == run.folder_keys.end())
        known = run.folder_keys.emplace(folder, source_key(folder.empty() ? "." : folder)).first;
    return known->second;
}

// An output's key: its folder's absolute path and its file name.
std::string key_of(audit& run, const std::string& path) {
    return path_below(folder_key(run, folder_of(path)), path.substr(last_part_start(path)));
}

bool has_output_extension(const std::string& name) {
    for (const char* extension : {".pnm", ".png", ".pbm", ".pgm", ".ppm"})
        if (name.size() > 4 && name.compare(name.size() - 4, 4, extension) == 0) return true;
    return false;
}

// Every record below the output folder (in a flat folder, its own), read whole; and the files
// there that have an output's name.
void read_folder(audit& run, const std::string& folder, bool mirror) {
    std::string top = folder;
    std::string top_key = folder_key(run, folder);
    char* walked[] = {top.data()};
    walk_inputs(
        1, walked, true, "",
        [&](const walk_entry& entry) {
            std::string here = folder_of(entry.name);
            if (!mirror && folder_key(run, here) != top_key) return true;
            std::string file_name = entry.name.substr(last_part_start(entry.name));
            if (pm_system_is_temporary_name(file_name)) return true;
            if (file_name != source_record_name) {
                if (has_output_extension(file_name)) run.outputs_found.push_back(entry.name);
                return true;
            }
            int fd = pm_system_open(entry.name.c_str());
            if (fd < 0) return true;
            // Read a block at a time: a record holds two lines an output, for every output the
            // folder ever had.
            std::string pending;
            char block[65536];
            for (long got; (got = pm_system_read(fd, block, sizeof block)) > 0;) {
                pending.append(block, static_cast<size_t>(got));
                size_t start = 0;
                for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
                     start = end + 1) {
                    recorded_output line;
                    std::string output;
                    if (!parse_source_line(pending.substr(start, end - start), &output,
                                           &line.input_key, &line.identity_hash, &line.facts))
                        continue;
                    line.path = path_below(here, output);
                    run.recorded[key_of(run, line.path)] = std::move(line);
                }
                pending.erase(0, start);
            }
            pm_system_close(fd);
            return true;
        },
        [](const std::string&, const std::string&) {});
}

// The result for one file: said on standard output and, with a report, in its line.
void settle(audit& run, report_entry& entry, const std::string& name,
            const std::vector<std::string>& why) {
    if (why.empty()) {
        ++run.ok;
        if (!run.options.quiet) say(run, pm_printable(name.c_str()) + ": OK");
    } else {
        ++run.failed;
        std::string reasons;
        for (const std::string& reason : why) reasons += (reasons.empty() ? "" : "; ") + reason;
        std::string line = pm_printable(name.c_str()) + ": FAILED (" + reasons + ")";
        say(run, line);
        entry.messages.push_back(line);
    }
    if (!run.report) return;
    entry.outcome = why.empty() ? report_outcome::verified : report_outcome::mismatch;
    add_report_line(run, entry);
}

void add_output_facts(report_entry& entry, const std::string& output, const file_read& read) {
    entry.output = output;
    if (!read.read) return;
    entry.output_size = read.size;
    entry.output_sha256 = read.sha256;
    entry.output_start = read.head.substr(0, 2);
}

// One input's check: planned on the run's thread (which lines name it), its files read on
// any thread, its verdict given on the run's thread again, in the walk's order.
struct input_check {
    walk_entry walked;
    std::string problem, base, key;
    bool there = true; // not a named file that is missing or no regular file
    std::vector<recorded_output*> mine, others;
    bool outputs_gone = false; // every output of its lines is missing
    bool sha256_wanted = false, fast_wanted = false, header_wanted = false;
    file_read input;
    std::vector<file_read> outputs; // one for each of mine
    bool done = false;
    bool input_read = false; // a member's, read in its turn on the run's thread
    std::optional<report_entry::member_facts> member;
};

void plan_check(audit& run, input_check& check) {
    const std::string& name = check.walked.name;
    check.base = output_base(run.options, naming_of(check.walked), &check.problem);
    // A file found in a folder is a regular one (the walk says so); a named one may be a FIFO,
    // which is never opened.
    pm_file_status status;
    bool status_known = !check.walked.found_in_folder;
    container_member* member = check.walked.member;
    if (member != nullptr) {
        if (check.base.empty() && !member->problem.empty()) check.problem = member->problem;
        status = member_status(run.container, *member);
        status_known = true;
        check.member = report_entry::member_facts{run.container.name,
                                                  "",
                                                  name.substr(run.container.name.size() + 1),
                                                  member->size,
                                                  member->modified_ns,
                                                  member->inode};
    }
    if (status_known && !pm_system_status(name, &status)) status.kind = pm_file_kind::missing;
    check.there = !status_known || status.kind == pm_file_kind::regular;
    auto identity_hash = [&]() -> uint64_t {
        if (!status_known) {
            status_known = true;
            if (!pm_system_status(name, &status)) return 0;
        }
        return status.kind == pm_file_kind::regular ? identity_hash_of(status.identity) : 0;
    };
    check.key = member != nullptr ? member_key(run.container, *member) : source_key(name);
    // The records' lines of the names this input's output may have, this input's or not.
    for (const char* extension : {"pnm", "png"}) {
        if (check.base.empty()) break;
        for (const std::string& output : {complete_output_name(check.base, extension),
                                          truncated_output_name(check.base, extension)}) {
            auto found = run.recorded.find(key_of(run, output));
            if (found == run.recorded.end()) continue;
            recorded_output& line = found->second;
            bool same = line.input_key == check.key ||
                        (line.identity_hash != 0 && line.identity_hash == identity_hash());
            (same ? check.mine : check.others).push_back(&line);
            if (same) line.met = true;
        }
    }
    // A repaired input's line for its truncated output stays, the file gone: the complete
    // output stands for it.
    if (check.mine.size() > 1) {
        std::erase_if(check.mine, [](const recorded_output* line) {
            pm_file_status output;
            return !pm_system_status(line->path, &output) || output.kind == pm_file_kind::missing;
        });
        check.outputs_gone = check.mine.empty();
    }
    check.sha256_wanted = run.report.has_value();
    for (recorded_output* line : check.mine) {
        if (line->facts.kind != line_kind::done) continue;
        (line->facts.input_sum.starts_with(sha256_prefix) ? check.sha256_wanted
                                                          : check.fast_wanted) = true;
    }
    // The header is read where the report gives it, where an output's shape is checked, and
    // where no line names this input (an image never converted, or another file).
    check.header_wanted =
        run.report.has_value() || check.mine.empty() ||
        std::any_of(check.mine.begin(), check.mine.end(), [](const recorded_output* line) {
            return line->facts.kind == line_kind::legacy;
        });
}

// Reads the input and its outputs whole, with the checksums their lines hold (and SHA-256
// for a report). On any thread: each has a reader of its own.
void read_check(input_check& check, bool report) {
    thread_local file_reader reader;
    if (check.there && !check.input_read)
        check.input = read_file(reader, check.walked.name, check.sha256_wanted, check.fast_wanted,
                                check.header_wanted ? header_kept : 0);
    for (const recorded_output* line : check.mine) {
        const source_facts& facts = line->facts;
        bool done = facts.kind == line_kind::done;
        bool sha256_sum = facts.output_sum.starts_with(sha256_prefix);
        check.outputs.push_back(
            read_file(reader, line->path, report || (done && sha256_sum), done && !sha256_sum,
                      facts.kind == line_kind::legacy || report ? format_kept : 0));
    }
}

void settle_check(audit& run, input_check& check) {
    const file_read& input = check.input;
    report_entry entry;
    entry.input = check.walked.name;
    entry.member = check.member;
    std::vector<std::string> why;
    if (input.read) {
        entry.input_size = input.size;
        entry.input_sha256 = input.sha256;
        if (check.header_wanted) entry.header = header_of(input.head);
    } else {
        why.push_back("can't read it: " + pm_system_reason(check.there ? input.error : ENOENT));
        if (!check.mine.empty()) entry.differs.push_back("input_missing");
    }
    if (check.outputs_gone) why.push_back("its outputs are missing");
    if (check.mine.empty() && why.empty()) {
        if (!check.others.empty()) {
            const recorded_output& other = *check.others.front();
            why.push_back("its output " + pm_quoted(other.path) +
                          " was converted from another input, " +
                          pm_quoted(pm_printable(other.input_key.c_str())));
            entry.differs.push_back("output_not_ours");
        } else if (!entry.header.magic) {
            ++run.not_images;
            if (!run.options.quiet)
                say(run, pm_printable(check.walked.name.c_str()) +
                             ": not an Interleaf image, no output");
            if (run.report) {
                entry.outcome = report_outcome::not_interleaf;
                add_report_line(run, entry);
            }
            return;
        } else if (!check.problem.empty()) {
            why.push_back("no output: " + check.problem);
            entry.differs.push_back("output_missing");
        } else {
            std::string output = complete_output_name(check.base, output_extension(run.options));
            pm_file_status output_status;
            bool output_there = pm_system_status(output, &output_status) &&
                                output_status.kind != pm_file_kind::missing;
            why.push_back(output_there ? "its output " + pm_quoted(output) +
                                             " is a file no record says this program made"
                                       : "no output: it was never converted");
            entry.differs.push_back(output_there ? "output_not_ours" : "output_missing");
        }
    }
    for (size_t i = 0; i < check.mine.size(); ++i) {
        const recorded_output& line = *check.mine[i];
        const source_facts& facts = line.facts;
        const file_read& output = check.outputs[i];
        std::string output_name = pm_quoted(line.path);
        add_output_facts(entry, line.path, output);
        if (!output.read) {
            why.push_back("its output " + output_name + " is missing");
            entry.differs.push_back("output_missing");
            continue;
        }
        if (facts.kind == line_kind::claim) {
            why.push_back("its output " + output_name +
                          " was never seen complete by the run that wrote it");
            entry.differs.push_back("output_unconfirmed");
            continue;
        }
        if (facts.kind == line_kind::legacy) {
            if (input.read && !whole_of_shape(line.path, output.head, entry.header)) {
                why.push_back("its output " + output_name + " is not a whole image of its shape");
                entry.differs.push_back("output_shape");
            }
            continue;
        }
        if (input.read && input.size != facts.input_size) {
            why.push_back("it changed since its output " + output_name + " was made (size)");
            entry.differs.push_back("input_size");
        } else if (input.read && !sum_matches(input, facts.input_sum)) {
            why.push_back("it changed since its output " + output_name + " was made (checksum)");
            entry.differs.push_back("input_checksum");
        }
        if (output.size != facts.output_size) {
            why.push_back("its output " + output_name + " changed since it was written (size)");
            entry.differs.push_back("output_size");
        } else if (!sum_matches(output, facts.output_sum)) {
            why.push_back("its output " + output_name + " changed since it was written (checksum)");
            entry.differs.push_back("output_checksum");
        }
    }
    settle(run, entry, check.walked.name, why);
}

// Checks handed to a thread together: one hand-over costs more than reading a small file.
constexpr size_t checks_a_batch = 32;

struct check_batch {
    std::vector<std::unique_ptr<input_check>> checks;
    bool handed = false; // to a thread, or read
    bool done = false;
};

// The checks whose files are being read, in the walk's order, and the threads reading them.
struct check_queue {
    std::deque<std::unique_ptr<check_batch>> pending; // the last one filling
    size_t most = 1;
    worker_pool workers;
};

// Gives the verdicts of the batches read by now, oldest first; every one with all.
void settle_checks(audit& run, check_queue& queue, bool all) {
    while (!queue.pending.empty()) {
        check_batch& oldest = *queue.pending.front();
        if (!is_done(queue.workers, &oldest.done)) {
            if (!all && queue.pending.size() < queue.most) return;
            wait_until_done(queue.workers, &oldest.done);
        }
        for (const std::unique_ptr<input_check>& check : oldest.checks) settle_check(run, *check);
        queue.pending.pop_front();
    }
}

// Hands the batch that is filling to a thread (or reads it here, without threads).
void read_batch(audit& run, check_queue& queue) {
    if (queue.pending.empty() || queue.pending.back()->handed) return;
    check_batch& batch = *queue.pending.back();
    batch.handed = true;
    bool report = run.report.has_value();
    auto read_all = [&batch, report] {
        for (const std::unique_ptr<input_check>& check : batch.checks) read_check(*check, report);
    };
    if (queue.workers.threads.empty()) {
        read_all();
        batch.done = true;
    } else {
        hand_over(queue.workers, read_all, &batch.done);
    }
}

void check_input(audit& run, check_queue& queue, const walk_entry& walked) {
    if (walked.member != nullptr) {
        auto versions = run.member_versions.find(member_name_hash(walked.name));
        if (versions != run.member_versions.end() &&
            ++versions->second.second < versions->second.first) {
            if (!run.options.quiet)
                say(run, pm_printable(walked.name.c_str()) +
                             ": replaced by a later member of its name, no output");
            return;
        }
    }
    auto check = std::make_unique<input_check>();
    check->walked = walked;
    plan_check(run, *check);
    // A member's bytes are there only now, in its container's order.
    if (walked.member != nullptr) {
        check->walked.member = nullptr;
        check->input_read = true;
        if (walked.member->kind == member_kind::file)
            check->input = read_member(run.reader, *walked.member, check->sha256_wanted,
                                       check->fast_wanted, check->header_wanted ? header_kept : 0);
        else
            check->input.read = true; // a link: no image
    }
    if (queue.pending.empty() || queue.pending.back()->checks.size() == checks_a_batch)
        queue.pending.push_back(std::make_unique<check_batch>());
    check_batch& filling = *queue.pending.back();
    filling.checks.push_back(std::move(check));
    if (filling.checks.size() < checks_a_batch) return;
    read_batch(run, queue);
    settle_checks(run, queue, false);
}

// Reads what is filling and gives every verdict.
void finish_checks(audit& run, check_queue& queue) {
    read_batch(run, queue);
    settle_checks(run, queue, true);
}

// The records' outputs no input of this check led to: whose input is gone.
void check_orphans(audit& run) {
    std::vector<const recorded_output*> left;
    for (const auto& [key, line] : run.recorded)
        if (!line.met) left.push_back(&line);
    std::sort(left.begin(), left.end(),
              [](const recorded_output* a, const recorded_output* b) { return a->path < b->path; });
    for (const recorded_output* line : left) {
        pm_file_status input, output;
        bool input_there =
            pm_system_status(line->input_key, &input) && input.kind != pm_file_kind::missing;
        bool output_there =
            pm_system_status(line->path, &output) && output.kind != pm_file_kind::missing;
        // Another run's input, not given to this check; or a name a killed run claimed and
        // never wrote.
        if (input_there || (!output_there && line->facts.kind == line_kind::claim)) continue;
        report_entry entry;
        entry.input = line->input_key;
        entry.differs.push_back("input_missing");
        if (output_there && run.report) {
            file_read read = read_file(run.reader, line->path, true, false, format_kept);
            add_output_facts(entry, line->path, read);
        } else {
            entry.output = line->path;
        }
        std::vector<std::string> why{"its input " +
                                     pm_quoted(pm_printable(line->input_key.c_str())) + " is gone"};
        if (!output_there) {
            why.push_back("and it is missing");
            entry.differs.push_back("output_missing");
        }
        settle(run, entry, line->path, why);
    }
}

// Files in the folder with an output's name that no record names.
void check_unrecorded(audit& run) {
    std::sort(run.outputs_found.begin(), run.outputs_found.end());
    for (const std::string& path : run.outputs_found) {
        if (run.recorded.count(key_of(run, path)) != 0) continue;
        report_entry entry;
        entry.input.clear();
        if (run.report) {
            file_read read = read_file(run.reader, path, true, false, format_kept);
            add_output_facts(entry, path, read);
        } else {
            entry.output = path;
        }
        entry.differs.push_back("output_unrecorded");
        settle(run, entry, path, {"no record names it"});
    }
}

} // namespace

int check_outputs(const folder_options& options, int count, char** inputs, uint64_t left_out,
                  const run_facts& facts) {
    audit run{options};
    bool mirror = options.mirror;
    if (!options.report_name.empty()) {
        open_run_report(run.report.emplace(), options.report_name);
        start_report_run(*run.report, facts);
    }
    pm_file_status folder;
    if (!pm_system_status(options.folder, &folder) || folder.kind != pm_file_kind::folder)
        pm_error("can't check the output folder " + pm_quoted(options.folder) + ": " +
                 pm_system_reason(folder.kind == pm_file_kind::missing ? ENOENT : ENOTDIR));
    read_folder(run, options.folder, mirror);
    run.failed += left_out;
    // Files are read on every core the run may use: a check costs what reading costs.
    check_queue queue;
    int jobs = options.jobs;
    if (jobs > 1) {
        start_workers(queue.workers, jobs);
        queue.most = 2 * static_cast<size_t>(jobs);
    }
    if (options.containers) {
        // What tar x leaves of a name held twice is its last member, the one converted.
        std::unordered_map<uint64_t, uint32_t> names;
        walk_sources(
            options, count, inputs, options.folder, run.container,
            [&](const walk_entry& entry) {
                if (entry.member != nullptr && entry.member->kind == member_kind::file)
                    ++names[member_name_hash(entry.name)];
                return true;
            },
            [](const std::string&, const std::string&) {});
        for (const auto& [name, times] : names)
            if (times > 1) run.member_versions[name] = {times, 0};
    }
    walk_sources(
        options, count, inputs, options.folder, run.container,
        [&](const walk_entry& entry) {
            if (entry.in_output_folder || entry.name == "-") return true;
            check_input(run, queue, entry);
            return true;
        },
        [&](const std::string& folder_name, const std::string& reason) {
            finish_checks(run, queue);
            ++run.failed;
            say(run, pm_printable(folder_name.c_str()) +
                         ": FAILED (can't read the folder: " + reason + ")");
        },
        [&](const walk_entry& entry, const container_walk& walked) {
            if (walked.damage.empty()) return;
            finish_checks(run, queue);
            ++run.failed;
            say(run, pm_printable(entry.name.c_str()) +
                         ": FAILED (a damaged container: " + walked.damage + ")");
        });
    finish_checks(run, queue);
    check_orphans(run);
    check_unrecorded(run);
    say(run,
        std::to_string(run.ok + run.failed) + " checked: " + std::to_string(run.ok) + " OK, " +
            std::to_string(run.failed) + " FAILED" +
            (run.not_images > 0 ? "; " + std::to_string(run.not_images) + " not Interleaf images"
                                : ""));
    bool written = pm_system_write_all(pm_stdout_fd, run.said.data(), run.said.size());
    if (!written) pm_report_line("write error: " + pm_system_reason(errno));
    int status = run.failed > 0 || !written ? pm_status_failure : pm_status_ok;
    if (run.report) {
        write_to_report(*run.report, run.report_lines);
        if (!end_report_run(*run.report, status)) status = pm_status_failure;
        close_run_report(*run.report);
    }
    return status;
}
