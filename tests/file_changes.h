// Changes to a file as users and their tools make them, for the tests of what a rerun or an
// audit makes of them.
#pragma once

#include "scratch_files.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// Changes a byte of a file in place: same file, same size, new content and time.
inline void flip_byte(const std::filesystem::path& file, off_t at) {
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    byte ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    close(fd);
}

// A new modification time, the content as it was.
inline void touch(const std::filesystem::path& file) {
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) +
                                               std::chrono::seconds(5));
}

// Replaced under a new file number, as rsync or an editor's save does.
inline void replace_with(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::path next = file.string() + ".new";
    write_file(next.string(), bytes);
    std::filesystem::rename(next, file);
}
