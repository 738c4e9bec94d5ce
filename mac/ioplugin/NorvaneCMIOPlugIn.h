// The video-source plug-in's entry and instance: the factory, the interface
// table in the platform's slot order, the event-loop thread, one device per
// grabber (at initialisation and on every arrival), and the routing of the
// platform's property, device and stream calls to the objects.
//
// The instance's lock (recursive) serialises the object list and every
// object's properties between the host's threads and the event-loop thread.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "mac/ioplugin/NorvaneCMIOObject.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"
#include "tobra/s_event.h"
#include "tobra/s_thread.h"

struct NorvaneCMIODevice;
struct NorvaneCMIOPlugIn;

// A grabber whose device could not be made (no signal under policy 0, say):
// tried again on every arrival and on a repeating timer until it has a
// device or goes away.
struct NorvaneCMIOPendingGrabber {
    IxGrabberRef grabber;  // one reference
    IxWatchRef removeWatch;
};

struct NorvaneCMIOPlugIn {
    CMIOHardwarePlugInInterface* interface;  // first: the instance is the plug-in reference
    NorvaneCMIOPropertyList* properties;
    NorvaneCMIOObjectList* objects;  // the devices
    CFAllocatorRef allocator;        // held
    std::atomic<int32_t> refCount;
    std::atomic<CMIOObjectID> objectID;  // 0 until initialised
    ThreadId thread;
    CFRunLoopRef runLoop;  // held
    IxWatchRef addWatch;
    std::recursive_mutex lock;
    std::vector<NorvaneCMIOPendingGrabber> pending;  // under the lock
    CFRunLoopTimerRef retryTimer;                    // under the lock, while grabbers wait
};

extern CMIOHardwarePlugInInterface NorvaneCMIOPlugInInterface;

// The bundle's exported entry points. The host calls Load after loading the
// library and Unload before unloading it: the utility library and the
// client framework start and stop there, never at load time.
#define NORVANE_CMIO_EXPORT extern "C" __attribute__((visibility("default")))
NORVANE_CMIO_EXPORT void* NorvaneCMIOPlugInFactory(CFAllocatorRef allocator, CFUUIDRef typeUUID);
NORVANE_CMIO_EXPORT void NorvaneCMIOPlugInLoad();
NORVANE_CMIO_EXPORT void NorvaneCMIOPlugInUnload();

NorvaneCMIOPlugIn* NorvaneCMIOPlugIn_Create(CFAllocatorRef allocator);
NorvaneCMIODevice* NorvaneCMIOPlugIn_FindDevice(NorvaneCMIOPlugIn* self, CMIOObjectID id);
NorvaneCMIOProperty* NorvaneCMIOPlugIn_FindProperty(NorvaneCMIOPlugIn* self, CMIOObjectID id,
                                                    const CMIOObjectPropertyAddress* address);
NorvaneCMIODevice* NorvaneCMIOPlugIn_CreateDevice(NorvaneCMIOPlugIn* self, IxGrabberRef grabber);
void NorvaneCMIOPlugIn_EventLoopThread(void* startRecord);
void NorvaneCMIOPlugIn_GrabberAdded(IxGrabberRef grabber, void* self);

// Tests: the interval of the retry timer (seconds; 0 restores 1).
void NorvaneCMIOPlugIn_SetRetryInterval(double seconds);
// Instances made and not yet ended (tests).
int32_t NorvaneCMIOPlugIn_LiveCount();
// The instance whose event loop runs on the calling thread, or NULL.
NorvaneCMIOPlugIn* NorvaneCMIOPlugIn_Current();
// Whether the device is one of the instance's (lock held).
bool NorvaneCMIOPlugIn_HoldsDevice(NorvaneCMIOPlugIn* self, NorvaneCMIODevice* device);
void NorvaneCMIOPlugIn_Lock(NorvaneCMIOPlugIn* self);
void NorvaneCMIOPlugIn_Unlock(NorvaneCMIOPlugIn* self);

// The slots.
HRESULT NorvaneCMIOPlugIn_QueryInterface(void* self, CFUUIDBytes uuid, void** interface);
ULONG NorvaneCMIOPlugIn_AddRef(void* self);
ULONG NorvaneCMIOPlugIn_Release(void* self);
OSStatus NorvaneCMIOPlugIn_Initialize(CMIOHardwarePlugInRef self);
OSStatus NorvaneCMIOPlugIn_InitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
OSStatus NorvaneCMIOPlugIn_Teardown(CMIOHardwarePlugInRef self);
void NorvaneCMIOPlugIn_ObjectShow(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
Boolean NorvaneCMIOPlugIn_ObjectHasProperty(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                            const CMIOObjectPropertyAddress* address);
OSStatus NorvaneCMIOPlugIn_ObjectIsPropertySettable(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                    const CMIOObjectPropertyAddress* address, Boolean* isSettable);
OSStatus NorvaneCMIOPlugIn_ObjectGetPropertyDataSize(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                     const CMIOObjectPropertyAddress* address,
                                                     uint32_t qualifierDataSize, const void* qualifierData,
                                                     uint32_t* dataSize);
OSStatus NorvaneCMIOPlugIn_ObjectGetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                 const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                                 const void* qualifierData, uint32_t dataSize, uint32_t* dataUsed,
                                                 void* data);
OSStatus NorvaneCMIOPlugIn_ObjectSetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                 const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                                 const void* qualifierData, uint32_t dataSize, const void* data);
OSStatus NorvaneCMIOPlugIn_DeviceSuspend(CMIOHardwarePlugInRef self, CMIODeviceID device);
OSStatus NorvaneCMIOPlugIn_DeviceResume(CMIOHardwarePlugInRef self, CMIODeviceID device);
OSStatus NorvaneCMIOPlugIn_DeviceStartStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
OSStatus NorvaneCMIOPlugIn_DeviceStopStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
OSStatus NorvaneCMIOPlugIn_DeviceProcessAVCCommand(CMIOHardwarePlugInRef self, CMIODeviceID device, void* command);
OSStatus NorvaneCMIOPlugIn_DeviceProcessRS422Command(CMIOHardwarePlugInRef self, CMIODeviceID device, void* command);
OSStatus NorvaneCMIOPlugIn_StreamCopyBufferQueue(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                                 CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                                 CMSimpleQueueRef* queue);
OSStatus NorvaneCMIOPlugIn_StreamDeckPlay(CMIOHardwarePlugInRef self, CMIOStreamID stream);
OSStatus NorvaneCMIOPlugIn_StreamDeckStop(CMIOHardwarePlugInRef self, CMIOStreamID stream);
OSStatus NorvaneCMIOPlugIn_StreamDeckJog(CMIOHardwarePlugInRef self, CMIOStreamID stream, int32_t speed);
OSStatus NorvaneCMIOPlugIn_StreamDeckCueTo(CMIOHardwarePlugInRef self, CMIOStreamID stream, Float64 frameNumber,
                                           Boolean playOnCue);
