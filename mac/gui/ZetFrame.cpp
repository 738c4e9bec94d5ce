// Frames and the owner of their records.
#include "mac/gui/ZetFrame.h"

#include "mac/common/Classes/ZetDevice.h"
#include "tobra/s_time.h"

// Ties the life of a grabbed record to reference counts. frameWithDevice() grabs, the
// frameWithRecord() forms wrap, and each path ends in dataWithDevice(), whose object gives the
// record back in its destructor. The private constructor is called after the null tests alone, so
// an owner always has a device and a record. Wrap a record once: a second owner would release it
// again.
std::shared_ptr<ZetFrameData> ZetFrameData::dataWithDevice(std::shared_ptr<ZetDevice> device, ioctl_grabframe2* frame)
{
    if (!device || !frame) return nullptr;
    return std::shared_ptr<ZetFrameData>(new ZetFrameData(std::move(device), frame));
}

ZetFrameData::~ZetFrameData()
{
    // Runs on whichever thread drops the last reference. Members are destroyed after this body, so
    // iDevice is still held during the call.
    iDevice->releaseFrame(iGrabFrame);
}

std::shared_ptr<ZetFrame> ZetFrame::frameWithRecord(const std::shared_ptr<ZetDevice>& device, uint32_t format,
                                                    ioctl_grabframe2* record)
{
    return frameWithRecord(device, format, record, TIME_Now());
}

std::shared_ptr<ZetFrame> ZetFrame::frameWithRecord(const std::shared_ptr<ZetDevice>& device, uint32_t format,
                                                    ioctl_grabframe2* record, int64_t timeStamp)
{
    auto data = ZetFrameData::dataWithDevice(device, record);
    if (!data) return nullptr;
    return std::shared_ptr<ZetFrame>(new ZetFrame(std::move(data), format, timeStamp));
}

std::shared_ptr<ZetFrame> ZetFrame::frameWithDevice(const std::shared_ptr<ZetDevice>& device, uint32_t format,
                                                    zet_rect crop)
{
    if (!device) return nullptr;
    // A null record from grabFrame() passes through as a null frame.
    return frameWithRecord(device, format, device->grabFrame(format, &crop));
}

ZetFrame::~ZetFrame() = default;

zet_size ZetFrame::cropSize() const
{
    return zet_size{frameData()->crop.width, frameData()->crop.height};
}

bool ZetFrame::hasWidth(int32_t width, int32_t height) const
{
    return frameData()->crop.width == width && frameData()->crop.height == height;
}

std::shared_ptr<const void> ZetFrame::representation(const std::function<std::shared_ptr<const void>()>& make)
{
    // make() runs with the lock held, so it must not call representation() on the same frame:
    // std::mutex is not recursive. A second thread waits and then gets the finished object.
    std::lock_guard<std::mutex> l(iLock);
    if (!iImageRep) iImageRep = make();
    return iImageRep;
}
