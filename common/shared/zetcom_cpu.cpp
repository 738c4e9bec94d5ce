// Processor feature detection for the image code's vector forms, and the
// limit that tests and benchmarks set to run a lower level.
#include "common/shared/zetcom_cpu.h"

#include <atomic>

namespace {

std::atomic<int> g_limit{ZETCOM_CPU_AVX512};

zetcom_cpu_level Detect()
{
#if ZETCOM_CPU_X86
    // The processor's bits and the operating system's saving of the wider
    // registers: the compiler's run-time check covers both.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("sse4.2"))
        return ZETCOM_CPU_SSE2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi"))
        return ZETCOM_CPU_AVX512;
    return ZETCOM_CPU_AVX2;
#else
    return ZETCOM_CPU_SCALAR;
#endif
}

}  // namespace

zetcom_cpu_level zetcom_cpu_processor_level()
{
    static const zetcom_cpu_level level = Detect();
    return level;
}

zetcom_cpu_level zetcom_cpu_vector_level()
{
    const int limit = g_limit.load(std::memory_order_relaxed);
    const int offered = zetcom_cpu_processor_level();
    return zetcom_cpu_level(limit < offered ? limit : offered);
}

void zetcom_cpu_set_limit(zetcom_cpu_level limit)
{
    g_limit.store(limit < ZETCOM_CPU_SCALAR ? ZETCOM_CPU_SCALAR : limit, std::memory_order_relaxed);
}

const char* zetcom_cpu_level_name(zetcom_cpu_level level)
{
    switch (level) {
    case ZETCOM_CPU_SCALAR: return "scalar";
    case ZETCOM_CPU_SSE2: return "sse2";
    case ZETCOM_CPU_AVX2: return "avx2";
    case ZETCOM_CPU_AVX512: return "avx512";
    }
    return "unknown";
}
