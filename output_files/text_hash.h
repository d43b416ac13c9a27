// A 64-bit hash of a text: FNV-1a over its bytes from a seed, then SplitMix64's finishing mix,
// so that texts differing in one byte land far apart. For the table of the outputs a run
// claims (seeded anew each run) and the record of sources (seed 0: the same from run to run).
#pragma once

#include <cstdint>
#include <string_view>

// FNV-1a over the bytes as byte_of gives them, finished.
template <class byte_map>
uint64_t hash_bytes(std::string_view text, uint64_t seed, byte_map byte_of) {
    uint64_t h = 0xcbf29ce484222325u ^ seed;
    for (char c : text) {
        h ^= byte_of(static_cast<unsigned char>(c));
        h *= 0x100000001b3u;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebu;
    return h ^ (h >> 31);
}

inline uint64_t hash_text(std::string_view text, uint64_t seed = 0) {
    return hash_bytes(text, seed, [](unsigned char byte) { return byte; });
}

// hash_text of the text with its ASCII letters upper-cased (pm_system_fold_case's rule where
// names are bytes), without making the folded copy.
inline uint64_t hash_ascii_folded(std::string_view text, uint64_t seed = 0) {
    return hash_bytes(text, seed, [](unsigned char byte) {
        return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
    });
}
