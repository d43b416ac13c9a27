// What differs between operating systems, in one place: the command line, files and the
// standard streams, the terminal check, file names, creating and renaming output files,
// interruptions. Everything else in the program is the same source on
// every system. system.cpp holds the POSIX form (Linux, macOS, the BSDs) and the Windows form
// side by side.
//
// Descriptors are small integers on both: 0, 1 and 2 are standard input, output and error.
// Failures set errno, so that messages read the same everywhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

inline constexpr int pm_stdin_fd = 0;
inline constexpr int pm_stdout_fd = 1;
inline constexpr int pm_stderr_fd = 2;

// Windows: the arguments in UTF-8 (from the wide command line), so that a file name in any
// language reaches pm_system_open intact; the standard streams in binary mode (no CR/LF
// translation, no Ctrl-Z as the end of input). Elsewhere nothing to do. argv[i] may be replaced.
void pm_system_start(int argc, char** argv);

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

// Moves a file's offset back to its start; false for a pipe.
bool pm_system_rewind(int fd);

// Creates a new file for writing (name in UTF-8 on Windows); -1 with errno on failure,
// EEXIST when the name is taken. The file can be removed while it is open, so that an
// interruption can take it away.
int pm_system_create(const char* name);

// Renames the file from to the name to, replacing a file of that name; false with errno.
bool pm_system_replace(const char* from, const char* to);

// Removes a file; false with errno.
bool pm_system_remove(const char* name);

// From now on an interruption (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break and a
// closed console) first removes the file last named to pm_system_remove_on_interrupt, then
// ends the program as the interruption would have. An interruption ignored when the program
// started (nohup) stays ignored.
void pm_system_catch_interrupts();
// nullptr: nothing to remove.
void pm_system_remove_on_interrupt(const char* name);

// Windows leaves * and ? in file arguments to the program; other systems' shells expand them.
bool pm_system_expands_wildcards();
// Windows takes \ as well as / between the parts of a path, and names the drive with C:.
bool pm_system_windows_paths();

// Paths from and to the names the program handles: bytes on POSIX, UTF-8 on Windows.
std::filesystem::path pm_system_path(const std::string& name);
std::string pm_system_name(const std::filesystem::path& path);

// A number no other running program has: part of temporary file names.
long pm_system_process_id();
