// Network transport tests against simulated network grabbers on loopback:
// opening by address, location, serial number and discovery, login with
// right and wrong credentials, mode lists, and reconnection after the peer
// restarts, with the threads stopped at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "grabber/imbrex_transport.h"
#include "grabber/imbrex_net.h"
#include "grabber/tests/qon_test_util.h"
#include "grabber/qon_client.h"
#include "grabber/qon_finder.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "tobra/tests/loopback_ports.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;
// Hello flag of a grabber that needs no login. Passing 0 in its place gives one that reports a
// password and starts out protected.
constexpr uint32_t kNoPassword = 0x01;

// One simulated grabber: the TCP side that serves connections and the UDP side that answers
// discovery. The fixture stops both in TearDown. A test that stops the sim itself must put null or
// a new sim here, or the old pointer would be stopped twice.
struct Grabber {
    QonSim* sim = nullptr;
    QonDiscoveryResponder* responder = nullptr;
};

class ImbrexNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ImbrexNet_Init());
        // A port picked for each test, shared by the finder and by every responder that Add
        // starts, so it must be set before the first Add.
        udpPort_ = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, udpPort_);
        QonFinder_SetRepeatPeriod(20);
        // A short period lets several reconnection rounds fit into the time a test polls for a
        // result.
        ImbrexNet_SetReconnectPeriod(20);
        ImbrexNet_SetSearchTime(2000);
    }
    void TearDown() override {
        // The handles are locals of the test bodies, so they are closed before this runs. The
        // simulated peers go next, and the library is shut down last.
        for (auto& g : grabbers_) {
            QonDiscoveryResponder_Stop(g.responder);
            QonSim_Stop(g.sim);
        }
        QonFinder_SetRepeatPeriod(0);
        ImbrexNet_SetReconnectPeriod(0);
        ImbrexNet_SetSearchTime(0);
        ImbrexNet_Deinit();
    }
    // Starts a simulated grabber along with its discovery responder. The returned reference points
    // into grabbers_, so another Add may move the element and leave it dangling; tests that keep
    // the reference call Add once.
    Grabber& Add(const std::string& serial, uint32_t type, uint32_t helloFlags = kNoPassword) {
        QonSimConfig config;
        config.serial = serial;
        config.deviceType = type;
        config.helloFlags = helloFlags;
        Grabber g;
        g.sim = QonSim_Start(config);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
        // reference. The code below therefore has to cope with a null sim.
        EXPECT_NE(g.sim, nullptr);
        QonDiscoveryResponderConfig rc;
        rc.port = udpPort_;
        rc.name = serial;
        rc.deviceType = type;
        // The answer to discovery carries the TCP port the sim got at run time, which is how a
        // search by serial ends up at the right sim.
        rc.tcpPort = g.sim ? QonSim_Port(g.sim) : 0;
        g.responder = QonDiscoveryResponder_Start(rc);
        EXPECT_NE(g.responder, nullptr);
        grabbers_.push_back(g);
        return grabbers_.back();
    }
    uint16_t udpPort_ = 0;
    std::vector<Grabber> grabbers_;
};

}  // namespace

TEST_F(ImbrexNetTest, OpenByAddressReadsIdentity) {
    Grabber& g = Add("QS-ADDR", 9);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(g.sim)));
    ASSERT_TRUE(h);
    EXPECT_STREQ(Imbrex_GetSN(h.get()), "QS-ADDR");
    EXPECT_STREQ(Imbrex_GetLocation(h.get()), "127.0.0.1");
    EXPECT_STREQ(Imbrex_GetProductName(h.get()), "QS-ADDR");
    // Only the low 16 bits are compared with the device type given to Add.
    EXPECT_EQ(Imbrex_GetProductId(h.get()) & 0xFFFF, 9u);
    EXPECT_EQ(h->kindFlags & ZET_KIND_MASK, ZET_KIND_NET);
    sockaddr_in remote{};
    ASSERT_EQ(ImbrexNet_GetRemoteAddr(h.get(), &remote), 1);
    EXPECT_EQ(ntohs(remote.sin_port), QonSim_Port(g.sim));
    EXPECT_EQ(ImbrexNet_IsAlive(h.get()), 1);
    EXPECT_EQ(ImbrexNet_HasPassword(h.get()), 0);
    EXPECT_EQ(ImbrexNet_IsProtected(h.get()), 0);
    char* description = ImbrexNet_GetDescription(h.get());
    ASSERT_NE(description, nullptr);
    EXPECT_STREQ(description, "Simulated network grabber");
    // The description belongs to the caller and is released with the library's own free function.
    Imbrex_Free(description);
    _ImbrexNetStat stat{};
    EXPECT_EQ(ImbrexNet_GetStat(h.get(), &stat), 1);
    // Nothing has been streamed yet: the opening exchange alone must have counted bytes in both
    // directions.
    EXPECT_GT(stat.bytesReceived, 0u);
    EXPECT_GT(stat.bytesSent, 0u);
    sockaddr_storage storage{};
    // Four bytes cannot hold a sockaddr_in, so the call reports length 0. With room for a whole
    // sockaddr_storage it reports the size of the IPv4 address.
    EXPECT_EQ(ImbrexNet_GetRemoteAddr2(h.get(), reinterpret_cast<sockaddr*>(&storage), 4), 0u);
    EXPECT_EQ(ImbrexNet_GetRemoteAddr2(h.get(), reinterpret_cast<sockaddr*>(&storage), sizeof storage),
              socklen_t(sizeof(sockaddr_in)));
    // Handles of another transport are refused.
    EXPECT_EQ(ImbrexNet_Auth(nullptr, nullptr, nullptr), IMBREX_AUTH_FAILED);
    EXPECT_EQ(ImbrexNet_SetAutoReconnect(nullptr, 1), 0);
}

// The grabber reports the mode of the picture it serves as its current one,
// supported for capture (a capture shows no picture without that bit).
TEST_F(ImbrexNetTest, CurrentModeIsTheServedPictureSupportedForCapture) {
    // Rates are in thousandths of a hertz: 60000 is 60 Hz and 30000 is 30 Hz.
    struct Row {
        uint32_t width, height, milliHz;
    } rows[] = {{1920, 1080, 60000}, {1024, 768, 30000}, {64, 48, 60000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.width);
        QonSimConfig config;
        config.helloFlags = kNoPassword;
        config.frameWidth = r.width;
        config.frameHeight = r.height;
        config.frameRateMilliHz = r.milliHz;
        QonSim* sim = QonSim_Start(config);
        ASSERT_NE(sim, nullptr);
        HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(sim)));
        ASSERT_TRUE(h);
        zet_ioctl_property p{};
        p.id = ZetKey_CurrentVGAMode;
        ASSERT_EQ(Imbrex_GetProperty(h.get(), &p), 1);
        vesa_videomode m{};
        // The property value is raw storage, so the mode is copied out instead of being read
        // through a cast pointer.
        std::memcpy(&m, p.value, sizeof m);
        EXPECT_EQ(m.HorAddrTime, r.width);
        EXPECT_EQ(m.VerAddrTime, r.height);
        EXPECT_EQ(m.VerFrequency, r.milliHz);
        // Masking before the comparison demands all three bits at once and ignores whatever other
        // bits are set.
        EXPECT_EQ(m.Type & (VESA_MODE_VALID | VESA_MODE_ENABLED | VESA_MODE_SUPPORTED),
                  VESA_MODE_VALID | VESA_MODE_ENABLED | VESA_MODE_SUPPORTED);
        // These sims are not in grabbers_, so the loop ends them itself, closing the handle while
        // its peer is still there.
        h.reset();
        QonSim_Stop(sim);
    }
}

TEST_F(ImbrexNetTest, OpenLocationParsesAddressAndPort) {
    Grabber& g = Add("QS-LOC", 3);
    std::string text = "127.0.0.1:" + std::to_string(QonSim_Port(g.sim));
    HandlePtr h(ImbrexNet_OpenLocation(text.c_str()));
    ASSERT_TRUE(h);
    EXPECT_STREQ(Imbrex_GetSN(h.get()), "QS-LOC");
    EXPECT_EQ(ImbrexNet_OpenLocation(""), nullptr);
    EXPECT_EQ(ImbrexNet_OpenLocation(nullptr), nullptr);
}

// The any-address asks discovery for the first grabber that answers, as the
// open by address does with address 0.
TEST_F(ImbrexNetTest, OpenLocationOfAddressZeroGoesOnToDiscovery) {
    // The only grabber in this test, so the first one to answer is known in advance.
    Add("QS-ANY", 3);
    HandlePtr h(ImbrexNet_OpenLocation("0.0.0.0"));
    ASSERT_TRUE(h);
    EXPECT_STREQ(Imbrex_GetSN(h.get()), "QS-ANY");
}

TEST_F(ImbrexNetTest, OpenBySerialPicksThatGrabber) {
    Add("QS-ONE", 3);
    Add("QS-TWO", 3);
    Add("QS-THREE", 3);
    for (const char* serial : {"QS-ONE", "QS-TWO", "QS-THREE"}) {
        HandlePtr h(ImbrexNet_OpenSN(serial));
        ASSERT_TRUE(h) << serial;
        EXPECT_STREQ(Imbrex_GetSN(h.get()), serial);
    }
    // No grabber has the next serial, so no match can end that search early; the shorter time
    // keeps the miss quick.
    ImbrexNet_SetSearchTime(100);
    EXPECT_EQ(ImbrexNet_OpenSN("QS-NONE"), nullptr);
    // Any of the three may answer first, so only the presence of a handle is checked.
    HandlePtr any(ImbrexNet_Open());
    EXPECT_TRUE(any);
}

namespace {
// Ends the search once three grabbers were handed out.
int CollectHandle(Imbrexor* g, void* context) {
    auto* serials = static_cast<std::set<std::string>*>(context);
    // The serial is copied into the set before the handle is closed, as the text comes from the
    // handle. The callback owns each handle it is given and must close it.
    serials->insert(Imbrex_GetSN(g));
    Imbrex_Close(g);
    // 1 asks for more and 0 ends the search. The set counts distinct serials: sizes 1 and 2 go on,
    // size 3 stops.
    return serials->size() < 3 ? 1 : 0;
}
}  // namespace

TEST_F(ImbrexNetTest, FindHandsOutOnlyAcceptedTypes) {
    Add("QS-T3", 3);
    Add("QS-T9", 9);
    Add("QS-T18", 18);
    Add("QS-T7", 7);
    std::set<std::string> serials;
    // Types 3, 9 and 18 are handed out and type 7 is passed over. The return value matches the
    // number of handles given to the callback.
    EXPECT_EQ(ImbrexNet_Find(CollectHandle, &serials, 10000), 3);
    EXPECT_EQ(serials, (std::set<std::string>{"QS-T3", "QS-T9", "QS-T18"}));
}

TEST_F(ImbrexNetTest, ProtectedGrabberOpensAndLogsIn) {
    Grabber& g = Add("QS-LOCK", 3, 0);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(g.sim)));
    ASSERT_TRUE(h);
    EXPECT_EQ(ImbrexNet_HasPassword(h.get()), 1);
    EXPECT_EQ(ImbrexNet_IsProtected(h.get()), 1);
    // A refusal leaves the handle usable and still protected, so the right password can follow on
    // the same handle.
    EXPECT_EQ(ImbrexNet_Auth2(h.get(), "admin", "wrong"), IMBREX_AUTH_REFUSED);
    EXPECT_EQ(ImbrexNet_IsProtected(h.get()), 1);
    // With no callback there is nobody to ask for credentials, which is reported as a failure and
    // not as a refusal by the grabber.
    EXPECT_EQ(ImbrexNet_Auth(h.get(), nullptr, nullptr), IMBREX_AUTH_FAILED);
    EXPECT_EQ(ImbrexNet_Auth2(h.get(), "admin", "secret"), IMBREX_AUTH_OK);
    EXPECT_EQ(ImbrexNet_IsProtected(h.get()), 0);
    // A second handle logs in with the kept digest.
    HandlePtr copy(Imbrex_Dup(h.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(ImbrexNet_IsProtected(copy.get()), 0);
    EXPECT_EQ(Imbrex_Equal(h.get(), copy.get()), 1);
}

namespace {
// Shared with the callback through its context pointer. The count carries on between logins, so
// each login under test gets a fresh one.
struct AskState {
    int asked = 0;
    int giveUpAfter = 3;
};
int AskWrong(char* user, char* password, void* context) {
    auto* s = static_cast<AskState*>(context);
    // Counts first, then compares: with a limit of 3, calls 1 to 3 supply a password and call 4
    // returns 0 to give up, leaving asked at 4.
    if (++s->asked > s->giveUpAfter) return 0;
    if (user) std::strcpy(user, "admin");
    std::strcpy(password, "nope");
    return 1;
}
}  // namespace

TEST_F(ImbrexNetTest, RefusedCallbackIsAskedAgainUntilItGivesUp) {
    Grabber& g = Add("QS-ASK", 3, 0);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(g.sim)));
    ASSERT_TRUE(h);
    AskState ask;
    EXPECT_EQ(ImbrexNet_Auth(h.get(), AskWrong, &ask), IMBREX_AUTH_GIVEN_UP);
    EXPECT_EQ(ask.asked, 4);
    // Starts at a value the test does not expect, so the check below shows that the call wrote the
    // outcome even though it returned no handle.
    int result = -1;
    AskState again;
    EXPECT_EQ(ImbrexNet_OpenAddress2(kLoopback, QonSim_Port(g.sim), AskWrong, &again, &result), nullptr);
    EXPECT_EQ(result, IMBREX_AUTH_GIVEN_UP);
}

TEST_F(ImbrexNetTest, AuthWithoutPasswordSendsNothing) {
    Grabber& g = Add("QS-OPEN", 3);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(g.sim)));
    ASSERT_TRUE(h);
    // The sim's request count is taken before the login; finding it unchanged afterwards shows the
    // answer was given without asking the grabber.
    uint32_t before = QonSim_Stats(g.sim).requests;
    EXPECT_EQ(ImbrexNet_Auth2(h.get(), "admin", "secret"), IMBREX_AUTH_NOT_NEEDED);
    EXPECT_EQ(QonSim_Stats(g.sim).requests, before);
}

TEST_F(ImbrexNetTest, ShortModeListHasNoStandardModes) {
    Grabber& g = Add("QS-MODES", 3);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(g.sim)));
    ASSERT_TRUE(h);
    ImbrexVgaModes* modes = Imbrex_GetVGAModes(h.get());
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes->numStdModes, 0);
    EXPECT_EQ(modes->numCustomModes, 0);
    // Each query returns a list the caller must free, and the pointer is reused for the second
    // query below.
    Imbrex_Free(modes);

    vesa_videomode custom[2] = {};
    custom[0].HorAddrTime = 800;
    custom[0].Type = 0x03;
    custom[1].HorAddrTime = 1024;
    custom[1].Type = 0x03;
    vesa_videomode standard[1] = {};
    standard[0].HorAddrTime = 640;
    // The order matters: custom list, standard list, then their counts in the same order, here 2
    // and 1. The different counts would expose a swap of the two lists.
    ImbrexVgaModes set{custom, standard, 2, 1};
    ASSERT_EQ(Imbrex_SetVGAModes(h.get(), &set), 1);
    modes = Imbrex_GetVGAModes(h.get());
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes->numCustomModes, 2);
    EXPECT_EQ(modes->numStdModes, 1);
    EXPECT_EQ(modes->customModes[1].HorAddrTime, 1024);
    EXPECT_EQ(modes->stdModes[0].HorAddrTime, 640);
    Imbrex_Free(modes);
}

namespace {
// Atomic because the test polls these while the callbacks may run on another thread. The -1 means
// that no loss has been reported yet.
struct NetEvents {
    std::atomic<int> reconnected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> lastReconnecting{-1};
};
void OnReconnected(void* context) { static_cast<NetEvents*>(context)->reconnected++; }
void OnDisconnected(void* context, int reconnecting) {
    auto* e = static_cast<NetEvents*>(context);
    // Stored before the count goes up, so a test that has seen the new count also reads the flag
    // that came with it.
    e->lastReconnecting = reconnecting;
    e->disconnected++;
}
const ImbrexNetCB kNetCB = {OnReconnected, OnDisconnected};

// Fetches the statistics anew on each call, so it can be polled until the code turns up.
bool SawCode(QonSim* sim, uint32_t code) {
    for (uint32_t c : QonSim_Stats(sim).codes)
        if (c == code) return true;
    return false;
}
}  // namespace

TEST_F(ImbrexNetTest, RestartedPeerIsReconnectedAndStreamResumes) {
    Grabber& g = Add("QS-RECON", 3, 0);
    // Kept because the restarted sim must listen on the same port for the handle to find it again.
    uint16_t port = QonSim_Port(g.sim);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, port));
    ASSERT_TRUE(h);
    ASSERT_EQ(ImbrexNet_Auth2(h.get(), "admin", "secret"), IMBREX_AUTH_OK);
    NetEvents events;
    ImbrexNet_RegisterNetCB(h.get(), &kNetCB, &events);
    ASSERT_EQ(ImbrexNet_SetAutoReconnect(h.get(), 1), 1);
    ASSERT_EQ(Imbrex_StartStream(h.get(), 0x20, nullptr), 1);

    QonSim_Stop(g.sim);
    // Cleared so that TearDown does not stop the same sim again if an assertion ends the test
    // before the restart.
    g.sim = nullptr;
    ASSERT_TRUE(Eventually([&] { return events.disconnected.load() >= 1; }));
    EXPECT_EQ(events.lastReconnecting.load(), 1);
    // While reconnection is on, a handle without a connection still counts as alive.
    EXPECT_EQ(ImbrexNet_IsAlive(h.get()), 1);
    // Nonzero on purpose: the width of 0 checked below must have been written by the call, which
    // succeeds without a connection and reports no picture.
    ioctl_videomode mode{1, 1, 1};
    EXPECT_EQ(Imbrex_DetectVideoMode(h.get(), &mode), 1);
    EXPECT_EQ(mode.width, 0);

    QonSimConfig config;
    config.serial = "QS-RECON";
    config.deviceType = 3;
    // The restarted grabber demands a login again, so the stream can only come back if the handle
    // logs in by itself.
    config.helloFlags = 0;
    config.port = port;
    g.sim = QonSim_Start(config);
    ASSERT_NE(g.sim, nullptr);
    ASSERT_TRUE(Eventually([&] { return events.reconnected.load() >= 1; }));
    // The new connection logged in with the kept digest and asked for the stream (15) again.
    ASSERT_TRUE(Eventually([&] { return SawCode(g.sim, 15); }));
    // The counters belong to the new sim, so the login made before the restart is not among them.
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(g.sim).loginsAccepted == 1; }));
    EXPECT_EQ(ImbrexNet_IsProtected(h.get()), 0);
    EXPECT_EQ(Imbrex_DetectVideoMode(h.get(), &mode), 1);
    EXPECT_GT(mode.width, 0);
    EXPECT_EQ(events.disconnected.load(), 1);
}

TEST_F(ImbrexNetTest, ReconnectRefusesAnotherGrabberAtTheSameAddress) {
    Grabber& g = Add("QS-ORIG", 3);
    uint16_t port = QonSim_Port(g.sim);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, port));
    ASSERT_TRUE(h);
    NetEvents events;
    ImbrexNet_RegisterNetCB(h.get(), &kNetCB, &events);
    ImbrexNet_SetAutoReconnect(h.get(), 1);
    QonSim_Stop(g.sim);
    QonSimConfig other;
    other.serial = "QS-OTHER";
    other.helloFlags = kNoPassword;
    other.port = port;
    // Takes over the same port under another serial, so address and port match and only the
    // identity differs.
    g.sim = QonSim_Start(other);
    ASSERT_NE(g.sim, nullptr);
    // Several rounds find the other grabber and leave it.
    ASSERT_TRUE(Eventually([&] { return QonSim_Stats(g.sim).connections >= 3; }));
    EXPECT_EQ(events.reconnected.load(), 0);
    // The owner heard of the loss once, that it is reconnecting; the rounds'
    // own connections that are left are no news (each told "not reconnecting").
    EXPECT_EQ(events.disconnected.load(), 1);
    EXPECT_EQ(events.lastReconnecting.load(), 1);
    QonSim_Stop(g.sim);
    // Copies the port and flags, so the serial is the only thing that changes between the refused
    // grabber and the accepted one.
    QonSimConfig same = other;
    same.serial = "QS-ORIG";
    g.sim = QonSim_Start(same);
    ASSERT_NE(g.sim, nullptr);
    ASSERT_TRUE(Eventually([&] { return events.reconnected.load() >= 1; }));
}

TEST_F(ImbrexNetTest, RefusedLoginAfterRestartLeavesGrabberDisconnected) {
    Grabber& g = Add("QS-PW", 3, 0);
    uint16_t port = QonSim_Port(g.sim);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, port));
    ASSERT_TRUE(h);
    ASSERT_EQ(ImbrexNet_Auth2(h.get(), "admin", "secret"), IMBREX_AUTH_OK);
    NetEvents events;
    ImbrexNet_RegisterNetCB(h.get(), &kNetCB, &events);
    ImbrexNet_SetAutoReconnect(h.get(), 1);
    QonSim_Stop(g.sim);
    QonSimConfig changed;
    changed.serial = "QS-PW";
    changed.helloFlags = 0;
    // The digest kept from the first login no longer fits, so the automatic login of the new
    // connection is refused.
    changed.password = "changed";
    changed.port = port;
    g.sim = QonSim_Start(changed);
    ASSERT_NE(g.sim, nullptr);
    // First the loss (reconnecting), then the refusal (given up).
    ASSERT_TRUE(Eventually([&] { return events.disconnected.load() >= 2; }));
    // The second report carries 0: a refused login ends the reconnecting, where a plain loss
    // carries 1.
    EXPECT_EQ(events.lastReconnecting.load(), 0);
    EXPECT_EQ(events.reconnected.load(), 0);
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(g.sim).loginsRejected >= 1; }));
    EXPECT_EQ(ImbrexNet_IsProtected(h.get()), 0);  // no connection: nothing answers
    // With reconnection off and no connection left, nothing keeps the handle alive.
    ImbrexNet_SetAutoReconnect(h.get(), 0);
    EXPECT_EQ(ImbrexNet_IsAlive(h.get()), 0);
}

TEST_F(ImbrexNetTest, ClosingDuringReconnectRoundsStopsTheThread) {
    Grabber& g = Add("QS-GONE", 3);
    HandlePtr h(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(g.sim)));
    ASSERT_TRUE(h);
    NetEvents events;
    ImbrexNet_RegisterNetCB(h.get(), &kNetCB, &events);
    ImbrexNet_SetAutoReconnect(h.get(), 1);
    QonSim_Stop(g.sim);
    g.sim = nullptr;
    // Waiting for the loss makes sure the handle is closed in the middle of reconnecting and not
    // on a live connection.
    ASSERT_TRUE(Eventually([&] { return events.disconnected.load() >= 1; }));
    // Rounds go on against the closed port until the handle goes.
    h.reset();
}
