#pragma once

// Not under ThreadSanitizer: it instruments the function that picks a
// version, which the loader runs before the sanitizer's runtime is set up,
// and the program crashes at start. One version there.
#if defined(__SANITIZE_THREAD__)
#define KV_DSP_ONE_VERSION 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_DSP_ONE_VERSION 1
#endif
#endif

// KV_VECTOR_CLONES in front of a function builds it twice on x86-64, for
// AVX2 and for the baseline, and picks one when the program loads. Only for
// plain loops the compiler vectorises, and without fused multiply-add, so
// both versions compute the same bits. Elsewhere it builds one version.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KV_DSP_ONE_VERSION)
#define KV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_VECTOR_CLONES
#endif

// KV_FMA_CLONES builds a function for processors with fused multiply-add
// (which brings AVX) and for the baseline, for kernels made only of in-order
// std::fma chains: the hardware instruction and the library call round
// alike, so both versions compute the same bits, and the FMA one avoids a
// call per step. The clone is chosen by the feature, not by a processor
// model, so every FMA-capable processor gets it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KV_DSP_ONE_VERSION)
#define KV_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define KV_FMA_CLONES
#endif
