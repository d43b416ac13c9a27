// Folders listed through std::filesystem, where there is no readdir (Windows) or where speed
// matters less than sharing the code (the browser's file system).
#include "system.h"

#include <system_error>

void pm_system_list_folder(const std::string& folder, std::vector<pm_folder_entry>* entries,
                           std::string* failure) {
    failure->clear();
    std::error_code error;
    std::filesystem::directory_iterator it(pm_system_path(folder), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        std::error_code type_error;
        bool is_link = entry.is_symlink(type_error);
        bool is_folder = !type_error && !is_link && entry.is_directory(type_error) && !type_error;
        bool is_file =
            !type_error && !is_folder && entry.is_regular_file(type_error) && !type_error;
        if (is_folder || is_file)
            entries->push_back({pm_system_name(entry.path().filename()), is_folder});
    }
    if (error) *failure = error.message();
}
