// The plug-in's device object (class "adev"): one per grabber of the client
// framework. It names the grabber, answers the device properties, owns the
// grabber's one input stream, starts and stops it, and is torn down when the
// assistant reports the grabber gone.
#pragma once

#include <string>

#include "mac/ioplugin/NorvaneCMIOObject.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"

struct NorvaneCMIOStream;

struct NorvaneCMIODevice {
    NorvaneCMIOObject object;  // first
    NorvaneCMIOStream* stream;  // also in the owned-object list; NULL after teardown
    IxGrabberRef grabber;       // one reference
    IxWatchRef removeWatch;
    CFRunLoopRef runLoop;       // the plug-in's event-loop run loop, held
};

// The grabber property whose text names a linked audio device.
inline constexpr int32_t kNorvaneCMIOLinkedAudioProperty = 10011;

NorvaneCMIODevice* NorvaneCMIODevice_Create(CFAllocatorRef allocator, CMIOHardwarePlugInRef plugIn,
                                            CFRunLoopRef runLoop, IxGrabberRef grabber);
OSStatus NorvaneCMIODevice_StartStream(NorvaneCMIODevice* device, CMIOStreamID stream);
OSStatus NorvaneCMIODevice_StopStream(NorvaneCMIODevice* device, CMIOStreamID stream);
NorvaneCMIOStream* NorvaneCMIODevice_FindStream(NorvaneCMIODevice* device, CMIOObjectID id);
NorvaneCMIODevice* NorvaneCMIODevice_FromObject(NorvaneCMIOObject* object);
NorvaneCMIOObject* NorvaneCMIODevice_Object(NorvaneCMIODevice* device);
IxGrabberRef NorvaneCMIODevice_Grabber(NorvaneCMIODevice* device);
void NorvaneCMIODevice_GrabberGone(IxGrabberRef grabber, void* device);
void NorvaneCMIODevice_Teardown(NorvaneCMIOObject* object);
void NorvaneCMIODevice_Delete(NorvaneCMIOObject* object);

// The device name from serial number, product name, capability bits and
// grabber id; empty when none can be made.
std::string NorvaneCMIODevice_Name(const char* serial, const char* product, uint32_t caps, const char* id);

// Records of the computed properties.
NorvaneCMIOProperty* NorvaneCMIODevicePropertyIsRunning_Create(NorvaneCMIODevice* device,
                                                               CMIOObjectPropertySelector selector);
OSStatus NorvaneCMIODevicePropertyIsRunning_Get(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                                const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                                void* data);
OSStatus NorvaneCMIODevicePropertyStreams_Get(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                              const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                              void* data);
void NorvaneCMIODevicePropertyStreams_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length);
OSStatus NorvaneCMIODevicePropertyVideoDigitizer_Size(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                                      const void* qualifier, uint32_t* size);
OSStatus NorvaneCMIODevicePropertyVideoDigitizer_Get(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                                     const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                                     void* data);
