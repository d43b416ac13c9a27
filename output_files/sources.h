// The record, in each folder that outputs go to, of what each output there was converted
// from, so that a later run knows an output of another input of the same name (a/fig.img
// today, b/fig.img last week) for a clash, not for its own image already converted; and the
// lock that lets one run at a time check and commit names in that folder.
//
// A regular file of our own in the folder (never a link, a FIFO or a device), appended to,
// never rewritten. Each line is a check of the rest of the line (so that a line cut by a full
// disk or a crash, or glued to the next, is never read as another), the output's file name,
// the input's absolute path (both with \, tab and newline escaped as \\, \t, \n; other bytes
// as they are), the input's identity (device and file number, so that the same file reached
// by another path is the same input), and what the line vouches for, between tabs:
//   - "claim": the output's name is given to that input. Appended under the lock before the
//     outputs are synced and renamed, and synced with them, so that a name never appears
//     without its line; but the rename may not have happened (a kill, a failed sync).
//   - "done" and, between spaces, the input's size, modification time (nanoseconds) and
//     checksum, and the output's size and checksum: appended once the rename is on disk,
//     so that it never vouches for an output the folder does not hold. Checksums are
//     "sha256:..." when the run made a report, "xxh128:..." otherwise.
// Lines of two fields (name and path, no check: 1.5.0, whose mirror runs kept one record at
// the top with paths below it) and of four (no third field: 1.10.0) name the input only, as
// claims do, though they were written as the outputs' lines. The last line for an output
// holds: an output is vouched for only while its last line is a "done" one.
//
// A line cut short is ended by the next run with a tab and a newline, which no whole line of
// any form holds, so that a cut line is never read as whole. Reading keeps, for each output's
// last line, two 64-bit hashes and where it lies in the file; the rest is read again there
// when needed.
#pragma once

#include "../platform/system.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr const char* source_record_name = ".ileaf2pnm-sources";

struct source_entry {
    uint64_t output; // the output's name below the record's folder
    uint64_t input;  // the input's absolute path
    // The line's offset in the file << 16 | its length (0: not known): its identity and facts
    // are read there when needed; later lines lie further.
    uint64_t where;
};

enum class line_kind { legacy, claim, done };

// What a line says beyond the names: for a "done" line, what the input and the output were.
struct source_facts {
    line_kind kind = line_kind::legacy;
    uint64_t input_size = 0;
    int64_t input_modified_ns = 0;
    std::string input_sum; // "sha256:..." or "xxh128:..."
    uint64_t output_size = 0;
    std::string output_sum;
    uint64_t identity_hash = 0; // the input's identity as the line holds it (0: none)
    // The record's last change when the line was read (0: not known): the line is no later.
    int64_t record_modified_ns = 0;
};

// An input's identity as lines hold it, to compare with source_facts::identity_hash.
uint64_t identity_hash_of(const pm_file_identity& identity);

// The keys of the names a run may ask about, as a Bloom filter: about 10 bits a name, so that
// a run of 30,000 files holds 37 KB for them. A name it holds may be one it was not given (a
// line more is kept, about 1 in 100); one it was given it always holds.
struct name_filter {
    std::vector<uint64_t> bits;
};
// Room for count names.
void start_name_filter(name_filter& filter, size_t count);
void add_to_name_filter(name_filter& filter, uint64_t key);
bool name_filter_holds(const name_filter& filter, uint64_t key);

struct source_record {
    std::string folder;        // "" for the current one
    std::string name;          // the record file's path
    int fd = -1;               // open for reading and appending, or -1
    pm_file_identity identity; // of the record file: one folder named two ways is one record
    uint64_t device = 0;
    uint64_t read_to = 0;              // the bytes taken so far: whole lines
    int64_t modified_ns = 0;           // its last change when last read to its end
    std::vector<source_entry> entries; // sorted by output, the latest line only
    std::vector<source_entry> recent;  // lines taken since, in the order they came
    // Each output's latest line in recent: a search of recent line by line, twice a file, grew
    // with the folder (8,000 files into one folder took 40% more instructions).
    std::unordered_map<uint64_t, size_t> recent_latest;
    bool folds_case = false; // two names differing only in case are one file here
    bool locked = false;
    // Where set, only the lines of outputs whose names (source_name_key) are here, or in
    // asked, are kept: memory by what a run touches, not by every line the record ever had.
    // A name asked about that is in neither has its lines taken then, from the start.
    const name_filter* wanted = nullptr;
    std::vector<uint64_t> asked; // sorted

    source_record() = default;
    source_record(const source_record&) = delete;
    source_record& operator=(const source_record&) = delete;
    ~source_record();
};

// Opens the folder's record (creating it), reads it, and learns whether the folder's names
// fold case. Fatal, naming the record, when it is no regular file of ours or can't be read.
void open_source_record(source_record& record, const std::string& folder);

// Locks the record and takes the lines other runs appended since it was last read; fatal
// when they can't be read. unlock_source_record lets other runs in again.
void lock_source_record(source_record& record);
void unlock_source_record(source_record& record);

// Appends lines (whole lines, each ending in a newline) under the lock; a last line that an
// earlier run left cut is ended first, so that it can't be read as whole. False with errno.
bool append_source_lines(source_record& record, const std::string& lines);

// The input as the record names it: its absolute path, without . and .. parts.
std::string source_key(const std::string& input);

// A name as this folder compares names: folded to lower case where the folder folds case.
std::string name_as_compared(const source_record& record, const std::string& name);

// The key a run wants an output's lines by: its file name (the last part of what a line
// names), folded to one case, hashed.
uint64_t source_name_key(const std::string& output);

enum class recorded_source { none, same, other };
// What the record says of an output (its name below the record's folder) and an input (its
// key and identity). facts (when not null) gets what the last line for the output says
// beyond the names; a line that can't be read again vouches for nothing (a claim).
recorded_source recorded_source_of(source_record& record, const std::string& output,
                                   const std::string& input_key, const pm_file_identity& identity,
                                   source_facts* facts = nullptr);

// The line that gives output's name to the input (a claim).
std::string source_line(const source_record& record, const std::string& output,
                        const std::string& input_key, const pm_file_identity& identity);
// The line that vouches for output, converted from the input, as facts say (kind done).
std::string done_line(const std::string& output, const std::string& input_key,
                      const pm_file_identity& identity, const source_facts& facts);

// The line's fields, when it is a whole line of any form; false for anything else (a cut
// line, two glued together, a bad escape). For tests and for reading.
bool parse_source_line(std::string_view line, std::string* output, std::string* input_key,
                       uint64_t* identity_hash, source_facts* facts = nullptr);
