// Runs the built program as a user would, with standard input, output and error redirected,
// and reports how it ended.
#pragma once

#include "scratch_files.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// AddressSanitizer keeps freed memory in quarantine: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_is_measurable = false;
#elif defined(__has_feature)
inline constexpr bool memory_is_measurable = !__has_feature(address_sanitizer);
#else
inline constexpr bool memory_is_measurable = true;
#endif

struct run_result {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
    long peak_rss_kib = 0;
};

struct run_options {
    std::string stdin_path = "/dev/null";
    int stdin_fd = -1;       // used instead of stdin_path when set: shares the file offset
    std::string stdout_path; // empty: captured in run_result::out
    int stdout_fd = -1;      // used instead of stdout_path when set
    bool ignore_sigpipe = false;
    std::string working_folder; // empty: the test's own
    std::string stderr_path;    // empty: captured in run_result::err
};

// Starts the program; wait_program() collects it.
inline pid_t start_program(const std::vector<std::string>& args, const run_options& options,
                           const std::string& out_path, const std::string& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    if (options.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(
        &actions, 2, options.stderr_path.empty() ? err_path.c_str() : options.stderr_path.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.working_folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
    std::vector<std::string> argv_text = {ILEAF2PNM_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // An ignored signal stays ignored across exec; the shell sets it up the way a parent does.
    if (options.ignore_sigpipe)
        argv_text.insert(argv_text.begin(), {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""});
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // As a shell starts a program in the foreground: interruptions at their defaults, even when
    // the tests themselves run in the background, where a shell ignores SIGINT.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
        ADD_FAILURE() << "can't start " << argv[0];
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void wait_program(pid_t pid, run_result& r) {
    int wait_status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &wait_status, 0, &usage) != pid) return;
    if (WIFEXITED(wait_status)) r.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) r.signal = WTERMSIG(wait_status);
    r.peak_rss_kib = usage.ru_maxrss;
}

inline run_result run_program(const std::vector<std::string>& args, const run_options& options) {
    bool capture = options.stdout_path.empty() && options.stdout_fd < 0;
    std::string out_path = capture ? scratch_path("stdout") : options.stdout_path;
    std::string err_path = scratch_path("stderr");
    run_result r;
    wait_program(start_program(args, options, out_path, err_path), r);
    if (capture) {
        r.out = read_file(out_path);
        unlink(out_path.c_str());
    }
    r.err = read_file(err_path);
    unlink(err_path.c_str());
    return r;
}

inline run_result run_program(const std::vector<std::string>& args,
                              const std::string& stdin_path = "/dev/null",
                              const std::string& stdout_path = "") {
    run_options options;
    options.stdin_path = stdin_path;
    options.stdout_path = stdout_path;
    return run_program(args, options);
}
