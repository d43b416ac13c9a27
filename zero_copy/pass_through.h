// Input bytes that are output bytes unchanged (an 8-bit gray image's rows of even width are
// its PGM rows): moved by the kernel from the input's file to the output, without a copy
// through either buffer, where the system can (copy_range.h).
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/output.h"

#include <cstdint>

// Moves up to count of the input's next bytes to the output, after what the output holds,
// and returns how many it moved: the input and output then stand past them, as if they had
// been read and written. Fewer, even 0, where the kernel can't, and always 0 unless every
// one of the count bytes is in the file (a truncated input takes the usual path, which pads),
// for an input that isn't a file of our own (standard input, a pipe, memory). Observers see
// the bytes moved, read back once from the input's file.
uint64_t pm_pass_through(pm_input& in, pm_output& out, uint64_t count);
