// Every PNG row filter, undone by the plain reverse: the row comes back. Run natively (where
// the filters may be AVX2 clones) and in WebAssembly under node (where average and Paeth have
// vector loops of their own). Rows of every length from 1 to 70 bytes, for pixels of 1 to 6
// bytes, from bytes that make the predictor's ties and wrap-arounds common. A program of its
// own, without GoogleTest, so that the page's toolchain builds it too. Prints each failure
// and ends with status 1 on any.
#include "../png/filters.h"

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    const unsigned char values[] = {0, 1, 2, 3, 127, 128, 129, 254, 255};
    unsigned state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return values[(state >> 16) % sizeof values];
    };
    int failures = 0, rows = 0;
    for (size_t step = 1; step <= 6; ++step)
        for (size_t count = 1; count <= 70; ++count)
            for (int trial = 0; trial < 40; ++trial) {
                std::vector<unsigned char> row(count), above(count), out(count + 1);
                for (size_t i = 0; i < count; ++i) {
                    row[i] = next();
                    above[i] = next();
                }
                for (int f = 0; f <= 5; ++f) {
                    png_filter_row(static_cast<png_filter>(f), row.data(), above.data(), count,
                                   step, out.data());
                    std::vector<unsigned char> back(out.begin() + 1, out.end());
                    bool ok = png_unfilter_row(out[0], back.data(), above.data(), count, step) &&
                              (f == 5 || out[0] == f) && back == row;
                    ++rows;
                    if (!ok && ++failures <= 20)
                        std::printf("FAIL filter %d (chose %d), %zu bytes, step %zu, trial %d\n", f,
                                    out[0], count, step, trial);
                }
            }
    std::printf("%d of %d filtered rows came back%s\n", rows - failures, rows,
                failures == 0 ? "" : ": FAILED");
    return failures == 0 ? 0 : 1;
}
