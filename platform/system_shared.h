// What the platform files of the system layer share: the temporary names every platform that
// makes files uses, and the one write each platform provides for the common write loop. Not
// for the rest of the program, which sees system.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A new temporary path in folder, from own_number when not 0, else a random one; the
// exclusive creation, not the number, guards the name.
std::string pm_system_temporary_path(const std::string& folder, uint64_t own_number = 0);

// The name a temporary file creation tries at each attempt: the output's own first (twice:
// the second time after removing what a killed run left under it, unless a live run holds
// it), then random ones.
std::string pm_system_temporary_candidate(const std::string& folder, int attempt,
                                          uint64_t own_number);

// Some of count bytes; -1 with errno on an error.
long pm_system_write_some(int fd, const void* data, size_t count);
