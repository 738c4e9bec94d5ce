// Defaults of the video sources other applications see (the QuickTime
// component and the CoreMediaIO plug-in): output size and policy, scaling,
// rotation, pixel format, frame rate, no-signal picture, and the network
// grabbers they offer. Files: ZetQuickTimePrefsFile.h.
#pragma once

#include <cstdint>

#include "records/zet_ioctl.h"
#include "tobra/s_hash.h"
#include "tobra/s_vector.h"

typedef struct _ZetPrefsQTParams {
    zet_size defaultRes;         // 1024 x 768: size used when the policy asks for a default size
    zet_size fixedRes;           // 1024 x 768: fixed output size
    int32_t resPolicy;           // 0-2, default 1
    int32_t scaleMode;           // 1-13, default 8 (scale bits of the pixel format word)
    int32_t rotationMode;        // 0-3, default 0 (rotation bits of the pixel format word)
    int32_t defaultFormat;       // 0-2, default 1 (stored as "DEFAULT")
    int32_t defaultFrameRate;    // frames per second x 100, default 2997
    int32_t networkTimeout;      // milliseconds, default 5000; never stored in the file
    int32_t forceDefaultFormat;  // boolean, default 0
    char* noSignalImagePath;     // MEM_Alloc'd, owned; NULL for none
    int32_t scaleNoSignalImage;  // boolean, default 1
} ZetPrefsQTParams;

inline constexpr int ZET_PREFS_QT_NAME_SIZE = 32;  // at most 31 characters and the NUL

// A remembered network grabber. Its name is the grabber's serial number; the
// owner may attach data of its own (context) with a callback that releases
// it when the entry goes (called with the entry, before it is freed).
typedef struct _ZetPrefsQTNetGrab {
    char name[ZET_PREFS_QT_NAME_SIZE];
    uint32_t address;  // IPv4 address as a number
    uint16_t port;
    void* context;
    void (*free)(struct _ZetPrefsQTNetGrab* entry);
} ZetPrefsQTNetGrab;

typedef struct _ZetPrefsQT {
    ZetPrefsQTParams params;
    Vector names;   // entry names in insertion order (the names inside the entries, not owned)
    HashTable map;  // name -> entry; owns the entries
} ZetPrefsQT;

// ---- Parameters --------------------------------------------------------------------------------
void ZetPrefsQT_InitParams(ZetPrefsQTParams* params);     // defaults, path NULL
void ZetPrefsQT_ResetParams(ZetPrefsQTParams* params);    // frees the path, then the defaults
void ZetPrefsQT_DestroyParams(ZetPrefsQTParams* params);  // frees the path
// NULL frees the path; an equal path changes nothing; otherwise a copy
// replaces it. 0 when the copy cannot be made (the old path kept).
int ZetPrefsQT_SetNoSignalImagePath(ZetPrefsQTParams* params, const char* path);
// Every field, the path copied; 0 when either is NULL or the copy fails
// (dst unchanged then).
int ZetPrefsQT_CopyParams(ZetPrefsQTParams* dst, const ZetPrefsQTParams* src);

// ---- Preference object -------------------------------------------------------------------------
ZetPrefsQT* ZetPrefsQT_Create();   // defaults, no entries; NULL when out of memory
void ZetPrefsQT_Delete(ZetPrefsQT* prefs);  // NULL ignored
int ZetPrefsQT_Init(ZetPrefsQT* prefs);
void ZetPrefsQT_Destroy(ZetPrefsQT* prefs);
void ZetPrefsQT_Reset(ZetPrefsQT* prefs);  // default parameters, no entries
ZetPrefsQTParams* ZetPrefsQT_Params(ZetPrefsQT* prefs);
int ZetPrefsQT_SetParams(ZetPrefsQT* prefs, const ZetPrefsQTParams* params);  // copies them in

int32_t ZetPrefsQT_NetGrabCount(const ZetPrefsQT* prefs);
ZetPrefsQTNetGrab* ZetPrefsQT_NetGrabAt(const ZetPrefsQT* prefs, int32_t i);
ZetPrefsQTNetGrab* ZetPrefsQT_NetGrabGet(const ZetPrefsQT* prefs, const char* name);
// The existing entry of that name, or a new zeroed entry appended to the
// list; NULL for a NULL or empty name, one longer than 31 characters, or
// when out of memory. Names holding '.' are accepted but do not survive the
// preference file under other programs' readers (the file's keys use '.' as
// separator); names are serial numbers, which hold none.
ZetPrefsQTNetGrab* ZetPrefsQT_NetGrabAdd(ZetPrefsQT* prefs, const char* name);
int ZetPrefsQT_NetGrabDeleteAt(ZetPrefsQT* prefs, int32_t i);       // the free callback runs
int ZetPrefsQT_NetGrabDelete(ZetPrefsQT* prefs, const char* name);
