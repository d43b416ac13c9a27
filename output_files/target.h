// What an output name leads to, and whether it may be written: the rules every output
// follows, from -o FILE and in a run into a folder alike.
//   - A symbolic link is followed: its target is written, the link stays.
//   - A FIFO, character device or socket is written straight into (no temporary file).
//   - A regular file is replaced by a complete new one with the old one's permissions.
//   - A folder, a block device or anything else in the way is refused, naming it.
//   - A file that is an input of this run is never written.
#pragma once

#include "../platform/system.h"

#include <string>
#include <string_view>

struct output_target {
    std::string name;      // as given, for messages
    std::string path;      // where the bytes go: the name with its links followed
    pm_file_status status; // of path before the output is written
};

// Follows the name's links and looks at what is there. Fatal, naming it, for anything that
// can't take an image (a folder, a block device, a name the system can't have, a loop of
// links). held: -1, or the handle of the name's folder (look_in_folder).
output_target find_output_target(const std::string& name, int held = -1);

// Raw image bytes would garble a terminal: a terminal named as the output (-o /dev/tty,
// -o /dev/stdout on a terminal) is refused as standard output is, a usage error.
[[noreturn]] void refuse_terminal_output(const std::string& name);

// The descriptor of this process that a name leads to, through the symbolic links that lead
// there too (a link to /dev/stdout): /dev/stdout, /dev/fd/N, /proc/self/fd/N. -1 when the name
// is no such name; *open_now says whether that descriptor was open when the program started.
int descriptor_named(const std::string& name, bool* open_now);

// "can't write 'NAME': REASON": the one form of an output's write error.
std::string write_problem(const std::string& name, int error_number);

// Whether a path starts from the root (or, on Windows, from a drive or a server).
bool is_absolute_path(const std::string& path);

// The folder an output's temporary file goes into: the folder of its path ("" for the
// current one).
std::string folder_of(const std::string& path);
// The same, as a view into path.
std::string_view folder_part_of(const std::string& path);
