// A thread running its own run loop, for the framework's tests: watches
// registered through Run() call back on it, in order. A loop that never
// starts or a call that never runs ends the test program (the call refers to
// the caller's frame), after the poll helper's safety limit.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/cmio/cmio.h"
#include "testsupport/poll.h"

class LoopThread {
public:
    LoopThread()
    {
        thread_ = std::thread([this] {
            loop_ = CFRunLoopGetCurrent();
            CFRetain(loop_);
            ready_ = true;
            CFRunLoopRun();
        });
        Await(ready_, "the loop's thread never started");
    }
    ~LoopThread()
    {
        CFRunLoopStop(loop_);
        thread_.join();
        CFRelease(loop_);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    CFRunLoopRef loop() const { return loop_; }
    // Runs f on the loop's thread and waits for it.
    template <class F>
    void Run(F f)
    {
        std::atomic<bool> done{false};
        auto call = [&] {
            f();
            done = true;
        };
        CFRunLoopPerformFunction(
            loop_, [](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
        Await(done, "the call never ran on the loop's thread");
    }

private:
    static void Await(const std::atomic<bool>& flag, const char* what)
    {
        if (testsupport::Eventually([&] { return flag.load(); })) return;
        std::fprintf(stderr, "LoopThread: %s\n", what);
        std::abort();
    }

    std::thread thread_;
    CFRunLoopRef loop_ = nullptr;
    std::atomic<bool> ready_{false};
};
