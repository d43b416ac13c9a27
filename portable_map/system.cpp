#include "system.h"

#include <cerrno>

#if defined(_WIN32)

// ---- Windows -------------------------------------------------------------------------------
#include <fcntl.h>
#include <io.h>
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

#else

// ---- POSIX ---------------------------------------------------------------------------------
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
