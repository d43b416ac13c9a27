// The system layer's parts that are the same on every platform; each platform's own are in
// system_posix.cpp, system_windows.cpp and system_browser.cpp, one of which the build picks.
#include "system.h"
#include "fast_paths.h"
#include "system_shared.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// ".ileaf2pnm-" 16 hex digits ".part": 32 bytes, far below any system's limit on a name, so
// that every output name the system allows can be written.
constexpr char temporary_prefix[] = ".ileaf2pnm-";
constexpr char temporary_suffix[] = ".part";
constexpr size_t temporary_digits = 16;

} // namespace

std::string pm_system_temporary_path(const std::string& folder, uint64_t own_number) {
    static const char hex[] = "0123456789abcdef";
    static uint64_t state = 0;
    if (state == 0) {
        std::random_device device;
        state = (uint64_t{device()} << 32 | device()) | 1;
    }
    state ^= state >> 12; // xorshift64*
    state ^= state << 25;
    state ^= state >> 27;
    uint64_t number = own_number != 0 ? own_number : state * 0x2545F4914F6CDD1Du;
    std::string path;
    path.reserve(folder.size() + 1 + sizeof temporary_prefix + temporary_digits +
                 sizeof temporary_suffix);
    path += folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += temporary_prefix;
    for (size_t i = 0; i < temporary_digits; ++i) path += hex[(number >> (4 * i)) & 15];
    path += temporary_suffix;
    return path;
}

std::string pm_system_temporary_candidate(const std::string& folder, int attempt,
                                          uint64_t own_number) {
    std::string path = pm_system_temporary_path(folder, attempt < 2 ? own_number : 0);
    if (attempt == 1 && own_number != 0) pm_system_remove_if_abandoned(path);
    return path;
}

bool pm_system_write_all(int fd, const void* data, size_t count) {
    auto next = static_cast<const unsigned char*>(data);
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
    constexpr size_t prefix = sizeof temporary_prefix - 1, suffix = sizeof temporary_suffix - 1;
    if (file_name.size() != prefix + temporary_digits + suffix) return false;
    if (file_name.compare(0, prefix, temporary_prefix) != 0) return false;
    if (file_name.compare(prefix + temporary_digits, suffix, temporary_suffix) != 0) return false;
    for (size_t i = prefix; i < prefix + temporary_digits; ++i)
        if (std::strchr("0123456789abcdef", file_name[i]) == nullptr) return false;
    return true;
}

void pm_utc_text(int64_t milliseconds, char text[25]) {
    int64_t days =
        milliseconds >= 0 ? milliseconds / 86400000 : -((-milliseconds + 86399999) / 86400000);
    int64_t in_day = milliseconds - days * 86400000;
    // Days to a civil date (proleptic Gregorian), in 400-year eras from 0000-03-01.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t day_of_era = z - era * 146097;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t month_index = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    auto put = [&](int at, int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, year % 10000, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = 'T';
    put(11, in_day / 3600000, 2);
    text[13] = ':';
    put(14, in_day / 60000 % 60, 2);
    text[16] = ':';
    put(17, in_day / 1000 % 60, 2);
    text[19] = '.';
    put(20, in_day % 1000, 3);
    text[23] = 'Z';
    text[24] = '\0';
}

bool pm_usual_path_forced() {
    const char* value = std::getenv("ILEAF2PNM_USUAL_PATH");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}
