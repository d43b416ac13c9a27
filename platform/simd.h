// The loops that touch every pixel come in two forms on x86-64: portable C++ and AVX2
// intrinsics, chosen once at run time, so one binary runs everywhere and is fast where it can
// be; the two that move a 24-bit or colormap row's bytes have a third, AVX-512 with byte
// permutes (VBMI), used where the processor has it. Every form gives the same bytes; the tests
// compare them on every input length, and the fuzz target converts every input with the
// vector forms switched off as well.
#pragma once

// Set only by tests and the fuzz target, to compare the vector forms with the portable ones.
inline bool pm_vector_forms_off = false;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>

#define PM_HAVE_AVX2_KERNELS 1
#define PM_AVX2_TARGET __attribute__((target("avx2")))
#define PM_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi")))

// What the processor has and the system saves, asked for the first time a vector form is
// chosen: two cpuid leaves and the system's register state. __builtin_cpu_supports would link
// libgcc's start-up probe, a dozen and more cpuid instructions before main, each a trip to the
// hypervisor in a virtual machine: 40 us of every start, a tiny image's included.
struct pm_cpu_features {
    bool avx2 = false;
    bool avx512 = false; // F, BW and VBMI
};
inline pm_cpu_features pm_probe_cpu() {
    pm_cpu_features has;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0 || a < 7) return has;
    __get_cpuid(1, &a, &b, &c, &d);
    constexpr unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((c & (osxsave | avx)) != (osxsave | avx)) return has;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // The system saves the SSE and AVX registers (bits 1, 2), and the AVX-512 mask and upper
    // registers (bits 5, 6, 7).
    bool ymm = (low & 0x6u) == 0x6u, zmm = ymm && (low & 0xe0u) == 0xe0u;
    __get_cpuid_count(7, 0, &a, &b, &c, &d);
    has.avx2 = ymm && (b & (1u << 5)) != 0;
    constexpr unsigned avx512f = 1u << 16, avx512bw = 1u << 30, avx512vbmi = 1u << 1;
    has.avx512 = has.avx2 && zmm && (b & (avx512f | avx512bw)) == (avx512f | avx512bw) &&
                 (c & avx512vbmi) != 0;
    return has;
}
inline const pm_cpu_features& pm_cpu() {
    static const pm_cpu_features has = pm_probe_cpu();
    return has;
}
inline bool pm_use_avx2() {
    return pm_cpu().avx2 && !pm_vector_forms_off;
}
inline bool pm_use_avx512() {
    return pm_cpu().avx512 && !pm_vector_forms_off;
}
#else
#define PM_HAVE_AVX2_KERNELS 0
inline bool pm_use_avx512() {
    return false;
}
inline bool pm_use_avx2() {
    return false;
}
#endif
