// The capture window's adjustments and mode measurement: the editor's
// requests to the capture thread, and the measurement sheet.
#include "mac/gui/ZetWindowAdjust.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"

#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QTextEdit>

#include <algorithm>
#include <cstring>

namespace {

// Runs the adjustment editor and the mode measurement sheet of the capture window. Editor changes
// and queries are stored with a request flag under iAdjustLock and queued to the capture thread,
// which writes or reads the device and posts a control refresh back to the main thread.
// iAdjustLock guards the stored configuration, video mode, flags and update counter, and is not
// held during device calls; those take the device's monitor instead. The measurement sheet is
// simpler: it reads one record on opening and shows it as hex text.
constexpr uint32_t kCapsSignature = 0x100;  // the record ends in a signature block
constexpr zet_version kSignatureVersion = {3, 26, 0, 15};

}  // namespace

// The target of the sub-controller's capture-thread requests. A request must
// not own the window: its last reference would then go on the capture thread
// and take the window's widgets with it there.
struct ZetAdjustRequestTarget {
    std::weak_ptr<void> life;  // the window's
    ZetWindowAdjustController* controller = nullptr;
    void queryOrSet(const std::shared_ptr<ZetDevice>& device)
    {
        // The controller is a bare pointer, usable only while the window lives. Holding the lock
        // result keeps the window for the whole call; when it has expired the request is dropped.
        auto keep = life.lock();
        if (!keep) return;
        controller->queryOrSetParamsOnCaptureThread(device);
        UI_MainRunLoop()->post([keep = std::move(keep)] {});  // released on the main thread
    }
};

bool ZetModeMeasureHasSignature(uint32_t capabilities, const zet_version* firmware)
{
    // A firmware major of zero counts as an unknown version and gives no signature.
    if (!(capabilities & kCapsSignature) || !firmware || !firmware->major) return false;
    const int32_t have[4] = {firmware->major, firmware->minor, firmware->micro, firmware->nano};
    const int32_t from[4] = {kSignatureVersion.major, kSignatureVersion.minor, kSignatureVersion.micro,
                             kSignatureVersion.nano};
    return std::lexicographical_compare(from, from + 4, have, have + 4);
}

QString ZetModeMeasureText(const uint8_t* value, bool readOk, bool signature, bool* enableCopy)
{
    if (enableCopy) *enableCopy = false;
    if (!readOk || !value || value[0] == 0) return QStringLiteral("Unavailable");
    // The first byte is the record's length and counts itself, so it is printed too. With a
    // signature and n = 30, lines break before bytes 6, 14 and 18; with n = 26 the block would
    // start at 14, where a break already stands.
    const int n = value[0];
    // The signature block is the record's last 12 bytes; a record too short
    // to hold it after the fixed 14-byte head gets no third break.
    const int signatureAt = signature && n - 12 > 14 ? n - 12 : -1;
    QString text;
    // Three characters for each byte and at most three line breaks.
    text.reserve(n * 3 + 3);
    for (int i = 0; i < n; i++) {
        if (i == 6 || i == 14 || i == signatureAt) text += QLatin1Char('\n');
        text += QString::asprintf("%02X ", value[i]);
    }
    if (enableCopy) *enableCopy = true;
    return text;
}

// ---- The sub-controller -------------------------------------------------------------------------

ZetWindowAdjustController::ZetWindowAdjustController(ZetWindowState& owner, ZetWindowMessages& messages,
                                                     ZetWindowScreen& screen, const UiBundle* bundle,
                                                     QWidget* imageView, const Outlets& outlets)
    : iOwner(owner), iMessages(messages), iScreen(screen), iBundle(bundle), iImageView(imageView),
      iModeMeasureSheet(outlets.modeMeasureSheet), iModeMeasureData(outlets.modeMeasureData),
      iCopyModeMeasureDataButton(outlets.copyModeMeasureDataButton)
{
}

ZetWindowAdjustController::~ZetWindowAdjustController() = default;

void ZetWindowAdjustController::hideSheets()
{
    if (iGrabParamEditor && iGrabParamEditor->isVisible()) iGrabParamEditor->hide();
    iAdjustmentsVisible = false;
    iModeMeasureVisible = false;
    if (iModeMeasureSheet && UI_IsSheetShown(iModeMeasureSheet)) UI_EndSheet(iModeMeasureSheet, 0);
}

// Both toggles need a running capture and no printing, and showAdjustments: also needs the editor
// closed. Actions not named here are allowed.
bool ZetWindowAdjustController::validateAction(const QString& a) const
{
    const bool noPrint = !iOwner.printing();
    if (a == QLatin1String("toggleModeMeasureSheet:") || a == QLatin1String("toggleAdjustments:"))
        return noPrint && iOwner.capture();
    if (a == QLatin1String("showAdjustments:")) return noPrint && !iAdjustmentsVisible && iOwner.capture();
    return true;
}

void ZetWindowAdjustController::retitleMenuItem(QAction* item, const QString& a) const
{
    if (a == QLatin1String("toggleAdjustments:"))
        item->setText(iAdjustmentsVisible ? QStringLiteral("Hide Adjustment Controls")
                                          : QStringLiteral("Show Adjustment Controls"));
    else if (a == QLatin1String("toggleModeMeasureSheet:"))
        item->setText(iModeMeasureVisible ? QStringLiteral("Hide VGA Mode Information")
                                          : QStringLiteral("Show VGA Mode Information"));
}

// ---- Device access ------------------------------------------------------------------------------

bool ZetWindowAdjustController::queryParams(ZetDeviceConfig* params, vesa_videomode* currentMode, ZetDevice* device)
{
    if (!device || !params) return false;
    // The monitor is held across both reads, so no other holder can change the device between the
    // configuration and the mode.
    std::lock_guard<std::recursive_mutex> hold(device->monitor());
    const bool ok = ZetPrefs_QueryDeviceConfig(device->grabber(), params) != 0;
    // A missing mode is reported as all zeros and does not make the query fail; the result speaks
    // for the configuration alone.
    if (currentMode && !device->getCurrentVideoMode(currentMode)) std::memset(currentMode, 0, sizeof *currentMode);
    return ok;
}

bool ZetWindowAdjustController::applyParams(const ZetDeviceConfig* params, ZetDevice* device)
{
    if (!device || !params) return false;
    std::lock_guard<std::recursive_mutex> hold(device->monitor());
    return ZetPrefs_ApplyDeviceConfig(device->grabber(), params) != 0;
}

// Despite its name this only reads the flag, under the lock because the capture thread clears it.
bool ZetWindowAdjustController::setGrabParamsRequested()
{
    std::lock_guard<std::mutex> l(iAdjustLock);
    return iSetGrabParamsRequested;
}

bool ZetWindowAdjustController::queryGrabParamsRequested()
{
    std::lock_guard<std::mutex> l(iAdjustLock);
    return iQueryGrabParamsRequested;
}

// ---- Opening and closing the editor ----------------------------------------------------------------

void ZetWindowAdjustController::showAdjustments(QObject*)
{
    if (!iOwner.printing()) doShowAdjustments();
}

void ZetWindowAdjustController::toggleAdjustments(QObject*)
{
    if (iGrabParamEditor && iGrabParamEditor->isVisible())
        iGrabParamEditor->hide();
    else
        showAdjustments();
}

void ZetWindowAdjustController::doShowAdjustments()
{
    auto dev = iOwner.device();
    if (!dev) return;
    {
        ZetDeviceConfig read{};
        vesa_videomode mode{};
        // The device is read before iAdjustLock is taken, so a slow read does not hold up others
        // who need the stored values. If it fails, the stored values stay and the editor does not
        // open.
        const bool ok = ZetPrefs_InitDeviceConfig(&read) && queryParams(&read, &mode, dev.get());
        std::lock_guard<std::mutex> l(iAdjustLock);
        if (ok) {
            iVideoModeDescr = mode;
            if (!ZetPrefs_CopyDeviceConfig(&iDeviceConfig, &read)) {
                ZetPrefs_DestroyDeviceConfig(&read);
                return;
            }
        }
        ZetPrefs_DestroyDeviceConfig(&read);
        if (!ok) return;
    }
    zet_ioctl_property range{};
    range.id = ZetKey_AdjustmentsRange;
    // The range is optional: without it the editor still opens and gets a null range.
    const bool haveRange = dev->getProperty(&range);
    zet_adjustment_range adjust{};
    if (haveRange) std::memcpy(&adjust, range.value, sizeof adjust);

    // Other sheets are closed only now, so a failed device read leaves them as they were.
    iOwner.hideOpenSheets();
    if (!iGrabParamEditor) {
        iGrabParamEditor = ZetGrabParamEditor::create(iBundle);
        if (!iGrabParamEditor) return;
    }
    iAdjustDevice = dev;  // kept for the editor's life
    iAdjustmentsVisible = true;
    // The editor is given a private copy, because the capture thread may replace iDeviceConfig
    // once the lock is released.
    ZetDeviceConfig shown{};
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        if (!ZetPrefs_CopyDeviceConfig(&shown, &iDeviceConfig)) {
            iAdjustmentsVisible = false;
            iAdjustDevice.reset();
            return;
        }
    }
    iScreen.windowWillBeginSheet();
    iGrabParamEditor->editParams(&shown, haveRange ? &adjust : nullptr, dev->capabilities(), this, dev.get(),
                                 iImageView->window());
    ZetPrefs_DestroyDeviceConfig(&shown);
    iOwner.revalidateToolbar();
}

void ZetWindowAdjustController::grabParamEditorDone(ZetGrabParamEditor* editor)
{
    iAdjustmentsVisible = false;
    // Moving the device out ends the editor's hold on it. Requests already queued carry their own
    // reference, and later ones find no device and are not queued.
    auto dev = std::move(iAdjustDevice);
    // Changed parameters can alter what the device detects, so detection runs once more; an editor
    // closed without changes skips it.
    if (editor && editor->paramsChanged() && dev) {
        std::lock_guard<std::recursive_mutex> hold(dev->monitor());
        ioctl_videomode mode{};
        (void)dev->detectVideoMode(&mode);
    }
    iScreen.windowDidEndSheet();  // the full-screen window keeps its place
    iOwner.revalidateToolbar();
}

// ---- Requests ------------------------------------------------------------------------------------------

void ZetWindowAdjustController::QueueParamsRequest(const std::shared_ptr<ZetDevice>& device)
{
    auto cap = iOwner.capture();
    if (!cap || !device) return;
    // The target is made once and shared by all later requests.
    if (!iAdjustTarget) {
        iAdjustTarget = std::make_shared<ZetAdjustRequestTarget>();
        iAdjustTarget->life = iOwner.life();
        iAdjustTarget->controller = this;
    }
    cap->performOnCaptureThread(&ZetAdjustRequestTarget::queryOrSet, iAdjustTarget, device, true);
}

void ZetWindowAdjustController::grabParamChanged(ZetGrabParamEditor* editor)
{
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        if (!ZetPrefs_CopyDeviceConfig(&iDeviceConfig, editor->params())) return;
        // Set under the same lock as the values, so the capture thread cannot see the flag with
        // older ones. Three quick changes queue three requests: the first to run may apply the
        // third change's values, and the others then find no flag set.
        iSetGrabParamsRequested = true;
    }
    editor->setProgressIndicatorVisible(true);
    QueueParamsRequest(iAdjustDevice);
}

void ZetWindowAdjustController::grabParamQuery(ZetGrabParamEditor* editor, ZetDeviceConfig* params,
                                         vesa_videomode* currentMode)
{
    bool queue = false;
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        // The caller gets the stored values at once; fresh ones arrive later through
        // updateAdjustmentControls.
        ZetPrefs_CopyDeviceConfig(params, &iDeviceConfig);
        if (currentMode) *currentMode = iVideoModeDescr;
        // While updateAdjustmentControls is filling the controls, a query is answered from the
        // store alone. Queuing here would make every refresh ask for another.
        if (iUpdatingAdjustmentControls <= 0) {
            iQueryGrabParamsRequested = true;
            queue = true;
        }
    }
    if (queue) {
        editor->setProgressIndicatorVisible(true);
        QueueParamsRequest(iAdjustDevice);
    }
}

void ZetWindowAdjustController::queryOrSetParamsOnCaptureThread(const std::shared_ptr<ZetDevice>& device)
{
    ZetDeviceConfig local{};
    if (!ZetPrefs_InitDeviceConfig(&local)) return;
    bool set = false;
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        if (iSetGrabParamsRequested) {
            // Cleared before the device is written, so a change made during the write sets it
            // again and is not lost.
            iSetGrabParamsRequested = false;
            set = ZetPrefs_CopyDeviceConfig(&local, &iDeviceConfig) != 0;
        }
    }
    if (set) {
        (void)applyParams(&local, device.get());  // the read-back shows what the device holds
        std::lock_guard<std::mutex> l(iAdjustLock);
        iQueryGrabParamsRequested = true;
    }
    bool query = false;
    vesa_videomode mode{};
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        if (iQueryGrabParamsRequested) {
            // The working copy starts from the stored values, and the device read then runs on it
            // without the lock.
            query = ZetPrefs_CopyDeviceConfig(&local, &iDeviceConfig) != 0;
            mode = iVideoModeDescr;
        }
    }
    if (query && queryParams(&local, &mode, device.get())) {
        bool refresh = false;
        {
            std::lock_guard<std::mutex> l(iAdjustLock);
            // A change made during the read is newer than what was read. The result is then
            // dropped so it cannot overwrite the user's values, and the query flag stays set for
            // the request that change queued.
            if (!iSetGrabParamsRequested) {
                iVideoModeDescr = mode;
                if (ZetPrefs_CopyDeviceConfig(&iDeviceConfig, &local)) {
                    iQueryGrabParamsRequested = false;
                    refresh = true;
                }
            }
        }
        if (refresh) {
            std::weak_ptr<void> life = iOwner.life();
            // Editor widgets belong to the main thread. The weak reference is tested before the
            // controller is used, since the window may go before this runs.
            UI_MainRunLoop()->post([this, life, device] {
                if (auto keep = life.lock()) updateAdjustmentControls(device);
            });
        }
    }
    ZetPrefs_DestroyDeviceConfig(&local);
}

void ZetWindowAdjustController::updateAdjustmentControls(const std::shared_ptr<ZetDevice>&)
{
    if (!iGrabParamEditor || !iGrabParamEditor->isVisible()) return;
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        // Raised only around updateControls, and with the lock released during that call, because
        // grabParamQuery takes the same non-recursive lock.
        iUpdatingAdjustmentControls++;
    }
    iGrabParamEditor->updateControls();
    bool idle;
    {
        std::lock_guard<std::mutex> l(iAdjustLock);
        iUpdatingAdjustmentControls--;
        // The progress indicator stays while a set or query is still outstanding; the refresh that
        // follows it will hide it.
        idle = !iSetGrabParamsRequested && !iQueryGrabParamsRequested;
    }
    if (idle) iGrabParamEditor->setProgressIndicatorVisible(false);
}

void ZetWindowAdjustController::refresh()
{
    // The update counter is not raised here, so a grabParamQuery made during this call does queue
    // a new device read.
    if (iGrabParamEditor && iGrabParamEditor->isVisible()) iGrabParamEditor->updateControls();
}

// ---- Mode measurement -------------------------------------------------------------------------------------

void ZetWindowAdjustController::showModeMeasureSheet(QObject*)
{
    if (!iOwner.printing()) doShowModeMeasureSheet();
}

void ZetWindowAdjustController::hideModeMeasureSheet(QObject*)
{
    iModeMeasureVisible = false;
    if (UI_IsSheetShown(iModeMeasureSheet)) UI_EndSheet(iModeMeasureSheet, 0);
}

void ZetWindowAdjustController::toggleModeMeasureSheet(QObject*)
{
    // Both are tested because the sheet may have ended without the flag being cleared; the toggle
    // then opens it again.
    if (iModeMeasureVisible && UI_IsSheetShown(iModeMeasureSheet))
        hideModeMeasureSheet();
    else
        showModeMeasureSheet();
}

void ZetWindowAdjustController::doShowModeMeasureSheet()
{
    iOwner.hideOpenSheets();
    auto dev = iOwner.device();
    if (!dev) return;
    zet_ioctl_property record;
    record.id = ZetKey_DeviceReport;
    std::memset(record.value, 0x22, sizeof record.value);
    // A zero length makes the text "Unavailable" even if the read succeeds without filling in the
    // record.
    record.value[0] = 0;
    const bool ok = dev->getProperty(&record);
    const bool signature = ZetModeMeasureHasSignature(dev->capabilities(), dev->version());
    bool enable = false;
    iModeMeasureData->setPlainText(ZetModeMeasureText(record.value, ok, signature, &enable));
    iCopyModeMeasureDataButton->setEnabled(enable);
    iModeMeasureVisible = true;
    iMessages.beginSheet(iModeMeasureSheet);
}

void ZetWindowAdjustController::copyModeMeasureData(QObject*)
{
    // The clipboard takes ownership of the data object, so it is not deleted here.
    auto* data = new QMimeData;
    data->setText(iModeMeasureData->toPlainText());  // the string type only
    QGuiApplication::clipboard()->setMimeData(data);
}
