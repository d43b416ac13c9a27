/*
 * Feeds the bytes an input or output reports to its observer into a running XXH3 hash, and writes
 * the result as text. A tap must be restarted, as tap_content does, before bytes are added or its
 * text is taken, since restarting is what allocates the state.
 */
#include "content_hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

struct content_hash_state {
    XXH3_state_t state;
};

// Defined here because the state's type is complete only in this file.
void content_hash_free::operator()(content_hash_state* state) const {
    delete state;
}

void restart_content_tap(content_tap& tap) {
    if (!tap.state) tap.state.reset(new content_hash_state);
    XXH3_128bits_reset(&tap.state->state);
    tap.bytes = 0;
}

void content_tap_add(void* user, const unsigned char* bytes, size_t size) {
    auto& tap = *static_cast<content_tap*>(user);
    XXH3_128bits_update(&tap.state->state, bytes, size);
    tap.bytes += size;
}

void tap_content(pm_input& in, content_tap& tap) {
    restart_content_tap(tap);
    in.observer = content_tap_add;
    // The input keeps a bare pointer, so the tap must stay alive and in place while bytes can
    // still pass.
    in.observer_user = &tap;
}

void tap_content(pm_output& out, content_tap& tap) {
    restart_content_tap(tap);
    out.observer = content_tap_add;
    out.observer_user = &tap;
}

std::string content_tap_text(const content_tap& tap) {
    // The canonical form has a fixed byte order, so the text is the same on every machine.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&tap.state->state));
    static const char hex[] = "0123456789abcdef";
    std::string text = content_hash_prefix;
    size_t start = text.size();
    text.resize(start + 2 * sizeof canonical.digest);
    for (size_t i = 0; i < sizeof canonical.digest; ++i) {
        text[start + 2 * i] = hex[canonical.digest[i] >> 4];
        text[start + 2 * i + 1] = hex[canonical.digest[i] & 15];
    }
    return text;
}
