// A capture window's snapshots, printing and recording: the print
// operation (the printer, its dialog run as a sheet on the window, and the
// picture being printed, scaled to fit the page with its aspect kept and
// centred) and the window's sub-controller of these commands. Main thread
// only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "platform/ui/ui.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>

#include <memory>
#include <optional>
#include <string>

class QAction;
class QComboBox;
class QLabel;
class QWidget;
class ZetFrame;
class ZetImageView;
class ZetWindowController;
class ZetWindowRecording;

class ZetPrintOperation : public QObject {
    Q_OBJECT
public:
    explicit ZetPrintOperation(const QImage& image, QObject* parent = nullptr);
    ~ZetPrintOperation() override;
    QPrinter* printer() { return &iPrinter; }
    QPrintDialog* dialog() const { return iDialog.data(); }
    const QImage& image() const { return iImage; }
    // Prints the picture on one page; false when the printer cannot begin.
    bool run();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPrinter iPrinter;
    QPointer<QPrintDialog> iDialog;  // goes with the window it is a sheet of
    QImage iImage;
};

// The commands of a capture window that take its picture out of the
// application, with their state: the snapshot save panel and its format
// pop-up, copying, the running print, and the recording (the movie, the
// nine on-picture indicators, which follow their preference, and the
// toolbar item's blinking). Main thread only.
class ZetWindowSnapshotController : public QObject, public ZetPrefsObserver {
public:
    // The outlets it works with: the save panel's accessory view and its
    // format pop-up, and the nine indicators in the order top-left, top,
    // top-right, left, centre, right, bottom-left, bottom, bottom-right.
    struct Outlets {
        QWidget* imageFormatView = nullptr;
        QComboBox* imageFormatPopUp = nullptr;
        QLabel* recIndicators[ZetRecIndicatorCount] = {};
    };
    ZetWindowSnapshotController(ZetWindowController& owner, ZetImageView* imageView, const Outlets& outlets,
                                const UiBundle* bundle);
    ~ZetWindowSnapshotController() override;
    // Registers with the preferences (the observer reference shares the
    // window controller's life); stopObserving undoes it.
    void startObserving(const std::shared_ptr<ZetWindowController>& owner);
    void stopObserving();

    // Snapshots and copying.
    void saveImage();
    void doSaveImage();
    void imageFormatChanged();
    void saveImagePanelDone(bool didSave);
    void copy(QObject* sender);
    void copyImage(QObject* sender);
    // Ends an open save panel (return code 0).
    void endSavePanel();

    // Printing.
    void print();
    void printSheetDone(bool success);
    bool printing() const { return iPrintOperation != nullptr; }

    // Recording.
    static bool fileExists(const std::string& path);
    bool isRecording() const { return iMovie != nullptr; }
    void setRecording(std::shared_ptr<ZetWindowRecording> recording);
    void toggleRecording();
    bool startRecording();
    void stopRecording();
    void recordingFailed();
    // A new frame of the shown capture while recording: a frame whose size
    // differs from the previous one stops the recording, else the movie
    // takes it.
    void recordFrame(const std::shared_ptr<ZetFrame>& previous, const std::shared_ptr<ZetFrame>& frame,
                     const QImage& image);
    void recIndicatorDot(QLabel* field);
    void recIndicatorREC(QLabel* field);
    void recIndicatorTime(QLabel* field);
    void recordingAnimation();
    void stopRecordingAnimationTimer();

    // The toolbar's record item as the recording stands.
    void updateRecordItem(UiToolbarItem* item);
    // Whether one of these commands is enabled, and the record command's
    // title; nothing for another action.
    std::optional<bool> validateAction(const QString& action, bool haveFrame) const;
    bool retitle(QAction* item, const QString& action) const;

    void prefsItemChanged(int item, ZetSettings* from) override;

    QWidget* saveImagePanel() const { return iSaveImagePanel; }
    ZetPrintOperation* printOperation() const;
    QLabel* recIndicator(int place) const { return iRecIndicators[place]; }
    uint32_t recordingAnimationState() const { return iRecordingAnimationState; }
    ZetWindowRecording* movie() const { return iMovie.get(); }
    bool recordingAnimationRunning() const { return iRecordingAnimationTimer != nullptr; }

private:
    void RecIndicatorText(int place);
    void EndPrintOperation();

    ZetWindowController& iOwner;
    ZetImageView* iImageView;
    QWidget* iImageFormatView;
    QComboBox* iImageFormatPopUp;
    QLabel* iRecIndicators[ZetRecIndicatorCount] = {};
    QString iDotChar = QStringLiteral("\u25CF");
    QPixmap iToolbarRecordImage;
    QPixmap iToolbarStopImage[2];
    uint32_t iRecordingAnimationState = 0;
    UiTimerRef iRecordingAnimationTimer;
    std::shared_ptr<ZetWindowRecording> iMovie;  // the running recording
    std::shared_ptr<ZetFrame> iSnapshotFrame;    // the frame shown when the save panel opened
    QWidget* iSaveImagePanel = nullptr;          // the open save panel
    QObject* iPrintOperation = nullptr;          // the running print
    bool iObserving = false;
};

// The rectangle a picture of `picture` size gets on a page of `page` size:
// as large as fits with its aspect kept, centred.
QRectF ZetPrintPictureRect(QSizeF picture, QSizeF page);
