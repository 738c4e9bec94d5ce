// The update check of the capture application: one check run on a worker
// thread around an update request, and the controller that keeps the
// schedule (a week after a check that reached the server, an hour after one
// that did not), waits for a device, drives the update panel and remembers
// the last check and the version the user declined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/user/update_utils.h"
#include "mac/gui/ZetPrefs.h"

class ZetDevice;

// User-defaults keys.
inline constexpr const char* ZetUpdateLastCheckKey = "UpdateLastCheck";                  // seconds since the epoch
inline constexpr const char* ZetUpdateLastCheckSuccessfulKey = "UpdateLastCheckSuccessful";
inline constexpr const char* ZetUpdateDontAskVersionKey = "UpdateDontAskVersion";        // "%u.%u.%u"
inline constexpr const char* ZetUpdateDisableSilentChecksKey = "UpdateDisableSilentChecks";
// Settings of the check: the update server's address, the machine id whose
// MD5 the query carries, and the download page used when the answer has none.
inline constexpr const char* ZetUpdateServerKey = "UpdateServer";
inline constexpr const char* ZetUpdateMachineIdKey = "UpdateMachineId";
inline constexpr const char* ZetUpdateDownloadPageKey = "UpdateDownloadPage";

inline constexpr double ZetUpdateIntervalAfterSuccess = 604800.0;  // one week
inline constexpr double ZetUpdateIntervalAfterFailure = 3600.0;    // one hour

// The grabber a check reports: product id and serial number.
struct ZetUpdateIdentity {
    uint32_t productId = 0;
    std::string serial;
};
// Product id (property 0, 16 bits, no sign extension) and serial of a device.
ZetUpdateIdentity ZetUpdateIdentityOf(const ZetDevice& device);

struct ZetUpdateSettings {
    std::string server = UPDATE_DEFAULT_SERVER;
    std::optional<std::string> machineId;  // none: the machine's own identity
    std::string downloadPage = UPDATE_DEFAULT_DOWNLOAD_PAGE;
    static ZetUpdateSettings fromDefaults(const ZetDefaults& defaults);
};

class ZetUpdateCheck {
public:
    // NULL identity: no device. NULL when the request cannot be made.
    static std::shared_ptr<ZetUpdateCheck> updateCheckWithDevice(const ZetUpdateIdentity* device, bool manual,
                                                                 const ZetUpdateSettings& settings);
    ~ZetUpdateCheck();
    ZetUpdateCheck(const ZetUpdateCheck&) = delete;
    ZetUpdateCheck& operator=(const ZetUpdateCheck&) = delete;

    // Runs the check and blocks; it lasts at least the minimum duration
    // (two seconds) unless cancelled.
    void check();
    void cancel();
    bool manual() const;
    uint32_t updateStatus() const;  // 0 without a response
    std::string updateURL() const;  // "" without a response
    const ZetUpdateVersion* availableVersion() const;

    static void setMinimumDuration(std::chrono::milliseconds duration);  // for tests
    // Tests: every check made from now on fails to be made (true) or not.
    static void setCreationFails(bool fails);

private:
    ZetUpdateCheck() = default;
    ZetUpdateReq* iRequest = nullptr;
    ZetUpdateResp* iResponse = nullptr;  // written by check(), read after it
    mutable std::mutex iLock;
    std::condition_variable iCancelled;
    bool iCancelFlag = false;
    uint32_t iProductId = 0;
    char iSerialNumber[32] = {};
};

// The update panel's controls as the controller drives them.
class ZetUpdatePanel {
public:
    virtual ~ZetUpdatePanel() = default;
    virtual void center() = 0;
    virtual void setMessage(const std::string& text) = 0;
    virtual void setCancelTitle(const std::string& title) = 0;  // "Stop", "No", "Close"
    virtual void setDownloadHidden(bool hidden) = 0;
    virtual void setCheckBoxHidden(bool hidden) = 0;
    virtual void setCheckBoxOn(bool on) = 0;
    virtual bool checkBoxOn() const = 0;
    virtual void startProgress() = 0;
    virtual void stopProgress() = 0;
    virtual void show() = 0;   // brings the panel to the front
    virtual void close() = 0;  // hides it without calling back
    virtual bool visible() const = 0;
};

// What the controller needs of the application: the clock, one-shot timers
// on the main thread, work handed to the main thread, worker threads, the
// current device and the user's browser.
class ZetUpdateHost {
public:
    virtual ~ZetUpdateHost() = default;
    virtual double now() = 0;  // seconds since the epoch
    virtual void startTimer(double seconds, std::function<void()> fire) = 0;
    virtual void stopTimer() = 0;
    virtual void performOnMainThread(std::function<void()> work) = 0;
    virtual void detachThread(std::function<void()> work) = 0;
    virtual bool currentDevice(ZetUpdateIdentity* out) = 0;
    virtual void openURL(const std::string& url) = 0;
};

// Runs on the main thread only.
class ZetUpdateCheckController : public std::enable_shared_from_this<ZetUpdateCheckController> {
public:
    ZetUpdateCheckController(ZetUpdateHost* host, ZetUpdatePanel* panel, std::shared_ptr<ZetDefaults> defaults);

    void awakeFromNib();                   // loads the remembered state and runs the schedule
    void checkForUpdates();                // the menu command
    void updateNow();                      // the download button
    void windowWillClose();                // the panel closes (cancel button or close box)
    void deviceListChanged(size_t count, const ZetUpdateIdentity* first);
    // The application ends: a running check is cancelled and dropped, the
    // timer stopped, no device awaited.
    void stop();

    // For tests and the interface glue.
    bool checking() const { return iUpdateCheck != nullptr; }
    bool waitingForDevice() const { return iWaitingForDevice; }
    bool timerPending() const { return iTimerPending; }
    ZetUpdateVersion dontAskVersion() const { return iDontAskVersion; }

private:
    void manualUpdateCheck();
    void silentUpdateCheck();
    void startUpdateCheckWithDevice(const ZetUpdateIdentity* device, bool manual);
    void updateCheckDone(const std::shared_ptr<ZetUpdateCheck>& check);
    void scheduleUpdateCheck();
    void stopUpdateCheckTimer();
    void updateCheckTimer();
    void saveDontAskVersion();
    void setLastUpdateCheckSuccessful(bool successful);
    void dropCheck();
    void ScheduleRetry();

    ZetUpdateHost* iHost;
    ZetUpdatePanel* iUpdatePanel;
    std::shared_ptr<ZetDefaults> iDefaults;
    ZetUpdateVersion iDontAskVersion{0, 0, 0};
    bool iHaveLastCheckTime = false;
    double iLastUpdateCheckTime = 0;
    bool iLastUpdateCheckSuccessful = false;
    std::shared_ptr<ZetUpdateCheck> iUpdateCheck;
    bool iTimerPending = false;
    bool iWaitingForDevice = false;
};
