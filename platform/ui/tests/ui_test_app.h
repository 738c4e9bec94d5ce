// Test helper of the graphical programs: one offscreen UiApplication for a
// whole test program, made before its first test and destroyed after its
// last. A test file registers it with UI_TEST_APPLICATION.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

class UiTestApplication : public testing::Environment {
public:
    UiTestApplication(const char* program, const char* bundle) : program_(program), bundle_(bundle) {}
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        argv_[0] = program_.data();
        app_ = std::make_unique<UiApplication>(argc_, argv_, QString::fromStdString(bundle_));
    }
    void TearDown() override { app_.reset(); }

private:
    std::string program_;
    std::string bundle_;
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<UiApplication> app_;
};

#define UI_TEST_APPLICATION(program, bundle)                          \
    const testing::Environment* const g_uiTestApplication =           \
        testing::AddGlobalTestEnvironment(new UiTestApplication(program, bundle))

// Whether a program file carries a resource of this name in its bundle
// (resource names are stored as UTF-16, high byte first).
inline bool UiTestProgramCarries(const char* program, const std::string& name)
{
    std::ifstream in(program, std::ios::binary | std::ios::ate);
    std::string bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    std::string wide;
    for (char c : name) {
        wide += '\0';
        wide += c;
    }
    return !bytes.empty() && bytes.find(wide) != std::string::npos;
}
