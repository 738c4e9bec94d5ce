// Resampling engine: fixed-point kernels, filter invariants over a sweep of
// sizes and kinds, agreement with libswscale's portable C path (bit-exact
// flags, CPU optimisations off), packed layouts against the planar path,
// slices, consecutive frames and refusals.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_swscale.h"
#include "common/shared/zetcom_swscale_private.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A smooth picture with some fine detail, so that every filter has work.
Bytes Picture(int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes v(size_t(w) * h);
    const double fx = 0.05 + (seed % 7) * 0.01, fy = 0.07 + (seed % 5) * 0.01;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double s = 128 + 90 * std::sin(x * fx + y * fy) + 20 * std::cos(x * 0.3 - y * 0.2);
            int p = int(s) + int(rng() % 21) - 10;
            v[size_t(y) * w + x] = uint8_t(p < 0 ? 0 : (p > 255 ? 255 : p));
        }
    return v;
}

struct Planes {
    int w, h;       // luma size
    Bytes p[3];     // Y, U, V (U, V empty for gray)
    int stride[3];
};

Planes MakePlanes(int w, int h, bool chroma, uint32_t seed)
{
    Planes f{w, h, {}, {w, 0, 0}};
    f.p[0] = Picture(w, h, seed);
    if (chroma) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        f.p[1] = Picture(cw, ch, seed + 1);
        f.p[2] = Picture(cw, ch, seed + 2);
        f.stride[1] = f.stride[2] = cw;
    }
    return f;
}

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

// libswscale with its portable C path and bit-exact arithmetic.
bool PeerPlanar(const Planes& s, Planes& d, AVPixelFormat format, int flags)
{
    av_force_cpu_flags(0);
    SwsContext* c = sws_getContext(s.w, s.h, format, d.w, d.h, format, flags | SWS_BITEXACT | SWS_ACCURATE_RND,
                                   nullptr, nullptr, nullptr);
    if (!c) return false;
    const uint8_t* sp[4] = {s.p[0].data(), s.p[1].data(), s.p[2].data(), nullptr};
    uint8_t* dp[4] = {d.p[0].data(), d.p[1].data(), d.p[2].data(), nullptr};
    int ss[4] = {s.stride[0], s.stride[1], s.stride[2], 0};
    int ds[4] = {d.stride[0], d.stride[1], d.stride[2], 0};
    const int n = sws_scale(c, sp, ss, 0, s.h, dp, ds);
    sws_freeContext(c);
    av_force_cpu_flags(-1);
    return n == d.h;
}

int MaxDiff(const Bytes& a, const Bytes& b, int w, int h, int stride, int skipRightCols = 0)
{
    int m = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w - skipRightCols; x++)
            m = std::max(m, std::abs(int(a[size_t(y) * stride + x]) - int(b[size_t(y) * stride + x])));
    return m;
}

double Psnr(const Bytes& a, const Bytes& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

struct PeerCase {
    int kind;
    int sw, sh, dw, dh;
    bool chroma; // yuv420p, else gray8
};

std::string PeerName(const testing::TestParamInfo<PeerCase>& i)
{
    const PeerCase& p = i.param;
    return std::string(p.chroma ? "yuv420p_" : "gray8_") + "kind" + std::to_string(p.kind) + "_" +
           std::to_string(p.sw) + "x" + std::to_string(p.sh) + "_to_" + std::to_string(p.dw) + "x" +
           std::to_string(p.dh);
}

std::vector<PeerCase> PeerCases(std::initializer_list<int> kinds)
{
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
    Planes s = MakePlanes(k.sw, k.sh, k.chroma, 7 + k.sw);
    Planes ours = Blank(k.dw, k.dh, k.chroma), peer = Blank(k.dw, k.dh, k.chroma);
    ASSERT_TRUE(OursPlanar(s, ours, format, k.kind));
    ASSERT_TRUE(PeerPlanar(s, peer, peerFormat, k.kind));
    auto skip = [&](int sw, int dw) {
        if (k.kind != ZETCOM_SWS_FAST_BILINEAR) return 0;
        const int64_t inc = ((int64_t(sw) << 16) + dw / 2) / dw;
        int n = 0;
        for (int i = dw - 1; i >= 0 && i * inc > (int64_t(sw) - 2) * 65536; i--) n++;
        return n;
    };
    EXPECT_LE(MaxDiff(ours.p[0], peer.p[0], k.dw, k.dh, k.dw, skip(k.sw, k.dw)), 1) << "luma";
    if (k.chroma) {
        const int cw = (k.dw + 1) / 2, ch = (k.dh + 1) / 2;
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
    for (int p = 0; p < (k.chroma ? 3 : 1); p++) EXPECT_GT(Psnr(ours.p[p], peer.p[p]), 45.0) << "plane " << p;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowedSincNearLibswscale,
                         testing::ValuesIn(PeerCases({ZETCOM_SWS_SINC, ZETCOM_SWS_LANCZOS, ZETCOM_SWS_SPLINE})),
                         PeerName);

}  // namespace
