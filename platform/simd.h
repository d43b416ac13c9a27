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
#define PM_HAVE_AVX2_KERNELS 1
#define PM_AVX2_TARGET __attribute__((target("avx2")))
inline bool pm_use_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available && !pm_vector_forms_off;
}
#define PM_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi")))
// The compiler's check includes the system's: the processor's flag alone does not say the
// kernel saves the 512-bit registers.
inline bool pm_use_avx512() {
    static const bool available = __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available && !pm_vector_forms_off;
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
