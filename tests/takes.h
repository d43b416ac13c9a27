// Checks of pm_take on any input: takes of given sizes come back whole and in order, and a take
// past the end is padded and counted.
#pragma once

#include "ileaf_builder.h"
#include "input.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

// Bytes that tell their offsets apart.
inline bytes_t numbered_bytes(size_t count) {
    bytes_t bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

// From byte `at` of the file on, takes of the given sizes, then one up to 6 bytes before the
// end, then one of 10 bytes: each comes back whole and in order, and the last one is padded
// with 0xFF and counted.
inline void expect_takes_whole_then_a_padded_tail(pm_input& in, const bytes_t& file,
                                                  const std::vector<size_t>& counts,
                                                  size_t at = 0) {
    std::vector<size_t> takes = counts;
    size_t before_tail = file.size() - 6 - at;
    for (size_t count : counts) before_tail -= count;
    takes.push_back(before_tail);
    for (size_t count : takes) {
        const unsigned char* got = pm_take(in, count);
        ASSERT_TRUE(std::equal(got, got + count, file.begin() + static_cast<long>(at)))
            << "take of " << count << " at " << at;
        at += count;
    }
    const unsigned char* tail = pm_take(in, 10);
    bytes_t want(10, 0xFF);
    std::copy(file.end() - 6, file.end(), want.begin());
    EXPECT_EQ(bytes_t(tail, tail + 10), want);
    EXPECT_EQ(in.delivered, file.size());
    EXPECT_EQ(in.missing, 4u);
}
