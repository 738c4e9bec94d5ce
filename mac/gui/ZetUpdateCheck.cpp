// The update check run on a worker thread and its controller: the schedule,
// the wait for a device, the panel's states and the declined version.
#include "mac/gui/ZetUpdateCheck.h"

#include <cstdio>
#include <cstring>

#include "records/zet_ioctl.h"
#include "mac/common/Classes/ZetDevice.h"

namespace {
// Runs update checks on a worker thread and decides on the main thread when the next is due and
// what the user sees. scheduleUpdateCheck either starts a timer or goes straight to
// silentUpdateCheck, which needs a device or waits for one. startUpdateCheckWithDevice creates the
// single current check, kept in iUpdateCheck, and its result returns through updateCheckDone.
// While the panel shows a result the check is kept, because its URL and version are still needed;
// closing the panel drops it and schedules the next. The outcome and time of the last check, and
// the version declined, are stored in the defaults and survive a restart.
std::atomic<int64_t> g_minimumDurationMs{2000};
std::atomic<bool> g_creationFails{false};

std::string VersionText(const ZetUpdateVersion& v) {
    // Three numbers of up to ten digits, two dots and the terminator need 33 bytes, so 40 is
    // enough. awakeFromNib reads this format back with UPDATE_ParseVersion.
    char text[40];
    std::snprintf(text, sizeof text, "%u.%u.%u", v.major, v.minor, v.micro);
    return text;
}

const char* const kCouldNotContact =
    "The Norvane update server could not be contacted. Please check your Internet connection, or try again later.";

bool SameVersion(const ZetUpdateVersion& a, const ZetUpdateVersion& b) {
    return a.major == b.major && a.minor == b.minor && a.micro == b.micro;
}
}  // namespace

ZetUpdateIdentity ZetUpdateIdentityOf(const ZetDevice& device) {
    ZetUpdateIdentity id;
    // Zeroed first, so no stray bytes go into the query. If the query fails, productId keeps its
    // initial value.
    zet_ioctl_property property{};
    property.id = ZetKey_ProductId;
    if (device.getProperty(&property)) {
        uint16_t pid = 0;
        std::memcpy(&pid, property.value, sizeof pid);
        id.productId = pid;
    }
    // strnlen stops at 31 characters, so a longer serial number is cut and no byte past that limit
    // is read.
    if (const char* serial = device.serialNumber()) id.serial.assign(serial, strnlen(serial, 31));
    return id;
}

ZetUpdateSettings ZetUpdateSettings::fromDefaults(const ZetDefaults& defaults) {
    ZetUpdateSettings s;
    std::string text;
    // An empty server entry counts as missing and leaves the built-in server in place.
    if (defaults.getString(ZetUpdateServerKey, &text) && !text.empty()) s.server = text;
    if (defaults.getString(ZetUpdateMachineIdKey, &text)) s.machineId = text;  // "" sends 32 "0" digits
    // A page that is not a web URL is ignored, and the initial downloadPage stays.
    if (defaults.getString(ZetUpdateDownloadPageKey, &text) && UPDATE_IsWebURL(text.c_str())) s.downloadPage = text;
    return s;
}

// ---- One check ---------------------------------------------------------------------

std::shared_ptr<ZetUpdateCheck> ZetUpdateCheck::updateCheckWithDevice(const ZetUpdateIdentity* device, bool manual,
                                                                      const ZetUpdateSettings& settings) {
    if (g_creationFails.load()) return nullptr;
    std::shared_ptr<ZetUpdateCheck> check(new (std::nothrow) ZetUpdateCheck);
    if (!check) return nullptr;
    // Without a device the product id and serial number keep their initial values; a manual check
    // can run that way.
    if (device) {
        check->iProductId = device->productId;
        std::strncpy(check->iSerialNumber, device->serial.c_str(), sizeof check->iSerialNumber - 1);
    }
    check->iRequest = UPDATE_CreateReq(check->iProductId, check->iSerialNumber, manual ? 1 : 0);
    // The setters run in turn and the first failure gives up the check. The shared pointer then
    // destroys the object, and its destructor deletes the request.
    if (!check->iRequest || !UPDATE_SetServer(check->iRequest, settings.server.c_str()) ||
        !UPDATE_SetMachineId(check->iRequest, settings.machineId ? settings.machineId->c_str() : nullptr) ||
        !UPDATE_SetDownloadPage(check->iRequest, settings.downloadPage.c_str()))
        return nullptr;
    return check;
}

ZetUpdateCheck::~ZetUpdateCheck() {
    // The worker and the main-thread callback each hold a shared pointer to the check, so this
    // can't run while check() is still using the request.
    UPDATE_DeleteReq(iRequest);
    UPDATE_DeleteResp(iResponse);
}

void ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds duration) {
    g_minimumDurationMs.store(duration.count());
}

void ZetUpdateCheck::setCreationFails(bool fails) { g_creationFails.store(fails); }

void ZetUpdateCheck::check() {
    // The deadline is taken before the request, so the request's own time counts. With the default
    // of 2000 ms, an answer after 500 ms is held for another 1500 ms, while one after 3000 ms
    // returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_minimumDurationMs.load());
    UPDATE_DeleteResp(iResponse);
    iResponse = UPDATE_Request(iRequest);
    std::unique_lock<std::mutex> lock(iLock);
    // The predicate is tested before waiting, so a cancel that came during the request ends the
    // wait immediately, and a spurious wake-up doesn't.
    iCancelled.wait_until(lock, deadline, [this] { return iCancelFlag; });
}

void ZetUpdateCheck::cancel() {
    // Called from another thread than check(). The request is cancelled first, then the flag ends
    // the remaining wait; setting it under the lock keeps the worker from missing the
    // notification.
    UPDATE_CancelReq(iRequest);
    std::lock_guard<std::mutex> lock(iLock);
    iCancelFlag = true;
    iCancelled.notify_all();
}

bool ZetUpdateCheck::manual() const { return UPDATE_Manual(iRequest) != 0; }
uint32_t ZetUpdateCheck::updateStatus() const { return UPDATE_GetStatus(iResponse); }
std::string ZetUpdateCheck::updateURL() const {
    const char* url = UPDATE_GetURL(iResponse);
    return url ? url : "";
}
const ZetUpdateVersion* ZetUpdateCheck::availableVersion() const { return UPDATE_GetAvailableVersion(iResponse); }

// ---- The controller ------------------------------------------------------------------

ZetUpdateCheckController::ZetUpdateCheckController(ZetUpdateHost* host, ZetUpdatePanel* panel,
                                                   std::shared_ptr<ZetDefaults> defaults)
    : iHost(host), iUpdatePanel(panel), iDefaults(std::move(defaults)) {}

void ZetUpdateCheckController::awakeFromNib() {
    iUpdatePanel->center();
    double last = 0;
    if (iDefaults->getDouble(ZetUpdateLastCheckKey, &last)) {
        if (last <= iHost->now()) {
            iHaveLastCheckTime = true;
            iLastUpdateCheckTime = last;
        } else {
            // A time in the future would put every check off: forget it (the
            // epoch reads as "long ago" at the next start as well).
            iDefaults->setDouble(ZetUpdateLastCheckKey, 0);
            iDefaults->synchronize();
        }
    }
    std::string text;
    ZetUpdateVersion v{};
    if (iDefaults->getString(ZetUpdateDontAskVersionKey, &text) && UPDATE_ParseVersion(text.c_str(), &v))
        iDontAskVersion = v;
    bool ok = false;
    // A missing entry counts as a failed check, so the interval after a failure applies.
    iLastUpdateCheckSuccessful = iDefaults->getBool(ZetUpdateLastCheckSuccessfulKey, &ok) && ok;
    // Comes last because it depends on the last check time and result read above.
    scheduleUpdateCheck();
}

void ZetUpdateCheckController::dropCheck() {
    // The worker may still hold the check, so it is told to stop and then merely released here.
    // Its late result is ignored, because updateCheckDone compares it with iUpdateCheck.
    if (iUpdateCheck) iUpdateCheck->cancel();
    iUpdateCheck.reset();
}

void ZetUpdateCheckController::checkForUpdates() {
    // A silent check under way is replaced by a manual one. A manual check is kept, and asking
    // again only brings its panel forward.
    if (iUpdateCheck && !iUpdateCheck->manual()) dropCheck();
    manualUpdateCheck();
}

void ZetUpdateCheckController::updateNow() {
    if (!iUpdateCheck) return;
    // The URL is copied and the declined version saved before dropCheck, since both come from the
    // check that it releases.
    const std::string url = iUpdateCheck->updateURL();
    saveDontAskVersion();
    dropCheck();
    if (UPDATE_IsWebURL(url.c_str())) iHost->openURL(url);
    iUpdatePanel->close();
    iUpdatePanel->setDownloadHidden(true);
    scheduleUpdateCheck();
}

void ZetUpdateCheckController::manualUpdateCheck() {
    ZetUpdateIdentity device;
    const bool have = iHost->currentDevice(&device);
    startUpdateCheckWithDevice(have ? &device : nullptr, true);
}

void ZetUpdateCheckController::silentUpdateCheck() {
    bool disabled = false;
    // Returns without a timer, so silent checks stay off until something schedules again.
    if (iDefaults->getBool(ZetUpdateDisableSilentChecksKey, &disabled) && disabled) return;
    ZetUpdateIdentity device;
    // Unlike a manual check, a silent one doesn't run without a device; deviceListChanged starts
    // it when one appears.
    if (iHost->currentDevice(&device))
        startUpdateCheckWithDevice(&device, false);
    else
        iWaitingForDevice = true;
}

void ZetUpdateCheckController::startUpdateCheckWithDevice(const ZetUpdateIdentity* device, bool manual) {
    // Only one check exists at a time. If there is one already, this skips to the end and at most
    // shows the panel.
    if (!iUpdateCheck) {
        auto check = ZetUpdateCheck::updateCheckWithDevice(device, manual, ZetUpdateSettings::fromDefaults(*iDefaults));
        if (!check) {
            if (manual) {
                // The user hears that the check did not run.
                iUpdatePanel->setCheckBoxHidden(true);
                iUpdatePanel->setDownloadHidden(true);
                iUpdatePanel->stopProgress();
                iUpdatePanel->setMessage(kCouldNotContact);
                iUpdatePanel->setCancelTitle("Close");
                iUpdatePanel->show();
            } else {
                // An automatic check comes again after the interval of a
                // failed check rather than never.
                ScheduleRetry();
            }
            return;
        }
        iUpdateCheck = check;
        if (manual) {
            iUpdatePanel->setCheckBoxHidden(true);
            iUpdatePanel->setCheckBoxOn(false);
            iUpdatePanel->setCancelTitle("Stop");
            iUpdatePanel->setDownloadHidden(true);
            iUpdatePanel->setMessage("Checking for updates...");
            iUpdatePanel->startProgress();
        }
        // A manual check without a device leaves the wait in place, so a silent check can still
        // follow when a device arrives.
        if (device) iWaitingForDevice = false;
        // The end of this check sets the next timer, so a pending one would only start a check too
        // early.
        stopUpdateCheckTimer();
        // The weak pointer lets the controller go away while the worker runs, and the result is
        // then discarded. The host is captured as a raw pointer and has to outlive the worker.
        std::weak_ptr<ZetUpdateCheckController> self = weak_from_this();
        ZetUpdateHost* host = iHost;
        iHost->detachThread([check, self, host] {
            check->check();
            host->performOnMainThread([check, self] {
                if (auto controller = self.lock()) controller->updateCheckDone(check);
            });
        });
    }
    if (iUpdateCheck && manual) iUpdatePanel->show();
}

void ZetUpdateCheckController::updateCheckDone(const std::shared_ptr<ZetUpdateCheck>& check) {
    // A check that was dropped or replaced still reports here; its result must touch neither the
    // panel nor the stored time.
    if (check != iUpdateCheck) return;
    iUpdatePanel->stopProgress();
    const bool manual = check->manual();
    const uint32_t status = check->updateStatus();
    // Any answer from the server counts as success, even one with no update. This has to precede
    // the scheduling below, which starts from the time stored here.
    setLastUpdateCheckSuccessful(status != UPDATE_STATUS_NONE);
    const ZetUpdateVersion* offered = check->availableVersion();
    if (status == UPDATE_STATUS_AVAILABLE && offered) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "A new version of Norvane software (%u.%u.%u) is available. Would you like to download it now?",
                      offered->major, offered->minor, offered->micro);
        iUpdatePanel->setMessage(text);
        iUpdatePanel->setCancelTitle("No");
        iUpdatePanel->setDownloadHidden(false);
        // A manual check shows the offer even for a declined version, with the check box still
        // hidden from the start of the check.
        if (manual) {
            iUpdatePanel->show();
        } else if (SameVersion(*offered, iDontAskVersion)) {
            // If 2.4.1 was declined and 2.4.1 is offered again, the panel stays closed; an offer
            // of 2.4.2 would show it.
            dropCheck();
        } else {
            iUpdatePanel->setCheckBoxHidden(false);
            iUpdatePanel->show();
        }
    } else if (manual) {
        iUpdatePanel->setMessage(status == UPDATE_STATUS_NONE ? kCouldNotContact : "Norvane software is up to date.");
        iUpdatePanel->setCancelTitle("Close");
        iUpdatePanel->show();
    } else {
        dropCheck();
    }
    // With the panel open, scheduling waits for updateNow or windowWillClose, so no new check
    // starts behind a question still on screen.
    if (!iUpdatePanel->visible()) scheduleUpdateCheck();
}

void ZetUpdateCheckController::setLastUpdateCheckSuccessful(bool successful) {
    iHaveLastCheckTime = true;
    iLastUpdateCheckTime = iHost->now();
    iLastUpdateCheckSuccessful = successful;
    iDefaults->setBool(ZetUpdateLastCheckSuccessfulKey, successful);
    iDefaults->setDouble(ZetUpdateLastCheckKey, iLastUpdateCheckTime);
    iDefaults->synchronize();
}

void ZetUpdateCheckController::saveDontAskVersion() {
    // Needs the current check for the version, so callers run this before dropCheck.
    if (!iUpdateCheck || !iUpdatePanel->checkBoxOn()) return;
    const ZetUpdateVersion* offered = iUpdateCheck->availableVersion();
    if (!offered) return;
    iDontAskVersion = *offered;
    iDefaults->setString(ZetUpdateDontAskVersionKey, VersionText(*offered));
    iDefaults->synchronize();
}

void ZetUpdateCheckController::scheduleUpdateCheck() {
    stopUpdateCheckTimer();
    if (iHaveLastCheckTime) {
        // With an interval of 600, a last check at 1000 is due at 1600. At 1200 the timer is set
        // for 400; at 1600 or later the check starts at once.
        const double due = iLastUpdateCheckTime +
                           (iLastUpdateCheckSuccessful ? ZetUpdateIntervalAfterSuccess : ZetUpdateIntervalAfterFailure);
        const double remaining = due - iHost->now();
        if (remaining > 0) {
            std::weak_ptr<ZetUpdateCheckController> self = weak_from_this();
            iHost->startTimer(remaining, [self] {
                if (auto controller = self.lock()) controller->updateCheckTimer();
            });
            iTimerPending = true;
            return;
        }
    }
    silentUpdateCheck();
}

void ZetUpdateCheckController::ScheduleRetry() {
    // Counts from now, not from the last check. Going through scheduleUpdateCheck with an overdue
    // time would try again at once, fail again and so recurse without end.
    stopUpdateCheckTimer();
    std::weak_ptr<ZetUpdateCheckController> self = weak_from_this();
    iHost->startTimer(ZetUpdateIntervalAfterFailure, [self] {
        if (auto controller = self.lock()) controller->updateCheckTimer();
    });
    iTimerPending = true;
}

void ZetUpdateCheckController::stopUpdateCheckTimer() {
    if (!iTimerPending) return;
    iHost->stopTimer();
    iTimerPending = false;
}

void ZetUpdateCheckController::updateCheckTimer() {
    // The timer has fired, so the flag is cleared before anything tries to stop it.
    iTimerPending = false;
    silentUpdateCheck();
}

void ZetUpdateCheckController::deviceListChanged(size_t count, const ZetUpdateIdentity* first) {
    // The waiting flag is cleared once a check has been created, so later device changes don't
    // start further checks. If creation fails it stays set, and the next change tries again.
    if (iWaitingForDevice && !iUpdateCheck && count > 0 && first) startUpdateCheckWithDevice(first, false);
}

void ZetUpdateCheckController::stop() {
    // Nothing is scheduled here, and clearing the waiting flag as well keeps a newly connected
    // device from starting a check.
    dropCheck();
    stopUpdateCheckTimer();
    iWaitingForDevice = false;
}

void ZetUpdateCheckController::windowWillClose() {
    // The choice is saved before the check is dropped. A check stopped midway records no time, so
    // the next is still counted from the last finished one.
    if (iUpdateCheck && iUpdateCheck->updateStatus() == UPDATE_STATUS_AVAILABLE) saveDontAskVersion();
    dropCheck();
    iUpdatePanel->stopProgress();
    scheduleUpdateCheck();
}
