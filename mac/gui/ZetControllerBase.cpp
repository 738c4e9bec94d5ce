// Capture observers of the user interface: the one-pending-frame hand-off
// and the messages that move capture events to the main thread.
#include "mac/gui/ZetControllerBase.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetFrame.h"
#include "platform/ui/ui_core.h"
#include "tobra/s_time.h"

// ---- Messages ---------------------------------------------------------------------------------------

ZetControllerMessage::ZetControllerMessage(int32_t type, std::shared_ptr<ZetCapture> source)
    : iType(type), iSource(std::move(source)), iSent(TIME_Now())
{
}

std::shared_ptr<ZetControllerMessage> ZetControllerMessage::message(int32_t type, std::shared_ptr<ZetCapture> source)
{
    // The constructor is private, so std::make_shared could not reach it; the object is made with
    // new inside the class.
    return std::shared_ptr<ZetControllerMessage>(new ZetControllerMessage(type, std::move(source)));
}

std::shared_ptr<ZetControllerMessage> ZetControllerMessage::stateChangeMessage(int32_t state,
                                                                               std::shared_ptr<ZetCapture> source)
{
    auto m = message(StateChange, std::move(source));
    // State and video mode share one union, so a reader looks at type() before it calls state(),
    // mode() or input().
    m->iData.state = state;
    return m;
}

std::shared_ptr<ZetControllerMessage> ZetControllerMessage::videoModeChangeMessage(const ioctl_videomode* mode,
                                                                                   uint32_t input,
                                                                                   std::shared_ptr<ZetCapture> source)
{
    auto m = message(VideoModeChange, std::move(source));
    if (mode) m->iData.videoMode.mode = *mode;
    m->iData.videoMode.input = input;
    return m;
}

// ---- Observer base ------------------------------------------------------------------------------------

namespace {

// Turns the raw pointer of a callback into shared ownership, so that a posted message keeps its
// capture alive. NULL stays NULL; any other capture must already be held by a shared_ptr, or
// shared_from_this throws.
std::shared_ptr<ZetCapture> Shared(ZetCapture* capture)
{
    return capture ? capture->shared_from_this() : nullptr;
}

}  // namespace

ZetControllerBase::~ZetControllerBase()
{
    // The pending frame is released while iCapture still holds its capture. Removal goes by raw
    // pointer because shared_from_this no longer works in a destructor.
    iNextFrame.reset();
    if (iCapture) iCapture->removeObserver(this);
}

std::shared_ptr<ZetCapture> ZetControllerBase::capture() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iCapture;
}

std::shared_ptr<ZetDevice> ZetControllerBase::device() const
{
    auto c = capture();
    return c ? c->device() : nullptr;
}

bool ZetControllerBase::hasPendingFrame() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iNextFrame != nullptr;
}

void ZetControllerBase::setCapture(std::shared_ptr<ZetCapture> capture)
{
    std::shared_ptr<ZetCapture> old;
    std::shared_ptr<ZetFrame> dropped;
    {
        // The lock is held for the comparison alone. previewMode takes the same non-recursive
        // mutex, so a capture that asked for it from inside the calls below would deadlock if the
        // lock were still held.
        std::lock_guard<std::mutex> l(iLock);
        if (iCapture == capture) return;
        old = iCapture;
    }
    if (old) {
        old->removeObserver(this);
        old->updatePreviewMode();
    }
    {
        // Until this point the old capture's frames are still accepted. Taking the slot's frame in
        // the same step as the switch leaves the slot empty, so the new capture's first frame
        // posts a message.
        std::lock_guard<std::mutex> l(iLock);
        dropped = std::move(iNextFrame);
        iCapture = capture;
    }
    // Both go outside the lock, the frame before the reference to its capture.
    dropped.reset();
    old.reset();
    if (capture) {
        // Registration follows the assignment of iCapture, since newFrame drops frames whose
        // source is not the observed capture.
        capture->addObserver(shared_from_this());
        capture->updatePreviewMode();
    }
    // The stored values are cleared before the handlers run, so an override that reads them finds
    // nothing of the previous capture.
    iLastKnownState = 0;
    iLastKnownVideoMode = ioctl_videomode{};
    iLastKnownInput = 0;
    if (capture) {
        ioctl_videomode mode;
        uint32_t input;
        capture->videoMode(&mode, &input);
        handleStateChange(capture->state(), capture.get());
        handleVideoModeChange(&mode, input, capture.get());
    } else {
        // Without a capture handleVideoModeChange is not called; the stored mode and input stay at
        // the zeros set above.
        handleStateChange(ZetCaptureState_Stopped, nullptr);
    }
}

bool ZetControllerBase::previewMode(ZetCapture* capture)
{
    std::lock_guard<std::mutex> l(iLock);
    // True for a capture other than the observed one, and so for any capture while none is
    // observed.
    return capture != iCapture.get();
}

void ZetControllerBase::stateChange(int32_t state, ZetCapture* source)
{
    // The source's present state is asked for, not the argument. When the slot is emptied here, a
    // new-frame message already under way finds nothing and does nothing.
    if (source && source->state() != ZetCaptureState_Capturing) {
        // Declared before the lock guard, so it is destroyed after it: the frame is released with
        // the mutex free.
        std::shared_ptr<ZetFrame> dropped;
        std::lock_guard<std::mutex> l(iLock);
        // A capture just left says nothing of the observed one's frame.
        if (source == iCapture.get()) dropped = std::move(iNextFrame);
    }
    postMessage(ZetControllerMessage::stateChangeMessage(state, Shared(source)));
}

void ZetControllerBase::videoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source)
{
    postMessage(ZetControllerMessage::videoModeChangeMessage(mode, input, Shared(source)));
}

// If frames A, B and C arrive before the main thread runs, A posts the message, B replaces A and C
// replaces B; the single message then shows C.
void ZetControllerBase::newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source)
{
    std::shared_ptr<ZetFrame> previous;
    {
        std::lock_guard<std::mutex> l(iLock);
        // The thread of a capture just left may still be handing over a
        // frame: it is not kept. Its message would be dropped on the main
        // thread without emptying the slot, and a slot that stays full
        // posts no message for the new capture's frames: none would show.
        if (source != iCapture.get()) return;
        previous = std::move(iNextFrame);
        iNextFrame = frame;
    }
    // A message for the slot is already on its way when it held a frame:
    // the newest frame wins and the older one goes back here.
    if (!previous) postMessage(ZetControllerMessage::message(ZetControllerMessage::NewFrame, Shared(source)));
}

void ZetControllerBase::postMessage(std::shared_ptr<ZetControllerMessage> message)
{
    if (!message) return;
    std::shared_ptr<ZetControllerBase> self = shared_from_this();
    UI_PerformOnMainThread([self, message] { self->handleControllerMessage(*message); }, false);
}

void ZetControllerBase::handleControllerMessage(const ZetControllerMessage& message)
{
    // Two NULLs compare equal, so a message without a source passes while nothing is observed.
    if (message.source() != capture()) return;
    switch (message.type()) {
    case ZetControllerMessage::VideoModeChange:
        handleVideoModeChange(message.mode(), message.input(), message.source().get());
        break;
    case ZetControllerMessage::StateChange:
        handleStateChange(message.state(), message.source().get());
        break;
    case ZetControllerMessage::NewFrame: {
        std::shared_ptr<ZetFrame> frame;
        {
            std::lock_guard<std::mutex> l(iLock);
            // Emptying the slot before the handler runs lets a frame that arrives during drawing
            // post its own message, and the handler works without the lock.
            frame = std::move(iNextFrame);
        }
        if (frame) handleNewFrame(frame, message.source().get());
        break;
    }
    default:
        break;
    }
}

// An override that does not call this version leaves lastKnownState() at its earlier value; the
// same holds for the mode and input below.
void ZetControllerBase::handleStateChange(int32_t state, ZetCapture*)
{
    iLastKnownState = state;
}

void ZetControllerBase::handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture*)
{
    iLastKnownVideoMode = mode ? *mode : ioctl_videomode{};
    iLastKnownInput = input;
}

void ZetControllerBase::handleNewFrame(const std::shared_ptr<ZetFrame>&, ZetCapture*)
{
}
