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
    uint64_t rest = 0, file_offset = 0;
    auto buffered = static_cast<uint64_t>(in.end - in.next);
    if (!pm_input_size(in, &rest) || rest < count || !pm_system_offset(in.fd, &file_offset) ||
        file_offset < buffered)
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
