// Waiting in tests: poll a condition until it holds. The limit is a safety
// net for a broken build, never the expected wait, so it is generous (tests
// run under sanitizers on a loaded machine); a test never sleeps for a fixed
// time instead.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// The default safety limit of Eventually, in milliseconds.
inline constexpr int kPollLimitMs = 30000;

// Asks `condition` every `pauseMs` milliseconds until it holds (true) or
// `limitMs` has passed; then its last answer. The condition is asked once per
// try, so it may have effects (reaping a child, draining a queue). A pause of
// 0 asks again at once: for a condition that turns an event loop each time
// (a pump), where a pause would only delay the work the loop serves.
template <class Condition>
bool Eventually(Condition&& condition, int limitMs = kPollLimitMs, int pauseMs = 1)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

}  // namespace testsupport
