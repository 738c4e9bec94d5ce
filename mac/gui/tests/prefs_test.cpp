// The application preferences: defaults, the read rule of every stored
// key, the set rules with their writes and notifications, observers, the
// delayed synchronize on the main thread, the codec item, the fixed tables,
// and the codec list checked against FFmpeg's own QuickTime muxer.
#include "mac/gui/ZetPrefs.h"

#include "platform/quicktime/qtmovie.h"
#include "platform/ui/ui_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <variant>

namespace {

// A temporary home folder (for the videos folder fallback).
class Prefs : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zetprefs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // The old value is copied into a string before setenv runs, because the pointer getenv
        // returns may not survive a change of that variable. A null pointer becomes an empty
        // string.
        const char* old = getenv("HOME");
        oldHome_ = old ? old : "";
        setenv("HOME", home_.c_str(), 1);
        // Points the lookup of user-dirs.dirs into the temporary home too, so the settings of
        // whoever runs the tests cannot change the folder results. The config folder itself is not
        // made here, so a test that needs the file makes the folder first.
        setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
        store_ = std::make_shared<ZetMemoryDefaults>();
    }
    void TearDown() override
    {
        setenv("HOME", oldHome_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        std::string cmd = "rm -rf '" + home_ + "'";
        (void)system(cmd.c_str());
    }
    // Builds a new preferences object over the same store with each call. Tests put their keys
    // into the store first and then call this, and a second call shows what a later start of the
    // application would read.
    std::shared_ptr<ZetPrefs> Make(std::vector<std::shared_ptr<ZetCompDesc>> codecs = {})
    {
        return ZetPrefs::prefsWithDefaults(store_, std::move(codecs));
    }
    std::string home_, oldHome_;
    std::shared_ptr<ZetMemoryDefaults> store_;
};

TEST_F(Prefs, DefaultsOfAnEmptyStore)
{
    auto p = Make();
    EXPECT_EQ(p->captureFormat(), 0);
    EXPECT_EQ(p->imageRotation(), 0);
    EXPECT_FALSE(p->cropEnabled());
    EXPECT_EQ(p->cropRectangle().width, 0);
    EXPECT_TRUE(p->limitFrameRate());
    EXPECT_FLOAT_EQ(p->maxFps(), 30.0f);
    EXPECT_FALSE(p->startInFullScreen());
    EXPECT_TRUE(p->kvmSupportEnabled());
    EXPECT_EQ(p->kvmAutoAction(), 0);
    EXPECT_EQ(p->kvmTrigger(), 0);
    EXPECT_EQ(p->kvmTriggerModifiers(), 1);
    EXPECT_EQ(p->movieFolderPath(), home_ + "/Videos");
    EXPECT_EQ(p->movieQualityIndex(), 3);
    // The value comes from the quality table at the default index: entry 3 of 1024, 1023, 768,
    // 512, 256 is 512.
    EXPECT_EQ(p->movieQuality(), 512);
    // With an empty codec list there is no valid index, yet the codec type still answers with the
    // default code.
    EXPECT_EQ(p->movieCodecIndex(), -1);
    EXPECT_EQ(p->movieCodecType(), "mp4v");
    // Places 0 to 8 are the nine indicator positions. Any place outside them gives 4, one more
    // than the highest value the read rule keeps, so it cannot be mistaken for a stored setting.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(p->recIndicatorAt(k), 0);
    EXPECT_EQ(p->recIndicatorAt(9), 4);
    EXPECT_EQ(p->recIndicatorAt(-1), 4);
    EXPECT_FALSE(p->audioEnabled());
    EXPECT_EQ(p->audioFormatIndex(), 0);
    EXPECT_EQ(p->audioSource(), 0);
    EXPECT_EQ(p->indexOfLocalAudioInput(), -1);
    EXPECT_TRUE(p->localAudioInputs().empty());
    EXPECT_FALSE(p->audioPlaybackEnabled());
    EXPECT_FLOAT_EQ(p->videoModeCheckInterval(), 20.0f);
    EXPECT_EQ(p->dataRateUnitIndex(), 0);
    EXPECT_STREQ(p->dataRateUnit()->name, "MB/s");
    EXPECT_FALSE(p->autoReconnect());
    EXPECT_EQ(store_->writeCount(), 0);  // reading writes nothing
}

// ---- Read rules ----------------------------------------------------------------------------

using Stored = std::variant<int64_t, double, bool, std::string>;

// One row of the read table: a value of a given type is stored under the key, and the getter must
// then return the expected number. Booleans are expected as 0 or 1.
struct ReadCase {
    const char* name;
    const char* key;
    Stored value;
    // Getters returning integers, floats and booleans all pass through this one signature, which
    // lets a single test body serve every row.
    std::function<double(const ZetPrefs&)> get;
    double expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadRules : public Prefs, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRules, StoredValueOrDefault)
{
    const ReadCase& c = GetParam();
    // The lambda is instantiated once for each alternative of the variant, and the type tests pick
    // the matching setter. The value therefore reaches the store with the type given in the row,
    // which matters for the row that stores text under MaxFps.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int64_t>) store_->setInteger(c.key, v);
            if constexpr (std::is_same_v<T, double>) store_->setDouble(c.key, v);
            if constexpr (std::is_same_v<T, bool>) store_->setBool(c.key, v);
            if constexpr (std::is_same_v<T, std::string>) store_->setString(c.key, v);
        },
        c.value);
    auto p = Make();
    // Both sides are narrowed to float first. The lower limit 0.01 held as a float and widened
    // again differs from the double 0.01, so comparing them as doubles would fail.
    EXPECT_FLOAT_EQ(static_cast<float>(c.get(*p)), static_cast<float>(c.expected));
}

// Wraps a getter call in a lambda without captures. The cast turns true into 1 and false into 0,
// and the macro is undefined again right after the table.
#define GET(expr) [](const ZetPrefs& p) -> double { return static_cast<double>(p.expr); }
// The rows show three kinds of rule. A choice out of range gives the default and not the nearest
// value, so quality 5 reads as 3. The frame rate is clamped instead, so 120 reads as 60. The
// modifiers are masked to four bits, so 0x13 reads as 3. The integers are written as int64_t so
// that the variant picks the intended alternative.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRules,
    testing::Values(
        ReadCase{"GreyscaleKept", "CaptureFormat", int64_t{1}, GET(captureFormat()), 1},
        ReadCase{"CaptureFormatTwoIgnored", "CaptureFormat", int64_t{2}, GET(captureFormat()), 0},
        ReadCase{"RotationThreeKept", "ImageRotation", int64_t{3}, GET(imageRotation()), 3},
        ReadCase{"RotationSevenIgnored", "ImageRotation", int64_t{7}, GET(imageRotation()), 0},
        ReadCase{"NegativeRotationIgnored", "ImageRotation", int64_t{-1}, GET(imageRotation()), 0},
        ReadCase{"CropEnabled", "CropEnabled", true, GET(cropEnabled()), 1},
        ReadCase{"LimitOff", "LimitFrameRate", false, GET(limitFrameRate()), 0},
        ReadCase{"MaxFpsClampedHigh", "MaxFps", int64_t{120}, GET(maxFps()), 60},
        ReadCase{"MaxFpsClampedLow", "MaxFps", 0.0, GET(maxFps()), 0.01},
        ReadCase{"MaxFpsOfTextIgnored", "MaxFps", std::string("fast"), GET(maxFps()), 30},
        ReadCase{"CheckIntervalAsStored", "VideoModeCheckInterval", -5.0, GET(videoModeCheckInterval()), -5},
        ReadCase{"FullScreen", "StartInFullScreen", true, GET(startInFullScreen()), 1},
        ReadCase{"AutoReconnect", "AutoReconnect", true, GET(autoReconnect()), 1},
        ReadCase{"KvmOff", "KVMSupportEnabled", false, GET(kvmSupportEnabled()), 0},
        ReadCase{"KvmActionTwoKept", "KVMAutoAction", int64_t{2}, GET(kvmAutoAction()), 2},
        ReadCase{"KvmActionThreeIgnored", "KVMAutoAction", int64_t{3}, GET(kvmAutoAction()), 0},
        ReadCase{"TriggerTwoKept", "KVMTrigger", int64_t{2}, GET(kvmTrigger()), 2},
        ReadCase{"TriggerNegativeIgnored", "KVMTrigger", int64_t{-2}, GET(kvmTrigger()), 0},
        ReadCase{"ModifiersLowFourBits", "KVMTriggerModifiers", int64_t{0x13}, GET(kvmTriggerModifiers()), 3},
        ReadCase{"UnitThreeKept", "DataRateUnit", int64_t{3}, GET(dataRateUnitIndex()), 3},
        ReadCase{"UnitFourIgnored", "DataRateUnit", int64_t{4}, GET(dataRateUnitIndex()), 0},
        ReadCase{"QualityFourKept", "MovieQuality", int64_t{4}, GET(movieQualityIndex()), 4},
        ReadCase{"QualityFiveIgnored", "MovieQuality", int64_t{5}, GET(movieQualityIndex()), 3},
        ReadCase{"IndicatorKept", "RecIndicatorCenter", int64_t{3}, GET(recIndicatorAt(4)), 3},
        ReadCase{"IndicatorFourIgnored", "RecIndicatorBottomRight", int64_t{4}, GET(recIndicatorAt(8)), 0},
        ReadCase{"AudioFormatSevenKept", "AudioFormat", int64_t{7}, GET(audioFormatIndex()), 7},
        ReadCase{"AudioFormatEightIgnored", "AudioFormat", int64_t{8}, GET(audioFormatIndex()), 0},
        ReadCase{"AudioSourceTwoKept", "AudioSource", int64_t{2}, GET(audioSource()), 2},
        ReadCase{"AudioSourceThreeIgnored", "AudioSource", int64_t{3}, GET(audioSource()), 0},
        ReadCase{"Playback", "AudioPlaybackEnabled", true, GET(audioPlaybackEnabled()), 1}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });
#undef GET

TEST_F(Prefs, CropRectangleNeedsAllFourKeys)
{
    store_->setInteger("CropX", -8);
    store_->setInteger("CropY", 4);
    store_->setInteger("CropHeight", 16);
    // Three of the four keys are present and CropHeight holds 16, but the missing width makes the
    // whole rectangle count as absent, so even the height reads as 0.
    EXPECT_EQ(Make()->cropRectangle().height, 0);
    store_->setInteger("CropWidth", 32);
    const zet_rect r = Make()->cropRectangle();
    EXPECT_EQ(r.x, 0);  // a negative member becomes 0
    EXPECT_EQ(r.y, 4);
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.height, 16);
}

TEST_F(Prefs, MovieFolderMustExist)
{
    // A stored path that does not exist is passed over in favour of the videos folder, although
    // that folder does not exist here either. The existence test applies to the stored path alone.
    store_->setString("MovieFolderPath", home_ + "/missing");
    EXPECT_EQ(Make()->movieFolderPath(), home_ + "/Videos");
    store_->setString("MovieFolderPath", home_);
    EXPECT_EQ(Make()->movieFolderPath(), home_);
    // The user's videos folder of the user-dirs file, whether it exists or
    // not (recording makes it); never the Desktop.
    store_->remove("MovieFolderPath");
    mkdir((home_ + "/config").c_str(), 0700);
    FILE* f = fopen((home_ + "/config/user-dirs.dirs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The desktop line comes first, so a reader that took the first entry would fail here. The
    // videos line has a leading $HOME to expand and a trailing slash to drop, giving the home
    // folder followed by /Filme.
    fputs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
          "XDG_VIDEOS_DIR=\"$HOME/Filme/\"\n", f);
    fclose(f);
    EXPECT_EQ(Make()->movieFolderPath(), home_ + "/Filme");
}

// Makes descriptors in the order given, without sorting, so the position of a code in the argument
// list is the index the tests expect.
std::vector<std::shared_ptr<ZetCompDesc>> Codecs(std::initializer_list<const char*> subTypes)
{
    std::vector<std::shared_ptr<ZetCompDesc>> list;
    for (const char* s : subTypes) list.push_back(ZetCompDesc::withName(std::string("Codec ") + s, s));
    return list;
}

TEST_F(Prefs, MovieCodecFallsBackToMp4vThenTheFirst)
{
    store_->setString("MovieCodec", "jpeg");
    // The stored code is looked up in the list: jpeg stands second, hence 1. The unknown zzzz
    // below falls back to mp4v at 2, and once the list has no mp4v either, to entry 0.
    EXPECT_EQ(Make(Codecs({"avc1", "jpeg", "mp4v"}))->movieCodecIndex(), 1);
    store_->setString("MovieCodec", "zzzz");
    EXPECT_EQ(Make(Codecs({"avc1", "jpeg", "mp4v"}))->movieCodecIndex(), 2);
    auto p = Make(Codecs({"avc1", "jpeg"}));
    EXPECT_EQ(p->movieCodecIndex(), 0);
    EXPECT_EQ(p->movieCodecType(), "avc1");
    EXPECT_EQ(p->movieCodecIndexForSubType("jpeg"), 1);
    // Codes have four characters, so the space at the end belongs to the code. A code that is not
    // in the list gives -1, with none of the fallback used for the stored codec.
    EXPECT_EQ(p->movieCodecIndexForSubType("raw "), -1);
    // The setter stores the four-character code and not the index, so the choice still holds when
    // a later list has another order or length.
    p->setMovieCodecIndex(1);
    std::string stored;
    ASSERT_TRUE(store_->getString("MovieCodec", &stored));
    EXPECT_EQ(stored, "jpeg");
    p->setMovieCodecIndex(2);  // outside the list: ignored
    EXPECT_EQ(p->movieCodecIndex(), 1);
}

// ---- Set rules and observers -------------------------------------------------------------------

struct Seen : ZetPrefsObserver {
    // Borrowed from the test, which must keep the vector alive as long as the observer can be
    // called. Both observers share it, so it also records the order of their calls.
    std::vector<std::pair<std::string, int>>* log;
    std::string name;
    Seen(std::vector<std::pair<std::string, int>>* l, std::string n) : log(l), name(std::move(n)) {}
    void prefsItemChanged(int item, ZetSettings*) override { log->emplace_back(name, item); }
};

TEST_F(Prefs, SettersWriteAndNotifyOnlyOnChange)
{
    auto p = Make();
    std::vector<std::pair<std::string, int>> log;
    auto general = std::make_shared<Seen>(&log, "general");
    auto fps = std::make_shared<Seen>(&log, "fps");
    // This observer asks for one item, while the next one is added without an item and hears of
    // every change made in this test.
    p->addObserver(fps, ZetPrefsItem_MaxFps);
    p->addObserver(general);

    // Zero is below the lower limit and becomes 0.01. That differs from the default 30, so the
    // call counts as a change: it writes the clamped value and notifies.
    p->setMaxFps(0.0f);
    EXPECT_FLOAT_EQ(p->maxFps(), 0.01f);
    double written = 0;
    ASSERT_TRUE(store_->getDouble("MaxFps", &written));
    EXPECT_FLOAT_EQ(static_cast<float>(written), 0.01f);
    // The general observer is told first although the other was added before it, so the order
    // depends on the kind of registration and not on the order of adding.
    const std::vector<std::pair<std::string, int>> fpsTold = {{"general", 5}, {"fps", 5}};
    EXPECT_EQ(log, fpsTold);

    // Baseline for a run of calls that must leave no trace: values equal to the current ones, and
    // indexes outside their tables, such as quality 9 of five entries or audio format 8 of eight.
    // A null folder is ignored too.
    const int writes = store_->writeCount();
    p->setMaxFps(-3.0f);  // clamps to the stored value: nothing
    p->setCaptureFormat(0);
    p->setAudioEnabled(true);
    p->setIndexOfLocalAudioInput(2);
    p->setMovieQualityIndex(9);
    p->setDataRateUnitIndex(-1);
    p->setAudioFormatIndex(8);
    p->setMovieFolderPath(nullptr);
    EXPECT_EQ(store_->writeCount(), writes);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_FALSE(p->audioEnabled());

    log.clear();
    // 0x13 is 1 0011 in binary, and only the low four bits stay, giving 3. The store receives the
    // masked value as well, not 19.
    p->setKVMTriggerModifiers(0x13);
    EXPECT_EQ(p->kvmTriggerModifiers(), 3);
    int64_t modifiers = 0;
    ASSERT_TRUE(store_->getInteger("KVMTriggerModifiers", &modifiers));
    EXPECT_EQ(modifiers, 3);
    // Negative members become 0 one by one, so this is kept as 0, 2, 3, 0. All four members change
    // in one call and cause a single notification.
    p->setCropRectangle(zet_rect{-1, 2, 3, -4});
    EXPECT_EQ(p->cropRectangle().x, 0);
    EXPECT_EQ(p->cropRectangle().height, 0);
    int64_t y = 0;
    ASSERT_TRUE(store_->getInteger("CropY", &y));
    EXPECT_EQ(y, 2);
    p->setCropRectangle(zet_rect{0, 2, 3, 0});  // the same after the rule
    const int32_t indicators[9] = {1, 0, 2, 0, 0, 0, 0, 0, 3};
    // The nine values are set as a group with one notification. The second call passes the same
    // array and must add nothing to the log.
    p->setRecIndicators(indicators);
    p->setRecIndicators(indicators);
    EXPECT_EQ(p->recIndicatorAt(8), 3);
    p->setRecIndicatorAt(9, 1);  // no such place
    p->setImageRotation(9);      // any value is taken
    EXPECT_EQ(p->imageRotation(), 9);
    // One entry for each effective call, in call order: modifiers, crop rectangle, indicators,
    // rotation. The two repeated calls and the place outside the nine add none, and the observer
    // of the frame rate is absent because none of these items is its own.
    const std::vector<std::pair<std::string, int>> told = {{"general", 10}, {"general", 3}, {"general", 14},
                                                           {"general", 1}};
    EXPECT_EQ(log, told);

    log.clear();
    // Removal goes by the object's address, so it has to come before the reset, after which get()
    // would return null.
    p->removeObserver(general.get());
    general.reset();
    // Nothing removes this observer explicitly. The preferences do not keep it alive, so dropping
    // the last reference here is enough to end its notifications.
    fps.reset();  // gone observers are not called
    // 12 is in range and differs from the stored 0.01, so a remaining observer would have been
    // told.
    p->setMaxFps(12.0f);
    EXPECT_TRUE(log.empty());
}

TEST_F(Prefs, SynchronizeRunsOnceOnTheMainThread)
{
    // With the manual clock nothing runs until the test asks for it, and the current thread is
    // declared the main thread.
    UiRunLoop loop(UiRunLoop::Clock::Manual, std::this_thread::get_id());
    UiRunLoop* previous = UI_SetMainRunLoop(&loop);
    {
        auto p = Make();
        p->setLimitFrameRate(false);
        p->setStartInFullScreen(true);
        p->setInteger("WindowLeft", 12);
        EXPECT_EQ(store_->synchronizeCount(), 0);
        // Three changes share one pending request, so a burst of settings costs a single
        // synchronize. The general setInteger takes the same path as the named setters.
        EXPECT_EQ(loop.pendingCount(), 1u);
        loop.runPending();
        EXPECT_EQ(store_->synchronizeCount(), 1);
        // A change after the request has run must queue a new one. If the pending mark were not
        // cleared, the count would stay at 1.
        p->setBool("DeviceInfoVisible", true);
        loop.runPending();
        EXPECT_EQ(store_->synchronizeCount(), 2);
        int64_t left = 0;
        ASSERT_TRUE(store_->getInteger("WindowLeft", &left));
        EXPECT_EQ(left, 12);
    }
    loop.runPending();  // a request after the object went does nothing
    // The loop is a local object, so the global pointer must be set back before the function ends,
    // or later tests would reach a destroyed loop.
    UI_SetMainRunLoop(previous);
}

// ---- Fixed tables ----------------------------------------------------------------------------------

TEST(PrefsTables, UnitsQualitiesAndAudioFormats)
{
    ASSERT_EQ(ZetPrefs::dataRateUnitCount(), 4);
    // The units divide by powers of 1024, and the bit units first multiply by 8: 131072 bytes are
    // 1048576 bits, which is 1.00 Mbps. The mega units show two decimals and the kilo units one.
    EXPECT_EQ(ZetPrefs::formatDataRate(1572864.0, ZetPrefs::dataRateUnitAt(0)), "1.50 MB/s");
    EXPECT_EQ(ZetPrefs::formatDataRate(1536.0, ZetPrefs::dataRateUnitAt(1)), "1.5 KB/s");
    EXPECT_EQ(ZetPrefs::formatDataRate(131072.0, ZetPrefs::dataRateUnitAt(2)), "1.00 Mbps");
    EXPECT_EQ(ZetPrefs::formatDataRate(192.0, ZetPrefs::dataRateUnitAt(3)), "1.5 Kbps");
    ASSERT_EQ(ZetPrefs::movieQualityValuesCount(), 5);
    const int32_t qualities[5] = {1024, 1023, 768, 512, 256};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ZetPrefs::movieQualityValueAt(i), qualities[i]);
    ASSERT_EQ(ZetPrefs::audioFormatCount(), 8);
    const uint32_t rates[4] = {11025, 22050, 44100, 48000};
    for (int i = 0; i < 8; ++i) {
        const _ImbrexAudioFormat* f = ZetPrefs::audioFormatAt(i);
        ASSERT_NE(f, nullptr);
        // The table pairs mono and stereo for each rate. Entry 5, for example, is odd and so
        // stereo, and 5 / 2 picks rate 2, which is 44100.
        EXPECT_EQ(f->channels, i % 2 ? 2 : 1);
        EXPECT_EQ(f->sampleRate, rates[i / 2]);
        EXPECT_EQ(f->bitsPerSample, 16);
        EXPECT_EQ(f->byteOrder, 1);
    }
    EXPECT_EQ(ZetPrefs::audioFormatAt(8), nullptr);
    EXPECT_EQ(ZetPrefs::audioFormatAt(-1), nullptr);
}

TEST(PrefsTables, CodecNamesAndCodes)
{
    EXPECT_EQ(ZetCompDesc::displayName("Apple ProRes"), "ProRes");
    EXPECT_EQ(ZetCompDesc::displayName("Apple "), "Apple ");  // too short to lose the prefix
    EXPECT_EQ(ZetCompDesc::displayName(std::string(200, 'x').c_str()).size(), 127u);
    // The first character goes into the highest byte: m is 0x6D and leads the number. Text that is
    // not four characters long gives 0.
    EXPECT_EQ(ZetCompDesc::fourCharCode(std::string("mp4v")), 0x6D703476u);
    EXPECT_EQ(ZetCompDesc::fourCharCode(0x6D703476u), "mp4v");
    EXPECT_EQ(ZetCompDesc::fourCharCode(std::string("mp4")), 0u);
}

// Writes a movie header with the codec's four-character code through
// FFmpeg's QuickTime muxer: the muxer itself accepts the pairing.
bool MuxerTakes(const ZetCompDesc& codec)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, "mov", nullptr) < 0) return false;
    AVStream* st = avformat_new_stream(ctx, nullptr);
    const std::string& s = codec.subType();
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = codec.component()->id;
    // MKTAG puts the first character into the lowest byte, the reverse of fourCharCode, so the tag
    // is built from the characters and not taken from the descriptor's number. The code must have
    // four characters for these indexes.
    st->codecpar->codec_tag = MKTAG(s[0], s[1], s[2], s[3]);
    // A layout the movie stores for the code (raw video names none).
    const AVPixelFormat* layouts = codec.component()->pix_fmts;
    st->codecpar->format = layouts ? layouts[0] : AV_PIX_FMT_RGB24;
    st->codecpar->width = 64;
    st->codecpar->height = 48;
    st->time_base = AVRational{1, 1000};
    // The output goes to memory, so no file is made. The header is tried only if the buffer
    // opened, and a negative result means the muxer refused the codec and tag.
    bool ok = avio_open_dyn_buf(&ctx->pb) == 0 && avformat_write_header(ctx, nullptr) >= 0;
    uint8_t* bytes = nullptr;
    // Closing hands the buffer to the caller, who must release it with av_free. It comes before
    // the context is freed, since that call does not close the stream. If the buffer never opened,
    // the pointer stays null and av_free does nothing.
    if (ctx->pb) avio_close_dyn_buf(ctx->pb, &bytes);
    av_free(bytes);
    avformat_free_context(ctx);
    return ok;
}

TEST(MovieCodecs, FFmpegEncodersTheQuickTimeMuxerTakes)
{
    const auto codecs = ZetCompDesc::installedCodecs();
    ASSERT_FALSE(codecs.empty());
    // Points into the list above, which lives until the end of the test.
    const ZetCompDesc* mp4v = nullptr;
    std::set<std::string> codes;
    for (size_t i = 0; i < codecs.size(); ++i) {
        const ZetCompDesc& c = *codecs[i];
        EXPECT_EQ(c.type(), "imco");
        EXPECT_EQ(c.subType().size(), 4u);
        EXPECT_FALSE(c.name().empty());
        EXPECT_EQ(c.description()->componentSubType, ZetCompDesc::fourCharCode(c.subType()));
        // The first entry has no predecessor to compare with. Equal names are allowed, only a
        // descending pair fails.
        if (i) {
            EXPECT_LE(codecs[i - 1]->compareName(c), 0) << "sorted by name";
        }
        if (c.subType() == "mp4v") mp4v = &c;
        // Each code once, with the encoder movies are written with, and a
        // codec the muxer writes.
        EXPECT_TRUE(codes.insert(c.subType()).second) << c.subType() << " twice";
        const char* writer = QTMovieEncoderName(c.description()->componentSubType);
        ASSERT_NE(writer, nullptr) << c.subType();
        EXPECT_STREQ(writer, c.component()->name);
        EXPECT_TRUE(MuxerTakes(c)) << c.subType();
    }
    // An assertion and not an expectation, because the next line dereferences the pointer.
    ASSERT_NE(mp4v, nullptr);
    EXPECT_EQ(mp4v->component()->id, AV_CODEC_ID_MPEG4);
    // The default codec is found in the real list.
    auto p = ZetPrefs::prefsWithDefaults(nullptr, codecs);
    EXPECT_EQ(p->movieCodecType(), "mp4v");
}

}  // namespace
