// The client framework against the assistant's server in this process,
// where network discovery can be pointed at loopback: a network grabber of
// the video-source list comes back, after its removal, when the assistant
// is started anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/poll.h"
#include "grabber/imbrex_net.h"
#include "grabber/qon_finder.h"
#include "mac/assistant/IxServer.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"
#include "mac/ioplugin/tests/loop_thread.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "tobra/tests/loopback_ports.h"

using testsupport::Eventually;

namespace {

constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;

struct Log {
    std::mutex mu;
    std::vector<std::string> events;
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(e);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return events;
    }
};

void OnAdded(IxGrabberRef g, void* log)
{
    const char* sn = IxGrabberGetSN(g);
    static_cast<Log*>(log)->Add(std::string("+") + (sn ? sn : "?"));
}

void OnRemoved(IxGrabberRef g, void* log)
{
    const char* sn = IxGrabberGetSN(g);
    static_cast<Log*>(log)->Add(std::string("-") + (sn ? sn : "?"));
}

class FrameworkNet : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ix-framework-net-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/services").c_str(), 0700), 0);
        setenv("HALCYX_SERVICE_DIR", (root_ + "/services").c_str(), 1);
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_ + "/system").c_str(), 1);
        ASSERT_TRUE(ImbrexNet_Init());
        const uint16_t udp = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, udp);
        QonFinder_SetRepeatPeriod(20);
        ImbrexNet_SetSearchTime(400);
        QonSimConfig config;
        config.serial = "QS-SOURCE";
        config.helloFlags = 0x01;  // no password
        sim_ = QonSim_Start(config);
        ASSERT_NE(sim_, nullptr);
        QonDiscoveryResponderConfig rc;
        rc.port = udp;
        rc.name = config.serial;
        rc.matchName = true;
        rc.tcpPort = QonSim_Port(sim_);
        responder_ = QonDiscoveryResponder_Start(rc);
        ASSERT_NE(responder_, nullptr);
        // The video-source list remembers the grabber.
        ZetPrefsQT* qt = ZetPrefsQT_Create();
        ASSERT_NE(qt, nullptr);
        ASSERT_NE(ZetPrefsQT_NetGrabAdd(qt, "QS-SOURCE"), nullptr);
        ASSERT_TRUE(ZetPrefsQT_Save(qt));
        ZetPrefsQT_Delete(qt);
        server_ = IxServer_Create("/bin/false");
        ASSERT_NE(server_, nullptr);
        IxFramework_SetReconnectDelay(20);
        ASSERT_TRUE(IxFramework_Start());
    }
    void TearDown() override
    {
        IxFramework_Stop();
        IxFramework_SetReconnectDelay(0);
        IxServer_Delete(server_);
        QonDiscoveryResponder_Stop(responder_);
        QonSim_Stop(sim_);
        QonFinder_SetRepeatPeriod(0);
        ImbrexNet_SetSearchTime(0);
        ImbrexNet_Deinit();
        for (const char* name : {"HALCYX_SERVICE_DIR", "HALCYX_DEV_DIR", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            unsetenv(name);
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    // The assistant ends and a new one starts in its place. Its registration
    // goes first: a client that looks for it meanwhile finds nothing to
    // start on demand (and tries again) instead of starting a program that
    // would hold the service's socket while the new server checks in.
    void RestartServer()
    {
        unlink((root_ + "/services/" + IX_SERVICE_NAME + ".launch").c_str());
        IxServer_Delete(server_);
        server_ = nullptr;
        // A client reconnecting at that moment may briefly hold the service's
        // place (its check for a registration, its lock): the new server
        // tries again, as a restarted daemon would.
        for (int i = 0; i < 500 && !server_; i++) {
            server_ = IxServer_Create("/bin/false");
            if (!server_) usleep(10000);
        }
        ASSERT_NE(server_, nullptr);
    }

    std::string root_;
    IxServer* server_ = nullptr;
    QonSim* sim_ = nullptr;
    QonDiscoveryResponder* responder_ = nullptr;
};

TEST_F(FrameworkNet, NetworkSourcesComeBackWhenTheAssistantStartsAnew)
{
    LoopThread loop;
    Log log;
    IxWatchRef add = nullptr;
    loop.Run([&] { add = IxGrabberRegisterAddCallBack(nullptr, OnAdded, &log); });
    ASSERT_NE(add, nullptr);
    IxGrabberList* net = IxGrabberCreateAllNetworkForQuickTime(nullptr);
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->count, 1u);
    ASSERT_STREQ(IxGrabberGetSN(net->grabbers[0]), "QS-SOURCE");
    IxWatchRef remove = IxGrabberRegisterRemoveCallBackWithRunLoop(net->grabbers[0], loop.loop(), OnRemoved, &log);
    ASSERT_NE(remove, nullptr);
    IxGrabberListRelease(net);

    RestartServer();
    ASSERT_TRUE(Eventually([&] { return log.Get().size() >= 2; })) << log.Get().size() << " events";
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"-QS-SOURCE", "+QS-SOURCE"}));
    IxWatchRemoveRelease(remove);
    IxWatchAddRelease(add);
}

}  // namespace
