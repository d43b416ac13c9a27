#include "run_state.h"

#include "../converter/ileaf_header.h"
#include "../platform/system.h"

// A name as the output folder compares names: where it folds case, FIG and fig are one.
std::string as_compared(const batch_run& run, const std::string& name) {
    return name_as_compared(*run.records.top, name);
}

// A line about a file that is not the one being converted (subject: printable), kept in
// messages (when not null) for the file's report line too.
void report_about(const std::string& subject, const std::string& message,
                  std::vector<std::string>* messages) {
    pm_set_report_subject(subject);
    std::vector<std::string>* kept = pm_capture_report_lines(messages);
    pm_report_line(message);
    pm_capture_report_lines(kept);
    pm_set_report_subject("");
}

// The visit's input: with a report the report holds it, to read it to its end for the
// checksum after a refusal too.
pm_input_ptr& input_of(file_visit& visit, file_report* report) {
    return report != nullptr ? report->in : visit.opened;
}

// Either magic number is what makes a file in a walked folder an Interleaf image.
bool starts_with_magic(int fd) {
    unsigned char magic[4];
    size_t have = 0;
    while (have < sizeof magic) {
        long got = pm_system_read(fd, magic + have, sizeof magic - have);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    bool big_endian;
    return is_ileaf_magic(magic, &big_endian);
}
