// QuickTime layer: routine thunks and their procedure information, the
// component registry (search, instances, storage, standard calls, string
// lists), component libraries loaded from a shared object, memory handles,
// the driven clock with time bases, codec information and image description
// properties.
#include "platform/quicktime/quicktime.h"
#include "platform/quicktime/vdig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Routine thunks.

struct Seen {
    // The fields differ in width and signedness, so a parameter that is shifted, truncated or
    // wrongly extended on its way to Record shows up as a wrong value.
    int16_t a;
    uint8_t b;
    int32_t c;
    int64_t d;
    uint32_t e;
    const char* p;
    int calls;
};

// The braced list is evaluated before the assignment, so the old call count is read, raised by one
// and stored back while the other fields are replaced. The result 7 is nonzero, so a
// passed-through result can't be mistaken for noErr.
ComponentResult Record(Seen* s, int16_t a, uint8_t b, int32_t c, int64_t d, uint32_t e, const char* p)
{
    *s = {a, b, c, d, e, p, s->calls + 1};
    return 7;
}
ComponentResult NoParameters(Seen* s)
{
    s->calls++;
    return 0;
}

// The result code takes the low four bits and each later code takes three, so storage starts at
// bit 4 and the first parameter at bit 7. Codes 1, 2, 3 and 4 stand for 1, 2, 4 and 8 bytes. The
// parameter count includes storage: Record gives 7 for its six parameters, NoParameters gives 1.
TEST(ComponentCallTest, ProcInfoRecordsResultStorageAndEachParameterSize)
{
    // result 4 bytes (3), storage 8 (4), then 2, 1, 4, 8, 4, 8 bytes.
    constexpr ProcInfoType expected = 3 | 4u << 4 | 2u << 7 | 1u << 10 | 3u << 13 | 4u << 16 | 3u << 19 | 4u << 22;
    EXPECT_EQ(ComponentCall<&Record>::procInfo, expected);
    EXPECT_EQ(ProcInfoParamCount(ComponentCall<&Record>::procInfo), 7);
    EXPECT_EQ(ComponentCall<&NoParameters>::procInfo, 3u | 4u << 4);
    EXPECT_EQ(ProcInfoParamCount(ComponentCall<&NoParameters>::procInfo), 1);
}

TEST(ComponentCallTest, SlotsCarryIntegersByTheirTypeAndPointersAsAddresses)
{
    const char text[] = "x";
    ComponentParameters p{};
    // The size is in bytes at eight per slot, and storage isn't counted because it travels
    // separately: six parameters make 48.
    p.paramSize = 6 * 8;
    p.params[0] = qt_detail::ToSlot(int16_t(-5));
    // 250 doesn't fit a signed byte, so reading the slot with the wrong signedness would give -6.
    p.params[1] = qt_detail::ToSlot(uint8_t(250));
    p.params[2] = qt_detail::ToSlot(int32_t(-70000));
    // The low 32 bits of this value are all zero, so cutting the slot to 32 bits would turn it
    // into 0.
    p.params[3] = qt_detail::ToSlot(int64_t(-1) << 40);
    p.params[4] = qt_detail::ToSlot(uint32_t(0xFFFFFFF0u));
    p.params[5] = qt_detail::ToSlot(text);
    EXPECT_EQ(p.params[0], 0xFFFFFFFFFFFFFFFBull);  // sign-extended
    EXPECT_EQ(p.params[4], 0xFFFFFFF0ull);          // zero-extended
    Seen s{};
    EXPECT_EQ(CallComponentFunctionWithStorageProcInfo(&s, &p, ComponentCall<&Record>::Call,
                                                       ComponentCall<&Record>::procInfo),
              7);
    EXPECT_EQ(s.a, -5);
    EXPECT_EQ(s.b, 250);
    EXPECT_EQ(s.c, -70000);
    EXPECT_EQ(s.d, int64_t(-1) << 40);
    EXPECT_EQ(s.e, 0xFFFFFFF0u);
    EXPECT_EQ(s.p, text);
}

TEST(ComponentCallTest, BlockWithAnotherParameterCountIsABadSelectorAndNotCalled)
{
    Seen s{};
    // Record needs exactly 48 bytes. The sizes tried are no slots, one slot too few (40), one too
    // many (56), and 52, which isn't a whole number of slots.
    for (uint8_t size : {0, 5 * 8, 7 * 8, 6 * 8 + 4}) {
        ComponentParameters p{};
        p.paramSize = size;
        EXPECT_EQ(CallComponentFunctionWithStorageProcInfo(&s, &p, ComponentCall<&Record>::Call,
                                                           ComponentCall<&Record>::procInfo),
                  badComponentSelector)
            << int(size);
    }
    // The zeroed block has size 0, which is right for NoParameters, so the null function is the
    // only reason left to refuse the first call. The same block then succeeds once a real function
    // is passed.
    ComponentParameters p{};
    EXPECT_EQ(CallComponentFunctionWithStorageProcInfo(&s, &p, nullptr, ComponentCall<&NoParameters>::procInfo),
              badComponentSelector);
    EXPECT_EQ(s.calls, 0);
    EXPECT_EQ(CallComponentFunctionWithStorageProcInfo(&s, &p, ComponentCall<&NoParameters>::Call,
                                                       ComponentCall<&NoParameters>::procInfo),
              0);
    EXPECT_EQ(s.calls, 1);
}

// ---------------------------------------------------------------------------
// Registry.

struct Instance {
    // The close counter is reached through a pointer to memory outside the instance, so it can
    // still be read after TestClose has deleted the instance.
    int32_t value;
    int32_t* closes;
};
// These are globals because an open routine runs before its instance has storage to read settings
// from. RegistryTest::SetUp resets both, so one test's values don't reach the next.
int32_t gOpenResult = noErr;
int32_t gCloses = 0;

ComponentResult TestOpen(Instance*, ComponentInstance self)
{
    // Returning before the allocation means a failed open leaves nothing to free, which matters
    // because no close call follows it.
    if (gOpenResult != noErr) return gOpenResult;
    SetComponentInstanceStorage(self, new Instance{41, &gCloses});
    return noErr;
}
ComponentResult TestClose(Instance* s, ComponentInstance)
{
    // The counter is raised before the delete, since the pointer to it lives in the instance. Null
    // storage is accepted and not counted.
    if (s) (*s->closes)++;
    delete s;
    return noErr;
}
ComponentResult TestVersion(Instance*) { return 0x20003; }
// Only selector 5, the one TestDispatch routes to TestAdd, is reported as implemented.
ComponentResult TestCanDo(Instance*, int16_t selector) { return selector == 5; }
ComponentResult TestAdd(Instance* s, int32_t amount, int32_t* result)
{
    *result = s->value += amount;
    return noErr;
}

template <auto F> ComponentResult Run(void* storage, ComponentParameters* params)
{
    // The thunk and its procedure information both come from the same F, so the parameter count
    // that is checked always belongs to the function that is called.
    return CallComponentFunctionWithStorageProcInfo(storage, params, ComponentCall<F>::Call, ComponentCall<F>::procInfo);
}
ComponentResult TestDispatch(ComponentParameters* params, void* storage)
{
    switch (params->what) {
    case kComponentOpenSelect: return Run<&TestOpen>(storage, params);
    case kComponentCloseSelect: return Run<&TestClose>(storage, params);
    case kComponentVersionSelect: return Run<&TestVersion>(storage, params);
    case kComponentCanDoSelect: return Run<&TestCanDo>(storage, params);
    case 5: return Run<&TestAdd>(storage, params);
    default: return badComponentSelector;
    }
}

class RegistryTest : public ::testing::Test {
protected:
    // The order of registration matters: the search test expects a_ before b_. The flags 0x1, 0x3
    // and 0x0 are chosen so that a mask can separate the three components.
    void SetUp() override
    {
        gOpenResult = noErr;
        gCloses = 0;
        a_ = Add("vdig", "aaaa", "nrvn", 0x1);
        b_ = Add("vdig", "bbbb", "othr", 0x3);
        c_ = Add("imco", "aaaa", "nrvn", 0x0);
    }
    void TearDown() override
    {
        // Unregistering must succeed, so a test has to close the instances it opens and leave all
        // three members naming registered components.
        for (Component c : {a_, b_, c_}) EXPECT_EQ(UnregisterComponent(c), noErr);
    }
    // Each code is taken as an array of five characters, four plus the terminator, so a literal of
    // another length doesn't compile.
    Component Add(const char (&type)[5], const char (&sub)[5], const char (&maker)[5], uint32_t flags)
    {
        ComponentDescription d{QT_FOURCC(type), QT_FOURCC(sub), QT_FOURCC(maker), flags, 0};
        ComponentStrings s{"name", "info", 512, 2, kStrings};
        return RegisterComponent(&d, TestDispatch, &s);
    }
    static constexpr const char* kStrings[2] = {"first", "second"};
    Component a_ = nullptr, b_ = nullptr, c_ = nullptr;
};

TEST_F(RegistryTest, SearchMatchesEachCodeOrAnyAndTheMaskedFlags)
{
    struct Case {
        ComponentDescription looking;
        int count;
        Component first;
    };
    // A zero code matches anything, and the last two numbers are the wanted flags and the mask.
    // With 0x2 under mask 0x2 only b_ (0x3) matches. With 0x0 under mask 0x1 neither 'vdig'
    // component does, since both have that bit set. The first row expects 3, so nothing else may
    // be registered while this test runs.
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, 3, a_},
        {{QT_FOURCC("vdig"), 0, 0, 0, 0}, 2, a_},
        {{0, QT_FOURCC("aaaa"), 0, 0, 0}, 2, a_},
        {{0, 0, QT_FOURCC("othr"), 0, 0}, 1, b_},
        {{QT_FOURCC("vdig"), 0, 0, 0x2, 0x2}, 1, b_},
        {{QT_FOURCC("vdig"), 0, 0, 0x0, 0x1}, 0, nullptr},
        {{QT_FOURCC("none"), 0, 0, 0, 0}, 0, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CountComponents(&c.looking), c.count);
        EXPECT_EQ(FindNextComponent(nullptr, &c.looking), c.first);
    }
    const ComponentDescription vdig{QT_FOURCC("vdig"), 0, 0, 0, 0};
    // The search resumes after the component passed in. After b_ only c_ remains, and its type is
    // 'imco', so the result is null.
    EXPECT_EQ(FindNextComponent(a_, &vdig), b_);
    EXPECT_EQ(FindNextComponent(b_, &vdig), nullptr);
    ComponentDescription d{};
    Str255 name;
    ASSERT_EQ(GetComponentInfo(b_, &d, name), noErr);
    EXPECT_EQ(d.componentManufacturer, QT_FOURCC("othr"));
    // The name is a Pascal string: the first byte is the length and the text follows, so the
    // length is passed explicitly instead of relying on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "name");
}

TEST_F(RegistryTest, InstanceKeepsItsStorageAcrossCallsUntilClosed)
{
    ComponentInstance ci = OpenComponent(a_);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(GetComponentOfInstance(ci), a_);
    EXPECT_EQ(static_cast<Instance*>(GetComponentInstanceStorage(ci))->value, 41);
    int32_t result = 0;
    // TestAdd changes the stored value, so the two calls build on each other: 41 + 1 = 42, then 42
    // - 10 = 32.
    EXPECT_EQ(CallComponentSelector(ci, 5, int32_t(1), &result), noErr);
    EXPECT_EQ(CallComponentSelector(ci, 5, int32_t(-10), &result), noErr);
    EXPECT_EQ(result, 32);
    EXPECT_EQ(CallComponentSelector(ci, 5, int32_t(1)), badComponentSelector);  // one parameter short
    EXPECT_EQ(GetComponentVersion(ci), 0x20003);
    EXPECT_EQ(ComponentFunctionImplemented(ci, 5), 1);
    EXPECT_EQ(ComponentFunctionImplemented(ci, 6), 0);
    // The refusal leaves a_ registered, so the calls below still work and TearDown can unregister
    // it once the instance is closed.
    EXPECT_EQ(UnregisterComponent(a_), validInstancesExist);
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(gCloses, 1);
    EXPECT_EQ(CallComponentSelector(ci, 5, int32_t(1), &result), badComponentInstance);
    // CloseComponent returns the 16-bit OSErr, so the wider constant is narrowed the same way
    // before comparing.
    EXPECT_EQ(CloseComponent(ci), OSErr(badComponentInstance));
}

TEST_F(RegistryTest, FailedOpenEndsTheInstanceWithoutACloseCall)
{
    gOpenResult = memFullErr;
    // The variable starts with a non-null value, so finding null afterwards proves that the failed
    // open cleared it.
    ComponentInstance ci = reinterpret_cast<ComponentInstance>(this);
    EXPECT_EQ(OpenAComponent(a_, &ci), memFullErr);
    EXPECT_EQ(ci, nullptr);
    EXPECT_EQ(gCloses, 0);
    EXPECT_EQ(UnregisterComponent(b_), noErr);
    EXPECT_EQ(OpenComponent(b_), nullptr);  // no longer registered
    // b_ is registered again because TearDown expects to unregister all three components
    // successfully.
    b_ = Add("vdig", "bbbb", "othr", 0x3);
}

TEST_F(RegistryTest, IndexedStringsOfTheListAndMissingOnes)
{
    Str255 text;
    // Indexes count from 1, so 2 is the last string, while 0 and 3 fall outside the list. List 513
    // fails because the components were registered with list 512.
    ASSERT_EQ(GetComponentIndString(a_, text, 512, 2), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "second");
    EXPECT_EQ(GetComponentIndString(a_, text, 512, 0), resNotFound);
    EXPECT_EQ(GetComponentIndString(a_, text, 512, 3), resNotFound);
    EXPECT_EQ(GetComponentIndString(a_, text, 513, 1), resNotFound);
    // The lookup takes an open instance as well as a component. The length byte 5 is that of
    // "first". Once closed, the same value is neither, and the error becomes invalidComponentID.
    ComponentInstance ci = OpenComponent(a_);
    ASSERT_EQ(GetComponentIndString(ci, text, 512, 1), noErr);
    EXPECT_EQ(text[0], 5);
    CloseComponent(ci);
    EXPECT_EQ(GetComponentIndString(ci, text, 512, 1), invalidComponentID);
}

// ---------------------------------------------------------------------------
// Component libraries.

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp writes the unique name into this array, so it can't be a pointer to a literal.
        // The descriptor is closed at once because the library opens the log by name.
        char name[] = "/tmp/qttest_log_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        log_ = name;
        setenv("QTTEST_LOG", log_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QTTEST_LOG");
        // The failure switch is cleared here even if a test stopped early; left set, it would make
        // the library refuse to start in later tests.
        unsetenv("QTTEST_FAIL_START");
        std::remove(log_.c_str());
    }
    // The file is read afresh on each call, so a test can compare the log at several points. An
    // empty log gives an empty string.
    std::string Log()
    {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string log_;
};

TEST_F(LibraryTest, LoadStartsTheLibraryAndRegistersItsComponentsUntilTheLastUnload)
{
    const ComponentDescription looking{QT_FOURCC("test"), 0, QT_FOURCC("hlx "), 0, 0};
    // On success the result is the number of components the library registered; failures come back
    // through the same value as an error code.
    ASSERT_EQ(RegisterComponentLibrary(QT_TEST_COMPONENT, nullptr), 2);
    EXPECT_EQ(RegisterComponentLibrary(QT_TEST_COMPONENT, nullptr), 2);  // counted, not started again
    EXPECT_EQ(Log(), "start\n");
    EXPECT_EQ(CountComponents(&looking), 2);
    // The first match is 'one ', which comes first in the library's table. The string lookup below
    // depends on that, because 'two ' has no string list.
    Component c = FindNextComponent(nullptr, &looking);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(CallComponentSelector(ci, 0), 1);
    EXPECT_EQ(CallComponentSelector(ci, 0), 2);
    EXPECT_EQ(GetComponentVersion(ci), 0x10002);
    Str255 text;
    ASSERT_EQ(GetComponentIndString(ci, text, 512, 1), noErr);
    EXPECT_EQ(text[0], 11);
    // Two loads need two unloads. The first only lowers the count, and the second is refused while
    // ci is open without using up the load, so it succeeds after the close. That last unload
    // writes "stop", and a further one fails because no load remains.
    EXPECT_EQ(UnregisterComponentLibrary(QT_TEST_COMPONENT), noErr);  // one load left
    EXPECT_EQ(UnregisterComponentLibrary(QT_TEST_COMPONENT), validInstancesExist);
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(UnregisterComponentLibrary(QT_TEST_COMPONENT), noErr);
    EXPECT_EQ(Log(), "start\nstop\n");
    EXPECT_EQ(CountComponents(&looking), 0);
    EXPECT_EQ(UnregisterComponentLibrary(QT_TEST_COMPONENT), componentDllLoadErr);
}

TEST_F(LibraryTest, EntrySymbolReplacesTheResourcesDispatcher)
{
    // The table in the library names Dispatch, which reports 0x10002. Getting 0x30004 shows that
    // the named symbol took its place, here checked on the second component.
    ASSERT_EQ(RegisterComponentLibrary(QT_TEST_COMPONENT, "QTTestOtherDispatch"), 2);
    const ComponentDescription looking{QT_FOURCC("test"), QT_FOURCC("two "), 0, 0, 0};
    ComponentInstance ci = OpenComponent(FindNextComponent(nullptr, &looking));
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(GetComponentVersion(ci), 0x30004);
    CloseComponent(ci);
    EXPECT_EQ(UnregisterComponentLibrary(QT_TEST_COMPONENT), noErr);
}

TEST_F(LibraryTest, LibraryThatCannotStartOrLacksASymbolIsNotRegistered)
{
    // This attempt leaves no line in the log, so the missing symbol is noticed before the start
    // function runs. The single "start" checked below comes from the next attempt, and no "stop"
    // follows a start that failed.
    EXPECT_EQ(RegisterComponentLibrary(QT_TEST_COMPONENT, "NoSuchDispatch"), componentDllLoadErr);
    setenv("QTTEST_FAIL_START", "1", 1);
    EXPECT_EQ(RegisterComponentLibrary(QT_TEST_COMPONENT, nullptr), componentDllLoadErr);
    EXPECT_EQ(Log(), "start\n");
    EXPECT_EQ(RegisterComponentLibrary("/nonexistent/library.so", nullptr), componentDllLoadErr);
    const ComponentDescription looking{QT_FOURCC("test"), 0, 0, 0, 0};
    EXPECT_EQ(CountComponents(&looking), 0);
}

// ---------------------------------------------------------------------------
// Handles.

TEST(HandleTest, ResizeKeepsLeadingBytesAndClearsNewOnes)
{
    Handle h = NewHandleClear(4);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MemError(), noErr);
    EXPECT_EQ(GetHandleSize(h), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ((*h)[i], 0);
    memcpy(*h, "abcd", 4);
    // The block may move when it is resized, so the bytes are reached through *h again after each
    // call instead of through a saved pointer.
    SetHandleSize(h, 86);
    ASSERT_EQ(MemError(), noErr);
    EXPECT_EQ(memcmp(*h, "abcd", 4), 0);
    for (int i = 4; i < 86; i++) ASSERT_EQ((*h)[i], 0) << i;
    SetHandleSize(h, 2);
    EXPECT_EQ(GetHandleSize(h), 2);
    EXPECT_EQ(memcmp(*h, "ab", 2), 0);
    // Zero is a valid size and doesn't dispose of the handle, which still has to be released
    // below.
    SetHandleSize(h, 0);
    EXPECT_EQ(GetHandleSize(h), 0);
    DisposeHandle(h);
}

TEST(HandleTest, LockedBlockKeepsItsSizeUntilItsStateIsRestored)
{
    Handle h = NewHandle(8);
    HLock(h);
    // The state is saved while the handle is locked, so restoring it later locks the handle again
    // even though HUnlock came in between.
    const int8_t state = HGetState(h);
    EXPECT_TRUE(state & kHandleLockedBit);
    SetHandleSize(h, 16);
    EXPECT_EQ(MemError(), memLockedErr);
    // A refused resize leaves the block at its old size of 8; the same request succeeds once the
    // lock is gone.
    EXPECT_EQ(GetHandleSize(h), 8);
    HUnlock(h);
    SetHandleSize(h, 16);
    EXPECT_EQ(MemError(), noErr);
    HSetState(h, state);
    EXPECT_EQ(HGetState(h), state);
    DisposeHandle(h);
}

TEST(HandleTest, SizesBeyondTheBoundAndNullHandlesFail)
{
    EXPECT_EQ(NewHandle(kHandleMaxSize + 1), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(NewHandle(-1), nullptr);
    Handle h = NewHandle(1);
    // A resize that fails keeps the old block, so the size is still 1 and the handle must still be
    // disposed of.
    SetHandleSize(h, kHandleMaxSize + 1);
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(GetHandleSize(h), 1);
    DisposeHandle(h);
    // A size of 0 is also what an empty handle returns, so only MemError tells a null handle
    // apart.
    EXPECT_EQ(GetHandleSize(nullptr), 0);
    EXPECT_EQ(MemError(), nilHandleErr);
    // Each thread has its own last error.
    OSErr other = 1;
    // The other thread's successful NewHandle sets its own error to noErr and must leave this
    // thread's nilHandleErr alone. The join comes before the checks, so reading the captured
    // variable doesn't race with the write.
    std::thread([&] {
        Handle t = NewHandle(1);
        other = MemError();
        DisposeHandle(t);
    }).join();
    EXPECT_EQ(other, noErr);
    EXPECT_EQ(MemError(), nilHandleErr);
}

// ---------------------------------------------------------------------------
// Clock and time bases.

class TimeBaseTest : public ::testing::Test {
protected:
    // The clock starts at 1000 instead of 0, so a time base that wrongly took its time from the
    // clock's absolute value would show it. Releasing it in TearDown keeps the driven clock from
    // reaching other tests.
    void SetUp() override { QTClock_Drive(1000); }
    void TearDown() override { QTClock_Release(); }
};

TEST_F(TimeBaseTest, TimeRunsOnTheDrivenClockAtTheBaseRate)
{
    TimeBase tb = NewTimeBase();
    ASSERT_NE(tb, nullptr);
    QTClock_Advance(500);
    EXPECT_EQ(GetTimeBaseTime(tb, 600, nullptr), 0);  // stopped
    // A new time base has rate 0, so the first 500 ms don't count. At rate 1 the next 500 ms are
    // half a second, 300 units at scale 600 or 500 at scale 1000.
    SetTimeBaseRate(tb, kFixed1);
    QTClock_Advance(500);
    TimeRecord r{};
    EXPECT_EQ(GetTimeBaseTime(tb, 600, &r), 300);
    EXPECT_EQ(r.value, 300);
    EXPECT_EQ(r.scale, 600);
    EXPECT_EQ(r.base, tb);
    EXPECT_EQ(GetTimeBaseTime(tb, 1000, nullptr), 500);
    // Changing the rate keeps the time already reached: 500 ms plus 250 ms at double rate gives
    // 1000.
    SetTimeBaseRate(tb, 2 * kFixed1);
    QTClock_Advance(250);
    EXPECT_EQ(GetTimeBaseTime(tb, 1000, nullptr), 1000);
    EXPECT_EQ(GetTimeBaseRate(tb), 2 * kFixed1);
    DisposeTimeBase(tb);
}

TEST_F(TimeBaseTest, SettingTheTimeOrTurningTheClockBackMovesTheTimeBack)
{
    TimeBase tb = NewTimeBase();
    SetTimeBaseRate(tb, kFixed1);
    QTClock_Advance(2000);
    EXPECT_EQ(GetTimeBaseTime(tb, 600, nullptr), 1200);
    // 60 units at scale 600 are 0.1 s. The following 100 ms add another 60, giving 120, and
    // setting the clock back by 100 ms takes them away again.
    TimeRecord start{60, 600, 0, nullptr};
    SetTimeBaseTime(tb, &start);
    EXPECT_EQ(GetTimeBaseTime(tb, 600, nullptr), 60);
    QTClock_Advance(100);
    EXPECT_EQ(GetTimeBaseTime(tb, 600, nullptr), 120);
    QTClock_Set(QTClock_Now() - 100);
    EXPECT_EQ(GetTimeBaseTime(tb, 600, nullptr), 60);
    DisposeTimeBase(tb);
    // The record is filled with nonzero values first, so the checks show that a null time base
    // clears the value and the base instead of leaving the record untouched.
    TimeRecord none{1, 1, 0, tb};
    EXPECT_EQ(GetTimeBaseTime(nullptr, 600, &none), 0);
    EXPECT_EQ(none.value, 0);
    EXPECT_EQ(none.base, nullptr);
}

TEST(ClockTest, DrivenClockMovesOnlyWhenTold)
{
    QTClock_Drive(5);
    EXPECT_TRUE(QTClock_IsDriven());
    EXPECT_EQ(QTClock_Now(), 5);
    QTClock_Advance(10);
    EXPECT_EQ(QTClock_Now(), 15);
    QTClock_Release();
    EXPECT_FALSE(QTClock_IsDriven());
    QTClock_Advance(10);  // ignored
    // With the clock released the actual value can't be predicted, so the test only requires that
    // a second reading isn't earlier than the first.
    const int64_t a = QTClock_Now();
    EXPECT_GE(QTClock_Now(), a);
}

// ---------------------------------------------------------------------------
// Codecs and image descriptions.

TEST(CodecTest, HostAnnouncedCodecsAreFoundByType)
{
    CodecInfo info{};
    // The lookup must fail before anything is registered; otherwise the later success wouldn't
    // prove that QTCodec_Register supplied the entry.
    EXPECT_EQ(GetCodecInfo(&info, QT_FOURCC("2vuy"), anyCodec), noCodecErr);
    CodecInfo mine{};
    mine.typeName[0] = 3;
    memcpy(mine.typeName + 1, "YUV", 3);
    mine.formatFlags = 24;
    EXPECT_EQ(QTCodec_Register(QT_FOURCC("2vuy"), &mine), noErr);
    // Type 0 is refused, and the entry registered just before is still found afterwards.
    EXPECT_EQ(QTCodec_Register(0, &mine), paramErr);
    ASSERT_EQ(GetCodecInfo(&info, QT_FOURCC("2vuy"), anyCodec), noErr);
    EXPECT_EQ(info.typeName[0], 3);
    EXPECT_EQ(info.formatFlags, 24);
    // The entry is removed at the end, so the first lookup also holds when the tests are repeated
    // in one process.
    QTCodec_Unregister(QT_FOURCC("2vuy"));
    EXPECT_EQ(GetCodecInfo(&info, QT_FOURCC("2vuy"), anyCodec), noCodecErr);
}

TEST(ImageDescriptionTest, PropertiesLiveWithTheHandle)
{
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    const int32_t width = 640;
    int32_t out = 0;
    uint32_t used = 0;
    // A property that was never set is an error, not a zero value. The same holds for 'ench'
    // below, even after 'encw' has been set.
    EXPECT_EQ(ICMImageDescriptionGetProperty(desc, QT_FOURCC("idsc"), QT_FOURCC("encw"), 4, &out, &used), paramErr);
    EXPECT_EQ(ICMImageDescriptionSetProperty(desc, QT_FOURCC("idsc"), QT_FOURCC("encw"), 4, &width), noErr);
    EXPECT_EQ(ICMImageDescriptionGetProperty(desc, QT_FOURCC("idsc"), QT_FOURCC("encw"), 4, &out, &used), noErr);
    EXPECT_EQ(out, 640);
    EXPECT_EQ(used, 4u);
    // A 2-byte buffer for the 4-byte value is refused instead of receiving part of it.
    EXPECT_EQ(ICMImageDescriptionGetProperty(desc, QT_FOURCC("idsc"), QT_FOURCC("encw"), 2, &out, &used), paramErr);
    EXPECT_EQ(ICMImageDescriptionGetProperty(desc, QT_FOURCC("idsc"), QT_FOURCC("ench"), 4, &out, &used), paramErr);
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

}  // namespace
