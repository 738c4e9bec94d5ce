// Buffer: a growable circular byte buffer over one block of storage, with a
// byte order for typed values; and the byte-order helpers DATA_Conv/DATA_Swap.
// Also built into the kernel library (no reallocation there).
#pragma once

#include "tobra/s_def.h"

inline constexpr size_t BUFFER_UNLIMITED = SIZE_MAX;

// Buffer flags.
inline constexpr uint16_t BUFFER_OWNS = 1;       // frees the storage, may replace it
inline constexpr uint16_t BUFFER_READ_ONLY = 2;
inline constexpr uint16_t BUFFER_FULL = 4;       // start == end holds alloc bytes

struct Buffer {
    uint8_t* data;       // storage, NULL while nothing was allocated
    size_t alloc;        // bytes of storage
    size_t max;          // largest storage the buffer grows to on its own
    size_t start;        // read position
    size_t end;          // write position (may equal alloc)
    uint16_t byteOrder;  // TOBRA_LITTLE_ENDIAN or TOBRA_BIG_ENDIAN
    uint16_t flags;
};

void BUFFER_Init(Buffer* b);
Buffer* BUFFER_Create();
// Takes over n bytes of MEM_Alloc storage that already hold data (owned).
// NULL data counts as no storage at all.
void BUFFER_Init2(Buffer* b, void* data, size_t n);
Buffer* BUFFER_Create2(void* data, size_t n);
// Read-only view of n caller bytes; never freed by the buffer.
void BUFFER_InitRead(Buffer* b, const void* data, size_t n);
Buffer* BUFFER_CreateRead(const void* data, size_t n);
// Empty buffer writing at most n bytes into caller storage (owned when data
// is not NULL and own is set). With NULL data the buffer allocates its own
// storage, still at most n bytes.
void BUFFER_InitWrite(Buffer* b, void* data, size_t n, bool own);
Buffer* BUFFER_CreateWrite(void* data, size_t n, bool own);
void BUFFER_Destroy(Buffer* b);
void BUFFER_Delete(Buffer* b);

size_t BUFFER_Size(const Buffer* b);
bool BUFFER_IsReadOnly(const Buffer* b);
void BUFFER_Clear(Buffer* b);
bool BUFFER_EnsureCapacity(Buffer* b, size_t size, bool force);
size_t BUFFER_Put(Buffer* b, const void* src, size_t n, bool force);
size_t BUFFER_Get(Buffer* b, void* dst, size_t n);  // dst NULL skips
size_t BUFFER_Unput(Buffer* b, size_t n);
bool BUFFER_PushBack(Buffer* b, const void* src, size_t n);  // src NULL only makes room
size_t BUFFER_Move(Buffer* src, Buffer* dst, size_t n);
uint8_t* BUFFER_Access(Buffer* b);
void BUFFER_Trim(Buffer* b);
// Hands the content to the caller as a new MEM_Alloc block (free it with
// MEM_Free) and leaves the buffer empty without storage; NULL when empty.
uint8_t* BUFFER_Steal(Buffer* b, size_t* size);

bool BUFFER_PutI8(Buffer* b, uint8_t value);
bool BUFFER_PutI16(Buffer* b, uint16_t value);
bool BUFFER_PutI32(Buffer* b, uint32_t value);
bool BUFFER_PutI64(Buffer* b, uint64_t value);
bool BUFFER_GetU8(Buffer* b, uint8_t* value);
bool BUFFER_GetU16(Buffer* b, uint16_t* value);
bool BUFFER_GetU32(Buffer* b, uint32_t* value);
bool BUFFER_GetU64(Buffer* b, uint64_t* value);
bool BUFFER_GetI8(Buffer* b, int8_t* value);
bool BUFFER_GetI16(Buffer* b, int16_t* value);
bool BUFFER_GetI32(Buffer* b, int32_t* value);
bool BUFFER_GetI64(Buffer* b, int64_t* value);

uint16_t DATA_Swap16(uint16_t v);
uint32_t DATA_Swap32(uint32_t v);
uint64_t DATA_Swap64(uint64_t v);
uint16_t DATA_Conv16(uint16_t v, uint16_t fromOrder, uint16_t toOrder);
uint32_t DATA_Conv32(uint32_t v, uint16_t fromOrder, uint16_t toOrder);
uint64_t DATA_Conv64(uint64_t v, uint16_t fromOrder, uint16_t toOrder);
