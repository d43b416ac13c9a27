// The system layer on POSIX systems: Linux, macOS, the BSDs.
#include "system.h"
#include "system_shared.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// The standard streams that were closed when the program started, now held by /dev/null.
bool closed_at_start[3] = {false, false, false};

bool refused_as_closed(int fd) {
    if (fd < 0 || fd > 2 || !closed_at_start[fd]) return false;
    errno = EBADF;
    return true;
}

} // namespace

void pm_system_start(int, char**) {
#if defined(__GLIBC__)
    // glibc gives the top of the heap back to the system whenever 128 KiB of it is free, and
    // asks for it again for the next image: 13,770 brk calls for 3,000 tiny images to PNG
    // (zlib's state each time). The program's heap stays as large as its largest moment,
    // which it reaches again with the next large image anyway. (Only the program starts
    // here: a host loading the library keeps its own allocator's settings.)
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, as the ones below are open.
        int held = open("/dev/null", O_RDWR);
        if (held == fd) {
            closed_at_start[fd] = true;
        } else if (held >= 0) {
            close(held);
        }
    }
}

namespace {

// open(2), again when a signal interrupts it.
int open_retrying(const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int pm_system_open(const char* name) {
    return open_retrying(name, O_RDONLY | O_CLOEXEC);
}

long pm_system_read(int fd, void* destination, size_t count) {
    if (refused_as_closed(fd)) return -1;
    ssize_t got;
    do {
        got = read(fd, destination, count);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

// Interrupted calls are retried.
long pm_system_write_some(int fd, const void* data, size_t count) {
    if (refused_as_closed(fd)) return -1;
    ssize_t done;
    do {
        done = write(fd, data, count);
    } while (done < 0 && errno == EINTR);
    return static_cast<long>(done);
}

int pm_system_close(int fd) {
    // After EINTR the descriptor is gone on Linux and unspecified elsewhere: not a failure.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

void pm_system_unread(int fd, size_t count) {
    lseek(fd, -static_cast<off_t>(count), SEEK_CUR); // fails harmlessly on a pipe
}

bool pm_system_is_terminal(int fd) {
    return isatty(fd) != 0;
}

int pm_system_usable_cores() {
#if defined(__linux__)
    // taskset and container limits narrow this set: the cores really there for us.
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min(online, 1024L)) : 1;
}

bool pm_system_seek(int fd, uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool pm_system_offset(int fd, uint64_t* offset) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return false;
    *offset = static_cast<uint64_t>(at);
    return true;
}

namespace {

pm_file_kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return pm_file_kind::regular;
    if (S_ISDIR(mode)) return pm_file_kind::folder;
    if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode)) return pm_file_kind::stream;
    return pm_file_kind::other;
}

void fill_status(const struct stat& st, pm_file_status* status) {
    status->kind = kind_of(st.st_mode);
    status->identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    status->size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
    status->modified_ns = int64_t{st.st_mtimespec.tv_sec} * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    status->modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
#endif
    status->permissions = static_cast<unsigned>(st.st_mode & 07777);
    status->owner = static_cast<long>(st.st_uid);
    status->group = static_cast<long>(st.st_gid);
}

} // namespace

bool pm_system_status(const std::string& name, pm_file_status* status) {
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) {
        fill_status(st, status);
        return true;
    }
    *status = pm_file_status{};
    return errno == ENOENT || errno == ENOTDIR;
}

namespace {

// The name a held folder's calls are given: the last part of a path.
const char* in_held(int held, const char* path) {
    if (held < 0) return path;
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

int pm_system_hold_folder(const std::string& folder) {
    return open_retrying(folder.empty() ? "." : folder.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

void pm_system_release_folder(int held) {
    if (held >= 0) close(held);
}

bool pm_system_status_here_in(int held, const std::string& name, pm_file_status* status,
                              bool* is_link) {
    struct stat st {};
    *status = pm_file_status{};
    *is_link = false;
    if (fstatat(held < 0 ? AT_FDCWD : held, in_held(held, name.c_str()), &st,
                AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    *is_link = S_ISLNK(st.st_mode);
    if (!*is_link) fill_status(st, status);
    return true;
}

bool pm_system_status_here(const std::string& name, pm_file_status* status, bool* is_link) {
    return pm_system_status_here_in(-1, name, status, is_link);
}

bool pm_system_status_of(int fd, pm_file_status* status) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    fill_status(st, status);
    return true;
}

bool pm_system_link_target(const std::string& name, std::string* target) {
    std::string text(256, '\0');
    for (;;) {
        ssize_t got = readlink(name.c_str(), text.data(), text.size());
        if (got < 0) return false;
        if (static_cast<size_t>(got) < text.size()) {
            text.resize(static_cast<size_t>(got));
            *target = text;
            return true;
        }
        text.resize(text.size() * 2);
    }
}

int pm_system_open_in_place(const std::string& name) {
    return open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
}

int pm_system_open_append(const std::string& name) {
    return open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
}

int pm_system_open_record(const std::string& name) {
    return open_retrying(
        name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        0666);
}

bool pm_system_lock(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void pm_system_unlock(int fd) {
    flock(fd, LOCK_UN);
}

namespace {

// The number that follows prefix in name, when all the rest is digits; -1 otherwise.
int number_after(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.size() > prefix.size() + 9)
        return -1;
    int number = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

} // namespace

int pm_system_descriptor_named(const std::string& name, bool* open_now) {
    int fd = -1;
    if (name == "/dev/stdin") fd = 0;
    if (name == "/dev/stdout") fd = 1;
    if (name == "/dev/stderr") fd = 2;
    for (const std::string& prefix :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
          std::string("/proc/thread-self/fd/"), "/proc/" + std::to_string(getpid()) + "/fd/"})
        if (fd < 0) fd = number_after(name, prefix);
    *open_now = fd >= 0 && !refused_as_closed(fd) && fcntl(fd, F_GETFD) >= 0;
    return fd;
}

int pm_system_duplicate(int fd) {
    if (refused_as_closed(fd)) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int pm_system_open_stream(const std::string& name) {
    int fd = open_retrying(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != ENXIO) return fd;
    // A socket can't be opened: it is connected to.
    struct sockaddr_un address {};
    if (name.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

namespace {

// Holds the file against a sweep by another run: the lock goes when the descriptor closes,
// also when the process is killed.
bool lock_file(int fd, bool wait) {
    int result;
    do {
        result = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

namespace {

// Registers a temporary file to be removed on an interruption (defined below with the
// handler): its folder and its name there; its slot, or -1 when there is no room left.
int remove_on_interrupt(const std::string& folder, const std::string& file_name);

} // namespace

int pm_system_create_temporary(const std::string& folder, std::string* name, uint64_t* device,
                               int* interrupt_slot, uint64_t own_number, int held) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = pm_system_temporary_candidate(folder, attempt, own_number);
        int slot = remove_on_interrupt(folder, path.substr(path.find_last_of('/') + 1));
        int fd;
        do {
            fd = openat(held < 0 ? AT_FDCWD : held, in_held(held, path.c_str()),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        // A sweep that came between the creation and the lock has removed the name: take
        // another.
        if (fd >= 0 && (!lock_file(fd, true) || fstat(fd, &st) != 0 || st.st_nlink == 0)) {
            close(fd);
            fd = -1;
            errno = EEXIST;
        }
        if (fd < 0) {
            int error = errno;
            pm_system_forget_on_interrupt(slot);
            if (error == EEXIST) continue;
            errno = error;
            return -1;
        }
        *name = path;
        *device = static_cast<uint64_t>(st.st_dev);
        *interrupt_slot = slot;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool pm_system_remove_if_abandoned(const std::string& name) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {
    }, named{};
    if (lock_file(fd, false) && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        removed = unlink(name.c_str()) == 0;
    close(fd);
    return removed;
}

bool pm_system_copy_permissions(int fd, const pm_file_status& from) {
    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    bool owned = fchown(fd, static_cast<uid_t>(from.owner), static_cast<gid_t>(from.group)) == 0;
    bool moded = fchmod(fd, static_cast<mode_t>(from.permissions)) == 0;
    return owned && moded;
}

void pm_system_start_writeback(int fd) {
#if defined(__linux__)
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

bool pm_system_sync_files(const int* fds, const uint64_t* devices, size_t count,
                          bool* whole_file_systems) {
    *whole_file_systems = false;
#if defined(__linux__)
    // One syncfs per file system writes back every file of the group in one go: measured on
    // 2000 tiny files, 0.12 s against 1.9 s for an fdatasync each.
    if (count == 1) return fdatasync(fds[0]) == 0;
    std::vector<uint64_t> synced;
    for (size_t i = 0; i < count; ++i) {
        if (std::find(synced.begin(), synced.end(), devices[i]) != synced.end()) continue;
        if (syncfs(fds[i]) != 0) return false;
        synced.push_back(devices[i]);
    }
    *whole_file_systems = true;
    return true;
#else
    (void)devices;
    for (size_t i = 0; i < count; ++i)
        if (fsync(fds[i]) != 0) return false;
    return true;
#endif
}

bool pm_system_sync_folder(const std::string& folder) {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return false;
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    int error = errno;
    close(fd);
    errno = error;
    // Some file systems can't sync a folder (EINVAL): nothing more can be done there.
    return result == 0 || errno == EINVAL;
}

bool pm_system_commit(int fd, const char* from, const char* to, int held) {
    // Renamed while still open, so that the lock holds until the name is final.
    bool renamed = held < 0 ? rename(from, to) == 0
                            : renameat(held, in_held(held, from), held, in_held(held, to)) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return renamed;
}

bool pm_system_remove(const char* name) {
    return unlink(name) == 0;
}

size_t pm_system_descriptor_room() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    rlim_t wanted =
        limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
    return usable > 64 ? static_cast<size_t>(usable - 64) : 0; // the standard streams, inputs
}

namespace {

// The temporary files an interruption removes, read by the signal handler: slots of a fixed
// size, each a folder's descriptor and a file name there (the temporary names are short), so
// that no path is too long to be registered. A slot is filled before it is marked live.
struct interrupt_slot {
    volatile sig_atomic_t live;
    int folder_fd;
    char name[48];
};
// Far more than the files a commit group holds open at once.
constexpr size_t interrupt_slot_count = 4096;
interrupt_slot interrupt_slots[interrupt_slot_count];
volatile sig_atomic_t interrupt_slots_used = 0;
// No slot below this one is free: the search for one starts here, not at the first of a
// group's hundreds of live ones. The handler never reads it.
size_t first_free_slot = 0;
constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// The folders' descriptors, one for all the slots of a folder.
struct folder_handle {
    std::string folder;
    int fd;
    int users;
};
std::vector<folder_handle> folder_handles;

// The line an interruption writes (a report's last), in two buffers: the one not live is
// filled, then made live, so that the handler never reads one half written.
struct interrupt_note {
    int fd;
    bool regular;
    size_t head, middle, end; // where each part ends in text
    char text[4096];
};
interrupt_note interrupt_notes[2];
volatile sig_atomic_t live_note = -1;

const char* interruption_name(int signal_number) {
    return signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
}

void write_note(int signal_number) {
    int which = live_note;
    if (which < 0) return;
    const interrupt_note& note = interrupt_notes[which];
    if (note.fd < 0) return;
    char line[sizeof note.text + 64];
    size_t size = 0;
    struct stat status;
    char last = '\n';
    if (note.regular && fstat(note.fd, &status) == 0 && status.st_size > 0 &&
        pread(note.fd, &last, 1, status.st_size - 1) == 1 && last != '\n')
        line[size++] = '\n';
    std::memcpy(line + size, note.text, note.head);
    size += note.head;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    pm_utc_text(int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000, line + size);
    size += 24;
    std::memcpy(line + size, note.text + note.head, note.middle - note.head);
    size += note.middle - note.head;
    const char* name = interruption_name(signal_number);
    std::memcpy(line + size, name, std::strlen(name));
    size += std::strlen(name);
    std::memcpy(line + size, note.text + note.middle, note.end - note.middle);
    size += note.end - note.middle;
    for (size_t done = 0; done < size;) {
        ssize_t wrote = write(note.fd, line + done, size - done);
        if (wrote <= 0 && errno != EINTR) break;
        if (wrote > 0) done += static_cast<size_t>(wrote);
    }
}

extern "C" void on_interruption(int signal_number) {
    int saved = errno;
    for (sig_atomic_t i = 0; i < interrupt_slots_used; ++i)
        if (interrupt_slots[i].live != 0)
            unlinkat(interrupt_slots[i].folder_fd, interrupt_slots[i].name, 0);
    // After the temporary files: the line then says what the folder holds.
    write_note(signal_number);
    // The handler was reset to the default on entry: raised again, the signal ends the
    // program, and whoever started it sees that it was interrupted.
    raise(signal_number);
    errno = saved;
}

int folder_descriptor(const std::string& folder) {
    for (folder_handle& handle : folder_handles) {
        if (handle.folder != folder) continue;
        ++handle.users;
        return handle.fd;
    }
#if defined(O_PATH)
    constexpr int only_a_place = O_PATH; // a folder that can't be read can still be named
#else
    constexpr int only_a_place = O_RDONLY;
#endif
    int fd = open(folder.empty() ? "." : folder.c_str(), only_a_place | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    folder_handles.push_back({folder, fd, 1});
    return fd;
}

void release_folder_descriptor(int fd) {
    for (size_t i = 0; i < folder_handles.size(); ++i) {
        if (folder_handles[i].fd != fd || --folder_handles[i].users > 0) continue;
        close(fd);
        folder_handles.erase(folder_handles.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

} // namespace

void pm_system_catch_interrupts() {
    for (int signal_number : interruptions) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    // A write past a file-size limit (ulimit -f) then fails with EFBIG, said and counted as a
    // full disk is, instead of ending the run with its temporary files left.
    signal(SIGXFSZ, SIG_IGN);
}

namespace {

int remove_on_interrupt(const std::string& folder, const std::string& file_name) {
    if (file_name.size() >= sizeof interrupt_slots[0].name) return -1;
    size_t used = static_cast<size_t>(interrupt_slots_used);
    size_t slot = first_free_slot;
    while (slot < used && interrupt_slots[slot].live != 0) ++slot;
    if (slot == interrupt_slot_count) return -1;
    int folder_fd = folder_descriptor(folder);
    if (folder_fd < 0) return -1;
    interrupt_slots[slot].folder_fd = folder_fd;
    std::memcpy(interrupt_slots[slot].name, file_name.c_str(), file_name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    interrupt_slots[slot].live = 1;
    if (slot == used) interrupt_slots_used = static_cast<sig_atomic_t>(used + 1);
    first_free_slot = slot + 1;
    return static_cast<int>(slot);
}

} // namespace

void pm_system_forget_on_interrupt(int slot) {
    if (slot < 0 || interrupt_slots[slot].live == 0) return;
    interrupt_slots[slot].live = 0;
    first_free_slot = std::min(first_free_slot, static_cast<size_t>(slot));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    release_folder_descriptor(interrupt_slots[slot].folder_fd);
}

void pm_system_write_on_interrupt(int fd, bool regular, const std::string& head,
                                  const std::string& middle, const std::string& end) {
    int which = live_note == 0 ? 1 : 0;
    interrupt_note& note = interrupt_notes[which];
    if (head.size() + middle.size() + end.size() > sizeof note.text) fd = -1; // never so long
    note.fd = fd;
    note.regular = regular;
    if (fd >= 0) {
        std::memcpy(note.text, head.data(), head.size());
        std::memcpy(note.text + head.size(), middle.data(), middle.size());
        std::memcpy(note.text + head.size() + middle.size(), end.data(), end.size());
        note.head = head.size();
        note.middle = note.head + middle.size();
        note.end = note.middle + end.size();
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    live_note = which;
}

std::string pm_system_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::vector<std::string> pm_system_arguments(int argc, char* const* argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void pm_system_hold_interrupts(bool hold) {
    // The mask as it was before holding: one the program was started with stays.
    static sigset_t before;
    if (hold) {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number : interruptions) sigaddset(&set, signal_number);
        pthread_sigmask(SIG_BLOCK, &set, &before);
    } else {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}
