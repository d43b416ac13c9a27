// What differs between operating systems, in one place: the command line, files and the
// standard streams, the terminal check, file names, creating and renaming output files,
// interruptions. Everything else in the program is the same source on every system.
// Each platform has a file of its own, picked by the build: system_posix.cpp (Linux, macOS,
// the BSDs), system_windows.cpp, and system_browser.cpp (WebAssembly in a page's worker: the
// Files picked, read only; the output and the messages handed to the page); system.cpp holds
// what they share.
//
// Descriptors are small integers in every form: 0, 1 and 2 are standard input, output and
// error.
// Failures set errno, so that messages read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr int pm_stdin_fd = 0;
inline constexpr int pm_stdout_fd = 1;
inline constexpr int pm_stderr_fd = 2;

// Windows: the arguments in UTF-8 (from the wide command line), so that a file name in any
// language reaches pm_system_open intact; the standard streams in binary mode (no CR/LF
// translation, no Ctrl-Z as the end of input). argv[i] may be replaced. POSIX: a standard
// stream closed at start (2>&-) is opened on /dev/null before anything else is opened, so
// that no file of ours takes its number and receives what was meant for the stream; its
// reads and writes still fail with EBADF, as they would have.
void pm_system_start(int argc, char** argv);

// The arguments the program was given, in UTF-8: on Windows read again from the wide command
// line; elsewhere argv's (the array as main got it, before any option was taken out).
std::vector<std::string> pm_system_arguments(int argc, char* const* argv);

// Opens a file (name in UTF-8 on Windows) for binary reading; -1 with errno on failure. A
// folder fails with EISDIR where the system refuses to open it, or opens and then fails its
// first read with EISDIR.
int pm_system_open(const char* name);

// Up to count bytes; 0 at the end of the input; -1 with errno on an error. Interrupted
// calls are retried.
long pm_system_read(int fd, void* destination, size_t count);

// Writes all count bytes, however many calls that takes; false with errno on an error.
bool pm_system_write_all(int fd, const void* data, size_t count);

// 0, or -1 with errno.
int pm_system_close(int fd);

// Moves a seekable input back by count bytes; nothing for a pipe.
void pm_system_unread(int fd, size_t count);

// True when fd is a terminal (a console window on Windows), where raw image bytes don't belong.
bool pm_system_is_terminal(int fd);

// The processor cores this process may run on (its affinity, where the system has one).
int pm_system_usable_cores();

// Moves a file's offset to offset bytes from its start; false for a pipe.
bool pm_system_seek(int fd, uint64_t offset);
// Where a file's offset stands; false for a pipe.
bool pm_system_offset(int fd, uint64_t* offset);

// What a name stands for, following symbolic links.
enum class pm_file_kind {
    missing,
    regular,
    folder,
    stream, // a FIFO, a character device or a socket: written straight into
    other,  // a block device and the like: never written
};

// Two names for one file have the same identity: device and file number on POSIX, volume and
// file index on Windows.
struct pm_file_identity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator==(const pm_file_identity&) const = default;
};

struct pm_file_status {
    pm_file_kind kind = pm_file_kind::missing;
    pm_file_identity identity;
    uint64_t size = 0;
    int64_t modified_ns = 0;  // the last change of its content, in nanoseconds (0: not known)
    unsigned permissions = 0; // the mode's permission bits (POSIX)
    long owner = -1, group = -1;
};

// The status of a name, links followed; a missing name is kind missing, not a failure.
// False with errno when the name can't be looked at (too long, a part that is no folder is
// kind missing too).
bool pm_system_status(const std::string& name, pm_file_status* status);
// The status of a name itself, a symbolic link not followed (then *is_link is set, and
// status says nothing more).
bool pm_system_status_here(const std::string& name, pm_file_status* status, bool* is_link);
// The status of an open file.
bool pm_system_status_of(int fd, pm_file_status* status);
// A folder held open, so that the calls below given it find a file there by its last part:
// the system then walks the folder's path once rather than at every call. A handle, or -1
// where the system has none (Windows, the page) or the folder can't be opened; the calls
// given -1 take the whole path.
int pm_system_hold_folder(const std::string& folder);
void pm_system_release_folder(int held);
// pm_system_status_here of a name in the folder held (held: -1, or that of folder_of(name)).
bool pm_system_status_here_in(int held, const std::string& name, pm_file_status* status,
                              bool* is_link);
// The text of a symbolic link; false (errno EINVAL) when the name is no link.
bool pm_system_link_target(const std::string& name, std::string* target);

// Opens a file for writing over what it holds, creating it where missing, as it is: the same
// file, emptied (others holding it open see the new bytes); -1 with errno.
int pm_system_open_in_place(const std::string& name);

// Opens a file for appending, creating it where missing (a report); -1 with errno.
int pm_system_open_append(const std::string& name);

// Opens a record file of ours for reading and appending, creating it where missing, without
// following a symbolic link (errno ELOOP) and without waiting on a FIFO; the caller checks
// that it is a regular file. -1 with errno.
int pm_system_open_record(const std::string& name);

// Takes an exclusive lock on an open file, waiting for it; false with errno. Other runs of
// ours take the same lock; it goes when the file is closed, also when the process is killed.
bool pm_system_lock(int fd);
void pm_system_unlock(int fd);

// The descriptor of this process that a name leads to (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N), or -1 when the name is no such name. *open_now says whether that
// descriptor is open.
int pm_system_descriptor_named(const std::string& name, bool* open_now);
// A second descriptor for an open one, for writing into it as a shell redirection would;
// -1 with errno.
int pm_system_duplicate(int fd);

// Opens an existing FIFO, character device or socket for writing, as it is; -1 with errno.
int pm_system_open_stream(const std::string& name);

// Creates a temporary file for an output in folder ("": the current one), under a name of
// fixed length whatever the output's: *name gets the path, *device the file system's
// device. While the descriptor is open, no other run takes the file for abandoned. The name
// is registered to be removed on an interruption before the file exists, so that none is
// left whenever the interruption comes: *interrupt_slot, for pm_system_forget_on_interrupt
// (-1 when there was no room). -1 with errno.
// own_number, when not 0, gives the first name tried: the same for the same output from run to
// run, so that a rerun finds what a killed run for that output left, and removes it when no
// live run holds it.
// held: -1, or the folder's handle from pm_system_hold_folder.
int pm_system_create_temporary(const std::string& folder, std::string* name, uint64_t* device,
                               int* interrupt_slot, uint64_t own_number = 0, int held = -1);
// Whether a file name (no folder) has the form of the temporary names above.
bool pm_system_is_temporary_name(const std::string& file_name);
// Removes a temporary file left by a run that has ended (killed); true when it was removed.
// A live run's file is left alone.
bool pm_system_remove_if_abandoned(const std::string& name);

// Gives an output file the permission bits (and, where allowed, the owner) of the file it
// replaces. Best effort: false when the system refused.
bool pm_system_copy_permissions(int fd, const pm_file_status& from);

// Starts writing a finished file's data to disk without waiting, so that the sync that
// follows finds the work under way (Linux); nothing elsewhere.
void pm_system_start_writeback(int fd);
// Puts the data of the open files on disk, with as few calls as the system allows: one per
// file system (devices[i] is the device of fds[i], from the files' status) where it can;
// false with errno.
// *whole_file_systems is set when the sync covered all of their files and folders.
bool pm_system_sync_files(const int* fds, const uint64_t* devices, size_t count,
                          bool* whole_file_systems);
// Puts a folder's entries (the renames in it) on disk; false with errno.
bool pm_system_sync_folder(const std::string& folder);

// Closes a temporary file and gives it its final name, replacing a file of that name; false
// with errno (the file is closed either way). held: -1, or the handle of the folder that
// holds both names.
bool pm_system_commit(int fd, const char* from, const char* to, int held = -1);

// How many more files the program may hold open at once, after raising its own limit as
// far as the system allows (up to 65536).
size_t pm_system_descriptor_room();

// Removes a file; false with errno.
bool pm_system_remove(const char* name);

// From now on an interruption (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break and a
// closed console) first removes the temporary files registered below, then ends the program
// as the interruption would have. An interruption ignored when the program started (nohup)
// stays ignored. A write to a reader that went away (standard error into a closed pipe), or
// past a file-size limit, is an error, not the end of the program.
void pm_system_catch_interrupts();
// Forgets a temporary file's slot: the file has been renamed or removed.
void pm_system_forget_on_interrupt(int slot);
// A last line an interruption writes to fd before the program ends (a report's closing
// line): head, the time of the interruption as pm_utc_text gives it, middle, the
// interruption's name (SIGTERM; on Windows CTRL_C_EVENT), end. On a regular file a line left
// cut is ended first. The text can be replaced at any time (the counts in it change); an fd of
// -1 writes nothing. The page has no interruptions.
void pm_system_write_on_interrupt(int fd, bool regular, const std::string& head,
                                  const std::string& middle, const std::string& end);

// While held (on the calling thread), an interruption waits: a line and the interruption's
// note that must change together (a report's first line, and the last line that an
// interruption then writes) are never seen apart. Released, a waiting interruption comes.
void pm_system_hold_interrupts(bool hold);

// The time given in milliseconds since 1970 in UTC, ISO 8601 to the millisecond
// (2026-12-16T22:15:03.042Z), in 25 bytes with the terminating zero. Safe in a signal
// handler: arithmetic only.
void pm_utc_text(int64_t milliseconds, char text[25]);

// This machine's name, as the system gives it; empty where it has none.
std::string pm_system_host_name();

// Whether the text this program writes for people is read as UTF-8: the locale's character
// set (LC_ALL, LC_CTYPE, LANG), or the console's code page on Windows.
bool pm_system_utf8_text();

// Windows leaves * and ? in file arguments to the program; other systems' shells expand them.
bool pm_system_expands_wildcards();
// Windows takes \ as well as / between the parts of a path, and names the drive with C:.
bool pm_system_windows_paths();

// A file name as a folder that doesn't tell case apart compares it: on Windows as NTFS does,
// every letter of Unicode upper-cased by the system's own invariant mapping (Ärger and ärger
// are one file); elsewhere (a FAT stick, a case-insensitive disk) ASCII letters only.
std::string pm_system_fold_case(const std::string& name);

// A folder's folders and regular files, in the order the system lists them: a symbolic link
// counts as the regular file it leads to, and never as a folder. What was listed before a
// failure is kept, and *failure says why (empty when none). The type comes from the listing
// itself where the system gives it: a system call a link, not one a file.
struct pm_folder_entry {
    std::string name; // the last part
    bool is_folder;   // else a regular file
};
void pm_system_list_folder(const std::string& folder, std::vector<pm_folder_entry>* entries,
                           std::string* failure);

// Paths from and to the names the program handles: bytes on POSIX, UTF-8 on Windows.
std::filesystem::path pm_system_path(const std::string& name);
std::string pm_system_name(const std::filesystem::path& path);
