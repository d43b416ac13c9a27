// Starting threads where the system may refuse them (a process limit, a container's pids
// limit, no address space for a stack): a thread that can't start means fewer threads, down
// to none, so that the work is done on the caller's thread instead of ending the program.
#pragma once

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Starts up to count threads running body(); the number started.
template <typename Body>
int start_threads(std::vector<std::thread>& threads, int count, Body body) {
    int started = 0;
    for (; started < count; ++started) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            break;
        }
    }
    return started;
}
