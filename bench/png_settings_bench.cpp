// Measures the PNG writer's settings on real images: for each image, each zlib level and
// each filter, the median time of a whole in-process conversion (Interleaf to PNG in memory)
// and the size. png_plan_for() builds on this table.
//   png_settings_bench [--runs N] IMAGE...
#include "driver.h"
#include "input.h"
#include "output.h"
#include "png_writer.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The enum's value is the index, so the names must stand in the order of png_filter's enumerators,
// counted from 0.
const char* filter_name(png_filter filter) {
    static const char* names[] = {"none", "sub", "up", "average", "paeth", "adaptive"};
    return names[static_cast<int>(filter)];
}

// Anything but rle and filtered prints as normal, so a new strategy needs its own case here.
const char* strategy_name(png_strategy strategy) {
    return strategy == png_strategy::rle        ? "rle"
           : strategy == png_strategy::filtered ? "filtered"
                                                : "normal";
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3, first = 1;
    // argc > 2 means argv[2] can be read; with --runs 5 a.img the images start at argv[3].
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
        first = 3;
    }
    conversion_options options;
    options.png = true;
    pm_quiet = true;
    std::printf("| image | level | filter | strategy | ms (median of %d) | bytes |\n"
                "|---|---|---|---|---|---|\n",
                runs);
    for (int i = first; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string bytes = text.str();
        // Three levels, six filters and three strategies give 54 rows an image, or 162 conversions
        // at the default of 3 runs.
        for (int level : {1, 6, 9})
            for (png_filter filter : {png_filter::none, png_filter::sub, png_filter::up,
                                      png_filter::average, png_filter::paeth, png_filter::adaptive})
                for (png_strategy strategy :
                     {png_strategy::normal, png_strategy::filtered, png_strategy::rle}) {
                    options.plan = png_single_plan(level, filter, strategy);
                    std::vector<double> times;
                    size_t size = 0;
                    for (int r = 0; r < runs; ++r) {
                        std::string output;
                        // Room for as many bytes as the input holds is set aside before the clock
                        // starts, so growing the string is timed only when the PNG outgrows its
                        // source.
                        output.reserve(bytes.size());
                        auto start = std::chrono::steady_clock::now();
                        try {
                            // Each run opens the bytes afresh, and in and out are both destroyed
                            // at the end of the try block, so opening and clean-up count in the
                            // time.
                            pm_input_ptr in = pm_open_memory(bytes.data(), bytes.size(), argv[i]);
                            pm_output out = pm_memory_output(&output);
                            convert_ileaf(*in, out, options);
                        } catch (const pm_exit& stop) {
                            // One refused image ends the whole bench with status 1.
                            std::fprintf(stderr, "%s: %s\n", argv[i], stop.message.c_str());
                            return 1;
                        }
                        times.push_back(std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
                        size = output.size();
                    }
                    // With 3 runs the median is times[1]; with an even count, such as 4, it is
                    // times[2], the upper of the two middle times, not their mean.
                    std::sort(times.begin(), times.end());
                    std::printf("| %s | %d | %s | %s | %.1f | %zu |\n", argv[i], level,
                                filter_name(filter), strategy_name(strategy),
                                times[times.size() / 2], size);
                    std::fflush(stdout);
                }
    }
    return 0;
}
