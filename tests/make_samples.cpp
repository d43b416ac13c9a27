// Writes the sample images into a folder as NAME.img. With --expected it also writes
// NAME.expected, a text file with the mode, width, height and expected pixel values for an
// independent reader; with --seeds it writes the fuzzing seeds instead (the samples and
// images with wide rows); with --png-table the table of widths and heights for the PNG checks,
// with their NAME.expected.
#include "sample_images.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    bool expected = argc == 3 && std::strcmp(argv[1], "--expected") == 0;
    bool seeds = argc == 3 && std::strcmp(argv[1], "--seeds") == 0;
    bool png_table = argc == 3 && std::strcmp(argv[1], "--png-table") == 0;
    expected = expected || png_table;
    if (argc != 2 && !expected && !seeds) {
        std::fprintf(stderr, "usage: make_samples [--expected | --seeds | --png-table] FOLDER\n");
        return 2;
    }
    std::string folder = argv[argc - 1];
    std::filesystem::create_directories(folder);
    for (const sample_image& s : seeds       ? seed_images()
                                 : png_table ? png_table_images()
                                             : sample_images()) {
        bytes_t bytes = encode(s.file);
        std::ofstream image(folder + "/" + s.name + ".img", std::ios::binary);
        image.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        if (!image) return 1;
        if (!expected) continue;
        std::ofstream text(folder + "/" + s.name + ".expected");
        text << s.mode << ' ' << s.file.width << ' ' << s.file.height << '\n';
        for (int v : s.values) text << v << '\n';
        if (!text) return 1;
    }
    return 0;
}
