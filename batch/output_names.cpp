/*
 * Builds output paths from input paths by working on strings alone. An input is cut into parts;
 * the flat form takes the last part, the mirror form joins them all again with "/", and both put
 * the result under the folder through path_below. A refusal sets *problem and returns an empty
 * string, while success leaves *problem untouched.
 */
#include "output_names.h"

#include "../platform/system.h"

#include <string_view>
#include <vector>

namespace {

// The parts of a path, as views of it; empty parts and "." dropped. A Windows drive "C:"
// becomes the part "C", so that an absolute path finds a place under the output folder like
// any other.
std::vector<std::string_view> path_parts(const std::string& path) {
    // The views point into the caller's string and hold only while it lives unchanged.
    std::vector<std::string_view> parts;
    size_t start = 0;
    // "a//b/" gives "a", "", "b" and "", of which "a" and "b" are kept; start then stands past the
    // size and ends the loop.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !is_path_separator(path[end])) ++end;
        std::string_view part = std::string_view(path).substr(start, end - start);
        if (parts.empty() && pm_system_windows_paths() && part.size() == 2 && part[1] == ':')
            part.remove_suffix(1);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string_view without_extension_of(std::string_view name) {
    // ".." would come out as ".", so the flat and mirror forms refuse it before they get here.
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

bool is_path_separator(char c) {
    return c == '/' || (c == '\\' && pm_system_windows_paths());
}

std::string path_below(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return is_path_separator(folder.back()) ? folder + name : folder + "/" + name;
}

size_t last_part_start(const std::string& path) {
    size_t cut = path.size();
    // With Windows paths "C:fig.img" stops at 2. A path ending in a separator gives its own size,
    // an empty last part.
    while (cut > 0 && !is_path_separator(path[cut - 1]) &&
           !(pm_system_windows_paths() && cut == 2 && path[1] == ':'))
        --cut;
    return cut;
}

std::string without_extension(const std::string& name) {
    return std::string(without_extension_of(name));
}

std::string flat_output_base(const std::string& folder, const std::string& input,
                             std::string* problem, bool keep_extension) {
    std::vector<std::string_view> parts = path_parts(input);
    // Only a last ".." is refused, as earlier parts are not used: "../a/fig.img" still gives "fig"
    // under the folder.
    if (parts.empty() || parts.back() == "..") {
        *problem = "no file name to name the output after";
        return "";
    }
    return path_below(
        folder, std::string(keep_extension ? parts.back() : without_extension_of(parts.back())));
}

bool has_parent_part(const std::string& path) {
    for (std::string_view part : path_parts(path))
        if (part == "..") return true;
    return false;
}

std::string mirror_output_base(const std::string& folder, const std::string& input,
                               std::string* problem, bool keep_extension) {
    std::vector<std::string_view> parts = path_parts(input);
    if (parts.empty()) {
        *problem = "no file name to name the output after";
        return "";
    }
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            *problem = "won't write outside the output folder: the path has a '..' part";
            return "";
        }
        // Only the last part loses its extension: "a.d/fig.img" becomes "a.d/fig".
        if (i + 1 < parts.size())
            path.append(parts[i]).append("/");
        else
            path.append(keep_extension ? parts[i] : without_extension_of(parts[i]));
    }
    return path_below(folder, path);
}
