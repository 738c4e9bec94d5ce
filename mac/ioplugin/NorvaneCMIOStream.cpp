// The plug-in's stream: capture size by the resolution policy, the format
// descriptions ordered from the preferred format, rate and clock properties,
// the client's buffer queue, start, stop, format selection and deletion.
#include "mac/ioplugin/NorvaneCMIOStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "mac/ioplugin/NorvaneCMIODevice.h"

// Turns one grabber into a stream object that a CMIO host can query, start and stop. Creation
// settles the size, builds one description per offered format, fills the property list and puts
// two sources on the event run loop; the property callbacks later find their stream through an
// owner pointer. Start makes the capture thread and starts the grabber, Stop undoes both, and
// Delete stops the stream itself before giving anything back. Once the stream exists, these
// methods change its selected format, mode and client queue under its lock, but join threads and
// end timers only after dropping it.
const NorvaneCMIOImageFormat kNorvaneCMIOImageFormatList[kNorvaneCMIOImageFormatCount] = {
    {"24-bit RGB", 0, kCVPixelFormatType_24RGB, ZetFormat_RGB24, 24},
    {"YUV422 (2vuy)", 1, kCVPixelFormatType_422YpCbCr8, ZetFormat_2VUY, 16},
    {"YUV422 (yuvs)", 2, kCVPixelFormatType_422YpCbCr8_yuvs, ZetFormat_YUY2, 16},
};

namespace {

// Valid only for properties made by Computed: the cast relies on the property being the leading
// part of a NorvaneCMIOPropertyOwner, allocated at that larger size.
NorvaneCMIOStream* OwnerStream(NorvaneCMIOProperty* property)
{
    return static_cast<NorvaneCMIOStream*>(reinterpret_cast<NorvaneCMIOPropertyOwner*>(property)->owner);
}

// Allocates a property with room for the owner pointer behind its base, which OwnerStream reads
// back. The stream is stored without a retain, so the property must not be used after the stream
// is freed. Returns null when the allocation fails; the caller fills in the callbacks.
NorvaneCMIOProperty* Computed(NorvaneCMIOStream* stream, CMIOObjectPropertySelector selector,
                              CMIOObjectPropertyScope scope)
{
    const CMIOObjectPropertyAddress a = {selector, scope, kCMIOObjectPropertyElementMaster};
    auto* r = reinterpret_cast<NorvaneCMIOPropertyOwner*>(
        NorvaneCMIOProperty_Alloc(sizeof(NorvaneCMIOPropertyOwner), stream->object.allocator, &a));
    if (r) r->owner = stream;
    return r ? &r->base : nullptr;
}

// True only when the string was both made and stored, so the && chain in MakeDescription ends at
// the first failure. The creation reference is dropped here either way.
bool SetString(CFMutableDictionaryRef d, const char* key, const char* value)
{
    CFStringRef s = CFStringCreateWithCString(CFGetAllocator(d), value);
    const bool ok = s && CFDictionarySetValue(d, key, s);
    CFRelease(s);
    return ok;
}

// One video format description of table entry e at the format size.
CMVideoFormatDescriptionRef MakeDescription(CFAllocatorRef allocator, const NorvaneCMIOImageFormat& e, int32_t width,
                                            int32_t height)
{
    CFMutableDictionaryRef ext = CFDictionaryCreateMutable(allocator);
    if (!ext) return nullptr;
    // One failed entry leaves ok false, and no description is made from a partial set. Bytes per
    // row come from the entry's bit depth: a width of 1920 gives 1920 * 24 / 8 = 5760 for the RGB
    // entry and 1920 * 16 / 8 = 3840 for the YUV ones. The product is taken in 64 bits so that a
    // large width cannot overflow before the division.
    bool ok = CFDictionarySetValue(ext, kCMIOFormatExtensionOnlyHasIFrames, kCFBooleanTrue) &&
              SetString(ext, kCMFormatDescriptionExtension_ColorPrimaries,
                        kCMFormatDescriptionColorPrimaries_ITU_R_709_2) &&
              SetString(ext, kCMFormatDescriptionExtension_TransferFunction,
                        kCMFormatDescriptionTransferFunction_ITU_R_709_2) &&
              SetString(ext, kCMFormatDescriptionExtension_YCbCrMatrix, kCMFormatDescriptionYCbCrMatrix_ITU_R_601_4) &&
              SetString(ext, kCMFormatDescriptionExtension_FormatName, e.name) &&
              NorvaneCMIOStream_SetIntValue(ext, kCMFormatDescriptionExtension_FieldCount, 1) &&
              NorvaneCMIOStream_SetIntValue(ext, kCMFormatDescriptionExtension_BytesPerRow,
                                            int32_t(int64_t{width} * e.bitsPerPixel / 8)) &&
              NorvaneCMIOStream_SetIntValue(ext, kCMFormatDescriptionExtension_Depth, 24);
    // Stays null when an extension could not be set or the creation fails, so the caller tests the
    // pointer instead of a status. A non-null result carries a reference the caller must release.
    CMVideoFormatDescriptionRef description = nullptr;
    if (ok) CMVideoFormatDescriptionCreate(allocator, e.pixelFormat, width, height, ext, &description);
    CFRelease(ext);
    return description;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

bool NorvaneCMIOStream_SetIntValue(CFMutableDictionaryRef dictionary, const char* key, int32_t value)
{
    CFNumberRef n = CFNumberCreate(CFGetAllocator(dictionary), kCFNumberSInt32Type, &value);
    const bool ok = n && CFDictionarySetValue(dictionary, key, n);
    CFRelease(n);
    return ok;
}

// Maps a position in the stream's format list to a table entry by rotating the table so that the
// preferred format comes first. With defaultIndex 1, positions 0, 1 and 2 give entries 1, 2 and 0.
// The formats array is filled through this same mapping, so a position means the same format in
// both.
const NorvaneCMIOImageFormat* NorvaneCMIOStream_FormatAt(const NorvaneCMIOStream* stream, int32_t position)
{
    return &kNorvaneCMIOImageFormatList[(stream->defaultIndex + position) % kNorvaneCMIOImageFormatCount];
}

// Packs the selected format and the preferences into the one word IxGrabberStart takes: the scale
// mode goes in bits 16 to 19, the rotation mode in bits 20 and 21. Scale mode 2 with rotation mode
// 1 adds 0x20000 and 0x100000. The masks keep an out-of-range preference from spilling into
// neighbouring bits.
uint32_t NorvaneCMIOStream_GrabFormat(const NorvaneCMIOStream* stream)
{
    return NorvaneCMIOStream_FormatAt(stream, stream->selected)->grabFormat |
           (uint32_t(stream->params.scaleMode) & 15u) << 16 | (uint32_t(stream->params.rotationMode) & 3u) << 20;
}

// The class ID is what makes the cast valid, so a null object or one of another class gives null.
// It also needs the object to be the stream's first member.
NorvaneCMIOStream* NorvaneCMIOStream_FromObject(NorvaneCMIOObject* object)
{
    return object && object->classID == kNorvaneCMIOClassStream ? reinterpret_cast<NorvaneCMIOStream*>(object)
                                                                 : nullptr;
}

NorvaneCMIOObject* NorvaneCMIOStream_Object(NorvaneCMIOStream* stream)
{
    return stream ? &stream->object : nullptr;
}

// Reads the atomic flag without the lock, so the answer can be out of date as soon as it is
// returned. A null stream counts as not running.
uint8_t NorvaneCMIOStream_IsRunning(NorvaneCMIOStream* stream)
{
    return stream ? stream->running.load() : 0;
}

// ---------------------------------------------------------------------------
// Format properties

OSStatus NorvaneCMIOStreamPropertyFormat_Get(NorvaneCMIOProperty* property, uint32_t, const void*, uint32_t dataSize,
                                             uint32_t* dataUsed, void* data)
{
    NorvaneCMIOStream* s = OwnerStream(property);
    // The size is checked even when data is null, so a caller that only wants dataUsed must still
    // pass at least 8, the size of one pointer.
    if (dataSize < 8) return kCMIOHardwareBadPropertySizeError;
    LOCK_Lock(s->lock);
    CFTypeRef d = CFArrayGetValueAtIndex(s->formats, s->selected);
    LOCK_Unlock(s->lock);
    if (!d) return kCMIOHardwareUnspecifiedError;
    if (data) {
        // The host receives its own reference and must release it; the array keeps the one it
        // holds.
        CFRetain(d);
        std::memcpy(data, &d, 8);
    }
    if (dataUsed) *dataUsed = 8;
    return 0;
}

OSStatus NorvaneCMIOStreamPropertyFormat_Set(NorvaneCMIOProperty* property, uint32_t, const void*, uint32_t dataSize,
                                             const void* data)
{
    NorvaneCMIOStream* s = OwnerStream(property);
    if (dataSize < 8) return kCMIOHardwareBadPropertySizeError;
    if (!data) return kCMIOHardwareIllegalOperationError;
    CFTypeRef wanted;
    std::memcpy(&wanted, data, 8);
    int32_t position = -1;
    // Compares by content, not by pointer, so the host may pass an equal description it made
    // itself. A description that was not offered is refused. When the preferred format is forced,
    // the array holds a single entry and no other format can match.
    for (CFIndex i = 0; i < CFArrayGetCount(s->formats); i++) {
        if (CMFormatDescriptionEqual(CFArrayGetValueAtIndex(s->formats, i), wanted)) {
            position = int32_t(i);
            break;
        }
    }
    if (position < 0) return kCMIOHardwareUnspecifiedError;
    CMBlockBufferRef dropped = nullptr;
    LOCK_Lock(s->lock);
    // Tested before the running check, so that setting the current format again succeeds even
    // while the stream runs. A real change needs a stopped stream, because Start hands the format
    // to the grabber once.
    if (position == s->selected) {
        LOCK_Unlock(s->lock);
        return 0;
    }
    if (s->running.load()) {
        LOCK_Unlock(s->lock);
        return kCMIOHardwareNotStoppedError;
    }
    s->selected = position;
    // Detached under the lock and released after it, so nobody can pick up a no-signal frame in
    // the old format once the selection has changed.
    dropped = s->noSignalFrame;  // it has the old format
    s->noSignalFrame = nullptr;
    LOCK_Unlock(s->lock);
    CFRelease(dropped);
    // Sent after the lock is dropped, so that a listener which reads the format back can take the
    // lock in NorvaneCMIOStreamPropertyFormat_Get.
    NorvaneCMIOObject_PropertyChanged(&s->object, &property->address);
    return 0;
}

void NorvaneCMIOStreamPropertyFormat_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length)
{
    NorvaneCMIOStream* s = OwnerStream(property);
    snprintf(buffer, length, "%s", NorvaneCMIOStream_FormatAt(s, s->selected)->name);
}

OSStatus NorvaneCMIOStreamPropertyFormats_Get(NorvaneCMIOProperty* property, uint32_t, const void*, uint32_t dataSize,
                                              uint32_t* dataUsed, void* data)
{
    NorvaneCMIOStream* s = OwnerStream(property);
    if (dataSize < 8) return kCMIOHardwareBadPropertySizeError;
    if (data) {
        // Needs no lock, since the array is filled during creation and not altered by the property
        // callbacks. The host gets the array itself with an added reference, not a copy.
        CFTypeRef a = CFRetain(s->formats);
        std::memcpy(data, &a, 8);
    }
    if (dataUsed) *dataUsed = 8;
    return 0;
}

NorvaneCMIOProperty* NorvaneCMIOStreamPropertyFormat_Create(NorvaneCMIOStream* stream, CMIOObjectPropertyScope scope)
{
    NorvaneCMIOProperty* p = Computed(stream, kCMIOStreamPropertyFormatDescription, scope);
    if (!p) return nullptr;
    p->size = NorvaneCMIOProperty_Size8;
    p->get = NorvaneCMIOStreamPropertyFormat_Get;
    p->set = NorvaneCMIOStreamPropertyFormat_Set;
    p->describe = NorvaneCMIOStreamPropertyFormat_Describe;
    return p;
}

NorvaneCMIOProperty* NorvaneCMIOStreamPropertyFormats_Create(NorvaneCMIOStream* stream,
                                                             CMIOObjectPropertyScope scope)
{
    // No setter is assigned: the list of formats is fixed when the stream is created, and only the
    // choice among them can change.
    NorvaneCMIOProperty* p = Computed(stream, kCMIOStreamPropertyFormatDescriptions, scope);
    if (!p) return nullptr;
    p->size = NorvaneCMIOProperty_Size8;
    p->get = NorvaneCMIOStreamPropertyFormats_Get;
    return p;
}

// ---------------------------------------------------------------------------
// Creation

namespace {

void FreeStream(NorvaneCMIOStream* s, CFAllocatorRef allocator);

}  // namespace

NorvaneCMIOStream* NorvaneCMIOStream_Create(NorvaneCMIODevice* device, CFRunLoopRef runLoop)
{
    if (!device || !device->grabber || !runLoop) return nullptr;
    CFAllocatorRef allocator = device->object.allocator;
    void* memory = CFAllocatorAllocate(allocator, sizeof(NorvaneCMIOStream));
    if (!memory) return nullptr;
    // Zeroed before the constructor runs, so a stream given up halfway has null pointers where
    // nothing was acquired yet.
    std::memset(memory, 0, sizeof(NorvaneCMIOStream));
    auto* s = new (memory) NorvaneCMIOStream{};
    IxGrabberRef grabber = device->grabber;

    // 1. Preferences.
    s->prefs = IxGrabberCopyQTPrefs();
    // The defaults go in first, so the parameters are usable even when the preferences give none
    // to copy over them.
    ZetPrefsQT_InitParams(&s->params);
    if (const ZetPrefsQTParams* p = IxPrefsQTGetParams(s->prefs)) ZetPrefsQT_CopyParams(&s->params, p);

    // 2. Capture size by the resolution policy.
    const bool detected = IxGrabberDetectVideoMode(grabber, &s->mode);
    int32_t width = 0, height = 0;
    // Policy 2 takes the fixed size whatever the signal is. Otherwise a detected mode with a real
    // size wins, and policy 1 falls back to the default size only if detection succeeded but
    // reported no size. In the remaining cases width and height stay 0 and no stream is made.
    if (s->params.resPolicy == 2) {
        width = s->params.fixedRes.width;
        height = s->params.fixedRes.height;
    } else if (detected && s->mode.width > 0 && s->mode.height > 0) {
        width = s->mode.width;
        height = s->mode.height;
    } else if (detected && s->params.resPolicy == 1) {
        width = s->params.defaultRes.width;
        height = s->params.defaultRes.height;
    }
    if (width <= 0 || height <= 0) {
        // Up to the object's initialisation failures go through FreeStream, because
        // NorvaneCMIOStream_Delete works only on an object that already has the stream class ID.
        FreeStream(s, allocator);
        return nullptr;
    }

    // 3. Grab rectangle and format size.
    s->grabRect = {0, 0, width, height};
    // Rotation modes 1 and 2 swap the sides: a 1920 by 1080 grab is described to the host as 1080
    // by 1920. The grab rectangle keeps the unrotated size, as the rotation itself is requested
    // through the grab format.
    const bool quarter = s->params.rotationMode == 1 || s->params.rotationMode == 2;
    s->formatWidth = quarter ? height : width;
    s->formatHeight = quarter ? width : height;

    // 4. The object.
    if (!NorvaneCMIOObject_Init(&s->object, allocator, device->object.plugIn, device->object.objectID,
                                kNorvaneCMIOClassStream)) {
        FreeStream(s, allocator);
        return nullptr;
    }

    // 5. Queues, mode, hooks, colour, counter, lock, run loop.
    QUEUE_Init(&s->eventQueue);
    QUEUE_Init(&s->frameQueue);
    s->deliveryMode = kNorvaneCMIOModeStopped;
    // From here on the object owns what is acquired, and every failure below leaves through
    // NorvaneCMIOStream_Delete, which has to cope with a stream that is only partly built.
    s->object.deleteOp = NorvaneCMIOStream_Delete;
    s->object.teardownOp = NorvaneCMIOStream_Teardown;
    std::memcpy(s->background, kNorvaneCMIOColorBlue, 3);
    s->sequence = -1;
    s->lock = LOCK_CreateMutex();
    s->runLoop = static_cast<CFRunLoopRef>(const_cast<CmObject*>(CFRetain(runLoop)));
    EVENT_Init(&s->stopEvent);
    s->grabber = IxGrabberRetain(grabber);
    if (!s->lock) {
        NorvaneCMIOStream_Delete(&s->object);
        return nullptr;
    }

    // 6. The preferred format.
    s->defaultIndex = 0;
    // A preference that matches no entry leaves the first one as the default. The index found is
    // used as an array position by NorvaneCMIOStream_FormatAt, so each entry's index must equal
    // its place in the table.
    for (const NorvaneCMIOImageFormat& e : kNorvaneCMIOImageFormatList) {
        if (e.index == s->params.defaultFormat) s->defaultIndex = e.index;
    }

    // 7. Format descriptions.
    s->formats = CFArrayCreateMutable(allocator);
    // With the default forced only position 0 is described, which is the preferred format, and the
    // selection starts there.
    const int count = s->params.forceDefaultFormat ? 1 : kNorvaneCMIOImageFormatCount;
    for (int k = 0; s->formats && k < count; k++) {
        CMVideoFormatDescriptionRef d =
            MakeDescription(allocator, *NorvaneCMIOStream_FormatAt(s, k), s->formatWidth, s->formatHeight);
        if (!d || !CFArrayAppendValue(s->formats, d)) {
            CFRelease(d);
            NorvaneCMIOStream_Delete(&s->object);
            return nullptr;
        }
        // Drops the creation reference; from now on the array is what keeps the description alive.
        CFRelease(d);
    }
    if (!s->formats) {
        NorvaneCMIOStream_Delete(&s->object);
        return nullptr;
    }

    // 8. Properties.
    NorvaneCMIOPropertyList* list = s->object.properties;
    // The preference is in hundredths of a frame per second: 2997 gives 29.97. Anything under 100
    // is raised to 1.0, so the range below never has a maximum smaller than its minimum of 1.0.
    s->frameRate = std::max(s->params.defaultFrameRate / 100.0, 1.0);
    const double ranges[2] = {1.0, s->frameRate};
    NorvaneCMIOPropertyList_AddGlobUInt32(list, kCMIOStreamPropertyDirection, 1);
    NorvaneCMIOPropertyList_AddGlobBinary(list, kCMIOStreamPropertyFrameRates, &s->frameRate, 8);
    NorvaneCMIOPropertyList_AddInputBinary(list, kCMIOStreamPropertyFrameRates, &s->frameRate, 8);
    NorvaneCMIOPropertyList_AddGlobFloat64(list, kCMIOStreamPropertyMinimumFrameRate, 1.0);
    NorvaneCMIOPropertyList_AddInputFloat64(list, kCMIOStreamPropertyMinimumFrameRate, 1.0);
    NorvaneCMIOPropertyList_AddGlobBinary(list, kCMIOStreamPropertyFrameRateRanges, ranges, 16);
    NorvaneCMIOPropertyList_AddInputBinary(list, kCMIOStreamPropertyFrameRateRanges, ranges, 16);
    NorvaneCMIOPropertyList_AddGlobFloat64(list, kCMIOStreamPropertyFrameRate, s->frameRate);
    NorvaneCMIOPropertyList_AddInputFloat64(list, kCMIOStreamPropertyFrameRate, s->frameRate);
    // Each scope gets a property object of its own, but both refer to the same stream, so a format
    // set through one scope is seen through the other.
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIOStreamPropertyFormat_Create(s, kCMIOObjectPropertyScopeGlobal));
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIOStreamPropertyFormat_Create(s, kCMIODevicePropertyScopeInput));
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIOStreamPropertyFormats_Create(s, kCMIOObjectPropertyScopeGlobal));
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIOStreamPropertyFormats_Create(s, kCMIODevicePropertyScopeInput));

    // 9. The clock.
    CFStringRef name = CFStringCreateWithCString(allocator, "Norvane");
    CMIOStreamClockCreate(allocator, name, s, CMTimeMake(100000, kNorvaneCMIOTimescale), 10, 0, &s->clock);
    CFRelease(name);
    if (!s->clock || !NorvaneCMIOPropertyList_AddGlobCFTypeRef(list, kCMIOStreamPropertyClock, s->clock)) {
        NorvaneCMIOStream_Delete(&s->object);
        return nullptr;
    }

    // 10. The two run-loop sources.
    CFRunLoopSourceContext frame = {0, s, NorvaneCMIOStream_GrabRunLoopProc};
    CFRunLoopSourceContext event = {0, s, NorvaneCMIOStream_EventRunLoopProc};
    s->frameSource = CFRunLoopSourceCreate(allocator, 0, &frame);
    s->eventSource = CFRunLoopSourceCreate(allocator, 0, &event);
    if (!s->frameSource || !s->eventSource) {
        NorvaneCMIOStream_Delete(&s->object);
        return nullptr;
    }
    CFRunLoopAddSource(runLoop, s->frameSource, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(runLoop, s->eventSource, kCFRunLoopDefaultMode);
    return s;
}

namespace {

// Frees a stream that never became an object.
void FreeStream(NorvaneCMIOStream* s, CFAllocatorRef allocator)
{
    // Gives back only the preferences and their parameters. The grabber, run loop and lock are
    // acquired after the object is initialised, so a stream that ends here does not hold them yet.
    IxPrefsQTRelease(s->prefs);
    ZetPrefsQT_DestroyParams(&s->params);
    s->~NorvaneCMIOStream();
    CFAllocatorDeallocate(allocator, s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

OSStatus NorvaneCMIOStream_Start(NorvaneCMIOStream* s)
{
    if (!s) return kCMIOHardwareBadStreamError;
    // Starting a running stream is a success without effect, whereas NorvaneCMIOStream_Stop
    // reports an error for a stream that is not running.
    if (s->running.load()) return 0;
    LOCK_Lock(s->lock);
    s->sequence = -1;
    if (!s->hasThread) {
        // The event is still set from the last stop or failed start; without the reset a new
        // thread would see a stop request at once.
        EVENT_Reset(&s->stopEvent);
        if (!THREAD_Create(&s->thread, NorvaneCMIOStream_CaptureThread, s)) {
            LOCK_Unlock(s->lock);
            return kCMIOHardwareUnspecifiedError;
        }
        s->hasThread = true;
    }
    // The lock is held from here until running is set. A format change takes the same lock, so it
    // cannot slip in between and leave the grabber on a format other than the selected one.
    const uint32_t format = NorvaneCMIOStream_GrabFormat(s);
    const zet_rect rect = s->grabRect;
    if (!IxGrabberStart(s->grabber, format, &rect)) {
        // The thread is already up and has to be ended again. The handle is copied and hasThread
        // cleared under the lock, but the join comes after the unlock: a capture thread waiting
        // for the lock could otherwise never finish.
        const ThreadId thread = s->thread;
        s->hasThread = false;
        EVENT_Set(&s->stopEvent);
        LOCK_Unlock(s->lock);
        THREAD_Join(thread);
        return kCMIOHardwareUnspecifiedError;
    }
    CFRunLoopTimerRef end = nullptr;
    NorvaneCMIOStream_SetModeLocked(s, kNorvaneCMIOModeStarted, &end);
    s->running = 1;
    LOCK_Unlock(s->lock);
    if (end) {
        CFRunLoopTimerInvalidate(end);
        CFRelease(end);
    }
    return 0;
}

OSStatus NorvaneCMIOStream_Stop(NorvaneCMIOStream* s)
{
    if (!s) return kCMIOHardwareBadStreamError;
    if (!s->running.load()) return kCMIOHardwareNotRunningError;
    s->running = 0;
    LOCK_Lock(s->lock);
    // Read and cleared in one locked step, so if two calls stop the stream together, only one of
    // them joins the thread. As in a failed start, the join itself waits until the lock is free.
    const bool joined = s->hasThread;
    const ThreadId thread = s->thread;
    s->hasThread = false;
    EVENT_Set(&s->stopEvent);
    LOCK_Unlock(s->lock);
    if (joined) THREAD_Join(thread);
    IxGrabberStop(s->grabber);

    Queue frames;
    QUEUE_Init(&frames);
    LOCK_Lock(s->lock);
    // Emptied after the join, so that anything the capture thread queued on its way out is caught
    // too. The frames move to a local queue and are released outside the lock, which keeps the
    // locked part short.
    QUEUE_Move(&frames, &s->frameQueue);
    CMBlockBufferRef pending = s->pendingFrame;
    s->pendingFrame = nullptr;
    s->sequence = -1;
    CFRunLoopTimerRef end = nullptr;
    NorvaneCMIOStream_SetModeLocked(s, kNorvaneCMIOModeStopped, &end);
    LOCK_Unlock(s->lock);
    NorvaneCMIOStream_ReleaseFrames(&frames);
    CFRelease(pending);
    if (end) {
        CFRunLoopTimerInvalidate(end);
        CFRelease(end);
    }
    return 0;
}

OSStatus NorvaneCMIOStream_StreamCopyBufferQueue(NorvaneCMIOStream* s, CMIODeviceStreamQueueAlteredProc proc,
                                                 void* refCon, CMSimpleQueueRef* queue)
{
    if (!s || !queue) return kCMIOHardwareIllegalOperationError;
    LOCK_Lock(s->lock);
    // The queue is made on the first request and handed out again later, so repeated calls return
    // the same queue and only replace the callback and its refCon. If it cannot be made, the
    // callback is cleared and the caller's queue pointer is left untouched.
    if (!s->bufferQueue) {
        const OSStatus status = CMSimpleQueueCreate(s->object.allocator, kNorvaneCMIOQueueCapacity, &s->bufferQueue);
        if (status != 0) {
            s->queueAltered = nullptr;
            s->queueAlteredRefCon = nullptr;
            LOCK_Unlock(s->lock);
            return status;
        }
    }
    s->queueAltered = proc;
    s->queueAlteredRefCon = refCon;
    *queue = static_cast<CMSimpleQueueRef>(const_cast<CmObject*>(CFRetain(s->bufferQueue)));
    LOCK_Unlock(s->lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Teardown and deletion

void NorvaneCMIOStream_Teardown(NorvaneCMIOObject* object)
{
    // The result is ignored on purpose: a stream that is not running has nothing to stop. Memory
    // and references stay until NorvaneCMIOStream_Delete.
    if (NorvaneCMIOStream* s = NorvaneCMIOStream_FromObject(object)) NorvaneCMIOStream_Stop(s);
}

void NorvaneCMIOStream_Delete(NorvaneCMIOObject* object)
{
    NorvaneCMIOStream* s = NorvaneCMIOStream_FromObject(object);
    if (!s) return;
    // Held separately because the stream's memory is returned to this allocator after the object,
    // and its own hold on the allocator, has been destroyed. It is released as the very last step.
    CFAllocatorRef allocator = CFRetain(object->allocator);
    // Comes first because it joins the capture thread, which was given the bare stream pointer and
    // must not outlive what is released below.
    NorvaneCMIOStream_Stop(s);
    // Nothing of the event loop may run for this stream any more: the
    // sources and the timer go before what they use.
    CFRunLoopSourceInvalidate(s->frameSource);
    CFRunLoopSourceInvalidate(s->eventSource);
    CFRunLoopTimerRef timer = nullptr;
    // The lock is null when its creation was what failed, as creation ends in this method too.
    if (s->lock) {
        LOCK_Lock(s->lock);
        timer = s->timer;
        s->timer = nullptr;
        LOCK_Unlock(s->lock);
    }
    if (timer) {
        CFRunLoopTimerInvalidate(timer);
        CFRelease(timer);
    }
    NorvaneCMIOStream_ReleaseEvents(s);
    IxGrabberRelease(s->grabber);
    CFRelease(s->noSignalFrame);
    // The queue stores bare pointers and does not release its elements when it goes, so buffers
    // left in it would leak. With a count above 1 a client may still be dequeuing, and the buffers
    // are left to it.
    if (s->bufferQueue && CFGetRetainCount(s->bufferQueue) == 1) {
        // No client holds the queue: the sample buffers in it are ours.
        while (const void* b = CMSimpleQueueDequeue(s->bufferQueue)) CFRelease(static_cast<CFTypeRef>(b));
    }
    CFRelease(s->bufferQueue);
    EVENT_Destroy(&s->stopEvent);
    LOCK_Delete(s->lock);
    CFRelease(s->frameSource);
    CFRelease(s->eventSource);
    CFRelease(s->runLoop);
    CFRelease(s->clock);
    CFRelease(s->formats);
    IxPrefsQTRelease(s->prefs);
    ZetPrefsQT_DestroyParams(&s->params);
    // The object part is destroyed while the stream around it is still constructed; only then may
    // the destructor run and the memory go back.
    NorvaneCMIOObject_Destroy(object);
    s->~NorvaneCMIOStream();
    CFAllocatorDeallocate(allocator, s);
    CFRelease(allocator);
}
