// Tests of the assistant's server in this process, where network discovery
// can be pointed at loopback: the network grabbers a client's QuickTime
// preferences remember, the life of a network grabber in the daemon's list
// (kept while any client holds a port of it), reuse of a listed grabber by
// serial number and by socket address, and authentication.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/poll.h"
#include "grabber/imbrex_net.h"
#include "grabber/qon_finder.h"
#include "mac/assistant/IxServer.h"
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"
#include "mac/common/AssistantProtocol/tests/ix_test_client.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "tobra/tests/loopback_ports.h"

using testsupport::Eventually;

namespace {

using namespace ixtest;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;

// One simulated grabber: the simulator that takes the TCP connections and the responder that
// announces its port. The pointers are plain, so copies share them; TearDown stops both through
// the entry in grabbers_.
struct NetGrabber {
    QonSim* sim = nullptr;
    QonDiscoveryResponder* responder = nullptr;
};

class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X characters.
        char tmpl[] = "/tmp/ix-server-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/services").c_str(), 0700), 0);
        setenv("HALCYX_SERVICE_DIR", (root_ + "/services").c_str(), 1);
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_ + "/system").c_str(), 1);
        ASSERT_TRUE(ImbrexNet_Init());
        // The finder sends its searches to this port and Add gives the same one to each responder,
        // which is how the two meet.
        udp_ = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, udp_);
        QonFinder_SetRepeatPeriod(20);
        ImbrexNet_SetSearchTime(400);
        server_ = IxServer_Create("/bin/false");
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override {
        // Goes from users to used: the ports left over, then the server, then the simulators it
        // may still be connected to, and the network library last.
        for (MachPortName p : ports_) MachPort_Destroy(p);
        IxServer_Delete(server_);
        for (NetGrabber& g : grabbers_) {
            QonDiscoveryResponder_Stop(g.responder);
            QonSim_Stop(g.sim);
        }
        // These settings belong to the process and not to server_, so they would otherwise carry
        // over into the next test.
        QonFinder_SetRepeatPeriod(0);
        ImbrexNet_SetSearchTime(0);
        ImbrexNet_Deinit();
        for (const char* name : {"HALCYX_SERVICE_DIR", "HALCYX_DEV_DIR", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            unsetenv(name);
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    // Starts a simulator and a responder that answers for it under its serial number. It returns a
    // value, so it can't use ASSERT; a failed start is recorded and the function goes on, with TCP
    // port 0 if there is no simulator.
    NetGrabber& Add(const std::string& serial, bool password = false) {
        QonSimConfig config;
        config.serial = serial;
        // The flag works the other way round from the parameter: 0x01 when no password is wanted,
        // 0 when one is.
        config.helloFlags = password ? 0 : 0x01;
        NetGrabber g;
        g.sim = QonSim_Start(config);
        EXPECT_NE(g.sim, nullptr);
        QonDiscoveryResponderConfig rc;
        rc.port = udp_;
        rc.name = serial;
        rc.matchName = true;
        rc.tcpPort = g.sim ? QonSim_Port(g.sim) : 0;
        g.responder = QonDiscoveryResponder_Start(rc);
        EXPECT_NE(g.responder, nullptr);
        grabbers_.push_back(g);
        return grabbers_.back();
    }
    // A client: its service right and its connection port.
    struct Client {
        MachPortName service = 0, conn = 0;
    };
    Client Connect() {
        Client c;
        EXPECT_EQ(Bootstrap_LookUp(IX_SERVICE_NAME, &c.service), MACH_OK);
        // Needs the qualified name, since a plain Connect would find this member function.
        c.conn = ixtest::Connect(c.service);
        EXPECT_NE(c.conn, 0u);
        return c;
    }
    // Clears both names afterwards, so a closed client holds zeros rather than names of rights
    // that are gone. Ports opened through the connection are not touched.
    void Close(Client& c) {
        MachPort_Destroy(c.conn);
        MachPort_Destroy(c.service);
        c = {};
    }
    // Hands the port over to the fixture, which destroys it in TearDown, and returns it so the
    // call can sit inside a check. A test must not also destroy a port it has kept.
    MachPortName Keep(MachPortName p) {
        ports_.push_back(p);
        return p;
    }
    static std::string Location(const NetGrabber& g) { return "127.0.0.1:" + std::to_string(QonSim_Port(g.sim)); }

    std::string root_;
    uint16_t udp_ = 0;
    IxServer* server_ = nullptr;
    std::deque<NetGrabber> grabbers_;  // references stay valid as it grows
    std::vector<MachPortName> ports_;
};

TEST_F(ServerTest, RememberedNetworkGrabbersOpenOnePortEach) {
    NetGrabber& a = Add("QS-AAA");
    NetGrabber& c = Add("QS-CCC");
    Client client = Connect();
    ZetPrefsQT* qt = ZetPrefsQT_Create();
    // QS-BBB has no simulator, so the middle one of the three remembered names can't be found.
    for (const char* name : {"QS-AAA", "QS-BBB", "QS-CCC"}) ASSERT_NE(ZetPrefsQT_NetGrabAdd(qt, name), nullptr);
    size_t length = 0;
    uint8_t* blob = ZetPrefsQT_Encode(qt, &length);
    int32_t saved = 0;
    ASSERT_EQ(WriteBlob(client.conn, IX_WriteQTPrefs, std::vector<uint8_t>(blob, blob + length), &saved), 0);
    EXPECT_EQ(saved, 1);
    ZetPrefsQT_FreeEncoded(blob);
    ZetPrefsQT_Delete(qt);

    OpenedAll all;
    ASSERT_EQ(OpenAll(client.conn, IX_NetOpenQT, &all), 0);
    ASSERT_EQ(all.ports.size(), 3u);
    ASSERT_EQ(all.infos.size(), 3u);
    EXPECT_EQ(all.infoRegion, 252u);
    EXPECT_NE(Keep(all.ports[0]), 0u);
    // A grabber that isn't found keeps its place with port 0 and an empty info, so index 2 still
    // stands for QS-CCC, the third name.
    EXPECT_EQ(all.ports[1], 0u);
    EXPECT_NE(Keep(all.ports[2]), 0u);
    EXPECT_EQ(uint32_t(all.infos[0].hash), Imbrex_StringHash("QS-AAA"));
    EXPECT_EQ(all.infos[1].hash, 0);
    // The OR is zero only if both fields are zero.
    EXPECT_EQ(all.infos[1].caps | all.infos[1].productId, 0u);
    EXPECT_EQ(all.infos[2].productId & ZET_KIND_MASK, ZET_KIND_NET);
    std::string sn;
    ASSERT_EQ(String(all.ports[2], IX_GetSN, &sn), 0);
    EXPECT_EQ(sn, "QS-CCC");
    // Asked again, the listed grabbers are reused: no second connection.
    OpenedAll again;
    ASSERT_EQ(OpenAll(client.conn, IX_NetOpenQT, &again), 0);
    for (MachPortName p : again.ports) Keep(p);
    EXPECT_EQ(QonSim_OpenConnections(a.sim), 1);
    EXPECT_EQ(QonSim_OpenConnections(c.sim), 1);
    Close(client);
}

TEST_F(ServerTest, NetworkGrabberStaysListedWhileAnyClientHoldsAPort) {
    NetGrabber& g = Add("QS-LIFE");
    // Two clients reach the same grabber by three routes: a by location, b by serial number and
    // then by socket address.
    Client a = Connect(), b = Connect();
    Opened pa, pb, pc;
    ASSERT_EQ(OpenText(a.conn, IX_NetOpenLocation, Location(g), &pa), 0);
    ASSERT_NE(pa.port, 0u);
    ASSERT_EQ(OpenText(b.conn, IX_NetOpenSN, "QS-LIFE", &pb), 0);  // the listed one, no search
    ASSERT_NE(pb.port, 0u);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The request carries the raw bytes of this structure, so port and address must already be in
    // network byte order.
    address.sin_port = htons(QonSim_Port(g.sim));
    address.sin_addr.s_addr = htonl(kLoopback);
    Reply r;
    ASSERT_EQ(FromOpen(Bytes(b.conn, IX_NetOpenAddress, &address, sizeof address, &r), r, &pc), 0);
    ASSERT_NE(pc.port, 0u);
    // Three ports have been opened by now, yet the simulator sees one connection: the later two
    // opens reused the listed grabber.
    EXPECT_EQ(QonSim_OpenConnections(g.sim), 1);
    int32_t equal = 0;
    // Asked on b's connection about a port that a opened: the two ports are separate rights but
    // lead to one grabber.
    ASSERT_EQ(Equal(b.conn, pa.port, pc.port, &equal), 0);
    EXPECT_EQ(equal, 1);

    // a goes: b still holds ports, the grabber stays.
    MachPort_Destroy(pa.port);
    Close(a);
    std::string sn;
    ASSERT_EQ(String(pb.port, IX_GetSN, &sn), 0);
    EXPECT_EQ(sn, "QS-LIFE");
    EXPECT_EQ(QonSim_OpenConnections(g.sim), 1);
    // b lets its ports go; a connection that closes after the daemon has seen
    // them go drops the grabber. The ports' ends are separate sockets, so the
    // daemon may see them after another client's request: clients come and
    // go until the grabber's connection is closed.
    MachPort_Destroy(pb.port);
    MachPort_Destroy(pc.port);
    EXPECT_TRUE(Eventually([&] {
        Client c = Connect();
        int32_t count = -1;
        // The count itself isn't checked. The call makes a full exchange with the daemon before
        // this client closes.
        EXPECT_EQ(LocalCount(c.conn, &count), 0);
        Close(c);
        return QonSim_OpenConnections(g.sim) == 0;
    }));
    // b's connection stayed open through the whole wait, so what kept the grabber listed was its
    // ports and not the connection.
    Close(b);
}

TEST_F(ServerTest, ProtectedNetworkGrabberAuthenticates) {
    NetGrabber& g = Add("QS-LOCK", true);
    Client c = Connect();
    Opened p;
    ASSERT_EQ(OpenText(c.conn, IX_NetOpenLocation, Location(g), &p), 0);
    ASSERT_NE(Keep(p.port), 0u);
    Reply r;
    ASSERT_EQ(Empty(p.port, IX_IsProtected, &r), 0);
    EXPECT_EQ(IntOf(r), 1);
    // Sends user and password as two out-of-line regions and returns the daemon's verdict, 1 or 0.
    // The regions point into the caller's strings, which must live until Call returns.
    auto authenticate = [&](const std::string& user, const std::string& password) {
        IxRequestTwoBytes rq{};
        rq.head = Head(p.port, IX_Authenticate, sizeof rq, true);
        rq.body.count = 2;
        rq.first = Ool(user.data(), uint32_t(user.size()));
        rq.second = Ool(password.data(), uint32_t(password.size()));
        rq.ndr = IX_NDR_RECORD;
        // Each length is given twice, in the descriptor and here, and the two must agree.
        rq.firstCnt = uint32_t(user.size());
        rq.secondCnt = uint32_t(password.size());
        Reply out;
        // A refused password is still a successful call: the code is 0 either way and the verdict
        // is in the reply's integer.
        EXPECT_EQ(Call(&rq, &out), 0);
        return IntOf(out);
    };
    // The wrong password goes first, which also shows that a refusal leaves the port usable for
    // another try.
    EXPECT_EQ(authenticate("admin", "wrong"), 0);
    EXPECT_EQ(authenticate("admin", "secret"), 1);
    // The same question gave 1 before authentication; the answer follows the state of the grabber,
    // not its fixed configuration.
    ASSERT_EQ(Empty(p.port, IX_IsProtected, &r), 0);
    EXPECT_EQ(IntOf(r), 0);
    // Its remote address comes back as the socket address it was opened by.
    ASSERT_EQ(Empty(p.port, IX_GetRemoteAddress, &r), 0);
    auto* bytes = r.as<IxReplyBytes>();
    // Must hold before the memcpy below, which reads a whole sockaddr_in from the region.
    ASSERT_EQ(bytes->dataCnt, sizeof(sockaddr_in));
    sockaddr_in remote;
    std::memcpy(&remote, Address(bytes->data), sizeof remote);
    EXPECT_EQ(ntohs(remote.sin_port), QonSim_Port(g.sim));
    // The reply's out-of-line memory belongs to the receiver, so it is released here once the
    // address has been copied out.
    MachVm_Deallocate(Address(bytes->data), bytes->dataCnt);
    Close(c);
}

}  // namespace
