// Movie files read back with FFmpeg's own demuxer and decoders: codec tag,
// picture size (odd sizes too), one sample per image with the durations
// given, colours within each codec's tolerance (pictures converted whole and
// in bands); the empty movie; the
// thread that holds a movie; the file created at once and never taken for
// a URL; movies cut by a full disk or a kill play up to the cut.
#include "platform/quicktime/qtmovie.h"
#include "platform/quicktime/tests/movie_folder.h"
#include "platform/quicktime/tests/movie_reader.h"
#include "records/ZetVesaModes.h"
#include "testsupport/guarded.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// libx264 keeps a small allocation of its own for the life of the process
// (made at its first use, never ours to free): LeakSanitizer leaves it out.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx264.so\n";
}

namespace {

using MovieFiles = MovieFolderTest;

// A picture of RGB24 pixels: a solid colour with a bright square at the
// top left, so that a decoder that mixed rows or columns would show it.
struct Picture {
    int32_t width, height;
    std::vector<uint8_t> rgb;
    Picture(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) : width(w), height(h), rgb(size_t(w) * h * 3)
    {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
                const bool square = x < w / 4 && y < h / 4;
                p[0] = square ? 240 : r;
                p[1] = square ? 240 : g;
                p[2] = square ? 240 : b;
            }
    }
    QTImage image() const { return QTImage{rgb.data(), int64_t(width) * 3, width, height, kQTPixelFormat_RGB24}; }
};

OSType Code(const char* s)
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

struct CodecCase {
    const char* name;
    const char* code;
    int tolerance;  // per colour channel, after the codec's round trip
    int32_t width, height;
};

void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

class MovieCodecs : public MovieFiles, public testing::WithParamInterface<CodecCase> {};

TEST_P(MovieCodecs, ReadBackWithTheSamplesAndColoursWritten)
{
    const CodecCase& c = GetParam();
    const OSType code = Code(c.code);
    const std::string path = dir_ + "/movie.mov";
    OSErr error = -1;
    auto movie = QTMovie::movieToWritableFile(path.c_str(), &error);
    ASSERT_TRUE(movie);
    EXPECT_EQ(error, noErr);
    const Picture first(c.width, c.height, 200, 40, 90);
    const Picture other(c.width, c.height, 30, 160, 220);
    const QTImageAttributes attributes{code, codecHighQuality};
    const OSErr added = movie->addImage(first.image(), QTMakeTime(40, 1000), attributes);
    if (added == noCodecErr) GTEST_SKIP() << "no encoder for " << c.code;
    ASSERT_EQ(added, noErr);
    ASSERT_EQ(movie->addImage(other.image(), QTMakeTime(0, 1000), attributes), noErr);  // one unit at least
    ASSERT_EQ(movie->addImage(other.image(), QTMakeTime(1, 10), attributes), noErr);   // 100 ms
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    EXPECT_EQ(movie->imageCount(), 3);
    EXPECT_EQ(movie->duration(), 141);
    EXPECT_EQ(movie->timeScale(), 1000);

    const ReadMovie m = ReadMovieFile(path);
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.streams, 1);
    EXPECT_EQ(m.codecTag, c.code);
    // Odd sizes are kept, or grow by one where the codec cannot take them.
    EXPECT_TRUE(m.width == c.width || (c.width % 2 && m.width == c.width + 1)) << m.width;
    EXPECT_TRUE(m.height == c.height || (c.height % 2 && m.height == c.height + 1)) << m.height;
    EXPECT_EQ(m.durationsMs, (std::vector<int64_t>{40, 1, 100}));
    EXPECT_EQ(m.startMs, 0);
    ASSERT_EQ(m.firstRGB.size(), size_t(m.width) * m.height * 3);
    // Inside the solid part (away from the square's edges) and at the far
    // corner, which a padded size repeats.
    for (auto [x, y] : {std::pair{c.width - 1, c.height - 1}, std::pair{c.width / 2, c.height * 3 / 4},
                        std::pair{c.width / 2, c.height / 2}, std::pair{c.width / 2, c.height / 2 - 1}}) {
        const uint8_t* p = &m.firstRGB[(size_t(y) * m.width + x) * 3];
        EXPECT_NEAR(p[0], 200, c.tolerance) << x << "," << y;
        EXPECT_NEAR(p[1], 40, c.tolerance);
        EXPECT_NEAR(p[2], 90, c.tolerance);
    }
    const uint8_t* square = &m.firstRGB[(size_t(1) * m.width + 1) * 3];
    EXPECT_NEAR(square[0], 240, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MovieCodecs,
    testing::Values(CodecCase{"Mpeg4", "mp4v", 12, 64, 48}, CodecCase{"Mpeg4OddSize", "mp4v", 12, 63, 47},
                    CodecCase{"H264OddSize", "avc1", 12, 63, 47}, CodecCase{"MotionJpeg", "jpeg", 12, 64, 48},
                    CodecCase{"PngLossless", "png ", 0, 63, 47}, CodecCase{"AnimationLossless", "rle ", 0, 33, 9},
                    // Tall enough to be converted in bands on several threads.
                    CodecCase{"Mpeg4InBands", "mp4v", 12, 320, 257}, CodecCase{"PngInBands", "png ", 0, 48, 300}),
    [](const testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

// ---- Encoders readied ahead ---------------------------------------------------------------------

class PreparedCodecs : public MovieFiles, public testing::WithParamInterface<CodecCase> {};

// The encoder readied (and run) on one picture writes nothing; the movie is
// the images added after it, the first of them a picture that stands on
// its own, with the durations given.
TEST_P(PreparedCodecs, MovieHoldsOnlyTheImagesAddedAfter)
{
    const CodecCase& c = GetParam();
    const std::string path = dir_ + "/prepared.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    ASSERT_TRUE(movie);
    const Picture readied(c.width, c.height, 20, 220, 30);
    const Picture added(c.width, c.height, 200, 40, 90);
    const QTImageAttributes attributes{Code(c.code), codecHighQuality};
    const OSErr prepared = movie->prepareImages(readied.image(), 1000, attributes);
    if (prepared == noCodecErr) GTEST_SKIP() << "no encoder for " << c.code;
    ASSERT_EQ(prepared, noErr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "nothing written yet";
    EXPECT_EQ(movie->imageCount(), 0);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(movie->addImage(added.image(), QTMakeTime(40, 1000), attributes), noErr);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    EXPECT_EQ(movie->imageCount(), 3);

    const ReadMovie m = ReadMovieFile(path);
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.codecTag, c.code);
    EXPECT_EQ(m.durationsMs, (std::vector<int64_t>{40, 40, 40}));
    EXPECT_EQ(m.startMs, 0);
    EXPECT_TRUE(m.firstKey) << "the movie starts with a picture of its own";
    ASSERT_EQ(m.firstRGB.size(), size_t(m.width) * m.height * 3);
    const uint8_t* p = &m.firstRGB[(size_t(c.height * 3 / 4) * m.width + c.width / 2) * 3];
    EXPECT_NEAR(p[0], 200, c.tolerance);
    EXPECT_NEAR(p[1], 40, c.tolerance);
    EXPECT_NEAR(p[2], 90, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreparedCodecs,
    testing::Values(CodecCase{"Mpeg4", "mp4v", 12, 64, 48}, CodecCase{"Mpeg4InBands", "mp4v", 12, 320, 257},
                    CodecCase{"H264", "avc1", 12, 64, 48}, CodecCase{"MotionJpeg", "jpeg", 12, 64, 48},
                    CodecCase{"PngLossless", "png ", 0, 63, 47}, CodecCase{"AnimationLossless", "rle ", 0, 33, 9}),
    [](const testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

TEST_F(MovieFiles, ReadiedEncoderServesOnlyTheImagesItWasReadiedFor)
{
    const std::string path = dir_ + "/readied.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    const Picture small(32, 16, 1, 2, 3), large(64, 48, 200, 40, 90);
    const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecNormalQuality};
    EXPECT_EQ(movie->prepareImages(small.image(), 0, mp4v), paramErr) << "no time scale";
    EXPECT_EQ(movie->prepareImages(small.image(), 1000, QTImageAttributes{QT_FOURCC("zzzz"), 0}), noCodecErr);
    ASSERT_EQ(movie->prepareImages(small.image(), 1000, mp4v), noErr);
    // A first image of another size opens an encoder of its own.
    ASSERT_EQ(movie->addImage(large.image(), QTMakeTime(30, 1000), mp4v), noErr);
    EXPECT_EQ(movie->prepareImages(large.image(), 1000, mp4v), paramErr) << "after the first image";
    ASSERT_EQ(movie->addImage(large.image(), QTMakeTime(20, 1000), mp4v), noErr);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    const ReadMovie m = ReadMovieFile(path);
    EXPECT_EQ(m.width, 64);
    EXPECT_EQ(m.durationsMs, (std::vector<int64_t>{30, 20}));
    std::thread([&] { EXPECT_EQ(movie->prepareImages(large.image(), 1000, mp4v), movieNotAttachedErr); }).join();
}

// The same checks through the ffprobe program, when it is installed.
TEST_F(MovieFiles, FfprobeSeesTheCodecSamplesAndDurations)
{
    if (access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "no ffprobe";
    const std::string path = dir_ + "/probe.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    const Picture p(64, 48, 10, 20, 30);
    const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecNormalQuality};
    for (int64_t ms : {33, 17, 250}) ASSERT_EQ(movie->addImage(p.image(), QTMakeTime(ms, 1000), mp4v), noErr);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    const std::string cmd = "/usr/bin/ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                            "stream=codec_tag_string,width,height,nb_read_packets,duration:packet=pts_time "
                            "-of default=noprint_wrappers=1 '" + path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    EXPECT_EQ(pclose(f), 0);
    EXPECT_NE(out.find("codec_tag_string=mp4v\n"), std::string::npos) << out;
    EXPECT_NE(out.find("width=64\nheight=48\n"), std::string::npos) << out;
    EXPECT_NE(out.find("nb_read_packets=3\n"), std::string::npos) << out;
    // Samples of 33, 17 and 250 ms.
    EXPECT_NE(out.find("pts_time=0.000000\npts_time=0.033000\npts_time=0.050000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("duration=0.300000\n"), std::string::npos) << out;
}

TEST_F(MovieFiles, GreyAndArgbPicturesAreTaken)
{
    const std::string path = dir_ + "/formats.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    ASSERT_TRUE(movie);
    // ARGB bytes A, R, G, B: alpha is not colour.
    std::vector<uint8_t> argb(16 * 8 * 4);
    for (size_t k = 0; k < argb.size(); k += 4) {
        argb[k] = 0;
        argb[k + 1] = 10;
        argb[k + 2] = 250;
        argb[k + 3] = 10;
    }
    const QTImageAttributes png{QT_FOURCC("png "), codecLosslessQuality};
    ASSERT_EQ(movie->addImage(QTImage{argb.data(), 64, 16, 8, kQTPixelFormat_ARGB32}, QTMakeTime(5, 1000), png), noErr);
    // Another pixel layout than the first image's is refused.
    std::vector<uint8_t> grey(16 * 8, 77);
    EXPECT_EQ(movie->addImage(QTImage{grey.data(), 16, 16, 8, kQTPixelFormat_Gray8}, QTMakeTime(5, 1000), png),
              paramErr);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    const ReadMovie m = ReadMovieFile(path);
    ASSERT_EQ(m.firstRGB.size(), 16u * 8 * 3);
    EXPECT_EQ(m.firstRGB[0], 10);
    EXPECT_EQ(m.firstRGB[1], 250);
    EXPECT_EQ(m.firstRGB[2], 10);

    const std::string greyPath = dir_ + "/grey.mov";
    auto g = QTMovie::movieToWritableFile(greyPath.c_str());
    ASSERT_EQ(g->addImage(QTImage{grey.data(), 16, 16, 8, kQTPixelFormat_Gray8}, QTMakeTime(5, 1000), png), noErr);
    ASSERT_EQ(g->updateMovieFile(), noErr);
    const ReadMovie gm = ReadMovieFile(greyPath);
    ASSERT_FALSE(gm.firstRGB.empty());
    EXPECT_EQ(gm.firstRGB[0], 77);
    EXPECT_EQ(gm.firstRGB[1], 77);
}

TEST_F(MovieFiles, SoundTrackHoldsEverySampleInOrder)
{
    const std::string path = dir_ + "/sound.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    const Picture p(16, 16, 9, 9, 9);
    const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecNormalQuality};
    std::vector<uint8_t> samples(4 * 3000);
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = uint8_t(k * 7);
    EXPECT_EQ(movie->addSoundSamples(samples.data(), 4), paramErr) << "no track yet";
    EXPECT_EQ(movie->addSoundTrack(QTSoundDescription{22050.0, 3, 16, true}), noErr) << "three channels";
    EXPECT_EQ(movie->addSoundTrack(QTSoundDescription{22050.0, 2, 16, true}), paramErr) << "only one track";
    EXPECT_EQ(movie->addSoundSamples(samples.data(), 5), paramErr) << "a partial frame";
    movie.reset();

    movie = QTMovie::movieToWritableFile(path.c_str());
    ASSERT_EQ(movie->addSoundTrack(QTSoundDescription{22050.0, 2, 16, true}), noErr);
    // Sound before the first picture waits for it; after it, sound and
    // pictures interleave.
    ASSERT_EQ(movie->addSoundSamples(samples.data(), 4000), noErr);
    ASSERT_EQ(movie->addImage(p.image(), QTMakeTime(50, 1000), mp4v), noErr);
    EXPECT_EQ(movie->addSoundTrack(QTSoundDescription{22050.0, 2, 16, true}), paramErr);
    ASSERT_EQ(movie->addSoundSamples(samples.data() + 4000, int64_t(samples.size()) - 4000), noErr);
    ASSERT_EQ(movie->addImage(p.image(), QTMakeTime(50, 1000), mp4v), noErr);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    EXPECT_EQ(movie->soundFrames(), 3000);

    const ReadMovie m = ReadMovieFile(path);
    EXPECT_EQ(m.streams, 2);
    EXPECT_EQ(m.soundTag, "twos");
    EXPECT_EQ(m.sampleRate, 22050);
    EXPECT_EQ(m.channels, 2);
    EXPECT_EQ(m.soundFrames, 3000);
    EXPECT_EQ(m.soundBytes, samples);
    EXPECT_EQ(m.durationsMs, (std::vector<int64_t>{50, 50}));

    // Sound alone, little-endian.
    const std::string alone = dir_ + "/alone.mov";
    auto s = QTMovie::movieToWritableFile(alone.c_str());
    ASSERT_EQ(s->addSoundTrack(QTSoundDescription{8000.0, 1, 16, false}), noErr);
    ASSERT_EQ(s->addSoundSamples(samples.data(), 800), noErr);
    ASSERT_EQ(s->updateMovieFile(), noErr);
    const ReadMovie a = ReadMovieFile(alone);
    EXPECT_EQ(a.streams, 1);
    EXPECT_EQ(a.soundTag, "sowt");
    EXPECT_EQ(a.soundFrames, 400);
}

TEST_F(MovieFiles, MovieWithoutImagesIsAnEmptyValidMovie)
{
    const std::string path = dir_ + "/empty.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    EXPECT_EQ(movie->updateMovieFile(), invalidMovie);
    const ReadMovie m = ReadMovieFile(path);
    EXPECT_TRUE(m.opened);
    EXPECT_EQ(m.streams, 0);
}

TEST_F(MovieFiles, FinishedOrWrongSizedImagesAreRefused)
{
    const std::string path = dir_ + "/sizes.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    const Picture a(32, 16, 1, 2, 3), b(16, 16, 1, 2, 3);
    const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecNormalQuality};
    EXPECT_EQ(movie->addImage(a.image(), QTMakeTime(5, 0), mp4v), paramErr);  // no time scale
    QTImage shortRows = a.image();
    shortRows.rowBytes = 32 * 3 - 1;
    EXPECT_EQ(movie->addImage(shortRows, QTMakeTime(5, 1000), mp4v), paramErr);
    EXPECT_EQ(movie->addImage(a.image(), QTMakeTime(5, 1000), QTImageAttributes{QT_FOURCC("zzzz"), 0}), noCodecErr);
    ASSERT_EQ(movie->addImage(a.image(), QTMakeTime(5, 1000), mp4v), noErr);  // a later image may still choose
    EXPECT_EQ(movie->addImage(b.image(), QTMakeTime(5, 1000), mp4v), paramErr);
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    EXPECT_EQ(movie->addImage(a.image(), QTMakeTime(5, 1000), mp4v), invalidMovie);
    EXPECT_EQ(ReadMovieFile(path).durationsMs, (std::vector<int64_t>{5}));
}

TEST_F(MovieFiles, MovieBelongsToOneThreadAtATime)
{
    const std::string path = dir_ + "/threads.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    ASSERT_TRUE(movie);
    EXPECT_TRUE(movie->isAttachedToCurrentThread());
    const Picture p(16, 16, 9, 9, 9);
    const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecNormalQuality};
    std::thread([&] {
        EXPECT_EQ(movie->addImage(p.image(), QTMakeTime(5, 1000), mp4v), movieNotAttachedErr);
        EXPECT_EQ(movie->detachFromCurrentThread(), movieNotAttachedErr);
    }).join();
    ASSERT_EQ(movie->detachFromCurrentThread(), noErr);
    EXPECT_EQ(movie->addImage(p.image(), QTMakeTime(5, 1000), mp4v), movieNotAttachedErr);
    std::thread([&] {
        EXPECT_EQ(movie->attachToCurrentThread(), movieToolboxUninitialized);
        EXPECT_EQ(ExitMoviesOnThread(), movieToolboxUninitialized);
        ASSERT_EQ(EnterMoviesOnThread(), noErr);
        ASSERT_EQ(movie->attachToCurrentThread(), noErr);
        EXPECT_EQ(movie->addImage(p.image(), QTMakeTime(5, 1000), mp4v), noErr);
        EXPECT_EQ(movie->updateMovieFile(), noErr);
        EXPECT_EQ(movie->detachFromCurrentThread(), noErr);
        EXPECT_EQ(ExitMoviesOnThread(), noErr);
    }).join();
    EXPECT_EQ(movie->attachToCurrentThread(), noErr);
    EXPECT_EQ(ReadMovieFile(path).durationsMs.size(), 1u);
}

TEST_F(MovieFiles, FileIsMadeAtOnceUnderItsOwnName)
{
    // A name that FFmpeg would take for a protocol is a file like any other.
    const std::string path = dir_ + "/pipe:1";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    OSErr error = noErr;
    auto movie = QTMovie::movieToWritableFile("pipe:1", &error);
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_TRUE(movie);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "created before the first image";
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    EXPECT_TRUE(ReadMovieFile(path).opened);

    EXPECT_FALSE(QTMovie::movieToWritableFile((dir_ + "/missing/x.mov").c_str(), &error));
    EXPECT_EQ(error, fnOpnErr);
    EXPECT_FALSE(QTMovie::movieToWritableFile("", &error));
    EXPECT_EQ(error, paramErr);

    // Without a name: a new file of its own in the temporary folder.
    setenv("TMPDIR", dir_.c_str(), 1);
    auto a = QTMovie::movieToWritableFile(nullptr);
    auto b = QTMovie::movieToWritableFile(nullptr);
    unsetenv("TMPDIR");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fileName(), b->fileName());
    EXPECT_EQ(a->fileName().rfind(dir_ + "/", 0), 0u);
    EXPECT_EQ(a->fileName().substr(a->fileName().size() - 4), ".mov");
    EXPECT_EQ(stat(a->fileName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "readable by its owner alone";
}

// ---- Pictures that end where their memory ends ---------------------------------------------------

// A picture whose last byte is the last of a page, followed by a page that
// cannot be read: a converter that reads past the caller's pixels faults at
// once, with or without a sanitizer.
class GuardedPicture {
public:
    GuardedPicture(int32_t width, int32_t height, QTPixelFormat format)
        : width_(width), height_(height), format_(format),
          memory_(size_t(width) * size_t(height) * size_t(Bytes(format)))
    {
        if (!memory_.ok()) return;
        // Colour steps along each row, the same on every row.
        uint8_t* pixels = memory_.data();
        const size_t row = size_t(width) * size_t(Bytes(format));
        for (size_t k = 0; k < row; ++k) pixels[k] = uint8_t((k / 97) * 13);
        for (int32_t y = 1; y < height; ++y) std::memcpy(pixels + size_t(y) * row, pixels, row);
    }
    bool ok() const { return memory_.ok(); }
    QTImage image() const
    {
        return QTImage{memory_.data(), int64_t(width_) * Bytes(format_), width_, height_, format_};
    }
    static int Bytes(QTPixelFormat f) { return f == kQTPixelFormat_Gray8 ? 1 : f == kQTPixelFormat_RGB24 ? 3 : 4; }

private:
    int32_t width_, height_;
    QTPixelFormat format_;
    testsupport::GuardedBytes memory_;
};

struct ModeCase {
    int32_t width, height;
    QTPixelFormat format;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.height;
}

// Every picture size of the standard video modes, 1080p, and two crops of
// odd sizes.
std::vector<std::pair<int32_t, int32_t>> ModeSizes()
{
    std::set<std::pair<int32_t, int32_t>> sizes{{1920, 1080}, {63, 47}, {1023, 767}};
    for (const vesa_videomode& m : videomodes)
        if (m.Type & VESA_MODE_VALID) sizes.insert({m.HorAddrTime, m.VerAddrTime});
    return {sizes.begin(), sizes.end()};
}

// The pictures of at most 1280 x 1024 pixels, or the larger ones.
std::vector<ModeCase> ModeCases(QTPixelFormat format, bool large)
{
    std::vector<ModeCase> cases;
    for (auto [w, h] : ModeSizes())
        if ((int64_t(w) * h > 1280 * 1024) == large) cases.push_back(ModeCase{w, h, format});
    return cases;
}

std::string ModeCaseName(const testing::TestParamInfo<ModeCase>& i)
{
    return std::to_string(i.param.width) + "By" + std::to_string(i.param.height);
}

class MovieModes : public MovieFiles, public testing::WithParamInterface<ModeCase> {};

TEST_P(MovieModes, PicturesEndingAtTheirLastByteAreRecorded)
{
    const ModeCase& c = GetParam();
    const GuardedPicture picture(c.width, c.height, c.format);
    ASSERT_TRUE(picture.ok());
    const std::string path = dir_ + "/mode.mov";
    auto movie = QTMovie::movieToWritableFile(path.c_str());
    ASSERT_TRUE(movie);
    // The default codec at its fastest.
    const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecMinQuality};
    for (int k = 0; k < 3; ++k) ASSERT_EQ(movie->addImage(picture.image(), QTMakeTime(40, 1000), mp4v), noErr) << k;
    ASSERT_EQ(movie->updateMovieFile(), noErr);
    const ReadMovie m = ReadMovieFile(path);
    ASSERT_TRUE(m.opened);
    // Odd sizes are kept, or grow by one where the codec cannot take them.
    EXPECT_TRUE(m.width == c.width || (c.width % 2 && m.width == c.width + 1)) << m.width;
    EXPECT_TRUE(m.height == c.height || (c.height % 2 && m.height == c.height + 1)) << m.height;
    EXPECT_EQ(m.durationsMs, (std::vector<int64_t>{40, 40, 40}));
}

// Two suites per pixel layout, the smaller pictures and the larger ones (about
// the same work each), so that they run side by side.
INSTANTIATE_TEST_SUITE_P(RgbSmall, MovieModes, testing::ValuesIn(ModeCases(kQTPixelFormat_RGB24, false)), ModeCaseName);
INSTANTIATE_TEST_SUITE_P(RgbLarge, MovieModes, testing::ValuesIn(ModeCases(kQTPixelFormat_RGB24, true)), ModeCaseName);
INSTANTIATE_TEST_SUITE_P(GreySmall, MovieModes, testing::ValuesIn(ModeCases(kQTPixelFormat_Gray8, false)),
                         ModeCaseName);
INSTANTIATE_TEST_SUITE_P(GreyLarge, MovieModes, testing::ValuesIn(ModeCases(kQTPixelFormat_Gray8, true)), ModeCaseName);
INSTANTIATE_TEST_SUITE_P(ArgbSmall, MovieModes, testing::ValuesIn(ModeCases(kQTPixelFormat_ARGB32, false)),
                         ModeCaseName);
INSTANTIATE_TEST_SUITE_P(ArgbLarge, MovieModes, testing::ValuesIn(ModeCases(kQTPixelFormat_ARGB32, true)),
                         ModeCaseName);

// ---- Movies cut short ----------------------------------------------------------------------------

// The frames ffprobe decodes from the movie's video track; -1 when it cannot
// read the file at all.
int ProbeFrames(const std::string& path)
{
    const std::string cmd = "/usr/bin/ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                            "stream=nb_read_frames -of csv=p=0 '" + path + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    if (pclose(f) != 0 || out.empty() || out[0] < '0' || out[0] > '9') return -1;
    return atoi(out.c_str());
}

// A picture of noise that no codec makes smaller.
std::vector<uint8_t> Noise(int32_t w, int32_t h, uint32_t seed)
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint8_t& b : rgb) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return rgb;
}

void SendCount(int fd, int n)
{
    (void)!write(fd, &n, sizeof n);
}

int ReadCount(int fd)
{
    int n = -1;
    return read(fd, &n, sizeof n) == sizeof n ? n : -1;
}

// Copies a file; false when it cannot.
bool CopyFile(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    char buf[1 << 16];
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) ok = n > 0 && write(out, buf, size_t(n)) == n;
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

TEST_F(MovieFiles, MovieCutByAFullDiskPlaysUpToTheCut)
{
    if (access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "no ffprobe";
    const std::string disk = dir_ + "/disk";
    const std::string kept = dir_ + "/kept.mov";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A small disk of its own: a tmpfs in a mount namespace of the
        // child's where it may make one, else a file-size limit.
        constexpr int kDiskBytes = 4 << 20;
        const bool tmpfs = unshare(CLONE_NEWNS) == 0 &&
                           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") == 0;
        if (!tmpfs) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kDiskBytes, kDiskBytes};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        }
        EnterMoviesOnThread();
        const std::string path = disk + "/cut.mov";
        auto movie = QTMovie::movieToWritableFile(path.c_str());
        if (!movie) _exit(4);
        const QTImageAttributes png{QT_FOURCC("png "), codecLosslessQuality};
        int added = 0;
        for (uint32_t k = 0; k < 1000; ++k) {
            const std::vector<uint8_t> rgb = Noise(320, 240, k);
            if (movie->addImage(QTImage{rgb.data(), 320 * 3, 320, 240, kQTPixelFormat_RGB24}, QTMakeTime(40, 1000),
                                png) != noErr)
                break;
            added++;
        }
        const bool refused = movie->updateMovieFile() != noErr;
        movie.reset();
        // Out of the child's own disk, for the test to read.
        if (tmpfs && !CopyFile(path, kept)) _exit(5);
        if (!tmpfs && rename(path.c_str(), kept.c_str()) != 0) _exit(5);
        SendCount(counts[1], refused ? added : -added);
        _exit(0);
    }
    close(counts[1]);
    const int added = ReadCount(counts[0]);
    close(counts[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GE(added, 5) << "the disk filled, and finishing the movie said so";
    ASSERT_LT(added, 1000);
    // The pictures before the one that did not fit, but for the last
    // fragment, which the full disk cut.
    const int frames = ProbeFrames(kept);
    EXPECT_GE(frames, added - 2);
    EXPECT_LE(frames, added);
}

TEST_F(MovieFiles, MovieOfAKilledWriterPlaysUpToTheKill)
{
    if (access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "no ffprobe";
    const std::string path = dir_ + "/killed.mov";
    constexpr int kFrames = 100;  // four seconds at 25 frames a second
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EnterMoviesOnThread();
        auto movie = QTMovie::movieToWritableFile(path.c_str());
        if (!movie) _exit(4);
        const QTImageAttributes mp4v{QT_FOURCC("mp4v"), codecNormalQuality};
        for (int k = 0; k < kFrames; ++k) {
            const Picture p(64, 48, uint8_t(k * 2), uint8_t(255 - k), 40);
            if (movie->addImage(p.image(), QTMakeTime(40, 1000), mp4v) != noErr) _exit(5);
        }
        SendCount(counts[1], kFrames);
        for (;;) pause();  // recording still, until killed
    }
    close(counts[1]);
    const int written = ReadCount(counts[0]);
    close(counts[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(written, kFrames);
    // At most the last second is lost.
    const int frames = ProbeFrames(path);
    EXPECT_GE(frames, kFrames - 25);
    EXPECT_LE(frames, kFrames);
}

}  // namespace
