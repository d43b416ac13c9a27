#include "input.h"

#include "report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads of 128 KiB into page-aligned memory: few system calls, the kernel's fastest copy, and
// a buffer that stays in the second-level cache. Measured through a pipe: as fast as 64 KiB
// with half the system calls; misaligned reads cost.
constexpr size_t input_block = 128 * 1024;
constexpr size_t page = 4096;

// Mapping pays from a few windows on. Smaller files, and files whose size means nothing (those
// of /proc and /sys say 0 or 4096), are read.
constexpr uint64_t smallest_mapped_file = 1024 * 1024;
// Mapped file pages count as resident memory: 256 KiB windows keep a conversion within a few
// hundred KiB of a tiny one's and need few mmap calls. Measured: 1 MiB windows were no faster.
constexpr size_t map_window = 256 * 1024;

// The window the SIGBUS handler may repair, and whether it had to.
std::atomic<uintptr_t> guarded_start{0};
std::atomic<uintptr_t> guarded_end{0};
volatile sig_atomic_t input_shrank = 0;

void on_sigbus(int, siginfo_t* info, void*) {
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (address >= guarded_start.load() && address < guarded_end.load()) {
        void* lost = reinterpret_cast<void*>(address / page * page);
        void* patch = mmap(lost, page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (patch != MAP_FAILED) {
            std::memset(patch, 0xFF, page);
            input_shrank = 1;
            return; // the interrupted read now finds the patch
        }
    }
    // Not a page of our window: the default action, when the access is tried again.
    signal(SIGBUS, SIG_DFL);
}

void guard_against_shrinking() {
    static bool installed = false;
    if (installed) return;
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
    installed = true;
}

void report_if_shrunk(const pm_input& in) {
    if (!input_shrank) return;
    input_shrank = 0;
    pm_error("error reading '" + in.name + "': the file shrank while it was being read");
}

void unmap(pm_input& in) {
    if (in.window == nullptr) return;
    guarded_end = 0;
    guarded_start = 0;
    munmap(in.window, in.window_length);
    in.window = nullptr;
    in.window_length = 0;
}

void use_mapping_if_it_pays(pm_input& in) {
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL); // a larger read-ahead, as cat asks
    if (static_cast<uint64_t>(st.st_size) < smallest_mapped_file) return;
    off_t here = lseek(in.fd, 0, SEEK_CUR);
    if (here < 0) return;
    in.mapped = true;
    in.file_size = static_cast<uint64_t>(st.st_size);
    in.start_offset = static_cast<uint64_t>(here);
}

// Maps the window that holds the next count bytes, or as many as the file has; at the end of
// the file sets at_end. False only when the first mapping is refused: the stream then reads.
bool map_window_for(pm_input& in, size_t count) {
    uint64_t position = in.start_offset + in.delivered;
    struct stat st {};
    if (fstat(in.fd, &st) == 0) in.file_size = static_cast<uint64_t>(st.st_size);
    if (position >= in.file_size) {
        in.at_end = true;
        return true;
    }
    uint64_t offset = position / page * page;
    size_t wanted = std::max(map_window, (position - offset + count + page - 1) / page * page);
    auto length = static_cast<size_t>(std::min<uint64_t>(wanted, in.file_size - offset));
    bool first = in.window == nullptr;
    unmap(in);
    void* got = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.fd,
                     static_cast<off_t>(offset));
    if (got == MAP_FAILED) {
        if (!first) pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
        in.mapped = false;
        return false;
    }
    guard_against_shrinking();
    in.window = static_cast<unsigned char*>(got);
    in.window_length = length;
    guarded_start = reinterpret_cast<uintptr_t>(in.window);
    guarded_end = reinterpret_cast<uintptr_t>(in.window + length);
    in.next = in.window + (position - offset);
    in.end = in.window + length;
    if (offset + length >= in.file_size) in.at_end = true;
    return true;
}

// Ends the mapping. Standard input is shared with whoever runs us: it is left just past the
// bytes we used, as reading it would have left it.
void stop_mapping(pm_input& in) {
    if (!in.mapped) return;
    if (!in.owns_fd && in.fd >= 0)
        lseek(in.fd, static_cast<off_t>(in.start_offset + in.delivered), SEEK_SET);
    unmap(in);
    in.mapped = false;
}

pm_input_ptr open_fd(int fd, bool owns_fd, std::string name) {
    auto in = std::make_unique<pm_input>();
    in->fd = fd;
    in->owns_fd = owns_fd;
    in->name = std::move(name);
    use_mapping_if_it_pays(*in);
    return in;
}

unsigned char* block_zone(pm_input& in) {
    return in.buffer + in.carry_capacity;
}

// Room before the block zone for carry bytes of a take of count bytes.
void make_carry_room(pm_input& in, size_t count) {
    if (in.buffer != nullptr && in.carry_capacity >= count) return;
    size_t carry = (std::max(count, page) + page - 1) / page * page;
    auto grown = static_cast<unsigned char*>(std::aligned_alloc(page, carry + input_block));
    if (grown == nullptr) pm_error("out of memory for an input buffer");
    size_t kept = static_cast<size_t>(in.end - in.next);
    if (kept > 0) std::memcpy(grown + carry + input_block - kept, in.next, kept);
    std::free(in.buffer);
    in.buffer = grown;
    in.carry_capacity = carry;
    in.next = grown + carry + input_block - kept;
    in.end = grown + carry + input_block;
}

// The lowest read: the unread bytes move to just before the block zone, then one read(2)
// fills the block zone. Returns false at the end of the input; a read error is fatal.
bool refill(pm_input& in) {
    if (in.at_end) return false;
    make_carry_room(in, 1);
    size_t kept = static_cast<size_t>(in.end - in.next);
    unsigned char* zone = block_zone(in);
    if (kept > 0 && in.next != zone - kept) std::memmove(zone - kept, in.next, kept);
    in.next = zone - kept;
    in.end = zone;
    ssize_t got;
    do {
        got = read(in.fd, zone, input_block);
    } while (got < 0 && errno == EINTR);
    if (got < 0) pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
    if (got == 0) {
        in.at_end = true;
        return false;
    }
    in.end = zone + got;
    return true;
}

// Makes up to count bytes contiguous at in.next; fewer only at the end of the input.
size_t gather(pm_input& in, size_t count) {
    if (in.mapped) report_if_shrunk(in);
    size_t have = static_cast<size_t>(in.end - in.next);
    if (have >= count || in.at_end) return std::min(count, have);
    if (in.mapped && map_window_for(in, count))
        return std::min(count, static_cast<size_t>(in.end - in.next));
    make_carry_room(in, count);
    while (static_cast<size_t>(in.end - in.next) < count && refill(in)) {
    }
    return std::min(count, static_cast<size_t>(in.end - in.next));
}

} // namespace

pm_input::~pm_input() {
    stop_mapping(*this);
    if (owns_fd && fd >= 0) ::close(fd);
    std::free(buffer);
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
    if (in.mapped) report_if_shrunk(in);
    stop_mapping(in);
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
    if (in.next == in.end && gather(in, 1) == 0) return -1;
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
