// A thread running its own run loop, for the framework's tests: watches
// registered through Run() call back on it, in order.
#pragma once

#include <atomic>
#include <thread>

#include "platform/cmio/cmio.h"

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
        while (!ready_) std::this_thread::yield();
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
        while (!done) std::this_thread::yield();
    }

private:
    std::thread thread_;
    CFRunLoopRef loop_ = nullptr;
    std::atomic<bool> ready_{false};
};
