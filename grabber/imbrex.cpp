// The grabber handle: common header, capabilities, grabber id and identity
// hash, property cache, counting and the public Imbrex_* functions that
// dispatch through the transport's operation table.
#include "grabber/imbrex.h"
#include "grabber/imbrex_transport.h"

#include "common/shared/zetcom_format.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"

#include <cstdio>
#include <cstring>

// The board registry belongs to the board module. Until a program links it,
// there are no boards to start, stop or release.
void ImbrexBoard_Init() __attribute__((weak));
// An unresolved weak function has a null address, which is why the calls to these three test the
// name before calling it.
void ImbrexBoard_Deinit() __attribute__((weak));
void ImbrexBoard_ReleaseRef(ImbrexBoard* board) __attribute__((weak));

namespace {

// Property ids kept per handle once read: 0, 1, 8, 10, 13, 17, 18, 21, 27,
// 29, 30, 36, 38, 39, 40, 42.
constexpr uint64_t kCachedIds = 0x5D068262503ull;

// Tests one bit of the mask: id 17 finds a 1, id 14 finds a 0. The range check has to come first,
// because shifting by a negative count or by 64 and more is undefined.
bool IsCached(int32_t id)
{
    return id >= 0 && id <= 42 && ((kCachedIds >> id) & 1) != 0;
}

// Capability a property needs before the device is asked (0: none).
uint32_t GateFor(int32_t id)
{
    // Both sync thresholds hang on one capability bit, so a grabber offers either both properties
    // or neither.
    switch (id) {
    case ZetKey_HSyncThreshold: case ZetKey_VSyncThreshold: return ZET_CAPS_SYNC_THRESHOLD;
    case ZetKey_DigitalModeDetect: return ZET_CAPS_DVI_DETECT;
    case ZetKey_NoiseFilter: return ZET_CAPS_NOISE_FILTER;
    default: return 0;
    }
}

// The id itself becomes the pointer value, so a key needs no memory of its own and must not be
// dereferenced.
HashKey KeyOf(int32_t id)
{
    return reinterpret_cast<HashKey>(intptr_t(id));
}

// Reads a property through the transport directly (no cache, no gate).
bool SlotRead(Imbrexor* g, int32_t id, zet_ioctl_property* p)
{
    // Clearing comes first so that bytes the transport leaves unwritten read as zero; the id must
    // be set after it or it would be wiped.
    memset(p, 0, sizeof(*p));
    p->id = id;
    return g->ops->GetProperty && g->ops->GetProperty(g, p) != 0;
}

uint32_t ValueU32(const zet_ioctl_property& p)
{
    uint32_t v;
    // Copying the bytes reads the number in host order without assuming that the value array is
    // aligned for it.
    memcpy(&v, p.value, sizeof(v));
    return v;
}

bool OneOf(uint32_t p, std::initializer_list<uint32_t> list)
{
    for (uint32_t v : list)
        if (v == p) return true;
    return false;
}

char* Dup(const char* s)
{
    const size_t n = strlen(s) + 1;
    auto* c = static_cast<char*>(MEM_Alloc(n));
    if (c) memcpy(c, s, n);
    return c;
}

// Publishes a computed string once: the first one stored stays.
const char* Publish(Imbrexor* g, std::atomic<char*>* slot, char* value)
{
    // After a failed allocation the slot stays empty, so a later call tries again.
    if (!value) return nullptr;
    CS_Lock(&g->lock);
    char* cur = slot->load(std::memory_order_acquire);
    if (!cur) {
        slot->store(value, std::memory_order_release);
        cur = value;
        // Ownership has passed to the slot, so the MEM_Free below gets null. A thread that lost
        // the race still holds its duplicate here and frees that instead; the stored string is not
        // replaced, because callers may already hold its pointer.
        value = nullptr;
    }
    CS_Unlock(&g->lock);
    MEM_Free(value);
    return cur;
}

// Streaming callbacks that run on this thread, innermost last.
thread_local Imbrexor* callbackStack[8];
// Counts the nesting depth, which may exceed the eight slots of the stack; readers of the stack
// therefore check both bounds.
thread_local int callbackTop = 0;

bool InCallbackOf(Imbrexor* g)
{
    for (int i = 0; i < callbackTop && i < 8; i++)
        if (callbackStack[i] == g) return true;
    return false;
}

// Closes the transport when nobody did, releases the board and frees the
// object.
void Teardown(Imbrexor* g)
{
    // Runs once the last reference is gone. The flag is tested and set under the lock, as in
    // Imbrex_Close, so the transport is closed once whichever of the two comes first. The Close
    // call itself is made after the lock is released.
    bool close = false;
    CS_Lock(&g->lock);
    if (!g->closed) {
        g->closed = 1;
        close = true;
    }
    ImbrexBoard* board = g->board;
    g->board = nullptr;
    CS_Unlock(&g->lock);
    if (close && g->ops->Close) g->ops->Close(g);
    if (board && ImbrexBoard_ReleaseRef) ImbrexBoard_ReleaseRef(board);
    // The handle is gone after this call, lock included, so nothing may touch g any more.
    g->ops->Free(g);
}

// The prefixes of the product families' serial numbers and what their
// grabbers can do; the longest matching prefix wins.
struct CapsRow {
    const char* prefix;
    uint32_t caps;
};
constexpr CapsRow kCapsRows[] = {
    // PCIe boards of the "Jup" serials: analog and digital VGA/DVI front ends.
    {"Jup", ZET_CAPS_VGA | ZET_CAPS_DVI | ZET_CAPS_EDID | ZET_CAPS_NOISE_FILTER | ZET_CAPS_HSYNC_THRESHOLD |
                ZET_CAPS_VSYNC_THRESHOLD},
    // The two-input board of the "Lyd" serials: its VGA/DVI input; the
    // composite input ("….video") is told apart by its suffix.
    {"Lyd", ZET_CAPS_VGA | ZET_CAPS_DVI | ZET_CAPS_EDID | ZET_CAPS_NOISE_FILTER | ZET_CAPS_MULTI_INPUT |
                ZET_CAPS_HSYNC_THRESHOLD | ZET_CAPS_VSYNC_THRESHOLD},
    // Built-in grabbers: analog VGA, and video inputs.
    {"VGA", ZET_CAPS_VGA | ZET_CAPS_EDID | ZET_CAPS_NOISE_FILTER | ZET_CAPS_HSYNC_THRESHOLD |
                ZET_CAPS_VSYNC_THRESHOLD},
    {"VID", ZET_CAPS_SVIDEO},
};
// Applies when no prefix in the table matches.
constexpr uint32_t kCapsDefault = 0x3033;

} // namespace

// ---------------------------------------------------------------------------
// Library start and stop

void Imbrex_Init()
{
    // The utility library comes up before the boards, and Imbrex_Deinit goes in the reverse order,
    // so that the board module can still use it while stopping.
    TOBRA_InitModules();
    if (ImbrexBoard_Init) ImbrexBoard_Init();
}

void Imbrex_Deinit()
{
    if (ImbrexBoard_Deinit) ImbrexBoard_Deinit();
    TOBRA_Shutdown();
}

// ---------------------------------------------------------------------------
// Header

int Imbrex_CommonInit(Imbrexor* g)
{
    // Sets up only the lock, the property cache and the count. Other fields, such as ops, serial
    // and the cached strings, are left as the transport made them. On failure nothing stays
    // initialised, so Imbrex_CommonDestroy must not be called then.
    if (!g) return 0;
    if (!CS_Init(&g->lock)) return 0;
    if (!HASH_Init(&g->propCache, 16, nullptr, nullptr, hashFreeValueProc)) {
        CS_Destroy(&g->lock);
        return 0;
    }
    // The first reference belongs to whoever opened the grabber and is given back with
    // Imbrex_Close or Imbrex_ReleaseRef.
    g->refCount = 1;
    return 1;
}

void Imbrex_CommonDestroy(Imbrexor* g)
{
    // Undoes Imbrex_CommonInit and frees the two lazily built strings, so pointers returned by
    // Imbrex_GetInputName and Imbrex_GetDescription end here. It does not free the handle's own
    // memory.
    if (!g) return;
    HASH_Destroy(&g->propCache);
    CS_Destroy(&g->lock);
    MEM_Free(g->inputName.exchange(nullptr));
    MEM_Free(g->description.exchange(nullptr));
}

void Imbrex_Free(void* block)
{
    MEM_Free(block);
}

void Imbrex_CallbackEnter(Imbrexor* g)
{
    // Must be paired with Imbrex_CallbackLeave on the same thread, because the stack is
    // thread-local. The stack tells which thread is inside a callback, while callbackDepth counts
    // callbacks of this grabber over all threads.
    if (!g) return;
    if (callbackTop < 8) callbackStack[callbackTop] = g;
    // The counter rises even when no slot was free, so that each leave still matches its enter.
    callbackTop++;
    CS_Lock(&g->lock);
    g->callbackDepth++;
    CS_Unlock(&g->lock);
}

bool Imbrex_CallbackLeave(Imbrexor* g)
{
    if (!g) return false;
    if (callbackTop > 0) callbackTop--;
    CS_Lock(&g->lock);
    g->callbackDepth--;
    // Example: a callback drops the last reference, so Imbrex_ReleaseRef sets destroyPending while
    // the depth is 1. On return the depth falls to 0 here and this thread does the teardown.
    const bool destroy = g->destroyPending && g->callbackDepth == 0;
    CS_Unlock(&g->lock);
    if (!destroy) return true;
    Teardown(g);
    // False tells the streaming thread that the handle has been freed and that it must leave
    // without touching it again.
    return false;
}

// ---------------------------------------------------------------------------
// Identity

const char* Imbrex_GetSN(Imbrexor* g)
{
    return g ? g->serial : nullptr;
}

uint32_t Imbrex_StringHash(const char* s)
{
    if (!s) return 0;
    uint32_t h = 0;
    // Each step multiplies by 31 and adds the byte, wrapping at 32 bits: "AB" gives 65 * 31 + 66 =
    // 2081. The cast to signed char fixes the result for bytes above 127 on platforms where plain
    // char is unsigned; 0xE9 counts as -23.
    for (const char* p = s; *p; p++) h = h * 31u + uint32_t(int32_t(static_cast<signed char>(*p)));
    return h;
}

const char* Imbrex_GetId(Imbrexor* g)
{
    if (!g) return nullptr;
    // This acquire pairs with the release store below, so a reader that sees the flag also sees
    // the finished text.
    if (g->idReady.load(std::memory_order_acquire)) return g->id;
    // Worked out without the lock (it may ask the device), then published
    // under it: readers see either no id or the whole one.
    char id[64];
    zet_ioctl_property p;
    memset(&p, 0, sizeof(p));
    p.id = ZetKey_GrabberName;
    // Inputs of one board share its serial, so only multi-input grabbers get the input's name
    // appended. If the name can't be read, the id is the bare serial.
    if ((Imbrex_GetCaps(g) & ZET_CAPS_MULTI_INPUT) && Imbrex_GetProperty(g, &p)) {
        p.value[255] = 0;
        // "serial.name", cut to 63 characters.
        const size_t sn = strnlen(g->serial, sizeof(g->serial) - 1);
        memcpy(id, g->serial, sn);
        size_t n = sn;
        id[n++] = '.';
        // The limit keeps one byte for the terminator: with a serial of 10 characters n is 11,
        // which leaves 63 - 11 = 52 characters for the name.
        const size_t name = strnlen(reinterpret_cast<const char*>(p.value), sizeof(id) - 1 - n);
        memcpy(id + n, p.value, name);
        id[n + name] = 0;
    } else {
        const size_t sn = strnlen(g->serial, sizeof(g->serial) - 1);
        memcpy(id, g->serial, sn);
        id[sn] = 0;
    }
    CS_Lock(&g->lock);
    // Two threads may both have worked out an id. The first one to arrive stores it, and the text
    // isn't changed afterwards, so the returned pointer stays good for the life of the handle.
    if (!g->idReady.load(std::memory_order_relaxed)) {
        memcpy(g->id, id, sizeof(id));
        g->idReady.store(true, std::memory_order_release);
    }
    CS_Unlock(&g->lock);
    return g->id;
}

uint32_t Imbrex_Hash(Imbrexor* g)
{
    if (!g) return 0;
    uint32_t h = g->hash.load(std::memory_order_acquire);
    if (h) return h;
    h = Imbrex_StringHash(Imbrex_GetId(g));
    // Zero in the field means "not computed yet", so a hash that comes out as 0 is stored as 1.
    // Threads that race here compute the same value from the same id, so no lock is needed.
    if (h == 0) h = 1;
    g->hash.store(h, std::memory_order_release);
    return h;
}

uint32_t Imbrex_GetCaps(Imbrexor* g)
{
    if (!g) return 0;
    uint32_t caps = g->caps.load(std::memory_order_acquire);
    // Zero doubles as "unknown": a device that reported no capabilities, or didn't answer, is
    // asked again on the next call.
    if (caps) return caps;
    if (!g->ops->GetProperty) return 0;
    zet_ioctl_property p;
    // Uses SlotRead because Imbrex_GetProperty calls this function for gated ids. A device that
    // reports its capabilities is taken at its word; otherwise they are pieced together from the
    // product id.
    if (SlotRead(g, ZetKey_DeviceCaps, &p)) {
        caps = ValueU32(p);
    } else if (SlotRead(g, ZetKey_ProductId, &p)) {
        uint16_t pid16;
        memcpy(&pid16, p.value, sizeof(pid16));
        const uint32_t pid = pid16;
        caps = 0;
        // For this and the next two features the device's own answer wins, even when it is "no";
        // the product lists only count when it doesn't answer. Example: product 0x3422 with no
        // answers gets EDID, noise filter, DVI and DVI detection, but neither KVM nor VGA.
        if (SlotRead(g, ZetKey_KVMCapable, &p)) {
            if (ValueU32(p)) caps |= ZET_CAPS_KVM;
        } else if (OneOf(pid, {0x1120, 0x3337, 0x3344, 0x3383, 0x4004})) {
            caps |= ZET_CAPS_KVM;
        }
        if (SlotRead(g, ZetKey_HasEDID, &p)) {
            if (ValueU32(p)) caps |= ZET_CAPS_EDID;
        } else if (!OneOf(pid, {0x1110, 0x1120})) {
            caps |= ZET_CAPS_EDID;
        }
        if (SlotRead(g, ZetKey_HasNoiseFilter, &p)) {
            if (ValueU32(p)) caps |= ZET_CAPS_NOISE_FILTER;
        } else if (OneOf(pid, {0x3332, 0x3333, 0x3337, 0x3340, 0x3344, 0x3380, 0x3382, 0x3383, 0x3392, 0x33A2,
                               0x3411, 0x3422, 0x4000, 0x4004, 0x4080})) {
            caps |= ZET_CAPS_NOISE_FILTER;
        }
        if (OneOf(pid, {0x1110, 0x1120, 0x2222, 0x3332, 0x3333, 0x3337, 0x3340, 0x3344, 0x3380, 0x3382, 0x3383,
                        0x3392, 0x33A2, 0x3A00, 0x4000, 0x4004, 0x4080, 0x5000}))
            caps |= ZET_CAPS_VGA;
        if (OneOf(pid, {0x2222, 0x3380, 0x3411, 0x3422, 0x4080, 0x5000})) caps |= ZET_CAPS_DVI;
        if (pid == 0x3422) caps |= ZET_CAPS_DVI_DETECT;
    } else {
        // Nothing is stored, so a device that is only unreachable for now can still be recognised
        // later.
        return 0;
    }
    g->caps.store(caps, std::memory_order_release);
    return caps;
}

uint32_t Imbrex_CapsFromGrabberId(const char* id)
{
    // Works from the id text alone, without a handle or a device, for ids in the form Imbrex_GetId
    // builds.
    if (!id) return 0;
    uint32_t caps = kCapsDefault;
    size_t best = 0;
    for (const CapsRow& row : kCapsRows) {
        const size_t n = strlen(row.prefix);
        if (n > best && strncmp(id, row.prefix, n) == 0) {
            caps = row.caps;
            best = n;
        }
    }
    const size_t len = strlen(id);
    // The suffix replaces the prefix's capabilities outright: "Lyd7.video" first gets the "Lyd"
    // row and then ends up with S-Video alone. The length test keeps the pointer from falling
    // before the start of a short id.
    if (len >= 6 && strcmp(id + len - 6, ".video") == 0) caps = ZET_CAPS_SVIDEO;
    // The table names the two thresholds separately, while GateFor tests the combined bit, so
    // either of them brings it in.
    if (caps & (ZET_CAPS_HSYNC_THRESHOLD | ZET_CAPS_VSYNC_THRESHOLD)) caps |= ZET_CAPS_SYNC_THRESHOLD;
    return caps;
}

const char* Imbrex_GetProductName(Imbrexor* g)
{
    return g && g->ops->GetProductName ? g->ops->GetProductName(g) : nullptr;
}

const char* Imbrex_GetLocation(Imbrexor* g)
{
    return g && g->ops->GetLocation ? g->ops->GetLocation(g) : nullptr;
}

uint32_t Imbrex_GetProductId(Imbrexor* g)
{
    if (!g) return 0;
    const uint32_t pid = g->ops->GetProductId ? g->ops->GetProductId(g) : 0;
    // Only the low 16 bits come from the transport; the handle's kindFlags are merged in on top.
    return (pid & 0xFFFFu) | g->kindFlags;
}

const char* Imbrex_GetInputName(Imbrexor* g)
{
    if (!g) return nullptr;
    if (char* cached = g->inputName.load(std::memory_order_acquire)) return cached;
    zet_ioctl_property p;
    const char* name;
    // The device's own name has priority; the capabilities only supply a fallback. In both cases
    // name doesn't belong to the handle, as it points into p or at a literal, so it is duplicated
    // before it is published.
    if (SlotRead(g, ZetKey_InputName, &p)) {
        p.value[255] = 0;
        name = reinterpret_cast<const char*>(p.value);
    } else {
        const uint32_t caps = Imbrex_GetCaps(g);
        const uint32_t analog = caps & (ZET_CAPS_VGA | ZET_CAPS_DVI);
        if (analog == ZET_CAPS_VGA || analog == ZET_CAPS_DVI)
            name = "VGA";
        else if (analog)
            name = "VGA/DVI";
        else if (caps & ZET_CAPS_SVIDEO)
            name = "S-Video/Composite";
        else if (caps & ZET_CAPS_SDI)
            name = "SDI";
        else
            name = "";
    }
    return Publish(g, &g->inputName, Dup(name));
}

const char* Imbrex_GetDescription(Imbrexor* g)
{
    if (!g) return nullptr;
    if (char* cached = g->description.load(std::memory_order_acquire)) return cached;
    const char* product = Imbrex_GetProductName(g);
    if (!product) return nullptr;
    char* desc = nullptr;
    const char* input = (Imbrex_GetCaps(g) & ZET_CAPS_MULTI_INPUT) ? Imbrex_GetInputName(g) : nullptr;
    if (input && *input) {
        // The 4 extra bytes are the space, the two parentheses and the terminator: "ABC" and "VGA"
        // need 3 + 3 + 4 = 10 for "ABC (VGA)".
        const size_t n = strlen(product) + strlen(input) + 4;
        desc = static_cast<char*>(MEM_Alloc(n));
        if (desc) snprintf(desc, n, "%s (%s)", product, input);
    }
    // Reached for single-input grabbers, for an empty input name and after a failed allocation:
    // the product name alone then serves.
    if (!desc) desc = Dup(product);
    return Publish(g, &g->description, desc);
}

int Imbrex_Equal(Imbrexor* a, Imbrexor* b)
{
    // A handle equals itself, but two NULLs are not equal. Handles of different transports never
    // match; within one transport its own Equal decides, and the ids are compared only when it has
    // none.
    if (a == b && a) return 1;
    if (!a || !b || a->ops != b->ops) return 0;
    if (a->ops->Equal) return a->ops->Equal(a, b) ? 1 : 0;
    const char* ia = Imbrex_GetId(a);
    const char* ib = Imbrex_GetId(b);
    return ia && ib && strcmp(ia, ib) == 0 ? 1 : 0;
}

Imbrexor* Imbrex_Dup(Imbrexor* g)
{
    return g && g->ops->Dup ? g->ops->Dup(g) : nullptr;
}

int Imbrex_IsAlive(Imbrexor* g)
{
    if (!g) return 0;
    // A transport that can't tell is taken to be alive.
    if (!g->ops->IsAlive) return 1;
    return g->ops->IsAlive(g) ? 1 : 0;
}

ImbrexBoard* Imbrex_Board(Imbrexor* g)
{
    if (!g) return nullptr;
    CS_Lock(&g->lock);
    // The board is looked up on first use and kept until Teardown releases it. Holding the lock
    // across the call stops two threads from fetching it twice and losing one reference; a null
    // result is tried again next time.
    if (!g->board && g->ops->Board) g->board = g->ops->Board(g);
    ImbrexBoard* board = g->board;
    CS_Unlock(&g->lock);
    return board;
}

// ---------------------------------------------------------------------------
// Capture control

void Imbrex_GetVideoMode(Imbrexor* g, ioctl_videomode* mode)
{
    if (!mode) return;
    // Cleared before the handle is checked, so the caller reads an all-zero mode when there is no
    // grabber or no such operation.
    memset(mode, 0, sizeof(*mode));
    if (g && g->ops->GetVideoMode) g->ops->GetVideoMode(g, mode);
}

int Imbrex_DetectVideoMode(Imbrexor* g, ioctl_videomode* mode)
{
    return g && g->ops->DetectVideoMode && g->ops->DetectVideoMode(g, mode) ? 1 : 0;
}

int Imbrex_GetGrabParams(Imbrexor* g, ioctl_setparams* params)
{
    return g && params && g->ops->GetGrabParams && g->ops->GetGrabParams(g, params, nullptr) ? 1 : 0;
}

int Imbrex_GetGrabParams2(Imbrexor* g, ioctl_setparams* params, zet_adjustment_range* range)
{
    return g && params && g->ops->GetGrabParams && g->ops->GetGrabParams(g, params, range) ? 1 : 0;
}

int Imbrex_SetGrabParams(Imbrexor* g, const ioctl_setparams* params)
{
    return g && params && g->ops->SetGrabParams && g->ops->SetGrabParams(g, params) ? 1 : 0;
}

int Imbrex_GetProperty(Imbrexor* g, zet_ioctl_property* property)
{
    if (!g || !property || !g->ops->GetProperty) return 0;
    // The property is both input and output: the id, and for some ids bytes in value, go in, and
    // the answer comes back in value. The cache is keyed by the id alone, so it only suits ids
    // whose answer doesn't depend on the input bytes.
    const int32_t id = property->id;
    CS_Lock(&g->lock);
    auto* hit = static_cast<const zet_ioctl_property*>(HASH_Get(&g->propCache, KeyOf(id)));
    // Copied under the lock, while the entry is sure to exist; afterwards hit is only tested
    // against null. The lock is not held during the device request below.
    if (hit) memcpy(property->value, hit->value, sizeof(property->value));
    CS_Unlock(&g->lock);
    if (hit) return 1;
    const uint32_t gate = GateFor(id);
    // An ungated or cached id skips this test. Unknown capabilities count as 0, so a gated
    // property is refused without asking the device.
    if (gate && !(Imbrex_GetCaps(g) & gate)) return 0;
    if (!g->ops->GetProperty(g, property)) return 0;
    if (IsCached(id)) {
        auto* copy = static_cast<zet_ioctl_property*>(MEM_Alloc(sizeof(zet_ioctl_property)));
        if (copy) {
            memcpy(copy, property, sizeof(*copy));
            CS_Lock(&g->lock);
            // Another thread may have cached it meanwhile; a failed insertion
            // is no error.
            if (HASH_Contains(&g->propCache, KeyOf(id)) || !HASH_Put(&g->propCache, KeyOf(id), copy)) {
                // The copy belongs to the table only once it has been inserted; otherwise it is
                // freed here.
                MEM_Free(copy);
            }
            CS_Unlock(&g->lock);
        }
    }
    return 1;
}

int Imbrex_SetProperty(Imbrexor* g, const zet_ioctl_property* property)
{
    if (!g || !property || !g->ops->SetProperty) return 0;
    const uint32_t gate = GateFor(property->id);
    if (gate && !(Imbrex_GetCaps(g) & gate)) return 0;
    return g->ops->SetProperty(g, property) ? 1 : 0;
}

ImbrexVgaModes* Imbrex_GetVGAModes(Imbrexor* g)
{
    return g && g->ops->GetVGAModes ? g->ops->GetVGAModes(g) : nullptr;
}

int Imbrex_SetVGAModes(Imbrexor* g, const ImbrexVgaModes* modes)
{
    return g && modes && g->ops->SetVGAModes && g->ops->SetVGAModes(g, modes) ? 1 : 0;
}

int Imbrex_SendPS2(Imbrexor* g, const ioctl_sendps2* data)
{
    return g && data && g->ops->SendPS2 && g->ops->SendPS2(g, data) ? 1 : 0;
}

int Imbrex_SetMaxFps(Imbrexor* g, double fps)
{
    return g && g->ops->SetMaxFps && g->ops->SetMaxFps(g, fps) ? 1 : 0;
}

int Imbrex_Start(Imbrexor* g)
{
    // With no Start operation there is nothing to do and the call counts as a success, unlike
    // Imbrex_StartStream, which then returns 0.
    if (!g || !g->ops->Start) return 1;
    return g->ops->Start(g) ? 1 : 0;
}

int Imbrex_StartStream(Imbrexor* g, uint32_t format, const zet_rect* crop)
{
    return g && g->ops->StartStream && g->ops->StartStream(g, format, crop) ? 1 : 0;
}

void Imbrex_Stop(Imbrexor* g)
{
    if (g && g->ops->Stop) g->ops->Stop(g);
}

int Imbrex_RegisterVideoCB2(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context)
{
    if (!g || !g->ops->SetVideoCB) return 0;
    g->ops->SetVideoCB(g, callbacks, context);
    return 1;
}

int Imbrex_RegisterVideoCB(Imbrexor* g, const ImbrexVideoCB1* callbacks, void* context)
{
    if (!callbacks) return Imbrex_RegisterVideoCB2(g, nullptr, context);
    // This record lives only for the duration of the call, so a transport has to copy it in
    // SetVideoCB rather than keep its address. The error member is null because the older record
    // has none.
    const ImbrexVideoCB cb{callbacks->modeChanged, callbacks->frame, nullptr};
    return Imbrex_RegisterVideoCB2(g, &cb, context);
}

ioctl_grabframe2* Imbrex_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop)
{
    return g && g->ops->Frame ? g->ops->Frame(g, format, crop) : nullptr;
}

ioctl_grabframe2* Imbrex_FrameExt(Imbrexor* g, uint32_t format, const zet_rect* source, const zet_rect* target,
                                  int32_t width, int32_t height, uint64_t* timestamp)
{
    return g && g->ops->FrameExt ? g->ops->FrameExt(g, format, source, target, width, height, timestamp) : nullptr;
}

void Imbrex_Release(Imbrexor* g, ioctl_grabframe2* frame)
{
    if (g && frame && g->ops->Release) g->ops->Release(g, frame);
}

// ---------------------------------------------------------------------------
// Frame memory

namespace {

// The four public variants fill one common record and end here. Without both an allocator and a
// matching free function the transport gets nulls, which withdraws callbacks set earlier; the
// context is dropped with them. The record is the caller's local, so it must be copied, not kept.
void InstallAlloc(Imbrexor* g, bool usable, const ImbrexMemCallbacks& cb, void* context)
{
    if (!g || !g->ops->SetAlloc) return;
    if (usable)
        g->ops->SetAlloc(g, &cb, context);
    else
        g->ops->SetAlloc(g, nullptr, nullptr);
}

} // namespace

void Imbrex_SetAlloc(Imbrexor* g, const ImbrexAllocCallbacks* c, void* context)
{
    ImbrexMemCallbacks cb{};
    if (c) {
        cb.allocFn = c->allocFn;
        cb.freeFn = c->freeFn;
    }
    InstallAlloc(g, c && c->allocFn && c->freeFn, cb, context);
}

void Imbrex_SetAlloc2(Imbrexor* g, const ImbrexAllocCallbacks2* c, void* context)
{
    ImbrexMemCallbacks cb{};
    if (c) {
        cb.allocFn = c->allocFn;
        cb.freeFn = c->freeFn;
        cb.sizeFn = c->sizeFn;
    }
    InstallAlloc(g, c && c->allocFn && c->freeFn, cb, context);
}

void Imbrex_SetAlloc3(Imbrexor* g, const ImbrexAllocCallbacks3* c, void* context)
{
    ImbrexMemCallbacks cb{};
    if (c) {
        cb.allocFn = c->allocFn;
        cb.freeFn = c->freeFn;
        cb.sizeCropFn = c->sizeCropFn;
    }
    InstallAlloc(g, c && c->allocFn && c->freeFn, cb, context);
}

void Imbrex_SetAlloc4(Imbrexor* g, const ImbrexAllocCallbacks4* c, void* context)
{
    ImbrexMemCallbacks cb{};
    if (c) {
        cb.allocFn = c->allocFn;
        cb.freeSizedFn = c->freeSizedFn;
        cb.sizeCropFn = c->sizeCropFn;
    }
    // This variant frees with the size, so freeSizedFn takes the place of freeFn in the test.
    InstallAlloc(g, c && c->allocFn && c->freeSizedFn, cb, context);
}

void Imbrex_MemFree(const ImbrexFreeRec* rec, void* context, void* buffer, uint32_t size)
{
    if (!buffer || !rec) return;
    // The sized function is preferred when both are set. With neither, the buffer is left alone.
    if (rec->freeSizedFn)
        rec->freeSizedFn(context, buffer, size);
    else if (rec->freeFn)
        rec->freeFn(context, buffer);
}

uint32_t Imbrex_DefaultMemSize(void* context, int32_t width, int32_t height, uint32_t format)
{
    (void)context;
    const int32_t bits = zetcom_format_bpp(format);
    if (bits <= 0 || width <= 0 || height <= 0) return 0;
    // The division comes last so that formats with fewer than 8 bits per pixel work: 1920 x 1080
    // at 24 bits gives 6220800 bytes. A frame of 40000 x 40000 at 32 bits would need 6.4 billion
    // bytes and yields 0.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * uint64_t(bits) / 8;
    return bytes > 0xFFFFFFFFull ? 0 : uint32_t(bytes);
}

void* Imbrex_DefaultMemAlloc(void* context, uint32_t size)
{
    (void)context;
    return MEM_Alloc(size);
}

void Imbrex_DefaultMemFree(void* context, void* buffer)
{
    (void)context;
    MEM_Free(buffer);
}

// ---------------------------------------------------------------------------
// Mode lists through property 14

ImbrexVgaModes* Imbrex_GetModes(Imbrexor* g)
{
    if (!g) return nullptr;
    vesa_videomode custom[8];
    int numCustom = 0;
    zet_ioctl_property p;
    for (int32_t i = 0; i < 8; i++) {
        memset(&p, 0, sizeof(p));
        p.id = ZetKey_VGAMode;
        // The slot number goes in through the first four bytes of value, and the answer overwrites
        // it. Property 14 must stay out of kCachedIds, or all slots would return the first one's
        // mode.
        memcpy(p.value, &i, sizeof(i));
        if (!Imbrex_GetProperty(g, &p)) return nullptr;
        custom_videomode m;
        memcpy(&m, p.value, sizeof(m));
        // Empty slots are skipped, so list positions are not slot numbers: valid slots 0 and 5
        // become entries 0 and 1, and Imbrex_SetModes would write them back to slots 0 and 1.
        if (m.mode.Type & VESA_MODE_VALID) custom[numCustom++] = m.mode;
    }
    constexpr int32_t kLastIndex = 998;
    static_assert(kLastIndex - 8 + 1 == 991);
    // Scratch space for the worst case, slots 8 to 998, since the number of valid modes is known
    // only after reading them.
    auto* std_ = static_cast<vesa_videomode*>(MEM_Alloc(sizeof(vesa_videomode) * 991));
    if (!std_) return nullptr;
    int numStd = 0;
    for (int32_t i = 8; i <= kLastIndex; i++) {
        memset(&p, 0, sizeof(p));
        p.id = ZetKey_VGAMode;
        memcpy(p.value, &i, sizeof(i));
        // The first refusal marks the end of the standard modes and is no error, whereas a refusal
        // among the eight custom slots fails the whole call.
        if (!Imbrex_GetProperty(g, &p)) break;
        custom_videomode m;
        memcpy(&m, p.value, sizeof(m));
        if (m.mode.Type & VESA_MODE_VALID) std_[numStd++] = m.mode;
    }
    const size_t bytes = sizeof(ImbrexVgaModes) + sizeof(vesa_videomode) * size_t(numCustom + numStd);
    auto* block = static_cast<ImbrexVgaModes*>(MEM_Alloc(bytes));
    if (!block) {
        MEM_Free(std_);
        return nullptr;
    }
    // The modes follow the header directly, custom ones first: with 2 custom and 3 standard modes,
    // customModes is list and stdModes is list + 2. One Imbrex_Free releases everything.
    auto* list = reinterpret_cast<vesa_videomode*>(block + 1);
    memcpy(list, custom, sizeof(vesa_videomode) * size_t(numCustom));
    memcpy(list + numCustom, std_, sizeof(vesa_videomode) * size_t(numStd));
    MEM_Free(std_);
    block->customModes = numCustom ? list : nullptr;
    block->stdModes = numStd ? list + numCustom : nullptr;
    block->numCustomModes = numCustom;
    block->numStdModes = numStd;
    return block;
}

int Imbrex_SetModes(Imbrexor* g, const ImbrexVgaModes* modes)
{
    if (!g || !modes) return 0;
    int ok = 1;
    zet_ioctl_property p;
    for (int32_t i = 0; i < 8; i++) {
        custom_videomode m{};
        m.index = i;
        // All eight custom slots are written; those past the end of the list get a zeroed mode, so
        // custom modes left from before are cleared. With 3 custom modes, slots 3 to 7 are
        // emptied.
        if (i < modes->numCustomModes && modes->customModes) m.mode = modes->customModes[i];
        memset(&p, 0, sizeof(p));
        p.id = ZetKey_VGAMode;
        memcpy(p.value, &m, sizeof(m));
        // A refused slot makes the result 0, but the remaining slots are still written.
        if (!Imbrex_SetProperty(g, &p)) ok = 0;
    }
    // Entry k goes to slot 8 + k, so the last one allowed is 990, for slot 998. Standard slots
    // beyond the list are left untouched.
    for (int32_t k = 0; modes->stdModes && k < modes->numStdModes && k <= 998 - 8; k++) {
        custom_videomode m{};
        m.index = 8 + k;
        m.mode = modes->stdModes[k];
        memset(&p, 0, sizeof(p));
        p.id = ZetKey_VGAMode;
        memcpy(p.value, &m, sizeof(m));
        if (!Imbrex_SetProperty(g, &p)) ok = 0;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Reference counting

Imbrexor* Imbrex_AddRef(Imbrexor* g)
{
    if (!g) return nullptr;
    // The caller must already hold a reference, since the lock lies inside the object that the
    // count keeps alive.
    CS_Lock(&g->lock);
    g->refCount++;
    CS_Unlock(&g->lock);
    return g;
}

void Imbrex_ReleaseRef(Imbrexor* g)
{
    if (!g) return;
    CS_Lock(&g->lock);
    const bool last = --g->refCount == 0;
    // Inside one of this grabber's streaming callbacks the teardown waits
    // until the callback returns (Imbrex_CallbackLeave): closing here would
    // make the streaming thread wait for itself and then run on freed memory.
    const bool defer = last && g->callbackDepth > 0 && InCallbackOf(g);
    if (defer) g->destroyPending = 1;
    CS_Unlock(&g->lock);
    // last was settled under the lock, so only one thread gets here for a handle. A release from a
    // thread outside the callbacks tears down at once.
    if (last && !defer) Teardown(g);
}

void Imbrex_Close(Imbrexor* g)
{
    if (!g) return;
    bool close = false;
    CS_Lock(&g->lock);
    // Closes the transport at once, even while others hold references; their handles remain valid
    // memory until released. The flag keeps a second Close, or the later Teardown, from closing
    // again.
    if (!g->closed) {
        g->closed = 1;
        close = true;
    }
    CS_Unlock(&g->lock);
    if (close && g->ops->Close) g->ops->Close(g);
    // Gives up the caller's own reference, so the handle must not be used after Imbrex_Close.
    Imbrex_ReleaseRef(g);
}
