// The fixture of the driver's in-process tests: a driver host in this
// process on a configuration text, over the basic board model and its board
// family, with a private node directory that the client side reaches; and
// the small helpers the tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/owned.h"
#include "testsupport/poll.h"
#include "common/driver/pci/grabber_pci.h"
#include "grabber/zet_ioctl_user.h"
#include "mac/driver/host/quensa_host.h"
#include "mac/driver/tests/testboard.h"
#include "platform/kern/kern.h"

using testsupport::Eventually;

// A node opened by a test and a frame it grabbed, given back when the test
// leaves their scope.
using Handle = testsupport::Owned<ZetHandle, zet_close_driver>;
using Frame2 = testsupport::Owned<ioctl_grabframe2, zet_free_frame2>;

// A wait on the test clock times out after this much real time without
// its wake-up. A capture's wait ends at the board model's simulated
// interrupt, which a loaded machine (or the thread sanitizer) can deliver
// seconds after the kit's default grace of 100 ms: long enough for that. A
// wake-up in time still wins, so only a wait that nothing wakes costs it.
inline constexpr uint64_t kInterruptGraceNs = 10000 * KERN_NS_PER_MS;

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quensa_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        nodes_ = root_ + "/nodes";
        setenv("HALCYX_DEV_DIR", nodes_.c_str(), 1);
        size_t count = 0;
        const pci_board_product* products = TestBoard_Products(&count);
        pci_board_set_products(products, count);
        KernClock_UseReal();
        baseline_ = Kern_AllocatedBytes();
    }
    void TearDown() override
    {
        Stop();
        EXPECT_EQ(Kern_AllocatedBytes(), baseline_) << "kernel memory left behind";
        pci_board_set_products(nullptr, 0);
        KernClock_UseReal();
        unsetenv("HALCYX_DEV_DIR");
        (void)system(("rm -rf '" + root_ + "'").c_str());
    }
    // Starts a host on these configuration lines.
    bool Start(const std::string& config)
    {
        const std::string path = root_ + "/quensa.conf";
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return false;
        fputs(config.c_str(), f);
        fclose(f);
        char error[512] = {};
        host_ = QuensaHost_Start(path.c_str(), nodes_.c_str(), error, sizeof error);
        EXPECT_NE(host_, nullptr) << error;
        // The host chose its clock (and the default grace) as it started.
        KernTestClock_SetGrace(kInterruptGraceNs);
        return host_ != nullptr;
    }
    void Stop()
    {
        QuensaHost_Stop(host_);
        host_ = nullptr;
    }
    // The node directory's entries, sorted.
    std::vector<std::string> Nodes() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(nodes_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    zet_board* Board(int index = 0) { return QuensaHost_DriverBoard(host_, index); }
    SimPciBoard* Model(int index = 0) { return QuensaHost_Board(host_, index); }

    std::string root_;
    std::string nodes_;
    QuensaHost* host_ = nullptr;
    uint64_t baseline_ = 0;
};

// One board of a product, on the test clock unless `realClock`.
inline std::string OneBoard(const char* deviceId, const std::string& extra = "", bool realClock = false)
{
    std::string c = realClock ? "" : "Host.Clock = \"test\"\n";
    c += std::string("Board.0.Model = \"basic\"\nBoard.0.DeviceId = ") + deviceId + "\nBoard.0.Serial = 4242\n";
    return c + extra;
}
