#include "system.h"

#include <cerrno>
#include <cstring>
#include <random>

namespace {

// ".ileaf2pnm-" 16 hex digits ".part": 32 bytes, far below any system's limit on a name, so
// that every output name the system allows can be written.
constexpr char temporary_prefix[] = ".ileaf2pnm-";
constexpr char temporary_suffix[] = ".part";
constexpr size_t temporary_digits = 16;

// A new temporary path in folder, from own_number when not 0, else a random one; the
// exclusive creation, not the number, guards the name. (Unused in the browser, where no file
// is made.)
[[maybe_unused]] std::string temporary_path(const std::string& folder, uint64_t own_number = 0) {
    static const char hex[] = "0123456789abcdef";
    static uint64_t state = 0;
    if (state == 0) {
        std::random_device device;
        state = (uint64_t{device()} << 32 | device()) | 1;
    }
    state ^= state >> 12; // xorshift64*
    state ^= state << 25;
    state ^= state >> 27;
    uint64_t number = own_number != 0 ? own_number : state * 0x2545F4914F6CDD1Du;
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += temporary_prefix;
    for (size_t i = 0; i < temporary_digits; ++i) path += hex[(number >> (4 * i)) & 15];
    return path + temporary_suffix;
}

// The name a temporary file creation tries at each attempt: the output's own first (twice:
// the second time after removing what a killed run left under it, unless a live run holds
// it), then random ones.
[[maybe_unused]] std::string temporary_candidate(const std::string& folder, int attempt,
                                                 uint64_t own_number) {
    std::string path = temporary_path(folder, attempt < 2 ? own_number : 0);
    if (attempt == 1 && own_number != 0) pm_system_remove_if_abandoned(path);
    return path;
}

} // namespace

#if defined(_WIN32)

// ---- Windows -------------------------------------------------------------------------------
#include <algorithm>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <windows.h>

namespace {

std::string utf8_from_wide(const wchar_t* wide) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
    text.pop_back(); // the terminating NUL
    return text;
}

std::wstring wide_from_utf8(const char* text) {
    int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (count <= 0) return {};
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), count);
    wide.pop_back();
    return wide;
}

// Reads and writes of at most this many bytes: the C runtime takes an unsigned int.
constexpr size_t largest_transfer = 1u << 30;

} // namespace

void pm_system_start(int argc, char** argv) {
    _setmode(pm_stdin_fd, _O_BINARY);
    _setmode(pm_stdout_fd, _O_BINARY);
    _setmode(pm_stderr_fd, _O_BINARY);
    // The narrow arguments are in the ANSI code page, which can't hold every name.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) return;
    static std::vector<std::string> arguments;
    arguments.clear();
    for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
    for (int i = 0; i < count; ++i) argv[i] = arguments[static_cast<size_t>(i)].data();
    LocalFree(wide);
}

int pm_system_open(const char* name) {
    std::wstring wide = wide_from_utf8(name);
    int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd >= 0) return fd;
    int error = errno;
    // Windows refuses to open a folder (EACCES); say what it is, as other systems do.
    struct _stat64 st {};
    if (error == EACCES && _wstat64(wide.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0)
        error = EISDIR;
    // No Windows name holds * or ?: a pattern that matched nothing names no file.
    if (error == EINVAL && std::wcspbrk(wide.c_str(), L"*?") != nullptr) error = ENOENT;
    errno = error;
    return -1;
}

long pm_system_read(int fd, void* destination, size_t count) {
    return _read(fd, destination,
                 static_cast<unsigned>(count < largest_transfer ? count : largest_transfer));
}

namespace {

// Some of count bytes; -1 with errno on an error.
long write_some(int fd, const void* data, size_t count) {
    return _write(fd, data,
                  static_cast<unsigned>(count < largest_transfer ? count : largest_transfer));
}

} // namespace

int pm_system_close(int fd) {
    return _close(fd);
}

void pm_system_unread(int fd, size_t count) {
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_DISK)
        _lseeki64(fd, -static_cast<long long>(count), SEEK_CUR);
}

bool pm_system_is_terminal(int fd) {
    // _isatty() also says yes for NUL and other character devices; only a console counts.
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

bool pm_system_seek(int fd, uint64_t offset) {
    return _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) >= 0;
}

namespace {

int errno_from_windows(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// The temporary files an interruption removes, read by the console handler, which runs on a
// thread of its own.
struct interrupt_entry {
    bool live;
    int fd; // -1 until the file is open
    std::wstring name;
};
std::mutex interrupt_lock;
std::vector<interrupt_entry> interrupt_entries;

BOOL WINAPI on_console_event(DWORD) {
    std::lock_guard<std::mutex> hold(interrupt_lock);
    for (interrupt_entry& entry : interrupt_entries) {
        if (!entry.live) continue;
        if (entry.fd >= 0) _close(entry.fd); // held without delete sharing: closed first
        DeleteFileW(entry.name.c_str());
    }
    return FALSE; // the default handler then ends the program as Ctrl-C does
}

int remove_on_interrupt(const std::string& name) {
    std::lock_guard<std::mutex> hold(interrupt_lock);
    bool any_live = std::any_of(interrupt_entries.begin(), interrupt_entries.end(),
                                [](const interrupt_entry& entry) { return entry.live; });
    if (!any_live) interrupt_entries.clear();
    interrupt_entries.push_back({true, -1, wide_from_utf8(name.c_str())});
    return static_cast<int>(interrupt_entries.size() - 1);
}

void set_interrupt_descriptor(int slot, int fd) {
    std::lock_guard<std::mutex> hold(interrupt_lock);
    interrupt_entries[static_cast<size_t>(slot)].fd = fd;
}

HANDLE open_to_look(const std::wstring& name) {
    return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool status_of_handle(HANDLE handle, pm_file_status* status) {
    *status = pm_file_status{};
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        status->kind = pm_file_kind::stream;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        errno = errno_from_windows(GetLastError());
        return false;
    }
    status->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? pm_file_kind::folder
                                                                           : pm_file_kind::regular;
    status->identity = {info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    status->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return true;
}

} // namespace

bool pm_system_status(const std::string& name, pm_file_status* status) {
    *status = pm_file_status{};
    HANDLE handle = open_to_look(wide_from_utf8(name.c_str()));
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = errno_from_windows(error);
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    bool known = status_of_handle(handle, status);
    CloseHandle(handle);
    return known;
}

bool pm_system_status_here(const std::string& name, pm_file_status* status, bool* is_link) {
    *is_link = false;
    std::error_code error;
    if (std::filesystem::is_symlink(pm_system_path(name), error)) {
        *status = pm_file_status{};
        *is_link = true;
        return true;
    }
    return pm_system_status(name, status);
}

bool pm_system_status_of(int fd, pm_file_status* status) {
    return status_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), status);
}

bool pm_system_link_target(const std::string& name, std::string* target) {
    std::error_code error;
    std::filesystem::path link = std::filesystem::read_symlink(pm_system_path(name), error);
    if (error) {
        errno = EINVAL;
        return false;
    }
    *target = pm_system_name(link);
    return true;
}

namespace {

int descriptor_for(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_windows(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

} // namespace

int pm_system_open_in_place(const std::string& name) {
    // TRUNCATE_EXISTING would fail for a missing file; CREATE_ALWAYS keeps an existing one.
    return descriptor_for(CreateFileW(wide_from_utf8(name.c_str()).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

int pm_system_open_record(const std::string& name) {
    // The reparse point itself, not what it leads to: a link there is refused, as on POSIX.
    HANDLE handle =
        CreateFileW(wide_from_utf8(name.c_str()).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_windows(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        errno = ELOOP;
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_APPEND | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

bool pm_system_lock(int fd) {
    OVERLAPPED from_start{};
    if (LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0,
                   MAXDWORD, MAXDWORD, &from_start))
        return true;
    errno = errno_from_windows(GetLastError());
    return false;
}

void pm_system_unlock(int fd) {
    OVERLAPPED from_start{};
    UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), 0, MAXDWORD, MAXDWORD, &from_start);
}

int pm_system_descriptor_named(const std::string&, bool* open_now) {
    *open_now = false;
    return -1; // no name leads to a descriptor on Windows
}

int pm_system_duplicate(int fd) {
    return _dup(fd);
}

int pm_system_open_stream(const std::string& name) {
    return descriptor_for(CreateFileW(wide_from_utf8(name.c_str()).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

int pm_system_create_temporary(const std::string& folder, std::string* name, uint64_t* device,
                               int* interrupt_slot, uint64_t own_number) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = temporary_candidate(folder, attempt, own_number);
        int slot = remove_on_interrupt(path);
        // No delete sharing: while the file is open, another run's sweep can't remove it.
        int fd = descriptor_for(CreateFileW(wide_from_utf8(path.c_str()).c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (fd >= 0) {
            set_interrupt_descriptor(slot, fd);
            *name = path;
            *device = 0; // each file is flushed on its own
            *interrupt_slot = slot;
            return fd;
        }
        int error = errno;
        pm_system_forget_on_interrupt(slot);
        errno = error;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool pm_system_remove_if_abandoned(const std::string& name) {
    return DeleteFileW(wide_from_utf8(name.c_str()).c_str()) != 0;
}

bool pm_system_copy_permissions(int, const pm_file_status&) {
    return true; // a new file inherits the folder's access list, as the old one did
}

void pm_system_start_writeback(int) {}

bool pm_system_sync_files(const int* fds, const uint64_t*, size_t count, bool* whole_file_systems) {
    *whole_file_systems = false;
    for (size_t i = 0; i < count; ++i) {
        if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fds[i])))) {
            errno = errno_from_windows(GetLastError());
            return false;
        }
    }
    return true;
}

bool pm_system_sync_folder(const std::string&) {
    return true; // the renames were written through (MOVEFILE_WRITE_THROUGH)
}

bool pm_system_commit(int fd, const char* from, const char* to) {
    // A file open without delete sharing can't be renamed: closed first.
    _close(fd);
    if (MoveFileExW(wide_from_utf8(from).c_str(), wide_from_utf8(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = errno_from_windows(GetLastError());
    return false;
}

size_t pm_system_descriptor_room() {
    return 2048 - 64; // the C runtime's table of descriptors, less those in use
}

bool pm_system_remove(const char* name) {
    if (DeleteFileW(wide_from_utf8(name).c_str())) return true;
    errno = errno_from_windows(GetLastError());
    return false;
}

void pm_system_catch_interrupts() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void pm_system_forget_on_interrupt(int slot) {
    std::lock_guard<std::mutex> hold(interrupt_lock);
    if (slot >= 0 && static_cast<size_t>(slot) < interrupt_entries.size())
        interrupt_entries[static_cast<size_t>(slot)].live = false;
}

bool pm_system_expands_wildcards() {
    return true;
}

bool pm_system_windows_paths() {
    return true;
}

std::filesystem::path pm_system_path(const std::string& name) {
    return std::filesystem::path(std::wstring(wide_from_utf8(name.c_str())));
}

std::string pm_system_name(const std::filesystem::path& path) {
    return utf8_from_wide(path.native().c_str());
}

#elif defined(__EMSCRIPTEN__)

// ---- The browser ---------------------------------------------------------------------------
// The page's worker hands the program the Files picked and takes what it writes: the only
// files are those Files, read a block at a time (FileReaderSync on File.slice), never whole;
// descriptor 1 takes the image's bytes and 2 the messages, each block handed to the page as
// it is written. Nothing can be created, renamed or removed, and nothing interrupts a run
// but the worker's end. The JavaScript side, Module.ileaf, answers a count, or on failure
// -1 (no such File), -2 (the File can't be read) or -3 (no such descriptor).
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
EM_JS(int, browser_close, (int fd), { return Module.ileaf.close(fd); });
// clang-format on

// A JavaScript answer as the system call's: -1 and errno for a failure.
long answer(double value) {
    if (value >= 0) return static_cast<long>(value);
    errno = value == -1 ? ENOENT : value == -2 ? EIO : EBADF;
    return -1;
}

long write_some(int fd, const void* data, size_t count) {
    return answer(browser_write(fd, data, count));
}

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

bool pm_system_is_terminal(int) {
    return false;
}

bool pm_system_seek(int fd, uint64_t offset) {
    return answer(browser_seek(fd, static_cast<double>(offset))) >= 0;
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

int pm_system_create_temporary(const std::string&, std::string*, uint64_t*, int*, uint64_t) {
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

bool pm_system_commit(int, const char*, const char*) {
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

#else

// ---- POSIX ---------------------------------------------------------------------------------
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The standard streams that were closed when the program started, now held by /dev/null.
bool closed_at_start[3] = {false, false, false};

bool refused_as_closed(int fd) {
    if (fd < 0 || fd > 2 || !closed_at_start[fd]) return false;
    errno = EBADF;
    return true;
}

} // namespace

void pm_system_start(int, char**) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, as the ones below are open.
        int held = open("/dev/null", O_RDWR);
        if (held == fd) {
            closed_at_start[fd] = true;
        } else if (held >= 0) {
            close(held);
        }
    }
}

int pm_system_open(const char* name) {
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

long pm_system_read(int fd, void* destination, size_t count) {
    if (refused_as_closed(fd)) return -1;
    ssize_t got;
    do {
        got = read(fd, destination, count);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

namespace {

// Some of count bytes; -1 with errno on an error. Interrupted calls are retried.
long write_some(int fd, const void* data, size_t count) {
    if (refused_as_closed(fd)) return -1;
    ssize_t done;
    do {
        done = write(fd, data, count);
    } while (done < 0 && errno == EINTR);
    return static_cast<long>(done);
}

} // namespace

int pm_system_close(int fd) {
    // After EINTR the descriptor is gone on Linux and unspecified elsewhere: not a failure.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

void pm_system_unread(int fd, size_t count) {
    lseek(fd, -static_cast<off_t>(count), SEEK_CUR); // fails harmlessly on a pipe
}

bool pm_system_is_terminal(int fd) {
    return isatty(fd) != 0;
}

bool pm_system_seek(int fd, uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

namespace {

pm_file_kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return pm_file_kind::regular;
    if (S_ISDIR(mode)) return pm_file_kind::folder;
    if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode)) return pm_file_kind::stream;
    return pm_file_kind::other;
}

void fill_status(const struct stat& st, pm_file_status* status) {
    status->kind = kind_of(st.st_mode);
    status->identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    status->size = static_cast<uint64_t>(st.st_size);
    status->permissions = static_cast<unsigned>(st.st_mode & 07777);
    status->owner = static_cast<long>(st.st_uid);
    status->group = static_cast<long>(st.st_gid);
}

} // namespace

bool pm_system_status(const std::string& name, pm_file_status* status) {
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) {
        fill_status(st, status);
        return true;
    }
    *status = pm_file_status{};
    return errno == ENOENT || errno == ENOTDIR;
}

bool pm_system_status_here(const std::string& name, pm_file_status* status, bool* is_link) {
    struct stat st {};
    *status = pm_file_status{};
    *is_link = false;
    if (lstat(name.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    *is_link = S_ISLNK(st.st_mode);
    if (!*is_link) fill_status(st, status);
    return true;
}

bool pm_system_status_of(int fd, pm_file_status* status) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    fill_status(st, status);
    return true;
}

bool pm_system_link_target(const std::string& name, std::string* target) {
    std::string text(256, '\0');
    for (;;) {
        ssize_t got = readlink(name.c_str(), text.data(), text.size());
        if (got < 0) return false;
        if (static_cast<size_t>(got) < text.size()) {
            text.resize(static_cast<size_t>(got));
            *target = text;
            return true;
        }
        text.resize(text.size() * 2);
    }
}

int pm_system_open_in_place(const std::string& name) {
    int fd;
    do {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int pm_system_open_record(const std::string& name) {
    int fd;
    do {
        fd = open(name.c_str(),
                  O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool pm_system_lock(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void pm_system_unlock(int fd) {
    flock(fd, LOCK_UN);
}

namespace {

// The number that follows prefix in name, when all the rest is digits; -1 otherwise.
int number_after(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.size() > prefix.size() + 9)
        return -1;
    int number = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

} // namespace

int pm_system_descriptor_named(const std::string& name, bool* open_now) {
    int fd = -1;
    if (name == "/dev/stdin") fd = 0;
    if (name == "/dev/stdout") fd = 1;
    if (name == "/dev/stderr") fd = 2;
    for (const std::string& prefix :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
          std::string("/proc/thread-self/fd/"), "/proc/" + std::to_string(getpid()) + "/fd/"})
        if (fd < 0) fd = number_after(name, prefix);
    *open_now = fd >= 0 && !refused_as_closed(fd) && fcntl(fd, F_GETFD) >= 0;
    return fd;
}

int pm_system_duplicate(int fd) {
    if (refused_as_closed(fd)) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int pm_system_open_stream(const std::string& name) {
    int fd;
    do {
        fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENXIO) return fd;
    // A socket can't be opened: it is connected to.
    struct sockaddr_un address {};
    if (name.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

namespace {

// Holds the file against a sweep by another run: the lock goes when the descriptor closes,
// also when the process is killed.
bool lock_file(int fd, bool wait) {
    int result;
    do {
        result = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

namespace {

// Registers a temporary file to be removed on an interruption (defined below with the
// handler): its folder and its name there; its slot, or -1 when there is no room left.
int remove_on_interrupt(const std::string& folder, const std::string& file_name);

} // namespace

int pm_system_create_temporary(const std::string& folder, std::string* name, uint64_t* device,
                               int* interrupt_slot, uint64_t own_number) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = temporary_candidate(folder, attempt, own_number);
        int slot = remove_on_interrupt(folder, path.substr(path.find_last_of('/') + 1));
        int fd;
        do {
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        // A sweep that came between the creation and the lock has removed the name: take
        // another.
        if (fd >= 0 && (!lock_file(fd, true) || fstat(fd, &st) != 0 || st.st_nlink == 0)) {
            close(fd);
            fd = -1;
            errno = EEXIST;
        }
        if (fd < 0) {
            int error = errno;
            pm_system_forget_on_interrupt(slot);
            if (error == EEXIST) continue;
            errno = error;
            return -1;
        }
        *name = path;
        *device = static_cast<uint64_t>(st.st_dev);
        *interrupt_slot = slot;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool pm_system_remove_if_abandoned(const std::string& name) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {
    }, named{};
    if (lock_file(fd, false) && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        removed = unlink(name.c_str()) == 0;
    close(fd);
    return removed;
}

bool pm_system_copy_permissions(int fd, const pm_file_status& from) {
    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    bool owned = fchown(fd, static_cast<uid_t>(from.owner), static_cast<gid_t>(from.group)) == 0;
    bool moded = fchmod(fd, static_cast<mode_t>(from.permissions)) == 0;
    return owned && moded;
}

void pm_system_start_writeback(int fd) {
#if defined(__linux__)
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

bool pm_system_sync_files(const int* fds, const uint64_t* devices, size_t count,
                          bool* whole_file_systems) {
    *whole_file_systems = false;
#if defined(__linux__)
    // One syncfs per file system writes back every file of the group in one go: measured on
    // 2000 tiny files, 0.12 s against 1.9 s for an fdatasync each.
    if (count == 1) return fdatasync(fds[0]) == 0;
    std::vector<uint64_t> synced;
    for (size_t i = 0; i < count; ++i) {
        if (std::find(synced.begin(), synced.end(), devices[i]) != synced.end()) continue;
        if (syncfs(fds[i]) != 0) return false;
        synced.push_back(devices[i]);
    }
    *whole_file_systems = true;
    return true;
#else
    (void)devices;
    for (size_t i = 0; i < count; ++i)
        if (fsync(fds[i]) != 0) return false;
    return true;
#endif
}

bool pm_system_sync_folder(const std::string& folder) {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return false;
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    int error = errno;
    close(fd);
    errno = error;
    // Some file systems can't sync a folder (EINVAL): nothing more can be done there.
    return result == 0 || errno == EINVAL;
}

bool pm_system_commit(int fd, const char* from, const char* to) {
    // Renamed while still open, so that the lock holds until the name is final.
    bool renamed = rename(from, to) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return renamed;
}

bool pm_system_remove(const char* name) {
    return unlink(name) == 0;
}

size_t pm_system_descriptor_room() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    rlim_t wanted =
        limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
    return usable > 64 ? static_cast<size_t>(usable - 64) : 0; // the standard streams, inputs
}

namespace {

// The temporary files an interruption removes, read by the signal handler: slots of a fixed
// size, each a folder's descriptor and a file name there (the temporary names are short), so
// that no path is too long to be registered. A slot is filled before it is marked live.
struct interrupt_slot {
    volatile sig_atomic_t live;
    int folder_fd;
    char name[48];
};
// Far more than the files a commit group holds open at once.
constexpr size_t interrupt_slot_count = 4096;
interrupt_slot interrupt_slots[interrupt_slot_count];
volatile sig_atomic_t interrupt_slots_used = 0;
constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// The folders' descriptors, one for all the slots of a folder.
struct folder_handle {
    std::string folder;
    int fd;
    int users;
};
std::vector<folder_handle> folder_handles;

extern "C" void on_interruption(int signal_number) {
    int saved = errno;
    for (sig_atomic_t i = 0; i < interrupt_slots_used; ++i)
        if (interrupt_slots[i].live != 0)
            unlinkat(interrupt_slots[i].folder_fd, interrupt_slots[i].name, 0);
    // The handler was reset to the default on entry: raised again, the signal ends the
    // program, and whoever started it sees that it was interrupted.
    raise(signal_number);
    errno = saved;
}

int folder_descriptor(const std::string& folder) {
    for (folder_handle& handle : folder_handles) {
        if (handle.folder != folder) continue;
        ++handle.users;
        return handle.fd;
    }
#if defined(O_PATH)
    constexpr int only_a_place = O_PATH; // a folder that can't be read can still be named
#else
    constexpr int only_a_place = O_RDONLY;
#endif
    int fd = open(folder.empty() ? "." : folder.c_str(), only_a_place | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    folder_handles.push_back({folder, fd, 1});
    return fd;
}

void release_folder_descriptor(int fd) {
    for (size_t i = 0; i < folder_handles.size(); ++i) {
        if (folder_handles[i].fd != fd || --folder_handles[i].users > 0) continue;
        close(fd);
        folder_handles.erase(folder_handles.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

} // namespace

void pm_system_catch_interrupts() {
    for (int signal_number : interruptions) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

namespace {

int remove_on_interrupt(const std::string& folder, const std::string& file_name) {
    if (file_name.size() >= sizeof interrupt_slots[0].name) return -1;
    size_t used = static_cast<size_t>(interrupt_slots_used);
    size_t slot = 0;
    while (slot < used && interrupt_slots[slot].live != 0) ++slot;
    if (slot == interrupt_slot_count) return -1;
    int folder_fd = folder_descriptor(folder);
    if (folder_fd < 0) return -1;
    interrupt_slots[slot].folder_fd = folder_fd;
    std::memcpy(interrupt_slots[slot].name, file_name.c_str(), file_name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    interrupt_slots[slot].live = 1;
    if (slot == used) interrupt_slots_used = static_cast<sig_atomic_t>(used + 1);
    return static_cast<int>(slot);
}

} // namespace

void pm_system_forget_on_interrupt(int slot) {
    if (slot < 0 || interrupt_slots[slot].live == 0) return;
    interrupt_slots[slot].live = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    release_folder_descriptor(interrupt_slots[slot].folder_fd);
}

#endif

#if !defined(_WIN32)

// ---- POSIX and the browser: names are bytes; the shell expands wildcards -------------------

bool pm_system_expands_wildcards() {
    return false;
}

bool pm_system_windows_paths() {
    return false;
}

std::filesystem::path pm_system_path(const std::string& name) {
    return std::filesystem::path(name);
}

std::string pm_system_name(const std::filesystem::path& path) {
    return path.native();
}

#endif

// ---- Every form
// ----------------------------------------------------------------------------------

bool pm_system_write_all(int fd, const void* data, size_t count) {
    auto next = static_cast<const unsigned char*>(data);
    while (count > 0) {
        long done = write_some(fd, next, count);
        if (done < 0) return false;
        if (done == 0) { // no progress and no reason: don't spin
            errno = EIO;
            return false;
        }
        next += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

bool pm_system_is_temporary_name(const std::string& file_name) {
    constexpr size_t prefix = sizeof temporary_prefix - 1, suffix = sizeof temporary_suffix - 1;
    if (file_name.size() != prefix + temporary_digits + suffix) return false;
    if (file_name.compare(0, prefix, temporary_prefix) != 0) return false;
    if (file_name.compare(prefix + temporary_digits, suffix, temporary_suffix) != 0) return false;
    for (size_t i = prefix; i < prefix + temporary_digits; ++i)
        if (std::strchr("0123456789abcdef", file_name[i]) == nullptr) return false;
    return true;
}
