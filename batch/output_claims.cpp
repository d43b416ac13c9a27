#include "output_claims.h"

#include "../output_files/text_hash.h"

#include <algorithm>

namespace {

// 0 marks a free slot.
uint64_t hash_name(const std::string& name, uint64_t seed) {
    uint64_t h = hash_text(name, seed);
    return h == 0 ? 1 : h;
}

size_t next(const std::vector<uint64_t>& slots, size_t i) {
    return i + 1 == slots.size() ? 0 : i + 1;
}

// Linear probing from the hash's home slot; the table is never full. The home is the hash's
// high half scaled to the table: a multiplication, not a division, on every look at a name
// (a table of 2^32 slots or more divides).
size_t home(const std::vector<uint64_t>& slots, uint64_t h) {
    uint64_t size = slots.size();
    return static_cast<size_t>(size >> 32 == 0 ? ((h >> 32) * size) >> 32 : h % size);
}

bool holds(const output_claims& claims, uint64_t h) {
    for (size_t i = home(claims.slots, h); claims.slots[i] != 0; i = next(claims.slots, i))
        if (claims.slots[i] == h) return true;
    return false;
}

void insert(std::vector<uint64_t>& slots, uint64_t h) {
    size_t i = home(slots, h);
    while (slots[i] != 0) i = next(slots, i);
    slots[i] = h;
}

} // namespace

void start_claims(output_claims& claims, uint64_t seed, size_t expected) {
    claims.slots.assign(std::max<size_t>(1024, expected / 3 * 4 + 4), 0);
    claims.used = 0;
    claims.seed = seed;
}

bool is_claimed(const output_claims& claims, const std::string& name) {
    return holds(claims, hash_name(name, claims.seed));
}

bool claim_output(output_claims& claims, const std::string& name) {
    uint64_t h = hash_name(name, claims.seed);
    if (holds(claims, h)) return false;
    // At most three quarters full, where linear probing still takes few steps; grown by half,
    // so that old and new table together stay small while it grows.
    if (4 * (claims.used + 1) > 3 * claims.slots.size()) {
        std::vector<uint64_t> grown(claims.slots.size() + claims.slots.size() / 2, 0);
        for (uint64_t old : claims.slots)
            if (old != 0) insert(grown, old);
        claims.slots.swap(grown);
    }
    insert(claims.slots, h);
    ++claims.used;
    return true;
}
