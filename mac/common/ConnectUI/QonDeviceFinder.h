// The network device finder: one asynchronous discovery of network grabbers
// through the client library, which opens every grabber that answers on the
// discovery thread, wraps it in a ZetDevice and hands it to a client on the
// main thread; the search ends by itself after its search time (10 s).
//
// Objects are shared (std::shared_ptr) as the device objects are; creators
// answer NULL when they fail. Free of Qt: it stands on the
// UI layer's run loop (ui_core.h) alone, so it runs under ThreadSanitizer.
//
// Threads: every member runs on the main thread except deviceFound(), which
// the discovery thread runs for each new grabber. Results cross to the main
// thread only as posted tasks that hold the finder weakly; the discovery
// thread never touches the client. stop() waits on the main thread for the
// discovery thread (also for a grabber it is opening); the discovery thread
// never waits for the main thread.
#pragma once

#include "grabber/qon_finder.h"
#include "mac/common/Classes/ZetDevice.h"
#include "platform/ui/ui_core.h"

#include <cstdint>
#include <memory>

class QonDeviceFinder;

// How long a search runs before it stops by itself.
inline constexpr int32_t QON_FINDER_SEARCH_TIME = 10000;  // ms

// Receives a finder's results on the main thread. Adopted by the connect
// dialog and by the preference pane's QuickTime tab.
class QonFinderClient {
public:
    virtual ~QonFinderClient() = default;
    // A network grabber answered and was opened; the device is the client's
    // to keep or drop.
    virtual void deviceFound(QonDeviceFinder* finder, const std::shared_ptr<ZetDevice>& device) = 0;
    // The search ended (time-out or stop()); sent once per finder. The client
    // may drop its last reference to the finder here.
    virtual void deviceSearchDone(QonDeviceFinder* finder) = 0;
};

class QonDeviceFinder : public std::enable_shared_from_this<QonDeviceFinder> {
public:
    // A running search for grabbers of any type (device type 0). With a serial
    // number (or name) only that grabber answers; with an IPv4 address (first
    // octet in the high byte) the request also goes to that address directly,
    // besides the broadcast. NULL when the time-out timer or the discovery
    // cannot be started. The finder holds the client until it goes.
    static std::shared_ptr<QonDeviceFinder> finderWithClient(std::shared_ptr<QonFinderClient> client,
                                                             void* userInfo = nullptr);
    static std::shared_ptr<QonDeviceFinder> finderWithClient(std::shared_ptr<QonFinderClient> client,
                                                             const char* serialNumber, uint32_t address,
                                                             void* userInfo);
    // The same with the device type to accept (0 any): initWithClient:deviceID:...
    static std::shared_ptr<QonDeviceFinder> finderWithClient(std::shared_ptr<QonFinderClient> client,
                                                             int32_t deviceID, const char* serialNumber,
                                                             uint32_t address, void* userInfo);
    // Ends a discovery still running and drops the client.
    ~QonDeviceFinder();
    QonDeviceFinder(const QonDeviceFinder&) = delete;
    QonDeviceFinder& operator=(const QonDeviceFinder&) = delete;

    void* userInfo() const { return iUserInfo; }
    bool isStopped() const { return iStopped; }

    // The first call marks the finder stopped, ends the discovery (waiting
    // for its thread) and sends the client deviceSearchDone; every call
    // stops the time-out timer. Later results are dropped. Safe to call more
    // than once, also from inside the client's callbacks.
    void stop();
    // The time-out timer fired: stop().
    void searchTimeout(const UiTimerRef& timer);

    // Discovery thread: opens the grabber an answer names (an answer with
    // port 0 is ignored), makes its device object and posts it to the main
    // thread. Answers that cannot be opened are left out silently.
    void deviceFound(const QonDeviceInfo* info);
    // Main thread: hands the device to the client unless the finder stopped.
    void handleDeviceFound(const std::shared_ptr<ZetDevice>& device);

private:
    QonDeviceFinder() = default;
    bool initFinderWithClient(std::shared_ptr<QonFinderClient> client, int32_t deviceID, const char* serialNumber,
                              uint32_t address, void* userInfo);

    UiTimerRef iTimer;                         // the search time-out; NULL once fired or stopped
    void* iUserInfo = nullptr;
    std::shared_ptr<QonFinderClient> iClient;
    QonFinder* iFinder = nullptr;              // the running discovery; NULL once stopped
    bool iStopped = false;
};

// The discovery procedure (context = the finder): runs deviceFound on the
// discovery thread; 1 keeps the search going.
int QonDeviceFinder_Proc(const QonDeviceInfo* info, void* context);

// The search time of finders started afterwards, in milliseconds (tests
// shorten it); a negative value restores 10 s.
void QonDeviceFinder_SetSearchTime(int32_t milliseconds);
