// Device access of the preference model: reading a grabber's configuration
// (capture parameters, the advanced settings its capabilities allow, its mode
// lists) and writing one back inside a single bulk configuration.
#include "mac/common/Config/src/ZetDevicePrefs.h"

#include "grabber/imbrex_usb.h"  // bulk configuration

#include <cstring>

namespace {

// Moves one configuration between a grabber and a ZetDeviceConfig. The helpers wrap a single value
// in a zeroed property record, so no stray bytes reach the driver. The query fills the capture
// parameters, then the advanced settings, then the mode lists, and the apply sends them in the
// same order between a bulk start and end. Both directions test the same capability bits, so an
// optional setting the grabber does not report is neither read nor written.
bool ReadU32(Imbrexor* grabber, int32_t id, uint32_t* value) {
    zet_ioctl_property p;
    std::memset(&p, 0, sizeof p);
    p.id = id;
    if (!Imbrex_GetProperty(grabber, &p)) return false;
    std::memcpy(value, p.value, sizeof *value);  // little-endian, as on the wire
    return true;
}

bool ReadU8(Imbrexor* grabber, int32_t id, uint8_t* value) {
    zet_ioctl_property p;
    std::memset(&p, 0, sizeof p);
    p.id = id;
    if (!Imbrex_GetProperty(grabber, &p)) return false;
    *value = p.value[0];
    return true;
}

void WriteU32(Imbrexor* grabber, int32_t id, uint32_t value) {
    zet_ioctl_property p;
    std::memset(&p, 0, sizeof p);
    p.id = id;
    std::memcpy(p.value, &value, sizeof value);
    Imbrex_SetProperty(grabber, &p);
}

void WriteU8(Imbrexor* grabber, int32_t id, int32_t value) {
    zet_ioctl_property p;
    std::memset(&p, 0, sizeof p);
    p.id = id;
    // Clamped before the narrowing cast: 300 goes out as 255 and -5 as 0, where the cast alone
    // would send 44 and 251.
    p.value[0] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    Imbrex_SetProperty(grabber, &p);
}

}  // namespace

// config must hold a valid or zeroed mode list on entry, because its old arrays are freed here.
int ZetPrefs_QueryDeviceConfig(Imbrexor* grabber, ZetDeviceConfig* config) {
    if (!grabber || !config) return 0;
    if (!Imbrex_GetGrabParams(grabber, &config->gp)) return 0;

    ZetAdvancedParams& ap = config->ap;
    // Defaults go in first, so a setting that is unsupported or unreadable ends with its default
    // and not with a value left from earlier use.
    ZetPrefs_InitAp(&ap);
    const uint32_t caps = Imbrex_GetCaps(grabber);
    uint32_t v = 0;
    if (ReadU32(grabber, ZetKey_TuneInterval, &v)) ap.tuneInterval = v;
    // Values outside the driver's ranges (negative ones included) keep the
    // defaults.
    if ((caps & ZET_CAPS_NOISE_FILTER) && ReadU32(grabber, ZetKey_NoiseFilter, &v) && v < 7) {
        ap.noiseFilter = static_cast<int32_t>(v);
    }
    if ((caps & (ZET_CAPS_DVI | ZET_CAPS_DVI_DETECT)) && ReadU32(grabber, ZetKey_DigitalModeDetect, &v) && v < 4) {
        ap.dviDetect = static_cast<int32_t>(v);
    }
    if ((caps & ZET_CAPS_SVIDEO) && ReadU32(grabber, ZetKey_VideoFormat, &v) && v < 3) {
        ap.videoFormat = static_cast<int32_t>(v);
    }
    if (caps & ZET_CAPS_SYNC_THRESHOLD) {
        uint8_t b = 0;
        if (ReadU8(grabber, ZetKey_HSyncThreshold, &b)) ap.hsyncThreshold = b;
        if (ReadU8(grabber, ZetKey_VSyncThreshold, &b)) ap.vsyncThreshold = b;
    }

    // Emptied before the read, so a grabber that returns no lists leaves empty ones here, not
    // those of an earlier query.
    ZetPrefs_DestroyVM(&config->vm);
    if (ImbrexVgaModes* modes = Imbrex_GetVGAModes(grabber)) {
        // The lists are duplicated because config releases its arrays with MEM_Free, while the
        // driver's block goes back through Imbrex_Free.
        ZetPrefs_CopyVM(config, modes);
        Imbrex_Free(modes);
    }
    return 1;
}

int ZetPrefs_ApplyDeviceConfig(Imbrexor* grabber, const ZetDeviceConfig* config) {
    if (!grabber || !config) return 0;
    // No path returns between this call and the matching end, so the bulk configuration is closed
    // after a failed write too.
    Imbrex_BulkConfigStart(grabber);
    int result = 0;
    if (Imbrex_SetGrabParams(grabber, &config->gp)) {
        const ZetAdvancedParams& ap = config->ap;
        const uint32_t caps = Imbrex_GetCaps(grabber);
        WriteU32(grabber, ZetKey_TuneInterval, ap.tuneInterval);
        if (caps & ZET_CAPS_NOISE_FILTER) {
            WriteU32(grabber, ZetKey_NoiseFilter, static_cast<uint32_t>(ap.noiseFilter));
        }
        if (caps & (ZET_CAPS_DVI | ZET_CAPS_DVI_DETECT)) {
            WriteU32(grabber, ZetKey_DigitalModeDetect, static_cast<uint32_t>(ap.dviDetect));
        }
        if (caps & ZET_CAPS_SVIDEO) WriteU32(grabber, ZetKey_VideoFormat, static_cast<uint32_t>(ap.videoFormat));
        if (caps & ZET_CAPS_SYNC_THRESHOLD) {
            WriteU8(grabber, ZetKey_HSyncThreshold, ap.hsyncThreshold);
            WriteU8(grabber, ZetKey_VSyncThreshold, ap.vsyncThreshold);
        }
        result = Imbrex_SetVGAModes(grabber, &config->vm) ? 1 : 0;
    }
    Imbrex_BulkConfigEnd(grabber);
    return result;
}
