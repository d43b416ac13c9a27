// Output: image bytes gathered into blocks of about 64 KiB and written to a file descriptor
// (standard output or a file) or kept in memory. Every write is checked; the first failure is
// fatal and nothing more is written after it: "write error: <reason>" on standard output,
// "can't write '<name>': <reason>" for a named output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct pm_output {
    int fd = -1;                   // -1: memory output
    std::string* memory = nullptr; // receives the bytes of a memory output
    std::unique_ptr<unsigned char[]> buffer;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t written = 0; // bytes handed to the system so far
    std::string name;     // a named output's name, printable; empty: standard output
    // The file is synced once written (an output's temporary file): its bytes may start on
    // their way to the disk as they come.
    bool synced = false;
    // Sees every byte handed to the system or to memory, in order (a report's checksum).
    void (*observer)(void* user, const unsigned char* bytes, size_t size) = nullptr;
    void* observer_user = nullptr;
};

pm_output pm_stdout();
// Writes to a file open for writing, named name in messages; pm_closew closes it.
pm_output pm_file_output(int fd, const std::string& name = "");
pm_output pm_memory_output(std::string* memory);

// A hint of how many bytes the whole image takes, so that a tiny image gets a tiny buffer.
void pm_output_expect(pm_output& out, uint64_t total_bytes);

// Free space in the current block (at least one byte), flushing a full block first.
unsigned char* pm_output_space(pm_output& out, size_t* available);

// Writes count bytes block by block, straight into the output buffer: fill(space, done, step)
// puts output bytes done to done + step at space.
template <class fill_step> void pm_output_fill(pm_output& out, size_t count, fill_step fill) {
    for (size_t done = 0; done < count;) {
        size_t available;
        unsigned char* space = pm_output_space(out, &available);
        size_t step = count - done < available ? count - done : available;
        fill(space, done, step);
        out.used += step;
        done += step;
    }
}

void pm_output_bytes(pm_output& out, const void* data, size_t count);
void pm_flush(pm_output& out);
// Flushes and closes the output's file (standard output too), so that an error the system reports
// only at close (a full disk on some file systems) is not lost.
void pm_closew(pm_output& out);
