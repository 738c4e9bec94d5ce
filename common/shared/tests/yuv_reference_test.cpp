// YUV converters against outside references: libyuv's RGB to YUV and YUY2 to
// 4:2:0 (luma exact; libyuv's chroma uses the coefficients -38, -74, -94, -18
// and a bias of 128 where these converters use -37, -73, -93, -17 and 128.5,
// so its chroma is lower by exactly what those differences make), a floating-point
// BT.601 matrix for YUV to RGB (within 2), and FFmpeg's rawvideo pixel
// formats through libswscale for the plane order and packing.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_yuv.h"
#include "common/shared/zetcom_yuv_private.h"
#include "testsupport/av_picture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// A random RGB24 picture whose 2 x 2 blocks are one colour each, so that
// libyuv's averaged chroma equals the sampled chroma of ours.
Bytes blockRgb(int w, int h, uint32_t seed)
{
    const Bytes colours = randomBytes(size_t(3 * (w / 2) * (h / 2)), seed);
    Bytes rgb(size_t(3 * w * h));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < 3; ++k)
                rgb[size_t(3 * (r * w + c) + k)] = colours[size_t(3 * ((r / 2) * (w / 2) + c / 2) + k)];
    return rgb;
}

Bytes swapRB(const Bytes& rgb)
{
    Bytes out = rgb;
    for (size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
    return out;
}

// libyuv's portable C path: the reference, whatever the processor.
struct LibyuvPlainC {
    LibyuvPlainC() { libyuv::MaskCpuFlags(1); }
    ~LibyuvPlainC() { libyuv::MaskCpuFlags(-1); }
};

struct Planes {
    Bytes y, u, v;
};

// libyuv's chroma numerators are ours less (R + G + 128) for U and less
// (G + B + 128) for V; both are shifted right by 8. So ours - libyuv lies
// between floor(d / 256) and ceil(d / 256) for that d.
void expectChromaGap(int ours, int lib, int d, const char* what)
{
    EXPECT_GE(ours - lib, d / 256) << what;
    EXPECT_LE(ours - lib, (d + 255) / 256) << what;
}

void expectChromaOfColour(int ourU, int libU, int ourV, int libV, const uint8_t* rgb)
{
    expectChromaGap(ourU, libU, rgb[0] + rgb[1] + 128, "U");
    expectChromaGap(ourV, libV, rgb[1] + rgb[2] + 128, "V");
}

// Luma exact; the chroma of every 2 x 2 block (one colour each) as above.
void expectAgreement(const Planes& ours, const Planes& ref, const Bytes& rgb, int w)
{
    EXPECT_EQ(ours.y, ref.y);
    ASSERT_EQ(ours.u.size(), ref.u.size());
    ASSERT_EQ(ours.v.size(), ref.v.size());
    for (size_t i = 0; i < ours.u.size(); ++i) {
        const size_t r = i / size_t(w / 2), c = i % size_t(w / 2);
        expectChromaOfColour(ours.u[i], ref.u[i], ours.v[i], ref.v[i], &rgb[3 * (2 * r * size_t(w) + 2 * c)]);
    }
}

// The YUY2 to 4:2:0 comparison: luma exact, chroma within one.
void expectLumaExactChromaWithinOne(const Planes& ours, const Planes& ref)
{
    EXPECT_EQ(ours.y, ref.y);
    ASSERT_EQ(ours.u.size(), ref.u.size());
    ASSERT_EQ(ours.v.size(), ref.v.size());
    int worst = 0;
    for (size_t i = 0; i < ours.u.size(); ++i) {
        worst = std::max(worst, std::abs(int(ours.u[i]) - int(ref.u[i])));
        worst = std::max(worst, std::abs(int(ours.v[i]) - int(ref.v[i])));
    }
    EXPECT_LE(worst, 1);
}

Planes splitI420(const Bytes& f, int w, int h)
{
    const size_t n = size_t(w * h), q = n / 4;
    return {Bytes(f.begin(), f.begin() + long(n)), Bytes(f.begin() + long(n), f.begin() + long(n + q)),
            Bytes(f.begin() + long(n + q), f.end())};
}

} // namespace

// ---------------------------------------------------------------------------
// libyuv.

TEST(YuvAgainstLibyuv, RgbTo420LumaExactChromaByCoefficientDifference)
{
    LibyuvPlainC plain;
    const int w = 64, h = 36, n = w * h;
    for (bool blocks : {false, true}) {
        const Bytes rgb = blocks ? blockRgb(w, h, 3) : randomBytes(size_t(3 * n), 4);
        const Bytes bgr = swapRB(rgb);
        Planes ref{Bytes(size_t(n)), Bytes(size_t(n / 4)), Bytes(size_t(n / 4))};
        // libyuv's RAW is R, G, B in memory; its RGB24 is B, G, R.
        ASSERT_EQ(libyuv::RAWToI420(rgb.data(), 3 * w, ref.y.data(), w, ref.u.data(), w / 2, ref.v.data(), w / 2, w, h), 0);
        Bytes ours(size_t(n * 3 / 2));
        zetcom_convertRGB24toI420(ours.data(), rgb.data(), w, h);
        if (blocks) expectAgreement(splitI420(ours, w, h), ref, rgb, w);
        else EXPECT_EQ(splitI420(ours, w, h).y, ref.y);

        Planes ref2{Bytes(size_t(n)), Bytes(size_t(n / 4)), Bytes(size_t(n / 4))};
        ASSERT_EQ(libyuv::RGB24ToI420(bgr.data(), 3 * w, ref2.y.data(), w, ref2.u.data(), w / 2, ref2.v.data(), w / 2, w, h),
                  0);
        EXPECT_EQ(ref2.y, ref.y);
        zetcom_convertBGR24toI420(ours.data(), bgr.data(), w, h);
        if (blocks) expectAgreement(splitI420(ours, w, h), ref2, rgb, w);
        else EXPECT_EQ(splitI420(ours, w, h).y, ref2.y);
    }
}

TEST(YuvAgainstLibyuv, RgbToYuy2LumaExactChromaByCoefficientDifference)
{
    LibyuvPlainC plain;
    const int w = 64, h = 8, n = w * h;
    const Bytes rgb = blockRgb(w, h, 5);
    // libyuv's ARGB is B, G, R, A in memory; ours is A, R, G, B.
    Bytes libArgb(size_t(4 * n)), ourArgb(size_t(4 * n));
    ASSERT_EQ(libyuv::RAWToARGB(rgb.data(), 3 * w, libArgb.data(), 4 * w, w, h), 0);
    for (int i = 0; i < n; ++i) {
        ourArgb[size_t(4 * i)] = 0xFF;
        for (int k = 0; k < 3; ++k) ourArgb[size_t(4 * i + 1 + k)] = rgb[size_t(3 * i + k)];
    }
    Bytes ref(size_t(2 * n));
    ASSERT_EQ(libyuv::ARGBToYUY2(libArgb.data(), 4 * w, ref.data(), 2 * w, w, h), 0);
    auto compare = [&](const Bytes& ours) {
        for (size_t i = 0; i < ref.size(); i += 4) {
            EXPECT_EQ(ours[i], ref[i]) << "luma byte " << i;
            EXPECT_EQ(ours[i + 2], ref[i + 2]) << "luma byte " << i + 2;
            expectChromaOfColour(ours[i + 1], ref[i + 1], ours[i + 3], ref[i + 3], &rgb[3 * (i / 2)]);
        }
    };
    Bytes ours(size_t(2 * n));
    zetcom_convertRGB24toYUY2(ours.data(), rgb.data(), 3 * n);
    compare(ours);
    zetcom_convertBGR24toYUY2(ours.data(), swapRB(rgb).data(), 3 * n);
    compare(ours);
    zetcom_convertARGB32toYUY2(ours.data(), ourArgb.data(), 4 * n);
    compare(ours);
}

TEST(YuvAgainstLibyuv, Yuy2To420MatchesUpToTheRoundingOfTheAverage)
{
    LibyuvPlainC plain;
    const int w = 96, h = 10, n = w * h;
    Bytes yuy2 = randomBytes(size_t(2 * n), 6);
    Planes ref{Bytes(size_t(n)), Bytes(size_t(n / 4)), Bytes(size_t(n / 4))};
    ASSERT_EQ(libyuv::YUY2ToI420(yuy2.data(), 2 * w, ref.y.data(), w, ref.u.data(), w / 2, ref.v.data(), w / 2, w, h), 0);
    Bytes ours(size_t(n * 3 / 2));
    // libyuv rounds the average up, (a + b + 1) >> 1; the averaging form here
    // truncates.
    zetcom_convertYUY2toI420(ours.data(), yuy2.data(), w, h, 1);
    expectLumaExactChromaWithinOne(splitI420(ours, w, h), ref);

    // With equal chroma in both rows of each pair, every form agrees exactly.
    for (int r = 1; r < h; r += 2)
        for (int c = 1; c < 2 * w; c += 2) yuy2[size_t(r * 2 * w + c)] = yuy2[size_t((r - 1) * 2 * w + c)];
    ASSERT_EQ(libyuv::YUY2ToI420(yuy2.data(), 2 * w, ref.y.data(), w, ref.u.data(), w / 2, ref.v.data(), w / 2, w, h), 0);
    for (int average : {0, 1}) {
        zetcom_convertYUY2toI420(ours.data(), yuy2.data(), w, h, average);
        const Planes p = splitI420(ours, w, h);
        EXPECT_EQ(p.y, ref.y);
        EXPECT_EQ(p.u, ref.u);
        EXPECT_EQ(p.v, ref.v);
    }
    Bytes nv12Ref(size_t(n * 3 / 2)), nv12(size_t(n * 3 / 2));
    ASSERT_EQ(libyuv::YUY2ToNV12(yuy2.data(), 2 * w, nv12Ref.data(), w, nv12Ref.data() + n, w, w, h), 0);
    zetcom_convertYUY2toNV12(nv12.data(), yuy2.data(), w, h, 0);
    EXPECT_EQ(nv12, nv12Ref);
}

// ---------------------------------------------------------------------------
// Floating-point BT.601 (studio range).

namespace {

struct FloatRgb {
    double r, g, b;
};

FloatRgb bt601(int y, int u, int v)
{
    const double l = 1.164 * (y - 16), du = u - 128, dv = v - 128;
    return {l + 1.596 * dv, l - 0.391 * du - 0.813 * dv, l + 2.018 * du};
}

int clampRound(double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); }

} // namespace

TEST(YuvAgainstFloatMatrix, EveryConverterIsWithinTwo)
{
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> luma(16, 235), chroma(16, 240);
    const int w = 256, h = 64, n = w * h;
    // I420 and NV12 share their samples; YUY2 is drawn on its own.
    Bytes i420(size_t(n * 3 / 2)), nv12(size_t(n * 3 / 2)), yuy2(size_t(2 * n));
    for (int i = 0; i < n; ++i) i420[size_t(i)] = nv12[size_t(i)] = uint8_t(luma(rng));
    for (int i = 0; i < n / 4; ++i) {
        const uint8_t u = uint8_t(chroma(rng)), v = uint8_t(chroma(rng));
        i420[size_t(n + i)] = u, i420[size_t(n + n / 4 + i)] = v;
        nv12[size_t(n + 2 * i)] = u, nv12[size_t(n + 2 * i + 1)] = v;
    }
    for (int i = 0; i < n; i += 2) {
        yuy2[size_t(2 * i)] = uint8_t(luma(rng)), yuy2[size_t(2 * i + 2)] = uint8_t(luma(rng));
        yuy2[size_t(2 * i + 1)] = uint8_t(chroma(rng)), yuy2[size_t(2 * i + 3)] = uint8_t(chroma(rng));
    }
    auto check = [&](const Bytes& out, bool bgr, auto sample) {
        int worst = 0;
        for (int i = 0; i < n; ++i) {
            int y, u, v;
            sample(i, y, u, v);
            const FloatRgb f = bt601(y, u, v);
            const int want[3] = {clampRound(bgr ? f.b : f.r), clampRound(f.g), clampRound(bgr ? f.r : f.b)};
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(out[size_t(3 * i + k)]) - want[k]));
        }
        EXPECT_LE(worst, 2);
        return worst;
    };
    auto planar = [&](int i, int& y, int& u, int& v) {
        const int r = i / w, c = i % w, ci = (r / 2) * (w / 2) + c / 2;
        y = i420[size_t(i)], u = i420[size_t(n + ci)], v = i420[size_t(n + n / 4 + ci)];
    };
    auto packed = [&](int i, int& y, int& u, int& v) {
        y = yuy2[size_t(2 * i)], u = yuy2[size_t(4 * (i / 2) + 1)], v = yuy2[size_t(4 * (i / 2) + 3)];
    };
    Bytes out(size_t(3 * n));
    zetcom_convertI420toBGR24(out.data(), i420.data(), w, h);
    check(out, true, planar);
    zetcom_convertI420toRGB24(out.data(), i420.data(), w, h);
    check(out, false, planar);
    zetcom_convertNV12toBGR24(out.data(), nv12.data(), w, h);
    check(out, true, planar);
    zetcom_convertYUY2toBGR24(out.data(), yuy2.data(), 2 * n);
    check(out, true, packed);
}

// ---------------------------------------------------------------------------
// FFmpeg's rawvideo pixel formats (through libswscale's unscaled paths, which
// only move bytes between these layouts).

namespace {

// Converts one w x h picture between two FFmpeg pixel formats, both with
// the padding FFmpeg's own frames have; the result's planes one after
// another, without padding.
Bytes swsConvert(const testsupport::AvPicture& from, AVPixelFormat fromFormat, AVPixelFormat to, int w, int h)
{
    testsupport::AvPicture out(to, w, h);
    EXPECT_TRUE(from.ok() && out.ok());
    if (!from.ok() || !out.ok()) return {};
    SwsContext* ctx = sws_getContext(w, h, fromFormat, w, h, to, SWS_POINT | SWS_BITEXACT | SWS_ACCURATE_RND,
                                     nullptr, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return {};
    EXPECT_EQ(sws_scale(ctx, from.data(), from.linesize(), 0, h, out.data(), out.linesize()), h);
    sws_freeContext(ctx);
    return out.Packed();
}

// The same from a frame that holds its planes one after another.
Bytes swsConvert(AVPixelFormat from, const Bytes& frame, AVPixelFormat to, int w, int h)
{
    testsupport::AvPicture in(from, w, h);
    if (in.ok()) in.Put(frame.data());
    return swsConvert(in, from, to, w, h);
}

} // namespace

TEST(YuvAgainstFfmpegLayouts, PackedFormatsAreYuyv422AndUyvy422)
{
    const int w = 64, h = 6, n = w * h;
    const Bytes rgb = randomBytes(size_t(3 * n), 21);
    // Expected planes of yuv422p: luma of every pixel, chroma of each pair's
    // first pixel.
    Bytes ey(static_cast<size_t>(n)), eu(static_cast<size_t>(n / 2)), ev(static_cast<size_t>(n / 2));
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = &rgb[size_t(3 * i)];
        ey[size_t(i)] = zetcom_yuv::lumaOf(p[0], p[1], p[2]);
        if (i % 2 == 0) {
            eu[size_t(i / 2)] = zetcom_yuv::blueDiffOf(p[0], p[1], p[2]);
            ev[size_t(i / 2)] = zetcom_yuv::redDiffOf(p[0], p[1], p[2]);
        }
    }
    const std::pair<AVPixelFormat, void (*)(uint8_t*, const uint8_t*, int32_t)> cases[] = {
        {AV_PIX_FMT_YUYV422, zetcom_convertRGB24toYUY2},
        {AV_PIX_FMT_UYVY422, zetcom_convertRGB24to2VUY},
    };
    Bytes expected = ey;
    expected.insert(expected.end(), eu.begin(), eu.end());
    expected.insert(expected.end(), ev.begin(), ev.end());
    for (const auto& [fmt, convert] : cases) {
        Bytes packed(size_t(2 * n));
        convert(packed.data(), rgb.data(), 3 * n);
        EXPECT_EQ(swsConvert(fmt, packed, AV_PIX_FMT_YUV422P, w, h), expected);
    }
    // And FFmpeg's own yuyv422 -> uyvy422 repacking is the byte swap.
    Bytes yuy2(size_t(2 * n)), uyvy(size_t(2 * n));
    zetcom_convertRGB24toYUY2(yuy2.data(), rgb.data(), 3 * n);
    zetcom_convertYUY2to2VUY(uyvy.data(), yuy2.data(), 2 * n);
    EXPECT_EQ(swsConvert(AV_PIX_FMT_YUYV422, yuy2, AV_PIX_FMT_UYVY422, w, h), uyvy);
}

TEST(YuvAgainstFfmpegLayouts, PlanarFormatsAreYuv420pSwappedYuv420pAndNv12)
{
    const int w = 64, h = 6, n = w * h, q = n / 4;
    const Bytes rgb = randomBytes(size_t(3 * n), 22);
    Bytes i420(size_t(n * 3 / 2)), yv12(i420.size()), nv12(i420.size());
    zetcom_convertRGB24toI420(i420.data(), rgb.data(), w, h);
    zetcom_convertRGB24toYV12(yv12.data(), rgb.data(), w, h);
    zetcom_convertRGB24toNV12(nv12.data(), rgb.data(), w, h);

    // I420 read as yuv420p (planes Y, U, V) and YV12 read as yuv420p with the
    // second and third planes exchanged both give our NV12 through FFmpeg's
    // yuv420p -> nv12 interleaving.
    for (const auto& [frame, uPlane, vPlane] :
         {std::tuple{&i420, n, n + q}, std::tuple{&yv12, n + q, n}}) {
        testsupport::AvPicture planar(AV_PIX_FMT_YUV420P, w, h);
        ASSERT_TRUE(planar.ok());
        planar.Put(0, frame->data());
        planar.Put(1, frame->data() + uPlane);
        planar.Put(2, frame->data() + vPlane);
        EXPECT_EQ(swsConvert(planar, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, w, h), nv12);
    }
    // And our NV12 read as nv12 gives the I420 planes.
    EXPECT_EQ(swsConvert(AV_PIX_FMT_NV12, nv12, AV_PIX_FMT_YUV420P, w, h), i420);
}
