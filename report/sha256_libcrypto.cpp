#include "sha256.h"

#include "../platform/loaded_library.h"
#include "../portable_map/report.h"

#include <openssl/evp.h>

// libcrypto is loaded when the first checksum is asked for, not with the program: loading and
// relocating it costs every run time at start-up, a run without --report included (and
// measurably more resident memory in a run over many files).
namespace {

struct libcrypto {
    decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
    decltype(&EVP_DigestUpdate) digest_update = nullptr;
    decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
    decltype(&EVP_MD_fetch) md_fetch = nullptr;
    decltype(&EVP_DigestInit_ex2) digest_init2 = nullptr;
    // Fetched once: a digest named at every start is looked up anew each time, which costs
    // more than the checksum of a small file.
    EVP_MD* sha256_md = nullptr;
};

const libcrypto* loaded() {
    static const libcrypto* functions = []() -> const libcrypto* {
        void* library = pm_load_library(ILEAF2PNM_LIBCRYPTO);
        static libcrypto found;
        if (library == nullptr || !pm_find_function(library, "EVP_MD_CTX_new", &found.md_ctx_new) ||
            !pm_find_function(library, "EVP_MD_CTX_free", &found.md_ctx_free) ||
            !pm_find_function(library, "EVP_DigestUpdate", &found.digest_update) ||
            !pm_find_function(library, "EVP_DigestFinal_ex", &found.digest_final) ||
            !pm_find_function(library, "EVP_MD_fetch", &found.md_fetch) ||
            !pm_find_function(library, "EVP_DigestInit_ex2", &found.digest_init2))
            return nullptr;
        found.sha256_md = found.md_fetch(nullptr, "SHA256", nullptr);
        return found.sha256_md != nullptr ? &found : nullptr;
    }();
    if (functions == nullptr)
        pm_error("can't compute checksums: " ILEAF2PNM_LIBCRYPTO
                 " (OpenSSL's libcrypto) can't be loaded; on Debian: apt install libssl3");
    return functions;
}

} // namespace

struct sha256_context {
    const libcrypto* library;
    EVP_MD_CTX* digest;
};

void sha256_deleter::operator()(sha256_context* context) const {
    if (context->digest != nullptr) context->library->md_ctx_free(context->digest);
    delete context;
}

sha256_ptr sha256_start() {
    const libcrypto* library = loaded();
    sha256_ptr context(new sha256_context{library, library->md_ctx_new()});
    if (context->digest == nullptr) pm_error("can't compute checksums: libcrypto gives no SHA-256");
    sha256_restart(*context);
    return context;
}

void sha256_restart(sha256_context& context) {
    if (context.library->digest_init2(context.digest, context.library->sha256_md, nullptr) != 1)
        pm_error("can't compute checksums: libcrypto gives no SHA-256");
}

void sha256_add(sha256_context& context, const void* data, size_t size) {
    if (size > 0 && context.library->digest_update(context.digest, data, size) != 1)
        pm_error("can't compute checksums: libcrypto failed");
}

std::string sha256_hex(sha256_context& context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const libcrypto& library = *context.library;
    if (library.digest_final(context.digest, digest, &length) != 1)
        pm_error("can't compute checksums: libcrypto failed");
    sha256_restart(context);
    return hex_digits(digest, length);
}
