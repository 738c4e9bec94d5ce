// The application object of the offscreen connect tests.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/common/ConnectUI/tests/qt_test_util.h"

#include <cstdlib>

namespace {

UI_TEST_APPLICATION("connectui_tests", kTestBundle);

} // namespace
