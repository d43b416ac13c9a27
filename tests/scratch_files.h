// Files the tests write and read back, in the test run's temporary folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

inline void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(bytes.data(), static_cast<long>(bytes.size()));
}

// The scratch paths a test process used, removed when it exits: a run leaves nothing in the
// temporary folder. Only by the process that made them: a forked child that exits must not
// take its parent's files.
struct scratch_registry {
    std::vector<std::string> paths;
    pid_t owner = getpid();
    scratch_registry() = default;
    scratch_registry(const scratch_registry&) = delete;
    scratch_registry& operator=(const scratch_registry&) = delete;
    ~scratch_registry() {
        if (getpid() != owner) return;
        std::error_code ignored;
        for (const std::string& path : paths) std::filesystem::remove_all(path, ignored);
    }
};

// Unique to this test process: CTest runs tests side by side, each in a process of its own.
inline std::string scratch_path(const std::string& name) {
    static const std::string process = std::to_string(std::random_device{}());
    static scratch_registry registry;
    std::string path = testing::TempDir() + "ileaf2pnm-test-" + process + "-" + name;
    if (std::find(registry.paths.begin(), registry.paths.end(), path) == registry.paths.end()) {
        registry.paths.push_back(path);
    }
    return path;
}

// A text's lines, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A new, empty scratch folder of that name (what a run before left there is removed).
inline std::filesystem::path fresh_scratch_folder(const std::string& name) {
    std::filesystem::path folder = scratch_path(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Writes the bytes to the scratch file of that name; its path.
inline std::string write_scratch_file(const std::string& name,
                                      const std::vector<unsigned char>& bytes) {
    std::string path = scratch_path(name);
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}
