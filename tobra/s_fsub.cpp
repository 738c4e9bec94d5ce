// Length-limited sub-stream (SubFileIO): reads at most a given number of
// bytes from a target stream; the network receive loop frames each message
// with one. Closing it never closes the target.
#include <algorithm>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

// Caps reading by comparing limit with file.bytesRead, which SubRead consults but does not
// advance; that is left to the stream layer above it. Writes and flushes pass to the target
// without a limit. To read several frames from one target, call FSUB_SkipRest to move past the
// current frame and then FSUB_Reset for the next; the other order loses the count of what was
// left. The target is borrowed and must outlive its use here.
struct SubFile {
    File file;
    File* target;
    uint64_t limit;  // applies to file.bytesRead
    // Set at the limit or by a short or failed read; further reads then return -1 until it is
    // cleared.
    int32_t done;
};

SubFile* Own(File* f) { return f && f->io == &SubFileIO ? reinterpret_cast<SubFile*>(f) : nullptr; }

bool SubReopen(File* f, const char* name, const char* mode) {
    SubFile* s = Own(f);
    if (!s || !s->target) return false;
    s->done = 0;
    return FILE_Reopen(s->target, name, mode);
}

int32_t SubRead(File* f, void* buffer, int32_t count) {
    SubFile* s = Own(f);
    if (!s || !s->target || s->done) return -1;
    const uint64_t used = s->file.bytesRead;
    if (used >= s->limit) {
        s->done = 1;
        return 0;
    }
    // With a limit of 10, 7 bytes used and a count of 8, only 3 are requested. The minimum is
    // taken in 64 bits and never exceeds count, so it fits the narrower type.
    const int32_t want = int32_t(std::min<uint64_t>(uint64_t(count), s->limit - used));
    int32_t n = FILE_Read(s->target, buffer, want);
    // A failed read of -1 is below want too, so it also ends the sub-stream.
    if (n < want) s->done = 1;
    return n;
}

int32_t SubWrite(File* f, const void* bytes, int32_t count) {
    SubFile* s = Own(f);
    return s && s->target ? FILE_Write(s->target, bytes, count) : -1;
}

bool SubFlush(File* f) {
    SubFile* s = Own(f);
    return s && s->target && FILE_Flush(s->target);
}

bool SubEof(File* f) {
    SubFile* s = Own(f);
    if (!s || !s->target) return true;
    // The limit ends this stream even while the target has more to give.
    if (s->done || s->file.bytesRead >= s->limit) return true;
    return FILE_Eof(s->target);
}

File* SubTarget(File* f) {
    SubFile* s = Own(f);
    return s ? s->target : nullptr;
}

void SubDetach(File* f) {
    if (SubFile* s = Own(f)) s->target = nullptr;
}

bool SubClose(File* f) {
    SubDetach(f);
    return true;
}

void SubFree(File* f) {
    if (SubFile* s = Own(f)) MEM_Free(s);
}

}  // namespace

const FileIO SubFileIO = {
    nullptr, SubReopen, nullptr,   SubRead,   SubWrite, nullptr, SubFlush,
    SubEof,  nullptr,   SubTarget, SubDetach, SubClose, SubFree, 0,
};

File* FILE_SubStream(File* target, uint64_t length) {
    if (!target) return nullptr;
    auto* s = static_cast<SubFile*>(MEM_Alloc0(sizeof(SubFile)));
    if (!s) return nullptr;
    if (!FILE_Init(&s->file, nullptr, true, &SubFileIO)) {
        FILE_Destroy(&s->file);
        MEM_Free(s);
        return nullptr;
    }
    s->target = target;
    s->limit = length;
    return &s->file;
}

bool FSUB_Reset(File* f, uint64_t length) {
    SubFile* s = Own(f);
    if (!s) return false;
    s->file.bytesRead = 0;
    s->file.bytesWritten = 0;
    // Pushed-back bytes belong to the frame before and must not show up in the new one.
    s->file.pushCount = 0;
    s->limit = length;
    s->done = 0;
    return true;
}

bool FSUB_SkipRest(File* f) {
    SubFile* s = Own(f);
    if (!s || !s->target) return false;
    // Pushed-back bytes already came from the target: drop them first.
    s->file.bytesRead += s->file.pushCount;
    s->file.pushCount = 0;
    const uint64_t used = s->file.bytesRead;
    if (used >= s->limit) return true;
    // Capped because FILE_Skip works with signed counts. With a limit of 100, 40 bytes read and 5
    // pushed back, used is 45 and rest is 55.
    const int64_t rest = int64_t(std::min<uint64_t>(s->limit - used, uint64_t(INT64_MAX)));
    int64_t skipped = FILE_Skip(s->target, rest);
    // A partial skip is counted as well, so another call goes on with what is left.
    if (skipped > 0) s->file.bytesRead += uint64_t(skipped);
    return skipped == rest;
}
