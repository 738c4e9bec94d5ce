// CMIO layer, inside: the head every object starts with and the table of
// operations of each kind, shared by the layer's source files.
#pragma once

#include <atomic>

#include "platform/cmio/cmio.h"

struct CmClass {
    int32_t kind;
    const char* name;
    void (*finalize)(CmObject* object);                          // frees what the object holds
    bool (*equal)(const CmObject* a, const CmObject* b);         // NULL: identity
    void (*describe)(const CmObject* object, char* buffer, size_t length);  // NULL: "<name>"
};

struct CmObject {
    const CmClass* cls;
    std::atomic<int32_t> refs;
    CFAllocatorRef allocator;  // held
    bool isStatic;             // never freed (the Booleans)
};

namespace cmioi {

// Makes an object of `size` bytes (T derives from CmObject) with one reference.
template <class T>
T* Make(const CmClass* cls, CFAllocatorRef allocator)
{
    T* object = new (std::nothrow) T();
    if (!object) return nullptr;
    object->cls = cls;
    object->refs = 1;
    object->allocator = CFRetain(allocator);
    object->isStatic = false;
    return object;
}

template <class T>
T* As(CFTypeRef object, int32_t kind)
{
    if (!object || object->cls->kind != kind) return nullptr;
    return static_cast<T*>(const_cast<CmObject*>(object));
}

// Wakes every run loop (the hand clock moved).
void WakeAllRunLoops();
int64_t ClockNowNs();
bool ClockIsManual();

}  // namespace cmioi
