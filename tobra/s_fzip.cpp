// Zip filter (ZipIO): compresses what is written and decompresses what is
// read through zlib, optionally behind the 10-byte gzip header that the
// compressed network connections use (header, one zlib stream, no trailer).
#include <sys/ioctl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

// Wraps one File in another and puts a zlib stream between them. The zlib state is built late: the
// first decompressing read sets up the inflater, the first compressing write the deflater, and a
// direction not asked for at creation passes straight to the target. Reads move target bytes
// through the input buffer into inflate; writes gather deflate's result in the output buffer,
// which goes out when it is full or pushed. The state bits hold the mode together with the ends
// and failures that later calls test first. A written stream has to be finished, detached or
// closed before it is freed, since freeing alone does not write its last block.
constexpr uint32_t kBlock = 16384;

// State bits.
constexpr uint32_t kDecompress = 0x001;
constexpr uint32_t kCompress = 0x002;
constexpr uint32_t kGzipHeader = 0x004;
constexpr uint32_t kRaw = 0x008;
// Set once Finish has run, even if it failed; compressing writes are then refused and a flush goes
// straight to the target.
constexpr uint32_t kFinished = 0x010;
// Set when a read has returned 0 for the end; a further decompressing read gives -1 instead of a
// second 0.
constexpr uint32_t kEndReported = 0x020;
// The target has no more bytes, but inflate may still hold output, so this bit alone does not end
// a read.
constexpr uint32_t kTargetEnded = 0x040;
constexpr uint32_t kStreamEnded = 0x080;
constexpr uint32_t kReadFailed = 0x100;
constexpr uint32_t kWriteFailed = 0x200;

// The fourth byte, the flags, is zero, so ReadGzipHeader finds no optional fields and stops after
// exactly these ten bytes: three checked, one of flags, six skipped.
constexpr uint8_t kGzipMagic[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

struct ZipFile {
    File file;
    File* target;
    uint32_t refillSize;  // 1 when the target may block, else 16384
    uint32_t outputSize;  // 16384
    z_stream* inflater;
    z_stream* deflater;
    uint8_t* input;
    uint8_t* output;
    int32_t level;
    uint32_t state;
};

// The cast relies on file being the first member of ZipFile. A File of another kind gives null,
// which the callbacks test before touching the state.
ZipFile* Own(File* f) { return f && f->io == &ZipIO ? reinterpret_cast<ZipFile*>(f) : nullptr; }

voidpf ZAlloc(voidpf, uInt items, uInt size) { return MEM_AllocN(items, size); }
void ZFree(voidpf, voidpf block) { MEM_Free(block); }

// The block must be zeroed: inflateInit2 looks at next_in and avail_in, and avail_in of 0 is what
// makes the first read refill the buffer.
z_stream* NewStream() {
    auto* z = static_cast<z_stream*>(MEM_Alloc0(sizeof(z_stream)));
    if (z) {
        z->zalloc = ZAlloc;
        z->zfree = ZFree;
        z->opaque = nullptr;
    }
    return z;
}

// Pointers are cleared as they are freed, so close followed by free does not release anything
// twice. A stream whose init has not run has no inner state, and inflateEnd then merely returns an
// error.
void ReleaseInflate(ZipFile* z) {
    if (z->inflater) {
        inflateEnd(z->inflater);
        MEM_Free(z->inflater);
        z->inflater = nullptr;
    }
    MEM_Free(z->input);
    z->input = nullptr;
}

void ReleaseDeflate(ZipFile* z) {
    if (z->deflater) {
        deflateEnd(z->deflater);
        MEM_Free(z->deflater);
        z->deflater = nullptr;
    }
    MEM_Free(z->output);
    z->output = nullptr;
}

bool TargetReadable(File* t) {
    return t && (FILE_Flags(t) & (FILE_OPEN | FILE_READABLE)) == (FILE_OPEN | FILE_READABLE);
}

bool TargetWritable(File* t) {
    return t && (FILE_Flags(t) & (FILE_OPEN | FILE_WRITABLE)) == (FILE_OPEN | FILE_WRITABLE);
}

// How many bytes one refill asks for. Over a connection (a descriptor that
// is not a plain file) only what has already arrived, at least one byte, so
// that a reader is never held waiting for bytes the peer has not sent.
int32_t RefillCount(ZipFile* z) {
    if (z->refillSize <= 1) return 1;
    if (!FILE_IsFileIO(z->target)) {
        int fd = FILE_TargetFd(z->target);
        if (fd >= 0) {
            int queued = 0;
            if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 1) return 1;
            // Capped at the size of the input buffer: 5 queued bytes ask for 5, 40000 ask for
            // 16384.
            return int32_t(std::min<uint32_t>(uint32_t(queued), z->refillSize));
        }
    }
    return int32_t(z->refillSize);
}

// Refills the empty input buffer; false when the target ended or failed
// (the state says which).
bool Refill(ZipFile* z) {
    int32_t n = FILE_Read(z->target, z->input, RefillCount(z));
    if (n == 0) {
        z->state |= kTargetEnded;
        return false;
    }
    if (n < 0) {
        z->state |= kReadFailed;
        return false;
    }
    // The buffer is filled from its start again, so unread input would be lost; callers make sure
    // avail_in is 0 first.
    z->inflater->next_in = z->input;
    z->inflater->avail_in = uInt(n);
    return true;
}

// One header byte through the input buffer, -1 when the target ends or fails.
int HeaderByte(ZipFile* z) {
    if (z->inflater->avail_in == 0 && !Refill(z)) return -1;
    // The header is taken through the stream's own counters, so whatever was read beyond it is
    // already in place as inflate's first input.
    z->inflater->avail_in--;
    return *z->inflater->next_in++;
}

bool SkipHeaderBytes(ZipFile* z, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (HeaderByte(z) < 0) return false;
    return true;
}

bool SkipZeroTerminated(ZipFile* z) {
    for (;;) {
        int c = HeaderByte(z);
        if (c < 0) return false;
        if (c == 0) return true;
    }
}

bool ReadGzipHeader(ZipFile* z) {
    if (HeaderByte(z) != 0x1F || HeaderByte(z) != 0x8B || HeaderByte(z) != 8) return false;
    int flags = HeaderByte(z);
    // The top three flag bits are reserved in the gzip format; a header that sets them has an
    // unknown layout and is refused.
    if (flags < 0 || (flags & 0xE0)) return false;
    if (!SkipHeaderBytes(z, 6)) return false;  // time, extra flags, operating system
    if (flags & 4) {
        int lo = HeaderByte(z), hi = HeaderByte(z);
        // The length of the extra field is little-endian: bytes 5 and 1 give 5 | 256 = 261 bytes
        // to skip.
        if (lo < 0 || hi < 0 || !SkipHeaderBytes(z, uint32_t(lo | hi << 8))) return false;
    }
    // The optional fields follow each other in this fixed order (extra, name, comment, header
    // checksum), so the tests must keep it. The checksum is skipped, not compared.
    if ((flags & 8) && !SkipZeroTerminated(z)) return false;
    if ((flags & 16) && !SkipZeroTerminated(z)) return false;
    if ((flags & 2) && !SkipHeaderBytes(z, 2)) return false;
    return true;
}

bool StartInflate(ZipFile* z) {
    z->input = static_cast<uint8_t*>(MEM_Alloc(z->refillSize));
    z->inflater = NewStream();
    if (!z->input || !z->inflater) {
        ReleaseInflate(z);
        return false;
    }
    // Negative window bits tell zlib to expect bare deflate data without the zlib header and
    // checksum; 15 is the largest window, 32 KB.
    if (inflateInit2(z->inflater, (z->state & kRaw) ? -15 : 15) != Z_OK) {
        // A failed init leaves no inner state behind, so only the z_stream block is freed here,
        // and ReleaseInflate then deals with the input buffer.
        MEM_Free(z->inflater);
        z->inflater = nullptr;
        ReleaseInflate(z);
        return false;
    }
    // This has to come after the inflater is set up, because HeaderByte reads through its next_in
    // and avail_in.
    if ((z->state & kGzipHeader) && !ReadGzipHeader(z)) {
        ReleaseInflate(z);
        return false;
    }
    return true;
}

int32_t ZipRead(File* f, void* buffer, int32_t count) {
    ZipFile* z = Own(f);
    if (!z || !z->target) return -1;
    if (!(z->state & kDecompress)) {
        int32_t n = FILE_Read(z->target, buffer, count);
        if (n == 0) z->state |= kTargetEnded | kEndReported;
        if (n < 0) z->state |= kReadFailed;
        return n;
    }
    if (z->state & (kReadFailed | kEndReported)) return -1;
    if (z->state & kStreamEnded) {
        z->state |= kEndReported;
        return 0;
    }
    if (!TargetReadable(z->target)) {
        z->state |= kReadFailed;
        return -1;
    }
    if (!z->inflater && !StartInflate(z)) {
        z->state |= kReadFailed;
        return -1;
    }
    // Tested after the start, so even a read of zero bytes sets up the inflater and takes in the
    // gzip header.
    if (count == 0) return 0;

    z_stream* s = z->inflater;
    s->next_out = static_cast<Bytef*>(buffer);
    s->avail_out = uInt(count);
    bool failed = false;
    // Runs until the caller's buffer is full, so a short count means that the stream ended, was
    // cut short or failed.
    while (s->avail_out > 0) {
        if (s->avail_in == 0 && !(z->state & kTargetEnded)) {
            // When the target has merely ended, control falls through to inflate, which may still
            // have output to deliver.
            if (!Refill(z)) {
                if (z->state & kReadFailed) {
                    failed = true;
                    break;
                }
            }
        }
        const uInt before = s->avail_out;
        const uInt inBefore = s->avail_in;
        int rc = inflate(s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            inflateReset(s);
            // One stream is decoded per filter: input left over behind its end stays unused, and
            // the next read reports the end.
            z->state |= kStreamEnded;
            break;
        }
        if (rc == Z_BUF_ERROR || rc == Z_OK) {
            // No progress with no more input: the compressed stream was cut short.
            if (before == s->avail_out && inBefore == s->avail_in && (z->state & kTargetEnded)) break;
            continue;
        }
        z->state |= kReadFailed;
        failed = true;
        break;
    }
    const int32_t produced = count - int32_t(s->avail_out);
    // Bytes decoded before a failure are handed over first; kReadFailed makes the next call return
    // -1.
    if (produced > 0) return produced;
    if (failed && !(z->state & kTargetEnded)) return -1;
    z->state |= kEndReported;
    return 0;
}

bool WriteOutput(ZipFile* z) {
    // The used part of the buffer: with 16000 bytes still free, 16384 - 16000 = 384 are written.
    const uInt filled = z->outputSize - z->deflater->avail_out;
    if (filled > 0 && !FILE_WriteAll(z->target, z->output, int32_t(filled))) {
        z->state |= kWriteFailed;
        return false;
    }
    z->deflater->next_out = z->output;
    z->deflater->avail_out = z->outputSize;
    return true;
}

bool StartDeflate(ZipFile* z) {
    z->output = static_cast<uint8_t*>(MEM_Alloc(z->outputSize));
    z->deflater = NewStream();
    if (!z->output || !z->deflater) {
        ReleaseDeflate(z);
        return false;
    }
    if (deflateInit2(z->deflater, z->level, Z_DEFLATED, (z->state & kRaw) ? -15 : 15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        MEM_Free(z->deflater);
        z->deflater = nullptr;
        ReleaseDeflate(z);
        return false;
    }
    z->deflater->next_out = z->output;
    z->deflater->avail_out = z->outputSize;
    // The header goes out after deflateInit2 has succeeded, so a failed init leaves the target
    // untouched. The flush sends it on without waiting for compressed data.
    if (z->state & kGzipHeader) {
        if (!FILE_WriteAll(z->target, kGzipMagic, sizeof kGzipMagic)) {
            ReleaseDeflate(z);
            return false;
        }
        FILE_Flush(z->target);
    }
    return true;
}

int32_t ZipWrite(File* f, const void* bytes, int32_t count) {
    ZipFile* z = Own(f);
    if (!z || !z->target) return -1;
    if (!(z->state & kCompress)) {
        int32_t n = FILE_Write(z->target, bytes, count);
        if (n < 0) z->state |= kWriteFailed;
        return n;
    }
    if (z->state & (kWriteFailed | kFinished)) return -1;
    if (!TargetWritable(z->target)) {
        z->state |= kWriteFailed;
        return -1;
    }
    if (!z->deflater && !StartDeflate(z)) {
        z->state |= kWriteFailed;
        return -1;
    }
    z_stream* s = z->deflater;
    // zlib may declare next_in without const, but deflate does not write through it.
    s->next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    s->avail_in = uInt(count);
    while (s->avail_in > 0) {
        // deflate needs room to make progress, so a full buffer is emptied before each call. Small
        // writes may stay inside zlib and produce nothing until a flush.
        if (s->avail_out == 0 && !WriteOutput(z)) return -1;
        if (deflate(s, Z_NO_FLUSH) == Z_STREAM_ERROR) {
            z->state |= kWriteFailed;
            return -1;
        }
    }
    if (s->avail_out == 0 && !WriteOutput(z)) return -1;
    // The caller's buffer need not outlive this call, so the stream must not keep pointing into
    // it.
    s->next_in = nullptr;
    return count;
}

// Pushes out everything pending with the flush mode (sync or finish) and
// flushes the target.
bool Push(ZipFile* z, int mode) {
    // Without a deflater no compressing write has happened; finishing such a filter leaves the
    // target empty, without even a gzip header.
    if (!z->deflater) return true;
    if (z->state & kWriteFailed) return false;
    z_stream* s = z->deflater;
    int rc;
    for (;;) {
        rc = deflate(s, mode);
        if (rc == Z_STREAM_ERROR) {
            z->state |= kWriteFailed;
            return false;
        }
        // A full output buffer may mean deflate holds more: go round again.
        // A buffer error (nothing left to do) leaves room and ends the loop.
        const bool full = s->avail_out == 0;
        if (!WriteOutput(z)) return false;
        if (rc == Z_STREAM_END || !full) break;
    }
    const bool targetFlushed = FILE_Flush(z->target);
    // The stream is complete only if deflate said so; a flushed target alone is not enough.
    if (mode == Z_FINISH) return targetFlushed && rc == Z_STREAM_END;
    return targetFlushed;
}

bool ZipFlush(File* f) {
    ZipFile* z = Own(f);
    if (!z || !z->target) return false;
    if (z->state & kFinished) return FILE_Flush(z->target);
    // A sync flush lets the other side decode everything written so far while the stream stays
    // open for more.
    return Push(z, Z_SYNC_FLUSH);
}

bool Finish(ZipFile* z) {
    bool ok = Push(z, Z_FINISH);
    // Set on failure too, so that a later detach or close does not push the stream a second time.
    z->state |= kFinished;
    return ok;
}

bool ZipEof(File* f) {
    ZipFile* z = Own(f);
    return !z || !z->target || FILE_Eof(z->target);
}

File* ZipTarget(File* f) {
    ZipFile* z = Own(f);
    return z ? z->target : nullptr;
}

void ZipDetach(File* f) {
    ZipFile* z = Own(f);
    if (!z) return;
    // The last block needs the target, so finishing comes before letting go of it. The target is
    // left open for its owner.
    if (z->target && !(z->state & kFinished)) Finish(z);
    z->target = nullptr;
    ReleaseInflate(z);
    ReleaseDeflate(z);
}

bool ZipClose(File* f) {
    ZipFile* z = Own(f);
    if (!z) return true;
    bool ok = true;
    if (z->target) {
        if (!(z->state & kFinished)) ok = Finish(z);
        // The target is closed even when finishing failed; either failure makes the result false.
        if (!FILE_Close(z->target)) ok = false;
        z->target = nullptr;
    }
    ReleaseInflate(z);
    ReleaseDeflate(z);
    return ok;
}

void ZipFree(File* f) {
    ZipFile* z = Own(f);
    if (!z) return;
    ReleaseInflate(z);
    ReleaseDeflate(z);
    MEM_Free(z);
}

}  // namespace

const FileIO ZipIO = {
    nullptr, nullptr, nullptr,   ZipRead,   ZipWrite, nullptr, ZipFlush,
    ZipEof,  nullptr, ZipTarget, ZipDetach, ZipClose, ZipFree, 0,
};

// Neither reads nor writes the target; a gzip header is dealt with at the first read or write. On
// a null result the target still belongs to the caller.
File* FILE_Zip2(File* target, int mode, int level) {
    if (!target) return nullptr;
    auto* z = static_cast<ZipFile*>(MEM_Alloc0(sizeof(ZipFile)));
    if (!z) return nullptr;
    if (!FILE_Init(&z->file, "zip", true, &ZipIO)) {
        FILE_Destroy(&z->file);
        MEM_Free(z);
        return nullptr;
    }
    z->target = target;
    z->refillSize = FILE_CanBlock(target) ? 1 : kBlock;
    z->outputSize = kBlock;
    z->level = level;
    if (mode & FILE_ZIP_READ) z->state |= kDecompress;
    if (mode & FILE_ZIP_WRITE) z->state |= kCompress;
    if (mode & FILE_ZIP_RAW) z->state |= kRaw;
    if (mode & FILE_ZIP_GZIP_HEADER) z->state |= kGzipHeader;
    return &z->file;
}

File* FILE_Zip(File* target, int mode) { return FILE_Zip2(target, mode, Z_DEFAULT_COMPRESSION); }

// Ends the stream but keeps the target attached, so the caller can go on using the target
// directly. A second call returns false.
bool FILE_ZipFinish(File* f) {
    ZipFile* z = Own(f);
    if (!z || !z->target || (z->state & kFinished)) return false;
    return Finish(z);
}
