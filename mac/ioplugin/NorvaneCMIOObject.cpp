// The plug-in's object base, property kinds, property list and object list:
// the generic layer under the plug-in instance, its devices and streams.
#include "mac/ioplugin/NorvaneCMIOObject.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Kinds made through this helper keep their NorvaneCMIOProperty as the first member, so one
// pointer serves as both the generic record and the kind. The size passed on covers the whole
// kind, and the cleared memory leaves operations that a creator does not fill in as null.
template <class T>
T* AllocKind(CFAllocatorRef allocator, const CMIOObjectPropertyAddress* address)
{
    return reinterpret_cast<T*>(NorvaneCMIOProperty_Alloc(sizeof(T), allocator, address));
}

// Fills in global scope and the master element. Scope is part of the table key, so a record made
// here and one made with Input for the same selector are separate entries.
CMIOObjectPropertyAddress Glob(CMIOObjectPropertySelector selector)
{
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMaster};
}

CMIOObjectPropertyAddress Input(CMIOObjectPropertySelector selector)
{
    return {selector, kCMIODevicePropertyScopeInput, kCMIOObjectPropertyElementMaster};
}

// Writes the used size when the caller gave a place for it.
void Used(uint32_t* dataUsed, uint32_t n)
{
    if (dataUsed) *dataUsed = n;
}

// ---- process id ----

struct PidtProperty {
    // Must stay the first member: the operations receive a NorvaneCMIOProperty pointer and cast it
    // straight to the kind.
    NorvaneCMIOProperty base;
    // A plain pointer without a reference, used to send the change notice. The owner has to
    // outlive the record.
    NorvaneCMIOObject* owner;
    int32_t value;
};

// Shows the rule shared by the fixed-size getters: a buffer that is too small fails before
// anything is written, a larger one is accepted, and a null data pointer skips the copy but still
// reports the size.
OSStatus PidtGet(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    if (dataSize < 4) return kCMIOHardwareBadPropertySizeError;
    if (data) std::memcpy(data, &reinterpret_cast<PidtProperty*>(p)->value, 4);
    Used(dataUsed, 4);
    return 0;
}

// Stricter than the getter: the size must be exactly 4, so 8 bytes are refused here although
// PidtGet would accept them.
OSStatus PidtSet(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, const void* data)
{
    auto* r = reinterpret_cast<PidtProperty*>(p);
    if (dataSize != 4) return kCMIOHardwareBadPropertySizeError;
    if (!data) return kCMIOHardwareIllegalOperationError;
    int32_t v;
    // Copied bytewise because the caller's buffer need not be aligned for an int32_t.
    std::memcpy(&v, data, 4);
    // Writing the value already held succeeds without a change notice, so listeners hear of real
    // changes only.
    if (v == r->value) return 0;
    r->value = v;
    // The value is stored before the notice goes out, so a listener that reads the property back
    // gets the new one.
    if (r->owner) NorvaneCMIOObject_PropertyChanged(r->owner, &p->address);
    return 0;
}

void PidtDescribe(NorvaneCMIOProperty* p, char* buffer, size_t length)
{
    snprintf(buffer, length, "%d", reinterpret_cast<PidtProperty*>(p)->value);
}

// ---- platform object ----

struct CFTypeProperty {
    NorvaneCMIOProperty base;
    // One reference, taken in NorvaneCMIOProperty_CreateCFTypeRef and given up in CFTypeFree.
    CFTypeRef value;
};

// Replaces the default path of NorvaneCMIOProperty_Delete, so it has to free the record and drop
// the allocator reference itself, besides releasing the value.
void CFTypeFree(NorvaneCMIOProperty* p)
{
    auto* r = reinterpret_cast<CFTypeProperty*>(p);
    // Both pointers are read out first because the record that holds them is gone after the
    // deallocation. The allocator is released only once it has done that work.
    CFTypeRef value = r->value;
    CFAllocatorRef allocator = p->allocator;
    CFAllocatorDeallocate(allocator, p);
    CFRelease(allocator);
    CFRelease(value);
}

OSStatus CFTypeGet(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    if (dataSize < 8) return kCMIOHardwareBadPropertySizeError;
    if (data) {
        // The caller receives a reference of its own and must release it. The retain happens only
        // when there is a place to put the pointer, so a call that merely asks for the size leaks
        // nothing.
        CFTypeRef v = CFRetain(reinterpret_cast<CFTypeProperty*>(p)->value);
        std::memcpy(data, &v, 8);
    }
    Used(dataUsed, 8);
    return 0;
}

void CFTypeDescribe(NorvaneCMIOProperty* p, char* buffer, size_t length)
{
    CFDescribe(reinterpret_cast<CFTypeProperty*>(p)->value, buffer, length);
}

// ---- Boolean, UInt32, Float64, object id ----

struct BooleanProperty {
    NorvaneCMIOProperty base;
    uint8_t value;
};

// The value takes one byte, so any nonempty buffer will do. Only the first byte is written, and a
// caller with a wider variable must clear the rest itself.
OSStatus BooleanGet(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    if (dataSize == 0) return kCMIOHardwareBadPropertySizeError;
    if (data) *static_cast<uint8_t*>(data) = reinterpret_cast<BooleanProperty*>(p)->value;
    Used(dataUsed, 1);
    return 0;
}

OSStatus Size1(NorvaneCMIOProperty*, uint32_t, const void*, uint32_t* size)
{
    *size = 1;
    return 0;
}

void BooleanDescribe(NorvaneCMIOProperty* p, char* buffer, size_t length)
{
    snprintf(buffer, length, "%s", reinterpret_cast<BooleanProperty*>(p)->value ? "True" : "False");
}

struct UInt32Property {
    NorvaneCMIOProperty base;
    uint32_t value;
};

OSStatus UInt32Get(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    if (dataSize < 4) return kCMIOHardwareBadPropertySizeError;
    if (data) std::memcpy(data, &reinterpret_cast<UInt32Property*>(p)->value, 4);
    Used(dataUsed, 4);
    return 0;
}

// The printable ASCII range, space (0x20) through tilde (0x7E). It is tested by hand, so the
// locale has no influence.
bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// Picks the form by value, because the same kind holds plain numbers and four-character codes. 640
// prints as "640", 0x61766331 as "0x61766331 'avc1'", and 0x00020003, whose bytes are not
// printable, as "0x00020003".
void UInt32Describe(NorvaneCMIOProperty* p, char* buffer, size_t length)
{
    const uint32_t v = reinterpret_cast<UInt32Property*>(p)->value;
    const uint8_t c[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // Below 0x10000 the two top bytes are zero, so the value cannot be a printable four-character
    // code and reads best as decimal.
    if (v < 0x10000) {
        snprintf(buffer, length, "%u", v);
    } else if (Printable(c[0]) && Printable(c[1]) && Printable(c[2]) && Printable(c[3])) {
        snprintf(buffer, length, "0x%08X '%c%c%c%c'", v, c[0], c[1], c[2], c[3]);
    } else {
        snprintf(buffer, length, "0x%08X", v);
    }
}

struct Float64Property {
    NorvaneCMIOProperty base;
    double value;
    // Null in the read-only kind and optional in the mutable one. When set, it takes the place of
    // the standard change notice, so telling the platform is then up to the procedure.
    NorvaneCMIOFloat64ChangeProc change;  // mutable kind
    // Its meaning depends on change: with a procedure it is handed through untouched, without one
    // it must be null or point to a NorvaneCMIOObject, because Float64Set casts it to that.
    void* context;                         // mutable kind
};

OSStatus Float64Get(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    if (dataSize < 8) return kCMIOHardwareBadPropertySizeError;
    if (data) std::memcpy(data, &reinterpret_cast<Float64Property*>(p)->value, 8);
    Used(dataUsed, 8);
    return 0;
}

// Reached only for records from NorvaneCMIOProperty_CreateMutableFloat64; the plain kind leaves
// its set operation null. The size must be exactly 8.
OSStatus Float64Set(NorvaneCMIOProperty* p, uint32_t qualifierSize, const void* qualifier, uint32_t dataSize,
                    const void* data)
{
    auto* r = reinterpret_cast<Float64Property*>(p);
    if (dataSize != 8) return kCMIOHardwareBadPropertySizeError;
    if (!data) return kCMIOHardwareIllegalOperationError;
    double v;
    std::memcpy(&v, data, 8);
    // An equal value ends the call here, so neither the change procedure nor the notice runs. This
    // also stops a change procedure that sets the same value again from looping.
    if (v == r->value) return 0;
    // Kept for the change procedure, which gets both old and new value. The record already holds
    // the new one when the procedure runs.
    const double old = r->value;
    r->value = v;
    if (r->change) {
        r->change(r->context, p, qualifierSize, qualifier, dataSize, data, old, v);
    } else if (r->context) {
        NorvaneCMIOObject_PropertyChanged(static_cast<NorvaneCMIOObject*>(r->context), &p->address);
    }
    return 0;
}

void Float64Describe(NorvaneCMIOProperty* p, char* buffer, size_t length)
{
    // Rounds to one decimal for display only: 29.97 is shown as "30.0", while the getter still
    // returns the full value.
    snprintf(buffer, length, "%.1f", reinterpret_cast<Float64Property*>(p)->value);
}

struct BinaryProperty {
    NorvaneCMIOProperty base;
    // Length of bytes; 0 is allowed, and bytes is then null.
    uint32_t length;
    uint8_t* bytes;  // private copy from the allocator
};

// Frees the copy before the record that points to it. The allocator is saved first since it is
// needed after the record is gone.
void BinaryFree(NorvaneCMIOProperty* p)
{
    auto* r = reinterpret_cast<BinaryProperty*>(p);
    CFAllocatorRef allocator = p->allocator;
    CFAllocatorDeallocate(allocator, r->bytes);
    CFAllocatorDeallocate(allocator, p);
    CFRelease(allocator);
}

OSStatus BinarySize(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t* size)
{
    *size = reinterpret_cast<BinaryProperty*>(p)->length;
    return 0;
}

// The value has to fit as a whole; a short buffer gets an error, not a truncated copy. An empty
// value fits in a buffer of size 0.
OSStatus BinaryGet(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    auto* r = reinterpret_cast<BinaryProperty*>(p);
    if (dataSize < r->length) return kCMIOHardwareBadPropertySizeError;
    // The length test keeps memcpy away from the null bytes pointer of an empty value.
    if (data && r->length) std::memcpy(data, r->bytes, r->length);
    Used(dataUsed, r->length);
    return 0;
}

struct ObjectIDProperty {
    NorvaneCMIOProperty base;
    CMIOObjectID value;
};

// Same contract as UInt32Get. The kind is separate so that an id is not printed as a number or
// code: it has no describe operation, and NorvaneCMIOProperty_Describe yields an empty string for
// it.
OSStatus ObjectIDGet(NorvaneCMIOProperty* p, uint32_t, const void*, uint32_t dataSize, uint32_t* dataUsed,
                     void* data)
{
    if (dataSize < 4) return kCMIOHardwareBadPropertySizeError;
    if (data) std::memcpy(data, &reinterpret_cast<ObjectIDProperty*>(p)->value, 4);
    Used(dataUsed, 4);
    return 0;
}

// ---- lists ----

struct ListCounter {
    // Target array of CollectCB. It must have room for every entry of the table, since the
    // callback does not check a limit.
    uint32_t* ids;
    // Next free index, and after the walk the number of ids written.
    uint32_t n;
};

}  // namespace

// ---------------------------------------------------------------------------
// Property records

NorvaneCMIOProperty* NorvaneCMIOProperty_Alloc(size_t size, CFAllocatorRef allocator,
                                               const CMIOObjectPropertyAddress* address)
{
    // Refuses sizes that could not hold the common part, since the code below writes to it. A null
    // address fails here too, which is why the creators need not check theirs.
    if (!address || size < sizeof(NorvaneCMIOProperty)) return nullptr;
    auto* p = static_cast<NorvaneCMIOProperty*>(CFAllocatorAllocate(allocator, size));
    if (!p) return nullptr;
    // The creators and NorvaneCMIOProperty_Delete rely on this: a null free means default
    // deletion, a null set means read-only, a null describe means no text.
    std::memset(p, 0, size);
    // Each record holds its own allocator reference, so it can be freed on its own, whatever
    // happens to the list or object it was made for.
    p->allocator = CFRetain(allocator);
    // A copy, so callers may pass the address of a local variable, as the scoped add functions do.
    p->address = *address;
    return p;
}

OSStatus NorvaneCMIOProperty_Size4(NorvaneCMIOProperty*, uint32_t, const void*, uint32_t* size)
{
    *size = 4;
    return 0;
}

OSStatus NorvaneCMIOProperty_Size8(NorvaneCMIOProperty*, uint32_t, const void*, uint32_t* size)
{
    *size = 8;
    return 0;
}

// Creates a settable record that notifies through the given object. It is returned loose: the
// caller must add it to a list or delete it.
NorvaneCMIOProperty* NorvaneCMIOPropertyPidt_Create(NorvaneCMIOObject* object, CMIOObjectPropertySelector selector)
{
    if (!object) return nullptr;
    const CMIOObjectPropertyAddress a = Glob(selector);
    auto* r = AllocKind<PidtProperty>(object->allocator, &a);
    if (!r) return nullptr;
    r->owner = object;
    // The starting value until the first set; the zero left by the allocation would be a valid
    // process id.
    r->value = -1;
    r->base.size = NorvaneCMIOProperty_Size4;
    r->base.get = PidtGet;
    r->base.set = PidtSet;
    r->base.describe = PidtDescribe;
    return &r->base;
}

// Takes its own reference to the value, so the caller keeps the one it has and still has to
// release it.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateCFTypeRef(const CMIOObjectPropertyAddress* address, CFTypeRef value)
{
    if (!value) return nullptr;
    // The record comes from the value's allocator, not from a list's. The value is retained only
    // after this succeeds, so the failure path has nothing to undo.
    auto* r = AllocKind<CFTypeProperty>(CFGetAllocator(value), address);
    if (!r) return nullptr;
    r->value = CFRetain(value);
    r->base.free = CFTypeFree;
    r->base.size = NorvaneCMIOProperty_Size8;
    r->base.get = CFTypeGet;
    r->base.describe = CFTypeDescribe;
    return &r->base;
}

NorvaneCMIOProperty* NorvaneCMIOProperty_CreateASCIIString(const CMIOObjectPropertyAddress* address,
                                                           CFAllocatorRef allocator, const char* text)
{
    CFStringRef s = CFStringCreateWithCString(allocator, text);
    NorvaneCMIOProperty* p = NorvaneCMIOProperty_CreateCFTypeRef(address, s);
    CFRelease(s);
    return p;
}

NorvaneCMIOProperty* NorvaneCMIOProperty_CreateUUID(const CMIOObjectPropertyAddress* address,
                                                    CFAllocatorRef allocator, const uint8_t bytes[16])
{
    if (!bytes) return nullptr;
    CFUUIDBytes b;
    std::memcpy(b.byte, bytes, 16);
    CFUUIDRef u = CFUUIDCreateFromUUIDBytes(allocator, b);
    NorvaneCMIOProperty* p = NorvaneCMIOProperty_CreateCFTypeRef(address, u);
    // Balances the create above. The record, if one was made, holds its own reference.
    CFRelease(u);
    return p;
}

NorvaneCMIOProperty* NorvaneCMIOProperty_CreateBoolean(const CMIOObjectPropertyAddress* address,
                                                       CFAllocatorRef allocator, bool value)
{
    auto* r = AllocKind<BooleanProperty>(allocator, address);
    if (!r) return nullptr;
    // Stored as exactly 0 or 1, the only values a client can read back.
    r->value = value ? 1 : 0;
    r->base.size = Size1;
    r->base.get = BooleanGet;
    r->base.describe = BooleanDescribe;
    return &r->base;
}

NorvaneCMIOProperty* NorvaneCMIOProperty_CreateUInt32(const CMIOObjectPropertyAddress* address,
                                                      CFAllocatorRef allocator, uint32_t value)
{
    auto* r = AllocKind<UInt32Property>(allocator, address);
    if (!r) return nullptr;
    r->value = value;
    r->base.size = NorvaneCMIOProperty_Size4;
    r->base.get = UInt32Get;
    r->base.describe = UInt32Describe;
    return &r->base;
}

// Read-only: set stays null, so NorvaneCMIOProperty_Set answers with the illegal operation error.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateFloat64(const CMIOObjectPropertyAddress* address,
                                                       CFAllocatorRef allocator, double value)
{
    auto* r = AllocKind<Float64Property>(allocator, address);
    if (!r) return nullptr;
    r->value = value;
    r->base.size = NorvaneCMIOProperty_Size8;
    r->base.get = Float64Get;
    r->base.describe = Float64Describe;
    return &r->base;
}

// Builds the plain kind and then adds what makes it settable. The initial value goes in directly,
// so creation triggers no change procedure and no notice.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateMutableFloat64(const CMIOObjectPropertyAddress* address,
                                                              CFAllocatorRef allocator, void* context,
                                                              NorvaneCMIOFloat64ChangeProc change, double value)
{
    NorvaneCMIOProperty* p = NorvaneCMIOProperty_CreateFloat64(address, allocator, value);
    if (!p) return nullptr;
    auto* r = reinterpret_cast<Float64Property*>(p);
    r->change = change;
    r->context = context;
    p->set = Float64Set;
    return p;
}

// Copies the bytes, so the caller's buffer may go away afterwards. A null pointer is accepted only
// together with length 0.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateBinary(const CMIOObjectPropertyAddress* address,
                                                      CFAllocatorRef allocator, const void* bytes, uint32_t length)
{
    if (length && !bytes) return nullptr;
    auto* r = AllocKind<BinaryProperty>(allocator, address);
    if (!r) return nullptr;
    if (length) {
        r->bytes = static_cast<uint8_t*>(CFAllocatorAllocate(allocator, length));
        if (!r->bytes) {
            // Undoes NorvaneCMIOProperty_Alloc by hand: the memory and the allocator reference it
            // took. The kind's free operation is not set yet at this point.
            CFAllocatorDeallocate(allocator, r);
            CFRelease(allocator);
            return nullptr;
        }
        std::memcpy(r->bytes, bytes, length);
    }
    r->length = length;
    r->base.free = BinaryFree;
    r->base.size = BinarySize;
    r->base.get = BinaryGet;
    return &r->base;
}

NorvaneCMIOProperty* NorvaneCMIOProperty_CreateObjectID(const CMIOObjectPropertyAddress* address,
                                                        CFAllocatorRef allocator, CMIOObjectID id)
{
    auto* r = AllocKind<ObjectIDProperty>(allocator, address);
    if (!r) return nullptr;
    r->value = id;
    r->base.size = NorvaneCMIOProperty_Size4;
    r->base.get = ObjectIDGet;
    return &r->base;
}

// Accepts null. This is also what the property list uses to free its records, so a record in a
// list must not be deleted directly.
void NorvaneCMIOProperty_Delete(NorvaneCMIOProperty* property)
{
    if (!property) return;
    // A kind's own free operation does the whole job, allocator reference included. Falling
    // through after it would touch freed memory.
    if (property->free) {
        property->free(property);
        return;
    }
    CFAllocatorRef allocator = property->allocator;
    CFAllocatorDeallocate(allocator, property);
    CFRelease(allocator);
}

// Separates two failures for the caller: no such property, and a property that exists but is
// read-only.
OSStatus NorvaneCMIOProperty_Set(NorvaneCMIOProperty* property, uint32_t qualifierSize, const void* qualifier,
                                 uint32_t dataSize, const void* data)
{
    if (!property) return kCMIOHardwareUnknownPropertyError;
    if (!property->set) return kCMIOHardwareIllegalOperationError;
    return property->set(property, qualifierSize, qualifier, dataSize, data);
}

void NorvaneCMIOProperty_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length)
{
    // With length 0 there is not even room for a terminator, and length - 1 below would wrap
    // around.
    if (!buffer || length == 0) return;
    buffer[0] = 0;
    if (property && property->describe) property->describe(property, buffer, length);
    // Guarantees a terminated string whatever the describe operation left in the buffer. The zero
    // written at the start covers kinds without one, which give an empty string.
    buffer[length - 1] = 0;
}

const char* NorvaneCMIOProperty_Name(CMIOObjectPropertySelector selector)
{
    // Only the selectors whose platform names this system uses.
    static const struct {
        CMIOObjectPropertySelector selector;
        const char* name;
    } kNames[] = {
        {kCMIOObjectPropertyClass, "kCMIOObjectPropertyClass"},
        {kCMIOObjectPropertyManufacturer, "kCMIOObjectPropertyManufacturer"},
        {kCMIOObjectPropertyOwnedObjects, "kCMIOObjectPropertyOwnedObjects"},
        {kCMIOObjectPropertyName, "kCMIOObjectPropertyName"},
        {kCMIODevicePropertyDeviceUID, "kCMIODevicePropertyDeviceUID"},
        {kCMIODevicePropertyPlugIn, "kCMIODevicePropertyPlugIn"},
        {kCMIODevicePropertyDeviceCanBeDefaultDevice, "kCMIODevicePropertyDeviceCanBeDefaultDevice"},
        {kCMIODevicePropertyTransportType, "kCMIODevicePropertyTransportType"},
        {kCMIODevicePropertyDeviceIsAlive, "kCMIODevicePropertyDeviceIsAlive"},
        {kCMIODevicePropertySuspendedByUser, "kCMIODevicePropertySuspendedByUser"},
        {kCMIODevicePropertyCanProcessAVCCommand, "kCMIODevicePropertyCanProcessAVCCommand"},
        {kCMIODevicePropertyModelUID, "kCMIODevicePropertyModelUID"},
        {kCMIODevicePropertyStreams, "kCMIODevicePropertyStreams"},
        {kCMIODevicePropertyHogMode, "kCMIODevicePropertyHogMode"},
        {kCMIODevicePropertyDeviceMaster, "kCMIODevicePropertyDeviceMaster"},
        {kCMIODevicePropertyDeviceIsRunning, "kCMIODevicePropertyDeviceIsRunning"},
        {kCMIODevicePropertyDeviceIsRunningSomewhere, "kCMIODevicePropertyDeviceIsRunningSomewhere"},
        {kCMIODevicePropertyVideoDigitizerComponents, "kCMIODevicePropertyVideoDigitizerComponents"},
        {kCMIODevicePropertyLinkedCoreAudioDeviceUID, "kCMIODevicePropertyLinkedCoreAudioDeviceUID"},
        {kCMIOStreamPropertyDirection, "kCMIOStreamPropertyDirection"},
        {kCMIOStreamPropertyFrameRates, "kCMIOStreamPropertyFrameRates"},
        {kCMIOStreamPropertyMinimumFrameRate, "kCMIOStreamPropertyMinimumFrameRate"},
        {kCMIOStreamPropertyFrameRateRanges, "kCMIOStreamPropertyFrameRateRanges"},
        {kCMIOStreamPropertyFrameRate, "kCMIOStreamPropertyFrameRate"},
        {kCMIOStreamPropertyFormatDescription, "kCMIOStreamPropertyFormatDescription"},
        {kCMIOStreamPropertyFormatDescriptions, "kCMIOStreamPropertyFormatDescriptions"},
        {kCMIOStreamPropertyClock, "kCMIOStreamPropertyClock"},
    };
    // A linear search is enough for a table this short. The strings found here are static, unlike
    // the fallback below.
    for (const auto& n : kNames) {
        if (n.selector == selector) return n.name;
    }
    // Fallback for selectors not in the table: the four bytes between quotes, such as 'abcd' for
    // 0x61626364. That takes 6 characters plus the terminator, which fits in 8. The buffer is per
    // thread and reused, so the result lasts only until the next unlisted selector on that thread;
    // copy it to keep it.
    thread_local char buffer[8];
    snprintf(buffer, sizeof buffer, "'%c%c%c%c'", char(selector >> 24), char(selector >> 16), char(selector >> 8),
             char(selector));
    return buffer;
}

// Recognises the kind by its getter, as records carry no type tag. The read-only and mutable kinds
// share Float64Get, so both are accepted. A null value pointer just tests the kind.
bool NorvaneCMIOPropertyFloat64_GetValue(NorvaneCMIOProperty* property, double* value)
{
    if (!property || property->get != Float64Get) return false;
    if (value) *value = reinterpret_cast<Float64Property*>(property)->value;
    return true;
}

// ---------------------------------------------------------------------------
// Property list

struct NorvaneCMIOPropertyList {
    // Keyed by a pointer to the address inside each record, so key and record share one lifetime.
    // A record's address must not change while it is in the table, or lookups would search under
    // the wrong hash.
    HashTable table;
    CFAllocatorRef allocator;  // held
};

namespace {

// Selector 0x12, scope 0x30 and element 1 give (0x30 ^ 0x12) + 1 = 0x23. Swapping selector and
// scope gives the same code; such collisions are harmless because AddressEqual decides.
HashCode AddressHash(HashKey key)
{
    auto* a = static_cast<const CMIOObjectPropertyAddress*>(key);
    return HashCode((a->mScope ^ a->mSelector) + a->mElement);
}

// Exact comparison of the three 32-bit words, which have no padding between them. Wildcards are
// deliberately not honoured here: matching keys would have to share a hash code, and a wildcard
// address does not. AddressMatches handles them outside the hash.
bool AddressEqual(HashKey a, HashKey b)
{
    return std::memcmp(a, b, sizeof(CMIOObjectPropertyAddress)) == 0;
}

// Given to the table at creation, which makes the list the owner of its records. The key needs no
// freeing as it lies inside the record.
void PropertyFree(HashKey, HashValue value)
{
    NorvaneCMIOProperty_Delete(static_cast<NorvaneCMIOProperty*>(value));
}

// Symmetric: a wildcard matches on either side, in the request or in the stored address.
bool WordMatches(uint32_t a, uint32_t b, uint32_t wildcard)
{
    return a == b || a == wildcard || b == wildcard;
}

// All three words must match, each against its own wildcard constant. A request with global scope
// and a wildcard element finds any element of that selector in global scope, but none in input
// scope.
bool AddressMatches(const CMIOObjectPropertyAddress& want, const CMIOObjectPropertyAddress& have)
{
    return WordMatches(want.mSelector, have.mSelector, kCMIOObjectPropertySelectorWildcard) &&
           WordMatches(want.mScope, have.mScope, kCMIOObjectPropertyScopeWildcard) &&
           WordMatches(want.mElement, have.mElement, kCMIOObjectPropertyElementWildcard);
}

struct FindMatch {
    // Borrowed from the caller for the length of the walk.
    const CMIOObjectPropertyAddress* want;
    NorvaneCMIOProperty* found;
};

// Returning true continues the walk and false ends it, so the first match in table order wins.
bool FindMatchCB(HashKey, HashValue value, void* context, HashBucket*)
{
    auto* f = static_cast<FindMatch*>(context);
    auto* p = static_cast<NorvaneCMIOProperty*>(value);
    if (!AddressMatches(*f->want, p->address)) return true;
    f->found = p;
    return false;
}

}  // namespace

NorvaneCMIOPropertyList* NorvaneCMIOPropertyList_Create(CFAllocatorRef allocator)
{
    auto* list = static_cast<NorvaneCMIOPropertyList*>(CFAllocatorAllocate(allocator, sizeof(NorvaneCMIOPropertyList)));
    if (!list) return nullptr;
    std::memset(list, 0, sizeof *list);
    if (!HASH_Init(&list->table, 3, AddressEqual, AddressHash, PropertyFree)) {
        CFAllocatorDeallocate(allocator, list);
        return nullptr;
    }
    // Retained only once the table stands, so the failure path above has just the memory to give
    // back.
    list->allocator = CFRetain(allocator);
    return list;
}

void NorvaneCMIOPropertyList_Delete(NorvaneCMIOPropertyList* list)
{
    if (!list) return;
    // The table goes first, while the list memory it is embedded in still exists; the allocator
    // reference goes last because it is needed to free that memory.
    HASH_Destroy(&list->table);
    CFAllocatorRef allocator = list->allocator;
    CFAllocatorDeallocate(allocator, list);
    CFRelease(allocator);
}

// The returned record still belongs to the list and is valid only as long as it stays there.
NorvaneCMIOProperty* NorvaneCMIOPropertyList_Get(NorvaneCMIOPropertyList* list,
                                                 const CMIOObjectPropertyAddress* address)
{
    if (!list || !address) return nullptr;
    // An address without wildcards goes straight to the hash. That path compares exactly, so a
    // record stored under a wildcard address is found only by the walk below, which runs when the
    // request itself has a wildcard.
    if (address->mSelector != kCMIOObjectPropertySelectorWildcard &&
        address->mScope != kCMIOObjectPropertyScopeWildcard && address->mElement < kCMIOObjectPropertyElementWildcard)
        return static_cast<NorvaneCMIOProperty*>(HASH_Get(&list->table, address));
    FindMatch f{address, nullptr};
    HASH_Examine(&list->table, FindMatchCB, &f);
    return f.found;
}

// Takes over the record in every case, so the caller must not delete it after a false. A null
// record is accepted and reported as false, which lets the typed adders pass a creator's result on
// unchecked.
bool NorvaneCMIOPropertyList_Add(NorvaneCMIOPropertyList* list, NorvaneCMIOProperty* property)
{
    if (!property) return false;
    if (!list) {
        NorvaneCMIOProperty_Delete(property);
        return false;
    }
    // On failure the table hands the record to its free procedure.
    return HASH_TryPut(&list->table, &property->address, property);
}

bool NorvaneCMIOPropertyList_Remove(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address)
{
    // Exact match only: a wildcard in the address is compared as an ordinary value and does not
    // remove a group of records.
    return list && address && HASH_Remove(&list->table, address);
}

int64_t NorvaneCMIOPropertyList_Count(NorvaneCMIOPropertyList* list)
{
    return list ? HASH_Size(&list->table) : 0;
}

// Generates one adder per kind that creates the record with the list's allocator and hands it
// over. The null test must come before the creator call because that call reads list->allocator. A
// failed creation arrives as a null record and comes back as false.
#define NORVANE_TYPED_ADD(Kind, Type, Creator)                                                               \
    bool NorvaneCMIOPropertyList_Add##Kind(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address, \
                                           Type value)                                                       \
    {                                                                                                        \
        if (!list) return false;                                                                             \
        return NorvaneCMIOPropertyList_Add(list, Creator(address, list->allocator, value));                  \
    }

// These kinds share the creator signature of address, allocator and value. The platform object and
// binary kinds take other arguments and are written out below.
NORVANE_TYPED_ADD(Boolean, bool, NorvaneCMIOProperty_CreateBoolean)
NORVANE_TYPED_ADD(UInt32, uint32_t, NorvaneCMIOProperty_CreateUInt32)
NORVANE_TYPED_ADD(Float64, double, NorvaneCMIOProperty_CreateFloat64)
NORVANE_TYPED_ADD(ASCIIString, const char*, NorvaneCMIOProperty_CreateASCIIString)
NORVANE_TYPED_ADD(UUID, const uint8_t*, NorvaneCMIOProperty_CreateUUID)
NORVANE_TYPED_ADD(ObjectID, CMIOObjectID, NorvaneCMIOProperty_CreateObjectID)
#undef NORVANE_TYPED_ADD

bool NorvaneCMIOPropertyList_AddCFTypeRef(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                          CFTypeRef value)
{
    // Testing the list first means no record is made when there is nowhere to put it. The record
    // uses the value's allocator, not the list's.
    return list && NorvaneCMIOPropertyList_Add(list, NorvaneCMIOProperty_CreateCFTypeRef(address, value));
}

// The bytes are copied into the record, so the caller keeps its buffer. Length 0 adds an empty
// value.
bool NorvaneCMIOPropertyList_AddBinary(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                       const void* bytes, uint32_t length)
{
    return list &&
           NorvaneCMIOPropertyList_Add(list, NorvaneCMIOProperty_CreateBinary(address, list->allocator, bytes, length));
}

// Generates wrappers that take only a selector and build the address with Glob or Input. The
// address is a local variable, which works because the record stores a copy.
#define NORVANE_SCOPED_ADD(Scope, Kind, Type, Address)                                                          \
    bool NorvaneCMIOPropertyList_Add##Scope##Kind(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector, \
                                                  Type value)                                                   \
    {                                                                                                           \
        const CMIOObjectPropertyAddress a = Address(selector);                                                  \
        return NorvaneCMIOPropertyList_Add##Kind(list, &a, value);                                              \
    }

// Input scope is generated only for the kinds listed with it; a further one needs its own line
// here and a matching declaration.
NORVANE_SCOPED_ADD(Glob, CFTypeRef, CFTypeRef, Glob)
NORVANE_SCOPED_ADD(Glob, Boolean, bool, Glob)
NORVANE_SCOPED_ADD(Glob, UInt32, uint32_t, Glob)
NORVANE_SCOPED_ADD(Glob, Float64, double, Glob)
NORVANE_SCOPED_ADD(Glob, ASCIIString, const char*, Glob)
NORVANE_SCOPED_ADD(Glob, UUID, const uint8_t*, Glob)
NORVANE_SCOPED_ADD(Glob, ObjectID, CMIOObjectID, Glob)
NORVANE_SCOPED_ADD(Input, Float64, double, Input)
NORVANE_SCOPED_ADD(Input, ASCIIString, const char*, Input)
#undef NORVANE_SCOPED_ADD

bool NorvaneCMIOPropertyList_AddGlobBinary(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                           const void* bytes, uint32_t length)
{
    const CMIOObjectPropertyAddress a = Glob(selector);
    return NorvaneCMIOPropertyList_AddBinary(list, &a, bytes, length);
}

bool NorvaneCMIOPropertyList_AddInputBinary(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                            const void* bytes, uint32_t length)
{
    const CMIOObjectPropertyAddress a = Input(selector);
    return NorvaneCMIOPropertyList_AddBinary(list, &a, bytes, length);
}

// ---------------------------------------------------------------------------
// Object list

struct NorvaneCMIOObjectList {
    // Holds only the directly owned objects, keyed by object id. Deeper levels hang off each
    // object's own owned list.
    HashTable table;
    CFAllocatorRef allocator;  // held
};

namespace {

// Makes the list the owner of its objects. Freeing is left to the object's deleteOp because the
// list does not know the full type; an object without one is dropped from the table but not freed.
void ObjectFree(HashKey, HashValue value)
{
    auto* o = static_cast<NorvaneCMIOObject*>(value);
    if (o && o->deleteOp) o->deleteOp(o);
}

// Widens the 32-bit id to pointer size and uses it as the key itself. The key is never
// dereferenced, which is why the object table is set up without key functions of its own.
HashKey IdKey(CMIOObjectID id)
{
    return reinterpret_cast<HashKey>(uintptr_t{id});
}

struct FindObject {
    CMIOObjectID id;
    NorvaneCMIOObject* found;
};

// Recurses through NorvaneCMIOObjectList_Find, so the search covers every level below. An object
// without an owned list yields null and the walk goes on; the first hit ends it.
bool FindObjectCB(HashKey, HashValue value, void* context, HashBucket*)
{
    auto* f = static_cast<FindObject*>(context);
    f->found = NorvaneCMIOObjectList_Find(static_cast<NorvaneCMIOObject*>(value)->owned, f->id);
    return f->found == nullptr;
}

// Keeps walking after a failure so that one object does not hold back its siblings. The flag is
// only ever cleared, so a later success cannot hide an earlier failure.
bool PublishCB(HashKey, HashValue value, void* context, HashBucket*)
{
    if (!NorvaneCMIOObject_Publish(static_cast<NorvaneCMIOObject*>(value))) *static_cast<bool*>(context) = false;
    return true;
}

// Like PublishCB, goes on after a failure, as the remaining objects still have to be torn down.
bool TeardownCB(HashKey, HashValue value, void* context, HashBucket*)
{
    if (!NorvaneCMIOObject_Teardown(static_cast<NorvaneCMIOObject*>(value))) *static_cast<bool*>(context) = false;
    return true;
}

// Appends one id in table order, which need not be the order in which the objects were added.
bool CollectCB(HashKey, HashValue value, void* context, HashBucket*)
{
    auto* c = static_cast<ListCounter*>(context);
    c->ids[c->n++] = static_cast<NorvaneCMIOObject*>(value)->objectID;
    return true;
}

}  // namespace

NorvaneCMIOObjectList* NorvaneCMIOObjectList_Create(CFAllocatorRef allocator)
{
    auto* list = static_cast<NorvaneCMIOObjectList*>(CFAllocatorAllocate(allocator, sizeof(NorvaneCMIOObjectList)));
    if (!list) return nullptr;
    std::memset(list, 0, sizeof *list);
    if (!HASH_Init(&list->table, 3, nullptr, nullptr, ObjectFree)) {
        CFAllocatorDeallocate(allocator, list);
        return nullptr;
    }
    list->allocator = CFRetain(allocator);
    return list;
}

void NorvaneCMIOObjectList_Delete(NorvaneCMIOObjectList* list)
{
    if (!list) return;
    // Has to run while the list still exists. Objects should have been torn down before this,
    // since the list itself sends no died notices; NorvaneCMIOObject_Destroy keeps that order.
    HASH_Destroy(&list->table);
    CFAllocatorRef allocator = list->allocator;
    CFAllocatorDeallocate(allocator, list);
    CFRelease(allocator);
}

int64_t NorvaneCMIOObjectList_Count(NorvaneCMIOObjectList* list)
{
    return list ? HASH_Size(&list->table) : 0;
}

// A null list gives an empty iterator, so callers can loop without a test of their own.
Iterator* NorvaneCMIOObjectList_Objects(NorvaneCMIOObjectList* list)
{
    return list ? HASH_ConstValues(&list->table) : ITR_Empty();
}

// Looks at this level only; NorvaneCMIOObjectList_Find also descends.
NorvaneCMIOObject* NorvaneCMIOObjectList_Get(NorvaneCMIOObjectList* list, CMIOObjectID id)
{
    return list ? static_cast<NorvaneCMIOObject*>(HASH_Get(&list->table, IdKey(id))) : nullptr;
}

NorvaneCMIOObject* NorvaneCMIOObjectList_Find(NorvaneCMIOObjectList* list, CMIOObjectID id)
{
    if (!list) return nullptr;
    // The direct lookup comes first because it is a single hash access. Only a miss pays for the
    // walk through the owned lists. Searching a plug-in's list for a stream id, for example,
    // misses here and finds it in the list of the device that owns it.
    if (NorvaneCMIOObject* o = NorvaneCMIOObjectList_Get(list, id)) return o;
    FindObject f{id, nullptr};
    HASH_Examine(&list->table, FindObjectCB, &f);
    return f.found;
}

// Takes over the object in every case, so it must not be used after a false.
// NorvaneCMIOObject_Init must have run before, because the id it sets becomes the key.
bool NorvaneCMIOObjectList_Add(NorvaneCMIOObjectList* list, NorvaneCMIOObject* object)
{
    if (!object) return false;
    if (!list) {
        if (object->deleteOp) object->deleteOp(object);
        return false;
    }
    return HASH_TryPut(&list->table, IdKey(object->objectID), object);
}

// Removes from this level only, unlike NorvaneCMIOObjectList_Find. It sends no died notice itself,
// so a published object should be torn down first.
bool NorvaneCMIOObjectList_RemoveID(NorvaneCMIOObjectList* list, CMIOObjectID id)
{
    return list && HASH_Remove(&list->table, IdKey(id));
}

bool NorvaneCMIOObjectList_Publish(NorvaneCMIOObjectList* list)
{
    // An empty or null list counts as success, which lets objects without children report their
    // own result unchanged.
    bool ok = true;
    if (list) HASH_Examine(&list->table, PublishCB, &ok);
    return ok;
}

bool NorvaneCMIOObjectList_Teardown(NorvaneCMIOObjectList* list)
{
    bool ok = true;
    if (list) HASH_Examine(&list->table, TeardownCB, &ok);
    return ok;
}

// ---------------------------------------------------------------------------
// Owned objects

OSStatus NorvaneCMIODevicePropertyOwnedObjects_Size(NorvaneCMIOProperty* property, uint32_t, const void*,
                                                    uint32_t* size)
{
    // The count is taken afresh at each call, so it can differ from the one a later Get sees if
    // objects come or go in between.
    auto* o = static_cast<NorvaneCMIOObject*>(reinterpret_cast<NorvaneCMIOPropertyOwner*>(property)->owner);
    *size = uint32_t(4 * NorvaneCMIOObjectList_Count(o->owned));
    return 0;
}

OSStatus NorvaneCMIODevicePropertyOwnedObjects_Get(NorvaneCMIOProperty* property, uint32_t, const void*,
                                                   uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    auto* o = static_cast<NorvaneCMIOObject*>(reinterpret_cast<NorvaneCMIOPropertyOwner*>(property)->owner);
    const auto count = uint32_t(NorvaneCMIOObjectList_Count(o->owned));
    // Compared in 64 bits because count * 4 could wrap in 32: 0x40000000 objects would come out as
    // 0 bytes and pass any size. Three objects need 12 bytes; a buffer of 8 gets the error and
    // stays untouched.
    if (uint64_t{dataSize} < uint64_t{count} * 4) return kCMIOHardwareBadPropertySizeError;
    // A nonzero count also proves that the owned list is not null, since the count of a null list
    // is 0. The direct access to its table depends on that.
    if (data && count) {
        ListCounter c{static_cast<uint32_t*>(data), 0};
        HASH_Examine(&o->owned->table, CollectCB, &c);
    }
    Used(dataUsed, count * 4);
    return 0;
}

void NorvaneCMIODevicePropertyOwnedObjects_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length)
{
    auto* o = static_cast<NorvaneCMIOObject*>(reinterpret_cast<NorvaneCMIOPropertyOwner*>(property)->owner);
    const auto count = uint32_t(NorvaneCMIOObjectList_Count(o->owned));
    std::string text = "= {";
    if (count) {
        std::string ids(count * 4, '\0');
        ListCounter c{reinterpret_cast<uint32_t*>(ids.data()), 0};
        HASH_Examine(&o->owned->table, CollectCB, &c);
        // Two objects with ids 0x21 and 0x22 give "= {0x00000021, 0x00000022}", none gives "= {}".
        // One entry takes at most 12 characters plus the terminator, so 16 is enough.
        for (uint32_t i = 0; i < c.n; i++) {
            char one[16];
            snprintf(one, sizeof one, "%s0x%08X", i ? ", " : "", c.ids[i]);
            text += one;
        }
    }
    text += "}";
    snprintf(buffer, length, "%s", text.c_str());
}

// ---------------------------------------------------------------------------
// Object base

bool NorvaneCMIOObject_Init(NorvaneCMIOObject* object, CFAllocatorRef allocator, CMIOHardwarePlugInRef plugIn,
                            CMIOObjectID owner, CMIOClassID classID)
{
    if (!object) return false;
    CMIOObjectID id = 0;
    // The platform assigns the id, so this comes first. Nothing is announced yet: clients learn of
    // the object only through NorvaneCMIOObject_Publish.
    if (CMIOObjectCreate(plugIn, owner, classID, &id) != kCMIOHardwareNoError) return false;
    object->properties = NorvaneCMIOPropertyList_Create(allocator);
    if (!object->properties) return false;
    object->owned = NorvaneCMIOObjectList_Create(allocator);
    // Without the owned list the property list is freed and cleared again, so the object is not
    // left with half its lists.
    if (!object->owned) {
        NorvaneCMIOPropertyList_Delete(object->properties);
        object->properties = nullptr;
        return false;
    }
    object->objectID = id;
    object->plugIn = plugIn;
    // Held for the object's lifetime and released at the end of NorvaneCMIOObject_Destroy. It is
    // set only after both lists exist.
    object->allocator = CFRetain(allocator);
    object->owner = owner;
    object->classID = classID;
    object->published = 0;
    // The results of these adds are not passed on: Init still returns true when one of the
    // standard properties could not be added.
    NorvaneCMIOPropertyList_AddGlobObjectID(object->properties, kCMIOObjectPropertyClass, classID);
    NorvaneCMIOPropertyList_AddGlobASCIIString(object->properties, kCMIOObjectPropertyManufacturer,
                                               kNorvaneCMIOManufacturer);
    const CMIOObjectPropertyAddress a = Glob(kCMIOObjectPropertyOwnedObjects);
    auto* owned = reinterpret_cast<NorvaneCMIOPropertyOwner*>(
        NorvaneCMIOProperty_Alloc(sizeof(NorvaneCMIOPropertyOwner), allocator, &a));
    if (owned) {
        // The record points back to the object and reads its owned list at each query, so it needs
        // no update when children change. The object must stay at this address from here on, and
        // must not be copied or moved.
        owned->owner = object;
        owned->base.size = NorvaneCMIODevicePropertyOwnedObjects_Size;
        owned->base.get = NorvaneCMIODevicePropertyOwnedObjects_Get;
        owned->base.describe = NorvaneCMIODevicePropertyOwnedObjects_Describe;
        NorvaneCMIOPropertyList_Add(object->properties, &owned->base);
    }
    return true;
}

// Can be called again: objects already published are skipped, so a later call announces only new
// children and those that failed before.
bool NorvaneCMIOObject_Publish(NorvaneCMIOObject* object)
{
    if (!object) return false;
    bool ok = true;
    if (!object->published) {
        const CMIOObjectID id = object->objectID;
        // Announces the object itself before its children, so that the platform knows the owner
        // when they appear.
        if (CMIOObjectsPublishedAndDied(object->plugIn, object->owner, 1, &id, 0, nullptr) == kCMIOHardwareNoError) {
            object->published = 1;
        } else {
            ok = false;
        }
    }
    // The list call stands on the left so that it runs even when the object's own notice failed;
    // with the operands swapped, the children would be skipped.
    return NorvaneCMIOObjectList_Publish(object->owned) && ok;
}

bool NorvaneCMIOObject_Teardown(NorvaneCMIOObject* object)
{
    if (!object) return false;
    // Children go first, the reverse of publishing, so no child is left announced under an owner
    // that has died.
    bool ok = NorvaneCMIOObjectList_Teardown(object->owned);
    if (object->published) {
        // Runs only for a published object, and while published is still set. The operation must
        // therefore not call this function for the same object, which would recurse without end.
        if (object->teardownOp) object->teardownOp(object);
        // Cleared whether or not the notice below succeeds, so a second teardown neither runs the
        // operation nor sends the notice again.
        object->published = 0;
        const CMIOObjectID id = object->objectID;
        if (CMIOObjectsPublishedAndDied(object->plugIn, object->owner, 0, nullptr, 1, &id) != kCMIOHardwareNoError)
            ok = false;
    }
    return ok;
}

// Releases what Init set up but not the object's own memory, which is left to the caller, such as
// a deleteOp.
void NorvaneCMIOObject_Destroy(NorvaneCMIOObject* object)
{
    if (!object) return;
    // Must come before the lists are deleted: it walks the owned objects and sends the died
    // notices with their ids. It does nothing to objects that were already torn down.
    NorvaneCMIOObject_Teardown(object);
    // Runs each child's deleteOp while this object's properties still exist. Clearing the pointers
    // afterwards makes later list calls on the object see null, which they accept.
    NorvaneCMIOObjectList_Delete(object->owned);
    object->owned = nullptr;
    NorvaneCMIOPropertyList_Delete(object->properties);
    object->properties = nullptr;
    CFRelease(object->allocator);
    object->allocator = nullptr;
}

void NorvaneCMIOObject_PropertyChanged(NorvaneCMIOObject* object, const CMIOObjectPropertyAddress* address)
{
    // Only passes the notice on. The new value must already be in place, since a listener may read
    // it at once.
    if (object && address) CMIOObjectPropertiesChanged(object->plugIn, object->objectID, 1, address);
}

void NorvaneCMIOObject_GlobPropertyChanged(NorvaneCMIOObject* object, CMIOObjectPropertySelector selector)
{
    const CMIOObjectPropertyAddress a = Glob(selector);
    NorvaneCMIOObject_PropertyChanged(object, &a);
}
