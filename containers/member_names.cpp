/*
 * Opens a container's member under its own name, and turns a name inside a container into a
 * relative path with '/' between its parts.
 */
#include "containers.h"

pm_input_ptr open_member(container_member& member) {
    return pm_open_reader(member.reader, member.source, member.name.c_str());
}

// Empty and '.' parts are dropped, so "/a//./b/" gives "a/b". On failure it returns an empty
// string and sets *problem, which is otherwise left untouched.
std::string member_naming_path(const std::string& inner, std::string* problem) {
    std::string path;
    size_t at = 0;
    while (at <= inner.size()) {
        size_t end = inner.find('/', at);
        if (end == std::string::npos) end = inner.size();
        std::string part = inner.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            *problem = "its name inside the container has a '..' part, which has no place below "
                       "the container; not converted";
            return "";
        }
        if (!path.empty()) path += '/';
        path += part;
    }
    if (path.empty()) *problem = "it has no name inside the container; not converted";
    return path;
}
