#include "filters.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// On Linux with GCC the loops also come in AVX2, chosen when the program starts by what the
// processor has: twice the bytes a step, and the filters run on every candidate tried.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define ILEAF_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ILEAF_VECTOR_CLONES
#endif

namespace {

// PNG's Paeth predictor: of left, up and up_left, the one nearest left + up - up_left (the
// distances written out, so that the filter loop below vectorizes with it).
inline int paeth(int left, int up, int up_left) {
    int to_left = std::abs(up - up_left), to_up = std::abs(left - up_left),
        to_up_left = std::abs(left + up - 2 * up_left);
    return to_left <= to_up && to_left <= to_up_left ? left : to_up <= to_up_left ? up : up_left;
}

// The prediction of byte i of a row from the bytes already known.
unsigned char predict(unsigned type, const unsigned char* row, const unsigned char* above, size_t i,
                      size_t step) {
    unsigned char left = i >= step ? row[i - step] : 0;
    switch (type) {
    case 1:
        return left;
    case 2:
        return above[i];
    case 3:
        return static_cast<unsigned char>((left + above[i]) >> 1);
    case 4:
        return static_cast<unsigned char>(paeth(left, above[i], i >= step ? above[i - step] : 0));
    default:
        return 0;
    }
}

// Each filter in a loop of its own, free of branches, which the compiler vectorizes: the
// filters run on every row of every candidate tried.
ILEAF_VECTOR_CLONES void filter_one(unsigned type, const unsigned char* row,
                                    const unsigned char* above, size_t count, size_t step,
                                    unsigned char* f) {
    size_t head = std::min(step, count); // bytes with no pixel to their left
    switch (type) {
    case 0:
        std::memcpy(f, row, count);
        break;
    case 1:
        std::memcpy(f, row, head);
        for (size_t i = head; i < count; ++i)
            f[i] = static_cast<unsigned char>(row[i] - row[i - step]);
        break;
    case 2:
        for (size_t i = 0; i < count; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i]);
        break;
    case 3:
        for (size_t i = 0; i < head; ++i)
            f[i] = static_cast<unsigned char>(row[i] - (above[i] >> 1));
        for (size_t i = head; i < count; ++i)
            f[i] = static_cast<unsigned char>(row[i] - ((row[i - step] + above[i]) >> 1));
        break;
    default: // paeth; with nothing to the left its prediction is the byte above
        for (size_t i = 0; i < head; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i]);
        for (size_t i = head; i < count; ++i)
            f[i] = static_cast<unsigned char>(row[i] -
                                              paeth(row[i - step], above[i], above[i - step]));
        break;
    }
}

// The sum of the filtered bytes as signed values, without sign: small for rows that
// compress well.
ILEAF_VECTOR_CLONES uint64_t cost(const unsigned char* filtered, size_t count) {
    // In 32 bits, which vectorize in twice the lanes: a row is at most 3 x 32767 bytes of at
    // most 128 each. |value as signed| is value below 128, else 256 - value.
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = filtered[i];
        sum += value < 128 ? value : 256 - value;
    }
    return sum;
}

} // namespace

void png_filter_row(png_filter filter, const unsigned char* row, const unsigned char* above,
                    size_t count, size_t step, unsigned char* out) {
    if (filter != png_filter::adaptive) {
        out[0] = static_cast<unsigned char>(filter);
        filter_one(static_cast<unsigned>(filter), row, above, count, step, out + 1);
        return;
    }
    // Each candidate is tried in out; the best so far is kept in out only when it is the
    // last, so the one copy made is of the winner.
    uint64_t best_cost = UINT64_MAX;
    unsigned best = 0;
    for (unsigned type = 0; type <= 4; ++type) {
        filter_one(type, row, above, count, step, out + 1);
        uint64_t c = cost(out + 1, count);
        if (c < best_cost) {
            best_cost = c;
            best = type;
        }
    }
    out[0] = static_cast<unsigned char>(best);
    if (best != 4) filter_one(best, row, above, count, step, out + 1);
}

bool png_unfilter_row(unsigned type, unsigned char* row, const unsigned char* above, size_t count,
                      size_t step) {
    if (type > 4) return false;
    for (size_t i = 0; i < count; ++i)
        row[i] = static_cast<unsigned char>(row[i] + predict(type, row, above, i, step));
    return true;
}
