#include "containers.h"

#include "../portable_map/report.h"

// Built without libarchive (Windows, the page): -z is refused before any file is read, and
// nothing here is reached; a container is then a file that is no image.
bool containers_built() {
    return false;
}

bool is_container_start(const unsigned char*, size_t) {
    return false;
}

container_walk walk_container(const std::string&, const std::string&, const member_visitor&) {
    pm_error("this build reads no containers");
}
