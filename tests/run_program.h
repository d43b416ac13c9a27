// Runs the built program as a user would, with standard input, output and error redirected
// to files, and reports how it ended.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

struct run_result {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

inline std::string scratch_path(const std::string& name) {
    return testing::TempDir() + "ileaf2pnm-test-" + std::to_string(getpid()) + "-" + name;
}

// stdout_path empty: standard output is captured in result.out.
inline run_result run_program(const std::vector<std::string>& args,
                              const std::string& stdin_path = "/dev/null",
                              const std::string& stdout_path = "") {
    std::string out_path = stdout_path.empty() ? scratch_path("stdout") : stdout_path;
    std::string err_path = scratch_path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> argv_text = {ILEAF2PNM_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    run_result r;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "can't start " << argv[0];
        return r;
    }
    int wait_status;
    waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status)) r.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) r.signal = WTERMSIG(wait_status);
    if (stdout_path.empty()) r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(err_path.c_str());
    if (stdout_path.empty()) unlink(out_path.c_str());
    return r;
}
