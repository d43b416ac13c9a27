#include "input.h"

#include "../platform/system.h"
#include "report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Reads of 128 KiB into page-aligned memory: few system calls, the kernel's fastest copy, and
// a buffer that stays in the second-level cache. Measured through a pipe on an Intel Xeon: as
// fast as 64 KiB with half the system calls; misaligned reads cost. On an AMD EPYC (family
// 26), files and pipes alike: 64, 128 and 256 KiB within 2% of each other.
constexpr size_t input_block = 128 * 1024;
constexpr size_t page = 4096;

// Until pm_limit_input has said how long the image is, reads ask for just the bytes wanted (the
// header reader asks for a whole short header at once): so a tiny image's file is read to the
// end of its raster and not a byte further, whatever follows it. Then whole blocks.
bool reads_only_wanted(const pm_input& in) {
    // A small file of our own is read whole at once: a run over thousands of tiny images
    // made four reads of each (magic number, header, tail, raster), and no hole can hide
    // behind a size the system gives.
    bool small_file_of_our_own =
        in.owns_fd && in.reader == nullptr && in.file_size > 0 && in.file_size <= input_block;
    return in.whole_bytes == 0 && !small_file_of_our_own;
}

// Library inputs share nothing with other decoders; the program's inputs share one buffer.
bool keeps_spare(const pm_input& in) {
    return in.reader == nullptr;
}

pm_input_ptr open_fd(int fd, bool owns_fd, std::string name) {
    auto in = std::make_unique<pm_input>();
    in->fd = fd;
    in->owns_fd = owns_fd;
    in->name = std::move(name);
    return in;
}

// One buffer of the usual size is kept for the next input: a run over thousands of small
// files would otherwise map and unmap 132 KiB for each. Taken and given back atomically, as
// host programs read images on several threads at once (libileaf's decoders take no part:
// they share nothing). It is never freed: one buffer for the process, which freeing at exit
// would cost time for nothing.
std::atomic<unsigned char*> spare_buffer{nullptr};

void release_buffer(unsigned char* buffer, size_t carry_capacity, bool keep_spare) {
    if (buffer == nullptr) return;
    unsigned char* none = nullptr;
    if (keep_spare && carry_capacity == page && spare_buffer.compare_exchange_strong(none, buffer))
        return;
    ::operator delete[](buffer, std::align_val_t{page});
}

unsigned char* new_buffer(size_t carry, bool keep_spare) {
    if (keep_spare && carry == page)
        if (unsigned char* kept = spare_buffer.exchange(nullptr)) return kept;
    return static_cast<unsigned char*>(
        ::operator new[](carry + input_block, std::align_val_t{page}, std::nothrow));
}

unsigned char* block_zone(pm_input& in) {
    return in.buffer + in.carry_capacity;
}

// Room before the block zone for carry bytes of a take of count bytes.
void make_carry_room(pm_input& in, size_t count) {
    if (in.buffer != nullptr && in.carry_capacity >= count) return;
    size_t carry = (std::max(count, page) + page - 1) / page * page;
    unsigned char* grown = new_buffer(carry, keeps_spare(in));
    if (grown == nullptr) pm_error("out of memory for an input buffer");
    size_t kept = static_cast<size_t>(in.end - in.next);
    if (kept > 0) std::memcpy(grown + carry + input_block - kept, in.next, kept);
    release_buffer(in.buffer, in.carry_capacity, keeps_spare(in));
    in.buffer = grown;
    in.carry_capacity = carry;
    in.next = grown + carry + input_block - kept;
    in.end = grown + carry + input_block;
}

// The lowest read: the unread bytes move to just before the block zone, then one read(2)
// fills the block zone (or, in the header, gives the wanted bytes). Returns false at the end
// of the input; a read error is fatal.
bool refill(pm_input& in, size_t wanted) {
    if (in.at_end) return false;
    make_carry_room(in, 1);
    size_t kept = static_cast<size_t>(in.end - in.next);
    // Each byte is read to where it lies in its page of the page cache (the raster 31 bytes
    // into its page lands 31 bytes into the buffer's): the kernel's copy then moves whole
    // aligned words. A raster read to the buffer's start, 31 bytes off, was reported 1.7x as
    // slow through a pipe on an AMD EPYC of family 25 with a freshly written file; on family
    // 26 the two measure the same. The reads still end where blocks of the file end.
    unsigned char* zone = block_zone(in) + static_cast<size_t>(in.fetched % page);
    if (kept > 0 && in.next != zone - kept) std::memmove(zone - kept, in.next, kept);
    in.next = zone - kept;
    in.end = zone;
    size_t asked = static_cast<size_t>(std::min<uint64_t>(
        input_block - static_cast<size_t>(in.fetched % page), in.fetch_limit - in.fetched));
    if (reads_only_wanted(in))
        asked = std::min(asked, wanted);
    else // back to whole blocks at block boundaries: a copy from misaligned file offsets costs
        asked = std::min(asked, input_block - static_cast<size_t>(in.fetched % input_block));
    long got = 0;
    if (asked == 0)
        got = 0;
    else if (in.reader != nullptr)
        got = in.reader(in.reader_user, zone, asked);
    else
        got = pm_system_read(in.fd, zone, asked);
    if (got < 0 && in.reader != nullptr) pm_error("error reading '" + in.name + "'");
    if (got < 0) pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
    if (got == 0) {
        in.at_end = true;
        return false;
    }
    got = std::min<long>(got, static_cast<long>(asked));
    in.fetched += static_cast<uint64_t>(got);
    in.end = zone + got;
    if (in.observer != nullptr) in.observer(in.observer_user, zone, static_cast<size_t>(got));
    return true;
}

// Makes up to count bytes contiguous at in.next; fewer only at the end of the input.
size_t gather(pm_input& in, size_t count) {
    size_t have = static_cast<size_t>(in.end - in.next);
    if (have >= count || in.at_end) return std::min(count, have);
    make_carry_room(in, count);
    while (static_cast<size_t>(in.end - in.next) < count &&
           refill(in, count - static_cast<size_t>(in.end - in.next))) {
    }
    return std::min(count, static_cast<size_t>(in.end - in.next));
}

} // namespace

pm_input::~pm_input() {
    if (owns_fd && fd >= 0) pm_system_close(fd);
    release_buffer(buffer, carry_capacity, keeps_spare(*this));
}

pm_input_ptr pm_open_stdin() {
    return open_fd(pm_stdin_fd, false, "standard input");
}

pm_input_ptr pm_openr(const char* name) {
    if (std::strcmp(name, "-") == 0) return pm_open_stdin();
    int fd = pm_system_open(name);
    // A folder opens on some systems and fails at the first read, on others it fails to
    // open: the same message either way.
    if (fd < 0 && errno == EISDIR)
        pm_error("error reading '" + pm_printable(name) + "': " + pm_system_reason(errno));
    if (fd < 0) pm_error("can't open '" + pm_printable(name) + "': " + pm_system_reason(errno));
    return open_fd(fd, true, pm_printable(name));
}

pm_input_ptr pm_open_descriptor(int fd, const char* name) {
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

pm_input_ptr pm_open_reader(long (*reader)(void* user, void* buffer, size_t size), void* user,
                            const char* name) {
    auto in = open_fd(-1, false, pm_printable(name));
    in->reader = reader;
    in->reader_user = user;
    return in;
}

bool pm_input_size(const pm_input& in, uint64_t* size) {
    uint64_t buffered = static_cast<uint64_t>(in.end - in.next);
    if (in.fd < 0 && in.reader == nullptr) {
        *size = buffered;
        return true;
    }
    pm_file_status status;
    if (in.fd < 0 || !pm_system_status_of(in.fd, &status) || status.kind != pm_file_kind::regular)
        return false;
    // Standard input may start anywhere in its file: its offset tells, where it can seek.
    uint64_t offset = 0;
    if (!pm_system_offset(in.fd, &offset) || offset > status.size) return false;
    *size = status.size - offset + buffered;
    return true;
}

void pm_limit_input(pm_input& in, uint64_t whole_bytes, uint64_t least_bytes) {
    in.whole_bytes = whole_bytes;
    in.least_bytes = least_bytes;
    in.fetch_limit = std::max(whole_bytes, in.fetched);
    uint64_t rest = 0;
    if (least_bytes > in.delivered && pm_input_size(in, &rest) && in.delivered + rest < least_bytes)
        pm_refuse_padding(in, in.delivered + rest);
}

void pm_refuse_padding(const pm_input& in, uint64_t have) {
    std::string named = pm_has_report_subject() ? "" : "'" + in.name + "' ";
    throw pm_exit{pm_status_failure,
                  named + "holds " + std::to_string(have) + " of the " +
                      std::to_string(in.whole_bytes) +
                      " bytes its header gives it: too few to pad the rest (at least " +
                      std::to_string(in.least_bytes) + " wanted)",
                  false, true};
}

void pm_close(pm_input& in) {
    // Standard input is shared with whoever runs us: where it can seek, it is left just past
    // the bytes used, so that a script can read what follows the image.
    if (!in.owns_fd && in.fd >= 0 && in.end > in.next)
        pm_system_unread(in.fd, static_cast<size_t>(in.end - in.next));
    if (in.owns_fd && in.fd >= 0) pm_system_close(in.fd); // read-only: nothing can be lost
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

size_t pm_peek(pm_input& in, size_t count, const unsigned char** bytes) {
    size_t got = gather(in, count);
    *bytes = in.next;
    return got;
}

const unsigned char* pm_take(pm_input& in, size_t count) {
    // Every row of a conversion comes through here: the bytes already there, without a call.
    if (static_cast<size_t>(in.end - in.next) >= count) {
        const unsigned char* start = in.next;
        in.next += count;
        in.delivered += count;
        return start;
    }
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
    if (in.delivered < in.least_bytes) pm_refuse_padding(in, in.delivered);
    return in.padding.get();
}
