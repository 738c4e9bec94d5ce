// Preference blobs: encoders and decoders of the device preferences, the
// QuickTime-source preferences and the QuickTime-source parameters, written
// field by field in little-endian order through the utility Buffer.
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"

#include <cstring>

#include "tobra/s_mem.h"

namespace {

// The signed variant casts to unsigned, which keeps the bit pattern: -1 goes out as four 0xFF
// bytes and BUFFER_GetI32 reads it back as -1.
bool PutU32(Buffer* b, uint32_t v) { return BUFFER_PutI32(b, v); }
bool PutI32(Buffer* b, int32_t v) { return BUFFER_PutI32(b, static_cast<uint32_t>(v)); }
bool PutU16(Buffer* b, uint16_t v) { return BUFFER_PutI16(b, v); }
bool PutU8(Buffer* b, uint8_t v) { return BUFFER_PutI8(b, v); }

// Finishes an encoding: the buffer's bytes for the caller, or NULL.
uint8_t* Finish(Buffer* b, bool ok, size_t* length) {
    // The bytes are taken out of the buffer before it is destroyed, so they outlive it and belong
    // to the caller. On failure the partial encoding goes away with the buffer, and the reported
    // length is 0 whenever the result is NULL.
    uint8_t* blob = nullptr;
    size_t n = 0;
    if (ok) blob = BUFFER_Steal(b, &n);
    BUFFER_Destroy(b);
    if (!blob) n = 0;
    if (length) *length = n;
    return blob;
}

// Sets the byte order right after the buffer is initialised and before any read, since the
// multi-byte reads in the decoders depend on it.
void InitReader(Buffer* b, const void* bytes, size_t length) {
    BUFFER_InitRead(b, bytes, length);
    b->byteOrder = TOBRA_LITTLE_ENDIAN;
}

}  // namespace

// ---- Basic items -----------------------------------------------------------------------------------

bool ZetPrefs_EncodeString(Buffer* buffer, const char* string) {
    // Strings carry no length prefix, just their bytes and a closing zero: "ab" becomes 61 62 00.
    // NULL and "" both become a single zero byte, so a decoder cannot tell them apart.
    if (string && *string) {
        size_t n = std::strlen(string);
        if (BUFFER_Put(buffer, string, n, false) != n) return false;
    }
    return PutU8(buffer, 0);
}

// Reads up to and including the zero byte, collecting the characters in the caller's StrBuf. NULL
// means that the input ended before the terminator or that an append failed; an empty string is a
// success. The result is the StrBuf's own text, so it must be used before that StrBuf is cleared,
// reused or destroyed.
const char* ZetPrefs_DecodeString(Buffer* buffer, StrBuf* string) {
    STRBUF_Clear(string);
    for (;;) {
        uint8_t c;
        if (!BUFFER_GetU8(buffer, &c)) {
            STRBUF_Clear(string);
            return nullptr;
        }
        if (c == 0) return STRBUF_GetString(string);
        if (!STRBUF_AppendChar(string, static_cast<char>(c))) {
            STRBUF_Clear(string);
            return nullptr;
        }
    }
}

bool ZetPrefs_EncodeSize(Buffer* buffer, const zet_size* size) {
    return PutI32(buffer, size->width) && PutI32(buffer, size->height);
}

// A failure on the height leaves the width already overwritten, so callers that need
// all-or-nothing results decode into a local first.
bool ZetPrefs_DecodeSize(Buffer* buffer, zet_size* size) {
    return BUFFER_GetI32(buffer, &size->width) && BUFFER_GetI32(buffer, &size->height);
}

// Writes the count, then 24 bytes per mode: two 32-bit fields around eight 16-bit ones. Two modes
// therefore take 4 + 48 = 52 bytes. A count of 0 is valid even with a NULL array and yields just
// the four count bytes.
bool ZetPrefs_EncodeVms(Buffer* buffer, const vesa_videomode* modes, int32_t count) {
    if (count < 0 || (count > 0 && !modes)) return false;
    if (!PutI32(buffer, count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        const vesa_videomode& m = modes[i];
        if (!PutU32(buffer, m.VerFrequency) || !PutU16(buffer, m.HorAddrTime) || !PutU16(buffer, m.HorFrontPorch) ||
            !PutU16(buffer, m.HorSyncTime) || !PutU16(buffer, m.HorBackPorch) || !PutU16(buffer, m.VerAddrTime) ||
            !PutU16(buffer, m.VerFrontPorch) || !PutU16(buffer, m.VerSyncTime) || !PutU16(buffer, m.VerBackPorch) ||
            !PutU32(buffer, m.Type))
            return false;
    }
    return true;
}

// The outcome has to be read from the count, because NULL is returned both for an empty list and
// for a failure: -1 means failure, 0 an empty list, and a positive value the length of the
// returned array, which the caller must release with ZetPrefs_FreeVideoModes.
vesa_videomode* ZetPrefs_DecodeVms(Buffer* buffer, int32_t* count) {
    int32_t n = 0;
    *count = -1;
    if (!BUFFER_GetI32(buffer, &n) || n < 0) return nullptr;
    if (n == 0) {
        *count = 0;
        return nullptr;
    }
    // The records must be there before anything is allocated for them: a
    // count from outside must not ask for more memory than its bytes cover.
    if (uint64_t{static_cast<uint32_t>(n)} * ZET_PREFS_VM_RECORD_SIZE > BUFFER_Size(buffer)) return nullptr;
    vesa_videomode* modes = ZetPrefs_ReallocVideoModes(nullptr, 0, n);
    if (!modes) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        vesa_videomode& m = modes[i];
        if (!BUFFER_GetU32(buffer, &m.VerFrequency) || !BUFFER_GetU16(buffer, &m.HorAddrTime) ||
            !BUFFER_GetU16(buffer, &m.HorFrontPorch) || !BUFFER_GetU16(buffer, &m.HorSyncTime) ||
            !BUFFER_GetU16(buffer, &m.HorBackPorch) || !BUFFER_GetU16(buffer, &m.VerAddrTime) ||
            !BUFFER_GetU16(buffer, &m.VerFrontPorch) || !BUFFER_GetU16(buffer, &m.VerSyncTime) ||
            !BUFFER_GetU16(buffer, &m.VerBackPorch) || !BUFFER_GetU32(buffer, &m.Type)) {
            // The count is still -1 here, so the caller sees a failure and has nothing to free.
            ZetPrefs_FreeVideoModes(modes);
            return nullptr;
        }
    }
    *count = n;
    return modes;
}

// ---- Device configuration ----------------------------------------------------------------------

bool ZetPrefs_EncodeConfig(Buffer* buffer, const ZetDeviceConfig* config) {
    // The field order is the format: ZetPrefs_DecodeConfig reads the same sequence with the same
    // widths, so a change here needs the same change there. The fixed part takes 55 bytes, and two
    // empty mode lists add 4 bytes apiece, giving 63 at least. A false result may leave part of
    // the record in the buffer; the callers then discard the whole buffer through Finish.
    if (!config) return false;
    const ioctl_setparams& g = config->gp;
    const ZetAdvancedParams& a = config->ap;
    return PutU32(buffer, g.flags) && PutI32(buffer, g.hshift) && PutU8(buffer, g.phase) && PutU8(buffer, g.gain_r) &&
           PutU8(buffer, g.gain_g) && PutU8(buffer, g.gain_b) && PutU8(buffer, g.offset_r) &&
           PutU8(buffer, g.offset_g) && PutU8(buffer, g.offset_b) && PutI32(buffer, g.vshift) &&
           PutI32(buffer, g.pllshift) && PutU32(buffer, g.grab_flags) && PutU32(buffer, g.grab_flags_mask) &&
           PutI32(buffer, a.noiseFilter) && PutI32(buffer, a.dviDetect) && PutI32(buffer, a.videoFormat) &&
           PutU32(buffer, a.tuneInterval) && PutI32(buffer, a.hsyncThreshold) && PutI32(buffer, a.vsyncThreshold) &&
           ZetPrefs_EncodeVms(buffer, config->vm.customModes, config->vm.numCustomModes) &&
           ZetPrefs_EncodeVms(buffer, config->vm.stdModes, config->vm.numStdModes);
}

// The config must already be initialised, because its old mode lists are released on success. On
// failure its advanced parameters and mode lists are untouched, but the gp fields may be partly
// overwritten.
bool ZetPrefs_DecodeConfig(Buffer* buffer, ZetDeviceConfig* config) {
    if (!config) return false;
    ioctl_setparams& g = config->gp;
    if (!BUFFER_GetU32(buffer, &g.flags) || !BUFFER_GetI32(buffer, &g.hshift) || !BUFFER_GetU8(buffer, &g.phase) ||
        !BUFFER_GetU8(buffer, &g.gain_r) || !BUFFER_GetU8(buffer, &g.gain_g) || !BUFFER_GetU8(buffer, &g.gain_b) ||
        !BUFFER_GetU8(buffer, &g.offset_r) || !BUFFER_GetU8(buffer, &g.offset_g) ||
        !BUFFER_GetU8(buffer, &g.offset_b) || !BUFFER_GetI32(buffer, &g.vshift) ||
        !BUFFER_GetI32(buffer, &g.pllshift) || !BUFFER_GetU32(buffer, &g.grab_flags) ||
        !BUFFER_GetU32(buffer, &g.grab_flags_mask))
        return false;
    // Collected in a local so that out-of-range values never reach the config.
    ZetAdvancedParams a{};
    if (!BUFFER_GetI32(buffer, &a.noiseFilter) || !BUFFER_GetI32(buffer, &a.dviDetect) ||
        !BUFFER_GetI32(buffer, &a.videoFormat) || !BUFFER_GetU32(buffer, &a.tuneInterval) ||
        !BUFFER_GetI32(buffer, &a.hsyncThreshold) || !BUFFER_GetI32(buffer, &a.vsyncThreshold))
        return false;
    // Unsigned comparisons: negative values are out of range too.
    if (static_cast<uint32_t>(a.noiseFilter) > 5 || static_cast<uint32_t>(a.dviDetect) > 2 ||
        static_cast<uint32_t>(a.videoFormat) > 1)
        return false;
    int32_t customCount = 0, stdCount = 0;
    vesa_videomode* custom = ZetPrefs_DecodeVms(buffer, &customCount);
    // The count is tested, not the pointer, since NULL is also the normal result for an empty
    // list.
    if (customCount < 0) return false;
    vesa_videomode* standard = ZetPrefs_DecodeVms(buffer, &stdCount);
    if (stdCount < 0) {
        // The first list has not been handed to the config yet, so it must be freed here.
        ZetPrefs_FreeVideoModes(custom);
        return false;
    }
    // Nothing can fail from here on. The old lists are released before their pointers are
    // overwritten, and the config takes ownership of the two new ones.
    ZetPrefs_DestroyVM(&config->vm);
    config->vm.customModes = custom;
    config->vm.numCustomModes = customCount;
    config->vm.stdModes = standard;
    config->vm.numStdModes = stdCount;
    config->ap = a;
    return true;
}

// ---- Device preferences ------------------------------------------------------------------------

uint8_t* ZetPrefs_Encode(const ZetDevicePrefs* prefs, size_t* length) {
    if (length) *length = 0;
    if (!prefs) return nullptr;
    Buffer b;
    BUFFER_Init(&b);
    int32_t count = ZetPrefs_Count(prefs);
    // The layout is tag, default configuration, entry count, then one id and configuration per
    // entry. The first failed write clears ok, which stops the loop and makes Finish return NULL.
    bool ok = PutU32(&b, ZET_PREFS_ENCODED_DEVICE) && ZetPrefs_EncodeConfig(&b, &prefs->defaultConfig) &&
              PutI32(&b, count);
    for (int32_t i = 0; ok && i < count; ++i) {
        ok = ZetPrefs_EncodeString(&b, ZetPrefs_GetIdAt(prefs, i)) &&
             ZetPrefs_EncodeConfig(&b, ZetPrefs_GetParamsAt(prefs, i));
    }
    return Finish(&b, ok, length);
}

// Counterpart of ZetPrefs_Encode, whose result must be released here.
void ZetPrefs_FreeEncoded(uint8_t* blob) { MEM_Free(blob); }

ZetDevicePrefs* ZetPrefs_Decode(const void* bytes, size_t length) {
    if (!bytes) return nullptr;
    Buffer b;
    InitReader(&b, bytes, length);
    uint32_t tag = 0;
    // A foreign tag is rejected before anything is allocated.
    if (!BUFFER_GetU32(&b, &tag) || tag != ZET_PREFS_ENCODED_DEVICE) return nullptr;
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    if (!prefs) return nullptr;
    int32_t count = 0;
    // The count is not used to size an allocation. If it is larger than the data, the loop fails
    // at the first entry that runs out of bytes.
    bool ok = ZetPrefs_DecodeConfig(&b, &prefs->defaultConfig) && BUFFER_GetI32(&b, &count);
    StrBuf id;
    STRBUF_Init(&id);
    for (int32_t i = 0; ok && i < count; ++i) {
        ZetDeviceConfig scratch;
        // ZetPrefs_DecodeConfig releases the lists the config held before, so scratch needs a
        // valid initial state for every entry.
        if (!ZetPrefs_InitDeviceConfig(&scratch)) {
            ok = false;
            break;
        }
        const char* text = ZetPrefs_DecodeString(&b, &id);
        // An empty id is passed on as NULL, undoing the encoder's merging of the two. Of the
        // results of ZetPrefs_SetParams, -2 alone counts as a failure.
        ok = text && ZetPrefs_DecodeConfig(&b, &scratch) &&
             ZetPrefs_SetParams(prefs, *text ? text : nullptr, &scratch) != -2;
        // Runs for failed entries as well, releasing the mode lists that decoding may have placed
        // in scratch.
        ZetPrefs_DestroyDeviceConfig(&scratch);
    }
    STRBUF_Destroy(&id);
    if (!ok) {
        // One bad entry discards everything decoded so far; the caller gets a complete set or
        // NULL.
        ZetPrefs_Delete(prefs);
        return nullptr;
    }
    return prefs;
}

// ---- QuickTime-source preferences --------------------------------------------------------------

bool ZetPrefsQT_EncodeParamsToBuffer(Buffer* buffer, const ZetPrefsQTParams* p) {
    // Writes no tag, so the same record can serve the parameters-only blob and the full
    // preferences blob. It takes 49 bytes with an empty path: 16 for the sizes, 28 for seven
    // integers, 1 for the terminator and 4 for the last flag.
    if (!p) return false;
    return ZetPrefs_EncodeSize(buffer, &p->defaultRes) && ZetPrefs_EncodeSize(buffer, &p->fixedRes) &&
           PutI32(buffer, p->resPolicy) && PutI32(buffer, p->scaleMode) && PutI32(buffer, p->rotationMode) &&
           PutI32(buffer, p->defaultFormat) && PutI32(buffer, p->defaultFrameRate) &&
           PutI32(buffer, p->networkTimeout) && PutI32(buffer, p->forceDefaultFormat) &&
           ZetPrefs_EncodeString(buffer, p->noSignalImagePath) && PutI32(buffer, p->scaleNoSignalImage);
}

uint8_t* ZetPrefsQT_EncodeParams(const ZetPrefsQTParams* params, size_t* length) {
    if (length) *length = 0;
    if (!params) return nullptr;
    Buffer b;
    BUFFER_Init(&b);
    bool ok = PutU32(&b, ZET_PREFS_ENCODED_QT) && ZetPrefsQT_EncodeParamsToBuffer(&b, params);
    return Finish(&b, ok, length);
}

uint8_t* ZetPrefsQT_Encode(const ZetPrefsQT* prefs, size_t* length) {
    if (length) *length = 0;
    if (!prefs) return nullptr;
    Buffer b;
    BUFFER_Init(&b);
    int32_t count = ZetPrefsQT_NetGrabCount(prefs);
    // Same tag and parameter record as ZetPrefsQT_EncodeParams, followed by the count and the
    // network entries.
    bool ok = PutU32(&b, ZET_PREFS_ENCODED_QT) && ZetPrefsQT_EncodeParamsToBuffer(&b, &prefs->params) &&
              PutI32(&b, count);
    for (int32_t i = 0; ok && i < count; ++i) {
        const ZetPrefsQTNetGrab* g = ZetPrefsQT_NetGrabAt(prefs, i);
        char name[ZET_PREFS_QT_NAME_SIZE + 1] = {};
        std::memcpy(name, g->name, ZET_PREFS_QT_NAME_SIZE);  // terminated even when the field is full
        // An entry named "cam" takes 10 bytes: 4 for the name with its terminator, 4 for the
        // address and 2 for the port.
        ok = ZetPrefs_EncodeString(&b, name) && PutU32(&b, g->address) && PutU16(&b, g->port);
    }
    return Finish(&b, ok, length);
}

void ZetPrefsQT_FreeEncoded(uint8_t* blob) { MEM_Free(blob); }

// Everything is read into locals and range-checked first, so truncated or out-of-range input
// leaves the caller's parameters unchanged.
bool ZetPrefsQT_DecodeParamsFromBuffer(Buffer* buffer, ZetPrefsQTParams* params) {
    if (!params) return false;
    zet_size defaultRes{}, fixedRes{};
    int32_t resPolicy, scaleMode, rotationMode, defaultFormat, frameRate, timeout, force, scaleImage;
    StrBuf path;
    STRBUF_Init(&path);
    bool ok = ZetPrefs_DecodeSize(buffer, &defaultRes) && ZetPrefs_DecodeSize(buffer, &fixedRes) &&
              BUFFER_GetI32(buffer, &resPolicy) && BUFFER_GetI32(buffer, &scaleMode) &&
              BUFFER_GetI32(buffer, &rotationMode) && BUFFER_GetI32(buffer, &defaultFormat) &&
              BUFFER_GetI32(buffer, &frameRate) && BUFFER_GetI32(buffer, &timeout) && BUFFER_GetI32(buffer, &force) &&
              ZetPrefs_DecodeString(buffer, &path) && BUFFER_GetI32(buffer, &scaleImage);
    // The leading ok matters: after a failed read some of these locals are still uninitialised,
    // and the short circuit keeps them from being examined. The unsigned casts make negative
    // values fail as well.
    ok = ok && static_cast<uint32_t>(resPolicy) <= 2 && static_cast<uint32_t>(scaleMode) <= 13 &&
         static_cast<uint32_t>(rotationMode) <= 3 && static_cast<uint32_t>(defaultFormat) <= 2;
    if (ok) {
        // The reset has to precede the assignments, or it would discard the decoded values.
        ZetPrefsQT_ResetParams(params);
        params->defaultRes = defaultRes;
        params->fixedRes = fixedRes;
        params->resPolicy = resPolicy;
        params->scaleMode = scaleMode;
        params->rotationMode = rotationMode;
        params->defaultFormat = defaultFormat;
        params->defaultFrameRate = frameRate;
        params->networkTimeout = timeout;
        // Any nonzero integer counts as true.
        params->forceDefaultFormat = force != 0;
        params->scaleNoSignalImage = scaleImage != 0;
        // An empty path leaves the setting as the reset left it. If storing a path fails, the
        // function returns false although the other fields have already been replaced.
        if (STRBUF_Length(&path) > 0) ok = ZetPrefsQT_SetNoSignalImagePath(params, STRBUF_GetString(&path)) != 0;
    }
    STRBUF_Destroy(&path);
    return ok;
}

bool ZetPrefsQT_DecodeParams(const void* bytes, size_t length, ZetPrefsQTParams* params) {
    if (!bytes || !params) return false;
    Buffer b;
    InitReader(&b, bytes, length);
    uint32_t tag = 0;
    // Both kinds of QuickTime blob share this tag. A full preferences blob is therefore accepted
    // here too: its leading parameters are read and the network entries after them are ignored.
    // ZetPrefsQT_Decode, in contrast, fails on a parameters-only blob because the entry count is
    // absent.
    if (!BUFFER_GetU32(&b, &tag) || tag != ZET_PREFS_ENCODED_QT) return false;
    return ZetPrefsQT_DecodeParamsFromBuffer(&b, params);
}

ZetPrefsQT* ZetPrefsQT_Decode(const void* bytes, size_t length) {
    if (!bytes) return nullptr;
    Buffer b;
    InitReader(&b, bytes, length);
    uint32_t tag = 0;
    if (!BUFFER_GetU32(&b, &tag) || tag != ZET_PREFS_ENCODED_QT) return nullptr;
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    if (!prefs) return nullptr;
    int32_t count = 0;
    bool ok = ZetPrefsQT_DecodeParamsFromBuffer(&b, &prefs->params) && BUFFER_GetI32(&b, &count);
    StrBuf name;
    STRBUF_Init(&name);
    for (int32_t i = 0; ok && i < count; ++i) {
        const char* text = ZetPrefs_DecodeString(&b, &name);
        ZetPrefsQTNetGrab* g = nullptr;
        if (text) {
            // Looking the name up first merges duplicates: if "cam" occurs twice, one entry
            // remains, with the address and port of the second.
            g = ZetPrefsQT_NetGrabGet(prefs, text);
            if (!g) g = ZetPrefsQT_NetGrabAdd(prefs, text);  // refuses names of more than 31 characters
        }
        // A missing name or a refused entry leaves g NULL and ends the loop. Address and port are
        // written straight into the entry held by prefs, which is acceptable because a failure
        // deletes prefs as a whole.
        ok = g && BUFFER_GetU32(&b, &g->address) && BUFFER_GetU16(&b, &g->port);
    }
    STRBUF_Destroy(&name);
    if (!ok) {
        ZetPrefsQT_Delete(prefs);
        return nullptr;
    }
    return prefs;
}
