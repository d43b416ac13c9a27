#include "output_names.h"

#include "../platform/system.h"

#include <vector>

namespace {

// The parts of a path; empty parts and "." dropped. A Windows drive "C:" becomes the part
// "C", so that an absolute path finds a place under the output folder like any other.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !is_path_separator(path[end])) ++end;
        std::string part = path.substr(start, end - start);
        if (parts.empty() && pm_system_windows_paths() && part.size() == 2 && part[1] == ':')
            part.pop_back();
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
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
    while (cut > 0 && !is_path_separator(path[cut - 1]) &&
           !(pm_system_windows_paths() && cut == 2 && path[1] == ':'))
        --cut;
    return cut;
}

std::string without_extension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string flat_output_base(const std::string& folder, const std::string& input,
                             std::string* problem, bool keep_extension) {
    std::vector<std::string> parts = path_parts(input);
    if (parts.empty() || parts.back() == "..") {
        *problem = "no file name to name the output after";
        return "";
    }
    return path_below(folder, keep_extension ? parts.back() : without_extension(parts.back()));
}

bool has_parent_part(const std::string& path) {
    for (const std::string& part : path_parts(path))
        if (part == "..") return true;
    return false;
}

std::string mirror_output_base(const std::string& folder, const std::string& input,
                               std::string* problem, bool keep_extension) {
    std::vector<std::string> parts = path_parts(input);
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
        path += i + 1 < parts.size() ? parts[i] + "/"
                : keep_extension     ? parts[i]
                                     : without_extension(parts[i]);
    }
    return path_below(folder, path);
}
