// Device preference model: configurations and their defaults, mode arrays,
// the standard-mode check against the built-in table, equality, and the
// collection of configurations by grabber id.
#include "mac/common/Config/src/ZetDevicePrefs.h"

#include <cstring>

#include "tobra/s_mem.h"

namespace {

// Keeps configurations as plain records that own two heap arrays of modes, and collects them by
// id. Replacements are built completely before the old data is released, so a failed allocation
// leaves the earlier state in place. In a collection the map owns the id strings and the records,
// while the vector borrows the same string pointers to remember the order; this is why ids leave
// the vector before the map frees them. Standard-mode lists pass through one check that ties them
// to the built-in table and carries over just the enabled bit.
constexpr size_t kModeSize = sizeof(vesa_videomode);

// A MEM_Alloc copy of count modes; NULL for none (count 0) and on failure,
// which *failed tells apart.
vesa_videomode* CopyModes(const vesa_videomode* modes, int count, bool* failed) {
    *failed = false;
    if (count <= 0) return nullptr;
    auto* copy = static_cast<vesa_videomode*>(MEM_AllocN(static_cast<size_t>(count), kModeSize));
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    std::memcpy(copy, modes, static_cast<size_t>(count) * kModeSize);
    return copy;
}

// The XOR leaves the Type bits that differ and the mask drops the enabled bit, so a mode switched
// on and the same mode switched off count as equal.
bool SameTimings(const vesa_videomode& a, const vesa_videomode& b) {
    return a.VerFrequency == b.VerFrequency && a.HorAddrTime == b.HorAddrTime &&
           a.HorFrontPorch == b.HorFrontPorch && a.HorSyncTime == b.HorSyncTime &&
           a.HorBackPorch == b.HorBackPorch && a.VerAddrTime == b.VerAddrTime &&
           a.VerFrontPorch == b.VerFrontPorch && a.VerSyncTime == b.VerSyncTime &&
           a.VerBackPorch == b.VerBackPorch && ((a.Type ^ b.Type) & ~VESA_MODE_ENABLED) == 0;
}

// Combines two Type values: the enabled bit comes from the second, the remaining bits from the
// first.
uint32_t WithEnabledOf(uint32_t type, uint32_t from) {
    return (type & ~VESA_MODE_ENABLED) | (from & VESA_MODE_ENABLED);
}

// s must not be NULL, which the caller rules out with NoId. The length includes the terminator, so
// "ab" takes 3 bytes.
char* DupString(const char* s) {
    const size_t n = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(MEM_Alloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

bool NoId(const char* id) {
    return !id || !*id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configurations.

void ZetPrefs_InitAp(ZetAdvancedParams* ap) {
    if (!ap) return;
    ap->noiseFilter = 0;
    ap->dviDetect = 0;
    ap->videoFormat = 0;
    ap->tuneInterval = ZET_DEFAULT_TUNE_INTERVAL;
    ap->hsyncThreshold = ZET_DEFAULT_SYNC_THRESHOLD;
    ap->vsyncThreshold = ZET_DEFAULT_SYNC_THRESHOLD;
}

// Treats the record as raw storage: the memset drops pointers without freeing them, so a record in
// use has to be destroyed first. The zeroed list then makes the standard-mode check build the full
// table.
int ZetPrefs_InitDeviceConfig(ZetDeviceConfig* config) {
    if (!config) return 0;
    std::memset(config, 0, sizeof *config);
    ZetPrefs_InitAp(&config->ap);
    return ZetPrefs_VerifyStdVgaModes(&config->vm);
}

// Pointers and counts are cleared together, so the list reads as empty afterwards and can be
// filled or destroyed again.
void ZetPrefs_DestroyVM(ImbrexVgaModes* modes) {
    if (!modes) return;
    MEM_Free(modes->customModes);
    MEM_Free(modes->stdModes);
    modes->customModes = nullptr;
    modes->stdModes = nullptr;
    modes->numCustomModes = 0;
    modes->numStdModes = 0;
}

void ZetPrefs_DestroyDeviceConfig(ZetDeviceConfig* config) {
    if (config) ZetPrefs_DestroyVM(&config->vm);
}

// Both copies exist before anything of config is freed. That gives the all-or-nothing result and
// allows modes to be config's own list.
int ZetPrefs_CopyVM(ZetDeviceConfig* config, const ImbrexVgaModes* modes) {
    if (!config || !modes || modes->numCustomModes < 0 || modes->numStdModes < 0) return 0;
    if ((modes->numCustomModes > 0 && !modes->customModes) || (modes->numStdModes > 0 && !modes->stdModes)) return 0;
    bool failed = false;
    vesa_videomode* custom = CopyModes(modes->customModes, modes->numCustomModes, &failed);
    if (failed) return 0;
    vesa_videomode* standard = CopyModes(modes->stdModes, modes->numStdModes, &failed);
    if (failed) {
        MEM_Free(custom);
        return 0;
    }
    // Counts first: modes may be config's own list.
    const int32_t numCustom = modes->numCustomModes;
    const int32_t numStd = modes->numStdModes;
    // This zeroes config's counts. With modes equal to &config->vm, reading them after this call
    // would give 0 for arrays that still hold entries.
    ZetPrefs_DestroyVM(&config->vm);
    config->vm.customModes = custom;
    config->vm.numCustomModes = numCustom;
    config->vm.stdModes = standard;
    config->vm.numStdModes = numStd;
    return 1;
}

// dst must be initialized or zeroed, since its old arrays are freed. The lists go first because
// only they can fail; the two assignments after them cannot, so dst is never half copied.
int ZetPrefs_CopyDeviceConfig(ZetDeviceConfig* dst, const ZetDeviceConfig* src) {
    if (!dst || !src) return 0;
    if (!ZetPrefs_CopyVM(dst, &src->vm)) return 0;
    dst->gp = src->gp;
    dst->ap = src->ap;
    return 1;
}

// ---------------------------------------------------------------------------
// Mode arrays.

vesa_videomode* ZetPrefs_FindVgaMode(vesa_videomode* array, int count, const vesa_videomode* mode) {
    if (!array || !mode) return nullptr;
    for (int i = 0; i < count; i++) {
        if (SameTimings(array[i], *mode)) return &array[i];
    }
    return nullptr;
}

vesa_videomode* ZetPrefs_AppendVideoMode(vesa_videomode* array, int count) {
    if (count < 0 || (count > 0 && !array)) return nullptr;
    // The addition is done in size_t, so it cannot overflow int even at the largest count.
    auto* grown = static_cast<vesa_videomode*>(MEM_AllocN(static_cast<size_t>(count) + 1, kModeSize));
    if (!grown) return nullptr;
    if (count > 0) std::memcpy(grown, array, static_cast<size_t>(count) * kModeSize);
    std::memset(&grown[count], 0, kModeSize);
    MEM_Free(array);
    return grown;
}

vesa_videomode* ZetPrefs_RemoveVideoMode(vesa_videomode* array, int index, int count) {
    if (!array || count < 1 || index < 0 || index >= count) return nullptr;
    if (count == 1) {
        MEM_Free(array);
        return nullptr;
    }
    auto* shrunk = static_cast<vesa_videomode*>(MEM_AllocN(static_cast<size_t>(count) - 1, kModeSize));
    if (!shrunk) return nullptr;
    // Two copies close the gap: with count 5 and index 2, entries 0-1 keep their places, then 5 -
    // 2 - 1 = 2 entries move from 3-4 to 2-3.
    std::memcpy(shrunk, array, static_cast<size_t>(index) * kModeSize);
    std::memcpy(&shrunk[index], &array[index + 1], static_cast<size_t>(count - index - 1) * kModeSize);
    MEM_Free(array);
    return shrunk;
}

vesa_videomode* ZetPrefs_ReallocVideoModes(vesa_videomode* array, int oldCount, int newCount) {
    if (newCount < 1) {
        MEM_Free(array);
        return nullptr;
    }
    // Equal counts are not enough: a NULL array with a positive count still needs a new, zeroed
    // block.
    if (oldCount == newCount && array) return array;
    if (oldCount < 0 || !array) oldCount = 0;
    auto* resized = static_cast<vesa_videomode*>(MEM_AllocN(static_cast<size_t>(newCount), kModeSize));
    if (!resized) return nullptr;
    // Growing from 3 to 5 keeps 3 entries and zeroes 2; shrinking from 5 to 3 keeps 3 and zeroes
    // none.
    const int kept = oldCount < newCount ? oldCount : newCount;
    if (kept > 0) std::memcpy(resized, array, static_cast<size_t>(kept) * kModeSize);
    if (newCount > kept) std::memset(&resized[kept], 0, static_cast<size_t>(newCount - kept) * kModeSize);
    MEM_Free(array);
    return resized;
}

void ZetPrefs_FreeVideoModes(vesa_videomode* array) {
    MEM_Free(array);
}

int ZetPrefs_VerifyStdVgaModes(ImbrexVgaModes* modes) {
    if (!modes) return 0;
    // The cast is there because the search takes a non-const array; the table itself is only read.
    vesa_videomode* builtin = const_cast<vesa_videomode*>(VESA_STD_MODES);
    const int count = modes->stdModes ? modes->numStdModes : 0;

    // A permutation of the built-in modes is kept in its own order; each
    // entry is refreshed from its twin, keeping its enabled bit.
    if (count == VESA_NUM_STD_MODES) {
        // Marks the table entries already matched. As the list is exactly as long as the table,
        // finding a twin for each entry and no twin twice proves that no built-in mode is missing.
        // A duplicate hits a marked entry and sends the list to the rebuild below.
        bool seen[VESA_NUM_STD_MODES] = {};
        bool all = true;
        for (int i = 0; i < count && all; i++) {
            const vesa_videomode* twin = ZetPrefs_FindVgaMode(builtin, VESA_NUM_STD_MODES, &modes->stdModes[i]);
            if (!twin || seen[twin - builtin]) {
                all = false;
                break;
            }
            seen[twin - builtin] = true;
        }
        if (all) {
            for (int i = 0; i < count; i++) {
                vesa_videomode& e = modes->stdModes[i];
                const vesa_videomode* twin = ZetPrefs_FindVgaMode(builtin, VESA_NUM_STD_MODES, &e);
                // Saved before the assignment overwrites it, since the user's enabled choice lives
                // in this value.
                const uint32_t type = e.Type;
                e = *twin;
                e.Type = WithEnabledOf(twin->Type, type);
            }
            return 1;
        }
    }

    // Otherwise the table's list, with the old list's enabled choices.
    auto* list = static_cast<vesa_videomode*>(MEM_AllocN(VESA_NUM_STD_MODES, kModeSize));
    if (!list) return 0;
    for (int k = 0; k < VESA_NUM_STD_MODES; k++) {
        list[k] = builtin[k];
        // When the old list has no twin, or is empty, the table's own enabled bit stands. Among
        // duplicates in the old list the first one decides.
        const vesa_videomode* old = ZetPrefs_FindVgaMode(modes->stdModes, count, &builtin[k]);
        if (old) list[k].Type = WithEnabledOf(builtin[k].Type, old->Type);
    }
    // Freed only now, because the loop above still looks up the enabled bits in the old list.
    MEM_Free(modes->stdModes);
    modes->stdModes = list;
    modes->numStdModes = VESA_NUM_STD_MODES;
    return 1;
}

int ZetPrefs_EqualGp(const ioctl_setparams* a, const ioctl_setparams* b) {
    if (!a || !b) return 0;
    if (a == b) return 1;
    // Flags have to match exactly, so one copy of them speaks for both records below. A field
    // whose bit is clear is ignored: two records without ZET_PARAMS_HSHIFT are equal even if their
    // hshift values differ.
    if (a->flags != b->flags) return 0;
    const uint32_t f = a->flags;
    if ((f & ZET_PARAMS_HSHIFT) && a->hshift != b->hshift) return 0;
    if ((f & ZET_PARAMS_VSHIFT) && a->vshift != b->vshift) return 0;
    if ((f & ZET_PARAMS_PLLSHIFT) && a->pllshift != b->pllshift) return 0;
    if ((f & ZET_PARAMS_PHASE) && a->phase != b->phase) return 0;
    if ((f & ZET_PARAMS_GRAB_FLAGS) &&
        (a->grab_flags != b->grab_flags || a->grab_flags_mask != b->grab_flags_mask)) {
        return 0;
    }
    if ((f & ZET_PARAMS_GAIN_OFFSET) &&
        (a->offset_r != b->offset_r || a->offset_g != b->offset_g || a->offset_b != b->offset_b ||
         a->gain_r != b->gain_r || a->gain_g != b->gain_g || a->gain_b != b->gain_b)) {
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Collections.

void ZetPrefs_HashFree(HashKey key, HashValue value) {
    // The map's key type is const, but the string is the map's own copy, so the const is cast away
    // to free it.
    MEM_Free(const_cast<void*>(key));
    if (value) {
        auto* config = static_cast<ZetDeviceConfig*>(value);
        ZetPrefs_DestroyDeviceConfig(config);
        MEM_Free(config);
    }
}

int ZetPrefs_Init(ZetDevicePrefs* prefs) {
    if (!prefs) return 0;
    std::memset(prefs, 0, sizeof *prefs);
    // Each later failure undoes the steps that succeeded before it, so a failed call leaves the
    // caller nothing to destroy.
    if (!VECTOR_Init(&prefs->ids, 0, vectorEqualsString, nullptr)) return 0;
    if (!HASH_Init(&prefs->configs, 0, hashCompareStringKey, stringHashProc, ZetPrefs_HashFree)) {
        VECTOR_Destroy(&prefs->ids);
        return 0;
    }
    if (!ZetPrefs_InitDeviceConfig(&prefs->defaultConfig)) {
        HASH_Destroy(&prefs->configs);
        VECTOR_Destroy(&prefs->ids);
        return 0;
    }
    return 1;
}

void ZetPrefs_Destroy(ZetDevicePrefs* prefs) {
    if (!prefs) return;
    VECTOR_Destroy(&prefs->ids);  // the strings belong to the map
    HASH_Destroy(&prefs->configs);
    ZetPrefs_DestroyDeviceConfig(&prefs->defaultConfig);
}

ZetDevicePrefs* ZetPrefs_Create() {
    auto* prefs = static_cast<ZetDevicePrefs*>(MEM_Alloc(sizeof(ZetDevicePrefs)));
    // Freeing the block is enough here, since a failed initialization has already released its own
    // parts.
    if (prefs && !ZetPrefs_Init(prefs)) {
        MEM_Free(prefs);
        return nullptr;
    }
    return prefs;
}

void ZetPrefs_Delete(ZetDevicePrefs* prefs) {
    if (!prefs) return;
    ZetPrefs_Destroy(prefs);
    MEM_Free(prefs);
}

int ZetPrefs_Reset(ZetDevicePrefs* prefs) {
    if (!prefs) return 0;
    // The ids go before the map, whose clearing frees the strings they point to.
    VECTOR_Clear(&prefs->ids);
    HASH_Clear(&prefs->configs);
    ZetDeviceConfig defaults;
    if (!ZetPrefs_InitDeviceConfig(&defaults)) return 0;
    ZetPrefs_DestroyDeviceConfig(&prefs->defaultConfig);
    // A plain assignment hands the new arrays over to the collection; the local must not be
    // destroyed after it.
    prefs->defaultConfig = defaults;
    return 1;
}

// The record stays the collection's. Storing or resetting a listed id rewrites it in place, so the
// pointer survives that, but deleting the id frees it.
ZetDeviceConfig* ZetPrefs_GetParams(ZetDevicePrefs* prefs, const char* id) {
    if (!prefs) return nullptr;
    if (NoId(id)) return &prefs->defaultConfig;
    return static_cast<ZetDeviceConfig*>(HASH_Get(&prefs->configs, id));
}

int ZetPrefs_IndexOf(const ZetDevicePrefs* prefs, const char* id) {
    if (!prefs || !id) return -1;
    return VECTOR_IndexOf(&prefs->ids, id);
}

int ZetPrefs_Count(const ZetDevicePrefs* prefs) {
    return prefs ? VECTOR_Size(&prefs->ids) : 0;
}

const char* ZetPrefs_GetIdAt(const ZetDevicePrefs* prefs, int index) {
    return prefs ? static_cast<const char*>(VECTOR_Get(&prefs->ids, index)) : nullptr;
}

ZetDeviceConfig* ZetPrefs_GetParamsAt(const ZetDevicePrefs* prefs, int index) {
    const char* id = ZetPrefs_GetIdAt(prefs, index);
    return id ? static_cast<ZetDeviceConfig*>(HASH_Get(&prefs->configs, id)) : nullptr;
}

ZetDeviceConfig* ZetPrefs_AddDeviceConfig(ZetDevicePrefs* prefs, const char* id) {
    if (!prefs || NoId(id)) return nullptr;
    if (auto* listed = static_cast<ZetDeviceConfig*>(HASH_Get(&prefs->configs, id))) {
        ZetDeviceConfig defaults;
        if (!ZetPrefs_InitDeviceConfig(&defaults)) return nullptr;
        // The record is refilled at the same address, so pointers handed out earlier stay usable,
        // though the mode arrays they led to are gone.
        ZetPrefs_DestroyDeviceConfig(listed);
        *listed = defaults;
        return listed;
    }
    char* key = DupString(id);
    auto* config = static_cast<ZetDeviceConfig*>(MEM_Alloc(sizeof(ZetDeviceConfig)));
    if (!key || !config || !ZetPrefs_InitDeviceConfig(config)) {
        MEM_Free(key);
        if (config) ZetPrefs_DestroyDeviceConfig(config);
        MEM_Free(config);
        return nullptr;
    }
    // Ownership of key and record passes to the map when this succeeds; until then a failure has
    // to free both here.
    if (!HASH_Put(&prefs->configs, key, config)) {
        ZetPrefs_HashFree(key, config);
        return nullptr;
    }
    if (!VECTOR_Add(&prefs->ids, key)) {
        HASH_Remove(&prefs->configs, key);  // frees key and configuration
        return nullptr;
    }
    return config;
}

int ZetPrefs_SetParams(ZetDevicePrefs* prefs, const char* id, const ZetDeviceConfig* config) {
    if (!prefs || !config) return -2;
    if (NoId(id)) return ZetPrefs_CopyDeviceConfig(&prefs->defaultConfig, config) ? -1 : -2;
    if (auto* listed = static_cast<ZetDeviceConfig*>(HASH_Get(&prefs->configs, id))) {
        return ZetPrefs_CopyDeviceConfig(listed, config) ? ZetPrefs_IndexOf(prefs, id) : -2;
    }
    // A new id: copy first, so that config may be one of this collection's.
    ZetDeviceConfig copy;
    // Zeroed because the copy frees whatever arrays its target holds, and stack garbage would be
    // taken for pointers.
    std::memset(&copy, 0, sizeof copy);
    if (!ZetPrefs_CopyDeviceConfig(&copy, config)) return -2;
    ZetDeviceConfig* added = ZetPrefs_AddDeviceConfig(prefs, id);
    if (!added) {
        ZetPrefs_DestroyDeviceConfig(&copy);
        return -2;
    }
    // Frees the default mode list that adding the id has just built. The assignment then moves the
    // copy's arrays in, so the copy itself is not destroyed.
    ZetPrefs_DestroyDeviceConfig(added);
    *added = copy;
    // A new id is appended, so it sits last: the fourth one gets index 3.
    return ZetPrefs_Count(prefs) - 1;
}

int ZetPrefs_DeleteId(ZetDevicePrefs* prefs, const char* id) {
    const int index = ZetPrefs_IndexOf(prefs, id);
    if (index < 0) return 0;
    VECTOR_Remove(&prefs->ids, index);  // the vector frees nothing
    HASH_Remove(&prefs->configs, id);
    return 1;
}

int ZetPrefs_Equal(const ZetDevicePrefs* a, const ZetDevicePrefs* b) {
    // Two NULL collections share an address but give 0, not 1.
    if (a == b) return a ? 1 : 0;
    if (!a || !b) return 0;
    const int count = ZetPrefs_Count(a);
    if (count != ZetPrefs_Count(b)) return 0;
    for (int i = 0; i < count; i++) {
        const ZetDeviceConfig* ca = ZetPrefs_GetParamsAt(a, i);
        const ZetDeviceConfig* cb = ZetPrefs_GetParamsAt(b, i);
        if (!ca || !cb) return 0;
        if (!ZetPrefs_EqualGp(&ca->gp, &cb->gp)) return 0;
        // A byte compare is valid here because the record is six 4-byte integers in 24 bytes, with
        // no padding that could differ.
        if (std::memcmp(&ca->ap, &cb->ap, sizeof ca->ap) != 0) return 0;
    }
    return 1;
}
