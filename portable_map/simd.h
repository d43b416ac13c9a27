// The loops that touch every pixel come in several forms on x86-64: portable C++, AVX2 and,
// for the plain widening and narrowing of samples, AVX-512, chosen once at run time, so one
// binary runs everywhere and is fast where it can be. All forms give the same bytes; the
// tests compare them on every input length.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PM_HAVE_AVX2_KERNELS 1
#define PM_AVX2_TARGET __attribute__((target("avx2")))
#define PM_AVX512_TARGET __attribute__((target("avx512f")))
inline bool pm_use_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
inline bool pm_use_avx512() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}
#else
#define PM_HAVE_AVX2_KERNELS 0
inline bool pm_use_avx2() {
    return false;
}
inline bool pm_use_avx512() {
    return false;
}
#endif
