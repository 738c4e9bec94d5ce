// Shared set-up of the capture window's output, full-screen and device
// selection tests: the USB stand-in with grabbers in the test's own node
// directory, settings in memory, the device list on a manual watcher, and
// windows made through the controller; pumping the Qt loop and the main run
// loop; running a command line and reading its output.
#pragma once

#include "mac/common/Classes/tests/device_test_util.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetUpdateCheck.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"
#include "mac/gui/ZetWindowAdjust.h"
#include "mac/gui/ZetWindowDevices.h"
#include "mac/gui/ZetWindowEdid.h"
#include "mac/gui/ZetWindowFullScreen.h"
#include "mac/gui/ZetWindowKVM.h"
#include "mac/gui/ZetWindowRecorder.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "mac/gui/ZetWindowToolbar.h"
#include "sim/usb_standin.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Turns the Qt loop and the main run loop until done() (10 s safety net).
inline bool Pump(const std::function<bool()>& done)
{
    return done() || testsupport::Eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        UI_MainRunLoop()->runPending();
        return done();
    }, testsupport::kPollLimitMs, 0);
}

// The standard output of a shell command, and its exit status.
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

class SnapWindowTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_NE(sim_, nullptr);
        defaults_ = std::make_shared<ZetMemoryDefaults>();
        defaults_->setInteger(ZetKey_KVMAutoAction, 2);
        // An application started by a test asks no server outside this machine.
        defaults_->setBool(ZetUpdateDisableSilentChecksKey, true);
        defaults_->setString(ZetUpdateServerKey, "http://127.0.0.1:1");
        prefs_ = ZetPrefs::prefsWithDefaults(defaults_, {});
    }
    void TearDown() override
    {
        // Every capture a window showed, listed or not any more, ends before
        // the libraries stop: its thread releases the grabber last.
        std::vector<std::shared_ptr<ZetCapture>> captures;
        for (auto& w : windows_) {
            if (auto c = w->capture()) captures.push_back(c);
            if (!w->windowClosing()) w->captureWindow()->close();
        }
        windows_.clear();
        if (list_) {
            list_->stopAll();
            for (const auto& c : list_->devices()) captures.push_back(c);
        }
        for (const auto& c : captures) c->stop();
        captures.clear();
        list_.reset();
        ZetCapture::WaitForAllThreads(std::chrono::seconds(5));
        Pump([] { return UI_MainRunLoop()->pendingCount() == 0; });
        if (sim_) UsbStandin_Delete(sim_);
        DeviceTest::TearDown();
    }
    UsbStandinGrabber* AddGrabber(int index, const char* serial, uint32_t type = USBSTANDIN_TYPE_DVI)
    {
        return UsbStandin_AddGrabber(sim_, index, serial, type);
    }
    std::shared_ptr<ZetDeviceList> List()
    {
        if (!list_)
            list_ = ZetDeviceList::deviceList([] { return std::make_unique<ZetManualDeviceWatcher>(); });
        list_->setPrefs(prefs_);
        return list_;
    }
    std::shared_ptr<ZetWindowController> Window(QonRecentItems* recent = nullptr)
    {
        auto c = ZetWindowController::captureWindowWithDeviceList(List(), prefs_, recent, nullptr);
        if (c) {
            windows_.push_back(c);
            c->window()->show();
        }
        return c;
    }
    bool WaitForFrame(const std::shared_ptr<ZetWindowController>& w)
    {
        return Pump([&] { return w->status().currentFrame() != nullptr; });
    }

    UsbStandin* sim_ = nullptr;
    std::shared_ptr<ZetMemoryDefaults> defaults_;
    std::shared_ptr<ZetPrefs> prefs_;
    std::shared_ptr<ZetDeviceList> list_;
    std::vector<std::shared_ptr<ZetWindowController>> windows_;
};
