// Network audio tests against the simulated network grabber on loopback:
// format conversion, start and stop with the callbacks, partial and foreign
// reads of a block of samples, late registration, a started message with an
// unknown byte order, and audio resumed after a reconnection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "grabber/imbrex_audio.h"
#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "grabber/tests/qon_test_util.h"
#include "sim/qon_sim.h"
#include "tobra/tests/test_names.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
// This flag and the next are separate bits of the hello flags, so Open can combine them with a
// bitwise or.
constexpr uint32_t kNoPassword = 0x01;
constexpr uint32_t kAudio = 0x10;

// Appends the value with the high byte first: 44100 is 0xAC44 and becomes 00 00 AC 44.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// The first word is the payload size plus 4, although 8 more header bytes follow it. 100 bytes of
// samples give a length of 104 in a message of 112 bytes.
std::vector<uint8_t> Message(uint32_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b;
    Put32(b, uint32_t(payload.size()) + 4);
    Put32(b, 2);
    Put32(b, code);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// After the first word come 8 bytes of fields: one for the channels, one for the byte order, two
// for the bits and four for the rate, the wider ones with the high byte first.
std::vector<uint8_t> WireFormat(uint8_t channels, uint8_t order, uint16_t bits, uint32_t rate) {
    std::vector<uint8_t> b = {0, 0, 0, 8, channels, order, uint8_t(bits >> 8), uint8_t(bits)};
    Put32(b, rate);
    return b;
}

// Consecutive byte values, wrapping after 255. Counted(0, 64), Counted(64, 100) and Counted(164,
// 30) join to Counted(0, 194), so lost, repeated or swapped blocks change the result.
std::vector<uint8_t> Counted(uint32_t first, uint32_t count) {
    std::vector<uint8_t> b(count);
    for (uint32_t i = 0; i < count; i++) b[i] = uint8_t(first + i);
    return b;
}

// Collects what the callbacks report. The lock guards the results, because the test reads them
// while callbacks may be running. The settings readLimit and tryForeign are made before the
// callbacks are registered.
struct Recorder {
    std::mutex lock;
    std::vector<uint8_t> samples;
    std::vector<_ImbrexAudioFormat> started;
    int stopped = 0;
    int blocks = 0;
    uint32_t readLimit = UINT32_MAX;  // bytes taken per block
    int foreignRead = -1;             // result of a read from another thread
    int overRead = -1;                // result of a read past the block
    bool tryForeign = false;

    // These getters take the lock themselves. The mutex is not recursive, so a test must not call
    // them while it holds the lock.
    size_t Samples() { std::lock_guard<std::mutex> g(lock); return samples.size(); }
    size_t Started() { std::lock_guard<std::mutex> g(lock); return started.size(); }
    int Stopped() { std::lock_guard<std::mutex> g(lock); return stopped; }
};

void OnData(void* context, _ImbrexAudioBuf* buffer, uint32_t bytes) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> g(r->lock);
    // The foreign read comes first, while the whole block is still unread, so its failure cannot
    // be due to an empty block. The thread stores its result without taking the lock, which this
    // callback already holds, and the join makes that result visible here.
    if (r->tryForeign) {
        uint8_t byte = 0;
        std::thread t([&] { r->foreignRead = ImbrexAudio_Read(buffer, &byte, 1); });
        t.join();
    }
    uint32_t take = std::min(bytes, r->readLimit);
    std::vector<uint8_t> block(take);
    if (ImbrexAudio_Read(buffer, block.data(), take)) r->samples.insert(r->samples.end(), block.begin(), block.end());
    // Asks for one byte more than is left: with a block of 64 and a limit of 10, 55 bytes are
    // requested where 54 remain. The leftover is not read afterwards, so the library has to skip
    // it.
    if (take < bytes) {
        std::vector<uint8_t> rest(bytes - take + 1);
        r->overRead = ImbrexAudio_Read(buffer, rest.data(), uint32_t(rest.size()));
    }
    r->blocks++;
}

void OnStarted(void* context, _ImbrexAudioFormat* format) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> g(r->lock);
    // Stored by value, so tests can look at the format after the callback has returned.
    r->started.push_back(*format);
}

void OnStopped(void* context) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> g(r->lock);
    r->stopped++;
}

const ImbrexAudioCB kCallbacks = {OnData, OnStarted, OnStopped};

class ImbrexAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ImbrexNet_Init());
        ImbrexNet_SetReconnectPeriod(20);
    }
    void TearDown() override {
        // The handle is closed while the simulator and the library are still up. Left to the
        // member destructors, it would be closed only after ImbrexNet_Deinit.
        handle_.reset();
        QonSim_Stop(sim_);
        ImbrexNet_SetReconnectPeriod(0);
        ImbrexNet_Deinit();
    }
    // Starts a simulator that needs no password and connects to its port. The returned pointer
    // stays owned by handle_. Call it once per test, since a second call would overwrite sim_
    // without stopping the first simulator.
    Imbrexor* Open(uint32_t helloFlags) {
        QonSimConfig config;
        config.helloFlags = helloFlags | kNoPassword;
        sim_ = QonSim_Start(config);
        EXPECT_NE(sim_, nullptr);
        if (!sim_) return nullptr;
        handle_.reset(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(sim_)));
        return handle_.get();
    }
    QonSim* sim_ = nullptr;
    Recorder rec_;  // outlives the handle, whose callbacks fill it
    HandlePtr handle_;
};

}  // namespace

struct ConvertCase {
    QonAudioFormat in;
    int result;
    _ImbrexAudioFormat out;
};

// "Stereo16Bit48000HzLittleEndian"; anything but PCM is "NotPcm".
std::string AudioName(const QonAudioFormat& a) {
    if (a.tag != 0) return "NotPcm";
    const _ImbrexAudioFormat& f = a.format;
    const std::string order = f.byteOrder == 1   ? "LittleEndian"
                              : f.byteOrder == 2 ? "BigEndian"
                                                 : "ByteOrder" + test_names::Number(f.byteOrder);
    return (f.channels == 1 ? "Mono" : f.channels == 2 ? "Stereo" : std::to_string(f.channels) + "Channels") +
           std::to_string(f.bitsPerSample) + "Bit" + std::to_string(f.sampleRate) + "Hz" + order;
}

void PrintTo(const ConvertCase& c, std::ostream* os) {
    *os << "tag " << c.in.tag << ", " << c.in.format.channels << " channels, " << c.in.format.bitsPerSample
        << " bits, " << c.in.format.sampleRate << " Hz, byte order " << c.in.format.byteOrder << " -> "
        << (c.result ? "copied" : "refused");
}

class ImbrexAudioConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ImbrexAudioConvert, CopiesPcmWithKnownByteOrderOnly) {
    const ConvertCase& c = GetParam();
    // The output starts with values that no case expects, so a refusal must actively zero the
    // record, and a field that is not copied shows as 9.
    _ImbrexAudioFormat out{9, 9, 9, 9};
    EXPECT_EQ(ImbrexAudio_Convert(&out, &c.in), c.result);
    EXPECT_EQ(out.channels, c.out.channels);
    EXPECT_EQ(out.bitsPerSample, c.out.bitsPerSample);
    EXPECT_EQ(out.sampleRate, c.out.sampleRate);
    EXPECT_EQ(out.byteOrder, c.out.byteOrder);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImbrexAudioConvert,
                         ::testing::Values(ConvertCase{{0, 12, {2, 16, 48000, 1}}, 1, {2, 16, 48000, 1}},
                                           ConvertCase{{0, 12, {1, 8, 22050, 2}}, 1, {1, 8, 22050, 2}},
                                           ConvertCase{{0, 12, {2, 16, 48000, 3}}, 0, {0, 0, 0, 0}},
                                           ConvertCase{{0, 12, {2, 16, 48000, 0}}, 0, {0, 0, 0, 0}},
                                           ConvertCase{{-1, 12, {2, 16, 48000, 1}}, 0, {0, 0, 0, 0}}),
                         [](const auto& info) { return AudioName(info.param.in); });

TEST(ImbrexAudioConvertNull, MissingRecordGivesZeroedOutput) {
    _ImbrexAudioFormat out{1, 2, 3, 4};
    EXPECT_EQ(ImbrexAudio_Convert(&out, nullptr), 0);
    EXPECT_EQ(out.sampleRate, 0u);
    EXPECT_EQ(ImbrexAudio_Convert(nullptr, nullptr), 0);
}

TEST_F(ImbrexAudioTest, GrabberWithoutAudioRefusesEveryCall) {
    // A null handle gives the same answer as a connection without the audio flag.
    EXPECT_EQ(ImbrexAudio_Supported(nullptr), 0);
    Imbrexor* g = Open(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ImbrexAudio_Supported(g), 0);
    EXPECT_EQ(ImbrexAudio_Register(g, &kCallbacks, nullptr), 0);
    _ImbrexAudioFormat want{2, 16, 48000, 1};
    EXPECT_EQ(ImbrexAudio_Start(g, &want, nullptr), 0);
    EXPECT_EQ(ImbrexAudio_Stop(g), 0);
    uint8_t b;
    EXPECT_EQ(ImbrexAudio_Read(nullptr, &b, 1), 0);
}

TEST_F(ImbrexAudioTest, StartDeliversFormatAndCountedSamplesThenStopEnds) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(ImbrexAudio_Supported(g), 1);
    Recorder& r = rec_;
    ASSERT_EQ(ImbrexAudio_Register(g, &kCallbacks, &r), 1);
    _ImbrexAudioFormat want{2, 16, 44100, 1}, actual{};
    ASSERT_EQ(ImbrexAudio_Start(g, &want, &actual), 1);
    EXPECT_EQ(actual.channels, 2);
    EXPECT_EQ(actual.sampleRate, 44100u);
    EXPECT_EQ(actual.byteOrder, 1);
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 64; }));
    {
        std::lock_guard<std::mutex> l(r.lock);
        // An ASSERT, because the next line indexes the vector.
        ASSERT_EQ(r.started.size(), 1u);
        EXPECT_EQ(r.started[0].bitsPerSample, 16);
        EXPECT_EQ(r.samples, Counted(0, 64));
    }
    // Further blocks arrive in order.
    QonSim_SendRaw(sim_, Message(5, Counted(64, 100)));
    QonSim_SendRaw(sim_, Message(5, Counted(164, 30)));
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 194; }));
    {
        std::lock_guard<std::mutex> l(r.lock);
        EXPECT_EQ(r.samples, Counted(0, 194));
    }
    EXPECT_EQ(ImbrexAudio_Stop(g), 1);
    ASSERT_TRUE(Eventually([&] { return r.Stopped() == 1; }));
    // Samples after the stop are dropped.
    QonSim_SendRaw(sim_, Message(5, Counted(0, 10)));
    // A second stop message, although audio has already stopped; the stopped count checked below
    // must remain 1.
    QonSim_SendRaw(sim_, Message(7, {}));
    // An answer comes after both messages on the same connection.
    char* description = ImbrexNet_GetDescription(g);
    ASSERT_NE(description, nullptr);
    Imbrex_Free(description);
    // Null callbacks end the registration, so nothing should add to the recorder before the final
    // counts.
    EXPECT_EQ(ImbrexAudio_Register(g, nullptr, nullptr), 1);
    EXPECT_EQ(r.Samples(), 194u);
    EXPECT_EQ(r.Stopped(), 1);
}

TEST_F(ImbrexAudioTest, UnsetByteOrderAsksForBigEndian) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    _ImbrexAudioFormat want{1, 8, 8000, 0}, actual{};
    ASSERT_EQ(ImbrexAudio_Start(g, &want, &actual), 1);
    EXPECT_EQ(actual.byteOrder, 2);
    // The local copy must outlive start, which points into its log. The loop keeps the last
    // matching request.
    QonSimStats s = QonSim_Stats(sim_);
    const std::vector<uint8_t>* start = nullptr;
    for (auto& q : s.log)
        if (q.code == 29) start = &q.payload;
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start->size(), 16u);
    EXPECT_EQ((*start)[3], 0);  // flag 0
    EXPECT_EQ((*start)[8], 1);  // channels
    EXPECT_EQ((*start)[9], 2);  // big-endian
}

TEST_F(ImbrexAudioTest, PartialReadSkipsRestAndLeavesFollowingMessagesIntact) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    Recorder& r = rec_;
    // Of the simulator's 64 samples 10 are taken and 54 skipped, then of the 40 sent below 10 are
    // taken and 30 skipped. If the skipping were wrong, leftover samples would be taken for the
    // header of the next message.
    r.readLimit = 10;
    ASSERT_EQ(ImbrexAudio_Register(g, &kCallbacks, &r), 1);
    ASSERT_EQ(ImbrexAudio_Start(g, nullptr, nullptr), 1);
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 10; }));
    QonSim_SendRaw(sim_, Message(5, Counted(100, 40)));
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 20; }));
    // The connection goes on answering after the skipped remainders.
    char* description = ImbrexNet_GetDescription(g);
    ASSERT_NE(description, nullptr);
    Imbrex_Free(description);
    std::lock_guard<std::mutex> l(r.lock);
    std::vector<uint8_t> want = Counted(0, 10);
    std::vector<uint8_t> second = Counted(100, 10);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(r.samples, want);
    EXPECT_EQ(r.overRead, 0);
}

TEST_F(ImbrexAudioTest, ReadFromAnotherThreadDuringCallbackFails) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    Recorder& r = rec_;
    r.tryForeign = true;
    ASSERT_EQ(ImbrexAudio_Register(g, &kCallbacks, &r), 1);
    ASSERT_EQ(ImbrexAudio_Start(g, nullptr, nullptr), 1);
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 64; }));
    // The failed foreign read must not use up any data: the callback's own read still gets all 64
    // samples from 0 on.
    std::lock_guard<std::mutex> l(r.lock);
    EXPECT_EQ(r.foreignRead, 0);
    EXPECT_EQ(r.samples, Counted(0, 64));
}

TEST_F(ImbrexAudioTest, RegisteringWhileRunningReportsFormatAtOnce) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    _ImbrexAudioFormat want{2, 24, 96000, 2};
    ASSERT_EQ(ImbrexAudio_Start(g, &want, nullptr), 1);
    Recorder& r = rec_;
    // The started message may arrive after ImbrexAudio_Start has returned, so the registration is
    // repeated until the format is reported. Repeating can report it more than once, hence the
    // test for at least one entry and the look at the first.
    ASSERT_TRUE(Eventually([&] {
        ImbrexAudio_Register(g, &kCallbacks, &r);
        return r.Started() >= 1;
    }));
    std::lock_guard<std::mutex> l(r.lock);
    EXPECT_EQ(r.started[0].bitsPerSample, 24);
    EXPECT_EQ(r.started[0].sampleRate, 96000u);
    EXPECT_EQ(r.started[0].byteOrder, 2);
}

TEST_F(ImbrexAudioTest, UnknownByteOrderRunsWithoutStartedCallback) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    Recorder& r = rec_;
    ASSERT_EQ(ImbrexAudio_Register(g, &kCallbacks, &r), 1);
    // The simulator announces byte order 3 without any start request from this side.
    QonSim_SendRaw(sim_, Message(6, WireFormat(2, 3, 16, 48000)));
    QonSim_SendRaw(sim_, Message(5, Counted(7, 5)));
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 5; }));
    // The samples were sent after the started message on the same connection, so once they are
    // here, a started callback would already have run. The count is read before the lock is taken
    // because Started locks the same mutex.
    EXPECT_EQ(r.Started(), 0u);
    std::lock_guard<std::mutex> l(r.lock);
    EXPECT_EQ(r.samples, Counted(7, 5));
}

TEST_F(ImbrexAudioTest, AudioResumesAfterReconnection) {
    Imbrexor* g = Open(kAudio);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(ImbrexNet_SetAutoReconnect(g, 1), 1);
    Recorder& r = rec_;
    ASSERT_EQ(ImbrexAudio_Register(g, &kCallbacks, &r), 1);
    _ImbrexAudioFormat want{2, 16, 32000, 1};
    ASSERT_EQ(ImbrexAudio_Start(g, &want, nullptr), 1);
    ASSERT_TRUE(Eventually([&] { return r.Samples() >= 64; }));
    QonSim_DropAll(sim_);
    // One loss of the connection must show as a stop, a second start and a second run of 64
    // samples, without the test calling ImbrexAudio_Start again.
    ASSERT_TRUE(Eventually([&] { return r.Stopped() >= 1 && r.Started() >= 2 && r.Samples() >= 128; }));
    std::lock_guard<std::mutex> l(r.lock);
    // The second start carries the rate requested before the loss, so the format survives the
    // reconnection.
    EXPECT_EQ(r.started[1].sampleRate, 32000u);
    std::vector<uint8_t> want2 = Counted(0, 64);
    std::vector<uint8_t> again = Counted(0, 64);
    want2.insert(want2.end(), again.begin(), again.end());
    // The simulator counts from 0 again for the new connection, so the expected bytes are 0 to 63
    // twice rather than one run up to 127.
    EXPECT_EQ(r.samples, want2);
}
