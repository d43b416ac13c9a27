#include "row.h"

#include "report.h"

#include <limits>
#include <new>

pm_row pm_allocrow(int count, size_t element_size) {
    size_t elements = count > 0 ? static_cast<size_t>(count) : 0;
    if (element_size != 0 && elements > std::numeric_limits<size_t>::max() / element_size)
        pm_error("out of memory allocating a row of " + std::to_string(count) + " elements");
    // A row of its own pages: where the heap happened to put it (a 48-byte change to another
    // object moved it) the conversion took 11% longer, the same instructions waiting on
    // memory (8000-pixel gray rows, Intel Xeon). Page-aligned, it is as fast wherever the heap
    // stands. At least one byte: an empty row must not look like a failure.
    size_t bytes = elements * element_size;
    void* row =
        ::operator new (bytes > 0 ? bytes : 1, std::align_val_t{pm_row_alignment}, std::nothrow);
    if (row == nullptr)
        pm_error("out of memory allocating a row of " + std::to_string(count) + " elements");
    return pm_row(row);
}
