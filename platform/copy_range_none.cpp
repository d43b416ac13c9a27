// Systems without splice(2) and copy_file_range(2), and the page: every byte goes through
// the usual buffers.
#include "copy_range.h"

uint64_t pm_copy_range(int, uint64_t, int, uint64_t, bool) {
    return 0;
}

bool pm_kernel_has_pipe_merge_fault(const char*) {
    return false;
}

size_t pm_enlarge_pipe(int, uint64_t) {
    return 0;
}
