// Shared set-up of the capture application's engine tests: a clock the
// tests steer, an observer that records what the capture thread reports,
// and a scripted grabber (the fake driver) opened as a device.
#pragma once

#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetFrame.h"
#include "sim/fake_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

// The capture thread's time. Each reading of currentTime (a cycle, a frame)
// moves it by a millisecond, as grabbing takes time. Automatic: a wait that
// nobody ends within a real millisecond has lasted its whole length, so
// half-second retries take a millisecond; every such wait is logged.
// Manual: waits end only when something wakes them (or advance()).
class TestClock : public ZetCaptureClock {
public:
    explicit TestClock(bool automatic) : automatic_(automatic) {}
    double currentTime() override { return 700000000.0 + (now_.fetch_add(kTick) + kTick) / 1e9; }
    int64_t nanos() override { return now_.load(); }
    bool waitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline) override
    {
        timespec real;
        clock_gettime(CLOCK_MONOTONIC, &real);
        real.tv_nsec += 1000000;
        if (real.tv_nsec >= 1000000000) {
            real.tv_nsec -= 1000000000;
            real.tv_sec++;
        }
        if (pthread_cond_timedwait(cond, mutex, &real) != ETIMEDOUT) return true;
        const int64_t now = now_.load();
        if (now >= deadline) return false;
        if (!automatic_) return true;  // the caller looks again (a wake-up may race the time-out)
        {
            std::lock_guard<std::mutex> l(lock_);
            waits_.push_back(deadline - now);
        }
        now_.store(deadline);
        return false;
    }
    void advance(int64_t nanos) { now_ += nanos; }
    std::vector<int64_t> waits()
    {
        std::lock_guard<std::mutex> l(lock_);
        return waits_;
    }

    static constexpr int64_t kTick = 1000000;

private:
    const bool automatic_;
    std::atomic<int64_t> now_{0};
    std::mutex lock_;
    std::vector<int64_t> waits_;
};

// Records the capture thread's reports.
class Recorder : public ZetCaptureObserver {
public:
    explicit Recorder(bool preview = false) : preview_(preview) {}
    bool previewMode(ZetCapture*) override { return preview_.load(); }
    void stateChange(int32_t state, ZetCapture*) override
    {
        std::lock_guard<std::mutex> l(lock_);
        states_.push_back(state);
    }
    void videoModeChange(const ioctl_videomode* mode, uint32_t, ZetCapture*) override
    {
        std::lock_guard<std::mutex> l(lock_);
        modes_.push_back(*mode);
    }
    void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture*) override
    {
        std::lock_guard<std::mutex> l(lock_);
        frames_++;
        lastSize_ = frame->cropSize();
    }
    std::vector<int32_t> states()
    {
        std::lock_guard<std::mutex> l(lock_);
        return states_;
    }
    std::vector<ioctl_videomode> modes()
    {
        std::lock_guard<std::mutex> l(lock_);
        return modes_;
    }
    int frames()
    {
        std::lock_guard<std::mutex> l(lock_);
        return frames_;
    }
    zet_size lastSize()
    {
        std::lock_guard<std::mutex> l(lock_);
        return lastSize_;
    }
    std::atomic<bool> preview_;

private:
    std::mutex lock_;
    std::vector<int32_t> states_;
    std::vector<ioctl_videomode> modes_;
    int frames_ = 0;
    zet_size lastSize_{};
};

// One scripted grabber "FK0001" with a small picture.
class FakeCaptureTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
        fake_ = FakeDriver_AddGrabber(driver_, 0, "FK0001");
        FakeGrabber_SetVideoMode(fake_, 64, 48, 60000);
    }
    void TearDown() override
    {
        for (auto& c : captures_) {
            c->stop();
            EXPECT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
        }
        captures_.clear();
        device_.reset();
        FakeDriver_Delete(driver_);
        DeviceTest::TearDown();
    }
    std::shared_ptr<ZetDevice> Open()
    {
        device_ = ZetDevice::deviceWithSerialNumber("FK0001", true);
        return device_;
    }
    // A capture stopped and waited for at the end of the test.
    std::shared_ptr<ZetCapture> MakeCapture(std::shared_ptr<ZetCaptureClock> clock, bool preview = true)
    {
        if (!device_ && !Open()) return nullptr;
        auto c = ZetCapture::captureWithDevice(device_, preview, std::move(clock));
        if (c) captures_.push_back(c);
        return c;
    }
    int Count(uint32_t code) { return FakeGrabber_CommandCount(fake_, code); }

    FakeDriver* driver_ = nullptr;
    FakeGrabber* fake_ = nullptr;
    std::shared_ptr<ZetDevice> device_;
    std::vector<std::shared_ptr<ZetCapture>> captures_;
};
