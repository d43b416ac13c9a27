// The system layer in the browser (WebAssembly in a page's worker).
// The page's worker hands the program the Files picked and takes what it writes: the only
// files are those Files, read a block at a time (FileReaderSync on File.slice), never whole;
// descriptor 1 takes the image's bytes and 2 the messages, each block handed to the page as
// it is written. Nothing can be created, renamed or removed, and nothing interrupts a run
// but the worker's end. The JavaScript side, Module.ileaf, answers a count, or on failure
// -1 (no such File), -2 (the File can't be read) or -3 (no such descriptor).
#include "system.h"
#include "system_shared.h"

#include <cerrno>
#include <cstring>
#include <emscripten.h>

namespace {

// clang-format off
EM_JS(int, browser_open, (const char* name), { return Module.ileaf.open(UTF8ToString(name)); });
EM_JS(int, browser_read, (int fd, void* destination, size_t count), {
    return Module.ileaf.read(fd, HEAPU8.subarray(destination, destination + count));
});
EM_JS(int, browser_write, (int fd, const void* data, size_t count), {
    return Module.ileaf.write(fd, HEAPU8.subarray(data, data + count));
});
EM_JS(double, browser_size, (int fd), { return Module.ileaf.size(fd); });
EM_JS(int, browser_seek, (int fd, double offset), { return Module.ileaf.seek(fd, offset); });
EM_JS(double, browser_tell, (int fd), { return Module.ileaf.tell(fd); });
EM_JS(int, browser_close, (int fd), { return Module.ileaf.close(fd); });
// clang-format on

// A JavaScript answer as the system call's: -1 and errno for a failure.
long answer(double value) {
    if (value >= 0) return static_cast<long>(value);
    errno = value == -1 ? ENOENT : value == -2 ? EIO : EBADF;
    return -1;
}

} // namespace

long pm_system_write_some(int fd, const void* data, size_t count) {
    return answer(browser_write(fd, data, count));
}

namespace {

bool refuse(int error) {
    errno = error;
    return false;
}

int refuse_descriptor(int error) {
    errno = error;
    return -1;
}

bool regular_status(int fd, pm_file_status* status) {
    double size = browser_size(fd);
    if (answer(size) < 0) return false;
    *status = {};
    status->kind = pm_file_kind::regular;
    status->identity = {1, static_cast<uint64_t>(fd)};
    status->size = static_cast<uint64_t>(size);
    return true;
}

} // namespace

void pm_system_start(int, char**) {}

int pm_system_open(const char* name) {
    return static_cast<int>(answer(browser_open(name)));
}

long pm_system_read(int fd, void* destination, size_t count) {
    return answer(browser_read(fd, destination, count));
}

int pm_system_close(int fd) {
    return static_cast<int>(answer(browser_close(fd)));
}

void pm_system_unread(int, size_t) {} // standard input is never a File

// The page converts one image at a time, on the page's worker.
int pm_system_usable_cores() {
    return 1;
}

bool pm_system_is_terminal(int) {
    return false;
}

bool pm_system_seek(int fd, uint64_t offset) {
    return answer(browser_seek(fd, static_cast<double>(offset))) >= 0;
}

bool pm_system_offset(int fd, uint64_t* offset) {
    long at = answer(browser_tell(fd));
    if (at < 0) return false;
    *offset = static_cast<uint64_t>(at);
    return true;
}

bool pm_system_status(const std::string& name, pm_file_status* status) {
    int fd = pm_system_open(name.c_str());
    if (fd < 0) {
        *status = {};
        return errno == ENOENT || refuse(errno);
    }
    bool known = regular_status(fd, status);
    pm_system_close(fd);
    return known;
}

int pm_system_hold_folder(const std::string&) {
    return -1;
}

void pm_system_release_folder(int) {}

bool pm_system_status_here_in(int, const std::string& name, pm_file_status* status, bool* is_link) {
    return pm_system_status_here(name, status, is_link);
}

bool pm_system_status_here(const std::string& name, pm_file_status* status, bool* is_link) {
    *is_link = false;
    return pm_system_status(name, status);
}

bool pm_system_status_of(int fd, pm_file_status* status) {
    return regular_status(fd, status);
}

bool pm_system_link_target(const std::string&, std::string*) {
    return refuse(EINVAL);
}

int pm_system_open_in_place(const std::string&) {
    return refuse_descriptor(EROFS);
}

int pm_system_open_append(const std::string&) {
    return refuse_descriptor(EROFS);
}

int pm_system_open_record(const std::string&) {
    return refuse_descriptor(EROFS);
}

bool pm_system_lock(int) {
    return true;
}

void pm_system_unlock(int) {}

int pm_system_descriptor_named(const std::string&, bool* open_now) {
    *open_now = false;
    return -1;
}

int pm_system_duplicate(int) {
    return refuse_descriptor(EBADF);
}

int pm_system_open_stream(const std::string&) {
    return refuse_descriptor(EROFS);
}

int pm_system_create_temporary(const std::string&, std::string*, uint64_t*, int*, uint64_t, int) {
    return refuse_descriptor(EROFS);
}

bool pm_system_remove_if_abandoned(const std::string&) {
    return false;
}

bool pm_system_copy_permissions(int, const pm_file_status&) {
    return false;
}

void pm_system_start_writeback(int) {}

bool pm_system_sync_files(const int*, const uint64_t*, size_t, bool* whole_file_systems) {
    *whole_file_systems = false;
    return refuse(EROFS);
}

bool pm_system_sync_folder(const std::string&) {
    return refuse(EROFS);
}

bool pm_system_commit(int, const char*, const char*, int) {
    return refuse(EROFS);
}

size_t pm_system_descriptor_room() {
    return 64;
}

bool pm_system_remove(const char*) {
    return refuse(EROFS);
}

void pm_system_catch_interrupts() {}

void pm_system_forget_on_interrupt(int) {}

void pm_system_write_on_interrupt(int, bool, const std::string&, const std::string&,
                                  const std::string&) {}

std::string pm_system_host_name() {
    return "";
}

std::vector<std::string> pm_system_arguments(int argc, char* const* argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void pm_system_hold_interrupts(bool) {}
