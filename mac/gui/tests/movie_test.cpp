// Movie recording with frames of a scripted grabber, read back with FFmpeg:
// durations from the frames' time stamps (1 ms when not later), the held
// frame written until recording stops, the codec from the settings, the
// one-slot hand-off that skips a waiting frame and never waits for the
// encoder, the movie starting with the frame handed once the encoder is
// ready, the condition states, closing during a stalled encode, and every
// failure on the recording thread ending in state 3.
#include "mac/gui/ZetMovie.h"

#include "common/shared/zetcom_format.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "mac/gui/ZetFrame.h"
#include "platform/quicktime/tests/movie_folder.h"
#include "platform/quicktime/tests/movie_reader.h"
#include "sim/fake_driver.h"
#include "tobra/s_time.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// libx264 and libx265 keep small allocations of their own for the life of
// the process (made at their first use, never ours to free): LeakSanitizer
// leaves them out.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx264.so\nleak:libx265.so\n";
}

namespace {

// A real movie whose pictures, and the readying of its encoder, pass gates
// the test opens and closes, and which can fail its pictures by error or by
// exception.
class GatedMovie : public QTMovie {
public:
    enum Failure { None, Error, Throw };
    explicit GatedMovie(std::shared_ptr<QTMovie> real) : iReal(std::move(real)) {}
    OSErr detachFromCurrentThread() override { return iReal->detachFromCurrentThread(); }
    OSErr attachToCurrentThread() override { return iReal->attachToCurrentThread(); }
    OSErr prepareImages(const QTImage& image, int32_t timeScale, const QTImageAttributes& attributes) override
    {
        {
            std::unique_lock<std::mutex> l(iLock);
            iPreparing++;
            iChanged.notify_all();
            iChanged.wait(l, [this] { return iPrepareOpen; });
            iPreparing--;
        }
        return iReal->prepareImages(image, timeScale, attributes);
    }
    OSErr addImage(const QTImage& image, QTTime duration, const QTImageAttributes& attributes) override
    {
        Failure failure;
        {
            std::unique_lock<std::mutex> l(iLock);
            iWaiting++;
            iChanged.notify_all();
            iChanged.wait(l, [this] { return iOpen; });
            iWaiting--;
            failure = iFailure;
        }
        if (failure == Throw) throw std::runtime_error("encoder");
        if (failure == Error) return codecErr;
        return iReal->addImage(image, duration, attributes);
    }
    OSErr updateMovieFile() override { return iReal->updateMovieFile(); }

    void setOpen(bool open)
    {
        std::lock_guard<std::mutex> l(iLock);
        iOpen = open;
        iChanged.notify_all();
    }
    void setPrepareOpen(bool open)
    {
        std::lock_guard<std::mutex> l(iLock);
        iPrepareOpen = open;
        iChanged.notify_all();
    }
    // Waits until the encoder's readying waits at its closed gate.
    bool waitForPrepareStall()
    {
        std::unique_lock<std::mutex> l(iLock);
        return iChanged.wait_for(l, std::chrono::seconds(10), [this] { return iPreparing > 0; });
    }
    void setFailure(Failure f)
    {
        std::lock_guard<std::mutex> l(iLock);
        iFailure = f;
    }
    // Waits until a picture waits at the closed gate.
    bool waitForStall()
    {
        std::unique_lock<std::mutex> l(iLock);
        return iChanged.wait_for(l, std::chrono::seconds(10), [this] { return iWaiting > 0; });
    }

private:
    std::shared_ptr<QTMovie> iReal;
    std::mutex iLock;
    std::condition_variable iChanged;
    bool iOpen = true;
    int iWaiting = 0;
    bool iPrepareOpen = true;
    int iPreparing = 0;
    Failure iFailure = None;
};

class MovieTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
        FakeGrabber_SetVideoMode(FakeDriver_AddGrabber(driver_, 0, "FK0001"), 64, 48, 60000);
        device_ = ZetDevice::deviceWithSerialNumber("FK0001", true);
        ASSERT_TRUE(device_);
        prefs_ = ZetPrefs::prefsWithDefaults(nullptr, ZetCompDesc::installedCodecs());
        path_ = root_ + "/movie.mov";
    }
    void TearDown() override
    {
        movie_.reset();
        gate_.reset();
        device_.reset();
        ZetMovie::setCloseLimit(std::chrono::seconds(10));
        FakeDriver_Delete(driver_);
        DeviceTest::TearDown();
    }
    // A frame of the grabber stamped `ms` after `base_`.
    std::shared_ptr<ZetFrame> Frame(int64_t ms, uint32_t format = ZetFormat_RGB24)
    {
        zet_rect crop{};
        ioctl_grabframe2* record = device_->grabFrame(format, &crop);
        EXPECT_NE(record, nullptr);
        return ZetFrame::frameWithRecord(device_, format, record, base_ + ms);
    }
    // A recording through a gated movie.
    std::shared_ptr<ZetMovie> MakeGated()
    {
        movie_ = ZetMovie::movieWithFileName(path_.c_str(), prefs_, nullptr, [this](const char* path, OSErr* error) {
            auto real = QTMovie::movieToWritableFile(path, error);
            gate_ = real ? std::make_shared<GatedMovie>(real) : nullptr;
            return gate_;
        });
        return movie_;
    }
    // Hands the frame over and waits until the thread has taken it.
    void Hand(const std::shared_ptr<ZetFrame>& frame)
    {
        ASSERT_TRUE(movie_->addFrame(frame));
        ASSERT_TRUE(Eventually([&] { return movie_->condition() == 1; }));
    }

    FakeDriver* driver_ = nullptr;
    std::shared_ptr<ZetDevice> device_;
    std::shared_ptr<ZetPrefs> prefs_;
    std::shared_ptr<ZetMovie> movie_;
    std::shared_ptr<GatedMovie> gate_;
    std::string path_;
    const int64_t base_ = TIME_Now() - 2000;
};

// ---- Durations, codecs and pictures -------------------------------------------------------------

struct CodecCase {
    const char* name;
    const char* subType;
    int tolerance;
};

void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

class MovieCodec : public MovieTest, public testing::WithParamInterface<CodecCase> {};

TEST_P(MovieCodec, DurationsFollowTheTimeStamps)
{
    const CodecCase& c = GetParam();
    const int32_t index = prefs_->movieCodecIndexForSubType(c.subType);
    if (index < 0) GTEST_SKIP() << "no encoder for " << c.subType;
    prefs_->setMovieCodecIndex(index);
    movie_ = ZetMovie::movieWithFileName(path_.c_str(), prefs_);
    ASSERT_TRUE(movie_);
    EXPECT_EQ(movie_->fileName(), path_);
    EXPECT_EQ(movie_->startTime(), 0);
    ASSERT_TRUE(Eventually([&] { return movie_->condition() == 1; })) << "idle, waiting for a frame";

    const int64_t before = TIME_Now();
    Hand(Frame(0));
    EXPECT_GE(movie_->startTime(), before);
    Hand(Frame(40));
    Hand(Frame(40));  // not later: 1 ms
    Hand(Frame(140));
    EXPECT_EQ(movie_->framesWritten(), 3) << "the last frame is held";
    const int64_t closing = TIME_Now();
    EXPECT_TRUE(movie_->closeMovie());
    const int64_t closed = TIME_Now();
    EXPECT_EQ(movie_->condition(), 3);
    EXPECT_EQ(movie_->framesWritten(), 4);
    EXPECT_EQ(movie_->framesSkipped(), 0);
    EXPECT_FALSE(movie_->failed());
    EXPECT_FALSE(movie_->addFrame(Frame(200)));

    const ReadMovie m = ReadMovieFile(path_);
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.codecTag, c.subType);
    EXPECT_EQ(m.width, 64);
    EXPECT_EQ(m.height, 48);
    ASSERT_EQ(m.durationsMs.size(), 4u);
    EXPECT_EQ(m.durationsMs[0], 40);
    EXPECT_EQ(m.durationsMs[1], 1);
    EXPECT_EQ(m.durationsMs[2], 100);
    // The held frame lasts until recording stopped.
    EXPECT_GE(m.durationsMs[3], closing - (base_ + 140));
    EXPECT_LE(m.durationsMs[3], closed - (base_ + 140));
    // The grabber's pixels: R and G follow x and y, B is constant.
    ASSERT_EQ(m.firstRGB.size(), 64u * 48 * 3);
    const zet_rect whole{0, 0, 64, 48};
    for (auto [x, y] : {std::pair{10, 10}, std::pair{50, 30}}) {
        const uint8_t* p = &m.firstRGB[(size_t(y) * 64 + x) * 3];
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(p[k], FakeGrabber_PixelByte(&whole, ZetFormat_RGB24, (size_t(y) * 64 + x) * 3 + k),
                        c.tolerance)
                << x << "," << y << " channel " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MovieCodec,
                         testing::Values(CodecCase{"DefaultMpeg4", "mp4v", 12}, CodecCase{"Png", "png ", 0}),
                         [](const testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

TEST_F(MovieTest, SingleFrameIsWrittenOnceForItsTimeOnScreen)
{
    movie_ = ZetMovie::movieWithFileName(path_.c_str(), prefs_);
    ASSERT_TRUE(movie_);
    Hand(Frame(1700));  // 300 ms ago
    EXPECT_TRUE(movie_->closeMovie());
    const ReadMovie m = ReadMovieFile(path_);
    ASSERT_EQ(m.durationsMs.size(), 1u);
    EXPECT_GE(m.durationsMs[0], 300);
    EXPECT_EQ(m.codecTag, "mp4v") << "the default codec";
}

TEST_F(MovieTest, CloseBeforeAnyFrameLeavesAnEmptyMovie)
{
    movie_ = ZetMovie::movieWithFileName(path_.c_str(), prefs_);
    ASSERT_TRUE(movie_);
    EXPECT_TRUE(movie_->closeMovie());
    EXPECT_TRUE(movie_->closeMovie()) << "twice is harmless";
    EXPECT_EQ(movie_->condition(), 3);
    EXPECT_FALSE(movie_->addFrame(Frame(0)));
    const ReadMovie m = ReadMovieFile(path_);
    EXPECT_TRUE(m.opened);
    EXPECT_EQ(m.streams, 0);
}

TEST_F(MovieTest, CreationNeedsSettingsAndAFile)
{
    EXPECT_FALSE(ZetMovie::movieWithFileName(path_.c_str(), nullptr));
    EXPECT_FALSE(ZetMovie::movieWithFileName((root_ + "/no/such/folder.mov").c_str(), prefs_));
    // A movie the creating thread does not hold cannot be handed on.
    std::shared_ptr<QTMovie> taken;
    std::thread([&] {
        taken = QTMovie::movieToWritableFile(path_.c_str());
        ASSERT_TRUE(taken);
    }).join();
    EXPECT_FALSE(ZetMovie::movieWithFileName(path_.c_str(), prefs_, nullptr,
                                             [&](const char*, OSErr*) { return taken; }));
    // Without a name: a temporary file.
    setenv("TMPDIR", root_.c_str(), 1);
    auto temporary = ZetMovie::movieWithFileName(nullptr, prefs_);
    unsetenv("TMPDIR");
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->fileName().rfind(root_ + "/", 0), 0u);
}

// ---- Sound ------------------------------------------------------------------------------------------------

TEST_F(MovieTest, SoundGoesToASecondTrackUntilItsFormatChanges)
{
    auto format = ZetAudioFormatDescription::formatWithImbrexFormat(ZetPrefs::audioFormatAt(3));  // 22050 Hz stereo
    movie_ = ZetMovie::movieWithFileName(path_.c_str(), prefs_, format);
    ASSERT_TRUE(movie_);
    std::vector<uint8_t> expected;
    auto sound = [&](uint32_t bytes, uint8_t seed) {
        std::vector<uint8_t> b(bytes);
        for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(seed + k);
        movie_->audioData(ZetAudioBuffer::bufferWithFormat(format, b.data(), bytes));
        b.resize(bytes / 4 * 4);  // whole sample frames only
        return b;
    };
    movie_->audioStarted(format);
    auto first = sound(400, 1);  // before the first frame
    expected.insert(expected.end(), first.begin(), first.end());
    ASSERT_TRUE(Eventually([&] { return movie_->condition() == 1; }));
    Hand(Frame(0));
    auto second = sound(402, 9);  // a partial frame at its end is left out
    expected.insert(expected.end(), second.begin(), second.end());
    Hand(Frame(40));
    // Another format: no more sound in this movie, pictures go on.
    movie_->audioStarted(ZetAudioFormatDescription::formatWithImbrexFormat(ZetPrefs::audioFormatAt(7)));
    sound(400, 50);
    Hand(Frame(80));
    EXPECT_TRUE(movie_->closeMovie());
    EXPECT_FALSE(movie_->failed());

    const ReadMovie m = ReadMovieFile(path_);
    EXPECT_EQ(m.streams, 2);
    EXPECT_EQ(m.soundTag, "sowt");
    EXPECT_EQ(m.sampleRate, 22050);
    EXPECT_EQ(m.channels, 2);
    EXPECT_EQ(m.soundBytes, expected);
    EXPECT_EQ(m.durationsMs.size(), 3u);
}

// ---- The hand-off --------------------------------------------------------------------------------------

TEST_F(MovieTest, WaitingFrameIsReplacedWhileTheEncoderIsBusy)
{
    ASSERT_TRUE(MakeGated());
    Hand(Frame(0));  // held
    gate_->setOpen(false);
    ASSERT_TRUE(movie_->addFrame(Frame(40)));  // taken; frame 0 is encoded and stalls
    ASSERT_TRUE(gate_->waitForStall());
    auto third = Frame(80);
    std::weak_ptr<ZetFrame> thirdRef = third;
    // Neither hand-off waits for the stalled encoder.
    ASSERT_TRUE(movie_->addFrame(third));
    third.reset();
    ASSERT_TRUE(movie_->addFrame(Frame(100)));
    EXPECT_EQ(movie_->framesSkipped(), 1);
    EXPECT_TRUE(thirdRef.expired()) << "the replaced frame gives its record back at once";
    EXPECT_EQ(movie_->condition(), 2);

    // Once the encoder is free the waiting frame is taken at once, with no
    // further frame to wake the thread.
    gate_->setOpen(true);
    ASSERT_TRUE(Eventually([&] { return movie_->framesWritten() == 2; }));
    EXPECT_TRUE(movie_->closeMovie());
    EXPECT_EQ(movie_->framesWritten(), 3);
    const ReadMovie m = ReadMovieFile(path_);
    ASSERT_EQ(m.durationsMs.size(), 3u);
    EXPECT_EQ(m.durationsMs[0], 40);
    EXPECT_EQ(m.durationsMs[1], 60);
}

// The first frame readies the encoder, which takes long; frames handed
// meanwhile replace it, so the movie starts with the newest of them and
// every sample lasts from its frame's time stamp to the next one's (no
// sample lasts for the time the encoder took).
TEST_F(MovieTest, FramesHandedWhileTheEncoderOpensStartTheMovie)
{
    ASSERT_TRUE(MakeGated());
    gate_->setPrepareOpen(false);
    ASSERT_TRUE(movie_->addFrame(Frame(0)));
    ASSERT_TRUE(gate_->waitForPrepareStall()) << "the first frame readies the encoder";
    ASSERT_TRUE(movie_->addFrame(Frame(16)));
    ASSERT_TRUE(movie_->addFrame(Frame(33)));  // replaces the one of 16 ms
    gate_->setPrepareOpen(true);
    ASSERT_TRUE(Eventually([&] { return movie_->condition() == 1; }));
    EXPECT_EQ(movie_->framesSkipped(), 2) << "the first frame and the replaced one";
    EXPECT_EQ(movie_->framesWritten(), 0) << "the newest is held";
    Hand(Frame(50));
    Hand(Frame(66));
    EXPECT_TRUE(movie_->closeMovie());
    EXPECT_EQ(movie_->framesWritten(), 3);
    const ReadMovie m = ReadMovieFile(path_);
    ASSERT_EQ(m.durationsMs.size(), 3u);
    EXPECT_EQ(m.durationsMs[0], 17);
    EXPECT_EQ(m.durationsMs[1], 16);
    EXPECT_TRUE(m.firstKey);
}

TEST_F(MovieTest, CloseDuringAStalledEncodeReturns)
{
    ASSERT_TRUE(MakeGated());
    Hand(Frame(0));
    gate_->setOpen(false);
    ASSERT_TRUE(movie_->addFrame(Frame(40)));
    ASSERT_TRUE(gate_->waitForStall());
    ZetMovie::setCloseLimit(std::chrono::milliseconds(20));
    EXPECT_FALSE(movie_->closeMovie()) << "returns after the limit";
    EXPECT_FALSE(movie_->addFrame(Frame(60)));
    // The thread finishes the file by itself once the encoder goes on.
    gate_->setOpen(true);
    ASSERT_TRUE(Eventually([&] { return movie_->condition() == 3; }));
    EXPECT_EQ(movie_->framesWritten(), 2);
    EXPECT_EQ(ReadMovieFile(path_).durationsMs.size(), 2u);
}

// ---- Failures ------------------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    GatedMovie::Failure failure;
    uint32_t format;  // of the frames
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class MovieFailure : public MovieTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(MovieFailure, EndsTheRecordingInStateThree)
{
    const FailureCase& c = GetParam();
    ASSERT_TRUE(MakeGated());
    gate_->setFailure(c.failure);
    Hand(Frame(0, c.format));
    ASSERT_TRUE(movie_->addFrame(Frame(40, c.format)));  // the first is written now, and fails
    ASSERT_TRUE(Eventually([&] { return movie_->failed(); }));
    EXPECT_FALSE(movie_->addFrame(Frame(80, c.format))) << "the window stops recording";
    EXPECT_TRUE(movie_->closeMovie()) << "and closing returns at once";
    EXPECT_EQ(movie_->condition(), 3);
    EXPECT_EQ(movie_->framesWritten(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MovieFailure,
    testing::Values(FailureCase{"EncoderError", GatedMovie::Error, ZetFormat_RGB24},
                    FailureCase{"EncoderThrows", GatedMovie::Throw, ZetFormat_RGB24},
                    FailureCase{"FrameWithoutPicture", GatedMovie::None, ZetFormat_YUY2}),
    [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// ---- Every codec offered ------------------------------------------------------------------------

// A codec of the preferences' list, a picture layout of the grabbers and a
// picture size: an even one, or an odd crop, which some codecs take only
// padded to a multiple of 2, 4 or 8.
struct OfferedCase {
    std::shared_ptr<ZetCompDesc> codec;
    QTPixelFormat layout;
    int32_t width, height;
};

const char* LayoutWord(QTPixelFormat layout)
{
    return layout == kQTPixelFormat_RGB24 ? "Rgb" : layout == kQTPixelFormat_ARGB32 ? "Argb" : "Grey";
}

void PrintTo(const OfferedCase& c, std::ostream* os)
{
    *os << "'" << c.codec->subType() << "' (" << c.codec->name() << ") from " << LayoutWord(c.layout) << " "
        << c.width << "x" << c.height;
}

// The four-character code as a word: its letters and digits, the first
// capitalised ("raw " reads "Raw", "mp4v" "Mp4v").
std::string CodeWord(const std::string& code)
{
    std::string word;
    for (char ch : code)
        if (std::isalnum(static_cast<unsigned char>(ch))) word.push_back(ch);
    if (word.empty()) return "Blank";
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

std::vector<OfferedCase> OfferedCases()
{
    std::vector<OfferedCase> cases;
    for (const auto& codec : ZetCompDesc::installedCodecs()) {
        for (QTPixelFormat layout : {kQTPixelFormat_RGB24, kQTPixelFormat_ARGB32, kQTPixelFormat_Gray8})
            cases.push_back(OfferedCase{codec, layout, 64, 48});
        cases.push_back(OfferedCase{codec, kQTPixelFormat_RGB24, 61, 47});
    }
    return cases;
}

// Three pictures of a grabber's layout, each a colour of its own with a
// bright block at the top left (a picture turned upside down or mixed up
// would show it elsewhere); grey pictures carry the colour's red as grey;
// the alpha of ARGB pixels, which is not colour, is 0.
struct OfferedPicture {
    int32_t width, height;
    QTPixelFormat layout;
    int bytes;
    std::vector<uint8_t> pixels;
    OfferedPicture(const OfferedCase& c, const uint8_t colour[3])
        : width(c.width), height(c.height), layout(c.layout),
          bytes(c.layout == kQTPixelFormat_RGB24 ? 3 : c.layout == kQTPixelFormat_ARGB32 ? 4 : 1),
          pixels(size_t(width) * height * bytes)
    {
        const QTPixelFormat f = layout;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* p = &pixels[(size_t(y) * width + x) * bytes];
                const bool block = x < width / 2 && y < height / 2;
                const uint8_t rgb[3] = {block ? uint8_t(240) : colour[0], block ? uint8_t(240) : colour[1],
                                        block ? uint8_t(240) : colour[2]};
                if (f == kQTPixelFormat_Gray8) {
                    p[0] = rgb[0];
                } else if (f == kQTPixelFormat_RGB24) {
                    std::memcpy(p, rgb, 3);
                } else {
                    p[0] = 0;
                    std::memcpy(p + 1, rgb, 3);
                }
            }
    }
    QTImage image() const { return QTImage{pixels.data(), int64_t(width) * bytes, width, height, layout}; }
};

// The colour error a codec may make: a lossy codec's own (or the rounding
// of a lossless one's layout conversions; less than a mix-up of video and
// full range would make), and one step of the colour components of the
// finest layout the codec takes (GIF's 256 colours hold 3, 3 and 2 bits).
// VC-2's wavelets spread chroma across a picture this small.
int Tolerance(const AVCodec* encoder)
{
    const AVCodecDescriptor* d = avcodec_descriptor_get(encoder->id);
    int tolerance = d && (d->props & AV_CODEC_PROP_LOSSY) ? 10 : 3;
    if (encoder->id == AV_CODEC_ID_DIRAC) tolerance += 12;
    int finest = 0;
    for (const AVPixelFormat* f = encoder->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* p = av_pix_fmt_desc_get(*f);
        if (!p || p->nb_components < 3 || (p->flags & AV_PIX_FMT_FLAG_PAL)) continue;
        int depth = 8;
        for (int k = 0; k < 3; ++k) depth = std::min(depth, int(p->comp[k].depth));
        finest = std::max(finest, depth);
    }
    if (finest > 0 && finest < 8) tolerance += 255 / ((1 << finest) - 1);
    return tolerance;
}

class OfferedCodecs : public MovieFolderTest, public testing::WithParamInterface<OfferedCase> {};

// The codec a user picks in the preferences records a movie that FFmpeg's
// reader plays: every picture decoded, in order, with its duration and its
// colours.
TEST_P(OfferedCodecs, RecordPlayableMovies)
{
    const OfferedCase& c = GetParam();
    const std::string path = dir_ + "/codec.mov";
    OSErr error = -1;
    auto movie = QTMovie::movieToWritableFile(path.c_str(), &error);
    ASSERT_TRUE(movie) << error;
    static constexpr uint8_t kColours[3][3] = {{200, 40, 90}, {30, 160, 220}, {90, 220, 40}};
    const int64_t kDurations[3] = {40, 25, 100};
    const QTImageAttributes attributes{ZetCompDesc::fourCharCode(c.codec->subType()), codecNormalQuality};
    // As the recorder does: the encoder readied on the first picture, then
    // every picture added.
    ASSERT_EQ(movie->prepareImages(OfferedPicture(c, kColours[0]).image(), 1000, attributes), noErr);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(movie->addImage(OfferedPicture(c, kColours[k]).image(), QTMakeTime(kDurations[k], 1000), attributes),
                  noErr)
            << k;
    ASSERT_EQ(movie->updateMovieFile(), noErr);

    const ReadMovie m = ReadMovieFile(path, true);
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.codecTag, c.codec->subType());
    // The picture's size, or the next one the codec takes (the picture's
    // edge repeated there).
    EXPECT_TRUE(m.width >= c.width && m.width <= (c.width + 15) / 16 * 16) << m.width;
    EXPECT_TRUE(m.height >= c.height && m.height <= (c.height + 15) / 16 * 16) << m.height;
    EXPECT_EQ(m.durationsMs, (std::vector<int64_t>{40, 25, 100}));
    ASSERT_EQ(m.pictures.size(), 3u) << "every picture decoded";
    const int tolerance = Tolerance(c.codec->component());
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t>& picture = m.pictures[size_t(k)];
        ASSERT_EQ(picture.size(), size_t(m.width) * m.height * 4) << k;
        const bool grey = c.layout == kQTPixelFormat_Gray8;
        // In the solid part (and at its far corner), and inside the block.
        const uint8_t* p = &picture[(size_t(36) * m.width + 48) * 4];
        const uint8_t* e = &picture[(size_t(c.height - 1) * m.width + c.width - 1) * 4];
        const uint8_t* b = &picture[(size_t(10) * m.width + 12) * 4];
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(p[ch], grey ? kColours[k][0] : kColours[k][ch], tolerance)
                << "picture " << k << " channel " << ch;
            EXPECT_NEAR(e[ch], grey ? kColours[k][0] : kColours[k][ch], tolerance)
                << "corner of picture " << k << " channel " << ch;
            EXPECT_NEAR(b[ch], 240, tolerance) << "picture " << k << " channel " << ch;
        }
        EXPECT_EQ(p[3], 255) << "opaque";
    }
}

INSTANTIATE_TEST_SUITE_P(Preferences, OfferedCodecs, testing::ValuesIn(OfferedCases()),
                         [](const testing::TestParamInfo<OfferedCase>& i) {
                             const bool odd = i.param.width % 2;
                             return CodeWord(i.param.codec->subType()) + (odd ? "OddSize" : "") + "From" +
                                    LayoutWord(i.param.layout);
                         });

}  // namespace
