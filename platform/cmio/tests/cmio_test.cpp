// The CMIO layer: object lifetimes, block buffers that give their memory back
// once, the bounded simple queue, format-description equality, the registry's
// announcements, and run loops whose timers follow a hand-driven clock and
// whose invalidation waits for a running callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/cmio/cmio.h"
#include "testsupport/poll.h"

namespace {

using testsupport::Eventually;

TEST(CMIOObjects, DictionaryAndArrayHoldTheirValuesUntilTheyGo)
{
    CFStringRef s = CFStringCreateWithCString(nullptr, "text");
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr);
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr);
    ASSERT_TRUE(CFDictionarySetValue(d, "k", s));
    ASSERT_TRUE(CFArrayAppendValue(a, s));
    // Three references: the one from creation, one held by the dictionary and one by the array.
    // Releasing both containers must hand back exactly their two, which leaves the creator's own.
    EXPECT_EQ(CFGetRetainCount(s), 3);
    CFRelease(d);
    CFRelease(a);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    char text[16];
    // The result is the full length of the description, 4 letters plus 2 quotes = 6, whatever the
    // buffer holds. Of the 5 bytes offered, 4 take characters and the last takes the terminator.
    EXPECT_EQ(CFDescribe(s, text, 5), 6u);  // "text" in quotes, cut to the buffer
    EXPECT_STREQ(text, "\"tex");
    CFRelease(s);
}

TEST(CMIOObjects, AllocatorServesAndIsHeldByItsObjects)
{
    // Static, because lambdas passed as plain function pointers cannot capture a local.
    static std::atomic<int> live{0};
    CFAllocatorContext context{nullptr, [](size_t n, void*) { live++; return malloc(n); },
                               [](void* p, void*) { live--; free(p); }};
    CFAllocatorRef allocator = CFAllocatorCreate(&context);
    void* block = CFAllocatorAllocate(allocator, 32);
    // The count is 1 for the block alone, so creating the allocator itself does not go through its
    // callbacks.
    EXPECT_EQ(live.load(), 1);
    // The address of the counter merely supplies four readable bytes for the number; its value is
    // not checked.
    CFNumberRef n = CFNumberCreate(allocator, kCFNumberSInt32Type, &live);
    EXPECT_EQ(CFGetAllocator(n), allocator);
    CFRelease(allocator);  // the number keeps it
    // Must come before the number is released, since that reference is what still keeps the
    // allocator alive. The count then drops to 0 with the number still existing, so the number's
    // own storage is not counted by these callbacks.
    CFAllocatorDeallocate(CFGetAllocator(n), block);
    EXPECT_EQ(live.load(), 0);
    CFRelease(n);
}

TEST(CMIOMedia, BlockBufferFreesItsMemoryOnceWithTheLastSample)
{
    static int freed = 0;
    static void* freedBlock = nullptr;
    // Reset by hand because a static keeps its value when the test is repeated in one process.
    freed = 0;
    char memory[64];
    CMBlockBufferCustomBlockSource source{0, nullptr,
                                          [](void*, void* block, size_t) {
                                              freed++;
                                              freedBlock = block;
                                          },
                                          nullptr};
    CMBlockBufferRef block = nullptr;
    // The block spans all 64 bytes but the data range is 48 from offset 0, so the length reported
    // below is that of the range. 48 bytes is one 4 x 6 frame at 2 bytes a pixel.
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, memory, sizeof memory, nullptr, &source, 0, 48, 0, &block), 0);
    EXPECT_EQ(CMBlockBufferGetDataLength(block), 48u);
    CMVideoFormatDescriptionRef format = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_422YpCbCr8, 4, 6, nullptr, &format), 0);
    // Duration 400/10000 = 0.04 s, presentation at 0, and no decode time.
    const CMSampleTimingInfo timing{CMTimeMake(400, 10000), CMTimeMake(0, 10000), kCMTimeInvalid};
    const size_t size = 48;
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(CMIOSampleBufferCreate(nullptr, block, format, 1, 1, &timing, 1, &size, 7, 0, &sample), 0);
    // The sample holds its own references to the block and the format, so dropping the creator's
    // must not free the memory yet.
    CFRelease(block);
    CFRelease(format);
    EXPECT_EQ(freed, 0);
    char* data = nullptr;
    ASSERT_EQ(CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(sample), 0, nullptr, nullptr, &data), 0);
    EXPECT_EQ(data, memory);  // the memory itself, not a copy
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample), 7u);
    CFRelease(sample);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(freedBlock, memory);
    // A range outside the block is refused without calling the source.
    EXPECT_NE(CMBlockBufferCreateWithMemoryBlock(nullptr, memory, 8, nullptr, &source, 4, 8, 0, &block), 0);
    // Offset 4 plus 8 bytes ends at 12, past the 8-byte block. After such a refusal the memory
    // still belongs to the caller, so the count stays at 1.
    EXPECT_EQ(freed, 1);
}

TEST(CMIOMedia, SimpleQueueRefusesBeyondItsCapacityInOrder)
{
    CMSimpleQueueRef q = nullptr;
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 2, &q), 0);
    // Left uninitialised on purpose: the queue carries their addresses and nothing reads the
    // values.
    int a, b, c;
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &a), 0);
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &b), 0);
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &c), kCMSimpleQueueError_QueueIsFull);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &a);
    // The dequeue freed one of the two slots, so the element refused before now fits and comes out
    // behind b.
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &c), 0);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &b);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &c);
    EXPECT_EQ(CMSimpleQueueDequeue(q), nullptr);
    CFRelease(q);
}

TEST(CMIOMedia, FormatDescriptionsAreEqualByContent)
{
    // Builds a description that the caller must release. The string and the dictionary are dropped
    // here once their holders have them, and each call makes new ones, so equality between two
    // results cannot come from shared pointers.
    auto make = [](FourCharCode code, int32_t w, const char* name) {
        CFMutableDictionaryRef ext = CFDictionaryCreateMutable(nullptr);
        CFStringRef s = CFStringCreateWithCString(nullptr, name);
        CFDictionarySetValue(ext, kCMFormatDescriptionExtension_FormatName, s);
        CFRelease(s);
        CMVideoFormatDescriptionRef d = nullptr;
        CMVideoFormatDescriptionCreate(nullptr, code, w, 480, ext, &d);
        CFRelease(ext);
        return d;
    };
    CMVideoFormatDescriptionRef a = make(kCVPixelFormatType_422YpCbCr8, 640, "x");
    CMVideoFormatDescriptionRef b = make(kCVPixelFormatType_422YpCbCr8, 640, "x");
    // Differs from a in the extension alone, while d differs in the pixel format alone, so each
    // part is shown to count by itself.
    CMVideoFormatDescriptionRef c = make(kCVPixelFormatType_422YpCbCr8, 640, "y");
    CMVideoFormatDescriptionRef d = make(kCVPixelFormatType_24RGB, 640, "x");
    EXPECT_TRUE(CMFormatDescriptionEqual(a, b));
    EXPECT_FALSE(CMFormatDescriptionEqual(a, c));
    EXPECT_FALSE(CMFormatDescriptionEqual(a, d));
    for (auto x : {a, b, c, d}) CFRelease(x);
}

TEST(CMIORegistry, AnnouncesPublishedDiedAndRefusesUnknownIds)
{
    static int published = 0, died = 0;
    const CMIOHostListener listener{nullptr, [](void*, CMIOObjectID, CMIOObjectID) { published++; },
                                    [](void*, CMIOObjectID, CMIOObjectID) { died++; }, nullptr};
    CMIOHost_SetListener(&listener);
    CMIOObjectID id = 0;
    ASSERT_EQ(CMIOObjectCreate(nullptr, kCMIOObjectSystemObject, CMIO_FOURCC("adev"), &id), 0);
    CMIOHostObjectInfo info{};
    ASSERT_TRUE(CMIOHost_ObjectInfo(id, &info));
    EXPECT_FALSE(info.published);
    // One id in the published list and an empty died list. Creation alone left the object
    // unpublished; this call is what changes that.
    EXPECT_EQ(CMIOObjectsPublishedAndDied(nullptr, 1, 1, &id, 0, nullptr), 0);
    ASSERT_TRUE(CMIOHost_ObjectInfo(id, &info));
    EXPECT_TRUE(info.published);
    const CMIOObjectID unknown = 0x7FFFFFF0;
    // The total of one death checked below also shows that this refused call announced nothing.
    EXPECT_EQ(CMIOObjectsPublishedAndDied(nullptr, 1, 0, nullptr, 1, &unknown), kCMIOHardwareBadObjectError);
    EXPECT_EQ(CMIOObjectsPublishedAndDied(nullptr, 1, 0, nullptr, 1, &id), 0);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(died, 1);
    // The injected failure lasts until it is set back to 0, which has to happen here or later
    // tests could not create objects.
    CMIOHost_SetFailure(kCMIOHostCallCreate, kCMIOHardwareUnspecifiedError);
    EXPECT_EQ(CMIOObjectCreate(nullptr, 1, CMIO_FOURCC("adev"), &id), kCMIOHardwareUnspecifiedError);
    CMIOHost_SetFailure(kCMIOHostCallCreate, 0);
    // The listener is a local of this test, so it is taken out before the test returns.
    CMIOHost_SetListener(nullptr);
}

// Puts the clock under manual control for each test. The real clock is restored in TearDown, which
// runs even when a failed ASSERT leaves the test body early.
class CMIORunLoopTest : public testing::Test {
protected:
    void SetUp() override { CMIOClock_SetManual(1000000000); }
    void TearDown() override { CMIOClock_SetReal(); }
};

struct Fired {
    // Atomic because the run loop's thread increments it while the test's thread reads it.
    std::atomic<int> count{0};
};

TEST_F(CMIORunLoopTest, TimersFollowTheDrivenClock)
{
    Fired once, repeating;
    CFRunLoopRef loop = nullptr;
    std::atomic<bool> ready{false};
    std::thread thread([&] {
        loop = CFRunLoopGetCurrent();
        // Retained so that the test can still use the loop after its thread has ended. The flag is
        // set last: whoever sees it true also sees the loop pointer.
        CFRetain(loop);
        ready = true;
        CFRunLoopRun();
    });
    ASSERT_TRUE(Eventually([&] { return ready.load(); }));
    const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    CFRunLoopTimerContext c1{0, &once}, c2{0, &repeating};
    auto bump = [](CFRunLoopTimerRef, void* info) { static_cast<Fired*>(info)->count++; };
    // An interval of 0 makes this a one-shot timer, due 5 s ahead; the next one is due immediately
    // and then each 0.1 s.
    CFRunLoopTimerRef t1 = CFRunLoopTimerCreate(nullptr, now + 5.0, 0, 0, 0, bump, &c1);
    CFRunLoopTimerRef t2 = CFRunLoopTimerCreate(nullptr, now, 0.1, 0, 0, bump, &c2);
    CFRunLoopAddTimer(loop, t1, kCFRunLoopDefaultMode);
    CFRunLoopAddTimer(loop, t2, kCFRunLoopDefaultMode);
    // Waits for at least the wanted count and ignores a timeout, leaving the exact check to the
    // expectation that follows.
    auto settle = [&](int want, Fired& f) { Eventually([&] { return f.count.load() >= want; }); };
    settle(1, repeating);
    EXPECT_EQ(repeating.count.load(), 1);  // first firing at once
    // Nanoseconds: 4.999 s, one millisecond short of the one-shot timer. The repeating timer
    // passes 49 due times (0.1 to 4.9 s) but must fire just once for them.
    CMIOClock_Advance(4'999'000'000);
    settle(2, repeating);
    // Nothing can be polled for when the point is that no firing comes, so the loop gets some real
    // time to make a wrong one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(once.count.load(), 0);
    EXPECT_EQ(repeating.count.load(), 2);  // missed firings are skipped
    CMIOClock_Advance(1'000'000);
    settle(1, once);
    EXPECT_EQ(once.count.load(), 1);
    EXPECT_FALSE(CFRunLoopTimerIsValid(t1));  // a one-shot timer is done
    CFRunLoopTimerInvalidate(t2);
    // Read after the invalidation and not assumed to be 2, because the step to 5.000 s may have
    // reached another due time of the repeating timer.
    const int after = repeating.count.load();
    CMIOClock_Advance(1'000'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(repeating.count.load(), after);
    CFRunLoopStop(loop);
    // Joined before the counters, which the callbacks reach through raw pointers, go out of scope.
    thread.join();
    CFRelease(t1);
    CFRelease(t2);
    CFRelease(loop);
}

TEST_F(CMIORunLoopTest, InvalidateWaitsForARunningPerform)
{
    struct State {
        std::atomic<bool> inside{false};
        std::atomic<bool> done{false};
    } state;
    CFRunLoopRef loop = nullptr;
    std::atomic<bool> ready{false};
    std::thread thread([&] {
        loop = CFRunLoopGetCurrent();
        CFRetain(loop);
        ready = true;
        CFRunLoopRun();
    });
    ASSERT_TRUE(Eventually([&] { return ready.load(); }));
    CFRunLoopSourceContext context{0, &state, [](void* info) {
                                       auto* s = static_cast<State*>(info);
                                       s->inside = true;
                                       // Keeps the callback running long enough for the
                                       // invalidation to arrive between the two flags.
                                       std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                       s->done = true;
                                   }};
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source);
    // Without this wait the source could be invalidated before its callback began, and the check
    // on done would prove nothing.
    EXPECT_TRUE(Eventually([&] { return state.inside.load(); }));
    CFRunLoopSourceInvalidate(source);
    EXPECT_TRUE(state.done.load());  // returned only after the perform
    CFRunLoopStop(loop);
    thread.join();
    CFRelease(source);
    CFRelease(loop);
}

TEST(CMIOTime, SecondsBecomeUnitsOfTheTimescale)
{
    EXPECT_EQ(CMTimeMakeWithSeconds(0.04, 10000).value, 400);
    // 10000 / 29.97 is about 333.67, so 334 shows rounding to the nearest unit; truncation would
    // give 333.
    EXPECT_EQ(CMTimeMakeWithSeconds(1.0 / 29.97, 10000).value, 334);
    // A timescale of 0 cannot express any time, so the result is marked invalid.
    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMakeWithSeconds(1.0, 0)));
}

}  // namespace
