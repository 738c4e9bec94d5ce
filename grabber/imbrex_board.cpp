// PCIe boards: building a board from its node (serial, product, kind, grabber
// name lists), the counted handle, opening its grabbers, raw commands, and
// the registry keyed by node name.
#include "grabber/imbrex_board.h"

#include "grabber/imbrex_usb_internal.h"
#include "tobra/s_mem.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

namespace {

// The module mutex is never destroyed, so a board released after Deinit
// still locks a live mutex; the registry itself comes and goes (Init and
// Deinit are not counted: the registry exists from the first Init to the
// next Deinit).
std::mutex moduleMutex;
// Maps a node name to a board without owning it: entries hold no reference, so
// ImbrexBoard_ReleaseRef must erase a board's entry before freeing the board.
std::unordered_map<std::string, ImbrexBoard*>* registry = nullptr; // under moduleMutex

// Runs once the last reference is gone and the registry no longer points at b. The board was built
// by placement new in MEM_Alloc0 memory, so the destructor is called by hand before MEM_Free; a
// plain delete would use the wrong allocator.
void DeleteBoard(ImbrexBoard* b)
{
    zet_close_driver(b->node);
    MEM_Free(b->productName);
    b->~_ImbrexBoard();
    MEM_Free(b);
}

ZetHandle* OpenNode(const char* name, size_t maxLength)
{
    if (!ImbrexBoard_ValidNodeName(name, maxLength)) return nullptr;
    // The longest name allowed by either limit is 32 characters: with "/dev/" and the terminator
    // that makes 38 bytes, so the path is never cut.
    char path[48];
    snprintf(path, sizeof(path), "/dev/%s", name);
    return zet_open_driver_device(path);
}

// Registers b unless a live board of its name is registered (a dying one is
// replaced). Under moduleMutex.
void RegisterLocked(ImbrexBoard* b)
{
    if (!registry) return;
    auto it = registry->find(b->nodeName);
    if (it != registry->end()) {
        ImbrexBoard* old = it->second;
        // The old board can be locked here because its release needs moduleMutex, held by our
        // caller, before it may free the board.
        std::lock_guard<std::mutex> l(old->lock);
        if (old->refCount > 0) return;
        it->second = b;
        return;
    }
    // A failed insertion is swallowed: the board stays usable and is just not shared.
    try {
        registry->emplace(b->nodeName, b);
    } catch (...) {
    }
}

} // namespace

bool ImbrexBoard_ValidNodeName(const char* name, size_t maxLength)
{
    if (!name || !name[0]) return false;
    // Looking one character past the limit tells a name that fits from one too long without
    // reading further: with a limit of 31, a 40-character name gives 32 and is refused. The strchr
    // then runs only on a name known to be terminated.
    const size_t n = strnlen(name, maxLength + 1);
    return n <= maxLength && !strchr(name, '/');
}

void ImbrexBoard_Init()
{
    std::lock_guard<std::mutex> l(moduleMutex);
    if (!registry) registry = new (std::nothrow) std::unordered_map<std::string, ImbrexBoard*>;
}

void ImbrexBoard_Deinit()
{
    std::lock_guard<std::mutex> l(moduleMutex);
    delete registry; // boards still open are not freed
    registry = nullptr;
}

// Asks for the count, then for each name by index. A count of 0 succeeds and adds nothing; on a
// later failure the names already appended stay in the list, so a caller must discard it when 0 is
// returned.
int ImbrexBoard_QueryDevNames2(ZetHandle* node, uint32_t countCode, uint32_t nameCode, std::vector<std::string>* list)
{
    if (!node || !list) return 0;
    int32_t count = 0;
    if (!zet_ioctl(node, countCode, &count, sizeof(count))) return 0;
    if (count < 0 || count > 255) return 0;
    for (int32_t i = 0; i < count; i++) {
        ioctl_devname rec{};
        rec.index = i;
        if (!zet_ioctl(node, nameCode, &rec, sizeof(rec))) return 0;
        // Kept whole (up to 32 bytes): a name without room for its end is
        // refused when opened, never cut to another node's name.
        try {
            list->emplace_back(rec.name, strnlen(rec.name, sizeof(rec.name)));
        } catch (...) {
            return 0;
        }
    }
    return 1;
}

// On success the board owns node and closes it when deleted; on failure node stays open and the
// caller must close it. The new board starts with one reference and is not yet registered.
ImbrexBoard* ImbrexBoard_FromZetHandle(ZetHandle* node)
{
    if (!node) return nullptr;
    void* mem = MEM_Alloc0(sizeof(ImbrexBoard));
    if (!mem) return nullptr;
    auto* b = new (mem) ImbrexBoard;
    uint32_t type = 0;
    b->productName = ImbrexLocal_GetNameAndType(node, &type);
    bool ok = b->productName != nullptr;
    if (ok) {
        zet_getsn(node, b->serial, sizeof(b->serial));
        const uint32_t kind = ImbrexLocal_GetTypeFlag(node, type, b->serial);
        // Only the low 16 bits of the type are kept: a type of 0x12345 contributes 0x2345, and
        // kind supplies the rest.
        b->productId = kind | (type & 0xFFFF);
        b->location = ImbrexLocal_BusName(kind);
        ok = b->serial[0] != 0 &&
             ImbrexBoard_QueryDevNames2(node, HALCYX_IOC_AUDIO_GRABBER_COUNT, HALCYX_IOC_AUDIO_GRABBER_NAME,
                                        &b->audio) &&
             ImbrexBoard_QueryDevNames2(node, HALCYX_IOC_VIDEO_GRABBER_COUNT, HALCYX_IOC_VIDEO_GRABBER_NAME,
                                        &b->video);
    }
    if (!ok) {
        MEM_Free(b->productName);
        b->~_ImbrexBoard();
        MEM_Free(b);
        return nullptr;
    }
    snprintf(b->nodeName, sizeof(b->nodeName), "%s", zet_get_dev(node));
    b->node = node;
    b->hash = Imbrex_StringHash(b->nodeName);
    b->refCount = 1;
    return b;
}

ImbrexBoard* ImbrexBoard_OpenDev(const char* nodeName)
{
    if (!ImbrexBoard_ValidNodeName(nodeName, IMBREXBOARD_NAME_MAX)) return nullptr;
    // Held through lookup, opening and registration, so two threads opening the same name cannot
    // both miss and build separate boards.
    std::lock_guard<std::mutex> l(moduleMutex);
    if (registry) {
        auto it = registry->find(nodeName);
        if (it != registry->end()) {
            ImbrexBoard* b = it->second;
            std::lock_guard<std::mutex> bl(b->lock);
            // A count of 0 means another thread is already releasing this board and will free it,
            // so it must not be revived; a new one is built and takes over its entry.
            if (b->refCount > 0) {
                b->refCount++;
                return b;
            }
        }
    }
    ZetHandle* node = OpenNode(nodeName, IMBREXBOARD_NAME_MAX);
    if (!node) return nullptr;
    ImbrexBoard* b = ImbrexBoard_FromZetHandle(node);
    if (!b) {
        zet_close_driver(node);
        return nullptr;
    }
    RegisterLocked(b);
    return b;
}

ImbrexBoard* ImbrexBoard_OpenId(const char* id)
{
    return ImbrexBoard_OpenDev(id);
}

// Does not look in the registry first: each success builds a new handle. If a live board already
// has the name, that one keeps the entry and this one stays unregistered.
ImbrexBoard* ImbrexBoard_OpenIndex(int index)
{
    if (index < 0 || index >= ZET_MAX_BOARDS) return nullptr;
    char name[32];
    snprintf(name, sizeof(name), "norvaneboard%d", index);
    ZetHandle* node = OpenNode(name, IMBREXBOARD_NAME_MAX);
    if (!node) return nullptr;
    ImbrexBoard* b = ImbrexBoard_FromZetHandle(node);
    if (!b) {
        zet_close_driver(node);
        return nullptr;
    }
    std::lock_guard<std::mutex> l(moduleMutex);
    RegisterLocked(b);
    return b;
}

// Fills boards without gaps: if only nodes 0 and 2 open, they land in boards[0] and boards[1]. The
// caller owns one reference to each. With NULL boards it only counts nodes that open, without
// building boards, so the count may include a node that a real call would skip.
int ImbrexBoard_OpenAll(ImbrexBoard** boards, int max)
{
    if (max < 1) return 0;
    std::unique_lock<std::mutex> l(moduleMutex, std::defer_lock);
    if (boards) l.lock();
    int n = 0;
    for (int i = 0; i < ZET_MAX_BOARDS && n < max; i++) {
        char name[32];
        snprintf(name, sizeof(name), "norvaneboard%d", i);
        ZetHandle* node = OpenNode(name, IMBREXBOARD_NAME_MAX);
        if (!node) continue;
        if (!boards) {
            zet_close_driver(node);
            n++;
            continue;
        }
        ImbrexBoard* b = ImbrexBoard_FromZetHandle(node);
        if (!b) {
            zet_close_driver(node);
            continue;
        }
        boards[n++] = b;
        RegisterLocked(b);
    }
    return n;
}

int ImbrexBoard_Count()
{
    return ImbrexBoard_OpenAll(nullptr, 255);
}

// The caller must already hold a reference, since a count that reached 0 is not checked for here.
ImbrexBoard* ImbrexBoard_AddRef(ImbrexBoard* board)
{
    if (!board) return nullptr;
    std::lock_guard<std::mutex> l(board->lock);
    board->refCount++;
    return board;
}

void ImbrexBoard_ReleaseRef(ImbrexBoard* board)
{
    if (!board) return;
    {
        // This lock is dropped before moduleMutex is taken, because the open paths lock in the
        // order module, then board; nesting them the other way could deadlock. It must also be
        // free before the mutex is destroyed with the board.
        std::lock_guard<std::mutex> l(board->lock);
        if (--board->refCount > 0) return;
    }
    {
        std::lock_guard<std::mutex> l(moduleMutex);
        if (registry) {
            auto it = registry->find(board->nodeName);
            // The entry may by now belong to a newer board of the same name, which must stay
            // registered.
            if (it != registry->end() && it->second == board) registry->erase(it);
        }
    }
    DeleteBoard(board);
}

// The string lives inside the board, so it is valid only while the caller holds a reference.
const char* ImbrexBoard_GetSN(ImbrexBoard* board)
{
    return board ? board->serial : nullptr;
}

const char* ImbrexBoard_GetProductName(ImbrexBoard* board)
{
    return board ? board->productName : nullptr;
}

const char* ImbrexBoard_GetLocation(ImbrexBoard* board)
{
    return board ? board->location : nullptr;
}

uint32_t ImbrexBoard_GetProductId(ImbrexBoard* board)
{
    return board ? board->productId : 0;
}

uint32_t ImbrexBoard_Hash(ImbrexBoard* board)
{
    return board ? board->hash : 0;
}

ZetHandle* ImbrexBoard_GetZetHandle(ImbrexBoard* board)
{
    return board ? board->node : nullptr;
}

int ImbrexBoard_AudioCount(ImbrexBoard* board)
{
    return board ? int(board->audio.size()) : 0;
}

int ImbrexBoard_VideoCount(ImbrexBoard* board)
{
    return board ? int(board->video.size()) : 0;
}

int ImbrexBoard_Equal(ImbrexBoard* a, ImbrexBoard* b)
{
    if (a == b) return 1; // also two NULLs
    if (!a || !b) return 0;
    // Different hashes settle the question cheaply; equal ones may collide, so the names decide.
    if (a->hash != b->hash) return 0;
    return strcmp(a->nodeName, b->nodeName) == 0;
}

Imbrexor* ImbrexBoard_OpenGrabber(const std::vector<std::string>* list, int index)
{
    if (!list || index < 0 || size_t(index) >= list->size()) return nullptr;
    const std::string& name = (*list)[size_t(index)];
    ZetHandle* node = OpenNode(name.c_str(), IMBREXBOARD_GRABBER_NAME_MAX);
    return node ? UsbGrab_FromHandle(node) : nullptr;
}

// The grabber gets a node handle of its own, and no reference to the board is taken here.
Imbrexor* ImbrexBoard_OpenVideo(ImbrexBoard* board, int index)
{
    return board ? ImbrexBoard_OpenGrabber(&board->video, index) : nullptr;
}

Imbrexor* ImbrexBoard_OpenAudio(ImbrexBoard* board, int index)
{
    return board ? ImbrexBoard_OpenGrabber(&board->audio, index) : nullptr;
}

// The record's size is taken from the command code, so record must point to at least that many
// bytes.
int ImbrexBoard_Ioctl(ImbrexBoard* board, uint32_t code, void* record)
{
    if (!board || !board->node) return 0;
    return zet_ioctl(board->node, code, record, ZET_IOCPARM_LEN(code));
}
