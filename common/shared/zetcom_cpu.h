// Processor features for the vector forms of the image code: one detection
// that every module's choice goes through, and a limit that tests and
// benchmarks lower to run each level (and the scalar forms) on one machine.
#pragma once

// The vector forms exist in user-space builds on x86-64; the kernel build and
// other processors have the scalar forms only.
#if defined(__x86_64__) && !defined(ZETCOM_KERNEL)
#define ZETCOM_CPU_X86 1
#else
#define ZETCOM_CPU_X86 0
#endif

// Levels in ascending order; each includes the ones below it.
enum zetcom_cpu_level : int {
    ZETCOM_CPU_SCALAR = 0, // the scalar forms only
    ZETCOM_CPU_SSE2 = 1,   // SSE2 (every x86-64 processor)
    ZETCOM_CPU_AVX2 = 2,   // AVX2 with SSSE3 to SSE4.2
    ZETCOM_CPU_AVX512 = 3, // AVX-512 F, BW, VL and VBMI
};

// What the processor offers to this build (ZETCOM_CPU_SCALAR in the kernel
// build and on other processors). Detected once.
zetcom_cpu_level zetcom_cpu_processor_level();

// The level in effect: the processor's level, lowered to the limit. Every
// vector form of the image code runs only at or above its level here.
zetcom_cpu_level zetcom_cpu_vector_level();

// Sets the highest level the vector forms may use (ZETCOM_CPU_AVX512, the
// default, lets the processor decide). For tests and benchmarks that compare
// levels; a choice already made (an engine context built) keeps its level.
void zetcom_cpu_set_limit(zetcom_cpu_level limit);

// Name of a level ("scalar", "sse2", "avx2", "avx512").
const char* zetcom_cpu_level_name(zetcom_cpu_level level);
