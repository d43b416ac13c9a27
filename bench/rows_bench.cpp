// Micro-benchmarks of the row readers and the raw row writers, in bytes of output per second.
#include "raster_rows.h"
#include "writers.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Measures the row functions one row per iteration, through two templates that the small benchmark
// functions fill in with an element type, sizes and a call. read_rows decodes varied bytes from
// memory, and write_rows sends a constant row to /dev/null. Both report output bytes, so the rates
// of different formats can be compared.
constexpr int width = 8000;
// How many rows an input holds before read_rows has to open it again.
constexpr int rows_in_memory = 64;

std::vector<unsigned char> raster(size_t row_bytes) {
    std::vector<unsigned char> bytes(row_bytes * rows_in_memory);
    uint32_t state = 1;
    for (unsigned char& b : bytes) {
        // Only the top byte is used, as the low bits of such a generator repeat after short
        // cycles.
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

template <class element_type, class read_step>
void read_rows(benchmark::State& state, size_t row_bytes, size_t output_bytes, read_step read) {
    std::vector<unsigned char> bytes = raster(row_bytes);
    std::vector<element_type> row(width);
    pm_input_ptr in;
    int left = 0;
    for (auto _ : state) {
        // Opening the input again falls inside the timed loop, but its cost is spread over 64
        // rows.
        if (left == 0) {
            in = pm_open_memory(bytes.data(), bytes.size(), "bench");
            left = rows_in_memory;
        }
        read(*in, row.data());
        // Keeps the compiler from dropping the decoding, since nothing else reads the row.
        benchmark::DoNotOptimize(row.data());
        --left;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_bytes));
}

void read_gray(benchmark::State& state) {
    read_rows<gray>(state, byte_row_size(width), width,
                    [](pm_input& in, gray* row) { read_gray_row(in, width, row); });
}
void read_rgb(benchmark::State& state) {
    read_rows<pixel>(state, rgb_row_size(width), 3 * width,
                     [](pm_input& in, pixel* row) { read_rgb_row(in, width, row); });
}
void read_mapped(benchmark::State& state) {
    // Static, so the lambda below can use it without a capture.
    static pixel colormap[256];
    for (unsigned i = 0; i < 256; ++i) colormap[i] = {i, 255 - i, i / 2};
    read_rows<pixel>(state, byte_row_size(width), 3 * width,
                     [](pm_input& in, pixel* row) { read_mapped_row(in, width, row, colormap); });
}
void read_bits(benchmark::State& state) {
    // Output is counted as packed bits, 1000 bytes a row, though the row in memory has one element
    // per pixel.
    read_rows<bit>(state, bit_row_size(width), width / 8,
                   [](pm_input& in, bit* row) { read_bit_row(in, width, row); });
}

template <class element_type, class write_step>
void write_rows(benchmark::State& state, size_t output_bytes, element_type value,
                write_step write) {
    std::vector<element_type> row(width, value);
    pm_output out;
    // Writing to /dev/null leaves disk speed out of the result.
    out.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) write(out, row.data());
    // Flushed while the descriptor is still open; both calls come after the timed loop.
    pm_flush(out);
    close(out.fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_bytes));
}

void write_pgm(benchmark::State& state) {
    write_rows<gray>(state, width, 200, [](pm_output& out, const gray* row) {
        pgm_writepgmrow(out, row, width, 255, 0);
    });
}
void write_ppm(benchmark::State& state) {
    write_rows<pixel>(state, 3 * width, pixel{1, 2, 3}, [](pm_output& out, const pixel* row) {
        ppm_writeppmrow(out, row, width, 255, 0);
    });
}
void write_pbm(benchmark::State& state) {
    write_rows<bit>(state, width / 8, bit{1},
                    [](pm_output& out, const bit* row) { pbm_writepbmrow(out, row, width, 0); });
}

} // namespace

BENCHMARK(read_gray);
BENCHMARK(read_rgb);
BENCHMARK(read_mapped);
BENCHMARK(read_bits);
BENCHMARK(write_pgm);
BENCHMARK(write_ppm);
BENCHMARK(write_pbm);
BENCHMARK_MAIN();
