// Stream core: opening, reading with push-back, writing, lines, skipping,
// copying, the chain queries over filter targets, and the binary integer,
// floating-point and base-128 readers and writers.
#include "tobra/s_file.h"

#include <algorithm>
#include <cstring>

#include "tobra/s_buf.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"

namespace {

// Returns null both for a null name and when the allocation fails, so a caller that must tell the
// two apart tests the name first, as FILE_Init, FILE_Reopen and FILE_SetName do.
char* CopyName(const char* name) {
    if (!name) return nullptr;
    size_t n = std::strlen(name) + 1;
    auto* copy = static_cast<char*>(MEM_Alloc(n));
    if (copy) std::memcpy(copy, name, n);
    return copy;
}

bool IsOpen(const File* f) { return f && (f->flags & FILE_OPEN); }

// Includes the test for the read slot, so a caller that passed this check may call f->io->read
// directly. A cleared direction bit or an empty slot is enough to refuse.
bool CanRead(const File* f) { return IsOpen(f) && (f->flags & FILE_READABLE) && f->io && f->io->read; }

bool CanWrite(const File* f) { return IsOpen(f) && (f->flags & FILE_WRITABLE) && f->io && f->io->write; }

// Ends the back-end of an open stream: close slot, push-back dropped, open
// bit cleared.
bool CloseBackEnd(File* f) {
    // A stream that is already closed counts as success. FILE_Finish followed by FILE_Close
    // therefore runs the close slot once, and only the first call can report its failure.
    if (!IsOpen(f)) return true;
    bool ok = f->io && f->io->close ? f->io->close(f) : true;
    f->pushCount = 0;
    // The bit goes even when the close slot failed, so a failed close is not tried again.
    f->flags &= uint16_t(~FILE_OPEN);
    return ok;
}

// Walks the chain of targets, starting at the stream itself.
template <typename Pred>
File* FindInChain(File* f, Pred pred) {
    // The limit of 64 streams ends the walk even if the targets form a ring.
    for (int depth = 0; f && depth < 64; ++depth) {
        if (pred(f)) return f;
        f = (f->io && f->io->target) ? f->io->target(f) : nullptr;
    }
    return nullptr;
}

}  // namespace

// ---- Life ---------------------------------------------------------------------

bool FILE_Init(File* f, const char* name, bool detachable, const FileIO* io) {
    // The name is copied last: if that fails, every other member already has a valid value, and
    // FILE_Destroy can run on the object. Everything the back-end put into the File part
    // beforehand is overwritten.
    if (!f) return false;
    f->io = io;
    f->name = nullptr;
    STRBUF_Init(&f->format);
    std::memset(f->pushBack, 0, sizeof f->pushBack);
    f->pushCount = 0;
    // Both direction bits are set whatever the mode was. A back-end without a read or write slot
    // is still refused by CanRead or CanWrite.
    f->flags = uint16_t(FILE_OPEN | FILE_READABLE | FILE_WRITABLE | (detachable ? FILE_DETACHABLE : 0));
    f->bytesRead = 0;
    f->bytesWritten = 0;
    if (name) {
        f->name = CopyName(name);
        if (!f->name) return false;
    }
    return true;
}

// Frees only what the File part owns. It neither closes the back-end nor frees the object, and it
// leaves f->io in place because FILE_Close and FILE_Open still need the table for the free slot.
void FILE_Destroy(File* f) {
    if (!f) return;
    MEM_Free(f->name);
    f->name = nullptr;
    STRBUF_Destroy(&f->format);
}

File* FILE_Open(const char* name, const char* mode, const FileIO* io) {
    if (!io) io = &PlainFileIO;
    if (!io->open) return nullptr;
    File* f = io->open(name, mode, io);
    if (!f) return nullptr;
    // The back-end's resource is already held here, so a failed name copy has to undo everything:
    // first the handle, then the members, and the object itself last.
    if (!FILE_Init(f, name, false, io)) {
        if (io->close) io->close(f);
        FILE_Destroy(f);
        if (io->free) io->free(f);
        return nullptr;
    }
    return f;
}

// The back-end switches first. If it refuses, the counters, push-back, error bit and name are not
// touched here.
bool FILE_Reopen(File* f, const char* name, const char* mode) {
    if (!IsOpen(f) || !f->io || !f->io->reopen) return false;
    if (!f->io->reopen(f, name, mode)) return false;
    f->bytesRead = 0;
    f->bytesWritten = 0;
    f->pushCount = 0;
    f->flags &= uint16_t(~FILE_WRITE_ERROR);
    char* copy = nullptr;
    if (name) {
        copy = CopyName(name);
        if (!copy) {
            // The back-end has already moved to the new file, so the old name would no longer fit.
            // The stream is closed but not freed; the caller still owes it a FILE_Close.
            FILE_Finish(f);
            return false;
        }
    }
    // Freed only after the copy exists, so the caller may pass the stream's own current name. A
    // null name leaves the stream without one.
    MEM_Free(f->name);
    f->name = copy;
    return true;
}

bool FILE_Finish(File* f) { return f && CloseBackEnd(f); }

// The object is freed even when closing failed; the result is the only trace of that failure. The
// free slot comes last because f->io is read from the object itself.
bool FILE_Close(File* f) {
    if (!f) return false;
    bool ok = CloseBackEnd(f);
    FILE_Destroy(f);
    if (f->io && f->io->free) f->io->free(f);
    return ok;
}

// With the open bit cleared, a later FILE_Close skips the close slot and only frees the object,
// which leaves the handle or target alive. Bytes still in the push-back are dropped.
void FILE_Detach(File* f) {
    if (!f || !(f->flags & FILE_DETACHABLE)) return;
    if (IsOpen(f) && f->io && f->io->detach) f->io->detach(f);
    f->pushCount = 0;
    f->flags &= uint16_t(~(FILE_OPEN | FILE_DETACHABLE));
}

// ---- Reading ------------------------------------------------------------------

int32_t FILE_Read(File* f, void* buffer, int32_t count) {
    if (!CanRead(f) || count < 0) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t fromPushBack = 0;
    // Popping from the top returns pushed-back bytes in stream order, and counting them again
    // balances the decrement in FILE_PushBack.
    while (f->pushCount > 0 && fromPushBack < count) {
        out[fromPushBack++] = f->pushBack[--f->pushCount];
        f->bytesRead++;
    }
    if (fromPushBack > 0) {
        // A request met from the push-back alone never reaches the back-end, so it cannot wait for
        // a peer. With 3 bytes held and 10 wanted, the back-end is asked for the other 7; if it
        // gives 5, the result is 8.
        if (fromPushBack == count) return fromPushBack;
        if (f->io->eof && f->io->eof(f)) return fromPushBack;
        int32_t n = f->io->read(f, out + fromPushBack, count - fromPushBack);
        // The pushed-back bytes are already in the caller's buffer and must be reported, so an
        // error here shows only as a short count.
        if (n < 0) return fromPushBack;
        f->bytesRead += uint64_t(n);
        return fromPushBack + n;
    }
    // Reached with nothing taken from the push-back, also for a count of 0. The back-end's result
    // is passed on as it is, so 0 means the end and -1 an error.
    int32_t n = f->io->read(f, out, count);
    if (n > 0) f->bytesRead += uint64_t(n);
    return n;
}

// On a short read the bytes that did arrive are consumed and stay in the buffer; they are not
// pushed back.
bool FILE_ReadAll(File* f, void* buffer, int32_t count) { return FILE_Read(f, buffer, count) == count; }

int32_t FILE_PushBack(File* f, const void* bytes, int32_t count) {
    if (!CanRead(f) || !bytes || count <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(bytes);
    int32_t taken = 0;
    // Storing from the end puts the first byte on top of the stack: "abc" is held as c, b, a and
    // popped as a, b, c. With 6 bytes already held and 4 given, only the last 2 fit and the result
    // is 2.
    for (int32_t i = count - 1; i >= 0 && f->pushCount < FILE_PUSHBACK_MAX; --i) {
        f->pushBack[f->pushCount++] = in[i];
        ++taken;
        f->bytesRead--;  // modular: reading the byte again restores the count
    }
    // Taken from the end backwards: when more than 8 were given, the last 8
    // are held, and they come back in their order.
    return taken;
}

bool FILE_Ungetc(File* f, int byte) {
    uint8_t b = uint8_t(byte);
    return FILE_PushBack(f, &b, 1) == 1;
}

int FILE_GetByte(File* f) {
    uint8_t b;
    // The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 that
    // stands for both end and error.
    return FILE_Read(f, &b, 1) == 1 ? b : -1;
}

int FILE_Getc(File* f) { return FILE_GetByte(f); }

// Reads byte by byte, so nothing beyond the newline is taken from the stream and push-back is
// honoured.
bool FILE_Gets(File* f, char* buffer, int32_t size) {
    if (!buffer || size < 1) return false;
    int32_t n = 0;
    while (n < size - 1) {
        int c = FILE_Getc(f);
        if (c < 0) break;
        if (c == 0) {
            // There is room for it: the byte just read either left the push-back or was read while
            // that was empty. Storing the NUL instead would make FILE_ReadLine, which measures
            // with strlen, lose what follows.
            FILE_Ungetc(f, 0);
            break;
        }
        buffer[n++] = char(c);
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    // With size 1 there is no room for any byte, so the empty result counts as success and not as
    // the end of the data.
    return n > 0 || size == 1;
}

// Gathers the line in the caller's StrBuf and returns its text, so the pointer lasts only as long
// as that buffer is unchanged. An empty line gives "", which differs from the NULL at the end.
const char* FILE_ReadLine(File* f, StrBuf* line) {
    if (!line) return nullptr;
    STRBUF_Clear(line);
    // With room for the terminator alone, FILE_Gets could not deliver a byte and the loop would
    // take that for the end.
    if (line->allocated < 2 && !STRBUF_Alloc(line, 63)) return nullptr;
    for (;;) {
        const uint64_t room = line->allocated - line->length;
        const int32_t size = int32_t(std::min<uint64_t>(room, INT32_MAX));
        char* at = line->text + line->length;
        bool got = FILE_Gets(f, at, size);
        size_t n = std::strlen(at);
        // Nothing more came. Text gathered in earlier rounds is a last line without a newline and
        // is still returned.
        if (!got || n == 0) {
            line->text[line->length] = '\0';
            return line->length == 0 ? nullptr : line->text;
        }
        line->length += n;
        if (line->text[line->length - 1] == '\n') break;
        // No newline yet, so the line goes on or the data ended; the next round finds out. If the
        // buffer cannot grow, the part read so far is returned and the rest of the line stays in
        // the stream.
        if (!STRBUF_Alloc(line, size_t(line->length) * 2)) return line->text;
    }
    line->text[--line->length] = '\0';
    // Just one '\r' is dropped, and only in front of a newline: "ab\r\n" shrinks from length 4 to
    // 3 and then to 2.
    if (line->length > 0 && line->text[line->length - 1] == '\r') line->text[--line->length] = '\0';
    return line->text;
}

int64_t FILE_Skip(File* f, int64_t count) {
    if (!f || count <= 0) return 0;
    if (!CanRead(f)) return 0;
    // Without a skip slot the bytes are read and thrown away. FILE_Read then takes care of the
    // push-back and of bytesRead.
    if (!f->io->skip) {
        uint8_t local[256];
        uint8_t* block = local;
        int64_t blockSize = sizeof local;
        // Longer distances get a heap block to save read calls: 30000 bytes go as 12000, 12000 and
        // 6000 if each read is filled. If the allocation fails, the 256-byte local block does the
        // same work in more steps.
        if (count > 512) {
            int64_t want = std::min<int64_t>(count, 12000);
            auto* heap = static_cast<uint8_t*>(MEM_Alloc(size_t(want)));
            if (heap) {
                block = heap;
                blockSize = want;
            }
        }
        int64_t skipped = 0;
        while (skipped < count) {
            int32_t want = int32_t(std::min<int64_t>(blockSize, count - skipped));
            int32_t n = FILE_Read(f, block, want);
            if (n < 1) break;
            skipped += n;
        }
        if (block != local) MEM_Free(block);
        return skipped;
    }
    // The skip slot moves only the back-end, so push-back and bytesRead are handled by hand on
    // this path.
    int64_t skipped = 0;
    // Push-back bytes come first.
    while (f->pushCount > 0 && skipped < count) {
        f->pushCount--;
        f->bytesRead++;
        skipped++;
    }
    while (skipped < count) {
        // The slot takes a 32-bit count, so a longer distance is covered in several calls.
        int32_t want = int32_t(std::min<int64_t>(count - skipped, INT32_MAX));
        int32_t n = f->io->skip(f, want);
        if (n <= 0) break;
        f->bytesRead += uint64_t(n);
        skipped += n;
        // A skip cut short is taken as the end of the data, unlike the reading path above, which
        // goes on until a read gives nothing.
        if (n < want) break;
    }
    return skipped;
}

// A count of 0 succeeds and a negative one fails, since FILE_Skip returns 0 for both.
bool FILE_SkipAll(File* f, int64_t count) { return FILE_Skip(f, count) == count; }

int64_t FILE_ReadData(File* f, Buffer* buffer, int64_t count) {
    if (!f || !buffer || count == 0) return 0;
    int64_t chunk = count < 0 ? 1024 : std::min<int64_t>(count, 1024);
    int64_t total = 0;
    uint8_t local[1024];
    for (;;) {
        BUFFER_EnsureCapacity(buffer, BUFFER_Size(buffer) + size_t(chunk), true);
        // The space actually present is measured again after the request to grow, so a buffer that
        // could not grow enough limits the read, and a full one ends the loop.
        int64_t room = int64_t(buffer->alloc) - int64_t(BUFFER_Size(buffer));
        int32_t want = int32_t(std::min<int64_t>(room, chunk));
        if (want <= 0) break;
        int32_t n = FILE_Read(f, local, want);
        // End and error look the same to the caller: both return what was appended so far.
        if (n < 1) break;
        total += int64_t(BUFFER_Put(buffer, local, size_t(n), true));
        if (count >= 0) {
            if (total >= count) break;
            // The last block is cut to the remainder, so no byte past count leaves the source:
            // 1500 bytes are read as 1024 and then 476.
            chunk = std::min<int64_t>(count - total, 1024);
        }
    }
    return total;
}

// A negative count copies until the source ends; 0 returns 0 without reading.
int64_t FILE_CopyN(File* source, File* destination, int64_t count) {
    if (!source || !destination) return -1;
    uint8_t block[1024];
    int64_t written = 0;
    bool failed = false;
    while (count < 0 || written < count) {
        int32_t want = count < 0 ? int32_t(sizeof block) : int32_t(std::min<int64_t>(sizeof block, count - written));
        int32_t n = FILE_Read(source, block, want);
        if (n < 0) failed = true;
        if (n <= 0) break;
        int32_t w = FILE_Write(destination, block, n);
        if (w < 0) {
            failed = true;
            break;
        }
        written += w;
        // The target took only part of the block. The rest has already left the source and is not
        // pushed back.
        if (w < n) break;
    }
    // Once something was written, an error shows only as a smaller count, so a caller that needs
    // all the bytes compares the result with the expected size.
    if (written == 0 && failed) return -1;
    return written;
}

int64_t FILE_Copy(File* source, File* destination) { return FILE_CopyN(source, destination, -1); }

// ---- Writing ------------------------------------------------------------------

int32_t FILE_Write(File* f, const void* bytes, int32_t count) {
    if (!CanWrite(f) || count < 0) return -1;
    int32_t n = f->io->write(f, bytes, count);
    if (n > 0) f->bytesWritten += uint64_t(n);
    // An error result of -1 is below count as well, so failures and short writes both set the bit.
    // Later successful writes do not clear it.
    if (n < count) f->flags |= FILE_WRITE_ERROR;
    return n;
}

bool FILE_WriteAll(File* f, const void* bytes, int32_t count) { return FILE_Write(f, bytes, count) == count; }

bool FILE_PutByte(File* f, int byte) {
    uint8_t b = uint8_t(byte);
    return FILE_Write(f, &b, 1) == 1;
}

int FILE_Puts(File* f, const char* s) {
    if (!CanWrite(f) || !s) return 0;
    size_t length = std::strlen(s);
    if (length == 0) return 1;
    // A string longer than INT32_MAX is cut to that length, and the comparison with the full
    // length below then yields 2.
    int32_t count = int32_t(std::min<size_t>(length, INT32_MAX));
    int32_t n = FILE_Write(f, s, count);
    if (n <= 0) return 0;
    return size_t(n) == length ? 1 : 2;
}

// A c of 0 makes an empty string, for which FILE_Puts returns 1 without writing; FILE_PutByte is
// the call that writes a zero byte.
int FILE_Putc(File* f, int c) {
    char s[2] = {char(c), '\0'};
    return FILE_Puts(f, s);
}

// The whole text is formatted into the stream's own scratch buffer before any byte is written, so
// a formatting failure leaves the output untouched. As that buffer is shared, two threads must not
// print to one stream at the same time.
int32_t FILE_VaPrintf(File* f, const char* format, va_list args) {
    if (!CanWrite(f) || !format) return -1;
    if (!STRBUF_FormatVa(&f->format, format, args)) return -1;
    size_t length = STRBUF_Length(&f->format);
    if (length > size_t(INT32_MAX)) return -1;
    return FILE_Write(f, STRBUF_GetString(&f->format), int32_t(length));
}

int32_t FILE_Printf(File* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = FILE_VaPrintf(f, format, args);
    va_end(args);
    return n;
}

// ---- Queries -----------------------------------------------------------------

bool FILE_Flush(File* f) { return IsOpen(f) && f->io && f->io->flush && f->io->flush(f); }

bool FILE_Eof(File* f) {
    // A null or closed stream counts as ended, so a loop that runs until the end stops. A back-end
    // without an eof slot reports false, and there only a read shows the end.
    if (!IsOpen(f)) return true;
    return f->io && f->io->eof ? f->io->eof(f) : false;
}

int FILE_Fd(File* f) { return f && f->io && f->io->fd ? f->io->fd(f) : -1; }

File* FILE_Target(File* f) { return f && f->io && f->io->target ? f->io->target(f) : nullptr; }

// The extra arguments reach the back-end as a bare va_list. Nothing checks their number or types,
// so they must be exactly what its setparam slot takes out.
int FILE_SetParam(File* f, ...) {
    if (!IsOpen(f) || !f->io || !f->io->setparam) return 0;
    va_list args;
    va_start(args, f);
    int rc = f->io->setparam(f, args);
    va_end(args);
    return rc;
}

// A filter without a name of its own thus reports that of the stream below it. The pointer belongs
// to that stream and ends with its next FILE_SetName, successful FILE_Reopen or FILE_Close.
const char* FILE_GetName(File* f) {
    File* named = FindInChain(f, [](File* s) { return s->name && s->name[0]; });
    return named ? named->name : nullptr;
}

const char* FILE_Name(File* f) {
    const char* name = FILE_GetName(f);
    return name ? name : "";
}

bool FILE_SetName(File* f, const char* name) {
    if (!f) return false;
    char* copy = nullptr;
    // Copying before freeing keeps the old name on failure and lets the caller pass the stream's
    // own name. A null name removes it.
    if (name && !(copy = CopyName(name))) return false;
    MEM_Free(f->name);
    f->name = copy;
    return true;
}

// Gives a filter the descriptor of the nearest stream below that has one.
int FILE_TargetFd(File* f) {
    File* s = FindInChain(f, [](File* s) { return FILE_Fd(s) >= 0; });
    return s ? FILE_Fd(s) : -1;
}

bool FILE_IsFileIO(File* f) {
    return FindInChain(f, [](File* s) { return s->io && (s->io->attributes & FILEIO_PLAIN); }) != nullptr;
}

// One stream in the chain with the bit is enough, because a read on a filter may have to wait for
// its target.
bool FILE_CanBlock(File* f) {
    return FindInChain(f, [](File* s) { return (s->flags & FILE_CAN_BLOCK) != 0; }) != nullptr;
}

uint16_t FILE_Flags(File* f) { return f ? f->flags : 0; }

uint16_t FILE_SetFlag(File* f, uint16_t bits) {
    if (!f) return 0;
    uint16_t old = f->flags;
    // The mask keeps the open, detachable and write-error bits out of callers' reach: 0x4001 sets
    // only 0x0001.
    f->flags = uint16_t(f->flags | (bits & 0x00FF));
    return old;
}

uint16_t FILE_ClrFlag(File* f, uint16_t bits) {
    if (!f) return 0;
    uint16_t old = f->flags;
    // The same mask means that FILE_WRITE_ERROR cannot be cleared here. Clearing FILE_READABLE or
    // FILE_WRITABLE makes later reads or writes fail with -1.
    f->flags = uint16_t(f->flags & ~(bits & 0x00FF));
    return old;
}

uint64_t FILE_BytesRead(File* f) { return f ? f->bytesRead : 0; }
uint64_t FILE_BytesWritten(File* f) { return f ? f->bytesWritten : 0; }

namespace {

// PRINT_Dump2 takes a printf-like procedure without a context: the stream
// being dumped to is handed over through a per-thread pointer.
thread_local File* dumpTarget = nullptr;

int DumpToStream(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = FILE_VaPrintf(dumpTarget, format, args);
    va_end(args);
    return n;
}

}  // namespace

void FILE_Dump(File* f, const void* data, size_t base, size_t size, size_t maximum) {
    if (!f || !data) return;
    // Saved and restored so that a dump started while another is running on this thread gives the
    // outer one its stream back.
    File* saved = dumpTarget;
    dumpTarget = f;
    // PRINT_Dump2 takes size before base, the reverse of this function's own order.
    PRINT_Dump2(DumpToStream, data, size, base, maximum);
    dumpTarget = saved;
}

// ---- Binary I/O ----------------------------------------------------------------

namespace {

// Shifts on the value make the result independent of the machine's byte order: 0x1234 with width 2
// gives 34 12 in little-endian order and 12 34 otherwise. Each order value but TOBRA_LITTLE_ENDIAN
// is written as big-endian. Width must not exceed 8, the size of the block.
bool WriteOrdered(File* f, uint64_t value, int width, uint16_t order) {
    uint8_t b[8];
    for (int i = 0; i < width; ++i) {
        int shift = order == TOBRA_LITTLE_ENDIAN ? 8 * i : 8 * (width - 1 - i);
        b[i] = uint8_t(value >> shift);
    }
    return FILE_WriteAll(f, b, width);
}

bool ReadOrdered(File* f, uint64_t* value, int width, uint16_t order) {
    uint8_t b[8];
    // On a short read the value is left alone, but the bytes that did arrive are gone from the
    // stream.
    if (!FILE_ReadAll(f, b, width)) return false;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        int shift = order == TOBRA_LITTLE_ENDIAN ? 8 * i : 8 * (width - 1 - i);
        // Widened before the shift, because a uint8_t would be promoted to int, too narrow for
        // shifts up to 56.
        v |= uint64_t(b[i]) << shift;
    }
    *value = v;
    return true;
}

// The size of T sets how many bytes are read. A null out still consumes them, which lets a caller
// step over a field.
template <typename T>
bool ReadAs(File* f, T* out, uint16_t order) {
    uint64_t v;
    if (!ReadOrdered(f, &v, sizeof(T), order)) return false;
    if (out) *out = T(v);
    return true;
}

}  // namespace

bool FILE_WriteI16(File* f, uint16_t value, uint16_t order) { return WriteOrdered(f, value, 2, order); }
bool FILE_WriteI32(File* f, uint32_t value, uint16_t order) { return WriteOrdered(f, value, 4, order); }
bool FILE_WriteI64(File* f, uint64_t value, uint16_t order) { return WriteOrdered(f, value, 8, order); }
bool FILE_ReadU16(File* f, uint16_t* out, uint16_t order) { return ReadAs(f, out, order); }
bool FILE_ReadU32(File* f, uint32_t* out, uint16_t order) { return ReadAs(f, out, order); }
bool FILE_ReadU64(File* f, uint64_t* out, uint16_t order) { return ReadAs(f, out, order); }
bool FILE_WriteI16B(File* f, uint16_t value) { return FILE_WriteI16(f, value, TOBRA_BIG_ENDIAN); }
bool FILE_WriteI32B(File* f, uint32_t value) { return FILE_WriteI32(f, value, TOBRA_BIG_ENDIAN); }
bool FILE_WriteI64B(File* f, uint64_t value) { return FILE_WriteI64(f, value, TOBRA_BIG_ENDIAN); }
bool FILE_ReadU16B(File* f, uint16_t* out) { return FILE_ReadU16(f, out, TOBRA_BIG_ENDIAN); }
bool FILE_ReadU32B(File* f, uint32_t* out) { return FILE_ReadU32(f, out, TOBRA_BIG_ENDIAN); }
bool FILE_ReadU64B(File* f, uint64_t* out) { return FILE_ReadU64(f, out, TOBRA_BIG_ENDIAN); }
bool FILE_WriteI16L(File* f, uint16_t value) { return FILE_WriteI16(f, value, TOBRA_LITTLE_ENDIAN); }
bool FILE_WriteI32L(File* f, uint32_t value) { return FILE_WriteI32(f, value, TOBRA_LITTLE_ENDIAN); }
bool FILE_WriteI64L(File* f, uint64_t value) { return FILE_WriteI64(f, value, TOBRA_LITTLE_ENDIAN); }
bool FILE_ReadU16L(File* f, uint16_t* out) { return FILE_ReadU16(f, out, TOBRA_LITTLE_ENDIAN); }
bool FILE_ReadU32L(File* f, uint32_t* out) { return FILE_ReadU32(f, out, TOBRA_LITTLE_ENDIAN); }
bool FILE_ReadU64L(File* f, uint64_t* out) { return FILE_ReadU64(f, out, TOBRA_LITTLE_ENDIAN); }

bool FILE_WriteF32(File* f, float value, uint16_t order) {
    uint32_t bits;
    // Copies the bit pattern instead of converting the value, so negative zero and NaN bits are
    // kept. 1.0f is 3F800000 and goes out in big-endian order as 3F 80 00 00.
    std::memcpy(&bits, &value, 4);
    return FILE_WriteI32(f, bits, order);
}
bool FILE_WriteF64(File* f, double value, uint16_t order) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return FILE_WriteI64(f, bits, order);
}
bool FILE_ReadF32(File* f, float* out, uint16_t order) {
    uint32_t bits;
    if (!FILE_ReadU32(f, &bits, order)) return false;
    if (out) std::memcpy(out, &bits, 4);
    return true;
}
bool FILE_ReadF64(File* f, double* out, uint16_t order) {
    uint64_t bits;
    if (!FILE_ReadU64(f, &bits, order)) return false;
    if (out) std::memcpy(out, &bits, 8);
    return true;
}
bool FILE_WriteF32B(File* f, float value) { return FILE_WriteF32(f, value, TOBRA_BIG_ENDIAN); }
bool FILE_WriteF64B(File* f, double value) { return FILE_WriteF64(f, value, TOBRA_BIG_ENDIAN); }
bool FILE_ReadF32B(File* f, float* out) { return FILE_ReadF32(f, out, TOBRA_BIG_ENDIAN); }
bool FILE_ReadF64B(File* f, double* out) { return FILE_ReadF64(f, out, TOBRA_BIG_ENDIAN); }
bool FILE_WriteF32L(File* f, float value) { return FILE_WriteF32(f, value, TOBRA_LITTLE_ENDIAN); }
bool FILE_WriteF64L(File* f, double value) { return FILE_WriteF64(f, value, TOBRA_LITTLE_ENDIAN); }
bool FILE_ReadF32L(File* f, float* out) { return FILE_ReadF32(f, out, TOBRA_LITTLE_ENDIAN); }
bool FILE_ReadF64L(File* f, double* out) { return FILE_ReadF64(f, out, TOBRA_LITTLE_ENDIAN); }

int FILE_MultiByteSize64(uint64_t value) {
    // Starts at 1 because zero still takes a byte: 127 needs 1, 128 needs 2, and a full 64-bit
    // value needs 10.
    int n = 1;
    while (value >>= 7) ++n;
    return n;
}

int FILE_MultiByteSize32(uint32_t value) { return FILE_MultiByteSize64(value); }

int FILE_WriteMultiByte64(File* f, uint64_t value) {
    // Ten bytes hold the longest result of FILE_MultiByteSize64.
    uint8_t b[10];
    int n = FILE_MultiByteSize64(value);
    // Filled from the back because the lowest 7 bits are split off first but belong in the last
    // byte. 300 takes 2 bytes: 300 & 0x7F gives 2C at the end, and the remaining 2 with bit 7 set
    // gives 82 in front.
    for (int i = n - 1; i >= 0; --i) {
        b[i] = uint8_t((value & 0x7F) | (i == n - 1 ? 0 : 0x80));
        value >>= 7;
    }
    return FILE_WriteAll(f, b, n) ? n : 0;
}

int FILE_WriteMultiByte32(File* f, uint32_t value) { return FILE_WriteMultiByte64(f, value); }

namespace {

bool ReadMultiByte(File* f, uint64_t* out, int maxContinued) {
    uint64_t value = 0;
    for (int i = 0;; ++i) {
        int c = FILE_GetByte(f);
        if (c < 0) return false;
        // Undoes the writer's split: 82 2C gives 2, then 2 * 128 + 44 = 300.
        value = value * 128 + uint64_t(c & 0x7F);
        if (!(c & 0x80)) break;
        // Despite its name, maxContinued limits the total number of bytes: with 5, a fifth byte
        // that still has bit 7 set fails. This keeps endless continuation bytes from holding the
        // loop; the bytes read up to then stay consumed.
        if (i + 1 >= maxContinued) return false;
    }
    *out = value;
    return true;
}

}  // namespace

bool FILE_ReadMultiByte32(File* f, uint32_t* out) {
    uint64_t v;
    // Five bytes are the longest encoding FILE_WriteMultiByte32 produces, as 32 bits need five
    // groups of 7.
    if (!ReadMultiByte(f, &v, 5)) return false;
    if (out) *out = uint32_t(v);
    return true;
}

bool FILE_ReadMultiByte64(File* f, uint64_t* out) {
    uint64_t v;
    // Ten bytes match the longest encoding of FILE_WriteMultiByte64.
    if (!ReadMultiByte(f, &v, 10)) return false;
    if (out) *out = v;
    return true;
}
