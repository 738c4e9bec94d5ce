// The device object of the graphical programs: ZetDevice owns one open
// grabber handle of the client library and offers its operations (identity,
// capabilities, video mode and its text, frames, grab parameters under the
// object's monitor, named settings with their clamps, temperature, PS/2
// data, audio fanned out to consumers, network description, statistics,
// reconnection and login, the video stream delegate). ZetDeviceAuthData and
// the two delegate interfaces go with it.
//
// Objects are shared (std::shared_ptr); creators answer NULL when they fail.
// Member functions carry the first keyword of the system's method names
// (grabFrame:crop: -> grabFrame(format, crop)); where two methods share it
// the keywords are joined (device:videoMode: -> deviceVideoMode).
//
// Threads and locks:
// - The monitor (a recursive mutex, monitor()) guards getGrabParams and
//   setGrabParams; other parts that run a multi-step exchange with the device
//   (query and apply of a device configuration) hold it too. Every other
//   member relies on the client library's per-handle locks and may be called
//   from any thread.
// - The stream delegate is swapped atomically, not under the monitor: the
//   network receive thread calls the stream callbacks with the grabber's
//   header lock held, so taking the monitor there while another thread holds
//   the monitor and registers callbacks (which takes the header lock) would
//   deadlock. The delegate is called with its own reference held and no lock
//   of the device's; on a network grabber the grabber's header lock IS held,
//   so a delegate must not call the monitor-taking members from there.
// - Audio callbacks arrive on the network client's receive thread with the
//   grabber's header lock held; the consumer list moves them to the main
//   thread (ZetAudio.h).
// - The device holds the last reference to its handle: destroying it stops
//   the callbacks (unregistered, then the handle closed) before its fields go.
#pragma once

#include "grabber/imbrex.h"
#include "grabber/imbrex_audio.h"
#include "grabber/imbrex_net.h"
#include "grabber/qon_client.h"
#include "mac/common/Classes/ZetAudio.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class ZetDevice;

// User name and password a delegate answers a login with. The password is
// wiped when the object goes.
class ZetDeviceAuthData {
public:
    static std::shared_ptr<ZetDeviceAuthData> authDataWithUsername(const std::string& username,
                                                                   const std::string& password);
    static std::shared_ptr<ZetDeviceAuthData> authDataWithPassword(const std::string& password);
    ~ZetDeviceAuthData();
    const std::string& username() const { return iUsername; }
    const std::string& password() const { return iPassword; }

private:
    ZetDeviceAuthData(const std::string& username, const std::string& password)
        : iUsername(username), iPassword(password)
    {
    }
    std::string iUsername;
    std::string iPassword;
};

// Asked for credentials on the thread that runs the login, once before every
// attempt; NULL gives up.
class ZetDeviceAuthDelegate {
public:
    virtual ~ZetDeviceAuthDelegate() = default;
    virtual std::shared_ptr<ZetDeviceAuthData> authDataForDevice(ZetDevice* device) = 0;
};

// Receives streamed video on the library's streaming thread.
class ZetDeviceVideoStreamDelegate {
public:
    virtual ~ZetDeviceVideoStreamDelegate() = default;
    virtual void deviceVideoMode(ZetDevice* device, ioctl_videomode mode) = 0;
    // True keeps the frame (given back later with releaseFrame), false hands
    // it back to the library at once.
    virtual bool deviceVideoFrame(ZetDevice* device, ioctl_grabframe2* frame) = 0;
};

class ZetDevice : public ZetAudioProducer {
public:
    // ---- Creation (NULL when there is no grabber or its set-up fails) ----
    // Takes the open handle; a failed set-up closes it.
    static std::shared_ptr<ZetDevice> deviceWithGrabber(Imbrexor* grabber);
    // The first local grabber; NULL when none opens.
    static std::shared_ptr<ZetDevice> defaultDevice();
    // The local grabber with this serial number or grabber id; unless
    // local-only, a serial number starting with "Byx" that no local grabber
    // has is looked for on the network.
    static std::shared_ptr<ZetDevice> deviceWithSerialNumber(const char* serialNumber, bool localOnly = false);
    static std::shared_ptr<ZetDevice> deviceWithId(const char* grabberId, bool localOnly = false);
    ~ZetDevice() override;
    ZetDevice(const ZetDevice&) = delete;
    ZetDevice& operator=(const ZetDevice&) = delete;

    // ---- Identity and capabilities (strings belong to the handle) ----
    Imbrexor* grabber() const { return iGrabber; }
    uint32_t productId() const;
    const char* grabberId() const;
    std::string grabberIdString() const;
    const char* serialNumber() const;
    std::string serialNumberString() const;
    const char* productName() const;
    std::string productNameString() const;
    const char* location() const;
    std::string locationString() const;
    const zet_version* version() const;  // NULL when unreadable (major 0)
    uint32_t capabilities() const;
    bool supportsEDID() const;
    bool isTelkar() const;               // the keyboard-and-mouse model
    bool isNewerThan(const zet_version* other) const;
    bool isNetworkDevice() const;        // kind 0x02 or 0x03
    bool isNetworkGrabber() const;       // kind 0x02
    bool isAlive() const;
    std::string description() const;     // "<product name>[<grabber id>]"
    // The library's hash of the grabber id, except that 0 stays 0 (and is
    // not cached).
    uint32_t hash() const;
    bool isEqual(const ZetDevice* other) const { return isEqualToDevice(other); }
    bool isEqualToDevice(const ZetDevice* other) const;
    friend bool operator==(const ZetDevice& a, const ZetDevice& b) { return a.isEqualToDevice(&b); }

    // ---- Video mode and status ----
    bool detectVideoMode(ioctl_videomode* mode);
    bool getVideoMode(ioctl_videomode* mode) const;  // mode may be NULL
    bool detectSignal();
    bool signalDetected() const;
    // "No signal", or "%dx%d %d.%d Hz" with the rate rounded to tenths.
    static std::string formatVideoMode(const ioctl_videomode* mode);
    // "Protected" for a network grabber waiting for a login, else the mode.
    static std::string statusString(Imbrexor* grabber);
    std::string videoModeString() const;
    std::string statusString() const;  // "Error" after a failed detection or parameter call
    bool getVideoModeDescr(vesa_videomode* mode) const;
    bool getCurrentVideoMode(vesa_videomode* mode) const;
    uint32_t inputSignalType() const;

    // ---- Frames and capture ----
    ioctl_grabframe2* grabFrame(uint32_t format);
    ioctl_grabframe2* grabFrame(uint32_t format, const zet_rect* crop);
    void releaseFrame(ioctl_grabframe2* frame);
    bool startCapture();
    void stopCapture();
    void setMaxFps(double fps);
    bool sendPS2(const ioctl_sendps2* data);

    // ---- Capture parameters and properties ----
    std::recursive_mutex& monitor() { return iMonitor; }
    bool getGrabParams(ioctl_setparams* params);
    bool setGrabParams(const ioctl_setparams* params);
    bool getProperty(zet_ioctl_property* property) const;
    bool setProperty(const zet_ioctl_property* property);
    int32_t noiseFilter() const;                   // 0 to 6, else 0
    bool setNoiseFilter(int32_t value);
    int32_t digitalModeDetectionMode() const;      // 0 to 3, else 0
    bool setDigitalModeDetectionMode(int32_t value);
    int32_t hsyncThreshold() const;                // 128 when unreadable
    bool setHsyncThreshold(int32_t value);         // clamped to 0..255
    int32_t vsyncThreshold() const;
    bool setVsyncThreshold(int32_t value);
    uint32_t tuneInterval() const;                 // milliseconds; 0 when unreadable
    bool setTuneInterval(uint32_t milliseconds);
    bool getTemperature(double* celsius) const;    // celsius may be NULL

    // ---- Audio (ZetAudioProducer; nothing and 0 without audio) ----
    bool audioSupported() const;
    void addAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer) override;
    void removeAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer) override;
    int32_t numberOfAudioConsumers() override;
    void removeAllAudioConsumers() override;
    bool startAudio(const _ImbrexAudioFormat* format) override;
    void stopAudio() override;
    std::shared_ptr<ZetAudioFormatDescription> currentAudioFormat() override;
    // The library's callbacks, forwarded to the consumer list.
    void audioStarted(const _ImbrexAudioFormat* format);
    void audioData(_ImbrexAudioBuf* buffer, uint32_t length);
    void audioStopped();

    // ---- Network ----
    std::string deviceDescription();  // the grabber's text, else the product name; read once
    bool getRemoteAddress(sockaddr_in* address) const;
    bool getNetStat(_ImbrexNetStat* stat) const;  // zeroed counters on failure
    bool isProtected() const;
    bool setAutoReconnect(bool on);
    // Logs in with the credentials stored for the grabber id, then with empty
    // ones; true when logged in or no login is needed.
    bool authenticate();
    // Logs in with what the delegate answers, asked before every attempt.
    bool authenticateWithDelegate(ZetDeviceAuthDelegate* delegate);

    // ---- Streaming ----
    void setStreamDelegate(std::shared_ptr<ZetDeviceVideoStreamDelegate> delegate);  // NULL unregisters
    bool startStreamWithFormat(uint32_t format);
    bool startStreamWithFormat(uint32_t format, zet_rect crop);
    void streamVideoMode(ioctl_videomode mode);
    bool streamVideoFrame(ioctl_grabframe2* frame);

private:
    explicit ZetDevice(Imbrexor* grabber) : iGrabber(grabber) {}
    bool finishDeviceInit();
    bool ReadProperty(int32_t id, zet_ioctl_property* property) const;

    Imbrexor* iGrabber;
    std::shared_ptr<ZetAudioConsumerList> iConsumers;  // only for grabbers with audio
    zet_version iVersion{};
    std::mutex iStateLock;  // a leaf: guards the two fields below
    std::shared_ptr<ZetAudioFormatDescription> iCurrentAudioFormat;
    std::shared_ptr<const std::string> iDeviceDescription;
    mutable std::atomic<uint32_t> iHash{0};
    std::atomic<bool> iError{false};
    std::recursive_mutex iMonitor;
    std::mutex iDelegateSetLock;  // serialises setStreamDelegate; taken before the header lock
    std::mutex iDelegateLock;     // a leaf: guards the reference below
    std::shared_ptr<ZetDeviceVideoStreamDelegate> iVideoStreamDelegate;
};
