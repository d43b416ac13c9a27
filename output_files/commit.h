// Writing outputs so that nothing appears under a final name before it is complete and on
// disk, after a kill or a power cut too. An output is written under a short temporary name
// in its final folder; finished outputs wait in a group, and the group is committed in the
// order crash-safe replacement needs: the data of every file on disk (one sync call for
// the group where the system allows), then the renames, then the folders that hold the new
// names. A FIFO or device is written straight into: atomicity means nothing there.
#pragma once

#include "../portable_map/output.h"
#include "sources.h"
#include "target.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The folders that outputs are being written into, held open (pm_system_hold_folder) so that
// each output's look, temporary file and rename name it by its last part: the system walks
// the folder's path once rather than four times a file (the rename names it twice). The
// same calls for 3,000 tiny files in a loop, in folders seven levels deep: 38 ms against 44
// (AMD EPYC, a tmpfs). Each is held while an output in it is open or waits for its commit
// (its users), and the last one taken while it has none.
struct held_folder {
    std::string path;
    int handle;
    size_t users;
};
struct held_folders {
    std::vector<held_folder> folders; // the last one taken at the back
    held_folders() = default;
    held_folders(const held_folders&) = delete;
    held_folders& operator=(const held_folders&) = delete;
    held_folders(held_folders&& other) noexcept : folders(std::move(other.folders)) {
        other.folders.clear();
    }
    held_folders& operator=(held_folders&&) = delete;
    ~held_folders();
};
// The handle for a look at a name in folder, or -1 (by its path): valid until the next call
// here from the same group.
int look_in_folder(held_folders& held, const std::string& folder);
// The same, counted as a user until give_back_folder.
int take_folder(held_folders& held, const std::string& folder);
void give_back_folder(held_folders& held, int handle);

// One output being written.
struct output_file {
    output_target target;
    std::string temporary; // empty: written straight into the target, or nothing open
    uint64_t device = 0;   // the temporary file's file system
    int interrupt_slot = -1;
    int held = -1; // its folder's handle, one user of it (taken from its group), or -1
    pm_output out;

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    output_file(output_file&&) = default;
    output_file& operator=(output_file&&) = default;
    ~output_file(); // discards what was not finished
};

// What a finished output is, for the record and for the run that counts it.
struct output_about {
    std::string source;        // the input's key in the record
    pm_file_identity identity; // the input's identity, for the record
    std::string subject;       // what messages about it are about (the input), printable
    bool ended_early = false;
    // An older output this one makes stale (the truncated name of an input now whole), to be
    // removed by whoever counts the output once it has its name; or empty.
    std::string superseded;
    uint64_t tag = 0; // the run's own number for it (its report line)
    // What the record's "done" line will vouch for once the output's name is on disk (kind
    // done), or nothing to vouch for (kind legacy).
    source_facts facts;
};

// A finished output waiting for its name.
struct pending_output {
    int fd;
    uint64_t device;
    int interrupt_slot;
    std::string temporary;
    output_target target; // where it goes
    output_about about;
    std::string veto; // set by the group's check before the sync: not renamed, for this reason
    int held = -1;    // the temporary file's folder's handle, one user of it, or -1
};

struct commit_group;
// What a run into folders does around a commit: before the sync, it locks the folders of the
// group's names, checks every pending output against what other runs committed meanwhile
// (a veto refuses one), appends the records and names them to be synced with the outputs,
// or sets *failure; after the renames it lets the other runs in again.
struct commit_guard {
    std::function<void(commit_group& group, std::vector<int>* sync_fds,
                       std::vector<uint64_t>* sync_devices, std::string* failure)>
        before_sync;
    std::function<void()> after_renames;
};

struct commit_group {
    std::vector<pending_output> pending;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point oldest;
    commit_guard guard;                   // empty for a single output
    std::vector<std::string> new_folders; // made since the last commit
    // Renamed into, their sync still to come: each with its file system's device, as a sync
    // of whole file systems covers the folders of those it synced only.
    std::vector<std::pair<std::string, uint64_t>> unsynced_folders;
    uint64_t whole_syncs = 0; // syncs of whole file systems so far that covered the renames
                              // of every group before them
    held_folders held;        // the folders of its outputs, and of those being written
};

// Makes a folder and those above it where missing; fatal when it can't. The folders it made
// go into the group (if any) to be synced with the next commit.
void make_folders(const std::string& folder, commit_group* group = nullptr);

// Opens an output: a new temporary file in the target's folder (made where missing), or the
// FIFO or device itself. Fatal, naming the output, when it can't. own_temporary: the first
// temporary name is the target's own (see pm_system_create_temporary), so that a rerun for
// the same target removes what a killed run left. plain: the image is text (--plain), which a
// terminal may take; raw image bytes are refused there.
void open_output(output_file& file, const output_target& target, bool plain,
                 commit_group* group = nullptr, bool own_temporary = false);

// Closes and removes what open_output made; never fails.
void discard_output(output_file& file);

// Flushes the output and, for a temporary file, hands it to the group to be given the name
// of final_target at the next commit. Fatal, naming the output, when a write fails.
void finish_output(output_file& file, commit_group& group, const output_target& final_target,
                   output_about about);

// True when the group should be committed now: enough files, bytes or time waiting, or no
// room left to remove them on an interruption.
bool group_is_due(const commit_group& group);

// Commits the group: its guard's check and records, sync, renames, folder syncs. Each pending
// output is then handed to done with an empty problem once it has its final name, or with the
// reason it failed (it is then removed). Where the sync covered whole file systems (Linux's
// syncfs), the folders are synced by the next group's sync or by sync_renames.
using commit_report = std::function<void(const pending_output&, const std::string& problem)>;
void commit_outputs(commit_group& group, const commit_report& done);

// Syncs the folders of the renames no sync has covered yet; before the run ends. The first
// problem, or empty.
std::string sync_renames(commit_group& group);

// Removes the temporary files of killed runs from a folder; a live run's are left alone.
void sweep_abandoned(const std::string& folder);
