#include "pass_through.h"

#include "../platform/copy_range.h"
#include "../platform/system.h"
#include "../portable_map/report.h"

#include <algorithm>
#include <cerrno>

namespace {

// Below a block of output the kernel's copy saves nothing: its status, offset and copy calls
// cost more than the one write the usual path makes (3,000 images of 64 x 32 into a mirror,
// a quarter of them gray: 2,300 calls fewer).
constexpr uint64_t least_passed = 64 * 1024;

// Hands the moved bytes (at start in the input's file) to the output's observer, and those
// past the input's buffer (its observer saw the buffer when it was read) to the input's.
void observe_moved(pm_input& in, pm_output& out, uint64_t start, uint64_t moved,
                   size_t from_buffer) {
    if (!pm_system_seek(in.fd, start))
        pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
    unsigned char block[65536];
    for (uint64_t seen = 0; seen < moved;) {
        long got = pm_system_read(
            in.fd, block, static_cast<size_t>(std::min<uint64_t>(moved - seen, sizeof block)));
        if (got <= 0)
            pm_error("error reading '" + in.name +
                     "': " + (got < 0 ? pm_system_reason(errno) : "it changed while read"));
        auto size = static_cast<size_t>(got);
        if (out.observer != nullptr) out.observer(out.observer_user, block, size);
        if (in.observer != nullptr && seen + size > from_buffer) {
            size_t skip = seen >= from_buffer ? 0 : static_cast<size_t>(from_buffer - seen);
            in.observer(in.observer_user, block + skip, size - skip);
        }
        seen += size;
    }
    in.fetched += moved - from_buffer;
}

} // namespace

uint64_t pm_pass_through(pm_input& in, pm_output& out, uint64_t count) {
    if (count < least_passed || in.fd < 0 || !in.owns_fd || in.reader != nullptr || out.fd < 0)
        return 0;
    // The next byte's place in the file, and all count bytes there: one status and one
    // offset call, which a run over many small images pays for each.
    pm_file_status status;
    uint64_t file_offset = 0;
    auto buffered = static_cast<uint64_t>(in.end - in.next);
    if (!pm_system_status_of(in.fd, &status) || status.kind != pm_file_kind::regular ||
        !pm_system_offset(in.fd, &file_offset) || file_offset < buffered ||
        status.size < file_offset - buffered || status.size - (file_offset - buffered) < count)
        return 0;
    pm_flush(out);
    uint64_t moved = pm_copy_range(in.fd, file_offset - buffered, out.fd, count, out.synced);
    out.written += moved;
    in.delivered += moved;
    auto from_buffer = static_cast<size_t>(std::min(moved, buffered));
    in.next += from_buffer;
    uint64_t past_buffer = moved - from_buffer;
    if (in.observer != nullptr || out.observer != nullptr) {
        // Observers (checksums) see the bytes moved, read back from the file: one copy, where
        // the usual path makes two. The read leaves the input just past them.
        observe_moved(in, out, file_offset - buffered, moved, from_buffer);
    } else if (past_buffer > 0) {
        // The rest of the input is read from just past the bytes moved.
        if (!pm_system_seek(in.fd, file_offset + past_buffer))
            pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
        in.fetched += past_buffer;
    }
    return moved;
}
