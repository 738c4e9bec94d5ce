// Processor feature level of the image code: the limit lowers the level in
// effect and never raises it above what the processor offers; the kernel
// build has the scalar forms only.
#include <gtest/gtest.h>

#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_cpu.h"

namespace {

TEST(CpuLevel, LimitLowersTheLevelInEffectAndNeverRaisesIt)
{
    const zetcom_cpu_level offered = zetcom_cpu_processor_level();
    EXPECT_EQ(zetcom_cpu_vector_level(), offered);
    for (zetcom_cpu_level limit : {ZETCOM_CPU_SCALAR, ZETCOM_CPU_SSE2, ZETCOM_CPU_AVX2, ZETCOM_CPU_AVX512}) {
        zetcom_test::CpuLimit scoped(limit);
        EXPECT_EQ(zetcom_cpu_vector_level(), limit < offered ? limit : offered) << zetcom_cpu_level_name(limit);
    }
    EXPECT_EQ(zetcom_cpu_vector_level(), offered);
}

TEST(CpuLevel, ProcessorLevelMatchesTheBuild)
{
#if ZETCOM_CPU_X86
    // Every x86-64 processor has SSE2; AVX2 as the compiler's check finds it.
    EXPECT_GE(zetcom_cpu_processor_level(), ZETCOM_CPU_SSE2);
    __builtin_cpu_init();
    EXPECT_EQ(zetcom_cpu_processor_level() >= ZETCOM_CPU_AVX2, __builtin_cpu_supports("avx2") != 0);
#else
    EXPECT_EQ(zetcom_cpu_processor_level(), ZETCOM_CPU_SCALAR);
    EXPECT_EQ(zetcom_test::VectorLevels().size(), 0u);
#endif
}

}  // namespace
