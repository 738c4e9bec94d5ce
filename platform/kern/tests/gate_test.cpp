// Work loops and command gates: recursion released and restored across a
// sleep, wake-ups of one and of all sleepers, deadlines on the test clock,
// interrupt actions serialised with gate work, event sources joining and
// leaving, and the refusals that guard interrupt context.
#include "testsupport/poll.h"
#include "platform/kern/kern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// Runs a std::function as a gate action.
KernReturn Call(KernObject*, void* fn, void*, void*, void*)
{
    (*static_cast<std::function<KernReturn()>*>(fn))();
    // The function's own result is dropped, so tests pass results out through captured variables.
    // Any value other than KERN_SUCCESS that OnGate returns therefore comes from the gate itself,
    // such as a refusal.
    return KERN_SUCCESS;
}

// Hands over the address of the local fn, which works because runAction runs the action before it
// returns.
KernReturn OnGate(KernCommandGate* gate, std::function<KernReturn()> fn) { return gate->runAction(Call, &fn); }

// Gives each test a fresh loop with one gate on it. A test that releases the gate itself must set
// gate to nullptr, so that TearDown neither removes nor releases it again.
class GateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KernClock_UseReal();
        loop = KernWorkLoop::workLoop();
        ASSERT_NE(loop, nullptr);
        gate = KernCommandGate::commandGate(nullptr);
        ASSERT_NE(gate, nullptr);
        ASSERT_EQ(loop->addEventSource(gate), KERN_SUCCESS);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a failed ASSERT in SetUp, hence the null checks. A
        // non-null gate implies a non-null loop, because SetUp creates the loop first.
        if (gate) {
            loop->removeEventSource(gate);
            gate->release();
        }
        if (loop) loop->release();
        // The clock choice outlives the fixture, so a test that switched to the test clock must
        // not leave it on for the next one.
        KernClock_UseReal();
    }

    // Starts a thread that sleeps on `event` in the gate and returns once it
    // sleeps (the gate is free again).
    std::thread Sleeper(void* event, std::atomic<int>* result, uint64_t deadline = KERN_FOREVER,
                        bool interruptible = true)
    {
        std::atomic<bool> entered{false};
        // The thread outlives this call, so event, result and the options are copied into it. Only
        // entered is taken by reference, and this function waits for the write to it.
        std::thread t([=, this, &entered] {
            OnGate(gate, [&] {
                // Set while the gate is held, with no release before commandSleep. Whoever sees it
                // and then gets the gate knows that the sleep has begun. The result is stored only
                // when commandSleep returns, so a result still at -1 means the thread is asleep.
                entered = true;
                *result = gate->commandSleep(event, deadline, interruptible);
                return KERN_SUCCESS;
            });
        });
        EXPECT_TRUE(Eventually([&] { return entered.load(); }));
        OnGate(gate, [] { return KERN_SUCCESS; }); // gets in only once the sleeper let go
        return t;
    }

    KernWorkLoop* loop = nullptr;
    KernCommandGate* gate = nullptr;
};

// Two nested gate actions and one closeGate make three levels. The sleep must give up all three,
// or the second thread could not enter, and must take all three back before it returns.
TEST_F(GateTest, SleepReleasesEveryRecursionLevelAndRestoresThem)
{
    int event = 0;
    std::atomic<bool> otherEntered{false};
    std::atomic<bool> stillHeldAfterInnerReturns{false};
    std::atomic<bool> heldAfterWake{false};
    std::atomic<int> result{-1};
    std::atomic<bool> sleeping{false};

    std::thread sleeper([&] {
        OnGate(gate, [&] {
            OnGate(gate, [&] {
                loop->closeGate(); // a third level
                sleeping = true;
                result = gate->commandSleep(&event);
                heldAfterWake = loop->inGate();
                // Balances only the closeGate above. The two outer levels are left to the nested
                // runAction calls.
                loop->openGate();
                return KERN_SUCCESS;
            });
            // Tells a full restore from a partial one: had the sleep taken back a single level,
            // openGate would already have used it up and the gate would be free here.
            stillHeldAfterInnerReturns = loop->inGate();
            return KERN_SUCCESS;
        });
    });
    // Another thread gets the gate while the three-level owner sleeps.
    EXPECT_TRUE(Eventually([&] { return sleeping.load(); }));
    EXPECT_EQ(OnGate(gate, [&] {
                  // A result of -1, read while holding the gate, proves that this thread got in
                  // during the sleep and not after it.
                  otherEntered = result == -1;
                  return KERN_SUCCESS;
              }),
              KERN_SUCCESS);
    EXPECT_TRUE(otherEntered);
    // The previous gate action could enter only once the sleeper had let go, so this wake-up
    // cannot arrive before the sleep and be lost.
    OnGate(gate, [&] {
        gate->commandWakeup(&event);
        return KERN_SUCCESS;
    });
    sleeper.join();
    EXPECT_EQ(result, KernSleep_Awakened);
    EXPECT_TRUE(heldAfterWake);
    EXPECT_TRUE(stillHeldAfterInnerReturns);
    EXPECT_FALSE(loop->inGate());
}

TEST_F(GateTest, WakeupOfOneWakesTheLongestSleeperAndWakeupOfAllTheRest)
{
    int event = 0, otherEvent = 0;
    std::atomic<int> results[3] = {-1, -1, -1};
    std::atomic<int> other{-1};
    std::vector<std::thread> threads;
    // Sleeper returns only once its thread is asleep, so the threads queue in index order and
    // results[0] belongs to the longest sleeper.
    for (auto& r : results) threads.push_back(Sleeper(&event, &r));
    threads.push_back(Sleeper(&otherEvent, &other));

    // The second argument selects one sleeper when true and all sleepers of the event when false.
    // This call is made without holding the gate, the next one from inside it.
    gate->commandWakeup(&event, true);
    ASSERT_TRUE(Eventually([&] { return results[0] == KernSleep_Awakened; }));
    // Gives a wrongly woken sleeper time to store its result before the two checks for -1.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(results[2], -1);

    OnGate(gate, [&] {
        gate->commandWakeup(&event, false);
        return KERN_SUCCESS;
    });
    ASSERT_TRUE(Eventually([&] { return results[1] == KernSleep_Awakened && results[2] == KernSleep_Awakened; }));
    EXPECT_EQ(other, -1); // another event is not woken
    gate->commandWakeup(&otherEvent);
    for (auto& t : threads) t.join();
    EXPECT_EQ(other, KernSleep_Awakened);
}

TEST_F(GateTest, WakeupWithoutSleeperIsLost)
{
    int event = 0;
    // Nobody sleeps on the event yet. If wake-ups were remembered, the sleep below would end with
    // KernSleep_Awakened and not run into its 30 ms deadline.
    gate->commandWakeup(&event);
    std::atomic<int> result{-1};
    std::thread t = Sleeper(&event, &result, Kern_Deadline(30 * KERN_NS_PER_MS));
    t.join();
    EXPECT_EQ(result, KernSleep_TimedOut);
}

TEST_F(GateTest, DeadlineOnTheTestClockPassesOnlyWhenTheClockDoes)
{
    // Starts the test clock at 1,000,000 ms. The ull suffix makes the whole product 64-bit.
    KernClock_UseTest(1000ull * 1000 * KERN_NS_PER_MS);
    // With an endless grace the clock moves only through KernTestClock_Advance; a short grace lets
    // a sleep run to its deadline by itself, as the next test shows.
    KernTestClock_SetGrace(KERN_FOREVER);
    int event = 0;
    std::atomic<int> result{-1};
    std::thread t = Sleeper(&event, &result, Kern_Deadline(2000 * KERN_NS_PER_MS));

    // The deadline lies 2000 ms after the start. This step stops 100 ms short of it, and the later
    // one of 200 ms reaches 2100 ms and passes it.
    KernTestClock_Advance(1900 * KERN_NS_PER_MS);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(result, -1);
    KernTestClock_Advance(200 * KERN_NS_PER_MS);
    t.join();
    EXPECT_EQ(result, KernSleep_TimedOut);
}

// A sleep of 240000 ms, four minutes of test time, must end by itself after a real grace of about
// 5 ms, with the clock carried to the deadline: from 1,000,000 ms to at least 1,240,000 ms.
TEST_F(GateTest, LongDeadlineOnTheTestClockEndsAfterTheGraceAndMovesTheClock)
{
    const uint64_t start = 1000ull * 1000 * KERN_NS_PER_MS;
    KernClock_UseTest(start);
    KernTestClock_SetGrace(5 * KERN_NS_PER_MS);
    int event = 0;
    std::atomic<int> result{-1};
    const auto realStart = std::chrono::steady_clock::now();
    std::thread t = Sleeper(&event, &result, Kern_Deadline(240000 * KERN_NS_PER_MS));
    t.join();
    EXPECT_EQ(result, KernSleep_TimedOut);
    EXPECT_GE(Kern_Now(), start + 240000 * KERN_NS_PER_MS);
    // Measured on steady_clock, which the test clock does not touch, so it shows that the four
    // minutes were not really waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 10s);
}

TEST_F(GateTest, WakeupBeforeTheDeadlineWinsOnTheTestClock)
{
    const uint64_t start = 1000ull * 1000 * KERN_NS_PER_MS;
    KernClock_UseTest(start);
    KernTestClock_SetGrace(KERN_FOREVER);
    int event = 0;
    std::atomic<int> result{-1};
    std::thread t = Sleeper(&event, &result, Kern_Deadline(500 * KERN_NS_PER_MS));
    gate->commandWakeup(&event);
    t.join();
    EXPECT_EQ(result, KernSleep_Awakened);
    // The clock has not moved at all, so the sleep cannot have ended through its deadline.
    EXPECT_EQ(Kern_Now(), start);
}

// Both threads sleep on the same event and differ only in the interruptible flag, so the flag
// alone decides which of them interruptSleepers ends.
TEST_F(GateTest, InterruptSleepersEndsOnlyInterruptibleSleeps)
{
    int event = 0;
    std::atomic<int> interruptible{-1}, steadfast{-1};
    std::thread a = Sleeper(&event, &interruptible, KERN_FOREVER, true);
    std::thread b = Sleeper(&event, &steadfast, KERN_FOREVER, false);
    gate->interruptSleepers();
    a.join();
    EXPECT_EQ(interruptible, KernSleep_Interrupted);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(steadfast, -1);
    gate->commandWakeup(&event);
    b.join();
    EXPECT_EQ(steadfast, KernSleep_Awakened);
}

TEST_F(GateTest, GateLeavingItsLoopEndsItsSleeps)
{
    int event = 0;
    std::atomic<int> result{-1};
    // The sleep is not interruptible and has no deadline, yet removing the gate must still end it,
    // or the join below would hang.
    std::thread t = Sleeper(&event, &result, KERN_FOREVER, false);
    EXPECT_EQ(loop->removeEventSource(gate), KERN_SUCCESS);
    t.join();
    EXPECT_EQ(result, KernSleep_Interrupted);
    EXPECT_EQ(OnGate(gate, [] { return KERN_SUCCESS; }), KERN_NOT_READY);
    // Released only after the join, because the sleeper uses the gate until its action returns.
    gate->release();
    gate = nullptr;
}

TEST_F(GateTest, SleepOutsideTheGateIsRefused)
{
    int event = 0;
    EXPECT_EQ(gate->commandSleep(&event), KernSleep_NotPermitted);
}

TEST_F(GateTest, EventSourcesJoinOneLoopAndLeaveOnlyTheirs)
{
    KernWorkLoop* second = KernWorkLoop::workLoop();
    ASSERT_NE(second, nullptr);
    // A source that is already on a loop is refused even by that same loop, not only by a second
    // one.
    EXPECT_EQ(loop->addEventSource(gate), KERN_BUSY);
    EXPECT_EQ(second->addEventSource(gate), KERN_BUSY);
    // A loop that does not own the source must refuse and leave the membership alone, which the
    // getWorkLoop check confirms.
    EXPECT_EQ(second->removeEventSource(gate), KERN_BAD_ARGUMENT);
    EXPECT_EQ(gate->getWorkLoop(), loop);
    second->release();
}

TEST_F(GateTest, DisabledGateRefusesNewcomersButNotItsOwner)
{
    KernReturn inner = KERN_ERROR;
    OnGate(gate, [&] {
        gate->disable();
        // Entered while this thread already holds the gate, so disable must let it through. The
        // same call after the outer action has returned gets KERN_ABORTED.
        inner = OnGate(gate, [] { return KERN_SUCCESS; });
        return KERN_SUCCESS;
    });
    EXPECT_EQ(inner, KERN_SUCCESS);
    EXPECT_EQ(OnGate(gate, [] { return KERN_SUCCESS; }), KERN_ABORTED);
    gate->enable();
    EXPECT_EQ(OnGate(gate, [] { return KERN_SUCCESS; }), KERN_SUCCESS);
}

TEST_F(GateTest, ActionMayReleaseTheGateAndItsLoop)
{
    // The last references go inside the action; the call keeps both alive.
    gate->retain();
    loop->retain();
    KernWorkLoop* l = loop;
    KernCommandGate* g = gate;
    // Gives back the extra references and the loop's hold on the gate while runAction is still
    // using both objects.
    OnGate(gate, [&] {
        l->removeEventSource(g);
        g->release();
        l->release();
        return KERN_SUCCESS;
    });
    // The retain above and the release in the action cancel out, and the loop's hold ended with
    // the removal. What remains is the reference SetUp got from the factory.
    EXPECT_EQ(gate->getRetainCount(), 1);
    EXPECT_EQ(loop->getRetainCount(), 1);
    gate->release();
    gate = nullptr;
}

// ---------------------------------------------------------------------------
// Interrupt event sources over a provider the test fires by hand.

class FakeProvider final : public KernService {
public:
    explicit FakeProvider(int type) : type_(type) {}

    KernReturn getInterruptType(int source, int* type) override
    {
        if (source != 0) return KERN_NO_INTERRUPT;
        *type = type_;
        return KERN_SUCCESS;
    }
    KernReturn registerInterrupt(int source, void* target, KernInterruptHandler handler, void* refCon) override
    {
        std::lock_guard<std::mutex> g(m_);
        // There is one handler slot, for source 0. A second registration is refused until
        // unregisterInterrupt empties it.
        if (source != 0 || handler_) return KERN_BUSY;
        target_ = target;
        handler_ = handler;
        refCon_ = refCon;
        return KERN_SUCCESS;
    }
    KernReturn unregisterInterrupt(int source) override
    {
        // Done before taking m_, because disableInterrupt locks the same non-recursive mutex. For
        // the same reason the handler must not call this method: fire holds m_ while the handler
        // runs.
        disableInterrupt(source);
        std::lock_guard<std::mutex> g(m_);
        handler_ = nullptr;
        return KERN_SUCCESS;
    }
    KernReturn enableInterrupt(int) override
    {
        std::lock_guard<std::mutex> g(m_);
        enabled_ = true;
        enables_++;
        return KERN_SUCCESS;
    }
    KernReturn disableInterrupt(int) override
    {
        // fire holds m_ during the handler, so locking again on that thread would deadlock. The
        // thread already owns the state and may write it directly; other threads take the lock and
        // so wait for a running handler to finish.
        if (std::this_thread::get_id() == firing_) {
            enabled_ = false; // from the handler itself
            disables_++;
            return KERN_SUCCESS;
        }
        std::lock_guard<std::mutex> g(m_);
        enabled_ = false;
        disables_++;
        return KERN_SUCCESS;
    }
    // Calls the handler in primary interrupt context on a thread of its own,
    // when registered and enabled. True when it was called.
    bool fire()
    {
        bool called = false;
        std::thread t([&] {
            std::lock_guard<std::mutex> g(m_);
            firing_ = std::this_thread::get_id();
            if (handler_ && enabled_) {
                KernPrimaryInterruptScope scope;
                handler_(target_, refCon_, this, 0);
                called = true;
            }
            firing_ = std::thread::id{};
        });
        // Waits for the handler, so masking done by the handler is visible as soon as fire
        // returns. Actions on the loop's thread may still be pending.
        t.join();
        return called;
    }
    bool enabled()
    {
        std::lock_guard<std::mutex> g(m_);
        return enabled_;
    }
    int enables()
    {
        std::lock_guard<std::mutex> g(m_);
        return enables_;
    }
    int disables()
    {
        std::lock_guard<std::mutex> g(m_);
        return disables_;
    }

private:
    int type_;
    std::mutex m_;
    // Atomic because disableInterrupt reads it before it holds m_.
    std::atomic<std::thread::id> firing_{};
    void* target_ = nullptr;
    KernInterruptHandler handler_ = nullptr;
    void* refCon_ = nullptr;
    bool enabled_ = false;
    int enables_ = 0;
    int disables_ = 0;
};

// Shared record of what the filter and the action saw. Its fields are mostly atomic because the
// firing thread, the loop's thread and the test thread all touch them.
struct IrqOwner final : public KernObject {
    KernWorkLoop* loop = nullptr;
    KernCommandGate* gate = nullptr;
    std::atomic<bool> claim{true};
    std::atomic<int> filters{0};
    std::atomic<int> actions{0};
    // Sums the counts passed to the action, whereas actions counts the calls. Two interrupts
    // handled in one call give counted 2 and actions 1.
    std::atomic<int> counted{0};
    // Set by a test while it works on the gate; an action that runs meanwhile records it in
    // overlapped.
    std::atomic<bool> gateBusy{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> actionLevel{-1};
    std::atomic<bool> actionInGate{false};
    // Only its address matters, as the key for sleeping and waking.
    int event = 0;
};

bool Filter(KernObject* owner, KernInterruptEventSource*)
{
    auto* o = static_cast<IrqOwner*>(owner);
    // The filter runs at level 2, in primary interrupt context, while the action runs later at
    // level 1.
    EXPECT_EQ(Kern_InterruptLevel(), 2);
    o->filters++;
    return o->claim;
}

void Action(KernObject* owner, KernInterruptEventSource*, int count)
{
    auto* o = static_cast<IrqOwner*>(owner);
    if (o->gateBusy) o->overlapped = true;
    o->actionLevel = Kern_InterruptLevel();
    o->actionInGate = o->loop->inGate() && o->loop->onThread();
    o->counted += count;
    // Raised after the level and gate observations are stored, because tests wait for this counter
    // and then read them.
    o->actions++;
    o->gate->commandWakeup(&o->event);
}

// Runs each test once per interrupt type. The source is created but not put on the loop, so that a
// test can look at the state before it joins.
class InterruptTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        KernClock_UseReal();
        provider = new FakeProvider(GetParam());
        owner = new IrqOwner;
        owner->loop = KernWorkLoop::workLoop();
        owner->gate = KernCommandGate::commandGate(owner);
        ASSERT_EQ(owner->loop->addEventSource(owner->gate), KERN_SUCCESS);
        source = KernInterruptEventSource::interruptEventSource(owner, Action, Filter, provider, 0);
        ASSERT_NE(source, nullptr);
    }
    void TearDown() override
    {
        // The source goes before the gate and the owner because its action uses both. A test that
        // has released it leaves nullptr here.
        if (source) {
            owner->loop->removeEventSource(source);
            source->release();
        }
        owner->loop->removeEventSource(owner->gate);
        owner->gate->release();
        owner->loop->release();
        owner->release();
        provider->release();
    }
    FakeProvider* provider = nullptr;
    IrqOwner* owner = nullptr;
    KernInterruptEventSource* source = nullptr;
};

TEST_P(InterruptTest, DeliversOnlyWhileEnabledAndOnALoop)
{
    EXPECT_FALSE(provider->fire()); // not on a loop: masked at the provider
    ASSERT_EQ(owner->loop->addEventSource(source), KERN_SUCCESS);
    EXPECT_TRUE(provider->enabled());
    source->disable();
    EXPECT_FALSE(provider->fire());
    // Undoes the disable made on the source itself, so the next interrupt gets through.
    owner->loop->enableAllInterrupts();
    EXPECT_TRUE(provider->fire());
    ASSERT_TRUE(Eventually([&] { return owner->actions == 1; }));
    EXPECT_EQ(owner->actionLevel, 1);
    EXPECT_TRUE(owner->actionInGate);
}

TEST_P(InterruptTest, ActionWaitsForGateWorkAndRunsWhileItSleeps)
{
    ASSERT_EQ(owner->loop->addEventSource(source), KERN_SUCCESS);
    int result = -1;
    OnGate(owner->gate, [&] {
        owner->gateBusy = true;
        // fire joins its thread, so it could not return here if the handler needed the gate. Only
        // the action does, and it stays pending.
        EXPECT_TRUE(provider->fire());
        std::this_thread::sleep_for(30ms); // busy on the gate: the action must wait
        const bool ranEarly = owner->actions != 0;
        // Cleared before the sleep, since the action may rightly run once the sleep frees the
        // gate. It cannot run earlier, so its wake-up cannot be missed.
        owner->gateBusy = false;
        EXPECT_FALSE(ranEarly);
        // The driver's pattern: sleep in the gate until the interrupt action wakes us.
        result = owner->gate->commandSleep(&owner->event, Kern_Deadline(10000 * KERN_NS_PER_MS));
        return KERN_SUCCESS;
    });
    EXPECT_EQ(result, KernSleep_Awakened);
    EXPECT_EQ(owner->actions, 1);
    EXPECT_FALSE(owner->overlapped);
}

TEST_P(InterruptTest, FilterDecidesWhetherTheActionRuns)
{
    ASSERT_EQ(owner->loop->addEventSource(source), KERN_SUCCESS);
    owner->claim = false;
    EXPECT_TRUE(provider->fire());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(owner->filters, 1);
    EXPECT_EQ(owner->actions, 0);
    // An interrupt that the filter turned down does not count as delivered.
    EXPECT_EQ(source->deliveredCount(), 0u);
}

TEST_P(InterruptTest, LevelSourcesStayMaskedUntilTheActionHasRun)
{
    const bool level = GetParam() == KERN_INTERRUPT_TYPE_LEVEL;
    ASSERT_EQ(owner->loop->addEventSource(source), KERN_SUCCESS);
    // Holding the gate keeps the action pending. A level source is then masked, so the second fire
    // returns false and one interrupt is counted. A messaged source stays enabled and both are
    // counted.
    OnGate(owner->gate, [&] {
        EXPECT_TRUE(provider->fire());
        // The action cannot run while we hold the gate.
        EXPECT_EQ(provider->enabled(), !level);
        EXPECT_EQ(provider->fire(), !level); // a second message is not masked
        return KERN_SUCCESS;
    });
    // Checks the sum and not the number of calls, since both messages may reach the action
    // together. For a level source, enabled turning true again shows that the mask is lifted after
    // the action.
    ASSERT_TRUE(Eventually([&] { return owner->counted == (level ? 1 : 2) && provider->enabled(); }));
}

// Supplies the readable suffix that GoogleTest adds to each test name for the parameter.
std::string TypeName(const ::testing::TestParamInfo<int>& info)
{
    return info.param == KERN_INTERRUPT_TYPE_LEVEL ? "Level" : "Messaged";
}

INSTANTIATE_TEST_SUITE_P(Types, InterruptTest,
                         ::testing::Values(KERN_INTERRUPT_TYPE_LEVEL, KERN_INTERRUPT_TYPE_MESSAGED), TypeName);

TEST_P(InterruptTest, LoopReleasedByItsOwnInterruptActionWindsDown)
{
    // The action drops the last references to its source and its loop.
    static KernInterruptEventSource* lastSource;
    // Static so that the lambda below needs no captures and can serve as a plain action function.
    static KernWorkLoop* lastLoop;
    static std::atomic<bool> done;
    // The static keeps its value from the run with the other interrupt type, so it must be reset.
    done = false;
    // The fixture's source holds the provider's only interrupt; free it first.
    source->release();
    source = nullptr;
    lastSource = KernInterruptEventSource::interruptEventSource(
        owner, [](KernObject*, KernInterruptEventSource*, int) {
            // Removal drops the loop's reference, the last one on the source, while the source's
            // own action is still running. The loop's last reference follows on the next line.
            lastLoop->removeEventSource(lastSource);
            lastLoop->release();
            done = true;
        },
        nullptr, provider, 0);
    ASSERT_NE(lastSource, nullptr);
    lastLoop = KernWorkLoop::workLoop();
    ASSERT_EQ(lastLoop->addEventSource(lastSource), KERN_SUCCESS);
    lastSource->release(); // the loop holds it now
    EXPECT_TRUE(provider->fire());
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    // The provider ends up masked, which shows that the source was shut down and not merely
    // forgotten.
    ASSERT_TRUE(Eventually([&] { return !provider->enabled(); }));
}

// ---------------------------------------------------------------------------
// Refusals that guard interrupt context (a kernel would panic).

using GateDeathTest = GateTest;

TEST_F(GateDeathTest, SleepingLockInTheInterruptActionPanics)
{
    // This style runs the test afresh in a new process instead of carrying on after a bare fork,
    // which would not copy the work loop's thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The action runs on the loop's thread after fire has returned, so the closing sleep keeps the
    // process alive long enough for the panic. Without one, the statement ends normally and the
    // check fails.
    EXPECT_DEATH(
        {
            KernLock* ioLock = KernLock_Alloc();
            auto* provider = new FakeProvider(KERN_INTERRUPT_TYPE_MESSAGED);
            auto* owner = new IrqOwner;
            owner->loop = loop;
            owner->gate = gate;
            static KernLock* lockForAction;
            lockForAction = ioLock;
            auto* src = KernInterruptEventSource::interruptEventSource(
                owner, [](KernObject*, KernInterruptEventSource*, int) { KernLock_Lock(lockForAction); }, nullptr,
                provider, 0);
            loop->addEventSource(src);
            provider->fire();
            std::this_thread::sleep_for(5s);
        },
        "KernLock_Lock in interrupt context");
}

// The scope marks this thread as being in primary interrupt context, so entering the gate must
// itself panic; the action is empty because it should not be reached.
TEST_F(GateDeathTest, GateFromPrimaryInterruptContextPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KernPrimaryInterruptScope scope;
            OnGate(gate, [] { return KERN_SUCCESS; });
        },
        "primary interrupt context");
}

TEST_F(GateDeathTest, GateSleepWithASpinLockHeldPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KernSpinLock* spin = KernSpinLock_Alloc();
            int event = 0;
            OnGate(gate, [&] {
                // Left locked on purpose, so that commandSleep finds it held. The panic must come
                // from the attempt to sleep, and the 1 ms deadline only bounds the wait if none
                // comes.
                KernSpinLock_Lock(spin);
                gate->commandSleep(&event, Kern_Deadline(KERN_NS_PER_MS));
                return KERN_SUCCESS;
            });
        },
        "spin lock held");
}

} // namespace
