// Fixed-point resampling engine: filter construction (Q54 weights normalised
// to Q14/Q12), horizontal passes per source layout into line rings, the
// vertical pass per destination layout and the slice scan. The filter passes
// have scalar forms and SSE2 and AVX2 forms with the same results.
#include "common/shared/zetcom_swscale.h"
#include "common/shared/zetcom_alloc.h"

#include <cstdlib>
#include <cstring>

#include "common/shared/zetcom_swscale_private.h"

#ifdef ZETCOM_KERNEL
#include "tobra/s_mem.h"
#endif

#include "common/shared/zetcom_cpu.h"

#if ZETCOM_CPU_X86
#include <immintrin.h>
// Lets single functions use AVX2 while the rest of the file is built for the base instruction set.
// Functions marked with it may run only after the context's level has shown that the processor has
// AVX2.
#define ZETCOM_AVX2 __attribute__((target("avx2")))
#endif

namespace {

// sin(pi i / 512) in Q25, rounded.
const int32_t sin_tab[256] = {
    0, 205886, 411764, 617627, 823467, 1029276, 1235045, 1440769,
    1646438, 1852045, 2057582, 2263042, 2468417, 2673699, 2878880, 3083953,
    3288909, 3493742, 3698444, 3903006, 4107421, 4311681, 4515779, 4719707,
    4923458, 5127023, 5330395, 5533566, 5736529, 5939276, 6141799, 6344092,
    6546145, 6747952, 6949505, 7150796, 7351818, 7552563, 7753024, 7953192,
    8153062, 8352624, 8551872, 8750798, 8949395, 9147655, 9345570, 9543133,
    9740337, 9937175, 10133638, 10329720, 10525413, 10720709, 10915602, 11110084,
    11304148, 11497786, 11690991, 11883756, 12076074, 12267936, 12459338, 12650270,
    12840725, 13030697, 13220179, 13409163, 13597642, 13785609, 13973057, 14159979,
    14346368, 14532217, 14717519, 14902266, 15086453, 15270071, 15453115, 15635577,
    15817450, 15998727, 16179403, 16359469, 16538919, 16717746, 16895944, 17073506,
    17250426, 17426695, 17602309, 17777260, 17951541, 18125147, 18298070, 18470305,
    18641844, 18812681, 18982810, 19152224, 19320917, 19488882, 19656114, 19822606,
    19988352, 20153345, 20317579, 20481048, 20643747, 20805668, 20966805, 21127153,
    21286706, 21445458, 21603402, 21760532, 21916844, 22072330, 22226985, 22380804,
    22533779, 22685907, 22837180, 22987593, 23137141, 23285818, 23433618, 23580536,
    23726566, 23871703, 24015941, 24159275, 24301699, 24443209, 24583798, 24723461,
    24862194, 24999991, 25136846, 25272755, 25407713, 25541714, 25674753, 25806826,
    25937927, 26068051, 26197194, 26325351, 26452517, 26578686, 26703855, 26828019,
    26951172, 27073311, 27194431, 27314527, 27433594, 27551629, 27668626, 27784581,
    27899491, 28013350, 28126154, 28237899, 28348582, 28458196, 28566740, 28674208,
    28780596, 28885901, 28990118, 29093244, 29195275, 29296206, 29396034, 29494756,
    29592367, 29688864, 29784243, 29878501, 29971634, 30063639, 30154511, 30244249,
    30332847, 30420304, 30506615, 30591778, 30675789, 30758645, 30840343, 30920880,
    31000253, 31078459, 31155494, 31231357, 31306043, 31379551, 31451878, 31523021,
    31592976, 31661743, 31729317, 31795696, 31860879, 31924862, 31987643, 32049219,
    32109589, 32168751, 32226701, 32283437, 32338958, 32393262, 32446346, 32498209,
    32548848, 32598261, 32646447, 32693405, 32739131, 32783624, 32826884, 32868907,
    32909693, 32949240, 32987546, 33024611, 33060432, 33095008, 33128338, 33160421,
    33191256, 33220841, 33249175, 33276257, 33302087, 33326663, 33349984, 33372049,
    33392858, 33412410, 33430704, 33447739, 33463515, 33478031, 33491286, 33503281,
    33514014, 33523486, 33531695, 33538642, 33544326, 33548747, 33551905, 33553800,
};

// Intermediate samples per pixel of the packed formats, by format - 1
// (formats 1 to 52).
const uint8_t components_tab[52] = {
    2, 3, 3, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 2, 0, 3, 3, // 1-20
    3, 3, 3, 3, 0, 0, 3, 4, 4, 4, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, // 21-40
    0, 0, 0, 3, 0, 3, 0, 3, 0, 3, 0, 0, // 41-52
};

// The table starts at format 1; numbers outside it give 0.
int Components(int format) { return format >= 1 && format <= 52 ? components_tab[format - 1] : 0; }

// Decides between the two output functions: yuv2yuvX for these, yuv2packedX for the rest. They
// also count one sample per pixel in the luma ring.
bool IsPlanar(int f) { return f == ZETCOM_SWS_YUV420P || f == ZETCOM_SWS_GRAY8 || f == ZETCOM_SWS_NV12; }
bool Is422(int f) { return f == ZETCOM_SWS_YUYV422 || f == ZETCOM_SWS_UYVY422; }
bool IsAccepted(int f)
{
    switch (f) {
    case ZETCOM_SWS_YUV420P: case ZETCOM_SWS_YUYV422: case ZETCOM_SWS_RGB24: case ZETCOM_SWS_BGR24:
    case ZETCOM_SWS_GRAY8: case ZETCOM_SWS_UYVY422: case ZETCOM_SWS_BGR8: case ZETCOM_SWS_RGB4:
    case ZETCOM_SWS_NV12: case ZETCOM_SWS_BGR32X: case ZETCOM_SWS_RGB565: case ZETCOM_SWS_BGR565:
        return true;
    default:
        return false;
    }
}

// Applied to both formats before they are compared, so two ids that fold onto the same number
// count as equal.
int Alias(int f)
{
    switch (f) {
    case 12: return 0;
    case 13: return 4;
    case 14: return 5;
    case 34: return 33;
    default: return f;
    }
}

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }
// Rounds halves away from zero for a positive b: 3 / 2 gives 2 and -3 / 2 gives -2. Plain division
// would pull both towards zero.
int64_t RoundedDiv(int64_t a, int64_t b) { return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b; }

// Filters with negative taps can overshoot: white is 255 * 128 = 32640, and a sharp edge may go
// past 32767. The vector forms get the same limits from their saturating pack.
inline int16_t ClipIntermediate(int32_t v)
{
    return int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

inline uint8_t ClipByte(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The arrays of 128 coefficient pairs in the vector vertical passes depend on this limit: 255 taps
// make 127 pairs and one half-filled pair.
constexpr int kMaxTaps = 255;
constexpr int64_t kFone = int64_t(1) << 54;
constexpr int64_t kReduceCutoff = int64_t(2147483) << 24; // 0.002 of 1.0

// Weight of one tap at distance d (Q30; already scaled when shrinking).
int64_t KernelWeight(int flags, int64_t d, int increment)
{
    // Weights are Q54, though their overall scale does not matter because initFilter divides by
    // the row's sum. The cubic starts at 6 * 2^54 for d = 0, reaches 0 at one pixel (d = 2^30), is
    // negative beyond it and ends at two pixels.
    if (flags & ZETCOM_SWS_BICUBIC) {
        if (d >= (int64_t(1) << 31)) return 0;
        const int64_t dd = (d * d) >> 30;
        const int64_t ddd = (dd * d) >> 30;
        if (d < (int64_t(1) << 30)) return 140928618 * ddd - 241591914 * dd + 6 * (int64_t(1) << 54);
        return -60397974 * ddd + 301989870 * dd - 483183792 * d + 241591896 * (int64_t(1) << 30);
    }
    if (flags & ZETCOM_SWS_COSINE) {
        // d is brought to steps of 1/512 pixel, and adding 256 turns the sine into a cosine. The
        // result is (1 + cos) / 2: 2^54 at d = 0, 2^53 at half a pixel and nothing from one pixel
        // on.
        const int64_t k = (d + (int64_t(1) << 20)) >> 21;
        if (k >= 512) return 0;
        return ((zetcom_sws::sin_fixed(k + 256) + (int64_t(1) << 25)) / 2) * (int64_t(1) << 29);
    }
    if (flags & ZETCOM_SWS_AREA) {
        // Reached only when shrinking, since initFilter uses two taps for an enlarging area
        // filter. e is the distance past the edge of the output's box, in Q46 source pixels: half
        // a pixel inside (-2^45) gives full weight, half a pixel outside gives 0, and between them
        // the weight falls linearly through 2^53 at the edge.
        const int64_t e = (d - (int64_t(1) << 29)) * increment;
        if (e < -(int64_t(1) << 45)) return kFone;
        if (e < (int64_t(1) << 45)) return ((int64_t(1) << 29) - d) * increment * 256 + (int64_t(1) << 53);
        return 0;
    }
    if (flags & ZETCOM_SWS_SINC) return zetcom_sws::sinc_fixed(d) * (int64_t(1) << 29);
    if (flags & ZETCOM_SWS_LANCZOS) {
        if (d > 3 * (int64_t(1) << 30)) return 0;
        // The product of two Q25 values is rounded back to Q25 before it is scaled to Q54;
        // sinc_fixed(d / 3) is the window that closes at three pixels.
        const int64_t v = (zetcom_sws::sinc_fixed(d) * zetcom_sws::sinc_fixed(d / 3) + (int64_t(1) << 24)) >> 25;
        return v * (int64_t(1) << 29);
    }
    if (flags & ZETCOM_SWS_SPLINE) {
        int64_t r = (d + 16) >> 5;
        // A cubic per unit of distance, with a, b, cc and e as its coefficients in Q25. At r = 1.0
        // the first piece gives 33554432 - 73690647 + 40136215 = 0, and a is 0 for the later
        // pieces, so each starts at zero.
        int64_t a = int64_t(1) << 25, b = 0, cc = -73690647, e = 40136215;
        while (r > (int64_t(1) << 25)) {
            a = 0;
            // Moves to the next piece: the new linear term is the slope at the end of the old
            // piece and the new square term half its second derivative there, which keeps the
            // curve smooth. All three are computed from the old values before any is overwritten.
            const int64_t nb = b + 2 * cc + 3 * e, nc = cc + 3 * e, ne = -b - 3 * cc - 6 * e;
            b = nb;
            cc = nc;
            e = ne;
            r -= int64_t(1) << 25;
        }
        int64_t t = ((e * r + (int64_t(1) << 24)) >> 25) + cc;
        t = ((t * r + (int64_t(1) << 24)) >> 25) + b;
        t = ((t * r + (int64_t(1) << 24)) >> 25) + a;
        return t * (int64_t(1) << 29);
    }
    // bilinear
    const int64_t v = (int64_t(1) << 30) - d;
    // A triangle: half a pixel away gives 2^53, and one pixel or more gives 0.
    return v > 0 ? v * (int64_t(1) << 24) : 0;
}

}  // namespace

namespace zetcom_sws {

int64_t sin_fixed(int64_t k)
{
    // k counts steps of pi / 512. The quarter-wave table is mirrored for the second quarter, and
    // the sign flips in odd half waves and for negative k. k = 600 leaves 88 after the half wave,
    // so the result is -sin_tab[88]. The peak at 256 lies just past the table and is given
    // directly.
    const int64_t a = k < 0 ? -k : k;
    int64_t r = a % 512;
    if (r > 256) r = 512 - r;
    int64_t v = r == 256 ? (int64_t(1) << 25) : sin_tab[r];
    if ((a / 512) & 1) v = -v;
    if (k < 0) v = -v;
    return v;
}

int64_t sinc_fixed(int64_t d)
{
    if (d < 0) d = -d;
    const int64_t k = (d + (int64_t(1) << 20)) >> 21;
    // The early return keeps the divisor away from zero: with k at least 1, d is at least 2^20 and
    // x at least 2^15.
    if (k == 0) return int64_t(1) << 25;
    const int64_t x = (d + 16) >> 5;
    const int64_t s = sin_fixed(k);
    // sin divided by x, then multiplied by 1 / pi, which is 10680707 in Q25. At half a pixel the
    // sine is 2^25 and x is 2^24, giving 21361414 or about 0.637, which is 2 / pi.
    return (((s * (int64_t(1) << 25) + ((d + 16) >> 6)) / x) * 10680707 + (int64_t(1) << 24)) >> 25;
}

void getSubSampleFactors(int* hShift, int* vShift, int format)
{
    // GRAY8 reports halved chroma sizes although it has no chroma; HasChroma keeps the scan from
    // using them. The packed 4:2:2 formats keep full height, as every line carries its own chroma.
    switch (format) {
    case ZETCOM_SWS_YUV420P: case ZETCOM_SWS_GRAY8: case ZETCOM_SWS_NV12:
        *hShift = 1;
        *vShift = 1;
        break;
    case ZETCOM_SWS_YUYV422: case ZETCOM_SWS_UYVY422:
        *hShift = 1;
        *vShift = 0;
        break;
    default:
        *hShift = 0;
        *vShift = 0;
        break;
    }
}

void freeFilter(zetcom_sws_filter* filter)
{
    // Pointers are cleared because a filter may pass through here twice: once when initFilter
    // fails and again when the half-built context is freed.
    zetcom_zfree(filter->coeff);
    zetcom_zfree(filter->coeffPad);
    zetcom_zfree(filter->pos);
    filter->coeffPad = nullptr;
    filter->padSize = 0;
    filter->coeff = nullptr;
    filter->pos = nullptr;
    filter->size = 0;
}

bool initFilter(zetcom_sws_filter* out, int increment, int srcSize, int dstSize, int one, int flags)
{
    *out = {};
    // Works in three stages: raw Q54 weights and possibly negative start positions per output,
    // then removal of near-zero taps to find a common row width, then folding at the borders and
    // normalising so that a row adds up to about one. Whatever fails, out ends up empty.
    if (srcSize < 1 || dstSize < 1 || increment <= 0) return false;
    int size = 1;
    int64_t* filter = nullptr;
    int* pos = static_cast<int*>(zetcom_zalloc(sizeof(int) * size_t(dstSize)));
    if (!pos) return false;
    const bool shrinking = increment > 65536;

    // increment is the Q16 source step per output. Within 9 of 65536 the axis counts as unchanged
    // and pixels are copied one to one. Sizes may still differ slightly, for instance 32766 to
    // 32767 gives 65534; the last position is then past the source and is pulled back in the
    // border stage.
    if (Abs64(int64_t(increment) - 65536) <= 9) {
        filter = static_cast<int64_t*>(zetcom_zalloc(sizeof(int64_t) * size_t(dstSize)));
        if (!filter) goto fail;
        for (int i = 0; i < dstSize; i++) {
            filter[i] = kFone;
            pos[i] = i;
        }
    } else if (flags & ZETCOM_SWS_POINT) {
        filter = static_cast<int64_t*>(zetcom_zalloc(sizeof(int64_t) * size_t(dstSize)));
        if (!filter) goto fail;
        for (int i = 0; i < dstSize; i++) {
            filter[i] = kFone;
            // Takes the source pixel under the centre of output i: halving gives increment 131072
            // and positions 1, 3, 5.
            pos[i] = int((increment / 2 + int64_t(i) * increment) >> 16);
        }
    } else if ((!shrinking && (flags & (ZETCOM_SWS_FAST_BILINEAR | ZETCOM_SWS_AREA))) ||
               (shrinking && (flags & ZETCOM_SWS_FAST_BILINEAR))) {
        size = 2;
        filter = static_cast<int64_t*>(zetcom_zalloc(sizeof(int64_t) * size_t(dstSize) * 2));
        if (!filter) goto fail;
        for (int i = 0; i < dstSize; i++) {
            // p is the output's centre in source coordinates, shifted by half a pixel so that
            // whole numbers fall on sample centres. Doubling the size gives increment 32768:
            // output 0 has p = -16384, x0 = -1 and weights 0.25 and 0.75. The tap at -1 is later
            // folded onto sample 0.
            const int64_t p = increment / 2 - 32768 + int64_t(i) * increment;
            const int64_t x0 = p >> 16;
            pos[i] = int(x0);
            for (int j = 0; j < 2; j++) {
                // Distances are Q16, so 2^38 brings one whole pixel to 2^54, where the weight
                // reaches zero.
                const int64_t w = kFone - Abs64((x0 + j) * 65536 - p) * (int64_t(1) << 38);
                filter[i * 2 + j] = w > 0 ? w : 0;
            }
        }
    } else {
        // factor is the width of the kernel in pixels. BICUBLIN has no entry of its own: the
        // caller adds the bicubic or bilinear bit for it, and a filter bit that matches nothing
        // here fails.
        int factor;
        if (flags & ZETCOM_SWS_BICUBIC) factor = 4;
        else if (flags & ZETCOM_SWS_COSINE) factor = 8;
        else if (flags & ZETCOM_SWS_AREA) factor = 1;
        else if (flags & ZETCOM_SWS_BILINEAR) factor = 2;
        else if (flags & ZETCOM_SWS_LANCZOS) factor = 6;
        else if (flags & (ZETCOM_SWS_SINC | ZETCOM_SWS_SPLINE)) factor = 20;
        else goto fail;
        // When shrinking, the kernel is stretched over more source pixels. Bicubic from 1920 to
        // 640 gives (4 * 1920 + 639) / 640 + 1 = 13 taps. The count is then held to srcSize - 2,
        // and to at least 1 for tiny sources.
        int64_t taps = shrinking ? (int64_t(factor) * srcSize + dstSize - 1) / dstSize + 1 : factor + 1;
        if (taps > srcSize - 2) taps = srcSize - 2;
        if (taps < 1) taps = 1;
        size = int(taps);
        filter = static_cast<int64_t*>(zetcom_zalloc(sizeof(int64_t) * size_t(dstSize) * size_t(size)));
        if (!filter) goto fail;
        for (int i = 0; i < dstSize; i++) {
            // q is the same centre as in the two-tap case but in units of 1/131072 pixel, which
            // avoids halving an odd increment. x0 places the row of taps evenly around it.
            const int64_t q = int64_t(increment) - 65536 + int64_t(i) * 2 * increment;
            const int64_t x0 = (q - int64_t(size - 2) * 65536) / 131072;
            pos[i] = int(x0);
            for (int j = 0; j < size; j++) {
                int64_t d = Abs64((x0 + j) * 131072 - q) * 8192;
                // The distance is measured in output pixels when shrinking, which is what widens
                // the kernel. Left in source pixels, the filter would skip samples and alias.
                if (shrinking) d = d * dstSize / srcSize;
                filter[int64_t(i) * size + j] = KernelWeight(flags, d, increment);
            }
        }
    }

    {
        // Reduction: drop near-zero taps on the left (keeping positions
        // increasing), count near-zero taps on the right.
        int newSize = 0;
        // Runs from the last output to the first because the position test compares with row i +
        // 1, which must already be shifted. That test stops a row from moving past its successor.
        for (int i = dstSize - 1; i >= 0; i--) {
            int64_t* row = filter + int64_t(i) * size;
            int64_t cut = 0;
            for (int j = 0; j < size; j++) {
                cut += Abs64(row[0]);
                if (cut > kReduceCutoff) break;
                if (i < dstSize - 1 && pos[i] >= pos[i + 1]) break;
                // Dropping a left tap moves the row down by one and its start up by one, so the
                // other weights stay on their samples.
                for (int k = 1; k < size; k++) row[k - 1] = row[k];
                row[size - 1] = 0;
                pos[i]++;
            }
            cut = 0;
            int keep = size;
            // Counts from the right how many taps this row still needs. At least one is kept, and
            // the widest row decides the width for the whole filter.
            for (int j = size - 1; j > 0; j--) {
                cut += Abs64(row[j]);
                if (cut > kReduceCutoff) break;
                keep--;
            }
            if (keep > newSize) newSize = keep;
        }
        // Strong reductions end here: the context is then not created and the scale call fails.
        if (newSize > kMaxTaps) goto fail;
        // Taps past newSize are near zero and dropped; a filter wider than
        // the source folds onto the source's samples.
        const int usedTaps = newSize;
        if (newSize > srcSize) newSize = srcSize;

        // Borders: every tap reads a source index inside 0 .. srcSize - 1,
        // taps beyond an edge fold onto the edge sample.
        out->size = newSize;
        // One row more than there are outputs; it is filled at the end, and zetcom_sws_getContext
        // copies it along when it pads the filter.
        out->coeff = static_cast<int16_t*>(zetcom_zalloc(sizeof(int16_t) * size_t(dstSize + 1) * size_t(newSize)));
        out->pos = static_cast<int16_t*>(zetcom_zalloc(sizeof(int16_t) * size_t(dstSize + 1)));
        int64_t* row = static_cast<int64_t*>(zetcom_zalloc(sizeof(int64_t) * size_t(newSize)));
        if (!out->coeff || !out->pos || !row) {
            zetcom_zfree(row);
            goto fail;
        }
        for (int i = 0; i < dstSize; i++) {
            const int64_t* wrow = filter + int64_t(i) * size;
            const int start = pos[i];
            int newPos = start;
            // The window is moved so that it lies wholly inside the source. newSize is no larger
            // than srcSize, so both limits can be met together.
            if (newPos > srcSize - newSize) newPos = srcSize - newSize;
            if (newPos < 0) newPos = 0;
            for (int j = 0; j < newSize; j++) row[j] = 0;
            for (int j = 0; j < usedTaps; j++) {
                int s = start + j;
                if (s < 0) s = 0;
                if (s > srcSize - 1) s = srcSize - 1;
                // Several taps can land on the same edge sample, hence the addition. The doubling
                // example, start -1 with weights 0.25 and 0.75, becomes a single weight of 1.0 on
                // sample 0.
                row[s - newPos] += wrow[j];
            }
            // Normalisation with the error carried from tap to tap.
            int64_t sum = 0;
            for (int j = 0; j < newSize; j++) sum += row[j];
            // Turns the sum into the divisor that makes the row add up to one. A row whose weights
            // cancel to zero or less cannot be normalised and fails the filter.
            sum = (sum + one / 2) / one;
            if (sum <= 0) {
                zetcom_zfree(row);
                goto fail;
            }
            int64_t error = 0, absSum = 0;
            for (int j = 0; j < newSize; j++) {
                // The rounding remainder goes to the next tap, so the row's total stays exact.
                // Three equal taps with one = 4096 become 1365, 1366 and 1365, not three times
                // 1365; otherwise flat areas would come out slightly dark.
                const int64_t v = row[j] + error;
                const int64_t c = RoundedDiv(v, sum);
                if (c < -32768 || c > 32767) {
                    zetcom_zfree(row);
                    goto fail;
                }
                out->coeff[int64_t(i) * newSize + j] = int16_t(c);
                absSum += Abs64(c);
                error = v - c * sum;
            }
            // Bounds the sums of the passes: 255 x 65535 fits a signed 32-bit sum
            // horizontally and 65535 x 32767 vertically.
            if (absSum > 65535) {
                zetcom_zfree(row);
                goto fail;
            }
            out->pos[i] = int16_t(newPos);
        }
        zetcom_zfree(row);
        // Spare row and position: copies of the last.
        std::memcpy(out->coeff + int64_t(dstSize) * newSize, out->coeff + int64_t(dstSize - 1) * newSize,
                    sizeof(int16_t) * size_t(newSize));
        out->pos[dstSize] = out->pos[dstSize - 1];
    }
    zetcom_zfree(filter);
    zetcom_zfree(pos);
    return true;

fail:
    // The scratch row is freed before each jump here because it belongs to the inner block. filter
    // may still be null at this point.
    zetcom_zfree(filter);
    zetcom_zfree(pos);
    freeFilter(out);
    return false;
}

}  // namespace zetcom_sws

namespace {

using zetcom_sws::freeFilter;

// ---------------------------------------------------------------------------
// Horizontal passes: one source line into one ring line of 15-bit samples.
//
// The scalar forms below are the reference. The vector forms (SSE2, AVX2)
// compute the same 32-bit sums from the filter rows padded with zero taps to
// 4 or a multiple of 8 (coeffPad), four or eight outputs at a time, and give
// the same samples; they run over the outputs whose padded window lies inside
// the source line (vecOutputs) and leave the rest to the scalar forms.

inline int32_t FilterSample(const uint8_t* src, int step, const int16_t* coeff, int size)
{
    int32_t val = 0;
    for (int j = 0; j < size; j++) val += int32_t(src[j * step]) * coeff[j];
    return val;
}

// Contiguous samples, N taps known at compile time; output samples ostride apart.
template <int N>
void HScaleN(int16_t* dst, int ostride, int count, const uint8_t* src, const int16_t* coeff, const int16_t* pos)
{
    // Coefficients are Q14 and the shift removes 7 bits, so a ring sample is the byte times 128:
    // 255 * 16384 >> 7 = 32640. The constant N lets the inner loop be unrolled.
    for (int i = 0; i < count; i++) {
        const uint8_t* s = src + pos[i];
        const int16_t* c = coeff + i * N;
        int32_t v = 0;
        for (int j = 0; j < N; j++) v += int32_t(s[j]) * c[j];
        dst[i * ostride] = ClipIntermediate(v >> 7);
    }
}

// Outputs first .. count - 1 of contiguous samples, written ostride apart
// (dst is output 0).
void HScaleRange(int16_t* dst, int ostride, int first, int count, const uint8_t* src, const zetcom_sws_filter& f)
{
    // Continues where a vector form stopped. It steps through the unpadded rows of f.size taps,
    // not through coeffPad. ostride lets packed lines be written channel by channel straight into
    // their final places.
    if (first >= count) return;
    dst += int64_t(first) * ostride;
    const int16_t* coeff = f.coeff + int64_t(first) * f.size;
    const int16_t* pos = f.pos + first;
    count -= first;
    switch (f.size) {
    case 1: HScaleN<1>(dst, ostride, count, src, coeff, pos); return;
    case 2: HScaleN<2>(dst, ostride, count, src, coeff, pos); return;
    case 3: HScaleN<3>(dst, ostride, count, src, coeff, pos); return;
    case 4: HScaleN<4>(dst, ostride, count, src, coeff, pos); return;
    case 5: HScaleN<5>(dst, ostride, count, src, coeff, pos); return;
    case 6: HScaleN<6>(dst, ostride, count, src, coeff, pos); return;
    case 7: HScaleN<7>(dst, ostride, count, src, coeff, pos); return;
    case 8: HScaleN<8>(dst, ostride, count, src, coeff, pos); return;
    default:
        for (int i = 0; i < count; i++)
            dst[i * ostride] = ClipIntermediate(FilterSample(src + pos[i], 1, coeff + i * f.size, f.size) >> 7);
        return;
    }
}

#if ZETCOM_CPU_X86
inline __m128i Load32(const uint8_t* p)
{
    // memcpy, as the position may be unaligned. Four bytes are read whatever the real filter size,
    // which is why the callers stay within vecOutputs.
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Four taps, four outputs at a time.
int HScale4Sse2(int16_t* dst, int count, const uint8_t* src, const int16_t* coeff, const int16_t* pos)
{
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        // px holds the four 4-byte windows one after another, in the same order as the padded
        // coefficient rows.
        const __m128i px = _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load32(src + pos[i]), Load32(src + pos[i + 1])),
                                              _mm_unpacklo_epi32(Load32(src + pos[i + 2]), Load32(src + pos[i + 3])));
        const __m128i c01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeff + 4 * i));
        const __m128i c23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeff + 4 * i + 8));
        // Sums of tap pairs: [o0 o0 o1 o1] and [o2 o2 o3 o3].
        const __m128i m01 = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), c01);
        const __m128i m23 = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), c23);
        // Each output has two partial sums side by side. The shuffle separates first halves from
        // second halves, so that the unpacks can line up all four outputs for one addition.
        const __m128i t0 = _mm_shuffle_epi32(m01, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i t1 = _mm_shuffle_epi32(m23, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i sum = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(sum, sum));
    }
    // A multiple of four; HScaleRange does the outputs after it.
    return i;
}

// Rows of taps (a multiple of 8; FixedTaps when known, else rowTaps), four
// outputs at a time.
template <int FixedTaps>
int HScale8Sse2(int16_t* dst, int count, const uint8_t* src, const int16_t* coeff, const int16_t* pos, int rowTaps)
{
    // A FixedTaps of 0 selects the width given at run time; with 8 the inner loop runs once and
    // its bound is known in advance.
    const int taps = FixedTaps ? FixedTaps : rowTaps;
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i m[4];
        for (int k = 0; k < 4; k++) {
            const uint8_t* s = src + pos[i + k];
            const int16_t* c = coeff + int64_t(i + k) * taps;
            m[k] = zero;
            for (int t = 0; t < taps; t += 8) {
                const __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + t));
                const __m128i co = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + t));
                m[k] = _mm_add_epi32(m[k], _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), co));
            }
        }
        // Adds the four partial sums of each row without SSE3's horizontal add: interleaving and
        // adding twice leaves [o0 o1 o2 o3].
        const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(m[0], m[1]), _mm_unpackhi_epi32(m[0], m[1]));
        const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(m[2], m[3]), _mm_unpackhi_epi32(m[2], m[3]));
        const __m128i sum = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(sum, sum));
    }
    return i;
}

// Four bytes at each of four positions.
ZETCOM_AVX2 inline __m128i Load4x32(const uint8_t* src, const int16_t* pos)
{
    int32_t w[4];
    for (int k = 0; k < 4; k++) std::memcpy(&w[k], src + pos[k], 4);
    return _mm_setr_epi32(w[0], w[1], w[2], w[3]);
}

// Four taps, eight outputs at a time.
ZETCOM_AVX2 int HScale4Avx2(int16_t* dst, int count, const uint8_t* src, const int16_t* coeff, const int16_t* pos)
{
    // Reads coeffPad rows of four taps, 32 coefficients per round. Up to seven outputs at the end
    // go back to the scalar code.
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // Outputs 0-1 | 2-3 and 4-5 | 6-7, four taps each, as 16-bit samples.
        const __m256i a = _mm256_cvtepu8_epi16(Load4x32(src, pos + i));
        const __m256i b = _mm256_cvtepu8_epi16(Load4x32(src, pos + i + 4));
        const __m256i ma = _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coeff + 4 * i)));
        const __m256i mb =
            _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coeff + 4 * i + 16)));
        // [o0 o1 o4 o5 | o2 o3 o6 o7], then in order.
        const __m256i sum = _mm256_srai_epi32(_mm256_permute4x64_epi64(_mm256_hadd_epi32(ma, mb), 0xD8), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
    }
    return i;
}

// Rows of taps (a multiple of 8; FixedTaps when known, else rowTaps), eight
// outputs at a time.
template <int FixedTaps>
ZETCOM_AVX2 int HScale8Avx2(int16_t* dst, int count, const uint8_t* src, const int16_t* coeff, const int16_t* pos,
                            int rowTaps)
{
    const int taps = FixedTaps ? FixedTaps : rowTaps;
    // Undoes the order left by the lanes, since the rows were loaded in pairs with even outputs in
    // the low lane and odd ones in the high lane.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i part[4];
        for (int k = 0; k < 4; k++) {
            // Outputs i + 2k (low lane) and i + 2k + 1 (high lane).
            const uint8_t* s0 = src + pos[i + 2 * k];
            const uint8_t* s1 = src + pos[i + 2 * k + 1];
            const int16_t* c0 = coeff + int64_t(i + 2 * k) * taps;
            const int16_t* c1 = c0 + taps;
            __m256i acc = _mm256_setzero_si256();
            for (int t = 0; t < taps; t += 8) {
                const __m128i px = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s0 + t)),
                                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s1 + t)));
                const __m128i co0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + t));
                const __m128i co1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + t));
                const __m256i co = _mm256_inserti128_si256(_mm256_castsi128_si256(co0), co1, 1);
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepu8_epi16(px), co));
            }
            part[k] = acc;
        }
        // [o0 o2 o4 o6 | o1 o3 o5 o7], then in order.
        const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(part[0], part[1]), _mm256_hadd_epi32(part[2], part[3]));
        const __m256i sum = _mm256_srai_epi32(_mm256_permutevar8x32_epi32(h, order), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
    }
    return i;
}
#endif

// The first outputs of a line at the vector level, as many as the vector
// forms take; returns their count (0 at the scalar level).
int HScaleVector(int level, int16_t* dst, int count, const uint8_t* src, const zetcom_sws_filter& f)
{
#if ZETCOM_CPU_X86
    if (!f.coeffPad || level < ZETCOM_CPU_SSE2) return 0;
    // Padded taps weigh zero, but their bytes are still loaded, so outputs whose wider window
    // would pass the end of the line are held back. With 10 eligible outputs SSE2 writes 8 and
    // returns 8.
    const int n = count < f.vecOutputs ? count : f.vecOutputs;
    if (level >= ZETCOM_CPU_AVX2) {
        if (f.padSize == 4) return HScale4Avx2(dst, n, src, f.coeffPad, f.pos);
        if (f.padSize == 8) return HScale8Avx2<8>(dst, n, src, f.coeffPad, f.pos, 8);
        return HScale8Avx2<0>(dst, n, src, f.coeffPad, f.pos, f.padSize);
    }
    if (f.padSize == 4) return HScale4Sse2(dst, n, src, f.coeffPad, f.pos);
    if (f.padSize == 8) return HScale8Sse2<8>(dst, n, src, f.coeffPad, f.pos, 8);
    return HScale8Sse2<0>(dst, n, src, f.coeffPad, f.pos, f.padSize);
#else
    (void)level, (void)dst, (void)count, (void)src, (void)f;
    return 0;
#endif
}

// One line of count contiguous outputs.
void HScaleLine(int level, int16_t* dst, int count, const uint8_t* src, const zetcom_sws_filter& f)
{
    // The vector call is evaluated as an argument: it writes the front of the line, and its return
    // value is the output from which the scalar form goes on.
    HScaleRange(dst, 1, HScaleVector(level, dst, count, src, f), count, src, f);
}

void HScalePlane(int level, int16_t* dst, int dstW, const uint8_t* src, int step, const zetcom_sws_filter& f)
{
    // Samples that are not adjacent, such as the U and V bytes of NV12, use the scalar loop at
    // every level, with positions multiplied by step.
    if (step == 1) {
        HScaleLine(level, dst, dstW, src, f);
        return;
    }
    const int size = f.size;
    for (int i = 0; i < dstW; i++)
        dst[i] = ClipIntermediate(FilterSample(src + f.pos[i] * step, step, f.coeff + i * size, size) >> 7);
}

// Fast bilinear over samples step bytes apart.
void HFastPlane(int16_t* dst, int dstW, const uint8_t* src, int step, int srcW, int inc)
{
    // The limit is srcW - 2 in Q16, so sample n + 1 is still inside the line. It cannot be
    // negative, because zetcom_sws_getContext refuses sources narrower than 4.
    const int64_t limit = int64_t(srcW) * 65536 - 131072;
    int64_t x = 0;
    for (int i = 0; i < dstW; i++) {
        const int64_t xi = x < limit ? x : limit;
        const int n = int(xi >> 16);
        const int f = int(xi >> 9) & 127;
        const int a = src[n * step], b = src[(n + 1) * step];
        // f is the 7-bit fraction. With a = 100, b = 200 and f = 64 the sum is 12800 + 6400 =
        // 19200, which is 150 * 128, the same scale as the filtered passes.
        dst[i] = int16_t(a * 128 + (b - a) * f);
        x += inc;
    }
}

void HFastChroma(int16_t* dst, int dstW, const uint8_t* src, int step, int srcW, int inc)
{
    const int64_t limit = int64_t(srcW) * 65536 - 131072;
    int64_t x = 0;
    for (int i = 0; i < dstW; i++) {
        const int64_t xi = x < limit ? x : limit;
        const int n = int(xi >> 16);
        const int f = int(xi >> 9) & 127;
        // f ^ 127 equals 127 - f, so the two weights add up to 127 and not to 128 as in
        // HFastPlane: a flat 128 becomes 16256. Merging the two functions would change the chroma
        // output.
        dst[i] = int16_t(src[(n + 1) * step] * f + src[n * step] * (f ^ 127));
        x += inc;
    }
}

void hScale_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    HScalePlane(c->level, dst, c->dstW, src, 1, c->hLum);
}

void hyscale_fast_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    HFastPlane(dst, c->dstW, src, 1, c->srcW, c->lumXInc);
}

void hcscale_C(const zetcom_sws_context* c, int16_t* dstU, int16_t* dstV, const uint8_t* srcU, const uint8_t* srcV)
{
    HScalePlane(c->level, dstU, c->chrDstW, srcU, 1, c->hChr);
    HScalePlane(c->level, dstV, c->chrDstW, srcV, 1, c->hChr);
}

void hcscale_fast_C(const zetcom_sws_context* c, int16_t* dstU, int16_t* dstV, const uint8_t* srcU,
                    const uint8_t* srcV)
{
    HFastChroma(dstU, c->chrDstW, srcU, 1, c->chrSrcW, c->chrXInc);
    HFastChroma(dstV, c->chrDstW, srcV, 1, c->chrSrcW, c->chrXInc);
}

// NV12: one plane of U, V pairs, both through the chroma filter.
void hcscale_nv12_C(const zetcom_sws_context* c, int16_t* dstU, int16_t* dstV, const uint8_t* srcUV, const uint8_t*)
{
    // V starts one byte after U and has the same spacing. The fourth pointer goes unused, as
    // loadChr passes the U address twice for a format with two planes.
    HScalePlane(c->level, dstU, c->chrDstW, srcUV, 2, c->hChr);
    HScalePlane(c->level, dstV, c->chrDstW, srcUV + 1, 2, c->hChr);
}

void hcscale_fast_nv12_C(const zetcom_sws_context* c, int16_t* dstU, int16_t* dstV, const uint8_t* srcUV,
                         const uint8_t*)
{
    HFastChroma(dstU, c->chrDstW, srcUV, 2, c->chrSrcW, c->chrXInc);
    HFastChroma(dstV, c->chrDstW, srcUV + 1, 2, c->chrSrcW, c->chrXInc);
}

// Three-channel packed sources: a reader gives channels c0, c1, c2 of pixel i.
struct ReadRGB24 {
    // The channel order is whatever order the bytes are stored in. yuv2rgbXinC_full writes the
    // channels back in that same order, so no reader has to know which colour a channel is.
    static void Get(const zetcom_sws_context*, const uint8_t* s, int i, int* ch)
    {
        ch[0] = s[3 * i];
        ch[1] = s[3 * i + 1];
        ch[2] = s[3 * i + 2];
    }
};
struct ReadARGB32 {
    static void Get(const zetcom_sws_context*, const uint8_t* s, int i, int* ch)
    {
        // Byte 0 of the pixel is not filtered; the output side writes 255 there.
        ch[0] = s[4 * i + 1];
        ch[1] = s[4 * i + 2];
        ch[2] = s[4 * i + 3];
    }
};
struct ReadRGB16 {
    static void Get(const zetcom_sws_context*, const uint8_t* s, int i, int* ch)
    {
        // The fields are shifted up without repeating their high bits, so the largest values are
        // 248, 252 and 248. Packing shifts them down again, and an unfiltered pixel returns to its
        // old value.
        const int p = s[2 * i] | (s[2 * i + 1] << 8);
        ch[0] = (p >> 11) * 8;
        ch[1] = ((p >> 5) & 63) * 4;
        ch[2] = (p & 31) * 8;
    }
};
struct ReadBGR8 {
    static void Get(const zetcom_sws_context* c, const uint8_t* s, int i, int* ch)
    {
        // Palette indices cannot be averaged, so the colour is looked up before filtering and
        // turned into an index again on output.
        const uint32_t e = c->pal[s[i]];
        ch[0] = int(e & 0xFF);
        ch[1] = int((e >> 8) & 0xFF);
        ch[2] = int((e >> 16) & 0xFF);
    }
};
struct ReadRGB4 {
    static void Get(const zetcom_sws_context* c, const uint8_t* s, int i, int* ch)
    {
        // The even pixel is in the high half of the byte, so only the first 16 palette entries are
        // used here.
        const int nib = (i & 1) ? (s[i >> 1] & 15) : (s[i >> 1] >> 4);
        const uint32_t e = c->pal[nib];
        ch[0] = int(e & 0xFF);
        ch[1] = int((e >> 8) & 0xFF);
        ch[2] = int((e >> 16) & 0xFF);
    }
};

// Used for the formats whose pixels must be unpacked first, and scalar at every level. p + j needs
// no bounds test, because initFilter has folded all taps into the source line.
template <class R>
void hScale_rgb_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    const zetcom_sws_filter& f = c->hLum;
    for (int i = 0; i < c->dstW; i++) {
        const int p = f.pos[i];
        const int16_t* co = f.coeff + i * f.size;
        int32_t a0 = 0, a1 = 0, a2 = 0;
        for (int j = 0; j < f.size; j++) {
            int ch[3];
            R::Get(c, src, p + j, ch);
            a0 += ch[0] * co[j];
            a1 += ch[1] * co[j];
            a2 += ch[2] * co[j];
        }
        dst[3 * i] = ClipIntermediate(a0 >> 7);
        dst[3 * i + 1] = ClipIntermediate(a1 >> 7);
        dst[3 * i + 2] = ClipIntermediate(a2 >> 7);
    }
}

// 24-bit sources: the line is split into three planes (scratch lines), each
// filtered into every third sample; the vector forms filter each plane into
// a line of their own first.
void hScale_rgb24_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    const int w = c->srcW;
    // The planes start w + 8 bytes apart, which together is exactly the 3 * srcW + 24 bytes
    // allocated for scratch.
    uint8_t* p[3] = {c->scratch, c->scratch + w + 8, c->scratch + 2 * (w + 8)};
    for (int i = 0; i < w; i++) {
        p[0][i] = src[3 * i];
        p[1][i] = src[3 * i + 1];
        p[2][i] = src[3 * i + 2];
    }
    const int n = c->dstW;
    // The scalar form can write every third sample directly. The vector forms write adjacent
    // samples, so they go through hLine, which holds three lines of dstW, and are interleaved
    // afterwards.
    if (c->level == ZETCOM_CPU_SCALAR) {
        for (int k = 0; k < 3; k++) HScaleRange(dst + k, 3, 0, n, p[k], c->hLum);
        return;
    }
    int16_t* t[3] = {c->hLine, c->hLine + n, c->hLine + 2 * n};
    for (int k = 0; k < 3; k++) HScaleLine(c->level, t[k], n, p[k], c->hLum);
    for (int i = 0; i < n; i++) {
        dst[3 * i] = t[0][i];
        dst[3 * i + 1] = t[1][i];
        dst[3 * i + 2] = t[2][i];
    }
}

// Same positions and limit as HFastPlane, with both neighbouring pixels unpacked first. For
// palette formats this blends colours, not indices.
template <class R>
void hyscale_fast_rgb_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    const int64_t limit = int64_t(c->srcW) * 65536 - 131072;
    int64_t x = 0;
    for (int i = 0; i < c->dstW; i++) {
        const int64_t xi = x < limit ? x : limit;
        const int n = int(xi >> 16);
        const int f = int(xi >> 9) & 127;
        int a[3], b[3];
        R::Get(c, src, n, a);
        R::Get(c, src, n + 1, b);
        for (int k = 0; k < 3; k++) dst[3 * i + k] = int16_t(a[k] * 128 + (b[k] - a[k]) * f);
        x += c->lumXInc;
    }
}

// Packed 4:2:2: byte offsets of Y0, U and V within a 4-byte group (Y1 at Y0 + 2).
struct Offsets422 {
    int y, u, v;
};
Offsets422 Offsets(int format)
{
    return format == ZETCOM_SWS_YUYV422 ? Offsets422{0, 1, 3} : Offsets422{1, 0, 2};
}

// Splits a 4:2:2 line into its luma samples (2 x chrSrcW) and its U and V
// samples (chrSrcW each).
void Split422(const zetcom_sws_context* c, uint8_t* y, uint8_t* u, uint8_t* v, const uint8_t* src, Offsets422 o)
{
    int g = 0;
#if ZETCOM_CPU_X86
    if (c->level >= ZETCOM_CPU_SSE2) {
        // Eight groups of four bytes per round. Even and odd bytes are separated first, which
        // gives luma and chroma; the chroma bytes are then split the same way into U and V. The
        // masked values are at most 255, so the saturating packs do not alter them.
        const __m128i mask = _mm_set1_epi16(0x00FF);
        const bool lumaEven = (o.y & 1) == 0;
        const bool uFirst = o.u < o.v;
        for (; g + 8 <= c->chrSrcW; g += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * g));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * g + 16));
            const __m128i evens = _mm_packus_epi16(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
            const __m128i odds = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
            const __m128i luma = lumaEven ? evens : odds, chroma = lumaEven ? odds : evens;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * g), luma);
            const __m128i first = _mm_packus_epi16(_mm_and_si128(chroma, mask), _mm_setzero_si128());
            const __m128i second = _mm_packus_epi16(_mm_srli_epi16(chroma, 8), _mm_setzero_si128());
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + g), uFirst ? first : second);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + g), uFirst ? second : first);
        }
    }
#endif
    const uint8_t* ly = src + (o.y & 1);
    // Finishes the groups left by the vector loop, or does the whole line at the scalar level.
    for (; g < c->chrSrcW; g++) {
        y[2 * g] = ly[4 * g];
        y[2 * g + 1] = ly[4 * g + 2];
        u[g] = src[4 * g + o.u];
        v[g] = src[4 * g + o.v];
    }
}

// Lines of luma (2 x pairs), U and V samples (pairs each) into one ring line
// in the stored byte order.
void Interleave422(int level, int16_t* dst, const int16_t* y, const int16_t* u, const int16_t* v, int pairs,
                   Offsets422 o)
{
    int p = 0;
#if ZETCOM_CPU_X86
    if (level >= ZETCOM_CPU_SSE2) {
        // U is placed before V without a test, since both stored orders have it that way; only the
        // place of the luma differs.
        const bool lumaFirst = o.y == 0;
        for (; p + 4 <= pairs; p += 4) {
            const __m128i ly = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * p));
            const __m128i uv = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + p)),
                                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + p)));
            const __m128i lo = lumaFirst ? _mm_unpacklo_epi16(ly, uv) : _mm_unpacklo_epi16(uv, ly);
            const __m128i hi = lumaFirst ? _mm_unpackhi_epi16(ly, uv) : _mm_unpackhi_epi16(uv, ly);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * p), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * p + 8), hi);
        }
    }
#else
    (void)level;
#endif
    for (; p < pairs; p++) {
        dst[4 * p + o.y] = y[2 * p];
        dst[4 * p + o.y + 2] = y[2 * p + 1];
        dst[4 * p + o.u] = u[p];
        dst[4 * p + o.v] = v[p];
    }
}

// The line is first split into its luma and chroma samples (scratch lines of
// the context), then each is filtered as a plane into the stored byte order
// (the vector forms into lines of their own, then interleaved).
void hScale_yuv422_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    const Offsets422 o = Offsets(c->srcFormat);
    // The three parts take srcW + 8, chrSrcW + 8 and chrSrcW bytes. srcW is even for these
    // formats, so this stays within the 3 * srcW + 24 bytes of scratch.
    uint8_t* y = c->scratch;
    uint8_t* u = y + c->srcW + 8;
    uint8_t* v = u + c->chrSrcW + 8;
    Split422(c, y, u, v, src, o);
    const int pairs = c->dstW / 2;
    if (c->level == ZETCOM_CPU_SCALAR) {
        HScaleRange(dst + o.y, 2, 0, 2 * pairs, y, c->hLum);
        HScaleRange(dst + o.u, 4, 0, pairs, u, c->hChr);
        HScaleRange(dst + o.v, 4, 0, pairs, v, c->hChr);
        return;
    }
    // The three lines together take 4 * pairs samples, at most 2 * dstW of the 3 * dstW in hLine.
    int16_t* ty = c->hLine;
    int16_t* tu = ty + 2 * pairs;
    int16_t* tv = tu + pairs;
    HScaleLine(c->level, ty, 2 * pairs, y, c->hLum);
    HScaleLine(c->level, tu, pairs, u, c->hChr);
    HScaleLine(c->level, tv, pairs, v, c->hChr);
    Interleave422(c->level, dst, ty, tu, tv, pairs, o);
}

void hyscale_fast_yuv422_C(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src)
{
    const Offsets422 o = Offsets(c->srcFormat);
    // One pixel tighter than in HFastPlane because of the chroma, which reads group n + 1 at half
    // the luma position. For srcW = 8 the limit is 5.0: chroma stands at 2.5 and reads groups 2
    // and 3, the last one. A limit of 6.0 would read group 4.
    const int64_t limit = int64_t(c->srcW) * 65536 - 196608;
    const int pairs = c->dstW / 2;
    const uint8_t* ly = src + (o.y & 1);
    for (int p = 0; p < pairs; p++) {
        int16_t* d = dst + 4 * p;
        int64_t x0 = 0;
        for (int k = 0; k < 2; k++) {
            int64_t x = int64_t(2 * p + k) * c->lumXInc;
            if (x > limit) x = limit;
            if (k == 0) x0 = x;
            const int n = int(x >> 16);
            const int f = int(x >> 9) & 127;
            const int a = ly[2 * n], b = ly[2 * n + 2];
            d[o.y + 2 * k] = int16_t(a * 128 + (b - a) * f);
        }
        // Both chroma samples of an output pair use half the position of its first luma sample.
        const int64_t xc = x0 >> 1;
        const int n = int(xc >> 16);
        const int f = int(xc >> 9) & 127;
        d[o.u] = int16_t(src[4 * (n + 1) + o.u] * f + src[4 * n + o.u] * (f ^ 127));
        d[o.v] = int16_t(src[4 * (n + 1) + o.v] * f + src[4 * n + o.v] * (f ^ 127));
    }
}

// ---------------------------------------------------------------------------
// Vertical pass: sums of the window's lines into c->accum.

inline void VSum(int32_t* acc, int n, const int16_t* filter, const int16_t* const* src, int size, int offset)
{
    // Ring samples carry 7 extra bits and the vertical taps 12, so a sum is shifted down by 19 and
    // 1 << 18 is the half that rounds it. White: 32640 * 4096 >> 19 = 255. offset selects the V
    // half of a chroma line.
    for (int x = 0; x < n; x++) acc[x] = 1 << 18;
    for (int k = 0; k < size; k++) {
        const int32_t co = filter[k];
        const int16_t* line = src[k] + offset;
        for (int x = 0; x < n; x++) acc[x] += co * line[x];
    }
}

inline void VStore(uint8_t* dst, const int32_t* acc, int n)
{
    for (int x = 0; x < n; x++) dst[x] = ClipByte(acc[x] >> 19);
}

// The same sum, rounding and clipping as VSum and VStore, but finished one output at a time for
// small windows, without going through c->accum.
template <int N>
void VFilterN(uint8_t* dst, int n, const int16_t* filter, const int16_t* const* src, int offset)
{
    const int16_t* l[N];
    int32_t co[N];
    for (int k = 0; k < N; k++) {
        l[k] = src[k] + offset;
        co[k] = filter[k];
    }
    for (int x = 0; x < n; x++) {
        int32_t v = 1 << 18;
        for (int k = 0; k < N; k++) v += co[k] * l[k][x];
        v >>= 19;
        dst[x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

#if ZETCOM_CPU_X86
// The vector forms of one destination line of bytes: the same 32-bit sums as
// the scalar forms, taken over pairs of lines (the pair's samples
// interleaved, times the pair's two coefficients), with the same rounding
// and clipping. Blocks of 16 (SSE2) or 32 (AVX2) outputs; the last block is
// moved back to end at n, so it writes some outputs a second time with the
// same values. Lines shorter than a block are left to the scalar forms
// (returns 0, else n).

// Coefficient pairs of the window: (k, k + 1) in the low and high halves, the
// last of an odd count with 0. Returns the number of pairs.
inline int CoefficientPairs(int32_t* pairs, const int16_t* filter, int size)
{
    int p = 0;
    for (int k = 0; k < size; k += 2, p++) {
        // The casts to uint16_t stop a negative coefficient from spreading its sign bits over the
        // other half of the pair. A window of 5 lines gives three pairs, the last with 0 on top.
        const uint32_t hi = k + 1 < size ? uint16_t(filter[k + 1]) : 0;
        pairs[p] = int32_t(uint32_t(uint16_t(filter[k])) | (hi << 16));
    }
    return p;
}

int VFilterSse2(uint8_t* dst, int n, const int16_t* filter, const int16_t* const* src, int size, int offset)
{
    if (n < 16) return 0;
    int32_t pairs[128];
    const int count = CoefficientPairs(pairs, filter, size);
    const __m128i round = _mm_set1_epi32(1 << 18), zero = _mm_setzero_si128();
    for (int x = 0;; x += 16) {
        // Moves the last block back to the end of the line: n = 40 writes outputs 0-15, 16-31 and
        // 24-39. This works because the sums come from the ring lines and not from dst.
        if (x > n - 16) x = n - 16;
        __m128i acc[4] = {round, round, round, round};
        for (int p = 0; p < count; p++) {
            const __m128i co = _mm_set1_epi32(pairs[p]);
            const int16_t* l0 = src[2 * p] + offset + x;
            // With an odd number of lines the last pair has no second line; zeros are interleaved
            // in its place.
            const int16_t* l1 = 2 * p + 1 < size ? src[2 * p + 1] + offset + x : nullptr;
            for (int h = 0; h < 2; h++) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l0 + 8 * h));
                const __m128i b = l1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(l1 + 8 * h)) : zero;
                acc[2 * h] = _mm_add_epi32(acc[2 * h], _mm_madd_epi16(_mm_unpacklo_epi16(a, b), co));
                acc[2 * h + 1] = _mm_add_epi32(acc[2 * h + 1], _mm_madd_epi16(_mm_unpackhi_epi16(a, b), co));
            }
        }
        // The signed pack followed by the unsigned one limits values to 0 to 255, as ClipByte
        // does.
        const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(acc[0], 19), _mm_srai_epi32(acc[1], 19));
        const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(acc[2], 19), _mm_srai_epi32(acc[3], 19));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
        if (x == n - 16) return n;
    }
}

ZETCOM_AVX2 int VFilterAvx2(uint8_t* dst, int n, const int16_t* filter, const int16_t* const* src, int size,
                            int offset)
{
    if (n < 32) return 0;
    int32_t pairs[128];
    const int count = CoefficientPairs(pairs, filter, size);
    const __m256i round = _mm256_set1_epi32(1 << 18), zero = _mm256_setzero_si256();
    for (int x = 0;; x += 32) {
        // As in the SSE2 form, the last block may overlap the one before: n = 70 starts blocks at
        // 0, 32 and 38.
        if (x > n - 32) x = n - 32;
        __m256i acc[4] = {round, round, round, round};
        for (int p = 0; p < count; p++) {
            const __m256i co = _mm256_set1_epi32(pairs[p]);
            const int16_t* l0 = src[2 * p] + offset + x;
            const int16_t* l1 = 2 * p + 1 < size ? src[2 * p + 1] + offset + x : nullptr;
            for (int h = 0; h < 2; h++) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l0 + 16 * h));
                const __m256i b = l1 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l1 + 16 * h)) : zero;
                // Within each 128-bit lane: outputs 0-3 and 4-7 of the lane.
                acc[2 * h] = _mm256_add_epi32(acc[2 * h], _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), co));
                acc[2 * h + 1] =
                    _mm256_add_epi32(acc[2 * h + 1], _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), co));
            }
        }
        // Packing within lanes restores the order of each 16; the bytes of
        // the two halves then interleave by 64-bit groups.
        const __m256i lo = _mm256_packs_epi32(_mm256_srai_epi32(acc[0], 19), _mm256_srai_epi32(acc[1], 19));
        const __m256i hi = _mm256_packs_epi32(_mm256_srai_epi32(acc[2], 19), _mm256_srai_epi32(acc[3], 19));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), bytes);
        if (x == n - 32) return n;
    }
}
#endif

// One destination line of bytes from the window.
void VFilterBytes(zetcom_sws_context* c, uint8_t* dst, int n, const int16_t* filter, const int16_t* const* src,
                  int size, int offset)
{
#if ZETCOM_CPU_X86
    // A line too short for AVX2 is offered to SSE2 and then to the scalar code: 20 chroma samples
    // are done by SSE2 and 12 by the scalar form.
    if (c->level >= ZETCOM_CPU_AVX2 && VFilterAvx2(dst, n, filter, src, size, offset) == n) return;
    if (c->level >= ZETCOM_CPU_SSE2 && VFilterSse2(dst, n, filter, src, size, offset) == n) return;
#endif
    switch (size) {
    case 1: VFilterN<1>(dst, n, filter, src, offset); return;
    case 2: VFilterN<2>(dst, n, filter, src, offset); return;
    case 3: VFilterN<3>(dst, n, filter, src, offset); return;
    case 4: VFilterN<4>(dst, n, filter, src, offset); return;
    case 5: VFilterN<5>(dst, n, filter, src, offset); return;
    case 6: VFilterN<6>(dst, n, filter, src, offset); return;
    default:
        // Windows of more than six lines are summed line by line into c->accum, which holds one
        // luma ring line's worth of samples.
        VSum(c->accum, n, filter, src, size, offset);
        VStore(dst, c->accum, n);
        return;
    }
}

void yuv2yuvX_C(zetcom_sws_context* c, const int16_t* lumFilter, const int16_t* const* lumSrc, int lumSize,
                const int16_t* chrFilter, const int16_t* const* chrSrc, int chrSize, uint8_t* const dst[3], int)
{
    VFilterBytes(c, dst[0], c->dstW, lumFilter, lumSrc, lumSize, 0);
    // Null on destination lines that carry no chroma row, and on every line of a format without
    // chroma.
    if (!dst[1]) return;
    VFilterBytes(c, dst[1], c->chrDstW, chrFilter, chrSrc, chrSize, 0);
    VFilterBytes(c, dst[2], c->chrDstW, chrFilter, chrSrc, chrSize, c->chrVOffset);
}

void yuv2yuvX_nv12_C(zetcom_sws_context* c, const int16_t* lumFilter, const int16_t* const* lumSrc, int lumSize,
                     const int16_t* chrFilter, const int16_t* const* chrSrc, int chrSize, uint8_t* const dst[3], int)
{
    VFilterBytes(c, dst[0], c->dstW, lumFilter, lumSrc, lumSize, 0);
    if (!dst[1]) return;
    const int n = c->chrDstW;
    // U and V go to alternate bytes, which VFilterBytes cannot write, so each is summed in
    // c->accum and stored with a step of two. The accumulator is reused, so U must be stored
    // before V is summed.
    VSum(c->accum, n, chrFilter, chrSrc, chrSize, 0);
    for (int x = 0; x < n; x++) dst[1][2 * x] = ClipByte(c->accum[x] >> 19);
    VSum(c->accum, n, chrFilter, chrSrc, chrSize, c->chrVOffset);
    for (int x = 0; x < n; x++) dst[1][2 * x + 1] = ClipByte(c->accum[x] >> 19);
}

void yuv2rgbXinC_full(zetcom_sws_context* c, const int16_t* lumFilter, const int16_t* const* lumSrc, int lumSize,
                      const int16_t*, const int16_t* const*, int, uint8_t* const dst[3], int)
{
    const int w = c->dstW;
    int32_t* a = c->accum;
    uint8_t* d = dst[0];
    switch (c->dstFormat) {
    case ZETCOM_SWS_RGB24: case ZETCOM_SWS_BGR24:
        // The ring lines already have the destination's channel order, so the line is filtered as
        // one run of 3 * w samples. The 4:2:2 case below does the same with 4 samples per pixel
        // pair.
        VFilterBytes(c, d, 3 * w, lumFilter, lumSrc, lumSize, 0);
        break;
    case ZETCOM_SWS_YUYV422: case ZETCOM_SWS_UYVY422:
        VFilterBytes(c, d, 4 * (w / 2), lumFilter, lumSrc, lumSize, 0);
        break;
    case ZETCOM_SWS_BGR32X:
        // The remaining formats need the channels of a pixel together, so the sums are collected
        // first and packed afterwards.
        VSum(a, 3 * w, lumFilter, lumSrc, lumSize, 0);
        for (int x = 0; x < w; x++) {
            d[4 * x] = 255;
            d[4 * x + 1] = ClipByte(a[3 * x] >> 19);
            d[4 * x + 2] = ClipByte(a[3 * x + 1] >> 19);
            d[4 * x + 3] = ClipByte(a[3 * x + 2] >> 19);
        }
        break;
    case ZETCOM_SWS_RGB565: case ZETCOM_SWS_BGR565:
        VSum(a, 3 * w, lumFilter, lumSrc, lumSize, 0);
        for (int x = 0; x < w; x++) {
            const int c0 = ClipByte(a[3 * x] >> 19), c1 = ClipByte(a[3 * x + 1] >> 19),
                      c2 = ClipByte(a[3 * x + 2] >> 19);
            // Reverses ReadRGB16: c0 fills the top five bits, c1 the middle six and c2 the low
            // five, stored low byte first.
            const int p = (c2 >> 3) + ((c1 >> 2) << 5) + ((c0 >> 3) << 11);
            d[2 * x] = uint8_t(p);
            d[2 * x + 1] = uint8_t(p >> 8);
        }
        break;
    case ZETCOM_SWS_BGR8:
        VSum(a, 3 * w, lumFilter, lumSrc, lumSize, 0);
        for (int x = 0; x < w; x++) {
            const int c0 = ClipByte(a[3 * x] >> 19), c1 = ClipByte(a[3 * x + 1] >> 19),
                      c2 = ClipByte(a[3 * x + 2] >> 19);
            // Matches the palette of InitPalette: two bits of c0 on top, three of c1, three of c2
            // at the bottom. Palette step 1 of a three-bit field is 36, and 36 >> 5 gives 1 again,
            // so unfiltered pixels keep their index.
            d[x] = uint8_t((c0 & 192) + ((c1 >> 5) << 3) + (c2 >> 5));
        }
        break;
    case ZETCOM_SWS_RGB4: {
        const int pairs = w / 2;
        VSum(a, 6 * pairs, lumFilter, lumSrc, lumSize, 0);
        auto nibble = [&](int x) {
            const int c0 = ClipByte(a[3 * x] >> 19), c1 = ClipByte(a[3 * x + 1] >> 19),
                      c2 = ClipByte(a[3 * x + 2] >> 19);
            // One bit of c2, two of c1 and one of c0, the reverse of the 16-colour palette: the
            // level 85 of step 1 gives 85 >> 6 = 1.
            return ((c2 >> 7) << 3) + ((c1 >> 6) << 1) + (c0 >> 7);
        };
        for (int p = 0; p < pairs; p++) d[p] = uint8_t((nibble(2 * p) << 4) | nibble(2 * p + 1));
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The scan.

bool HasChroma(int format) { return format == ZETCOM_SWS_YUV420P || format == ZETCOM_SWS_NV12; }

int SrcPlanes(int format)
{
    if (format == ZETCOM_SWS_YUV420P) return 3;
    if (format == ZETCOM_SWS_NV12) return 2;
    return 1;
}

void ResetScan(zetcom_sws_context* c)
{
    // -1 stands for nothing loaded. The loaders advance the index before they use it, so the first
    // line goes to ring entry 0.
    c->dstY = 0;
    c->lastInLumBuf = -1;
    c->lastInChrBuf = -1;
    c->lumBufIndex = -1;
    c->chrBufIndex = -1;
    c->nextSliceY = 0;
}

int swScale_C(zetcom_sws_context* c, const uint8_t* const srcIn[4], const int srcStrideIn[4], int srcSliceY,
              int srcSliceH, uint8_t* const dstIn[4], const int dstStrideIn[4])
{
    if (!srcIn || !srcStrideIn || !dstIn || !dstStrideIn) return 0;
    // Written as a subtraction so that a huge slice position cannot overflow the sum.
    if (srcSliceY < 0 || srcSliceH <= 0 || srcSliceY > c->srcH - srcSliceH) return 0;
    const int planes = SrcPlanes(c->srcFormat);
    for (int p = 0; p < planes; p++)
        if (!srcIn[p] || !dstIn[p]) return 0;
    const bool chroma = HasChroma(c->srcFormat);
    const int vSub = c->chrSrcVSubSample;
    const int vMul = 1 << vSub;

    int dir = c->sliceDir;
    // The first slice fixes the direction: starting at row 0 means top-down, ending at the last
    // row means bottom-up, and anything else is refused. Once stored in sliceDir, the direction
    // holds for later frames of the context too.
    if (dir == 0) {
        if (srcSliceY == 0) dir = 1;
        else if (srcSliceY + srcSliceH == c->srcH) dir = -1;
        else return 0;
    }

    const uint8_t* src[3] = {};
    int srcStride[3] = {};
    uint8_t* dst[3] = {};
    int dstStride[3] = {};
    for (int p = 0; p < planes; p++) {
        src[p] = srcIn[p];
        srcStride[p] = srcStrideIn[p];
        dst[p] = dstIn[p];
        dstStride[p] = dstStrideIn[p];
    }
    // Bottom-up slices are turned into top-down ones by pointing at the last rows and negating the
    // strides, for the source and the destination alike. The rest of the function then knows one
    // direction only.
    if (dir < 0) {
        const bool whole = srcSliceY == 0 && srcSliceH == c->srcH;
        // A partial slice must cover whole chroma rows, otherwise the chroma start computed below
        // would be off.
        if (chroma && !whole && ((srcSliceY % vMul) != 0 || (srcSliceH % vMul) != 0)) return 0;
        src[0] += int64_t(srcSliceH - 1) * srcStride[0];
        srcStride[0] = -srcStride[0];
        dst[0] += int64_t(c->dstH - 1) * dstStride[0];
        dstStride[0] = -dstStride[0];
        if (chroma) {
            const int rows = whole ? c->chrSrcH : srcSliceH / vMul;
            for (int p = 1; p < planes; p++) {
                src[p] += int64_t(rows - 1) * (int64_t(srcStride[p]) << c->vChrDrop);
                srcStride[p] = -srcStride[p];
                dst[p] += int64_t(c->chrDstH - 1) * dstStride[p];
                dstStride[p] = -dstStride[p];
            }
        }
        // The slice position is mirrored as well: rows 400 to 479 of 480 become rows 0 to 79.
        srcSliceY = c->srcH - srcSliceY - srcSliceH;
    }
    // Skips the chroma rows to be dropped by stepping over them. The bottom-up start above has
    // already allowed for this factor.
    for (int p = 1; p < planes; p++) srcStride[p] = int(int64_t(srcStride[p]) * (1 << c->vChrDrop));

    if (srcSliceY == 0) {
        // A slice at row 0 begins a new frame, even if the last one was not finished. Any other
        // slice must continue exactly where the previous one ended, and the frame must still lack
        // output rows.
        ResetScan(c);
    } else if (srcSliceY != c->nextSliceY || c->dstY >= c->dstH) {
        return 0;
    }
    c->sliceDir = dir;

    const int sliceEnd = srcSliceY + srcSliceH;
    const int chrSrcSliceY = srcSliceY >> vSub;
    // Rounded up, so an odd last row still counts its chroma row.
    const int chrSliceEnd = (sliceEnd + vMul - 1) >> vSub;
    const int lumSize = c->vLum.size, chrSize = c->vChr.size;
    const int dstStart = c->dstY;

    auto loadLum = [&](int upTo) {
        // lastInLumBuf is a source row number, while lumBufIndex is its place in the ring. Rows
        // are loaded once and in order; those from earlier slices are still in the ring and are
        // not read again.
        while (c->lastInLumBuf < upTo) {
            const uint8_t* line = src[0] + int64_t(c->lastInLumBuf + 1 - srcSliceY) * srcStride[0];
            if (++c->lumBufIndex >= c->vLumBufSize) c->lumBufIndex -= c->vLumBufSize;
            int16_t* out = c->lumPixBuf[c->lumBufIndex];
            if (c->hyscale_fast) c->hyscale_fast(c, out, line);
            else c->hyScale(c, out, line);
            c->lastInLumBuf++;
        }
    };
    auto loadChr = [&](int upTo) {
        while (c->lastInChrBuf < upTo) {
            const int64_t off = c->lastInChrBuf + 1 - chrSrcSliceY;
            const uint8_t* u = src[1] + off * srcStride[1];
            const uint8_t* v = planes > 2 ? src[2] + off * srcStride[2] : u;
            if (++c->chrBufIndex >= c->vChrBufSize) c->chrBufIndex -= c->vChrBufSize;
            int16_t* out = c->chrPixBuf[c->chrBufIndex];
            // U and V share one ring line, V starting at chrVOffset. The fast form is preferred
            // where one is set.
            if (c->hcscale_fast) c->hcscale_fast(c, out, out + c->chrVOffset, u, v);
            else c->hcScale(c, out, out + c->chrVOffset, u, v);
            c->lastInChrBuf++;
        }
    };

    for (; c->dstY < c->dstH; c->dstY++) {
        const int dstY = c->dstY;
        const int chrDstY = dstY >> c->chrDstVSubSample;
        const int firstLumSrcY = c->vLum.pos[dstY];
        const int lastLumSrcY = firstLumSrcY + lumSize - 1;
        const int firstChrSrcY = chroma ? c->vChr.pos[chrDstY] : 0;
        const int lastChrSrcY = chroma ? firstChrSrcY + chrSize - 1 : -1;

        // Lines no filter needs (point sampling, fast bilinear) are skipped.
        if (firstLumSrcY > c->lastInLumBuf) c->lastInLumBuf = firstLumSrcY - 1;
        // The loaders then start at the first row the window needs. Without this they would scale
        // rows across that no output reads.
        if (chroma && firstChrSrcY > c->lastInChrBuf) c->lastInChrBuf = firstChrSrcY - 1;

        // Rows are produced only while both windows end inside the slice. Otherwise the rest of
        // the slice goes into the rings and the loop stops with dstY unchanged, so the next slice
        // goes on with the same output row.
        if (lastLumSrcY < sliceEnd && (!chroma || lastChrSrcY < chrSliceEnd)) {
            loadLum(lastLumSrcY);
            if (chroma) loadChr(lastChrSrcY);
        } else {
            // Not enough lines: keep the rest of the slice for the next one.
            loadLum(sliceEnd - 1);
            if (chroma) loadChr(chrSliceEnd - 1);
            break;
        }

        const int16_t* const* lumSrc =
            c->lumPixBuf + c->lumBufIndex + firstLumSrcY - c->lastInLumBuf + c->vLumBufSize;
        const int16_t* const* chrSrc =
            chroma ? c->chrPixBuf + c->chrBufIndex + firstChrSrcY - c->lastInChrBuf + c->vChrBufSize : nullptr;
        uint8_t* lines[3] = {dst[0] + int64_t(dstY) * dstStride[0], nullptr, nullptr};
        // A chroma row is written together with the first of the luma rows it covers; on the
        // others the pointers stay null and the output function skips chroma.
        if (chroma && (dstY & ((1 << c->chrDstVSubSample) - 1)) == 0) {
            for (int p = 1; p < planes; p++) lines[p] = dst[p] + int64_t(chrDstY) * dstStride[p];
        }
        const int16_t* lumFilter = c->vLum.coeff + int64_t(dstY) * lumSize;
        const int16_t* chrFilter = chroma ? c->vChr.coeff + int64_t(chrDstY) * chrSize : nullptr;
        if (IsPlanar(c->dstFormat)) c->yuv2yuvX(c, lumFilter, lumSrc, lumSize, chrFilter, chrSrc, chrSize, lines, dstY);
        else c->yuv2packedX(c, lumFilter, lumSrc, lumSize, nullptr, nullptr, 0, lines, dstY);
    }
    c->nextSliceY = sliceEnd;
    // The rows written by this slice alone, which may be 0 while the first window is still
    // incomplete.
    return c->dstY - dstStart;
}

void InitPalette(zetcom_sws_context* c)
{
    auto pack = [](int r, int g, int b) { return uint32_t(r) * 65536u + uint32_t(g) * 256u + uint32_t(b); };
    for (int i = 0; i < 256; i++) {
        if (c->srcFormat == ZETCOM_SWS_BGR8) {
            // Three bits in steps of 36 reach 252 and two bits in steps of 85 reach 255. ReadBGR8
            // takes its first channel from the low byte, so that channel is the two-bit one.
            c->pal[i] = pack((i & 7) * 36, ((i / 8) & 7) * 36, (i / 64) * 85);
        } else {
            // A 4-bit value is accepted in the low or the high half of the index; indices with
            // both halves set become 0. The value splits into one, two and one bits with steps of
            // 255, 85 and 255.
            int v = -1;
            if (i < 16) v = i;
            else if ((i & 15) == 0) v = i / 16;
            c->pal[i] = v < 0 ? 0 : pack((v / 8) * 255, ((v / 2) & 3) * 85, (v & 1) * 255);
        }
    }
}

}  // namespace

zetcom_sws_context* zetcom_sws_getContext(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
                                          int flags)
{
    srcFormat = Alias(srcFormat);
    dstFormat = Alias(dstFormat);
    // The engine changes sizes, not formats, so both sides must be the same after the aliases.
    if (!IsAccepted(srcFormat) || srcFormat != dstFormat) return nullptr;
    const int kind = flags & 0x7FF;
    // Exactly one filter bit may be set; kind & (kind - 1) is non-zero for two or more.
    if (kind == 0 || (kind & (kind - 1)) != 0 || kind == 128) return nullptr;
    // The lower limit of the source width keeps the fast passes from indexing before the line.
    // Heights end at 32767 because filter positions are stored as int16_t.
    if (srcW < 4 || srcW > 4096 || dstW < 8 || dstW > 4096) return nullptr;
    if (srcH < 1 || srcH > 32767 || dstH < 1 || dstH > 32767) return nullptr;
    if (Is422(srcFormat) && (srcW & 1)) return nullptr;

    // Starts zeroed, which lets every failure below hand the half-built context to
    // zetcom_sws_freeContext.
    auto* c = static_cast<zetcom_sws_context*>(zetcom_zalloc(sizeof(zetcom_sws_context)));
    if (!c) return nullptr;
    c->swScale = swScale_C;
    c->srcW = srcW;
    c->srcH = srcH;
    c->dstW = dstW;
    c->dstH = dstH;
    c->srcFormat = srcFormat;
    c->dstFormat = dstFormat;
    c->flags = flags & ~((1 << 24) | int(0xF0000000u));
    const bool chroma = HasChroma(srcFormat);
    c->vChrDrop = chroma ? (flags >> ZETCOM_SWS_CHROMA_DROP_SHIFT) & 3 : 0;
    zetcom_sws::getSubSampleFactors(&c->chrSrcHSubSample, &c->chrSrcVSubSample, srcFormat);
    zetcom_sws::getSubSampleFactors(&c->chrDstHSubSample, &c->chrDstVSubSample, dstFormat);
    // Has to come before the chroma sizes: one dropped bit turns the vertical shift of a 4:2:0
    // source from 1 to 2, so 480 rows give 120 chroma rows.
    c->chrSrcVSubSample += c->vChrDrop;
    // Rounds up so that odd sizes keep their last chroma sample: 5 pixels give 3.
    auto ceilShift = [](int v, int s) { return int((int64_t(v) + (int64_t(1) << s) - 1) >> s); };
    c->chrSrcW = ceilShift(srcW, c->chrSrcHSubSample);
    c->chrSrcH = ceilShift(srcH, c->chrSrcVSubSample);
    c->chrDstW = ceilShift(dstW, c->chrDstHSubSample);
    c->chrDstH = ceilShift(dstH, c->chrDstVSubSample);
    // Source pixels per output pixel in Q16, rounded to nearest: 1920 to 1280 gives 98304, which
    // is 1.5.
    auto inc = [](int s, int d) { return int(((int64_t(s) << 16) + d / 2) / d); };
    c->lumXInc = inc(srcW, dstW);
    c->lumYInc = inc(srcH, dstH);
    c->chrXInc = inc(c->chrSrcW, c->chrDstW);
    c->chrYInc = inc(c->chrSrcH, c->chrDstH);
    c->components = IsPlanar(srcFormat) ? 1 : Components(srcFormat);

    int lumFlags = c->flags, chrFlags = c->flags;
    // This kind stands for two filters, bicubic for luma and bilinear for chroma; initFilter knows
    // it only by these added bits.
    if (kind == ZETCOM_SWS_BICUBLIN) {
        lumFlags |= ZETCOM_SWS_BICUBIC;
        chrFlags |= ZETCOM_SWS_BILINEAR;
    }
    // The horizontal taps add up to 2^14 and the vertical ones to 2^12. With the 7 bits dropped in
    // between, 19 bits remain, which is the shift of the vertical pass; a change to one of them
    // needs a change to the others.
    bool ok = zetcom_sws::initFilter(&c->hLum, c->lumXInc, srcW, dstW, 1 << 14, lumFlags) &&
              zetcom_sws::initFilter(&c->hChr, c->chrXInc, c->chrSrcW, c->chrDstW, 1 << 14, chrFlags) &&
              zetcom_sws::initFilter(&c->vLum, c->lumYInc, srcH, dstH, 1 << 12, lumFlags);
    if (ok && chroma) ok = zetcom_sws::initFilter(&c->vChr, c->chrYInc, c->chrSrcH, c->chrDstH, 1 << 12, chrFlags);
    // At a vector level the horizontal filters also get copies padded with
    // zero taps to 4 or a multiple of 8.
    c->level = zetcom_cpu_vector_level();
    zetcom_sws_filter* const horizontal[2] = {&c->hLum, &c->hChr};
    const int inputs[2] = {srcW, c->chrSrcW}, outputs[2] = {dstW, c->chrDstW};
    for (int h = 0; h < 2 && ok && c->level >= ZETCOM_CPU_SSE2; h++) {
        zetcom_sws_filter* f = horizontal[h];
        // Sizes up to 4 become 4, others the next multiple of 8: 5 becomes 8 and 9 becomes 16.
        // These are the widths the vector forms can load.
        const int pad = f->size <= 4 ? 4 : (f->size + 7) / 8 * 8;
        f->coeffPad = static_cast<int16_t*>(zetcom_zalloc(sizeof(int16_t) * size_t(pad) * size_t(outputs[h] + 1)));
        ok = f->coeffPad != nullptr;
        f->padSize = pad;
        // The added taps stay at the zero they were allocated with. vecOutputs then counts the
        // leading outputs whose padded window ends inside the line: with 640 samples and 8 taps, a
        // position may be at most 632.
        for (int i = 0; ok && i <= outputs[h]; i++)
            for (int j = 0; j < f->size; j++) f->coeffPad[pad * i + j] = f->coeff[f->size * i + j];
        while (ok && f->vecOutputs < outputs[h] && f->pos[f->vecOutputs] + pad <= inputs[h]) f->vecOutputs++;
    }
    if (!ok) {
        zetcom_sws_freeContext(c);
        return nullptr;
    }

    // Ring sizes: enough lines for any window plus what a slice may load ahead.
    c->vLumBufSize = c->vLum.size;
    c->vChrBufSize = chroma ? c->vChr.size : 0;
    if (chroma) {
        // A slice can end when one plane's window is complete and the other's is not, and the scan
        // then loads both up to the slice end. For each output row, next is the last source row
        // that either window needs, rounded down to whole chroma rows, and the rings must reach
        // from the window's start up to it.
        const int vs = c->chrSrcVSubSample;
        for (int i = 0; i < dstH; i++) {
            const int ci = int(int64_t(i) * c->chrDstH / dstH);
            int next = c->vLum.pos[i] + c->vLum.size - 1;
            const int chrNext = (c->vChr.pos[ci] + c->vChr.size - 1) << vs;
            if (chrNext > next) next = chrNext;
            next = (next >> vs) << vs;
            if (next - c->vLum.pos[i] > c->vLumBufSize) c->vLumBufSize = next - c->vLum.pos[i];
            if ((next >> vs) - c->vChr.pos[ci] > c->vChrBufSize) c->vChrBufSize = (next >> vs) - c->vChr.pos[ci];
        }
    }

    c->lumLineSamples = c->components * (dstW + 2);
    // One spare sample separates the U half of a chroma line from the V half.
    c->chrVOffset = c->chrDstW + 1;
    c->chrLineSamples = 2 * c->chrVOffset;
    c->accum = static_cast<int32_t*>(zetcom_zalloc(sizeof(int32_t) * size_t(c->lumLineSamples)));
    c->scratch = static_cast<uint8_t*>(zetcom_zalloc(3 * size_t(srcW) + 24));
    if (c->level >= ZETCOM_CPU_SSE2) {
        // Needed by the vector forms only; at the scalar level it stays null.
        c->hLine = static_cast<int16_t*>(zetcom_zalloc(sizeof(int16_t) * 3 * size_t(dstW)));
        ok = ok && c->hLine;
    }
    c->lumPixBuf = static_cast<int16_t**>(zetcom_zalloc(sizeof(int16_t*) * size_t(2 * c->vLumBufSize)));
    ok = ok && c->accum && c->scratch && c->lumPixBuf;
    for (int i = 0; ok && i < c->vLumBufSize; i++) {
        c->lumPixBuf[i] = static_cast<int16_t*>(zetcom_zalloc(sizeof(int16_t) * size_t(c->lumLineSamples)));
        // The second half of the table repeats the first, so a window that wraps still finds its
        // lines next to each other. Both entries share one buffer.
        c->lumPixBuf[i + c->vLumBufSize] = c->lumPixBuf[i];
        ok = c->lumPixBuf[i] != nullptr;
    }
    if (ok && chroma) {
        c->chrPixBuf = static_cast<int16_t**>(zetcom_zalloc(sizeof(int16_t*) * size_t(2 * c->vChrBufSize)));
        ok = c->chrPixBuf != nullptr;
        for (int i = 0; ok && i < c->vChrBufSize; i++) {
            c->chrPixBuf[i] = static_cast<int16_t*>(zetcom_zalloc(sizeof(int16_t) * size_t(c->chrLineSamples)));
            c->chrPixBuf[i + c->vChrBufSize] = c->chrPixBuf[i];
            ok = c->chrPixBuf[i] != nullptr;
        }
    }
    if (!ok) {
        zetcom_sws_freeContext(c);
        return nullptr;
    }

    // Functions.
    const bool fast = kind == ZETCOM_SWS_FAST_BILINEAR;
    // Both output functions are set whatever the format; the scan picks one by IsPlanar.
    c->yuv2yuvX = dstFormat == ZETCOM_SWS_NV12 ? yuv2yuvX_nv12_C : yuv2yuvX_C;
    c->yuv2packedX = yuv2rgbXinC_full;
    switch (srcFormat) {
    case ZETCOM_SWS_RGB24: case ZETCOM_SWS_BGR24:
        c->hyScale = hScale_rgb24_C;
        // A null fast pointer makes the scan use the filtered form, so fast bilinear is the one
        // kind that bypasses the horizontal filters.
        c->hyscale_fast = fast ? hyscale_fast_rgb_C<ReadRGB24> : nullptr;
        break;
    case ZETCOM_SWS_YUYV422: case ZETCOM_SWS_UYVY422:
        c->hyScale = hScale_yuv422_C;
        c->hyscale_fast = fast ? hyscale_fast_yuv422_C : nullptr;
        break;
    case ZETCOM_SWS_RGB565: case ZETCOM_SWS_BGR565:
        c->hyScale = hScale_rgb_C<ReadRGB16>;
        c->hyscale_fast = fast ? hyscale_fast_rgb_C<ReadRGB16> : nullptr;
        break;
    case ZETCOM_SWS_BGR32X:
        c->hyScale = hScale_rgb_C<ReadARGB32>;
        c->hyscale_fast = fast ? hyscale_fast_rgb_C<ReadARGB32> : nullptr;
        break;
    case ZETCOM_SWS_BGR8:
        c->hyScale = hScale_rgb_C<ReadBGR8>;
        c->hyscale_fast = fast ? hyscale_fast_rgb_C<ReadBGR8> : nullptr;
        break;
    case ZETCOM_SWS_RGB4:
        c->hyScale = hScale_rgb_C<ReadRGB4>;
        c->hyscale_fast = fast ? hyscale_fast_rgb_C<ReadRGB4> : nullptr;
        break;
    default:
        // Serves the luma plane of YUV420P, NV12 and GRAY8.
        c->hyScale = hScale_C;
        c->hyscale_fast = fast ? hyscale_fast_C : nullptr;
        break;
    }
    if (srcFormat == ZETCOM_SWS_NV12) {
        c->hcScale = hcscale_nv12_C;
        c->hcscale_fast = fast ? hcscale_fast_nv12_C : nullptr;
    } else {
        c->hcScale = hcscale_C;
        c->hcscale_fast = fast ? hcscale_fast_C : nullptr;
    }
    if (srcFormat == ZETCOM_SWS_BGR8 || srcFormat == ZETCOM_SWS_RGB4) InitPalette(c);
    ResetScan(c);
    // 0 means not yet known; the first slice decides.
    c->sliceDir = 0;
    return c;
}

int zetcom_sws_scale(zetcom_sws_context* c, const uint8_t* const srcPlanes[4], const int srcStrides[4],
                     int srcSliceY, int srcSliceH, uint8_t* const dstPlanes[4], const int dstStrides[4])
{
    // A null context gives 0 rows, which a caller comparing with the destination height sees as a
    // failure.
    if (!c) return 0;
    return c->swScale(c, srcPlanes, srcStrides, srcSliceY, srcSliceH, dstPlanes, dstStrides);
}

void zetcom_sws_freeContext(zetcom_sws_context* c)
{
    if (!c) return;
    if (c->lumPixBuf) {
        // Goes through the first half of the table only, since the second half points to the same
        // lines and would free them twice.
        for (int i = 0; i < c->vLumBufSize; i++) zetcom_zfree(c->lumPixBuf[i]);
        zetcom_zfree(c->lumPixBuf);
    }
    if (c->chrPixBuf) {
        for (int i = 0; i < c->vChrBufSize; i++) zetcom_zfree(c->chrPixBuf[i]);
        zetcom_zfree(c->chrPixBuf);
    }
    zetcom_zfree(c->accum);
    zetcom_zfree(c->scratch);
    zetcom_zfree(c->hLine);
    // The filters live inside the context, so their arrays have to go before the context itself.
    freeFilter(&c->hLum);
    freeFilter(&c->hChr);
    freeFilter(&c->vLum);
    freeFilter(&c->vChr);
    zetcom_zfree(c);
}

const char* zetcom_sws_format_name(int format)
{
    // Returns string constants that the caller must not free; an unlisted number gets the default
    // text and not null.
    switch (format) {
    case ZETCOM_SWS_YUV420P: return "yuv420p";
    case ZETCOM_SWS_YUYV422: return "yuyv422";
    case ZETCOM_SWS_RGB24: return "rgb24";
    case ZETCOM_SWS_BGR24: return "bgr24";
    case ZETCOM_SWS_GRAY8: return "gray8";
    case ZETCOM_SWS_UYVY422: return "uyvy422";
    case ZETCOM_SWS_BGR8: return "bgr8";
    case ZETCOM_SWS_RGB4: return "rgb4";
    case ZETCOM_SWS_NV12: return "nv12";
    case ZETCOM_SWS_BGR32X: return "bgr32x";
    case ZETCOM_SWS_RGB565: return "rgb565";
    case ZETCOM_SWS_BGR565: return "bgr565";
    default: return "Unknown format";
    }
}
