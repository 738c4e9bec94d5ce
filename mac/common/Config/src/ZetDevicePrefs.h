// Device preference model: the configuration of one grabber (capture
// parameters, advanced settings, custom and standard video modes), the
// collection that keeps one configuration per grabber id plus a default one,
// the mode-array helpers, the check that keeps a standard-mode list in step
// with the built-in table, and reading and writing a grabber's configuration.
#pragma once

#include "grabber/imbrex.h"
#include "records/zet_ioctl.h"
#include "records/ZetVesaModes.h"
#include "tobra/s_hash.h"
#include "tobra/s_vector.h"

// Advanced settings of a grabber (24 bytes). The meanings of the first three
// values are the driver's; they are stored and forwarded as they are.
struct _ZetAdvancedParams {
    int32_t noiseFilter;     // 0-6
    int32_t dviDetect;       // digital mode detection, 0-3
    int32_t videoFormat;     // 0-2
    uint32_t tuneInterval;   // ms between automatic adjustments
    int32_t hsyncThreshold;  // 0-255
    int32_t vsyncThreshold;  // 0-255
};
typedef struct _ZetAdvancedParams ZetAdvancedParams;
static_assert(sizeof(ZetAdvancedParams) == 24, "ZetAdvancedParams");
static_assert(offsetof(ZetAdvancedParams, noiseFilter) == 0, "ZetAdvancedParams.noiseFilter");
static_assert(offsetof(ZetAdvancedParams, dviDetect) == 4, "ZetAdvancedParams.dviDetect");
static_assert(offsetof(ZetAdvancedParams, videoFormat) == 8, "ZetAdvancedParams.videoFormat");
static_assert(offsetof(ZetAdvancedParams, tuneInterval) == 12, "ZetAdvancedParams.tuneInterval");
static_assert(offsetof(ZetAdvancedParams, hsyncThreshold) == 16, "ZetAdvancedParams.hsyncThreshold");
static_assert(offsetof(ZetAdvancedParams, vsyncThreshold) == 20, "ZetAdvancedParams.vsyncThreshold");

inline constexpr uint32_t ZET_DEFAULT_TUNE_INTERVAL = 120000;
inline constexpr int32_t ZET_DEFAULT_SYNC_THRESHOLD = 128;

// The configuration of one device. It owns both mode arrays (MEM_Alloc
// blocks); copying always duplicates them.
struct _ZetDeviceConfig {
    ioctl_setparams gp;
    ZetAdvancedParams ap;
    ImbrexVgaModes vm;
};
typedef struct _ZetDeviceConfig ZetDeviceConfig;

// The collection: a default configuration, the device ids in insertion order
// (strings owned by the map) and the map from id to configuration, which owns
// ids and configurations and frees them with ZetPrefs_HashFree.
struct _ZetDevicePrefs {
    ZetDeviceConfig defaultConfig;
    Vector ids;
    HashTable configs;
};
typedef struct _ZetDevicePrefs ZetDevicePrefs;

// ---------------------------------------------------------------------------
// Configurations on caller storage.

// Defaults: capture parameters all zero (automatic), the advanced defaults,
// no custom modes, the 128 built-in standard modes with their Type bits.
// 0 when the standard list cannot be allocated (the record is then zeroed
// and safe to destroy).
int ZetPrefs_InitDeviceConfig(ZetDeviceConfig* config);
void ZetPrefs_DestroyDeviceConfig(ZetDeviceConfig* config);  // frees the mode arrays
void ZetPrefs_InitAp(ZetAdvancedParams* ap);

// Copies gp and ap and replaces dst's mode lists by copies of src's. 0, with
// dst unchanged, when either is NULL or a copy cannot be allocated. dst and
// src may be the same record.
int ZetPrefs_CopyDeviceConfig(ZetDeviceConfig* dst, const ZetDeviceConfig* src);
// Replaces config's mode lists by copies of modes' lists. 0, with config
// unchanged, on a NULL argument, a negative count, a missing list behind a
// positive count, or no memory.
int ZetPrefs_CopyVM(ZetDeviceConfig* config, const ImbrexVgaModes* modes);
// Frees both arrays, sets their pointers to NULL and the counts to 0.
void ZetPrefs_DestroyVM(ImbrexVgaModes* modes);

// ---------------------------------------------------------------------------
// Mode arrays (MEM_Alloc blocks of vesa_videomode).

// The first entry equal to mode: VerFrequency and the eight timings equal,
// Type equal except the enabled bit. NULL when there is none.
vesa_videomode* ZetPrefs_FindVgaMode(vesa_videomode* array, int count, const vesa_videomode* mode);
// The array grown by one zeroed entry at the end; NULL on failure, the old
// array then still valid and the caller's.
vesa_videomode* ZetPrefs_AppendVideoMode(vesa_videomode* array, int count);
// The array without entry index, the others in their order (the old array is
// freed). When count is 1 the list becomes empty: the array is freed and the
// result is NULL. NULL as well, with the array kept and still the caller's,
// when count is below 1, index is out of range or memory runs out.
vesa_videomode* ZetPrefs_RemoveVideoMode(vesa_videomode* array, int index, int count);
// The array resized to newCount entries, new entries zeroed; the same array
// when the counts are equal. A newCount below 1 frees the array and gives
// NULL. Like realloc, a failure gives NULL and keeps the old array, still the
// caller's.
vesa_videomode* ZetPrefs_ReallocVideoModes(vesa_videomode* array, int oldCount, int newCount);
void ZetPrefs_FreeVideoModes(vesa_videomode* array);

// Brings a standard-mode list in step with the built-in table, keeping the
// enabled choices: a list of the 128 built-in modes in any order (each once)
// is kept as it is; any other list is replaced by the 128 built-in modes in
// table order, each taking the enabled bit of its twin in the old list when
// it has one. 1, or 0 when the new list cannot be allocated (list unchanged).
int ZetPrefs_VerifyStdVgaModes(ImbrexVgaModes* modes);

// Equal flags and equal values in the fields the flags mark valid; 0 when
// either is NULL.
int ZetPrefs_EqualGp(const ioctl_setparams* a, const ioctl_setparams* b);

// ---------------------------------------------------------------------------
// Collections.

ZetDevicePrefs* ZetPrefs_Create();          // NULL when memory runs out
void ZetPrefs_Delete(ZetDevicePrefs* prefs);  // NULL ignored
int ZetPrefs_Init(ZetDevicePrefs* prefs);     // caller storage; 1/0
void ZetPrefs_Destroy(ZetDevicePrefs* prefs);
// Removes every id and configuration and resets the default configuration to
// the defaults; 0 when the defaults cannot be allocated (the old default
// configuration is then kept). The collection stays usable either way.
int ZetPrefs_Reset(ZetDevicePrefs* prefs);

// The default configuration for a NULL or empty id, else the id's or NULL.
ZetDeviceConfig* ZetPrefs_GetParams(ZetDevicePrefs* prefs, const char* id);
// Stores a copy of config: for no id as the default configuration (result
// -1), for a listed id in place of its configuration (result its index), for
// a new id appended (result its index). -2 for a NULL collection or config
// or when memory runs out (nothing changed).
int ZetPrefs_SetParams(ZetDevicePrefs* prefs, const char* id, const ZetDeviceConfig* config);
// A default configuration for id: a new id is appended; a listed id keeps its
// position and its configuration is reset to the defaults. NULL for a NULL
// collection, an empty id or no memory.
ZetDeviceConfig* ZetPrefs_AddDeviceConfig(ZetDevicePrefs* prefs, const char* id);
int ZetPrefs_DeleteId(ZetDevicePrefs* prefs, const char* id);  // 1 when it was listed
int ZetPrefs_IndexOf(const ZetDevicePrefs* prefs, const char* id);
int ZetPrefs_Count(const ZetDevicePrefs* prefs);
const char* ZetPrefs_GetIdAt(const ZetDevicePrefs* prefs, int index);
ZetDeviceConfig* ZetPrefs_GetParamsAt(const ZetDevicePrefs* prefs, int index);
// Same object, or the same number of ids with, position by position, equal
// capture parameters (ZetPrefs_EqualGp) and byte-equal advanced parameters.
// Ids, mode lists and the default configurations are not compared.
int ZetPrefs_Equal(const ZetDevicePrefs* a, const ZetDevicePrefs* b);
// Release of one map entry: the id string and the configuration (either may
// be NULL).
void ZetPrefs_HashFree(HashKey key, HashValue value);

// ---------------------------------------------------------------------------
// Device access.

// Reads the grabber's capture parameters, the advanced settings its
// capabilities allow and its mode lists. 0 for a NULL argument or when the
// capture parameters cannot be read.
int ZetPrefs_QueryDeviceConfig(Imbrexor* grabber, ZetDeviceConfig* config);
// Writes the configuration to the grabber inside one bulk configuration:
// capture parameters (0 and nothing else written when that fails), the
// advanced settings its capabilities allow, then the mode lists, whose
// result is the result.
int ZetPrefs_ApplyDeviceConfig(Imbrexor* grabber, const ZetDeviceConfig* config);
