// Shared set-up of the connect tests: the client library started with
// private Preferences folders, a manual-clock main run loop that the test's
// thread pumps (so the 10-second periods pass at once), discovery pointed at
// 127.255.255.255 and a port of the test's own, and simulated network
// grabbers, each with its discovery responder, on loopback.
#pragma once

#include "grabber/qon_finder.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/common/ConnectUI/QonDeviceFinder.h"
#include "platform/folders/folders.h"
#include "platform/ui/ui_core.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "testsupport/poll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <deque>
#include <vector>
#include "tobra/tests/loopback_ports.h"

inline constexpr uint32_t kLoopback = 0x7F000001u;
inline constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
inline constexpr uint32_t kHelloNoPassword = 0x01;
inline constexpr uint32_t kHelloNoUser = 0x02;

// One simulated grabber and the responder that names it.
struct SimGrabber {
    QonSim* sim = nullptr;
    QonDiscoveryResponder* responder = nullptr;
    std::string serial;
    uint16_t port() const { return QonSim_Port(sim); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    uint32_t requests() const { return responder ? QonDiscoveryResponder_Requests(responder) : 0; }
    void Stop()
    {
        if (responder) QonDiscoveryResponder_Stop(responder);
        if (sim) QonSim_Stop(sim);
        responder = nullptr;
        sim = nullptr;
    }
};

class ConnectTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/connectui_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        FOLDERS_SetPreferences((root_ + "/local").c_str(), (root_ + "/user").c_str());
        ASSERT_TRUE(ZetStartLibraries(ZetLibraries::Network));
        discoveryPort_ = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, discoveryPort_);
        QonFinder_SetRepeatPeriod(20);
        previousLoop_ = UI_SetMainRunLoop(&loop_);
    }
    void TearDown() override
    {
        for (SimGrabber& g : grabbers_) g.Stop();
        loop_.runPending();
        UI_SetMainRunLoop(previousLoop_);
        QonFinder_SetRepeatPeriod(0);
        QonFinder_SetBroadcast(QON_DISCOVERY_BROADCAST, QON_DISCOVERY_PORT);
        QonDeviceFinder_SetSearchTime(-1);
        ZetStopLibraries(ZetLibraries::Network);
        FOLDERS_SetPreferences(nullptr, nullptr);
        unsetenv("HALCYX_DEV_DIR");
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }

    // A simulated grabber; with `discoverable` its responder answers the
    // test's discovery, naming `tcpPort` (the grabber's own port when 0).
    SimGrabber& StartGrabber(const std::string& serial, QonSimConfig config = {}, bool discoverable = true,
                             int32_t tcpPort = -1)
    {
        config.serial = serial;
        SimGrabber g;
        g.serial = serial;
        g.sim = QonSim_Start(config);
        EXPECT_NE(g.sim, nullptr);
        if (g.sim && discoverable) {
            QonDiscoveryResponderConfig rc;
            rc.port = discoveryPort_;
            rc.name = serial;
            rc.deviceType = 3;
            rc.tcpPort = tcpPort < 0 ? QonSim_Port(g.sim) : uint16_t(tcpPort);
            g.responder = QonDiscoveryResponder_Start(rc);
            EXPECT_NE(g.responder, nullptr);
        }
        grabbers_.push_back(g);
        return grabbers_.back();
    }
    static QonSimConfig Unprotected()
    {
        QonSimConfig c;
        c.helloFlags = kHelloNoPassword;
        return c;
    }
    static QonSimConfig Protected(uint32_t helloFlags = 0)
    {
        QonSimConfig c;
        c.helloFlags = helloFlags;
        c.user = "admin";
        c.password = "secret";
        return c;
    }

    // Turns the main run loop (and whatever else `also` does per turn) until
    // the condition holds.
    bool Pump(const std::function<bool()>& done, const std::function<void()>& also = nullptr)
    {
        return testsupport::Eventually([&] {
            if (also) also();
            loop_.runPending();
            if (also) also();
            if (done()) return true;
            loop_.waitAndRun(std::chrono::milliseconds(2));
            return false;
        }, testsupport::kPollLimitMs, 0);
    }

    std::string root_;
    uint16_t discoveryPort_ = 0;
    UiRunLoop loop_{UiRunLoop::Clock::Manual, std::this_thread::get_id()};
    UiRunLoop* previousLoop_ = nullptr;
    std::deque<SimGrabber> grabbers_;  // references stay valid as it grows
};
