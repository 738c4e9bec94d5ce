// The generic layer of the video-source plug-in's objects: the object base
// every device and stream begins with, the property record with its kinds,
// the property list keyed by address and the object list keyed by id, and
// the announcements to the platform (published, died, properties changed).
//
// The lists and records have no lock of their own: the plug-in instance
// serialises every change and every property call with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cmio/cmio.h"
#include "tobra/s_hash.h"
#include "tobra/s_itr.h"

// Models what the host sees as a tree of objects that answer questions by address. An object owns
// a list of property records and a list of further objects; a record pairs an address with
// function pointers that size, read, write, describe and free its value. A property call goes from
// object id to object, from address to record, and then into the record's own operation. Records
// with an owner compute their value when asked. The plug-in instance builds a device and lists it
// before publishing it, so the host can find it by id as soon as it hears of it.
struct NorvaneCMIOProperty;
struct NorvaneCMIOPropertyList;
struct NorvaneCMIOObjectList;

inline constexpr const char* kNorvaneCMIOManufacturer = "Norvane Systems Inc.";
inline constexpr CMIOClassID kNorvaneCMIOClassDevice = CMIO_FOURCC("adev");
inline constexpr CMIOClassID kNorvaneCMIOClassStream = CMIO_FOURCC("astr");

// Selectors this plug-in answers or consults.
enum : CMIOObjectPropertySelector {
    kCMIOObjectPropertyClass = CMIO_FOURCC("clas"),
    kCMIOObjectPropertyManufacturer = CMIO_FOURCC("lmak"),
    kCMIOObjectPropertyOwnedObjects = CMIO_FOURCC("ownd"),
    kCMIOObjectPropertyName = CMIO_FOURCC("lnam"),
    // The two listener selectors need no record. The instance answers them itself before it looks
    // for an object: present, not settable, and 12 bytes long for both get and set.
    kCMIOObjectPropertyListenerAdded = CMIO_FOURCC("lisa"),
    kCMIOObjectPropertyListenerRemoved = CMIO_FOURCC("lisr"),
    // The trailing space belongs to the code, which takes exactly four characters, as it does in
    // "pft " below.
    kCMIODevicePropertyDeviceUID = CMIO_FOURCC("uid "),
    // NorvaneCMIOPlugIn_CreateDevice gives this to a new device, with the plug-in's own object id
    // as the value, because that id is kept in the instance.
    kCMIODevicePropertyPlugIn = CMIO_FOURCC("plug"),
    kCMIODevicePropertyDeviceCanBeDefaultDevice = CMIO_FOURCC("dflt"),
    kCMIODevicePropertyTransportType = CMIO_FOURCC("tran"),
    kCMIODevicePropertyDeviceIsAlive = CMIO_FOURCC("livn"),
    kCMIODevicePropertySuspendedByUser = CMIO_FOURCC("sbyu"),
    kCMIODevicePropertyCanProcessAVCCommand = CMIO_FOURCC("pmac"),
    kCMIODevicePropertyModelUID = CMIO_FOURCC("muid"),
    kCMIODevicePropertyStreams = CMIO_FOURCC("stm#"),
    kCMIODevicePropertyHogMode = CMIO_FOURCC("oink"),
    kCMIODevicePropertyDeviceMaster = CMIO_FOURCC("pmnh"),
    kCMIODevicePropertyDeviceIsRunning = CMIO_FOURCC("goin"),
    kCMIODevicePropertyDeviceIsRunningSomewhere = CMIO_FOURCC("gone"),
    kCMIODevicePropertyVideoDigitizerComponents = CMIO_FOURCC("vdig"),
    kCMIODevicePropertyLinkedCoreAudioDeviceUID = CMIO_FOURCC("plud"),
    kCMIOStreamPropertyDirection = CMIO_FOURCC("sdir"),
    kCMIOStreamPropertyFrameRates = CMIO_FOURCC("nfr#"),
    kCMIOStreamPropertyMinimumFrameRate = CMIO_FOURCC("mfrt"),
    kCMIOStreamPropertyFrameRateRanges = CMIO_FOURCC("frrg"),
    kCMIOStreamPropertyFrameRate = CMIO_FOURCC("nfrt"),
    kCMIOStreamPropertyFormatDescription = CMIO_FOURCC("pft "),
    kCMIOStreamPropertyFormatDescriptions = CMIO_FOURCC("pfta"),
    kCMIOStreamPropertyClock = CMIO_FOURCC("pmcl"),
};

// ---------------------------------------------------------------------------
// Object base

struct NorvaneCMIOObject {
    // Devices and streams are larger structs that begin with this base, so code holding a base
    // pointer must free through this operation and not by the size of the base.
    void (*deleteOp)(NorvaneCMIOObject* object);    // frees the whole object
    void (*teardownOp)(NorvaneCMIOObject* object);  // may be NULL
    // Searched by address when a call names this object's id.
    NorvaneCMIOPropertyList* properties;            // owned
    NorvaneCMIOObjectList* owned;                   // owned
    CMIOHardwarePlugInRef plugIn;
    CFAllocatorRef allocator;  // held
    uint8_t published;
    CMIOObjectID owner;
    // The key by which an object list finds this object, and the id the host passes to the slots.
    // It is not a parameter of Init, unlike the owner's id.
    CMIOObjectID objectID;
    CMIOClassID classID;
};

// Works on storage the caller already has, so a device or stream can embed the base at its front
// and initialise it in place.
bool NorvaneCMIOObject_Init(NorvaneCMIOObject* object, CFAllocatorRef allocator, CMIOHardwarePlugInRef plugIn,
                            CMIOObjectID owner, CMIOClassID classID);
// The instance calls this after the object is in its list. In the reverse order the host could
// hear of an id that its next property call would not find.
bool NorvaneCMIOObject_Publish(NorvaneCMIOObject* object);
bool NorvaneCMIOObject_Teardown(NorvaneCMIOObject* object);
void NorvaneCMIOObject_Destroy(NorvaneCMIOObject* object);
// Needs the complete address, for a change that concerns one scope or element.
void NorvaneCMIOObject_PropertyChanged(NorvaneCMIOObject* object, const CMIOObjectPropertyAddress* address);
// Short form for callers that have a selector and no scope or element to name.
void NorvaneCMIOObject_GlobPropertyChanged(NorvaneCMIOObject* object, CMIOObjectPropertySelector selector);

// ---------------------------------------------------------------------------
// Property records

typedef void (*NorvaneCMIOPropertyFreeProc)(NorvaneCMIOProperty* property);
// The text goes to a buffer the caller owns, with `length` as its limit.
typedef void (*NorvaneCMIOPropertyDescribeProc)(NorvaneCMIOProperty* property, char* buffer, size_t length);
// Through the data-size slot `size` arrives non-null and preset to 0, because the slot rejects a
// null pointer before it looks up the record. A failing operation may therefore leave it alone.
typedef OSStatus (*NorvaneCMIOPropertySizeProc)(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                                const void* qualifier, uint32_t* size);
// `dataSize` is the room in `data`, `dataUsed` the number of bytes written. The get slot clears
// `dataUsed` but passes both pointers on as the host gave them, so an operation has to expect null
// for either.
typedef OSStatus (*NorvaneCMIOPropertyGetProc)(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                               const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                               void* data);
// Unlike get there is no used count: the input is `dataSize` bytes and the status alone reports
// the outcome.
typedef OSStatus (*NorvaneCMIOPropertySetProc)(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                               const void* qualifier, uint32_t dataSize, const void* data);

// One address with the behaviour of its value. Kinds that need more state put this struct first in
// a larger one, and their operations cast the record pointer they receive back to the larger type;
// moving the base away from the front would break those casts.
struct NorvaneCMIOProperty {
    CFAllocatorRef allocator;  // held
    // The key of the property list. Changing it while the record is listed would put the record
    // out of step with the list.
    CMIOObjectPropertyAddress address;
    NorvaneCMIOPropertyFreeProc free;
    NorvaneCMIOPropertyDescribeProc describe;
    // Null makes the data-size slot answer with the unknown-property error, just as if no record
    // existed.
    NorvaneCMIOPropertySizeProc size;
    // Null has the same effect on the get slot.
    NorvaneCMIOPropertyGetProc get;
    // Null marks a read-only property: ObjectIsPropertySettable reports exactly whether this
    // pointer is set.
    NorvaneCMIOPropertySetProc set;
};

// Records that compute their value from an owning object (the owned
// objects, the device's and the stream's computed properties).
struct NorvaneCMIOPropertyOwner {
    // Has to stay first, so that a pointer to the whole record is also a pointer to its base.
    NorvaneCMIOProperty base;
    // Untyped because the owner may be a plain object, a device or a stream; operations must cast
    // it to the type it was stored as. The owner has to live as long as the record can be asked.
    void* owner;
};

// Change procedure of the mutable Float64 kind.
typedef void (*NorvaneCMIOFloat64ChangeProc)(void* context, NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                             const void* qualifier, uint32_t dataSize, const void* data,
                                             double oldValue, double newValue);

// A zero-filled record of `size` bytes (at least the base) from the
// allocator, with the address and operations set; NULL when out of memory.
NorvaneCMIOProperty* NorvaneCMIOProperty_Alloc(size_t size, CFAllocatorRef allocator,
                                               const CMIOObjectPropertyAddress* address);

// Takes an object and a bare selector where the other create functions take an address, and has no
// value argument.
NorvaneCMIOProperty* NorvaneCMIOPropertyPidt_Create(NorvaneCMIOObject* object, CMIOObjectPropertySelector selector);
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateCFTypeRef(const CMIOObjectPropertyAddress* address, CFTypeRef value);
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateASCIIString(const CMIOObjectPropertyAddress* address,
                                                           CFAllocatorRef allocator, const char* text);
// An array parameter is really a pointer, so the compiler does not enforce the 16; the caller must
// see to it that 16 bytes are readable.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateUUID(const CMIOObjectPropertyAddress* address,
                                                    CFAllocatorRef allocator, const uint8_t bytes[16]);
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateBoolean(const CMIOObjectPropertyAddress* address,
                                                       CFAllocatorRef allocator, bool value);
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateUInt32(const CMIOObjectPropertyAddress* address,
                                                      CFAllocatorRef allocator, uint32_t value);
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateFloat64(const CMIOObjectPropertyAddress* address,
                                                       CFAllocatorRef allocator, double value);
// The change procedure gets the old and the new value together, so it can tell a real change from
// a repeated write: 30.0 to 15.0 against 30.0 to 30.0.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateMutableFloat64(const CMIOObjectPropertyAddress* address,
                                                              CFAllocatorRef allocator, void* context,
                                                              NorvaneCMIOFloat64ChangeProc change, double value);
// The length is a uint32_t like the property sizes exchanged with the host.
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateBinary(const CMIOObjectPropertyAddress* address,
                                                      CFAllocatorRef allocator, const void* bytes, uint32_t length);
NorvaneCMIOProperty* NorvaneCMIOProperty_CreateObjectID(const CMIOObjectPropertyAddress* address,
                                                        CFAllocatorRef allocator, CMIOObjectID id);

void NorvaneCMIOProperty_Delete(NorvaneCMIOProperty* property);
// The set slot passes found records here without testing `set`, so read-only ones arrive as well;
// size and get are called through the record directly.
OSStatus NorvaneCMIOProperty_Set(NorvaneCMIOProperty* property, uint32_t qualifierSize, const void* qualifier,
                                 uint32_t dataSize, const void* data);
void NorvaneCMIOProperty_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length);
// The platform's name of the selectors this plug-in knows, else "'abcd'"
// (a per-thread buffer, valid until the thread's next call).
const char* NorvaneCMIOProperty_Name(CMIOObjectPropertySelector selector);
bool NorvaneCMIOPropertyFloat64_GetValue(NorvaneCMIOProperty* property, double* value);

// Size operations shared by the computed kinds.
OSStatus NorvaneCMIOProperty_Size4(NorvaneCMIOProperty* property, uint32_t qualifierSize, const void* qualifier,
                                   uint32_t* size);
// Has the signature of the size procedure, as Size4 does, so a record can use it as its `size`
// pointer without a wrapper.
OSStatus NorvaneCMIOProperty_Size8(NorvaneCMIOProperty* property, uint32_t qualifierSize, const void* qualifier,
                                   uint32_t* size);

// This and the next two have the signatures of the size, get and describe procedures. Size and get
// are separate host calls that take the lock separately, so the set of owned objects may change
// between them and the two answers need not agree.
OSStatus NorvaneCMIODevicePropertyOwnedObjects_Size(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                                    const void* qualifier, uint32_t* size);
OSStatus NorvaneCMIODevicePropertyOwnedObjects_Get(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                                   const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                                   void* data);
void NorvaneCMIODevicePropertyOwnedObjects_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length);

// ---------------------------------------------------------------------------
// Property list

NorvaneCMIOPropertyList* NorvaneCMIOPropertyList_Create(CFAllocatorRef allocator);
// The instance passes NULL here in two cases: when one of its two lists could not be created and
// it drops both, and at its end after Teardown has cleared the pointers.
void NorvaneCMIOPropertyList_Delete(NorvaneCMIOPropertyList* list);
// The pointer returned still belongs to the list. The slots use it within the same locked stretch
// in which they looked it up, because another thread could otherwise delete the record or the
// whole list in between. They report a null result as an unknown property.
NorvaneCMIOProperty* NorvaneCMIOPropertyList_Get(NorvaneCMIOPropertyList* list,
                                                 const CMIOObjectPropertyAddress* address);
// Takes a finished record, which already carries its address; that is why no key is passed.
bool NorvaneCMIOPropertyList_Add(NorvaneCMIOPropertyList* list, NorvaneCMIOProperty* property);
bool NorvaneCMIOPropertyList_Remove(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address);
int64_t NorvaneCMIOPropertyList_Count(NorvaneCMIOPropertyList* list);

// From here on the Add helpers take the value itself and return just success or failure. A caller
// that needs the record has to create it and use NorvaneCMIOPropertyList_Add, or look it up
// afterwards.
bool NorvaneCMIOPropertyList_AddCFTypeRef(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                          CFTypeRef value);
bool NorvaneCMIOPropertyList_AddBoolean(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                        bool value);
bool NorvaneCMIOPropertyList_AddUInt32(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                       uint32_t value);
bool NorvaneCMIOPropertyList_AddFloat64(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                        double value);
bool NorvaneCMIOPropertyList_AddBinary(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                       const void* bytes, uint32_t length);
bool NorvaneCMIOPropertyList_AddASCIIString(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                            const char* text);
bool NorvaneCMIOPropertyList_AddUUID(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                     const uint8_t bytes[16]);
bool NorvaneCMIOPropertyList_AddObjectID(NorvaneCMIOPropertyList* list, const CMIOObjectPropertyAddress* address,
                                         CMIOObjectID id);
// The Glob helpers take a selector in place of an address; scope and element are not the caller's
// choice.
bool NorvaneCMIOPropertyList_AddGlobCFTypeRef(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                              CFTypeRef value);
bool NorvaneCMIOPropertyList_AddGlobBoolean(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                            bool value);
bool NorvaneCMIOPropertyList_AddGlobUInt32(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                           uint32_t value);
bool NorvaneCMIOPropertyList_AddGlobFloat64(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                            double value);
bool NorvaneCMIOPropertyList_AddGlobBinary(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                           const void* bytes, uint32_t length);
bool NorvaneCMIOPropertyList_AddGlobASCIIString(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                                const char* text);
bool NorvaneCMIOPropertyList_AddGlobUUID(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                         const uint8_t bytes[16]);
bool NorvaneCMIOPropertyList_AddGlobObjectID(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                             CMIOObjectID id);
// Input helpers exist for three kinds: Float64, binary and ASCII string. A Boolean, say, needs the
// form with the full address.
bool NorvaneCMIOPropertyList_AddInputFloat64(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                             double value);
bool NorvaneCMIOPropertyList_AddInputBinary(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                            const void* bytes, uint32_t length);
bool NorvaneCMIOPropertyList_AddInputASCIIString(NorvaneCMIOPropertyList* list, CMIOObjectPropertySelector selector,
                                                 const char* text);

// ---------------------------------------------------------------------------
// Object list

NorvaneCMIOObjectList* NorvaneCMIOObjectList_Create(CFAllocatorRef allocator);
// Has to accept NULL for the same reasons as the property list's delete function.
void NorvaneCMIOObjectList_Delete(NorvaneCMIOObjectList* list);
int64_t NorvaneCMIOObjectList_Count(NorvaneCMIOObjectList* list);
// The caller must end the iterator with ITR_Delete, also when it stops early. The items come out
// as untyped pointers to NorvaneCMIOObject.
Iterator* NorvaneCMIOObjectList_Objects(NorvaneCMIOObjectList* list);
NorvaneCMIOObject* NorvaneCMIOObjectList_Get(NorvaneCMIOObjectList* list, CMIOObjectID id);
// The instance uses this for device ids and stream ids alike on its one list, so the result has to
// go through the matching FromObject conversion before it is used as either.
NorvaneCMIOObject* NorvaneCMIOObjectList_Find(NorvaneCMIOObjectList* list, CMIOObjectID id);
bool NorvaneCMIOObjectList_Add(NorvaneCMIOObjectList* list, NorvaneCMIOObject* object);
bool NorvaneCMIOObjectList_RemoveID(NorvaneCMIOObjectList* list, CMIOObjectID id);
// The instance calls this once initialisation has filled the list, so the devices can be looked up
// by the time the host hears of them.
bool NorvaneCMIOObjectList_Publish(NorvaneCMIOObjectList* list);
bool NorvaneCMIOObjectList_Teardown(NorvaneCMIOObjectList* list);
