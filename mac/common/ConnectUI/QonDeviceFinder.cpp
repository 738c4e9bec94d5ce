// The network device finder: starting and stopping one asynchronous
// discovery with its time-out, opening each answering grabber on the
// discovery thread and handing its device object to the client on the main
// thread.
#include "mac/common/ConnectUI/QonDeviceFinder.h"

#include "grabber/imbrex.h"

#include <atomic>
#include <new>
#include <utility>

namespace {

std::atomic<int32_t> g_searchTime{QON_FINDER_SEARCH_TIME};

} // namespace

void QonDeviceFinder_SetSearchTime(int32_t milliseconds)
{
    g_searchTime.store(milliseconds < 0 ? QON_FINDER_SEARCH_TIME : milliseconds);
}

int QonDeviceFinder_Proc(const QonDeviceInfo* info, void* context)
{
    // Nothing may unwind into the library's thread: a failure here only
    // loses this answer.
    try {
        static_cast<QonDeviceFinder*>(context)->deviceFound(info);
    } catch (...) {
    }
    return 1;
}

std::shared_ptr<QonDeviceFinder> QonDeviceFinder::finderWithClient(std::shared_ptr<QonFinderClient> client,
                                                                   void* userInfo)
{
    return finderWithClient(std::move(client), 0, nullptr, 0, userInfo);
}

std::shared_ptr<QonDeviceFinder> QonDeviceFinder::finderWithClient(std::shared_ptr<QonFinderClient> client,
                                                                   const char* serialNumber, uint32_t address,
                                                                   void* userInfo)
{
    return finderWithClient(std::move(client), 0, serialNumber, address, userInfo);
}

std::shared_ptr<QonDeviceFinder> QonDeviceFinder::finderWithClient(std::shared_ptr<QonFinderClient> client,
                                                                   int32_t deviceID, const char* serialNumber,
                                                                   uint32_t address, void* userInfo)
{
    // The object exists before the discovery starts, so that the discovery
    // thread can post to it (weakly) from its first answer on.
    std::shared_ptr<QonDeviceFinder> finder(new (std::nothrow) QonDeviceFinder());
    if (!finder || !finder->initFinderWithClient(std::move(client), deviceID, serialNumber, address, userInfo))
        return nullptr;
    return finder;
}

bool QonDeviceFinder::initFinderWithClient(std::shared_ptr<QonFinderClient> client, int32_t deviceID,
                                           const char* serialNumber, uint32_t address, void* userInfo)
{
    std::weak_ptr<QonDeviceFinder> self = weak_from_this();
    iTimer = UI_ScheduleTimer(g_searchTime.load() / 1000.0, false, [self](const UiTimerRef& timer) {
        if (auto finder = self.lock()) finder->searchTimeout(timer);
    });
    if (!iTimer) return false;
    iFinder = QonFinder_FindAsyncIP(0, uint32_t(deviceID), serialNumber, QonDeviceFinder_Proc, address, this);
    if (!iFinder) {
        iTimer->invalidate();
        iTimer = nullptr;
        return false;
    }
    iUserInfo = userInfo;
    iClient = std::move(client);
    return true;
}

QonDeviceFinder::~QonDeviceFinder()
{
    if (iTimer) iTimer->invalidate();
    QonFinder_FindDone(iFinder);  // joins the discovery thread, which uses this object
}

void QonDeviceFinder::stop()
{
    // The client may drop the finder inside deviceSearchDone.
    std::shared_ptr<QonDeviceFinder> self = shared_from_this();
    if (!iStopped) {
        iStopped = true;
        QonFinder_FindDone(iFinder);
        iFinder = nullptr;
        if (iClient) iClient->deviceSearchDone(this);
    }
    if (iTimer) {
        iTimer->invalidate();
        iTimer = nullptr;
    }
}

void QonDeviceFinder::searchTimeout(const UiTimerRef&)
{
    stop();
}

void QonDeviceFinder::deviceFound(const QonDeviceInfo* info)
{
    // The port comes from an unauthenticated datagram: a TCP port is 1 to
    // 65535 (the field holds no more), and 0 would make the library connect
    // to its default port instead of the one the answer named.
    if (!info || info->port == 0) return;
    Imbrexor* grabber = ImbrexNet_OpenAddress(info->address, info->port);
    if (!grabber) return;
    std::shared_ptr<ZetDevice> device = ZetDevice::deviceWithGrabber(grabber);  // owns the handle now
    if (!device) return;
    std::weak_ptr<QonDeviceFinder> self = weak_from_this();
    UI_PerformOnMainThread(
        [self, device = std::move(device)] {
            if (auto finder = self.lock()) finder->handleDeviceFound(device);
        },
        false);
}

void QonDeviceFinder::handleDeviceFound(const std::shared_ptr<ZetDevice>& device)
{
    if (iStopped || !iClient) return;
    std::shared_ptr<QonDeviceFinder> self = shared_from_this();
    std::shared_ptr<QonFinderClient> client = iClient;
    client->deviceFound(this, device);
}
