// The plug-in's stream object (class "astr"): a device's one input stream.
// What it offers (capture size, formats, rates, clock, buffer queue, start,
// stop, format selection) is in NorvaneCMIOStream.cpp; its moving half (the
// capture thread, frame timing, hand-off to the event loop, sample buffers
// over the frame memory without a copy, delivery modes and no-signal
// pictures) in NorvaneCMIOStreamCapture.cpp.
//
// Locking: the stream lock guards the queues, the pending frame with its
// arrival and the time base, the sequence counter, the stored video mode,
// the selected position against the capture thread, the thread field, the
// delivery mode and the no-signal timer. The running flag is read without it.
#pragma once

#include <atomic>

#include "common/shared/zetcom_format.h"
#include "mac/ioplugin/NorvaneCMIOObject.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"
#include "tobra/s_event.h"
#include "tobra/s_lock.h"
#include "tobra/s_queue.h"
#include "tobra/s_thread.h"

struct NorvaneCMIODevice;

// Delivery modes.
enum : int32_t {
    kNorvaneCMIOModeStopped = 0,
    kNorvaneCMIOModeStarted = 1,
    kNorvaneCMIOModeDelivering = 2,
    kNorvaneCMIOModeNoSignal = 3,
};

struct NorvaneCMIOImageFormat {
    const char* name;
    int32_t index;
    FourCharCode pixelFormat;  // of the platform
    uint32_t grabFormat;       // of the client library
    int32_t bitsPerPixel;
};
inline constexpr int kNorvaneCMIOImageFormatCount = 3;
extern const NorvaneCMIOImageFormat kNorvaneCMIOImageFormatList[kNorvaneCMIOImageFormatCount];

inline constexpr uint8_t kNorvaneCMIOColorBlue[3] = {0, 0, 255};
inline constexpr int32_t kNorvaneCMIOQueueCapacity = 100;
inline constexpr int32_t kNorvaneCMIOTimescale = 10000;

struct NorvaneCMIOStream {
    NorvaneCMIOObject object;  // first
    IxGrabberRef grabber;      // one reference
    Lock* lock;
    Queue eventQueue;
    Queue frameQueue;
    int32_t selected;      // position in the format array
    int32_t defaultIndex;  // table index of the preferred format
    ioctl_videomode mode;
    zet_rect grabRect;
    IxPrefsQTRef prefs;  // owned
    ZetPrefsQTParams params;
    int32_t deliveryMode;
    CFMutableArrayRef formats;
    CFTypeRef clock;
    CMSimpleQueueRef bufferQueue;
    CFRunLoopRef runLoop;  // held
    CFRunLoopTimerRef timer;
    CFRunLoopSourceRef frameSource;
    CFRunLoopSourceRef eventSource;
    CMIODeviceStreamQueueAlteredProc queueAltered;
    void* queueAlteredRefCon;
    int64_t sequence;
    uint8_t background[3];
    CMBlockBufferRef noSignalFrame;
    CMBlockBufferRef pendingFrame;
    double timeBase;
    double pendingArrival;
    ThreadId thread;
    bool hasThread;
    Event stopEvent;
    std::atomic<uint8_t> running;
    int32_t formatWidth;
    int32_t formatHeight;
    double frameRate;  // the announced rate (at least 1.0)
};

// ---- The stream ----

NorvaneCMIOStream* NorvaneCMIOStream_Create(NorvaneCMIODevice* device, CFRunLoopRef runLoop);
OSStatus NorvaneCMIOStream_Start(NorvaneCMIOStream* stream);
OSStatus NorvaneCMIOStream_Stop(NorvaneCMIOStream* stream);
uint8_t NorvaneCMIOStream_IsRunning(NorvaneCMIOStream* stream);
OSStatus NorvaneCMIOStream_StreamCopyBufferQueue(NorvaneCMIOStream* stream, CMIODeviceStreamQueueAlteredProc proc,
                                                 void* refCon, CMSimpleQueueRef* queue);
void NorvaneCMIOStream_Teardown(NorvaneCMIOObject* object);
void NorvaneCMIOStream_Delete(NorvaneCMIOObject* object);
NorvaneCMIOStream* NorvaneCMIOStream_FromObject(NorvaneCMIOObject* object);
NorvaneCMIOObject* NorvaneCMIOStream_Object(NorvaneCMIOStream* stream);
bool NorvaneCMIOStream_SetIntValue(CFMutableDictionaryRef dictionary, const char* key, int32_t value);
// The format-table entry at a position of the format array.
const NorvaneCMIOImageFormat* NorvaneCMIOStream_FormatAt(const NorvaneCMIOStream* stream, int32_t position);
// The grab format word of the selected entry with the scale and rotation bits.
uint32_t NorvaneCMIOStream_GrabFormat(const NorvaneCMIOStream* stream);

NorvaneCMIOProperty* NorvaneCMIOStreamPropertyFormat_Create(NorvaneCMIOStream* stream, CMIOObjectPropertyScope scope);
NorvaneCMIOProperty* NorvaneCMIOStreamPropertyFormats_Create(NorvaneCMIOStream* stream,
                                                             CMIOObjectPropertyScope scope);
OSStatus NorvaneCMIOStreamPropertyFormat_Get(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                             const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                             void* data);
OSStatus NorvaneCMIOStreamPropertyFormat_Set(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                             const void* qualifier, uint32_t dataSize, const void* data);
void NorvaneCMIOStreamPropertyFormat_Describe(NorvaneCMIOProperty* property, char* buffer, size_t length);
OSStatus NorvaneCMIOStreamPropertyFormats_Get(NorvaneCMIOProperty* property, uint32_t qualifierSize,
                                              const void* qualifier, uint32_t dataSize, uint32_t* dataUsed,
                                              void* data);

// ---- Capture and delivery ----

void NorvaneCMIOStream_CaptureThread(void* stream);
bool NorvaneCMIOStream_GetTimings(NorvaneCMIOStream* stream, CMSampleTimingInfo* timing, int64_t* sequence,
                                  double now);
OSStatus NorvaneCMIOStream_QueueBlockBuffer(NorvaneCMIOStream* stream, CMBlockBufferRef buffer,
                                            const CMSampleTimingInfo* timing, int64_t sequence);
void NorvaneCMIOStream_GrabRunLoopProc(void* stream);
void NorvaneCMIOStream_EventRunLoopProc(void* stream);
typedef void (*NorvaneCMIOEventHandler)(NorvaneCMIOStream* stream, void* parameter);
void NorvaneCMIOStream_QueueRunLoopEvent(NorvaneCMIOStream* stream, NorvaneCMIOEventHandler handler,
                                         NorvaneCMIOEventHandler release, void* parameter);
void NorvaneCMIO_VideoModeChangeEvent(NorvaneCMIOStream* stream, void* parameter);
void NorvaneCMIO_GrabErrorEvent(NorvaneCMIOStream* stream, void* parameter);
void NorvaneCMIO_EmptyFrameEvent(NorvaneCMIOStream* stream, void* parameter);
void NorvaneCMIO_EventParamDeallocate(NorvaneCMIOStream* stream, void* parameter);
void NorvaneCMIOStream_GrabVideoMode(NorvaneCMIOStream* stream, const ioctl_videomode* mode);
void NorvaneCMIOStream_SetMode(NorvaneCMIOStream* stream, int32_t mode);
void NorvaneCMIOStream_ErrorTimeout(CFRunLoopTimerRef timer, void* stream);
void NorvaneCMIOStream_EmptyFrameTimerProc(CFRunLoopTimerRef timer, void* stream);
void NorvaneCMIOStream_EmitEmptyFrame(NorvaneCMIOStream* stream);
int32_t NorvaneCMIOStream_GetMode(NorvaneCMIOStream* stream);

// Pieces of the capture thread's arithmetic.
// The due time (milliseconds) of frame n when pacing at fps from `start`.
int64_t NorvaneCMIOStream_DueTime(int64_t start, int64_t n, double fps);
// Whether `now` differs from `last` in size or by 500 mHz or more.
bool NorvaneCMIOStream_IsModeChange(const ioctl_videomode& last, const ioctl_videomode& now);
// One no-signal poll: true when it brings an empty frame (from the 7th on).
bool NorvaneCMIOStream_NoSignalPoll(int32_t* count);
// The interval of the repeating no-signal timer for a rate in hundredths.
double NorvaneCMIOStream_EmptyFrameInterval(int32_t defaultFrameRate);

// Tests: the pause of the capture thread between polls without a frame
// (milliseconds; 0 restores 200) and the delay before no-signal frames begin
// after a loss of signal (seconds; 0 restores 5).
void NorvaneCMIO_SetPollWait(int milliseconds);
void NorvaneCMIO_SetErrorTimeout(double seconds);

// ---- Inside the stream ----

// Sets the delivery mode (stream lock held). A timer that must end is handed
// out in *end, to be invalidated and released after unlocking (its callback
// takes the lock).
void NorvaneCMIOStream_SetModeLocked(NorvaneCMIOStream* stream, int32_t mode, CFRunLoopTimerRef* end);
// Releases every frame record of the queue (block buffer and record).
void NorvaneCMIOStream_ReleaseFrames(Queue* frames);
// Takes every queued event and runs its release procedure.
void NorvaneCMIOStream_ReleaseEvents(NorvaneCMIOStream* stream);
