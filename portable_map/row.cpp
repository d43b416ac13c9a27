#include "row.h"

#include "report.h"

#include <limits>

pm_row pm_allocrow(int count, size_t element_size) {
    size_t elements = count > 0 ? static_cast<size_t>(count) : 0;
    if (element_size != 0 && elements > std::numeric_limits<size_t>::max() / element_size)
        pm_error("out of memory allocating a row of " + std::to_string(count) + " elements");
    // malloc(0) may answer NULL, which would look like a failure.
    size_t bytes = elements * element_size;
    void* row = std::malloc(bytes > 0 ? bytes : 1);
    if (row == nullptr)
        pm_error("out of memory allocating a row of " + std::to_string(count) + " elements");
    return pm_row(row);
}
