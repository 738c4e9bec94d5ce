// The capture application's list of grabbers: one ZetCapture per local
// grabber the client library opens, in its order, followed by the network
// grabbers the user connected to (the extra devices). Rescans keep the
// capture of a grabber that is still present (matched by grabber id) and
// hand the application settings and the automatic-reconnect preference to
// the captures; observers hear of every changed list on the main thread.
// No Qt: publication goes through the UI layer's main run loop (ui_core.h).
//
// Hot-plug. Grabbers come and go as nodes in the device-node directory. A
// ZetDeviceWatcher reports such changes; the list watches while it has at
// least one observer. The default watcher is an inotify watch on the node
// directory with a thread of its own; tests install a manual one.
//
// Threads and locks:
// - Rescans may run on any thread: the watcher's thread (arrivals and
//   removals never open nodes on the main thread), the caller of
//   updateDeviceList, removeExtraDevice and startWatching. One rescan runs
//   at a time (the rescan lock), so the list last computed always follows
//   the last change seen.
// - The list's lock guards every array and the settings reference; it is a
//   leaf: nothing that can block or call back (opening a device, making a
//   capture, an observer, a watcher, the settings) runs with it held.
// - The published list (devices()) changes only on the main thread, which
//   then tells the observers; a publication always applies the list last
//   computed, so publications from several threads never go back in time.
// - Observers are held weakly; each is called with a reference of its own.
#pragma once

#include "mac/gui/ZetPrefs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZetCapture;
class ZetDeviceList;
typedef struct _Imbrexor Imbrexor;

class ZetDeviceListObserver {
public:
    virtual ~ZetDeviceListObserver() = default;
    // On the main thread, after a new list has been published.
    virtual void deviceListChanged(ZetDeviceList* list) = 0;
};

// ---- Watchers ----------------------------------------------------------------------------------

// Reports that grabbers may have arrived or left.
class ZetDeviceWatcher {
public:
    virtual ~ZetDeviceWatcher() = default;
    // Starts watching: `changed` is called, on a thread of the watcher's
    // (never with a lock of the caller held), after each settled burst of
    // changes. False when watching cannot begin (nothing is called then).
    virtual bool start(std::function<void()> changed) = 0;
    // Ends watching: once it returns `changed` is not running and is never
    // called again. Never called from within `changed`.
    virtual void stop() = 0;
};

// Makes the watcher of one watching period (NULL: no watching this time).
using ZetDeviceWatcherFactory = std::function<std::unique_ptr<ZetDeviceWatcher>()>;

// The node directory (DevNode_ClientDir) watched with inotify; the directory
// itself may come and go (its parent is watched too). Events are gathered
// for `settle` after the first one before `changed` runs once: a node's
// socket appears before its server listens, and one device brings or takes
// several nodes. An empty `dir` is the client node directory at start.
std::unique_ptr<ZetDeviceWatcher> ZetDeviceWatcher_NodeDirectory(
    const std::string& dir = std::string(), std::chrono::milliseconds settle = std::chrono::milliseconds(20));

// A watcher driven by hand (tests): fire() calls `changed` on the calling
// thread while watching; failNextStart makes the next start fail.
class ZetManualDeviceWatcher : public ZetDeviceWatcher {
public:
    bool start(std::function<void()> changed) override;
    void stop() override;
    // True when `changed` ran.
    bool fire();
    bool watching() const;
    static inline std::atomic<bool> failNextStart{false};
    // Watchers started and stopped, over every instance.
    static inline std::atomic<int> starts{0};
    static inline std::atomic<int> stops{0};

private:
    std::mutex iRunLock;  // held while `changed` runs
    mutable std::mutex iLock;
    std::function<void()> iChanged;
    bool iWatching = false;
};

// ---- The list -----------------------------------------------------------------------------------------

class ZetDeviceList : public ZetPrefsObserver, public std::enable_shared_from_this<ZetDeviceList> {
public:
    using CaptureList = std::vector<std::shared_ptr<ZetCapture>>;

    // A new list after its first scan (on the caller's thread; its captures
    // get no settings yet). A NULL factory watches the node directory.
    static std::shared_ptr<ZetDeviceList> deviceList(ZetDeviceWatcherFactory watcherFactory = nullptr);
    ~ZetDeviceList() override;  // stops watching
    ZetDeviceList(const ZetDeviceList&) = delete;
    ZetDeviceList& operator=(const ZetDeviceList&) = delete;

    // ---- The published list ----
    CaptureList devices() const;
    size_t deviceCount() const;
    std::shared_ptr<ZetCapture> deviceAtIndex(size_t index) const;  // NULL past the end
    std::shared_ptr<ZetCapture> defaultDevice() const;               // the first, NULL for none
    // The first capture of the published list, then of the extra devices,
    // whose grabber id equals `grabberId` (byte comparison); NULL for none.
    std::shared_ptr<ZetCapture> findDevice(const char* grabberId) const;
    static std::shared_ptr<ZetCapture> findDevice(const char* grabberId, const CaptureList& list);
    // The list last computed (published or on its way to the main thread).
    CaptureList lastDevices() const;

    // ---- Settings ----
    // Nothing when unchanged. Follows item 22 (AutoReconnect) of the new
    // settings, applies it, and hands the settings (NULL included) to every
    // published capture.
    void setPrefs(std::shared_ptr<ZetSettings> prefs);
    std::shared_ptr<ZetSettings> prefs() const;
    void prefsItemChanged(int item, ZetSettings* from) override;
    // setAutoReconnect on the device of every published capture.
    void setAutoReconnect(bool on);

    // ---- Changes ----
    // Rescans the local grabbers (any thread).
    void updateDeviceList();
    // Appends the capture of a connected network grabber; false for NULL or
    // when a capture with the same grabber id is listed (the caller keeps it).
    bool addExtraDevice(const std::shared_ptr<ZetCapture>& capture);
    // Removes it from the extra devices and, when it was there, rescans;
    // true when it was there.
    bool removeExtraDevice(const std::shared_ptr<ZetCapture>& capture);
    // stop on every published capture (the application quits).
    void stopAll();

    // ---- Observers and watching ----
    // The first observer starts watching (which rescans); the last one to
    // leave stops it. An observer not registered changes nothing.
    void addObserver(const std::shared_ptr<ZetDeviceListObserver>& observer);
    void removeObserver(const ZetDeviceListObserver* observer);
    size_t observerCount() const;
    // Calls deviceListChanged on every observer (outside the lock).
    void fireDeviceListChanged();
    // Watching begins and the list is rescanned, unless watching runs
    // already (then nothing happens: later observers do not reopen every
    // grabber). A watcher that cannot start leaves the list unwatched until
    // the next startWatching.
    void startWatching();
    void stopWatching();
    bool watching() const;

private:
    struct ObserverRef {
        std::weak_ptr<ZetDeviceListObserver> ref;
        const ZetDeviceListObserver* raw;
    };
    using Handles = std::vector<Imbrexor*>;

    explicit ZetDeviceList(ZetDeviceWatcherFactory watcherFactory);
    // The captures for these open handles, in their order: a live capture
    // of the same id from `last` (not one of `extras`) is kept and the handle
    // closed; otherwise the handle goes into a new capture (left out when
    // none can be made). Without the lock (it opens devices).
    static CaptureList MakeDeviceList(const Handles& handles, const CaptureList& last, const CaptureList& extras);
    // Under the lock: the list becomes the last computed one; answers true
    // when the caller must then publish it (Publish, outside the lock).
    bool SetDevices(CaptureList list);
    // Hands the main thread the list last computed (at once on it).
    void Publish();
    void UpdateDeviceListOnMainThread();
    void ApplyAutoReconnect(const CaptureList& list, const std::shared_ptr<ZetSettings>& settings);

    const ZetDeviceWatcherFactory iWatcherFactory;
    std::mutex iRescanLock;  // one rescan at a time; taken before iLock
    mutable std::mutex iLock;
    CaptureList iDevices;
    CaptureList iExtraDevices;
    CaptureList iLastDevices;
    std::shared_ptr<const std::vector<ObserverRef>> iObservers;
    std::shared_ptr<ZetSettings> iSettings;
    bool iFirstDevice = true;
    std::unique_ptr<ZetDeviceWatcher> iWatcher;
};
