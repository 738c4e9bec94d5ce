// The full screen of a capture window: the windowing system's own full
// screen of the capture window (its will/did handlers run around the
// window-state change, which Qt reports without them), or a borderless
// window covering the screen; the picture centred at its natural size or
// scaled down to fit, the toolbar hiding itself, and Escape leaving full
// screen. Main thread only, except animationInProgress.
#pragma once

#include "records/zet_ioctl.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSizeF>

#include <atomic>
#include <cstdint>

class QLabel;
class QProgressBar;
class ZetImageView;
class ZetWindow;
class ZetWindowController;

class ZetWindowFullScreenController : public QObject {
public:
    // The widgets full screen moves: the picture, the logo, status text and
    // progress indicator, the first indicator (the picture stays under the
    // indicators), and the window's toolbar.
    struct Outlets {
        ZetWindow* window = nullptr;
        ZetImageView* imageView = nullptr;
        QLabel* logo = nullptr;
        QLabel* status = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* topLeftIndicator = nullptr;
    };
    // Takes the windowing system's full screen when
    // ZetWindowController_NativeFullScreen answers true.
    ZetWindowFullScreenController(ZetWindowController& owner, const Outlets& outlets);
    ~ZetWindowFullScreenController() override;
    // The toolbar, once the window controller made it.
    void setToolbar(UiToolbar* toolbar) { iToolbar = toolbar; }

    void toggleFullScreen();
    void setFullScreen(bool fullScreen);
    void enterFullScreenMode();
    void exitFullScreenMode();
    void addControlsToView(QWidget* view);
    void resizeFullScreenView(QSizeF pictureSize);
    void fixFullScreenWindowPosition();
    void initHiddenToolbarInFullScreenMode();
    void resizeWindowToMatchContentSizeInWindowMode();
    uint32_t willUseFullScreenPresentationOptions(uint32_t options);
    void windowWillEnterFullScreen();
    void windowDidEnterFullScreen();
    void windowDidFailToEnterFullScreen();
    void windowWillExitFullScreen();
    void windowDidExitFullScreen();
    void windowDidFailToExitFullScreen();

    bool isFullScreen() const { return iFullScreen; }
    // Any thread: whether a transition into or out of full screen runs.
    bool animationInProgress() const { return iFullScreenAnimationInProgress.load(std::memory_order_acquire); }
    ZetWindow* fullScreenWindow() const { return iFullScreenWindow; }
    uint32_t fullScreenDisplayID() const { return iFullScreenDisplayID; }
    bool haveFullScreenAPI() const { return iHaveFullScreenAPI; }
    uint32_t presentationOptions() const { return iPresentationOptions; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void AutoHideToolbar(QPoint windowPos);
    void ContentResized(QWidget* content);

    ZetWindowController& iOwner;
    ZetWindow* iWindow;
    ZetImageView* iImageView;
    QLabel* iLogo;
    QLabel* iStatus;
    QProgressBar* iProgress;
    QLabel* iTopLeftIndicator;
    UiToolbar* iToolbar = nullptr;
    QPointer<ZetWindow> iFullScreenWindow;
    QRect iWindowModeGeometry;        // the capture window's place before full screen
    zet_size iFullScreenEntrySize{};  // and the picture size it was made for
    bool iHaveFullScreenAPI = true;  // the windowing system's own full screen
    bool iToolbarWasVisible = false;
    bool iFullScreen = false;
    std::atomic<bool> iFullScreenAnimationInProgress{false};
    uint32_t iFullScreenDisplayID = 0;
    uint32_t iPresentationOptions = 0;
};
