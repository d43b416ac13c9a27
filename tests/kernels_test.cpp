// The per-pixel loops: each form against the plain definition, on every length around the
// vector widths, so that the vector bodies and their scalar tails are both exercised.
#include "case_name.h"
#include "raster_rows.h"
#include "raw_samples.h"
#include "row_kernels.h"

#include <array>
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

// The rows in a raw PNM's packing: the bytes the element rows narrow to, and not one past.
TEST_P(kernels, interleave_to_bytes_takes_one_byte_from_each_plane) {
    for (size_t n = 0; n <= longest; ++n) {
        auto red = random_bytes(n, 2), green = random_bytes(n, 3), blue = random_bytes(n, 4);
        std::vector<unsigned char> bytes(3 * n + 1, 0x5A);
#if PM_HAVE_AVX2_KERNELS
        if (avx2())
            interleave_plane_bytes_avx2(red.data(), green.data(), blue.data(), bytes.data(), n);
#endif
        if (!avx2())
            interleave_plane_bytes_portable(red.data(), green.data(), blue.data(), bytes.data(), n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(bytes[3 * i], red[i]) << n << " @" << i;
            ASSERT_EQ(bytes[3 * i + 1], green[i]) << n << " @" << i;
            ASSERT_EQ(bytes[3 * i + 2], blue[i]) << n << " @" << i;
        }
        ASSERT_EQ(bytes[3 * n], 0x5A) << "wrote past " << n;
    }
}

TEST_P(kernels, map_to_bytes_gives_each_index_its_entry) {
    pixel entries[256];
    for (uint32_t i = 0; i < 256; ++i) entries[i] = {i, 255 - i, (i * 7) & 255};
    colormap_bytes map;
    pack_colormap(entries, map);
    for (size_t n = 0; n <= longest; ++n) {
        auto indices = random_bytes(n, 8);
        std::vector<unsigned char> bytes(3 * n + 1, 0x5A);
#if PM_HAVE_AVX2_KERNELS
        if (avx2()) map_index_bytes_avx2(indices.data(), map, bytes.data(), n);
#endif
        if (!avx2()) map_index_bytes_portable(indices.data(), map, bytes.data(), n);
        for (size_t i = 0; i < n; ++i) {
            const pixel& entry = entries[indices[i]];
            ASSERT_EQ(bytes[3 * i], entry.r) << n << " @" << i;
            ASSERT_EQ(bytes[3 * i + 1], entry.g) << n << " @" << i;
            ASSERT_EQ(bytes[3 * i + 2], entry.b) << n << " @" << i;
        }
        ASSERT_EQ(bytes[3 * n], 0x5A) << "wrote past " << n;
    }
}

// A clear bit is black (1 in PBM); the bits past the last pixel are 0 whatever the file has.
TEST(invert_bits, gives_the_pbm_bits_with_the_padding_clear) {
    for (size_t n = 0; n <= longest; ++n) {
        auto file = random_bytes((n + 7) / 8, 5);
        std::vector<unsigned char> bytes((n + 7) / 8 + 1, 0x5A);
        invert_bits(file.data(), bytes.data(), n);
        for (size_t i = 0; i < 8 * ((n + 7) / 8); ++i) {
            bool black = (bytes[i / 8] >> (7 - i % 8)) & 1;
            bool want = i < n && !((file[i / 8] >> (7 - i % 8)) & 1);
            ASSERT_EQ(black, want) << n << " @" << i;
        }
        ASSERT_EQ(bytes[(n + 7) / 8], 0x5A) << "wrote past " << n;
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

// Short rows copy pixel by pixel, long ones through a map of their own, from a length that
// depends on the form: all give the entries, with the vector forms and without.
TEST(map_indices, gives_each_index_its_entry_at_every_length) {
    for (bool vector_forms : {true, false}) {
        pm_vector_forms_off = !vector_forms;
        for (const colormap_case& map : {byte_colormap(), wide_colormap()}) {
            for (size_t n :
                 {0u, 1u, 2u, 255u, 256u, 257u, 258u, 1000u, 1023u, 1024u, 1025u, 8001u}) {
                auto indices = random_bytes(n, 8);
                std::vector<pixel> row(n + 1, pixel{7, 7, 7});
                map_indices(indices.data(), map.entries, row.data(), n);
                expect_entries(map, indices, row, n);
            }
        }
    }
    pm_vector_forms_off = false;
}

} // namespace

#if PM_HAVE_AVX2_KERNELS
// The program's own look at the processor says what the compiler's (libgcc's, which the
// program leaves out for its start-up cost) says, on whatever machine runs the tests.
TEST(cpu_features, agree_with_the_compilers_probe) {
    pm_cpu_features has = pm_probe_cpu();
    EXPECT_EQ(has.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(has.avx512, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                              __builtin_cpu_supports("avx512vbmi"));
}
#endif

#if PM_HAVE_AVX2_KERNELS
namespace {

// Each vector form against its portable twin, with every byte value at every position of the
// input: round k gives byte i the value k + noise[i], so over the 256 rounds each position
// takes each value once, whatever the seed's noise around it. Lengths span several vector
// iterations plus their tails (which an AVX-512 form hands to the AVX2 one, and that to the
// portable one), and the input starts at several misalignments.
enum class form { portable, avx2, avx512 };

struct twin_case {
    const char* name;
    size_t step;        // elements one AVX2 iteration takes
    size_t avx512_step; // one AVX-512 iteration, 0 for a loop with no such form
    size_t (*input_bytes)(size_t n);
    size_t (*output_bytes)(size_t n);
    // Converts n elements from in to out, in the given form.
    void (*run)(const unsigned char* in, size_t n, unsigned char* out, form f);
};

const colormap_bytes& twin_colormap_bytes();

// Entries whose three samples differ from each other and from the index.
const pixel* twin_colormap() {
    static const colormap_case map = byte_colormap();
    return map.entries;
}

const twin_case twin_cases[] = {
    {"widen", 32, 0, [](size_t n) { return n; }, [](size_t n) { return 4 * n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         auto samples = reinterpret_cast<gray*>(out);
         f == form::avx2 ? widen_bytes_avx2(in, samples, n) : widen_bytes_portable(in, samples, n);
     }},
    {"interleave", 16, 0, [](size_t n) { return 3 * n; }, [](size_t n) { return 12 * n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         auto samples = reinterpret_cast<uint32_t*>(out);
         f == form::avx2 ? interleave_planes_avx2(in, in + n, in + 2 * n, samples, n)
                         : interleave_planes_portable(in, in + n, in + 2 * n, samples, n);
     }},
    {"map", 8, 0, [](size_t n) { return n; }, [](size_t n) { return 12 * n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         auto row = reinterpret_cast<pixel*>(out);
         f == form::avx2 ? map_indices_avx2(in, twin_colormap(), row, n)
                         : map_indices_portable(in, twin_colormap(), row, n);
     }},
    // The AVX2 form takes 32 pixels a step, then 16.
    {"interleave_bytes", 16, 64, [](size_t n) { return 3 * n; }, [](size_t n) { return 3 * n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         if (f == form::avx512) interleave_plane_bytes_avx512(in, in + n, in + 2 * n, out, n);
         if (f == form::avx2) interleave_plane_bytes_avx2(in, in + n, in + 2 * n, out, n);
         if (f == form::portable) interleave_plane_bytes_portable(in, in + n, in + 2 * n, out, n);
     }},
    {"map_bytes", 8, 64, [](size_t n) { return n; }, [](size_t n) { return 3 * n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         if (f == form::avx512) map_index_bytes_avx512(in, twin_colormap_bytes(), out, n);
         if (f == form::avx2) map_index_bytes_avx2(in, twin_colormap_bytes(), out, n);
         if (f == form::portable) map_index_bytes_portable(in, twin_colormap_bytes(), out, n);
     }},
    {"unpack", 32, 0, [](size_t n) { return (n + 7) / 8; }, [](size_t n) { return n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         f == form::avx2 ? unpack_bits_avx2(in, out, n) : unpack_bits_portable(in, out, n);
     }},
    // Pixels: 256 a step of 32 bytes, 512 of 64, and the last byte's padding cleared.
    {"invert", 256, 512, [](size_t n) { return (n + 7) / 8; }, [](size_t n) { return (n + 7) / 8; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         if (f == form::avx512) invert_bits_avx512(in, out, n);
         if (f == form::avx2) invert_bits_avx2(in, out, n);
         if (f == form::portable) invert_bits_portable(in, out, n);
     }},
    // Samples from bytes, and above a byte every fourth one, to be clamped.
    {"narrow", 32, 0, [](size_t n) { return n; }, [](size_t n) { return n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         std::vector<uint32_t> samples(in, in + n);
         for (size_t i = 3; i < n; i += 4) samples[i] *= 257;
         f == form::avx2 ? narrow_samples_avx2(samples.data(), out, n)
                         : narrow_samples_portable(samples.data(), out, n);
     }},
    // n output bytes from 8 n elements.
    {"pack", 4, 0, [](size_t n) { return 8 * n; }, [](size_t n) { return n; },
     [](const unsigned char* in, size_t n, unsigned char* out, form f) {
         f == form::avx2 ? pack_bits_avx2(in, out, n) : pack_bits_portable(in, out, n);
     }},
};

const colormap_bytes& twin_colormap_bytes() {
    static const colormap_bytes map = [] {
        colormap_bytes packed;
        pack_colormap(twin_colormap(), packed);
        return packed;
    }();
    return map;
}

class vector_twins : public testing::TestWithParam<twin_case> {};

// The tails of an AVX-512 step are the AVX2 form's lengths: the tails cover both its steps.
std::vector<size_t> twin_lengths(size_t step, const std::vector<size_t>& tails) {
    std::vector<size_t> lengths;
    for (size_t m = 0; m <= 3; ++m)
        for (size_t tail : tails)
            if ((m > 0 || tail > 0) && tail < step) lengths.push_back(m * step + tail);
    return lengths;
}

void expect_twins_agree(const twin_case& c, form f, const std::vector<size_t>& lengths) {
    constexpr size_t canary = 64;
    for (unsigned seed : {1u, 2u, 3u}) {
        for (size_t n : lengths) {
            std::vector<unsigned char> noise = random_bytes(c.input_bytes(n) + 3, seed);
            for (size_t misalignment : {0, 1, 3}) {
                size_t in_bytes = c.input_bytes(n), out_bytes = c.output_bytes(n) + canary;
                alignas(64) static unsigned char input[3 * 4 * 64 * 8 + 64];
                ASSERT_LE(in_bytes + misalignment, sizeof input);
                std::vector<uint32_t> vector_out(out_bytes / 4 + 2),
                    portable_out(out_bytes / 4 + 2);
                for (unsigned k = 0; k < 256; ++k) {
                    unsigned char* in = input + misalignment;
                    for (size_t i = 0; i < in_bytes; ++i)
                        in[i] = static_cast<unsigned char>(k + noise[i]);
                    std::fill(vector_out.begin(), vector_out.end(), 0x5A5A5A5A);
                    std::fill(portable_out.begin(), portable_out.end(), 0x5A5A5A5A);
                    c.run(in, n, reinterpret_cast<unsigned char*>(vector_out.data()), f);
                    c.run(in, n, reinterpret_cast<unsigned char*>(portable_out.data()),
                          form::portable);
                    ASSERT_TRUE(vector_out == portable_out)
                        << c.name << (f == form::avx512 ? " (AVX-512)" : " (AVX2)") << ": length "
                        << n << ", seed " << seed << ", round " << k << ", misaligned by "
                        << misalignment;
                }
            }
        }
    }
}

TEST_P(vector_twins, agree_in_every_lane_for_every_byte_value) {
    if (!pm_use_avx2()) GTEST_SKIP() << "no AVX2 here";
    const twin_case& c = GetParam();
    expect_twins_agree(c, form::avx2, twin_lengths(c.step, {0, 1, c.step / 2, c.step - 1}));
}

class avx512_twins : public testing::TestWithParam<twin_case> {};

TEST_P(avx512_twins, agree_in_every_lane_for_every_byte_value) {
    if (!pm_use_avx512()) GTEST_SKIP() << "no AVX-512 with byte permutes here";
    const twin_case& c = GetParam();
    // A step of 64 bytes may hold several elements a byte (pixels of a bit row): every tail is
    // then taken as whole bytes, one pixel over and one pixel short of them.
    size_t per_byte = c.avx512_step / 64;
    std::vector<size_t> tails;
    for (size_t bytes : {0, 1, 15, 16, 17, 31, 32, 33, 48, 63}) {
        tails.push_back(bytes * per_byte);
        if (per_byte > 1)
            tails.insert(tails.end(), {bytes * per_byte + 1, bytes * per_byte + per_byte - 1});
    }
    expect_twins_agree(c, form::avx512, twin_lengths(c.avx512_step, tails));
}

std::vector<twin_case> cases_with_avx512_forms() {
    std::vector<twin_case> cases;
    for (const twin_case& c : twin_cases)
        if (c.avx512_step > 0) cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(kernels, vector_twins, testing::ValuesIn(twin_cases), case_name());
INSTANTIATE_TEST_SUITE_P(kernels, avx512_twins, testing::ValuesIn(cases_with_avx512_forms()),
                         case_name());

} // namespace
#endif
