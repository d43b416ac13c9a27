// The fast checksum that a folder's record keeps of an input and of its output when the run
// makes no report (a report's SHA-256 is kept where there is one): XXH3's 128-bit form, from
// the xxHash library, taken as the bytes pass.
#pragma once

#include "../portable_map/input.h"
#include "../portable_map/output.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct content_hash_state;
struct content_hash_free {
    void operator()(content_hash_state* state) const;
};

struct content_tap {
    std::unique_ptr<content_hash_state, content_hash_free> state;
    uint64_t bytes = 0;
};

// Back to no bytes seen (made on first use).
void restart_content_tap(content_tap& tap);
// An observer of the bytes that pass (pm_input's and pm_output's): user is the content_tap.
void content_tap_add(void* user, const unsigned char* bytes, size_t size);
// Starts the tap afresh on every byte that an input reads or an output writes from now on.
void tap_content(pm_input& in, content_tap& tap);
void tap_content(pm_output& out, content_tap& tap);
// The checksum so far, as a record writes it: "xxh128:" and 32 hexadecimal digits.
std::string content_tap_text(const content_tap& tap);

// The prefixes of a checksum's text in the record, by its kind.
inline constexpr const char* content_hash_prefix = "xxh128:";
inline constexpr const char* sha256_prefix = "sha256:";
