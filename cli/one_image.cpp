#include "one_image.h"

#include "../converter/driver.h"
#include "../output_files/commit.h"
#include "../output_files/sources.h"
#include "../output_files/target.h"
#include "../platform/system.h"
#include "../portable_map/input.h"
#include "../portable_map/output.h"
#include "../portable_map/report.h"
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

// One image's conversion: the options it was given, and its report where there is one.
struct image_job {
    const program_options& options;
    image_report* reporting = nullptr;
};

// The image, or its thumbnail.
void convert(const image_job& job, pm_input& in, pm_output& out) {
    if (job.reporting != nullptr) tap_output(out, job.reporting->output_tap);
    conversion_options conversion = job.options.conversion;
    conversion.threads = job_count(job.options);
    if (job.options.thumbnail_size > 0)
        convert_ileaf_thumbnail(in, out, job.options.thumbnail_size, conversion);
    else
        convert_ileaf(in, out, conversion);
}

output_target checked_target(const image_job& job, pm_input& in, const char* input_name) {
    output_target target = find_output_target(job.options.target);
    pm_file_status input_status;
    if (target.status.kind == pm_file_kind::regular && pm_system_status_of(in.fd, &input_status) &&
        input_status.identity == target.status.identity)
        pm_error("won't write " + pm_quoted(job.options.target) + ": it is the input " +
                 (input_name != nullptr ? pm_quoted(input_name) : std::string("(standard input)")));
    return target;
}

// A thumbnailer's host (tumbler) makes the file empty, holds it open and reads it through its
// own descriptor: that file itself is written, not a new one renamed over it. The thumbnail
// is made in memory first (it is small), so a refused input leaves the file as it was.
void write_thumbnail_in_place(const image_job& job, pm_input& in, const output_target& target) {
    std::string bytes;
    pm_output memory = pm_memory_output(&bytes);
    std::optional<pm_exit> ended_early;
    try {
        convert(job, in, memory);
    } catch (const pm_exit& stop) {
        if (!stop.ended_early) throw;
        ended_early = stop;
    }
    int fd = pm_system_open_in_place(target.path);
    if (fd < 0) pm_error(write_problem(job.options.target, errno));
    pm_output out = pm_file_output(fd, job.options.target);
    pm_output_bytes(out, bytes.data(), bytes.size());
    pm_flush(out);
    uint64_t device = 0; // one file: its own sync
    bool whole_file_systems;
    if (target.status.kind != pm_file_kind::stream &&
        !pm_system_sync_files(&fd, &device, 1, &whole_file_systems))
        pm_error(write_problem(job.options.target, errno));
    pm_closew(out);
    if (ended_early) throw *ended_early;
}

void convert_into_file(const image_job& job, pm_input& in, const output_target& target) {
    output_file file;
    // The target's own temporary name first: a rerun removes what a killed run left.
    open_output(file, target, job.options.conversion.plain, nullptr, true);
    std::optional<pm_exit> ended_early;
    try {
        convert(job, in, file.out);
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
int descriptor_output(const image_job& job) {
    bool open_now = false;
    int fd = descriptor_named(job.options.target, &open_now);
    if (fd < 0) return -1;
    if (!open_now) pm_error(write_problem(job.options.target, EBADF));
    if (!job.options.conversion.plain && pm_system_is_terminal(fd))
        refuse_terminal_output(job.options.target);
    return fd;
}

void convert_into_descriptor(const image_job& job, pm_input& in, int fd, const char* input_name) {
    pm_file_status input_status, output_status;
    if (pm_system_status_of(in.fd, &input_status) && pm_system_status_of(fd, &output_status) &&
        output_status.kind == pm_file_kind::regular &&
        input_status.identity == output_status.identity)
        pm_error("won't write " + pm_quoted(job.options.target) + ": it is the input " +
                 (input_name != nullptr ? pm_quoted(input_name) : std::string("(standard input)")));
    int copy = pm_system_duplicate(fd);
    if (copy < 0) pm_error(write_problem(job.options.target, errno));
    pm_output out = pm_file_output(copy, job.options.target);
    convert(job, in, out);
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
bool image_to_file(const program_options& options) {
    return options.destination == output_destination::one_file && options.target != "-";
}

// in: the input, once open (the report reads it to its end afterwards).
int convert_image(const image_job& job, const char* name, pm_input_ptr& in) {
    bool to_file = image_to_file(job.options);
    // Raw image bytes would garble the terminal; the plain form is text.
    if (!to_file && !job.options.conversion.plain && pm_system_is_terminal(pm_stdout_fd))
        throw pm_exit{pm_status_usage, "won't write raw image data to a terminal: redirect "
                                       "standard output to a file or a pipe, or use --plain"};
    int descriptor = to_file ? descriptor_output(job) : -1;
    if (to_file && descriptor < 0) pm_system_catch_interrupts();
    in = name != nullptr ? pm_openr(name) : pm_open_stdin();
    if (job.reporting != nullptr) {
        tap_input(*in, job.reporting->input_tap);
        job.reporting->entry.header = peek_ileaf_header(*in);
    }
    const char* input_name = name != nullptr && std::string(name) != "-" ? name : nullptr;
    if (descriptor >= 0) {
        convert_into_descriptor(job, *in, descriptor, input_name);
    } else if (to_file) {
        output_target target = checked_target(job, *in, input_name);
        // Only an empty file is written in place (a thumbnailer's fresh one): anything else
        // keeps its old content until the new one is complete.
        bool in_place = job.options.thumbnail_size > 0 &&
                        target.status.kind == pm_file_kind::regular && target.status.size == 0;
        if (in_place)
            write_thumbnail_in_place(job, *in, target);
        else
            convert_into_file(job, *in, target);
    } else {
        refuse_standard_output_that_is_the_input(*in, input_name);
        pm_output out = pm_stdout();
        convert(job, *in, out);
        pm_closew(out);
    }
    if (job.reporting == nullptr) pm_close(*in); // else once the report has read it to its end
    return pm_reports_lost() ? pm_status_failure : pm_status_ok;
}

// -o FILE and --report naming one file (by any name): the image would replace the report, or
// the report be appended to the image.
void refuse_report_that_is_the_output(const program_options& options) {
    pm_file_status report_status, output_status;
    bool report_there = pm_system_status(options.report_name, &report_status) &&
                        report_status.kind != pm_file_kind::missing;
    bool output_there = pm_system_status(options.target, &output_status) &&
                        output_status.kind != pm_file_kind::missing;
    bool same = report_there && output_there
                    ? report_status.identity == output_status.identity
                    : !report_there && !output_there &&
                          source_key(options.report_name) == source_key(options.target);
    if (same)
        pm_error("won't write the report " + pm_quoted(options.report_name) + ": it is the output");
}

// The report's line for the one image: written after the output is complete and on disk,
// or after the conversion failed.
int convert_one_image_reported(const program_options& options, const char* name,
                               const run_facts& facts) {
    image_job job{options};
    bool to_file = image_to_file(options);
    // -o /dev/stdout is standard output too.
    bool image_on_stdout = !to_file || descriptor_output(job) == pm_stdout_fd;
    if (to_file && !image_on_stdout) refuse_report_that_is_the_output(options);
    run_report report;
    open_run_report(report, options.report_name);
    pm_file_status report_status, stdout_status;
    if (image_on_stdout &&
        (report.fd == pm_stdout_fd || (pm_system_status_of(report.fd, &report_status) &&
                                       pm_system_status_of(pm_stdout_fd, &stdout_status) &&
                                       report_status.identity == stdout_status.identity))) {
        close_run_report(report);
        throw pm_exit{pm_status_usage, report_beside_image(options.report_name)};
    }
    // The report is appended to, never the input.
    pm_file_status input_status;
    bool named = name != nullptr && std::string(name) != "-";
    if (report.regular &&
        (named ? pm_system_status(name, &input_status)
               : pm_system_status_of(pm_stdin_fd, &input_status)) &&
        input_status.identity == report.identity) {
        close_run_report(report);
        pm_error("won't write the report " + pm_quoted(options.report_name) + ": it is the input");
    }
    // An interruption still ends the report with the run's last line; a reader of the image
    // that goes away is then a write error, said in the file's line.
    pm_system_catch_interrupts();
    start_report_run(report, facts);
    image_report about;
    report_entry& entry = about.entry;
    entry.input = name != nullptr ? name : "-";
    job.reporting = &about;
    pm_input_ptr in;
    std::optional<pm_exit> stopped;
    int status = pm_status_ok;
    pm_capture_report_lines(&entry.messages);
    try {
        status = convert_image(job, name, in);
        entry.outcome = report_outcome::converted;
    } catch (const pm_exit& stop) {
        stopped = stop;
        if (!stop.message.empty()) entry.messages.push_back(pm_report_text(pm_exit_text(stop)));
        entry.outcome = stop.ended_early            ? report_outcome::truncated
                        : in && !entry.header.magic ? report_outcome::not_interleaf
                                                    : report_outcome::refused;
    }
    pm_capture_report_lines(nullptr);
    job.reporting = nullptr;
    // Standard input is left just past the image, as without a report: its checksum is of
    // the bytes the image took.
    if (in && (in->fd == pm_stdin_fd || read_rest_of_input(*in))) {
        entry.input_size = about.input_tap.bytes;
        entry.input_sha256 = sha256_hex(*about.input_tap.sum);
    }
    if (in) pm_close(*in);
    if (entry.outcome == report_outcome::converted || entry.outcome == report_outcome::truncated) {
        entry.output = to_file ? options.target : "-";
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

int convert_one_image(const program_options& options, const char* name, const run_facts& facts) {
    if (!options.report_name.empty()) return convert_one_image_reported(options, name, facts);
    pm_input_ptr in;
    return convert_image(image_job{options}, name, in);
}
