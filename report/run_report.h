// The run's report (--report FILE): one JSON line for every file the run meets, with the
// checksums of the input and of its output, for archives that record what was done to
// every file. Lines are appended (a rerun adds its own) and put on disk after the outputs
// they describe: a line that says an output is there is never on disk before the output.
#pragma once

#include "../converter/ileaf_header.h"
#include "../platform/system.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "sha256.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What became of a file: the report's outcome field. verified and mismatch are an audit's
// (--check): the file holds what the record says, or not.
enum class report_outcome {
    converted,
    truncated,
    refused,
    not_interleaf,
    already_converted,
    clash,
    verified,
    mismatch,
    replaced, // a container's member that a later one of the same name replaces (tar x's way)
    damaged   // a container read up to its damage
};

struct report_entry {
    std::string input; // the name as the run names it, its bytes as they are
    std::optional<uint64_t> input_size;
    std::string input_sha256; // empty: not known
    ileaf_header_facts header;
    report_outcome outcome = report_outcome::refused;
    std::vector<std::string> differs;  // an audit's: what differs from the record
    std::optional<std::string> output; // the output's name; "-" for standard output
    std::optional<uint64_t> output_size;
    std::string output_sha256;
    std::string output_start;          // the output's first bytes, which tell its format
    std::vector<std::string> messages; // the program's lines about the file, as printed
    // A member of a container (-z): the container as the run names it (the outermost file),
    // its checksum, and the member's path inside it (nested: a#b), size and time.
    struct member_facts {
        std::string container;
        std::string container_sha256;
        std::string path;
        std::optional<uint64_t> size;
        int64_t modified_ns = 0;
        std::optional<uint64_t> inode; // in a disk image, its file system's number for it
    };
    std::optional<member_facts> member;
};

// The time now in UTC, ISO 8601 to the millisecond: 2026-12-16T22:15:03.042Z.
std::string report_time_now();

// What a run's first line says of it: what it was asked, and with what.
struct run_facts {
    std::vector<std::string> command; // the argument list, the program's name first
    // The options that shape the outputs: name and value, the value as JSON.
    std::vector<std::pair<std::string, std::string>> options;
    // A run identity given (--report-run): the lines carry it, and whoever gave it writes the
    // run's first and last lines (a job split into many runs).
    std::string given_run;
};

// Whether text is a run identity as reports hold them: a UUID, 36 lower-case characters.
bool is_run_identity(const std::string& text);

struct run_report {
    int fd = -1;
    bool owned = false;        // opened here (not a descriptor the program was given)
    int reader = -1;           // a regular report read back: is its last line ended?
    uint64_t end = 0;          // where our last lines ended; past it, another run's (or a cut one)
    pm_file_identity identity; // a regular file's; its device for a sync of whole file systems
    std::string path;
    std::string name; // printable, for messages
    bool regular = false;
    bool folder_synced = false;   // the folder that holds a new report, once
    bool lost = false;            // a write failed: said once, and the run can't end with 0
    std::string run;              // the run's identity, on every line
    bool run_lines = true;        // this run writes its first and last lines
    uint64_t event_state[2] = {}; // the events' identities: random, from a seed of the run's
    std::vector<uint64_t> counts; // file lines written, by outcome
};

// The file's line, with its line end and an identity of its own, stamped with the time now.
// Names are UTF-8 where they are; a byte that is not part of valid UTF-8 is written as
// U+FFFD, and the name's exact bytes go along in input_bytes (output_bytes) as base64, so
// that every line is I-JSON and every name comes back byte for byte.
std::string report_line(run_report& report, const report_entry& entry);

// Gives the report its run identity and writes the run's first line (unless facts give the
// run): from then on an interruption ends the report with the run's last line too.
void start_report_run(run_report& report, const run_facts& facts);
// Writes the run's last line, with the counts of the outcomes written and the run's status,
// and puts the report on disk. False when that fails (said once).
bool end_report_run(run_report& report, int status);

// Opens the report for appending, making its folder where missing; "-" is standard output,
// and a name of a descriptor (/dev/stdout, /dev/fd/N) that descriptor. Fatal, naming it,
// when it can't, when that descriptor is closed, and when the file is an image (an output,
// or an input: a report is appended to, and that would damage it).
void open_run_report(run_report& report, const std::string& name);
// Appends whole lines and puts them on disk; a failure is reported once (false).
bool append_to_report(run_report& report, const std::string& lines);
// Appends whole lines, to be put on disk by a sync to come (the outputs' sync, which takes
// the report's descriptor along); a failure is reported once (false).
bool write_to_report(run_report& report, const std::string& lines);
void close_run_report(run_report& report);

// A checksum taken of every byte that passes: an input as it is read, an output as it is
// written; its first bytes kept, which tell an output's format.
struct checksum_tap {
    sha256_ptr sum = sha256_start();
    uint64_t bytes = 0;
    std::string start;
};
// Back to no bytes seen, for the next file.
void restart_tap(checksum_tap& tap);
void tap_input(pm_input& in, checksum_tap& tap);
void tap_output(pm_output& out, checksum_tap& tap);
// Reads what is left of a tapped input past what the conversion took (a file's bytes past
// its raster), so that the checksum is the whole file's. False when a read fails.
// size: the file's size where known (0: not known), which spares a read that finds the end.
bool read_rest_of_input(pm_input& in, uint64_t size = 0);
// The checksums and size of a whole file, read anew (an output already there, an input
// touched since): its SHA-256 (when sha256 is not null) and its record checksum (when fast is
// not null, as content_tap_text gives it); start (when not null) gets its first bytes.
bool checksum_of_file(const std::string& name, std::string* sha256, uint64_t* size,
                      std::string* fast = nullptr, std::string* start = nullptr);
