/*
 * Finds, opens and locks the source records of output folders, and closes those no longer needed.
 * Lookups go through by_folder, whose plain pointers lead to records that open owns; several
 * spellings of a folder may share one record. open_folder_records comes before source_of, which
 * falls back on the top record. A commit's guard locks, checks and appends in before_sync, and
 * releases in after_renames.
 */
#include "folder_records.h"

#include "../output_files/target.h"
#include "../portable_map/report.h"
#include "output_names.h"

#include <algorithm>
#include <set>

namespace {

std::string file_name_of(const std::string& path) {
    return path.substr(last_part_start(path));
}

} // namespace

// Comes before the records are opened: each takes its filter as it opens, and one opened earlier
// has none. The records point at this member, so the folder_records must stay where it is in
// memory.
void want_lines_of(folder_records& records, name_filter names) {
    records.wanted = std::move(names);
    records.every_line = false;
}

void open_folder_records(folder_records& records, const std::string& output_folder) {
    records.open.clear();
    records.by_folder.clear();
    // The folder as the names of the outputs in it spell it.
    records.top_folder = folder_of(path_below(output_folder, "x"));
    records.top = &record_of_folder(records, records.top_folder);
}

source_record& record_of(folder_records& records, const std::string& output_name) {
    return record_of_folder(records, folder_of(output_name));
}

// A spelling not met before is opened first and then compared by identity with the open records.
// When "out/a/" turns out to be "out/a", the new record is dropped and the spelling leads to the
// old one.
source_record& record_of_folder(folder_records& records, const std::string& folder) {
    records.last_folder = folder;
    auto known = records.by_folder.find(folder);
    if (known != records.by_folder.end()) return *known->second;
    auto opened = std::make_unique<source_record>();
    if (!records.every_line) opened->wanted = &records.wanted;
    open_source_record(*opened, folder);
    for (const auto& record : records.open)
        if (record->identity == opened->identity)
            return *(records.by_folder[folder] = record.get());
    records.open.push_back(std::move(opened));
    return *(records.by_folder[folder] = records.open.back().get());
}

recorded_source source_of(folder_records& records, const std::string& output_name,
                          const std::string& input_key, const pm_file_identity& identity,
                          source_facts* facts) {
    source_record& record = record_of(records, output_name);
    recorded_source said =
        recorded_source_of(record, file_name_of(output_name), input_key, identity, facts);
    if (said != recorded_source::none || &record == records.top) return said;
    // The top record is asked by the path below the top folder: with the prefix "out/",
    // "out/a/fig.pnm" is looked up as "a/fig.pnm".
    std::string below = output_name.substr(path_below(records.top_folder, "").size());
    return recorded_source_of(*records.top, below, input_key, identity, facts);
}

folder_lock::folder_lock(folder_records& records, const std::string& output_name) {
    // Asked before record_of, which adds the folder to the map. A new spelling of an open folder
    // counts as changed too, which costs only another look.
    bool open_before = records.by_folder.contains(folder_of(output_name));
    record = &record_of(records, output_name);
    uint64_t read_before = record->read_to;
    lock_source_record(*record);
    record_changed = !open_before || record->read_to != read_before;
}

folder_lock::~folder_lock() {
    unlock_source_record(*record);
}

commit_guard folder_records_guard(folder_records& records, bool forced) {
    // Shared by the two callbacks, which outlive this function. They hold records by reference, so
    // it must outlive the guard.
    auto locked = std::make_shared<std::vector<source_record*>>();
    commit_guard guard;
    guard.before_sync = [&records, forced, locked](commit_group& group, std::vector<int>* fds,
                                                   std::vector<uint64_t>* devices,
                                                   std::string* failure) {
        try {
            // Locked in the order of their names, the same in every run: two runs that each
            // commit into several folders never wait for each other in a circle.
            std::set<std::string> folders;
            for (const pending_output& p : group.pending) folders.insert(folder_of(p.target.name));
            for (const std::string& folder : folders) {
                source_record& record = record_of_folder(records, folder);
                lock_source_record(record);
                locked->push_back(&record);
            }
            // Text is gathered by record, so that each gets one append for the group, after every
            // output was checked.
            std::map<source_record*, std::string> lines;
            for (pending_output& p : group.pending) {
                const std::string& name = p.target.name;
                recorded_source said = source_of(records, name, p.about.source, p.about.identity);
                pm_file_status now;
                // Another input's line refuses the output only while a file is there; where it is
                // missing, the name is free for this input. A veto drops that output alone, and
                // the rest of the group goes on.
                if (said == recorded_source::other && !forced &&
                    pm_system_status(p.target.path, &now) && now.kind != pm_file_kind::missing) {
                    p.veto = "its output " + pm_quoted(name) +
                             " was given to another input of that name by another run "
                             "meanwhile; not converted";
                    continue;
                }
                source_record& record = record_of(records, name);
                lines[&record] +=
                    source_line(record, file_name_of(name), p.about.source, p.about.identity);
            }
            for (auto& [record, text] : lines) {
                if (!append_source_lines(*record, text)) {
                    *failure = write_problem(record->name, errno);
                    return;
                }
                // Only records that got lines are handed on; a descriptor and its device have the
                // same index in the two lists.
                fds->push_back(record->fd);
                devices->push_back(record->device);
            }
        } catch (const pm_exit& stop) {
            *failure = stop.message;
        }
    };
    guard.after_renames = [locked]() {
        for (source_record* record : *locked) unlock_source_record(*record);
        locked->clear();
    };
    return guard;
}

bool append_to_folder_record(folder_records& records, const std::string& folder,
                             const std::string& lines) {
    try {
        source_record& record = record_of_folder(records, folder);
        lock_source_record(record);
        bool written = append_source_lines(record, lines);
        unlock_source_record(record);
        return written;
    } catch (const pm_exit&) {
        return false;
    }
}

void trim_folder_records(folder_records& records, const std::vector<std::string>& awaited) {
    // Looked up with count first, since [] alone would add a null entry for a folder that isn't
    // there.
    source_record* last = records.by_folder.count(records.last_folder) != 0
                              ? records.by_folder[records.last_folder]
                              : nullptr;
    std::vector<const source_record*> awaited_records;
    for (const std::string& folder : awaited)
        if (auto it = records.by_folder.find(folder); it != records.by_folder.end())
            awaited_records.push_back(it->second);
    // A locked record must stay, as a guard or a folder_lock still holds a pointer to it and will
    // unlock it.
    auto kept = [&](const source_record* record) {
        return record == records.top || record == last || record->locked ||
               std::find(awaited_records.begin(), awaited_records.end(), record) !=
                   awaited_records.end();
    };
    // The map goes first: kept reads the record behind each pointer, which would dangle had open
    // been trimmed before.
    std::erase_if(records.by_folder, [&](const auto& entry) { return !kept(entry.second); });
    std::erase_if(records.open, [&](const auto& record) { return !kept(record.get()); });
}
