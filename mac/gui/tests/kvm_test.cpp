// The keyboard and mouse channel: scan codes and mouse packets, both event
// layouts, the self-test bytes, flushes in batches of 32 with failed sends
// kept, resets, and who sends (the capture thread for one model, the
// channel's sender thread for the others, never the caller).
#include "mac/gui/ZetKVM.h"

#include "mac/gui/tests/capture_test_util.h"

#include <string>
#include <vector>

namespace {

// ---- Scan codes ----------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    int32_t keyCode;
    // The exact bytes expected on pressing the key; an empty list means that `ZetKVM_ScanCode`
    // returns 0.
    std::vector<uint8_t> make;
    std::vector<uint8_t> brk;
};

// googletest finds this overload by argument-dependent lookup, so a failure shows the case's name
// instead of a dump of its bytes.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScanCodes : public testing::TestWithParam<KeyCase> {};

TEST_P(ScanCodes, MakeAndBreakOfScanCodeSetTwo)
{
    const KeyCase& c = GetParam();
    // Three bytes fit the longest code in the table, a break with prefix such as E0 F0 1F.
    uint8_t code[3];
    const int n = ZetKVM_ScanCode(c.keyCode, true, code);
    EXPECT_EQ(std::vector<uint8_t>(code, code + n), c.make);
    // The buffer still holds the make code here, so only the first `b` bytes returned by this call
    // are compared.
    const int b = ZetKVM_ScanCode(c.keyCode, false, code);
    EXPECT_EQ(std::vector<uint8_t>(code, code + b), c.brk);
}

// A break code puts F0 before the last byte, after any E0: key 55 goes from E0 1F to E0 F0 1F.
// Codes -1 and 127 lie just outside the table's range of 0 to 126, while 10 lies inside it but has
// no entry; all three must give no bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanCodes,
    testing::Values(KeyCase{"A", 0, {0x1C}, {0xF0, 0x1C}}, KeyCase{"Return", 36, {0x5A}, {0xF0, 0x5A}},
                    KeyCase{"DeleteIsBackspace", 51, {0x66}, {0xF0, 0x66}},
                    KeyCase{"LeftCommandIsLeftWindows", 55, {0xE0, 0x1F}, {0xE0, 0xF0, 0x1F}},
                    KeyCase{"RightOptionIsRightAlt", 61, {0xE0, 0x11}, {0xE0, 0xF0, 0x11}},
                    KeyCase{"ForwardDeleteIsDelete", 117, {0xE0, 0x71}, {0xE0, 0xF0, 0x71}},
                    KeyCase{"HelpIsInsert", 114, {0xE0, 0x70}, {0xE0, 0xF0, 0x70}},
                    KeyCase{"ClearIsNumLock", 71, {0x77}, {0xF0, 0x77}},
                    KeyCase{"F14IsScrollLock", 107, {0x7E}, {0xF0, 0x7E}},
                    KeyCase{"F7", 98, {0x83}, {0xF0, 0x83}}, KeyCase{"Up", 126, {0xE0, 0x75}, {0xE0, 0xF0, 0x75}},
                    KeyCase{"NoEntry", 10, {}, {}}, KeyCase{"Negative", -1, {}, {}},
                    KeyCase{"AboveTheTable", 127, {}, {}}),
    [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(ScanCodeTable, HoldsTheHundredAndOneKeysOfTheUsKeyboard)
{
    // These 26 of the 127 codes from 0 to 126 have no key, which leaves the 101 counted below. A
    // key added to or taken from the table needs both this list and that number changed.
    const std::vector<int> missing = {10, 52, 63, 64, 66, 68, 70, 72, 73, 74, 76, 77, 79,
                                      80, 81, 90, 93, 94, 95, 102, 104, 105, 106, 108, 112, 113};
    int filled = 0;
    for (int code = 0; code < 127; ++code) {
        const bool absent = std::find(missing.begin(), missing.end(), code) != missing.end();
        EXPECT_EQ(ZetKVM_KeyEntry(code) == nullptr, absent) << "key code " << code;
        if (!absent) {
            filled++;
            // Each entry repeats its own code, so a row that slipped to a neighbouring index is
            // caught here even when the number of filled entries is still right.
            EXPECT_EQ(ZetKVM_KeyEntry(code)->keyCode, code);
        }
    }
    EXPECT_EQ(filled, 101);
    EXPECT_STREQ(ZetKVM::keyName(53, "?"), "ESCAPE");
    // The caller's fallback text comes back both for a gap inside the table (52) and for a code
    // far beyond it (300).
    EXPECT_STREQ(ZetKVM::keyName(52, "?"), "?");
    EXPECT_STREQ(ZetKVM::keyName(300, "none"), "none");
}

// ---- Mouse packets -----------------------------------------------------------------------------

struct MouseCase {
    const char* name;
    int32_t dx, dy;
    bool left, right;
    uint8_t packet[3];
};

void PrintTo(const MouseCase& c, std::ostream* os)
{
    *os << c.name;
}

class MousePackets : public testing::TestWithParam<MouseCase> {};

TEST_P(MousePackets, ThreeBytesWithAxesScaledToForty)
{
    const MouseCase& c = GetParam();
    uint8_t p[3];
    ZetKVM_MousePacket(c.dx, c.dy, c.left, c.right, p);
    EXPECT_EQ(p[0], c.packet[0]);
    EXPECT_EQ(p[1], c.packet[1]);
    EXPECT_EQ(p[2], c.packet[2]);
}

// When the larger axis exceeds 40 it becomes 40 and the other shrinks in proportion: 100, 30 gives
// 40 and 30 * 40 / 100 = 12. The first byte is 0x08 plus 0x01 for left, 0x02 for right, 0x10 for a
// negative x and 0x20 for a negative y, so 200, -400 with both buttons gives 0x2B, 20 and -40
// (0xD8). A move of -3, 7 passes unscaled.
INSTANTIATE_TEST_SUITE_P(
    Table, MousePackets,
    testing::Values(MouseCase{"LeftButtonOnly", 0, 0, true, false, {0x09, 0x00, 0x00}},
                    MouseCase{"RightButtonOnly", 0, 0, false, true, {0x0A, 0x00, 0x00}},
                    MouseCase{"WideMoveScaled", 100, 30, false, false, {0x08, 40, 12}},
                    MouseCase{"WideMoveBackScaled", -100, -30, false, false, {0x38, 0xD8, 0xF4}},
                    MouseCase{"TallMoveScaled", 10, 80, false, false, {0x08, 5, 40}},
                    MouseCase{"BothAxesLarge", 200, -400, true, true, {0x2B, 20, 0xD8}},
                    MouseCase{"SmallMoveKept", -3, 7, false, false, {0x18, 0xFD, 7}}),
    [](const testing::TestParamInfo<MouseCase>& i) { return std::string(i.param.name); });

// ---- Event layouts ----------------------------------------------------------------------------------

TEST(EventLayouts, PlainBytesOrACountFirst)
{
    _PS2Event events[2] = {};
    // The ring has room for two events only, one for each layout, so that the third put below
    // finds it full.
    _PS2EventBuf ring{events, 2, 0, 0};
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(KVM_PutEvent(&ring, bytes, 8, false), 1);
    EXPECT_EQ(events[0].length, 6);  // cut to 6
    EXPECT_EQ(events[0].data[5], 6);
    ASSERT_EQ(KVM_PutEvent(&ring, bytes, 8, true), 1);
    EXPECT_EQ(events[1].length, 6);  // a count of 5, then 5 bytes
    EXPECT_EQ(events[1].data[0], 5);
    // The count takes one of the six bytes, so the slot holds 5, 1, 2, 3, 4, 5: the last 5 is the
    // fifth input byte, not the count again.
    EXPECT_EQ(events[1].data[5], 5);
    EXPECT_EQ(KVM_PutEvent(&ring, bytes, 1, false), 0);  // full
    EXPECT_EQ(ring.count, 2);
}

// ---- The channel ---------------------------------------------------------------------------------

// Records what a channel sends; sends fail while `failing` is set.
struct Sent {
    // Guards both lists, since a channel's sender thread may append while the test reads.
    std::mutex lock;
    std::vector<ioctl_sendps2> records;
    std::vector<std::thread::id> threads;
    bool failing = false;
    bool Send(const ioctl_sendps2& r)
    {
        std::lock_guard<std::mutex> l(lock);
        // A refused record enters neither list, so `Count` covers successful sends alone and
        // `threads` stays in step with `records`.
        if (failing) return false;
        records.push_back(r);
        threads.push_back(std::this_thread::get_id());
        return true;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(lock);
        return records.size();
    }
    std::vector<uint8_t> Bytes(size_t i)
    {
        std::lock_guard<std::mutex> l(lock);
        // `at` throws for an index not yet sent, which fails the test instead of reading past the
        // end.
        const ioctl_sendps2& r = records.at(i);
        return std::vector<uint8_t>(r.data, r.data + r.count);
    }
    int16_t Address(size_t i)
    {
        std::lock_guard<std::mutex> l(lock);
        return records.at(i).address;
    }
};

class Channel : public FakeCaptureTest {
protected:
    void SetUp() override
    {
        FakeCaptureTest::SetUp();
        // The delay is a static setting shared by every channel, so it is shortened before one is
        // opened and put back in `TearDown` for later tests.
        ZetKVM::setSelfTestDelay(std::chrono::milliseconds(1));
        FakeGrabber_SetPropertyU32(fake_, ZetKey_DeviceCaps, ZET_CAPS_KVM);
    }
    void TearDown() override
    {
        // The channel is let go first because its sender calls into `sent_`; left to member order,
        // `sent_` would be destroyed before `kvm_`.
        kvm_.reset();
        ZetKVM::setSelfTestDelay(std::chrono::milliseconds(1000));
        FakeCaptureTest::TearDown();
    }
    // A channel of the model whose capture thread sends (nothing is sent
    // unless the test flushes), with firmware 3.14.16.<nano>.
    ZetKVM* Open(int32_t nano, uint32_t productType = 2)
    {
        const zet_version v{3, 14, 16, nano};
        // The version and model are set before the device is opened, so that the channel made
        // below is created with them in place.
        FakeGrabber_SetProperty(fake_, ZetKey_Version, &v, sizeof v);
        FakeGrabber_SetPropertyU32(fake_, ZetKey_ProductType, productType);
        if (!FakeCaptureTest::Open()) return nullptr;
        kvm_ = ZetKVM::kvmWithDevice(device_);
        if (kvm_) kvm_->setSender([this](const ioctl_sendps2& r) { return sent_.Send(r); });
        // The pointer is borrowed: `kvm_` keeps the channel alive until `TearDown`. It is null
        // when the grabber gets no channel.
        return kvm_.get();
    }
    std::shared_ptr<ZetKVM> kvm_;
    Sent sent_;
};

TEST_F(Channel, OnlyForKeyboardCapableGrabbers)
{
    // Replaces the capability that `SetUp` gave the grabber, and must come before the device is
    // opened.
    FakeGrabber_SetPropertyU32(fake_, ZetKey_DeviceCaps, 0);
    ASSERT_TRUE(FakeCaptureTest::Open());
    EXPECT_EQ(ZetKVM::kvmWithDevice(device_), nullptr);
    EXPECT_EQ(ZetKVM::kvmWithDevice(nullptr), nullptr);
}

TEST_F(Channel, FirmwareUpToThreeFourteenSixteenSendsPlainBytes)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    EXPECT_FALSE(kvm->protocolV2());
    EXPECT_TRUE(kvm->kvmKeyPress(117, true));
    EXPECT_TRUE(kvm->kvmMouseMove(0, 0, true, false));
    EXPECT_TRUE(kvm->kvmFlush());
    // Two self-test records, one for the keyboard (address 1) and one for the mouse (address 2),
    // precede the key and the mouse packet.
    ASSERT_EQ(sent_.Count(), 4u);
    EXPECT_EQ(sent_.Address(0), 1);
    EXPECT_EQ(sent_.Bytes(0), (std::vector<uint8_t>{0xAA}));
    EXPECT_EQ(sent_.Address(1), 2);
    EXPECT_EQ(sent_.Bytes(1), (std::vector<uint8_t>{0xAA, 0x00}));
    EXPECT_EQ(sent_.Address(2), 1);
    EXPECT_EQ(sent_.Bytes(2), (std::vector<uint8_t>{0xE0, 0x71}));
    EXPECT_EQ(sent_.Address(3), 2);
    EXPECT_EQ(sent_.Bytes(3), (std::vector<uint8_t>{0x09, 0x00, 0x00}));
    // The self-test bytes go once per reset.
    EXPECT_TRUE(kvm->kvmFlush());
    EXPECT_EQ(sent_.Count(), 4u);
}

TEST_F(Channel, NewerFirmwareCountsTheBytes)
{
    ZetKVM* kvm = Open(1);
    ASSERT_TRUE(kvm);
    EXPECT_TRUE(kvm->protocolV2());
    EXPECT_TRUE(kvm->kvmKeyPress(117, true));
    EXPECT_TRUE(kvm->kvmKeyPress(117, false));
    EXPECT_TRUE(kvm->kvmFlush());
    ASSERT_EQ(sent_.Count(), 4u);
    EXPECT_EQ(sent_.Bytes(0), (std::vector<uint8_t>{0x01, 0xAA}));
    EXPECT_EQ(sent_.Bytes(1), (std::vector<uint8_t>{0x02, 0xAA, 0x00}));
    EXPECT_EQ(sent_.Bytes(2), (std::vector<uint8_t>{0x02, 0xE0, 0x71}));
    // The leading count covers the bytes after it, not itself: 3 for E0 F0 71, making a record of
    // 4.
    EXPECT_EQ(sent_.Bytes(3), (std::vector<uint8_t>{0x03, 0xE0, 0xF0, 0x71}));
}

TEST_F(Channel, KeysWithoutEntryAreRefused)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    EXPECT_FALSE(kvm->kvmKeyPress(10, true));
    EXPECT_FALSE(kvm->kvmKeyPress(127, true));
    EXPECT_EQ(kvm->keyboardCount(), 0);
    const _PS2KeyPress presses[3] = {{59, true}, {10, true}, {59, false}};
    // A press without an entry makes the call return false but does not stop it: the presses on
    // either side of key 10 are still queued.
    EXPECT_FALSE(kvm->kvmKeyPresses(presses, 3));
    EXPECT_EQ(kvm->keyboardCount(), 2);
    EXPECT_TRUE(kvm->kvmFlush());
    ASSERT_EQ(sent_.Count(), 4u);
    EXPECT_EQ(sent_.Bytes(2), (std::vector<uint8_t>{0x14}));
    EXPECT_EQ(sent_.Bytes(3), (std::vector<uint8_t>{0xF0, 0x14}));
}

TEST_F(Channel, FullRingsRefuseAndPressListsGoWhole)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    // 126 of 128 slots are filled, leaving room for two: a list of three is refused whole, a list
    // of two fits exactly.
    for (int i = 0; i < 126; ++i) ASSERT_TRUE(kvm->kvmKeyPress(0, true));
    const _PS2KeyPress three[3] = {{0, true}, {0, false}, {1, true}};
    EXPECT_FALSE(kvm->kvmKeyPresses(three, 3));  // does not fit: nothing queued
    EXPECT_EQ(kvm->keyboardCount(), 126);
    EXPECT_TRUE(kvm->kvmKeyPresses(three, 2));
    EXPECT_FALSE(kvm->kvmKeyPress(0, true));
    EXPECT_EQ(kvm->keyboardCount(), 128);
}

TEST_F(Channel, FlushSendsThirtyTwoOfEachRingOldestFirst)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    // Sent beforehand so that the self-test records do not mix with the batch counted below.
    EXPECT_TRUE(kvm->kvmFlush());  // the self-test bytes
    ASSERT_EQ(sent_.Count(), 2u);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(kvm->kvmKeyPress(i % 2 ? 1 : 0, true));
        // The move stays below 40, so it is not scaled and the packet's second byte equals `i %
        // 40`, which identifies the event.
        ASSERT_TRUE(kvm->kvmMouseMove(i % 40, 0, false, false));
    }
    EXPECT_TRUE(kvm->kvmFlush());
    ASSERT_EQ(sent_.Count(), 2u + 64u);
    // Records 0 and 1 are the self-test, 2 to 33 the keys and 34 to 65 the mouse packets; 100 - 32
    // leaves 68 in each ring.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(sent_.Address(2 + i), 1);
        EXPECT_EQ(sent_.Bytes(2 + i)[0], i % 2 ? 0x1B : 0x1C);
        EXPECT_EQ(sent_.Address(34 + i), 2);
        EXPECT_EQ(sent_.Bytes(34 + i)[1], i % 40);
    }
    EXPECT_EQ(kvm->keyboardCount(), 68);
    EXPECT_EQ(kvm->mouseCount(), 68);
}

TEST_F(Channel, FailedSendKeepsTheEventAndSkipsTheMouse)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    EXPECT_TRUE(kvm->kvmFlush());
    ASSERT_TRUE(kvm->kvmKeyPress(0, true));
    ASSERT_TRUE(kvm->kvmKeyPress(1, true));
    ASSERT_TRUE(kvm->kvmMouseMove(1, 1, false, false));
    sent_.failing = true;
    EXPECT_FALSE(kvm->kvmFlush());
    EXPECT_EQ(kvm->keyboardCount(), 2);
    EXPECT_EQ(kvm->mouseCount(), 1);
    sent_.failing = false;
    EXPECT_TRUE(kvm->kvmFlush());
    // Two self-test records, two keys and one mouse packet: the retry sends each kept event once
    // and in its old order.
    ASSERT_EQ(sent_.Count(), 5u);
    EXPECT_EQ(sent_.Bytes(2), (std::vector<uint8_t>{0x1C}));
    EXPECT_EQ(sent_.Bytes(3), (std::vector<uint8_t>{0x1B}));
    EXPECT_EQ(sent_.Address(4), 2);
}

TEST_F(Channel, ResetDropsTheQueueAndSignalsOnce)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    EXPECT_TRUE(kvm->kvmFlush());
    ASSERT_TRUE(kvm->kvmKeyPress(0, true));
    // Cleared beforehand, so that the state read after `kvmReset` comes from the reset itself.
    EVENT_Reset(kvm->kvmEvent());
    kvm->kvmReset();
    EXPECT_EQ(EVENT_State(kvm->kvmEvent()), 1);
    EXPECT_EQ(kvm->keyboardCount(), 0);
    EXPECT_TRUE(kvm->resetPending());
    EVENT_Reset(kvm->kvmEvent());
    kvm->kvmReset();  // nothing queued and a reset pending: no signal
    EXPECT_EQ(EVENT_State(kvm->kvmEvent()), 0);
    EXPECT_TRUE(kvm->kvmFlush());
    ASSERT_EQ(sent_.Count(), 4u);  // self-test bytes twice, the key never
    EXPECT_EQ(sent_.Bytes(2), (std::vector<uint8_t>{0xAA}));
}

TEST_F(Channel, RingsWrapAndEventsGoBackInFront)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    _PS2EventBuf* q = kvm->keyboardQueue();
    const uint8_t a[1] = {0xA1}, b[1] = {0xB2};
    ASSERT_TRUE(kvm->kvmPutEvent(q, a, 1));
    uint8_t out[64];
    ASSERT_EQ(kvm->kvmGetEvent(q, out, 64), 1);
    EXPECT_EQ(q->offset, 1);
    kvm->kvmUngetEvent(q, b, 1);  // back in front of the oldest
    EXPECT_EQ(q->offset, 0);
    ASSERT_TRUE(kvm->kvmPutEvent(q, a, 1));
    EXPECT_EQ(kvm->kvmGetEvent(q, out, 1), 1);
    EXPECT_EQ(out[0], 0xB2);
    // The ring now holds one event with its offset at 1. The first return moves the offset to 0,
    // the second wraps it to 127, and the count reaches 3.
    kvm->kvmUngetEvent(q, b, 1);
    kvm->kvmUngetEvent(q, b, 1);  // from slot 0 to the last slot
    EXPECT_EQ(q->offset, ZetKVM::kQueueCapacity - 1);
    EXPECT_EQ(kvm->kvmGetEvent(q, out, 0), -1);  // longer than the room given
    // The refused read leaves its event queued.
    EXPECT_EQ(q->count, 3);
}

TEST_F(Channel, OtherModelsSendOnTheChannelsThread)
{
    ZetKVM* kvm = Open(0, 0x3383);
    ASSERT_TRUE(kvm);
    EXPECT_FALSE(kvm->flushesOnCaptureThread());
    EXPECT_TRUE(kvm->kvmKeyPress(0, true));  // queued; the sender does the rest
    EXPECT_TRUE(kvm->kvmFlushOnCaptureThread());
    // Whether the first key was sent before this reset depends on timing, so the checks below fix
    // only the first two records and the last, never the exact number.
    kvm->kvmReset();
    EXPECT_TRUE(kvm->kvmKeyPress(1, true));
    ASSERT_TRUE(Eventually([&] {
        // The lists are read directly under the lock; `Count` or `Bytes` would lock the same
        // non-recursive mutex again.
        std::lock_guard<std::mutex> l(sent_.lock);
        return sent_.records.size() >= 3 && sent_.records.back().data[0] == 0x1B;
    }));
    std::lock_guard<std::mutex> l(sent_.lock);
    // Self-test bytes first after every reset, then the key queued after it.
    EXPECT_EQ(sent_.records[0].data[0], 0xAA);
    EXPECT_EQ(sent_.records[1].data[0], 0xAA);
    EXPECT_EQ(sent_.records[sent_.records.size() - 1].data[0], 0x1B);
    // Had any call above sent on the test's own thread, its id would be found here.
    for (auto id : sent_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(Channel, ReachesTheGrabber)
{
    ZetKVM* kvm = Open(0);
    ASSERT_TRUE(kvm);
    // Without the recording sender the records go to the fake grabber itself, whose command count
    // of 3 is two self-test records and one key.
    kvm->setSender(nullptr);
    ASSERT_TRUE(kvm->kvmKeyPress(56, true));
    EXPECT_TRUE(kvm->kvmFlush());
    EXPECT_EQ(FakeGrabber_CommandCount(fake_, HALCYX_IOC_SENDPS2), 3);
    const ioctl_sendps2 last = FakeGrabber_LastPS2(fake_);
    EXPECT_EQ(last.address, 1);
    EXPECT_EQ(last.count, 1);
    EXPECT_EQ(last.data[0], 0x12);
}

}  // namespace
