// SHA-256 checksums from the platform's own cryptography library, which uses the processor's
// SHA instructions where it has them: libcrypto (OpenSSL) on Linux, CNG on Windows. The page
// has none: there, starting a checksum is fatal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct sha256_context;
struct sha256_deleter {
    void operator()(sha256_context* context) const;
};
using sha256_ptr = std::unique_ptr<sha256_context, sha256_deleter>;

// A new checksum over no bytes yet; fatal when the library can't give one.
sha256_ptr sha256_start();
void sha256_add(sha256_context& context, const void* data, size_t size);
// Forgets the bytes added so far.
void sha256_restart(sha256_context& context);
// The checksum of the bytes added, as 64 lower-case hexadecimal digits; the context then
// starts over.
std::string sha256_hex(sha256_context& context);

// Bytes as lower-case hexadecimal digits, two a byte.
inline std::string hex_digits(const unsigned char* bytes, size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}
