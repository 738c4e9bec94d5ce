// The operating system's version code of the device layer, kept once read.
#include "mac/common/Classes/ZetUtils.h"

#include "platform/ui/ui_core.h"

#include <atomic>

namespace {

// Process-wide; concurrent first calls compute and store the same numbers.
std::atomic<int32_t> g_major{0}, g_minor{0}, g_micro{0};

} // namespace

int32_t ZetSystemVersion(int32_t* major, int32_t* minor, int32_t* micro)
{
    int32_t ma = g_major.load(std::memory_order_relaxed);
    int32_t mi = g_minor.load(std::memory_order_relaxed);
    int32_t mc = g_micro.load(std::memory_order_relaxed);
    if (!ma && !mi && !mc) {
        UiSystemVersion v{0, 0, 0};
        UI_GetSystemVersion(&v);  // zeros when it cannot tell
        ma = v.major;
        mi = v.minor;
        mc = v.micro;
        g_major.store(ma, std::memory_order_relaxed);
        g_minor.store(mi, std::memory_order_relaxed);
        g_micro.store(mc, std::memory_order_relaxed);
    }
    if (major) *major = ma;
    if (minor) *minor = mi;
    if (micro) *micro = mc;
    return ma <= 10 && mi < 10 ? ma * 100 + mi * 10 : ma * 10000 + mi * 100;
}

void ZetSystemVersion_Forget()
{
    g_major = 0;
    g_minor = 0;
    g_micro = 0;
}
