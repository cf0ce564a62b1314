#pragma once

// KV_VECTOR_CLONES in front of a function builds it twice on x86-64, for
// AVX2 and for the baseline, and picks one when the program loads. Only for
// plain loops the compiler vectorises, and without fused multiply-add, so
// both versions compute the same bits. Elsewhere it builds one version.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_VECTOR_CLONES
#endif
