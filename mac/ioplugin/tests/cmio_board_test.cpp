// The plug-in's stream of a PCIe board's grabber, the driver host Quensa
// serving an up-to-date second-generation board whose VGA/DVI input sees the
// model's moving 1920x1080 source, captured by DMA: in every format a stream
// can take, each delivered frame is the board's own picture (the source's
// formula, red x + 4f, green 2y + f, blue (x xor y) + 8f), whatever the
// format carries it in.
#include "mac/ioplugin/tests/cmio_env.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <ostream>

namespace {

using namespace cmiotest;

struct ColourCase {
    const char* name;
    int32_t format;  // the preferences' default format, forced
    FourCharCode subtype;
};
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

// The source's pixel x,y in frame f.
void Source(uint32_t x, uint32_t y, int f, int* rgb)
{
    rgb[0] = uint8_t(x + 4 * f);
    rgb[1] = uint8_t(2 * y + f);
    rgb[2] = uint8_t((x ^ y) + 8 * f);
}

int Clamp(double v) { return v < 0 ? 0 : v > 255 ? 255 : int(std::lround(v)); }

// The frame in RGB, whatever its format (the stream's YUV formats are
// BT.601, video range).
std::vector<uint8_t> ToRgb(const uint8_t* p, FourCharCode subtype, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    if (subtype == kCVPixelFormatType_24RGB) {
        memcpy(rgb.data(), p, rgb.size());
        return rgb;
    }
    const bool uyvy = subtype == kCVPixelFormatType_422YpCbCr8;
    for (size_t i = 0; i < size_t(w) * h; i += 2, p += 4) {
        const int u = uyvy ? p[0] : p[1], v = uyvy ? p[2] : p[3];
        const int y[2] = {uyvy ? p[1] : p[0], uyvy ? p[3] : p[2]};
        for (int k = 0; k < 2; k++) {
            const double c = 1.164 * (y[k] - 16), d = u - 128, e = v - 128;
            uint8_t* o = &rgb[(i + k) * 3];
            o[0] = uint8_t(Clamp(c + 1.596 * e));
            o[1] = uint8_t(Clamp(c - 0.392 * d - 0.813 * e));
            o[2] = uint8_t(Clamp(c + 2.017 * d));
        }
    }
    return rgb;
}

// The share of pixels within `tolerance` of the source in frame f.
double Matching(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int f, int tolerance)
{
    size_t good = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            int s[3];
            Source(x, y, f, s);
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            good += std::abs(p[0] - s[0]) <= tolerance && std::abs(p[1] - s[1]) <= tolerance &&
                    std::abs(p[2] - s[2]) <= tolerance;
        }
    return double(good) / (double(w) * h);
}

class BoardColours : public CmioEnv, public testing::WithParamInterface<ColourCase> {
protected:
    void SetUp() override
    {
        CmioEnv::SetUp();
        // The board's grabbers take the node directory alone.
        UsbStandin_Delete(sim_);
        sim_ = nullptr;
        g0_ = g1_ = nullptr;
        const std::string conf = root_ + "/quensa.conf";
        std::ofstream(conf) << "Board.0.Model = \"gen2\"\nBoard.0.Serial = 1002\nBoard.0.Firmware = \"current\"\n"
                               "Board.0.Hdmi = \"1920x1080@60\"\n";
        const std::string nodes = root_ + "/nodes", out = root_ + "/quensa.out", err = root_ + "/quensa.err";
        quensa_ = fork();
        if (quensa_ == 0) {
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            execl(QUENSA, QUENSA, "--dir", nodes.c_str(), conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(quensa_, 0);
        ASSERT_TRUE(Eventually([&] { return ReadFile(out).find("serving") != std::string::npos; }))
            << ReadFile(err);
    }
    void TearDown() override
    {
        ReleasePlugIn();
        StopDaemon();
        if (quensa_ > 0) {
            kill(quensa_, SIGTERM);
            int status = 0;
            waitpid(quensa_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            const std::string err = ReadFile(root_ + "/quensa.err");
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        }
        CmioEnv::TearDown();
    }
    pid_t quensa_ = -1;
};

TEST_P(BoardColours, EveryFrameIsTheBoardsOwnPicture)
{
    static ColourCase c;
    c = GetParam();
    SavePrefs([](ZetPrefsQTParams* p) {
        p->defaultFormat = c.format;
        p->forceDefaultFormat = 1;
    });
    MakePlugIn();
    // The board's three grabbers; only VGA/DVI has a signal, 1920 x 1080.
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 3; }));
    CMIOObjectID device = 0;
    for (CMIOObjectID d : Devices()) {
        CFTypeRef f = nullptr;
        ASSERT_EQ(Get(StreamOf(d), {CMIO_FOURCC("pft "), kCMIOObjectPropertyScopeGlobal, 0}, &f, 8), 0);
        if (CMVideoFormatDescriptionGetDimensions(f).width == 1920) device = d;
        CFRelease(f);
    }
    ASSERT_NE(device, 0u);
    CMSimpleQueueRef q = Start(device);
    ASSERT_NE(q, nullptr);
    for (int n = 0; n < 2; n++) {
        CMSampleBufferRef b = Next(q);
        ASSERT_NE(b, nullptr);
        CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(b);
        ASSERT_EQ(CMFormatDescriptionGetMediaSubType(format), c.subtype);
        const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(format);
        ASSERT_EQ(dims.width, 1920);
        ASSERT_EQ(dims.height, 1080);
        char* data = nullptr;
        size_t length = 0;
        CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(b), 0, nullptr, &length, &data);
        const size_t bpp = c.subtype == kCVPixelFormatType_24RGB ? 3 : 2;
        ASSERT_EQ(length, size_t(1920) * 1080 * bpp);
        const std::vector<uint8_t> rgb = ToRgb(reinterpret_cast<const uint8_t*>(data), c.subtype, 1920, 1080);
        CFRelease(b);
        // The frame number: green at 0,0 is f (a YUV frame rounds it a
        // little), so the one near it that fits a sample of the pixels best.
        const int tolerance = bpp == 3 ? 0 : 6;
        double best = -1;
        int frame = 0;
        for (int d = -3; d <= 3; d++) {
            const int f = (rgb[1] + d + 256) % 256;
            size_t good = 0;
            for (uint32_t y = 0; y < 1080; y += 7)
                for (uint32_t x = 0; x < 1920; x += 5) {
                    int s[3];
                    Source(x, y, f, s);
                    const uint8_t* p = &rgb[(size_t(y) * 1920 + x) * 3];
                    good += std::abs(p[0] - s[0]) <= tolerance && std::abs(p[1] - s[1]) <= tolerance &&
                            std::abs(p[2] - s[2]) <= tolerance;
                }
            if (double(good) > best) best = double(good), frame = f;
        }
        // RGB exactly; YUV within its rounding, nearly everywhere.
        EXPECT_GE(Matching(rgb, 1920, 1080, frame, tolerance), bpp == 3 ? 1.0 : 0.99)
            << "frame " << n << " (source frame " << frame << ")";
    }
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, device, StreamOf(device)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BoardColours,
    testing::Values(ColourCase{"Rgb24", 0, kCVPixelFormatType_24RGB},
                    ColourCase{"Yuv422TwoVuy", 1, kCVPixelFormatType_422YpCbCr8},
                    ColourCase{"Yuv422Yuvs", 2, kCVPixelFormatType_422YpCbCr8_yuvs}),
    [](const testing::TestParamInfo<ColourCase>& i) { return std::string(i.param.name); });

}  // namespace
