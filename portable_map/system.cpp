#include "system.h"

#include <cerrno>

#if defined(_WIN32)

// ---- Windows -------------------------------------------------------------------------------
#include <algorithm>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <iterator>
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

bool pm_system_rewind(int fd) {
    return _lseeki64(fd, 0, SEEK_SET) == 0;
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

// Read by the console handler, which runs on a thread of its own.
wchar_t remove_on_interrupt[32768];
volatile LONG remove_on_interrupt_set = 0;

BOOL WINAPI on_console_event(DWORD) {
    if (remove_on_interrupt_set != 0) DeleteFileW(remove_on_interrupt);
    return FALSE; // the default handler then ends the program as Ctrl-C does
}

} // namespace

int pm_system_create(const char* name) {
    std::wstring wide = wide_from_utf8(name);
    // FILE_SHARE_DELETE: the console handler can remove the file while it is being written.
    HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_windows(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

bool pm_system_replace(const char* from, const char* to) {
    if (MoveFileExW(wide_from_utf8(from).c_str(), wide_from_utf8(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING))
        return true;
    errno = errno_from_windows(GetLastError());
    return false;
}

bool pm_system_remove(const char* name) {
    if (DeleteFileW(wide_from_utf8(name).c_str())) return true;
    errno = errno_from_windows(GetLastError());
    return false;
}

void pm_system_catch_interrupts() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void pm_system_remove_on_interrupt(const char* name) {
    InterlockedExchange(&remove_on_interrupt_set, 0);
    if (name == nullptr) return;
    std::wstring wide = wide_from_utf8(name);
    size_t length = std::min(wide.size(), std::size(remove_on_interrupt) - 1);
    std::copy_n(wide.c_str(), length, remove_on_interrupt);
    remove_on_interrupt[length] = L'\0';
    InterlockedExchange(&remove_on_interrupt_set, 1);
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

long pm_system_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

#else

// ---- POSIX ---------------------------------------------------------------------------------
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

void pm_system_start(int, char**) {}

int pm_system_open(const char* name) {
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

long pm_system_read(int fd, void* destination, size_t count) {
    ssize_t got;
    do {
        got = read(fd, destination, count);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

namespace {

// Some of count bytes; -1 with errno on an error. Interrupted calls are retried.
long write_some(int fd, const void* data, size_t count) {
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

bool pm_system_rewind(int fd) {
    return lseek(fd, 0, SEEK_SET) == 0;
}

int pm_system_create(const char* name) {
    int fd;
    do {
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool pm_system_replace(const char* from, const char* to) {
    return rename(from, to) == 0;
}

bool pm_system_remove(const char* name) {
    return unlink(name) == 0;
}

namespace {

// Read by the signal handler: a plain buffer and a flag set only around a complete name.
char remove_on_interrupt[4096];
volatile sig_atomic_t remove_on_interrupt_set = 0;
constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_interruption(int signal_number) {
    int saved = errno;
    if (remove_on_interrupt_set != 0) unlink(remove_on_interrupt);
    // The handler was reset to the default on entry: raised again, the signal ends the
    // program, and whoever started it sees that it was interrupted.
    raise(signal_number);
    errno = saved;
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
}

void pm_system_remove_on_interrupt(const char* name) {
    remove_on_interrupt_set = 0;
    if (name == nullptr) return;
    size_t length = std::strlen(name);
    if (length >= sizeof remove_on_interrupt) return; // too long to be a real path
    std::memcpy(remove_on_interrupt, name, length + 1);
    remove_on_interrupt_set = 1;
}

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

long pm_system_process_id() {
    static const long id = static_cast<long>(getpid());
    return id;
}

#endif

// ---- Both ----------------------------------------------------------------------------------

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
