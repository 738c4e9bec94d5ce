// Capture observers: the one-pending-frame hand-off to the main thread
// (two quick frames show only the second, the first goes back on the
// capture thread), pending frames dropped when capture stops, messages and
// late frames of a capture the observer has left, and switching captures.
#include "mac/gui/ZetControllerBase.h"

#include "mac/gui/tests/capture_test_util.h"
#include "platform/ui/ui_core.h"

#include <vector>

namespace {

// An observer that records what reaches the main thread.
class Shown : public ZetControllerBase {
public:
    void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            delivered_.push_back(frame);
        }
        ZetControllerBase::newFrame(frame, source);
    }
    void handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture*) override { shown.push_back(frame); }
    void handleStateChange(int32_t state, ZetCapture* source) override
    {
        ZetControllerBase::handleStateChange(state, source);
        states.push_back({state, source});
    }
    std::vector<std::weak_ptr<ZetFrame>> delivered()
    {
        std::lock_guard<std::mutex> l(lock_);
        return delivered_;
    }
    std::vector<std::shared_ptr<ZetFrame>> shown;
    std::vector<std::pair<int32_t, ZetCapture*>> states;

private:
    std::mutex lock_;
    std::vector<std::weak_ptr<ZetFrame>> delivered_;
};

class Observers : public FakeCaptureTest {
protected:
    void SetUp() override
    {
        FakeCaptureTest::SetUp();
        previous_ = UI_SetMainRunLoop(&loop_);
    }
    void TearDown() override
    {
        FakeCaptureTest::TearDown();
        loop_.runPending();
        UI_SetMainRunLoop(previous_);
    }
    UiRunLoop loop_{UiRunLoop::Clock::Manual, std::this_thread::get_id()};
    UiRunLoop* previous_ = nullptr;
};

TEST_F(Observers, TwoQuickFramesShowOnlyTheSecond)
{
    auto c = MakeCapture(std::make_shared<TestClock>(true));
    ASSERT_TRUE(c);
    auto view = std::make_shared<Shown>();
    view->setCapture(c);
    EXPECT_FALSE(c->previewMode());  // the base observer wants every frame
    ASSERT_TRUE(Eventually([&] { return view->delivered().size() >= 3; }));
    // Hold the capture thread in a grab: nothing moves while the main
    // thread catches up.
    FakeGrabber_HoldGrabs(fake_, true);
    ASSERT_TRUE(FakeGrabber_WaitHeld(fake_, 1));
    const auto delivered = view->delivered();
    // The frames the main thread did not take went back at once.
    for (size_t i = 0; i + 1 < delivered.size(); ++i) EXPECT_TRUE(delivered[i].expired()) << "frame " << i;
    loop_.runPending();
    ASSERT_EQ(view->shown.size(), 1u);
    EXPECT_EQ(view->shown[0], delivered.back().lock());
    EXPECT_EQ(view->lastKnownState(), ZetCaptureState_Capturing);
    EXPECT_EQ(view->lastKnownVideoMode().width, 64);
    EXPECT_FALSE(view->hasPendingFrame());
    view->shown.clear();
    FakeGrabber_HoldGrabs(fake_, false);
}

TEST_F(Observers, LeavingCapturingDropsThePendingFrame)
{
    auto c = MakeCapture(std::make_shared<TestClock>(true));
    ASSERT_TRUE(c);
    auto view = std::make_shared<Shown>();
    view->setCapture(c);  // state 1, no thread activity needed below
    c->stop();
    ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    loop_.runPending();
    view->states.clear();
    view->shown.clear();
    ASSERT_TRUE(device_->startCapture());
    auto frame = ZetFrame::frameWithDevice(device_, 0x18);
    ASSERT_TRUE(frame);
    std::weak_ptr<ZetFrame> weak = frame;
    view->newFrame(frame, c.get());
    frame.reset();
    EXPECT_TRUE(view->hasPendingFrame());
    view->stateChange(ZetCaptureState_Stopped, c.get());  // the capture is not in state 4
    EXPECT_FALSE(view->hasPendingFrame());
    EXPECT_TRUE(weak.expired());
    loop_.runPending();
    EXPECT_TRUE(view->shown.empty());  // the new-frame message finds the slot empty
    ASSERT_EQ(view->states.size(), 1u);
    EXPECT_EQ(view->states[0].first, ZetCaptureState_Stopped);
}

TEST_F(Observers, MessagesOfALeftCaptureAreIgnored)
{
    auto first = MakeCapture(std::make_shared<TestClock>(true));
    auto second = MakeCapture(std::make_shared<TestClock>(true));
    ASSERT_TRUE(first && second);
    auto view = std::make_shared<Shown>();
    view->setCapture(first);
    ASSERT_EQ(view->states.size(), 1u);  // the direct call on setCapture
    EXPECT_EQ(view->states[0].second, first.get());
    view->stateChange(ZetCaptureState_NoSignal, first.get());  // posted...
    view->setCapture(second);                                  // ...then left
    EXPECT_EQ(first->observerCount(), 0u);
    EXPECT_EQ(second->observerCount(), 1u);
    EXPECT_TRUE(first->previewMode());
    view->states.clear();
    loop_.runPending();
    for (const auto& s : view->states) EXPECT_NE(s.second, first.get());
    view->setCapture(nullptr);
    ASSERT_FALSE(view->states.empty());
    EXPECT_EQ(view->states.back().first, ZetCaptureState_Stopped);
    EXPECT_EQ(view->states.back().second, nullptr);
    EXPECT_EQ(view->capture(), nullptr);
    EXPECT_EQ(second->observerCount(), 0u);
}

// The capture thread of a capture the observer has just left may still be
// handing it a frame: that frame is not kept, so the new capture's frames
// still reach the main thread (a kept one would hold the slot with no
// message on its way to empty it, and no frame would ever show again); and
// its late state change does not drop the new capture's frame.
TEST_F(Observers, AFrameOfALeftCaptureArrivingLateDoesNotHoldBackTheNewCapturesFrames)
{
    auto first = MakeCapture(std::make_shared<TestClock>(true));
    auto second = MakeCapture(std::make_shared<TestClock>(true));
    ASSERT_TRUE(first && second);
    auto view = std::make_shared<Shown>();
    view->setCapture(first);
    view->setCapture(second);
    // Both threads ended: the frames below are the only ones.
    for (const auto& c : {first, second}) {
        c->stop();
        ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    }
    loop_.runPending();
    view->shown.clear();
    ASSERT_TRUE(device_->startCapture());
    auto late = ZetFrame::frameWithDevice(device_, 0x18);
    auto next = ZetFrame::frameWithDevice(device_, 0x18);
    ASSERT_TRUE(late && next);
    std::weak_ptr<ZetFrame> weakLate = late;

    view->newFrame(late, first.get());  // the left capture's thread, after the switch
    late.reset();
    EXPECT_FALSE(view->hasPendingFrame());
    EXPECT_TRUE(weakLate.expired());
    loop_.runPending();
    view->newFrame(next, second.get());
    view->stateChange(ZetCaptureState_Stopped, first.get());  // nor does its late stop drop that frame
    loop_.runPending();
    ASSERT_EQ(view->shown.size(), 1u);
    EXPECT_EQ(view->shown[0], next);
    EXPECT_FALSE(view->hasPendingFrame());
}

TEST_F(Observers, AnObserverThatGoesLeavesItsCapture)
{
    auto c = MakeCapture(std::make_shared<TestClock>(true));
    ASSERT_TRUE(c);
    auto view = std::make_shared<Shown>();
    view->setCapture(c);
    ASSERT_TRUE(Eventually([&] { return !view->delivered().empty(); }));
    view.reset();
    // The messages on their way hold it; once handled, it goes.
    ASSERT_TRUE(Eventually([&] {
        loop_.runPending();
        return c->observerCount() == 0;
    }));
    EXPECT_TRUE(c->previewMode());
}

}  // namespace
