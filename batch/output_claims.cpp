#include "output_claims.h"

namespace {

// FNV-1a over the name, then a finishing mix of the seeded value (from SplitMix64), so
// that names differing in one byte land far apart in the table.
uint64_t hash_name(const std::string& name, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325u ^ seed;
    for (char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebu;
    h ^= h >> 31;
    return h == 0 ? 1 : h;
}

void insert(std::vector<uint64_t>& slots, uint64_t h) {
    size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) {
            slots[i] = h;
            return;
        }
    }
}

} // namespace

void start_claims(output_claims& claims, uint64_t seed) {
    claims.slots.assign(1024, 0);
    claims.used = 0;
    claims.seed = seed;
}

bool claim_output(output_claims& claims, const std::string& name) {
    uint64_t h = hash_name(name, claims.seed);
    size_t mask = claims.slots.size() - 1;
    for (size_t i = h & mask; claims.slots[i] != 0; i = (i + 1) & mask)
        if (claims.slots[i] == h) return false;
    if (2 * (claims.used + 1) > claims.slots.size()) {
        std::vector<uint64_t> grown(2 * claims.slots.size(), 0);
        for (uint64_t old : claims.slots)
            if (old != 0) insert(grown, old);
        claims.slots.swap(grown);
    }
    insert(claims.slots, h);
    ++claims.used;
    return true;
}
