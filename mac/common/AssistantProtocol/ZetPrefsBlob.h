// Preference blobs: the little-endian codec in which the assistant and its
// clients exchange the device preferences (tag 1), the QuickTime-source
// preferences with their remembered network grabbers (tag 3) and the
// QuickTime-source parameters alone (tag 3). No padding, no length prefix:
// the blob's length is that of the memory it travels in. Decoders check
// every read and every range and leave no half-built object behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "tobra/s_buf.h"
#include "tobra/s_strbuf.h"

inline constexpr uint32_t ZET_PREFS_ENCODED_DEVICE = 1;
inline constexpr uint32_t ZET_PREFS_ENCODED_QT = 3;

// Bytes of one encoded mode record and of a configuration without its lists.
inline constexpr size_t ZET_PREFS_VM_RECORD_SIZE = 24;
inline constexpr size_t ZET_PREFS_CONFIG_FIXED_SIZE = 55;

// ---- Device preferences ------------------------------------------------------------------------
// The blob (MEM_Alloc, freed with ZetPrefs_FreeEncoded) and its length;
// NULL with length 0 for no collection or when memory runs out.
uint8_t* ZetPrefs_Encode(const ZetDevicePrefs* prefs, size_t* length);
void ZetPrefs_FreeEncoded(uint8_t* blob);
// A new collection, or NULL for a wrong tag, a short blob, a value out of
// range or no memory.
ZetDevicePrefs* ZetPrefs_Decode(const void* bytes, size_t length);

bool ZetPrefs_EncodeConfig(Buffer* buffer, const ZetDeviceConfig* config);
// Reads the capture parameters into the target, then the advanced ones and
// both mode lists; on success the target's lists are replaced. On failure
// the target may hold the capture parameters already read.
bool ZetPrefs_DecodeConfig(Buffer* buffer, ZetDeviceConfig* config);
bool ZetPrefs_EncodeVms(Buffer* buffer, const vesa_videomode* modes, int32_t count);
// A new mode array (NULL for count 0), or NULL with count -1 when the count
// is negative, more records than the bytes left could hold, or a record
// cannot be read.
vesa_videomode* ZetPrefs_DecodeVms(Buffer* buffer, int32_t* count);
bool ZetPrefs_EncodeString(Buffer* buffer, const char* string);  // NULL writes one zero byte
// The text up to its zero byte (empty for an empty one), kept in `string`;
// NULL when no zero byte comes (the string is then cleared).
const char* ZetPrefs_DecodeString(Buffer* buffer, StrBuf* string);
bool ZetPrefs_EncodeSize(Buffer* buffer, const zet_size* size);
bool ZetPrefs_DecodeSize(Buffer* buffer, zet_size* size);

// ---- QuickTime-source preferences --------------------------------------------------------------
uint8_t* ZetPrefsQT_Encode(const ZetPrefsQT* prefs, size_t* length);
uint8_t* ZetPrefsQT_EncodeParams(const ZetPrefsQTParams* params, size_t* length);
bool ZetPrefsQT_EncodeParamsToBuffer(Buffer* buffer, const ZetPrefsQTParams* params);
void ZetPrefsQT_FreeEncoded(uint8_t* blob);
// A new object with the parameters and the remembered grabbers, or NULL.
ZetPrefsQT* ZetPrefsQT_Decode(const void* bytes, size_t length);
// Tag, then the parameters into `params` (reset first, old path freed);
// false, with `params` untouched, for a wrong tag, a short blob or a value
// out of range.
bool ZetPrefsQT_DecodeParams(const void* bytes, size_t length, ZetPrefsQTParams* params);
bool ZetPrefsQT_DecodeParamsFromBuffer(Buffer* buffer, ZetPrefsQTParams* params);
