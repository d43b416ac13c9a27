/*
 * Reads the whole list into memory and only then splits it at the separator, so a read that fails
 * partway is fatal before any name is reported or returned.
 */
#include "file_lists.h"

#include "../platform/system.h"
#include "../portable_map/report.h"

#include <cerrno>

std::vector<std::string> read_file_list(const std::string& list, char separator,
                                        size_t* empty_names) {
    bool standard_input = list == "-";
    std::string shown = standard_input ? "the list of FILEs on standard input"
                                       : "the list of FILEs " + pm_quoted(list);
    int fd = standard_input ? pm_stdin_fd : pm_system_open(list.c_str());
    if (fd < 0) pm_error("can't read " + shown + ": " + pm_system_reason(errno));
    std::string text;
    char block[65536];
    for (;;) {
        long got = pm_system_read(fd, block, sizeof block);
        if (got == 0) break;
        if (got < 0) {
            // Kept before the close, which may set errno itself and lose the read's reason.
            int error = errno;
            if (!standard_input) pm_system_close(fd);
            pm_error("can't read " + shown + ": " + pm_system_reason(error));
        }
        text.append(block, static_cast<size_t>(got));
    }
    if (!standard_input) pm_system_close(fd);
    std::vector<std::string> names;
    *empty_names = 0;
    size_t entry = 0;
    // entry counts empty names too, so the number said is the place in the list: lines "a", "" and
    // "b" give a and b, and name 2 is reported.
    for (size_t start = 0; start < text.size(); ++entry) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size(); // the last name needs no ending
        if (end == start) {
            pm_report_line(shown + ": name " + std::to_string(entry + 1) + " is empty; left out");
            ++*empty_names;
        } else {
            names.emplace_back(text, start, end - start);
        }
        // After an unended last name this is past the end of the text, which ends the loop.
        start = end + 1;
    }
    return names;
}
