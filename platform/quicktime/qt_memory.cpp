// Memory handles of the QuickTime layer: relocatable blocks behind a master
// pointer, their size and lock state, and the per-thread last memory error.
#include "platform/quicktime/qt_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// A handle is the address of the data member inside a heap record, so callers reach the block by
// dereferencing twice, while the functions here cast the handle back to reach size and state.
// Apart from MemError, each public function overwrites tMemError, on success too, so read it right
// after the call in question and on the same thread. No mutex guards a record: threads sharing a
// handle must coordinate themselves.
thread_local OSErr tMemError = noErr;

Handle NewHandleImpl(int64_t size, bool clear)
{
    if (size < 0 || size > kHandleMaxSize) {
        tMemError = memFullErr;
        return nullptr;
    }
    auto* record = new (std::nothrow) QTHandleRecord{};
    if (!record) {
        tMemError = memFullErr;
        return nullptr;
    }
    // A zero size still yields a valid handle, whose master pointer stays null.
    if (size > 0) {
        record->data = static_cast<char*>(clear ? std::calloc(1, size_t(size)) : std::malloc(size_t(size)));
        if (!record->data) {
            delete record;
            tMemError = memFullErr;
            return nullptr;
        }
    }
    record->size = size;
    tMemError = noErr;
    return &record->data;
}
}  // namespace

OSErr MemError()
{
    return tMemError;
}

Handle NewHandle(int64_t size)
{
    return NewHandleImpl(size, false);
}

Handle NewHandleClear(int64_t size)
{
    return NewHandleImpl(size, true);
}

void DisposeHandle(Handle handle)
{
    if (!handle) {
        tMemError = nilHandleErr;
        return;
    }
    QTHandleRecord* record = QTHandle_Record(handle);
    std::free(record->data);
    // The record owns its property map; deleting a null one does nothing.
    delete record->properties;
    delete record;
    tMemError = noErr;
}

int64_t GetHandleSize(Handle handle)
{
    if (!handle) {
        tMemError = nilHandleErr;
        // An empty block also gives 0; only MemError tells the two apart.
        return 0;
    }
    tMemError = noErr;
    return QTHandle_Record(handle)->size;
}

void SetHandleSize(Handle handle, int64_t size)
{
    if (!handle) {
        tMemError = nilHandleErr;
        return;
    }
    QTHandleRecord* record = QTHandle_Record(handle);
    // Tested before the lock, so a locked handle accepts its current size.
    if (size == record->size) {
        tMemError = noErr;
        return;
    }
    if (record->state & kHandleLockedBit) {
        tMemError = memLockedErr;
        return;
    }
    if (size < 0 || size > kHandleMaxSize) {
        tMemError = memFullErr;
        return;
    }
    if (size == 0) {
        std::free(record->data);
        record->data = nullptr;
    } else {
        // Kept apart from record->data because a failed realloc leaves the old block allocated and
        // in use.
        char* data = static_cast<char*>(std::realloc(record->data, size_t(size)));
        if (!data) {
            tMemError = memFullErr;
            return;
        }
        // Growing from 10 to 16 bytes clears bytes 10 to 15, so record->size must still hold the
        // old size.
        if (size > record->size) std::memset(data + record->size, 0, size_t(size - record->size));
        record->data = data;
    }
    record->size = size;
    tMemError = noErr;
}

void HLock(Handle handle)
{
    if (!handle) {
        tMemError = nilHandleErr;
        return;
    }
    // A flag, not a count: one HUnlock undoes repeated HLock calls.
    QTHandle_Record(handle)->state |= kHandleLockedBit;
    tMemError = noErr;
}

void HUnlock(Handle handle)
{
    if (!handle) {
        tMemError = nilHandleErr;
        return;
    }
    QTHandle_Record(handle)->state &= int8_t(~kHandleLockedBit);
    tMemError = noErr;
}

int8_t HGetState(Handle handle)
{
    if (!handle) {
        tMemError = nilHandleErr;
        return 0;
    }
    tMemError = noErr;
    return QTHandle_Record(handle)->state;
}

void HSetState(Handle handle, int8_t state)
{
    if (!handle) {
        tMemError = nilHandleErr;
        return;
    }
    // Replaces the whole byte, so a value saved from HGetState restores the earlier lock state.
    QTHandle_Record(handle)->state = state;
    tMemError = noErr;
}
