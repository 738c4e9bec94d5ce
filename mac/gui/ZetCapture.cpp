// The capture engine: the capture thread and its states, waits without lost
// wake-ups, the request queue, preview mode, history and statistics, the
// reactions to the settings, and the format word.
#include "mac/gui/ZetCapture.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetKVM.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <thread>

namespace {

// The capture threads running in the process. Never destroyed: a detached
// thread may still end while the process exits.
struct CaptureThreads {
    std::mutex lock;
    std::condition_variable ended;
    // Guarded by lock. It is raised before the thread is started and lowered as that thread's last
    // act, so zero means that no capture thread is running.
    int running = 0;
};
CaptureThreads& Threads()
{
    static auto* threads = new CaptureThreads;
    return *threads;
}

}  // namespace

namespace {

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr double kReferenceDate = 978307200.0;  // 2001-01-01 00:00 UTC in Unix seconds
constexpr uint32_t kWideVideoModeFlag = 0x20000;
constexpr uint32_t kModeSupportedForCapture = 0x04;
constexpr int64_t kRetryDelayMs = 500;
constexpr int64_t kPreviewDelayMs = 1000;
constexpr int64_t kPauseBeforeCaptureMs = 2000;
// Seconds of history needed before rates are reported. Pacing asks for a window with no such
// minimum.
constexpr double kStatisticsMinInterval = 3.0;
// Longest span in seconds over which rates and pacing are measured. Older frames are dropped from
// the window while more than two remain.
constexpr double kStatisticsMaxWindow = 10.0;

// Wall time dates the frames and detections, while monotonic time carries the deadlines of the
// waits, so setting the system clock does not stretch or cut a wait.
class SystemClock : public ZetCaptureClock {
public:
    double currentTime() override
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) - kReferenceDate + ts.tv_nsec / 1e9;
    }
    int64_t nanos() override
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
    }
    bool waitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline) override
    {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(deadline / kNanosPerSecond);
        ts.tv_nsec = static_cast<long>(deadline % kNanosPerSecond);
        // The deadline comes from nanos(), so the condition must have been created for the
        // monotonic clock. Any result other than a timeout counts as a wake-up, and the caller
        // tests its condition again.
        return pthread_cond_timedwait(cond, mutex, &ts) != ETIMEDOUT;
    }
};

// Frequencies compare in tenths of a hertz: (millihertz + 50) / 100,
// truncated toward zero.
int32_t Tenths(int32_t millihertz)
{
    // 59950 to 60049 mHz all give 600, while 59940 gives 599. The sum is made in 64 bits so that
    // the added 50 cannot overflow.
    return static_cast<int32_t>((static_cast<int64_t>(millihertz) + 50) / 100);
}

}  // namespace

// Wakes the waiters without changing the event's state, so each waiter must have something else to
// test, such as a counter. Taking the mutex closes the gap between a waiter's test and its sleep:
// a counter raised before this call is either seen by the test or followed by the broadcast.
int EVENT_Unblock(Event* e)
{
    pthread_mutex_lock(&e->posix.mut);
    if (e->state.load(std::memory_order_relaxed) != 1) pthread_cond_broadcast(&e->posix.cond);
    pthread_mutex_unlock(&e->posix.mut);
    return 1;
}

std::shared_ptr<ZetCaptureClock> ZetCaptureClock::systemClock()
{
    static const std::shared_ptr<ZetCaptureClock> clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- Pure parts ----------------------------------------------------------------------------------

bool ZetCapture_FrameStat(const _ZetHistoryEntry* history, int32_t count, int32_t position, int32_t state,
                          double minInterval, _ZetFrameStat* stat)
{
    // Rates mean something only while frames are arriving, so every other state yields no window.
    if (state != ZetCaptureState_Capturing || count <= 0 || !history || !stat) return false;
    count = std::min(count, ZetHistorySize);
    const bool full = count >= ZetHistorySize;
    // The history is a ring once full: position is the slot written next, hence the oldest entry,
    // and the one before it is the newest. Until then the entries run from 0 to count - 1.
    const int32_t newest = full ? (position == 0 ? ZetHistorySize - 1 : position - 1) : count - 1;
    int32_t oldest = full ? position % ZetHistorySize : 0;
    const _ZetHistoryEntry& n = history[newest];
    // The minimum is tested against the whole history, before the window is shortened below.
    if (n.time - history[oldest].time < minInterval) return false;
    int32_t frames = count;
    // With frames at 0, 4, 8 and 12 s the span of 12 s is too long, so the first is dropped and
    // three frames from 4 to 12 s remain.
    while (frames > 2 && n.time - history[oldest].time > kStatisticsMaxWindow) {
        oldest = (oldest + 1) % ZetHistorySize;
        frames--;
    }
    const _ZetHistoryEntry& o = history[oldest];
    stat->end = n.time;
    stat->start = o.time;
    stat->frames = frames;
    stat->bytesSent = n.stat.bytesSent - o.stat.bytesSent;
    stat->bytesReceived = n.stat.bytesReceived - o.stat.bytesReceived;
    // A single frame, or frames with equal times, gives no span to divide by. The fields are
    // filled in even then, so callers must go by the result.
    return stat->end > stat->start;
}

ZetPace ZetCapture_Pace(bool previewMode, bool haveSettings, bool limitFrameRate, float maxFps,
                        const _ZetFrameStat* window, double now)
{
    if (previewMode) return ZetPace{ZetPace::Delay, kPreviewDelayMs, 0};
    // Written as a negated comparison so that a NaN rate also means no limit.
    if (!haveSettings || !limitFrameRate || !(maxFps > 0) || !window) return ZetPace{ZetPace::None, 0, 0};
    const double period = 1.0 / maxFps;
    // The time at which the newest frame of the window was due at the highest rate allowed. At 10
    // fps, five frames from 100.0 s are due by 100.4 s; at 100.35 s that leaves a wait of about 50
    // ms.
    const double due = window->start + (window->frames - 1) * period;
    if (!(due > now)) return ZetPace{ZetPace::None, 0, 0};
    // The cap of one and a half periods spreads a large lead over several frames instead of
    // freezing the picture once. At 10 fps a lead of 0.3 s waits only 0.15 s.
    const double wait = std::min(1.5 * period, due - now);
    return ZetPace{ZetPace::Wait, 0, static_cast<int64_t>(wait * 1e9)};
}

uint32_t ZetCapture_FormatWord(uint32_t previous, uint32_t colorFormat, bool haveSettings, int32_t captureFormat,
                               int32_t imageRotation)
{
    // The mask covers the low 16 bits and the rotation in bits 20 and 21; the other bits of the
    // previous word are kept. Without settings the rotation becomes 0.
    if (!haveSettings) return (previous & ~0x0030FFFFu) | (colorFormat & 0xFFFF);
    const uint32_t low = captureFormat == 1 ? 0x500u : (colorFormat & 0xFFFF);
    const uint32_t rotation = imageRotation >= 1 && imageRotation <= 3 ? static_cast<uint32_t>(imageRotation) : 0;
    // Capture format 1 with rotation 2 turns 0x18 into 0x200500. A rotation outside 1 to 3 counts
    // as none, which keeps it from spilling into other bits.
    return (previous & ~0x0030FFFFu) | low | rotation << 20;
}

bool _ZetCapturePerformRequest::isEqual(const _ZetCapturePerformRequest& other) const
{
    // Both coalescing and cancelling rest on this: two requests are the same when selector type,
    // selector bytes, target and object all match.
    return *selectorType == *other.selectorType && std::memcmp(selector, other.selector, sizeof selector) == 0 &&
           targetsEqual(target.get(), other.target.get()) && objectsEqual(object.get(), other.object.get());
}

// ---- Creation ------------------------------------------------------------------------------------------

struct ZetCapture::ThreadEnd {
    std::mutex lock;
    std::condition_variable cv;
    bool ended = false;
};

std::shared_ptr<ZetCapture> ZetCapture::captureWithDevice(std::shared_ptr<ZetDevice> device, bool preview,
                                                          std::shared_ptr<ZetCaptureClock> clock)
{
    // Returns null without a device, or when a device that needs a KVM cannot get one. The
    // requested preview mode is applied last, since leaving preview starts the grabber and uses
    // the KVM. No thread runs yet; the first addObserver starts it.
    if (!device) return nullptr;
    if (!clock) clock = ZetCaptureClock::systemClock();
    std::shared_ptr<ZetCapture> capture(new ZetCapture(std::move(device), std::move(clock)));
    if (!capture->InitCapture()) return nullptr;
    capture->setPreviewMode(preview);
    return capture;
}

std::shared_ptr<ZetCapture> ZetCapture::captureWithGrabber(Imbrexor* grabber, bool preview)
{
    return captureWithDevice(ZetDevice::deviceWithGrabber(grabber), preview);
}

ZetCapture::ZetCapture(std::shared_ptr<ZetDevice> device, std::shared_ptr<ZetCaptureClock> clock)
    : iDevice(std::move(device)), iClock(std::move(clock))
{
    EVENT_Init(&iPauseEvent);
    EVENT_Init(&iStopEvent);
    // A set pause event means running, so a new capture starts unpaused.
    EVENT_Set(&iPauseEvent);
}

bool ZetCapture::InitCapture()
{
    setPreviewMode(true);  // stops the grabber's capture and audio
    iColorFormat = 0x18;
    iCaptureFormat = 0x18;
    if (iDevice->isTelkar()) {
        iKVM = ZetKVM::kvmWithDevice(iDevice);
        if (!iKVM) return false;
    }
    return true;
}

ZetCapture::~ZetCapture()
{
    // The capture thread holds a reference to the capture, so this runs only when no thread can be
    // waiting on the events. It may run on the capture thread itself, when that one drops the last
    // reference.
    if (iPrefs)
        for (int item : kObservedItems) iPrefs->removeObserver(this, item);
    iRequestQueue.clear();
    EVENT_Destroy(&iPauseEvent);
    EVENT_Destroy(&iStopEvent);
}

// ---- Accessors ------------------------------------------------------------------------------------------

double ZetCapture::currentTime() const
{
    return iClock->currentTime();
}

// Either pointer may be null. The result tells whether there is a picture, that is, whether
// neither dimension is zero.
bool ZetCapture::videoMode(ioctl_videomode* mode, uint32_t* input) const
{
    std::lock_guard<std::mutex> l(iLock);
    if (mode) *mode = iVideoMode;
    if (input) *input = iInputMask;
    return iVideoMode.width != 0 && iVideoMode.height != 0;
}

bool ZetCapture::paused() const
{
    return EVENT_State(&iPauseEvent) == 0;
}

// A pause takes effect at the start of the next cycle, in WaitWhilePaused; a grab or delay already
// under way runs on.
void ZetCapture::setPaused(bool paused)
{
    std::lock_guard<std::mutex> l(iLock);
    if (paused)
        EVENT_Reset(&iPauseEvent);
    else
        EVENT_Set(&iPauseEvent);
}

void ZetCapture::setPauseBeforeCapture(bool pause)
{
    // Read once, as the capture thread starts, so it has to be set before the first observer is
    // added.
    iPauseBeforeCapture = pause;
}

bool ZetCapture::setGrabParams(const ioctl_setparams* params)
{
    std::lock_guard<std::mutex> l(iLock);
    const bool ok = iDevice->setGrabParams(params);
    // When the mask touches the wide mode flag, the mode found earlier may no longer hold, so the
    // next cycle detects it again without waiting for the check interval.
    if (ok && !iCheckVideoMode && (params->grab_flags_mask & kWideVideoModeFlag)) iCheckVideoMode = true;
    return ok;
}

uint32_t ZetCapture::captureFormat() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iCaptureFormat;
}

zet_rect ZetCapture::cropRect() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iCropRect;
}

std::shared_ptr<ZetSettings> ZetCapture::prefs() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iPrefs;
}

// ---- History and statistics -----------------------------------------------------------------------------

void ZetCapture::ClearHistory()
{
    iFpsFrameCount = 0;
    iFpsPosition = 0;
}

// Caller holds iLock, since the history and its counters are read here and written by the capture
// thread.
bool ZetCapture::FrameStat(_ZetFrameStat* stat, double minInterval) const
{
    return ZetCapture_FrameStat(iFrameHistory, iFpsFrameCount, iFpsPosition, state(), minInterval, stat);
}

// With null stats it only tells whether there are statistics. Without a window of at least three
// seconds it fills in zeros and returns false.
bool ZetCapture::getCaptureStatistics(_ZetCaptureStatistics* stats)
{
    _ZetFrameStat window{};
    bool have;
    {
        std::lock_guard<std::mutex> l(iLock);
        have = FrameStat(&window, kStatisticsMinInterval);
    }
    if (!stats) return have;
    if (!have) {
        *stats = _ZetCaptureStatistics{0, 0, 0};
        return false;
    }
    const double span = window.end - window.start;
    stats->framesPerSecond = static_cast<float>(window.frames / span);
    stats->bytesReceivedPerSecond = static_cast<float>(static_cast<double>(window.bytesReceived) / span);
    stats->bytesSentPerSecond = static_cast<float>(static_cast<double>(window.bytesSent) / span);
    return true;
}

// ---- Observers ---------------------------------------------------------------------------------------------

void ZetCapture::RebuildSnapshot()
{
    // Caller holds iLock. The published list is never altered, only replaced, so notifications can
    // walk it without the lock while observers come and go. An observer removed during such a walk
    // may still get that call.
    iObserversCopy = iObservers.empty() ? nullptr : std::make_shared<const std::vector<ObserverRef>>(iObservers);
}

ZetCapture::Snapshot ZetCapture::TakeSnapshot() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iObserversCopy;
}

size_t ZetCapture::observerCount() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iObservers.size();
}

void ZetCapture::addObserver(const std::shared_ptr<ZetCaptureObserver>& observer)
{
    if (!observer) return;
    Snapshot snapshot;
    {
        std::lock_guard<std::mutex> l(iLock);
        // The first observer starts the one capture thread. Removing the last observer does not
        // end it; it goes on in preview mode until a stop.
        if (!iHaveObservers) {
            iHaveObservers = true;
            iThreadEnd = std::make_shared<ThreadEnd>();
            {
                std::lock_guard<std::mutex> t(Threads().lock);
                Threads().running++;
            }
            try {
                std::thread(&ZetCapture::CaptureThread, shared_from_this(), iThreadEnd).detach();
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> e(iThreadEnd->lock);
                // No thread will ever set the flag, so it is set here; otherwise waitUntilEnded
                // would sit out its whole limit.
                iThreadEnd->ended = true;
                std::lock_guard<std::mutex> t(Threads().lock);
                if (--Threads().running == 0) Threads().ended.notify_all();
            }
        }
        iObservers.push_back(ObserverRef{observer, observer.get()});
        RebuildSnapshot();
        snapshot = iObserversCopy;
    }
    // Done after the lock is released, because the observers are asked for their preview mode and
    // setPreviewMode takes iLock itself.
    UpdatePreviewMode(snapshot);
}

void ZetCapture::removeObserver(const ZetCaptureObserver* observer)
{
    Snapshot snapshot;
    {
        std::lock_guard<std::mutex> l(iLock);
        // Compared by raw address, so an observer whose weak reference has expired can still be
        // removed. One added twice has two entries, and each call removes one.
        auto it = std::find_if(iObservers.begin(), iObservers.end(),
                               [&](const ObserverRef& r) { return r.raw == observer; });
        if (it != iObservers.end()) iObservers.erase(it);
        RebuildSnapshot();
        snapshot = iObserversCopy;
    }
    UpdatePreviewMode(snapshot);
}

void ZetCapture::updatePreviewMode()
{
    UpdatePreviewMode(TakeSnapshot());
}

void ZetCapture::UpdatePreviewMode(const Snapshot& snapshot)
{
    // Preview holds unless a living observer declines it. With no observers it therefore comes on,
    // which stops the grabber's capture and audio.
    bool preview = true;
    if (snapshot) {
        for (const ObserverRef& r : *snapshot) {
            auto o = r.ref.lock();
            if (o && !o->previewMode(this)) {
                preview = false;
                break;
            }
        }
    }
    setPreviewMode(preview);
}

void ZetCapture::StartAudioIfWanted()
{
    auto settings = prefs();
    if (settings && settings->audioEnabled() && iDevice->numberOfAudioConsumers() > 0)
        iDevice->startAudio(settings->audioFormat());
}

void ZetCapture::setPreviewMode(bool preview)
{
    // The exchange lets only a real change through, so repeated calls do not restart the grabber
    // or clear the history.
    if (iPreviewMode.exchange(preview, std::memory_order_acq_rel) == preview) return;
    {
        std::lock_guard<std::mutex> l(iLock);
        // Preview and full capture run at very different rates, and a window spanning both would
        // distort statistics and pacing.
        ClearHistory();
    }
    if (preview) {
        iDevice->stopCapture();
        iDevice->stopAudio();
    } else {
        iDevice->startCapture();
        // Ends the preview delay of up to a second, so full capture begins at once. The grabber is
        // started first, so that the woken thread finds it running.
        Unblock();
        StartAudioIfWanted();
    }
}

// Observers hear only of changes, and are called without iLock, so they may call back into the
// capture.
void ZetCapture::SetCaptureState(int32_t state)
{
    if (iState.exchange(state, std::memory_order_acq_rel) == state) return;
    if (Snapshot snapshot = TakeSnapshot())
        for (const ObserverRef& r : *snapshot)
            if (auto o = r.ref.lock()) o->stateChange(state, this);
}

void ZetCapture::FireVideoModeChange()
{
    ioctl_videomode mode;
    uint32_t input;
    videoMode(&mode, &input);
    if (Snapshot snapshot = TakeSnapshot())
        for (const ObserverRef& r : *snapshot)
            if (auto o = r.ref.lock()) o->videoModeChange(&mode, input, this);
}

void ZetCapture::NewFrame(const std::shared_ptr<ZetFrame>& frame)
{
    Snapshot snapshot;
    {
        std::lock_guard<std::mutex> l(iLock);
        // The time and the byte counters are stored together, so the difference of two entries
        // gives the traffic between those frames.
        _ZetHistoryEntry& e = iFrameHistory[iFpsPosition];
        e.time = currentTime();
        iDevice->getNetStat(&e.stat);
        iFpsPosition++;
        // The count follows the position until the ring is full and then stays at ZetHistorySize.
        // After that many frames the position wraps to 0, which is then the oldest slot.
        if (iFpsFrameCount < ZetHistorySize) iFpsFrameCount = iFpsPosition;
        if (iFpsPosition >= ZetHistorySize) iFpsPosition = 0;
        snapshot = iObserversCopy;
    }
    if (snapshot)
        for (const ObserverRef& r : *snapshot)
            if (auto o = r.ref.lock()) o->newFrame(frame, this);
}

// ---- Requests and wake-ups -----------------------------------------------------------------------------------

void ZetCapture::Enqueue(_ZetCapturePerformRequest request, bool coalesce)
{
    std::lock_guard<std::mutex> l(iLock);
    // Coalescing drops a request only while an equal one still waits. One that is already being
    // performed has left the queue, so a new one is added.
    if (coalesce)
        for (const auto& waiting : iRequestQueue)
            if (waiting.isEqual(request)) return;
    iRequestQueue.push_back(std::move(request));
    // Waits hold an event's mutex and not iLock, so they read the queue length from this atomic
    // copy. It must change before the wake-ups below, or a woken thread could find nothing to do
    // and sleep again.
    iQueued.store(iRequestQueue.size(), std::memory_order_release);
    if (!stopped()) {
        iWakeups.fetch_add(1, std::memory_order_acq_rel);
        EVENT_Unblock(&iStopEvent);
        EVENT_Unblock(&iPauseEvent);
        if (iKVM && iKVM->flushesOnCaptureThread()) iKVM->kvmSignal();
    }
}

// Removes the first equal request that still waits. One already taken by the capture thread runs
// regardless.
void ZetCapture::Cancel(const _ZetCapturePerformRequest& request)
{
    std::lock_guard<std::mutex> l(iLock);
    auto it = std::find_if(iRequestQueue.begin(), iRequestQueue.end(),
                           [&](const _ZetCapturePerformRequest& r) { return r.isEqual(request); });
    if (it == iRequestQueue.end()) return;
    iRequestQueue.erase(it);
    iQueued.store(iRequestQueue.size(), std::memory_order_release);
}

// Takes the request out under the lock so that it is performed without it and may itself queue
// more.
bool ZetCapture::FirstRequest(_ZetCapturePerformRequest* request)
{
    std::lock_guard<std::mutex> l(iLock);
    if (iRequestQueue.empty()) return false;
    *request = std::move(iRequestQueue.front());
    iRequestQueue.pop_front();
    iQueued.store(iRequestQueue.size(), std::memory_order_release);
    return true;
}

// Runs on the capture thread with no lock held. It goes on until the queue is empty, including
// requests added by those it performs.
void ZetCapture::DrainRequestQueue()
{
    if (iKVM) iKVM->kvmFlushOnCaptureThread();
    _ZetCapturePerformRequest request;
    while (FirstRequest(&request)) {
        request.perform();
        request = _ZetCapturePerformRequest{};  // target and object released before the next one runs
    }
}

void ZetCapture::wakeUpCaptureThread()
{
    std::lock_guard<std::mutex> l(iLock);
    if (stopped()) return;
    // iUnblocks is left alone, so a Delay serves its work and then sleeps out the rest, whereas a
    // pacing wait ends.
    iWakeups.fetch_add(1, std::memory_order_acq_rel);
    EVENT_Unblock(&iStopEvent);
    if (!EVENT_State(&iPauseEvent)) EVENT_Unblock(&iPauseEvent);
    if (iKVM) iKVM->kvmSignal();
}

// Wakes the capture thread out of any wait without setting the stop event;
// the wait it leaves (a delay, a pacing wait) ends.
void ZetCapture::Unblock()
{
    // Raised before iWakeups, so a thread that sees the new wake-up count also sees the unblock.
    // In the other order Delay could take the new count as already handled and sleep on.
    iUnblocks.fetch_add(1, std::memory_order_acq_rel);
    iWakeups.fetch_add(1, std::memory_order_acq_rel);
    EVENT_Unblock(&iStopEvent);
    if (iKVM && iKVM->flushesOnCaptureThread()) EVENT_Unblock(iKVM->kvmEvent());
}

// Sleeps until the event is set, a stop, a queued request, a new wake-up or the deadline; only the
// deadline returns false. The caller must read seen before it looks for work: a wake-up that
// arrives in between then makes the counts differ, and the wait ends at once.
bool ZetCapture::WaitOn(Event* e, int64_t nanos, uint64_t seen)
{
    const int64_t deadline = iClock->nanos() + std::max<int64_t>(nanos, 0);
    bool signalled = true;
    pthread_mutex_lock(&e->posix.mut);
    while (e->state.load(std::memory_order_relaxed) != 1 && !stopped() &&
           iQueued.load(std::memory_order_acquire) == 0 && iWakeups.load(std::memory_order_acquire) == seen) {
        // A reported timeout counts only when the clock agrees that the deadline has passed;
        // otherwise the conditions are tested again.
        if (!iClock->waitUntil(&e->posix.cond, &e->posix.mut, deadline) && iClock->nanos() >= deadline) {
            signalled = false;
            break;
        }
    }
    pthread_mutex_unlock(&e->posix.mut);
    return signalled;
}

// Has no deadline and does not test iWakeups, so a wake-up without a queued request leaves the
// capture paused.
void ZetCapture::WaitWhilePaused()
{
    // The pause wait also ends on a stop (which resets the pause event and
    // wakes it) and on a queued request, which gets one cycle.
    pthread_mutex_lock(&iPauseEvent.posix.mut);
    while (iPauseEvent.state.load(std::memory_order_relaxed) != 1 && !stopped() &&
           iQueued.load(std::memory_order_acquire) == 0)
        pthread_cond_wait(&iPauseEvent.posix.cond, &iPauseEvent.posix.mut);
    pthread_mutex_unlock(&iPauseEvent.posix.mut);
}

void ZetCapture::Delay(int64_t milliseconds)
{
    const int64_t deadline = iClock->nanos() + milliseconds * kNanosPerMilli;
    // Such a KVM has its own event for incoming work, so the thread sleeps on that one. This is
    // why stop, Enqueue and Unblock signal the KVM as well.
    const bool kvmWaits = iKVM && iKVM->flushesOnCaptureThread();
    // An Unblock ends the delay; a queued request only wakes it to be served.
    const uint64_t unblocks = iUnblocks.load(std::memory_order_acquire);
    for (;;) {
        // Read before the queue is drained, so a request arriving after the drain cuts the next
        // wait short. A request 200 ms into a 500 ms delay is served, and the remaining 300 ms are
        // then waited out.
        const uint64_t seen = iWakeups.load(std::memory_order_acquire);
        DrainRequestQueue();
        if (stopped() || iUnblocks.load(std::memory_order_acquire) != unblocks) return;
        const int64_t now = iClock->nanos();
        if (now >= deadline) return;
        WaitOn(kvmWaits ? iKVM->kvmEvent() : &iStopEvent, deadline - now, seen);
    }
}

// ---- Settings ----------------------------------------------------------------------------------------------------

void ZetCapture::UpdateCaptureFormat()
{
    iCaptureFormat = ZetCapture_FormatWord(iCaptureFormat, iColorFormat, iPrefs != nullptr,
                                           iPrefs ? iPrefs->captureFormat() : 0, iPrefs ? iPrefs->imageRotation() : 0);
}

void ZetCapture::UpdateCropRect()
{
    iCropRect = iPrefs && iPrefs->cropEnabled() ? iPrefs->cropRectangle() : zet_rect{};
}

void ZetCapture::setPrefs(std::shared_ptr<ZetSettings> prefs)
{
    std::shared_ptr<ZetSettings> old;
    {
        // Settings, crop and format change under one lock, so the capture thread cannot pair new
        // settings with an old crop.
        std::lock_guard<std::mutex> l(iLock);
        if (iPrefs == prefs) return;
        old = iPrefs;
        iPrefs = prefs;
        UpdateCropRect();
        UpdateCaptureFormat();
    }
    // Done without iLock, because prefsItemChanged takes it.
    if (old)
        for (int item : kObservedItems) old->removeObserver(this, item);
    old.reset();
    for (int item : kObservedItems) {
        // Registered before the value is applied, so a change made in between is not missed. The
        // values are applied even when there are no new settings, which returns the capture to its
        // defaults.
        if (prefs) prefs->addObserver(shared_from_this(), item);
        prefsItemChanged(item, prefs.get());
    }
}

void ZetCapture::prefsItemChanged(int item, ZetSettings*)
{
    // The engine reads its own settings, whoever calls.
    const std::shared_ptr<ZetSettings> settings = prefs();
    switch (item) {
    case ZetPrefsItem_CaptureFormat:
    case ZetPrefsItem_ImageRotation: {
        std::lock_guard<std::mutex> l(iLock);
        UpdateCaptureFormat();
        break;
    }
    case ZetPrefsItem_CropEnabled:
    case ZetPrefsItem_CropRect: {
        std::lock_guard<std::mutex> l(iLock);
        UpdateCropRect();
        break;
    }
    case ZetPrefsItem_LimitFrameRate:
    case ZetPrefsItem_MaxFps: {
        iDevice->setMaxFps(settings && settings->limitFrameRate() ? static_cast<double>(settings->maxFps()) : 0.0);
        // Ends a wait computed from the old rate.
        Unblock();
        std::lock_guard<std::mutex> l(iLock);
        // Frames taken at the old rate would skew the pacing. After 101 frames in 10 s, a new
        // limit of 5 fps would count them as 20 s worth and hold back the following frames.
        ClearHistory();
        break;
    }
    case ZetPrefsItem_AudioEnabled:
        if (settings && settings->audioEnabled()) {
            if (!previewMode() && iDevice->numberOfAudioConsumers() > 0) iDevice->startAudio(settings->audioFormat());
        } else {
            iDevice->stopAudio();
        }
        break;
    case ZetPrefsItem_AudioFormat:
        // The format is handed over only when audio starts, so a change needs a stop and a new
        // start.
        iDevice->stopAudio();
        if (settings && settings->audioEnabled() && !previewMode() && iDevice->numberOfAudioConsumers() > 0)
            iDevice->startAudio(settings->audioFormat());
        break;
    default:
        break;
    }
}

// ---- Life cycle ---------------------------------------------------------------------------------------------------

void ZetCapture::stop()
{
    std::lock_guard<std::mutex> l(iLock);
    EVENT_Set(&iStopEvent);
    EVENT_Reset(&iPauseEvent);
    EVENT_Unblock(&iPauseEvent);  // a thread waiting for the pause to end sees the stop
    if (iKVM) iKVM->kvmSignal();
}

// Waits for the threads of all captures in the process and returns false if some still run at the
// limit.
bool ZetCapture::WaitForAllThreads(std::chrono::milliseconds limit)
{
    CaptureThreads& t = Threads();
    std::unique_lock<std::mutex> l(t.lock);
    return t.ended.wait_for(l, limit, [&] { return t.running == 0; });
}

bool ZetCapture::waitUntilEnded(std::chrono::milliseconds limit)
{
    std::shared_ptr<ThreadEnd> end;
    {
        std::lock_guard<std::mutex> l(iLock);
        end = iThreadEnd;
    }
    // No thread was ever started, so there is nothing to wait for. iLock is released before the
    // wait because the thread needs it to finish. Called on the capture thread itself, the wait
    // could only run into its limit.
    if (!end) return true;
    std::unique_lock<std::mutex> l(end->lock);
    return end->cv.wait_for(l, limit, [&] { return end->ended; });
}

void ZetCapture::CaptureThread(std::shared_ptr<ZetCapture> capture, std::shared_ptr<ThreadEnd> end)
{
    {
        std::shared_ptr<ZetDevice> device = capture->iDevice;  // kept for the thread's life
        try {
            capture->CaptureLoop();
        } catch (...) {
            // Whatever went wrong, the capture has ended: it says so rather
            // than keep showing a state it has left.
            {
                std::lock_guard<std::mutex> l(capture->iLock);
                // Makes the capture count as stopped, so later requests wake nobody.
                EVENT_Set(&capture->iStopEvent);
            }
            // An observer may throw as well, and an exception leaving the thread would end the
            // process.
            try {
                capture->SetCaptureState(ZetCaptureState_Stopped);
            } catch (...) {
            }
        }
        // The capture goes first and the device at the end of the block, both before the end is
        // announced. Whoever waitUntilEnded releases can rely on the thread holding neither.
        capture.reset();
    }
    {
        std::lock_guard<std::mutex> l(end->lock);
        end->ended = true;
        end->cv.notify_all();
    }
    end.reset();
    CaptureThreads& threads = Threads();
    std::lock_guard<std::mutex> t(threads.lock);
    if (--threads.running == 0) threads.ended.notify_all();
}

void ZetCapture::CaptureLoop()
{
    int failures = 0;
    bool detected = false;
    bool grabbed = false;
    uint32_t input = 0;
    double lastDetection = currentTime();

    // A stop ends this pause early, and so does a queued request or any other wake-up.
    if (iPauseBeforeCapture) WaitOn(&iStopEvent, kPauseBeforeCaptureMs * kNanosPerMilli, iWakeups.load());
    if (stopped()) {
        SetCaptureState(ZetCaptureState_Stopped);
        return;
    }
    for (;;) {
        WaitWhilePaused();
        if (stopped()) break;
        const double now = currentTime();
        ioctl_videomode candidate;
        bool checkNow;
        std::shared_ptr<ZetSettings> settings;
        {
            // Working copies, so that the slow calls to the grabber run without the lock.
            std::lock_guard<std::mutex> l(iLock);
            candidate = iVideoMode;
            checkNow = iCheckVideoMode;
            settings = iPrefs;
        }
        bool changed = false;
        const float interval = settings ? settings->videoModeCheckInterval() : 0.0f;
        // Detection is repeated after a failed one, after a cycle without a frame, on demand, and
        // when the interval has passed. With an interval of 5, a detection at 100 s is followed by
        // one in the first cycle after 105 s. Zero turns the periodic check off.
        if (!detected || !grabbed || checkNow || (interval > 0 && now - lastDetection > interval)) {
            if (checkNow) {
                std::lock_guard<std::mutex> l(iLock);
                // Cleared before the detection, so a demand made while it runs is kept for the
                // next cycle.
                iCheckVideoMode = false;
            }
            detected = iDevice->detectVideoMode(&candidate);
            lastDetection = now;
            if (detected) input = iDevice->inputSignalType();
        }
        grabbed = false;

        uint32_t format;
        zet_rect crop;
        bool picture;
        {
            std::lock_guard<std::mutex> l(iLock);
            format = iCaptureFormat;
            crop = iCropRect;
            if (!detected) {
                if (iVideoMode.width || iVideoMode.height || iVideoMode.vfreq) {
                    // With the mode zeroed, finding the same signal again counts as a change.
                    iVideoMode = ioctl_videomode{};
                    iInputMask = 0;
                    changed = true;
                }
                ClearHistory();
            } else {
                changed = iInputMask != input || iVideoMode.width != candidate.width ||
                          iVideoMode.height != candidate.height || Tenths(iVideoMode.vfreq) != Tenths(candidate.vfreq);
                iInputMask = input;
                iVideoMode = candidate;
            }
            picture = iVideoMode.width != 0 && iVideoMode.height != 0;
        }

        vesa_videomode current;
        if (!detected) {
            // The fourth failure in a row (without a cycle reaching the grab)
            // stops the capture.
            if (failures++ >= 3) {
                std::lock_guard<std::mutex> l(iLock);
                EVENT_Set(&iStopEvent);
            } else {
                Delay(kRetryDelayMs);
            }
        } else if (!picture) {
            SetCaptureState(ZetCaptureState_NoSignal);
            Delay(kRetryDelayMs);
        } else if (iDevice->getCurrentVideoMode(&current) && !(current.Type & kModeSupportedForCapture)) {
            // Reached only when the grabber reported its mode and the mode lacks the flag. If it
            // cannot be asked, the grab is tried anyway.
            SetCaptureState(ZetCaptureState_Unsupported);
            Delay(kRetryDelayMs);
        } else {
            failures = 0;
            // Observers learn that capturing has begun before they get the new video mode.
            SetCaptureState(ZetCaptureState_Capturing);
            if (changed) FireVideoModeChange();
            // Read before the drain and the grab, so a wake-up during either one ends the pacing
            // wait below at once.
            const uint64_t seen = iWakeups.load(std::memory_order_acquire);
            DrainRequestQueue();
            std::shared_ptr<ZetFrame> frame = ZetFrame::frameWithDevice(iDevice, format, crop);
            if (frame) {
                grabbed = true;
                NewFrame(frame);
                frame.reset();  // the record goes back before any wait
                failures = 0;
                _ZetFrameStat window{};
                bool haveWindow = false;
                const bool preview = previewMode();
                const bool limit = settings && settings->limitFrameRate();
                const float maxFps = settings ? settings->maxFps() : 0.0f;
                if (!preview && limit && maxFps > 0) {
                    std::lock_guard<std::mutex> l(iLock);
                    // No minimum span, so pacing can start with the second frame instead of after
                    // three seconds.
                    haveWindow = FrameStat(&window, 0.0);
                }
                // A preview delay is served by Delay, which handles requests and then sleeps on. A
                // pacing wait is a single WaitOn that any request cuts short, so the next cycle
                // serves it.
                const ZetPace pace =
                    ZetCapture_Pace(preview, settings != nullptr, limit, maxFps, haveWindow ? &window : nullptr, now);
                if (pace.kind == ZetPace::Delay)
                    Delay(pace.milliseconds);
                else if (pace.kind == ZetPace::Wait)
                    WaitOn(&iStopEvent, pace.nanoseconds, seen);
            } else {
                // grabbed is still false, so the next cycle detects the mode again. The history is
                // cleared so that no rate is measured across the gap.
                failures++;
                std::lock_guard<std::mutex> l(iLock);
                ClearHistory();
            }
        }
        if (stopped()) break;
    }
    SetCaptureState(ZetCaptureState_Stopped);
}
