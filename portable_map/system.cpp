// The system layer's parts that are the same on every platform; each platform's own are in
// system_posix.cpp, system_windows.cpp and system_browser.cpp, one of which the build picks.
#include "system.h"
#include "system_shared.h"

#include <cerrno>
#include <cstring>
#include <random>

namespace {

// ".ileaf2pnm-" 16 hex digits ".part": 32 bytes, far below any system's limit on a name, so
// that every output name the system allows can be written.
constexpr char temporary_prefix[] = ".ileaf2pnm-";
constexpr char temporary_suffix[] = ".part";
// Sixteen hex digits of 4 bits each hold the whole 64-bit number.
constexpr size_t temporary_digits = 16;

} // namespace

std::string pm_system_temporary_path(const std::string& folder, uint64_t own_number) {
    static const char hex[] = "0123456789abcdef";
    static uint64_t state = 0;
    if (state == 0) {
        std::random_device device;
        // The low bit is forced on because xorshift never leaves zero, and zero also marks the
        // state as not yet seeded.
        state = (uint64_t{device()} << 32 | device()) | 1;
    }
    state ^= state >> 12; // xorshift64*
    state ^= state << 25;
    state ^= state >> 27;
    uint64_t number = own_number != 0 ? own_number : state * 0x2545F4914F6CDD1Du;
    std::string path = folder;
    // An empty folder gets no slash, which would otherwise turn the current folder into the root.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += temporary_prefix;
    // The lowest digit comes first: 0x1a gives "a1" and then fourteen zeros.
    for (size_t i = 0; i < temporary_digits; ++i) path += hex[(number >> (4 * i)) & 15];
    return path + temporary_suffix;
}

std::string pm_system_temporary_candidate(const std::string& folder, int attempt,
                                          uint64_t own_number) {
    // Attempts 0 and 1 try the same own name, the second after clearing away an abandoned file;
    // from attempt 2 on the names are random.
    std::string path = pm_system_temporary_path(folder, attempt < 2 ? own_number : 0);
    if (attempt == 1 && own_number != 0) pm_system_remove_if_abandoned(path);
    return path;
}

bool pm_system_write_all(int fd, const void* data, size_t count) {
    auto next = static_cast<const unsigned char*>(data);
    // A short write just moves on: 4 of 10 bytes taken leaves 6 for the next call. A count of 0
    // succeeds without a call.
    while (count > 0) {
        long done = pm_system_write_some(fd, next, count);
        if (done < 0) return false;
        if (done == 0) { // no progress and no reason: don't spin
            errno = EIO;
            return false;
        }
        next += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

bool pm_system_is_temporary_name(const std::string& file_name) {
    // sizeof counts the terminating zero, hence the - 1.
    constexpr size_t prefix = sizeof temporary_prefix - 1, suffix = sizeof temporary_suffix - 1;
    if (file_name.size() != prefix + temporary_digits + suffix) return false;
    if (file_name.compare(0, prefix, temporary_prefix) != 0) return false;
    if (file_name.compare(prefix + temporary_digits, suffix, temporary_suffix) != 0) return false;
    for (size_t i = prefix; i < prefix + temporary_digits; ++i)
        if (std::strchr("0123456789abcdef", file_name[i]) == nullptr) return false;
    return true;
}
