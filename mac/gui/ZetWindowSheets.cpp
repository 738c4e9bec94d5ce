// The capture window's message sheets and device information panel: where
// the sheets hang, which sheets one message ends, and the panel's life and
// kept visibility.
#include "mac/gui/ZetWindowSheets.h"

#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowAdjust.h"
#include "mac/gui/ZetWindowDevices.h"
#include "mac/gui/ZetWindowEdid.h"
#include "mac/gui/ZetWindowKVM.h"
#include "mac/gui/ZetWindowSnapshot.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

#include <utility>

namespace {

ZetDeviceInfoPanelFactory& DeviceInfoFactory()
{
    static ZetDeviceInfoPanelFactory factory;
    return factory;
}

}  // namespace

void ZetWindowController_SetDeviceInfoPanelFactory(ZetDeviceInfoPanelFactory factory)
{
    DeviceInfoFactory() = std::move(factory);
}

ZetWindowSheetsController::ZetWindowSheetsController(ZetWindowController& owner, ZetWindow* window,
                                                     ZetImageView* imageView, const Outlets& outlets,
                                                     QDialog* kvmPrompt)
    : iOwner(owner), iWindow(window), iImageView(imageView), iOutlets(outlets)
{
    // The window's own sheets (messages and the KVM offer) hang from its
    // top without a frame of their own: a window manager would decorate
    // them as windows apart from the capture window.
    for (QWidget* sheet : {static_cast<QWidget*>(iOutlets.errorSheet), static_cast<QWidget*>(iOutlets.infoSheet),
                           static_cast<QWidget*>(iOutlets.waitSheet), static_cast<QWidget*>(kvmPrompt)})
        if (sheet) sheet->setWindowFlag(Qt::FramelessWindowHint, true);
}

ZetWindowSheetsController::~ZetWindowSheetsController() = default;

// ---- Device information panel -------------------------------------------------------------

void ZetWindowSheetsController::restoreDeviceInfo()
{
    bool visible = false;
    if (iOwner.defaults()->getBool("DeviceInfoVisible", &visible) && visible) {
        iShowDeviceInfo = true;
        if (DeviceInfoFactory()) iDeviceInfoSheet = DeviceInfoFactory()(iOwner.prefs(), this);
        if (iDeviceInfoSheet) {
            iDeviceInfoSheet->setOwnerWindow(iWindow);
            // Without a kept place it comes up over the middle of the window,
            // as the command shows it.
            ZetDefaults* d = iOwner.defaults();
            iCenterDeviceInfo = !d->hasKey("DeviceInfoLeftPos") || !d->hasKey("DeviceInfoTopPos");
        }
    }
}

void ZetWindowSheetsController::showDeviceInfo()
{
    if (iDeviceInfoSheet) {
        iDeviceInfoSheet->setDevice(iOwner.capture());
    } else {
        if (!DeviceInfoFactory()) return;
        iDeviceInfoSheet = DeviceInfoFactory()(iOwner.prefs(), this);
        if (!iDeviceInfoSheet) return;
        iDeviceInfoSheet->setDevice(iOwner.capture());
        iDeviceInfoSheet->setOwnerWindow(iWindow);
        ZetDefaults* d = iOwner.defaults();
        const bool left = d->hasKey("DeviceInfoLeftPos");
        if (!left || !d->hasKey("DeviceInfoTopPos")) iDeviceInfoSheet->center(iWindow);
    }
    ShareShortcuts();
    iDeviceInfoSheet->showPanel();
    if (!iShowDeviceInfo) {
        iShowDeviceInfo = true;
        iOwner.prefs()->setBool("DeviceInfoVisible", true);
        iOwner.defaults()->synchronize();
    }
}

void ZetWindowSheetsController::toggleDeviceInfo()
{
    if (iDeviceInfoSheet && iDeviceInfoSheet->isVisible()) {
        QWidget* keyboard = QApplication::activeWindow();
        iDeviceInfoSheet->hidePanel();
        // The panel had the keyboard: it goes back to the capture window.
        if (keyboard && !keyboard->isVisible()) iOwner.window()->activateWindow();
        iShowDeviceInfo = false;
    } else {
        showDeviceInfo();
    }
    iOwner.prefs()->setBool("DeviceInfoVisible", iShowDeviceInfo);
    iOwner.defaults()->synchronize();
}

void ZetWindowSheetsController::deviceInfoSheetWillClose()
{
    // The panel closing with its window (the window closes, the program
    // quits) is not the user closing it: the kept choice stays.
    if (iOwner.windowClosing()) return;
    iShowDeviceInfo = false;
    iOwner.prefs()->setBool("DeviceInfoVisible", false);
    iOwner.defaults()->synchronize();
}

void ZetWindowSheetsController::setDevice(const std::shared_ptr<ZetCapture>& capture)
{
    if (iDeviceInfoSheet) iDeviceInfoSheet->setDevice(capture);
}

void ZetWindowSheetsController::setVideoModeString(const std::string& text)
{
    if (!iDeviceInfoSheet) return;
    iDeviceInfoSheet->setVideoModeString(text);
    iDeviceInfoSheet->updateCaptureStatistics();
}

void ZetWindowSheetsController::windowDidBecomeMain()
{
    if (iShowDeviceInfo && iDeviceInfoSheet) {
        ShareShortcuts();
        if (std::exchange(iCenterDeviceInfo, false)) iDeviceInfoSheet->center(iWindow);
        iDeviceInfoSheet->showPanel();
    }
}

void ZetWindowSheetsController::windowDidResignMain()
{
    if (iShowDeviceInfo && iDeviceInfoSheet) iDeviceInfoSheet->hidePanel();
}

void ZetWindowSheetsController::closeDeviceInfo()
{
    if (!iDeviceInfoSheet) return;
    iDeviceInfoSheet->close();
    iDeviceInfoSheet->setDevice(nullptr);
    iDeviceInfoSheet->setPrefs(nullptr);
    iDeviceInfoSheet.reset();
}

void ZetWindowSheetsController::ShareShortcuts()
{
    if (auto* bar = qobject_cast<QMenuBar*>(iWindow->menuWidget()); bar && iDeviceInfoSheet)
        iDeviceInfoSheet->shareShortcuts(bar->actions());
}

// ---- Sheets -----------------------------------------------------------------------------------

void ZetWindowSheetsController::beginSheet(QWidget* sheet)
{
    QWidget* host = iImageView->window();
    std::weak_ptr<ZetWindowController> weak = iOwner.weakSelf();
    if (!host->isVisible()) {
        // A window being set up shows its sheet once it is on the screen.
        iPendingSheet = sheet;
        UI_MainRunLoop()->post([weak, sheet] {
            auto self = weak.lock();
            if (!self) return;
            ZetWindowSheetsController& sheets = self->sheets();
            if (sheets.iPendingSheet != sheet || self->windowClosing()) return;
            sheets.iPendingSheet = nullptr;
            if (sheets.iImageView->window()->isVisible()) self->beginSheet(sheet);
        });
        return;
    }
    iPendingSheet = nullptr;
    iOwner.windowWillBeginSheet();
    UI_BeginSheet(sheet, host, [weak](QWidget* s, int code) {
        if (auto self = weak.lock()) self->sheetDone(s, code);
    });
    sheet->adjustSize();
    PlaceSheet(sheet);
}

void ZetWindowSheetsController::PlaceSheet(QWidget* sheet)
{
    // A sheet hangs from the top of the window's content, centred, also
    // when the window changes its size.
    QWidget* host = UI_SheetWindow(sheet);
    if (!host) return;
    auto* main = qobject_cast<QMainWindow*>(host);
    const int top = main && main->centralWidget() ? main->centralWidget()->y() : 0;
    sheet->move(host->mapToGlobal(QPoint((host->width() - sheet->width()) / 2, top)));
}

void ZetWindowSheetsController::placeShownSheets()
{
    for (QWidget* sheet : {static_cast<QWidget*>(iOutlets.errorSheet), static_cast<QWidget*>(iOutlets.infoSheet),
                           static_cast<QWidget*>(iOutlets.waitSheet), static_cast<QWidget*>(iOwner.kvm().prompt()),
                           static_cast<QWidget*>(iOwner.adjustments().modeMeasureSheet())})
        if (sheet && UI_IsSheetShown(sheet)) PlaceSheet(sheet);
}

void ZetWindowSheetsController::sheetDone(QWidget* sheet)
{
    if (sheet) sheet->hide();
    iOwner.fixFullScreenWindowPosition();
    iOwner.windowDidEndSheet();
}

void ZetWindowSheetsController::hideOpenSheets()
{
    iPendingSheet = nullptr;
    iOwner.adjustments().hideSheets();
    iOwner.snapshots().endSavePanel();
    iOwner.edid().endPanels();
    for (QWidget* sheet : {static_cast<QWidget*>(iOutlets.errorSheet), static_cast<QWidget*>(iOutlets.infoSheet),
                           static_cast<QWidget*>(iOutlets.waitSheet), static_cast<QWidget*>(iOwner.kvm().prompt())})
        if (sheet && UI_IsSheetShown(sheet)) UI_EndSheet(sheet, 0);
    iOwner.devices().hideConnectSheets();
}

void ZetWindowSheetsController::errorMessage(const QString& text)
{
    hideOpenSheets();
    iOutlets.errorText->setText(text);
    beginSheet(iOutlets.errorSheet);
}

void ZetWindowSheetsController::infoMessage(const QString& text)
{
    hideOpenSheets();
    iOutlets.infoText->setText(text);
    beginSheet(iOutlets.infoSheet);
}

void ZetWindowSheetsController::waitMessage(const QString& text)
{
    hideOpenSheets();
    iOutlets.waitText->setText(text);
    beginSheet(iOutlets.waitSheet);
}

void ZetWindowSheetsController::hideErrorMessage()
{
    UI_EndSheet(iOutlets.errorSheet, 0);
}

void ZetWindowSheetsController::hideInfoMessage()
{
    UI_EndSheet(iOutlets.infoSheet, 0);
}

void ZetWindowSheetsController::windowWillBeginSheet()
{
    iImageView->setAutoHideCursor(false);
}

void ZetWindowSheetsController::windowDidEndSheet()
{
    if (iOwner.isFullScreen()) iImageView->setAutoHideCursor(true);
}
