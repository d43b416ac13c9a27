// The per-pixel loops: each form against the plain definition, on every length around the
// vector widths, so that the vector bodies and their scalar tails are both exercised.
#include "raw_samples.h"
#include "row_kernels.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(count);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(generator());
    return bytes;
}

constexpr size_t longest = 200;

struct kernel_forms {
    const char* name;
    bool vector_form;
};

class kernels : public testing::TestWithParam<kernel_forms> {
  protected:
    void SetUp() override {
        if (GetParam().vector_form && !pm_use_avx2()) GTEST_SKIP() << "no AVX2 here";
    }
    bool avx2() const { return GetParam().vector_form; }
};

TEST_P(kernels, widen_copies_each_byte) {
    for (size_t n = 0; n <= longest; ++n) {
        auto bytes = random_bytes(n, 1);
        std::vector<gray> samples(n + 1, 7777);
#if PM_HAVE_AVX2_KERNELS
        if (avx2()) widen_bytes_avx2(bytes.data(), samples.data(), n);
#endif
        if (!avx2()) widen_bytes_portable(bytes.data(), samples.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(samples[i], bytes[i]) << n << " @" << i;
        ASSERT_EQ(samples[n], 7777u) << "wrote past " << n;
    }
}

TEST_P(kernels, interleave_takes_one_sample_from_each_plane) {
    for (size_t n = 0; n <= longest; ++n) {
        auto red = random_bytes(n, 2), green = random_bytes(n, 3), blue = random_bytes(n, 4);
        std::vector<uint32_t> samples(3 * n + 1, 7777);
#if PM_HAVE_AVX2_KERNELS
        if (avx2())
            interleave_planes_avx2(red.data(), green.data(), blue.data(), samples.data(), n);
#endif
        if (!avx2())
            interleave_planes_portable(red.data(), green.data(), blue.data(), samples.data(), n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(samples[3 * i], red[i]) << n << " @" << i;
            ASSERT_EQ(samples[3 * i + 1], green[i]) << n << " @" << i;
            ASSERT_EQ(samples[3 * i + 2], blue[i]) << n << " @" << i;
        }
        ASSERT_EQ(samples[3 * n], 7777u) << "wrote past " << n;
    }
}

TEST_P(kernels, unpack_gives_one_element_per_bit_clear_bits_black) {
    for (size_t n = 0; n <= longest; ++n) {
        auto bytes = random_bytes((n + 7) / 8, 5);
        std::vector<bit> row(n + 1, 9);
#if PM_HAVE_AVX2_KERNELS
        if (avx2()) unpack_bits_avx2(bytes.data(), row.data(), n);
#endif
        if (!avx2()) unpack_bits_portable(bytes.data(), row.data(), n);
        for (size_t i = 0; i < n; ++i) {
            bool set = (bytes[i / 8] >> (7 - i % 8)) & 1;
            ASSERT_EQ(row[i], set ? pbm_white : pbm_black) << n << " @" << i;
        }
        ASSERT_EQ(row[n], 9) << "wrote past " << n;
    }
}

TEST_P(kernels, narrow_keeps_samples_up_to_255_and_clamps_above) {
    for (size_t n = 0; n <= longest; ++n) {
        auto source = random_bytes(n, 6);
        std::vector<uint32_t> samples(source.begin(), source.end());
        if (n > 3) samples[n / 2] = 256, samples[1] = 0xFFFFFFFF; // out of contract: clamped
        std::vector<unsigned char> bytes(n + 1, 0x5A);
#if PM_HAVE_AVX2_KERNELS
        if (avx2()) narrow_samples_avx2(samples.data(), bytes.data(), n);
#endif
        if (!avx2()) narrow_samples_portable(samples.data(), bytes.data(), n);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(bytes[i], std::min<uint32_t>(samples[i], 255)) << n << " @" << i;
        ASSERT_EQ(bytes[n], 0x5A) << "wrote past " << n;
    }
}

TEST_P(kernels, pack_puts_the_first_element_in_the_top_bit) {
    for (size_t n = 0; n <= longest / 8; ++n) {
        auto noise = random_bytes(8 * n, 7);
        std::vector<bit> elements(8 * n);
        // Only the lowest bit of an element counts.
        for (size_t i = 0; i < elements.size(); ++i)
            elements[i] = static_cast<bit>(noise[i] & 0x81);
        std::vector<unsigned char> bytes(n + 1, 0x5A);
#if PM_HAVE_AVX2_KERNELS
        if (avx2()) pack_bits_avx2(elements.data(), bytes.data(), n);
#endif
        if (!avx2()) pack_bits_portable(elements.data(), bytes.data(), n);
        for (size_t k = 0; k < n; ++k) {
            unsigned want = 0;
            for (size_t i = 0; i < 8; ++i) want |= (elements[8 * k + i] & 1u) << (7 - i);
            ASSERT_EQ(bytes[k], want) << n << " @" << k;
        }
        ASSERT_EQ(bytes[n], 0x5A) << "wrote past " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(forms, kernels,
                         testing::Values(kernel_forms{"portable", false},
                                         kernel_forms{"avx2", true}),
                         [](const testing::TestParamInfo<kernel_forms>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace

namespace {

// A map as read from a file (every sample a byte, the planes different), and one with larger
// samples, which the vector form leaves to the portable one.
struct colormap_case {
    const char* name;
    pixel entries[256];
};
colormap_case byte_colormap() {
    colormap_case c{"bytes", {}};
    for (uint32_t i = 0; i < 256; ++i) c.entries[i] = {i, 255 - i, (i * 7) & 255};
    return c;
}
// One sample above a byte, deep in the map, is enough to send the whole map to the portable
// form.
colormap_case wide_colormap() {
    colormap_case c = byte_colormap();
    c.name = "wide";
    c.entries[200].b = 70000;
    return c;
}

void expect_entries(const colormap_case& map, const std::vector<unsigned char>& indices,
                    const std::vector<pixel>& row, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const pixel& want = map.entries[indices[i]];
        ASSERT_TRUE(row[i].r == want.r && row[i].g == want.g && row[i].b == want.b)
            << map.name << " " << n << " @" << i;
    }
    ASSERT_TRUE(row[n].r == 7 && row[n].g == 7 && row[n].b == 7) << map.name << " wrote past " << n;
}

TEST_P(kernels, map_gives_each_index_its_entry) {
    for (const colormap_case& map : {byte_colormap(), wide_colormap()}) {
        for (size_t n = 0; n <= longest; ++n) {
            auto indices = random_bytes(n, 8);
            std::vector<pixel> row(n + 1, pixel{7, 7, 7});
#if PM_HAVE_AVX2_KERNELS
            if (avx2()) map_indices_avx2(indices.data(), map.entries, row.data(), n);
#endif
            if (!avx2()) map_indices_portable(indices.data(), map.entries, row.data(), n);
            expect_entries(map, indices, row, n);
        }
    }
}

// Short rows copy pixel by pixel, long ones through a map of their own: all give the entries.
TEST(map_indices, gives_each_index_its_entry_at_every_length) {
    for (const colormap_case& map : {byte_colormap(), wide_colormap()}) {
        for (size_t n : {0u, 1u, 2u, 255u, 256u, 257u, 258u, 1000u, 8001u}) {
            auto indices = random_bytes(n, 8);
            std::vector<pixel> row(n + 1, pixel{7, 7, 7});
            map_indices(indices.data(), map.entries, row.data(), n);
            expect_entries(map, indices, row, n);
        }
    }
}

} // namespace
