// The wait loop of the *_look programs, which show windows on a real display
// (under xvfb-run) and save screenshots: Qt events and the main run loop's
// hand-offs are served while a program waits for a window to reach a state.
#pragma once

#include <functional>

namespace testsupport {

// Serves events until `done` holds or `limitMs` has passed; its last answer.
bool PumpUntil(const std::function<bool()>& done, int limitMs = 20000);

// Serves events for `ms` milliseconds (paint, animations) before a screenshot.
void Pump(int ms);

}  // namespace testsupport
