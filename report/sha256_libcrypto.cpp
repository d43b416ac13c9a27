#include "sha256.h"

#include "../portable_map/report.h"

#include <openssl/evp.h>

struct sha256_context {
    EVP_MD_CTX* digest;
};

void sha256_deleter::operator()(sha256_context* context) const {
    EVP_MD_CTX_free(context->digest);
    delete context;
}

sha256_ptr sha256_start() {
    sha256_ptr context(new sha256_context{EVP_MD_CTX_new()});
    if (context->digest == nullptr ||
        EVP_DigestInit_ex(context->digest, EVP_sha256(), nullptr) != 1)
        pm_error("can't compute checksums: libcrypto gives no SHA-256");
    return context;
}

void sha256_add(sha256_context& context, const void* data, size_t size) {
    if (size > 0 && EVP_DigestUpdate(context.digest, data, size) != 1)
        pm_error("can't compute checksums: libcrypto failed");
}

std::string sha256_hex(sha256_context& context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.digest, digest, &length) != 1 ||
        EVP_DigestInit_ex(context.digest, EVP_sha256(), nullptr) != 1)
        pm_error("can't compute checksums: libcrypto failed");
    return hex_digits(digest, length);
}
