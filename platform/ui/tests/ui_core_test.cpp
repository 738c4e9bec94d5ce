// The toolkit-free part of the UI layer: the run loop's order and hand-off
// with and without waiting from many threads, timers on the manual and the
// system clock, the condition lock, and the system version parsers and
// provider. Runs under ThreadSanitizer.
#include "platform/ui/ui_core.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A manual-clock loop whose main thread is the test's thread.
class RunLoop : public testing::Test {
protected:
    // On the manual clock time moves only through advance(), so timer tests need no sleeping and
    // can expect exact dates. The fixture is built on the thread that runs the test body, which
    // makes that thread the loop's main thread.
    UiRunLoop loop_{UiRunLoop::Clock::Manual, std::this_thread::get_id()};
};

TEST_F(RunLoop, PostedTasksRunOnlyWhenPumpedAndInOrder)
{
    std::vector<int> ran;
    loop_.post([&] { ran.push_back(1); });
    loop_.post([&] {
        ran.push_back(2);
        // Queued while a turn is under way, this task must not join that turn: the first
        // runPending() counts 3 and leaves it, the second counts 1. Otherwise a task that keeps
        // posting itself would never let a turn end.
        loop_.post([&] { ran.push_back(4); });  // waits for the next turn
    });
    loop_.post([&] { ran.push_back(3); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(loop_.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(loop_.runPending(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(RunLoop, WaitingOnTheMainThreadRunsAtOnceAndOtherThreadsCannotPump)
{
    bool ran = false;
    // Nobody else pumps this loop, so a task that was queued here and waited for would block
    // forever; it has to run inside the call.
    EXPECT_TRUE(loop_.performAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
    // Starts at 1 so that the 0 checked below must come from runPending() on the wrong thread.
    size_t pumped = 1;
    std::thread([&] { pumped = loop_.runPending(); }).join();
    EXPECT_EQ(pumped, 0u);
}

TEST_F(RunLoop, HandOffFromManyThreadsKeepsEachThreadsOrderWithAndWithoutWaiting)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    // Sized once before the workers start and never resized, so the tasks can reach their own
    // inner vector without a lock.
    std::vector<std::vector<int>> seen(kThreads);  // touched on the main thread only
    std::atomic<int> finished{0};
    std::atomic<int> waitFailures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Mixes both ways in one sequence: 0, 3, 6 and so on wait (67 of the 200), the
                // rest are only posted. If a waiting task overtook posted ones, 3 would land
                // before 1 and 2.
                if (i % 3 == 0) {
                    // A plain bool on purpose of the check: ThreadSanitizer would report it if
                    // performAndWait did not order the main thread's write before this read. The
                    // reference stays good because the waiting call keeps the frame alive.
                    bool done = false;  // written on the main thread, read here after the wait
                    if (!loop_.performAndWait([&, i] {
                            seen[size_t(t)].push_back(i);
                            done = true;
                        }) ||
                        !done)
                        ++waitFailures;
                } else {
                    // Here t and i are copied, since the worker moves on and both may have changed
                    // or gone by the time the task runs.
                    loop_.post([&, t, i] { seen[size_t(t)].push_back(i); });
                }
            }
            ++finished;
        });
    }
    // The main thread must pump before it joins, as workers inside performAndWait depend on it.
    // finished is tested first: once it is 4 no more tasks can be posted, so an empty queue then
    // is final.
    EXPECT_TRUE(loop_.runUntil([&] { return finished == kThreads && loop_.pendingCount() == 0; }));
    for (auto& w : workers) w.join();
    loop_.runPending();
    EXPECT_EQ(waitFailures, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[size_t(t)].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[size_t(t)][size_t(i)], i);
    }
}

TEST(RunLoopLife, DestroyingTheLoopReleasesAWaiterWithoutRunningItsTask)
{
    auto loop = std::make_unique<UiRunLoop>(UiRunLoop::Clock::Manual, std::this_thread::get_id());
    std::atomic<bool> ran{false};
    // -1 means the call has not returned, which keeps it apart from the 0 that stands for false.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = loop->performAndWait([&] { ran = true; }) ? 1 : 0; });
    // The loop may go only once the worker's task is queued; destroyed earlier, it would be gone
    // before the worker called it. As nothing pumps the loop, the task is still pending at the
    // reset.
    EXPECT_TRUE(testsupport::Eventually([&] { return loop->pendingCount() != 0; }));
    loop.reset();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(ran);
}

TEST_F(RunLoop, OneShotTimerFiresOnceAtItsTimeAndIsNoLongerValid)
{
    int fired = 0;
    bool validInHandler = true;
    UiTimerRef timer = loop_.scheduleTimer(10.0, false, [&](const UiTimerRef& t) {
        ++fired;
        // Reads false already inside the handler: a one-shot timer is invalidated before its
        // handler is called, not after.
        validInHandler = t->isValid();
    });
    ASSERT_TRUE(timer);
    EXPECT_DOUBLE_EQ(loop_.nextTimerDelay(), 10.0);
    loop_.advance(9.9);
    EXPECT_EQ(fired, 0);
    loop_.advance(0.1);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(validInHandler);
    EXPECT_FALSE(timer->isValid());
    loop_.advance(100);
    EXPECT_EQ(fired, 1);
    // A negative delay is the answer when no timer is left, as 0 would mean one is due now.
    EXPECT_LT(loop_.nextTimerDelay(), 0);
}

TEST_F(RunLoop, RepeatingTimerFiresOncePerPeriodPassedUntilItInvalidatesItself)
{
    std::vector<double> at;
    // The returned reference is dropped, and the timer still fires: the loop itself keeps a
    // scheduled timer alive.
    loop_.scheduleTimer(2.0, true, [&](const UiTimerRef& t) {
        at.push_back(loop_.now());
        if (at.size() == 4) t->invalidate();
    });
    // One long step still fires each period at its own date: now() reads 2, 4 and 6 in the
    // handler, not 7. The next step reaches 107 and would add 50 firings (8 to 106), but the one
    // at 8 is the fourth and invalidates the timer.
    loop_.advance(7.0);
    EXPECT_EQ(at, (std::vector<double>{2.0, 4.0, 6.0}));
    loop_.advance(100);
    EXPECT_EQ(at.size(), 4u);
}

TEST_F(RunLoop, TimersOfOneDateFireInSchedulingOrderAndAnInvalidatedOneNever)
{
    std::string order;
    loop_.scheduleTimer(1.0, false, [&](const UiTimerRef&) { order += 'a'; });
    UiTimerRef b = loop_.scheduleTimer(1.0, false, [&](const UiTimerRef&) { order += 'b'; });
    loop_.scheduleTimer(0.5, false, [&](const UiTimerRef&) { order += 'c'; });
    loop_.scheduleTimer(1.0, false, [&](const UiTimerRef&) { order += 'd'; });
    // Leaves a and d at 1.0, with c due earlier at 0.5 although it was scheduled third; hence
    // "cad".
    b->invalidate();
    loop_.advance(1.0);
    EXPECT_EQ(order, "cad");
}

TEST_F(RunLoop, RepeatingTimerWithoutPeriodFiresOncePerTurn)
{
    int fired = 0;
    // With a period of 0 the timer is due again at once, so it must wait for the next turn or the
    // first turn would never end. The two runPending() calls give 2 firings and advance() gives 2
    // more.
    UiTimerRef t = loop_.scheduleTimer(0, true, [&](const UiTimerRef&) { ++fired; });
    loop_.runPending();
    loop_.runPending();
    loop_.advance(5.0);  // one turn at the start and one at the end
    EXPECT_EQ(fired, 4);
    t->invalidate();
}

TEST(RunLoopSystemClock, TimerScheduledFromAnotherThreadFiresOnTheMainThread)
{
    UiRunLoop loop(UiRunLoop::Clock::System, std::this_thread::get_id());
    // A default thread id belongs to no running thread and so serves as "not fired yet". It needs
    // no lock, being written by the handler and read by the condition on the main thread.
    std::thread::id firedOn;
    std::thread([&] {
        loop.scheduleTimer(0.02, false, [&](const UiTimerRef&) { firedOn = std::this_thread::get_id(); });
    }).join();
    EXPECT_TRUE(loop.runUntil([&] { return firedOn != std::thread::id(); }));
    EXPECT_EQ(firedOn, std::this_thread::get_id());
}

struct CountingHost : UiRunLoopHost {
    // Atomic because wake() is called on whichever thread posts or changes a timer.
    std::atomic<int> wakes{0};
    void wake() override { ++wakes; }
};

TEST_F(RunLoop, HostIsWokenForPostsAndTimerChanges)
{
    CountingHost host;
    loop_.setHost(&host);
    loop_.post([] {});
    UiTimerRef t = loop_.scheduleTimer(1, false, [](const UiTimerRef&) {});
    t->invalidate();
    // One wake each for the post, the scheduling and the invalidation.
    EXPECT_EQ(host.wakes, 3);
    // The host is a local and goes before the fixture's loop does, so it has to be unhooked here.
    loop_.setHost(nullptr);
    loop_.runPending();
}

// A host is taken away (to be destroyed) while another thread's post is
// waking it: setHost returns only once that wake has ended.
TEST_F(RunLoop, TakingTheHostAwayWaitsForAWakeUnderWay)
{
    std::mutex orderLock;
    std::vector<std::string> order;
    // Called from both the posting and the removing thread, hence the lock around the list.
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> l(orderLock);
        order.emplace_back(what);
    };
    struct BlockingHost : UiRunLoopHost {
        std::function<void(const char*)> note;
        std::atomic<bool> entered{false}, release{false};
        void wake() override
        {
            // Tells the test that a wake is under way; wake() then stays inside until release is
            // set.
            entered = true;
            while (!release) std::this_thread::yield();
            // Noted before wake() returns, so a setHost() that waits for the return can only be
            // noted second.
            note("wake ended");
        }
    } host;
    host.note = note;
    loop_.setHost(&host);
    std::thread poster([&] { loop_.post([] {}); });
    ASSERT_TRUE(testsupport::Eventually([&] { return host.entered.load(); }));
    std::atomic<pid_t> taker{0};
    std::atomic<bool> taken{false};
    std::thread remover([&] {
        // Publishes the system's id of this thread, by which the test can see it asleep inside
        // setHost().
        taker = testsupport::ThreadId();
        loop_.setHost(nullptr);
        note("host taken away");
        taken = true;
    });
    // Either the removal is through (too early) or it waits for the wake.
    ASSERT_TRUE(testsupport::Eventually([&] { return taken.load() || testsupport::ThreadSleeps(taker.load()); }));
    // Only now may the wake end. Had setHost() returned without waiting, "host taken away" would
    // already stand first in the list.
    host.release = true;
    remover.join();
    poster.join();
    EXPECT_EQ(order, (std::vector<std::string>{"wake ended", "host taken away"}));
    loop_.runPending();
}

TEST(MainRunLoop, HandOffGoesToTheInstalledLoopsMainThread)
{
    UiRunLoop loop(UiRunLoop::Clock::Manual, std::this_thread::get_id());
    UiRunLoop* previous = UI_SetMainRunLoop(&loop);
    EXPECT_TRUE(UI_IsMainThread());
    std::thread::id ranOn;
    bool workerSawMain = true;
    std::thread worker([&] {
        workerSawMain = UI_IsMainThread();
        // The false asks for no waiting. The worker is joined before the main thread pumps, so a
        // waiting call would leave both threads stuck.
        UI_PerformOnMainThread([&] { ranOn = std::this_thread::get_id(); }, false);
    });
    worker.join();
    EXPECT_FALSE(workerSawMain);
    EXPECT_TRUE(loop.runUntil([&] { return ranOn != std::thread::id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The installed loop is a local, so the earlier one has to be put back before it is destroyed.
    UI_SetMainRunLoop(previous);
}

// ---- Condition lock ----------------------------------------------------------

TEST(ConditionLock, WorkerWaitsForTheConditionTheMainThreadSets)
{
    // The shape of a credentials prompt: the worker publishes a question with
    // condition 0 and waits for condition 1, which the answering side sets.
    UiConditionLock lock(1);
    // Plain strings, guarded by the lock alone: each side touches them only while holding it or
    // after the join.
    std::string question, answer;
    std::thread worker([&] {
        lock.lock();
        question = "password?";
        // The condition goes from 1 to 0 here, which lets the main thread in and makes the wait
        // for 1 below a real one. Without this change the worker would take the lock back at once
        // and find no answer.
        lock.unlockWithCondition(0);
        lock.lockWhenCondition(1);
        EXPECT_EQ(answer, "secret");
        lock.unlock();
    });
    // The limit turns a lost hand-off into a failed test instead of a hang.
    ASSERT_TRUE(lock.lockWhenCondition(0, 10s));
    EXPECT_EQ(question, "password?");
    answer = "secret";
    lock.unlockWithCondition(1);
    worker.join();
    EXPECT_EQ(lock.condition(), 1);
}

TEST(ConditionLock, TimedAndTryLocksGiveUpWithoutTheLock)
{
    UiConditionLock lock(0);
    EXPECT_FALSE(lock.lockWhenCondition(1, 20ms));
    EXPECT_FALSE(lock.tryLockWhenCondition(1));
    EXPECT_TRUE(lock.tryLock());
    // The lock is not recursive: even the thread that holds it is refused.
    EXPECT_FALSE(lock.tryLock());
    bool other = true;
    // The condition is already 0, so what times out here is the wait for the lock itself, still
    // held by the main thread.
    std::thread([&] { other = lock.lockWhenCondition(0, 20ms); }).join();
    EXPECT_FALSE(other);
    lock.unlockWithCondition(1);
    EXPECT_TRUE(lock.tryLockWhenCondition(1));
    lock.unlock();
}

// ---- System version ------------------------------------------------------------

struct VersionCase {
    const char* name;
    const char* text;
    bool ok;
    UiSystemVersion version;
};

// GoogleTest finds this by argument type and prints the case's name; otherwise a failure would
// show the struct's raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class VersionText : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, Parses)
{
    const VersionCase& c = GetParam();
    // Filled with -1 to show two things: parts absent from the text are set to 0 ("12" gives 12,
    // 0, 0), and a failed parse leaves major as it was.
    UiSystemVersion v{-1, -1, -1};
    EXPECT_EQ(UI_ParseVersionText(c.text, &v), c.ok);
    if (c.ok) {
        EXPECT_EQ(v.major, c.version.major);
        EXPECT_EQ(v.minor, c.version.minor);
        EXPECT_EQ(v.micro, c.version.micro);
    } else {
        EXPECT_EQ(v.major, -1);
    }
}

// The table marks the edges: "22.04" has minor 4, since a leading zero is plain decimal;
// "6.1.0-18-amd64" ends at the hyphen; a fourth part is dropped; "5." passes while ".5" fails for
// want of a major number.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionText,
    testing::Values(VersionCase{"Major", "12", true, {12, 0, 0}}, VersionCase{"MajorMinor", "22.04", true, {22, 4, 0}},
                    VersionCase{"Three", "3.18.4", true, {3, 18, 4}},
                    VersionCase{"KernelRelease", "6.1.0-18-amd64", true, {6, 1, 0}},
                    VersionCase{"FourParts", "1.2.3.4", true, {1, 2, 3}},
                    VersionCase{"TrailingDot", "5.", true, {5, 0, 0}}, VersionCase{"Word", "rolling", false, {}},
                    VersionCase{"Empty", "", false, {}}, VersionCase{"TooLarge", "100000", false, {}},
                    VersionCase{"LeadingDot", ".5", false, {}}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(OsRelease, VersionIdQuotedOrNotAndOnlyThatKey)
{
    UiSystemVersion v{};
    EXPECT_TRUE(UI_ParseOsRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", &v));
    EXPECT_EQ(v.major, 12);
    EXPECT_TRUE(UI_ParseOsRelease("VERSION_ID='22.04'", &v));
    EXPECT_EQ(v.major, 22);
    EXPECT_EQ(v.minor, 4);
    EXPECT_TRUE(UI_ParseOsRelease("ID=alpine\nVERSION_ID=3.18.4\n", &v));
    EXPECT_EQ(v.micro, 4);
    // XVERSION_ID contains the key but is another one, so the match must begin at the start of the
    // line.
    EXPECT_FALSE(UI_ParseOsRelease("NAME=Arch\nBUILD_ID=rolling\nXVERSION_ID=9\n", &v));
    EXPECT_FALSE(UI_ParseOsRelease("VERSION_ID=\"rolling\"\n", &v));
}

bool FixedVersion(UiSystemVersion* v)
{
    *v = UiSystemVersion{10, 6, 8};
    return true;
}

bool NoVersion(UiSystemVersion* v)
{
    // Written before failing, so that the zeros expected from UI_GetSystemVersion cannot be
    // mistaken for an untouched result.
    v->major = 99;  // a provider that fails leaves no trace
    return false;
}

TEST(SystemVersionProvider, InjectedProviderIsAskedAndFailureGivesZeros)
{
    UiSystemVersionProvider old = UI_SetSystemVersionProvider(FixedVersion);
    UiSystemVersion v{};
    EXPECT_TRUE(UI_GetSystemVersion(&v));
    EXPECT_EQ(v.major, 10);
    EXPECT_EQ(v.minor, 6);
    EXPECT_EQ(v.micro, 8);
    UI_SetSystemVersionProvider(NoVersion);
    EXPECT_FALSE(UI_GetSystemVersion(&v));
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 0);
    UI_SetSystemVersionProvider(old);
    EXPECT_TRUE(UI_GetSystemVersion(&v));  // this machine has os-release or uname
    EXPECT_GT(v.major, 0);
}

} // namespace
