// Bytes moved from a file to the output by the kernel, without passing through our buffers:
// splice(2) into a pipe, copy_file_range(2) into a regular file (which may share the blocks).
// Only Linux has both; elsewhere nothing is moved and the caller copies as usual.
#pragma once

#include <cstddef>
#include <cstdint>

// Moves up to count bytes of the regular file from (the caller has seen that it is one),
// starting at its offset offset (its own file offset untouched), to the end of what was
// written to to (a pipe or a regular file, at its file offset). Returns the bytes moved:
// fewer than count when the kernel refuses the pair (a file system that can't splice, an
// output opened for appending, a device), when the file ends early, or on any error; the
// caller then goes on the usual way from there, and meets the same end or error there, with
// its own message. synced: the output is synced once written, so its bytes may start on their
// way to the disk while the rest is copied.
uint64_t pm_copy_range(int from, uint64_t offset, int to, uint64_t count, bool synced);

// Makes the pipe to (when it is one) hold up to count bytes, at most 1 MiB or the system's
// limit, never less than it holds now; returns what it holds then, 0 when to is no pipe (or
// the usual path is forced). A reader and a writer sharing one CPU swap once a pipe's worth.
size_t pm_enlarge_pipe(int to, uint64_t count);

// True on kernels with the pipe-buffer fault of 2022: a write into a pipe after a splice into
// it could land in the spliced file's cached pages, that is, change an input. Splicing is
// never used there. release: as uname(2) gives it.
bool pm_kernel_has_pipe_merge_fault(const char* release);
