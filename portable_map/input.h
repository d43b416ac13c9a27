// Input: a buffered byte stream read strictly forward, from a file, standard input or memory.
//
// End of input and a read error are told apart at the lowest read: the end is a count, a
// read error is fatal with the system's reason. Bytes asked for past the end are counted in
// one place, pm_take, which is how a truncated file is noticed after it has been converted.
//
// Files and pipes alike are read in blocks into one buffer. A file that someone else cuts
// short while it is read is simply an input that ends early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct pm_input {
    int fd = -1;          // -1 for a memory input
    bool owns_fd = false; // standard input is never closed by us
    std::string name;     // printable, for messages
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;
    bool at_end = false; // the source has reported its end; [next, end) is all that is left
    // A file is read in whole aligned blocks into the block zone; bytes left over from the
    // last block move into the carry zone just before it, so that a take stays contiguous.
    unsigned char* buffer = nullptr; // carry zone, then block zone; page-aligned, owned
    size_t carry_capacity = 0;
    std::unique_ptr<unsigned char[]> padding; // holds a take that runs past the end
    size_t padding_capacity = 0;
    uint64_t delivered = 0; // bytes of the input handed out so far
    uint64_t missing = 0;   // bytes asked for past the end of the input
    // A source that is a function (a host's stream) instead of a descriptor: up to size bytes
    // into buffer; 0 at the end, negative on an error.
    long (*reader)(void* user, void* buffer, size_t size) = nullptr;
    void* reader_user = nullptr;
    // Bytes taken from the source so far, and how many it may give at most: nothing past an
    // image's raster is read.
    uint64_t fetched = 0;
    uint64_t fetch_limit = UINT64_MAX;
    // When the input ends early, at least this many bytes (header included) must have been
    // there for the rest to be padded; fewer is fatal (raster_limits.h says why).
    uint64_t least_bytes = 0;
    uint64_t whole_bytes = 0; // what the header says the image takes; 0 until it is known
    // The size of a regular file of our own, where its opener knows it (0: not known): one of
    // a block at most is read whole at once.
    uint64_t file_size = 0;
    // Sees every byte taken from the source, in order, once (a report's checksum).
    void (*observer)(void* user, const unsigned char* bytes, size_t size) = nullptr;
    void* observer_user = nullptr;

    pm_input() = default;
    pm_input(const pm_input&) = delete;
    pm_input& operator=(const pm_input&) = delete;
    ~pm_input();
};

using pm_input_ptr = std::unique_ptr<pm_input>;

// Opens a file for binary reading; "-" is standard input. A file that can't be opened
// ends the run with its name and the system's reason.
pm_input_ptr pm_openr(const char* name);
pm_input_ptr pm_open_stdin();
// Reads a file already open for reading, from its current offset; closes it at the end.
pm_input_ptr pm_open_descriptor(int fd, const char* name);
// Reads the bytes [data, data + size), which must outlive the stream.
pm_input_ptr pm_open_memory(const void* data, size_t size, const char* name);
// Reads through a function: reader(user, buffer, size) gives up to size bytes, fewer when
// fewer are there yet, 0 at the end, a negative count on an error.
pm_input_ptr pm_open_reader(long (*reader)(void* user, void* buffer, size_t size), void* user,
                            const char* name);

// Bounds an input to an image of whole_bytes (header included): nothing past them is read, and
// when the input ends early with fewer than least_bytes there, the image is refused rather than
// padded (pm_refuse_padding). Checked at once where the input's size is known, before anything
// is written.
void pm_limit_input(pm_input& in, uint64_t whole_bytes, uint64_t least_bytes);
// The fatal report of an image with too little of it there to be padded: have bytes of it.
[[noreturn]] void pm_refuse_padding(const pm_input& in, uint64_t have);

// The input's size where it is known (a regular file, memory): the bytes from the current
// position to the end; false for a pipe or a reader.
bool pm_input_size(const pm_input& in, uint64_t* size);

// Ends the stream. Standard input, where it can seek, is left just past the bytes handed out.
void pm_close(pm_input& in);

// Block read: up to count bytes; fewer only at the end of the input.
size_t pm_read(pm_input& in, void* destination, size_t count);

// One byte, or -1 at the end of the input.
int pm_getc(pm_input& in);

// Up to count of the next bytes, without taking them: the number there (fewer only at the
// end), at *bytes, valid until the next read from the stream.
size_t pm_peek(pm_input& in, size_t count, const unsigned char** bytes);

// The next count bytes, contiguous, valid until the next read from the stream. Bytes past
// the end of the input read as 0xFF, the value an end-of-file getc() leaves in a byte, and
// are counted in in.missing.
const unsigned char* pm_take(pm_input& in, size_t count);
