#include "target.h"

#include "../portable_map/report.h"

#include <cerrno>

bool is_absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return true;
    return pm_system_windows_paths() && path.size() >= 2 &&
           (path[1] == ':' || (path[0] == '\\' && path[1] == '\\'));
}

namespace {

// Symbolic links that lead to links: the same bound as the systems' own (Linux's 40).
constexpr int most_links = 40;

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    pm_error("won't write '" + pm_printable(name.c_str()) + "': " + why);
}

} // namespace

void refuse_terminal_output(const std::string& name) {
    throw pm_exit{pm_status_usage, "won't write raw image data to a terminal (" + pm_quoted(name) +
                                       "): redirect it to a file or a pipe, or use --plain"};
}

std::string write_problem(const std::string& name, int error_number) {
    return "can't write '" + pm_printable(name.c_str()) + "': " + pm_system_reason(error_number);
}

int descriptor_named(const std::string& name, bool* open_now) {
    std::string hop = name;
    int fd = pm_system_descriptor_named(hop, open_now);
    for (int hops = 0; fd < 0 && hops < 40; ++hops) {
        std::string text;
        if (!pm_system_link_target(hop, &text)) return -1;
        std::string folder = folder_of(hop);
        hop = is_absolute_path(text) || folder.empty() ? text : folder + "/" + text;
        fd = pm_system_descriptor_named(hop, open_now);
    }
    return fd;
}

std::string_view folder_part_of(const std::string& path) {
    size_t cut = pm_system_windows_paths() ? path.find_last_of("/\\") : path.rfind('/');
    if (cut == std::string::npos) return {};
    return std::string_view(path).substr(0, cut == 0 ? 1 : cut);
}

std::string folder_of(const std::string& path) {
    return std::string(folder_part_of(path));
}

output_target find_output_target(const std::string& name, int held) {
    output_target target{name, name, {}};
    // One look at the name itself decides in the usual cases (nothing there, a file).
    bool is_link = false;
    if (!pm_system_status_here_in(held, name, &target.status, &is_link))
        pm_error(write_problem(name, errno));
    // A FIFO or device behind a link is opened through the name as it is: /dev/stdout leads
    // through links of the system's own that name no file.
    if (is_link && pm_system_status(name, &target.status) &&
        target.status.kind == pm_file_kind::stream)
        return target;
    // Other links are followed by hand, so that a link whose target is missing still leads to
    // where the image belongs.
    for (int hops = 0; is_link; ++hops) {
        std::string text;
        if (!pm_system_link_target(target.path, &text)) break;
        if (hops == most_links) refuse(name, "too many levels of symbolic links");
        std::string folder = folder_of(target.path);
        target.path = is_absolute_path(text) || folder.empty() ? text : folder + "/" + text;
        if (!pm_system_status_here(target.path, &target.status, &is_link))
            pm_error(write_problem(name, errno));
    }
    switch (target.status.kind) {
    case pm_file_kind::missing:
    case pm_file_kind::regular:
    case pm_file_kind::stream:
        return target;
    case pm_file_kind::folder:
        refuse(name, "it is a folder");
    case pm_file_kind::other:
        break;
    }
    refuse(name, "it is neither a file nor a FIFO or character device");
}
