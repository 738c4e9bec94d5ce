// The capture window's full screen: the windowing system's own full screen
// of the capture window, or a borderless window of the sub-controller's
// covering the screen.
#include "mac/gui/ZetWindowFullScreen.h"

#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"

#include <QAction>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Each controller copies this value when it is constructed, so a later change affects windows made
// afterwards and not those already open.
bool gNativeFullScreen = true;

// The picture's rectangle in bounds of `bounds` size, compared by `viewAspect`.
QRectF FitRect(QSizeF picture, QSizeF bounds, double viewAspect)
{
    // Scales down to fit but never enlarges, and centres the result. 1920x1080 in 1280x800: aspect
    // 1.78 exceeds 1.6, so the width becomes 1280, the height 720 and the origin (0, 40). 640x480
    // in the same bounds keeps its size at (320, 160). The picture's sizes must be positive, since
    // both are used in divisions.
    const double w = picture.width(), h = picture.height();
    const double W = bounds.width(), H = bounds.height();
    const double aspect = w / h;
    double width, height;
    if (aspect > viewAspect) {
        width = std::min(w, W);
        height = width / aspect;
    } else {
        height = std::min(h, H);
        width = aspect * height;
    }
    return {(W - width) / 2, (H - height) / 2, width, height};
}

// Numbers are positions in Qt's screen list counted from 1, which leaves 0 to mean no screen or
// one that is not listed.
uint32_t DisplayNumber(const QScreen* screen)
{
    const auto screens = QGuiApplication::screens();
    const auto at = std::find(screens.begin(), screens.end(), screen);
    return at == screens.end() ? 0 : static_cast<uint32_t>(at - screens.begin()) + 1;
}

QScreen* ScreenOfNumber(uint32_t number)
{
    const auto screens = QGuiApplication::screens();
    // Number 0 and numbers past the end of the list, as after a screen was unplugged, give NULL
    // instead of an invalid index.
    return number >= 1 && number <= static_cast<uint32_t>(screens.size()) ? screens[number - 1] : nullptr;
}

constexpr const char* kWindowStyle = "zetWindowStyle";  // a widget's style sheet outside full screen

void SetFullScreenStyle(QWidget* widget, const QString& style)
{
    if (!widget) return;
    // The style is saved on the first call only. A second call before the restore would otherwise
    // store the full-screen style as the one to go back to.
    if (!widget->property(kWindowStyle).isValid()) widget->setProperty(kWindowStyle, widget->styleSheet());
    widget->setStyleSheet(style);
}

void RestoreWindowStyle(QWidget* widget)
{
    if (!widget || !widget->property(kWindowStyle).isValid()) return;
    widget->setStyleSheet(widget->property(kWindowStyle).toString());
    // Setting an invalid QVariant removes the dynamic property, so the next full screen saves the
    // style afresh and a second restore does nothing.
    widget->setProperty(kWindowStyle, QVariant());
}

}  // namespace

QRectF ZetFullScreenPictureRect(QSizeF picture, QSizeF view)
{
    // Guards the divisions here and in FitRect; an empty picture or a view without height gives an
    // empty rectangle.
    if (picture.width() <= 0 || picture.height() <= 0 || view.height() <= 0) return {};
    return FitRect(picture, view, view.width() / view.height());
}

void ZetWindowController_SetFullScreenAPI(bool native)
{
    gNativeFullScreen = native;
}

bool ZetWindowController_NativeFullScreen()
{
    return gNativeFullScreen;
}

// ---- The sub-controller -------------------------------------------------------------------

ZetWindowFullScreenController::ZetWindowFullScreenController(ZetWindowState& owner, const Outlets& outlets)
    : iOwner(owner), iWindow(outlets.window), iImageView(outlets.imageView), iLogo(outlets.logo),
      iStatus(outlets.status), iProgress(outlets.progress), iTopLeftIndicator(outlets.topLeftIndicator)
{
    // The windowing system's own full screen: the capture window itself
    // becomes the full-screen window.
    iHaveFullScreenAPI = ZetWindowController_NativeFullScreen();
    // In this mode both pointers name the same window, so code that needs the full-screen window
    // works for either mode. It also means the destructor must not delete it here.
    if (iHaveFullScreenAPI) iFullScreenWindow = iWindow;
    // The window and the image view are watched for Escape, the image view also for pointer moves,
    // and the content widget for resizes.
    iWindow->installEventFilter(this);
    iImageView->installEventFilter(this);
    if (QWidget* content = iWindow->centralWidget()) content->installEventFilter(this);
}

ZetWindowFullScreenController::~ZetWindowFullScreenController()
{
    if (!iHaveFullScreenAPI) {
        // Leaving first moves the image view and the controls back to the capture window. Deleting
        // the full-screen window before that would destroy them as its children.
        exitFullScreenMode();
        delete iFullScreenWindow.data();
    }
}

bool ZetWindowFullScreenController::eventFilter(QObject* watched, QEvent* e)
{
    // Resizes of the window and the image view arrive here too; ContentResized ignores widgets
    // other than the central one.
    if (e->type() == QEvent::Resize && iFullScreen) ContentResized(qobject_cast<QWidget*>(watched));
    if (watched == iImageView && e->type() == QEvent::MouseMove && iFullScreen)
        AutoHideToolbar(iImageView->mapTo(iImageView->window(), static_cast<QMouseEvent*>(e)->position().toPoint()));
    if (e->type() == QEvent::KeyPress && iFullScreen && !iImageView->kvmMode() &&
        (watched == iImageView || watched == iWindow || watched == iFullScreenWindow.data())) {
        // Escape leaves full screen (in KVM mode it goes to the captured
        // computer like every other key).
        const auto* key = static_cast<QKeyEvent*>(e);
        // The keypad flag is masked out, so it does not matter whether the key event carries it.
        // Escape with Shift or another modifier is passed on.
        if (key->key() == Qt::Key_Escape && !(key->modifiers() & ~Qt::KeypadModifier)) {
            std::weak_ptr<void> life = iOwner.life();
            // Leaving full screen can hide or reparent the very widget that is receiving this key,
            // so the toggle waits until the event has been delivered. iFullScreen is tested again
            // because the state may have changed by then.
            UI_MainRunLoop()->post([this, life] {
                if (auto keep = life.lock(); keep && iFullScreen) toggleFullScreen();
            });
            return true;
        }
    }
    return QObject::eventFilter(watched, e);
}

// ---- Commands ------------------------------------------------------------------------------

bool ZetWindowFullScreenController::validateAction(const QString& a) const
{
    if (a == QLatin1String("toggleFullScreen:")) return !iOwner.printing();
    return true;
}

void ZetWindowFullScreenController::retitleMenuItem(QAction* item, const QString& a) const
{
    if (a == QLatin1String("toggleFullScreen:"))
        item->setText(iFullScreen ? QStringLiteral("Exit Full Screen") : QStringLiteral("Enter Full Screen"));
}

void ZetWindowFullScreenController::toggleFullScreen(QObject*)
{
    // Repeats the menu's check, because Escape and setFullScreen come here without passing through
    // a menu item.
    if (!validateAction(QStringLiteral("toggleFullScreen:"))) return;
    if (!iHaveFullScreenAPI) {
        if (iFullScreen)
            exitFullScreenMode();
        else
            enterFullScreenMode();
        return;
    }
    iOwner.hideOpenSheets();
    if (!iFullScreen) {
        // Has to run before the other steps: windowDidEnterFullScreen relies on the toolbar state
        // and the options recorded there.
        willUseFullScreenPresentationOptions(ZetPresentationFullScreen);
        windowWillEnterFullScreen();
        iWindow->showFullScreen();
        // The window state right after the call decides between the did and the did-fail step, so
        // each announced transition is closed by one of them and the animation flag is cleared.
        if (iWindow->windowState() & Qt::WindowFullScreen)
            windowDidEnterFullScreen();
        else
            windowDidFailToEnterFullScreen();
    } else {
        windowWillExitFullScreen();
        iWindow->showNormal();
        if (iWindow->windowState() & Qt::WindowFullScreen)
            windowDidFailToExitFullScreen();
        else
            windowDidExitFullScreen();
    }
}

ZetWindow* ZetWindowFullScreenController::fullScreenWindow() const
{
    return iFullScreenWindow;
}

void ZetWindowFullScreenController::setFullScreen(bool fullScreen)
{
    // Asking for the current state does nothing. A change can still be refused by
    // toggleFullScreen, as while printing, so a caller should not assume that it took place.
    if (fullScreen != iFullScreen) toggleFullScreen();
}

// ---- The windowing system's transitions -------------------------------------------------------

uint32_t ZetWindowFullScreenController::willUseFullScreenPresentationOptions(uint32_t options)
{
    // isHidden reports whether the toolbar itself was hidden, not whether it is on the screen, so
    // the answer also holds for a window that has not been shown yet.
    iToolbarWasVisible = !iToolbar->isHidden();
    if (options & ZetPresentationFullScreen) options |= ZetPresentationAutoHideToolbar;
    // A hidden toolbar leaves the window, so that it cannot show up in full
    // screen; it comes back hidden once the window is there.
    if (!iToolbarWasVisible) iWindow->removeToolBar(iToolbar);
    iPresentationOptions = options;
    return options;
}

void ZetWindowFullScreenController::windowWillEnterFullScreen()
{
    // Set before enterFullScreenMode, whose call to resizeFullScreenView then measures against the
    // screen; the content still has its windowed size at this point.
    iFullScreenAnimationInProgress = true;
    enterFullScreenMode();
}

void ZetWindowFullScreenController::windowDidEnterFullScreen()
{
    // Cleared before the picture is fitted again, so that this second fit uses the size the
    // content really got.
    iFullScreenAnimationInProgress = false;
    if (auto frame = iPicture->currentFrame()) {
        const zet_size size = frame->cropSize();
        resizeFullScreenView(QSizeF(size.width, size.height));
    }
    // The toolbar hides itself and shows while the pointer is at the top.
    if (iToolbarWasVisible && (iPresentationOptions & ZetPresentationAutoHideToolbar)) iToolbar->hide();
    if (!iToolbarWasVisible) {
        std::weak_ptr<void> life = iOwner.life();
        // The toolbar is put back in a later turn of the main loop. Full screen may have ended by
        // then, which initHiddenToolbarInFullScreenMode checks.
        UI_MainRunLoop()->post([this, life] {
            if (auto keep = life.lock()) initHiddenToolbarInFullScreenMode();
        });
    }
}

void ZetWindowFullScreenController::windowDidFailToEnterFullScreen()
{
    iFullScreenAnimationInProgress = false;
    // enterFullScreenMode had already restyled the content and taken the image view out of its
    // layout; this puts both back.
    exitFullScreenMode();
}

void ZetWindowFullScreenController::windowWillExitFullScreen()
{
    iFullScreenAnimationInProgress = true;
    exitFullScreenMode();
}

void ZetWindowFullScreenController::windowDidExitFullScreen()
{
    iFullScreenAnimationInProgress = false;
    // The toolbar as it was before full screen.
    if (!iWindow->findChildren<UiToolbar*>().contains(iToolbar)) iWindow->addToolBar(Qt::TopToolBarArea, iToolbar);
    // A toolbar that was hidden before full screen is added to the window again but stays hidden.
    if (iToolbarWasVisible) iToolbar->show();
    iPresentationOptions = 0;
    iOwner.revalidateToolbar();
    std::weak_ptr<void> life = iOwner.life();
    // The geometry is restored in a later turn of the main loop, after showNormal and the steps
    // around it have finished.
    UI_MainRunLoop()->post([this, life] {
        if (auto keep = life.lock()) resizeWindowToMatchContentSizeInWindowMode();
    });
}

void ZetWindowFullScreenController::windowDidFailToExitFullScreen()
{
    iFullScreenAnimationInProgress = false;
}

void ZetWindowFullScreenController::initHiddenToolbarInFullScreenMode()
{
    if (!iFullScreen) return;
    if (iToolbar->parentWidget() != iWindow || !iWindow->findChildren<UiToolbar*>().contains(iToolbar))
        iWindow->addToolBar(Qt::TopToolBarArea, iToolbar);
    iToolbar->hide();
}

void ZetWindowFullScreenController::resizeWindowToMatchContentSizeInWindowMode()
{
    // The call was posted, so the window may have entered full screen again; the old geometry must
    // not be applied then.
    if (iFullScreen) return;
    // A window that started in full screen has no place from before: it
    // takes its size from before and goes where a new window goes, at its
    // picture's size.
    if (!iWindowModeShown) {
        iWindow->resize(iWindowModeGeometry.size());
        iPicture->restoreWindowPlace();
        return;
    }
    // The window goes back to its place and size from before full screen
    // (growing it to the picture's size would push it past the screen's
    // edges); a picture that changed its size meanwhile sizes it anew,
    // within the screen.
    iWindow->setGeometry(iWindowModeGeometry);
    // With 1280x720 on entry and still now, the size the user gave the window is kept. If the
    // source has switched to 1920x1080 meanwhile, checkImageSize fits the window to the new
    // picture.
    const zet_size natural = iPicture->naturalImageSize();
    if (natural.width != iFullScreenEntrySize.width || natural.height != iFullScreenEntrySize.height)
        iPicture->checkImageSize(true);
}

void ZetWindowFullScreenController::AutoHideToolbar(QPoint windowPos)
{
    if (!iFullScreen || !iHaveFullScreenAPI || !iToolbarWasVisible ||
        !(iPresentationOptions & ZetPresentationAutoHideToolbar))
        return;
    // The gap between the two limits keeps the toolbar from flickering. With a height of 50 it
    // appears at y <= 2 and goes at y > 74; between them nothing changes, so the pointer can reach
    // the buttons and overshoot a little.
    if (windowPos.y() <= 2 && iToolbar->isHidden())
        iToolbar->show();
    else if (!iToolbar->isHidden() && windowPos.y() > iToolbar->height() + 24)
        iToolbar->hide();
}

// ---- Entering and leaving ------------------------------------------------------------------------

void ZetWindowFullScreenController::enterFullScreenMode()
{
    // A second call would record the full-screen geometry as the place to return to.
    if (iFullScreen) return;
    // The window's place and size; its place means nothing before the
    // window has been on the screen as a window.
    iWindowModeGeometry = iWindow->geometry();
    iWindowModeShown = iWindow->isVisible();
    iFullScreenEntrySize = iPicture->naturalImageSize();
    QScreen* screen = iWindow->screen();
    // Kept for the borderless window: it tells whether an existing one can be reused and which
    // screen fixFullScreenWindowPosition returns it to.
    iFullScreenDisplayID = DisplayNumber(screen);
    const QRect screenFrame = screen ? screen->geometry() : QRect();

    // Set before the views are arranged, since resizeFullScreenView does nothing while this is
    // false.
    iFullScreen = true;
    iImageView->leaveKVMMode();

    QWidget* content = iWindow->centralWidget();
    if (iHaveFullScreenAPI) {
        // The selector names the content widget by its object name, so the black background is not
        // inherited by the widgets inside it.
        SetFullScreenStyle(content, QStringLiteral("#%1 { background-color: black; }").arg(content->objectName()));
        iPicture->setContentLimits(QSizeF(screenFrame.width(), screenFrame.height()), QSizeF(2147483648.0, 2147483648.0));
        // Size limits left over from window mode could keep the content from filling the screen.
        content->setMinimumSize(0, 0);
        content->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // The picture keeps the place full screen gives it.
        if (content->layout()) content->layout()->removeWidget(iImageView);
    } else {
        // The borderless window is kept between uses and replaced when the capture window has
        // moved to another screen. The old one can be deleted then, because leaving full screen
        // took the image view and the controls out of it.
        if (iFullScreenWindow && DisplayNumber(iFullScreenWindow->screen()) == iFullScreenDisplayID) {
            iFullScreenWindow->setGeometry(screenFrame);
        } else {
            ZetWindow* window = ZetWindow::initFullScreen(screenFrame, screen);
            window->setImageView(iImageView);
            auto* fullContent = new QWidget(window);
            fullContent->setObjectName(QStringLiteral("iFullScreenContent"));
            fullContent->setAutoFillBackground(true);
            fullContent->setStyleSheet(QStringLiteral("#iFullScreenContent { background-color: black; }"));
            window->setCentralWidget(fullContent);
            fullContent->resize(screenFrame.size());
            fullContent->installEventFilter(this);
            window->setWindowFlag(Qt::WindowStaysOnTopHint, true);  // above windows, below menus
            window->installEventFilter(this);
            delete iFullScreenWindow.data();
            iFullScreenWindow = window;
        }
        iWindow->makeFirstResponder(nullptr);
        QWidget* fullContent = iFullScreenWindow->centralWidget();
        if (content && content->layout()) content->layout()->removeWidget(iImageView);
        iImageView->setParent(fullContent);
        // Qt hides a widget when its parent changes, so it has to be shown again explicitly.
        iImageView->show();
        // Comes after the image view has moved, because the method ends by stacking that view
        // under the logo, which works among children of one parent.
        addControlsToView(fullContent);
    }

    if (auto frame = iPicture->currentFrame()) {
        const zet_size size = frame->cropSize();
        resizeFullScreenView(QSizeF(size.width, size.height));
    }
    SetFullScreenStyle(iStatus, iStatus->styleSheet() + QStringLiteral("; color: white;"));
    iOwner.hideOpenSheets();
    iImageView->setAutoHideCursor(true);

    if (!iHaveFullScreenAPI) {
        // The capture window is hidden once the borderless window is fully set up, and that window
        // is then raised and activated so that keys reach it.
        iWindow->hide();
        iFullScreenWindow->show();
        iFullScreenWindow->raise();
        iFullScreenWindow->activateWindow();
    }
}

void ZetWindowFullScreenController::exitFullScreenMode()
{
    if (!iFullScreen) return;
    // Cleared first, so that resize events caused by the rearranging below are ignored by the
    // event filter.
    iFullScreen = false;
    iImageView->leaveKVMMode();
    iImageView->setAutoHideCursor(false);

    QWidget* content = iWindow->centralWidget();
    auto* grid = content ? qobject_cast<QGridLayout*>(content->layout()) : nullptr;
    if (iHaveFullScreenAPI) {
        RestoreWindowStyle(content);
        RestoreWindowStyle(iStatus);
        // The view covers the whole 3 by 3 grid. It is then stacked under the indicator, which
        // would otherwise disappear behind the picture.
        if (grid) grid->addWidget(iImageView, 0, 0, 3, 3);
        iImageView->stackUnder(iTopLeftIndicator);
        iPicture->checkImageSize(true);
    } else {
        iFullScreenDisplayID = 0;
        if (iFullScreenWindow) iFullScreenWindow->hide();
        addControlsToView(content);
        RestoreWindowStyle(iStatus);
        iImageView->setParent(content);
        if (grid) grid->addWidget(iImageView, 0, 0, 3, 3);
        iImageView->stackUnder(iTopLeftIndicator);
        // Changing the parent has hidden the view. It is shown again just when a capture is
        // running and has a frame; otherwise the placeholder controls stay in sight.
        iImageView->setVisible(iOwner.lastKnownState() == ZetCaptureState_Capturing && iPicture->currentFrame());
        if (iFullScreenWindow) iFullScreenWindow->makeFirstResponder(nullptr);
        iWindow->makeFirstResponder(iImageView);
        iWindow->show();
        iWindow->raise();
        iWindow->activateWindow();
        // A window that was on the screen before is fitted to its picture. One that began in full
        // screen has no earlier place, so it takes the recorded size and then a place from
        // restoreWindowPlace.
        if (iWindowModeShown) {
            iPicture->checkImageSize(true);
        } else {
            iWindow->resize(iWindowModeGeometry.size());
            iPicture->restoreWindowPlace();
        }
    }
}

void ZetWindowFullScreenController::addControlsToView(QWidget* view)
{
    if (!view) return;
    if (view == iWindow->centralWidget()) {
        // Back into the window's own arrangement, where its layout places them.
        if (auto* box = iWindow->findChild<QVBoxLayout*>(QStringLiteral("iPlaceholderLayout"))) {
            // Inserting at 1, 2 and 3 in this order gives logo, status, progress from top to
            // bottom, after the item at index 0.
            box->insertWidget(1, iLogo, 0, Qt::AlignHCenter);
            box->insertWidget(2, iStatus, 0, Qt::AlignHCenter);
            box->insertWidget(3, iProgress, 0, Qt::AlignHCenter);
        }
        return;
    }
    // Read before the loop, because setParent hides each widget and its former visibility would be
    // lost.
    const bool progress = !iProgress->isHidden(), status = !iStatus->isHidden(), logo = !iLogo->isHidden();
    for (QWidget* w : {static_cast<QWidget*>(iProgress), static_cast<QWidget*>(iStatus), static_cast<QWidget*>(iLogo)}) {
        // The widget leaves its old layout first; here it is placed by hand instead.
        if (w->parentWidget() && w->parentWidget()->layout()) w->parentWidget()->layout()->removeWidget(w);
        w->setParent(view);
    }
    iProgress->setVisible(progress);
    iStatus->setVisible(status);
    iLogo->setVisible(logo);
    const int W = view->width(), H = view->height();
    // The preferred size is capped by the maximum. A bar of 200x20 in a 1920x1080 view lands at
    // (860, 530).
    const QSize p = iProgress->sizeHint().boundedTo(iProgress->maximumSize());
    iProgress->setGeometry((W - p.width()) / 2, (H - p.height()) / 2, p.width(), p.height());
    const int sh = iStatus->sizeHint().height();
    iStatus->setGeometry(0, (H - sh) / 2, W, sh);
    iLogo->move(11, 11);
    iLogo->resize(iLogo->sizeHint());
    // Keeps the picture behind the logo, which must already be a child of the same view.
    iImageView->stackUnder(iLogo);
}

void ZetWindowFullScreenController::resizeFullScreenView(QSizeF picture)
{
    if (!iFullScreen || picture.width() <= 0 || picture.height() <= 0) return;
    ZetWindow* window = iFullScreenWindow ? iFullScreenWindow.data() : iWindow;
    QWidget* content = window->centralWidget();
    if (!content) return;
    QSizeF bounds = content->size();
    // Taken from the content before the next line may replace the bounds with the screen's size. A
    // content without height counts as square, which avoids a division by zero.
    const double viewAspect = bounds.height() > 0 ? bounds.width() / bounds.height() : 1.0;
    if (iFullScreenAnimationInProgress && window->screen()) bounds = window->screen()->geometry().size();
    iImageView->setGeometry(FitRect(picture, bounds, viewAspect).toRect());
}

void ZetWindowFullScreenController::fixFullScreenWindowPosition()
{
    // Applies to the borderless window alone; the windowing system places its own full-screen
    // window.
    if (!iFullScreen || iHaveFullScreenAPI || !iFullScreenWindow) return;
    // If the recorded number no longer matches a screen, the window stays where it is.
    if (QScreen* screen = ScreenOfNumber(iFullScreenDisplayID)) iFullScreenWindow->setGeometry(screen->geometry());
}

void ZetWindowFullScreenController::ContentResized(QWidget* content)
{
    if (!iFullScreen || !content) return;
    ZetWindow* window = iFullScreenWindow ? iFullScreenWindow.data() : iWindow;
    if (content != window->centralWidget()) return;
    // In the borderless window no layout places the controls, so they are positioned again for
    // each new size. This happens before the picture is fitted.
    if (!iHaveFullScreenAPI) addControlsToView(content);
    const zet_size natural = iPicture->naturalImageSize();
    resizeFullScreenView(QSizeF(natural.width, natural.height));
}

// ---- Sheets ---------------------------------------------------------------------------------------

void ZetWindowFullScreenController::windowWillBeginSheet()
{
    // A sheet needs a visible pointer, even in full screen.
    iImageView->setAutoHideCursor(false);
}

void ZetWindowFullScreenController::windowDidEndSheet()
{
    // Full screen may have ended while the sheet was open, and in window mode the pointer has to
    // stay visible.
    if (iFullScreen) iImageView->setAutoHideCursor(true);
}
