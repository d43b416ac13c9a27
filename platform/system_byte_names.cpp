// Names on POSIX systems and in the browser: bytes, taken as they are; the shell expands
// wildcards. (Windows has its own, in system_windows.cpp.)
#include "system.h"

#include <cstdlib>
#include <string_view>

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

#ifdef __EMSCRIPTEN__
// The page shows text as JavaScript strings.
bool pm_system_utf8_text() {
    return true;
}
#else
// The locale's character set as setlocale(LC_CTYPE, "") would find it, read from the
// environment so that the process's locale (and every host's that loads the library) stays
// as it is: "C.UTF-8", "en_US.utf8" and "de_DE.UTF-8@euro" are UTF-8; "C", "POSIX" and
// "de_DE.ISO-8859-1" are not.
bool pm_system_utf8_text() {
    static const bool utf8 = [] {
        const char* name = nullptr;
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            name = std::getenv(variable);
            if (name != nullptr && *name != '\0') break;
        }
        if (name == nullptr) return false;
        std::string_view locale = name;
        size_t dot = locale.find('.');
        if (dot == std::string_view::npos) return false;
        std::string_view set = locale.substr(dot + 1);
        set = set.substr(0, set.find('@'));
        std::string folded;
        for (char c : set)
            if (c != '-') folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return folded == "utf8";
    }();
    return utf8;
}
#endif
