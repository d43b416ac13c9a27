#include "filters.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "../platform/simd.h"

// On x86-64 the loops also come in AVX2, chosen the first time by what the processor has:
// twice the bytes a step, and the filters run on every candidate tried. The bodies are one,
// compiled into each form.
#define ILEAF_FILTER_BODY __attribute__((always_inline)) inline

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

#if defined(__wasm_simd128__)
// WebAssembly (the page): the compiler widens the average and Paeth loops to 32-bit lanes,
// four bytes a step; their sums fit 16 bits, eight bytes a step. Each returns where the
// scalar loop takes over.
v128_t low_bytes(v128_t lanes) {
    return wasm_i8x16_shuffle(lanes, lanes, 0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
}

size_t average_lanes(const unsigned char* row, const unsigned char* above, size_t i, size_t count,
                     size_t step, unsigned char* f) {
    for (; i + 8 <= count; i += 8) {
        v128_t left = wasm_u16x8_load8x8(row + i - step), up = wasm_u16x8_load8x8(above + i);
        v128_t prediction = wasm_u16x8_shr(wasm_i16x8_add(left, up), 1);
        v128_t value = wasm_i16x8_sub(wasm_u16x8_load8x8(row + i), prediction);
        wasm_v128_store64_lane(f + i, low_bytes(value), 0);
    }
    return i;
}

size_t paeth_lanes(const unsigned char* row, const unsigned char* above, size_t i, size_t count,
                   size_t step, unsigned char* f) {
    for (; i + 8 <= count; i += 8) {
        v128_t left = wasm_u16x8_load8x8(row + i - step), up = wasm_u16x8_load8x8(above + i),
               up_left = wasm_u16x8_load8x8(above + i - step);
        v128_t to_left = wasm_i16x8_abs(wasm_i16x8_sub(up, up_left));
        v128_t to_up = wasm_i16x8_abs(wasm_i16x8_sub(left, up_left));
        v128_t to_up_left = wasm_i16x8_abs(
            wasm_i16x8_sub(wasm_i16x8_add(left, up), wasm_i16x8_add(up_left, up_left)));
        v128_t take_left =
            wasm_v128_and(wasm_i16x8_le(to_left, to_up), wasm_i16x8_le(to_left, to_up_left));
        v128_t prediction = wasm_v128_bitselect(
            left, wasm_v128_bitselect(up, up_left, wasm_i16x8_le(to_up, to_up_left)), take_left);
        v128_t value = wasm_i16x8_sub(wasm_u16x8_load8x8(row + i), prediction);
        wasm_v128_store64_lane(f + i, low_bytes(value), 0);
    }
    return i;
}
#endif

// Each filter in a loop of its own, free of branches, which the compiler vectorizes: the
// filters run on every row of every candidate tried.
ILEAF_FILTER_BODY void filter_body(unsigned type, const unsigned char* row,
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
    case 3: {
        for (size_t i = 0; i < head; ++i)
            f[i] = static_cast<unsigned char>(row[i] - (above[i] >> 1));
        size_t i = head;
#if defined(__wasm_simd128__)
        i = average_lanes(row, above, i, count, step, f);
#endif
        for (; i < count; ++i)
            f[i] = static_cast<unsigned char>(row[i] - ((row[i - step] + above[i]) >> 1));
        break;
    }
    default: { // paeth; with nothing to the left its prediction is the byte above
        for (size_t i = 0; i < head; ++i) f[i] = static_cast<unsigned char>(row[i] - above[i]);
        size_t i = head;
#if defined(__wasm_simd128__)
        i = paeth_lanes(row, above, i, count, step, f);
#endif
        for (; i < count; ++i)
            f[i] = static_cast<unsigned char>(row[i] -
                                              paeth(row[i - step], above[i], above[i - step]));
        break;
    }
    }
}

// The sum of the filtered bytes as signed values, without sign: small for rows that
// compress well.
ILEAF_FILTER_BODY uint64_t cost_body(const unsigned char* filtered, size_t count) {
    // In 32 bits, which vectorize in twice the lanes: a row is at most 3 x 32767 bytes of at
    // most 128 each. |value as signed| is value below 128, else 256 - value.
    uint32_t sum = 0;
    size_t i = 0;
#if defined(__wasm_simd128__)
    // |value as signed| is the byte's i8 abs, read unsigned (-128 gives 128).
    v128_t sums = wasm_i32x4_splat(0);
    for (; i + 16 <= count; i += 16) {
        v128_t magnitude = wasm_i8x16_abs(wasm_v128_load(filtered + i));
        sums = wasm_i32x4_add(
            sums, wasm_u32x4_extadd_pairwise_u16x8(wasm_u16x8_extadd_pairwise_u8x16(magnitude)));
    }
    sum =
        static_cast<uint32_t>(wasm_i32x4_extract_lane(sums, 0) + wasm_i32x4_extract_lane(sums, 1) +
                              wasm_i32x4_extract_lane(sums, 2) + wasm_i32x4_extract_lane(sums, 3));
#endif
    for (; i < count; ++i) {
        uint32_t value = filtered[i];
        sum += value < 128 ? value : 256 - value;
    }
    return sum;
}

void filter_portable(unsigned type, const unsigned char* row, const unsigned char* above,
                     size_t count, size_t step, unsigned char* f) {
    filter_body(type, row, above, count, step, f);
}

uint64_t cost_portable(const unsigned char* filtered, size_t count) {
    return cost_body(filtered, count);
}

#if PM_HAVE_AVX2_KERNELS
PM_AVX2_TARGET void filter_avx2(unsigned type, const unsigned char* row, const unsigned char* above,
                                size_t count, size_t step, unsigned char* f) {
    filter_body(type, row, above, count, step, f);
}

PM_AVX2_TARGET uint64_t cost_avx2(const unsigned char* filtered, size_t count) {
    return cost_body(filtered, count);
}
#endif

void filter_one(unsigned type, const unsigned char* row, const unsigned char* above, size_t count,
                size_t step, unsigned char* f) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx2()) return filter_avx2(type, row, above, count, step, f);
#endif
    filter_portable(type, row, above, count, step, f);
}

uint64_t cost(const unsigned char* filtered, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx2()) return cost_avx2(filtered, count);
#endif
    return cost_portable(filtered, count);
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
