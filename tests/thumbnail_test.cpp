// Thumbnails: their size, the area average against a reference computed another way (every
// thumbnail pixel from the overlap of its area with each source pixel), the program's
// --thumbnail over every layout, -o written in place, memory, and the usage errors.
#include "run_program.h"
#include "sample_images.h"

#include "case_name.h"
#include "png_reader.h"
#include "thumbnail.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A source of width by height and a box of size by size, with the thumbnail dimensions expected
// from them.
struct size_case {
    const char* name;
    int width, height, size;
    int thumb_width, thumb_height;
};

class thumbnail_sizes : public testing::TestWithParam<size_case> {};

// Both results start at 0, which no case expects, so a dimension left unwritten fails the test.
TEST_P(thumbnail_sizes, keep_the_aspect_and_never_enlarge) {
    const size_case& c = GetParam();
    int w = 0, h = 0;
    thumbnail_size(c.width, c.height, c.size, &w, &h);
    EXPECT_EQ(w, c.thumb_width);
    EXPECT_EQ(h, c.thumb_height);
}

// The longer side becomes the box size and the other follows in proportion, to the nearest pixel:
// 2550 x 3300 into 128 gives 2550 * 128 / 3300 = 98.9, so 99. A side that would round to nothing
// stays at 1, as 2 * 100 / 30000 does. An image that already fits the box keeps its size.
INSTANTIATE_TEST_SUITE_P(
    cases, thumbnail_sizes,
    testing::Values(size_case{"letter_page_normal", 2550, 3300, 128, 99, 128},
                    size_case{"letter_page_large", 2550, 3300, 256, 198, 256},
                    size_case{"landscape", 3300, 2550, 128, 128, 99},
                    size_case{"square", 1000, 1000, 256, 256, 256},
                    size_case{"smaller_than_the_box_stays", 100, 50, 128, 100, 50},
                    size_case{"exactly_the_box_stays", 128, 64, 128, 128, 64},
                    size_case{"one_over_the_box", 129, 1, 128, 128, 1},
                    size_case{"a_thin_line_keeps_one_pixel", 1, 1000, 10, 1, 10},
                    size_case{"a_wide_line_keeps_one_pixel", 30000, 2, 100, 100, 1},
                    size_case{"box_of_one", 7, 5, 1, 1, 1}),
    case_name());

// The reference: each thumbnail pixel the exact average of the source area it covers, found
// by intersecting intervals in units where the source is thumb_width (thumb_height) across.
std::vector<int> reference_scale(const std::vector<int>& values, int width, int height,
                                 int thumb_width, int thumb_height, int channels) {
    std::vector<int> out;
    // Length shared by the intervals [a0, a1) and [b0, b1); disjoint ones give a negative
    // difference, raised to 0.
    auto overlap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
        return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
    };
    // Output order is row, column, channel, the same interleaving as the input values, so the
    // result compares directly with the scaler's rows.
    for (int j = 0; j < thumb_height; ++j)
        for (int i = 0; i < thumb_width; ++i)
            for (int k = 0; k < channels; ++k) {
                int64_t sum = 0;
                for (int y = 0; y < height; ++y) {
                    // Thumbnail row j spans height units and source row y spans thumb_height
                    // units, so every boundary is a whole number and no weight is rounded. Across
                    // it works alike: for 10 pixels scaled to 3, thumbnail pixel 0 covers units 0
                    // to 10 and the source pixels are 3 units wide, which gives the weights 3, 3,
                    // 3 and 1.
                    int64_t wy = overlap(int64_t{j} * height, int64_t{j + 1} * height,
                                         int64_t{y} * thumb_height, int64_t{y + 1} * thumb_height);
                    // A row outside the area would add only zeros; skipping it saves the walk
                    // across its pixels.
                    if (wy == 0) continue;
                    for (int x = 0; x < width; ++x) {
                        int64_t wx =
                            overlap(int64_t{i} * width, int64_t{i + 1} * width,
                                    int64_t{x} * thumb_width, int64_t{x + 1} * thumb_width);
                        sum +=
                            wx * wy * values[(static_cast<size_t>(y) * width + x) * channels + k];
                    }
                }
                // The weights across add up to width and those down to height, so their products
                // add up to width * height. Adding half of that before the division rounds to the
                // nearest value, with halves going up.
                int64_t total = int64_t{width} * height;
                out.push_back(static_cast<int>((sum + total / 2) / total));
            }
    return out;
}

// Source and thumbnail dimensions for one run of the scaler; channels is the number of interleaved
// values per pixel.
struct scale_case {
    const char* name;
    int width, height, thumb_width, thumb_height, channels;
};

class area_average : public testing::TestWithParam<scale_case> {};

// Feeds the scaler one source row at a time, from the top, and collects the thumbnail rows as they
// are completed, then compares them all with reference_scale.
TEST_P(area_average, equals_the_exact_average_of_each_area) {
    const scale_case& c = GetParam();
    // Seeded from the case's dimensions, so a failing case gets the same pixels again on the next
    // run.
    std::mt19937 random(static_cast<unsigned>(c.width * 131 + c.height));
    std::vector<int> values(static_cast<size_t>(c.width) * c.height * c.channels);
    for (int& v : values) v = static_cast<int>(random() % 256);
    area_scaler scaler;
    start_area_scaler(scaler, c.width, c.height, c.thumb_width, c.thumb_height, c.channels);
    std::vector<int> got;
    std::vector<unsigned char> row(static_cast<size_t>(c.width) * c.channels);
    for (int y = 0; y < c.height; ++y) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<unsigned char>(values[static_cast<size_t>(y) * row.size() + i]);
        // A true result means this source row completed a thumbnail row, which is copied out
        // before the next call. No case has a thumbnail taller than its source, so one source row
        // can complete one thumbnail row at most.
        if (scale_row(scaler, row.data()))
            got.insert(got.end(), scaler.finished.begin(), scaler.finished.end());
    }
    EXPECT_EQ(
        got, reference_scale(values, c.width, c.height, c.thumb_width, c.thumb_height, c.channels));
}

// The ratios cover whole areas (halved), source pixels split between two areas (thirds, odd
// ratios) and one direction left unscaled. With 100 columns scaled to 99, the first thumbnail
// pixel takes 99 parts of column 0 and 1 part of column 1, so a small error in the weights can
// show.
INSTANTIATE_TEST_SUITE_P(cases, area_average,
                         testing::Values(scale_case{"same_size", 7, 5, 7, 5, 1},
                                         scale_case{"halved", 8, 6, 4, 3, 1},
                                         scale_case{"thirds_with_fractions", 10, 7, 3, 2, 1},
                                         scale_case{"rgb_odd_ratios", 13, 11, 5, 4, 3},
                                         scale_case{"one_pixel", 9, 9, 1, 1, 3},
                                         scale_case{"only_across", 17, 3, 4, 3, 1},
                                         scale_case{"only_down", 3, 17, 3, 4, 1},
                                         scale_case{"one_column_less", 100, 40, 99, 39, 1}),
                         case_name());

// The path comes from scratch_path, so the folder is still removed at exit when a failed ASSERT
// ends a test before its own remove_all.
fs::path fresh_folder(const std::string& name) {
    fs::path work = scratch_path("thumbnail-" + name);
    fs::remove_all(work);
    fs::create_directories(work);
    return work;
}

// An image of each layout, every pixel different enough that a wrong weight shows.
bytes_t layout_image(int depth, bool mapped, int width, int height) {
    ileaf_file f;
    f.version = depth == 24 || mapped ? 4 : 3;
    f.width = static_cast<int16_t>(width);
    f.height = static_cast<int16_t>(height);
    f.depth = static_cast<int16_t>(depth);
    if (mapped) {
        f.marker = colormap_marker_value;
        f.size_field = 256;
        // Red and green add up to 255, an odd number, so they differ in every entry and no entry
        // is a gray. Blue wraps at 256: entry 100 is (100, 155, 188).
        for (int i = 0; i < 256; ++i)
            f.colormap[static_cast<size_t>(i)] = {static_cast<unsigned char>(i),
                                                  static_cast<unsigned char>(255 - i),
                                                  static_cast<unsigned char>(i * 7)};
    }
    // The raster field is left unset here; the rows are appended to the encoded bytes below.
    bytes_t bytes = encode(f);
    size_t row_bytes =
        depth == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width);
    // Each row, or each plane of a 24-bit row, is padded to an even number of bytes: 301 gray
    // pixels take 302 bytes, while 301 bits take 38 bytes and need no padding.
    row_bytes += row_bytes & 1;
    int planes = depth == 24 ? 3 : 1;
    // A 24-bit row is stored as three planes one after the other. The pattern also fills the
    // padding, so a padding byte taken for a pixel doesn't pass as zero. The cast keeps the low 8
    // bits: x = 2, y = 3, p = 1 gives (74 + 33 + 91) ^ 6 = 192.
    for (int y = 0; y < height; ++y)
        for (int p = 0; p < planes; ++p)
            for (size_t x = 0; x < row_bytes; ++x)
                bytes.push_back(static_cast<unsigned char>(
                    (x * 37 + static_cast<size_t>(y) * 11 + static_cast<size_t>(p) * 91) ^
                    (x * y)));
    return bytes;
}

struct layout_case {
    const char* name;
    int depth;
    bool mapped;
    int color_type; // of the thumbnail: 0 gray, 2 RGB
};

class thumbnail_layouts : public testing::TestWithParam<layout_case> {};

// The program's thumbnail equals the area average of its own PNM output, pixel for pixel.
TEST_P(thumbnail_layouts, average_the_full_conversion) {
    const layout_case& c = GetParam();
    fs::path work = fresh_folder(c.name);
    // The odd width gives the byte layouts a padding byte and leaves 3 unused bits at the end of
    // each bitmap row. Neither side divides evenly into the thumbnail: the height is 203 * 64 /
    // 301 = 43.16, so 43.
    bytes_t image = layout_image(c.depth, c.mapped, 301, 203);
    std::string path = (work / "in.img").string();
    write_file(path, std::string(image.begin(), image.end()));
    run_result thumb = run_program({"-s", "64", path});
    ASSERT_EQ(thumb.status, 0) << thumb.err;
    EXPECT_EQ(thumb.err, "");
    png_image png = decode_png(thumb.out);
    ASSERT_EQ(png.problem, "");
    EXPECT_EQ(png.width, 64);
    EXPECT_EQ(png.height, 43);
    EXPECT_EQ(png.color_type, c.color_type);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.text["Thumb::Image::Width"], "301");
    EXPECT_EQ(png.text["Thumb::Image::Height"], "203");
    std::vector<int> full = pnm_pixel_values(run_program({path}).out);
    EXPECT_EQ(png.values, reference_scale(full, 301, 203, 64, 43, c.color_type == 2 ? 3 : 1));
    // Never enlarged: a box larger than the image gives its own size.
    png_image whole = decode_png(run_program({"--thumbnail=1000", path}).out);
    EXPECT_EQ(whole.width, 301);
    EXPECT_EQ(whole.values, full);
    fs::remove_all(work);
}

// Averaging black and white bits gives grays between them, hence 8-bit gray for a bitmap. With a
// colormap the colors are averaged, not the indices, since an index between two others can name an
// unrelated color.
INSTANTIATE_TEST_SUITE_P(cases, thumbnail_layouts,
                         testing::Values(layout_case{"bitmap_becomes_gray", 1, false, 0},
                                         layout_case{"gray", 8, false, 0},
                                         layout_case{"colormap_becomes_rgb", 8, true, 2},
                                         layout_case{"rgb", 24, false, 2}),
                         case_name());

// A thumbnailer's host makes the output file, holds it open and reads it through its own
// descriptor: -o in this mode writes that very file.
TEST(thumbnail_output, is_written_in_place_and_a_refusal_leaves_it_alone) {
    fs::path work = fresh_folder("in-place");
    bytes_t image = layout_image(8, false, 300, 200);
    std::string input = (work / "in.img").string(), output = (work / "thumb.png").string();
    write_file(input, std::string(image.begin(), image.end()));
    write_file(output, "");
    // Opened before the run: if the program put a new file under this name, the descriptor would
    // still refer to the old, empty one and the read below would find nothing.
    int held = open(output.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat before {};
    fstat(held, &before);

    run_result r = run_program({"-s", "32", "-o", output, input});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string seen;
    char block[4096];
    // Reads on from the number of bytes already seen, until pread returns 0 at the end of the file
    // or -1 on an error.
    for (ssize_t got;
         (got = pread(held, block, sizeof block, static_cast<off_t>(seen.size()))) > 0;)
        seen.append(block, static_cast<size_t>(got));
    EXPECT_EQ(seen, run_program({"-s", "32", input}).out) << "read through the host's descriptor";
    struct stat after {};
    stat(output.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one";
    close(held);

    image[24] = 1; // compressed: refused
    write_file(input, std::string(image.begin(), image.end()));
    // The output now holds the earlier thumbnail, so it must not be truncated before the input has
    // been accepted.
    run_result refused = run_program({"-s", "32", "-o", output, input});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(read_file(output), seen) << "a refused input leaves the file as it was";

    // Input and output are the same file here: opening it for writing in place would destroy the
    // image before it was read, so the run has to fail and leave the bytes unchanged.
    run_result itself = run_program({"-s", "32", "-o", input, input});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(read_file(input), std::string(image.begin(), image.end()));
    fs::remove_all(work);
}

// Streamed: a thumbnail of an 8000 x 8000 image takes no more memory than its PNM.
TEST(thumbnail_memory, stays_within_a_mebibyte_of_the_pnm_conversion) {
    if (!memory_is_measurable) GTEST_SKIP() << "built with AddressSanitizer";
    fs::path work = fresh_folder("memory");
    // The raster alone is 8000 * 8000 * 3 = 192,000,000 bytes, so holding even one full plane
    // would go far past the limit below.
    bytes_t image = layout_image(24, false, 8000, 8000);
    std::string path = (work / "big.img").string();
    write_file(path, std::string(image.begin(), image.end()));
    image.clear();
    // clear() alone keeps the capacity; this asks for the memory back before the program runs.
    image.shrink_to_fit();
    run_result pnm = run_program({path}, "/dev/null", "/dev/null");
    run_result thumb = run_program({"-s", "256", path}, "/dev/null", "/dev/null");
    EXPECT_EQ(thumb.status, 0);
    // Comparing two runs cancels what both need, such as the program and its libraries, and leaves
    // the extra cost of scaling and PNG writing.
    EXPECT_LE(thumb.peak_rss_kib - pnm.peak_rss_kib, 1024)
        << "PNM " << pnm.peak_rss_kib << " KiB, thumbnail " << thumb.peak_rss_kib << " KiB";
    fs::remove_all(work);
}

// The arguments of a refused command line and the part of the message that is particular to it;
// the test adds the common start and end.
struct usage_case {
    const char* name;
    std::vector<std::string> args;
    std::string problem;
};

class thumbnail_usage : public testing::TestWithParam<usage_case> {};

// The whole message is compared and standard output must be empty, so a change to the usage line
// has to be made here as well.
TEST_P(thumbnail_usage, is_status_2) {
    run_result r = run_program(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ileaf2pnm: " + GetParam().problem +
                         "; usage: ileaf2pnm [OPTION]... [ileaf img file] (try 'ileaf2pnm "
                         "--help')\n");
}

// Starts with the quote that closes the rejected value; each case opens it, as in '0': a whole
// number from 1 to 32767. The upper limit is the largest int16_t, the type the tests store widths
// and heights in.
const std::string size_range = "': a whole number from 1 to 32767";

// 0 and 32768 lie just outside the range. In "-s -5" the second word is taken as the size, not as
// another option, and "-s0" has its value attached. No case needs an input file to exist: x.img is
// never created here.
INSTANTIATE_TEST_SUITE_P(
    cases, thumbnail_usage,
    testing::Values(
        usage_case{"zero", {"-s", "0"}, "invalid thumbnail size '0" + size_range},
        usage_case{
            "too_big", {"--thumbnail", "32768"}, "invalid thumbnail size '32768" + size_range},
        usage_case{
            "not_a_number", {"--thumbnail=12px"}, "invalid thumbnail size '12px" + size_range},
        usage_case{"negative", {"-s", "-5"}, "invalid thumbnail size '-5" + size_range},
        usage_case{"grouped", {"-s0"}, "invalid thumbnail size '0" + size_range},
        usage_case{"missing", {"--thumbnail"}, "option '--thumbnail' needs an argument"},
        usage_case{"with_plain", {"--plain", "-s", "64"}, "choose one of --plain and --thumbnail"},
        usage_case{"into_a_folder",
                   {"-s", "64", "--output-dir-flat", "out", "x.img"},
                   "--thumbnail makes one image: use -o FILE or standard output"}),
    case_name());

} // namespace
