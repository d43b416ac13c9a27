#include "one_image.h"

#include "../converter/driver.h"
#include "../output_files/commit.h"
#include "../output_files/target.h"
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"
#include "../thumbnail/thumbnail.h"

#include <cerrno>
#include <optional>

namespace {

// Built by appending, which g++ 12's -Wrestrict doesn't misread.
std::string in_quotes(const std::string& name) {
    return std::string("'").append(pm_printable(name.c_str())).append("'");
}

// The image, or its thumbnail.
void convert(pm_input& in, pm_output& out) {
    if (pm_thumbnail_size > 0)
        convert_ileaf_thumbnail(in, out, pm_thumbnail_size);
    else
        convert_ileaf(in, out);
}

output_target checked_target(pm_input& in, const char* input_name) {
    output_target target = find_output_target(pm_output_target);
    pm_file_status input_status;
    if (target.status.kind == pm_file_kind::regular && pm_system_status_of(in.fd, &input_status) &&
        input_status.identity == target.status.identity)
        pm_error("won't write " + in_quotes(pm_output_target) + ": it is the input " +
                 (input_name != nullptr ? in_quotes(input_name) : std::string("(standard input)")));
    return target;
}

// A thumbnailer's host (tumbler) makes the file, holds it open and reads it through its own
// descriptor: the file itself is written, not a new one renamed over it. The thumbnail is
// made in memory first (it is small), so a refused input leaves the file as it was.
void write_thumbnail_in_place(pm_input& in, const char* input_name) {
    output_target target = checked_target(in, input_name);
    std::string bytes;
    pm_output memory = pm_memory_output(&bytes);
    std::optional<pm_exit> ended_early;
    try {
        convert(in, memory);
    } catch (const pm_exit& stop) {
        if (!stop.ended_early) throw;
        ended_early = stop;
    }
    int fd = pm_system_open_in_place(target.path);
    if (fd < 0) pm_error(write_problem(pm_output_target, errno));
    pm_output out = pm_file_output(fd, pm_output_target);
    pm_output_bytes(out, bytes.data(), bytes.size());
    pm_flush(out);
    uint64_t device = 0; // one file: its own sync
    bool whole_file_systems;
    if (target.status.kind != pm_file_kind::stream &&
        !pm_system_sync_files(&fd, &device, 1, &whole_file_systems))
        pm_error(write_problem(pm_output_target, errno));
    pm_closew(out);
    if (ended_early) throw *ended_early;
}

void convert_into_file(pm_input& in, const char* input_name) {
    output_target target = checked_target(in, input_name);
    output_file file;
    open_output(file, target);
    std::optional<pm_exit> ended_early;
    try {
        convert(in, file.out);
    } catch (const pm_exit& stop) {
        // The whole padded image, as on standard output, and then the error.
        if (!stop.ended_early) throw;
        ended_early = stop;
    }
    commit_group group;
    finish_output(file, group, target, {});
    std::string problem;
    commit_outputs(group, [&](const pending_output&, const std::string& p) { problem = p; });
    if (problem.empty()) problem = sync_renames(group);
    if (!problem.empty()) pm_error(problem);
    if (ended_early) throw *ended_early;
}

} // namespace

int convert_one_image(const char* name) {
    bool to_file = pm_output_destination == pm_destination::one_file && pm_output_target != "-";
    // Raw image bytes would garble the terminal; the plain form is text.
    if (!to_file && !pm_plain_output && pm_system_is_terminal(pm_stdout_fd))
        throw pm_exit{pm_status_usage, "won't write raw image data to a terminal: redirect "
                                       "standard output to a file or a pipe, or use --plain"};
    if (to_file) pm_system_catch_interrupts();
    pm_input_ptr in = name != nullptr ? pm_openr(name) : pm_open_stdin();
    const char* input_name = name != nullptr && std::string(name) != "-" ? name : nullptr;
    if (to_file && pm_thumbnail_size > 0) {
        write_thumbnail_in_place(*in, input_name);
    } else if (to_file) {
        convert_into_file(*in, input_name);
    } else {
        pm_output out = pm_stdout();
        convert(*in, out);
        pm_closew(out);
    }
    pm_close(*in);
    return pm_reports_lost() ? pm_status_failure : pm_status_ok;
}
