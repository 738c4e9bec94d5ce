// The device object over one grabber handle: creation, identity, video mode
// texts, frames, parameters under the monitor, named settings, audio fan-out,
// network login and description, and the stream delegate with the library's
// entry procedures.
#include "mac/common/Classes/ZetDevice.h"

#include "grabber/imbrex_usb.h"
#include "mac/common/Config/src/ZetAuthStore.h"
#include "tobra/s_str.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <strings.h>

namespace {

// ---- Entry procedures of the client library ----------------------------------------

void audioDataCB(void* context, _ImbrexAudioBuf* buffer, uint32_t length)
{
    // The context is the plain device pointer given at registration. It holds no reference, which
    // is why the destructor unregisters before anything else goes.
    static_cast<ZetDevice*>(context)->audioData(buffer, length);
}

void audioStartCB(void* context, _ImbrexAudioFormat* format)
{
    static_cast<ZetDevice*>(context)->audioStarted(format);
}

void audioStopCB(void* context)
{
    static_cast<ZetDevice*>(context)->audioStopped();
}

void videoModeCB(void* context, const ioctl_videomode* mode)
{
    // A missing mode is passed on as a zeroed one, which formatVideoMode shows as "No signal".
    static_cast<ZetDevice*>(context)->streamVideoMode(mode ? *mode : ioctl_videomode{});
}

int videoFrameCB(void* context, ioctl_grabframe2* frame)
{
    return static_cast<ZetDevice*>(context)->streamVideoFrame(frame) ? 1 : 0;
}

// The tables are shared by all devices and live as long as the program; the context tells the
// devices apart.
const ImbrexAudioCB audioCB = {audioDataCB, audioStartCB, audioStopCB};
const ImbrexVideoCB1 videoCB = {videoModeCB, videoFrameCB};

// ---- Login ---------------------------------------------------------------------------

struct AuthContext {
    ZetDevice* device;
    int counter;
};

// Tries the stored credentials, then empty ones, then gives up.
int ZetDevice_AuthProc(char* user, char* password, void* context)
{
    auto* c = static_cast<AuthContext*>(context);
    // The counter selects the attempt. With stored credentials the calls answer stored, empty,
    // then 0.
    int n = c->counter++;
    if (n == 0) {
        if (ZetAuthStore_Get(c->device->grabberId(), user, user ? 32 : 0, password, password ? 64 : 0)) return 1;
        // Nothing stored: the empty attempt is made in this same call and the counter moves to 2,
        // so the next call gives up instead of trying empty credentials twice.
        c->counter++;
        n = 1;
    }
    if (n == 1) {
        if (user) user[0] = '\0';
        if (password) password[0] = '\0';
        return 1;
    }
    return 0;
}

struct AuthDelegateContext {
    ZetDevice* device;
    ZetDeviceAuthDelegate* delegate;
};

void CopyCut(char* to, size_t size, const std::string& from)
{
    // One byte is kept for the terminator, so a 32-byte user field takes at most 31 characters.
    // The size must be at least 1, or size - 1 wraps around.
    const size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

int ZetDevice_AuthDelegateProc(char* user, char* password, void* context)
{
    auto* c = static_cast<AuthDelegateContext*>(context);
    // No attempts are counted here: the delegate is asked on every call and ends the login by
    // returning NULL. A NULL delegate declines at once.
    std::shared_ptr<ZetDeviceAuthData> data = c->delegate ? c->delegate->authDataForDevice(c->device) : nullptr;
    if (!data) return 0;
    if (user) CopyCut(user, 32, data->username());
    if (password) CopyCut(password, 64, data->password());
    return 1;
}

uint32_t Kind(uint32_t productId)
{
    return productId & ZET_KIND_MASK;
}

std::string OrEmpty(const char* s)
{
    // Building a std::string from NULL is undefined, so the string getters go through here.
    return s ? std::string(s) : std::string();
}

} // namespace

// ---- Authentication data --------------------------------------------------------------

std::shared_ptr<ZetDeviceAuthData> ZetDeviceAuthData::authDataWithUsername(const std::string& username,
                                                                           const std::string& password)
{
    return std::shared_ptr<ZetDeviceAuthData>(new (std::nothrow) ZetDeviceAuthData(username, password));
}

std::shared_ptr<ZetDeviceAuthData> ZetDeviceAuthData::authDataWithPassword(const std::string& password)
{
    return authDataWithUsername(std::string(), password);
}

ZetDeviceAuthData::~ZetDeviceAuthData()
{
    // A plain memset on a string about to be destroyed may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(iPassword.data(), iPassword.size());
}

// ---- Creation -----------------------------------------------------------------------------

std::shared_ptr<ZetDevice> ZetDevice::deviceWithGrabber(Imbrexor* grabber)
{
    // From here on the handle belongs to this function, also on failure. NULL is accepted so that
    // the result of an open call can be passed straight in.
    if (!grabber) return nullptr;
    std::shared_ptr<ZetDevice> device(new (std::nothrow) ZetDevice(grabber));
    if (!device) {
        Imbrex_Close(grabber);
        return nullptr;
    }
    if (!device->finishDeviceInit()) return nullptr;  // the device closes the handle as it goes
    return device;
}

std::shared_ptr<ZetDevice> ZetDevice::defaultDevice()
{
    return deviceWithGrabber(ImbrexLocal_Open());
}

std::shared_ptr<ZetDevice> ZetDevice::deviceWithSerialNumber(const char* serialNumber, bool localOnly)
{
    if (!serialNumber) return nullptr;
    Imbrexor* g = ImbrexLocal_OpenSN(serialNumber);
    // The network is tried after the local lookup finds nothing, and then just for serial numbers
    // that begin with "Byx".
    if (!g && !localOnly && STRING_StartsWith8(serialNumber, "Byx")) g = ImbrexNet_OpenSN(serialNumber);
    return deviceWithGrabber(g);
}

std::shared_ptr<ZetDevice> ZetDevice::deviceWithId(const char* grabberId, bool localOnly)
{
    return deviceWithSerialNumber(grabberId, localOnly);
}

bool ZetDevice::finishDeviceInit()
{
    zet_ioctl_property p{};
    // A failed read does not fail the creation. The value is a byte array, so it is copied out
    // rather than cast, here and in the other property readers.
    if (ReadProperty(ZetKey_Version, &p)) std::memcpy(&iVersion, p.value, sizeof iVersion);
    if (ImbrexAudio_Supported(iGrabber)) {
        // iConsumers stays NULL when the grabber has no audio; the audio methods that use it test
        // for that and do nothing.
        iConsumers = ZetAudioConsumerList::create();
        if (!iConsumers) return false;
        iConsumers->setInvokeAudioConsumerMethodsOnMainThread(true);
        // Registered last, because a callback may arrive from here on and needs the list with its
        // delivery mode already set.
        ImbrexAudio_Register(iGrabber, &audioCB, this);
    }
    return true;
}

ZetDevice::~ZetDevice()
{
    // No callback may reach the fields once they go: unregistering waits for
    // a network callback under way (they run under the header lock), and the
    // last release of the handle stops a local stream.
    if (iConsumers) ImbrexAudio_Register(iGrabber, nullptr, nullptr);
    // The delegate is checked under its lock, but unregistering happens outside it: stream
    // callbacks take the same lock, and waiting for one while holding it would deadlock.
    bool streaming;
    {
        std::lock_guard<std::mutex> l(iDelegateLock);
        streaming = iVideoStreamDelegate != nullptr;
    }
    if (streaming) Imbrex_RegisterVideoCB(iGrabber, nullptr, nullptr);
    // Closed last, since both unregistering calls above still need the handle.
    Imbrex_Close(iGrabber);
}

// ---- Identity -----------------------------------------------------------------------------

uint32_t ZetDevice::productId() const
{
    return Imbrex_GetProductId(iGrabber);
}

const char* ZetDevice::grabberId() const
{
    return Imbrex_GetId(iGrabber);
}

std::string ZetDevice::grabberIdString() const
{
    return OrEmpty(grabberId());
}

const char* ZetDevice::serialNumber() const
{
    return Imbrex_GetSN(iGrabber);
}

std::string ZetDevice::serialNumberString() const
{
    return OrEmpty(serialNumber());
}

const char* ZetDevice::productName() const
{
    return Imbrex_GetProductName(iGrabber);
}

std::string ZetDevice::productNameString() const
{
    return OrEmpty(productName());
}

const char* ZetDevice::location() const
{
    return Imbrex_GetLocation(iGrabber);
}

std::string ZetDevice::locationString() const
{
    return OrEmpty(location());
}

const zet_version* ZetDevice::version() const
{
    // A major number of 0 stands for a version that is not known.
    return iVersion.major ? &iVersion : nullptr;
}

uint32_t ZetDevice::capabilities() const
{
    return Imbrex_GetCaps(iGrabber);
}

bool ZetDevice::supportsEDID() const
{
    return (capabilities() & ZET_CAPS_EDID) != 0;
}

bool ZetDevice::isTelkar() const
{
    return (capabilities() & ZET_CAPS_KVM) != 0;
}

bool ZetDevice::isNewerThan(const zet_version* other) const
{
    // An unknown version is newer than nothing.
    if (!iVersion.major || !other) return false;
    const int32_t a[4] = {iVersion.major, iVersion.minor, iVersion.micro, iVersion.nano};
    const int32_t b[4] = {other->major, other->minor, other->micro, other->nano};
    return std::lexicographical_compare(b, b + 4, a, a + 4);
}

bool ZetDevice::isNetworkDevice() const
{
    const uint32_t kind = Kind(productId());
    // Both network kinds count here, while isNetworkGrabber accepts ZET_KIND_NET alone.
    return kind == ZET_KIND_NET || kind == ZET_KIND_NET2;
}

bool ZetDevice::isNetworkGrabber() const
{
    return Kind(productId()) == ZET_KIND_NET;
}

bool ZetDevice::isAlive() const
{
    // A device that is not a network device counts as alive without being asked.
    return !isNetworkDevice() || ImbrexNet_IsAlive(iGrabber);
}

std::string ZetDevice::description() const
{
    return productNameString() + "[" + grabberIdString() + "]";
}

uint32_t ZetDevice::hash() const
{
    // Cached like the format's hash: 0 means not computed, and racing threads store the same value
    // as long as the id stays the same.
    uint32_t h = iHash.load(std::memory_order_relaxed);
    if (h) return h;
    h = Imbrex_StringHash(grabberId());
    iHash.store(h, std::memory_order_relaxed);
    return h;
}

bool ZetDevice::isEqualToDevice(const ZetDevice* other) const
{
    if (other == this) return true;
    return other && Imbrex_Equal(iGrabber, other->iGrabber);
}

// ---- Video mode and status ------------------------------------------------------------------

bool ZetDevice::detectVideoMode(ioctl_videomode* mode)
{
    const bool ok = Imbrex_DetectVideoMode(iGrabber, mode) != 0;
    // The outcome is kept for statusString(), which answers "Error" until a later detectVideoMode,
    // getGrabParams or setGrabParams succeeds.
    iError = !ok;
    return ok;
}

bool ZetDevice::getVideoMode(ioctl_videomode* mode) const
{
    ioctl_videomode local{};
    // A local record stands in for NULL, so signalDetected can ask for the answer alone.
    if (!mode) mode = &local;
    Imbrex_GetVideoMode(iGrabber, mode);
    return mode->width && mode->height;
}

bool ZetDevice::detectSignal()
{
    ioctl_videomode mode{};
    // Unlike signalDetected, this runs a detection and so also updates iError. A detection that
    // succeeds with a zero width or height still means no signal.
    return detectVideoMode(&mode) && mode.width && mode.height;
}

bool ZetDevice::signalDetected() const
{
    return getVideoMode(nullptr);
}

std::string ZetDevice::formatVideoMode(const ioctl_videomode* mode)
{
    if (!mode || !mode->width || !mode->height) return "No signal";
    // The frequency is in thousandths of a hertz, and adding 50 rounds it to tenths: 59940 becomes
    // 59990 and prints 59.9, while 59960 becomes 60010 and prints 60.0. The 64-bit sum cannot
    // overflow.
    const int64_t g = int64_t(mode->vfreq) + 50;
    const int64_t whole = g / 1000;
    const int64_t tenths = (g - whole * 1000) / 100;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx%d %lld.%lld Hz", mode->width, mode->height, static_cast<long long>(whole),
                  static_cast<long long>(tenths));
    return buf;
}

std::string ZetDevice::statusString(Imbrexor* grabber)
{
    // Protection is tested first, so a protected grabber is reported as such whatever its video
    // mode. The zeroed mode below reads as "No signal" if the library leaves it alone.
    if (ImbrexNet_IsProtected(grabber)) return "Protected";
    ioctl_videomode mode{};
    Imbrex_GetVideoMode(grabber, &mode);
    return formatVideoMode(&mode);
}

std::string ZetDevice::videoModeString() const
{
    return statusString(iGrabber);
}

std::string ZetDevice::statusString() const
{
    // The recorded error takes precedence here; videoModeString leaves it out.
    return iError ? "Error" : statusString(iGrabber);
}

bool ZetDevice::getVideoModeDescr(vesa_videomode* mode) const
{
    zet_ioctl_property p{};
    if (!ReadProperty(ZetKey_CurrentVGAMode, &p)) return false;
    // The record is optional: with NULL the call just tells whether the property can be read.
    if (mode) std::memcpy(mode, p.value, sizeof *mode);
    return true;
}

bool ZetDevice::getCurrentVideoMode(vesa_videomode* mode) const
{
    return getVideoModeDescr(mode);
}

uint32_t ZetDevice::inputSignalType() const
{
    zet_ioctl_property p{};
    uint32_t v = 0;
    // A failed read gives 0, which the caller cannot tell from a type of 0.
    if (ReadProperty(ZetKey_InputSignalType, &p)) std::memcpy(&v, p.value, sizeof v);
    return v;
}

// ---- Frames -----------------------------------------------------------------------------------

ioctl_grabframe2* ZetDevice::grabFrame(uint32_t format)
{
    return Imbrex_Frame(iGrabber, format, nullptr);
}

ioctl_grabframe2* ZetDevice::grabFrame(uint32_t format, const zet_rect* crop)
{
    return Imbrex_Frame(iGrabber, format, crop);
}

void ZetDevice::releaseFrame(ioctl_grabframe2* frame)
{
    // NULL is ignored, so the result of a failed grab may be passed in. The frame must come from
    // this device, as it is released on this handle.
    if (frame) Imbrex_Release(iGrabber, frame);
}

bool ZetDevice::startCapture()
{
    return Imbrex_Start(iGrabber) != 0;
}

void ZetDevice::stopCapture()
{
    Imbrex_Stop(iGrabber);
}

void ZetDevice::setMaxFps(double fps)
{
    Imbrex_SetMaxFps(iGrabber, fps);
}

bool ZetDevice::sendPS2(const ioctl_sendps2* data)
{
    if (!data) return false;
    // An empty batch succeeds without reaching the library, whereas a NULL one fails.
    if (data->count < 1) return true;
    return Imbrex_SendPS2(iGrabber, data) != 0;
}

// ---- Parameters and properties -------------------------------------------------------------------

bool ZetDevice::getGrabParams(ioctl_setparams* params)
{
    // The monitor covers the library call and iError together, so a get and a set on two threads
    // cannot mix their outcomes. It is recursive, so a thread that already holds it may call in.
    std::lock_guard<std::recursive_mutex> l(iMonitor);
    const bool ok = Imbrex_GetGrabParams(iGrabber, params) != 0;
    iError = !ok;
    return ok;
}

bool ZetDevice::setGrabParams(const ioctl_setparams* params)
{
    std::lock_guard<std::recursive_mutex> l(iMonitor);
    const bool ok = Imbrex_SetGrabParams(iGrabber, params) != 0;
    iError = !ok;
    return ok;
}

bool ZetDevice::getProperty(zet_ioctl_property* property) const
{
    return Imbrex_GetProperty(iGrabber, property) != 0;
}

bool ZetDevice::setProperty(const zet_ioctl_property* property)
{
    return Imbrex_SetProperty(iGrabber, property) != 0;
}

bool ZetDevice::ReadProperty(int32_t id, zet_ioctl_property* property) const
{
    // Clearing the whole record keeps old bytes out of the request, and a value the library fills
    // in part reads as zero in the rest.
    std::memset(property, 0, sizeof *property);
    property->id = id;
    return getProperty(property);
}

namespace {

int32_t Word(const zet_ioctl_property& p)
{
    int32_t v;
    std::memcpy(&v, p.value, sizeof v);
    return v;
}

zet_ioctl_property WordProperty(int32_t id, uint32_t value)
{
    zet_ioctl_property p{};
    p.id = id;
    std::memcpy(p.value, &value, sizeof value);
    return p;
}

zet_ioctl_property ByteProperty(int32_t id, int32_t value)
{
    zet_ioctl_property p{};
    p.id = id;
    // Clamped because the cast alone would wrap: 300 is sent as 255 rather than 44, and -5 as 0.
    p.value[0] = uint8_t(std::clamp(value, 0, 255));
    return p;
}

} // namespace

int32_t ZetDevice::noiseFilter() const
{
    zet_ioctl_property p{};
    if (!ReadProperty(ZetKey_NoiseFilter, &p)) return 0;
    const int32_t v = Word(p);
    // Values outside 0 to 6 read as 0, the same answer as a failed read.
    return v >= 0 && v <= 6 ? v : 0;
}

bool ZetDevice::setNoiseFilter(int32_t value)
{
    // The value goes out unchecked; the range is applied on reading.
    const zet_ioctl_property p = WordProperty(ZetKey_NoiseFilter, uint32_t(value));
    return setProperty(&p);
}

int32_t ZetDevice::digitalModeDetectionMode() const
{
    zet_ioctl_property p{};
    if (!ReadProperty(ZetKey_DigitalModeDetect, &p)) return 0;
    const int32_t v = Word(p);
    // The same rule as for the noise filter, with 0 to 3 as the range.
    return v >= 0 && v <= 3 ? v : 0;
}

bool ZetDevice::setDigitalModeDetectionMode(int32_t value)
{
    const zet_ioctl_property p = WordProperty(ZetKey_DigitalModeDetect, uint32_t(value));
    return setProperty(&p);
}

int32_t ZetDevice::hsyncThreshold() const
{
    zet_ioctl_property p{};
    // The threshold is the first byte of the value. A failed read gives 128, the middle of the
    // byte range, and looks like a real 128.
    return ReadProperty(ZetKey_HSyncThreshold, &p) ? p.value[0] : 128;
}

bool ZetDevice::setHsyncThreshold(int32_t value)
{
    const zet_ioctl_property p = ByteProperty(ZetKey_HSyncThreshold, value);
    return setProperty(&p);
}

int32_t ZetDevice::vsyncThreshold() const
{
    zet_ioctl_property p{};
    return ReadProperty(ZetKey_VSyncThreshold, &p) ? p.value[0] : 128;
}

bool ZetDevice::setVsyncThreshold(int32_t value)
{
    const zet_ioctl_property p = ByteProperty(ZetKey_VSyncThreshold, value);
    return setProperty(&p);
}

uint32_t ZetDevice::tuneInterval() const
{
    zet_ioctl_property p{};
    // A failed read and an interval of 0 look the same to the caller.
    return ReadProperty(ZetKey_TuneInterval, &p) ? uint32_t(Word(p)) : 0;
}

bool ZetDevice::setTuneInterval(uint32_t milliseconds)
{
    const zet_ioctl_property p = WordProperty(ZetKey_TuneInterval, milliseconds);
    return setProperty(&p);
}

bool ZetDevice::getTemperature(double* celsius) const
{
    zet_ioctl_property p{};
    if (!ReadProperty(ZetKey_Temperature, &p)) return false;
    const uint32_t raw = uint32_t(Word(p));
    // The product divided by 256 is in hundredths of a kelvin, and 27315 is 273.15 K in that unit.
    // A raw value of 150 gives 29529.49 - 27315 = 2214.49, or about 22.14 degrees. In 32-bit
    // integers the product would overflow for raw values above 85222.
    if (celsius) *celsius = (double(raw) * 50397.0 * 0.00390625 - 27315.0) / 100.0;
    return true;
}

// ---- Audio -----------------------------------------------------------------------------------------

bool ZetDevice::audioSupported() const
{
    return ImbrexAudio_Supported(iGrabber) != 0;
}

void ZetDevice::addAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer)
{
    if (iConsumers) iConsumers->addAudioConsumer(consumer);
}

void ZetDevice::removeAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer)
{
    if (iConsumers) iConsumers->removeAudioConsumer(consumer);
}

int32_t ZetDevice::numberOfAudioConsumers()
{
    return iConsumers ? iConsumers->numberOfAudioConsumers() : 0;
}

void ZetDevice::removeAllAudioConsumers()
{
    if (iConsumers) iConsumers->removeAllAudioConsumers();
}

bool ZetDevice::startAudio(const _ImbrexAudioFormat* format)
{
    _ImbrexAudioFormat actual{};
    // The format recorded is the one the library reports back in actual, not the one requested. A
    // failed start leaves the earlier record in place.
    if (!ImbrexAudio_Start(iGrabber, format, &actual)) return false;
    std::shared_ptr<ZetAudioFormatDescription> d = ZetAudioFormatDescription::formatWithImbrexFormat(&actual);
    // Taken after the library call, so currentAudioFormat never waits for audio to start.
    // iStateLock guards this record and the cached description.
    std::lock_guard<std::mutex> l(iStateLock);
    iCurrentAudioFormat = std::move(d);
    return true;
}

void ZetDevice::stopAudio()
{
    ImbrexAudio_Stop(iGrabber);
    // The record is cleared whatever the stop returns, and again outside the library call.
    std::lock_guard<std::mutex> l(iStateLock);
    iCurrentAudioFormat = nullptr;
}

std::shared_ptr<ZetAudioFormatDescription> ZetDevice::currentAudioFormat()
{
    std::lock_guard<std::mutex> l(iStateLock);
    return iCurrentAudioFormat;
}

void ZetDevice::audioStarted(const _ImbrexAudioFormat* format)
{
    // A NULL format gives a NULL description, which the list ignores.
    if (iConsumers) iConsumers->audioStarted(ZetAudioFormatDescription::formatWithImbrexFormat(format));
}

void ZetDevice::audioData(_ImbrexAudioBuf* buffer, uint32_t length)
{
    if (!iConsumers) return;
    // The samples are copied out here, while the callback still runs. A block that gives no
    // buffer, such as one of length 0 or one arriving with no format set, is dropped.
    if (std::shared_ptr<ZetAudioBuffer> b = iConsumers->audioBufferWithData(buffer, length))
        iConsumers->audioData(b);
}

void ZetDevice::audioStopped()
{
    if (iConsumers) iConsumers->audioStopped();
}

// ---- Network -------------------------------------------------------------------------------------------

std::string ZetDevice::deviceDescription()
{
    {
        std::lock_guard<std::mutex> l(iStateLock);
        if (iDeviceDescription) return *iDeviceDescription;
    }
    std::string text;
    // Asked without the lock, so a slow answer does not block the audio format calls. Two threads
    // may both ask at first.
    if (char* d = ImbrexNet_GetDescription(iGrabber)) {
        text = d;
        Imbrex_Free(d);
    } else {
        // The product name is cached like a real description, so the library is not asked again
        // later.
        text = productNameString();
    }
    std::lock_guard<std::mutex> l(iStateLock);
    // The first thread to get here sets the text and a later one returns that same text, so
    // callers agree.
    if (!iDeviceDescription) iDeviceDescription = std::make_shared<const std::string>(std::move(text));
    return *iDeviceDescription;
}

bool ZetDevice::getRemoteAddress(sockaddr_in* address) const
{
    return ImbrexNet_GetRemoteAddr(iGrabber, address) != 0;
}

bool ZetDevice::getNetStat(_ImbrexNetStat* stat) const
{
    if (!stat) return false;
    if (ImbrexNet_GetStat(iGrabber, stat)) return true;
    // On failure the two byte counters are zeroed; the other fields are not touched here.
    stat->bytesSent = 0;
    stat->bytesReceived = 0;
    return false;
}

bool ZetDevice::isProtected() const
{
    return ImbrexNet_IsProtected(iGrabber) != 0;
}

bool ZetDevice::setAutoReconnect(bool on)
{
    return ImbrexNet_SetAutoReconnect(iGrabber, on ? 1 : 0) != 0;
}

bool ZetDevice::authenticate()
{
    if (!ImbrexNet_IsProtected(iGrabber)) return true;
    // The context lives on the stack, so the login procedure may use it during this call and not
    // after it.
    AuthContext context{this, 0};
    const int r = ImbrexNet_Auth(iGrabber, ZetDevice_AuthProc, &context);
    // "Not needed" counts as success too: protection may have ended between the test above and the
    // login.
    return r == IMBREX_AUTH_NOT_NEEDED || r == IMBREX_AUTH_OK;
}

bool ZetDevice::authenticateWithDelegate(ZetDeviceAuthDelegate* delegate)
{
    if (!ImbrexNet_IsProtected(iGrabber)) return true;
    // The delegate is passed as a plain pointer and must stay alive until the login returns.
    AuthDelegateContext context{this, delegate};
    const int r = ImbrexNet_Auth(iGrabber, ZetDevice_AuthDelegateProc, &context);
    return r == IMBREX_AUTH_NOT_NEEDED || r == IMBREX_AUTH_OK;
}

// ---- Streaming -------------------------------------------------------------------------------------------

void ZetDevice::setStreamDelegate(std::shared_ptr<ZetDeviceVideoStreamDelegate> delegate)
{
    // Not under the monitor (see the header): the swap is atomic, and
    // setting serialises only with itself.
    std::lock_guard<std::mutex> set(iDelegateSetLock);
    // Read now, because the move below empties the parameter.
    const bool registering = delegate != nullptr;
    std::shared_ptr<ZetDeviceVideoStreamDelegate> old;
    {
        std::lock_guard<std::mutex> l(iDelegateLock);
        // The old delegate moves to a variable outside this block, so its destructor cannot run
        // under iDelegateLock. The swap comes before registering: a first callback finds the new
        // delegate, and after clearing, a late one finds none.
        old = std::exchange(iVideoStreamDelegate, std::move(delegate));
    }
    if (registering) Imbrex_RegisterVideoCB(iGrabber, &videoCB, this);
    else Imbrex_RegisterVideoCB(iGrabber, nullptr, nullptr);
}

bool ZetDevice::startStreamWithFormat(uint32_t format)
{
    return Imbrex_StartStream(iGrabber, format, nullptr) != 0;
}

bool ZetDevice::startStreamWithFormat(uint32_t format, zet_rect crop)
{
    // The rectangle is this call's own copy, so its address is valid until the library call
    // returns.
    return Imbrex_StartStream(iGrabber, format, &crop) != 0;
}

void ZetDevice::streamVideoMode(ioctl_videomode mode)
{
    std::shared_ptr<ZetDeviceVideoStreamDelegate> delegate;
    {
        // The copied reference keeps the delegate alive through its call even if another thread
        // replaces it. The lock is released first, so the delegate does not run under it.
        std::lock_guard<std::mutex> l(iDelegateLock);
        delegate = iVideoStreamDelegate;
    }
    if (delegate) delegate->deviceVideoMode(this, mode);
}

bool ZetDevice::streamVideoFrame(ioctl_grabframe2* frame)
{
    std::shared_ptr<ZetDeviceVideoStreamDelegate> delegate;
    {
        std::lock_guard<std::mutex> l(iDelegateLock);
        delegate = iVideoStreamDelegate;
    }
    // Without a delegate the answer is false, which videoFrameCB hands to the library as 0.
    return delegate && delegate->deviceVideoFrame(this, frame);
}
