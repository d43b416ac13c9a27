#include "one_image.h"

#include "../converter/driver.h"
#include "../output_files/commit.h"
#include "../output_files/sources.h"
#include "../output_files/target.h"
#include "../portable_map/init.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "../portable_map/report.h"
#include "../platform/system.h"
#include "../report/run_report.h"
#include "../thumbnail/thumbnail.h"

#include <cerrno>
#include <optional>

namespace {

// With --report: what the report will say, the checksums taken as the bytes pass.
struct image_report {
    report_entry entry;
    checksum_tap input_tap;
    checksum_tap output_tap;
};
image_report* reporting = nullptr;

// The image, or its thumbnail.
void convert(pm_input& in, pm_output& out) {
    if (reporting != nullptr) tap_output(out, reporting->output_tap);
    if (pm_thumbnail_size > 0)
        convert_ileaf_thumbnail(in, out, pm_thumbnail_size);
    else
        convert_ileaf(in, out, pm_job_count());
}

output_target checked_target(pm_input& in, const char* input_name) {
    output_target target = find_output_target(pm_output_target);
    pm_file_status input_status;
    if (target.status.kind == pm_file_kind::regular && pm_system_status_of(in.fd, &input_status) &&
        input_status.identity == target.status.identity)
        pm_error("won't write " + pm_quoted(pm_output_target) + ": it is the input " +
                 (input_name != nullptr ? pm_quoted(input_name) : std::string("(standard input)")));
    return target;
}

// A thumbnailer's host (tumbler) makes the file empty, holds it open and reads it through its
// own descriptor: that file itself is written, not a new one renamed over it. The thumbnail
// is made in memory first (it is small), so a refused input leaves the file as it was.
void write_thumbnail_in_place(pm_input& in, const output_target& target) {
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

void convert_into_file(pm_input& in, const output_target& target) {
    output_file file;
    // The target's own temporary name first: a rerun removes what a killed run left.
    open_output(file, target, nullptr, true);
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

// -o naming one of this process's descriptors (/dev/stdout, /dev/fd/N): written into that
// descriptor as a shell redirection would, never replaced; a terminal refused as on standard
// output. -1 when the name is no such name.
int descriptor_output() {
    bool open_now = false;
    int fd = descriptor_named(pm_output_target, &open_now);
    if (fd < 0) return -1;
    if (!open_now) pm_error(write_problem(pm_output_target, EBADF));
    if (!pm_plain_output && pm_system_is_terminal(fd)) refuse_terminal_output(pm_output_target);
    return fd;
}

void convert_into_descriptor(pm_input& in, int fd, const char* input_name) {
    pm_file_status input_status, output_status;
    if (pm_system_status_of(in.fd, &input_status) && pm_system_status_of(fd, &output_status) &&
        output_status.kind == pm_file_kind::regular &&
        input_status.identity == output_status.identity)
        pm_error("won't write " + pm_quoted(pm_output_target) + ": it is the input " +
                 (input_name != nullptr ? pm_quoted(input_name) : std::string("(standard input)")));
    int copy = pm_system_duplicate(fd);
    if (copy < 0) pm_error(write_problem(pm_output_target, errno));
    pm_output out = pm_file_output(copy, pm_output_target);
    convert(in, out);
    pm_closew(out);
}

// Standard output redirected onto the input (>> g.img, 1<> g.img): the image would be written
// over or after the bytes still to be read, as cat refuses too.
void refuse_standard_output_that_is_the_input(pm_input& in, const char* input_name) {
    pm_file_status input_status, output_status;
    if (pm_system_status_of(pm_stdout_fd, &output_status) &&
        output_status.kind == pm_file_kind::regular && pm_system_status_of(in.fd, &input_status) &&
        input_status.identity == output_status.identity)
        pm_error("won't write standard output: it is the input " +
                 (input_name != nullptr ? pm_quoted(input_name) : std::string("(standard input)")));
}

// -o FILE, not standard output.
bool image_to_file() {
    return pm_output_destination == pm_destination::one_file && pm_output_target != "-";
}

// in: the input, once open (the report reads it to its end afterwards).
int convert_image(const char* name, pm_input_ptr& in) {
    bool to_file = image_to_file();
    // Raw image bytes would garble the terminal; the plain form is text.
    if (!to_file && !pm_plain_output && pm_system_is_terminal(pm_stdout_fd))
        throw pm_exit{pm_status_usage, "won't write raw image data to a terminal: redirect "
                                       "standard output to a file or a pipe, or use --plain"};
    int descriptor = to_file ? descriptor_output() : -1;
    if (to_file && descriptor < 0) pm_system_catch_interrupts();
    in = name != nullptr ? pm_openr(name) : pm_open_stdin();
    if (reporting != nullptr) {
        tap_input(*in, reporting->input_tap);
        reporting->entry.header = peek_ileaf_header(*in);
    }
    const char* input_name = name != nullptr && std::string(name) != "-" ? name : nullptr;
    if (descriptor >= 0) {
        convert_into_descriptor(*in, descriptor, input_name);
    } else if (to_file) {
        output_target target = checked_target(*in, input_name);
        // Only an empty file is written in place (a thumbnailer's fresh one): anything else
        // keeps its old content until the new one is complete.
        bool in_place = pm_thumbnail_size > 0 && target.status.kind == pm_file_kind::regular &&
                        target.status.size == 0;
        if (in_place)
            write_thumbnail_in_place(*in, target);
        else
            convert_into_file(*in, target);
    } else {
        refuse_standard_output_that_is_the_input(*in, input_name);
        pm_output out = pm_stdout();
        convert(*in, out);
        pm_closew(out);
    }
    if (reporting == nullptr) pm_close(*in); // else once the report has read it to its end
    return pm_reports_lost() ? pm_status_failure : pm_status_ok;
}

// -o FILE and --report naming one file (by any name): the image would replace the report, or
// the report be appended to the image.
void refuse_report_that_is_the_output() {
    pm_file_status report_status, output_status;
    bool report_there = pm_system_status(pm_report_name, &report_status) &&
                        report_status.kind != pm_file_kind::missing;
    bool output_there = pm_system_status(pm_output_target, &output_status) &&
                        output_status.kind != pm_file_kind::missing;
    bool same = report_there && output_there
                    ? report_status.identity == output_status.identity
                    : !report_there && !output_there &&
                          source_key(pm_report_name) == source_key(pm_output_target);
    if (same)
        pm_error("won't write the report " + pm_quoted(pm_report_name) + ": it is the output");
}

// The report's line for the one image: written after the output is complete and on disk,
// or after the conversion failed.
int convert_one_image_reported(const char* name, const run_facts& facts) {
    bool to_file = image_to_file();
    // -o /dev/stdout is standard output too.
    bool image_on_stdout = !to_file || descriptor_output() == pm_stdout_fd;
    if (to_file && !image_on_stdout) refuse_report_that_is_the_output();
    run_report report;
    open_run_report(report, pm_report_name);
    pm_file_status report_status, stdout_status;
    if (image_on_stdout &&
        (report.fd == pm_stdout_fd || (pm_system_status_of(report.fd, &report_status) &&
                                       pm_system_status_of(pm_stdout_fd, &stdout_status) &&
                                       report_status.identity == stdout_status.identity))) {
        close_run_report(report);
        throw pm_exit{pm_status_usage, report_beside_image(pm_report_name)};
    }
    // The report is appended to, never the input.
    pm_file_status input_status;
    bool named = name != nullptr && std::string(name) != "-";
    if (report.regular &&
        (named ? pm_system_status(name, &input_status)
               : pm_system_status_of(pm_stdin_fd, &input_status)) &&
        input_status.identity == report.identity) {
        close_run_report(report);
        pm_error("won't write the report " + pm_quoted(pm_report_name) + ": it is the input");
    }
    // An interruption still ends the report with the run's last line; a reader of the image
    // that goes away is then a write error, said in the file's line.
    pm_system_catch_interrupts();
    start_report_run(report, facts);
    image_report about;
    report_entry& entry = about.entry;
    entry.input = name != nullptr ? name : "-";
    reporting = &about;
    pm_input_ptr in;
    std::optional<pm_exit> stopped;
    int status = pm_status_ok;
    pm_capture_report_lines(&entry.messages);
    try {
        status = convert_image(name, in);
        entry.outcome = report_outcome::converted;
    } catch (const pm_exit& stop) {
        stopped = stop;
        if (!stop.message.empty()) entry.messages.push_back(pm_report_text(pm_exit_text(stop)));
        entry.outcome = stop.ended_early            ? report_outcome::truncated
                        : in && !entry.header.magic ? report_outcome::not_interleaf
                                                    : report_outcome::refused;
    }
    pm_capture_report_lines(nullptr);
    reporting = nullptr;
    // Standard input is left just past the image, as without a report: its checksum is of
    // the bytes the image took.
    if (in && (in->fd == pm_stdin_fd || read_rest_of_input(*in))) {
        entry.input_size = about.input_tap.bytes;
        entry.input_sha256 = sha256_hex(*about.input_tap.sum);
    }
    if (in) pm_close(*in);
    if (entry.outcome == report_outcome::converted || entry.outcome == report_outcome::truncated) {
        entry.output = to_file ? pm_output_target : "-";
        entry.output_size = about.output_tap.bytes;
        entry.output_sha256 = sha256_hex(*about.output_tap.sum);
        entry.output_start = about.output_tap.start;
    }
    bool written = write_to_report(report, report_line(report, entry));
    written = end_report_run(report, stopped ? stopped->status : status) && written;
    close_run_report(report);
    if (stopped) throw *stopped;
    return written ? status : pm_status_failure;
}

} // namespace

int convert_one_image(const char* name, const run_facts& facts) {
    if (!pm_report_name.empty()) return convert_one_image_reported(name, facts);
    pm_input_ptr in;
    return convert_image(name, in);
}
