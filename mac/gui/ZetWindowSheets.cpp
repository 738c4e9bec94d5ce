// The capture window's message sheets and device information panel: where
// the sheets hang, which sheets one message ends, and the panel's life and
// kept visibility.
#include "mac/gui/ZetWindowSheets.h"

#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

// The static inside the function is built on first use, so a factory can be installed at any point
// of the program's start. Until then it is empty, which MakeDeviceInfo tests for.
ZetDeviceInfoPanelFactory& DeviceInfoFactory()
{
    static ZetDeviceInfoPanelFactory factory;
    return factory;
}

}  // namespace

// Only panels made afterwards come from the new factory; one a window already holds stays.
void ZetWindowController_SetDeviceInfoPanelFactory(ZetDeviceInfoPanelFactory factory)
{
    DeviceInfoFactory() = std::move(factory);
}

ZetWindowSheetsController::ZetWindowSheetsController(ZetWindowState& owner, ZetWindowScreen& screen,
                                                     std::shared_ptr<ZetPrefs> prefs, ZetWindow* window,
                                                     ZetImageView* imageView, const Outlets& outlets,
                                                     QDialog* kvmPrompt)
    : iOwner(owner), iScreen(screen), iPrefs(std::move(prefs)), iWindow(window), iImageView(imageView),
      iOutlets(outlets)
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

bool ZetWindowSheetsController::MakeDeviceInfo()
{
    // Calling an empty std::function throws, hence the test. The factory may also answer NULL, and
    // then callers must not touch iDeviceInfoSheet.
    if (DeviceInfoFactory()) iDeviceInfoSheet = DeviceInfoFactory()(iPrefs, this);
    if (!iDeviceInfoSheet) return false;
    iDeviceInfoSheet->setOwnerWindow(iWindow);
    return true;
}

bool ZetWindowSheetsController::DeviceInfoPlaceKept() const
{
    // A place needs both coordinates: with DeviceInfoLeftPos alone the panel counts as unplaced
    // and gets centred.
    ZetDefaults* d = iPrefs->userDefaults();
    return d->hasKey("DeviceInfoLeftPos") && d->hasKey("DeviceInfoTopPos");
}

void ZetWindowSheetsController::restoreDeviceInfo()
{
    bool visible = false;
    if (iPrefs->userDefaults()->getBool("DeviceInfoVisible", &visible) && visible) {
        // This only makes the panel; windowDidBecomeMain shows it, and does the centring then too.
        iShowDeviceInfo = true;
        // Without a kept place it comes up over the middle of the window,
        // as the command shows it.
        if (MakeDeviceInfo()) iCenterDeviceInfo = !DeviceInfoPlaceKept();
    }
}

void ZetWindowSheetsController::showDeviceInfo(QObject*)
{
    // Taken before MakeDeviceInfo fills the pointer. Only a panel made by this call may be centred
    // below; an existing one stays where the user put it.
    const bool made = !iDeviceInfoSheet;
    if (made && !MakeDeviceInfo()) return;
    // setDevice skips a missing panel, so a new one has to fetch the current capture here.
    iDeviceInfoSheet->setDevice(iOwner.capture());
    if (made && !DeviceInfoPlaceKept()) iDeviceInfoSheet->center(iWindow);
    ShareShortcuts();
    iDeviceInfoSheet->showPanel();
    if (!iShowDeviceInfo) {
        iShowDeviceInfo = true;
        iPrefs->setBool("DeviceInfoVisible", true);
        iPrefs->userDefaults()->synchronize();
    }
}

void ZetWindowSheetsController::toggleDeviceInfo(QObject*)
{
    if (iDeviceInfoSheet && iDeviceInfoSheet->isVisible()) {
        // Read before hiding, because hiding may move the activation. If this window is no longer
        // visible afterwards, it was the one just hidden.
        QWidget* keyboard = QApplication::activeWindow();
        iDeviceInfoSheet->hidePanel();
        // The panel had the keyboard: it goes back to the capture window.
        if (keyboard && !keyboard->isVisible()) iOwner.window()->activateWindow();
        iShowDeviceInfo = false;
    } else {
        showDeviceInfo();
    }
    // If showDeviceInfo could not make a panel, the flag is unchanged and the earlier choice is
    // stored again.
    iPrefs->setBool("DeviceInfoVisible", iShowDeviceInfo);
    iPrefs->userDefaults()->synchronize();
}

void ZetWindowSheetsController::deviceInfoSheetWillClose()
{
    // The panel closing with its window (the window closes, the program
    // quits) is not the user closing it: the kept choice stays.
    if (iOwner.windowClosing()) return;
    iShowDeviceInfo = false;
    iPrefs->setBool("DeviceInfoVisible", false);
    iPrefs->userDefaults()->synchronize();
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
    // iShowDeviceInfo is the user's choice, not whether the panel is on the screen.
    // windowDidResignMain hides the panel without clearing it, so the panel returns here.
    if (iShowDeviceInfo && iDeviceInfoSheet) {
        ShareShortcuts();
        // The exchange clears the request, so the panel is centred once and later activations
        // leave it in place.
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
    // The panel lets go of its capture and preferences before the pointer is reset. From then on
    // the methods here that test the pointer skip it.
    iDeviceInfoSheet->close();
    iDeviceInfoSheet->setDevice(nullptr);
    iDeviceInfoSheet->setPrefs(nullptr);
    iDeviceInfoSheet.reset();
}

void ZetWindowSheetsController::ShareShortcuts()
{
    // The cast gives NULL when the window has no menu bar, and then nothing is shared.
    if (auto* bar = qobject_cast<QMenuBar*>(iWindow->menuWidget()); bar && iDeviceInfoSheet)
        iDeviceInfoSheet->shareShortcuts(bar->actions());
}

// ---- Sheets -----------------------------------------------------------------------------------

void ZetWindowSheetsController::beginSheet(QWidget* sheet)
{
    // The window that holds the picture at this moment, which need not be iWindow.
    QWidget* host = iImageView->window();
    std::weak_ptr<void> life = iOwner.life();
    if (!host->isVisible()) {
        // A window being set up shows its sheet once it is on the screen.
        iPendingSheet = sheet;
        // The posted work holds only the weak life. Locking it keeps this controller alive until
        // the sheet is up; a failed lock means `this` must not be used.
        UI_MainRunLoop()->post([this, life, sheet] {
            auto keep = life.lock();
            if (!keep) return;
            // Only the latest request counts. With the error sheet and then the info sheet posted,
            // the first run finds iPendingSheet changed and leaves; the second shows its sheet.
            // hideMessages calls off both.
            if (iPendingSheet != sheet || iOwner.windowClosing()) return;
            iPendingSheet = nullptr;
            // Still hidden, the sheet is dropped: calling beginSheet anyway would post again on
            // every pass of the run loop.
            if (iImageView->window()->isVisible()) beginSheet(sheet);
        });
        return;
    }
    iPendingSheet = nullptr;
    iScreen.windowWillBeginSheet();
    UI_BeginSheet(sheet, host, [this, life](QWidget* s, int) {
        if (auto keep = life.lock()) sheetDone(s);
    });
    // The text may have just changed, and PlaceSheet centres by the sheet's width, so the size has
    // to be settled first.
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
    // With a host 800 wide, a sheet 420 wide and content starting at y 52, the point is (190, 52)
    // in the host, then mapped to the screen. A wider sheet gets a negative x and overhangs both
    // sides.
    sheet->move(host->mapToGlobal(QPoint((host->width() - sheet->width()) / 2, top)));
}

void ZetWindowSheetsController::placeShownSheets(std::initializer_list<QWidget*> others)
{
    for (QWidget* sheet : {static_cast<QWidget*>(iOutlets.errorSheet), static_cast<QWidget*>(iOutlets.infoSheet),
                           static_cast<QWidget*>(iOutlets.waitSheet)})
        if (sheet && UI_IsSheetShown(sheet)) PlaceSheet(sheet);
    for (QWidget* sheet : others)
        if (sheet && UI_IsSheetShown(sheet)) PlaceSheet(sheet);
}

// Runs when a sheet has ended, and balances the windowWillBeginSheet of beginSheet.
void ZetWindowSheetsController::sheetDone(QWidget* sheet)
{
    if (sheet) sheet->hide();
    iScreen.fixFullScreenWindowPosition();
    iScreen.windowDidEndSheet();
}

void ZetWindowSheetsController::hideMessages()
{
    // A sheet still waiting for its window is not shown yet, so the loop below would miss it.
    iPendingSheet = nullptr;
    for (QWidget* sheet : {static_cast<QWidget*>(iOutlets.errorSheet), static_cast<QWidget*>(iOutlets.infoSheet),
                           static_cast<QWidget*>(iOutlets.waitSheet)})
        if (sheet && UI_IsSheetShown(sheet)) UI_EndSheet(sheet, 0);
}

void ZetWindowSheetsController::errorMessage(const QString& text)
{
    // This must precede beginSheet, since it would end the new sheet as well.
    iOwner.hideOpenSheets();
    iOutlets.errorText->setText(text);
    beginSheet(iOutlets.errorSheet);
}

void ZetWindowSheetsController::infoMessage(const QString& text)
{
    iOwner.hideOpenSheets();
    iOutlets.infoText->setText(text);
    beginSheet(iOutlets.infoSheet);
}

void ZetWindowSheetsController::waitMessage(const QString& text)
{
    iOwner.hideOpenSheets();
    iOutlets.waitText->setText(text);
    beginSheet(iOutlets.waitSheet);
}

void ZetWindowSheetsController::formatErrorMessage(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Takes printf arguments, with strings in UTF-8. At most 1023 bytes are kept; longer text is
    // cut.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    errorMessage(QString::fromUtf8(buffer));
}

void ZetWindowSheetsController::hideErrorMessage(QObject*)
{
    // Ending the sheet leads to sheetDone through the callback given in beginSheet, which ignores
    // the code 0.
    UI_EndSheet(iOutlets.errorSheet, 0);
}

void ZetWindowSheetsController::hideInfoMessage(QObject*)
{
    UI_EndSheet(iOutlets.infoSheet, 0);
}

// ---- Validation ---------------------------------------------------------------------------------

bool ZetWindowSheetsController::DeviceInfoShown() const
{
    // Tests what is on the screen, as toggleDeviceInfo does, so the titles name what the command
    // will do even while the panel is hidden with an inactive window.
    return iDeviceInfoSheet && iDeviceInfoSheet->isVisible();
}

void ZetWindowSheetsController::retitleMenuItem(QAction* item, const QString& a) const
{
    // The colon is needed: ZetActionOf turns "toggleDeviceInfo" into "toggleDeviceInfo:" before it
    // gets here.
    if (a == QLatin1String("toggleDeviceInfo:"))
        item->setText(DeviceInfoShown() ? QStringLiteral("Hide Device Information")
                                        : QStringLiteral("Show Device Information"));
}

void ZetWindowSheetsController::updateToolbarItem(UiToolbarItem* item)
{
    if (item->itemIdentifier() == QLatin1String("ToolbarDeviceInfoIdentifier"))
        item->setToolTip(DeviceInfoShown() ? QStringLiteral("Hide device information")
                                           : QStringLiteral("Show device information"));
}
