// Files made to cost: headers at the 16-bit limits with no pixels behind them, in every
// layout and both byte orders, and a 1 x 1 image before a 4 GiB hole. In every mode the
// program costs what the file holds: a refusal that says how much is there, no output bytes,
// little memory; the hole is never read. A file cut at 70% still converts, padded.
#include "ileaf_builder.h"
#include "run_program.h"
#include "scratch_files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct hostile_layout {
    const char* name;
    int16_t depth;
    int16_t version; // 3: the short tail of 1- and 8-bit images
    bool colormap;
    uint64_t row_bytes; // of a 32767-pixel row, alignment included
};

const hostile_layout layouts[] = {
    {"gray", 8, 3, false, 32768},
    {"mapped", 8, 4, true, 32768},
    {"rgb", 24, 4, false, 3 * 32768},
    {"bitmap", 1, 3, false, 4096},
};

std::string name_of(const hostile_layout& layout, bool big_endian) {
    return std::string(layout.name) + (big_endian ? "-be" : "-le");
}

std::string refusal(const std::string& shown, uint64_t header, uint64_t row_bytes) {
    uint64_t whole = header + 32767 * row_bytes;
    return "ileaf2pnm: '" + shown + "' holds " + std::to_string(header) + " of the " +
           std::to_string(whole) + " bytes its header gives it: too few to pad the rest";
}

struct mode {
    const char* name;
    std::vector<std::string> options;
    bool from_standard_input;
};

const mode modes[] = {
    {"pnm", {}, false},
    {"png", {"--png"}, false},
    {"plain", {"--plain"}, false},
    {"thumbnail", {"-s", "128"}, false},
    {"pnm-from-a-pipe", {}, true},
    {"png-from-a-pipe", {"--png"}, true},
    {"thumbnail-from-a-pipe", {"-s", "256"}, true},
};

TEST(hostile_files, a_header_claiming_the_largest_image_costs_nothing_in_any_mode) {
    for (const hostile_layout& layout : layouts)
        for (bool big_endian : {true, false}) {
            bytes_t header =
                largest_claim(layout.depth, layout.version, layout.colormap, big_endian);
            std::string path = write_scratch_file(name_of(layout, big_endian) + ".img", header);
            for (const mode& m : modes) {
                SCOPED_TRACE(name_of(layout, big_endian) + " " + m.name);
                std::vector<std::string> args = m.options;
                run_options options;
                std::string shown = path;
                if (m.from_standard_input) {
                    // A pipe: its size is not known, so the refusal comes at its end.
                    options.stdin_path = path;
                    shown = "standard input";
                } else {
                    args.push_back(path);
                }
                run_result r = run_program(args, options);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err.rfind(refusal(shown, header.size(), layout.row_bytes), 0), 0u)
                    << r.err;
                if (memory_is_measurable) {
                    EXPECT_LT(r.peak_rss_kib, 16 * 1024);
                }
            }
            std::filesystem::remove(path);
        }
}

TEST(hostile_files, into_files_and_folders_nothing_is_left_behind) {
    bytes_t header = largest_claim(layouts[2].depth, layouts[2].version, layouts[2].colormap, true);
    std::filesystem::path folder = fresh_scratch_folder("hostile-outputs");
    std::string input = (folder / "claims.img").string();
    write_file(input, std::string(header.begin(), header.end()));
    std::filesystem::path out = folder / "out";
    run_result one = run_program({"-o", (folder / "one.pnm").string(), input});
    EXPECT_EQ(one.status, 1);
    run_result flat = run_program({"--output-dir-flat", out.string(), input});
    EXPECT_EQ(flat.status, 1);
    EXPECT_NE(flat.err.find("too few to pad the rest"), std::string::npos) << flat.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "one.pnm"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
        EXPECT_NE(entry.path().extension(), ".pnm") << entry.path();
    std::filesystem::remove_all(folder);
}

// The padding bound at its edge, through the program: a gray image of 8192 x 4096 holding
// exactly the 8 MiB of raster it must hold is written whole, padded; a byte less is refused
// and writes nothing.
TEST(hostile_files, the_padding_bound_holds_at_its_exact_edge) {
    const size_t least_raster = size_t{8} << 20;
    for (size_t raster : {least_raster, least_raster - 1}) {
        ileaf_file f;
        f.version = 3;
        f.width = 8192;
        f.height = 4096;
        bytes_t bytes = encode_header(f);
        bytes.resize(bytes.size() + raster, 0x42);
        std::string path = write_scratch_file("edge.img", bytes);
        run_result r = run_program({path});
        std::string header = "P5\n8192 4096\n255\n";
        if (raster == least_raster) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("ended early"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.size(), header.size() + size_t{8192} * 4096);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ileaf2pnm: '" + path +
                                 "' holds 8388633 of the 33554458 bytes its header gives it: too "
                                 "few to pad the rest (at least 8388634 wanted); --pad-truncated "
                                 "pads it anyway\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(hostile_files, the_padding_is_given_when_asked_for_and_to_a_file_cut_at_70_percent) {
    // 2000 x 1000 gray: 2 MB of raster, so the bound is the 16 MiB allowance; and one of
    // 6000 x 3000 (18 MB) cut at 70%, past its middle.
    for (auto [width, height] : {std::pair<int16_t, int16_t>{2000, 1000}, {6000, 3000}}) {
        ileaf_file f;
        f.width = width;
        f.height = height;
        f.version = 3;
        bytes_t bytes = encode_header(f);
        size_t header = bytes.size(), raster = size_t(width) * size_t(height);
        bytes.resize(header + raster * 7 / 10, 0x42);
        std::string path = write_scratch_file("cut-70.img", bytes);
        run_result r = run_program({path});
        EXPECT_EQ(r.status, 1);
        std::string pgm_header =
            "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        EXPECT_EQ(r.out.size(), pgm_header.size() + raster);
        EXPECT_EQ(r.err, "ileaf2pnm: '" + path + "' ended early: have " +
                             std::to_string(bytes.size()) + " bytes, want " +
                             std::to_string(header + raster) +
                             "; the missing bytes were converted as 255\n");
    }
    // Asked for, the largest claim is padded whole: a gigabyte, written to /dev/null.
    ileaf_file f;
    f.width = 32767;
    f.height = 32767;
    f.version = 3;
    bytes_t bytes = encode_header(f);
    std::string path = write_scratch_file("pad-it-all.img", bytes);
    run_result padded = run_program({"--pad-truncated", path}, "/dev/null", "/dev/null");
    EXPECT_EQ(padded.status, 1);
    EXPECT_EQ(padded.err, "ileaf2pnm: '" + path + "' ended early: have 26 bytes, want " +
                              std::to_string(26 + 32767ull * 32768) +
                              "; the missing bytes were converted as 255\n");
}

// The bytes the program read from a file, from a trace of its read calls on it.
uint64_t bytes_read_from(const std::string& path, const std::vector<std::string>& args) {
    std::string trace = scratch_path("reads.trace");
    std::string command = "strace -qq -f -e trace=read,pread64 -e signal=none -P '" + path +
                          "' -o '" + trace + "' " + ILEAF2PNM_BINARY;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()) == -1, false);
    uint64_t total = 0;
    for (const std::string& line : lines_of(read_file(trace))) {
        size_t equals = line.rfind("= ");
        if (equals != std::string::npos && line.find("read") != std::string::npos)
            total += std::strtoull(line.c_str() + equals + 2, nullptr, 10);
    }
    unlink(trace.c_str());
    return total;
}

TEST(hostile_files, bytes_past_the_raster_are_never_read) {
    if (std::system("command -v strace > /dev/null") != 0) GTEST_SKIP() << "no strace";
    ileaf_file f;
    f.width = 1;
    f.height = 1;
    f.version = 3;
    bytes_t bytes = encode_header(f);
    bytes.push_back(0x80);
    bytes.push_back(alignment_byte);
    std::string path = write_scratch_file("before-a-hole.img", bytes);
    ASSERT_EQ(truncate(path.c_str(), off_t{4} << 30), 0); // a 4 GiB hole after the image
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--png"}, {"-s", "128"}}) {
        std::vector<std::string> args = options;
        args.push_back(path);
        EXPECT_EQ(bytes_read_from(path, args), bytes.size()) << args.front();
        run_result r = run_program(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    unlink(path.c_str());
}

} // namespace
