// The raw forms' pixel data, written straight into the output blocks.
#pragma once

#include "../platform/simd.h"
#include "output.h"
#include "row.h"

// Samples of at most 255, one byte each (a pixel row is 3 x width samples).
void pnm_write_byte_samples(pm_output& out, const uint32_t* samples, size_t count);
// Elements 0 (white) and 1 (black), eight to a byte, the first in the top bit, pad bits 0.
void pnm_write_packed_bits(pm_output& out, const bit* row, size_t count);

// The kernels, in the form this processor runs fastest: samples to bytes, and whole bytes of
// eight elements each.
void narrow_samples(const uint32_t* samples, unsigned char* bytes, size_t count);
void pack_bits(const bit* elements, unsigned char* bytes, size_t count);

// The kernels, both forms, for the tests. narrow: a sample above 255 becomes 255. pack:
// count whole bytes from 8 x count elements, of which only the lowest bit counts.
void narrow_samples_portable(const uint32_t* samples, unsigned char* bytes, size_t count);
void pack_bits_portable(const bit* elements, unsigned char* bytes, size_t count);
#if PM_HAVE_AVX2_KERNELS
void narrow_samples_avx2(const uint32_t* samples, unsigned char* bytes, size_t count);
void pack_bits_avx2(const bit* elements, unsigned char* bytes, size_t count);
#endif
