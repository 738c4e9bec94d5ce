// A capture window's message sheets and its device information panel. The
// error, information and wait sheets hang from the window's top (a sheet
// begun before the window is on the screen shows once it is); showing one
// ends every other sheet and panel of the window first, and the sheets stay
// in place when the window moves or changes its size. The information panel
// follows the shown capture and its video mode, is shown while the window is
// main, and whether it is shown is kept in the defaults. Main thread only.
#pragma once

#include "mac/gui/ZetWindowController.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <string>

class QDialog;
class QLabel;
class QWidget;
class ZetCapture;
class ZetImageView;
class ZetWindow;

class ZetWindowSheetsController : public ZetDeviceInfoSheetObserver {
public:
    // The interface file's sheets and their texts.
    struct Outlets {
        QDialog* errorSheet = nullptr;
        QLabel* errorText = nullptr;
        QDialog* infoSheet = nullptr;
        QLabel* infoText = nullptr;
        QDialog* waitSheet = nullptr;
        QLabel* waitText = nullptr;
    };
    // `kvmPrompt` is the KVM controller's sheet: it hangs from the window
    // like the messages do.
    ZetWindowSheetsController(ZetWindowController& owner, ZetWindow* window, ZetImageView* imageView,
                              const Outlets& outlets, QDialog* kvmPrompt);
    ~ZetWindowSheetsController() override;

    // ---- Device information panel ----
    // Makes the panel when the defaults say it was shown.
    void restoreDeviceInfo();
    void showDeviceInfo();
    void toggleDeviceInfo();
    void deviceInfoSheetWillClose() override;
    ZetDeviceInfoPanel* deviceInfoSheet() const { return iDeviceInfoSheet.get(); }
    // Whether the user wants the panel (kept with the window's place).
    bool showsDeviceInfo() const { return iShowDeviceInfo; }
    // The panel shows the capture (NULL: none).
    void setDevice(const std::shared_ptr<ZetCapture>& capture);
    // The panel shows the video mode's text and fresh statistics.
    void setVideoModeString(const std::string& text);
    // The panel shows while the window is main and hides when another
    // capture window becomes main.
    void windowDidBecomeMain();
    void windowDidResignMain();
    // The window closes: the panel goes.
    void closeDeviceInfo();

    // ---- Sheets ----
    void beginSheet(QWidget* sheet);
    void sheetDone(QWidget* sheet);
    void hideOpenSheets();
    void errorMessage(const QString& text);
    void infoMessage(const QString& text);
    void waitMessage(const QString& text);
    void hideErrorMessage();
    void hideInfoMessage();
    // Puts the shown sheets back under the window's top (it moved or changed its size).
    void placeShownSheets();
    // The cursor stays while a sheet is shown; in full screen it hides again after.
    void windowWillBeginSheet();
    void windowDidEndSheet();

    QDialog* errorSheet() const { return iOutlets.errorSheet; }
    QDialog* infoSheet() const { return iOutlets.infoSheet; }
    QDialog* waitSheet() const { return iOutlets.waitSheet; }
    QLabel* errorText() const { return iOutlets.errorText; }
    QLabel* infoText() const { return iOutlets.infoText; }
    QLabel* waitText() const { return iOutlets.waitText; }

private:
    void PlaceSheet(QWidget* sheet);
    void ShareShortcuts();

    ZetWindowController& iOwner;
    ZetWindow* iWindow;
    ZetImageView* iImageView;
    Outlets iOutlets;
    std::unique_ptr<ZetDeviceInfoPanel> iDeviceInfoSheet;
    bool iShowDeviceInfo = false;
    bool iCenterDeviceInfo = false;  // a restored panel without a kept place
    QPointer<QWidget> iPendingSheet;  // begun before the window was on the screen
};
