// Plain file back-end of the streams: a C library FILE behind the FileIO
// table PlainFileIO (fopen, fread, fwrite, fflush, freopen, fclose).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

// Adapts C library files to the stream table: the functions that take a stream check it through
// Own and then work on fp. A null fp marks a stream that was closed, detached or not reopened;
// reads and writes then return -1, PlainEof says true and PlainClose succeeds. PlainFree releases
// only the memory, so PlainClose or PlainDetach has to come first.
struct PlainFile {
    File file;
    FILE* fp;
};

// The cast back from File works because file is the first member; a null stream or one with
// another table gives null.
PlainFile* Own(File* f) { return f && f->io == &PlainFileIO ? reinterpret_cast<PlainFile*>(f) : nullptr; }

PlainFile* Allocate(FILE* fp) {
    auto* p = static_cast<PlainFile*>(MEM_Alloc0(sizeof(PlainFile)));
    if (p) p->fp = fp;
    return p;
}

File* PlainOpen(const char* name, const char* mode, const FileIO* io) {
    if (io != &PlainFileIO || !name || !mode) return nullptr;
    FILE* fp = std::fopen(name, mode);
    if (!fp) return nullptr;
    PlainFile* p = Allocate(fp);
    if (!p) {
        std::fclose(fp);
        return nullptr;
    }
    p->file.io = io;
    return &p->file;
}

bool PlainReopen(File* f, const char* name, const char* mode) {
    PlainFile* p = Own(f);
    if (!p || !p->fp || !mode) return false;
    FILE* fp = std::freopen(name, mode, p->fp);
    if (!fp) {
        p->fp = nullptr;  // freopen closed the old stream
        return false;
    }
    p->fp = fp;
    return true;
}

int32_t PlainRead(File* f, void* buffer, int32_t count) {
    PlainFile* p = Own(f);
    if (!p || !p->fp) return -1;
    size_t n = std::fread(buffer, 1, size_t(count), p->fp);
    // Bytes read before an error are still returned; -1 means that nothing was read, and 0 is the
    // plain end of the file.
    if (n == 0 && std::ferror(p->fp)) return -1;
    return int32_t(n);
}

int32_t PlainWrite(File* f, const void* bytes, int32_t count) {
    PlainFile* p = Own(f);
    if (!p || !p->fp) return -1;
    size_t n = std::fwrite(bytes, 1, size_t(count), p->fp);
    // If 40 of 100 bytes were taken before an error, the result is 40; only an error with nothing
    // written gives -1.
    if (n < size_t(count) && std::ferror(p->fp)) return n > 0 ? int32_t(n) : -1;
    return int32_t(n);
}

bool PlainFlush(File* f) {
    PlainFile* p = Own(f);
    return p && p->fp && std::fflush(p->fp) == 0;
}

bool PlainEof(File* f) {
    PlainFile* p = Own(f);
    return !p || !p->fp || std::feof(p->fp);
}

int PlainFd(File* f) {
    PlainFile* p = Own(f);
    return p && p->fp ? fileno(p->fp) : -1;
}

void PlainDetach(File* f) {
    // The FILE stays open and passes out of the stream's care; a later PlainClose does nothing.
    if (PlainFile* p = Own(f)) p->fp = nullptr;
}

bool PlainClose(File* f) {
    PlainFile* p = Own(f);
    if (!p || !p->fp) return true;
    int rc = std::fclose(p->fp);
    // After fclose the pointer is invalid even when closing failed, so it is cleared in both
    // cases.
    p->fp = nullptr;
    return rc == 0;
}

void PlainFree(File* f) {
    if (PlainFile* p = Own(f)) MEM_Free(p);
}

}  // namespace

const FileIO PlainFileIO = {
    PlainOpen, PlainReopen, nullptr, PlainRead, PlainWrite, nullptr, PlainFlush,
    PlainEof,  PlainFd,     nullptr, PlainDetach, PlainClose, PlainFree, FILEIO_PLAIN,
};

File* FILE_AttachToFile(FILE* file, const char* name) {
    if (!file) return nullptr;
    PlainFile* p = Allocate(file);
    if (!p) return nullptr;
    if (!FILE_Init(&p->file, name, true, &PlainFileIO)) {
        // Only the wrapper is released here: on failure the FILE still belongs to the caller.
        FILE_Destroy(&p->file);
        MEM_Free(p);
        return nullptr;
    }
    return &p->file;
}
