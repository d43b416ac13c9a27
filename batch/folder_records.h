// The records of the folders a run writes outputs into (see output_files/sources.h): one per
// folder, opened when the first output of that folder is met, and the guard of the run's
// commits, which locks the folders of a group's names, checks each output again against what
// other runs committed meanwhile, and appends the records.
#pragma once

#include "../output_files/commit.h"
#include "../output_files/sources.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct folder_records {
    std::string top_folder; // the output folder as names below it start
    source_record* top = nullptr;
    // Every record open, once each: a folder named two ways ("out/a", "out/a/") has one
    // record, so that the run never waits for a lock it holds itself.
    std::vector<std::unique_ptr<source_record>> open;
    std::map<std::string, source_record*> by_folder;
    std::string last_folder; // kept open between commits: outputs come folder by folder
    // The names of the outputs the run may ask about: each record keeps those lines alone;
    // with every_line, every line.
    name_filter wanted;
    bool every_line = true;
};

// The run's output names (source_name_key), that the records keep the lines of alone: the
// names an input's output takes, complete or ended early, for each input of the run.
void want_lines_of(folder_records& records, name_filter names);

// Opens the output folder's own record. Fatal, naming it, when it can't be used.
void open_folder_records(folder_records& records, const std::string& output_folder);

// The record of a folder, or of the folder that holds an output name; opened where needed
// (fatal when it can't be used).
source_record& record_of_folder(folder_records& records, const std::string& folder);
source_record& record_of(folder_records& records, const std::string& output_name);

// What the records say of an output name and an input: the record of the name's folder, and
// for a name in a subfolder without a line there, an earlier version's line at the top.
recorded_source source_of(folder_records& records, const std::string& output_name,
                          const std::string& input_key, const pm_file_identity& identity,
                          source_facts* facts = nullptr);

// Holds the lock of an output name's folder while it lives: the record is read again as the
// lock is taken.
struct folder_lock {
    source_record* record;
    // Whether the record was opened now or had lines added since it was last read.
    bool record_changed = true;
    folder_lock(folder_records& records, const std::string& output_name);
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
    ~folder_lock();
};

// The guard for a group's commits (see commit_guard): under the folders' locks, an output
// whose name another run has given meanwhile to another input is refused (unless forced),
// and the others' lines are appended.
commit_guard folder_records_guard(folder_records& records, bool forced);

// Appends lines to a folder's record, under its lock; false (nothing written) when the record
// can't be used or written, which loses only what the lines would have vouched for.
bool append_to_folder_record(folder_records& records, const std::string& folder,
                             const std::string& lines);

// Closes the records no pending output needs, but the top one, the last folder's and those of
// the awaited folders (whose lines are to be appended soon: a record opened again is read
// again whole).
void trim_folder_records(folder_records& records, const std::vector<std::string>& awaited);
