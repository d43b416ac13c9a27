/*
 * Implements the checksum interface of sha256.h with Windows' CNG. A context owns one hash handle,
 * and the handles are made from one provider that all contexts share. Bytes go into the handle
 * piece by piece, and finishing it gives the digest. A finished or restarted context gets a new
 * handle, so the same context can serve one file after another.
 */
#include "sha256.h"

#include "../portable_map/report.h"

#include <windows.h>

#include <bcrypt.h>

struct sha256_context {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

// The algorithm's provider, opened once: BCRYPT_SHA256_ALG_HANDLE needs Windows 10, and
// opening a provider per file costs more than hashing a small one.
BCRYPT_ALG_HANDLE provider() {
    static BCRYPT_ALG_HANDLE opened = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
            return BCRYPT_ALG_HANDLE{nullptr};
        return handle;
    }();
    return opened;
}

bool start_hash(sha256_context& context) {
    return provider() != nullptr &&
           BCryptCreateHash(provider(), &context.hash, nullptr, 0, nullptr, 0, 0) == 0;
}

} // namespace

void sha256_deleter::operator()(sha256_context* context) const {
    if (context->hash != nullptr) BCryptDestroyHash(context->hash);
    delete context;
}

sha256_ptr sha256_start() {
    sha256_ptr context(new sha256_context);
    if (!start_hash(*context)) pm_error("can't compute checksums: CNG gives no SHA-256");
    return context;
}

void sha256_add(sha256_context& context, const void* data, size_t size) {
    // BCryptHashData takes a pointer to non-const bytes though it only reads them.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        // CNG takes the length as a 32-bit ULONG, so a larger buffer goes in steps of at most 1
        // GiB: 2.5 GiB is added as 1, 1 and 0.5.
        ULONG step = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (BCryptHashData(context.hash, bytes, step, 0) != 0)
            pm_error("can't compute checksums: CNG failed");
        bytes += step;
        size -= step;
    }
}

void sha256_restart(sha256_context& context) {
    if (context.hash != nullptr) BCryptDestroyHash(context.hash);
    // Cleared first, so that a failure to make the new hash leaves no destroyed handle for the
    // deleter to destroy again.
    context.hash = nullptr;
    if (!start_hash(context)) pm_error("can't compute checksums: CNG failed");
}

std::string sha256_hex(sha256_context& context) {
    unsigned char digest[32];
    if (BCryptFinishHash(context.hash, digest, sizeof digest, 0) != 0)
        pm_error("can't compute checksums: CNG failed");
    sha256_restart(context);
    return hex_digits(digest, sizeof digest);
}
