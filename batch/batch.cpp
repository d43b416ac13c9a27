#include "batch.h"

#include "../converter/ileaf_header.h"
#include "../portable_map/init.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"
#include "output_claims.h"
#include "output_names.h"
#include "progress.h"
#include "safe_output.h"
#include "walk.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

namespace {

struct batch_run {
    int count;
    char** inputs;
    std::string excluded; // the output folder, never walked
    output_claims claims;
    batch_counts counts;
    progress_line progress;
};

enum class outcome { converted, already_converted, passed_over };

const char* output_extension() {
    return pm_png_output ? "png" : "pnm";
}

std::string output_base(const std::string& input, std::string* problem) {
    return pm_output_destination == pm_destination::flat_folder
               ? flat_output_base(pm_output_target, input, problem)
               : mirror_output_base(pm_output_target, input, problem);
}

bool exists(const std::string& name) {
    std::error_code error;
    return std::filesystem::exists(pm_system_path(name), error);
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

// Opens a file found in a folder; nullptr when it is no Interleaf image.
pm_input_ptr open_found_file(const std::string& name) {
    int fd = pm_system_open(name.c_str());
    if (fd < 0)
        pm_error("can't open '" + pm_printable(name.c_str()) + "': " + pm_system_reason(errno));
    if (!starts_with_magic(fd) || !pm_system_rewind(fd)) {
        pm_system_close(fd);
        return nullptr;
    }
    return pm_open_descriptor(fd, name.c_str());
}

// The earlier input of this run that claimed the output, found by walking the inputs again
// up to it: a clash is rare, and keeping every name instead would make memory grow with the
// number of files.
std::string earlier_input_with(const batch_run& run, const std::string& base) {
    std::string found;
    walk_inputs(
        run.count, run.inputs, pm_recursive, run.excluded,
        [&](const walk_entry& entry) {
            std::string problem;
            if (output_base(entry.name, &problem) != base) return true;
            if (entry.found_in_folder && !open_found_file(entry.name)) return true;
            found = entry.name;
            return false;
        },
        [](const std::string&, const std::string&) {});
    return found;
}

[[noreturn]] void report_clash(const batch_run& run, const std::string& base) {
    std::string earlier = earlier_input_with(run, base);
    std::string output = pm_printable(complete_output_name(base, output_extension()).c_str());
    if (earlier.empty())
        pm_error("its output '" + output +
                 "' is that of an earlier input of this run; not converted");
    pm_error("its output '" + output + "' is also that of '" + pm_printable(earlier.c_str()) +
             "', an earlier input of this run; not converted");
}

outcome convert_input(batch_run& run, const walk_entry& entry) {
    if (entry.name == "-")
        pm_error("standard input has no name to name an output after: use -o FILE, or "
                 "standard output");
    pm_input_ptr in;
    if (entry.found_in_folder) {
        in = open_found_file(entry.name);
        if (!in) return outcome::passed_over;
    }
    std::string problem;
    std::string base = output_base(entry.name, &problem);
    if (base.empty()) pm_error(problem);
    std::string name = complete_output_name(base, output_extension());
    if (!claim_output(run.claims, name)) report_clash(run, base);
    if (!pm_force && exists(name)) return outcome::already_converted;
    if (!in) in = pm_openr(entry.name.c_str());

    // What was there of an input that ended early stays viewable, under a name that says so.
    std::string truncated = truncated_output_name(base, output_extension());
    convert_into_file(*in, name, truncated);
    pm_close(*in);
    pm_system_remove(truncated.c_str()); // from an earlier run; usually there is none
    return outcome::converted;
}

void convert_entry(batch_run& run, const walk_entry& entry) {
    pm_set_report_subject(pm_printable(entry.name.c_str()));
    try {
        switch (convert_input(run, entry)) {
        case outcome::converted:
            ++run.counts.converted;
            break;
        case outcome::already_converted:
            ++run.counts.already_converted;
            break;
        case outcome::passed_over:
            ++run.counts.passed_over;
            break;
        }
    } catch (const pm_exit& stop) {
        pm_report_line(stop.message);
        ++(stop.ended_early ? run.counts.ended_early : run.counts.refused);
    } catch (const std::bad_alloc&) {
        pm_report_line("out of memory");
        ++run.counts.refused;
    }
    pm_set_report_subject("");
    tick_progress(run.progress, run.counts);
}

bool progress_wanted() {
    switch (pm_progress) {
    case pm_progress_choice::shown:
        return true;
    case pm_progress_choice::hidden:
        return false;
    case pm_progress_choice::automatic:
        break;
    }
    return pm_system_is_terminal(pm_stderr_fd);
}

// A first pass for the progress line's total: only a number is kept.
uint64_t count_inputs(const batch_run& run) {
    uint64_t total = 0;
    walk_inputs(
        run.count, run.inputs, pm_recursive, run.excluded,
        [&](const walk_entry&) {
            ++total;
            return true;
        },
        [&](const std::string&, const std::string&) { ++total; });
    return total;
}

} // namespace

int convert_batch(int count, char** inputs) {
    batch_run run{count, inputs, pm_recursive ? pm_output_target : "", {}, {}, {}};
    make_folders(pm_output_target);
    pm_system_catch_interrupts();
    start_claims(run.claims, std::random_device{}());
    bool shown = progress_wanted();
    start_progress(run.progress, shown, shown ? count_inputs(run) : 0);
    walk_inputs(
        count, inputs, pm_recursive, run.excluded,
        [&](const walk_entry& entry) {
            convert_entry(run, entry);
            return true;
        },
        [&](const std::string& folder, const std::string& reason) {
            pm_set_report_subject(pm_printable(folder.c_str()));
            pm_report_line("can't read the folder: " + reason);
            pm_set_report_subject("");
            ++run.counts.refused;
        });
    end_progress(run.progress);
    if (!pm_quiet) pm_report_line(summary_text(run.counts));
    return failures(run.counts) > 0 ? pm_status_failure : pm_status_ok;
}
