// Resampling engine: fixed-point kernels, filter invariants over a sweep of
// sizes and kinds, agreement with libswscale's portable C path (bit-exact
// flags, CPU optimisations off), packed layouts against the planar path,
// slices, consecutive frames, refusals, and the vector forms against the
// scalar forms.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_swscale.h"
#include "common/shared/zetcom_swscale_private.h"
#include "testsupport/av_picture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A smooth picture with some fine detail, so that every filter has work.
Bytes Picture(int w, int h, uint32_t seed)
{
    // The generator is seeded from the argument alone, so a given size and seed reproduce the same
    // picture on each run, and a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes v(size_t(w) * h);
    // The seed also shifts the wave frequencies, so planes made from neighbouring seeds differ in
    // shape and not just in noise. Seed 7 gives fx 0.05 and fy 0.09; seed 8 gives 0.06 and 0.10.
    const double fx = 0.05 + (seed % 7) * 0.01, fy = 0.07 + (seed % 5) * 0.01;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The waves stay within 18 to 238 (128 plus or minus 110).
            const double s = 128 + 90 * std::sin(x * fx + y * fy) + 20 * std::cos(x * 0.3 - y * 0.2);
            // The remainder modulo 21 less 10 adds noise from -10 to 10, which puts p between 8
            // and 248. The clamp below takes effect only if the amplitudes are raised.
            int p = int(s) + int(rng() % 21) - 10;
            v[size_t(y) * w + x] = uint8_t(p < 0 ? 0 : (p > 255 ? 255 : p));
        }
    return v;
}

// One frame as separate, tightly packed planes: each stride equals the width of its plane, with no
// padding. The comparisons index both frames with the same stride and rely on this.
struct Planes {
    int w, h;       // luma size
    Bytes p[3];     // Y, U, V (U, V empty for gray)
    int stride[3];
};

// Fills a source frame. The three planes take consecutive seeds, so mixing up U and V, or luma and
// chroma, shows as a difference instead of passing unnoticed.
Planes MakePlanes(int w, int h, bool chroma, uint32_t seed)
{
    // The chroma strides start at 0 and stay so for gray, matching the empty U and V vectors.
    Planes f{w, h, {}, {w, 0, 0}};
    f.p[0] = Picture(w, h, seed);
    if (chroma) {
        // Chroma dimensions round up, so an odd luma size keeps a chroma sample for its last
        // column or row: a height of 33 gives 17 chroma lines.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        f.p[1] = Picture(cw, ch, seed + 1);
        f.p[2] = Picture(cw, ch, seed + 2);
        f.stride[1] = f.stride[2] = cw;
    }
    return f;
}

// Allocates a zeroed destination with the same geometry rules as MakePlanes. The scaler writes
// through raw pointers into these vectors, so they must have their full size before the call.
Planes Blank(int w, int h, bool chroma)
{
    Planes f{w, h, {}, {w, 0, 0}};
    f.p[0].assign(size_t(w) * h, 0);
    if (chroma) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        f.p[1].assign(size_t(cw) * ch, 0);
        f.p[2].assign(size_t(cw) * ch, 0);
        f.stride[1] = f.stride[2] = cw;
    }
    return f;
}

// Ours over whole frames.
bool OursPlanar(const Planes& s, Planes& d, int format, int flags)
{
    // The same format goes in on both sides: the engine resizes and does not convert, and
    // differing formats are among the refusals tested below.
    zetcom_sws_context* c = zetcom_sws_getContext(s.w, s.h, format, d.w, d.h, format, flags);
    if (!c) return false;
    const uint8_t* sp[4] = {s.p[0].data(), s.p[1].data(), s.p[2].data(), nullptr};
    uint8_t* dp[4] = {d.p[0].data(), d.p[1].data(), d.p[2].data(), nullptr};
    int ss[4] = {s.stride[0], s.stride[1], s.stride[2], 0};
    int ds[4] = {d.stride[0], d.stride[1], d.stride[2], 0};
    const int n = zetcom_sws_scale(c, sp, ss, 0, s.h, dp, ds);
    zetcom_sws_freeContext(c);
    return n == d.h;
}

// libswscale with its portable C path and bit-exact arithmetic, between
// pictures with the padding FFmpeg's own frames have.
bool PeerPlanar(const Planes& s, Planes& d, AVPixelFormat format, int flags)
{
    // Both pictures are checked before the CPU flags are touched, so the early return has no
    // global state to restore.
    testsupport::AvPicture from(format, s.w, s.h), to(format, d.w, d.h);
    if (!from.ok() || !to.ok()) return false;
    for (int p = 0; p < from.planes(); p++) from.Put(p, s.p[p].data());
    // The flags are process-wide and libswscale picks its routines while building a context, so
    // they must be forced to 0 before sws_getContext. The matching call with -1 brings back
    // automatic detection; without it, later libswscale work in this process would stay on the C
    // path.
    av_force_cpu_flags(0);
    // The kind is passed on unchanged, so the engine's kind numbers have to equal libswscale's
    // flag bits. The two extra flags ask for reproducible, accurately rounded arithmetic.
    SwsContext* c = sws_getContext(s.w, s.h, format, d.w, d.h, format, flags | SWS_BITEXACT | SWS_ACCURATE_RND,
                                   nullptr, nullptr, nullptr);
    // A failed context yields -1, which cannot equal a height, so control still reaches the call
    // that restores the CPU flags. sws_freeContext accepts null.
    const int n = c ? sws_scale(c, from.data(), from.linesize(), 0, s.h, to.data(), to.linesize()) : -1;
    sws_freeContext(c);
    av_force_cpu_flags(-1);
    // Replaces the planes of d outright. The comparisons go on using the strides of d, so Packed
    // has to deliver rows without padding.
    for (int p = 0; p < to.planes(); p++) d.p[p] = to.Packed(p);
    return n == d.h;
}

// Largest absolute difference over the visible area, with one stride for both buffers. If
// skipRightCols reaches w, no column is compared and the result is 0.
int MaxDiff(const Bytes& a, const Bytes& b, int w, int h, int stride, int skipRightCols = 0)
{
    int m = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w - skipRightCols; x++)
            m = std::max(m, std::abs(int(a[size_t(y) * stride + x]) - int(b[size_t(y) * stride + x])));
    return m;
}

// Peak signal-to-noise ratio in dB over the whole of a; b must be at least as long. A result of 45
// dB corresponds to a mean squared error of about 2.06, or roughly 1.4 grey levels.
double Psnr(const Bytes& a, const Bytes& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    // Identical buffers would divide by zero, so they get a fixed score of 99, well above the
    // threshold used here.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// One comparison with libswscale: the filter kind, source and destination sizes, and whether the
// frame has chroma.
struct PeerCase {
    int kind;
    int sw, sh, dw, dh;
    bool chroma; // yuv420p, else gray8
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it in failure messages instead of
// a raw byte dump.
void PrintTo(const PeerCase& p, std::ostream* os)
{
    *os << (p.chroma ? "yuv420p " : "gray8 ") << test_names::KernelName(p.kind) << " " << p.sw << "x" << p.sh << " to "
        << p.dw << "x" << p.dh;
}

// "Yuv420pBicubic64x48To40x30"
std::string PeerName(const testing::TestParamInfo<PeerCase>& i)
{
    const PeerCase& p = i.param;
    return test_names::Cat(p.chroma ? "Yuv420p" : "Gray8", test_names::KernelName(p.kind), test_names::Size(p.sw, p.sh),
                           "To", test_names::Size(p.dw, p.dh));
}

// Crosses each kind with eight size pairs and both layouts, which makes 16 cases per kind.
std::vector<PeerCase> PeerCases(std::initializer_list<int> kinds)
{
    // The pairs cover shrinking and enlarging in both directions, one axis unchanged (80 to 80
    // wide, 40 to 40 high), and opposite directions at once (200x30 to 64x90). 80x33 also gives an
    // odd destination height, and 50x36 an odd chroma width of 25.
    const int sizes[][4] = {
        {64, 48, 40, 30},  {64, 48, 100, 70}, {50, 36, 128, 96}, {96, 64, 32, 20},
        {80, 60, 80, 33},  {40, 40, 96, 40},  {200, 30, 64, 90}, {18, 12, 200, 150},
    };
    std::vector<PeerCase> v;
    for (int k : kinds)
        for (auto& s : sizes)
            for (bool chroma : {false, true}) v.push_back({k, s[0], s[1], s[2], s[3], chroma});
    return v;
}

class AgreesWithLibswscale : public testing::TestWithParam<PeerCase> {};

// Gray and planar frames: every sample within 1 of libswscale. Fast bilinear
// stops its position two columns before the edge where libswscale repeats
// the last column, so those right-edge columns are left out.
TEST_P(AgreesWithLibswscale, WithinOnePerSample)
{
    const PeerCase& k = GetParam();
    const int format = k.chroma ? ZETCOM_SWS_YUV420P : ZETCOM_SWS_GRAY8;
    const AVPixelFormat peerFormat = k.chroma ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_GRAY8;
    // The seed depends on the source width, so different widths see different pictures while each
    // case stays repeatable.
    Planes s = MakePlanes(k.sw, k.sh, k.chroma, 7 + k.sw);
    Planes ours = Blank(k.dw, k.dh, k.chroma), peer = Blank(k.dw, k.dh, k.chroma);
    ASSERT_TRUE(OursPlanar(s, ours, format, k.kind));
    ASSERT_TRUE(PeerPlanar(s, peer, peerFormat, k.kind));
    // Counts the right-hand output columns whose source position lies beyond column sw - 2. Other
    // kinds return 0 and are compared over the full width.
    auto skip = [&](int sw, int dw) {
        if (k.kind != ZETCOM_SWS_FAST_BILINEAR) return 0;
        // The step between output pixels in 16.16 fixed point, rounded to nearest by adding dw /
        // 2. For 64 to 40 it is 104858, a little over 1.6 source columns.
        const int64_t inc = ((int64_t(sw) << 16) + dw / 2) / dw;
        int n = 0;
        // Walks left from the last column until the position is back within the limit. For 64 to
        // 100 the step is 41943 and the limit 62 * 65536 = 4063232: columns 99, 98 and 97 lie
        // beyond it, column 96 at 4026528 does not, so three columns are left out. For 64 to 40 it
        // is just column 39.
        for (int i = dw - 1; i >= 0 && i * inc > (int64_t(sw) - 2) * 65536; i--) n++;
        return n;
    };
    EXPECT_LE(MaxDiff(ours.p[0], peer.p[0], k.dw, k.dh, k.dw, skip(k.sw, k.dw)), 1) << "luma";
    if (k.chroma) {
        const int cw = (k.dw + 1) / 2, ch = (k.dh + 1) / 2;
        // Chroma has its own widths and therefore its own step, so the luma count cannot be
        // reused.
        const int cs = skip((k.sw + 1) / 2, cw);
        EXPECT_LE(MaxDiff(ours.p[1], peer.p[1], cw, ch, cw, cs), 1) << "U";
        EXPECT_LE(MaxDiff(ours.p[2], peer.p[2], cw, ch, cw, cs), 1) << "V";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgreesWithLibswscale,
                         testing::ValuesIn(PeerCases({ZETCOM_SWS_BILINEAR, ZETCOM_SWS_BICUBIC, ZETCOM_SWS_POINT,
                                                      ZETCOM_SWS_AREA, ZETCOM_SWS_FAST_BILINEAR})),
                         PeerName);

class WindowedSincNearLibswscale : public testing::TestWithParam<PeerCase> {};

// The sinc, Lanczos and spline kernels are fixed-point approximations of
// libswscale's floating-point ones: PSNR above 45 dB.
TEST_P(WindowedSincNearLibswscale, PsnrAbove45)
{
    const PeerCase& k = GetParam();
    const int format = k.chroma ? ZETCOM_SWS_YUV420P : ZETCOM_SWS_GRAY8;
    const AVPixelFormat peerFormat = k.chroma ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_GRAY8;
    Planes s = MakePlanes(k.sw, k.sh, k.chroma, 11 + k.sh);
    Planes ours = Blank(k.dw, k.dh, k.chroma), peer = Blank(k.dw, k.dh, k.chroma);
    ASSERT_TRUE(OursPlanar(s, ours, format, k.kind));
    ASSERT_TRUE(PeerPlanar(s, peer, peerFormat, k.kind));
    // Each plane has to pass by itself, so a poor chroma plane cannot hide behind a good luma
    // plane.
    for (int p = 0; p < (k.chroma ? 3 : 1); p++) EXPECT_GT(Psnr(ours.p[p], peer.p[p]), 45.0) << "plane " << p;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowedSincNearLibswscale,
                         testing::ValuesIn(PeerCases({ZETCOM_SWS_SINC, ZETCOM_SWS_LANCZOS, ZETCOM_SWS_SPLINE})),
                         PeerName);

// ---------------------------------------------------------------------------
// Kernels, refusals and names.

TEST(SwsKernels, FixedPointSineAndSincAtKnownPoints)
{
    // The angle unit puts pi at 512, so 256 is a quarter turn, and results carry 25 fraction bits,
    // which makes 1 << 25 the value 1.0. The points at 768 and -256 check the negative peak and
    // negative arguments.
    EXPECT_EQ(zetcom_sws::sin_fixed(256), int64_t(1) << 25);
    EXPECT_EQ(zetcom_sws::sin_fixed(512), 0);
    EXPECT_EQ(zetcom_sws::sin_fixed(0), 0);
    EXPECT_EQ(zetcom_sws::sin_fixed(768), -(int64_t(1) << 25));
    EXPECT_EQ(zetcom_sws::sin_fixed(-256), -(int64_t(1) << 25));
    EXPECT_EQ(zetcom_sws::sinc_fixed(0), int64_t(1) << 25);
    // The range covers more than two full periods of 1024 units, on both sides of zero, so
    // wrapping is exercised as well. The tolerance of 1e-6 is about 33 units of the 25-bit result.
    for (int k = -1200; k <= 1200; k += 7)
        EXPECT_NEAR(double(zetcom_sws::sin_fixed(k)) / (1 << 25), std::sin(M_PI * k / 512), 1e-6) << k;
    // The argument has 30 fraction bits, so the loop runs from 1/256 to just under 5.0 in steps of
    // slightly more than 1/16. It starts above zero because the reference expression divides by x;
    // zero itself is checked above. The extra 12345 keeps the samples from landing on the same
    // round fractions.
    for (int64_t d = 1 << 22; d < (int64_t(5) << 30); d += (int64_t(1) << 26) + 12345) {
        const double x = double(d) / (int64_t(1) << 30);
        EXPECT_NEAR(double(zetcom_sws::sinc_fixed(d)) / (1 << 25), std::sin(M_PI * x) / (M_PI * x), 3e-3) << d;
    }
}

// Arguments of a context request that must fail. The field what becomes the test name; the rest
// follow the parameter order of zetcom_sws_getContext.
struct Refusal {
    const char* what;
    int sw, sh, sf, dw, dh, df, flags;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.sw << "x" << r.sh << " format " << r.sf << " to " << r.dw << "x" << r.dh << " format " << r.df << ", "
        << test_names::KernelName(r.flags);
}

class SwsCreation : public testing::TestWithParam<Refusal> {};

TEST_P(SwsCreation, RefusesUnbuildableContexts)
{
    const Refusal& r = GetParam();
    zetcom_sws_context* c = zetcom_sws_getContext(r.sw, r.sh, r.sf, r.dw, r.dh, r.df, r.flags);
    EXPECT_EQ(c, nullptr);
    // When the expectation holds this frees null, which must be harmless. If a context was built
    // after all, it is released here instead of leaking.
    zetcom_sws_freeContext(c);
}

// Format 8 is gray8 and kind 2 is bilinear. The width cases sit one step outside the limits:
// SwsSweep requires contexts for source widths 4 and 4096 and destination widths 8 and 4096, while
// 3, 7 and 4097 are refused here. Flags value 6 is 2 and 4 together, since exactly one kind must
// be given. The last case shrinks 4096 columns to 8, a ratio of 512, which needs too wide a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, SwsCreation,
                         testing::Values(Refusal{"srcW3", 3, 8, 8, 16, 8, 8, 2},
                                         Refusal{"dstW4097", 64, 8, 8, 4097, 8, 8, 2},
                                         Refusal{"srcW4097", 4097, 8, 8, 64, 8, 8, 2},
                                         Refusal{"dstW7", 64, 8, 8, 7, 8, 8, 2},
                                         Refusal{"srcH0", 64, 0, 8, 64, 8, 8, 2},
                                         Refusal{"dstH32768", 64, 8, 8, 64, 32768, 8, 2},
                                         Refusal{"twoKinds", 64, 8, 8, 32, 8, 8, 6},
                                         Refusal{"noKind", 64, 8, 8, 32, 8, 8, 0},
                                         Refusal{"kind128", 64, 8, 8, 32, 8, 8, 128},
                                         Refusal{"unknownFormat", 64, 8, 5, 32, 8, 5, 2},
                                         Refusal{"formatsDiffer", 64, 8, 2, 32, 8, 3, 2},
                                         Refusal{"oddPacked422", 63, 8, 1, 32, 8, 1, 2},
                                         Refusal{"sincOver255Taps", 4096, 8, 8, 8, 8, 8, 256}),
                         [](const testing::TestParamInfo<Refusal>& i) { return test_names::Words(i.param.what); });

TEST(SwsCreation, AcceptsAliasOfYuv420p)
{
    // Format 12 goes in and format 0 comes out, yet the request must succeed, so the alias has to
    // be resolved before the two formats are compared. The stored source format is then the
    // resolved one.
    zetcom_sws_context* c = zetcom_sws_getContext(64, 48, 12, 32, 24, 0, ZETCOM_SWS_BILINEAR);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->srcFormat, 0);
    zetcom_sws_freeContext(c);
    zetcom_sws_freeContext(nullptr);
}

TEST(SwsNames, TwelveNamedFormatsOthersUnknown)
{
    EXPECT_STREQ(zetcom_sws_format_name(0), "yuv420p");
    EXPECT_STREQ(zetcom_sws_format_name(1), "yuyv422");
    EXPECT_STREQ(zetcom_sws_format_name(8), "gray8");
    EXPECT_STREQ(zetcom_sws_format_name(25), "nv12");
    EXPECT_STREQ(zetcom_sws_format_name(27), "bgr32x");
    EXPECT_STREQ(zetcom_sws_format_name(48), "bgr565");
    // 5 lies in a gap between named numbers, 60 above them and -1 below, so the lookup has to cope
    // with values outside its range on either side.
    EXPECT_STREQ(zetcom_sws_format_name(5), "Unknown format");
    EXPECT_STREQ(zetcom_sws_format_name(60), "Unknown format");
    EXPECT_STREQ(zetcom_sws_format_name(-1), "Unknown format");
}

// ---------------------------------------------------------------------------
// Filter invariants over a sweep of sizes, formats and kinds.

void CheckFilter(const zetcom_sws_filter& f, int srcSize, int dstSize, int one, const std::string& what)
{
    // Coefficients are stored row after row, f.size per output sample, with f.pos giving the first
    // source sample of each row. A failed ASSERT here leaves only this helper; the calling test
    // carries on and can still free its context.
    ASSERT_GE(f.size, 1) << what;
    ASSERT_LE(f.size, 255) << what;
    ASSERT_LE(f.size, srcSize) << what;
    // The bound is inclusive on purpose: a filter carries one row more than there are output
    // samples, and that extra row must satisfy the same rules.
    for (int i = 0; i <= dstSize; i++) {
        int sum = 0;
        for (int j = 0; j < f.size; j++) sum += f.coeff[i * f.size + j];
        // Weights that sum exactly to one keep a flat area flat; a row off by even one unit would
        // shift brightness.
        ASSERT_EQ(sum, one) << what << " row " << i;
        ASSERT_GE(f.pos[i], 0) << what << " row " << i;
        // The last source sample a row reads is pos + size - 1, so this bound keeps reads inside
        // the line. It can only hold because the filter is no wider than the source, as asserted
        // above.
        ASSERT_LE(f.pos[i] + f.size, srcSize) << what << " row " << i;
    }
    // The extra row has to repeat the weights of the last real row.
    for (int j = 0; j < f.size; j++) ASSERT_EQ(f.coeff[dstSize * f.size + j], f.coeff[(dstSize - 1) * f.size + j]);
}

struct SweepCase {
    int format;
    int kind;
};

// "Yuyv422Bicubic": the engine's format name, then the kernel.
std::string FormatAndKernel(int format, int kind)
{
    return test_names::Cat(test_names::Words(zetcom_sws_format_name(format)), test_names::KernelName(kind));
}

void PrintTo(const SweepCase& k, std::ostream* os)
{
    *os << zetcom_sws_format_name(k.format) << " " << test_names::KernelName(k.kind);
}

class SwsSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(SwsSweep, RowsSumToOneAndPositionsStayInRange)
{
    const SweepCase& k = GetParam();
    // Extremes of the accepted range: 4 source columns to 4096, single-line sources, odd sizes,
    // strong reductions, and neighbouring widths such as 4094 to 2046.
    const int sizes[][4] = {
        {4, 1, 8, 1},       {4, 1, 4096, 3},   {5, 2, 9, 1},       {6, 3, 8, 2},      {17, 7, 33, 16},
        {640, 480, 8, 1},   {4096, 4, 8, 2},   {4096, 2, 4096, 5}, {100, 31, 4096, 1}, {1920, 9, 1280, 6},
        {1280, 6, 1920, 9}, {8, 301, 4000, 3}, {34, 2, 10, 255},   {4094, 1, 2046, 1},
    };
    int built = 0;
    for (auto& s : sizes) {
        // A packed 4:2:2 source needs an even width, so 5 becomes 6 and 17 becomes 18 for that
        // format. Left odd, those sizes would be refused and the check on refusals would fail.
        const int sw = s[0] + ((k.format == ZETCOM_SWS_YUYV422) && (s[0] & 1));
        const std::string what = "fmt" + std::to_string(k.format) + " " + std::to_string(sw) + "x" +
                                 std::to_string(s[1]) + "->" + std::to_string(s[2]) + "x" + std::to_string(s[3]);
        zetcom_sws_context* c = zetcom_sws_getContext(sw, s[1], k.format, s[2], s[3], k.format, k.kind);
        if (!c) {
            // Only filters wider than 255 taps are refused here.
            EXPECT_TRUE(sw > 8 * s[2] || s[1] > 8 * s[3]) << what;
            continue;
        }
        built++;
        // Horizontal weights have 14 fraction bits and vertical ones 12, hence the two different
        // totals.
        CheckFilter(c->hLum, c->srcW, c->dstW, 1 << 14, what + " hLum");
        CheckFilter(c->hChr, c->chrSrcW, c->chrDstW, 1 << 14, what + " hChr");
        CheckFilter(c->vLum, c->srcH, c->dstH, 1 << 12, what + " vLum");
        // Among the formats swept, yuv420p is the one with fewer chroma lines than luma lines, so
        // its vertical chroma filter has sizes of its own to check.
        if (k.format == ZETCOM_SWS_YUV420P) CheckFilter(c->vChr, c->chrSrcH, c->chrDstH, 1 << 12, what + " vChr");
        // One frame through it (the sanitizers watch the reads and writes).
        const int bpp = k.format == ZETCOM_SWS_RGB24 ? 3 : (k.format == ZETCOM_SWS_YUYV422 ? 2 : 1);
        // The doubled, rounded-up size has room for three planes as well as for packed pixels. For
        // yuv420p at 4x1 the planes need 4 + 2 + 2 = 8 bytes and the buffer holds 20.
        Bytes src = zetcom_test::RandomBytes(size_t(sw + 1) * bpp * (s[1] + 1) * 2, 3),
              dst(size_t(s[2] + 1) * bpp * (s[3] + 1) * 2);
        const int cw = (sw + 1) / 2, dcw = (s[2] + 1) / 2;
        // Planes are laid back to back: Y, then U, then V, with chroma sizes rounded up.
        const uint8_t* sp[4] = {src.data(), src.data() + size_t(sw) * s[1],
                                src.data() + size_t(sw) * s[1] + size_t(cw) * ((s[1] + 1) / 2), nullptr};
        uint8_t* dp[4] = {dst.data(), dst.data() + size_t(s[2]) * s[3],
                          dst.data() + size_t(s[2]) * s[3] + size_t(dcw) * ((s[3] + 1) / 2), nullptr};
        const int ss[4] = {sw * bpp, cw, cw, 0}, ds[4] = {s[2] * bpp, dcw, dcw, 0};
        EXPECT_EQ(zetcom_sws_scale(c, sp, ss, 0, s[1], dp, ds), s[3]) << what;
        zetcom_sws_freeContext(c);
    }
    // Four of the fourteen sizes shrink by more than eight on some side and may be refused. The
    // other ten must build, so a run that refuses nearly everything cannot pass.
    EXPECT_GT(built, 8);
}

std::vector<SweepCase> SweepCases()
{
    std::vector<SweepCase> v;
    for (int f : {ZETCOM_SWS_GRAY8, ZETCOM_SWS_YUV420P, ZETCOM_SWS_RGB24, ZETCOM_SWS_YUYV422})
        for (int k : {1, 2, 4, 8, 16, 32, 64, 256, 512, 1024}) v.push_back({f, k});
    return v;
}

INSTANTIATE_TEST_SUITE_P(FormatsAndKinds, SwsSweep, testing::ValuesIn(SweepCases()),
                         [](const testing::TestParamInfo<SweepCase>& i) {
                             return FormatAndKernel(i.param.format, i.param.kind);
                         });

TEST(SwsFilters, BilinearHalvingRowsSumToOne)
{
    zetcom_sws_context* c = zetcom_sws_getContext(64, 48, ZETCOM_SWS_GRAY8, 32, 24, ZETCOM_SWS_GRAY8, 2);
    ASSERT_NE(c, nullptr);
    CheckFilter(c->hLum, 64, 32, 16384, "h");
    CheckFilter(c->vLum, 48, 24, 4096, "v");
    zetcom_sws_freeContext(c);
}

// ---------------------------------------------------------------------------
// Whole frames of every layout.

// Scales one packed or single-plane frame; dst is pre-filled by the caller.
int ScalePacked(int format, int kind, const Bytes& src, int sw, int sh, int sbpp, Bytes& dst, int dw, int dh,
                int dbpp)
{
    // The caller must size dst for the whole output frame, since only a bare pointer and a stride
    // are handed to the engine.
    zetcom_sws_context* c = zetcom_sws_getContext(sw, sh, format, dw, dh, format, kind);
    // -1 matches no frame height, so callers that compare the result with dh report a refused
    // context as a failure.
    if (!c) return -1;
    const uint8_t* sp[4] = {src.data(), nullptr, nullptr, nullptr};
    uint8_t* dp[4] = {dst.data(), nullptr, nullptr, nullptr};
    // Counting in half bytes lets the 4-bit layout share this helper: 32 pixels at 1 half byte
    // give a stride of 16, and 48 pixels at 6 half bytes (24-bit) give 144.
    const int ss[4] = {sw * sbpp / 2, 0, 0, 0}, ds[4] = {dw * dbpp / 2, 0, 0, 0}; // bpp in half bytes
    const int n = zetcom_sws_scale(c, sp, ss, 0, sh, dp, ds);
    zetcom_sws_freeContext(c);
    return n;
}

// Scales one plane as gray8 and serves as the reference for the packed layouts, which must match
// it exactly.
Bytes Gray(const Bytes& plane, int sw, int sh, int dw, int dh, int kind)
{
    Bytes out(size_t(dw) * dh);
    // EXPECT is used because GoogleTest's fatal ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(ScalePacked(ZETCOM_SWS_GRAY8, kind, plane, sw, sh, 2, out, dw, dh, 2), dh);
    return out;
}

// Describes where the three channels sit within a pixel. For bgr32x, first is 1: bytes 1 to 3
// carry channels and byte 0 is filler.
struct PackedCase {
    int format, bytes, first; // bytes per pixel, first channel byte
    int kind;
};

void PrintTo(const PackedCase& k, std::ostream* os)
{
    *os << zetcom_sws_format_name(k.format) << " " << test_names::KernelName(k.kind);
}

class SwsPacked : public testing::TestWithParam<PackedCase> {};

// Each channel of a 24- or 32-bit frame is filtered as a gray plane would be.
TEST_P(SwsPacked, ChannelsMatchGrayPlanes)
{
    const PackedCase& k = GetParam();
    // The first size shrinks the width and enlarges the height; the second does the opposite. Each
    // axis is thus tested in both directions.
    for (auto sz : {std::array<int, 4>{48, 20, 30, 34}, std::array<int, 4>{20, 30, 64, 14}}) {
        const int sw = sz[0], sh = sz[1], dw = sz[2], dh = sz[3];
        Bytes src = zetcom_test::RandomBytes(size_t(sw) * sh * k.bytes, 5);
        Bytes dst(size_t(dw) * dh * k.bytes, 0);
        ASSERT_EQ(ScalePacked(k.format, k.kind, src, sw, sh, 2 * k.bytes, dst, dw, dh, 2 * k.bytes), dh);
        for (int ch = 0; ch < 3; ch++) {
            Bytes plane(size_t(sw) * sh);
            // Pulls one channel out into a plane of its own. With 4 bytes per pixel and first = 1,
            // channel 2 of pixel 5 comes from byte 23.
            for (size_t i = 0; i < plane.size(); i++) plane[i] = src[i * k.bytes + k.first + ch];
            const Bytes ref = Gray(plane, sw, sh, dw, dh, k.kind);
            for (size_t i = 0; i < ref.size(); i++) ASSERT_EQ(dst[i * k.bytes + k.first + ch], ref[i]) << ch << " " << i;
        }
        if (k.format == ZETCOM_SWS_BGR32X) {
            // The filler byte must be 255 in the output whatever the source held there; the source
            // filler is random here.
            for (size_t i = 0; i < dst.size(); i += 4) ASSERT_EQ(dst[i], 255);
        }
    }
}

std::vector<PackedCase> PackedCases()
{
    std::vector<PackedCase> v;
    for (int kind : {1, 2, 4, 16, 32, 64, 512})
        for (PackedCase p : {PackedCase{ZETCOM_SWS_RGB24, 3, 0, 0}, PackedCase{ZETCOM_SWS_BGR24, 3, 0, 0},
                             PackedCase{ZETCOM_SWS_BGR32X, 4, 1, 0}}) {
            // The 0 in the table above is a placeholder, replaced here by the kind of the outer
            // loop.
            p.kind = kind;
            v.push_back(p);
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SwsPacked, testing::ValuesIn(PackedCases()),
                         [](const testing::TestParamInfo<PackedCase>& i) {
                             return FormatAndKernel(i.param.format, i.param.kind);
                         });

class SwsPacked422 : public testing::TestWithParam<std::tuple<int, int>> {};

// Packed 4:2:2: luma as a gray plane, chroma as libswscale's yuv422p chroma.
TEST_P(SwsPacked422, LumaMatchesGrayAndChromaMatchesLibswscale)
{
    const int format = std::get<0>(GetParam()), kind = std::get<1>(GetParam());
    // Byte offsets within a four-byte group that holds two pixels: yuyv422 has luma at 0 and 2, U
    // at 1 and V at 3; uyvy422 has luma at 1 and 3, U at 0 and V at 2.
    const int y = format == ZETCOM_SWS_YUYV422 ? 0 : 1, u = format == ZETCOM_SWS_YUYV422 ? 1 : 0, v = u + 2;
    const int sw = 64, sh = 30, dw = 40, dh = 44;
    Planes p = MakePlanes(sw, sh, false, 21);
    // 4:2:2 halves chroma horizontally only, so these planes have half the width but all sh lines.
    Bytes cu = Picture(sw / 2, sh, 22), cv = Picture(sw / 2, sh, 23);
    Bytes src(size_t(sw) * 2 * sh);
    for (int r = 0; r < sh; r++)
        for (int x = 0; x < sw; x++) {
            src[size_t(r) * sw * 2 + 2 * x + y] = p.p[0][size_t(r) * sw + x];
            // A pixel pair shares one U and one V, so they are written once, at the even pixel.
            // There 2 * x is the start of the group.
            if ((x & 1) == 0) {
                src[size_t(r) * sw * 2 + 2 * x + u] = cu[size_t(r) * (sw / 2) + x / 2];
                src[size_t(r) * sw * 2 + 2 * x + v] = cv[size_t(r) * (sw / 2) + x / 2];
            }
        }
    Bytes dst(size_t(dw) * 2 * dh, 0);
    ASSERT_EQ(ScalePacked(format, kind, src, sw, sh, 4, dst, dw, dh, 4), dh);
    // Luma must equal the gray result byte for byte, because both sides come from this engine.
    // Chroma is compared with libswscale further down and gets a tolerance of 1.
    const Bytes luma = Gray(p.p[0], sw, sh, dw, dh, kind);
    for (int r = 0; r < dh; r++)
        for (int x = 0; x < dw; x++) ASSERT_EQ(dst[size_t(r) * dw * 2 + 2 * x + y], luma[size_t(r) * dw + x]);

    // libswscale's 4:2:2 planar frame with the same chroma.
    Planes s{sw, sh, {p.p[0], cu, cv}, {sw, sw / 2, sw / 2}};
    Planes peer{dw, dh, {Bytes(size_t(dw) * dh), Bytes(size_t(dw / 2) * dh), Bytes(size_t(dw / 2) * dh)},
                {dw, dw / 2, dw / 2}};
    ASSERT_TRUE(PeerPlanar(s, peer, AV_PIX_FMT_YUV422P, kind));
    int worst = 0;
    for (int r = 0; r < dh; r++)
        for (int x = 0; x < dw / 2; x++) {
            // Chroma sample x belongs to the four-byte group starting at 4 * x, while in the
            // planar peer it is simply element x of a row half as wide.
            worst = std::max(worst, std::abs(dst[size_t(r) * dw * 2 + 4 * x + u] - peer.p[1][size_t(r) * (dw / 2) + x]));
            worst = std::max(worst, std::abs(dst[size_t(r) * dw * 2 + 4 * x + v] - peer.p[2][size_t(r) * (dw / 2) + x]));
        }
    EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SwsPacked422,
                         testing::Combine(testing::Values(ZETCOM_SWS_YUYV422, ZETCOM_SWS_UYVY422),
                                          testing::Values(2, 4, 16, 32)),
                         [](const auto& info) {
                             return FormatAndKernel(std::get<0>(info.param), std::get<1>(info.param));
                         });

// Palette and 16-bit layouts come back unchanged at the same size.
TEST(SwsLayouts, PaletteAnd16BitFramesSurviveUnscaled)
{
    const int w = 32, h = 4;
    struct L {
        int format, halfBytes;
    };
    // The second value is the pixel size in half bytes: rgb4 packs two pixels into a byte, so a
    // 32-pixel line takes 16 bytes, while the 16-bit formats take 64.
    for (L l : {L{ZETCOM_SWS_BGR8, 2}, L{ZETCOM_SWS_RGB4, 1}, L{ZETCOM_SWS_RGB565, 4}, L{ZETCOM_SWS_BGR565, 4}}) {
        Bytes src = zetcom_test::RandomBytes(size_t(w) * h * l.halfBytes / 2, 9), dst(src.size(), 0);
        for (int kind : {2, 4, 16})
            ASSERT_EQ(ScalePacked(l.format, kind, src, w, h, l.halfBytes, dst, w, h, l.halfBytes), h);
        EXPECT_TRUE(dst == src) << zetcom_sws_format_name(l.format);
    }
}

// Whole pixel pairs: an odd destination width leaves the last pixel as it was.
TEST(SwsLayouts, OddWidthLeavesLastPixelOfPairFormats)
{
    struct L {
        int format, srcStride, dstStride, pairBytes;
    };
    // The destination is 9 pixels wide: 18 bytes for the 4:2:2 formats, and 5 bytes for rgb4,
    // where the ninth pixel occupies half a byte. A pair takes 4 bytes or 1 byte respectively.
    for (L l : {L{ZETCOM_SWS_YUYV422, 32, 18, 4}, L{ZETCOM_SWS_UYVY422, 32, 18, 4}, L{ZETCOM_SWS_RGB4, 8, 5, 1}}) {
        const Bytes src = zetcom_test::RandomBytes(size_t(l.srcStride) * 4, 4);
        // The fill value marks bytes the engine has not written.
        Bytes dst(size_t(l.dstStride) * 4, 0xA5);
        zetcom_sws_context* c = zetcom_sws_getContext(16, 4, l.format, 9, 4, l.format, ZETCOM_SWS_BILINEAR);
        ASSERT_NE(c, nullptr);
        const uint8_t* sp[4] = {src.data(), nullptr, nullptr, nullptr};
        uint8_t* dp[4] = {dst.data(), nullptr, nullptr, nullptr};
        const int ss[4] = {l.srcStride, 0, 0, 0}, ds[4] = {l.dstStride, 0, 0, 0};
        ASSERT_EQ(zetcom_sws_scale(c, sp, ss, 0, 4, dp, ds), 4);
        zetcom_sws_freeContext(c);
        for (int r = 0; r < 4; r++)
            for (int b = 4 * l.pairBytes; b < l.dstStride; b++)
                EXPECT_EQ(dst[size_t(r) * l.dstStride + b], 0xA5) << zetcom_sws_format_name(l.format);
    }
}

TEST(SwsEdges, UnscaledFiltersCopyAndFastBilinearStopsBeforeEdge)
{
    const int w = 1024, h = 6;
    Bytes src = zetcom_test::RandomBytes(size_t(w) * h, 8);
    // At equal sizes each of these kinds has to reduce to a plain copy. Kind 1, fast bilinear, is
    // missing because its right edge behaves differently, as checked next.
    for (int kind : {2, 4, 8, 16, 32, 64, 256, 512, 1024}) EXPECT_TRUE(Gray(src, w, h, w, h, kind) == src) << kind;
    const Bytes fast = Gray(src, w, h, w, h, ZETCOM_SWS_FAST_BILINEAR);
    for (int r = 0; r < h; r++) {
        for (int x = 0; x < w - 1; x++) ASSERT_EQ(fast[size_t(r) * w + x], src[size_t(r) * w + x]);
        // The position is held at column w - 2, so the last output pixel repeats source column
        // 1022 instead of reading column 1023.
        EXPECT_EQ(fast[size_t(r) * w + w - 1], src[size_t(r) * w + w - 2]);
    }
}

TEST(SwsEdges, PointSamplingDoublesEachPixel)
{
    const Bytes src = {10, 20, 30, 40, 50, 60, 70, 80};
    // The source is two rows of four pixels. Only the width doubles, so each row has to expand
    // separately, without mixing in pixels of the other.
    const Bytes out = Gray(src, 4, 2, 8, 2, ZETCOM_SWS_POINT);
    EXPECT_EQ(out, (Bytes{10, 10, 20, 20, 30, 30, 40, 40, 50, 50, 60, 60, 70, 70, 80, 80}));
}

TEST(SwsEdges, AreaEnlargesByInterpolationAndShrinksByArea)
{
    zetcom_sws_context* up = zetcom_sws_getContext(16, 8, ZETCOM_SWS_GRAY8, 40, 8, ZETCOM_SWS_GRAY8, 32);
    zetcom_sws_context* down = zetcom_sws_getContext(64, 8, ZETCOM_SWS_GRAY8, 16, 8, ZETCOM_SWS_GRAY8, 32);
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    // When enlarging, the area kind uses two taps, as interpolation between two neighbours needs.
    EXPECT_EQ(up->hLum.size, 2);
    EXPECT_EQ(down->hLum.size, 4); // four source pixels per output pixel, equal weights
    // Looks at row 5, which starts at coefficient 4 * 5. Equal weights over four taps are 16384 /
    // 4 = 4096 each.
    for (int j = 0; j < 4; j++) EXPECT_EQ(down->hLum.coeff[4 * 5 + j], 4096);
    zetcom_sws_freeContext(up);
    zetcom_sws_freeContext(down);
}

// ---------------------------------------------------------------------------
// Slices and consecutive frames.

struct Frame420 {
    // A yuv420p frame in one buffer, so that two whole frames can be compared with a single vector
    // comparison.
    int w, h;
    Bytes data; // Y, U, V planes back to back
    const uint8_t* plane(int p) const
    {
        // y and c are the byte sizes of the luma plane and of one chroma plane; U begins at y and
        // V at y + c.
        const size_t y = size_t(w) * h, c = size_t((w + 1) / 2) * ((h + 1) / 2);
        return data.data() + (p == 0 ? 0 : (p == 1 ? y : y + c));
    }
    // Reuses the const overload so that the offsets are worked out in one place. Casting const
    // away is valid because this overload is only called on a non-const frame.
    uint8_t* plane(int p) { return const_cast<uint8_t*>(static_cast<const Frame420*>(this)->plane(p)); }
    int stride(int p) const { return p == 0 ? w : (w + 1) / 2; }
};

Frame420 New420(int w, int h, uint32_t seed)
{
    Frame420 f{w, h, {}};
    // Seed 0 means a zeroed frame, used for destinations; any other seed gives random content.
    // Both branches allocate the same size.
    f.data = seed ? zetcom_test::RandomBytes(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2), seed)
                  : Bytes(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2), 0);
    return f;
}

// The frame upside down, plane by plane.
Frame420 Mirror(const Frame420& f)
{
    Frame420 m = New420(f.w, f.h, 0);
    for (int p = 0; p < 3; p++) {
        // Each plane is flipped over its own number of rows. In a 48-line frame, luma row 0 comes
        // from row 47 and chroma row 0 from row 23.
        const int rows = p == 0 ? f.h : (f.h + 1) / 2;
        for (int r = 0; r < rows; r++)
            std::memcpy(m.plane(p) + size_t(r) * f.stride(p), f.plane(p) + size_t(rows - 1 - r) * f.stride(p),
                        size_t(f.stride(p)));
    }
    return m;
}

// Scales rows [y, y + n) of src (planes pointing at the slice) into dst.
int Slice(zetcom_sws_context* c, const Frame420& src, int y, int n, Frame420& dst)
{
    // Source pointers address the first row of the slice, while the destination pointers stay at
    // the top of the frame. Chroma starts at row y / 2, so y must be even for the slice to begin
    // on a chroma line; the slices passed in these tests do.
    const uint8_t* sp[4] = {src.plane(0) + size_t(y) * src.stride(0), src.plane(1) + size_t(y / 2) * src.stride(1),
                            src.plane(2) + size_t(y / 2) * src.stride(2), nullptr};
    uint8_t* dp[4] = {dst.plane(0), dst.plane(1), dst.plane(2), nullptr};
    const int ss[4] = {src.stride(0), src.stride(1), src.stride(2), 0};
    const int ds[4] = {dst.stride(0), dst.stride(1), dst.stride(2), 0};
    return zetcom_sws_scale(c, sp, ss, y, n, dp, ds);
}

class SwsSlices : public testing::TestWithParam<std::tuple<int, std::array<int, 4>>> {};

TEST_P(SwsSlices, SlicesAndBottomUpSlicesMatchWholeFrame)
{
    const int kind = std::get<0>(GetParam());
    const auto sz = std::get<1>(GetParam());
    const Frame420 src = New420(sz[0], sz[1], 31);
    Frame420 whole = New420(sz[2], sz[3], 0);
    zetcom_sws_context* c = zetcom_sws_getContext(sz[0], sz[1], 0, sz[2], sz[3], 0, kind);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Slice(c, src, 0, sz[1], whole), sz[3]);

    Frame420 sliced = New420(sz[2], sz[3], 0);
    int lines = 0;
    // Slices grow as they go: a 48-line source is cut into 2, 6, 10, 14 and finally 16 lines, the
    // last one trimmed from 18 by the line below. For the source heights used here each slice
    // starts on an even line.
    for (int y = 0, n = 2; y < sz[1]; y += n, n = std::min(n + 4, sz[1] - y - n > 0 ? n + 4 : 0)) {
        n = std::min(n, sz[1] - y);
        lines += Slice(c, src, y, n, sliced);
    }
    // One call may yield few lines or many, depending on how much source the filters still wait
    // for. Only the sum over the slices must equal the destination height.
    EXPECT_EQ(lines, sz[3]);
    EXPECT_TRUE(sliced.data == whole.data);
    zetcom_sws_freeContext(c);

    // Bottom-up: the first slice ends at the last line; the engine works from
    // the other end, as it would on the vertically mirrored frame.
    c = zetcom_sws_getContext(sz[0], sz[1], 0, sz[2], sz[3], 0, kind);
    Frame420 up = New420(sz[2], sz[3], 0);
    lines = 0;
    for (int end = sz[1]; end > 0; end -= 8) {
        const int n = std::min(8, end);
        lines += Slice(c, src, end - n, n, up);
    }
    EXPECT_EQ(lines, sz[3]);
    zetcom_sws_freeContext(c);
    Frame420 mirrored = Mirror(src), mirroredOut = New420(sz[2], sz[3], 0);
    c = zetcom_sws_getContext(sz[0], sz[1], 0, sz[2], sz[3], 0, kind);
    ASSERT_EQ(Slice(c, mirrored, 0, sz[1], mirroredOut), sz[3]);
    zetcom_sws_freeContext(c);
    // The expected picture is built by flipping the source, scaling it top-down and flipping the
    // result back. The bottom-up output is compared with that and not with the top-down frame,
    // since vertical filtering started from the other end.
    EXPECT_TRUE(up.data == Mirror(mirroredOut).data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SwsSlices,
                         testing::Combine(testing::Values(1, 2, 4, 16, 32, 512),
                                          testing::Values(std::array<int, 4>{64, 48, 40, 30},
                                                          std::array<int, 4>{40, 32, 96, 72},
                                                          std::array<int, 4>{48, 96, 48, 20})),
                         [](const auto& info) {
                             const auto& sz = std::get<1>(info.param);
                             return test_names::Cat(test_names::KernelName(std::get<0>(info.param)),
                                                    test_names::Size(sz[0], sz[1]), "To",
                                                    test_names::Size(sz[2], sz[3]));
                         });

TEST(SwsFrames, ThreeConsecutiveFramesThroughOneContext)
{
    for (int kind : {2, 4, 16}) {
        zetcom_sws_context* c = zetcom_sws_getContext(64, 48, 0, 40, 30, 0, kind);
        ASSERT_NE(c, nullptr);
        for (uint32_t seed : {41u, 42u, 43u}) {
            // The seed changes per frame, so lines left over from the previous picture would show
            // up as a difference from the fresh context.
            const Frame420 src = New420(64, 48, seed);
            Frame420 out = New420(40, 30, 0), fresh = New420(40, 30, 0);
            ASSERT_EQ(Slice(c, src, 0, 48, out), 30) << "frame " << seed;
            zetcom_sws_context* f = zetcom_sws_getContext(64, 48, 0, 40, 30, 0, kind);
            ASSERT_EQ(Slice(f, src, 0, 48, fresh), 30);
            zetcom_sws_freeContext(f);
            EXPECT_TRUE(out.data == fresh.data) << "frame " << seed;
        }
        zetcom_sws_freeContext(c);
    }
}

TEST(SwsFrames, RefusesMisplacedSlices)
{
    const Frame420 src = New420(64, 48, 5);
    Frame420 out = New420(40, 30, 0);
    zetcom_sws_context* c = zetcom_sws_getContext(64, 48, 0, 40, 30, 0, 2);
    // The calls in this test depend on their order, as each one checks how the context reacts in
    // the state the earlier ones left. The two refusals at the start must leave it ready for a
    // first slice.
    EXPECT_EQ(Slice(c, src, 16, 16, out), 0); // neither the top nor the bottom
    EXPECT_EQ(Slice(c, src, 0, 49, out), 0);  // past the frame
    EXPECT_GT(Slice(c, src, 0, 16, out), 0);
    EXPECT_EQ(Slice(c, src, 24, 8, out), 0); // a gap after line 16
    EXPECT_GT(Slice(c, src, 16, 32, out), 0);
    EXPECT_EQ(Slice(c, src, 40, 8, out), 0); // the frame is complete
    EXPECT_EQ(zetcom_sws_scale(nullptr, nullptr, nullptr, 0, 48, nullptr, nullptr), 0);
    zetcom_sws_freeContext(c);
}

// ---------------------------------------------------------------------------
// Vector forms against the scalar forms: every format and filter kind over a
// table of sizes (odd widths and heights, lines shorter than a vector block,
// wide filters of many taps), byte for byte, the destination's untouched
// bytes included. Each context takes the level in effect when it is built.

// Rows and bytes per row of each plane of a w x h frame of an engine format.
struct EngineLayout {
    // Sizes of the planes in bytes and rows, as opposed to pixels, so that one loop can allocate
    // and address any layout. Unused entries are 0.
    int planes;
    int rowBytes[3];
    int rows[3];
};

EngineLayout LayoutOf(int format, int w, int h)
{
    // Rounded up, as for the other frames: a 17x9 nv12 frame has 9 rows of 17 bytes and 5 rows of
    // 18 interleaved chroma bytes.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (format) {
    case ZETCOM_SWS_YUV420P: return {3, {w, cw, cw}, {h, ch, ch}};
    case ZETCOM_SWS_NV12: return {2, {w, 2 * cw, 0}, {h, ch, 0}};
    case ZETCOM_SWS_GRAY8: case ZETCOM_SWS_BGR8: return {1, {w, 0, 0}, {h, 0, 0}};
    case ZETCOM_SWS_RGB4: return {1, {cw, 0, 0}, {h, 0, 0}};
    case ZETCOM_SWS_YUYV422: case ZETCOM_SWS_UYVY422: case ZETCOM_SWS_RGB565: case ZETCOM_SWS_BGR565:
        return {1, {2 * w, 0, 0}, {h, 0, 0}};
    case ZETCOM_SWS_RGB24: case ZETCOM_SWS_BGR24: return {1, {3 * w, 0, 0}, {h, 0, 0}};
    // Four bytes per pixel, reached by bgr32x among the formats tested. A new format with another
    // pixel size needs its own case, or its buffers would be sized wrongly.
    default: return {1, {4 * w, 0, 0}, {h, 0, 0}};
    }
}

// Scales random planes with a context built at the level in effect; the
// destination planes start as 0x5A. Empty when the context is refused.
std::vector<Bytes> ScaleAtLevel(int format, int kind, const std::vector<Bytes>& src, int sw, int sh, int dw, int dh)
{
    const EngineLayout sl = LayoutOf(format, sw, sh), dl = LayoutOf(format, dw, dh);
    std::vector<Bytes> dst;
    // Both runs start from the same marker value, so a byte written by one form and left alone by
    // the other shows up in the comparison unless the written value happens to be 0x5A.
    for (int p = 0; p < dl.planes; p++) dst.emplace_back(size_t(dl.rowBytes[p]) * dl.rows[p], 0x5A);
    zetcom_sws_context* c = zetcom_sws_getContext(sw, sh, format, dw, dh, format, kind);
    // Comparing an empty result with a filled one fails, so the scalar and vector runs must also
    // agree on which contexts are refused.
    if (!c) return {};
    const uint8_t* sp[4] = {};
    uint8_t* dp[4] = {};
    int ss[4] = {}, ds[4] = {};
    for (int p = 0; p < sl.planes; p++) {
        sp[p] = src[size_t(p)].data();
        dp[p] = dst[size_t(p)].data();
        ss[p] = sl.rowBytes[p];
        ds[p] = dl.rowBytes[p];
    }
    EXPECT_EQ(zetcom_sws_scale(c, sp, ss, 0, sh, dp, ds), dh);
    zetcom_sws_freeContext(c);
    return dst;
}

class SwsVectorForms : public testing::TestWithParam<int> {};

TEST_P(SwsVectorForms, GiveTheScalarBytes)
{
    const int format = GetParam();
    const bool packed422 = format == ZETCOM_SWS_YUYV422 || format == ZETCOM_SWS_UYVY422;
    // Source width, height, destination width, height.
    const int sizes[][4] = {
        {64, 48, 40, 30},  {66, 20, 130, 41}, {17, 9, 33, 17},   {4, 4, 9, 5},     {40, 12, 8, 7},
        {36, 8, 36, 13},   {1920, 6, 1280, 4}, {1280, 4, 1920, 6}, {300, 20, 64, 7}, {31, 50, 97, 23},
    };
    for (const auto& sz : sizes) {
        // Only the source width is made even for packed 4:2:2 (17 becomes 18, 31 becomes 32). Odd
        // destination widths such as 33 stay, so the unwritten last pixel is compared too.
        const int sw = packed422 ? sz[0] + (sz[0] & 1) : sz[0], sh = sz[1], dw = sz[2], dh = sz[3];
        const EngineLayout sl = LayoutOf(format, sw, sh);
        std::vector<Bytes> src;
        // The source is generated once per size and shared by all kinds and levels, so any
        // difference comes from the code path and not from the input.
        for (int p = 0; p < sl.planes; p++)
            src.push_back(zetcom_test::RandomBytes(size_t(sl.rowBytes[p]) * sl.rows[p], uint32_t(sw * 31 + p)));
        for (int kind : {1, 2, 4, 8, 16, 32, 64, 256, 512, 1024}) {
            SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " to " + std::to_string(dw) + "x" +
                         std::to_string(dh) + " kind " + std::to_string(kind));
            std::vector<Bytes> ref;
            {
                // The limit lasts as long as this object, so the inner block confines it to the
                // reference run. The context has to be built inside the block, because it takes
                // its level at that moment.
                zetcom_test::CpuLimit scalar;
                ref = ScaleAtLevel(format, kind, src, sw, sh, dw, dh);
            }
            // If VectorLevels returns nothing on a machine, no comparison takes place there and
            // the test passes on the scalar run alone.
            for (zetcom_cpu_level level : zetcom_test::VectorLevels()) {
                zetcom_test::CpuLimit limit(level);
                EXPECT_TRUE(ScaleAtLevel(format, kind, src, sw, sh, dw, dh) == ref) << zetcom_cpu_level_name(level);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SwsVectorForms,
                         testing::Values(ZETCOM_SWS_YUV420P, ZETCOM_SWS_YUYV422, ZETCOM_SWS_RGB24, ZETCOM_SWS_BGR24,
                                         ZETCOM_SWS_GRAY8, ZETCOM_SWS_UYVY422, ZETCOM_SWS_BGR8, ZETCOM_SWS_RGB4,
                                         ZETCOM_SWS_NV12, ZETCOM_SWS_BGR32X, ZETCOM_SWS_RGB565, ZETCOM_SWS_BGR565),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(zetcom_sws_format_name(i.param));
                         });

}  // namespace
