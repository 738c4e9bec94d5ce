// QuickTime-source preference object: parameters with their defaults, and
// the remembered network grabbers in insertion order with a map by name.
#include "mac/common/Config/src/ZetQuickTimePrefs.h"

#include <cstring>

#include "tobra/s_mem.h"
#include "tobra/s_str.h"

namespace {

// Keeps one parameter block and a set of remembered grabbers that can be reached by position or by
// name. The map owns the entries, while the vector holds pointers to the name arrays inside them,
// so adding and removing must keep both containers in step. Lookup by position goes through the
// name into the map, and deletion by name finds the position first. An object needs Init before
// use and Destroy at the end; Create and Delete wrap that pair with the allocation.
char* CopyString(const char* s) {
    const size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(MEM_Alloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

// The owner's callback goes first because it may still read the entry's name and context. The key
// is ignored since it points into the entry itself.
void FreeEntry(HashKey, HashValue value) {
    auto* entry = static_cast<ZetPrefsQTNetGrab*>(value);
    if (!entry) return;
    if (entry->free) entry->free(entry);
    MEM_Free(entry);
}

}  // namespace

// Overwrites the path pointer without freeing it, so a block already in use has to go through
// ZetPrefsQT_ResetParams instead.
void ZetPrefsQT_InitParams(ZetPrefsQTParams* params) {
    if (!params) return;
    params->defaultRes = {1024, 768};
    params->fixedRes = {1024, 768};
    params->resPolicy = 1;
    params->scaleMode = 8;
    params->rotationMode = 0;
    params->defaultFormat = 1;
    params->defaultFrameRate = 2997;
    params->networkTimeout = 5000;
    params->forceDefaultFormat = 0;
    params->noSignalImagePath = nullptr;
    params->scaleNoSignalImage = 1;
}

void ZetPrefsQT_DestroyParams(ZetPrefsQTParams* params) {
    if (!params) return;
    MEM_Free(params->noSignalImagePath);
    params->noSignalImagePath = nullptr;
}

void ZetPrefsQT_ResetParams(ZetPrefsQTParams* params) {
    if (!params) return;
    ZetPrefsQT_DestroyParams(params);
    ZetPrefsQT_InitParams(params);
}

int ZetPrefsQT_SetNoSignalImagePath(ZetPrefsQTParams* params, const char* path) {
    if (!params) return 0;
    if (!path) {
        ZetPrefsQT_DestroyParams(params);
        return 1;
    }
    if (params->noSignalImagePath && std::strcmp(params->noSignalImagePath, path) == 0) return 1;
    char* copy = CopyString(path);
    if (!copy) return 0;
    // The copy is finished before the old string goes, so a path argument pointing into the old
    // string is still read in time.
    MEM_Free(params->noSignalImagePath);
    params->noSignalImagePath = copy;
    return 1;
}

int ZetPrefsQT_CopyParams(ZetPrefsQTParams* dst, const ZetPrefsQTParams* src) {
    if (!dst || !src) return 0;
    if (dst == src) return 1;
    char* path = nullptr;
    if (src->noSignalImagePath && !(path = CopyString(src->noSignalImagePath))) return 0;
    MEM_Free(dst->noSignalImagePath);
    *dst = *src;
    // The struct assignment brought in src's own pointer. Replacing it with the copy, or null when
    // src has none, keeps the two blocks from freeing the same string.
    dst->noSignalImagePath = path;
    return 1;
}

int ZetPrefsQT_Init(ZetPrefsQT* prefs) {
    if (!prefs) return 0;
    ZetPrefsQT_InitParams(&prefs->params);
    if (!VECTOR_Init(&prefs->names, 0, vectorEqualsString, vectorFreeNothingProc)) return 0;
    if (!HASH_Init(&prefs->map, 0, hashCompareStringKey, stringHashProc, FreeEntry)) {
        // Undoes the first container, so a failed Init leaves nothing for the caller to destroy;
        // the path is still null here.
        VECTOR_Destroy(&prefs->names);
        return 0;
    }
    return 1;
}

void ZetPrefsQT_Destroy(ZetPrefsQT* prefs) {
    if (!prefs) return;
    VECTOR_Destroy(&prefs->names);  // before the entries holding the names go
    HASH_Destroy(&prefs->map);
    ZetPrefsQT_DestroyParams(&prefs->params);
}

ZetPrefsQT* ZetPrefsQT_Create() {
    auto* prefs = static_cast<ZetPrefsQT*>(MEM_Alloc0(sizeof(ZetPrefsQT)));
    if (!prefs) return nullptr;
    if (!ZetPrefsQT_Init(prefs)) {
        MEM_Free(prefs);
        return nullptr;
    }
    return prefs;
}

void ZetPrefsQT_Delete(ZetPrefsQT* prefs) {
    if (!prefs) return;
    ZetPrefsQT_Destroy(prefs);
    MEM_Free(prefs);
}

void ZetPrefsQT_Reset(ZetPrefsQT* prefs) {
    if (!prefs) return;
    // The list is emptied while the names it points to still exist, as in Destroy.
    VECTOR_Clear(&prefs->names);
    HASH_Clear(&prefs->map);
    ZetPrefsQT_ResetParams(&prefs->params);
}

ZetPrefsQTParams* ZetPrefsQT_Params(ZetPrefsQT* prefs) { return prefs ? &prefs->params : nullptr; }

int ZetPrefsQT_SetParams(ZetPrefsQT* prefs, const ZetPrefsQTParams* params) {
    return prefs ? ZetPrefsQT_CopyParams(&prefs->params, params) : 0;
}

int32_t ZetPrefsQT_NetGrabCount(const ZetPrefsQT* prefs) { return prefs ? VECTOR_Size(&prefs->names) : 0; }

ZetPrefsQTNetGrab* ZetPrefsQT_NetGrabAt(const ZetPrefsQT* prefs, int32_t i) {
    if (!prefs) return nullptr;
    const char* name = static_cast<const char*>(VECTOR_Get(&prefs->names, i));
    return name ? ZetPrefsQT_NetGrabGet(prefs, name) : nullptr;
}

ZetPrefsQTNetGrab* ZetPrefsQT_NetGrabGet(const ZetPrefsQT* prefs, const char* name) {
    if (!prefs || !name) return nullptr;
    return static_cast<ZetPrefsQTNetGrab*>(HASH_Get(&prefs->map, name));
}

ZetPrefsQTNetGrab* ZetPrefsQT_NetGrabAdd(ZetPrefsQT* prefs, const char* name) {
    // A name of 31 characters passes and one of 32 is refused, which leaves room for the NUL in
    // the strcpy below.
    if (!prefs || !name || !name[0] || std::strlen(name) >= size_t(ZET_PREFS_QT_NAME_SIZE)) return nullptr;
    if (ZetPrefsQTNetGrab* existing = ZetPrefsQT_NetGrabGet(prefs, name)) return existing;
    auto* entry = static_cast<ZetPrefsQTNetGrab*>(MEM_Alloc0(sizeof(ZetPrefsQTNetGrab)));
    if (!entry) return nullptr;
    std::strcpy(entry->name, name);
    // The key is the entry's own array, not the caller's string, so it lives exactly as long as
    // the entry.
    if (!HASH_Put(&prefs->map, entry->name, entry)) {
        MEM_Free(entry);
        return nullptr;
    }
    if (!VECTOR_Add(&prefs->names, entry->name)) {
        HASH_Remove(&prefs->map, entry->name);  // frees the entry
        return nullptr;
    }
    return entry;
}

int ZetPrefsQT_NetGrabDeleteAt(ZetPrefsQT* prefs, int32_t i) {
    if (!prefs) return 0;
    const char* name = static_cast<const char*>(VECTOR_Get(&prefs->names, i));
    if (!name) return 0;
    VECTOR_Remove(&prefs->names, i);       // the name stays valid: the entry still holds it
    return HASH_Remove(&prefs->map, name);  // the free callback runs, then the entry goes
}

int ZetPrefsQT_NetGrabDelete(ZetPrefsQT* prefs, const char* name) {
    if (!prefs || !name) return 0;
    // Add never lists a name twice, so the first match is the only one.
    for (int32_t i = 0; i < VECTOR_Size(&prefs->names); ++i)
        if (std::strcmp(static_cast<const char*>(VECTOR_Get(&prefs->names, i)), name) == 0)
            return ZetPrefsQT_NetGrabDeleteAt(prefs, i);
    return 0;
}
