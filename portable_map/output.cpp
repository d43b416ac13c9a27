#include "output.h"

#include "../platform/copy_range.h"
#include "../platform/system.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A pipe holds 64 KiB by default: writes of that size move through it with the fewest
// wake-ups of the reader; larger writes measured slower, 4 KiB ones much slower (Intel Xeon);
// on an AMD EPYC (family 26) 128 KiB writes were no faster.
constexpr size_t output_block = 64 * 1024;
// Into a pipe that could be made larger (to 1 MiB), a large image goes in blocks of up to a
// quarter of that: the reader is woken less often than through the default pipe, and the
// block, the pipe's pages and the reader's buffer stay in the second-level cache, with a
// quarter of the pages to fault in. Pinned to one CPU (AMD EPYC, family 26), against cat |
// cat: an 8000 x 8000 24-bit image 1.26x through the default pipe in 64 KiB writes, 0.95x
// through 1 MiB in 1 MiB writes, the same in 256 KiB writes; the 8 MB of a 1-bit one 1.04x in
// 1 MiB writes, 1.00x in 256 KiB ones (128 and 512 KiB: 1.01x).
constexpr size_t largest_pipe_block = 256 * 1024;
// No smaller buffer is worth the bookkeeping.
constexpr size_t smallest_block = 256;

[[noreturn]] void write_failed(const pm_output& out, int error_number) {
    if (out.name.empty()) pm_error("write error: " + pm_system_reason(error_number));
    pm_error("can't write '" + out.name + "': " + pm_system_reason(error_number));
}

void write_all(pm_output& out, const unsigned char* data, size_t count) {
    if (out.observer != nullptr) out.observer(out.observer_user, data, count);
    if (out.fd < 0) {
        if (out.memory == nullptr) pm_error("write error: the output is closed");
        out.memory->append(reinterpret_cast<const char*>(data), count);
        return;
    }
    if (!pm_system_write_all(out.fd, data, count)) write_failed(out, errno);
    out.written += count;
}

} // namespace

pm_output pm_stdout() {
    return pm_file_output(pm_stdout_fd);
}

pm_output pm_file_output(int fd, const std::string& name) {
    pm_output out;
    out.fd = fd;
    out.name = pm_printable(name.c_str());
    return out;
}

pm_output pm_memory_output(std::string* memory) {
    pm_output out;
    out.memory = memory;
    return out;
}

void pm_output_expect(pm_output& out, uint64_t total_bytes) {
    if (out.buffer) return;
    size_t largest = output_block;
    if (out.fd >= 0 && total_bytes > output_block)
        largest =
            std::clamp(pm_enlarge_pipe(out.fd, total_bytes), output_block, largest_pipe_block);
    out.capacity = static_cast<size_t>(std::clamp<uint64_t>(total_bytes, smallest_block, largest));
}

unsigned char* pm_output_space(pm_output& out, size_t* available) {
    if (!out.buffer) {
        if (out.capacity == 0) out.capacity = output_block;
        out.buffer.reset(new unsigned char[out.capacity]);
    }
    if (out.used == out.capacity) pm_flush(out);
    *available = out.capacity - out.used;
    return out.buffer.get() + out.used;
}

void pm_output_bytes(pm_output& out, const void* data, size_t count) {
    auto bytes = static_cast<const unsigned char*>(data);
    pm_output_fill(out, count, [&](unsigned char* space, size_t done, size_t step) {
        std::memcpy(space, bytes + done, step);
    });
}

void pm_flush(pm_output& out) {
    size_t pending = out.used;
    out.used = 0; // after a failure nothing is written again
    if (pending > 0) write_all(out, out.buffer.get(), pending);
}

void pm_closew(pm_output& out) {
    pm_flush(out);
    if (out.fd < 0) return;
    int fd = out.fd;
    out.fd = -1;
    if (pm_system_close(fd) != 0) write_failed(out, errno);
}
