// Names on POSIX systems and in the browser: bytes, taken as they are; the shell expands
// wildcards. (Windows has its own, in system_windows.cpp.)
#include "system.h"

// Names are bytes; the shell expands wildcards.

bool pm_system_expands_wildcards() {
    return false;
}

bool pm_system_windows_paths() {
    return false;
}

std::string pm_system_fold_case(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

std::filesystem::path pm_system_path(const std::string& name) {
    return std::filesystem::path(name);
}

std::string pm_system_name(const std::filesystem::path& path) {
    return path.native();
}
