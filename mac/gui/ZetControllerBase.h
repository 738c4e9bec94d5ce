// The common base of the capture observers of the user interface (capture
// window, drawer preview): it receives the capture thread's callbacks, keeps
// at most one pending frame, and re-posts every event to the main thread as
// a ZetControllerMessage, where the handlers run. No Qt: messages go through
// the UI layer's main run loop (ui_core.h).
//
// Objects are shared: an observer is made with std::make_shared (of a
// subclass) before setCapture, since the capture holds it weakly and each
// posted message holds it until the main thread has handled it.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/gui/ZetCapture.h"

#include <cstdint>
#include <memory>
#include <mutex>

class ZetDevice;
class ZetFrame;

// One event re-posted to the main thread.
class ZetControllerMessage {
public:
    enum Type : int32_t { NewFrame = 0, StateChange = 1, VideoModeChange = 2 };

    static std::shared_ptr<ZetControllerMessage> message(int32_t type, std::shared_ptr<ZetCapture> source);
    static std::shared_ptr<ZetControllerMessage> stateChangeMessage(int32_t state, std::shared_ptr<ZetCapture> source);
    static std::shared_ptr<ZetControllerMessage> videoModeChangeMessage(const ioctl_videomode* mode, uint32_t input,
                                                                        std::shared_ptr<ZetCapture> source);

    int32_t type() const { return iType; }
    const std::shared_ptr<ZetCapture>& source() const { return iSource; }
    int64_t sent() const { return iSent; }  // ms since 1970 at creation
    int32_t state() const { return iData.state; }
    const ioctl_videomode* mode() const { return &iData.videoMode.mode; }
    uint32_t input() const { return iData.videoMode.input; }

private:
    ZetControllerMessage(int32_t type, std::shared_ptr<ZetCapture> source);
    int32_t iType;
    std::shared_ptr<ZetCapture> iSource;
    int64_t iSent;
    union {
        int32_t state;
        struct {
            ioctl_videomode mode;
            uint32_t input;
        } videoMode;
    } iData{};
};

class ZetControllerBase : public ZetCaptureObserver, public std::enable_shared_from_this<ZetControllerBase> {
public:
    ZetControllerBase() = default;
    // Leaves its capture (removed as observer).
    ~ZetControllerBase() override;
    ZetControllerBase(const ZetControllerBase&) = delete;
    ZetControllerBase& operator=(const ZetControllerBase&) = delete;

    std::shared_ptr<ZetCapture> capture() const;
    std::shared_ptr<ZetDevice> device() const;
    // Observes another capture (NULL: none). Then, on the caller's thread,
    // handleStateChange and handleVideoModeChange with the new capture's
    // state and mode (state 5 and no source for NULL).
    void setCapture(std::shared_ptr<ZetCapture> capture);

    // ZetCaptureObserver (capture thread, except previewMode). A frame of a
    // capture other than the observed one (left a moment ago) is dropped,
    // and its state changes leave the observed one's pending frame alone.
    bool previewMode(ZetCapture* capture) override;
    void stateChange(int32_t state, ZetCapture* source) override;
    void videoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source) override;
    void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override;

    // Hands the message to the main thread without waiting (NULL: nothing).
    void postMessage(std::shared_ptr<ZetControllerMessage> message);
    // Main thread: drops a message of a capture no longer observed; else
    // calls the handler of its type (a new-frame message shows the pending
    // frame, if any).
    void handleControllerMessage(const ZetControllerMessage& message);

    // Handlers for subclasses (main thread). The base stores the state, and
    // the mode (zero for NULL) and input.
    virtual void handleStateChange(int32_t state, ZetCapture* source);
    virtual void handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source);
    virtual void handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source);

    int32_t lastKnownState() const { return iLastKnownState; }
    ioctl_videomode lastKnownVideoMode() const { return iLastKnownVideoMode; }
    uint32_t lastKnownInput() const { return iLastKnownInput; }
    bool hasPendingFrame() const;

protected:
    mutable std::mutex iLock;  // the pending frame and previewMode's reads
    std::shared_ptr<ZetCapture> iCapture;
    std::shared_ptr<ZetFrame> iNextFrame;
    ioctl_videomode iLastKnownVideoMode{};  // main thread
    uint32_t iLastKnownInput = 0;
    int32_t iLastKnownState = 0;
};
