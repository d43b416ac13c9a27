// The shared state of a run over many inputs, and the stages that work on it, each in a file
// of its own:
//   run_walks.cpp   the run's walks over its inputs: counted, their identities and twins
//                   gathered, each file met in turn, and the clashes named at the end;
//   look.cpp        the first look at an input, on the run's thread: opened, named, its
//                   output checked against what is there, claimed and opened;
//   conversion.cpp  the conversion itself, on a worker (or the run's thread);
//   settling.cpp    in the walk's order again: the output handed to the commit, counted,
//                   its lines said and its report line written once it is on disk.
// batch.cpp starts the run and ends it. Nothing here outlives the run.
#pragma once

#include "../converter/driver.h"
#include "../output_files/commit.h"
#include "../output_files/content_hash.h"
#include "../output_files/target.h"
#include "../portable_map/report.h"
#include "../report/run_report.h"
#include "folder_options.h"
#include "folder_records.h"
#include "members.h"
#include "output_claims.h"
#include "progress.h"
#include "run_inputs.h"
#include "walk.h"
#include "workers.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // A container's member read whole, so that a worker can convert it while the container
    // goes on (members.cpp); empty for a member streamed on the run's thread.
    std::vector<unsigned char> member_bytes;
    size_t member_bytes_given = 0;
};

// How the run's outputs are named, and what no output may be: the look's, and the walks'.
struct run_names {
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
    std::vector<clash> clashes;
    bool warned_inside = false; // of an input inside the output folder
    // With -z: the container being walked, and the names its members have more than once
    // (tar appends new versions): how many times, and how many of them were met so far.
    container_context container;
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> member_versions;
    std::unordered_map<std::string, std::string> container_sums; // with a report: SHA-256
};

// The files met and not yet settled, in the walk's order, and the threads converting them.
struct run_visits {
    std::deque<std::unique_ptr<file_visit>> visits;
    size_t most_visits = 1;
    int image_threads = 1;
    int wanted_workers = 0; // threads to start for the first file worth one; 0: none (more)
    worker_pool workers;
    uint64_t member_bytes = 0; // held by the visits of members read whole
    // Their buffers once settled, used again: fresh pages for every member cost more than
    // the conversion of a small one.
    std::vector<std::vector<unsigned char>> spare_member_buffers;
};

// With --report, the settling's: lines wait until what they tell of is on disk.
struct pending_lines {
    // The finished outputs waiting for their commit (by tag).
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

struct batch_run {
    explicit batch_run(const folder_options& given) : options(given) {}
    const folder_options& options;
    int count = 0;
    char** inputs = nullptr;
    run_names names;
    run_visits pool;
    folder_records records;
    commit_group group;
    batch_counts counts;
    progress_line progress;
    bool durability_lost = false; // a folder could not be synced
    // With --report: the report, the file being settled (or looked at), and the lines waiting.
    std::optional<run_report> report;
    std::unique_ptr<file_report> current;
    std::vector<std::unique_ptr<file_report>> spare_reports; // made once, used again
    pending_lines lines;
};

struct checked_output {
    output_target target;
    bool already_converted = false;
    // The output's checksum and size, where it was read (with a report).
    std::string output_sha256;
    std::string output_start;
    std::optional<uint64_t> output_size;
};

// Shared by the stages (run_state.cpp).

// A name as the output folder compares names: where it folds case, FIG and fig are one.
std::string as_compared(const batch_run& run, const std::string& name);
// A line about a file that is not the one being converted (subject: printable), kept in
// messages (when not null) for the file's report line too.
void report_about(const std::string& subject, const std::string& message,
                  std::vector<std::string>* messages);
// The visit's input: with a report the report holds it, to read it to its end for the
// checksum after a refusal too.
pm_input_ptr& input_of(file_visit& visit, file_report* report);
// Either magic number is what makes a file in a walked folder an Interleaf image.
bool starts_with_magic(int fd);

// The member's bytes, read whole into the visit when a worker can convert it meanwhile (an
// image small enough for the run's budget; the budget's holders settled first where it is
// spent), or else streamed from the container.
pm_input_ptr open_member_input(batch_run& run, file_visit& visit);
// A settled visit's member bytes back to the run, to be used again.
void give_back_member_bytes(batch_run& run, file_visit& visit);
// The run's walk over its sources (members.h), its visits settled before a container goes on.
void walk_sources(batch_run& run, const walk_visitor& visit, const walk_problem& problem,
                  const container_done& done = {});

// The look (look.cpp).

// Opens, names and checks an input and opens its output; returns what became of it, or
// nothing when it is to be converted.
std::optional<outcome> look_at_input(batch_run& run, file_visit& visit);
// A file below the output folder: never converted, but an Interleaf image there is said.
void look_at_output_folder_file(batch_run& run, const walk_entry& entry);
// The target of an output name, decided under the lock of its folder (in: nullptr for no
// resuming).
checked_output check_output(batch_run& run, const std::string& name, const std::string& key,
                            const pm_file_status& input_status, const std::string& input_name,
                            pm_input* in);
// Claims the truncated name of an input that ended early; a clash is refused.
void claim_truncated_base(batch_run& run, const walk_entry& entry, const std::string& base);

// The conversion (conversion.cpp): on a worker, its lines held for its turn.
void convert_visit(file_visit& visit);

// The settling (settling.cpp).

// Settles the files met, oldest first: those converted by now, or (all) every one.
void settle_visits(batch_run& run, bool all);
// Gives the group's outputs their names and counts them.
void commit_now(batch_run& run);
// Appends the lines whose outputs are on disk (all: after syncing the folders renamed into).
void write_due_lines(batch_run& run, bool all);
// At the end, every place's line that is there handed over.
void release_places(batch_run& run);
// A report line due now, after those of the files before it.
void queue_line(batch_run& run, std::string line);

// The walks (run_walks.cpp).

// Meets one entry of the walk: looked at, handed to a worker, the oldest settled.
void convert_entry(batch_run& run, const walk_entry& entry);
// The number of inputs the walk hands out.
uint64_t count_inputs(const batch_run& run);
// Every input's identity, and the names that may be twins; returns the inputs there are, each
// container's members counted in its place.
uint64_t gather_inputs(batch_run& run, uint64_t total, uint64_t seed);
// The twins among the candidates, and of each group the name that sorts first.
void find_twins(batch_run& run);
// Names the earlier input of every clash, and reports them.
void report_clashes(batch_run& run);
