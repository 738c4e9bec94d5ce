// The application object of the offscreen connect tests.
#include "mac/common/ConnectUI/tests/qt_test_util.h"

#include <cstdlib>

namespace {

class AppEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "connectui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<UiApplication>(argc, argv, QString::fromLatin1(kTestBundle));
    }
    void TearDown() override { app_.reset(); }
    std::unique_ptr<UiApplication> app_;
};
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppEnvironment);

} // namespace
