// QuickTime: our stand-in for the media framework services that video
// digitizer components and their hosts call: the component registry with
// selector dispatch and per-instance storage, component libraries loaded
// from shared objects, relocatable memory handles, the clock and time bases,
// codec information and image descriptions. Nothing here knows about
// grabbers.
//
// The layer is one shared library (libHalcyxQuickTime.so), as the framework
// was one library: a host program and every component library it loads link
// the same copy, so registry, handles and clock are common to both sides.
//
// Components. A component is a description (type, subtype, manufacturer,
// flags) and an entry point. A host opens an instance; every call on it is a
// parameter block {selector, parameter bytes, parameters} handed to the entry
// point together with the instance's storage (which the component sets in
// its open call). Parameters travel in 64-bit slots in call order: integers
// sign- or zero-extended by their type, pointers as addresses. Selectors -1
// to -4 are the standard calls (open, close, can-do, version); components
// number their own from 0.
//
// Routines and procedure information. A component routine is an ordinary
// typed function whose first parameter is the instance storage.
// ComponentCall<&Routine> turns it into a dispatchable thunk that unpacks the
// slots into the routine's parameter types, and gives the routine's procedure
// information: a 32-bit word that records the size of the result and of each
// parameter (the storage included), which the dispatch checks against the
// parameter block before it calls.
//
// Records crossing between host and component keep the fixed layouts below
// (checked with static_assert); they are this layer's own layouts.
//
// Threads. Every function may be called from any thread. Registry changes
// and calls on instances are serialised per call only: a component guards
// its own storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// Basic types.

typedef int32_t ComponentResult;  // 0 or an error code
typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef uint32_t OSType;        // four-character code, first character in the high byte
typedef uint32_t CodecType;
typedef uint32_t CodecQ;
typedef int32_t Fixed;          // 16.16 fixed point
typedef int32_t TimeScale;      // units per second
typedef int32_t TimeValue;
typedef int64_t TimeValue64;
typedef uint32_t ProcInfoType;
typedef char* Ptr;
typedef char** Handle;          // relocatable block: a pointer to its master pointer
typedef uint8_t Str255[256];    // Pascal strings: a length byte, then the characters
typedef uint8_t Str63[64];
typedef uint8_t Str31[32];

// A four-character code from its text: QT_FOURCC("vdig").
constexpr OSType QT_FOURCC(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
           uint32_t(uint8_t(text[3]));
}

inline constexpr Fixed kFixed1 = 0x10000;

// Result codes of this layer.
enum : int32_t {
    noErr = 0,
    paramErr = -50,
    memFullErr = -108,          // no memory for the block
    nilHandleErr = -109,        // a NULL handle or master pointer
    memLockedErr = -117,        // a locked block cannot change its size
    resNotFound = -192,         // no such string list or string
    noCodecErr = -8961,         // no codec of that type
    invalidComponentID = -3000, // not a registered component
    validInstancesExist = -3001,  // the component still has open instances
    componentDllLoadErr = -2091,  // a component library cannot be loaded
    badComponentInstance = int32_t(0x80008001u),
    badComponentSelector = int32_t(0x80008002u),
};

// QuickTime rectangle: top, left, bottom, right.
struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
static_assert(sizeof(Rect) == 8 && offsetof(Rect, left) == 2 && offsetof(Rect, bottom) == 4 &&
              offsetof(Rect, right) == 6, "Rect");

// ---------------------------------------------------------------------------
// Components.

struct ComponentDescription {
    OSType componentType;           // 0 in a search: any
    OSType componentSubType;        // 0 in a search: any
    OSType componentManufacturer;   // 0 in a search: any
    uint32_t componentFlags;
    uint32_t componentFlagsMask;    // in a search: the flag bits that must equal componentFlags
};
static_assert(sizeof(ComponentDescription) == 20, "ComponentDescription");

typedef struct ComponentRecord* Component;
typedef struct ComponentInstanceRecord* ComponentInstance;

// Standard selectors.
enum : int16_t {
    kComponentOpenSelect = -1,     // (storage, ComponentInstance self)
    kComponentCloseSelect = -2,    // (storage, ComponentInstance self)
    kComponentCanDoSelect = -3,    // (storage, int16_t selector) -> 1 when implemented
    kComponentVersionSelect = -4,  // (storage) -> version
};

inline constexpr int kComponentMaxParams = 16;

// One call: selector and parameters in 64-bit slots, call order.
struct ComponentParameters {
    uint8_t flags;
    uint8_t paramSize;   // bytes of the slots in use: 8 per parameter
    int16_t what;        // selector
    uint32_t reserved;
    uint64_t params[kComponentMaxParams];
};
static_assert(sizeof(ComponentParameters) == 8 + 8 * kComponentMaxParams && offsetof(ComponentParameters, what) == 2 &&
              offsetof(ComponentParameters, params) == 8, "ComponentParameters");

// A component's entry point: every call on its instances arrives here.
typedef ComponentResult (*ComponentRoutineUPP)(ComponentParameters* params, void* storage);
// A dispatchable routine as made by ComponentCall.
typedef ComponentResult (*ComponentFunctionUPP)(void* storage, const ComponentParameters* params);

// Calls func with the instance storage and the parameter block once the
// block carries exactly the parameters that procInfo describes (beside the
// storage); badComponentSelector otherwise, without a call.
ComponentResult CallComponentFunctionWithStorageProcInfo(void* storage, ComponentParameters* params,
                                                         ComponentFunctionUPP func, ProcInfoType procInfo);

// Procedure information: bits 0-3 the result's size code, then 3 bits per
// parameter from bit 4 (the storage first): 0 none, 1 one byte, 2 two, 3
// four, 4 eight. Nine parameters at most.
inline constexpr int kProcInfoMaxParams = 9;
constexpr int ProcInfoParamCount(ProcInfoType info)
{
    int n = 0;
    while (n < kProcInfoMaxParams && ((info >> (4 + 3 * n)) & 7) != 0) n++;
    return n;
}

namespace qt_detail {
template <class T> constexpr uint32_t SizeCode()
{
    static_assert(std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>,
                  "component parameters are integers or pointers");
    return sizeof(T) == 1 ? 1 : sizeof(T) == 2 ? 2 : sizeof(T) == 4 ? 3 : 4;
}
template <class T> T FromSlot(uint64_t slot)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(slot));
    else
        return static_cast<T>(slot);
}
template <class T> uint64_t ToSlot(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else if constexpr (std::is_enum_v<T>)
        return ToSlot(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (std::is_signed_v<T>)
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    else
        return static_cast<uint64_t>(value);
}
inline uint64_t ToSlot(std::nullptr_t) { return 0; }
}  // namespace qt_detail

// ComponentCall<&Routine>::Call is the thunk of a routine
// `ComponentResult Routine(S* storage, A... params)`, and procInfo its
// procedure information.
template <auto F> struct ComponentCall;
template <class S, class... A, ComponentResult (*F)(S*, A...)> struct ComponentCall<F> {
    static_assert(sizeof...(A) < kProcInfoMaxParams, "too many parameters");
    static constexpr ProcInfoType procInfo = []() {
        ProcInfoType info = 3 | 4u << 4;  // a 4-byte result, the storage pointer
        int i = 1;
        ((info |= qt_detail::SizeCode<A>() << (4 + 3 * i++)), ...);
        return info;
    }();
    static ComponentResult Call(void* storage, const ComponentParameters* params)
    {
        return Invoke(storage, params, std::index_sequence_for<A...>{});
    }

private:
    template <size_t... I>
    static ComponentResult Invoke(void* storage, const ComponentParameters* params, std::index_sequence<I...>)
    {
        return F(static_cast<S*>(storage), qt_detail::FromSlot<A>(params->params[I])...);
    }
};

// Texts of a component: its name, its information, and one string list
// (resource id and strings) that GetComponentIndString reads.
struct ComponentStrings {
    const char* name;
    const char* info;
    int16_t stringListId;
    int16_t stringCount;
    const char* const* strings;
};

// Registers a component; NULL for a NULL description or entry point, or
// when memory runs out. The strings are referenced, not copied.
Component RegisterComponent(const ComponentDescription* description, ComponentRoutineUPP entryPoint,
                            const ComponentStrings* strings);
// validInstancesExist while instances are open; invalidComponentID for an
// unknown component.
OSErr UnregisterComponent(Component component);
// The next registered component after previous (NULL: the first) that
// matches looking (NULL: any), in registration order.
Component FindNextComponent(Component previous, const ComponentDescription* looking);
int32_t CountComponents(const ComponentDescription* looking);
// The description and, when asked for, the name as a Pascal string.
OSErr GetComponentInfo(Component component, ComponentDescription* description, Str255 name);
// A new instance: the component's open call runs with the new instance; its
// error ends the instance again (the component cleans up after itself; its
// close call is not made).
OSErr OpenAComponent(Component component, ComponentInstance* instance);
ComponentInstance OpenComponent(Component component);  // NULL on failure
// Runs the component's close call and ends the instance; its result.
OSErr CloseComponent(ComponentInstance instance);
// Passes the block to the instance's entry point with its storage;
// badComponentInstance for an instance that is not open.
ComponentResult CallComponent(ComponentInstance instance, ComponentParameters* params);
void* GetComponentInstanceStorage(ComponentInstance instance);
void SetComponentInstanceStorage(ComponentInstance instance, void* storage);
Component GetComponentOfInstance(ComponentInstance instance);
// String `index` (from 1) of the component's string list `listId` as a
// Pascal string (cut to 255 characters); resNotFound when absent.
OSErr GetComponentIndString(Component component, Str255 text, int16_t listId, int16_t index);
OSErr GetComponentIndString(ComponentInstance instance, Str255 text, int16_t listId, int16_t index);
// The standard calls on an instance.
ComponentResult ComponentFunctionImplemented(ComponentInstance instance, int16_t selector);
ComponentResult GetComponentVersion(ComponentInstance instance);

// A call with typed parameters: packs them into a block and calls.
template <class... A> ComponentResult CallComponentSelector(ComponentInstance instance, int16_t selector, A... args)
{
    static_assert(sizeof...(A) <= kComponentMaxParams, "too many parameters");
    ComponentParameters params{};
    params.what = selector;
    params.paramSize = uint8_t(8 * sizeof...(A));
    int i = 0;
    ((params.params[i++] = qt_detail::ToSlot(args)), ...);
    (void)i;
    return CallComponent(instance, &params);
}

// ---------------------------------------------------------------------------
// Component libraries: shared objects that export the symbol
// "QTComponentLibrary", a ComponentLibrary record. After the library is
// loaded its start function runs (the library's explicit initialisation; a
// library never starts itself from a shared-object constructor); the stop
// function runs before it is unloaded.

struct ComponentResource {
    ComponentDescription description;
    ComponentRoutineUPP entryPoint;
    ComponentStrings strings;
};

inline constexpr uint32_t kComponentLibraryVersion = 1;
struct ComponentLibrary {
    uint32_t version;          // kComponentLibraryVersion
    int32_t (*start)();        // 0 when started; NULL for none
    void (*stop)();            // NULL for none
    int32_t resourceCount;
    const ComponentResource* resources;
};

// Loads the library, starts it and registers each of its components.
// entrySymbol, when given, names an exported entry point to register instead
// of the resources' own (a library may export several dispatchers). Answers
// the number of components registered, or a negative error: componentDllLoadErr
// when the library cannot be loaded, lacks the record or the symbol, or its
// start fails. Loading a library that is already loaded only counts.
int32_t RegisterComponentLibrary(const char* path, const char* entrySymbol);
// Drops one load; the last unregisters its components (validInstancesExist
// while any has an open instance, nothing changed then), runs the stop
// function and unloads the library.
OSErr UnregisterComponentLibrary(const char* path);

// ---------------------------------------------------------------------------
// Memory handles. Sizes are bounded by kHandleMaxSize; every call sets the
// calling thread's MemError.

inline constexpr int64_t kHandleMaxSize = 0x7FFFFFFF;
inline constexpr int8_t kHandleLockedBit = int8_t(0x80);  // HGetState: locked

Handle NewHandle(int64_t size);       // NULL (MemError memFullErr) on failure
Handle NewHandleClear(int64_t size);  // the same, zero-filled
void DisposeHandle(Handle handle);    // NULL ignored
int64_t GetHandleSize(Handle handle); // 0 (nilHandleErr) for NULL
// Resizes, keeping the leading bytes (new bytes are zero). memLockedErr for a
// locked block, memFullErr beyond the bound or without memory, nothing
// changed then.
void SetHandleSize(Handle handle, int64_t size);
void HLock(Handle handle);
void HUnlock(Handle handle);
int8_t HGetState(Handle handle);
void HSetState(Handle handle, int8_t state);
OSErr MemError();                     // of the calling thread's last handle call

// ---------------------------------------------------------------------------
// Clock and time bases. The clock counts milliseconds on the monotonic clock
// of the system; tests drive it instead (QTClock_Drive), then it moves only
// when they set or advance it. Time bases run on it at their rate.

int64_t QTClock_Now();
void QTClock_Drive(int64_t milliseconds);  // from now on driven, starting at this time
void QTClock_Advance(int64_t milliseconds);  // driven only
void QTClock_Set(int64_t milliseconds);      // driven only; may go back
void QTClock_Release();                      // back to the system clock
bool QTClock_IsDriven();

typedef struct TimeBaseRecord* TimeBase;

struct TimeRecord {
    TimeValue64 value;
    TimeScale scale;
    int32_t reserved;
    TimeBase base;
};
static_assert(sizeof(TimeRecord) == 24 && offsetof(TimeRecord, scale) == 8 && offsetof(TimeRecord, base) == 16,
              "TimeRecord");

// A time base at time 0 and rate 0 (stopped); NULL without memory.
TimeBase NewTimeBase();
void DisposeTimeBase(TimeBase base);  // NULL ignored
void SetTimeBaseRate(TimeBase base, Fixed rate);
Fixed GetTimeBaseRate(TimeBase base);
// Sets the time now (the value in units of the scale, which must be > 0).
void SetTimeBaseValue(TimeBase base, TimeValue64 value, TimeScale scale);
void SetTimeBaseTime(TimeBase base, const TimeRecord* record);
// The time now in units of scale (> 0), truncated; the record, when given,
// gets value, scale and base. 0 (and a zero record) for a NULL base or scale.
TimeValue GetTimeBaseTime(TimeBase base, TimeScale scale, TimeRecord* record);

// ---------------------------------------------------------------------------
// Codecs. A host announces the codecs it can take; components ask for their
// information by type.

typedef uint32_t CodecComponent;  // 0: any codec of the type
inline constexpr CodecComponent anyCodec = 0;

struct CodecInfo {
    Str31 typeName;
    int16_t version;
    int16_t revisionLevel;
    int32_t vendor;
    int32_t decompressFlags;
    int32_t compressFlags;
    int32_t formatFlags;
    uint8_t compressionAccuracy;
    uint8_t decompressionAccuracy;
    uint16_t compressionSpeed;
    uint16_t decompressionSpeed;
    uint8_t compressionLevel;
    uint8_t reserved;
    int16_t minimumHeight;
    int16_t minimumWidth;
    int16_t decompressPipelineLatency;
    int16_t compressPipelineLatency;
    int32_t privateData;
};
static_assert(sizeof(CodecInfo) == 72 && offsetof(CodecInfo, version) == 32 && offsetof(CodecInfo, vendor) == 36 &&
              offsetof(CodecInfo, formatFlags) == 48 && offsetof(CodecInfo, compressionSpeed) == 54 &&
              offsetof(CodecInfo, minimumHeight) == 60 && offsetof(CodecInfo, privateData) == 68,
              "CodecInfo");

// Adds or replaces the codec of that type (paramErr for NULL or type 0).
OSErr QTCodec_Register(CodecType type, const CodecInfo* info);
void QTCodec_Unregister(CodecType type);
// The information of the codec of that type; noCodecErr when none is known.
OSErr GetCodecInfo(CodecInfo* info, CodecType type, CodecComponent codec);

// ---------------------------------------------------------------------------
// Image descriptions: 86 bytes in a handle, two-byte packed.

#pragma pack(push, 2)
struct ImageDescription {
    int32_t idSize;          // 86
    CodecType cType;
    int32_t resvd1;
    int16_t resvd2;
    int16_t dataRefIndex;
    int16_t version;
    int16_t revisionLevel;
    int32_t vendor;
    CodecQ temporalQuality;
    CodecQ spatialQuality;
    int16_t width;
    int16_t height;
    Fixed hRes;
    Fixed vRes;
    int32_t dataSize;
    int16_t frameCount;
    Str31 name;
    int16_t depth;
    int16_t clutID;
};
#pragma pack(pop)
static_assert(sizeof(ImageDescription) == 86, "ImageDescription");
static_assert(offsetof(ImageDescription, cType) == 4 && offsetof(ImageDescription, version) == 16 &&
              offsetof(ImageDescription, vendor) == 20 && offsetof(ImageDescription, spatialQuality) == 28 &&
              offsetof(ImageDescription, width) == 32 && offsetof(ImageDescription, hRes) == 36 &&
              offsetof(ImageDescription, dataSize) == 44 && offsetof(ImageDescription, frameCount) == 48 &&
              offsetof(ImageDescription, name) == 50 && offsetof(ImageDescription, depth) == 82 &&
              offsetof(ImageDescription, clutID) == 84,
              "ImageDescription layout");
typedef ImageDescription** ImageDescriptionHandle;

// Properties kept with an image description handle (class, id) -> bytes, at
// most 256 bytes each; they live as long as the handle.
OSStatus ICMImageDescriptionSetProperty(ImageDescriptionHandle desc, OSType propClass, OSType propID,
                                        uint32_t size, const void* value);
// paramErr when absent or the buffer is too small; size used, when asked for.
OSStatus ICMImageDescriptionGetProperty(ImageDescriptionHandle desc, OSType propClass, OSType propID,
                                        uint32_t size, void* value, uint32_t* sizeUsed);
