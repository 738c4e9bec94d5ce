// The moving half of the stream: the capture thread that paces and grabs,
// frames wrapped into block and sample buffers without a copy, one-late
// timing with sequence numbers, the hand-off to the event loop, the delivery
// modes with their timers, and the cached no-signal frame.
#include "mac/ioplugin/NorvaneCMIOStream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "common/shared/zetcom_convert.h"
#include "mac/common/Picture/ZetNoSignalPicture.h"
#include "tobra/s_time.h"

namespace {

// Milliseconds between polls that bring no frame, and below it the seconds from entering no-signal
// mode to the first timer-driven picture. Both are defaults for the two setters.
constexpr int kDefaultPollWaitMs = 200;
constexpr double kDefaultErrorTimeout = 5.0;
// Hundredths of a frame per second: 2997 stands for 29.97.
constexpr int32_t kDefaultFrameRateHundredths = 2997;
// Atomic because the capture thread and the timer code read these without the stream lock, each
// time they are needed, so a new value counts from the next poll or the next timer.
std::atomic<int> gPollWaitMs{kDefaultPollWaitMs};
std::atomic<double> gErrorTimeout{kDefaultErrorTimeout};

// A frame on its way from the capture thread to the event loop.
struct FrameRecord {
    // Has to stay at offset 0: the drains cast the QEntry pointer straight back to the record.
    QEntry link;  // first
    CFAllocatorRef allocator;  // held
    // One reference, taken over from the stream's pending slot; whoever drains the queue releases
    // it before FreeRecord.
    CMBlockBufferRef buffer;
    CMSampleTimingInfo timing;
    int64_t sequence;
};

// One handler call to be made on the event loop. The record owns its parameter through the release
// procedure, which may be null when there is nothing to free.
struct EventRecord {
    QEntry link;  // first
    void* parameter;
    NorvaneCMIOEventHandler handler;
    NorvaneCMIOEventHandler release;
};

// The memory of a grabbed frame: the framework's frame, kept with its
// grabber until the block buffer goes.
struct FrameBlockSource {
    // Its refCon points back at this struct, which is how the free callback finds the frame and
    // the grabber.
    CMBlockBufferCustomBlockSource header;  // first
    CFAllocatorRef allocator;  // held
    IxFrameRef frame;
    IxGrabberRef grabber;
};

// The memory of a no-signal picture: here the pixels are our own allocation, so the free callback
// deallocates them instead of releasing a frame.
struct EmptyBlockSource {
    CMBlockBufferCustomBlockSource header;  // first
    CFAllocatorRef allocator;  // held
    void* pixels;
    size_t length;
};

// Runs when the last reference to the block buffer goes, which may be long after the grab. The
// allocator is copied out first because the struct holding it is freed with it, and its own
// reference can go only after that.
void NorvaneCMIOFrame_FreeBlock(void* refCon, void*, size_t)
{
    auto* source = static_cast<FrameBlockSource*>(refCon);
    CFAllocatorRef allocator = source->allocator;
    IxFrameRelease(source->frame);
    IxGrabberRelease(source->grabber);
    CFAllocatorDeallocate(allocator, source);
    CFRelease(allocator);
}

void NorvaneCMIOEmptyFrame_FreeBlock(void* refCon, void*, size_t)
{
    auto* source = static_cast<EmptyBlockSource*>(refCon);
    CFAllocatorRef allocator = source->allocator;
    CFAllocatorDeallocate(allocator, source->pixels);
    CFAllocatorDeallocate(allocator, source);
    CFRelease(allocator);
}

// Frees the record alone. Its block buffer is not touched, so callers release or hand on that
// reference themselves.
void FreeRecord(FrameRecord* r)
{
    CFAllocatorRef allocator = r->allocator;
    CFAllocatorDeallocate(allocator, r);
    CFRelease(allocator);
}

// Call with the stream lock held, since the thread field may change under it. A capture thread
// that is no longer the one named there has been retired and must leave its loop.
bool IsSelf(NorvaneCMIOStream* s)
{
    return s->hasThread && THREAD_IsSelf(s->thread);
}

// A block buffer over the frame's memory, or NULL (the frame untouched).
CMBlockBufferRef WrapFrame(NorvaneCMIOStream* s, IxFrameRef frame)
{
    // The buffer takes its own references to the frame and the grabber, so the caller still
    // releases the frame it grabbed, and the pixels stay valid until the buffer is freed.
    CFAllocatorRef allocator = s->object.allocator;
    auto* source = static_cast<FrameBlockSource*>(CFAllocatorAllocate(allocator, sizeof(FrameBlockSource)));
    if (!source) return nullptr;
    source->header = {0, nullptr, NorvaneCMIOFrame_FreeBlock, source};
    source->allocator = CFRetain(allocator);
    source->frame = IxFrameRetain(frame);
    source->grabber = IxGrabberRetain(s->grabber);
    const size_t length = IxFrameGetLength(frame);
    CMBlockBufferRef buffer = nullptr;
    if (CMBlockBufferCreateWithMemoryBlock(allocator, const_cast<void*>(IxFrameGetData(frame)), length, nullptr,
                                           &source->header, 0, length, 0, &buffer) != 0) {
        // No buffer exists to call the free procedure, so it is called by hand to drop the
        // references just taken.
        NorvaneCMIOFrame_FreeBlock(source, nullptr, 0);
        return nullptr;
    }
    return buffer;
}

// Passes on a mode only when it differs from the last one reported. Coming from an empty size also
// restarts the pacing: polls without a signal do not advance n, so with the old start every due
// time would lie in the past and frames would be grabbed unpaced until n caught up.
void ReportMode(NorvaneCMIOStream* s, ioctl_videomode* last, const ioctl_videomode& now, int64_t* start, int64_t* n)
{
    if (!NorvaneCMIOStream_IsModeChange(*last, now)) return;
    if (last->width == 0 || last->height == 0) {
        *start = TIME_Now();
        *n = 0;
    }
    *last = now;
    NorvaneCMIOStream_GrabVideoMode(s, &now);
}

// Invalidating takes the timer off the run loop; the release then gives up the reference the
// stream held from creating it. Null means there was no timer to end.
void EndTimer(CFRunLoopTimerRef timer)
{
    if (!timer) return;
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic of the capture thread

int64_t NorvaneCMIOStream_DueTime(int64_t start, int64_t n, double fps)
{
    // Computed from the start each time rather than by adding intervals, so rounding does not
    // build up. With start 1000 and 30 fps, frame 3 is due at 1000 + 3000 / 30 = 1100. The rate
    // must not be 0.
    return start + static_cast<int64_t>(double(n) * 1000.0 / fps);
}

// Rates are in mHz: 59940 against 60000 differs by 60 and is no change, 50000 against 60000 is. As
// the caller keeps the last reported mode, slow drift is measured from there and is reported once
// it adds up to 500. Widening to 64 bits keeps the subtraction from overflowing.
bool NorvaneCMIOStream_IsModeChange(const ioctl_videomode& last, const ioctl_videomode& now)
{
    return last.width != now.width || last.height != now.height ||
           std::llabs(int64_t{last.vfreq} - int64_t{now.vfreq}) >= 500;
}

// The count goes from 0 to 6 over six polls that return false and then stays at 6, so each later
// poll returns true until a grabbed frame resets it. At 200 ms a poll the first empty frame comes
// after about 1.2 seconds.
bool NorvaneCMIOStream_NoSignalPoll(int32_t* count)
{
    if (*count <= 5) {
        ++*count;
        return false;
    }
    return true;
}

// Seconds per frame: 2500 gives 100 / 2500 = 0.04, and 0 falls back to 2997, about 0.0334.
double NorvaneCMIOStream_EmptyFrameInterval(int32_t defaultFrameRate)
{
    // A rate of 0 or less has no interval of its own: the default rate's.
    return 100.0 / (defaultFrameRate > 0 ? defaultFrameRate : kDefaultFrameRateHundredths);
}

void NorvaneCMIO_SetPollWait(int milliseconds)
{
    gPollWaitMs = milliseconds > 0 ? milliseconds : kDefaultPollWaitMs;
}

void NorvaneCMIO_SetErrorTimeout(double seconds)
{
    gErrorTimeout = seconds > 0 ? seconds : kDefaultErrorTimeout;
}

// ---------------------------------------------------------------------------
// The capture thread

void NorvaneCMIOStream_CaptureThread(void* arg)
{
    // Entry point of the thread; runs until the stream's thread field no longer names it.
    auto* s = static_cast<NorvaneCMIOStream*>(arg);
    int64_t start = TIME_Now();
    LOCK_Lock(s->lock);
    // Paced at the rate the stream announces (at least one frame a second).
    const double fps = s->frameRate;
    // Rate, format and rectangle are read once, so a later change reaches only a thread started
    // after it.
    const uint32_t format = NorvaneCMIOStream_GrabFormat(s);
    const zet_rect rect = s->grabRect;
    LOCK_Unlock(s->lock);
    IxGrabberSetMaxFps(s->grabber, fps);  // a message to the assistant: not under the lock
    int64_t n = 0;
    int32_t noSignal = 0;
    ioctl_videomode last{};
    for (;;) {
        LOCK_Lock(s->lock);
        // Both exits from the loop leave with the lock held; the single unlock after the loop
        // pairs with them.
        if (!IsSelf(s)) break;
        if (fps > 0) {
            const int64_t due = NorvaneCMIOStream_DueTime(start, n, fps);
            const int64_t now = TIME_Now();
            if (due > now) {
                LOCK_Unlock(s->lock);
                // Waiting on the stop event instead of sleeping lets a signal cut the pause short.
                // The lock is dropped meanwhile, so the thread field has to be checked again
                // afterwards.
                EVENT_TimeWait(&s->stopEvent, due - now);
                LOCK_Lock(s->lock);
                if (!IsSelf(s)) break;
            }
        }
        LOCK_Unlock(s->lock);

        // Grabbing happens without the lock, so the event loop can go on delivering in the
        // meantime.
        if (IxFrameRef frame = IxGrabberGrabFrame(s->grabber, format, &rect)) {
            ReportMode(s, &last, IxFrameGetVideoMode(frame), &start, &n);
            // While the stream is not running, frames are still grabbed, counted and checked for a
            // mode change, but nothing is queued.
            if (s->running.load()) {
                CMBlockBufferRef buffer = WrapFrame(s, frame);
                CFAllocatorRef allocator = s->object.allocator;
                auto* record =
                    buffer ? static_cast<FrameRecord*>(CFAllocatorAllocate(allocator, sizeof(FrameRecord))) : nullptr;
                // If wrapping or the record allocation fails, this frame is dropped and the
                // pending one stays; its duration then stretches to the next frame that gets
                // through.
                if (buffer && !record) {
                    CFRelease(buffer);
                } else if (record) {
                    std::memset(record, 0, sizeof *record);
                    QUEUE_InitEntry(&record->link);
                    record->allocator = CFRetain(allocator);
                    const double now = CFAbsoluteTimeGetCurrent();
                    CMBlockBufferRef older = nullptr;
                    bool queued = false;
                    LOCK_Lock(s->lock);
                    // Delivery runs one frame late, because a frame's duration is known only when
                    // the next one arrives. The record therefore carries the frame that was
                    // pending, and the new one takes its place. For arrivals at 10.00 and 10.04,
                    // the second sends out the first with a duration of 0.04.
                    if (NorvaneCMIOStream_GetTimings(s, &record->timing, &record->sequence, now)) {
                        record->buffer = s->pendingFrame;
                        s->pendingFrame = buffer;
                        s->pendingArrival = now;
                        QUEUE_InsertTail(&s->frameQueue, &record->link);
                        queued = true;
                    } else {
                        // No pending frame could be timed, as with the first frame or when the
                        // wall clock has stepped back. Time starts again here, so the new frame
                        // will be stamped 0.
                        older = s->pendingFrame;
                        s->pendingFrame = buffer;
                        s->pendingArrival = now;
                        s->timeBase = now;
                    }
                    LOCK_Unlock(s->lock);
                    if (queued) {
                        // Signalling only marks the source as ready; a sleeping run loop also
                        // needs the wake-up to notice it.
                        CFRunLoopSourceSignal(s->frameSource);
                        CFRunLoopWakeUp(s->runLoop);
                    } else {
                        FreeRecord(record);
                        CFRelease(older);
                    }
                }
            }
            // Counts grabs, not deliveries, since the pacing follows n.
            n++;
            IxFrameRelease(frame);
            noSignal = 0;
            continue;
        }

        ioctl_videomode mode{};
        // Without a frame, the detected mode tells a failed grabber from a missing signal. Failure
        // queues an error event, while an empty size leads to no-signal pictures after enough
        // polls.
        if (!IxGrabberDetectVideoMode(s->grabber, &mode)) {
            NorvaneCMIOStream_QueueRunLoopEvent(s, NorvaneCMIO_GrabErrorEvent, nullptr, nullptr);
        } else {
            ReportMode(s, &last, mode, &start, &n);
            if ((mode.width == 0 || mode.height == 0) && NorvaneCMIOStream_NoSignalPoll(&noSignal))
                NorvaneCMIOStream_QueueRunLoopEvent(s, NorvaneCMIO_EmptyFrameEvent, nullptr, nullptr);
        }
        // Reached only when no frame came; a successful grab loops at once and is held back by the
        // due time alone.
        EVENT_TimeWait(&s->stopEvent, gPollWaitMs.load());
    }
    LOCK_Unlock(s->lock);
}

// ---------------------------------------------------------------------------
// Timing and delivery

bool NorvaneCMIOStream_GetTimings(NorvaneCMIOStream* s, CMSampleTimingInfo* timing, int64_t* sequence, double now)
{
    // Call with the lock held. On failure neither the sequence counter nor the outputs change, and
    // the caller must start a new time base. A time not later than the pending arrival is refused,
    // as it would give a zero or negative duration.
    if (!s->pendingFrame || s->pendingArrival == 0 || !(now > s->pendingArrival)) return false;
    timing->duration = CMTimeMakeWithSeconds(now - s->pendingArrival, kNorvaneCMIOTimescale);
    // Stamps count from the time base in units of 1/10000 second: a frame pending since 12.5 with
    // base 10.0 gets 25000.
    timing->presentationTimeStamp = CMTimeMakeWithSeconds(s->pendingArrival - s->timeBase, kNorvaneCMIOTimescale);
    // An invalid decode time tells CoreMedia that frames are decoded in presentation order.
    timing->decodeTimeStamp = kCMTimeInvalid;
    *sequence = ++s->sequence;
    return true;
}

OSStatus NorvaneCMIOStream_QueueBlockBuffer(NorvaneCMIOStream* s, CMBlockBufferRef buffer,
                                            const CMSampleTimingInfo* timing, int64_t sequence)
{
    // Format, queue and callback are copied under one lock and the objects retained, so a format
    // selection or a new callback during delivery cannot pull them away. Creating the sample and
    // calling the client then happen unlocked.
    LOCK_Lock(s->lock);
    CMFormatDescriptionRef format = CFRetain(CFArrayGetValueAtIndex(s->formats, s->selected));
    CMSimpleQueueRef queue = static_cast<CMSimpleQueueRef>(const_cast<CmObject*>(CFRetain(s->bufferQueue)));
    const CMIODeviceStreamQueueAlteredProc altered = s->queueAltered;
    void* refCon = s->queueAlteredRefCon;
    LOCK_Unlock(s->lock);

    // The block holds a single sample, so one size entry covering the whole buffer is enough. The
    // caller keeps its own reference to the buffer.
    const size_t size = CMBlockBufferGetDataLength(buffer);
    CMSampleBufferRef sample = nullptr;
    OSStatus status = CMIOSampleBufferCreate(s->object.allocator, buffer, format, 1, 1, timing, 1, &size,
                                             uint64_t(sequence), 0, &sample);
    CFRelease(format);
    if (status != 0) {
        CFRelease(queue);
        return status;
    }
    // Read once and used for both the attachment and the clock event, so that sample and clock
    // agree on the same host time.
    const uint64_t host = CVGetCurrentHostTime();
    CFNumberRef number = CFNumberCreate(s->object.allocator, kCFNumberSInt64Type, &host);
    CMSetAttachment(sample, kCMIOSampleBufferAttachmentKey_HostTime, number, kCMAttachmentMode_ShouldPropagate);
    CFRelease(number);
    status = queue ? CMSimpleQueueEnqueue(queue, sample) : kCMSimpleQueueError_RequiredParameterMissing;
    CFRelease(queue);
    // A full queue has not taken the sample over, so it is still ours to release, and the client
    // is not told of it.
    if (status != 0) {
        CFRelease(sample);
        return status;
    }
    // The queue owns the sample buffer now; the client releases it.
    if (altered) altered(s->object.objectID, sample, refCon);
    return CMIOStreamClockPostTimingEvent(timing->presentationTimeStamp, host, false, s->clock);
}

// Takes no lock, so the queue must be one that no other thread is using at the time.
void NorvaneCMIOStream_ReleaseFrames(Queue* frames)
{
    while (QEntry* e = QUEUE_RemoveHead(frames)) {
        auto* r = reinterpret_cast<FrameRecord*>(e);
        CFRelease(r->buffer);
        FreeRecord(r);
    }
}

void NorvaneCMIOStream_GrabRunLoopProc(void* arg)
{
    auto* s = static_cast<NorvaneCMIOStream*>(arg);
    Queue frames;
    QUEUE_Init(&frames);
    LOCK_Lock(s->lock);
    // Several signals may merge into a single call, so the whole queue is taken at once. Moving it
    // to a local queue keeps the lock short, and the capture thread can go on inserting while
    // these frames are delivered in order.
    QUEUE_Move(&frames, &s->frameQueue);
    LOCK_Unlock(s->lock);
    while (QEntry* e = QUEUE_RemoveHead(&frames)) {
        auto* r = reinterpret_cast<FrameRecord*>(e);
        // A real frame that reached the client ends no-signal mode and its timer. In a stopped
        // stream the mode change is ignored, so a late frame cannot revive it.
        if (NorvaneCMIOStream_QueueBlockBuffer(s, r->buffer, &r->timing, r->sequence) == 0)
            NorvaneCMIOStream_SetMode(s, kNorvaneCMIOModeDelivering);
        CFRelease(r->buffer);
        FreeRecord(r);
    }
}

// ---------------------------------------------------------------------------
// Events

void NorvaneCMIOStream_QueueRunLoopEvent(NorvaneCMIOStream* s, NorvaneCMIOEventHandler handler,
                                         NorvaneCMIOEventHandler release, void* parameter)
{
    auto* r = static_cast<EventRecord*>(CFAllocatorAllocate(s->object.allocator, sizeof(EventRecord)));
    // The parameter belongs to this function from the call on, so when the event cannot be queued
    // it is released here and the handler never runs.
    if (!r) {
        if (release) release(s, parameter);
        return;
    }
    QUEUE_InitEntry(&r->link);
    r->parameter = parameter;
    r->handler = handler;
    r->release = release;
    // Takes the stream lock itself, so callers must not hold it.
    LOCK_Lock(s->lock);
    QUEUE_InsertTail(&s->eventQueue, &r->link);
    LOCK_Unlock(s->lock);
    CFRunLoopSourceSignal(s->eventSource);
    CFRunLoopWakeUp(s->runLoop);
}

void NorvaneCMIOStream_EventRunLoopProc(void* arg)
{
    auto* s = static_cast<NorvaneCMIOStream*>(arg);
    Queue events;
    QUEUE_Init(&events);
    LOCK_Lock(s->lock);
    QUEUE_Move(&events, &s->eventQueue);
    LOCK_Unlock(s->lock);
    while (QEntry* e = QUEUE_RemoveHead(&events)) {
        auto* r = reinterpret_cast<EventRecord*>(e);
        r->handler(s, r->parameter);
        // Runs after the handler, which may use the parameter only during its call.
        if (r->release) r->release(s, r->parameter);
        CFAllocatorDeallocate(s->object.allocator, r);
    }
}

void NorvaneCMIOStream_ReleaseEvents(NorvaneCMIOStream* s)
{
    // Without a lock the event queue is left alone.
    if (!s->lock) return;
    Queue events;
    QUEUE_Init(&events);
    LOCK_Lock(s->lock);
    QUEUE_Move(&events, &s->eventQueue);
    LOCK_Unlock(s->lock);
    while (QEntry* e = QUEUE_RemoveHead(&events)) {
        auto* r = reinterpret_cast<EventRecord*>(e);
        // Only the release procedure runs, not the handler: parameters are freed without the
        // events taking effect.
        if (r->release) r->release(s, r->parameter);
        CFAllocatorDeallocate(s->object.allocator, r);
    }
}

void NorvaneCMIO_VideoModeChangeEvent(NorvaneCMIOStream* s, void* parameter)
{
    auto* mode = static_cast<const ioctl_videomode*>(parameter);
    // A mode with a size changes nothing here; leaving no-signal mode waits until a frame has
    // really been delivered.
    if (mode->width == 0 || mode->height == 0) NorvaneCMIOStream_SetMode(s, kNorvaneCMIOModeNoSignal);
}

void NorvaneCMIO_GrabErrorEvent(NorvaneCMIOStream* s, void*)
{
    // Queued on every failed poll, but only the first has an effect: setting the current mode
    // again returns early, so the timeout runs from the first error.
    NorvaneCMIOStream_SetMode(s, kNorvaneCMIOModeNoSignal);
}

void NorvaneCMIO_EmptyFrameEvent(NorvaneCMIOStream* s, void*)
{
    NorvaneCMIOStream_EmitEmptyFrame(s);
}

void NorvaneCMIO_EventParamDeallocate(NorvaneCMIOStream* s, void* parameter)
{
    CFAllocatorDeallocate(s->object.allocator, parameter);
}

void NorvaneCMIOStream_GrabVideoMode(NorvaneCMIOStream* s, const ioctl_videomode* mode)
{
    LOCK_Lock(s->lock);
    s->mode = *mode;
    LOCK_Unlock(s->lock);
    // The handler runs later on the event loop, when the caller's mode may be gone, so it gets a
    // copy of its own. If that fails the mode is still stored, but no event follows.
    auto* copy = static_cast<ioctl_videomode*>(CFAllocatorAllocate(s->object.allocator, sizeof(ioctl_videomode)));
    if (!copy) return;
    *copy = *mode;
    NorvaneCMIOStream_QueueRunLoopEvent(s, NorvaneCMIO_VideoModeChangeEvent, NorvaneCMIO_EventParamDeallocate, copy);
}

// ---------------------------------------------------------------------------
// Delivery modes and timers

void NorvaneCMIOStream_SetModeLocked(NorvaneCMIOStream* s, int32_t mode, CFRunLoopTimerRef* end)
{
    const int32_t current = s->deliveryMode;
    // Repeating a mode must not touch the timer, or steady errors would keep pushing the timeout
    // back.
    if (mode == current) return;
    // Started is the only way out of Stopped, which keeps events and frames still under way at a
    // stop from switching a stopped stream on again.
    if (current == kNorvaneCMIOModeStopped && mode != kNorvaneCMIOModeStarted) return;
    s->deliveryMode = mode;
    // *end is written only on this path, so the caller sets it to null beforehand.
    if (mode != kNorvaneCMIOModeNoSignal) {
        *end = s->timer;
        s->timer = nullptr;
        return;
    }
    if (s->timer) return;
    // The context has no retain callback, so the timer does not keep the stream alive and has to
    // be ended before the stream is freed.
    CFRunLoopTimerContext context = {0, s};
    // An interval of 0 makes it fire once; ErrorTimeout then replaces it with the repeating timer.
    s->timer = CFRunLoopTimerCreate(s->object.allocator, CFAbsoluteTimeGetCurrent() + gErrorTimeout.load(), 0, 0, 0,
                                    NorvaneCMIOStream_ErrorTimeout, &context);
    if (s->timer) CFRunLoopAddTimer(s->runLoop, s->timer, kCFRunLoopDefaultMode);
}

void NorvaneCMIOStream_SetMode(NorvaneCMIOStream* s, int32_t mode)
{
    CFRunLoopTimerRef end = nullptr;
    LOCK_Lock(s->lock);
    NorvaneCMIOStream_SetModeLocked(s, mode, &end);
    LOCK_Unlock(s->lock);
    EndTimer(end);
}

int32_t NorvaneCMIOStream_GetMode(NorvaneCMIOStream* s)
{
    LOCK_Lock(s->lock);
    const int32_t mode = s->deliveryMode;
    LOCK_Unlock(s->lock);
    return mode;
}

// Second stage of no-signal mode: the one-shot timer gives way to one that fires at once and then
// at the default frame rate.
void NorvaneCMIOStream_ErrorTimeout(CFRunLoopTimerRef timer, void* arg)
{
    auto* s = static_cast<NorvaneCMIOStream*>(arg);
    LOCK_Lock(s->lock);
    // The field is compared under the lock because a mode change may have taken this timer out
    // just before it fired. Going on would start pictures nobody ends.
    if (s->timer != timer) {  // ended meanwhile
        LOCK_Unlock(s->lock);
        return;
    }
    CFRunLoopTimerContext context = {0, s};
    s->timer = CFRunLoopTimerCreate(s->object.allocator, CFAbsoluteTimeGetCurrent(),
                                    NorvaneCMIOStream_EmptyFrameInterval(s->params.defaultFrameRate), 0, 0,
                                    NorvaneCMIOStream_EmptyFrameTimerProc, &context);
    if (s->timer) CFRunLoopAddTimer(s->runLoop, s->timer, kCFRunLoopDefaultMode);
    LOCK_Unlock(s->lock);
    // The field now names the new timer, so this gives up the reference it held to the old one.
    EndTimer(timer);
}

void NorvaneCMIOStream_EmptyFrameTimerProc(CFRunLoopTimerRef, void* arg)
{
    NorvaneCMIOStream_EmitEmptyFrame(static_cast<NorvaneCMIOStream*>(arg));
}

// ---------------------------------------------------------------------------
// The no-signal frame

namespace {

// Makes the no-signal frame of the selected format, or NULL.
CMBlockBufferRef MakeEmptyFrame(NorvaneCMIOStream* s)
{
    LOCK_Lock(s->lock);
    const NorvaneCMIOImageFormat* format = NorvaneCMIOStream_FormatAt(s, s->selected);
    LOCK_Unlock(s->lock);
    const int32_t width = s->formatWidth, height = s->formatHeight;
    // Bytes of the whole picture: 1920 x 1080 at 16 bits per pixel is 4147200. The products are
    // 64-bit so that large sizes do not wrap.
    const uint64_t length = uint64_t(width) * uint64_t(height) * uint64_t(format->bitsPerPixel) / 8;
    if (width <= 0 || height <= 0 || length > (uint64_t{1} << 31)) return nullptr;
    CFAllocatorRef allocator = s->object.allocator;
    auto* pixels = static_cast<uint8_t*>(CFAllocatorAllocate(allocator, size_t(length)));
    auto* source = static_cast<EmptyBlockSource*>(CFAllocatorAllocate(allocator, sizeof(EmptyBlockSource)));
    if (!pixels || !source) {
        CFAllocatorDeallocate(allocator, pixels);
        CFAllocatorDeallocate(allocator, source);
        return nullptr;
    }
    // From here on the free procedure can clean up everything; before this point the two
    // allocations are freed one by one.
    source->header = {0, nullptr, NorvaneCMIOEmptyFrame_FreeBlock, source};
    source->allocator = CFRetain(allocator);
    source->pixels = pixels;
    source->length = size_t(length);

    bool drawn = false;
    // The picture is drawn as ARGB at the stream's size and then converted to the selected format.
    // If there is no image, or either step fails, the plain background colour fills the frame
    // instead.
    if (const ImageIOBitmap* image = IxPrefsQTGetQTNoSignalImage(s->prefs)) {
        std::vector<uint8_t> bitmap;
        drawn = ZetPicture_Draw(*image, width, height, s->params.scaleNoSignalImage != 0, &bitmap) &&
                zetcom_convert(pixels, format->grabFormat, bitmap.data(), ZetFormat_ARGB32, width, height, 1);
    }
    if (!drawn)
        zetcom_fill(pixels, int32_t(length), format->grabFormat, s->background[0], s->background[1], s->background[2]);

    CMBlockBufferRef buffer = nullptr;
    if (CMBlockBufferCreateWithMemoryBlock(allocator, pixels, size_t(length), nullptr, &source->header, 0,
                                           size_t(length), 0, &buffer) != 0) {
        NorvaneCMIOEmptyFrame_FreeBlock(source, nullptr, 0);
        return nullptr;
    }
    return buffer;
}

}  // namespace

void NorvaneCMIOStream_EmitEmptyFrame(NorvaneCMIOStream* s)
{
    // An event queued before a stop finds the stream stopped: nothing waits.
    if (!s->running.load()) return;
    LOCK_Lock(s->lock);
    // The picture is kept after the first use. It is made outside the lock, since drawing is slow
    // and MakeEmptyFrame takes the lock itself.
    const bool cached = s->noSignalFrame != nullptr;
    LOCK_Unlock(s->lock);
    if (!cached) {
        CMBlockBufferRef made = MakeEmptyFrame(s);
        if (!made) return;
        LOCK_Lock(s->lock);
        // Checked again, as another call may have stored a picture in the meantime; the stored one
        // wins and this one is dropped.
        CMBlockBufferRef spare = s->noSignalFrame ? made : nullptr;
        if (!spare) s->noSignalFrame = made;
        LOCK_Unlock(s->lock);
        CFRelease(spare);
    }
    const double now = CFAbsoluteTimeGetCurrent();
    CMSampleTimingInfo timing;
    int64_t sequence;
    LOCK_Lock(s->lock);
    CMBlockBufferRef taken = nullptr;
    CMBlockBufferRef older = nullptr;
    // Empty frames go through the same pending slot as grabbed ones, so numbering and time stamps
    // run on. The first one sends out the last real frame: arrived at 10.0 and followed at 11.2,
    // it lasts 1.2 seconds.
    const bool timed = NorvaneCMIOStream_GetTimings(s, &timing, &sequence, now);
    if (timed) {
        taken = s->pendingFrame;
    } else {
        older = s->pendingFrame;
        s->timeBase = now;
    }
    // The pending slot gets a reference of its own, because delivery gives it up each time while
    // the kept picture has to stay.
    s->pendingFrame = static_cast<CMBlockBufferRef>(const_cast<CmObject*>(CFRetain(s->noSignalFrame)));
    s->pendingArrival = now;
    LOCK_Unlock(s->lock);
    if (taken) {
        // Called after unlocking, since it takes the lock itself. The mode is left as it is, so
        // the no-signal timer keeps running.
        NorvaneCMIOStream_QueueBlockBuffer(s, taken, &timing, sequence);
        CFRelease(taken);
    }
    CFRelease(older);
}
