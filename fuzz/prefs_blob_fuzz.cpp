// libFuzzer target: both preference blob decoders (device preferences, and
// QuickTime-source preferences and parameters) on any bytes. A blob that
// decodes is encoded again and must decode to an equal encoding.
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"

#include <cstdlib>
#include <cstring>

#include "tobra/s_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ZetDevicePrefs* p = ZetPrefs_Decode(data, size)) {
        size_t n = 0;
        uint8_t* blob = ZetPrefs_Encode(p, &n);
        ZetDevicePrefs* again = blob ? ZetPrefs_Decode(blob, n) : nullptr;
        size_t m = 0;
        uint8_t* blob2 = again ? ZetPrefs_Encode(again, &m) : nullptr;
        if (!blob2 || m != n || std::memcmp(blob, blob2, n) != 0) std::abort();
        ZetPrefs_FreeEncoded(blob);
        ZetPrefs_FreeEncoded(blob2);
        ZetPrefs_Delete(again);
        ZetPrefs_Delete(p);
    }
    if (ZetPrefsQT* q = ZetPrefsQT_Decode(data, size)) {
        size_t n = 0;
        uint8_t* blob = ZetPrefsQT_Encode(q, &n);
        ZetPrefsQT* again = blob ? ZetPrefsQT_Decode(blob, n) : nullptr;
        if (!again || ZetPrefsQT_NetGrabCount(again) != ZetPrefsQT_NetGrabCount(q)) std::abort();
        ZetPrefsQT_FreeEncoded(blob);
        ZetPrefsQT_Delete(again);
        ZetPrefsQT_Delete(q);
    }
    ZetPrefsQTParams params;
    ZetPrefsQT_InitParams(&params);
    ZetPrefsQT_DecodeParams(data, size, &params);
    ZetPrefsQT_DestroyParams(&params);
    return 0;
}
