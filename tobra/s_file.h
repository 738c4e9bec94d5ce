// Streams: the File object over a FileIO table of back-end operations, its
// back-ends (stdio files, memory, sockets, length-limited sub-streams), the
// word-wrap and zlib filters, binary readers and writers, and the library's
// file-system functions with the safe save.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "tobra/s_def.h"
#include "tobra/s_strbuf.h"

struct Buffer;
struct FileIO;
typedef struct _Iterator Iterator;

// Stream flags. FILE_SetFlag/FILE_ClrFlag change only the low byte.
inline constexpr uint16_t FILE_READABLE = 0x0001;
inline constexpr uint16_t FILE_WRITABLE = 0x0002;
inline constexpr uint16_t FILE_CAN_BLOCK = 0x0004;    // reads may wait for a peer
inline constexpr uint16_t FILE_OPEN = 0x1000;         // the back-end holds its resource
inline constexpr uint16_t FILE_DETACHABLE = 0x2000;   // can let go of its handle or target
// A write was refused or cut short. Sticky until FILE_Reopen: the safe save
// refuses to replace a file with content that did not all arrive.
inline constexpr uint16_t FILE_WRITE_ERROR = 0x4000;

inline constexpr int FILE_PUSHBACK_MAX = 8;

// The stream object. Back-ends allocate a larger object that begins with it.
struct File {
    const FileIO* io;
    char* name;                           // copy of the name given at creation, or NULL
    StrBuf format;                        // scratch text of FILE_Printf
    uint8_t pushBack[FILE_PUSHBACK_MAX];  // bytes given back, used as a stack
    uint16_t pushCount;
    uint16_t flags;
    uint64_t bytesRead;                   // bytes delivered to readers
    uint64_t bytesWritten;                // bytes accepted by the back-end
};

// Back-end operations. An empty slot means the back-end lacks the operation.
// Every slot first checks that the stream's table is its own and fails
// otherwise.
struct FileIO {
    // A new back-end object with its own members filled in, or NULL; the
    // caller (FILE_Open) then runs FILE_Init on it.
    File* (*open)(const char* name, const char* mode, const FileIO* io);
    bool (*reopen)(File* f, const char* name, const char* mode);
    int (*setparam)(File* f, va_list args);
    int32_t (*read)(File* f, void* buffer, int32_t count);        // 0 at the end, -1 on error
    int32_t (*write)(File* f, const void* bytes, int32_t count);  // bytes taken, -1 on error
    int32_t (*skip)(File* f, int32_t count);                      // bytes skipped
    bool (*flush)(File* f);
    bool (*eof)(File* f);                                         // no more data can come
    int (*fd)(File* f);                                           // -1 if none
    File* (*target)(File* f);                                     // the stream filtered, or NULL
    void (*detach)(File* f);                                      // forget the handle/target
    // Releases the handle; false when that failed (data may be lost: a
    // stdio file whose buffered bytes could not be written).
    bool (*close)(File* f);
    void (*free)(File* f);                                        // free the object
    uint32_t attributes;                                          // FILEIO_PLAIN
};

inline constexpr uint32_t FILEIO_PLAIN = 1;

extern const FileIO PlainFileIO;
extern const FileIO MemFileIO;
extern const FileIO SocketIO;
extern const FileIO SubFileIO;
extern const FileIO WrapIO;
extern const FileIO ZipIO;

// ---- Core -------------------------------------------------------------------

// NULL io means PlainFileIO (fopen). For SocketIO the name is the host and
// the mode the port as decimal text.
File* FILE_Open(const char* name, const char* mode, const FileIO* io);
// For back-end constructors: table, flags 0x1003 (0x3003 detachable), empty
// format buffer, no push-back, zero counters, a copy of the name.
bool FILE_Init(File* f, const char* name, bool detachable, const FileIO* io);
// Releases the name and format buffer of an object a back-end frees itself.
void FILE_Destroy(File* f);
bool FILE_Reopen(File* f, const char* name, const char* mode);
// Closes the back-end without freeing the object; false when the close
// slot reported a failure.
bool FILE_Finish(File* f);
// Closes (when open) and frees the stream; false when the close failed.
bool FILE_Close(File* f);
// Lets go of the handle or target without closing it (detachable streams only).
void FILE_Detach(File* f);

int32_t FILE_Read(File* f, void* buffer, int32_t count);
bool FILE_ReadAll(File* f, void* buffer, int32_t count);
// Up to 8 bytes are held; returns how many were taken. Pushed-back bytes are
// read again in their order.
int32_t FILE_PushBack(File* f, const void* bytes, int32_t count);
bool FILE_Ungetc(File* f, int byte);
int FILE_GetByte(File* f);  // 0..255 or -1
int FILE_Getc(File* f);

int32_t FILE_Write(File* f, const void* bytes, int32_t count);
bool FILE_WriteAll(File* f, const void* bytes, int32_t count);
bool FILE_PutByte(File* f, int byte);
// 0 nothing written (or cannot write), 1 all (also for ""), 2 part.
int FILE_Puts(File* f, const char* s);
int FILE_Putc(File* f, int c);
int32_t FILE_Printf(File* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t FILE_VaPrintf(File* f, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Reads up to and including a newline, or size - 1 bytes, and NUL-terminates.
// A NUL byte read is pushed back and ends the line: it stays at the front of
// the stream, so every later Gets/ReadLine sees an empty read (text streams
// never carry NUL; binary input is not read by lines). A size below 1 is
// refused (0, nothing written).
bool FILE_Gets(File* f, char* buffer, int32_t size);
// One line of any length without its line end ("\n", "\r\n"); NULL only
// when nothing at all could be read.
const char* FILE_ReadLine(File* f, StrBuf* line);
int64_t FILE_Skip(File* f, int64_t count);
bool FILE_SkipAll(File* f, int64_t count);
// Appends count bytes (negative: everything to the end) to the buffer;
// returns the bytes appended.
int64_t FILE_ReadData(File* f, Buffer* buffer, int64_t count);
// Copies to the end of the source in 1024-byte blocks; bytes written, -1
// when nothing was written because of an error.
int64_t FILE_Copy(File* source, File* destination);
int64_t FILE_CopyN(File* source, File* destination, int64_t count);

bool FILE_Flush(File* f);
bool FILE_Eof(File* f);
int FILE_Fd(File* f);
File* FILE_Target(File* f);
int FILE_SetParam(File* f, ...);
const char* FILE_GetName(File* f);  // first non-empty name along the targets, or NULL
const char* FILE_Name(File* f);     // the same, "" when none
bool FILE_SetName(File* f, const char* name);
int FILE_TargetFd(File* f);
bool FILE_IsFileIO(File* f);
bool FILE_CanBlock(File* f);
uint16_t FILE_Flags(File* f);
uint16_t FILE_SetFlag(File* f, uint16_t bits);  // returns the old flags
uint16_t FILE_ClrFlag(File* f, uint16_t bits);  // returns the old flags
uint64_t FILE_BytesRead(File* f);
uint64_t FILE_BytesWritten(File* f);
// Hex dump of PRINT_Dump2 written to the stream.
void FILE_Dump(File* f, const void* data, size_t base, size_t size, size_t maximum);

// ---- Back-end constructors --------------------------------------------------

// Detachable plain stream over an open FILE; closing it closes the FILE
// unless it was detached first.
File* FILE_AttachToFile(FILE* file, const char* name);

File* FILE_Mem();                                  // "memio": read-write, own growing Buffer
File* FILE_MemIn(const void* bytes, size_t size);  // "memin": read-only view of caller bytes
File* FILE_MemOut(size_t maximum);                 // "memout": write-only, own Buffer up to maximum
// "memout" writing into the caller's memory from its start, at most size
// bytes (a longer write is cut short and returns what fitted).
File* FILE_MemOut2(void* memory, size_t size);
File* FILE_MemBuf(Buffer* buffer, bool takeOwnership);  // "membuf"
void* FILE_MemData(File* f);   // contiguous content or NULL
int64_t FILE_MemSize(File* f); // bytes held, -1 for another stream
void FILE_MemClear(File* f);   // empties the buffer, clears the end and failed bits
bool FILE_IsMem(File* f);

// Detachable stream "socket" over a connected socket.
File* FILE_AttachToSocket(int sock);
// TCP connection to address:port (host order); named "a.b.c.d:port".
File* FILE_Connect(uint32_t address, uint16_t port);

// Detachable stream without a name that reads at most length bytes from the
// target; closing it never closes the target.
File* FILE_SubStream(File* target, uint64_t length);
bool FSUB_Reset(File* f, uint64_t length);
bool FSUB_SkipRest(File* f);

// ---- Binary I/O -------------------------------------------------------------
// Orders: TOBRA_LITTLE_ENDIAN (1234) and TOBRA_BIG_ENDIAN (4321). Writers
// return FILE_WriteAll's result; readers return true and store the value, or
// false and leave it untouched.

bool FILE_WriteI16(File* f, uint16_t value, uint16_t order);
bool FILE_WriteI32(File* f, uint32_t value, uint16_t order);
bool FILE_WriteI64(File* f, uint64_t value, uint16_t order);
bool FILE_ReadU16(File* f, uint16_t* out, uint16_t order);
bool FILE_ReadU32(File* f, uint32_t* out, uint16_t order);
bool FILE_ReadU64(File* f, uint64_t* out, uint16_t order);
bool FILE_WriteI16B(File* f, uint16_t value);
bool FILE_WriteI32B(File* f, uint32_t value);
bool FILE_WriteI64B(File* f, uint64_t value);
bool FILE_ReadU16B(File* f, uint16_t* out);
bool FILE_ReadU32B(File* f, uint32_t* out);
bool FILE_ReadU64B(File* f, uint64_t* out);
bool FILE_WriteI16L(File* f, uint16_t value);
bool FILE_WriteI32L(File* f, uint32_t value);
bool FILE_WriteI64L(File* f, uint64_t value);
bool FILE_ReadU16L(File* f, uint16_t* out);
bool FILE_ReadU32L(File* f, uint32_t* out);
bool FILE_ReadU64L(File* f, uint64_t* out);
bool FILE_WriteF32(File* f, float value, uint16_t order);
bool FILE_WriteF64(File* f, double value, uint16_t order);
bool FILE_ReadF32(File* f, float* out, uint16_t order);
bool FILE_ReadF64(File* f, double* out, uint16_t order);
bool FILE_WriteF32B(File* f, float value);
bool FILE_WriteF64B(File* f, double value);
bool FILE_ReadF32B(File* f, float* out);
bool FILE_ReadF64B(File* f, double* out);
bool FILE_WriteF32L(File* f, float value);
bool FILE_WriteF64L(File* f, double value);
bool FILE_ReadF32L(File* f, float* out);
bool FILE_ReadF64L(File* f, double* out);
// Base-128: 7-bit groups, most significant first, bit 7 set on all but the
// last byte. Writers return the bytes written, 0 on failure.
int FILE_MultiByteSize32(uint32_t value);
int FILE_MultiByteSize64(uint64_t value);
int FILE_WriteMultiByte32(File* f, uint32_t value);
int FILE_WriteMultiByte64(File* f, uint64_t value);
bool FILE_ReadMultiByte32(File* f, uint32_t* out);
bool FILE_ReadMultiByte64(File* f, uint64_t* out);

// ---- Wrap filter ------------------------------------------------------------
// Indents and word-wraps text written to the target; a width below 1 passes
// everything unchanged. Closing the filter closes and frees the target
// unless it was detached.

File* FILE_Wrap(File* target, int32_t indentStep, int32_t width);
bool FILE_IsWrap(File* f);
int32_t WRAP_GetIndent(File* f);          // -1 for another stream
bool WRAP_SetIndent(File* f, int32_t level);
bool WRAP_Indent(File* f, int32_t steps);
bool WRAP_IsEnabled(File* f);
bool WRAP_Enable(File* f, bool on);

// ---- Zip filter -------------------------------------------------------------
// Mode bits: FILE_ZIP_READ decompresses reads, FILE_ZIP_WRITE compresses
// writes, FILE_ZIP_RAW uses raw deflate data, FILE_ZIP_GZIP_HEADER puts the
// 10-byte gzip header 1F 8B 08 00 00 00 00 00 00 03 in front of one zlib
// stream (no gzip trailer) and expects a gzip header on reading.
inline constexpr int FILE_ZIP_READ = 1;
inline constexpr int FILE_ZIP_WRITE = 2;
inline constexpr int FILE_ZIP_RAW = 4;
inline constexpr int FILE_ZIP_GZIP_HEADER = 8;

// Flush (FILE_Flush) pushes out everything written with a zlib sync flush
// and returns 1 when that and the target's flush succeeded.
// A read takes from the target only what has arrived: over a socket (a
// target with a descriptor that is not a plain file) a refill asks for the
// bytes already queued (at least 1), so a short message is decoded as soon
// as its bytes are there.
File* FILE_Zip2(File* target, int mode, int level);
File* FILE_Zip(File* target, int mode);
// Ends the compressed stream on the target; false for another stream or
// when already finished.
bool FILE_ZipFinish(File* f);

// ---- File system ------------------------------------------------------------

typedef bool (*FileSaveProc)(File* stream, const char* path, void* context);
typedef bool (*FileListProc)(const char* directory, const char* name, void* context);

// Entry types of FILE_ListDir.
enum FileEntryType : int32_t {
    FILE_ENTRY_UNKNOWN = 0,
    FILE_ENTRY_FILE = 1,
    FILE_ENTRY_DIR = 2,
    FILE_ENTRY_FIFO = 3,
    FILE_ENTRY_LINK = 4,
    FILE_ENTRY_SOCKET = 5,
    FILE_ENTRY_CHAR_DEVICE = 6,
    FILE_ENTRY_BLOCK_DEVICE = 7,
};

// Element handed out by the FILE_ListDir iterator (valid until its next step).
struct FileEntry {
    const char* directory;
    const char* name;
    FileEntryType type;
};

// Directory part up to and including the last '/' ("" when none), with
// room for `extra` more characters; MEM_Free it.
char* FILE_DirName(const char* path, int extra);
const char* FILE_FilePart(const char* path);
// n random letters (a-z, A-Z) and a NUL; NULL (buffer untouched) while the
// library is not started.
char* FILE_TempName(char* buffer, int n);
// Writes n random letters at the offset until the path does not exist.
// Gives up (false) when the directory cannot be examined, after many tries,
// or while the library is not started.
bool FILE_MakeUnique(char* buffer, int offset, int n);
bool FILE_CanOpen(const char* path, const char* mode);
bool FILE_MkDir(const char* path);
// Removes a directory (with its content when recursive). Symbolic links
// inside are removed, never followed. False when the path is not a directory.
bool FILE_RmDir(const char* path, bool recursive);
// Safe save: the callback writes a new temporary file in the path's
// directory (created with O_EXCL), which is flushed, synced and closed, and
// then renamed over the path in one step. On any failure the temporary is
// deleted and the old file stays as it was. `flag` has no effect.
// The new file keeps the permissions of the one it replaces, and its owner
// and group where the process may give them (permissions of a group it could
// not keep are dropped). A path that is a symbolic link is saved to the file
// the link leads to, and the link stays; a link to a missing file or a loop
// of links fails with a message. Fails (false) while the library is not
// started (TOBRA_Init): temporary names need its random generator.
bool FILE_Save(const char* path, FileSaveProc write, void* context, const FileIO* io);
bool FILE_Save2(const char* path, FileSaveProc write, void* context, int flag, const FileIO* io);
// FILE_Save2 that creates a file that did not exist with no permission
// beyond createMode (0600 for files others must not read); FILE_Save2 uses
// 0666. The process's file-creation mask applies as well.
bool FILE_Save3(const char* path, FileSaveProc write, void* context, int flag, const FileIO* io,
                unsigned createMode);
// Opens a file from outside for reading without ever waiting on something
// that is not a regular file: the open does not block, and a FIFO, device,
// socket or directory is refused at once (NULL, errno EINVAL, with a
// warning). Plain stream, detachable, named after the path.
File* FILE_OpenRegular(const char* path);
// The content of a regular file (opened as by FILE_OpenRegular) of at most
// maxBytes bytes, read whole into a memory stream named after the path.
// NULL with errno EFBIG (and a warning) for a file that holds more, whatever
// size it claims.
File* FILE_LoadRegular(const char* path, int64_t maxBytes);
// Calls the callback for each entry but "." and ".."; -1 when the directory
// cannot be opened or the callback returns false, else the entry count.
int32_t FILE_List(const char* directory, FileListProc callback, void* context);
// Iterator over FileEntry elements; removing through it deletes the entry.
Iterator* FILE_ListDir(const char* directory);
bool IO_TermSize(int* rows, int* columns);
bool FILE_IsFileSeparator(int c);
int32_t FILE_FindSeparator(const char* path);
bool FILE_IsAbs(const char* path);
int64_t FILE_Size(const char* path);
bool FILE_Exist(const char* path);
bool FILE_NonExist(const char* path);
bool FILE_IsFile(const char* path);
bool FILE_IsDir(const char* path);
bool FILE_Delete(const char* path);
bool FILE_Rename(const char* oldPath, const char* newPath);
bool FILE_CreateDir(const char* path);
