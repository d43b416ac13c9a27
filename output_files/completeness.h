// Whether an existing output holds a complete image, so that a rerun may pass its input
// over: after a power cut a file system can keep an empty or short file under the final
// name, and such a file must be converted again, not trusted for ever.
#pragma once

#include <cstdint>
#include <string>

enum class output_format { raw_pnm, plain_pnm, png };

// What an input's output must be: its PNM kind (the digit of its magic number; 0 for a PNG),
// width and height.
struct output_shape {
    char kind = 0;
    uint64_t width = 0, height = 0;
};

// True when path is a regular file holding one complete image of the format: a raw PNM
// (P4, P5, P6) whose size is what its header says, a plain PNM (P1, P2, P3) with every
// sample its header promises, a PNG with its signature, its header chunk first and IEND as
// its last chunk; and, when shape is given, of that kind, width and height.
bool is_complete_output(const std::string& path, output_format format,
                        const output_shape* shape = nullptr);

// The same test on bytes in memory (the whole file).
bool is_complete_output_bytes(const std::string& bytes, output_format format,
                              const output_shape* shape = nullptr);
