// Helpers shared by the image-processing tests: seeded random frames, the
// list of every format id, and the vector levels to compare with the scalar
// forms.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "common/shared/zetcom_cpu.h"
#include "common/shared/zetcom_format.h"

namespace zetcom_test {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

inline const std::vector<uint32_t>& AllIds() {
    static const std::vector<uint32_t> ids = {
        ZetFormat_RGB4,  ZetFormat_RGB8,   ZetFormat_RGB16, ZetFormat_RGB24,  ZetFormat_YUY2,   ZetFormat_YV12,
        ZetFormat_2VUY,  ZetFormat_BGR16,  ZetFormat_Y8,    ZetFormat_CRGB24, ZetFormat_CYUY2,  ZetFormat_BGR24,
        ZetFormat_CBGR24, ZetFormat_I420,  ZetFormat_ARGB32, ZetFormat_NV12,  ZetFormat_C2VUY,
    };
    return ids;
}

// Limits the vector forms for one scope (the scalar forms only by default).
struct CpuLimit {
    explicit CpuLimit(zetcom_cpu_level limit = ZETCOM_CPU_SCALAR) { zetcom_cpu_set_limit(limit); }
    ~CpuLimit() { zetcom_cpu_set_limit(ZETCOM_CPU_AVX512); }
    CpuLimit(const CpuLimit&) = delete;
    CpuLimit& operator=(const CpuLimit&) = delete;
};

// The levels above the scalar forms that this build runs on this processor
// (none in the kernel build).
inline std::vector<zetcom_cpu_level> VectorLevels() {
    std::vector<zetcom_cpu_level> levels;
    for (zetcom_cpu_level l : {ZETCOM_CPU_SSE2, ZETCOM_CPU_AVX2, ZETCOM_CPU_AVX512})
        if (l <= zetcom_cpu_processor_level()) levels.push_back(l);
    return levels;
}

// The scalar forms and every vector level of VectorLevels().
inline std::vector<zetcom_cpu_level> AllLevels() {
    std::vector<zetcom_cpu_level> levels = VectorLevels();
    levels.insert(levels.begin(), ZETCOM_CPU_SCALAR);
    return levels;
}

#ifdef ZETCOM_KERNEL
// Blocks of the test allocator not yet freed (kernel build only).
long LiveKernelBlocks();
#endif

}  // namespace zetcom_test
