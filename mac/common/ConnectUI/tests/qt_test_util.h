// The Qt side of the connect tests: the program's application (offscreen,
// main bundle org.halcyx.ConnectUITest holding the interface files), a
// window for sheets, lookups of the loaded widgets by object name, and a
// pump that turns the Qt event loop beside the manual-clock run loop.
#pragma once

#include "mac/common/ConnectUI/tests/connect_test_util.h"
#include "platform/ui/ui.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <memory>

inline constexpr const char* kTestBundle = "org.halcyx.ConnectUITest";

// The only widget of that name (they are unique while one dialog and one
// connector exist), NULL otherwise.
template <class T>
T* Widget(const char* name)
{
    T* found = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() != QLatin1String(name)) continue;
        if (found) return nullptr;
        found = qobject_cast<T*>(w);
    }
    return found;
}

inline bool SheetShown(const char* name)
{
    return UI_IsSheetShown(Widget<QWidget>(name));
}

class QtConnectTest : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(QStringLiteral("Capture"));
        window_->setGeometry(100, 100, 640, 480);
        window_->show();
    }
    void TearDown() override
    {
        window_.reset();
        QApplication::processEvents();
        ConnectTest::TearDown();
    }
    bool PumpQt(const std::function<bool()>& done)
    {
        return Pump(done, [] { QApplication::processEvents(); });
    }
    std::unique_ptr<QWidget> window_;
};
