// One grabbed frame on its way through the capture application, never
// copied: ZetFrame wraps the frame record the grabber library hands out, and
// ZetFrameData owns that record: the record goes back to the device
// (releaseFrame) when the last holder goes (the frame, and the image made
// for display with every copy of it: ZetImageRep.h). No Qt: the image side
// keeps its representation in the frame's slot (representation()).
#pragma once

#include "records/zet_ioctl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class ZetDevice;

// Owner of one frame record: destroying it gives the record back to the
// device and drops the device.
class ZetFrameData {
public:
    // NULL without a device or a record.
    static std::shared_ptr<ZetFrameData> dataWithDevice(std::shared_ptr<ZetDevice> device, ioctl_grabframe2* frame);
    ~ZetFrameData();
    ZetFrameData(const ZetFrameData&) = delete;
    ZetFrameData& operator=(const ZetFrameData&) = delete;

    const ioctl_grabframe2* frame() const { return iGrabFrame; }
    const std::shared_ptr<ZetDevice>& device() const { return iDevice; }

private:
    ZetFrameData(std::shared_ptr<ZetDevice> device, ioctl_grabframe2* frame)
        : iGrabFrame(frame), iDevice(std::move(device))
    {
    }
    ioctl_grabframe2* iGrabFrame;
    std::shared_ptr<ZetDevice> iDevice;
};

class ZetFrame {
public:
    // Grabs a frame (grabFrame with the format and the crop rectangle; an
    // all-zero rectangle is the whole picture); NULL when the grab fails.
    static std::shared_ptr<ZetFrame> frameWithDevice(const std::shared_ptr<ZetDevice>& device, uint32_t format,
                                                     zet_rect crop = zet_rect{});
    // Wraps a record already grabbed from the device (it then belongs to the
    // frame); NULL without a device or record.
    static std::shared_ptr<ZetFrame> frameWithRecord(const std::shared_ptr<ZetDevice>& device, uint32_t format,
                                                     ioctl_grabframe2* record);
    // The same with a given time stamp (ms since 1970).
    static std::shared_ptr<ZetFrame> frameWithRecord(const std::shared_ptr<ZetDevice>& device, uint32_t format,
                                                     ioctl_grabframe2* record, int64_t timeStamp);
    ~ZetFrame();
    ZetFrame(const ZetFrame&) = delete;
    ZetFrame& operator=(const ZetFrame&) = delete;

    // The delivered picture's size: the record's crop width and height.
    zet_size cropSize() const;
    bool hasSize(zet_size size) const { return hasWidth(size.width, size.height); }
    bool hasWidth(int32_t width, int32_t height) const;
    const ioctl_grabframe2* frameData() const { return iFrameData->frame(); }
    // The record's owner, shared by whatever shows the frame's pixels.
    const std::shared_ptr<ZetFrameData>& frameDataOwner() const { return iFrameData; }
    int64_t timestamp() const { return iTimeStamp; }  // ms since 1970, taken right after the grab
    uint32_t format() const { return iFormat; }       // the format word the frame was grabbed with
    const std::shared_ptr<ZetDevice>& device() const { return iFrameData->device(); }

    // The frame's display representation: made once by `make` under the
    // frame's lock (tested again inside it) and kept with the frame; NULL
    // when `make` answers NULL (then asked again next time).
    std::shared_ptr<const void> representation(const std::function<std::shared_ptr<const void>()>& make);

private:
    ZetFrame(std::shared_ptr<ZetFrameData> data, uint32_t format, int64_t timeStamp)
        : iFormat(format), iFrameData(std::move(data)), iTimeStamp(timeStamp)
    {
    }
    uint32_t iFormat;
    std::mutex iLock;
    std::shared_ptr<const void> iImageRep;
    std::shared_ptr<ZetFrameData> iFrameData;
    int64_t iTimeStamp;
};
