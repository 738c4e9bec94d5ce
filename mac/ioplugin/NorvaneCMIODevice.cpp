// The plug-in's device: its name from the grabber's identity and capability
// bits, its property table, start and stop of its stream, and its teardown
// when the grabber goes.
#include "mac/ioplugin/NorvaneCMIODevice.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "records/imbrex_caps.h"
#include "mac/ioplugin/NorvaneCMIOPlugIn.h"
#include "mac/ioplugin/NorvaneCMIOStream.h"

namespace {

// Wraps one grabber as a CoreMediaIO device object. Create fills the property table, takes its
// references, registers for the grabber's removal and makes the one stream; the computed
// properties look at that stream each time they are asked, so they follow its state without being
// updated. Starting and stopping look the stream up by ID and then announce the change of the
// running properties. When the grabber goes, the teardown removes only the stream, and the
// device's memory and references last until the delete hook runs.
CMIOObjectPropertyAddress Address(CMIOObjectPropertySelector selector, CMIOObjectPropertyScope scope)
{
    return {selector, scope, kCMIOObjectPropertyElementMaster};
}

// The cast relies on the base being at the start of the owner record, so this is only for hooks of
// properties that Computed allocated.
NorvaneCMIODevice* OwnerDevice(NorvaneCMIOProperty* property)
{
    return static_cast<NorvaneCMIODevice*>(reinterpret_cast<NorvaneCMIOPropertyOwner*>(property)->owner);
}

// Allocates the larger owner record instead of a plain property, so that the hooks can get back to
// the device. The device pointer is not a counted reference. The caller still has to set the size
// and get hooks; null means that the allocation failed.
NorvaneCMIOProperty* Computed(NorvaneCMIODevice* device, CMIOObjectPropertySelector selector,
                              CMIOObjectPropertyScope scope)
{
    const CMIOObjectPropertyAddress a = Address(selector, scope);
    auto* r = reinterpret_cast<NorvaneCMIOPropertyOwner*>(
        NorvaneCMIOProperty_Alloc(sizeof(NorvaneCMIOPropertyOwner), device->object.allocator, &a));
    if (r) r->owner = device;
    return r ? &r->base : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Name

std::string NorvaneCMIODevice_Name(const char* serial, const char* product, uint32_t caps, const char* id)
{
    // An empty result makes Create leave out both the name and the UID.
    if (!serial || !product) return std::string();
    auto join = [](const std::string& a, const std::string& b) { return a + " - " + b; };
    if (!(caps & ZET_CAPS_MULTI_INPUT)) return join(product, serial);
    std::vector<const char*> inputs;
    if (caps & ZET_CAPS_VGA) inputs.push_back("VGA");
    // Either DVI bit, or both, gives a single entry.
    if (caps & (ZET_CAPS_DVI | ZET_CAPS_DVI_DETECT)) inputs.push_back("DVI");
    if (caps & ZET_CAPS_SDI) inputs.push_back("SDI");
    if (caps & ZET_CAPS_SVIDEO) inputs.push_back("S-Video");
    // A multi-input grabber with none of the listed inputs is told apart by its ID instead of its
    // serial number.
    if (inputs.empty()) return id ? join(product, id) : std::string();
    std::string list;
    for (size_t i = 0; i < inputs.size(); i++) {
        if (i) list += '/';
        list += inputs[i];
    }
    // Product "P" and serial "S" with the multi-input, VGA and SDI bits give "P - S (VGA/SDI)";
    // without the multi-input bit the result is just "P - S".
    return join(product, serial) + " (" + list + ")";
}

// ---------------------------------------------------------------------------
// Computed properties

OSStatus NorvaneCMIODevicePropertyIsRunning_Get(NorvaneCMIOProperty* property, uint32_t, const void*,
                                                uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    if (dataSize < 4) return kCMIOHardwareBadPropertySizeError;
    NorvaneCMIODevice* device = OwnerDevice(property);
    // After the teardown there is no stream, and the device reads as not running.
    const uint32_t running = device->stream ? NorvaneCMIOStream_IsRunning(device->stream) : 0;
    if (data) std::memcpy(data, &running, 4);
    if (dataUsed) *dataUsed = 4;
    return 0;
}

// Both running selectors are made here and share one getter, so they give the same answer: the
// state of this device's own stream.
NorvaneCMIOProperty* NorvaneCMIODevicePropertyIsRunning_Create(NorvaneCMIODevice* device,
                                                               CMIOObjectPropertySelector selector)
{
    NorvaneCMIOProperty* p = Computed(device, selector, kCMIOObjectPropertyScopeGlobal);
    if (!p) return nullptr;
    p->size = NorvaneCMIOProperty_Size4;
    p->get = NorvaneCMIODevicePropertyIsRunning_Get;
    return p;
}

OSStatus NorvaneCMIODevicePropertyStreams_Get(NorvaneCMIOProperty* property, uint32_t, const void*,
                                              uint32_t dataSize, uint32_t* dataUsed, void* data)
{
    NorvaneCMIODevice* device = OwnerDevice(property);
    // The answer is a list of at most one stream ID: 4 bytes while the stream exists, none after
    // the teardown.
    const uint32_t need = device->stream ? 4 : 0;
    if (dataSize < need) return kCMIOHardwareBadPropertySizeError;
    if (!data) return 0;
    const CMIOObjectID id = device->stream ? device->stream->object.objectID : 0;
    if (need) std::memcpy(data, &id, 4);
    if (dataUsed) *dataUsed = need;
    return 0;
}

void NorvaneCMIODevicePropertyStreams_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length)
{
    NorvaneCMIODevice* device = OwnerDevice(property);
    if (device->stream) {
        // An object ID of 42 is printed as {0x0000002A}.
        snprintf(buffer, length, "{0x%08lX}", static_cast<unsigned long>(device->stream->object.objectID));
    } else {
        snprintf(buffer, length, "{}");
    }
}

OSStatus NorvaneCMIODevicePropertyVideoDigitizer_Size(NorvaneCMIOProperty*, uint32_t, const void*, uint32_t* size)
{
    *size = 20;
    return 0;
}

OSStatus NorvaneCMIODevicePropertyVideoDigitizer_Get(NorvaneCMIOProperty*, uint32_t, const void*, uint32_t dataSize,
                                                     uint32_t* dataUsed, void* data)
{
    if (dataSize < 20) return kCMIOHardwareBadPropertySizeError;
    if (data) {
        // Five 32-bit words make up the 20 bytes that the size hook reports; the two have to
        // change together.
        const uint32_t description[5] = {CMIO_FOURCC("vdig"), CMIO_FOURCC("hlcx"), CMIO_FOURCC("nrvn"), 0, 0};
        std::memset(data, 0, 20);
        std::memcpy(data, description, 20);
    }
    if (dataUsed) *dataUsed = 20;
    return 0;
}

// ---------------------------------------------------------------------------
// Life cycle

NorvaneCMIODevice* NorvaneCMIODevice_Create(CFAllocatorRef allocator, CMIOHardwarePlugInRef plugIn,
                                            CFRunLoopRef runLoop, IxGrabberRef grabber)
{
    if (!grabber || !runLoop) return nullptr;
    void* memory = CFAllocatorAllocate(allocator, sizeof(NorvaneCMIODevice));
    if (!memory) return nullptr;
    std::memset(memory, 0, sizeof(NorvaneCMIODevice));
    // The device is built inside memory from the CF allocator, so it has to end with an explicit
    // destructor call and CFAllocatorDeallocate; a plain delete would be wrong.
    auto* device = new (memory) NorvaneCMIODevice{};
    NorvaneCMIOObject* o = &device->object;
    // This has to come first, because the steps below use the property list and the allocator of
    // the initialised object.
    if (!NorvaneCMIOObject_Init(o, allocator, plugIn, kCMIOObjectSystemObject, kNorvaneCMIOClassDevice)) {
        CFAllocatorDeallocate(allocator, memory);
        return nullptr;
    }
    NorvaneCMIOPropertyList* list = o->properties;

    // The name.
    const std::string name = NorvaneCMIODevice_Name(IxGrabberGetSN(grabber), IxGrabberGetProductName(grabber),
                                                    IxGrabberGetCaps(grabber), IxGrabberGetId(grabber));
    // The UID is the same string as the name. A change to the name's format therefore changes the
    // identity under which applications may remember the device.
    if (!name.empty()) {
        CFStringRef s = CFStringCreateWithCString(allocator, name.c_str());
        NorvaneCMIOPropertyList_AddGlobCFTypeRef(list, kCMIOObjectPropertyName, s);
        NorvaneCMIOPropertyList_AddGlobCFTypeRef(list, kCMIODevicePropertyDeviceUID, s);
        CFRelease(s);
    }

    // The table, in order.
    const CMIOObjectPropertyAddress dfltIn = Address(kCMIODevicePropertyDeviceCanBeDefaultDevice,
                                                     kCMIODevicePropertyScopeInput);
    const CMIOObjectPropertyAddress dfltOut = Address(kCMIODevicePropertyDeviceCanBeDefaultDevice,
                                                      kCMIODevicePropertyScopeOutput);
    const CMIOObjectPropertyAddress tranIn = Address(kCMIODevicePropertyTransportType, kCMIODevicePropertyScopeInput);
    // Read once, so that the input and the global scope report the same transport.
    const uint32_t transport = IxGrabberGetTransportType(grabber);
    NorvaneCMIOPropertyList_AddUInt32(list, &dfltIn, 1);
    NorvaneCMIOPropertyList_AddUInt32(list, &dfltOut, 0);
    NorvaneCMIOPropertyList_AddUInt32(list, &tranIn, transport);
    NorvaneCMIOPropertyList_AddGlobUInt32(list, kCMIODevicePropertyTransportType, transport);
    NorvaneCMIOPropertyList_AddGlobUInt32(list, kCMIODevicePropertyDeviceIsAlive, 1);
    NorvaneCMIOPropertyList_AddGlobUInt32(list, kCMIODevicePropertySuspendedByUser, 0);
    NorvaneCMIOPropertyList_AddGlobBoolean(list, kCMIODevicePropertyCanProcessAVCCommand, false);
    if (const char* product = IxGrabberGetProductName(grabber)) {
        NorvaneCMIOPropertyList_AddGlobASCIIString(list, kCMIODevicePropertyModelUID, product);
    }
    // The computed properties can join the table before the stream exists, because their hooks
    // look at device->stream only when they are called.
    if (NorvaneCMIOProperty* p = Computed(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput)) {
        p->size = NorvaneCMIOProperty_Size4;
        p->get = NorvaneCMIODevicePropertyStreams_Get;
        p->describe = NorvaneCMIODevicePropertyStreams_Describe;
        NorvaneCMIOPropertyList_Add(list, p);
    }
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIOPropertyPidt_Create(o, kCMIODevicePropertyHogMode));
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIOPropertyPidt_Create(o, kCMIODevicePropertyDeviceMaster));
    NorvaneCMIOPropertyList_Add(list, NorvaneCMIODevicePropertyIsRunning_Create(device, kCMIODevicePropertyDeviceIsRunning));
    NorvaneCMIOPropertyList_Add(
        list, NorvaneCMIODevicePropertyIsRunning_Create(device, kCMIODevicePropertyDeviceIsRunningSomewhere));
    if (NorvaneCMIOProperty* p =
            Computed(device, kCMIODevicePropertyVideoDigitizerComponents, kCMIOObjectPropertyScopeGlobal)) {
        p->size = NorvaneCMIODevicePropertyVideoDigitizer_Size;
        p->get = NorvaneCMIODevicePropertyVideoDigitizer_Get;
        NorvaneCMIOPropertyList_Add(list, p);
    }

    // Hooks, references and the removal watch.
    o->deleteOp = NorvaneCMIODevice_Delete;
    o->teardownOp = NorvaneCMIODevice_Teardown;
    // The device holds its own references to the grabber and the run loop; Delete gives them back,
    // or the failure path below if no stream can be made.
    device->grabber = IxGrabberRetain(grabber);
    device->runLoop = static_cast<CFRunLoopRef>(const_cast<CmObject*>(CFRetain(runLoop)));
    // The watch carries the device as a bare pointer, which keeps nothing alive, so it has to be
    // released before the device's memory is.
    device->removeWatch =
        IxGrabberRegisterRemoveCallBackWithRunLoop(grabber, runLoop, NorvaneCMIODevice_GrabberGone, device);

    // The stream: without one there is no device.
    device->stream = NorvaneCMIOStream_Create(device, runLoop);
    // This path undoes the steps above by hand: first the watch, so that it no longer refers to
    // the device, then the two references, then the object and its memory.
    if (!device->stream) {
        IxWatchRemoveRelease(device->removeWatch);
        CFRelease(device->runLoop);
        IxGrabberRelease(device->grabber);
        // The extra reference keeps the allocator valid until it has taken the memory back, after
        // the object that named it is destroyed.
        CFRetain(allocator);
        NorvaneCMIOObject_Destroy(o);
        device->~NorvaneCMIODevice();
        CFAllocatorDeallocate(allocator, memory);
        CFRelease(allocator);
        return nullptr;
    }
    // The owned list is where FindStream looks up IDs and where Teardown removes the stream;
    // device->stream is a second, plain pointer to the same stream.
    NorvaneCMIOObjectList_Add(o->owned, &device->stream->object);

    // The linked audio device is left out unless the grabber names one. No
    // transport of this system answers property 10011, so no device has
    // "plud" until grabbers that name an audio device define it.
    zet_ioctl_property prop{};
    prop.id = kNorvaneCMIOLinkedAudioProperty;
    // The grabber has to answer the query and the value's first byte has to be non-zero; an empty
    // string counts as no audio device.
    if (IxGrabberGetProperty(grabber, &prop) && prop.value[0] != 0) {
        // Forces an end to the string even if the grabber filled the whole value.
        prop.value[sizeof prop.value - 1] = 0;
        NorvaneCMIOPropertyList_AddInputASCIIString(list, kCMIODevicePropertyLinkedCoreAudioDeviceUID,
                                                    reinterpret_cast<const char*>(prop.value));
    }
    return device;
}

OSStatus NorvaneCMIODevice_StartStream(NorvaneCMIODevice* device, CMIOStreamID streamID)
{
    if (!device) return kCMIOHardwareBadDeviceError;
    NorvaneCMIOStream* stream = NorvaneCMIODevice_FindStream(device, streamID);
    if (!stream) return kCMIOHardwareBadStreamError;
    // Starting a running stream is an error, not a silent success, and sends no notification.
    if (NorvaneCMIOStream_IsRunning(stream)) return kCMIOHardwareNotStoppedError;
    const OSStatus status = NorvaneCMIOStream_Start(stream);
    // The stream is asked for its state instead of going by the status, so listeners hear of a
    // change only if it really runs; the status goes back to the caller either way.
    if (NorvaneCMIOStream_IsRunning(stream)) {
        NorvaneCMIOObject_GlobPropertyChanged(&device->object, kCMIODevicePropertyDeviceIsRunning);
        NorvaneCMIOObject_GlobPropertyChanged(&device->object, kCMIODevicePropertyDeviceIsRunningSomewhere);
    }
    return status;
}

OSStatus NorvaneCMIODevice_StopStream(NorvaneCMIODevice* device, CMIOStreamID streamID)
{
    if (!device) return kCMIOHardwareBadDeviceError;
    NorvaneCMIOStream* stream = NorvaneCMIODevice_FindStream(device, streamID);
    if (!stream) return kCMIOHardwareBadStreamError;
    // The mirror of the start: a stream that is already stopped gives an error.
    if (!NorvaneCMIOStream_IsRunning(stream)) return kCMIOHardwareNotRunningError;
    const OSStatus status = NorvaneCMIOStream_Stop(stream);
    // Listeners are told only once the stream has really stopped, since they will read the running
    // properties again and get its current state.
    if (!NorvaneCMIOStream_IsRunning(stream)) {
        NorvaneCMIOObject_GlobPropertyChanged(&device->object, kCMIODevicePropertyDeviceIsRunning);
        NorvaneCMIOObject_GlobPropertyChanged(&device->object, kCMIODevicePropertyDeviceIsRunningSomewhere);
    }
    return status;
}

NorvaneCMIOStream* NorvaneCMIODevice_FindStream(NorvaneCMIODevice* device, CMIOObjectID id)
{
    if (!device) return nullptr;
    // Only streams in this device's owned list can be found, so after the teardown the old stream
    // ID no longer leads anywhere. Callers treat null as a bad stream.
    return NorvaneCMIOStream_FromObject(NorvaneCMIOObjectList_Get(device->object.owned, id));
}

NorvaneCMIODevice* NorvaneCMIODevice_FromObject(NorvaneCMIOObject* object)
{
    // The class ID is checked before the cast, which relies on the object being at the start of
    // the device. Null and objects of other classes give null.
    return object && object->classID == kNorvaneCMIOClassDevice ? reinterpret_cast<NorvaneCMIODevice*>(object)
                                                                 : nullptr;
}

NorvaneCMIOObject* NorvaneCMIODevice_Object(NorvaneCMIODevice* device)
{
    return device ? &device->object : nullptr;
}

IxGrabberRef NorvaneCMIODevice_Grabber(NorvaneCMIODevice* device)
{
    // The reference is lent, not retained; a caller that keeps it beyond the device's life has to
    // retain it.
    return device ? device->grabber : nullptr;
}

void NorvaneCMIODevice_GrabberGone(IxGrabberRef, void* context)
{
    // The callback may have been on its way while the device was deleted:
    // the plug-in of this event loop confirms it still holds the device
    // before it is touched.
    NorvaneCMIOPlugIn* plugIn = NorvaneCMIOPlugIn_Current();
    if (!plugIn) return;
    // The check and the teardown share one hold of the lock, so code that takes the same lock
    // cannot remove the device between them.
    NorvaneCMIOPlugIn_Lock(plugIn);
    if (NorvaneCMIOPlugIn_HoldsDevice(plugIn, static_cast<NorvaneCMIODevice*>(context)))
        NorvaneCMIOObject_Teardown(&static_cast<NorvaneCMIODevice*>(context)->object);
    NorvaneCMIOPlugIn_Unlock(plugIn);
}

void NorvaneCMIODevice_Teardown(NorvaneCMIOObject* object)
{
    NorvaneCMIODevice* device = NorvaneCMIODevice_FromObject(object);
    // A repeated teardown finds no stream and does nothing.
    if (!device || !device->stream) return;
    const CMIOObjectID id = device->stream->object.objectID;
    // The ID is saved and the pointer cleared before the removal, so a property read while the
    // stream is being deleted finds no stream instead of a dying one.
    device->stream = nullptr;
    NorvaneCMIOObjectList_RemoveID(object->owned, id);  // deletes the stream
}

void NorvaneCMIODevice_Delete(NorvaneCMIOObject* object)
{
    NorvaneCMIODevice* device = NorvaneCMIODevice_FromObject(object);
    if (!device) return;
    // Taken before the object is destroyed, because the allocator is still needed for the last
    // step, when the object's own field can no longer be used.
    CFAllocatorRef allocator = CFRetain(object->allocator);
    NorvaneCMIOObject_Destroy(object);
    device->stream = nullptr;
    // The watch goes before the grabber reference and before the memory that its context points
    // to.
    IxWatchRemoveRelease(device->removeWatch);
    IxGrabberRelease(device->grabber);
    CFRelease(device->runLoop);
    device->~NorvaneCMIODevice();
    CFAllocatorDeallocate(allocator, device);
    CFRelease(allocator);
}
