// CMIO layer: reference counting, allocators, strings, UUIDs, numbers,
// Booleans, dictionaries and arrays; the clock behind host and absolute
// time; and the registry of object ids with its announcements to the host.
#include "platform/cmio/cmio_internal.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

using namespace cmioi;

// ---------------------------------------------------------------------------
// Reference counting

CFTypeRef CFRetain(CFTypeRef object)
{
    // Relaxed order is enough: the caller already holds a reference, so the object can't go away
    // during the increment. Returning the argument lets callers retain and store in one
    // expression.
    if (object && !object->isStatic) const_cast<CmObject*>(object)->refs.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object)
{
    // Accepting null lets finalizers release optional fields without a test.
    if (!object || object->isStatic) return;
    auto* o = const_cast<CmObject*>(object);
    // fetch_sub returns the count from before the subtraction. With two references the first
    // release sees 2 and stops; the second sees 1 and goes on to finalize. acq_rel makes what
    // other threads wrote before their release visible to the finalizer.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Must be read before finalize, which deletes the object. Releasing it last also keeps the
    // allocator alive while the finalizer runs.
    CFAllocatorRef allocator = o->allocator;
    o->cls->finalize(o);
    CFRelease(allocator);
}

// Only a snapshot: other threads may change the count before the caller looks at it. The Booleans
// report 1 however often they are retained.
CFIndex CFGetRetainCount(CFTypeRef object)
{
    return object ? object->refs.load() : 0;
}

int32_t CFGetKind(CFTypeRef object)
{
    return object ? object->cls->kind : 0;
}

CFAllocatorRef CFGetAllocator(CFTypeRef object)
{
    return object ? object->allocator : nullptr;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b)
{
    if (a == b) return true;
    // The shared class is what lets the equal functions cast without checking. A class without one
    // has only identity, which the line above has already tested.
    if (!a || !b || a->cls != b->cls || !a->cls->equal) return false;
    return a->cls->equal(a, b);
}

// Returns the length of the whole description, at most 511 characters, even if buffer was too
// short for it. A null buffer or a length of 0 just measures.
size_t CFDescribe(CFTypeRef object, char* buffer, size_t length)
{
    char text[512];
    if (!object) {
        snprintf(text, sizeof text, "(null)");
    } else if (object->cls->describe) {
        object->cls->describe(object, text, sizeof text);
    } else {
        snprintf(text, sizeof text, "<%s>", object->cls->name);
    }
    if (buffer && length) snprintf(buffer, length, "%s", text);
    return strlen(text);
}

// ---------------------------------------------------------------------------
// Allocators

namespace {

// The callbacks serve only CFAllocatorAllocate and CFAllocatorDeallocate. The objects of this
// layer come from new in Make, whichever allocator they hold.
struct CmAllocator : CmObject {
    CFAllocatorContext context{};
};

void FinalizeAllocator(CmObject* o) { delete static_cast<CmAllocator*>(o); }
const CmClass kAllocatorClass = {kCmKindAllocator, "CFAllocator", FinalizeAllocator, nullptr, nullptr};

}  // namespace

CFAllocatorRef CFAllocatorCreate(const CFAllocatorContext* context)
{
    if (!context || !context->allocate || !context->deallocate) return nullptr;
    // An allocator holds no allocator itself, which is where the chain of releases in CFRelease
    // ends.
    auto* a = Make<CmAllocator>(&kAllocatorClass, nullptr);
    // The struct is copied, but whatever info refers to must stay valid as long as the allocator
    // is in use.
    if (a) a->context = *context;
    return a;
}

// Null, or an object that isn't an allocator, falls back to malloc. A size of 0 gives null without
// calling either, so null doesn't always mean out of memory.
void* CFAllocatorAllocate(CFAllocatorRef allocator, size_t size)
{
    if (size == 0) return nullptr;
    auto* a = As<CmAllocator>(allocator, kCmKindAllocator);
    return a ? a->context.allocate(size, a->context.info) : malloc(size);
}

// Pass the same allocator as for the allocation: the block carries no record of its origin, and
// this argument alone decides between the callback and free.
void CFAllocatorDeallocate(CFAllocatorRef allocator, void* block)
{
    if (!block) return;
    auto* a = As<CmAllocator>(allocator, kCmKindAllocator);
    if (a) {
        a->context.deallocate(block, a->context.info);
    } else {
        free(block);
    }
}

// ---------------------------------------------------------------------------
// Strings, UUIDs, numbers, Booleans

namespace {

struct CmString : CmObject {
    std::string text;
};
void FinalizeString(CmObject* o) { delete static_cast<CmString*>(o); }
bool EqualString(const CmObject* a, const CmObject* b)
{
    return static_cast<const CmString*>(a)->text == static_cast<const CmString*>(b)->text;
}
void DescribeString(const CmObject* o, char* buffer, size_t length)
{
    snprintf(buffer, length, "\"%s\"", static_cast<const CmString*>(o)->text.c_str());
}
const CmClass kStringClass = {kCmKindString, "CFString", FinalizeString, EqualString, DescribeString};

struct CmUUID : CmObject {
    CFUUIDBytes bytes{};
};
void FinalizeUUID(CmObject* o) { delete static_cast<CmUUID*>(o); }
bool EqualUUID(const CmObject* a, const CmObject* b)
{
    return CFUUIDBytesEqual(static_cast<const CmUUID*>(a)->bytes, static_cast<const CmUUID*>(b)->bytes);
}
void DescribeUUID(const CmObject* o, char* buffer, size_t length)
{
    const uint8_t* b = static_cast<const CmUUID*>(o)->bytes.byte;
    // The bytes are printed in stored order in groups of 4, 2, 2, 2 and 6. That makes 32 digits
    // and 4 hyphens, so an untruncated result needs 37 bytes with its terminator.
    snprintf(buffer, length, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}
const CmClass kUUIDClass = {kCmKindUUID, "CFUUID", FinalizeUUID, EqualUUID, DescribeUUID};

// type decides which field counts: real for Float64, integer for both integer types. The other one
// stays 0.
struct CmNumber : CmObject {
    CFNumberType type = kCFNumberSInt32Type;
    int64_t integer = 0;
    double real = 0;
};
void FinalizeNumber(CmObject* o) { delete static_cast<CmNumber*>(o); }
bool EqualNumber(const CmObject* a, const CmObject* b)
{
    auto* x = static_cast<const CmNumber*>(a);
    auto* y = static_cast<const CmNumber*>(b);
    const bool xr = x->type == kCFNumberFloat64Type, yr = y->type == kCFNumberFloat64Type;
    // One real number is enough to compare both as doubles, so the integer 3 equals 3.0. Two
    // integers take the line below, which stays exact over all 64 bits.
    if (xr || yr) return (xr ? x->real : double(x->integer)) == (yr ? y->real : double(y->integer));
    return x->integer == y->integer;
}
void DescribeNumber(const CmObject* o, char* buffer, size_t length)
{
    auto* n = static_cast<const CmNumber*>(o);
    if (n->type == kCFNumberFloat64Type) {
        snprintf(buffer, length, "%g", n->real);
    } else {
        snprintf(buffer, length, "%" PRId64, n->integer);
    }
}
const CmClass kNumberClass = {kCmKindNumber, "CFNumber", FinalizeNumber, EqualNumber, DescribeNumber};

struct CmBoolean : CmObject {
    bool value;
};
// The Booleans live in static storage and must not be deleted. CFRelease returns before finalize
// for static objects, so this only fills the slot in the class table.
void FinalizeNothing(CmObject*) {}
void DescribeBoolean(const CmObject* o, char* buffer, size_t length)
{
    snprintf(buffer, length, "%s", static_cast<const CmBoolean*>(o)->value ? "true" : "false");
}
// No equal function is needed: there is one object for each value, so the pointer test in CFEqual
// settles it.
const CmClass kBooleanClass = {kCmKindBoolean, "CFBoolean", FinalizeNothing, nullptr, DescribeBoolean};

CmBoolean* MakeStaticBoolean(bool value)
{
    // A static inside the function is ready on the first call, even while this file's globals are
    // still being initialized. Slot 0 is false and slot 1 is true.
    static CmBoolean values[2];
    CmBoolean* b = &values[value ? 1 : 0];
    b->cls = &kBooleanClass;
    b->refs = 1;
    b->allocator = nullptr;
    b->isStatic = true;
    b->value = value;
    return b;
}

}  // namespace

const CFBooleanRef kCFBooleanTrue = MakeStaticBoolean(true);
const CFBooleanRef kCFBooleanFalse = MakeStaticBoolean(false);

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text)
{
    if (!text) return nullptr;
    auto* s = Make<CmString>(&kStringClass, allocator);
    if (s) s->text = text;
    return s;
}

// The pointer leads into the string object, so it is valid only while the caller keeps that object
// alive.
const char* CFStringGetCStringPtr(CFStringRef string)
{
    auto* s = As<CmString>(string, kCmKindString);
    return s ? s->text.c_str() : nullptr;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes)
{
    auto* u = Make<CmUUID>(&kUUIDClass, allocator);
    if (u) u->bytes = bytes;
    return u;
}

// The wrong kind of object yields all-zero bytes, which look the same as a UUID that really is all
// zeros.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    auto* u = As<CmUUID>(uuid, kCmKindUUID);
    return u ? u->bytes : CFUUIDBytes{};
}

bool CFUUIDBytesEqual(const CFUUIDBytes& a, const CFUUIDBytes& b)
{
    return memcmp(a.byte, b.byte, sizeof a.byte) == 0;
}

// value must point to 4 readable bytes for SInt32 and to 8 for the other two types. They are
// copied with memcpy, so the pointer needs no alignment.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value)
{
    if (!value) return nullptr;
    auto* n = Make<CmNumber>(&kNumberClass, allocator);
    if (!n) return nullptr;
    n->type = type;
    switch (type) {
    case kCFNumberSInt32Type: {
        int32_t v;
        memcpy(&v, value, 4);
        // Widening keeps the sign, so -1 is stored as -1 and EqualNumber finds it equal to a
        // 64-bit -1.
        n->integer = v;
        break;
    }
    case kCFNumberSInt64Type:
        memcpy(&n->integer, value, 8);
        break;
    case kCFNumberFloat64Type:
        memcpy(&n->real, value, 8);
        break;
    default:
        // For an unknown type the new object already exists, so it is released here, which also
        // gives back its hold on the allocator.
        CFRelease(n);
        return nullptr;
    }
    return n;
}

// Converts from the stored type to the one asked for; a real read as an integer is cut towards
// zero, so 2.9 gives 2 and -2.9 gives -2. On false, value isn't written.
bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    auto* n = As<CmNumber>(number, kCmKindNumber);
    if (!n || !value) return false;
    const bool real = n->type == kCFNumberFloat64Type;
    switch (type) {
    case kCFNumberSInt32Type: {
        const auto v = static_cast<int32_t>(real ? int64_t(n->real) : n->integer);
        memcpy(value, &v, 4);
        return true;
    }
    case kCFNumberSInt64Type: {
        const int64_t v = real ? int64_t(n->real) : n->integer;
        memcpy(value, &v, 8);
        return true;
    }
    case kCFNumberFloat64Type: {
        const double v = real ? n->real : double(n->integer);
        memcpy(value, &v, 8);
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Dictionaries and arrays

namespace {

// CFDictionarySetValue keeps the keys unique, and lookups walk the list from the start. There is
// no lock, so callers must keep changes apart from other use.
struct CmDictionary : CmObject {
    std::vector<std::pair<std::string, CFTypeRef>> entries;  // insertion order
};
void FinalizeDictionary(CmObject* o)
{
    auto* d = static_cast<CmDictionary*>(o);
    for (auto& [key, value] : d->entries) CFRelease(value);
    delete d;
}
bool EqualDictionary(const CmObject* a, const CmObject* b)
{
    auto* x = static_cast<const CmDictionary*>(a);
    auto* y = static_cast<const CmDictionary*>(b);
    if (x->entries.size() != y->entries.size()) return false;
    for (auto& [key, value] : x->entries) {
        // With equal sizes and unique keys, finding each entry of x in y is enough, whatever the
        // order. A missing key looks up as null, which never equals a stored value because null
        // can't be stored.
        if (!CFEqual(value, CFDictionaryGetValue(y, key.c_str()))) return false;
    }
    return true;
}
const CmClass kDictionaryClass = {kCmKindDictionary, "CFDictionary", FinalizeDictionary, EqualDictionary, nullptr};

struct CmArray : CmObject {
    std::vector<CFTypeRef> values;
};
void FinalizeArray(CmObject* o)
{
    auto* a = static_cast<CmArray*>(o);
    for (CFTypeRef v : a->values) CFRelease(v);
    delete a;
}
// Without an equal function, two arrays with the same contents aren't equal unless they are the
// same object. That also holds for arrays inside dictionaries being compared.
const CmClass kArrayClass = {kCmKindArray, "CFArray", FinalizeArray, nullptr, nullptr};

}  // namespace

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator)
{
    return Make<CmDictionary>(&kDictionaryClass, allocator);
}

// A null value is refused rather than taken as a removal. Replacing a value keeps the key's place
// in the order.
bool CFDictionarySetValue(CFMutableDictionaryRef dictionary, const char* key, CFTypeRef value)
{
    auto* d = As<CmDictionary>(dictionary, kCmKindDictionary);
    if (!d || !key || !value) return false;
    for (auto& [k, v] : d->entries) {
        if (k == key) {
            // Retained before the release in case value is the object already stored and this
            // dictionary holds its last reference.
            CFRetain(value);
            CFRelease(v);
            v = value;
            return true;
        }
    }
    d->entries.emplace_back(key, CFRetain(value));
    return true;
}

// The result is borrowed and lasts only until the key is set again or the dictionary goes, unless
// the caller retains it.
CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, const char* key)
{
    auto* d = As<CmDictionary>(dictionary, kCmKindDictionary);
    if (!d || !key) return nullptr;
    for (auto& [k, v] : d->entries) {
        if (k == key) return v;
    }
    return nullptr;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator)
{
    return Make<CmArray>(&kArrayClass, allocator);
}

// The array takes its own reference, so the caller still has to release the one it holds.
bool CFArrayAppendValue(CFMutableArrayRef array, CFTypeRef value)
{
    auto* a = As<CmArray>(array, kCmKindArray);
    if (!a || !value) return false;
    a->values.push_back(CFRetain(value));
    return true;
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    auto* a = As<CmArray>(array, kCmKindArray);
    return a ? CFIndex(a->values.size()) : 0;
}

// Borrowed like a dictionary value. Null means an index out of range or not an array, since null
// can't be appended.
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex i)
{
    auto* a = As<CmArray>(array, kCmKindArray);
    if (!a || i < 0 || size_t(i) >= a->values.size()) return nullptr;
    return a->values[size_t(i)];
}

// ---------------------------------------------------------------------------
// Time

namespace {

std::atomic<bool> gManual{false};
std::atomic<int64_t> gManualNs{0};

int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The widening to 64 bits comes before the multiplication. 2 s and 5 ns give 2000000005,
    // already the scale where a 32-bit product soon overflows.
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t cmioi::ClockNowNs()
{
    return gManual.load() ? gManualNs.load() : MonotonicNs();
}

bool cmioi::ClockIsManual()
{
    return gManual.load();
}

void CMIOClock_SetManual(int64_t startNs)
{
    // The time is stored before the flag, so a reader that sees manual mode switched on doesn't
    // read a time from before this call.
    gManualNs = startNs;
    gManual = true;
    WakeAllRunLoops();
}

void CMIOClock_SetReal()
{
    gManual = false;
    WakeAllRunLoops();
}

void CMIOClock_Advance(int64_t ns)
{
    // The manual clock can't be moved back from here, and the call does nothing while the real
    // clock runs.
    if (ns <= 0 || !gManual.load()) return;
    // An atomic addition, so two threads advancing at once both count.
    gManualNs += ns;
    WakeAllRunLoops();
}

uint64_t CVGetCurrentHostTime()
{
    return static_cast<uint64_t>(ClockNowNs());
}

// Seconds on the same clock as the host time, so the value isn't a calendar date, and in manual
// mode it moves only when the clock is set or advanced.
CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    return double(ClockNowNs()) / 1e9;
}

CMTime CMTimeMake(int64_t value, int32_t timescale)
{
    // The timescale is the number of ticks in a second, so 0 or less can't express a time.
    if (timescale <= 0) return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t timescale)
{
    // NaN and infinity are caught here because llround has no defined result for them.
    if (timescale <= 0 || !std::isfinite(seconds)) return kCMTimeInvalid;
    // Rounds to the nearest tick: 0.1 s at a timescale of 24 is 2.4 ticks and becomes 2/24 s.
    return CMTimeMake(std::llround(seconds * timescale), timescale);
}

// ---------------------------------------------------------------------------
// Registry of object ids

namespace {

struct Registered {
    CMIOHardwarePlugInRef plugIn;
    CMIOObjectID owner;
    CMIOClassID classID;
    // False from creation until the object is announced, and false again once it is reported dead.
    // The entry itself stays in the registry.
    bool published;
};

struct Registry {
    std::mutex mu;
    std::map<CMIOObjectID, Registered> objects;
    CMIOObjectID next = 2;  // 1 is the system object
    CMIOHostListener listener{};
    bool hasListener = false;
    // One status per host call. Anything but 0 makes that call fail with it until
    // CMIOHost_SetFailure changes it.
    OSStatus failure[kCMIOHostCallCount] = {};
};

Registry& Reg()
{
    // Created on first use and never deleted, so it can still be used while other statics are
    // being destroyed at exit.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner, CMIOClassID classID,
                          CMIOObjectID* objectID)
{
    if (!objectID) return kCMIOHardwareIllegalOperationError;
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    // A forced failure returns before an id is taken and leaves *objectID unwritten.
    if (r.failure[kCMIOHostCallCreate]) return r.failure[kCMIOHostCallCreate];
    const CMIOObjectID id = r.next++;
    r.objects[id] = Registered{plugIn, owner, classID, false};
    *objectID = id;
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef, CMIOObjectID owner, uint32_t numberPublished,
                                     const CMIOObjectID* published, uint32_t numberDied, const CMIOObjectID* died)
{
    Registry& r = Reg();
    CMIOHostListener listener{};
    bool hasListener;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // A forced failure applies only if the call really announces something of that sort; a
        // call that lists only deaths isn't stopped by a publish failure.
        if (numberPublished && r.failure[kCMIOHostCallPublish]) return r.failure[kCMIOHostCallPublish];
        if (numberDied && r.failure[kCMIOHostCallDied]) return r.failure[kCMIOHostCallDied];
        // Both lists are checked in full before anything changes, so one unknown id rejects the
        // whole call with no flag set and no listener told.
        for (uint32_t i = 0; i < numberPublished; i++) {
            if (!published || !r.objects.count(published[i])) return kCMIOHardwareBadObjectError;
        }
        for (uint32_t i = 0; i < numberDied; i++) {
            if (!died || !r.objects.count(died[i])) return kCMIOHardwareBadObjectError;
        }
        for (uint32_t i = 0; i < numberPublished; i++) r.objects[published[i]].published = true;
        // Deaths are applied after publications, so an id in both lists ends up unpublished.
        for (uint32_t i = 0; i < numberDied; i++) r.objects[died[i]].published = false;
        // The listener is copied so that it can be called after the lock is dropped. A callback
        // may then call back into the registry, which would deadlock on this mutex if it were
        // still held.
        listener = r.listener;
        hasListener = r.hasListener;
    }
    if (hasListener) {
        for (uint32_t i = 0; i < numberPublished && listener.published; i++)
            listener.published(listener.context, owner, published[i]);
        for (uint32_t i = 0; i < numberDied && listener.died; i++) listener.died(listener.context, owner, died[i]);
    }
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef, CMIOObjectID objectID, uint32_t numberAddresses,
                                     const CMIOObjectPropertyAddress* addresses)
{
    Registry& r = Reg();
    CMIOHostListener listener{};
    bool hasListener;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // Any registered object will do, published or not.
        if (!r.objects.count(objectID)) return kCMIOHardwareBadObjectError;
        listener = r.listener;
        hasListener = r.hasListener;
    }
    if (hasListener && listener.propertyChanged) {
        for (uint32_t i = 0; i < numberAddresses && addresses; i++)
            listener.propertyChanged(listener.context, objectID, &addresses[i]);
    }
    return kCMIOHardwareNoError;
}

// The struct is copied and null removes the listener. An announcement that copied the old listener
// before this call may still use it afterwards, so its context must not be freed too early.
void CMIOHost_SetListener(const CMIOHostListener* listener)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    r.hasListener = listener != nullptr;
    r.listener = listener ? *listener : CMIOHostListener{};
}

// info may be null, which makes this a plain test for whether the id is registered.
bool CMIOHost_ObjectInfo(CMIOObjectID object, CMIOHostObjectInfo* info)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.objects.find(object);
    if (it == r.objects.end()) return false;
    if (info) *info = CMIOHostObjectInfo{it->second.owner, it->second.classID, it->second.published};
    return true;
}

// Sets the status that later calls of this sort return; 0 lets them work again. The range check
// keeps call inside the failure array.
void CMIOHost_SetFailure(CMIOHostCall call, OSStatus status)
{
    if (call < 0 || call >= kCMIOHostCallCount) return;
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    r.failure[call] = status;
}
