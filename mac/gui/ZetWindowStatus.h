// A capture window's picture, status and shape: the shown capture's state,
// video-mode and frame events turned into the status text and the visibility
// of the logo, status text, progress bar and picture, the frame shown, the
// window's title and miniwindow, the window's content size (which follows the
// picture's natural size, ZetNaturalImageSize and ZetTargetContentSize) and
// its kept place on the screen. Main thread only.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/gui/ZetWindowRoles.h"

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class UiBundle;
class ZetDeviceList;
class ZetFrame;
class ZetImageView;
class ZetPrefs;
class ZetWindow;
class ZetWindowRecording;

inline constexpr int32_t ZetDefaultContentWidth = 432;
inline constexpr int32_t ZetDefaultContentHeight = 324;
inline constexpr int32_t ZetCascadeOffset = 20;  // a restored place, when another window is current

// The size the picture wants: the frame's size when a frame is shown;
// otherwise the video mode's (the crop rectangle's size when cropping is on
// and the rectangle fits the mode), else 432 x 324 (the largest 32-bit size
// in full screen), turned for rotations 1 and 2 in those two cases.
zet_size ZetNaturalImageSize(const zet_size* frameSize, int32_t modeWidth, int32_t modeHeight, bool cropEnabled,
                             zet_rect cropRectangle, int32_t imageRotation, bool fullScreen);

// The content size a window gets for a picture of `natural` size, in
// top-left coordinates: `frame` is the window's frame, `visible` the usable
// area of its screen (empty without a screen), `content` its content size.
// The window keeps its top-left corner: its growth downwards stops at the
// usable area's bottom edge and to the right at its right edge; the result is
// at least 432 x 324 and keeps the picture's aspect ratio.
QSizeF ZetTargetContentSize(QSizeF natural, QRectF frame, QRectF visible, QSizeF content);
// Where a window's `frame` goes so that it lies inside `visible`, the usable
// area of its screen (top-left coordinates): moved left and up as far as it
// sticks out, and, when it is larger than the area, cut to the area's size
// at the area's top-left corner. An empty area leaves the frame as it is.
QRectF ZetFrameInsideScreen(QRectF frame, QRectF visible);
// The frame of a window restored to a kept place once a picture of `natural`
// size sizes it: the content gets the size the picture gets on this screen
// (ZetTargetContentSize for the frame at the usable area's top-left
// corner), and the frame of that content, from `frame`'s top-left corner,
// moves inside `visible` (ZetFrameInsideScreen); so the window keeps its
// size and is cut only where it is larger than the area. *contentSize gets
// the content size.
QRectF ZetRestoredFrame(QSizeF natural, QRectF frame, QRectF visible, QSizeF content, QSizeF* contentSize);

class ZetWindowStatusController : public ZetWindowPicture {
public:
    struct Outlets {
        ZetWindow* window = nullptr;
        ZetImageView* imageView = nullptr;
        QLabel* logo = nullptr;
        QLabel* status = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* encryptedLabel = nullptr;
    };
    // Sets the logo and the first miniwindow title ("Capture device not
    // found"). The status texts name the state of `deviceList`.
    ZetWindowStatusController(ZetWindowState& owner, ZetWindowScreen& screen,
                              std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs,
                              const Outlets& outlets, const UiBundle* bundle);
    // The recording, whose movie the title names (made after this sub-controller).
    void setMovie(const ZetWindowMovie* movie) { iMovie = movie; }

    // ---- Capture events ----
    // Another capture is about to be shown: its picture goes.
    void captureWillChange();
    // The state changed (the window controller has taken it).
    void stateChanged(int32_t state);
    void videoModeChanged(const ioctl_videomode* mode, uint32_t input);
    // Shows a frame of the shown capture while it captures; the picture
    // shown (null: none).
    QImage frameArrived(const std::shared_ptr<ZetFrame>& frame);
    // The shown frame goes (the window closes).
    void dropFrame();
    std::shared_ptr<ZetFrame> currentFrame() const override { return iCurrentFrame; }

    QString statusText(int32_t state) const;
    void showListStatus() override;

    // ---- Size and title ----
    zet_size naturalImageSize() const override;
    void checkImageSize(bool force) override;
    void resizeWindowToMatchContentSize(QSizeF size);
    void setDefaultAspectRatioAndMaxSize();
    QString formatTitleForMovie(const ZetWindowRecording* movie) const override;
    QString formatTitle() const;
    void updateTitle() override;
    bool loadWindowPos(QPointF* point) const;
    // Keeps the window's place, and whether the device information panel
    // is shown with it.
    void saveWindowPos(bool deviceInfoShown);
    // Puts the window's frame (decorations included) with its top-left
    // corner at `point`, moved inside the screen's usable area. The
    // windowing system may place a window by its content before it knows
    // the decorations: the place is checked again as the window moves, until
    // the frame is where it was put. The first picture then sizes the
    // window as ZetRestoredFrame says (moved back inside rather than cut at
    // the area's edges); a picture of another size after it grows the window
    // where it stands.
    void placeWindow(QPointF point);
    // Puts a window that comes to the screen as a window for the first time
    // (it started in full screen) where a new window goes: at its kept place,
    // else where it is, inside the usable area, sized as a restored place.
    void restoreWindowPlace() override;
    // Puts the frame's top-left corner at `frameTopLeft` as it is, checked
    // again as the window moves like a place put by placeWindow.
    void moveFrameTo(QPoint frameTopLeft) override;
    // Whether a place put by placeWindow is still being taken (the window's
    // position is then not worth keeping).
    bool placing() const;
    // The window moved or changed its size: a place still being taken is
    // checked, and a frame that our own placing or sizing left past the
    // screen's usable area (its decorations were not known yet) is brought
    // back inside.
    void windowGeometryChanged();
    void windowDidMiniaturize();
    QSizeF contentSize() const;
    void setContentLimits(QSizeF aspectRatio, QSizeF maxSize) override;
    QSizeF contentAspectRatio() const { return iContentAspectRatio; }
    QSizeF contentMaxSize() const { return iContentMaxSize; }
    zet_size lastKnownImageSize() const { return iLastKnownImageSize; }
    QString miniwindowTitle() const { return iMiniwindowTitle; }
    bool showsResizeIndicator() const { return iShowsResizeIndicator; }

private:
    void SetStatusVisibility();
    void ShowMiniwindowImage();
    QRectF VisibleArea() const;
    void KeepInsideScreen();
    // Whether the window is sized as a restored place for a picture of
    // `natural` size (placeWindow).
    bool Restoring(zet_size natural);

    ZetWindowState& iOwner;
    ZetWindowScreen& iScreen;
    const ZetWindowMovie* iMovie = nullptr;
    std::shared_ptr<ZetDeviceList> iDeviceList;
    std::shared_ptr<ZetPrefs> iPrefs;
    Outlets iOutlets;
    ZetWindow* iWindow;
    ZetImageView* iImageView;
    std::shared_ptr<ZetFrame> iCurrentFrame;
    QString iLastKnownVideoModeString;
    zet_size iLastKnownImageSize{};
    QSizeF iContentAspectRatio;
    QSizeF iContentMaxSize;
    QString iMiniwindowTitle;
    QPixmap iMiniwindowImage;
    QPixmap iDefaultMiniwindowImage;
    bool iShowsResizeIndicator = false;
    std::optional<QPoint> iWantedFrameTopLeft;  // a place being taken
    int iPlaceTries = 0;
    int iPlaceEvents = 0;
    int iInsideChecks = 0;  // geometry changes still checked against the screen
    bool iRestoring = false;              // placed at a kept place, sized by its first picture
    std::optional<zet_size> iRestoredSize;  // that picture's size
};
