#include "sha256.h"

#include "../portable_map/report.h"

// The page has no cryptography library of its own to take checksums from, and the page's
// conversions write no report.
struct sha256_context {};

void sha256_deleter::operator()(sha256_context* context) const {
    delete context;
}

sha256_ptr sha256_start() {
    pm_error("checksums are not available here");
}

void sha256_add(sha256_context&, const void*, size_t) {}

void sha256_restart(sha256_context&) {}

std::string sha256_hex(sha256_context&) {
    return "";
}
