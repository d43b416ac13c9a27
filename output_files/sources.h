// The record, in an output folder, of what each output there was converted from, so that a
// later run knows an output of another input of the same name (a/fig.img today, b/fig.img
// last week) for a clash, not for its own image already converted.
//
// A text file in the output folder, appended to, never rewritten: one line per output given
// its name, the output's path below the folder, a tab, the input's absolute path (\, tab and
// newline escaped as \\, \t, \n). The last line for an output holds. Lines are appended
// before the outputs are renamed and synced with them, so a name never appears without its
// line. Reading keeps two 64-bit hashes per line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* source_record_name = ".ileaf2pnm-sources";

struct source_record {
    std::vector<std::pair<uint64_t, uint64_t>> sources; // output hash, input hash; sorted
    int fd = -1;                                        // open for appending, or -1
    std::string name;                                   // the record file's path

    source_record() = default;
    source_record(const source_record&) = delete;
    source_record& operator=(const source_record&) = delete;
    ~source_record();
};

// Reads the folder's record, if any, and opens it for appending (creating it). Fatal when
// it can't be opened.
void open_source_record(source_record& record, const std::string& folder);

// The input as the record names it: its absolute path, without . and .. parts.
std::string source_key(const std::string& input);

enum class recorded_source { none, same, other };
// What the record says of the output (its path below the folder) and the input's key.
recorded_source recorded_source_of(const source_record& record, const std::string& output,
                                   const std::string& input_key);

// The line that records output as converted from input_key.
std::string source_line(const std::string& output, const std::string& input_key);
