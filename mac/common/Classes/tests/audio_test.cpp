// Audio objects: format conversion, text and hash, buffers, the consumer
// list's joining and leaving rules, delivery on the main thread in order
// from a producer thread, joins and leaves racing with delivery, and the
// bounded buffer list's watermarks and counters.
#include "mac/common/Classes/ZetAudio.h"

#include "platform/ui/ui_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the audio classes against exact expected values: records converted from the device's
// format, copied buffers, consumers that log or check their calls, and a buffer list with
// counters. A format built here goes into a list through audioStarted, buffers follow through
// audioData, and the consumers' logs then show who got what, in which order and on which thread.
// Without main thread delivery the calls arrive before the list's method returns, so those tests
// read the logs directly; the fixture with a manual run loop has to pump it first. The buffer list
// tests follow single puts through drain, read and reset.
std::shared_ptr<ZetAudioFormatDescription> Format(uint16_t channels, uint16_t bits, uint32_t rate, int32_t order)
{
    const _ImbrexAudioFormat f{channels, bits, rate, order};
    return ZetAudioFormatDescription::formatWithImbrexFormat(&f);
}

// Makes 16-bit stereo buffers whose bytes count up from `first` and wrap at 256, so a lost,
// repeated or swapped buffer shows up as a break in the sequence. The local vector dies on return,
// which works because the buffer keeps a copy.
std::shared_ptr<ZetAudioBuffer> Buffer(uint32_t length, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = uint8_t(first + i);
    return ZetAudioBuffer::bufferWithFormat(Format(2, 16, 48000, 1), bytes.data(), length);
}

// ---- Formats and buffers ----------------------------------------------------------

struct ConvertCase {
    const char* name;
    _ImbrexAudioFormat in;
    uint32_t flags;
    uint32_t bytesPerFrame;
};

// Found by googletest through argument-dependent lookup; a failing row is then printed by its name
// instead of as raw bytes.
void PrintTo(const ConvertCase& c, std::ostream* os)
{
    *os << c.name;
}

class Convert : public testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, FillsTheLinearPcmRecordAndLeavesReservedAlone)
{
    const ConvertCase& c = GetParam();
    ZetAudioStreamDescription d;
    // Fills the record with a pattern first, so a field that the conversion skips keeps 0xAB bytes
    // and fails its check, while mReserved has to keep them.
    std::memset(&d, 0xAB, sizeof d);
    ZetAudioFormatDescription::convertImbrexFormat(&c.in, &d);
    EXPECT_EQ(d.mSampleRate, double(c.in.sampleRate));
    // The bytes 6C 70 63 6D are the characters 'lpcm', the format identifier of linear PCM.
    EXPECT_EQ(d.mFormatID, 0x6C70636Du);
    EXPECT_EQ(d.mFormatFlags, c.flags);
    EXPECT_EQ(d.mBytesPerFrame, c.bytesPerFrame);
    // With one frame per packet, a packet is as long as a frame.
    EXPECT_EQ(d.mBytesPerPacket, c.bytesPerFrame);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mChannelsPerFrame, c.in.channels);
    EXPECT_EQ(d.mBitsPerChannel, c.in.bitsPerSample);
    EXPECT_EQ(d.mReserved, 0xABABABABu);
}

// Bytes per frame are channels * bits / 8 in whole numbers: 2 * 24 / 8 = 6, and 1 * 12 / 8 = 1
// with the remainder dropped. Order 2 raises the flags from 12 to 14; orders 1 and 0 both give 12.
INSTANTIATE_TEST_SUITE_P(Table, Convert,
                         testing::Values(ConvertCase{"LittleEndianStereo16", {2, 16, 48000, 1}, 12, 4},
                                         ConvertCase{"BigEndianStereo16", {2, 16, 48000, 2}, 14, 4},
                                         ConvertCase{"Mono8", {1, 8, 8000, 1}, 12, 1},
                                         ConvertCase{"Stereo24", {2, 24, 96000, 1}, 12, 6},
                                         ConvertCase{"Mono12DividesAfterTheProduct", {1, 12, 8000, 1}, 12, 1},
                                         ConvertCase{"UnknownOrderIsLittle", {2, 16, 44100, 0}, 12, 4}),
                         [](const testing::TestParamInfo<ConvertCase>& i) { return std::string(i.param.name); });

TEST(AudioFormat, NullSourceZeroesNullDestinationIsIgnored)
{
    ZetAudioStreamDescription d;
    std::memset(&d, 0x5A, sizeof d);
    // A null source is not a no-op: it clears the whole record, mReserved included, unlike a
    // normal conversion. Only a null destination leaves nothing to do.
    ZetAudioFormatDescription::convertImbrexFormat(nullptr, &d);
    const ZetAudioStreamDescription zero{};
    EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0);
    const _ImbrexAudioFormat f{2, 16, 48000, 1};
    ZetAudioFormatDescription::convertImbrexFormat(&f, nullptr);
    EXPECT_EQ(ZetAudioFormatDescription::formatWithImbrexFormat(nullptr), nullptr);
    EXPECT_EQ(ZetAudioFormatDescription::formatWithAudioFormat(nullptr), nullptr);
}

TEST(AudioFormat, DescriptionHashAndEquality)
{
    auto be = Format(2, 16, 48000, 2);
    EXPECT_EQ(be->description(), "48000 Hz, Stereo, 16 bit BE");
    EXPECT_EQ(Format(1, 8, 22050, 1)->description(), "22050 Hz, Mono, 8 bit LE");
    // The sum is kept in 32 bits: 48000 * 31 + 0x6C70636D = 1820792813 still fits, and the later
    // steps wrap modulo 2^32. Changing the order or the set of fields changes this number.
    EXPECT_EQ(be->hash(), 573603432u);  // 48000, then *31 + 'lpcm', 2, 16, 1, 14
    EXPECT_EQ(be->hash(), 573603432u);
    // Goes through the full record instead of the device's format, so both factories have to give
    // objects that are equal and have equal hashes.
    auto same = ZetAudioFormatDescription::formatWithAudioFormat(be->format());
    EXPECT_TRUE(be->isEqualToFormat(same.get()));
    EXPECT_TRUE(be->isEqual(be.get()));
    EXPECT_EQ(same->hash(), be->hash());
    // Differs from `be` in byte order alone, so equality has to take the flags into account.
    EXPECT_FALSE(be->isEqualToFormat(Format(2, 16, 48000, 1).get()));
    EXPECT_FALSE(be->isEqualToFormat(nullptr));
    ZetAudioStreamDescription odd = *be->format();
    // Casting a double this far out of range straight to an integer is undefined in C++, so the
    // hash needs another way to handle such a rate.
    odd.mSampleRate = -1.0e30;  // any record can be described; its hash is defined
    EXPECT_NE(ZetAudioFormatDescription::formatWithAudioFormat(&odd)->hash(), 0u);
}

TEST(AudioBuffer, CopiesItsBytesCountsSamplesAndRefusesEmptyOnes)
{
    auto b = Buffer(4096, 7);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length(), 4096u);
    // 4096 bytes at 4 bytes per frame give 1024, so a sample here is one frame with both channels,
    // not one 16-bit value.
    EXPECT_EQ(b->numSamples(), 1024u);
    EXPECT_EQ(b->data()[0], 7);
    // 7 + 4095 = 4102, which wraps to 6 in a byte.
    EXPECT_EQ(b->data()[4095], uint8_t(7 + 4095));
    const uint8_t byte = 1;
    EXPECT_EQ(ZetAudioBuffer::bufferWithFormat(Format(2, 16, 48000, 1), &byte, 0), nullptr);
    EXPECT_EQ(ZetAudioBuffer::bufferWithFormat(nullptr, &byte, 1), nullptr);
    // An all-zero format still makes a valid buffer; only a missing format or a length of 0 is
    // refused.
    ZetAudioStreamDescription none{};
    auto noFrames = ZetAudioBuffer::bufferWithFormat(ZetAudioFormatDescription::formatWithAudioFormat(&none), &byte, 1);
    ASSERT_TRUE(noFrames);
    EXPECT_EQ(noFrames->numSamples(), 0u);  // no bytes per frame: no samples, no division by zero
}

// ---- Consumer list ---------------------------------------------------------------

// Records what it is sent, with the thread.
struct Recorder : ZetAudioConsumer {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<uint8_t> bytes;
    std::vector<std::thread::id> threads;
    std::function<void(Recorder*)> onStarted;

    void audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format) override
    {
        {
            std::lock_guard<std::mutex> l(lock);
            calls.push_back("started " + format->description());
            threads.push_back(std::this_thread::get_id());
        }
        // Runs after the lock is released, so the hook can call back into the list or read this
        // recorder's log without locking the same non-recursive mutex twice.
        if (onStarted) onStarted(this);
    }
    void audioData(const std::shared_ptr<ZetAudioBuffer>& buffer) override
    {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back("data " + std::to_string(buffer->length()));
        bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->length());
        threads.push_back(std::this_thread::get_id());
    }
    void audioStopped() override
    {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back("stopped");
        threads.push_back(std::this_thread::get_id());
    }
    // Returns a copy made under the lock, so a comparison never reads a vector that is growing.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
};

const char* const kStarted = "started 48000 Hz, Stereo, 16 bit LE";

TEST(ConsumerList, ConsumerJoiningWhileAudioRunsIsStartedBeforeItsFirstData)
{
    auto list = ZetAudioConsumerList::create();
    auto early = std::make_shared<Recorder>();
    list->addAudioConsumer(early);
    list->audioStarted(Format(2, 16, 48000, 1));
    EXPECT_TRUE(list->isAudioStarted());
    auto late = std::make_shared<Recorder>();
    // Joining delivers the start before addAudioConsumer returns; the log is checked before any
    // data is sent to prove that.
    list->addAudioConsumer(late);
    EXPECT_EQ(late->Calls(), (std::vector<std::string>{kStarted}));
    list->audioData(Buffer(8));
    EXPECT_EQ(late->Calls(), (std::vector<std::string>{kStarted, "data 8"}));
    EXPECT_EQ(early->Calls(), (std::vector<std::string>{kStarted, "data 8"}));
    EXPECT_EQ(list->numberOfAudioConsumers(), 2);
}

TEST(ConsumerList, LeavingWhileRunningStopsOnceAndAStrangerChangesNothing)
{
    auto list = ZetAudioConsumerList::create();
    auto member = std::make_shared<Recorder>();
    auto stranger = std::make_shared<Recorder>();
    list->addAudioConsumer(member);
    list->audioStarted(Format(2, 16, 48000, 1));
    list->removeAudioConsumer(stranger);  // the list holds exactly one other consumer
    EXPECT_EQ(list->numberOfAudioConsumers(), 1);
    EXPECT_TRUE(stranger->Calls().empty());
    list->removeAudioConsumer(member);
    // The second removal finds no entry and must not send another stop. The audioStopped that
    // follows reaches nobody but still has to clear the running state.
    list->removeAudioConsumer(member);
    list->audioStopped();
    EXPECT_EQ(member->Calls(), (std::vector<std::string>{kStarted, "stopped"}));
    EXPECT_EQ(list->numberOfAudioConsumers(), 0);
    EXPECT_FALSE(list->isAudioStarted());
}

TEST(ConsumerList, RemoveAllStopsNobodyAndLaterJoinersAreStartedAgain)
{
    auto list = ZetAudioConsumerList::create();
    auto a = std::make_shared<Recorder>();
    list->addAudioConsumer(a);
    list->audioStarted(Format(2, 16, 48000, 1));
    // Unlike removeAudioConsumer, this sends no stop even while audio runs, so a consumer that
    // joins again later sees two starts in a row.
    list->removeAllAudioConsumers();
    list->audioStopped();
    EXPECT_EQ(a->Calls(), (std::vector<std::string>{kStarted}));
    list->audioStarted(Format(2, 16, 48000, 1));
    list->addAudioConsumer(a);
    EXPECT_EQ(a->Calls(), (std::vector<std::string>{kStarted, kStarted}));
}

TEST(ConsumerList, ConsumerListedTwiceGetsDataTwiceButOneStartAndStop)
{
    auto list = ZetAudioConsumerList::create();
    auto a = std::make_shared<Recorder>();
    list->addAudioConsumer(a);
    // The list keeps duplicates as separate entries. Data goes to each entry, but start and stop
    // go to the consumer once, hence one start and two \"data 2\" in the log.
    list->addAudioConsumer(a);
    list->audioStarted(Format(2, 16, 48000, 1));
    list->audioData(Buffer(2));
    list->removeAudioConsumer(a);  // the first entry goes; it was started, so it is stopped
    list->audioData(Buffer(3));
    list->audioStopped();           // the second entry is no longer started
    EXPECT_EQ(a->Calls(), (std::vector<std::string>{kStarted, "data 2", "data 2", "stopped", "data 3"}));
}

TEST(ConsumerList, ConsumerMayJoinAnotherFromInsideItsStart)
{
    auto list = ZetAudioConsumerList::create();
    auto b = std::make_shared<Recorder>();
    auto a = std::make_shared<Recorder>();
    // Re-enters the list while its audioStarted is still on the stack. The list must not hold a
    // lock that blocks this, and b must get its start from the join or from the running delivery,
    // not from both.
    a->onStarted = [&](Recorder*) { list->addAudioConsumer(b); };
    list->addAudioConsumer(a);
    list->audioStarted(Format(2, 16, 48000, 1));
    EXPECT_EQ(b->Calls(), (std::vector<std::string>{kStarted}));
    list->audioStopped();
    EXPECT_EQ(b->Calls(), (std::vector<std::string>{kStarted, "stopped"}));
}

// A manual main run loop on the test's thread.
class MainThreadDelivery : public testing::Test {
protected:
    // Installs the loop before the test body creates a list and keeps the previous loop for
    // TearDown. The loop is bound to the thread that builds the fixture, which thereby counts as
    // the main thread.
    void SetUp() override { previous_ = UI_SetMainRunLoop(&loop_); }
    void TearDown() override
    {
        // Calls still queued are run while this loop is installed and alive; afterwards the loop
        // is destroyed with the fixture.
        loop_.runPending();
        UI_SetMainRunLoop(previous_);
    }
    UiRunLoop loop_{UiRunLoop::Clock::Manual, std::this_thread::get_id()};
    UiRunLoop* previous_ = nullptr;
};

TEST_F(MainThreadDelivery, ProducerThreadsCallsReachConsumersOnTheMainThreadInOrder)
{
    auto list = ZetAudioConsumerList::create();
    // Set before any audio call, so start, data and stop all take the queued path and keep their
    // order.
    list->setInvokeAudioConsumerMethodsOnMainThread(true);
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    list->addAudioConsumer(a);
    list->addAudioConsumer(b);
    std::thread producer([&] {
        list->audioStarted(Format(2, 16, 48000, 1));
        // Each buffer carries on where the last one ended: buffer i starts at i * 4 modulo 256, so
        // 100 buffers form one count over 400 bytes.
        for (int i = 0; i < 100; ++i) list->audioData(Buffer(4, uint8_t(i * 4)));
        list->audioStopped();
    });
    producer.join();
    EXPECT_TRUE(a->Calls().empty());  // nothing ran on the producer's thread
    // Waits for a's stop only, then checks b too, so it relies on b having received its stop by
    // the time the loop returns.
    EXPECT_TRUE(loop_.runUntil([&] { return !a->Calls().empty() && a->Calls().back() == "stopped"; }));
    for (Recorder* r : {a.get(), b.get()}) {
        std::vector<std::string> calls = r->Calls();
        // One start, 100 data calls and one stop.
        ASSERT_EQ(calls.size(), 102u);
        EXPECT_EQ(calls.front(), kStarted);
        EXPECT_EQ(calls.back(), "stopped");
        ASSERT_EQ(r->bytes.size(), 400u);
        for (size_t i = 0; i < 400; ++i) EXPECT_EQ(r->bytes[i], uint8_t(i));
        for (std::thread::id t : r->threads) EXPECT_EQ(t, std::this_thread::get_id());
    }
    // Joining from another thread while running starts the consumer there, at once.
    list->audioStarted(Format(2, 16, 48000, 1));
    // Delivers the queued start first, so a and b are already started when c joins from the other
    // thread.
    loop_.runPending();
    auto c = std::make_shared<Recorder>();
    std::thread::id joiner;
    std::thread([&] {
        joiner = std::this_thread::get_id();
        list->addAudioConsumer(c);
    }).join();
    // The thread has been joined, so `joiner` and c's log can be read without a lock. One entry
    // shows that the start came from the join itself and was not queued as well.
    ASSERT_EQ(c->threads.size(), 1u);
    EXPECT_EQ(c->threads[0], joiner);
}

// Consumers that check their own protocol: never started twice in a row,
// never stopped without having been started.
struct Checker : ZetAudioConsumer {
    std::atomic<int> state{0};  // 0 stopped, 1 started
    std::atomic<int> faults{0};
    void audioStarted(const std::shared_ptr<ZetAudioFormatDescription>&) override
    {
        // exchange stores the new state and returns the old one in a single step, so two
        // overlapping starts cannot both see 0. Faults are only counted here, since the calls come
        // from several threads, and are checked after all have ended.
        if (state.exchange(1) != 0) ++faults;
    }
    void audioData(const std::shared_ptr<ZetAudioBuffer>&) override {}
    void audioStopped() override
    {
        if (state.exchange(0) != 1) ++faults;
    }
};

TEST(ConsumerListRace, JoinsAndLeavesRacingWithDeliveryKeepEveryConsumersProtocol)
{
    auto list = ZetAudioConsumerList::create();
    std::vector<std::shared_ptr<Checker>> checkers;
    for (int i = 0; i < 6; ++i) checkers.push_back(std::make_shared<Checker>());
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        auto format = Format(2, 16, 48000, 1);
        auto buffer = Buffer(16);
        for (int round = 0; round < 300; ++round) {
            list->audioStarted(format);
            list->audioData(buffer);
            list->audioStopped();
        }
        stop = true;
    });
    std::vector<std::thread> joiners;
    for (int t = 0; t < 3; ++t)
        joiners.emplace_back([&, t] {
            // Fixed seeds 0, 1 and 2 repeat each thread's choices from run to run; only the
            // interleaving varies. Any consumer may be added several times or removed while
            // absent, so the rules for duplicates and strangers are raced too.
            std::mt19937 rng{unsigned(t)};
            while (!stop) {
                auto& c = checkers[size_t(rng() % checkers.size())];
                if (rng() % 2) list->addAudioConsumer(c);
                else list->removeAudioConsumer(c);
            }
        });
    // The joiners loop until `stop` is set after the producer's last round, so the producer is
    // joined first.
    producer.join();
    for (auto& j : joiners) j.join();
    for (auto& c : checkers) EXPECT_EQ(c->faults, 0);
}

// ---- Buffer list -------------------------------------------------------------------

TEST(BufferList, WatermarksTenAndTwentyWith25PutsKeep16AndCountNineLost)
{
    auto list = ZetAudioBufferList::bufferListWithLowWatermark(10, 20);
    ASSERT_TRUE(list);
    std::vector<std::shared_ptr<ZetAudioBuffer>> puts;
    for (int i = 0; i < 25; ++i) {
        // Buffer i holds i + 1 bytes, so the byte counters show which buffers were dropped and not
        // just how many.
        puts.push_back(Buffer(uint32_t(i + 1)));
        list->putBuffer(puts.back());
        if (i == 18) {
            EXPECT_EQ(list->count(), 19);
        }
        if (i == 19) {
            // The 20th put finds 19 entries, and 19 + 1 reaches the high watermark: the list
            // drains to 10 before it appends. Five more puts give 16.
            EXPECT_EQ(list->count(), 11);  // found 19, dropped 9, appended
        }
    }
    EXPECT_EQ(list->count(), 16);
    EXPECT_EQ(list->buffersReceived(), 25);
    EXPECT_EQ(list->buffersLost(), 9);
    EXPECT_EQ(list->bytesReceived(), 25 * 26 / 2);
    // The nine oldest went, with sizes 1 to 9: 45 bytes. New buffers are never the ones dropped.
    EXPECT_EQ(list->bytesLost(), 9 * 10 / 2);
    // firstBuffer only looks, so the count stays 16 and the next getBuffer returns the same
    // object.
    EXPECT_EQ(list->firstBuffer(), puts[9]);
    EXPECT_EQ(list->count(), 16);
    EXPECT_EQ(list->getBuffer(), puts[9]);
    EXPECT_EQ(list->getBuffer(), puts[10]);
    // Two gets left 14 entries; draining to 10 drops puts[11] to puts[14]. Drained buffers count
    // as lost and fetched ones do not: 9 + 4 = 13.
    EXPECT_EQ(list->drainBufferList(10), 4);
    EXPECT_EQ(list->firstBuffer(), puts[15]);
    EXPECT_EQ(list->buffersLost(), 13);
    // A negative target counts as 0, so all ten remaining entries go.
    EXPECT_EQ(list->drainBufferList(-3), 10);
    EXPECT_EQ(list->getBuffer(), nullptr);
    EXPECT_EQ(list->firstBuffer(), nullptr);
    list->putBuffer(nullptr);
    EXPECT_EQ(list->count(), 0);
    list->putBuffer(puts[0]);
    list->reset();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(list->buffersReceived(), 0);
    EXPECT_EQ(list->buffersLost(), 0);
    EXPECT_EQ(list->bytesReceived(), 0);
    EXPECT_EQ(list->bytesLost(), 0);
}

TEST(BufferList, NegativeLowWatermarkCountsAsZeroAndTheListReleasesWhatItHolds)
{
    auto list = ZetAudioBufferList::bufferListWithLowWatermark(-4, 3);
    ASSERT_TRUE(list);
    auto a = Buffer(1), b = Buffer(2), c = Buffer(3);
    list->putBuffer(a);
    list->putBuffer(b);
    list->putBuffer(c);  // found 2 (2 + 1 reaches 3): drained to 0, then appended
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->buffersLost(), 2);
    // One reference is the local `c`, the other the list's.
    EXPECT_EQ(c.use_count(), 2);
    // Resets the shared pointer and so destroys the list, unlike list->reset(), which empties it
    // and clears its counters.
    list.reset();
    EXPECT_EQ(c.use_count(), 1);
}

} // namespace
