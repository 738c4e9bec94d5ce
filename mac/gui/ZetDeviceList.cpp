// The device list: rescans through the client library with captures kept by
// grabber id, the extra network devices, publication on the main thread,
// and the hot-plug watchers (the node directory under inotify, and the
// manual one of the tests).
#include "mac/gui/ZetDeviceList.h"

#include "grabber/imbrex.h"
#include "grabber/imbrex_usb.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "platform/devnode/devnode.h"
#include "platform/ui/ui_core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

// ---- The node-directory watcher ------------------------------------------------------------------

namespace {

// IN_ATTRIB also reports changed permissions or other metadata of a node. IN_ONLYDIR makes adding
// the watch fail when the path is not a directory.
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR;
// The parent has no IN_ATTRIB: there only the coming and going of one name matters.
constexpr uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;

// One thread polls two descriptors: the inotify queue and an eventfd that ends it. There is no
// lock, because start() fills every member before the thread exists and stop() joins the thread
// before it clears them.
class NodeDirectoryWatcher : public ZetDeviceWatcher {
public:
    NodeDirectoryWatcher(std::string dir, std::chrono::milliseconds settle) : iDir(std::move(dir)), iSettle(settle) {}
    ~NodeDirectoryWatcher() override { stop(); }

    bool start(std::function<void()> changed) override
    {
        // A joinable thread means that watching is on. After stop() has joined it, start() may be
        // called again, with the directory resolved the first time.
        if (iThread.joinable()) return false;
        if (iDir.empty()) {
            char buf[PATH_MAX];
            if (!DevNode_ClientDir(buf, sizeof buf)) return false;
            iDir = buf;
        }
        while (iDir.size() > 1 && iDir.back() == '/') iDir.pop_back();
        const size_t slash = iDir.find_last_of('/');
        // "/run/a/nodes" gives parent "/run/a" and base "nodes", "/nodes" gives "/" and "nodes",
        // and a bare "nodes" gives "." and "nodes". Trailing slashes had to go first, or the base
        // would be empty and match no event of the parent.
        iParent = slash == std::string::npos ? "." : slash == 0 ? "/" : iDir.substr(0, slash);
        iBase = slash == std::string::npos ? iDir : iDir.substr(slash + 1);

        // Non-blocking, since Drain() reads until the queue is empty and must then get an error
        // instead of waiting.
        iFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        iWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (iFd >= 0 && iWake >= 0) {
            // The parent is watched first. A directory created between the two calls then still
            // yields a parent event, and Drain() adds the watch for it.
            iParentWatch = inotify_add_watch(iFd, iParent.c_str(), kParentEvents);
            iDirWatch = inotify_add_watch(iFd, iDir.c_str(), kDirEvents);
        }
        // One watch is enough: when the directory does not exist yet, the parent reports its
        // creation.
        if (iFd < 0 || iWake < 0 || (iDirWatch < 0 && iParentWatch < 0)) {
            Close();
            return false;
        }
        // Stored before the thread starts, so Run() can call it without a lock.
        iChanged = std::move(changed);
        iThread = std::thread([this] { Run(); });
        return true;
    }

    void stop() override
    {
        if (iThread.joinable()) {
            const uint64_t one = 1;
            // Nothing reads the eventfd, so it stays readable once written. A wake-up sent while
            // the thread is inside iChanged() is therefore found at its next poll.
            while (write(iWake, &one, sizeof one) < 0 && errno == EINTR) {
            }
            iThread.join();
        }
        // Only after the join, because the thread uses both descriptors until it returns. The
        // destructor calls stop() as well, and a repeated Close() finds -1 and does nothing.
        Close();
    }

private:
    void Close()
    {
        if (iFd >= 0) close(iFd);  // its watches go with it
        if (iWake >= 0) close(iWake);
        iFd = iWake = iDirWatch = iParentWatch = -1;
    }

    // Reads every pending event; true when one may concern a node.
    bool Drain()
    {
        bool changed = false;
        // Room for 16 events with names of the greatest length. The alignment allows the bytes to
        // be read as inotify_event in place.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t n = read(iFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // An empty queue ends here, with EAGAIN from the non-blocking read.
            if (n <= 0) break;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                // Events vary in size: len counts the name that follows the header, its padding
                // included, and is 0 without a name.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // The kernel dropped events, so what changed is unknown. Reporting a change lets
                // the rescan find out.
                if (ev->mask & IN_Q_OVERFLOW) {
                    changed = true;
                } else if (ev->wd == iDirWatch) {
                    // The kernel has removed this watch. With -1 no later event is taken for one
                    // of the directory until the parent reports it created again.
                    if (ev->mask & IN_IGNORED) iDirWatch = -1;  // the directory went
                    changed = true;
                } else if (ev->wd == iParentWatch && ev->len && iBase == ev->name) {
                    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                        // The directory has appeared, or another one was moved to its name, so it
                        // needs a watch of its own. If the directory is watched already, the
                        // kernel returns the same descriptor.
                        const int wd = inotify_add_watch(iFd, iDir.c_str(), kDirEvents);
                        if (wd >= 0) iDirWatch = wd;
                    }
                    changed = true;
                }
            }
        }
        return changed;
    }

    // Waits without a limit while nothing is pending, otherwise until the settling time ends. The
    // time runs from the first event of a burst and is not extended: with 20 ms, events at 0, 5
    // and 15 ms give one call at about 20 ms, and an event at 25 ms begins a new burst.
    void Run()
    {
        using Clock = std::chrono::steady_clock;
        bool pending = false;
        Clock::time_point due{};
        for (;;) {
            int timeout = -1;
            if (pending) {
                // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0
                // and poll in a tight loop until the time is due.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                timeout = left > 0 ? static_cast<int>(left) : 0;
            }
            pollfd fds[2] = {{iWake, POLLIN, 0}, {iFd, POLLIN, 0}};
            const int r = poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) return;
            // Looked at before the events, so stopping wins and a burst still settling is dropped
            // without a call.
            if (r > 0 && fds[0].revents) return;
            // Drain() stands before the test of pending so that the queue is emptied during the
            // settling time too. Unread events would make each poll return at once.
            if (r > 0 && fds[1].revents && Drain() && !pending) {
                pending = true;
                due = Clock::now() + iSettle;
            }
            // Tested after every wake-up, whether by timeout, event or signal, so a steady stream
            // of events cannot put the call off.
            if (pending && Clock::now() >= due) {
                // Cleared before the call. Events that arrive while iChanged() runs wait in the
                // inotify queue and begin the next burst.
                pending = false;
                iChanged();
            }
        }
    }

    std::string iDir;
    std::string iParent;
    std::string iBase;
    const std::chrono::milliseconds iSettle;
    int iFd = -1;
    int iWake = -1;
    int iDirWatch = -1;
    int iParentWatch = -1;
    std::function<void()> iChanged;
    std::thread iThread;
};

}  // namespace

std::unique_ptr<ZetDeviceWatcher> ZetDeviceWatcher_NodeDirectory(const std::string& dir,
                                                                 std::chrono::milliseconds settle)
{
    return std::make_unique<NodeDirectoryWatcher>(dir, settle);
}

// ---- The manual watcher --------------------------------------------------------------------------

bool ZetManualDeviceWatcher::start(std::function<void()> changed)
{
    // The exchange clears the flag, so one setting fails one start, whichever instance makes it.
    if (failNextStart.exchange(false)) return false;
    std::lock_guard<std::mutex> l(iLock);
    iChanged = std::move(changed);
    iWatching = true;
    starts++;
    return true;
}

void ZetManualDeviceWatcher::stop()
{
    // Taken before iLock, in the same order as in fire().
    std::lock_guard<std::mutex> running(iRunLock);  // a fire() under way ends first
    std::lock_guard<std::mutex> l(iLock);
    // Counts only a stop that ends a watch; stopping an idle watcher leaves the number alone.
    if (iWatching) stops++;
    iWatching = false;
    iChanged = nullptr;
}

bool ZetManualDeviceWatcher::fire()
{
    std::lock_guard<std::mutex> running(iRunLock);
    std::function<void()> changed;
    {
        std::lock_guard<std::mutex> l(iLock);
        if (!iWatching) return false;
        // Copied so that the call runs without iLock and the callback may ask watching(). iRunLock
        // stays held, which is what stop() waits on.
        changed = iChanged;
    }
    changed();
    return true;
}

bool ZetManualDeviceWatcher::watching() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iWatching;
}

// ---- The list: creation and reading ---------------------------------------------------------------

namespace {

// False also for a NULL capture and for one without a device or an id, so two missing ids never
// count as equal.
bool SameId(const std::shared_ptr<ZetCapture>& capture, const char* grabberId)
{
    const char* id = capture && capture->device() ? capture->device()->grabberId() : nullptr;
    return id && std::strcmp(id, grabberId) == 0;
}

// Compares the objects, not their ids: two captures of the same grabber are different here.
bool Contains(const ZetDeviceList::CaptureList& list, const std::shared_ptr<ZetCapture>& capture)
{
    for (const auto& c : list)
        if (c == capture) return true;
    return false;
}

}  // namespace

std::shared_ptr<ZetDeviceList> ZetDeviceList::deviceList(ZetDeviceWatcherFactory watcherFactory)
{
    if (!watcherFactory) watcherFactory = [] { return ZetDeviceWatcher_NodeDirectory(); };
    std::shared_ptr<ZetDeviceList> list(new ZetDeviceList(std::move(watcherFactory)));
    // The scan cannot move into the constructor: off the main thread Publish() needs
    // weak_from_this(), which works only once a shared_ptr owns the list.
    list->updateDeviceList();
    return list;
}

ZetDeviceList::ZetDeviceList(ZetDeviceWatcherFactory watcherFactory)
    : iWatcherFactory(std::move(watcherFactory)), iObservers(std::make_shared<const std::vector<ObserverRef>>())
{
}

ZetDeviceList::~ZetDeviceList()
{
    // The watcher's callback holds a plain pointer to this list, so it must have ended before the
    // members go.
    if (iWatcher) iWatcher->stop();
    if (iSettings) iSettings->removeObserver(this, ZetPrefsItem_AutoReconnect);
}

ZetDeviceList::CaptureList ZetDeviceList::devices() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iDevices;
}

size_t ZetDeviceList::deviceCount() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iDevices.size();
}

std::shared_ptr<ZetCapture> ZetDeviceList::deviceAtIndex(size_t index) const
{
    std::lock_guard<std::mutex> l(iLock);
    return index < iDevices.size() ? iDevices[index] : nullptr;
}

std::shared_ptr<ZetCapture> ZetDeviceList::defaultDevice() const
{
    return deviceAtIndex(0);
}

ZetDeviceList::CaptureList ZetDeviceList::lastDevices() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iLastDevices;
}

std::shared_ptr<ZetCapture> ZetDeviceList::findDevice(const char* grabberId, const CaptureList& list)
{
    if (!grabberId) return nullptr;
    for (const auto& c : list)
        if (SameId(c, grabberId)) return c;
    return nullptr;
}

std::shared_ptr<ZetCapture> ZetDeviceList::findDevice(const char* grabberId) const
{
    // Held over both searches; the static overload takes no lock itself. The extra devices are
    // searched too because one may be added but not yet published.
    std::lock_guard<std::mutex> l(iLock);
    if (auto c = findDevice(grabberId, iDevices)) return c;
    return findDevice(grabberId, iExtraDevices);
}

// ---- Settings ------------------------------------------------------------------------------------------

std::shared_ptr<ZetSettings> ZetDeviceList::prefs() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iSettings;
}

void ZetDeviceList::setPrefs(std::shared_ptr<ZetSettings> prefs)
{
    std::shared_ptr<ZetSettings> old;
    CaptureList devices;
    {
        std::lock_guard<std::mutex> l(iLock);
        if (iSettings == prefs) return;
        // The exchange and the copy of the list happen under one lock, and the calls to settings
        // and captures follow outside it. setAutoReconnect() takes iLock again through devices().
        old = std::exchange(iSettings, prefs);
        devices = iDevices;
    }
    if (old) old->removeObserver(this, ZetPrefsItem_AutoReconnect);
    if (prefs) {
        prefs->addObserver(shared_from_this(), ZetPrefsItem_AutoReconnect);
        setAutoReconnect(prefs->autoReconnect());
    }
    for (const auto& c : devices) c->setPrefs(prefs);
}

void ZetDeviceList::prefsItemChanged(int, ZetSettings*)
{
    // The arguments are not used: the value is read afresh from the settings in force now, and
    // with none nothing changes.
    if (auto settings = prefs()) setAutoReconnect(settings->autoReconnect());
}

void ZetDeviceList::setAutoReconnect(bool on)
{
    for (const auto& c : devices()) c->device()->setAutoReconnect(on);
}

void ZetDeviceList::ApplyAutoReconnect(const CaptureList& list, const std::shared_ptr<ZetSettings>& settings)
{
    // Without settings each device keeps the value it has.
    if (!settings) return;
    const bool on = settings->autoReconnect();
    for (const auto& c : list) c->device()->setAutoReconnect(on);
}

// ---- Rescans ---------------------------------------------------------------------------------------------

void ZetDeviceList::updateDeviceList()
{
    std::lock_guard<std::mutex> rescan(iRescanLock);
    const int count = ImbrexLocal_Count();
    bool publish = false;
    if (count <= 0) {
        std::lock_guard<std::mutex> l(iLock);
        // With no local grabber the list is just the extra devices, and no handle needs opening.
        if (iLastDevices != iExtraDevices) publish = SetDevices(iExtraDevices);
    } else {
        Handles handles;
        try {
            handles.resize(static_cast<size_t>(count));
        } catch (const std::bad_alloc&) {
            return;  // no room: this rescan is skipped
        }
        // Cut down to the handles really opened: with a count of 3 and 2 opened, 2 remain, and a
        // negative answer leaves none.
        handles.resize(static_cast<size_t>(std::max(0, ImbrexLocal_OpenAll(handles.data(), count))));
        // The list last computed changes only under the rescan lock, which
        // this thread holds; the extra devices are taken again below.
        CaptureList last, extras;
        {
            std::lock_guard<std::mutex> l(iLock);
            last = iLastDevices;
            extras = iExtraDevices;
        }
        CaptureList list = MakeDeviceList(handles, last, extras);
        std::lock_guard<std::mutex> l(iLock);
        // The extra devices as they are now, not the copy made above: one removed while the
        // handles were being turned into captures must not come back.
        list.insert(list.end(), iExtraDevices.begin(), iExtraDevices.end());
        // Captures are compared by pointer, in order. A rescan that kept every capture finds the
        // same list and publishes nothing.
        if (list != iLastDevices) publish = SetDevices(std::move(list));
    }
    // After iLock is released, since on the main thread this publishes at once and takes iLock
    // again.
    if (publish) Publish();
}

ZetDeviceList::CaptureList ZetDeviceList::MakeDeviceList(const Handles& handles, const CaptureList& last,
                                                         const CaptureList& extras)
{
    CaptureList list;
    list.reserve(handles.size());
    for (Imbrexor* h : handles) {
        // A grabber keeps the capture computed last (published or not yet),
        // unless that capture has stopped: a grabber that failed and came
        // back gets a capture that runs.
        std::shared_ptr<ZetCapture> found;
        // A handle without an id cannot be matched and goes straight to a new capture.
        if (const char* id = Imbrex_GetId(h)) {
            for (const auto& c : last)
                if (!Contains(extras, c) && SameId(c, id)) {
                    found = c;
                    break;
                }
        }
        // The last test covers two handles with the same id: the first keeps the old capture and
        // the second gets a new one, so no capture is listed twice.
        if (found && !found->stopped() && !Contains(list, found)) {
            // The kept capture does not take over this handle, so it is closed here.
            Imbrex_Close(h);
            list.push_back(std::move(found));
            continue;
        }
        // The device takes the handle (and closes it when it cannot be made).
        if (auto capture = ZetCapture::captureWithGrabber(h, true)) list.push_back(std::move(capture));
    }
    return list;
}

bool ZetDeviceList::SetDevices(CaptureList list)
{
    iLastDevices = std::move(list);
    // Happens once in the life of the list: the first capture of the first list that is not empty
    // is told to pause before capturing, before it is published.
    if (iFirstDevice && !iLastDevices.empty()) {
        iLastDevices.front()->setPauseBeforeCapture(true);
        iFirstDevice = false;
    }
    return true;
}

void ZetDeviceList::Publish()
{
    if (UI_IsMainThread()) {
        UpdateDeviceListOnMainThread();
        return;
    }
    // A weak reference, so a publication still queued does not keep the list alive and does
    // nothing once it is gone.
    std::weak_ptr<ZetDeviceList> weak = weak_from_this();
    UI_PerformOnMainThread(
        [weak] {
            if (auto list = weak.lock()) list->UpdateDeviceListOnMainThread();
        },
        false);
}

void ZetDeviceList::UpdateDeviceListOnMainThread()
{
    CaptureList old, list;
    std::shared_ptr<ZetSettings> settings;
    {
        std::lock_guard<std::mutex> l(iLock);
        // The list last computed: a later rescan may already have replaced
        // the one this publication was made for.
        if (iLastDevices == iDevices) return;
        old = iDevices;
        list = iLastDevices;
        settings = iSettings;
    }
    // When the list goes from A, B to B, C, A loses its settings here, and B and C are given them
    // below.
    for (const auto& c : old)
        if (!Contains(list, c)) c->setPrefs(nullptr);
    for (const auto& c : list) c->setPrefs(settings);
    {
        std::lock_guard<std::mutex> l(iLock);
        // The only place that writes iDevices. It comes before the observers are called, so
        // devices() already shows them the new list.
        iDevices = list;
    }
    ApplyAutoReconnect(list, settings);
    fireDeviceListChanged();
}

// ---- Extra devices ----------------------------------------------------------------------------------------

bool ZetDeviceList::addExtraDevice(const std::shared_ptr<ZetCapture>& capture)
{
    if (!capture) return false;
    const char* id = capture->device() ? capture->device()->grabberId() : nullptr;
    std::shared_ptr<ZetSettings> settings;
    {
        std::lock_guard<std::mutex> l(iLock);
        // A first look without the rescan lock, so a known duplicate is refused without waiting
        // for a rescan under way.
        if (id && (findDevice(id, iDevices) || findDevice(id, iLastDevices) || findDevice(id, iExtraDevices)))
            return false;
        settings = iSettings;
    }
    if (settings) capture->device()->setAutoReconnect(settings->autoReconnect());
    {
        // Keeps a rescan from replacing iLastDevices while the capture is added. iRescanLock comes
        // before iLock, as in updateDeviceList().
        std::lock_guard<std::mutex> rescan(iRescanLock);
        std::lock_guard<std::mutex> l(iLock);
        // Checked again: another thread may have listed it meanwhile.
        if (id && (findDevice(id, iLastDevices) || findDevice(id, iExtraDevices))) return false;
        iExtraDevices.push_back(capture);
        CaptureList list = iLastDevices;
        // The extra devices stand at the end of the list, so appending gives the same order as a
        // rescan would.
        list.push_back(capture);
        SetDevices(std::move(list));
    }
    Publish();
    return true;
}

bool ZetDeviceList::removeExtraDevice(const std::shared_ptr<ZetCapture>& capture)
{
    if (!capture) return false;
    {
        std::lock_guard<std::mutex> l(iLock);
        auto it = std::find(iExtraDevices.begin(), iExtraDevices.end(), capture);
        if (it == iExtraDevices.end()) return false;
        iExtraDevices.erase(it);
    }
    // The rescan builds the list without this capture and publishes it. It takes iLock itself,
    // hence the block above.
    updateDeviceList();
    return true;
}

void ZetDeviceList::stopAll()
{
    // devices() returns a copy, so each stop() runs without the lock.
    for (const auto& c : devices()) c->stop();
}

// ---- Observers and watching ---------------------------------------------------------------------------------

void ZetDeviceList::addObserver(const std::shared_ptr<ZetDeviceListObserver>& observer)
{
    if (!observer) return;
    {
        std::lock_guard<std::mutex> l(iLock);
        // The array is replaced, never changed in place: fireDeviceListChanged() may be walking
        // the old one without the lock.
        auto copy = std::make_shared<std::vector<ObserverRef>>(*iObservers);
        // The plain pointer is kept for comparison only. It lets removeObserver() find the entry
        // when the weak reference has already expired.
        copy->push_back(ObserverRef{observer, observer.get()});
        iObservers = std::move(copy);
    }
    startWatching();
}

void ZetDeviceList::removeObserver(const ZetDeviceListObserver* observer)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> l(iLock);
        const auto& current = *iObservers;
        // Searched from the end, and one entry goes per call: an observer added twice must be
        // removed twice, the later entry first.
        for (size_t k = current.size(); k-- > 0;) {
            if (current[k].raw != observer) continue;
            auto copy = std::make_shared<std::vector<ObserverRef>>(current);
            copy->erase(copy->begin() + static_cast<std::ptrdiff_t>(k));
            // Set only when an entry was really removed, so an unknown observer does not stop the
            // watching.
            last = copy->empty();
            iObservers = std::move(copy);
            break;
        }
    }
    if (last) stopWatching();
}

size_t ZetDeviceList::observerCount() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iObservers->size();
}

void ZetDeviceList::fireDeviceListChanged()
{
    std::shared_ptr<const std::vector<ObserverRef>> observers;
    {
        std::lock_guard<std::mutex> l(iLock);
        observers = iObservers;
    }
    // Walks the array as it was at the start, so observers added or removed during the calls count
    // from the next change. Those already destroyed are skipped.
    for (const auto& o : *observers)
        if (auto observer = o.ref.lock()) observer->deviceListChanged(this);
}

void ZetDeviceList::startWatching()
{
    bool start;
    {
        std::lock_guard<std::mutex> l(iLock);
        start = !iWatcher;
    }
    // Watching already: a second start does nothing.
    if (!start) return;
    {
        // Made and started without iLock, since the new watcher may call updateDeviceList() at
        // once from its own thread.
        std::unique_ptr<ZetDeviceWatcher> watcher = iWatcherFactory();
        // Arrivals and removals rescan on the watcher's thread.
        if (watcher && watcher->start([this] { updateDeviceList(); })) {
            std::unique_lock<std::mutex> l(iLock);
            if (!iWatcher) {
                iWatcher = std::move(watcher);
            } else {
                // Released first: stop() waits for a rescan under way on that watcher's thread,
                // and the rescan needs iLock to finish.
                l.unlock();
                watcher->stop();  // another thread started watching meanwhile
            }
        }
    }
    // Runs after the watcher has started, so a change before it is found by this scan and a later
    // one by the watcher. It also runs when no watcher could start.
    updateDeviceList();
}

void ZetDeviceList::stopWatching()
{
    std::unique_ptr<ZetDeviceWatcher> watcher;
    {
        std::lock_guard<std::mutex> l(iLock);
        // The move empties iWatcher, so watching() is false from here on and a new startWatching()
        // may make another watcher.
        watcher = std::move(iWatcher);
    }
    // Outside the lock: a rescan under way on the watcher's thread finishes.
    if (watcher) watcher->stop();
}

bool ZetDeviceList::watching() const
{
    std::lock_guard<std::mutex> l(iLock);
    return iWatcher != nullptr;
}
