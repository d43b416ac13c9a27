// The record, in each folder that outputs go to, of what each output there was converted
// from, so that a later run knows an output of another input of the same name (a/fig.img
// today, b/fig.img last week) for a clash, not for its own image already converted; and the
// lock that lets one run at a time check and commit names in that folder.
//
// A regular file of our own in the folder (never a link, a FIFO or a device), appended to,
// never rewritten: one line per output given its name, in four fields between tabs: a check
// of the rest of the line (so that a line cut by a full disk or a crash, or glued to the
// next, is never read as another), the output's file name, the input's absolute path (both
// with \, tab and newline escaped as \\, \t, \n; other bytes as they are), and the input's
// identity (device and file number, so that the same file reached by another path is the
// same input).
// Lines of two fields (name and path, no check) are those of earlier versions, whose mirror
// runs kept one record at the top with paths below it. The last line for an output holds.
//
// Lines are appended under the lock, before the outputs are renamed, and synced with them,
// so a name never appears without its line. Reading keeps three 64-bit hashes per line.
#pragma once

#include "../portable_map/system.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* source_record_name = ".ileaf2pnm-sources";

struct source_entry {
    uint64_t output;   // the output's name below the record's folder
    uint64_t input;    // the input's absolute path
    uint64_t identity; // the input's identity, or 0 where the line has none
};

struct source_record {
    std::string folder;        // "" for the current one
    std::string name;          // the record file's path
    int fd = -1;               // open for reading and appending, or -1
    pm_file_identity identity; // of the record file: one folder named two ways is one record
    uint64_t device = 0;
    uint64_t read_to = 0;              // the bytes taken so far: whole lines
    std::vector<source_entry> entries; // sorted by output, the latest line first
    std::vector<source_entry> recent;  // lines taken since, in the order they came
    bool folds_case = false;           // two names differing only in case are one file here
    bool locked = false;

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
// earlier run left cut is ended first. False with errno.
bool append_source_lines(source_record& record, const std::string& lines);

// The input as the record names it: its absolute path, without . and .. parts.
std::string source_key(const std::string& input);

// A name as this folder compares names: folded to lower case where the folder folds case.
std::string name_as_compared(const source_record& record, const std::string& name);

enum class recorded_source { none, same, other };
// What the record says of an output (its name below the record's folder) and an input (its
// key and identity).
recorded_source recorded_source_of(const source_record& record, const std::string& output,
                                   const std::string& input_key, const pm_file_identity& identity);

// The line that records output as converted from the input.
std::string source_line(const source_record& record, const std::string& output,
                        const std::string& input_key, const pm_file_identity& identity);

// The line's fields, when it is a whole line of either form; false for anything else (a cut
// line, two glued together, a bad escape). For tests and for reading.
bool parse_source_line(const std::string& line, std::string* output, std::string* input_key,
                       uint64_t* identity_hash);
