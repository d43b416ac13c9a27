#include "pass_through.h"

#include "copy_range.h"
#include "report.h"
#include "system.h"

#include <algorithm>
#include <cerrno>

uint64_t pm_pass_through(pm_input& in, pm_output& out, uint64_t count) {
    if (count == 0 || in.fd < 0 || !in.owns_fd || in.reader != nullptr || in.observer != nullptr ||
        out.fd < 0 || out.observer != nullptr)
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
    if (past_buffer > 0) {
        // The rest of the input is read from just past the bytes moved.
        if (!pm_system_seek(in.fd, file_offset + past_buffer))
            pm_error("error reading '" + in.name + "': " + pm_system_reason(errno));
        in.fetched += past_buffer;
    }
    return moved;
}
