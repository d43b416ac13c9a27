// Linux: splice(2) from the file into a pipe, copy_file_range(2) into a regular file.
#include "copy_range.h"

#include "fast_paths.h"

#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

// Each call moves at most this much, so that a signal is noticed between calls.
constexpr size_t largest_step = size_t{1} << 30;
// The pipe asked for when it is smaller. An 8000 x 8000 gray image spliced into `cat`
// (Intel Xeon, 2 vCPUs, medians of 21) took 66 ms through the default 64 KiB pipe, 14 ms
// through 256 KiB and 14 ms through 1 MiB; pinned to one CPU 18, 17 and 17 ms.
constexpr long wanted_pipe_size = 1024 * 1024;

bool kernel_may_splice() {
    static const bool may = [] {
        utsname names{};
        return uname(&names) == 0 && !pm_kernel_has_pipe_merge_fault(names.release);
    }();
    return may;
}

// Read once: a run writing many images into pipes asks for each.
long pipe_size_limit() {
    static const long limit = [] {
        FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re");
        if (file == nullptr) return 0L;
        long read = 0;
        if (std::fscanf(file, "%ld", &read) != 1) read = 0;
        std::fclose(file);
        return read;
    }();
    return limit;
}

template <class move_step> uint64_t move_all(uint64_t count, move_step step) {
    uint64_t moved = 0;
    while (moved < count) {
        ssize_t got = step(static_cast<size_t>(std::min<uint64_t>(count - moved, largest_step)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        moved += static_cast<uint64_t>(got);
    }
    return moved;
}

// A file that is synced once written: the kernel's writeback of each part copied (block
// allocation and the submission of its writes, which the sync would otherwise do at the end
// on our thread) runs on a second thread while the next part is copied.
constexpr uint64_t writeback_step = 8 * 1024 * 1024;

uint64_t copy_while_writing_back(int from, loff_t* at, int to, uint64_t count) {
    off_t start = lseek(to, 0, SEEK_CUR);
    if (start < 0) return 0;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t copied = 0, written_back = 0;
    bool finished = false;
    std::vector<std::thread> writer;
    start_threads(writer, 1, [&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return finished || copied - written_back >= writeback_step; });
            uint64_t upto = copied;
            if (upto == written_back) return;
            hold.unlock();
            // Only a start: the sync before the rename waits for the end.
            sync_file_range(to, start + static_cast<off_t>(written_back),
                            static_cast<off_t>(upto - written_back), SYNC_FILE_RANGE_WRITE);
            hold.lock();
            written_back = upto;
        }
    });
    uint64_t moved = 0;
    while (moved < count) {
        uint64_t step = std::min(count - moved, writeback_step);
        uint64_t got = move_all(
            step, [&](size_t part) { return copy_file_range(from, at, to, nullptr, part, 0); });
        moved += got;
        {
            std::lock_guard<std::mutex> hold(lock);
            copied = moved;
        }
        changed.notify_one();
        if (got < step) break;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        finished = true;
    }
    changed.notify_one();
    // Without its thread (the system refused it), the sync that follows does the writeback.
    for (std::thread& thread : writer) thread.join();
    return moved;
}

} // namespace

uint64_t pm_copy_range(int from, uint64_t offset, int to, uint64_t count, bool synced) {
    if (count == 0 || pm_usual_path_forced()) return 0;
    struct stat output {};
    if (fstat(to, &output) != 0) return 0;
    auto at = static_cast<loff_t>(offset);
    if (S_ISFIFO(output.st_mode)) {
        if (!kernel_may_splice()) return 0;
        pm_enlarge_pipe(to, count);
        return move_all(count, [&](size_t step) {
            return splice(from, &at, to, nullptr, step, SPLICE_F_MOVE | SPLICE_F_MORE);
        });
    }
    if (!S_ISREG(output.st_mode)) return 0;
    // copy_file_range refuses a file opened for appending; asked anyway it would say EBADF.
    int flags = fcntl(to, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return 0;
    if (!synced || count < 2 * writeback_step)
        return move_all(
            count, [&](size_t step) { return copy_file_range(from, &at, to, nullptr, step, 0); });
    return copy_while_writing_back(from, &at, to, count);
}

size_t pm_enlarge_pipe(int to, uint64_t count) {
    if (pm_usual_path_forced()) return 0;
    int now = fcntl(to, F_GETPIPE_SZ);
    if (now < 0) return 0;
    long wanted =
        std::min<long>(wanted_pipe_size, static_cast<long>(std::min<uint64_t>(count, LONG_MAX)));
    // Never made smaller: the pipe may be shared with others who chose its size. The system's
    // limit is read only when the size is refused, as it is above that limit for a user without
    // the right to pass it (5 system calls a start otherwise). Another refusal (the user's pipes
    // over their share of memory) leaves the pipe as it was.
    if (wanted > now) {
        int made = fcntl(to, F_SETPIPE_SZ, static_cast<int>(wanted));
        if (made < 0 && errno == EPERM && pipe_size_limit() > now && pipe_size_limit() < wanted)
            made = fcntl(to, F_SETPIPE_SZ, static_cast<int>(pipe_size_limit()));
        if (made > 0) now = made;
    }
    return now > 0 ? static_cast<size_t>(now) : 0;
}

bool pm_kernel_has_pipe_merge_fault(const char* release) {
    // The fault came with 5.8 and was mended in 5.16.11, 5.15.25 and 5.10.102. A distribution
    // kernel that gives only "5.10.0" may have the mend or not: taken to have the fault.
    int major = 0, minor = 0, patch = 0;
    if (std::sscanf(release, "%d.%d.%d", &major, &minor, &patch) < 2) return true;
    auto version = [](long long a, long long b, long long c) {
        return (a * 1000 + b) * 100000 + c;
    };
    long long v = version(major, minor, patch);
    if (v < version(5, 8, 0) || v >= version(5, 16, 11)) return false;
    if (v >= version(5, 15, 25) && v < version(5, 16, 0)) return false;
    if (v >= version(5, 10, 102) && v < version(5, 11, 0)) return false;
    return true;
}
