// NorvaneImbrex: the client framework through which the video-source plug-in
// reaches grabbers. It is the client side of the assistant's message
// protocol: enumeration, arrival and removal watches, identity getters,
// properties, video-mode detection, streaming, frames (received as
// out-of-line memory that the caller's last release gives back) and the
// QuickTime-source preferences with the decoded no-signal picture.
//
// Connection. The framework looks the assistant up (which starts it on
// demand) and connects on first use. One notice thread receives the
// assistant's notices (grabber added, grabber removed) and hands every
// callback to the run loop its watch names, in the order they arrived. When
// the assistant goes away, every grabber with a removal watch is reported
// gone first; then the framework connects again (starting the assistant
// anew) and reports every local grabber the new assistant serves as added.
//
// Start. IxFramework_Start (counted) starts the notice thread; nothing runs
// at load time. Every Ix call may be made from any thread.
//
// Transport types (our codes, by grabber kind): USB 'usb ', PCI 'pci ',
// network 'ntwk', built-in 'bltn', file replay 'virt', other 0.
#pragma once

#include <cstdint>

#include "records/zet_ioctl.h"
#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "platform/cmio/cmio.h"
#include "platform/imageio/imageio.h"

struct NorvaneIxGrabber;
struct NorvaneIxFrame;
struct NorvaneIxWatch;
struct NorvaneIxPrefsQT;
typedef NorvaneIxGrabber* IxGrabberRef;
typedef NorvaneIxFrame* IxFrameRef;
typedef NorvaneIxWatch* IxWatchRef;
typedef NorvaneIxPrefsQT* IxPrefsQTRef;

// An owned list of grabbers (one reference each); IxGrabberListRelease gives
// them back and frees the list.
struct IxGrabberList {
    uint32_t count;
    IxGrabberRef* grabbers;
};

typedef void (*IxGrabberCallBack)(IxGrabberRef grabber, void* context);

// Counted start and stop of the framework (the notice thread).
bool IxFramework_Start();
void IxFramework_Stop();
// Tests: the pause between attempts to reconnect to the assistant
// (milliseconds; 0 restores the default).
void IxFramework_SetReconnectDelay(int milliseconds);

// Enumeration: all local grabbers; the network grabbers of the QuickTime-source
// list. NULL when the assistant cannot be reached or memory runs out.
IxGrabberList* IxGrabberCreateAll(CFAllocatorRef allocator);
IxGrabberList* IxGrabberCreateAllNetworkForQuickTime(CFAllocatorRef allocator);
void IxGrabberListRelease(IxGrabberList* list);

// Watches. The add callback runs on the registering thread's run loop for
// every grabber that arrives (the grabber is the framework's for the call:
// retain it to keep it); the remove callback runs on `loop` once, when the
// grabber is gone. No callback runs after the watch was invalidated; the
// release frees the watch. NULL when the watch cannot be made.
IxWatchRef IxGrabberRegisterAddCallBack(CFAllocatorRef allocator, IxGrabberCallBack callback, void* context);
IxWatchRef IxGrabberRegisterRemoveCallBackWithRunLoop(IxGrabberRef grabber, CFRunLoopRef loop,
                                                      IxGrabberCallBack callback, void* context);
void IxWatchAddInvalidate(IxWatchRef watch);
void IxWatchRemoveInvalidate(IxWatchRef watch);
void IxWatchAddRelease(IxWatchRef watch);
void IxWatchRemoveRelease(IxWatchRef watch);

// Identity: strings owned by the grabber (valid while it lives), or NULL.
const char* IxGrabberGetId(IxGrabberRef grabber);
const char* IxGrabberGetSN(IxGrabberRef grabber);
const char* IxGrabberGetProductName(IxGrabberRef grabber);
uint32_t IxGrabberGetCaps(IxGrabberRef grabber);
uint32_t IxGrabberGetTransportType(IxGrabberRef grabber);
// The grabber's identity hash (equal for two handles of one grabber).
int32_t IxGrabberGetHash(IxGrabberRef grabber);
// The property of property->id into property->value; true when answered.
bool IxGrabberGetProperty(IxGrabberRef grabber, zet_ioctl_property* property);

IxGrabberRef IxGrabberRetain(IxGrabberRef grabber);
void IxGrabberRelease(IxGrabberRef grabber);

// Preferences: an owned object (IxPrefsQTRelease), or NULL.
IxPrefsQTRef IxGrabberCopyQTPrefs();
void IxPrefsQTRelease(IxPrefsQTRef prefs);
const ZetPrefsQTParams* IxPrefsQTGetParams(IxPrefsQTRef prefs);
// The no-signal picture decoded into premultiplied ARGB, or NULL.
const ImageIOBitmap* IxPrefsQTGetQTNoSignalImage(IxPrefsQTRef prefs);

// Capture. Detection: true with width, height and millihertz (zero size: no
// signal). Start: true when started.
bool IxGrabberDetectVideoMode(IxGrabberRef grabber, ioctl_videomode* mode);
void IxGrabberSetMaxFps(IxGrabberRef grabber, double fps);
bool IxGrabberStart(IxGrabberRef grabber, uint32_t format, const zet_rect* rect);
void IxGrabberStop(IxGrabberRef grabber);
// A frame (owned), or NULL when the grab failed or delivered no picture.
IxFrameRef IxGrabberGrabFrame(IxGrabberRef grabber, uint32_t format, const zet_rect* rect);

// Frames: the bytes stay valid while the frame lives; the last release
// gives the out-of-line memory back.
IxFrameRef IxFrameRetain(IxFrameRef frame);
void IxFrameRelease(IxFrameRef frame);
const void* IxFrameGetData(IxFrameRef frame);
uint32_t IxFrameGetLength(IxFrameRef frame);
ioctl_videomode IxFrameGetVideoMode(IxFrameRef frame);
int32_t IxFrameGetCounter(IxFrameRef frame);
// Frames alive in this process (tests: every frame was given back).
int32_t IxFrame_LiveCount();
