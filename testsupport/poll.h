// Waiting in tests: poll a condition until it holds (and tell whether a
// thread has reached a wait). The limit is a safety
// net for a broken build, never the expected wait, so it is generous (tests
// run under sanitizers on a loaded machine); a test never sleeps for a fixed
// time instead.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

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

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThreadId() { return pid_t(syscall(SYS_gettid)); }

// Whether the thread `tid` of this process sleeps now (state S: blocked on a
// lock, an event or a read). For waiting until a thread has reached a wait,
// when nothing else on its way there can block.
inline bool ThreadSleeps(pid_t tid)
{
    if (tid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char stat[256] = {};
    const bool read = std::fgets(stat, sizeof stat, f) != nullptr;
    std::fclose(f);
    const char* state = read ? std::strrchr(stat, ')') : nullptr;
    return state && state[1] == ' ' && state[2] == 'S';
}

}  // namespace testsupport
