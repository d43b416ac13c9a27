// The outputs claimed so far in a run, so that two inputs that would give the same output
// are caught and the later one refused instead of overwriting the earlier one's.
//
// Only a 64-bit hash of each output name is kept: 8 bytes an input in a table at most three
// quarters full, so 30,000 inputs take 308 KiB. Two different names with the same hash would refuse
// an input wrongly; with n inputs that happens with a chance of about n * n / 2^65, one in
// forty thousand million for a million inputs. The hash is seeded anew for every run, so
// that no set of names made on purpose can collide every time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct output_claims {
    std::vector<uint64_t> slots; // 0: free
    size_t used = 0;
    uint64_t seed = 0;
};

// Room from the start for expected claims (known from a first walk), so that the table
// never grows: growing keeps the old and the new table at once.
void start_claims(output_claims& claims, uint64_t seed, size_t expected = 0);

// Whether a name was claimed.
bool is_claimed(const output_claims& claims, const std::string& name);

// Claims an output name; false when it was claimed before.
bool claim_output(output_claims& claims, const std::string& name);
