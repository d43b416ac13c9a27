#include "safe_output.h"

#include "../converter/driver.h"
#include "../portable_map/output.h"
#include "../portable_map/report.h"
#include "../portable_map/system.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// An output under its temporary name until finish_output gives it its own.
struct pending_output {
    std::string temporary; // empty: nothing pending
    pm_output out;

    pending_output() = default;
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;
    ~pending_output(); // discards what was not given its name
};

void discard_output(pending_output& pending);

std::string parent_folder(const std::string& name) {
    std::filesystem::path parent = pm_system_path(name).parent_path();
    return parent.empty() ? "" : pm_system_name(parent);
}

[[noreturn]] void report_write_problem(const std::string& name, int error_number) {
    pm_error("can't write '" + pm_printable(name.c_str()) + "': " + pm_system_reason(error_number));
}

pending_output::~pending_output() {
    discard_output(*this);
}

} // namespace

void make_folders(const std::string& folder) {
    // Outputs come folder by folder: the folder of the last one is there already.
    static std::string last_made;
    if (folder.empty() || folder == last_made) return;
    std::error_code error;
    std::filesystem::create_directories(pm_system_path(folder), error);
    if (error)
        pm_error("can't make the folder '" + pm_printable(folder.c_str()) +
                 "': " + error.message());
    last_made = folder;
}

namespace {

// Creates the temporary file for an output to be named final_name, and its folder where
// missing. Fatal when it can't.
void begin_output(pending_output& pending, const std::string& final_name) {
    discard_output(pending);
    make_folders(parent_folder(final_name));
    // The process number keeps runs side by side apart; the counter steps over a name that
    // an earlier run of the same number left behind when it was killed outright.
    static unsigned long counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = final_name + "." + std::to_string(pm_system_process_id()) + "-" +
                           std::to_string(counter++) + ".part";
        pm_system_remove_on_interrupt(name.c_str());
        int fd = pm_system_create(name.c_str());
        if (fd >= 0) {
            pending.temporary = name;
            pending.out = pm_file_output(fd);
            return;
        }
        int error_number = errno;
        pm_system_remove_on_interrupt(nullptr);
        if (error_number != EEXIST) report_write_problem(final_name, error_number);
    }
    report_write_problem(final_name, EEXIST);
}

// Closes the file and gives it its name, replacing a file of that name. Fatal when the data
// can't be written or the name can't be given; then nothing is left.
void finish_output(pending_output& pending, const std::string& name) {
    pm_closew(pending.out);
    if (!pm_system_replace(pending.temporary.c_str(), name.c_str()))
        report_write_problem(name, errno);
    pm_system_remove_on_interrupt(nullptr);
    pending.temporary.clear();
}

// Closes and removes the file. Never fails.
void discard_output(pending_output& pending) {
    if (pending.temporary.empty()) return;
    if (pending.out.fd >= 0) pm_system_close(pending.out.fd);
    pending.out = pm_output{};
    pm_system_remove(pending.temporary.c_str());
    pm_system_remove_on_interrupt(nullptr);
    pending.temporary.clear();
}

} // namespace

void convert_into_file(pm_input& in, const std::string& name,
                       const std::string& name_if_ended_early) {
    pending_output pending;
    begin_output(pending, name);
    try {
        convert_ileaf(in, pending.out);
    } catch (const pm_exit& stop) {
        if (stop.ended_early) finish_output(pending, name_if_ended_early);
        throw;
    }
    finish_output(pending, name);
}
