/*
 * Keeps a set of files as sorted hashes of their identities, looked up by binary search. The order
 * of calls matters: start, add the inputs, seal, and only then ask, since lookups need the sorted
 * array without duplicates that seal_run_inputs leaves. The lowest bit of a key is no part of the
 * hash but a flag that meet_run_input sets.
 */
#include "run_inputs.h"

#include <algorithm>

namespace {

uint64_t key_of(const run_inputs& inputs, const pm_file_identity& identity) {
    // SplitMix64's finishing mix over each half, seeded.
    auto mix = [](uint64_t h) {
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9u;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebu;
        return h ^ (h >> 31);
    };
    return mix(mix(identity.device ^ inputs.seed) ^ identity.file) & ~uint64_t{1};
}

// The key's place in the sorted keys, or their count when it isn't there.
size_t find_key(const std::vector<uint64_t>& keys, uint64_t key) {
    // Hashes are even, so a met key is stored as key + 1: for 40, lower_bound stops at 40 or 41,
    // and the mask makes both match.
    size_t at = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
    return at < keys.size() && (keys[at] & ~uint64_t{1}) == key ? at : keys.size();
}

} // namespace

void start_run_inputs(run_inputs& inputs, uint64_t seed, size_t expected) {
    inputs.keys.clear();
    inputs.keys.reserve(expected);
    inputs.seed = seed;
}

void add_run_input(run_inputs& inputs, const pm_file_identity& identity) {
    inputs.keys.push_back(key_of(inputs, identity));
}

void seal_run_inputs(run_inputs& inputs) {
    std::sort(inputs.keys.begin(), inputs.keys.end());
    inputs.named_twice.clear();
    // Equal keys are neighbours after the sort. One found three times is still entered once, and
    // named_twice comes out sorted, as the search in output_of_run_input needs.
    for (size_t i = 1; i < inputs.keys.size(); ++i)
        if (inputs.keys[i] == inputs.keys[i - 1] &&
            (inputs.named_twice.empty() || inputs.named_twice.back().first != inputs.keys[i]))
            inputs.named_twice.emplace_back(inputs.keys[i], "");
    inputs.keys.erase(std::unique(inputs.keys.begin(), inputs.keys.end()), inputs.keys.end());
}

bool is_run_input(const run_inputs& inputs, const pm_file_identity& identity) {
    return find_key(inputs.keys, key_of(inputs, identity)) < inputs.keys.size();
}

bool meet_run_input(run_inputs& inputs, const pm_file_identity& identity) {
    size_t at = find_key(inputs.keys, key_of(inputs, identity));
    if (at == inputs.keys.size()) return true;
    if ((inputs.keys[at] & 1) != 0) return false;
    // An even key plus 1 stays below the next even key, so the array remains sorted.
    inputs.keys[at] |= 1;
    return true;
}

const std::string& output_of_run_input(run_inputs& inputs, const pm_file_identity& identity,
                                       const std::string& output) {
    static const std::string none;
    uint64_t key = key_of(inputs, identity);
    auto it = std::lower_bound(inputs.named_twice.begin(), inputs.named_twice.end(), key,
                               [](const auto& entry, uint64_t k) { return entry.first < k; });
    if (it == inputs.named_twice.end() || it->first != key) return none;
    if (it->second.empty()) it->second = output;
    return it->second;
}
