#include "walk.h"

#include "../platform/system.h"
#include "output_names.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

char folded(char c) {
    return pm_system_windows_paths() && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_excluded(const fs::path& folder, const fs::path& excluded) {
    std::error_code ignored;
    return !excluded.empty() && fs::equivalent(folder, excluded, ignored);
}

struct folder_entry {
    std::string name; // the last part
    bool is_folder;   // else a regular file
    bool excluded;    // a folder that is the excluded one
};

// A folder's files and folders in the bytewise order of their names, whatever order the
// system lists them in (it differs between file systems, and between copies of one tree):
// every route through a tree then meets its files in one order.
std::vector<folder_entry> sorted_entries(const std::string& folder, const fs::path& excluded,
                                         std::string* failure) {
    std::vector<pm_folder_entry> listed;
    pm_system_list_folder(folder, &listed, failure);
    std::vector<folder_entry> entries;
    entries.reserve(listed.size());
    for (pm_folder_entry& entry : listed) {
        bool excluded_folder =
            entry.is_folder &&
            is_excluded(pm_system_path(path_below(folder, entry.name)), excluded);
        entries.push_back({std::move(entry.name), entry.is_folder, excluded_folder});
    }
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    return entries;
}

// Depth first, a folder's entries in the order of their names, one folder listed per level.
bool walk_folder(const std::string& top, const fs::path& excluded, const walk_visitor& visit,
                 const walk_problem& problem) {
    struct level {
        std::vector<folder_entry> entries;
        size_t next;
        std::string name;
        bool excluded;
    };
    std::vector<level> levels;
    auto enter = [&](const std::string& name, bool in_excluded) {
        std::string failure;
        std::vector<folder_entry> entries = sorted_entries(name, excluded, &failure);
        // What was listed before a failure is still walked.
        if (!failure.empty() && !in_excluded) problem(name, failure);
        levels.push_back({std::move(entries), 0, name, in_excluded});
    };
    enter(top, is_excluded(pm_system_path(top), excluded));
    while (!levels.empty()) {
        level& current = levels.back();
        if (current.next == current.entries.size()) {
            levels.pop_back();
            continue;
        }
        const folder_entry& entry = current.entries[current.next++];
        std::string name = path_below(current.name, entry.name);
        bool in_excluded = current.excluded || entry.excluded;
        if (entry.is_folder) {
            enter(name, in_excluded);
        } else if (!visit({name, true, in_excluded})) {
            return false;
        }
    }
    return true;
}

// The matches of a pattern in its last part, or false when there are none.
bool expand_wildcard(const std::string& pattern, const walk_visitor& visit, bool* go_on) {
    size_t cut = last_part_start(pattern);
    std::string folder = pattern.substr(0, cut), last = pattern.substr(cut);
    std::error_code error;
    std::vector<std::string> matches;
    fs::directory_iterator it(pm_system_path(folder.empty() ? "." : folder), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = pm_system_name(it->path().filename());
        if (matches_wildcard(last, name)) matches.push_back(std::move(name));
    }
    std::sort(matches.begin(), matches.end());
    for (const std::string& name : matches) {
        if (!visit({folder + name, false})) {
            *go_on = false;
            return true;
        }
    }
    return !matches.empty();
}

bool has_wildcard(const std::string& name) {
    return name.find_first_of("*?", last_part_start(name)) != std::string::npos;
}

} // namespace

bool matches_wildcard(const std::string& pattern, const std::string& name) {
    // Greedy with one back-up point: linear enough for file names, never exponential.
    size_t p = 0, n = 0, star = std::string::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || folded(pattern[p]) == folded(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

void walk_inputs(int count, char* const* inputs, bool recursive, const std::string& excluded,
                 const walk_visitor& visit, const walk_problem& problem) {
    fs::path excluded_path = excluded.empty() ? fs::path() : pm_system_path(excluded);
    for (int i = 0; i < count; ++i) {
        std::string name = inputs[i];
        if (pm_system_expands_wildcards() && has_wildcard(name)) {
            bool go_on = true;
            if (expand_wildcard(name, visit, &go_on)) {
                if (!go_on) return;
                continue;
            }
        }
        std::error_code error;
        if (recursive && name != "-" && fs::is_directory(pm_system_path(name), error)) {
            if (!walk_folder(name, excluded_path, visit, problem)) return;
        } else if (!visit({name, false})) {
            return;
        }
    }
}
