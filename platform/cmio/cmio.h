// CMIO: our stand-in for the media framework's device-abstraction layer for
// video sources and the few core services its plug-ins call: reference-counted
// objects (strings, UUIDs, numbers, Booleans, dictionaries, arrays), object
// ids with their registry and the published / died / property-changed
// announcements, property addresses, video format descriptions with equality,
// a simple queue, a stream clock, block buffers with custom block sources,
// sample buffers over them, host time, and a thread-safe run loop with
// signalled sources, timers and performed functions. Nothing here knows about
// grabbers.
//
// The layer is one shared library (libHalcyxCMIO.so): a host program and the
// plug-in it loads link the same copy, so the object registry, the clock and
// the run loops are common to both sides.
//
// Objects. Every object made by a Create function starts with one reference;
// CFRetain adds one, CFRelease drops one and frees the object at zero.
// CFRetain and CFRelease accept NULL and do nothing, so a caller may pass on
// what a failed Create gave it.
// The two Booleans are static and never freed. Objects remember the allocator
// they were made with (CFGetAllocator) and hold a reference to it.
//
// Time. Host time is nanoseconds of the layer's clock (frequency 1e9);
// absolute time is the same clock in seconds. The clock is the monotonic
// clock, or one that tests set and move by hand (CMIOClock_SetManual,
// CMIOClock_Advance); moving it wakes every run loop so that due timers fire.
//
// Threads. Every function may be called from any thread except where said.
// Run loops: CFRunLoopRun runs the calling thread's loop; sources, timers and
// performed functions may be added, signalled and invalidated from any
// thread. Invalidating a source or timer from another thread waits until a
// callback of it that is running has returned, so its context may be freed
// afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t OSStatus;
typedef uint8_t Boolean;
typedef uint32_t FourCharCode;
typedef double Float64;
typedef double CFAbsoluteTime;
typedef double CFTimeInterval;
typedef long CFIndex;

// A four-character code, first character in the high byte.
constexpr FourCharCode CMIO_FOURCC(const char (&s)[5])
{
    return (FourCharCode(uint8_t(s[0])) << 24) | (FourCharCode(uint8_t(s[1])) << 16) |
           (FourCharCode(uint8_t(s[2])) << 8) | FourCharCode(uint8_t(s[3]));
}

// ---------------------------------------------------------------------------
// Status codes of the device-abstraction layer.
enum : OSStatus {
    kCMIOHardwareNoError = 0,
    kCMIOHardwareNotRunningError = OSStatus(CMIO_FOURCC("stop")),
    kCMIOHardwareUnspecifiedError = OSStatus(CMIO_FOURCC("what")),
    kCMIOHardwareUnknownPropertyError = OSStatus(CMIO_FOURCC("who?")),
    kCMIOHardwareBadPropertySizeError = OSStatus(CMIO_FOURCC("!siz")),
    kCMIOHardwareIllegalOperationError = OSStatus(CMIO_FOURCC("nope")),
    kCMIOHardwareBadObjectError = OSStatus(CMIO_FOURCC("!obj")),
    kCMIOHardwareBadDeviceError = OSStatus(CMIO_FOURCC("!dev")),
    kCMIOHardwareBadStreamError = OSStatus(CMIO_FOURCC("!str")),
    kCMIOHardwareUnsupportedOperationError = OSStatus(CMIO_FOURCC("unop")),
    kCMIOHardwareNotStoppedError = OSStatus(CMIO_FOURCC("run ")),
};
// Status codes of the core services (our own values).
enum : OSStatus {
    kCMIOParamError = -50,
    kCMIOAllocationFailed = -108,
    kCMSimpleQueueError_QueueIsFull = -12773,
    kCMSimpleQueueError_RequiredParameterMissing = -12772,
};

// ---------------------------------------------------------------------------
// Objects

struct CmObject;
typedef const CmObject* CFTypeRef;
typedef const CmObject* CFAllocatorRef;
typedef const CmObject* CFStringRef;
typedef const CmObject* CFUUIDRef;
typedef const CmObject* CFNumberRef;
typedef const CmObject* CFBooleanRef;
typedef CmObject* CFMutableDictionaryRef;
typedef const CmObject* CFDictionaryRef;
typedef CmObject* CFMutableArrayRef;
typedef const CmObject* CFArrayRef;
typedef const CmObject* CMFormatDescriptionRef;
typedef const CmObject* CMVideoFormatDescriptionRef;
typedef CmObject* CMSimpleQueueRef;
typedef CmObject* CMIOStreamClockRef;
typedef CmObject* CMBlockBufferRef;
typedef CmObject* CMSampleBufferRef;
typedef CmObject* CFRunLoopRef;
typedef CmObject* CFRunLoopSourceRef;
typedef CmObject* CFRunLoopTimerRef;

enum CmKind : int32_t {
    kCmKindAllocator = 1,
    kCmKindString,
    kCmKindUUID,
    kCmKindNumber,
    kCmKindBoolean,
    kCmKindDictionary,
    kCmKindArray,
    kCmKindFormatDescription,
    kCmKindSimpleQueue,
    kCmKindStreamClock,
    kCmKindBlockBuffer,
    kCmKindSampleBuffer,
    kCmKindRunLoop,
    kCmKindRunLoopSource,
    kCmKindRunLoopTimer,
};

CFTypeRef CFRetain(CFTypeRef object);  // the object; NULL does nothing
void CFRelease(CFTypeRef object);      // NULL does nothing
CFIndex CFGetRetainCount(CFTypeRef object);
int32_t CFGetKind(CFTypeRef object);   // CmKind, 0 for NULL
CFAllocatorRef CFGetAllocator(CFTypeRef object);
// Same kind and same value (strings, UUIDs, numbers, Booleans, format
// descriptions); other kinds compare by identity.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
// A description for diagnostics, always terminated within `length` (a
// string is its text in double quotes). Answers the text's full length.
size_t CFDescribe(CFTypeRef object, char* buffer, size_t length);

// Allocators. NULL (kCFAllocatorDefault) is the C library's heap.
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
struct CFAllocatorContext {
    void* info;
    void* (*allocate)(size_t size, void* info);
    void (*deallocate)(void* block, void* info);
};
CFAllocatorRef CFAllocatorCreate(const CFAllocatorContext* context);
void* CFAllocatorAllocate(CFAllocatorRef allocator, size_t size);
void CFAllocatorDeallocate(CFAllocatorRef allocator, void* block);

// Strings (UTF-8 text).
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text);
const char* CFStringGetCStringPtr(CFStringRef string);  // NULL for another kind

// UUIDs.
struct CFUUIDBytes {
    uint8_t byte[16];
};
static_assert(sizeof(CFUUIDBytes) == 16);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
bool CFUUIDBytesEqual(const CFUUIDBytes& a, const CFUUIDBytes& b);

// Numbers and Booleans.
enum CFNumberType : int32_t { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4, kCFNumberFloat64Type = 6 };
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Converts to the asked type; false for NULL or another kind.
bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

// Dictionaries from string keys to objects (both retained); arrays.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator);
bool CFDictionarySetValue(CFMutableDictionaryRef dictionary, const char* key, CFTypeRef value);
CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, const char* key);  // not retained
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator);
bool CFArrayAppendValue(CFMutableArrayRef array, CFTypeRef value);
CFIndex CFArrayGetCount(CFArrayRef array);                   // 0 for NULL
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex i);  // not retained; NULL out of range

// ---------------------------------------------------------------------------
// Time

struct CMTime {
    int64_t value;
    int32_t timescale;
    uint32_t flags;  // kCMTimeFlags_Valid
    int64_t epoch;
};
inline constexpr uint32_t kCMTimeFlags_Valid = 1;
inline constexpr CMTime kCMTimeInvalid = {0, 0, 0, 0};
CMTime CMTimeMake(int64_t value, int32_t timescale);
CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t timescale);  // rounded to the nearest unit
inline bool CMTIME_IS_VALID(const CMTime& t) { return (t.flags & kCMTimeFlags_Valid) != 0; }

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

uint64_t CVGetCurrentHostTime();
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
// Tests: a clock that only moves by hand, starting at `startNs`; the real
// clock again; moving the hand clock (wakes every run loop).
void CMIOClock_SetManual(int64_t startNs);
void CMIOClock_SetReal();
void CMIOClock_Advance(int64_t ns);

// ---------------------------------------------------------------------------
// Video format descriptions. The extension keys below name the values a
// video source describes itself with.

inline constexpr const char* kCMFormatDescriptionExtension_FormatName = "FormatName";
inline constexpr const char* kCMFormatDescriptionExtension_Depth = "Depth";
inline constexpr const char* kCMFormatDescriptionExtension_FieldCount = "FieldCount";
inline constexpr const char* kCMFormatDescriptionExtension_BytesPerRow = "BytesPerRow";
inline constexpr const char* kCMFormatDescriptionExtension_ColorPrimaries = "ColorPrimaries";
inline constexpr const char* kCMFormatDescriptionExtension_TransferFunction = "TransferFunction";
inline constexpr const char* kCMFormatDescriptionExtension_YCbCrMatrix = "YCbCrMatrix";
inline constexpr const char* kCMFormatDescriptionColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCMFormatDescriptionTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCMFormatDescriptionYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kCMIOFormatExtensionOnlyHasIFrames = "com.apple.cmio.format_extension.video.only_has_i_frames";

// Pixel formats of video format descriptions.
inline constexpr FourCharCode kCVPixelFormatType_24RGB = 24;
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr8 = CMIO_FOURCC("2vuy");
inline constexpr FourCharCode kCVPixelFormatType_422YpCbCr8_yuvs = CMIO_FOURCC("yuvs");

struct CMVideoDimensions {
    int32_t width;
    int32_t height;
};
// The extensions dictionary is retained (NULL: none).
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, FourCharCode codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions, CMVideoFormatDescriptionRef* out);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef description);
// Same pixel format, size and extensions (values compared with CFEqual).
Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef a, CMFormatDescriptionRef b);

// ---------------------------------------------------------------------------
// Simple queue: a bounded first-in first-out queue of pointers; it neither
// retains nor releases what it holds.
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity, CMSimpleQueueRef* out);
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);  // QueueIsFull when full
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);                    // NULL when empty
int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);

// ---------------------------------------------------------------------------
// Stream clock: records the timing events a stream posts.
OSStatus CMIOStreamClockCreate(CFAllocatorRef allocator, CFStringRef name, const void* sourceIdentifier,
                               CMTime getTimeCallMinimumInterval, uint32_t numberOfEventsForRateSmoothing,
                               uint32_t numberOfAveragesForRateSmoothing, CFTypeRef* clock);
OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, uint64_t hostTime, Boolean resynchronize,
                                        CFTypeRef clock);
struct CMIOStreamClockInfo {
    const char* name;
    const void* sourceIdentifier;
    CMTime minimumInterval;
    uint32_t eventsForRateSmoothing;
    uint32_t averagesForRateSmoothing;
    uint64_t events;  // timing events posted
    CMTime lastEventTime;
    uint64_t lastHostTime;
};
bool CMIOStreamClockGetInfo(CFTypeRef clock, CMIOStreamClockInfo* info);

// ---------------------------------------------------------------------------
// Block buffers over memory given by a custom block source, whose FreeBlock
// runs once, when the last reference to the buffer goes.
struct CMBlockBufferCustomBlockSource {
    uint32_t version;  // 0
    void* (*AllocateBlock)(void* refCon, size_t sizeInBytes);
    void (*FreeBlock)(void* refCon, void* doomedMemoryBlock, size_t sizeInBytes);
    void* refCon;
};
// The memory must be given (no allocation on demand here); the block
// allocator is not used. On failure the block source is not called.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength, uint32_t flags,
                                            CMBlockBufferRef* out);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer);
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset, size_t* lengthAtOffset,
                                     size_t* totalLength, char** dataPointer);

// ---------------------------------------------------------------------------
// Sample buffers: one or more samples over a block buffer, with their format
// description, timing, sizes, a sequence number and attachments.
OSStatus CMIOSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                                CMFormatDescriptionRef formatDescription, uint32_t numSamples,
                                uint32_t numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                                uint32_t numSampleSizeEntries, const size_t* sampleSizeArray, uint64_t sequenceNumber,
                                uint32_t discontinuityFlags, CMSampleBufferRef* out);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef buffer);  // not retained
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer);
OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef buffer, CFIndex index, CMSampleTimingInfo* timing);
uint64_t CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef buffer);

inline constexpr const char* kCMIOSampleBufferAttachmentKey_HostTime = "HostTime";
inline constexpr uint32_t kCMAttachmentMode_ShouldNotPropagate = 0;
inline constexpr uint32_t kCMAttachmentMode_ShouldPropagate = 1;
void CMSetAttachment(CMSampleBufferRef buffer, const char* key, CFTypeRef value, uint32_t mode);
CFTypeRef CMGetAttachment(CMSampleBufferRef buffer, const char* key, uint32_t* mode);  // not retained

// ---------------------------------------------------------------------------
// Run loops. Modes are not distinguished: every source and timer runs in
// the one mode a loop has.
typedef const char* CFRunLoopMode;
inline constexpr CFRunLoopMode kCFRunLoopDefaultMode = "kCFRunLoopDefaultMode";

// The calling thread's run loop, made on first use and kept (not retained
// for the caller) until the thread ends.
CFRunLoopRef CFRunLoopGetCurrent();
// Runs the calling thread's loop until CFRunLoopStop.
void CFRunLoopRun();
// Runs the calling thread's loop for at most `seconds` of the layer's clock
// (a hand clock: until it has moved that far, or until stopped); with
// `returnAfterSourceHandled`, returns after the first round that ran a
// callback. The number of callbacks run.
int CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopWakeUp(CFRunLoopRef loop);
// Calls function(context) once on the loop's thread, in the order asked.
bool CFRunLoopPerformFunction(CFRunLoopRef loop, void (*function)(void* context), void* context);

struct CFRunLoopSourceContext {
    CFIndex version;  // 0
    void* info;
    void (*perform)(void* info);
};
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                         const CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);  // perform runs once at the loop's next round
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);

struct CFRunLoopTimerContext {
    CFIndex version;  // 0
    void* info;
};
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
// Fires at `fireDate` (absolute time), then every `interval` seconds when
// that is above 0 (missed firings are skipped); a one-shot timer is
// invalidated after it fired.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       uint32_t flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       const CFRunLoopTimerContext* context);
void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);

// ---------------------------------------------------------------------------
// Objects of the device-abstraction layer: ids, addresses and the registry.

typedef uint32_t CMIOObjectID;
typedef CMIOObjectID CMIODeviceID;
typedef CMIOObjectID CMIOStreamID;
typedef uint32_t CMIOClassID;
typedef uint32_t CMIOObjectPropertySelector;
typedef uint32_t CMIOObjectPropertyScope;
typedef uint32_t CMIOObjectPropertyElement;

inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertySelectorWildcard = CMIO_FOURCC("****");
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeWildcard = CMIO_FOURCC("****");
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = CMIO_FOURCC("glob");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeInput = CMIO_FOURCC("inpt");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeOutput = CMIO_FOURCC("outp");
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMaster = 0;
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementWildcard = 0xFFFFFFFFu;

struct CMIOObjectPropertyAddress {
    CMIOObjectPropertySelector mSelector;
    CMIOObjectPropertyScope mScope;
    CMIOObjectPropertyElement mElement;
};
static_assert(sizeof(CMIOObjectPropertyAddress) == 12);

struct CMIOHardwarePlugInInterface;
typedef CMIOHardwarePlugInInterface** CMIOHardwarePlugInRef;

// Called by a plug-in: a new object id for an object of `classID` owned by
// `owner`; the object is known but not published.
OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner, CMIOClassID classID,
                          CMIOObjectID* objectID);
// Announces objects as published and others as died. kCMIOHardwareBadObjectError
// for an id the registry never gave out.
OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner, uint32_t numberPublished,
                                     const CMIOObjectID* published, uint32_t numberDied, const CMIOObjectID* died);
OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef plugIn, CMIOObjectID objectID, uint32_t numberAddresses,
                                     const CMIOObjectPropertyAddress* addresses);

// The host's side of the registry. The listener's calls run on the thread
// of the announcing plug-in call; NULL removes it.
struct CMIOHostListener {
    void* context;
    void (*published)(void* context, CMIOObjectID owner, CMIOObjectID object);
    void (*died)(void* context, CMIOObjectID owner, CMIOObjectID object);
    void (*propertyChanged)(void* context, CMIOObjectID object, const CMIOObjectPropertyAddress* address);
};
void CMIOHost_SetListener(const CMIOHostListener* listener);
struct CMIOHostObjectInfo {
    CMIOObjectID owner;
    CMIOClassID classID;
    bool published;
};
bool CMIOHost_ObjectInfo(CMIOObjectID object, CMIOHostObjectInfo* info);
// Tests: the next calls of one kind answer `status` instead (0 clears).
enum CMIOHostCall : int32_t { kCMIOHostCallCreate = 0, kCMIOHostCallPublish, kCMIOHostCallDied, kCMIOHostCallCount };
void CMIOHost_SetFailure(CMIOHostCall call, OSStatus status);

// ---------------------------------------------------------------------------
// The plug-in interface: a table of operations in the platform's slot order;
// the plug-in reference points at the instance whose first member points at
// the table.

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef void (*CMIODeviceStreamQueueAlteredProc)(CMIOStreamID streamID, void* token, void* refCon);

struct CMIOHardwarePlugInInterface {
    void* _reserved;
    HRESULT (*QueryInterface)(void* self, CFUUIDBytes uuid, void** interface);
    ULONG (*AddRef)(void* self);
    ULONG (*Release)(void* self);
    OSStatus (*Initialize)(CMIOHardwarePlugInRef self);
    OSStatus (*InitializeWithObjectID)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
    OSStatus (*Teardown)(CMIOHardwarePlugInRef self);
    void (*ObjectShow)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
    Boolean (*ObjectHasProperty)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                 const CMIOObjectPropertyAddress* address);
    OSStatus (*ObjectIsPropertySettable)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                         const CMIOObjectPropertyAddress* address, Boolean* isSettable);
    OSStatus (*ObjectGetPropertyDataSize)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                          const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                          const void* qualifierData, uint32_t* dataSize);
    OSStatus (*ObjectGetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                      const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                      const void* qualifierData, uint32_t dataSize, uint32_t* dataUsed, void* data);
    OSStatus (*ObjectSetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                      const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                      const void* qualifierData, uint32_t dataSize, const void* data);
    OSStatus (*DeviceSuspend)(CMIOHardwarePlugInRef self, CMIODeviceID device);
    OSStatus (*DeviceResume)(CMIOHardwarePlugInRef self, CMIODeviceID device);
    OSStatus (*DeviceStartStream)(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
    OSStatus (*DeviceStopStream)(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
    OSStatus (*DeviceProcessAVCCommand)(CMIOHardwarePlugInRef self, CMIODeviceID device, void* command);
    OSStatus (*DeviceProcessRS422Command)(CMIOHardwarePlugInRef self, CMIODeviceID device, void* command);
    OSStatus (*StreamCopyBufferQueue)(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                      CMIODeviceStreamQueueAlteredProc queueAlteredProc, void* queueAlteredRefCon,
                                      CMSimpleQueueRef* queue);
    OSStatus (*StreamDeckPlay)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
    OSStatus (*StreamDeckStop)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
    OSStatus (*StreamDeckJog)(CMIOHardwarePlugInRef self, CMIOStreamID stream, int32_t speed);
    OSStatus (*StreamDeckCueTo)(CMIOHardwarePlugInRef self, CMIOStreamID stream, Float64 frameNumber,
                                Boolean playOnCue);
};

// The factory a plug-in exports: an instance for the type, or NULL.
typedef void* (*CMIOPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

// 30010C1C-93BF-11D8-8B5B-000A95AF9C6A: the hardware plug-in type.
inline constexpr CFUUIDBytes kCMIOHardwarePlugInTypeIDBytes = {
    {0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, 0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A}};
// B89DFABA-93BF-11D8-8EA6-000A95AF9C6A: the hardware plug-in interface.
inline constexpr CFUUIDBytes kCMIOHardwarePlugInInterfaceIDBytes = {
    {0xB8, 0x9D, 0xFA, 0xBA, 0x93, 0xBF, 0x11, 0xD8, 0x8E, 0xA6, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A}};
// 00000000-0000-0000-C000-000000000046: the base interface every plug-in has.
inline constexpr CFUUIDBytes kIUnknownUUIDBytes = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
