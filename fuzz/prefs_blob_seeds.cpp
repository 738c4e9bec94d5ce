// Writes the seed corpus of the preference-blob fuzz target: device
// preference collections of none to two devices, QuickTime-source
// preferences with none to two remembered grabbers, and parameter blobs, as
// the assistant's clients encode them. Usage: fuzz_prefs_blob_seeds DIRECTORY
#include <cstdio>
#include <string>

#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"
#include "tobra/s_lib.h"

namespace {

// Null data stands for a failed create or encode: no file is made then, and size is not looked at.
// The file is closed even after a short write, and the close result counts too, because buffered
// bytes may reach the disk only then.
bool Put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = data ? std::fopen(path.c_str(), "wb") : nullptr;
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    TOBRA_Init();
    const std::string dir = argv[1];
    bool ok = true;
    // Each round writes three files, so a full run leaves nine. Round 0 gives the empty
    // collections.
    for (int count = 0; count < 3; count++) {
        ZetDevicePrefs* devices = ZetPrefs_Create();
        for (int d = 0; devices && d < count; d++) ZetPrefs_AddDeviceConfig(devices, ("SN-" + std::to_string(d)).c_str());
        size_t n = 0;
        uint8_t* blob = devices ? ZetPrefs_Encode(devices, &n) : nullptr;
        // Put stands before ok so that it still runs after an earlier failure; one failure makes
        // the exit status 1 but the other seeds are written.
        ok = Put(dir + "/devices-" + std::to_string(count), blob, n) && ok;
        ZetPrefs_FreeEncoded(blob);
        ZetPrefs_Delete(devices);

        ZetPrefsQT* qt = ZetPrefsQT_Create();
        ZetPrefsQTParams* p = qt ? ZetPrefsQT_Params(qt) : nullptr;
        if (p) {
            // Scale modes 1, 2 and 3 over the rounds; the image path stays unset in round 0.
            p->scaleMode = 1 + count;
            if (count) ZetPrefsQT_SetNoSignalImagePath(p, "/usr/share/halcyx/nosignal.png");
        }
        for (int g = 0; qt && g < count; g++)
            if (ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAdd(qt, ("grabber" + std::to_string(g)).c_str())) {
                e->address = 0x7F000001u + uint32_t(g);
                e->port = uint16_t(5557 + g);
            }
        // When this gives null, n keeps the size of the devices blob, which does no harm since Put
        // returns first.
        blob = qt ? ZetPrefsQT_Encode(qt, &n) : nullptr;
        ok = Put(dir + "/quicktime-" + std::to_string(count), blob, n) && ok;
        ZetPrefsQT_FreeEncoded(blob);
        // p was obtained from qt and is not released here, so its encoding has to come before qt
        // is deleted.
        blob = p ? ZetPrefsQT_EncodeParams(p, &n) : nullptr;
        ok = Put(dir + "/params-" + std::to_string(count), blob, n) && ok;
        ZetPrefsQT_FreeEncoded(blob);
        ZetPrefsQT_Delete(qt);
    }
    TOBRA_Shutdown();
    return ok ? 0 : 1;
}
