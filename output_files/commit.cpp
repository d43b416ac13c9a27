#include "commit.h"

#include "../portable_map/report.h"
#include "text_hash.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// When a group is committed. Each commit costs a sync of the file system (7 ms on an AMD
// EPYC's disk, for 256 small files: a third of the time of 3000 small images), so groups
// are large; but a group's files stay open until their rename (the open descriptor guards
// them against other runs' sweeps), so a group holds at most half the descriptors the
// system allows, and waits no longer than a second, so that an interrupted run loses little
// work.
constexpr size_t most_group_files = 256;
constexpr uint64_t group_bytes = uint64_t{64} << 20;
constexpr auto group_age = std::chrono::seconds(1);
// Outputs of this size and more start their writeback when finished (measured on an AMD EPYC,
// 400 pages of 2 to 6 MB: the synced run took 2.6 times the unsynced one without it); small
// ones wait for the group's single sync, which writes them back together.
constexpr uint64_t early_writeback_bytes = uint64_t{1} << 20;

[[noreturn]] void report_write_problem(const std::string& name, int error_number) {
    pm_error(write_problem(name, error_number));
}

// Syncs each folder once; the first problem, or empty.
std::string sync_folders(std::vector<std::pair<std::string, uint64_t>>& folders) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  folders.end());
    std::string problem;
    for (const auto& entry : folders)
        if (!pm_system_sync_folder(entry.first) && problem.empty())
            problem = "can't put the folder '" + pm_printable(entry.first.c_str()) +
                      "' on disk: " + pm_system_reason(errno);
    return problem;
}

} // namespace

namespace {

// Beyond this many folders at once, outputs are named by their paths: each held one is a
// descriptor, and a group's files take half of what the system allows.
constexpr size_t most_held_folders = 64;

held_folder* held_entry(held_folders& held, const std::string& folder) {
    auto& folders = held.folders;
    if (!folders.empty() && folders.back().path == folder) return &folders.back();
    for (size_t i = folders.size(); i-- > 0;) {
        if (folders[i].path != folder) continue;
        std::rotate(folders.begin() + static_cast<std::ptrdiff_t>(i),
                    folders.begin() + static_cast<std::ptrdiff_t>(i) + 1, folders.end());
        return &folders.back();
    }
    // The last one taken is let go once nothing uses it, and so is any other found unused.
    std::erase_if(folders, [](const held_folder& f) {
        if (f.users > 0) return false;
        pm_system_release_folder(f.handle);
        return true;
    });
    if (folders.size() >= most_held_folders) return nullptr;
    int handle = pm_system_hold_folder(folder);
    if (handle < 0) return nullptr;
    folders.push_back({folder, handle, 0});
    return &folders.back();
}

} // namespace

held_folders::~held_folders() {
    for (const held_folder& f : folders) pm_system_release_folder(f.handle);
}

int look_in_folder(held_folders& held, const std::string& folder) {
    held_folder* entry = held_entry(held, folder);
    return entry != nullptr ? entry->handle : -1;
}

int take_folder(held_folders& held, const std::string& folder) {
    held_folder* entry = held_entry(held, folder);
    if (entry == nullptr) return -1;
    ++entry->users;
    return entry->handle;
}

void give_back_folder(held_folders& held, int handle) {
    if (handle < 0) return;
    for (held_folder& f : held.folders)
        if (f.handle == handle && f.users > 0) {
            --f.users;
            return;
        }
}

void make_folders(const std::string& folder, commit_group* group) {
    // Outputs come folder by folder: the folder of the last one is there already.
    static std::string last_made;
    if (folder.empty() || folder == last_made) return;
    std::filesystem::path path = pm_system_path(folder);
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        // Each folder made is an entry in its parent, which must reach the disk too.
        std::vector<std::string> parents;
        for (std::filesystem::path made = path;
             made.has_parent_path() && made.parent_path() != made &&
             !std::filesystem::exists(made, error);
             made = made.parent_path())
            parents.push_back(folder_of(pm_system_name(made)));
        std::filesystem::create_directories(path, error);
        if (error)
            pm_error("can't make the folder '" + pm_printable(folder.c_str()) +
                     "': " + error.message());
        if (group != nullptr)
            group->new_folders.insert(group->new_folders.end(), parents.begin(), parents.end());
    }
    last_made = folder;
}

output_file::~output_file() {
    discard_output(*this);
}

void open_output(output_file& file, const output_target& target, bool plain, commit_group* group,
                 bool own_temporary) {
    discard_output(file);
    file.target = target;
    if (target.status.kind == pm_file_kind::stream) {
        int fd = pm_system_open_stream(target.path);
        if (fd < 0) report_write_problem(target.name, errno);
        if (!plain && pm_system_is_terminal(fd)) {
            pm_system_close(fd);
            refuse_terminal_output(target.name);
        }
        file.out = pm_file_output(fd, target.name);
        return;
    }
    std::string folder = folder_of(target.path);
    make_folders(folder, group);
    std::string temporary;
    // Seeded so that the target's own name can't be foretold from its name alone.
    uint64_t own_number = own_temporary ? hash_text(target.path, 0x6f776e2d6e616d65u) | 1 : 0;
    int held = group != nullptr ? take_folder(group->held, folder) : -1;
    int fd = pm_system_create_temporary(folder, &temporary, &file.device, &file.interrupt_slot,
                                        own_number, held);
    if (fd < 0) {
        int error = errno;
        if (group != nullptr) give_back_folder(group->held, held);
        report_write_problem(target.name, error);
    }
    file.held = held;
    file.temporary = temporary;
    file.out = pm_file_output(fd, target.name);
    file.out.synced = true;
}

void discard_output(output_file& file) {
    if (file.out.fd >= 0) pm_system_close(file.out.fd);
    if (!file.temporary.empty()) pm_system_remove(file.temporary.c_str());
    pm_system_forget_on_interrupt(file.interrupt_slot);
    file.out = pm_output{};
    file.temporary.clear();
    file.interrupt_slot = -1;
    // Its folder's user is not given back: the folder stays held until its group ends.
    file.held = -1;
}

void finish_output(output_file& file, commit_group& group, const output_target& final_target,
                   output_about about) {
    if (file.temporary.empty()) {
        pm_closew(file.out);
        return;
    }
    pm_flush(file.out);
    // A large output starts on its way to the disk now, so that the group's sync doesn't
    // wait for all of it at once while nothing else is done.
    if (file.out.written >= early_writeback_bytes) pm_system_start_writeback(file.out.fd);
    if (group.pending.empty()) group.oldest = std::chrono::steady_clock::now();
    group.bytes += file.out.written;
    // A name that a link led to another folder (that of an input that ended early may) is
    // renamed into by its path.
    int held = file.held;
    if (held >= 0 && final_target.path != file.target.path &&
        folder_part_of(final_target.path) != folder_part_of(file.temporary)) {
        give_back_folder(group.held, held);
        held = -1;
    }
    group.pending.push_back({file.out.fd, file.device, file.interrupt_slot, file.temporary,
                             final_target, std::move(about), "", held});
    file.out = pm_output{};
    file.temporary.clear();
    file.interrupt_slot = -1;
    file.held = -1;
}

bool group_is_due(const commit_group& group) {
    static const size_t group_files =
        std::clamp<size_t>(pm_system_descriptor_room() / 2, 1, most_group_files);
    return group.pending.size() >= group_files || group.bytes >= group_bytes ||
           (!group.pending.empty() && std::chrono::steady_clock::now() - group.oldest >= group_age);
}

void commit_outputs(commit_group& group, const commit_report& done) {
    if (group.pending.empty()) return;
    std::string failure; // for every file of the group: its data may not be on disk
    std::vector<int> fds;
    std::vector<uint64_t> devices;
    if (group.guard.before_sync) group.guard.before_sync(group, &fds, &devices, &failure);
    for (const pending_output& p : group.pending) {
        if (!p.veto.empty()) continue;
        fds.push_back(p.fd);
        devices.push_back(p.device);
        if (p.target.status.kind == pm_file_kind::regular)
            pm_system_copy_permissions(p.fd, p.target.status);
    }
    bool whole_file_systems = false;
    if (failure.empty() &&
        !pm_system_sync_files(fds.data(), devices.data(), fds.size(), &whole_file_systems))
        failure = "can't put the outputs on disk: " + pm_system_reason(errno);
    // A sync of whole file systems also put the renames of the groups before on disk.
    if (whole_file_systems) {
        std::erase_if(group.unsynced_folders, [&](const auto& folder) {
            return std::find(devices.begin(), devices.end(), folder.second) != devices.end();
        });
        if (group.unsynced_folders.empty()) ++group.whole_syncs;
    }

    std::vector<std::pair<std::string, uint64_t>> folders;
    for (const std::string& made : group.new_folders) {
        pm_file_status status;
        folders.emplace_back(made, pm_system_status(made.empty() ? "." : made, &status)
                                       ? status.identity.device
                                       : 0);
    }
    group.new_folders.clear();
    std::vector<bool> renamed(group.pending.size(), false);
    // A folder held open that is no longer where its path leads (renamed or replaced
    // meanwhile) is renamed into by the paths, which are the outputs' names: its renames then
    // fail as they would have without it, rather than give names in a folder elsewhere.
    std::vector<std::pair<int, bool>> at_their_paths;
    auto at_its_path = [&](int held, const std::string& name_there) {
        for (const auto& [handle, there] : at_their_paths)
            if (handle == held) return there;
        std::string folder = folder_of(name_there);
        pm_file_status of_handle, of_path;
        bool there = pm_system_status_of(held, &of_handle) &&
                     pm_system_status(folder.empty() ? "." : folder, &of_path) &&
                     of_path.kind == pm_file_kind::folder && of_path.identity == of_handle.identity;
        at_their_paths.emplace_back(held, there);
        return there;
    };
    for (size_t i = 0; i < group.pending.size(); ++i) {
        pending_output& p = group.pending[i];
        if (!p.veto.empty()) {
            pm_system_close(p.fd);
            done(p, p.veto);
        } else if (failure.empty()) {
            int held = p.held >= 0 && at_its_path(p.held, p.temporary) ? p.held : -1;
            renamed[i] = pm_system_commit(p.fd, p.temporary.c_str(), p.target.path.c_str(), held);
            if (renamed[i]) {
                folders.emplace_back(folder_of(p.target.path), p.device);
                continue;
            }
            done(p, write_problem(p.target.name, errno));
        } else {
            pm_system_close(p.fd);
            done(p, failure);
        }
        pm_system_remove(p.temporary.c_str());
    }
    if (group.guard.after_renames) group.guard.after_renames();
    // Each folder sync is a journal commit of its own: after a sync of whole file systems
    // they wait for the next group's sync, which covers them, or for the end of the run.
    std::string folder_failure;
    if (whole_file_systems)
        group.unsynced_folders.insert(group.unsynced_folders.end(), folders.begin(), folders.end());
    else
        folder_failure = sync_folders(folders);
    for (size_t i = 0; i < group.pending.size(); ++i) {
        pm_system_forget_on_interrupt(group.pending[i].interrupt_slot);
        give_back_folder(group.held, group.pending[i].held);
        if (renamed[i]) done(group.pending[i], folder_failure);
    }
    group.pending.clear();
    group.bytes = 0;
}

std::string sync_renames(commit_group& group) {
    std::vector<std::pair<std::string, uint64_t>> folders;
    folders.swap(group.unsynced_folders);
    return sync_folders(folders);
}

void sweep_abandoned(const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(pm_system_path(folder.empty() ? "." : folder), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string file_name = pm_system_name(it->path().filename());
        if (pm_system_is_temporary_name(file_name))
            pm_system_remove_if_abandoned(pm_system_name(it->path()));
    }
}
