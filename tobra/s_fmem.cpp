// Memory back-end of the streams (MemFileIO): read and write a Buffer,
// either the stream's own or the caller's, or the caller's fixed memory
// (FILE_MemOut2, which the network client builds property values with).
#include <cstring>

#include "tobra/s_buf.h"
#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

// Mode bits.
constexpr uint32_t kEnd = 1;        // end reached
constexpr uint32_t kFailed = 2;     // a write stored nothing
constexpr uint32_t kReadable = 4;
constexpr uint32_t kWritable = 8;
constexpr uint32_t kOwnsBuffer = 16;

struct MemFile {
    File file;
    Buffer* buffer;
    uint32_t mode;
};

MemFile* Own(File* f) { return f && f->io == &MemFileIO ? reinterpret_cast<MemFile*>(f) : nullptr; }

int32_t MemRead(File* f, void* buffer, int32_t count) {
    MemFile* m = Own(f);
    if (!m || !(m->mode & kReadable) || (m->mode & kEnd)) return -1;
    size_t n = BUFFER_Get(m->buffer, buffer, size_t(count));
    if (n == 0 && BUFFER_Size(m->buffer) == 0) {
        m->mode |= kEnd;
        return 0;
    }
    return int32_t(n);
}

int32_t MemSkip(File* f, int32_t count) { return MemRead(f, nullptr, count); }

int32_t MemWrite(File* f, const void* bytes, int32_t count) {
    MemFile* m = Own(f);
    if (!m || !(m->mode & kWritable) || (m->mode & kFailed)) return -1;
    size_t n = count > 0 ? BUFFER_Put(m->buffer, bytes, size_t(count), true) : 0;
    if (n == 0 && count >= 1) {
        m->mode |= kFailed;
        return -1;
    }
    m->mode &= ~kEnd;
    return int32_t(n);
}

bool MemFlush(File* f) {
    MemFile* m = Own(f);
    return m && (m->mode & kWritable);
}

bool MemEof(File* f) {
    MemFile* m = Own(f);
    if (!m) return true;
    return !(m->mode & kReadable) || (m->mode & kEnd);
}

bool MemClose(File*) { return true; }

void MemFree(File* f) {
    MemFile* m = Own(f);
    if (!m) return;
    if (m->mode & kOwnsBuffer) BUFFER_Delete(m->buffer);
    MEM_Free(m);
}

// Builds a stream on the buffer; on failure the buffer is deleted when the
// stream was to own it.
File* Make(Buffer* buffer, uint32_t mode, const char* name) {
    if (!buffer) return nullptr;
    auto* m = static_cast<MemFile*>(MEM_Alloc0(sizeof(MemFile)));
    if (!m || !FILE_Init(&m->file, name, false, &MemFileIO)) {
        if (m) {
            FILE_Destroy(&m->file);
            MEM_Free(m);
        }
        if (mode & kOwnsBuffer) BUFFER_Delete(buffer);
        return nullptr;
    }
    m->buffer = buffer;
    m->mode = mode;
    return &m->file;
}

}  // namespace

const FileIO MemFileIO = {
    nullptr, nullptr, nullptr, MemRead, MemWrite, MemSkip, MemFlush,
    MemEof,  nullptr, nullptr, nullptr, MemClose, MemFree, 0,
};

File* FILE_Mem() { return Make(BUFFER_Create(), kOwnsBuffer | kWritable | kReadable, "memio"); }

File* FILE_MemIn(const void* bytes, size_t size) {
    return Make(BUFFER_CreateRead(bytes, size), kOwnsBuffer | kReadable, "memin");
}

File* FILE_MemOut(size_t maximum) {
    Buffer* b = BUFFER_Create();
    if (b) b->max = maximum;
    return Make(b, kOwnsBuffer | kWritable, "memout");
}

File* FILE_MemOut2(void* memory, size_t size) {
    if (!memory) return nullptr;
    // The buffer object is the stream's; the storage stays the caller's and
    // the buffer never grows beyond it.
    Buffer* b = BUFFER_CreateWrite(memory, size, false);
    if (b) b->max = size;
    return Make(b, kOwnsBuffer | kWritable, "memout");
}

File* FILE_MemBuf(Buffer* buffer, bool takeOwnership) {
    return Make(buffer, (takeOwnership ? kOwnsBuffer : 0) | kWritable | kReadable, "membuf");
}

void* FILE_MemData(File* f) {
    MemFile* m = Own(f);
    return m ? BUFFER_Access(m->buffer) : nullptr;
}

int64_t FILE_MemSize(File* f) {
    MemFile* m = Own(f);
    return m ? int64_t(BUFFER_Size(m->buffer)) : -1;
}

void FILE_MemClear(File* f) {
    MemFile* m = Own(f);
    if (!m) return;
    BUFFER_Clear(m->buffer);
    m->mode &= ~(kEnd | kFailed);
}

bool FILE_IsMem(File* f) { return Own(f) != nullptr; }
