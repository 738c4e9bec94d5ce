// The capture engine: one ZetCapture per grabber, with its own capture
// thread (started by the first observer) that detects the video mode, grabs
// frames, paces them, keeps a short history for statistics, and hands every
// frame, state change and video-mode change to its observers. Grabber work
// that must not race with grabbing (capture-parameter changes, keyboard and
// mouse data of the model whose capture thread sends them) is queued to the
// capture thread through the request queue. No Qt.
//
// States: 1 detecting (a new capture), 2 unsupported video mode, 3 no
// signal, 4 capturing, 5 stopped.
//
// Threads and locks:
// - One lock per capture guards the settings reference, crop rectangle,
//   format word, video mode and input type, the re-detection flag, the
//   history, the observer list and snapshot, the request queue, and the
//   event changes of setPaused, stop and the wake-ups. Observer callbacks,
//   device calls (except setGrabParams and the network counters of each new
//   frame) and requests run outside it.
// - The state and the preview flag are atomics (the state is written by the
//   capture thread only).
// - Wake-ups are never lost: every wait of the capture thread re-checks,
//   under the waited event's mutex, a wake-up count that the wakers raise
//   under the same mutex before they broadcast, and the number of queued
//   requests. A request queued while the thread drains or is about to wait
//   is served at once.
// - Observers are held weakly (they hold the capture); each callback holds
//   its observer for its own duration.
// - The thread holds the capture until it ends; a capture ends only through
//   stop(), after which it is never restarted.
#pragma once

#include "grabber/qon_client.h"
#include "records/zet_ioctl.h"
#include "mac/gui/ZetPrefs.h"
#include "tobra/s_event.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

class ZetCapture;
class ZetDevice;
class ZetFrame;
class ZetKVM;
typedef struct _Imbrexor Imbrexor;

// Under the event's mutex, wakes every thread waiting on the event when it
// is not set, and leaves its state as it was.
int EVENT_Unblock(Event* e);

enum ZetCaptureState : int32_t {
    ZetCaptureState_Detecting = 1,
    ZetCaptureState_Unsupported = 2,
    ZetCaptureState_NoSignal = 3,
    ZetCaptureState_Capturing = 4,
    ZetCaptureState_Stopped = 5,
};

// ---- Clocks -------------------------------------------------------------------------------------

// The capture thread's time and its waits. Tests install one that moves
// by itself, so that half-second retries and frame pacing take no time.
class ZetCaptureClock {
public:
    virtual ~ZetCaptureClock() = default;
    // Seconds since the platform's reference date (2001-01-01 00:00 UTC):
    // the clock of the history and of every timing decision in seconds.
    virtual double currentTime() = 0;
    // A monotonic nanosecond count: the deadlines of the waits.
    virtual int64_t nanos() = 0;
    // Called with `mutex` held: waits on `cond` until it is signalled or
    // nanos() reaches `deadline` (the condition measures on CLOCK_MONOTONIC).
    // False when the deadline passed; true when woken, which may also be
    // early or spurious: the caller checks its condition and the time again.
    virtual bool waitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline) = 0;
    // The system clocks.
    static std::shared_ptr<ZetCaptureClock> systemClock();
};

// ---- History and statistics ------------------------------------------------------------------------

struct _ZetHistoryEntry {
    double time;  // currentTime of the delivery
    _ImbrexNetStat stat;
};

struct _ZetFrameStat {
    double start;
    double end;
    int32_t frames;
    uint64_t bytesSent;
    uint64_t bytesReceived;
};

struct _ZetCaptureStatistics {
    float framesPerSecond;
    float bytesReceivedPerSecond;
    float bytesSentPerSecond;
};

inline constexpr int ZetHistorySize = 400;

// The statistics window of a history ring (count entries, next position):
// false unless the state is 4, the ring holds entries and they span at
// least minInterval; the window keeps at most the last 10 seconds (and
// never fewer than two entries); true when it ends after it starts.
bool ZetCapture_FrameStat(const _ZetHistoryEntry* history, int32_t count, int32_t position, int32_t state,
                          double minInterval, _ZetFrameStat* stat);

// What the capture thread does after delivering a frame: nothing, a delay
// (preview mode: one frame a second, requests served meanwhile) or one
// pacing wait (frame-rate limit), computed from the statistics window.
struct ZetPace {
    enum Kind { None, Delay, Wait } kind;
    int64_t milliseconds;  // Delay
    int64_t nanoseconds;   // Wait: min(1.5 periods, time until due), truncated
};
// window: the frame-stat window with a minimum interval of 0 (NULL: none).
ZetPace ZetCapture_Pace(bool previewMode, bool haveSettings, bool limitFrameRate, float maxFps,
                        const _ZetFrameStat* window, double now);

// The format word of each grab: low 16 bits 0x500 (Y8) for capture format 1,
// else the colour format; bits 20-21 the rotation 1 to 3 (other values 0);
// every other bit of the previous word kept.
uint32_t ZetCapture_FormatWord(uint32_t previous, uint32_t colorFormat, bool haveSettings, int32_t captureFormat,
                               int32_t imageRotation);

// ---- Observers ------------------------------------------------------------------------------------

class ZetCaptureObserver {
public:
    virtual ~ZetCaptureObserver() = default;
    // Asked on the thread that adds or removes an observer: true when a
    // preview (one frame a second, grabber capture stopped) is enough.
    virtual bool previewMode(ZetCapture* capture) = 0;
    // The rest on the capture thread.
    virtual void stateChange(int32_t state, ZetCapture* source) = 0;
    virtual void videoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source) = 0;
    virtual void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) = 0;
};

// ---- Requests --------------------------------------------------------------------------------------

// One request queued to the capture thread: a member function of the target
// to call with the object. Two requests are equal when the member function
// is the same and targets and objects are each the same object, or both
// present and equal by their isEqual (when their class has one).
struct _ZetCapturePerformRequest {
    const std::type_info* selectorType;
    unsigned char selector[2 * sizeof(void*)];
    std::shared_ptr<void> target;
    std::shared_ptr<void> object;
    bool (*targetsEqual)(const void* a, const void* b);
    bool (*objectsEqual)(const void* a, const void* b);
    std::function<void()> perform;
    bool isEqual(const _ZetCapturePerformRequest& other) const;
};

namespace zet_capture_detail {
template <class T>
bool SameOrEqual(const void* a, const void* b)
{
    if (a == b) return true;
    if (!a || !b) return false;
    if constexpr (requires(const T* x) { x->isEqual(x); })
        return static_cast<const T*>(a)->isEqual(static_cast<const T*>(b));
    else
        return false;
}
template <class T, class O>
_ZetCapturePerformRequest MakeRequest(void (T::*selector)(const std::shared_ptr<O>&), std::shared_ptr<T> target,
                                      std::shared_ptr<O> object)
{
    static_assert(sizeof(selector) <= 2 * sizeof(void*), "member function pointer size");
    _ZetCapturePerformRequest r{};
    r.selectorType = &typeid(selector);
    std::memcpy(r.selector, &selector, sizeof(selector));
    r.targetsEqual = &SameOrEqual<T>;
    r.objectsEqual = &SameOrEqual<O>;
    T* t = target.get();
    r.perform = [t, selector, object] { (t->*selector)(object); };
    r.target = std::move(target);
    r.object = std::move(object);
    return r;
}
}  // namespace zet_capture_detail

// ---- The engine -------------------------------------------------------------------------------------

class ZetCapture : public ZetPrefsObserver, public std::enable_shared_from_this<ZetCapture> {
public:
    // A capture of the device in the given preview mode; NULL for no device,
    // and for a keyboard/mouse-capable device whose channel cannot be made.
    // A NULL clock is the system clock.
    static std::shared_ptr<ZetCapture> captureWithDevice(std::shared_ptr<ZetDevice> device, bool preview = true,
                                                         std::shared_ptr<ZetCaptureClock> clock = nullptr);
    // Wraps an open handle in a device (which takes the handle) first.
    static std::shared_ptr<ZetCapture> captureWithGrabber(Imbrexor* grabber, bool preview = true);
    ~ZetCapture() override;
    ZetCapture(const ZetCapture&) = delete;
    ZetCapture& operator=(const ZetCapture&) = delete;

    // ---- Accessors ----
    std::shared_ptr<ZetDevice> device() const { return iDevice; }
    std::shared_ptr<ZetKVM> kvmInterface() const { return iKVM; }  // NULL for other models
    int32_t state() const { return iState.load(std::memory_order_acquire); }
    double currentTime() const;
    // The last detected mode and input type; true when width and height are
    // both non-zero.
    bool videoMode(ioctl_videomode* mode, uint32_t* input = nullptr) const;
    bool paused() const;
    void setPaused(bool paused);
    // Before the thread starts: wait up to 2 s (or until stopped) first.
    void setPauseBeforeCapture(bool pause);
    bool pauseBeforeCapture() const { return iPauseBeforeCapture.load(); }
    // Forwards to the device under the lock; a successful change that sets
    // the wide-video-mode flag (0x20000) in its mask asks for a detection.
    bool setGrabParams(const ioctl_setparams* params);
    // Frames and network bytes per second over the last 3 to 10 seconds of
    // capture; false (and zeros) without such a window. stats may be NULL.
    bool getCaptureStatistics(_ZetCaptureStatistics* stats);
    uint32_t captureFormat() const;
    zet_rect cropRect() const;

    // ---- Observers ----
    // The first observer starts the capture thread. An observer may be
    // added twice and is then called twice.
    void addObserver(const std::shared_ptr<ZetCaptureObserver>& observer);
    void removeObserver(const ZetCaptureObserver* observer);  // its first occurrence
    void updatePreviewMode();
    bool previewMode() const { return iPreviewMode.load(std::memory_order_acquire); }
    void setPreviewMode(bool preview);
    size_t observerCount() const;

    // ---- Requests ----
    // Queues `(target->*selector)(object)` to the capture thread and wakes
    // it; with coalescing, nothing when an equal request is waiting.
    template <class T, class O>
    void performOnCaptureThread(void (T::*selector)(const std::shared_ptr<O>&), std::shared_ptr<T> target,
                                std::shared_ptr<O> object, bool coalesce = true)
    {
        if (!target) return;
        Enqueue(zet_capture_detail::MakeRequest(selector, std::move(target), std::move(object)), coalesce);
    }
    // Removes the first equal waiting request.
    template <class T, class O>
    void cancelPerformOnCaptureThread(void (T::*selector)(const std::shared_ptr<O>&), std::shared_ptr<T> target,
                                      std::shared_ptr<O> object)
    {
        if (!target) return;
        Cancel(zet_capture_detail::MakeRequest(selector, std::move(target), std::move(object)));
    }
    size_t waitingRequests() const { return iQueued.load(std::memory_order_acquire); }
    void wakeUpCaptureThread();

    // ---- Settings ----
    void setPrefs(std::shared_ptr<ZetSettings> prefs);
    std::shared_ptr<ZetSettings> prefs() const;
    void prefsItemChanged(int item, ZetSettings* from) override;

    // ---- Life cycle ----
    // Ends the capture thread at its next check (state 5); never restarted.
    void stop();
    bool stopped() const { return EVENT_State(&iStopEvent) != 0; }
    // Waits until the capture thread has ended (at once when none was
    // started); false when it has not ended within the limit.
    bool waitUntilEnded(std::chrono::milliseconds limit);
    // Waits until no capture thread of the process runs any more (each has
    // released its device); false when one still runs after the limit. Call
    // it before the client library stops.
    static bool WaitForAllThreads(std::chrono::milliseconds limit);

    // The items the engine observes.
    static constexpr int kObservedItems[] = {0, 1, 2, 3, 4, 5, 15, 16};

private:
    struct ObserverRef {
        std::weak_ptr<ZetCaptureObserver> ref;
        const ZetCaptureObserver* raw;
    };
    using Snapshot = std::shared_ptr<const std::vector<ObserverRef>>;
    struct ThreadEnd;

    ZetCapture(std::shared_ptr<ZetDevice> device, std::shared_ptr<ZetCaptureClock> clock);
    bool InitCapture();
    void Enqueue(_ZetCapturePerformRequest request, bool coalesce);
    void Cancel(const _ZetCapturePerformRequest& request);
    bool FirstRequest(_ZetCapturePerformRequest* request);
    void DrainRequestQueue();
    void Delay(int64_t milliseconds);
    // Waits on `e` (up to `nanos`, negative: no limit) until it is set, the
    // capture is stopped, a request is waiting or the wake-up count moves
    // from `seen`. False on time-out.
    bool WaitOn(Event* e, int64_t nanos, uint64_t seen);
    void WaitWhilePaused();
    void Unblock();
    void UpdateCaptureFormat();  // lock held
    void UpdateCropRect();       // lock held
    void RebuildSnapshot();      // lock held
    Snapshot TakeSnapshot() const;
    void UpdatePreviewMode(const Snapshot& snapshot);
    void ClearHistory();  // lock held
    bool FrameStat(_ZetFrameStat* stat, double minInterval) const;  // lock held
    void SetCaptureState(int32_t state);
    void FireVideoModeChange();
    void NewFrame(const std::shared_ptr<ZetFrame>& frame);
    void StartAudioIfWanted();
    static void CaptureThread(std::shared_ptr<ZetCapture> capture, std::shared_ptr<ThreadEnd> end);
    void CaptureLoop();

    mutable std::mutex iLock;
    std::shared_ptr<ZetSettings> iPrefs;
    std::shared_ptr<ZetDevice> iDevice;
    std::shared_ptr<ZetCaptureClock> iClock;
    std::vector<ObserverRef> iObservers;
    bool iHaveObservers = false;  // the list exists: the thread was started
    Snapshot iObserversCopy;
    zet_rect iCropRect{};
    std::shared_ptr<ZetKVM> iKVM;
    std::atomic<int32_t> iState{ZetCaptureState_Detecting};
    ioctl_videomode iVideoMode{};
    uint32_t iInputMask = 0;
    mutable Event iPauseEvent;
    mutable Event iStopEvent;
    std::deque<_ZetCapturePerformRequest> iRequestQueue;
    std::atomic<size_t> iQueued{0};
    // Raised before the wakers broadcast on the waited events; the waits
    // compare them under the event's mutex. Every wake-up raises iWakeups,
    // an Unblock (which ends a delay) also iUnblocks.
    std::atomic<uint64_t> iWakeups{0};
    std::atomic<uint64_t> iUnblocks{0};
    uint32_t iColorFormat = 0x18;
    uint32_t iCaptureFormat = 0x18;
    std::atomic<bool> iPreviewMode{false};
    std::atomic<bool> iPauseBeforeCapture{false};
    bool iCheckVideoMode = false;
    _ZetHistoryEntry iFrameHistory[ZetHistorySize]{};
    int32_t iFpsFrameCount = 0;
    int32_t iFpsPosition = 0;
    std::shared_ptr<ThreadEnd> iThreadEnd;
};
