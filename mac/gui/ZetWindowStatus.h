// A capture window's picture, status and shape: the shown capture's state,
// video-mode and frame events turned into the status text and the visibility
// of the logo, status text, progress bar and picture, the frame shown, the
// window's title and miniwindow, the window's content size (which follows the
// picture's natural size, ZetNaturalImageSize and ZetTargetContentSize) and
// its kept place on the screen. Main thread only.
#pragma once

#include "records/zet_ioctl.h"

#include <QPixmap>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <memory>

class QImage;
class QLabel;
class QProgressBar;
class UiBundle;
class ZetFrame;
class ZetImageView;
class ZetWindow;
class ZetWindowController;
class ZetWindowRecording;

class ZetWindowStatusController {
public:
    struct Outlets {
        ZetWindow* window = nullptr;
        ZetImageView* imageView = nullptr;
        QLabel* logo = nullptr;
        QLabel* status = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* encryptedLabel = nullptr;
    };
    // Sets the logo and the first miniwindow title ("Capture device not found").
    ZetWindowStatusController(ZetWindowController& owner, const Outlets& outlets, const UiBundle* bundle);

    // ---- Capture events ----
    // Another capture is about to be shown: its picture goes.
    void captureWillChange();
    // The state changed (the window controller has taken it).
    void stateChanged(int32_t state);
    void videoModeChanged(const ioctl_videomode* mode, uint32_t input);
    void frameArrived(const std::shared_ptr<ZetFrame>& frame);
    // The shown frame goes (the window closes).
    void dropFrame();
    std::shared_ptr<ZetFrame> currentFrame() const { return iCurrentFrame; }

    QString statusText(int32_t state) const;
    void showListStatus();

    // ---- Size and title ----
    zet_size naturalImageSize() const;
    void checkImageSize(bool force);
    void resizeWindowToMatchContentSize(QSizeF size);
    void setDefaultAspectRatioAndMaxSize();
    QString formatTitleForMovie(const ZetWindowRecording* movie) const;
    QString formatTitle() const;
    void updateTitle();
    bool loadWindowPos(QPointF* point) const;
    void saveWindowPos();
    void windowDidMiniaturize();
    QSizeF contentSize() const;
    void setContentLimits(QSizeF aspectRatio, QSizeF maxSize);
    QSizeF contentAspectRatio() const { return iContentAspectRatio; }
    QSizeF contentMaxSize() const { return iContentMaxSize; }
    zet_size lastKnownImageSize() const { return iLastKnownImageSize; }
    QString miniwindowTitle() const { return iMiniwindowTitle; }
    bool showsResizeIndicator() const { return iShowsResizeIndicator; }

private:
    void SetStatusVisibility();
    void ShowMiniwindowImage();

    ZetWindowController& iOwner;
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
};
