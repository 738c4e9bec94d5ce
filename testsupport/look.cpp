// The look programs' wait loop (look.h).
#include "testsupport/look.h"

#include "platform/ui/ui_core.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace testsupport {

bool PumpUntil(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        UI_MainRunLoop()->runPending();
    }
    // Asked afresh, so a state reached in the last pass counts even past the limit; `done` must
    // bear the extra call.
    return done();
}

void Pump(int ms)
{
    // A condition that never holds leaves the time limit as the only way out.
    PumpUntil([] { return false; }, ms);
}

}  // namespace testsupport
