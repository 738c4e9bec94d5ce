// Shared set-up of the device object tests: a private node directory, the
// programs' start-up with the client library, private Preferences folders
// and the in-memory keyring, and polling.
#pragma once

#include "testsupport/poll.h"
#include "mac/common/Classes/ZetStartup.h"
#include "platform/folders/folders.h"
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using testsupport::Eventually;

class DeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zetdevice_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        FOLDERS_SetPreferences((root_ + "/local").c_str(), (root_ + "/user").c_str());
        previousKeychain_ = KEYCHAIN_SetOps(&keychainMemoryOps);
        KEYCHAIN_MemoryClear();
        ASSERT_TRUE(ZetStartLibraries(ZetLibraries::Network));
    }
    void TearDown() override
    {
        ZetStopLibraries(ZetLibraries::Network);
        KEYCHAIN_MemoryClear();
        KEYCHAIN_SetOps(previousKeychain_);
        FOLDERS_SetPreferences(nullptr, nullptr);
        unsetenv("HALCYX_DEV_DIR");
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }
    std::string root_;
    const KeychainOps* previousKeychain_ = nullptr;
};
