#include "sha256.h"

#include "../portable_map/report.h"

#include <dlfcn.h>
#include <openssl/evp.h>

// libcrypto is loaded when the first checksum is asked for, not with the program: loading and
// relocating it costs every run time at start-up, a run without --report included (and
// measurably more resident memory in a run over many files).
namespace {

struct libcrypto {
    decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) digest_init = nullptr;
    decltype(&EVP_DigestUpdate) digest_update = nullptr;
    decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
};

template <class function> bool find(void* library, const char* name, function* at) {
    *at = reinterpret_cast<function>(dlsym(library, name));
    return *at != nullptr;
}

const libcrypto* loaded() {
    static const libcrypto* functions = [] () -> const libcrypto* {
        void* library = dlopen(ILEAF2PNM_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
        static libcrypto found;
        if (library == nullptr || !find(library, "EVP_MD_CTX_new", &found.md_ctx_new) ||
            !find(library, "EVP_MD_CTX_free", &found.md_ctx_free) ||
            !find(library, "EVP_sha256", &found.sha256) ||
            !find(library, "EVP_DigestInit_ex", &found.digest_init) ||
            !find(library, "EVP_DigestUpdate", &found.digest_update) ||
            !find(library, "EVP_DigestFinal_ex", &found.digest_final))
            return nullptr;
        return &found;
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
    if (context->digest == nullptr ||
        library->digest_init(context->digest, library->sha256(), nullptr) != 1)
        pm_error("can't compute checksums: libcrypto gives no SHA-256");
    return context;
}

void sha256_add(sha256_context& context, const void* data, size_t size) {
    if (size > 0 && context.library->digest_update(context.digest, data, size) != 1)
        pm_error("can't compute checksums: libcrypto failed");
}

std::string sha256_hex(sha256_context& context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const libcrypto& library = *context.library;
    if (library.digest_final(context.digest, digest, &length) != 1 ||
        library.digest_init(context.digest, library.sha256(), nullptr) != 1)
        pm_error("can't compute checksums: libcrypto failed");
    return hex_digits(digest, length);
}
