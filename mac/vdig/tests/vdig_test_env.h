// Test surroundings of the QuickTime digitizer: a private node directory
// with the USB grabber stand-in or the scripted fake driver, private
// Preferences folders, the in-memory keychain, discovery on a loopback port
// of its own, simulated network grabbers, and the component registered in
// this process and opened through the QuickTime layer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/poll.h"
#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "mac/vdig/QuickHalcyx.h"
#include "mac/vdig/QuickHalcyxInternal.h"
#include "platform/keychain/keychain.h"
#include "platform/quicktime/quicktime.h"
#include "platform/quicktime/vdig.h"
#include "sim/fake_driver.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "sim/usb_standin.h"
#include "grabber/qon_finder.h"
#include "tobra/tests/loopback_ports.h"

namespace vdig_test {

// Each test gets its own world: SetUp makes a private directory, points the environment at it,
// swaps in the in-memory keychain and starts the digitizer library on a discovery port of its own.
// The helpers then add grabbers and preferences on demand, and Open registers the component on
// first use. Everything created along the way is recorded in the fixture's fields, and TearDown
// releases it from there: instances first, then the component, the simulators and the library. The
// one port in udpPort_ ties the finder to the simulated responders, so both must take it from
// there.
inline constexpr uint32_t kLoopback = 0x7F000001u;

using testsupport::Eventually;

// A simulator and the responder that announces it, kept together because TearDown stops them as a
// pair, the responder first.
struct NetGrabber {
    QonSim* sim = nullptr;
    QonDiscoveryResponder* responder = nullptr;
};

class VdigEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/quickhalcyx_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Only these two folders are made here; the path under /nodes is merely named in the
        // environment below.
        for (const char* d : {"/cfg", "/sys"}) ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0);
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_ + "/sys").c_str(), 1);
        KEYCHAIN_SetOps(&keychainMemoryOps);
        KEYCHAIN_MemoryClear();
        // Init comes after the environment and the keychain are switched, so nothing it reads can
        // come from the real user's settings.
        ASSERT_EQ(QuickHalcyxInit(), 0);
        QuickHalcyx_SetIdleWait(5);
        udpPort_ = FreeUdpPort();
        QonFinder_SetBroadcast(0x7FFFFFFFu, udpPort_);
        QonFinder_SetRepeatPeriod(20);
    }
    void TearDown() override
    {
        // Instances go before the component they were opened from, and both go before the
        // simulators they may still be using.
        for (ComponentInstance ci : instances_) CloseComponent(ci);
        if (component_) UnregisterComponent(component_);
        for (NetGrabber& n : net_) {
            QonDiscoveryResponder_Stop(n.responder);
            QonSim_Stop(n.sim);
        }
        UsbStandin_Delete(standin_);
        FakeDriver_Delete(fake_);
        QuickHalcyxDeinit();
        // The finder, the idle wait, the VGA setting, the keychain and the environment are global
        // to the process, so they are put back here or the next test would inherit them.
        QonFinder_SetRepeatPeriod(0);
        QuickHalcyx_SetIdleWait(0);
        QuickHalcyx_SetFixedVGAHost(false);
        QTClock_Release();
        KEYCHAIN_MemoryClear();
        KEYCHAIN_SetOps(nullptr);
        for (const char* v : {"HALCYX_DEV_DIR", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) unsetenv(v);
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }

    UsbStandin* Standin()
    {
        if (!standin_) standin_ = UsbStandin_Create(nullptr);
        return standin_;
    }
    // A stand-in grabber in width x height at 60 Hz (0 x 0: no signal).
    UsbStandinGrabber* AddUsb(int index, const char* serial, int32_t width = 320, int32_t height = 240,
                              uint32_t type = USBSTANDIN_TYPE_DVI)
    {
        UsbStandinGrabber* g = UsbStandin_AddGrabber(Standin(), index, serial, type);
        // The rate is in thousandths of a hertz: 320 x 240 gets 60000, while a zero in either
        // dimension gives rate 0.
        if (g) UsbStandin_SetMode(g, width, height, width && height ? 60000 : 0);
        return g;
    }
    FakeDriver* Fake()
    {
        if (!fake_) fake_ = FakeDriver_Create(nullptr);
        return fake_;
    }
    // A simulated network grabber with its discovery responder.
    NetGrabber& AddNet(const std::string& serial, uint32_t helloFlags = 0x01)
    {
        QonSimConfig config;
        config.serial = serial;
        config.deviceType = 3;
        config.helloFlags = helloFlags;
        NetGrabber n;
        n.sim = QonSim_Start(config);
        // The fatal ASSERT macros need a function returning void, so a failed start is only
        // recorded here and the test goes on.
        EXPECT_NE(n.sim, nullptr);
        QonDiscoveryResponderConfig rc;
        rc.port = udpPort_;
        rc.name = serial;
        rc.deviceType = 3;
        // The simulator has to be running before this point, since its TCP port is what the
        // responder announces.
        rc.tcpPort = n.sim ? QonSim_Port(n.sim) : 0;
        n.responder = QonDiscoveryResponder_Start(rc);
        EXPECT_NE(n.responder, nullptr);
        net_.push_back(n);
        return net_.back();
    }
    // Writes the user's QuickTime-source preference file.
    void SavePrefs(const std::function<void(ZetPrefsQT*)>& edit)
    {
        ZetPrefsQT* prefs = ZetPrefsQT_Create();
        ASSERT_NE(prefs, nullptr);
        // The caller's changes are made on the object before it is saved, so they are part of what
        // reaches the file.
        edit(prefs);
        ASSERT_TRUE(ZetPrefsQT_Save(prefs));
        ZetPrefsQT_Delete(prefs);
    }
    // Stores one network grabber under its name through SavePrefs; address and port stay 0 unless
    // given.
    void Remember(const char* name, uint32_t address = 0, uint16_t port = 0)
    {
        SavePrefs([&](ZetPrefsQT* p) {
            ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAdd(p, name);
            e->address = address;
            e->port = port;
        });
    }
    // The component registered in this process, opened once more.
    ComponentInstance Open()
    {
        // Registration happens once per test, and later calls open further instances of the same
        // component. TearDown unregisters it only if this ran.
        if (!component_) {
            static const char* const strings[] = {"Test Grabber"};
            const ComponentDescription d{videoDigitizerComponentType, kQuickHalcyxSubType, kQuickHalcyxManufacturer,
                                         0, 0};
            const ComponentStrings s{"Test Grabber", "", kQuickHalcyxStringList, 1, strings};
            component_ = RegisterComponent(&d, QuickHalcyxComponentDispatch, &s);
        }
        ComponentInstance ci = OpenComponent(component_);
        // Failed opens are not recorded, so TearDown closes only real instances.
        if (ci) instances_.push_back(ci);
        return ci;
    }
    // For tests that close an instance themselves. It is taken off the list first, otherwise
    // TearDown would close it a second time.
    void Close(ComponentInstance ci)
    {
        for (auto it = instances_.begin(); it != instances_.end(); ++it)
            if (*it == ci) {
                instances_.erase(it);
                break;
            }
        EXPECT_EQ(CloseComponent(ci), noErr);
    }
    // Reaches the digitizer's internal state behind an instance; the cast holds only for instances
    // of this component.
    static QuickHalcyxGlobals* G(ComponentInstance ci)
    {
        return static_cast<QuickHalcyxGlobals*>(GetComponentInstanceStorage(ci));
    }
    std::string Path(const char* name) const { return root_ + "/" + name; }

    std::string root_;
    uint16_t udpPort_ = 0;
    UsbStandin* standin_ = nullptr;
    FakeDriver* fake_ = nullptr;
    // A deque keeps existing elements in place when one is appended, so references returned by
    // AddNet stay valid after further calls.
    std::deque<NetGrabber> net_;
    Component component_ = nullptr;
    std::vector<ComponentInstance> instances_;
};

// The first byte is the length and the text follows without a terminator: the bytes 3, 'a', 'b',
// 'c' give "abc", and a leading 0 gives an empty string.
inline std::string PascalText(const uint8_t* s)
{
    return std::string(reinterpret_cast<const char*>(s + 1), s[0]);
}

}  // namespace vdig_test
