// Helpers shared by the image-processing tests: seeded random frames and the
// list of every format id.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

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

#ifdef ZETCOM_KERNEL
// Blocks of the test allocator not yet freed (kernel build only).
long LiveKernelBlocks();
#endif

}  // namespace zetcom_test
