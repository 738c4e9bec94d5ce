// The capture window's picture, status texts, title, miniwindow, content
// size and kept place, driven by the shown capture's events.
#include "mac/gui/ZetWindowStatus.h"

#include "common/shared/zetcom_crop.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageRep.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowRecorder.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>

// ---- Sizes -----------------------------------------------------------------------------

zet_size ZetNaturalImageSize(const zet_size* frameSize, int32_t modeWidth, int32_t modeHeight, bool cropEnabled,
                             zet_rect cropRectangle, int32_t imageRotation, bool fullScreen)
{
    if (frameSize) return *frameSize;  // already cropped and turned
    zet_size size;
    if (modeWidth != 0 && modeHeight != 0) {
        size = {modeWidth, modeHeight};
        zet_rect crop = cropRectangle;
        if (cropEnabled && crop.width != 0 && crop.height != 0 &&
            zetcom_crop_normalize_rect(&crop, modeWidth, modeHeight, 0))
            size = {crop.width, crop.height};
    } else if (fullScreen) {
        size = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
    } else {
        size = {ZetDefaultContentWidth, ZetDefaultContentHeight};
    }
    if (imageRotation == 1 || imageRotation == 2) std::swap(size.width, size.height);
    return size;
}

QSizeF ZetTargetContentSize(QSizeF natural, QRectF frame, QRectF visible, QSizeF content)
{
    const double w = natural.width(), h = natural.height();
    // The window keeps its top edge and grows downwards; the growth stops at
    // the bottom of the screen's usable area.
    double h1 = h;
    const double roomBelow = (visible.y() + visible.height()) - (frame.y() + frame.height());
    if (h - content.height() > roomBelow) h1 = content.height() + roomBelow;
    double w1 = w;
    const double excess = frame.x() + frame.width() + (w - content.width()) - (visible.x() + visible.width());
    if (excess > 0) w1 -= excess;
    const double hh = std::max<double>(ZetDefaultContentHeight, h1);
    const double ww = std::max<double>(ZetDefaultContentWidth, w1);
    const double aspect = w / h;
    if (aspect > ww / hh) return {ww, ww / aspect};
    if (aspect < ww / hh) return {aspect * hh, hh};
    return {ww, hh};
}

QRectF ZetFrameInsideScreen(QRectF frame, QRectF visible)
{
    if (visible.isEmpty()) return frame;
    const double w = std::min(frame.width(), visible.width());
    const double h = std::min(frame.height(), visible.height());
    const double x = std::max(visible.left(), std::min(frame.x(), visible.left() + visible.width() - w));
    const double y = std::max(visible.top(), std::min(frame.y(), visible.top() + visible.height() - h));
    return {x, y, w, h};
}

QRectF ZetRestoredFrame(QSizeF natural, QRectF frame, QRectF visible, QSizeF content, QSizeF* contentSize)
{
    // The size the picture gets on this screen: as much of the usable area
    // as a window at the area's top-left corner may take.
    QRectF atCorner = frame;
    if (!visible.isEmpty()) atCorner.moveTopLeft(visible.topLeft());
    const QSizeF target = ZetTargetContentSize(natural, atCorner, visible, content);
    if (contentSize) *contentSize = target;
    const QRectF sized(frame.topLeft(), frame.size() + (target - content));
    return ZetFrameInsideScreen(sized, visible);
}

namespace {

// How often a place is asked for again before the windowing system's own
// choice is taken, over how many geometry changes; how many geometry
// changes after our own placing or sizing are checked against the screen
// (the decorations come with one of the first).
constexpr int kPlaceTries = 4;
constexpr int kPlaceEvents = 8;
constexpr int kInsideChecks = 4;

// Whether a frame whose top-left corner lies in the usable area sticks out
// at its right or bottom edge, where a window grows. (A frame above or left
// of the area is the windowing system's passing report while it frames a
// new window, or the user's doing.)
bool PastRightOrBottom(QRectF frame, QRectF visible)
{
    if (visible.isEmpty() || !visible.contains(frame.topLeft())) return false;
    return frame.x() + frame.width() > visible.x() + visible.width() ||
           frame.y() + frame.height() > visible.y() + visible.height();
}

// The window's frame as the windowing system has it now: the widget's own
// idea of its decorations lags behind a change of the window's state (out of
// full screen they may come back without a geometry change of the window).
QRect FrameOf(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    return handle && handle->handle() ? handle->frameGeometry() : window->frameGeometry();
}

// Moves the window's frame, decorations as the windowing system has them
// now, to `frameTopLeft` (QWidget::move places it by the widget's own idea
// of its decorations).
void MoveFrame(QWidget* window, QPoint frameTopLeft)
{
    const QPoint widgetOffset = window->geometry().topLeft() - window->frameGeometry().topLeft();
    QPoint offset = widgetOffset;
    if (const QWindow* handle = window->windowHandle(); handle && handle->handle())
        offset = QPoint(handle->frameMargins().left(), handle->frameMargins().top());
    window->move(frameTopLeft + offset - widgetOffset);
}

}  // namespace

// ---- The controller ----------------------------------------------------------------------

ZetWindowStatusController::ZetWindowStatusController(ZetWindowState& owner, ZetWindowScreen& screen,
                                                     std::shared_ptr<ZetDeviceList> deviceList,
                                                     std::shared_ptr<ZetPrefs> prefs, const Outlets& outlets,
                                                     const UiBundle* bundle)
    : iOwner(owner), iScreen(screen), iDeviceList(std::move(deviceList)), iPrefs(std::move(prefs)),
      iOutlets(outlets), iWindow(outlets.window), iImageView(outlets.imageView)
{
    iDefaultMiniwindowImage = bundle->imageNamed(QStringLiteral("NSApplicationIcon"));
    iOutlets.logo->setPixmap(bundle->imageNamed(QStringLiteral("Logo")));
    iMiniwindowTitle = QStringLiteral("Capture device not found");
    iWindow->setWindowIconText(iMiniwindowTitle);
    iMiniwindowImage = iDefaultMiniwindowImage;
}

// ---- Capture events ---------------------------------------------------------------------

void ZetWindowStatusController::captureWillChange()
{
    if (iWindow->isMinimized()) {
        iMiniwindowImage = iDefaultMiniwindowImage;
        ShowMiniwindowImage();
    }
    iImageView->setImage(QImage());
    iCurrentFrame.reset();
}

QString ZetWindowStatusController::statusText(int32_t state) const
{
    switch (state) {
    case ZetCaptureState_Detecting: return QStringLiteral("Detecting video mode...");
    case ZetCaptureState_Unsupported: return QStringLiteral("Unsupported video mode");
    case ZetCaptureState_NoSignal: return QStringLiteral("No signal detected");
    case ZetCaptureState_Stopped:
        return iDeviceList->deviceCount() == 0 ? QStringLiteral("Capture device not found")
                                                       : QStringLiteral("Capture error");
    default: return QString();
    }
}

void ZetWindowStatusController::showListStatus()
{
    iOutlets.status->setText(statusText(ZetCaptureState_Stopped));
}

void ZetWindowStatusController::SetStatusVisibility()
{
    const bool capturing = iOwner.lastKnownState() == ZetCaptureState_Capturing;
    const bool frame = iCurrentFrame != nullptr;
    iOutlets.logo->setVisible(!capturing);
    iOutlets.status->setVisible(!capturing && !frame);
    iImageView->setVisible(capturing && frame);
    iOutlets.progress->setVisible(capturing && !frame);
}

void ZetWindowStatusController::stateChanged(int32_t state)
{
    const QString text = statusText(state);
    iOutlets.status->setText(text);
    if (state != ZetCaptureState_Capturing) {
        iLastKnownVideoModeString = QStringLiteral("No signal detected");
        iMiniwindowTitle = text;
        iWindow->setWindowIconText(text);
        if (iWindow->isMinimized()) {
            iMiniwindowImage = iDefaultMiniwindowImage;
            ShowMiniwindowImage();
        }
        iImageView->setImage(QImage());
        iCurrentFrame.reset();
    }
    iOwner.revalidateToolbar();
    SetStatusVisibility();
}

void ZetWindowStatusController::videoModeChanged(const ioctl_videomode* mode, uint32_t input)
{
    iLastKnownVideoModeString = QString::fromStdString(ZetDevice::formatVideoMode(mode));
    updateTitle();
    const ioctl_videomode known = iOwner.lastKnownVideoMode();
    if (known.width == 0 || known.height == 0) {
        iLastKnownImageSize = zet_size{};
        if (!(iScreen.isFullScreen() && iScreen.haveFullScreenAPI())) {
            iShowsResizeIndicator = false;
            // The window shrinks by what the content gives up before the
            // limits clamp the content: clamped first, the content's old
            // room would go to the drawer beside it.
            resizeWindowToMatchContentSize(QSizeF(ZetDefaultContentWidth, ZetDefaultContentHeight));
            setDefaultAspectRatioAndMaxSize();
        }
    } else {
        checkImageSize(false);
    }
    iOutlets.encryptedLabel->setVisible((input & 0x10) != 0);
}

QImage ZetWindowStatusController::frameArrived(const std::shared_ptr<ZetFrame>& frame)
{
    std::shared_ptr<ZetFrame> previous = std::move(iCurrentFrame);
    iCurrentFrame = frame;
    QImage image = frame ? ZetFrame_Image(*frame) : QImage();
    if (!image.isNull()) {
        iImageView->setImage(image, frame->timestamp());
        if (!previous) SetStatusVisibility();
    } else {
        iImageView->setImage(QImage());
    }
    if (iWindow->isMinimized()) {
        iMiniwindowImage = image.isNull() ? iDefaultMiniwindowImage : QPixmap::fromImage(image);
        ShowMiniwindowImage();
    }
    checkImageSize(false);
    const bool changed = (previous == nullptr) != (iCurrentFrame == nullptr);
    previous.reset();
    if (changed) iOwner.revalidateToolbar();
    return image;
}

void ZetWindowStatusController::dropFrame()
{
    iCurrentFrame.reset();
}

// ---- Size and title ----------------------------------------------------------------------

zet_size ZetWindowStatusController::naturalImageSize() const
{
    zet_size frameSize{};
    const bool haveFrame = iCurrentFrame != nullptr;
    if (haveFrame) frameSize = iCurrentFrame->cropSize();
    const ioctl_videomode known = iOwner.lastKnownVideoMode();
    return ZetNaturalImageSize(haveFrame ? &frameSize : nullptr, known.width, known.height, iPrefs->cropEnabled(),
                               iPrefs->cropRectangle(), iPrefs->imageRotation(), iScreen.isFullScreen());
}

QSizeF ZetWindowStatusController::contentSize() const
{
    QWidget* content = iWindow->centralWidget();
    return content ? QSizeF(content->size()) : QSizeF(iWindow->size());
}

void ZetWindowStatusController::checkImageSize(bool force)
{
    const zet_size natural = naturalImageSize();
    if (!force && natural.width == iLastKnownImageSize.width && natural.height == iLastKnownImageSize.height) return;
    iLastKnownImageSize = natural;
    if (iScreen.isFullScreen() && iScreen.haveFullScreenAPI()) {  // the full-screen window keeps its size
        iScreen.resizeFullScreenView(QSizeF(natural.width, natural.height));
        return;
    }
    const QSizeF size(natural.width, natural.height);
    iContentMaxSize = size;
    iContentAspectRatio = size;
    if (QWidget* content = iWindow->centralWidget())
        content->setMaximumSize(std::max(natural.width, ZetDefaultContentWidth),
                                std::max(natural.height, ZetDefaultContentHeight));
    QRectF frame = FrameOf(iWindow);
    const QRectF visible = VisibleArea();
    QSizeF target;
    if (Restoring(natural)) {
        // A restored place: the window takes the size the picture gets on
        // this screen and moves back inside the usable area as far as that
        // size would stick out of it.
        const QPointF inside = ZetRestoredFrame(size, frame, visible, contentSize(), &target).topLeft();
        if (inside != frame.topLeft()) moveFrameTo(inside.toPoint());
    } else {
        // A frame that sticks out of the screen's usable area comes inside
        // first; the picture's growth then stops at the area's edges.
        const QPointF inside = ZetFrameInsideScreen(frame, visible).topLeft();
        if (PastRightOrBottom(frame, visible) && inside != frame.topLeft()) {
            moveFrameTo(inside.toPoint());
            frame.moveTopLeft(inside);
        }
        target = ZetTargetContentSize(size, frame, visible, contentSize());
    }
    iShowsResizeIndicator = true;
    if (!iScreen.animationInProgress()) resizeWindowToMatchContentSize(target);
    iScreen.resizeFullScreenView(size);
}

void ZetWindowStatusController::resizeWindowToMatchContentSize(QSizeF size)
{
    const QSizeF content = contentSize();
    const double dw = size.width() - content.width(), dh = size.height() - content.height();
    if (std::abs(dw) < 0.5 && std::abs(dh) < 0.5) return;
    // The content's minimum of 432 x 324 bounds what the user makes of the
    // window; a picture that the screen's edge holds to less along one side
    // is shown at that size in its own shape, not stretched to the minimum.
    if (QWidget* central = iWindow->centralWidget()) {
        const QSize least = central->minimumSize(), want = size.toSize();
        if (want.width() < least.width() || want.height() < least.height()) {
            central->setMinimumSize(least.boundedTo(want));
            if (QLayout* layout = iWindow->layout()) layout->activate();  // the window's own minimum follows
        }
    }
    // Qt keeps the top-left corner when a window is resized.
    const QSize grown(qRound(iWindow->width() + dw), qRound(iWindow->height() + dh));
    iInsideChecks = kInsideChecks;
    iWindow->resize(grown);
    if (QWidget* central = iWindow->centralWidget()) {
        if (central->size() != size.toSize() && !iWindow->isVisible()) central->resize(size.toSize());
    }
}

void ZetWindowStatusController::setDefaultAspectRatioAndMaxSize()
{
    iContentAspectRatio = QSizeF(4, 3);
    iContentMaxSize = QSizeF(ZetDefaultContentWidth, ZetDefaultContentHeight);
    if (QWidget* content = iWindow->centralWidget()) {
        content->setMinimumSize(ZetDefaultContentWidth, ZetDefaultContentHeight);
        content->setMaximumSize(ZetDefaultContentWidth, ZetDefaultContentHeight);
    }
}

void ZetWindowStatusController::setContentLimits(QSizeF aspectRatio, QSizeF maxSize)
{
    iContentAspectRatio = aspectRatio;
    iContentMaxSize = maxSize;
}

QString ZetWindowStatusController::formatTitleForMovie(const ZetWindowRecording* movie) const
{
    auto dev = iOwner.device();
    if (!dev) return QStringLiteral("Halcyx");
    const ioctl_videomode known = iOwner.lastKnownVideoMode();
    if (known.width == 0 || known.height == 0) return QString::fromStdString(dev->productNameString());
    const QString name = QString::fromUtf8(dev->productName());
    if (movie)
        return QStringLiteral("%1 - %2 - %3")
            .arg(name, iLastKnownVideoModeString,
                 QFileInfo(QString::fromStdString(movie->fileName())).fileName());
    return QStringLiteral("%1 - %2").arg(name, iLastKnownVideoModeString);
}

QString ZetWindowStatusController::formatTitle() const
{
    return formatTitleForMovie(iMovie ? iMovie->movie() : nullptr);
}

void ZetWindowStatusController::updateTitle()
{
    const QString title = formatTitle();
    iWindow->setWindowTitle(title);
    iMiniwindowTitle = title;
    iWindow->setWindowIconText(title);
}

bool ZetWindowStatusController::loadWindowPos(QPointF* point) const
{
    *point = iWindow ? QPointF(FrameOf(iWindow).topLeft()) : QPointF();
    double left, top;
    ZetDefaults* d = iPrefs->userDefaults();
    if (d->getDouble("WindowLeftPos", &left) && d->getDouble("WindowTopPos", &top)) {
        *point = QPointF(left, top);
        return true;
    }
    return false;
}

void ZetWindowStatusController::saveWindowPos(bool deviceInfo)
{
    if (placing()) return;  // not where it was put yet
    const QPointF corner = FrameOf(iWindow).topLeft();
    const auto& prefs = iPrefs;
    QPointF stored;
    if (loadWindowPos(&stored) && stored == corner) {
        prefs->setBool("DeviceInfoVisible", deviceInfo);
    } else {
        prefs->setFloat("WindowLeftPos", corner.x());
        prefs->setFloat("WindowTopPos", corner.y());
        prefs->setBool("DeviceInfoVisible", deviceInfo);
    }
    iPrefs->userDefaults()->synchronize();
}

QRectF ZetWindowStatusController::VisibleArea() const
{
    QScreen* screen = iWindow->screen();
    return screen ? QRectF(screen->availableGeometry()) : QRectF();
}

bool ZetWindowStatusController::Restoring(zet_size natural)
{
    if (!iRestoring) return false;
    // The first picture's size is the restored window's; a picture of
    // another size after it grows the window where it stands.
    if (iRestoredSize && (natural.width != iRestoredSize->width || natural.height != iRestoredSize->height)) {
        iRestoring = false;
        iRestoredSize.reset();
        return false;
    }
    const ioctl_videomode known = iOwner.lastKnownVideoMode();
    if (iCurrentFrame || (known.width != 0 && known.height != 0)) iRestoredSize = natural;
    return true;
}

void ZetWindowStatusController::restoreWindowPlace()
{
    // The content's size as the window's present size lays it out.
    if (QLayout* layout = iWindow->layout()) layout->activate();
    QPointF place;
    loadWindowPos(&place);
    placeWindow(place);
    checkImageSize(true);
}

void ZetWindowStatusController::placeWindow(QPointF point)
{
    iRestoring = true;
    iRestoredSize.reset();
    QRectF frame = FrameOf(iWindow);
    frame.moveTopLeft(point);
    if (QScreen* screen = QGuiApplication::screenAt(point.toPoint())) iWindow->setScreen(screen);
    const QPoint place = ZetFrameInsideScreen(frame, VisibleArea()).topLeft().toPoint();
    iInsideChecks = kInsideChecks;
    moveFrameTo(place);
}

void ZetWindowStatusController::moveFrameTo(QPoint frameTopLeft)
{
    iWantedFrameTopLeft = frameTopLeft;
    iPlaceTries = 0;
    iPlaceEvents = kPlaceEvents;
    MoveFrame(iWindow, frameTopLeft);
}

bool ZetWindowStatusController::placing() const
{
    return iWantedFrameTopLeft && FrameOf(iWindow).topLeft() != *iWantedFrameTopLeft;
}

void ZetWindowStatusController::windowGeometryChanged()
{
    if (iWantedFrameTopLeft) {
        // The windowing system frames a new window over its first few
        // changes, and may place it by its content before it knows the
        // decorations: the place is asked for again with the frame's offset
        // known.
        const QPoint at = FrameOf(iWindow).topLeft();
        if (at != *iWantedFrameTopLeft && iPlaceTries < kPlaceTries) {
            iPlaceTries++;
            MoveFrame(iWindow, *iWantedFrameTopLeft);
            return;
        }
        if (--iPlaceEvents <= 0 || iPlaceTries >= kPlaceTries) iWantedFrameTopLeft.reset();
    }
    if (iInsideChecks > 0) {
        iInsideChecks--;
        KeepInsideScreen();
    }
}

void ZetWindowStatusController::KeepInsideScreen()
{
    if (iWindow->isFullScreen() || iWindow->isMinimized() || iWindow->isMaximized()) return;
    QRectF frame = FrameOf(iWindow);
    const QRectF visible = VisibleArea();
    if (!PastRightOrBottom(frame, visible)) return;
    // The content's size as the window's present size lays it out (a menu
    // bar or toolbar may have come since).
    if (QLayout* layout = iWindow->layout()) layout->activate();
    const zet_size size = naturalImageSize();
    const QSizeF natural(size.width, size.height), content = contentSize();
    if (Restoring(size)) {
        // A restored window keeps its size and moves back inside.
        QSizeF target;
        const QPointF inside = ZetRestoredFrame(natural, frame, visible, content, &target).topLeft();
        if (inside != frame.topLeft()) moveFrameTo(inside.toPoint());
        resizeWindowToMatchContentSize(target);
        return;
    }
    // Sized again with the decorations known: the window keeps its top-left
    // corner while that lets it fit, and the picture keeps its aspect ratio.
    QSizeF target = ZetTargetContentSize(natural, frame, visible, content);
    // Room is made for at least 432 x 324, whatever the picture asks.
    const QSizeF reached = target.expandedTo(QSizeF(ZetDefaultContentWidth, ZetDefaultContentHeight));
    const QRectF sized(frame.topLeft(), frame.size() + (reached - content));
    const QPointF inside = ZetFrameInsideScreen(sized, visible).topLeft();
    if (inside != frame.topLeft()) {
        moveFrameTo(inside.toPoint());
        frame.moveTopLeft(inside);
        target = ZetTargetContentSize(natural, frame, visible, content);
    }
    resizeWindowToMatchContentSize(target);
}

void ZetWindowStatusController::windowDidMiniaturize()
{
    iMiniwindowImage = iImageView->hasImage() ? QPixmap::fromImage(iImageView->image()) : iDefaultMiniwindowImage;
    ShowMiniwindowImage();
}

void ZetWindowStatusController::ShowMiniwindowImage()
{
    if (!iMiniwindowImage.isNull()) iWindow->setWindowIcon(QIcon(iMiniwindowImage));
}
