#include "row_kernels.h"

#include <array>
#include <cstring>

#if PM_HAVE_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace {

#if PM_HAVE_AVX2_KERNELS
// How far ahead of the gray and 1-bit loops their input bytes are asked for. The bytes come
// from the page cache, mostly from main memory, and the hardware prefetcher starts afresh at
// every 4 KiB page, leaving these short loops waiting. Measured on 8000 x 8000 images through
// a pipe on an Intel Xeon (2.6 GHz): 512 bytes ahead 5% faster, 2048 8%, 8192 no better than
// 512; the 24-bit and mapped loops do more work a byte and gained nothing (mapped lost). On an
// AMD EPYC (family 26), input read in blocks: with and without the hint within 2%.
constexpr size_t input_ahead = 2048;
#endif

// A file byte to its eight pixels: most significant bit first, and a set bit is white (0).
constexpr std::array<std::array<bit, 8>, 256> make_bit_table() {
    std::array<std::array<bit, 8>, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned i = 0; i < 8; ++i)
            table[byte][i] = static_cast<bit>(((byte >> (7 - i)) & 1u) ^ 1u);
    return table;
}
constexpr auto bit_table = make_bit_table();

#if PM_HAVE_AVX2_KERNELS
// pshufb masks that interleave 16 red, 16 green and 16 blue bytes into 48 bytes r g b r g b...:
// output byte p comes from pixel p / 3 of plane p % 3; 0x80 selects a zero.
struct interleave_masks {
    std::array<std::array<std::array<unsigned char, 16>, 3>, 3> select{}; // [plane][block]
};
constexpr interleave_masks make_interleave_masks() {
    interleave_masks m{};
    for (int block = 0; block < 3; ++block)
        for (int k = 0; k < 16; ++k) {
            int p = 16 * block + k;
            for (int plane = 0; plane < 3; ++plane)
                m.select[static_cast<size_t>(plane)][static_cast<size_t>(block)]
                        [static_cast<size_t>(k)] =
                    p % 3 == plane ? static_cast<unsigned char>(p / 3) : 0x80;
        }
    return m;
}
constexpr interleave_masks masks = make_interleave_masks();

PM_AVX2_TARGET inline __m128i mask(int plane, int block) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(
        masks.select[static_cast<size_t>(plane)][static_cast<size_t>(block)].data()));
}

// The same masks in both lanes.
PM_AVX2_TARGET inline __m256i wide_mask(int plane, int block) {
    return _mm256_broadcastsi128_si256(mask(plane, block));
}

// The byte permutes that interleave 64 red, 64 green and 64 blue bytes into three stores of 64:
// byte q of store k is output byte p = 64 k + q, sample p % 3 of pixel p / 3. red_green picks
// from red (0-63) or green (64-127); the blue bytes are laid over where blue_lanes is set.
struct interleave_permutes {
    std::array<std::array<unsigned char, 64>, 3> red_green{}, blue{};
    std::array<uint64_t, 3> blue_lanes{};
};
constexpr interleave_permutes make_interleave_permutes() {
    interleave_permutes m{};
    for (size_t k = 0; k < 3; ++k)
        for (size_t q = 0; q < 64; ++q) {
            size_t p = 64 * k + q, pixel = p / 3;
            if (p % 3 == 2) {
                m.blue[k][q] = static_cast<unsigned char>(pixel);
                m.blue_lanes[k] |= uint64_t{1} << q;
            } else {
                m.red_green[k][q] = static_cast<unsigned char>(pixel + (p % 3 == 1 ? 64 : 0));
            }
        }
    return m;
}
constexpr interleave_permutes plane_permutes = make_interleave_permutes();

// The permutes in registers, loaded once a row.
struct interleaver {
    __m512i red_green[3], blue[3];
};
PM_AVX512_TARGET inline interleaver load_interleaver() {
    interleaver mix;
    for (size_t k = 0; k < 3; ++k) {
        mix.red_green[k] = _mm512_loadu_si512(plane_permutes.red_green[k].data());
        mix.blue[k] = _mm512_loadu_si512(plane_permutes.blue[k].data());
    }
    return mix;
}

// 64 red, 64 green and 64 blue bytes as 192 bytes r g b r g b ... at out.
PM_AVX512_TARGET inline void store_interleaved(const interleaver& mix, __m512i r, __m512i g,
                                               __m512i b, unsigned char* out) {
    for (size_t k = 0; k < 3; ++k)
        _mm512_storeu_si512(out + 64 * k, _mm512_mask_permutexvar_epi8(
                                              _mm512_permutex2var_epi8(r, mix.red_green[k], g),
                                              plane_permutes.blue_lanes[k], mix.blue[k], b));
}

// The 16 bytes of block 0, 1 or 2 of 16 pixels interleaved from their three planes' bytes.
PM_AVX2_TARGET inline __m128i interleaved(__m128i r, __m128i g, __m128i b, int block) {
    return _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(r, mask(0, block)), _mm_shuffle_epi8(g, mask(1, block))),
        _mm_shuffle_epi8(b, mask(2, block)));
}

// Eight entries of a map of packed words (r | g << 8 | b << 16) as their 24 bytes, r g b r g b
// ..., in the low 24 bytes: each lane drops the zero byte of its four words, and the
// permutation joins the lanes' 12 bytes.
PM_AVX2_TARGET inline __m256i eight_entries(const unsigned char* at, const uint32_t* packed_map) {
    const __m256i squeeze =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    __m256i words =
        _mm256_setr_epi32(static_cast<int>(packed_map[at[0]]), static_cast<int>(packed_map[at[1]]),
                          static_cast<int>(packed_map[at[2]]), static_cast<int>(packed_map[at[3]]),
                          static_cast<int>(packed_map[at[4]]), static_cast<int>(packed_map[at[5]]),
                          static_cast<int>(packed_map[at[6]]), static_cast<int>(packed_map[at[7]]));
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, squeeze), join);
}

PM_AVX2_TARGET inline void widen_eight(const unsigned char* bytes, gray* samples) {
    __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples), _mm256_cvtepu8_epi32(eight));
}
#endif

} // namespace

void widen_bytes_portable(const unsigned char* bytes, gray* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) samples[i] = bytes[i];
}

void interleave_planes_portable(const unsigned char* red, const unsigned char* green,
                                const unsigned char* blue, uint32_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        samples[3 * i] = red[i];
        samples[3 * i + 1] = green[i];
        samples[3 * i + 2] = blue[i];
    }
}

void unpack_bits_portable(const unsigned char* bytes, bit* row, size_t count) {
    size_t full = count / 8;
    for (size_t k = 0; k < full; ++k) std::memcpy(row + 8 * k, bit_table[bytes[k]].data(), 8);
    if (count % 8 != 0) std::memcpy(row + 8 * full, bit_table[bytes[full]].data(), count % 8);
}

#if PM_HAVE_AVX2_KERNELS
PM_AVX2_TARGET void widen_bytes_avx2(const unsigned char* bytes, gray* samples, size_t count) {
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __builtin_prefetch(bytes + i + input_ahead, 0, 3);
        widen_eight(bytes + i, samples + i);
        widen_eight(bytes + i + 8, samples + i + 8);
        widen_eight(bytes + i + 16, samples + i + 16);
        widen_eight(bytes + i + 24, samples + i + 24);
    }
    widen_bytes_portable(bytes + i, samples + i, count - i);
}

PM_AVX2_TARGET void interleave_planes_avx2(const unsigned char* red, const unsigned char* green,
                                           const unsigned char* blue, uint32_t* samples,
                                           size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
        uint32_t* out = samples + 3 * i;
        // A long pixel row outgrows the first-level cache; asking for its lines well ahead
        // of the stores measured 20% faster on 8000-pixel rows on an Intel Xeon, the same
        // (within 1%) on an AMD EPYC (family 26).
        __builtin_prefetch(out + 768, 1, 3);
        __builtin_prefetch(out + 768 + 16, 1, 3);
        __builtin_prefetch(out + 768 + 32, 1, 3);
        for (int block = 0; block < 3; ++block) {
            __m128i mixed = interleaved(r, g, b, block);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * block),
                                _mm256_cvtepu8_epi32(mixed));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * block + 8),
                                _mm256_cvtepu8_epi32(_mm_srli_si128(mixed, 8)));
        }
    }
    interleave_planes_portable(red + i, green + i, blue + i, samples + 3 * i, count - i);
}

PM_AVX2_TARGET void unpack_bits_avx2(const unsigned char* bytes, bit* row, size_t count) {
    // Each of four bytes is copied into eight lanes, each lane keeps its own bit, and a clear
    // bit becomes 1 (black).
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                            2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bits = _mm256_setr_epi8(
        char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1, char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1,
        char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1, char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1);
    const __m256i one = _mm256_set1_epi8(1);
    size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        __builtin_prefetch(bytes + k / 8 + input_ahead, 0, 3);
        int32_t four;
        std::memcpy(&four, bytes + k / 8, 4);
        __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(four), spread);
        __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(v, bits), _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + k), _mm256_and_si256(clear, one));
    }
    unpack_bits_portable(bytes + k / 8, row + k, count - k);
}
#endif

void widen_bytes(const unsigned char* bytes, gray* samples, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx2()) return widen_bytes_avx2(bytes, samples, count);
#endif
    widen_bytes_portable(bytes, samples, count);
}

void interleave_planes(const unsigned char* red, const unsigned char* green,
                       const unsigned char* blue, uint32_t* samples, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx2()) return interleave_planes_avx2(red, green, blue, samples, count);
#endif
    interleave_planes_portable(red, green, blue, samples, count);
}

namespace {

// Entry by entry: for short rows and the tail of the vector form, where building a map of
// one's own would cost more than it saves.
void map_one_by_one(const unsigned char* indices, const pixel* colormap, pixel* row, size_t count) {
    for (size_t i = 0; i < count; ++i) row[i] = colormap[indices[i]];
}

} // namespace

// A pixel is 12 bytes, an awkward size to copy. With the colormap widened to 16-byte entries
// each pixel is one load and one store; the store's last 4 bytes land in the next pixel, which
// is written next, so the last pixel is copied exactly.
void map_indices_portable(const unsigned char* indices, const pixel* colormap, pixel* row,
                          size_t count) {
    if (count == 0) return;
    struct alignas(16) wide_entry {
        uint32_t r, g, b, unused;
    };
    wide_entry wide[256];
    for (size_t i = 0; i < 256; ++i) wide[i] = {colormap[i].r, colormap[i].g, colormap[i].b, 0};
    auto bytes = reinterpret_cast<unsigned char*>(row);
    for (size_t i = 0; i + 1 < count; ++i)
        std::memcpy(bytes + sizeof(pixel) * i, &wide[indices[i]], sizeof(wide_entry));
    row[count - 1] = colormap[indices[count - 1]];
}

#if PM_HAVE_AVX2_KERNELS
// Samples read from a file are bytes, so an entry packs into one word, r | g << 8 | b << 16,
// and eight looked-up words expand to 24 samples with two shuffles and three widenings:
// three 32-byte stores for eight pixels instead of eight 16-byte ones. Measured on 8000-pixel
// rows on an Intel Xeon: 12% faster alone, 5-11% through a pipe. A map with a larger sample,
// which no file gives, is copied as it is.
PM_AVX2_TARGET void map_indices_avx2(const unsigned char* indices, const pixel* colormap,
                                     pixel* row, size_t count) {
    alignas(32) uint32_t packed_map[256];
    uint32_t all_bits = 0;
    for (size_t i = 0; i < 256; ++i) {
        const pixel& entry = colormap[i];
        all_bits |= entry.r | entry.g | entry.b;
        packed_map[i] = entry.r | entry.g << 8 | entry.b << 16;
    }
    if (all_bits > 255) return map_indices_portable(indices, colormap, row, count);
    uint32_t* samples = &row->r;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i bytes = eight_entries(indices + i, packed_map);
        __m128i low = _mm256_castsi256_si128(bytes);
        uint32_t* out = samples + 3 * i;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi32(low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                            _mm256_cvtepu8_epi32(_mm_srli_si128(low, 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                            _mm256_cvtepu8_epi32(_mm256_extracti128_si256(bytes, 1)));
    }
    map_one_by_one(indices + i, colormap, row + i, count - i);
}
#endif

// Either form first builds a map of its own, which only pays on rows of some length. Measured
// on an AMD EPYC (family 26), against entry by entry: the AVX2 form from about 190 pixels on
// (256: 12% faster), the portable one from about 1000.
void map_indices(const unsigned char* indices, const pixel* colormap, pixel* row, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    constexpr size_t vector_map_from = 256;
    if (pm_use_avx2())
        return count < vector_map_from ? map_one_by_one(indices, colormap, row, count)
                                       : map_indices_avx2(indices, colormap, row, count);
#endif
    constexpr size_t portable_map_from = 1024;
    if (count < portable_map_from) return map_one_by_one(indices, colormap, row, count);
    map_indices_portable(indices, colormap, row, count);
}

void unpack_bits(const unsigned char* bytes, bit* row, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx2()) return unpack_bits_avx2(bytes, row, count);
#endif
    unpack_bits_portable(bytes, row, count);
}

void interleave_plane_bytes_portable(const unsigned char* red, const unsigned char* green,
                                     const unsigned char* blue, unsigned char* bytes,
                                     size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bytes[3 * i] = red[i];
        bytes[3 * i + 1] = green[i];
        bytes[3 * i + 2] = blue[i];
    }
}

// Each entry's word copied whole, its fourth byte overwritten by the next pixel; the last
// pixel exactly.
void map_index_bytes_portable(const unsigned char* indices, const colormap_bytes& map,
                              unsigned char* bytes, size_t count) {
    if (count == 0) return;
    for (size_t i = 0; i + 1 < count; ++i)
        std::memcpy(bytes + 3 * i, &map.packed[indices[i]], sizeof(uint32_t));
    std::memcpy(bytes + 3 * (count - 1), &map.packed[indices[count - 1]], 3);
}

#if PM_HAVE_AVX2_KERNELS
PM_AVX2_TARGET void interleave_plane_bytes_avx2(const unsigned char* red,
                                                const unsigned char* green,
                                                const unsigned char* blue, unsigned char* bytes,
                                                size_t count) {
    // 32 pixels a step: each lane interleaves its 16 as the 128-bit form does, which gives
    // blocks 0 and 3, 1 and 4, 2 and 5 of the 96 bytes side by side; swapping lanes puts them
    // in order. Half the shuffles of 16 pixels at a time: 1.4-1.7 times as fast on 8000-pixel
    // rows in cache (AMD EPYC, family 26).
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(red + i));
        __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(green + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blue + i));
        __m256i mixed[3];
        for (int block = 0; block < 3; ++block)
            mixed[block] =
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, wide_mask(0, block)),
                                                _mm256_shuffle_epi8(g, wide_mask(1, block))),
                                _mm256_shuffle_epi8(b, wide_mask(2, block)));
        auto out = reinterpret_cast<__m256i*>(bytes + 3 * i);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(mixed[0], mixed[1], 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(mixed[2], mixed[0], 0x30));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(mixed[1], mixed[2], 0x31));
    }
    for (; i + 16 <= count; i += 16) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
        unsigned char* out = bytes + 3 * i;
        for (int block = 0; block < 3; ++block)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * block),
                             interleaved(r, g, b, block));
    }
    interleave_plane_bytes_portable(red + i, green + i, blue + i, bytes + 3 * i, count - i);
}

// Eight entries squeezed to 24 bytes, as map_indices_avx2 does, and stored as 32: the last
// 8 are the next pixels' place, so the loop stops where they would pass the row's end.
PM_AVX2_TARGET void map_index_bytes_avx2(const unsigned char* indices, const colormap_bytes& map,
                                         unsigned char* bytes, size_t count) {
    size_t i = 0;
    for (; i + 11 <= count; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 3 * i),
                            eight_entries(indices + i, map.packed));
    map_index_bytes_portable(indices + i, map, bytes + 3 * i, count - i);
}

// 64 pixels a step, as three 64-byte stores: output byte p of the 192 is sample p % 3 of
// pixel p / 3. A two-source byte permute picks each store's red and green bytes, and a masked
// one lays its blue bytes over. 1.5-2 times as fast as the AVX2 form on 8000-pixel rows in
// cache (AMD EPYC, family 26).
PM_AVX512_TARGET void interleave_plane_bytes_avx512(const unsigned char* red,
                                                    const unsigned char* green,
                                                    const unsigned char* blue, unsigned char* bytes,
                                                    size_t count) {
    const interleaver mix = load_interleaver();
    size_t i = 0;
    for (; i + 64 <= count; i += 64)
        store_interleaved(mix, _mm512_loadu_si512(red + i), _mm512_loadu_si512(green + i),
                          _mm512_loadu_si512(blue + i), bytes + 3 * i);
    interleave_plane_bytes_avx2(red + i, green + i, blue + i, bytes + 3 * i, count - i);
}

// Each plane of the map is 256 bytes, four registers: a two-source permute looks 64 indices
// up in either half, the index's top bit picks the half, and the three planes' samples are
// interleaved as a 24-bit row's. Five to six times as fast as the AVX2 form, whose eight scalar
// loads a step bound it (AMD EPYC, family 26).
PM_AVX512_TARGET void map_index_bytes_avx512(const unsigned char* indices,
                                             const colormap_bytes& map, unsigned char* bytes,
                                             size_t count) {
    __m512i planes[3][4];
    for (size_t p = 0; p < 3; ++p)
        for (size_t q = 0; q < 4; ++q) planes[p][q] = _mm512_load_si512(map.planes[p] + 64 * q);
    const interleaver mix = load_interleaver();
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        __m512i at = _mm512_loadu_si512(indices + i);
        __mmask64 upper = _mm512_movepi8_mask(at);
        __m512i samples[3];
        for (size_t p = 0; p < 3; ++p)
            samples[p] = _mm512_mask_blend_epi8(
                upper, _mm512_permutex2var_epi8(planes[p][0], at, planes[p][1]),
                _mm512_permutex2var_epi8(planes[p][2], at, planes[p][3]));
        store_interleaved(mix, samples[0], samples[1], samples[2], bytes + 3 * i);
    }
    map_index_bytes_avx2(indices + i, map, bytes + 3 * i, count - i);
}
#endif

void interleave_plane_bytes(const unsigned char* red, const unsigned char* green,
                            const unsigned char* blue, unsigned char* bytes, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx512()) return interleave_plane_bytes_avx512(red, green, blue, bytes, count);
    if (pm_use_avx2()) return interleave_plane_bytes_avx2(red, green, blue, bytes, count);
#endif
    interleave_plane_bytes_portable(red, green, blue, bytes, count);
}

void map_index_bytes(const unsigned char* indices, const colormap_bytes& map, unsigned char* bytes,
                     size_t count) {
#if PM_HAVE_AVX2_KERNELS
    if (pm_use_avx512()) return map_index_bytes_avx512(indices, map, bytes, count);
    if (pm_use_avx2()) return map_index_bytes_avx2(indices, map, bytes, count);
#endif
    map_index_bytes_portable(indices, map, bytes, count);
}

namespace {

// A loop the compiler makes a vector loop of (SSE2) at -O3.
inline void invert_bytes(const unsigned char* file_bytes, unsigned char* bytes, size_t count) {
    size_t whole = count / 8;
    for (size_t k = 0; k < whole; ++k) bytes[k] = static_cast<unsigned char>(~file_bytes[k]);
    if (count % 8 != 0)
        bytes[whole] = static_cast<unsigned char>(~file_bytes[whole] & (0xFF00u >> (count % 8)));
}

} // namespace

void invert_bits_portable(const unsigned char* file_bytes, unsigned char* bytes, size_t count) {
    invert_bytes(file_bytes, bytes, count);
}

#if PM_HAVE_AVX2_KERNELS
PM_AVX2_TARGET void invert_bits_avx2(const unsigned char* file_bytes, unsigned char* bytes,
                                     size_t count) {
    const __m256i ones = _mm256_set1_epi8(-1);
    size_t k = 0;
    for (; k + 32 <= count / 8; k += 32)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(bytes + k),
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(file_bytes + k)),
                             ones));
    invert_bytes(file_bytes + k, bytes + k, count - 8 * k);
}

// The row's last whole bytes go through one masked load and store: a row of 1,001 bytes is
// 16 steps, where the AVX2 form's is 31 and a tail of 9 bytes.
PM_AVX512_TARGET void invert_bits_avx512(const unsigned char* file_bytes, unsigned char* bytes,
                                         size_t count) {
    const __m512i ones = _mm512_set1_epi8(-1);
    size_t whole = count / 8, k = 0;
    for (; k + 64 <= whole; k += 64)
        _mm512_storeu_si512(bytes + k, _mm512_xor_si512(_mm512_loadu_si512(file_bytes + k), ones));
    if (k < whole) {
        __mmask64 rest = (uint64_t{1} << (whole - k)) - 1;
        _mm512_mask_storeu_epi8(
            bytes + k, rest, _mm512_xor_si512(_mm512_maskz_loadu_epi8(rest, file_bytes + k), ones));
    }
    invert_bytes(file_bytes + whole, bytes + whole, count % 8);
}
#endif

void invert_bits(const unsigned char* file_bytes, unsigned char* bytes, size_t count) {
#if PM_HAVE_AVX2_KERNELS
    // A row shorter than a vector step goes the portable way at once: a tiny image's rows
    // (64 pixels, 8 bytes) took a second call each.
    if (count / 8 >= 64 && pm_use_avx512()) return invert_bits_avx512(file_bytes, bytes, count);
    if (count / 8 >= 32 && pm_use_avx2()) return invert_bits_avx2(file_bytes, bytes, count);
#endif
    invert_bytes(file_bytes, bytes, count);
}
