// The device object over a simulated network grabber on loopback: identity,
// description and statistics, login with stored and empty credentials in
// that order and through a delegate, opening by a "Byx" serial number found
// by discovery, audio reaching consumers on the main thread in order, and
// the stream delegate swapped while frames arrive under the grabber's lock
// and another thread holds the monitor.
#include "mac/common/Classes/ZetDevice.h"

#include "common/shared/zetcom_format.h"
#include "grabber/qon_finder.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "mac/common/Config/src/ZetAuthStore.h"
#include "platform/ui/ui_core.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include "tobra/tests/loopback_ports.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
// Hello flags that the simulator announces. With this bit the device needs no login; with neither
// this nor the next one it needs both a name and a password.
constexpr uint32_t kNoPassword = 0x01;
constexpr uint32_t kNoUser = 0x02;
constexpr uint32_t kAudio = 0x10;

class NetDevice : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Set before any device is opened, so each connection of the test uses the short period;
        // TearDown sets it to 0 again because the setting is not part of the fixture.
        ImbrexNet_SetReconnectPeriod(20);
    }
    void TearDown() override
    {
        // The device goes first, while its peer is still there, so it closes a live connection
        // instead of seeing it break and trying to reconnect.
        device_.reset();
        QonSim_Stop(sim_);
        ImbrexNet_SetReconnectPeriod(0);
        DeviceTest::TearDown();
    }
    // Starts the simulator and connects to the port it got. The result is borrowed from device_,
    // which keeps the device alive until TearDown. Call it once per test, since a second call
    // would overwrite sim_ and leave the first simulator running.
    ZetDevice* Open(const QonSimConfig& config)
    {
        sim_ = QonSim_Start(config);
        // EXPECT and not ASSERT, because a fatal assertion can only return from a void function;
        // callers therefore check the returned pointer themselves.
        EXPECT_NE(sim_, nullptr);
        if (!sim_) return nullptr;
        device_ = ZetDevice::deviceWithGrabber(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(sim_)));
        EXPECT_TRUE(device_);
        return device_.get();
    }
    QonSimConfig Protected(const std::string& user = "admin", const std::string& password = "secret")
    {
        QonSimConfig c;
        // No flag set: the grabber asks for both user name and password, even when both are
        // configured as empty.
        c.helloFlags = 0;
        c.user = user;
        c.password = password;
        return c;
    }
    QonSimStats Stats() { return QonSim_Stats(sim_); }
    // The user name of the last login answer (the bytes before its NUL).
    std::string LastUser()
    {
        const std::vector<uint8_t> a = Stats().lastChallengeAnswer;
        std::string user;
        for (uint8_t b : a) {
            if (!b) break;
            user.push_back(char(b));
        }
        return user;
    }
    QonSim* sim_ = nullptr;
    std::shared_ptr<ZetDevice> device_;
};

TEST_F(NetDevice, IdentityDescriptionAndStatistics)
{
    QonSimConfig c;
    c.helloFlags = kNoPassword;
    ZetDevice* d = Open(c);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isNetworkDevice());
    EXPECT_TRUE(d->isNetworkGrabber());
    EXPECT_EQ(d->grabberIdString(), "QS-000123");
    EXPECT_EQ(d->locationString(), "127.0.0.1");
    EXPECT_FALSE(d->isProtected());
    EXPECT_TRUE(d->authenticate());
    // authenticate succeeds on an open grabber without sending a login at all, which only the
    // simulator's counters can show.
    EXPECT_EQ(Stats().loginsAccepted + Stats().loginsRejected, 0u);
    EXPECT_EQ(d->deviceDescription(), "Simulated network grabber");
    // Asked twice on purpose: a repeated query has to give the same text.
    EXPECT_EQ(d->deviceDescription(), "Simulated network grabber");
    sockaddr_in remote{};
    ASSERT_TRUE(d->getRemoteAddress(&remote));
    // The address comes back in network byte order, so port and address are converted before the
    // comparison.
    EXPECT_EQ(ntohs(remote.sin_port), QonSim_Port(sim_));
    EXPECT_EQ(ntohl(remote.sin_addr.s_addr), kLoopback);
    _ImbrexNetStat stat{};
    ASSERT_TRUE(d->getNetStat(&stat));
    EXPECT_GT(stat.bytesReceived, 0u);
    EXPECT_GT(stat.bytesSent, 0u);
    EXPECT_TRUE(d->isAlive());
    EXPECT_TRUE(d->setAutoReconnect(true));
    EXPECT_FALSE(d->audioSupported());
    // The hash depends on the identifier string alone, so devices with the same identifier hash
    // alike.
    EXPECT_EQ(d->hash(), Imbrex_StringHash("QS-000123"));
}

// Stored credentials first, then empty ones, never more than twice.
struct LoginCase {
    const char* name;
    const char* simUser;
    const char* simPassword;
    const char* storedUser;  // NULL: no keyring item
    const char* storedPassword;
    bool result;
    uint32_t accepted;
    uint32_t rejected;
};

void PrintTo(const LoginCase& c, std::ostream* os)
{
    *os << c.name;
}

// NetDevice already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second test base.
class NetLogin : public NetDevice, public testing::WithParamInterface<LoginCase> {};

TEST_P(NetLogin, StoredThenEmptyCredentials)
{
    const LoginCase& c = GetParam();
    ZetDevice* d = Open(Protected(c.simUser, c.simPassword));
    ASSERT_TRUE(d);
    if (c.storedUser) {
        // The item is stored under the grabber's identifier, which is known only once the device
        // is open, and must be there before authenticate looks for it.
        ASSERT_EQ(ZetAuthStore_Put(d->grabberId(), c.storedUser, c.storedPassword), 1);
    }
    EXPECT_TRUE(d->isProtected());
    EXPECT_EQ(d->statusString(), "Protected");
    EXPECT_EQ(d->authenticate(), c.result);
    const QonSimStats s = Stats();
    EXPECT_EQ(s.loginsAccepted, c.accepted);
    EXPECT_EQ(s.loginsRejected, c.rejected);
    // A successful login clears the protected state of this connection; a failed one leaves it
    // set.
    EXPECT_EQ(d->isProtected(), !c.result);
    if (c.result) {
        EXPECT_NE(d->statusString(), "Protected");
    }
}

// In WrongItemThenEmptyThenGivesUp the stored pair and the empty pair are both refused, giving 0
// accepted and 2 rejected. RightItem stops after the first success, so no empty attempt is
// counted.
INSTANTIATE_TEST_SUITE_P(
    Table, NetLogin,
    testing::Values(LoginCase{"NoItemTriesEmptyOnce", "admin", "secret", nullptr, nullptr, false, 0, 1},
                    LoginCase{"WrongItemThenEmptyThenGivesUp", "admin", "secret", "admin", "wrong", false, 0, 2},
                    LoginCase{"RightItem", "admin", "secret", "admin", "secret", true, 1, 0},
                    LoginCase{"NoItemEmptyCredentialsAccepted", "", "", nullptr, nullptr, true, 1, 0},
                    LoginCase{"WrongItemThenEmptyAccepted", "", "", "admin", "wrong", true, 1, 1}),
    [](const testing::TestParamInfo<LoginCase>& i) { return std::string(i.param.name); });

// Answers from a script, counting the questions and their threads.
struct ScriptedAuth : ZetDeviceAuthDelegate {
    std::deque<std::shared_ptr<ZetDeviceAuthData>> answers;
    int asked = 0;
    std::thread::id thread;
    std::shared_ptr<ZetDeviceAuthData> authDataForDevice(ZetDevice*) override
    {
        ++asked;
        thread = std::this_thread::get_id();
        // A null answer means giving up and ends the login, so a script of n answers allows at
        // most n attempts.
        if (answers.empty()) return nullptr;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

TEST_F(NetDevice, DelegateIsAskedBeforeEveryAttemptOnTheCallersThread)
{
    ZetDevice* d = Open(Protected());
    ASSERT_TRUE(d);
    ScriptedAuth auth;
    auth.answers = {ZetDeviceAuthData::authDataWithUsername("admin", "wrong"),
                    ZetDeviceAuthData::authDataWithUsername("admin", "secret")};
    EXPECT_TRUE(d->authenticateWithDelegate(&auth));
    // One question for each attempt: the wrong password is rejected, the second answer is accepted
    // and no third question follows.
    EXPECT_EQ(auth.asked, 2);
    EXPECT_EQ(auth.thread, std::this_thread::get_id());
    EXPECT_EQ(Stats().loginsRejected, 1u);
    EXPECT_EQ(Stats().loginsAccepted, 1u);
    EXPECT_TRUE(d->authenticateWithDelegate(nullptr));  // logged in: nothing to ask
}

TEST_F(NetDevice, DelegateGivingUpOrAnsweringTooLongNamesFails)
{
    ZetDevice* d = Open(Protected());
    ASSERT_TRUE(d);
    ScriptedAuth none;
    // An empty script gives up at the first question. A null delegate fails as well while a login
    // is still needed, though it succeeds once the device is logged in.
    EXPECT_FALSE(d->authenticateWithDelegate(&none));
    EXPECT_EQ(none.asked, 1);
    EXPECT_FALSE(d->authenticateWithDelegate(nullptr));
    ScriptedAuth longName;
    longName.answers = {ZetDeviceAuthData::authDataWithUsername(std::string(40, 'a'), "secret")};
    EXPECT_FALSE(d->authenticateWithDelegate(&longName));
    // A 40-character name arrives as 31 characters plus the NUL, so the field takes 32 bytes. The
    // shortened name does not match and the script has no second answer, so the login fails.
    EXPECT_EQ(LastUser(), std::string(31, 'a'));  // cut to 31 bytes and terminated
    EXPECT_TRUE(d->isProtected());
}

TEST_F(NetDevice, PasswordOnlyGrabberIgnoresTheUserName)
{
    QonSimConfig c = Protected("admin", "secret");
    c.helloFlags = kNoUser;
    ZetDevice* d = Open(c);
    ASSERT_TRUE(d);
    ScriptedAuth auth;
    auth.answers = {ZetDeviceAuthData::authDataWithUsername("someone", "secret")};
    EXPECT_TRUE(d->authenticateWithDelegate(&auth));
    // The delegate's name is dropped before sending: the answer carries an empty one, and the
    // password alone decides.
    EXPECT_EQ(LastUser(), "");
}

TEST_F(NetDevice, ByxSerialNumberIsFoundByDiscovery)
{
    QonSimConfig c;
    c.helloFlags = kNoPassword;
    c.serial = "Byx00042";
    // Started directly and not through Open, because the device has to learn the address and port
    // from discovery.
    sim_ = QonSim_Start(c);
    ASSERT_NE(sim_, nullptr);
    const uint16_t port = FreeUdpPort();
    QonFinder_SetBroadcast(0x7FFFFFFFu, port);
    QonFinder_SetRepeatPeriod(20);
    QonDiscoveryResponderConfig rc;
    rc.port = port;
    rc.name = "Byx00042";
    // The responder only announces where to connect; the TCP connection itself goes to the
    // simulator.
    rc.tcpPort = QonSim_Port(sim_);
    QonDiscoveryResponder* responder = QonDiscoveryResponder_Start(rc);
    ASSERT_NE(responder, nullptr);
    auto d = ZetDevice::deviceWithSerialNumber("Byx00042");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isNetworkGrabber());
    EXPECT_EQ(d->grabberIdString(), "Byx00042");
    // This device is a local and not device_, so it is closed here, before the responder and the
    // simulator stop.
    d.reset();
    QonDiscoveryResponder_Stop(responder);
    QonFinder_SetRepeatPeriod(0);
}

// ---- Audio --------------------------------------------------------------------------------

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A Qon message frame (length, kind 2, code, payload).
std::vector<uint8_t> Message(uint32_t code, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b;
    // The length covers the 4-byte code and the payload, but neither itself nor the kind. A
    // payload of 100 bytes gives length 104 in a frame of 112 bytes.
    Put32(b, uint32_t(payload.size()) + 4);
    Put32(b, 2);
    Put32(b, code);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<uint8_t> Counted(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> b(count);
    for (uint32_t i = 0; i < count; i++) b[i] = uint8_t(first + i);
    return b;
}

// Touched only on the main thread (the test's), which the test checks.
struct MainThreadConsumer : ZetAudioConsumer {
    std::vector<std::string> calls;
    std::vector<uint8_t> bytes;
    bool offMain = false;
    void Check()
    {
        if (!UI_IsMainThread()) offMain = true;
    }
    void audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format) override
    {
        Check();
        calls.push_back("started " + format->description());
    }
    void audioData(const std::shared_ptr<ZetAudioBuffer>& buffer) override
    {
        Check();
        calls.push_back("data");
        bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->length());
    }
    void audioStopped() override
    {
        Check();
        calls.push_back("stopped");
    }
};

class NetAudio : public NetDevice {
protected:
    void SetUp() override
    {
        NetDevice::SetUp();
        // Installed before the test opens its device, so no audio call is queued on another loop.
        previous_ = UI_SetMainRunLoop(&loop_);
    }
    void TearDown() override
    {
        // The device is destroyed first so that nothing new is queued; then the calls left over
        // run while the loop is still installed, and only then does the previous loop return.
        NetDevice::TearDown();
        loop_.runPending();
        UI_SetMainRunLoop(previous_);
    }
    UiRunLoop loop_{UiRunLoop::Clock::Manual, std::this_thread::get_id()};
    UiRunLoop* previous_ = nullptr;
};

TEST_F(NetAudio, SamplesReachConsumersOnTheMainThreadInOrder)
{
    QonSimConfig c;
    c.helloFlags = kNoPassword | kAudio;
    ZetDevice* d = Open(c);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->audioSupported());
    auto a = std::make_shared<MainThreadConsumer>();
    d->addAudioConsumer(a);
    EXPECT_EQ(d->numberOfAudioConsumers(), 1);
    EXPECT_EQ(d->currentAudioFormat(), nullptr);
    const _ImbrexAudioFormat want{2, 16, 44100, 1};
    ASSERT_TRUE(d->startAudio(&want));
    ASSERT_TRUE(d->currentAudioFormat());
    EXPECT_EQ(d->currentAudioFormat()->description(), "44100 Hz, Stereo, 16 bit LE");
    // The simulator sends the first 64 bytes, 0 to 63, by itself once audio starts. Waiting for
    // them keeps the frames injected below behind them.
    ASSERT_TRUE(loop_.runUntil([&] { return a->bytes.size() >= 64; }));
    QonSim_SendRaw(sim_, Message(5, Counted(64, 100)));
    QonSim_SendRaw(sim_, Message(5, Counted(164, 30)));
    ASSERT_TRUE(loop_.runUntil([&] { return a->bytes.size() >= 194; }));
    // 64 + 100 + 30 = 194 bytes in one unbroken count, so the frame borders leave no gap, repeat
    // or swap.
    EXPECT_EQ(a->bytes, Counted(0, 194));
    ASSERT_FALSE(a->calls.empty());
    EXPECT_EQ(a->calls.front(), "started 44100 Hz, Stereo, 16 bit LE");

    // A consumer joining on the main thread while audio runs is started at once.
    auto late = std::make_shared<MainThreadConsumer>();
    d->addAudioConsumer(late);
    // Checked without pumping the loop: the start is delivered inside addAudioConsumer and not
    // queued.
    EXPECT_EQ(late->calls, std::vector<std::string>{"started 44100 Hz, Stereo, 16 bit LE"});

    d->stopAudio();
    // The format is gone as soon as stopAudio returns, while the consumers' stop still waits in
    // the run loop.
    EXPECT_EQ(d->currentAudioFormat(), nullptr);
    ASSERT_TRUE(loop_.runUntil([&] { return a->calls.back() == "stopped"; }));
    EXPECT_EQ(late->calls.back(), "stopped");
    EXPECT_FALSE(a->offMain);
    EXPECT_FALSE(late->offMain);
    d->removeAllAudioConsumers();
    EXPECT_EQ(d->numberOfAudioConsumers(), 0);
}

// ---- Stream delegate and the monitor --------------------------------------------------------

struct CountingDelegate : ZetDeviceVideoStreamDelegate {
    // Atomic because frames are counted on the network receive thread while the test's thread
    // polls the number.
    std::atomic<int> frames{0};
    void deviceVideoMode(ZetDevice*, ioctl_videomode) override {}
    bool deviceVideoFrame(ZetDevice*, ioctl_grabframe2*) override
    {
        ++frames;
        return false;
    }
};

TEST_F(NetDevice, DelegateSwapsWhileFramesArriveAndTheMonitorIsHeldDoNotDeadlock)
{
    QonSimConfig c;
    c.helloFlags = kNoPassword;
    c.patternFrames = true;
    // A frame about every millisecond makes it likely that frames arrive in the middle of the
    // swaps.
    c.streamIntervalMs = 1;
    ZetDevice* d = Open(c);
    ASSERT_TRUE(d);
    auto delegate = std::make_shared<CountingDelegate>();
    d->setStreamDelegate(delegate);
    ASSERT_TRUE(d->startStreamWithFormat(ZetFormat_RGB24));
    ASSERT_TRUE(Eventually([&] { return delegate->frames >= 3; }));
    // The network receive thread calls the stream procedures under the
    // grabber's header lock; this thread holds the monitor while it swaps
    // the delegate (which takes that lock) and reads the parameters.
    std::thread swapper([&] {
        for (int i = 0; i < 100; ++i) {
            // Taken anew in each round, so other threads get a chance at the monitor between
            // swaps. It is recursive, so device methods called here may lock it again on the same
            // thread.
            std::lock_guard<std::recursive_mutex> m(d->monitor());
            // Even rounds clear the delegate and odd rounds set it, so frames meet both states.
            d->setStreamDelegate(i % 2 ? delegate : nullptr);
            ioctl_setparams params{};
            d->getGrabParams(&params);
        }
    });
    // A deadlock would show up as a hang here, not as a failed expectation.
    swapper.join();
    d->setStreamDelegate(delegate);
    const int seen = delegate->frames;
    // Frames beyond `seen` prove that the receive thread survived the swaps and that the delegate
    // set last is in use.
    ASSERT_TRUE(Eventually([&] { return delegate->frames > seen; }));
    d->stopCapture();
    d->setStreamDelegate(nullptr);
}

} // namespace
