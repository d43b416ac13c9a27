#include "walk.h"

#include "../portable_map/system.h"
#include "output_names.h"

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

// Depth first, one open folder per level.
bool walk_folder(const std::string& top, const fs::path& excluded, const walk_visitor& visit,
                 const walk_problem& problem) {
    struct level {
        fs::directory_iterator next;
        std::string name;
        bool excluded;
    };
    std::vector<level> levels;
    auto enter = [&](const std::string& name, bool in_excluded) {
        std::error_code error;
        fs::directory_iterator it(pm_system_path(name), error);
        if (error) {
            if (!in_excluded) problem(name, error.message());
            return;
        }
        levels.push_back({std::move(it), name, in_excluded});
    };
    enter(top, is_excluded(pm_system_path(top), excluded));
    while (!levels.empty()) {
        level& current = levels.back();
        if (current.next == fs::directory_iterator()) {
            levels.pop_back();
            continue;
        }
        const fs::directory_entry& entry = *current.next;
        std::string name = path_below(current.name, pm_system_name(entry.path().filename()));
        // The type readdir gave: no system call but for links, which are followed to files
        // only.
        std::error_code error;
        bool is_link = entry.is_symlink(error);
        bool is_folder = !error && !is_link && entry.is_directory(error) && !error;
        bool is_file = !error && !is_folder && entry.is_regular_file(error) && !error;
        bool in_excluded = current.excluded || (is_folder && is_excluded(entry.path(), excluded));
        current.next.increment(error);
        if (error) {
            if (!current.excluded) problem(current.name, error.message());
            levels.pop_back();
        }
        if (is_folder) {
            enter(name, in_excluded);
        } else if (is_file && !visit({name, true, in_excluded})) {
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
    fs::directory_iterator it(pm_system_path(folder.empty() ? "." : folder), error);
    bool any = false;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = pm_system_name(it->path().filename());
        if (!matches_wildcard(last, name)) continue;
        any = true;
        if (!visit({folder + name, false})) {
            *go_on = false;
            return true;
        }
    }
    return any;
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
