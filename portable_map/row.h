// Row elements and row storage. One row is an array of width elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

using gray = uint32_t; // one sample, 0 to the maximum value
struct pixel {
    uint32_t r, g, b;
};
using bit = unsigned char; // 0 is white, 1 is black
inline constexpr bit pbm_white = 0;
inline constexpr bit pbm_black = 1;

inline constexpr size_t pm_row_alignment = 4096; // pm_allocrow says why

struct pm_row_free {
    void operator()(void* p) const noexcept {
        ::operator delete (p, std::align_val_t{pm_row_alignment});
    }
};
using pm_row = std::unique_ptr<void, pm_row_free>;

// Storage for count elements of element_size bytes (a negative count gets none); the end of
// the run frees it. Failure is fatal.
pm_row pm_allocrow(int count, size_t element_size);
