// Saved settings of local grabbers over the device preference files: the
// configuration saved for a grabber id is written to the device when it is
// opened, and each capture-parameter or advanced-setting change is saved.
#include "mac/common/Config/src/imbrex_usb_prefs.h"

#include <atomic>
#include <cstring>

#include "grabber/imbrex_usb.h"
#include "mac/common/Config/src/ZetDevicePrefsFile.h"

namespace {

std::atomic<uint64_t> saves{0};

void Counted(int)
{
    // Failing to save never fails the device operation that caused it.
    saves.fetch_add(1, std::memory_order_relaxed);
}

void Apply(Imbrexor* g)
{
    const char* id = Imbrex_GetId(g);
    if (!id || !id[0]) return;
    ZetDeviceConfig config;
    if (!ZetPrefs_InitDeviceConfig(&config)) return;
    // A grabber without saved settings is left as it is, and asked nothing:
    // reading its configuration costs a device request for every video mode
    // it knows, and the assistant opens every grabber again at each refresh.
    const bool saved = ZetPrefs_LoadDeviceConfig(id, &config) != 0;
    ZetPrefs_DestroyDeviceConfig(&config);
    if (!saved || !ZetPrefs_InitDeviceConfig(&config)) return;
    // Saved settings replace what the device reported.
    ZetPrefs_QueryDeviceConfig(g, &config);
    if (ZetPrefs_LoadDeviceConfig(id, &config)) ZetPrefs_ApplyDeviceConfig(g, &config);
    ZetPrefs_DestroyDeviceConfig(&config);
}

void SaveParams(Imbrexor* g, const ioctl_setparams* params)
{
    const char* id = Imbrex_GetId(g);
    if (!id || !id[0] || !params) return;
    Counted(ZetPrefs_SaveDeviceGp(id, params));
}

void SaveProperty(Imbrexor* g, const zet_ioctl_property* prop)
{
    const char* id = Imbrex_GetId(g);
    if (!id || !id[0] || !prop) return;
    ZetDeviceConfig config;
    if (!ZetPrefs_InitDeviceConfig(&config)) return;
    ZetPrefs_LoadDeviceConfig(id, &config);  // defaults when none is saved
    ZetAdvancedParams& ap = config.ap;
    int32_t word;
    std::memcpy(&word, prop->value, sizeof word);  // little-endian, as on the wire
    bool known = true;
    switch (prop->id) {
    case ZetKey_TuneInterval: ap.tuneInterval = static_cast<uint32_t>(word); break;
    case ZetKey_DigitalModeDetect: ap.dviDetect = word; break;
    case ZetKey_NoiseFilter: ap.noiseFilter = word; break;
    case ZetKey_HSyncThreshold: ap.hsyncThreshold = prop->value[0]; break;
    case ZetKey_VSyncThreshold: ap.vsyncThreshold = prop->value[0]; break;
    case ZetKey_VideoFormat: ap.videoFormat = word; break;
    default: known = false; break;
    }
    if (known) Counted(ZetPrefs_SaveDeviceAp(id, &ap));
    ZetPrefs_DestroyDeviceConfig(&config);
}

void CompleteBulk(Imbrexor* g)
{
    const char* id = Imbrex_GetId(g);
    if (!id || !id[0]) return;
    ZetDeviceConfig config;
    if (!ZetPrefs_InitDeviceConfig(&config)) return;
    if (ZetPrefs_QueryDeviceConfig(g, &config)) Counted(ZetPrefs_SaveDeviceConfig(id, &config));
    ZetPrefs_DestroyDeviceConfig(&config);
}

const UsbGrabSettingsHooks kHooks = {Apply, SaveParams, SaveProperty, CompleteBulk};

}  // namespace

void UsbGrab_InstallSavedSettings()
{
    UsbGrab_SetSettingsHooks(&kHooks);
}

void UsbGrab_RemoveSavedSettings()
{
    UsbGrab_SetSettingsHooks(nullptr);
}

uint64_t UsbGrab_SavedSettingsCount()
{
    return saves.load(std::memory_order_relaxed);
}
