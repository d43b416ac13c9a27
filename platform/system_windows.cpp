// The system layer on Windows: UTF-8 names over the wide API, handles behind descriptors.
#include "system.h"
#include "system_shared.h"

#include <cerrno>
#include <cstring>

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

// Called twice: the first call measures, the second converts. A length of -1 makes both count the
// terminating NUL, so "ab" measures 3 bytes and the pop leaves 2. An empty name measures 1 and
// ends empty; a failed measurement gives an empty string as well.
std::string utf8_from_wide(const wchar_t* wide) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
    text.pop_back(); // the terminating NUL
    return text;
}

// Measures and converts as utf8_from_wide does, with count in UTF-16 units: a character beyond
// U+FFFF takes two. With no flags set, malformed UTF-8 is replaced by U+FFFD instead of being
// refused.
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

// The pointers in argv are replaced one for one, so this is done only when the wide command line
// splits into as many arguments as argc says. Otherwise argv stays as the C runtime made it.
void pm_system_start(int argc, char** argv) {
    // In text mode the runtime would write each \n as \r\n and take Ctrl-Z as the end of input,
    // which would spoil binary data.
    _setmode(pm_stdin_fd, _O_BINARY);
    _setmode(pm_stdout_fd, _O_BINARY);
    _setmode(pm_stderr_fd, _O_BINARY);
    // The narrow arguments are in the ANSI code page, which can't hold every name.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) return;
    // Static because argv points into these strings after the return.
    static std::vector<std::string> arguments;
    arguments.clear();
    for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
    // A second loop, once all the strings are in place: a growing vector moves its strings, and a
    // short one keeps its characters inside the object, so a pointer taken earlier could dangle.
    for (int i = 0; i < count; ++i) argv[i] = arguments[static_cast<size_t>(i)].data();
    LocalFree(wide);
}

int pm_system_open(const char* name) {
    std::wstring wide = wide_from_utf8(name);
    // The descriptor is not inherited, so a child process can't keep the file open.
    int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd >= 0) return fd;
    // Kept aside because _wstat64 below may set errno itself.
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

// A larger count is cut, not refused: asked for 3 GiB, this reads at most 1 GiB, and the caller
// has to ask again for the rest. The limit also keeps the result within long, which has 32 bits on
// Windows.
long pm_system_read(int fd, void* destination, size_t count) {
    return _read(fd, destination,
                 static_cast<unsigned>(count < largest_transfer ? count : largest_transfer));
}

// Cut like a read, so a result below count is no error; the caller goes on from there.
long pm_system_write_some(int fd, const void* data, size_t count) {
    return _write(fd, data,
                  static_cast<unsigned>(count < largest_transfer ? count : largest_transfer));
}

int pm_system_close(int fd) {
    return _close(fd);
}

// Moves the position back so that the next read gives the last count bytes again. Only a disk file
// has a position to move; for a pipe or a console nothing happens.
void pm_system_unread(int fd, size_t count) {
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_DISK)
        _lseeki64(fd, -static_cast<long long>(count), SEEK_CUR);
}

// The affinity mask has one bit for each core the process may run on: 0x0F gives 4. A failed call
// or an empty mask gives 1, so a caller can count on at least one.
int pm_system_usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return __builtin_popcountll(static_cast<unsigned long long>(process));
    return 1;
}

bool pm_system_is_terminal(int fd) {
    // _isatty() also says yes for NUL and other character devices; only a console counts.
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

bool pm_system_seek(int fd, uint64_t offset) {
    return _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) >= 0;
}

bool pm_system_offset(int fd, uint64_t* offset) {
    // A seek by 0 from the current position moves nothing and returns where it is. On failure
    // *offset is left as it was.
    long long at = _lseeki64(fd, 0, SEEK_CUR);
    if (at < 0) return false;
    *offset = static_cast<uint64_t>(at);
    return true;
}

namespace {

// Callers decide by these values: pm_system_create_temporary tries another name on EEXIST and
// gives up on the rest. A code without a case of its own becomes EIO.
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
    // Cleared instead of erasing the entry: slots are indexes into the vector, and erasing one
    // would shift those after it.
    bool live;
    int fd; // -1 until the file is open
    std::wstring name;
};
// Recursive: a note is set while interruptions are held (pm_system_hold_interrupts).
std::recursive_mutex interrupt_lock;
// Read and changed under interrupt_lock only, since the handler may come at any moment.
std::vector<interrupt_entry> interrupt_entries;

// The line an interruption writes (a report's last); see pm_system_write_on_interrupt.
struct interrupt_note {
    // -1 means there is no note to write.
    int fd = -1;
    bool regular = false;
    // The line is head, the UTC time, middle, the event's name and end, in that order.
    std::string head, middle, end;
};
interrupt_note the_note;

// Logging off has no case of its own and is named as a shutdown.
const char* console_event_name(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
        return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
        return "CTRL_CLOSE_EVENT";
    default:
        return "CTRL_SHUTDOWN_EVENT";
    }
}

// Runs with interrupt_lock held by on_console_event, so the note can't change while its line is
// put together.
void write_note(DWORD event) {
    if (the_note.fd < 0) return;
    std::string line;
    if (the_note.regular) {
        // Finds the size and puts the position at the end. The last byte then tells whether the
        // file stops in the middle of a line, in which case a newline goes first.
        __int64 size = _lseeki64(the_note.fd, 0, SEEK_END);
        // Starts as a newline so that an empty file, or one whose last byte can't be read, gets no
        // extra line break.
        char last = '\n';
        HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(the_note.fd));
        OVERLAPPED at{};
        // The offset is given in two 32-bit halves. In a file of 10 bytes this reads byte 9, and
        // the position is at 10 again afterwards, where the note belongs.
        at.Offset = static_cast<DWORD>((size - 1) & 0xffffffff);
        at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
        DWORD got = 0;
        if (size > 0 && ReadFile(handle, &last, 1, &got, &at) && got == 1 && last != '\n')
            line += '\n';
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    constexpr int64_t steps_1601_to_1970 = 116444736000000000;
    // Steps of 100 nanoseconds since 1601. One second after the start of 1970 the difference is
    // 10000000, and divided by 10000 that is 1000 milliseconds.
    auto steps = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    char time[25];
    pm_utc_text((steps - steps_1601_to_1970) / 10000, time);
    line += the_note.head + time + the_note.middle + console_event_name(event) + the_note.end;
    pm_system_write_all(the_note.fd, line.data(), line.size());
}

// The lock is held over the removals and the note, so no file is added or forgotten halfway. It
// also makes the handler wait for as long as pm_system_hold_interrupts keeps the lock.
BOOL WINAPI on_console_event(DWORD event) {
    std::lock_guard<std::recursive_mutex> hold(interrupt_lock);
    for (interrupt_entry& entry : interrupt_entries) {
        if (!entry.live) continue;
        if (entry.fd >= 0) _close(entry.fd); // held without delete sharing: closed first
        // The result is ignored: one file that can't be deleted must not keep the others, or the
        // note, from their turn.
        DeleteFileW(entry.name.c_str());
    }
    write_note(event);
    return FALSE; // the default handler then ends the program as Ctrl-C does
}

// Called before the file is created, so that an interruption right after the creation already
// finds the name. Returns the slot to pass to set_interrupt_descriptor and
// pm_system_forget_on_interrupt.
int remove_on_interrupt(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(interrupt_lock);
    bool any_live = std::any_of(interrupt_entries.begin(), interrupt_entries.end(),
                                [](const interrupt_entry& entry) { return entry.live; });
    // Keeps the list from growing over a long run. Slot numbers start again here: with slots 0 and
    // 1 both forgotten, the next file gets 0. A slot must therefore not be used once it is
    // forgotten, as it may belong to another file by then.
    if (!any_live) interrupt_entries.clear();
    interrupt_entries.push_back({true, -1, wide_from_utf8(name.c_str())});
    return static_cast<int>(interrupt_entries.size() - 1);
}

// From here on the handler closes fd before it deletes the file. The slot isn't checked, so it
// must be a live one from remove_on_interrupt.
void set_interrupt_descriptor(int slot, int fd) {
    std::lock_guard<std::recursive_mutex> hold(interrupt_lock);
    interrupt_entries[static_cast<size_t>(slot)].fd = fd;
}

// Access 0 asks for attributes only, which works even on a file another program has open without
// sharing. Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. A link is followed to what it leads
// to.
HANDLE open_to_look(const std::wstring& name) {
    return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Leaves the handle open; closing it is up to the caller.
bool status_of_handle(HANDLE handle, pm_file_status* status) {
    *status = pm_file_status{};
    DWORD type = GetFileType(handle);
    // A console, another character device or a pipe has no size or identity to ask for, so the
    // other fields keep their defaults.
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
    // The volume's serial number and the file's index on it: two names that give the same pair
    // lead to the same file.
    status->identity = {info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    status->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // In 100-nanosecond steps since 1601; from 1970 on, as POSIX counts, so that nanoseconds
    // fit in 64 bits until 2262.
    constexpr int64_t steps_1601_to_1970 = 116444736000000000;
    auto steps = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                      info.ftLastWriteTime.dwLowDateTime);
    // One step is 100 nanoseconds, so a second after the start of 1970, 10000000 steps, becomes
    // 1000000000.
    status->modified_ns = (steps - steps_1601_to_1970) * 100;
    return true;
}

} // namespace

bool pm_system_status(const std::string& name, pm_file_status* status) {
    *status = pm_file_status{};
    HANDLE handle = open_to_look(wide_from_utf8(name.c_str()));
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = errno_from_windows(error);
        // A missing file is an answer, not a failure: true, with the status at its defaults. A
        // name Windows finds invalid also sets ENOENT, but returns false.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    bool known = status_of_handle(handle, status);
    CloseHandle(handle);
    return known;
}

// Looks at the name itself: for a link only *is_link is set, and the status stays at its defaults
// instead of describing the target.
bool pm_system_status_here(const std::string& name, pm_file_status* status, bool* is_link) {
    *is_link = false;
    std::error_code error;
    // The overload with an error code doesn't throw. When it fails it says false, and
    // pm_system_status then finds and reports the reason.
    if (std::filesystem::is_symlink(pm_system_path(name), error)) {
        *status = pm_file_status{};
        *is_link = true;
        return true;
    }
    return pm_system_status(name, status);
}

// Names are taken whole: the system has no calls relative to a folder held open.
int pm_system_hold_folder(const std::string&) {
    return -1;
}

// Nothing to release, as pm_system_hold_folder opens nothing.
void pm_system_release_folder(int) {}

bool pm_system_status_here_in(int, const std::string& name, pm_file_status* status, bool* is_link) {
    return pm_system_status_here(name, status, is_link);
}

// The handle still belongs to the descriptor and must not be closed here.
bool pm_system_status_of(int fd, pm_file_status* status) {
    return status_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), status);
}

bool pm_system_link_target(const std::string& name, std::string* target) {
    std::error_code error;
    std::filesystem::path link = std::filesystem::read_symlink(pm_system_path(name), error);
    if (error) {
        // The one error for all causes, and what POSIX readlink gives for a name that isn't a
        // link. *target is left alone.
        errno = EINVAL;
        return false;
    }
    *target = pm_system_name(link);
    return true;
}

namespace {

// Takes over the handle: afterwards either the descriptor owns it, and _close closes both, or it
// is closed already. It reads GetLastError, so it has to get CreateFileW's result directly, with
// no other system call between.
int descriptor_for(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_windows(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    // The runtime may have no descriptor left; without this the handle would stay open with nobody
    // to close it.
    if (fd < 0) CloseHandle(handle);
    return fd;
}

} // namespace

// The old content is gone as soon as this returns, so an interrupted write leaves a partial file.
// A temporary file and pm_system_commit avoid that.
int pm_system_open_in_place(const std::string& name) {
    // TRUNCATE_EXISTING would fail for a missing file; CREATE_ALWAYS keeps an existing one.
    return descriptor_for(CreateFileW(wide_from_utf8(name.c_str()).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

int pm_system_open_append(const std::string& name) {
    // With FILE_APPEND_DATA and no right to write elsewhere, the system puts each write at the
    // file's current end, even when another process has appended in the meantime. OPEN_ALWAYS
    // keeps what is there and creates a missing file.
    HANDLE handle = CreateFileW(wide_from_utf8(name.c_str()).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_windows(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

// Appends like pm_system_open_append, with read access besides, so that the descriptor can also be
// read and given to pm_system_lock.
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
    // Asked of the open handle instead of the name, so what is checked is the very file that would
    // be written, even if the name changes meanwhile.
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

// Waits until the lock is free, as LOCKFILE_FAIL_IMMEDIATELY isn't given. The range starts at 0
// and has the greatest length, so it also covers bytes appended later.
bool pm_system_lock(int fd) {
    OVERLAPPED from_start{};
    if (LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0,
                   MAXDWORD, MAXDWORD, &from_start))
        return true;
    errno = errno_from_windows(GetLastError());
    return false;
}

// The range must be exactly the one pm_system_lock took; Windows doesn't release part of a lock.
void pm_system_unlock(int fd) {
    OVERLAPPED from_start{};
    UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), 0, MAXDWORD, MAXDWORD, &from_start);
}

int pm_system_descriptor_named(const std::string&, bool* open_now) {
    *open_now = false;
    return -1; // no name leads to a descriptor on Windows
}

// The copy shares the file position with fd but has to be closed on its own.
int pm_system_duplicate(int fd) {
    return _dup(fd);
}

// Opens only what exists, and neither creates nor empties it.
int pm_system_open_stream(const std::string& name) {
    return descriptor_for(CreateFileW(wide_from_utf8(name.c_str()).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Each attempt notes a name for removal, then tries to create it; CREATE_NEW fails if the name is
// taken, so two runs can't get the same file. On success the caller owns the descriptor and the
// slot.
int pm_system_create_temporary(const std::string& folder, std::string* name, uint64_t* device,
                               int* interrupt_slot, uint64_t own_number, int) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = pm_system_temporary_candidate(folder, attempt, own_number);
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
        // Kept over the call below, because the test after it decides by errno whether to go on.
        int error = errno;
        pm_system_forget_on_interrupt(slot);
        errno = error;
        // Only a taken name is worth another try: with a missing folder, say, all the other names
        // would fail the same way.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The deletion itself is the test. A live run holds its file open without delete sharing, so this
// fails; the system closed a killed run's handles, so its file goes.
bool pm_system_remove_if_abandoned(const std::string& name) {
    return DeleteFileW(wide_from_utf8(name.c_str()).c_str()) != 0;
}

bool pm_system_copy_permissions(int, const pm_file_status&) {
    return true; // a new file inherits the folder's access list, as the old one did
}

// Nothing is started early; the writing out is left to pm_system_sync_files.
void pm_system_start_writeback(int) {}

// Flushes the files one by one and stops at the first failure, leaving those after it unflushed.
// With a count of 0 it succeeds.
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

// fd is closed whether or not the rename works, so the caller must not close it again. After a
// failure the file is still there under its temporary name.
bool pm_system_commit(int fd, const char* from, const char* to, int) {
    // A file open without delete sharing can't be renamed: closed first.
    _close(fd);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so the temporary file has to
    // be on the same volume as the output.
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

// Until this is called, the noted files and the note have no effect.
void pm_system_catch_interrupts() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// To be called once a file has its final name or is gone. A slot outside the list, such as -1, is
// ignored.
void pm_system_forget_on_interrupt(int slot) {
    std::lock_guard<std::recursive_mutex> hold(interrupt_lock);
    if (slot >= 0 && static_cast<size_t>(slot) < interrupt_entries.size())
        interrupt_entries[static_cast<size_t>(slot)].live = false;
}

bool pm_system_expands_wildcards() {
    return true;
}

// Gives names that differ only in case the same text, for comparing and not for opening. The
// invariant locale keeps the result the same under any user's language; in Turkish, i would have
// another capital. If the mapping fails, the name comes back unchanged.
std::string pm_system_fold_case(const std::string& name) {
    std::wstring wide = wide_from_utf8(name.c_str());
    if (wide.empty()) return name;
    // The length is passed without the NUL, so size counts the characters alone and the string
    // made from it adds its own end.
    int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                             static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0) return name;
    std::wstring upper(static_cast<size_t>(size), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                      static_cast<int>(wide.size()), upper.data(), size, nullptr, nullptr,
                      0) != size)
        return name;
    return utf8_from_wide(upper.c_str());
}

bool pm_system_windows_paths() {
    return true;
}

// A console shows the bytes written to it in its code page: UTF-8 (65001) only when chosen.
// Text going to a file or a pipe is UTF-8, as Windows' own editors and PowerShell take it.
bool pm_system_utf8_text() {
    // Settled at the first call and kept, so a later change of code page isn't seen. A console in
    // code page 437 gives false; the same run with its errors sent to a file gives true.
    static const bool utf8 =
        !pm_system_is_terminal(pm_stderr_fd) || GetConsoleOutputCP() == CP_UTF8;
    return utf8;
}

// Goes through the wide form because a path made from a narrow string would be read in the ANSI
// code page, and a UTF-8 name would come out wrong.
std::filesystem::path pm_system_path(const std::string& name) {
    return std::filesystem::path(std::wstring(wide_from_utf8(name.c_str())));
}

std::string pm_system_name(const std::filesystem::path& path) {
    return utf8_from_wide(path.native().c_str());
}

// The note is replaced as a whole under the lock, so the handler sees the old one or the new one
// and no mixture. An fd of -1 takes it away.
void pm_system_write_on_interrupt(int fd, bool regular, const std::string& head,
                                  const std::string& middle, const std::string& end) {
    std::lock_guard<std::recursive_mutex> hold(interrupt_lock);
    the_note = {fd, regular, head, middle, end};
}

std::string pm_system_host_name() {
    wchar_t name[256];
    // In characters, with room for the NUL; a longer name makes the call fail and gives an empty
    // string.
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    return utf8_from_wide(name);
}

// Splits the command line as pm_system_start does but returns copies and leaves argv alone. If the
// counts differ, the result is argv as it stands.
std::vector<std::string> pm_system_arguments(int argc, char* const* argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
    LocalFree(wide);
    return arguments;
}

// Each hold needs its own release, from the same thread, as a mutex belongs to the thread that
// locked it. Meanwhile other threads wait too when they add or forget a temporary file, so a hold
// should be short.
void pm_system_hold_interrupts(bool hold) {
    // The console handler takes the same lock before it writes the note.
    if (hold)
        interrupt_lock.lock();
    else
        interrupt_lock.unlock();
}
