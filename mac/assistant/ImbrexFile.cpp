// The file replay grabber: opening a recorded frame file (or standard input),
// reading one frame header ahead, and handing out each frame decoded and
// converted to the format asked for, through the grabber operation table.
#include "mac/assistant/ImbrexFile.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_format.h"
#include "grabber/zetdec.h"
#include "tobra/s_file.h"
#include "tobra/s_mem.h"
#include "tobra/s_str.h"

namespace {

// The record of the 64-bit frame head; the pixels follow it.
constexpr size_t kHeadSize = sizeof(ioctl_grabframe2);
static_assert(kHeadSize == 52, "the 64-bit frame head");

struct FileGrab {
    Imbrexor header;
    File* in;
    bool fromStdin;
    uint8_t* frameHeader;     // zetdec_get_minheaderlen() bytes
    uint32_t frameHeaderLen;
    bool frameHeaderFull;     // holds the header of the next frame
    bool ended;               // a short read: the replay is over
    zetdec_context* decoder;
    char* location;           // the path, or "stdin"
};

FileGrab* Own(Imbrexor* g) { return g && g->ops == &imbrexFile ? reinterpret_cast<FileGrab*>(g) : nullptr; }

class Locked {
public:
    explicit Locked(FileGrab* f) : f_(f) { CS_Lock(&f_->header.lock); }
    ~Locked() { CS_Unlock(&f_->header.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    FileGrab* f_;
};

void CloseStream(FileGrab* f) {
    if (!f->in) return;
    if (f->fromStdin) FILE_Detach(f->in);  // standard input stays the process's
    FILE_Close(f->in);
    f->in = nullptr;
}

// Every field of a zero-filled object that Destroy undoes.
void Destroy(FileGrab* f, bool commonInit) {
    CloseStream(f);
    MEM_Free(f->frameHeader);
    zetdec_deinit_context(f->decoder);
    MEM_Free(f->location);
    if (commonInit) Imbrex_CommonDestroy(&f->header);
    f->~FileGrab();
    MEM_Free(f);
}

// Reads the next frame header when none is held (under the lock).
bool ReadFrameHeader(FileGrab* f) {
    if (f->frameHeaderFull) return true;
    if (f->ended || !f->in) return false;
    if (!FILE_ReadAll(f->in, f->frameHeader, static_cast<int32_t>(f->frameHeaderLen))) {
        f->ended = true;
        return false;
    }
    f->frameHeaderFull = true;
    return true;
}

// Header plus packet data of the next frame, 0 when there is none or it is
// not a frame we accept (the header then stays held: every later call fails
// the same way).
uint64_t FrameSize(FileGrab* f) {
    if (!ReadFrameHeader(f)) return 0;
    const uint32_t headerLen = zetdec_get_headerlen(f->decoder, f->frameHeader);
    if (headerLen == 0) return 0;
    const uint32_t payload = zetdec_get_framelen(f->decoder, f->frameHeader);
    if (payload > IMBREXFILE_MAX_PAYLOAD) return 0;
    return uint64_t{headerLen} + payload;
}

ioctl_grabframe2* NewRecord(uint64_t size) {
    auto* r = static_cast<ioctl_grabframe2*>(MEM_Alloc(kHeadSize + size));
    if (!r) return nullptr;
    std::memset(r, 0, kHeadSize);
    r->buffer = reinterpret_cast<uint8_t*>(r) + kHeadSize;
    r->buffer_len = static_cast<uint32_t>(size);
    return r;
}

// Output bytes of a decoded picture: crop width x height x bpp / 8, or the
// mode's when the crop gives (next to) nothing; 0 when unusable.
uint64_t DecodedSize(const ioctl_grabframe2* r, uint32_t format) {
    const int64_t bpp = zetcom_format_bpp(format);
    constexpr int64_t kMaxPixels = int64_t{IMBREXFILE_MAX_OUTPUT} * 8;  // keeps pixels x bpp far from overflow
    auto bytes = [&](int32_t w, int32_t h, int64_t* out) {
        const int64_t pixels = int64_t{w} * h;
        if (pixels > kMaxPixels || pixels < -kMaxPixels) return false;
        *out = pixels * bpp / 8;
        return true;
    };
    int64_t size = 0;
    if (!bytes(r->crop.width, r->crop.height, &size)) return 0;
    if (size >= -7 && size <= 7 && !bytes(r->mode.width, r->mode.height, &size)) return 0;
    if (size <= 0 || static_cast<uint64_t>(size) > IMBREXFILE_MAX_OUTPUT) return 0;
    return static_cast<uint64_t>(size);
}

}  // namespace

Imbrexor* ImbrexFile_Open(const char* path) {
    if (!path) return nullptr;
    const bool fromStdin = std::strcmp(path, "-") == 0;
    // A path is a regular file, opened without waiting: a FIFO or device in
    // its place is refused at once rather than holding the caller.
    File* in = fromStdin ? FILE_AttachToFile(stdin, "stdin") : FILE_OpenRegular(path);
    if (!in) return nullptr;
    void* mem = MEM_Alloc0(sizeof(FileGrab));
    if (!mem) {
        if (fromStdin) FILE_Detach(in);
        FILE_Close(in);
        return nullptr;
    }
    auto* f = new (mem) FileGrab;
    f->in = in;
    f->fromStdin = fromStdin;
    if (!Imbrex_CommonInit(&f->header)) {
        Destroy(f, false);
        return nullptr;
    }
    f->location = STRING_Dup8(fromStdin ? "stdin" : path);
    f->frameHeaderLen = zetdec_get_minheaderlen();
    f->frameHeader = static_cast<uint8_t*>(MEM_Alloc(f->frameHeaderLen));
    f->decoder = zetdec_init_context();
    if (!f->location || !f->frameHeader || !f->decoder) {
        Destroy(f, true);
        return nullptr;
    }
    f->header.ops = &imbrexFile;
    f->header.kindFlags = IMBREXFILE_PRODUCT_ID & ZET_KIND_MASK;
    f->header.hash.store(Imbrex_StringHash(f->location));
    return &f->header;
}

Imbrexor* FileGrab_Dup(Imbrexor* g) {
    FileGrab* f = Own(g);
    // Standard input cannot be opened a second time.
    return f && !f->fromStdin ? ImbrexFile_Open(f->location) : nullptr;
}

int FileGrab_Equal(Imbrexor* g, Imbrexor* other) {
    FileGrab* a = Own(g);
    FileGrab* b = Own(other);
    return a && b && std::strcmp(a->location, b->location) == 0;
}

const char* FileGrab_GetProductName(Imbrexor* g) { return Own(g) ? "File" : nullptr; }

const char* FileGrab_GetLocation(Imbrexor* g) {
    FileGrab* f = Own(g);
    return f ? f->location : nullptr;
}

uint32_t FileGrab_GetProductId(Imbrexor* g) { return Own(g) ? IMBREXFILE_PRODUCT_ID : 0; }

int FileGrab_DetectVM(Imbrexor* g, ioctl_videomode* mode) {
    FileGrab* f = Own(g);
    if (!f) return 0;
    Locked lock(f);
    if (!ReadFrameHeader(f)) return 0;
    if (mode) zetdec_get_videomode(f->decoder, f->frameHeader, mode);
    return 1;
}

void FileGrab_GetVM(Imbrexor* g, ioctl_videomode* mode) {
    if (!mode) return;
    if (!FileGrab_DetectVM(g, mode)) *mode = ioctl_videomode{};
}

int FileGrab_GetProp(Imbrexor* g, zet_ioctl_property* property) {
    if (!Own(g) || !property) return 0;
    auto put = [&](const void* value, size_t size) {
        std::memset(property->value, 0, sizeof property->value);
        std::memcpy(property->value, value, size);
        return 1;
    };
    const int32_t zero = 0, one = 1;
    switch (property->id) {
    case ZetKey_ProductId: {
        const uint16_t id = 0;
        return put(&id, sizeof id);
    }
    case ZetKey_ProductType:
    case ZetKey_KVMCapable:
    case ZetKey_HasEDID:
        return put(&zero, sizeof zero);
    case ZetKey_HasNoiseFilter:
        return put(&one, sizeof one);
    case ZetKey_Version: {
        const zet_version v{3, 30, 3, 8};
        return put(&v, sizeof v);
    }
    case ZetKey_ProductName:
        return put("Simulation", sizeof "Simulation");
    default:
        return 0;
    }
}

ioctl_grabframe2* FileGrab_Frame(Imbrexor* g, uint32_t format, const zet_rect*) {
    FileGrab* f = Own(g);
    if (!f) return nullptr;
    Locked lock(f);
    const uint64_t size = FrameSize(f);
    if (size == 0) return nullptr;
    ioctl_grabframe2* r = NewRecord(size);
    if (!r) return nullptr;
    const uint8_t* head = f->frameHeader;
    r->format = zetdec_get_cpalette(f->decoder, head);
    zetdec_get_videomode(f->decoder, head, &r->mode);
    zetdec_get_frameres(f->decoder, head, &r->crop);
    r->image_len = static_cast<uint32_t>(size);
    auto* data = static_cast<uint8_t*>(r->buffer);
    std::memcpy(data, head, f->frameHeaderLen);
    const uint64_t rest = size - f->frameHeaderLen;
    f->frameHeaderFull = false;
    if (rest == 0 || !FILE_ReadAll(f->in, data + f->frameHeaderLen, static_cast<int32_t>(rest))) {
        if (rest != 0) f->ended = true;
        MEM_Free(r);
        return nullptr;
    }

    const uint32_t wanted = zetcom_format_id(format);
    if (zetcom_format_is_compressed(r->format) && !zetcom_format_is_compressed(wanted)) {
        uint32_t out = wanted;
        if (!zetdec_set_palette(f->decoder, data, size, wanted)) {
            out = zetdec_get_palette(f->decoder, data);
            zetdec_set_palette(f->decoder, data, size, out);  // the decoder's own choice, not a stale one
        }
        const uint64_t outSize = DecodedSize(r, out);
        ioctl_grabframe2* d = outSize ? NewRecord(outSize) : nullptr;
        if (!d) {
            MEM_Free(r);
            return nullptr;
        }
        d->crop = r->crop;
        d->mode = r->mode;
        // The decoder answers the input bytes it used: more than 0 is a frame.
        if (zetdec_decompress_frame(f->decoder, data, size, d->buffer, outSize) <= 0) {
            MEM_Free(d);
            MEM_Free(r);
            return nullptr;
        }
        MEM_Free(r);
        r = d;
        r->format = out;
        r->image_len = static_cast<uint32_t>(outSize);
    }
    if (zetcom_format_id(r->format) == wanted) {
        r->format = format;
    } else if (Imbrex_ConvertFrame(r, format)) {
        r->format = format;
    }
    return r;
}

void FileGrab_Release(Imbrexor* g, ioctl_grabframe2* frame) {
    if (Own(g)) MEM_Free(frame);
}

void FileGrab_Free(Imbrexor* g) {
    FileGrab* f = Own(g);
    if (f) Destroy(f, true);
}

// clang-format off
const ImbrexOps imbrexFile = {
    nullptr,                  // SetAlloc
    FileGrab_Dup,
    nullptr,                  // Board
    nullptr,                  // IsAlive
    FileGrab_Equal,
    FileGrab_GetProductName,
    FileGrab_GetLocation,
    FileGrab_GetProductId,
    FileGrab_GetVM,
    FileGrab_DetectVM,
    nullptr,                  // GetGrabParams
    nullptr,                  // SetGrabParams
    FileGrab_GetProp,
    nullptr,                  // SetProperty
    nullptr,                  // GetVGAModes
    nullptr,                  // SetVGAModes
    nullptr,                  // SendPS2
    nullptr,                  // SetMaxFps
    nullptr,                  // Start
    nullptr,                  // StartStream
    nullptr,                  // SetVideoCB
    nullptr,                  // Stop
    FileGrab_Frame,
    nullptr,                  // FrameExt
    FileGrab_Release,
    nullptr,                  // Close
    FileGrab_Free,
};
// clang-format on
