// The full screen of a capture window: the windowing system's own full
// screen of the capture window (its will/did handlers run around the
// window-state change, which Qt reports without them), or a borderless
// window covering the screen; the picture centred at its natural size or
// scaled down to fit, the toolbar hiding itself, and Escape leaving full
// screen; also the cursor while a sheet is shown. The full-screen command is
// an action of this sub-controller. Main thread only, except
// animationInProgress.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/gui/ZetWindowRoles.h"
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

// Where a picture of `picture` size sits in a full-screen view of `view`
// size: at its natural size when it fits, else scaled down to fit with its
// aspect kept, centred.
QRectF ZetFullScreenPictureRect(QSizeF picture, QSizeF view);
// Tests: whether windows made from now on take the windowing system's own
// full screen (true, the default) or cover the screen with a window of
// their own.
void ZetWindowController_SetFullScreenAPI(bool native);
bool ZetWindowController_NativeFullScreen();

// Presentation options of the windowing system's full screen.
inline constexpr uint32_t ZetPresentationFullScreen = 0x400;
inline constexpr uint32_t ZetPresentationAutoHideToolbar = 0x800;

class ZetWindowFullScreenController : public ZetWindowCommandTarget, public ZetWindowScreen {
    Q_OBJECT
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
    ZetWindowFullScreenController(ZetWindowState& owner, const Outlets& outlets);
    ~ZetWindowFullScreenController() override;
    // The picture (made after this sub-controller) and the toolbar, once
    // the window controller made them.
    void setPicture(ZetWindowPicture* picture) { iPicture = picture; }
    void setToolbar(UiToolbar* toolbar) { iToolbar = toolbar; }

    // The windowing system's own full screen of the window, in or out.
    Q_INVOKABLE void toggleFullScreen(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;
    void setFullScreen(bool fullScreen);
    void enterFullScreenMode();
    void exitFullScreenMode();
    void addControlsToView(QWidget* view);
    void resizeFullScreenView(QSizeF pictureSize) override;
    void fixFullScreenWindowPosition() override;
    void windowWillBeginSheet() override;
    void windowDidEndSheet() override;
    void initHiddenToolbarInFullScreenMode();
    void resizeWindowToMatchContentSizeInWindowMode();
    uint32_t willUseFullScreenPresentationOptions(uint32_t options);
    void windowWillEnterFullScreen();
    void windowDidEnterFullScreen();
    void windowDidFailToEnterFullScreen();
    void windowWillExitFullScreen();
    void windowDidExitFullScreen();
    void windowDidFailToExitFullScreen();

    bool isFullScreen() const override { return iFullScreen; }
    bool animationInProgress() const override
    {
        return iFullScreenAnimationInProgress.load(std::memory_order_acquire);
    }
    ZetWindow* fullScreenWindow() const;
    uint32_t fullScreenDisplayID() const { return iFullScreenDisplayID; }
    bool haveFullScreenAPI() const override { return iHaveFullScreenAPI; }
    uint32_t presentationOptions() const { return iPresentationOptions; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void retitleMenuItem(QAction* item, const QString& action) const override;

private:
    void AutoHideToolbar(QPoint windowPos);
    void ContentResized(QWidget* content);

    ZetWindowState& iOwner;
    ZetWindowPicture* iPicture = nullptr;
    ZetWindow* iWindow;
    ZetImageView* iImageView;
    QLabel* iLogo;
    QLabel* iStatus;
    QProgressBar* iProgress;
    QLabel* iTopLeftIndicator;
    UiToolbar* iToolbar = nullptr;
    QPointer<ZetWindow> iFullScreenWindow;
    QRect iWindowModeGeometry;        // the capture window's place before full screen
    bool iWindowModeShown = false;    // whether it had been on the screen as a window then
    zet_size iFullScreenEntrySize{};  // and the picture size it was made for
    bool iHaveFullScreenAPI = true;  // the windowing system's own full screen
    bool iToolbarWasVisible = false;
    bool iFullScreen = false;
    std::atomic<bool> iFullScreenAnimationInProgress{false};
    uint32_t iFullScreenDisplayID = 0;
    uint32_t iPresentationOptions = 0;
};
