// Folders listed with readdir: the type of each entry is the listing's own, where the file
// system gives it. std::filesystem's iterator made a path of every entry, 9% of a run's
// instructions over thousands of tiny images.
#include "system.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

void pm_system_list_folder(const std::string& folder, std::vector<pm_folder_entry>* entries,
                           std::string* failure) {
    failure->clear();
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        *failure = std::strerror(errno);
        return;
    }
    int at = dirfd(listing);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) *failure = std::strerror(errno);
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        struct stat status;
        if (type == DT_UNKNOWN) {
            // Some file systems (older XFS, some network ones) leave the type to a stat.
            if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode)   ? DT_DIR
                   : S_ISREG(status.st_mode) ? DT_REG
                   : S_ISLNK(status.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        if (type == DT_LNK)
            type =
                fstatat(at, name, &status, 0) == 0 && S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        if (type == DT_DIR || type == DT_REG) entries->push_back({name, type == DT_DIR});
    }
    closedir(listing);
}
