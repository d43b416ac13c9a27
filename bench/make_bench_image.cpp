// Writes a large Interleaf image for the benchmark: make_bench_image LAYOUT WIDTH HEIGHT FILE,
// LAYOUT one of gray, rgb, mapped, bitmap. Rows are streamed, so any size fits in memory.
#include "ileaf_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_bench_image gray|rgb|mapped|bitmap WIDTH HEIGHT FILE\n");
        return 2;
    }
    std::string layout = argv[1];
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    ileaf_file f;
    f.width = static_cast<int16_t>(width);
    f.height = static_cast<int16_t>(height);
    f.depth = layout == "rgb" ? 24 : layout == "bitmap" ? 1 : 8;
    if (layout == "mapped") {
        f.marker = colormap_marker_value;
        f.size_field = 256;
        f.colormap = distinct_colormap();
    }
    size_t row_bytes = layout == "rgb" ? 3 * static_cast<size_t>(width + (width & 1))
                       : layout == "bitmap"
                           ? static_cast<size_t>((width + 7) / 8 + ((width + 7) / 8 & 1))
                           : static_cast<size_t>(width + (width & 1));
    std::ofstream out(argv[4], std::ios::binary);
    bytes_t header = encode_header(f);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<long>(header.size()));
    // Rows are gathered into 1 MiB writes, as cp or cat would write a copied archive. Row-sized
    // writes leave the file in small page-cache pages, which are measurably slower to read
    // back than the large ones the baseline's file (written by the converter) gets.
    constexpr size_t block = 1 << 20;
    std::vector<char> pending;
    pending.reserve(block + row_bytes);
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (size_t i = 0; i < row_bytes; ++i) {
            state = state * 1103515245u + 12345u; // any varied bytes will do
            pending.push_back(static_cast<char>(state >> 24));
        }
        if (pending.size() >= block || y == height - 1) {
            out.write(pending.data(), static_cast<long>(pending.size()));
            pending.clear();
        }
    }
    return out ? 0 : 1;
}
