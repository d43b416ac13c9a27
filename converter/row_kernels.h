// The per-pixel loops of the row readers, in a portable and (on x86-64) an AVX2 form; the
// readers call the dispatching ones. Both forms give the same elements.
#pragma once

#include "../platform/simd.h"
#include "../portable_map/row.h"

#include <cstddef>

// samples[i] = bytes[i]
void widen_bytes(const unsigned char* bytes, gray* samples, size_t count);
// samples[3i], [3i+1], [3i+2] = red[i], green[i], blue[i]: a pixel row as samples
void interleave_planes(const unsigned char* red, const unsigned char* green,
                       const unsigned char* blue, uint32_t* samples, size_t count);
// row[i] = colormap[indices[i]]
void map_indices(const unsigned char* indices, const pixel* colormap, pixel* row, size_t count);
// row[i] = 1 (black) where bit 7 - i % 8 of bytes[i / 8] is clear, else 0 (white)
void unpack_bits(const unsigned char* bytes, bit* row, size_t count);

// The same rows straight in a raw PNM's packing, one byte a sample, without element rows:
// bytes[3i], [3i+1], [3i+2] = red[i], green[i], blue[i]
void interleave_plane_bytes(const unsigned char* red, const unsigned char* green,
                            const unsigned char* blue, unsigned char* bytes, size_t count);
// A colormap read from a file (samples of one byte) in the two shapes the loops look entries up
// in: a word an entry, and the three planes of samples apart.
struct colormap_bytes {
    alignas(64) uint32_t packed[256]; // r | g << 8 | b << 16
    alignas(64) unsigned char planes[3][256];
};
// bytes[3i..3i+2] = entry indices[i] of the map
void map_index_bytes(const unsigned char* indices, const colormap_bytes& map, unsigned char* bytes,
                     size_t count);
// A PBM row of count pixels from the file's: each byte inverted (a set bit is white in the
// file, black in PBM), the bits past count clear.
void invert_bits(const unsigned char* file_bytes, unsigned char* bytes, size_t count);

void widen_bytes_portable(const unsigned char* bytes, gray* samples, size_t count);
void interleave_planes_portable(const unsigned char* red, const unsigned char* green,
                                const unsigned char* blue, uint32_t* samples, size_t count);
void map_indices_portable(const unsigned char* indices, const pixel* colormap, pixel* row,
                          size_t count);
void unpack_bits_portable(const unsigned char* bytes, bit* row, size_t count);
void interleave_plane_bytes_portable(const unsigned char* red, const unsigned char* green,
                                     const unsigned char* blue, unsigned char* bytes, size_t count);
void map_index_bytes_portable(const unsigned char* indices, const colormap_bytes& map,
                              unsigned char* bytes, size_t count);
void invert_bits_portable(const unsigned char* file_bytes, unsigned char* bytes, size_t count);
#if PM_HAVE_AVX2_KERNELS
void interleave_plane_bytes_avx2(const unsigned char* red, const unsigned char* green,
                                 const unsigned char* blue, unsigned char* bytes, size_t count);
void map_index_bytes_avx2(const unsigned char* indices, const colormap_bytes& map,
                          unsigned char* bytes, size_t count);
void interleave_plane_bytes_avx512(const unsigned char* red, const unsigned char* green,
                                   const unsigned char* blue, unsigned char* bytes, size_t count);
void map_index_bytes_avx512(const unsigned char* indices, const colormap_bytes& map,
                            unsigned char* bytes, size_t count);
void widen_bytes_avx2(const unsigned char* bytes, gray* samples, size_t count);
void interleave_planes_avx2(const unsigned char* red, const unsigned char* green,
                            const unsigned char* blue, uint32_t* samples, size_t count);
void map_indices_avx2(const unsigned char* indices, const pixel* colormap, pixel* row,
                      size_t count);
void unpack_bits_avx2(const unsigned char* bytes, bit* row, size_t count);
void invert_bits_avx2(const unsigned char* file_bytes, unsigned char* bytes, size_t count);
void invert_bits_avx512(const unsigned char* file_bytes, unsigned char* bytes, size_t count);
#endif
