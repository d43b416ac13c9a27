#include "input.h"

#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Large enough that a pipe or file is read in few system calls, small enough to stay in
// cache; a take larger than this (a 24-bit row is up to 3 x 32768 bytes) grows the buffer.
constexpr size_t input_block = 64 * 1024;

pm_input_ptr open_fd(int fd, bool owns_fd, std::string name) {
    auto in = std::make_unique<pm_input>();
    in->fd = fd;
    in->owns_fd = owns_fd;
    in->name = std::move(name);
    return in;
}

// The lowest read: one read(2) into the free space after [next, end). Returns false at the
// end of the input; a read error is fatal.
bool refill(pm_input& in) {
    if (in.at_end) return false;
    if (!in.buffer) {
        in.buffer.reset(new unsigned char[input_block]);
        in.capacity = input_block;
        in.next = in.end = in.buffer.get();
    }
    size_t kept = static_cast<size_t>(in.end - in.next);
    if (in.next != in.buffer.get()) {
        std::memmove(in.buffer.get(), in.next, kept);
        in.next = in.buffer.get();
        in.end = in.next + kept;
    }
    ssize_t got;
    do {
        got = read(in.fd, in.buffer.get() + kept, in.capacity - kept);
    } while (got < 0 && errno == EINTR);
    if (got < 0) pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
    if (got == 0) {
        in.at_end = true;
        return false;
    }
    in.end += got;
    return true;
}

// Makes up to count bytes contiguous at in.next; fewer only at the end of the input.
size_t gather(pm_input& in, size_t count) {
    if (static_cast<size_t>(in.end - in.next) >= count || in.at_end)
        return std::min(count, static_cast<size_t>(in.end - in.next));
    if (count > in.capacity) {
        size_t kept = static_cast<size_t>(in.end - in.next);
        std::unique_ptr<unsigned char[]> larger(new unsigned char[count]);
        if (kept > 0) std::memcpy(larger.get(), in.next, kept);
        in.buffer = std::move(larger);
        in.capacity = count;
        in.next = in.buffer.get();
        in.end = in.next + kept;
    }
    while (static_cast<size_t>(in.end - in.next) < count && refill(in)) {
    }
    return std::min(count, static_cast<size_t>(in.end - in.next));
}

} // namespace

pm_input::~pm_input() {
    if (owns_fd && fd >= 0) ::close(fd);
}

pm_input_ptr pm_open_stdin() {
    return open_fd(STDIN_FILENO, false, "standard input");
}

pm_input_ptr pm_openr(const char* name) {
    if (std::strcmp(name, "-") == 0) return pm_open_stdin();
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) pm_error("can't open '" + pm_printable(name) + "': " + pm_system_reason(errno));
    return open_fd(fd, true, pm_printable(name));
}

pm_input_ptr pm_open_memory(const void* data, size_t size, const char* name) {
    auto in = std::make_unique<pm_input>();
    in->name = pm_printable(name);
    in->next = static_cast<const unsigned char*>(data);
    in->end = in->next + size;
    in->at_end = true;
    return in;
}

void pm_close(pm_input& in) {
    if (in.owns_fd && in.fd >= 0) ::close(in.fd); // read-only: nothing can be lost here
    in.fd = -1;
    in.at_end = true;
    in.next = in.end;
}

size_t pm_read(pm_input& in, void* destination, size_t count) {
    size_t got = gather(in, count);
    if (got > 0) std::memcpy(destination, in.next, got);
    in.next += got;
    in.delivered += got;
    return got;
}

int pm_getc(pm_input& in) {
    if (in.next == in.end && !refill(in)) return -1;
    in.delivered += 1;
    return *in.next++;
}

const unsigned char* pm_take(pm_input& in, size_t count) {
    size_t got = gather(in, count);
    const unsigned char* start = in.next;
    in.next += got;
    in.delivered += got;
    if (got == count) return start;

    // The one place where a short read becomes a truncated input.
    if (in.padding_capacity < count) {
        in.padding.reset(new unsigned char[count]);
        in.padding_capacity = count;
    }
    if (got > 0) std::memcpy(in.padding.get(), start, got);
    std::memset(in.padding.get() + got, 0xFF, count - got);
    in.missing += count - got;
    return in.padding.get();
}
