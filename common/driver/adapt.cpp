// Analog VGA auto-adjust: probes (a working copy of the capture set-up, a
// small window, a pixel buffer), the user's fixed values, the automatic pass
// (vertical start, colour corner search, phase scan, horizontal start, fine
// gains and offsets), the clock search and its objective, and the capture
// window normaliser.
#include "common/driver/adapt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/driver/adc.h"
#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"

namespace {

// Grab flags of the block: the user's fixed values and two tuning bits.
constexpr uint32_t kUserHshift = 1u << 8;
constexpr uint32_t kUserPhase = 1u << 9;
constexpr uint32_t kUserGains = 1u << 10;
constexpr uint32_t kUserVshift = 1u << 11;
constexpr uint32_t kUserPll = 1u << 12;
// The five user bits together: 0x100 + 0x200 + 0x400 + 0x800 + 0x1000 = 0x1F00.
constexpr uint32_t kUserAll = 0x1F00;
constexpr uint32_t kTuneNoSplitWarmup = 1u << 2;  // no warm-up grabs before a split picture's phase scan
constexpr uint32_t kTuneSharpness = 1u << 3;      // score phases by sharpness instead of stability

constexpr uint32_t kSignalAnalog = 0x01;
constexpr uint32_t kSignalDigital = 0x02;
constexpr uint32_t kFrontCentreGains = 0x01;  // front-end type flag: gains and offsets stay centred
constexpr uint32_t kFrontVideoDecoder = 0x10;

// Height of an ordinary probe, and the upper limit for K when a probe is built from fields.
constexpr int32_t kProbeLines = 200;
constexpr uint32_t kFormatRgb24 = 24;
constexpr uint32_t kFormatY8 = ZetFormat_Y8;
// The highest result of adapt_colordistribution: 32 histogram bins at one point each plus three
// bright channels at two points each, with nothing taken off for missing dark samples.
constexpr int32_t kColourScoreMax = 38;
// Rounds of the corner search. The intervals halve every round, so 8-bit
// ranges need at most 9; the bound only stops a search whose intervals no
// longer narrow.
constexpr int kMaxCornerRounds = 16;

struct Ranges {
    int32_t v[ADC_RANGE_COUNT] = {};
};

// Without a front end all ranges are 0. CornerSearch then has no interval to narrow, so it makes
// no grab and finds nothing.
Ranges RangesOf(const vgrabber* g)
{
    Ranges r;
    if (g->frontend && g->frontend->type)
        for (int i = 0; i < ADC_RANGE_COUNT; i++) r.v[i] = g->frontend->type->ranges[i];
    return r;
}

uint32_t FrontFlags(const vgrabber* g) { return g->frontend && g->frontend->type ? g->frontend->type->flags : 0; }
uint32_t ProtocolFlags(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->flags : 0; }
// This and the next two fall back to the full 0 to 255 range and to no retries when no protocol is
// attached.
int32_t Black(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->black_level : 0; }
int32_t White(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->white_level : 255; }
uint32_t Retries(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->retries : 0; }
bool SyncIncluded(const vgrabber* g) { return g->frontend && g->frontend->sync_included; }

// Total clocks of a line. For 640x480 at 60 Hz that is 640 + 16 + 96 + 48 = 800.
int32_t StandardTotal(vesa_videomode m)
{
    return int32_t(m.HorAddrTime) + m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch;
}

// The start of the picture by the standard timings.
int32_t StandardHstart(const vgrabber* g)
{
    const vesa_videomode m = g->params.mode;
    const int32_t offset = RangesOf(g).v[ADC_RANGE_HSYNC_OFFSET];
    // A nonzero front-end offset takes the place of the sync width. With a sync of 96 and a back
    // porch of 48 and no offset the start is 144; when the front end counts the sync in, another
    // 96 makes it 240.
    return (offset ? offset : m.HorSyncTime) + m.HorBackPorch + (SyncIncluded(g) ? m.HorSyncTime : 0);
}

// The sync lines count only when the mode's vertical sync is positive; otherwise the start is the
// back porch alone.
int32_t StandardVstart(vesa_videomode m)
{
    return m.VerBackPorch + ((m.Type & VESA_MODE_VSYNC_POS) ? m.VerSyncTime : 0);
}

void Push(vgrabber* g)
{
    g->params_changed = 1;
    vgrabber_apply_vga_params(g);
}

// Sets all three channels alike. Values are cut to 8 bits, so callers must stay within 0 to 255.
void SetGains(ioctl_vgaparams& p, int32_t gain, int32_t offset)
{
    p.gain_r = p.gain_g = p.gain_b = uint8_t(gain);
    p.offset_r = p.offset_g = p.offset_b = uint8_t(offset);
}

// The probe's window: crop, requested window, grab size and target.
void SetWindow(ioctl_vgaparams& p, const zet_rect& r)
{
    // The order x, y, width, height is relied on by WindowWidth and WindowLines, which read
    // elements 2 and 3 back.
    const int32_t w[4] = {r.x, r.y, r.width, r.height};
    memcpy(p.crop, w, sizeof w);
    memcpy(p.src_window, w, sizeof w);
    memcpy(p.target, w, sizeof w);
    p.grab_width = uint32_t(std::max(r.width, 0));
    p.grab_height = uint32_t(std::max(r.height, 0));
}

int32_t WindowWidth(const adapt* probe) { return probe->params.src_window[2]; }
int32_t WindowLines(const adapt* probe) { return probe->params.src_window[3]; }
const uint8_t* Pixels(const adapt* probe) { return static_cast<const uint8_t*>(probe->buffer.ptr); }

// Gives the probe a new window (whole lines of the clock search, the margins
// of the start search) and a buffer for it.
int Rewindow(adapt* probe, const zet_rect& r)
{
    SetWindow(probe->params, r);
    probe->pixels = uint32_t(std::max(r.width, 0)) * uint32_t(std::max(r.height, 0));
    const uint32_t need = adapt_calc_pixbuflen(probe->grabber, &probe->params);
    // The buffer only grows. A smaller window reuses it, and length then drops below buffer.size
    // to mark the part in use.
    if (need > probe->buffer.size && !adapt_mem_alloc(probe, need)) return -ZET_ENOMEM;
    probe->length = need;
    return 0;
}

// Lives on the stack of adapt_grab_frame for the duration of one I/O call.
struct GrabCall {
    adapt* probe;
    uint32_t length;
};

// Runs inside vgrabber_perform_io. The check, the selection of the grabber and the transfer stay
// in one call, and the transfer uses the probe's settings, not the grabber's own.
int GrabIo(vgrabber* g, void* call)
{
    auto* c = static_cast<GrabCall*>(call);
    if (!grab_io_can_grab_frame(&g->head, &c->probe->params)) return -ZET_ENODEV;
    vgrabber_select(g);
    uint32_t image = 0;
    return grab_protocol_retrieve_frame_kernel(g->protocol, &c->probe->params, c->probe->buffer.ptr, c->length,
                                               &image);
}

} // namespace

// ---------------------------------------------------------------------------
// Capture window

int gp_crop_apply(ioctl_vgaparams* params, zet_rect* rect, uint32_t format)
{
    // An all-zero rectangle stands for the whole picture. Any other is normalised to the picture
    // size and the format, and the caller's rectangle is updated in place.
    if (rect->x == 0 && rect->y == 0 && rect->width == 0 && rect->height == 0)
        *rect = {0, 0, params->width, params->height};
    else
        zetcom_crop_normalize_rect(rect, params->width, params->height, format);
    // Returns 1 only when the stored crop really changed, so a caller can tell whether anything
    // needs redoing.
    const int32_t now[4] = {rect->x, rect->y, rect->width, rect->height};
    if (memcmp(params->crop, now, sizeof now) == 0) return 0;
    memcpy(params->crop, now, sizeof now);
    return 1;
}

// ---------------------------------------------------------------------------
// Probes

uint32_t adapt_calc_pixbuflen(vgrabber* g, ioctl_vgaparams* params)
{
    zet_rect r{params->src_window[0], params->src_window[1], params->src_window[2], params->src_window[3]};
    // A positive result is the byte count to use. Otherwise the size is computed from the
    // rectangle, which was passed by address and may have been adjusted.
    const int n = grab_io_get_grab_rect(&g->head, &r, params->format);
    int64_t bytes = n > 0 ? n : grab_image_size(params->format, r.width, r.height);
    if (bytes < 0) bytes = 0;
    const uint32_t align = grab_io_align(grab_io_of(&g->head));
    // Rounds up to the transfer alignment: 64,000 bytes at an alignment of 4,096 leave a remainder
    // of 2,560, so 1,536 are added to give 65,536.
    if (align > 1 && bytes % align) bytes += align - bytes % align;
    return bytes > INT32_MAX ? 0 : uint32_t(bytes);
}

// Returns 1 on success and 0 on failure, the reverse of the error codes used elsewhere here. On
// failure length keeps its old value.
int adapt_mem_alloc(adapt* probe, uint32_t bytes)
{
    // Boards that need page-aligned targets get a DMA buffer instead of an ordinary one.
    const bool aligned = grab_io_flags(probe->grabber->head.board) & GRAB_IO_PAGE_ALIGNED;
    void* p = aligned ? grab_buf_realloc_dma(&probe->buffer, bytes, nullptr)
                      : grab_buf_realloc(&probe->buffer, bytes, nullptr);
    if (!p) return 0;
    probe->length = bytes;
    return 1;
}

// Builds a probe whose params can be changed freely without altering the grabber's. The start copy
// lets adapt_deinit see later whether the grabber's settings moved. The caller must end every
// probe with adapt_deinit; null means out of memory.
adapt* adapt_init(vgrabber* g, uint32_t format)
{
    auto* probe = static_cast<adapt*>(zetcom_malloc(sizeof(adapt)));
    if (!probe) return nullptr;
    memset(probe, 0, sizeof *probe);
    probe->grabber = g;
    probe->params = g->params;
    probe->start = g->params;
    ioctl_vgaparams& p = probe->params;
    p.format = format | ((ProtocolFlags(g) & GRAB_PROTOCOL_FORMAT_PROBE) ? ZetFormat_SingleFrame : 0);
    // Every probe begins at the standard horizontal start, whatever start the grabber uses now.
    // adapt_hskip relies on this.
    p.hstart = uint16_t(std::clamp(StandardHstart(g), 0, 0xFFFF));

    if (!(ProtocolFlags(g) & GRAB_PROTOCOL_FIELDS)) {
        p.field_lines = kProbeLines;
        p.fields = 1;
        p.fields8 = 1;
        p.height = kProbeLines;
    } else {
        // Whole fields of the grabber's field length L, at least 20 lines.
        const int32_t L = std::max<int32_t>(g->params.field_lines, 1);
        // M is the field length raised to a whole multiple of at least 20 lines, K caps that at
        // 200, n is the number of fields and q the lines in each. L = 8 gives M = K = 24, n = 3, q
        // = 8 and a height of 24. L = 240 gives M = 240, K = 200, n = 1, q = 200 and a height of
        // 200.
        const int32_t M = L >= 20 ? L : (20 + L - 1) / L * L;
        const int32_t K = std::min(M, kProbeLines);
        const int32_t n = (K + L - 1) / L;
        const int32_t q = (K + n - 1) / n;
        p.fields = uint16_t(n);
        p.field_lines = uint16_t(q);
        p.height = uint16_t(n * q);
        p.fields8 = uint8_t(g->params.height / q);
        p.adapt_flags |= ADAPT_FIELD_PROBE;
    }

    zet_rect window{0, 0, g->params.width, p.height};
    gp_crop_apply(&p, &window, p.format);
    // The board may adjust the rectangle, so the final window, the pixel count and the buffer size
    // are all taken after this call.
    grab_io_get_grab_rect(&g->head, &window, p.format);
    SetWindow(p, window);
    probe->pixels = uint32_t(std::max(window.width, 0)) * uint32_t(std::max(window.height, 0));
    if (!adapt_mem_alloc(probe, adapt_calc_pixbuflen(g, &p))) {
        // Nothing has been sent to the hardware yet, so releasing the memory is enough here.
        grab_buf_free(&probe->buffer);
        zetcom_free(probe);
        return nullptr;
    }
    return probe;
}

// Takes one frame with the settings already in the hardware. If no image is ready it waits for one
// and tries exactly once more.
int adapt_grab_frame(adapt* probe, uint32_t length)
{
    vgrabber* g = probe->grabber;
    GrabCall call{probe, length};
    int r = vgrabber_perform_io(GrabIo, g, &call);
    if (r == -ZET_EAGAIN && grab_io_image_wait(&g->head, 0) >= 0) r = vgrabber_perform_io(GrabIo, g, &call);
    return r;
}

// Sends the probe's settings to the hardware, then grabs. The grabber's own params stay as they
// were, so the hardware and g->params disagree until adapt_deinit runs.
int adapt_retrieve_image(adapt* probe)
{
    vgrabber* g = probe->grabber;
    // Set before the call, so even a push that fails part way is undone by adapt_deinit.
    probe->pushed = 1;
    int r = vgrabber_set_vga_params(g, &probe->params);
    if (r < 0) return r;
    // The length is computed afresh for the current window but never exceeds what the buffer was
    // allocated for.
    const uint32_t length = std::min(adapt_calc_pixbuflen(g, &probe->params), probe->length);
    r = adapt_grab_frame(probe, length);
    // Only a timeout or a broken transfer is worth repeating; other errors go straight back to the
    // caller.
    for (uint32_t i = 0; i < Retries(g) && (r == -ZET_ETIMEDOUT || r == -ZET_EPIPE); i++) r = adapt_grab_frame(probe, length);
    return r;
}

// Puts the grabber's settings back into the hardware. Callers therefore write their results into
// g->params before calling this, and this push is what makes those results take effect.
void adapt_deinit(adapt* probe)
{
    if (!probe) return;
    vgrabber* g = probe->grabber;
    if (probe->pushed || memcmp(&g->params, &probe->start, sizeof g->params) != 0)
        vgrabber_set_vga_params(g, &g->params);
    grab_buf_free(&probe->buffer);
    zetcom_free(probe);
}

// ---------------------------------------------------------------------------
// The user's values

void adapt_video_params_manual(vgrabber* g, uint32_t request)
{
    // Each block acts only if the caller asked for it, the user has fixed that value and it
    // differs from the present one. The changes gather in p so that one push covers them all.
    ioctl_vgaparams& p = g->params;
    const vesa_videomode m = p.mode;
    const uint32_t gf = p.grab_flags;
    bool changed = false;

    if ((request & ADAPT_GAINS) && (gf & kUserGains)) {
        const uint8_t now[6] = {p.gain_r, p.gain_g, p.gain_b, p.offset_r, p.offset_g, p.offset_b};
        const uint8_t user[6] = {p.user_gain_r, p.user_gain_g, p.user_gain_b,
                                 p.user_offset_r, p.user_offset_g, p.user_offset_b};
        // Equal values still count as a change while the two calibration bits are not both set,
        // for instance before the first calibration.
        if (memcmp(now, user, sizeof now) != 0 || (p.calib_valid & 3) != 3) {
            p.gain_r = user[0];
            p.gain_g = user[1];
            p.gain_b = user[2];
            p.offset_r = user[3];
            p.offset_g = user[4];
            p.offset_b = user[5];
            p.calib_valid |= 3;
            // The adapt_flags bits set in this function mark values that came from the user; the
            // automatic pass clears them when it sets the same values itself.
            p.adapt_flags |= 0x02;
            changed = true;
        }
    }
    if ((request & ADAPT_PHASE) && (gf & kUserPhase) && p.phase != p.user_phase) {
        p.phase = p.user_phase;
        p.adapt_flags |= ADAPT_PHASE;
        changed = true;
    }
    if ((request & ADAPT_HTOTAL) && (gf & kUserPll)) {
        // The user's value is a shift from the standard total, not a total: 800 with a shift of -5
        // gives 795. The sum is made in 64 bits so that an extreme shift is clamped and does not
        // wrap.
        const uint16_t total = uint16_t(std::clamp<int64_t>(int64_t(StandardTotal(m)) + p.user_pllshift, 0, 0xFFFF));
        if (p.htotal != total) {
            p.htotal = total;
            p.adapt_flags |= ADAPT_HTOTAL;
            changed = true;
        }
    }
    if ((request & ADAPT_VSTART) && (gf & kUserVshift)) {
        // The vertical start is an 8-bit field, hence the limit of 255.
        const uint8_t v = uint8_t(std::clamp<int64_t>(int64_t(StandardVstart(m)) + p.user_vshift, 0, 255));
        if (p.vstart != v) {
            p.vstart = v;
            p.adapt_flags |= ADAPT_VSTART;
            changed = true;
        }
    }
    if ((request & ADAPT_HSTART) && (gf & kUserHshift)) {
        const uint16_t h = uint16_t(std::clamp<int64_t>(int64_t(StandardHstart(g)) + p.user_hshift, 0, 0xFFFF));
        if (p.hstart != h) {
            p.hstart = h;
            p.adapt_flags |= ADAPT_HSTART;
            // This push also carries whatever the blocks above changed, so returning here loses
            // nothing.
            Push(g);
            return;
        }
    }
    if (changed) Push(g);
}

// ---------------------------------------------------------------------------
// Scores

int32_t log2_fixed(uint32_t x)
{
    // Returns 1024 times the base-2 logarithm, with both 0 and 1 giving 0. For 8, top is 3 and the
    // fraction stays 0, so the result is 3,072.
    if (x <= 1) return 0;
    int32_t top = 31;
    while (!(x & (1u << top))) top--;
    // x / 2^top in 1.15 fixed point, then one fraction bit per squaring.
    uint64_t v = top >= 15 ? x >> (top - 15) : uint64_t(x) << (15 - top);
    int32_t fraction = 0;
    for (int i = 0; i < 10; i++) {
        // Squaring doubles the logarithm, so a result of 2 or more means the next fraction bit is
        // 1. For x = 3, v starts at 1.5; its square 2.25 gives a 1 bit and is halved to 1.125 for
        // the next step. v stays below 2^16, so the square fits easily.
        v = (v * v) >> 15;
        fraction <<= 1;
        if (v >= (2u << 15)) {
            v >>= 1;
            fraction |= 1;
        }
    }
    return top * 1024 + fraction;
}

// Scores a clock guess from a grab of whole lines: strong edges raise the score and black pixels
// lower it. Since the black term counts double, doubling the black pixels costs about 2,048 while
// doubling the edges gains about 1,024.
int32_t adapt_pll_objective(vgrabber* g, const uint8_t* image, int32_t width, int32_t lines)
{
    const int32_t base = log2_fixed(uint32_t(std::max(width - 1, 0)));
    if (lines < 1 || width < 2) return base;
    const int32_t black = Black(g), white = White(g);
    // With black 0 and white 255 the step between neighbours must reach 212; with 16 and 235 it
    // must reach 198.
    const int32_t threshold = black + 5 * (white - black) / 6;
    uint32_t edges = 0, blacks = 0;
    for (int32_t y = 0; y < lines; y++) {
        const uint8_t* row = image + size_t(y) * size_t(width);
        for (int32_t x = 1; x < width; x++) {
            if (std::abs(int32_t(row[x]) - int32_t(row[x - 1])) >= threshold) edges++;
            if (row[x] <= black) blacks++;
        }
    }
    // Adding 1 lets a count of 0 contribute nothing.
    return base + log2_fixed(edges + 1) - 2 * log2_fixed(blacks + 1);
}

// Scores how well the picture fills the brightness range. Each of 32 bins, 8 levels wide, earns a
// point once it holds 8 samples, and each channel with enough samples at 250 or above earns two.
// The result lies between 0 and 38.
int32_t adapt_colordistribution(const uint8_t* rgb, uint32_t pixels, int32_t* clipping)
{
    const uint64_t samples = uint64_t(pixels) * 3;
    uint64_t histogram[32] = {};
    uint64_t dark[3] = {}, bright[3] = {};
    for (uint64_t i = 0; i < samples; i++) {
        const uint8_t v = rgb[i];
        histogram[v >> 3]++;
        if (v < 2) dark[i % 3]++;
        if (v >= 250) bright[i % 3]++;
    }
    int32_t score = 0;
    for (uint64_t bin : histogram) score += bin >= 8 ? 1 : 0;
    // The needed counts grow with the image. A probe of 800 by 200 has 480,000 samples and needs 3
    // bright and 37 dark ones per channel; small images need 2 and 32.
    const uint64_t brightNeed = samples < 320000 ? 2 : samples / 160000;
    const uint64_t darkNeed = samples < 409600 ? 32 : samples / 12800;
    int clipped = 0;
    for (uint64_t b : bright)
        if (b >= brightNeed) {
            score += 2;
            clipped++;
        }
    // Clipping is reported only when at least two channels have reached the bright limit.
    if (clipping) *clipping = clipped >= 2 ? 1 : 0;
    // The penalty is fixed before the loop, so each channel lacking dark samples costs the same. A
    // score of 38 loses 12 for each, and 2 remain if all three lack them.
    const int32_t s = score / 3;
    for (uint64_t d : dark)
        if (d < darkNeed) score -= s;
    return score;
}

// Counts strong steps between neighbouring pixels per channel. The integer division drops
// differences below 128 and turns larger ones into 1, so noise adds nothing.
int64_t adapt_sharpness(void*, const uint8_t* rgb, uint32_t pixels)
{
    int64_t sum = 0;
    for (uint64_t i = 1; i < pixels; i++)
        for (int c = 0; c < 3; c++) sum += std::abs(int32_t(rgb[3 * i + c]) - int32_t(rgb[3 * (i - 1) + c])) / 128;
    return sum;
}

// Each compared byte earns 256 less its difference between the two images. Identical images score
// n * 256, and a larger result means a steadier picture. A stride of 0 is taken as 1, since the
// loop would otherwise not advance.
int64_t adapt_stability(void*, const uint8_t* a, const uint8_t* b, uint32_t length, uint32_t stride)
{
    if (stride == 0) stride = 1;
    int64_t n = 0, sum = 0;
    for (uint64_t i = 0; i < length; i += stride) {
        n++;
        sum += std::abs(int32_t(a[i]) - int32_t(b[i]));
    }
    return n * 256 - sum;
}

int adapt_is_column_black(vgrabber* g, int32_t column, const uint8_t* image, int32_t width, int32_t lines,
                          int32_t threshold)
{
    // A column outside the window has nothing to show: black.
    if (column < 0 || column >= width) return 1;
    const int32_t level = Black(g) + threshold;
    int count = 0;
    // The two rows at the top and bottom are ignored, and five brighter pixels are enough to call
    // the column lit. With fewer than nine lines there are not five rows to test, so the column
    // always counts as black.
    for (int32_t y = 2; y <= lines - 3 && count < 5; y++)
        if (image[size_t(y) * size_t(width) + size_t(column)] > level) count++;
    return count < 5 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Fitness

int adapt_picture_fitness(vgrabber* g, int32_t* edges)
{
    const ioctl_vgaparams& p = g->params;
    // Returns 0 without a grab when there is no analog signal or the user has fixed all five
    // values, as there would be nothing left to adjust.
    if (!(p.signal_flags & kSignalAnalog) || (p.grab_flags & kUserAll) == kUserAll) return 0;
    adapt* probe = adapt_init(g, kFormatY8);
    if (!probe) return -ZET_ENOMEM;
    const int r = adapt_retrieve_image(probe);
    if (r < 0) {
        adapt_deinit(probe);
        return r;
    }
    uint64_t histogram[256] = {};
    const uint8_t* image = Pixels(probe);
    const uint32_t n = std::min(probe->pixels, probe->length);
    for (uint32_t i = 0; i < n; i++) histogram[image[i]]++;
    uint64_t sum = 0;
    for (int level = 0; level < 256; level++) sum += uint64_t(level) * histogram[level];
    const int mean = probe->pixels ? int(sum / probe->pixels) : 0;
    // The edge figure is optional and is scaled to edges per 512 neighbouring pairs. A window of
    // 640 by 200 has 127,800 pairs, so 2,556 edges give 10. When the grab fails, the caller's
    // variable is left alone.
    if (edges) {
        const int32_t w = WindowWidth(probe), lines = WindowLines(probe);
        const int32_t black = Black(g), white = White(g);
        const int32_t threshold = black + 5 * (white - black) / 6;
        uint64_t count = 0;
        // Keeps the divisor above 0 and the scan within the bytes that were grabbed.
        if (w > 1 && lines > 0 && uint64_t(w) * uint64_t(lines) <= n) {
            for (int32_t y = 0; y < lines; y++)
                for (int32_t x = 1; x < w; x++) {
                    const uint8_t* row = image + size_t(y) * size_t(w);
                    if (std::abs(int32_t(row[x]) - int32_t(row[x - 1])) >= threshold) count++;
                }
            *edges = int32_t(count * 512 / (uint64_t(w - 1) * uint64_t(lines)));
        } else {
            *edges = 0;
        }
    }
    adapt_deinit(probe);
    return mean;
}

// ---------------------------------------------------------------------------
// Horizontal start

int adapt_hskip(vgrabber* g)
{
    // Finds the first lit column near the standard start and stores it in g->params.hstart.
    // Returns 1 only then; errors and an unsuccessful search both return 0 and leave the start
    // unchanged.
    adapt* probe = adapt_init(g, kFormatY8);
    if (!probe) return 0;
    ioctl_vgaparams& p = probe->params;
    const int32_t h = p.hstart;
    const int32_t backPorch = g->params.mode.HorBackPorch;
    // How far to look left of the standard start: the back porch less 8 columns, but not past
    // column 0. A back porch of 48 and h = 144 give m = 40.
    const int32_t m = backPorch > 8 ? std::min(h, backPorch - 8) : 0;
    int32_t e;
    if (ProtocolFlags(g) & GRAB_PROTOCOL_FIELDS) {
        if (adapt_retrieve_image(probe) < 0) {
            adapt_deinit(probe);
            return 0;
        }
        // In field mode e is 0 or negative: it pulls the last tested start back so that it does
        // not pass 254 times hsplit.
        const int32_t reach = 254 * int32_t(g->params.hsplit);
        e = reach < h ? reach - h : 0;
    } else {
        // How far to look right: the picture must still end 4 clocks before the line does. With a
        // total of 800, h = 144 and a width of 640, e is 12.
        e = std::max(0, int32_t(g->params.htotal) - 4 - h - int32_t(g->params.width));
    }
    const int32_t lines = WindowLines(probe);
    // The extra 7 columns serve the look-ahead below. With e = 12 and m = 40 the window is 59 wide
    // and columns 0 to 52 are candidates.
    const int32_t width = e + 7 + m;
    if (width <= 0 || e + m < 0 || Rewindow(probe, {0, 0, width, lines}) < 0) {
        adapt_deinit(probe);
        return 0;
    }
    p.hstart = uint16_t(h - m);
    // Bytes the grab does not fill then read as 0 and not as leftovers from an earlier image.
    memset(probe->buffer.ptr, 0, probe->buffer.size);
    if (adapt_retrieve_image(probe) < 0) {
        adapt_deinit(probe);
        return 0;
    }
    const uint8_t* image = Pixels(probe);
    const int32_t black = Black(g), white = White(g);
    int32_t noise = 0;
    // Column 0 is taken as blank, so its brightest pixel measures the noise that the threshold
    // must clear.
    for (int32_t y = 2; y <= lines - 3; y++) noise = std::max<int32_t>(noise, image[size_t(y) * size_t(width)]);
    const int32_t t = noise > black ? noise - black + 12 : 12;
    int found = 0;
    // If column 0 is too bright, it is probably already picture and no edge can be told apart, so
    // the search gives up. With black 0 and white 255 the limit is 48, so noise up to 36 is
    // accepted.
    if (t <= (white - black) * 48 / 255 + black) {
        for (int32_t c = 0; c <= e + m && !found; c += 2) {
            if (adapt_is_column_black(g, c, image, width, lines, t)) continue;
            int lit = 0;
            // A lit column counts as the start only if at least 4 of the next 7 are lit too, which
            // keeps a lone bright column from being taken for the picture.
            for (int32_t k = 1; k <= 7; k++) lit += adapt_is_column_black(g, c + k, image, width, lines, t) ? 0 : 1;
            if (lit >= 4) {
                // Converts the window column back to a line position: with h = 144 and m = 40,
                // column 40 is the standard start again.
                g->params.hstart = uint16_t(h - m + c);
                found = 1;
            }
        }
    }
    adapt_deinit(probe);
    return found;
}

// ---------------------------------------------------------------------------
// Clock

int adapt_pll(vgrabber* g)
{
    // Tries totals around the standard one, scores a grab of whole lines for each, and keeps the
    // best in g->params.htotal. Returns 0 or the error that stopped the scan.
    ioctl_vgaparams& gp = g->params;
    if (!(gp.signal_flags & kSignalAnalog) || (gp.grab_flags & kUserPll)) return 0;
    const int32_t T = StandardTotal(gp.mode);
    // Field-based capture skips the search and takes the standard total as locked.
    if (ProtocolFlags(g) & GRAB_PROTOCOL_FIELDS) {
        g->pll_locked = 1;
        gp.htotal = uint16_t(T);
        gp.adapt_flags &= ~ADAPT_HTOTAL;
        return 0;
    }
    // The search reaches 20 clocks either way, or T / 300 from 6,000 clocks up. For T = 800 it
    // covers 780 to 820 in steps of 2, then tries the neighbours one clock away.
    const int32_t R = T < 6000 ? 20 : T / 300;
    if (T <= R) return -ZET_EINVAL;  // no picture to scan around
    adapt* probe = adapt_init(g, kFormatY8);
    if (!probe) return -ZET_ENOMEM;
    const int32_t lines = WindowLines(probe);
    const uint16_t savedHstart = gp.hstart;
    // Starting at 0 makes the grab cover the whole line, blanking included. The old start is put
    // back before the probe is released.
    gp.hstart = 0;
    probe->params.hstart = 0;

    int error = 0;
    int32_t bestD = 0, bestScore = INT32_MIN;
    auto score = [&](int32_t d) -> bool {
        const uint16_t total = uint16_t(std::clamp(T + d, 0, 0xFFFF));
        probe->params.htotal = total;
        gp.htotal = total;
        // The window must be as wide as the total being tried, so that one image row is one scan
        // line.
        int r = Rewindow(probe, {0, 0, T + d, lines});
        if (r >= 0) r = adapt_retrieve_image(probe);
        if (r < 0) {
            // After a failure the standard total goes back into both copies, so the release of the
            // probe does not push a trial value.
            gp.htotal = uint16_t(T);
            probe->params.htotal = uint16_t(T);
            error = r;
            return false;
        }
        const int32_t s = adapt_pll_objective(g, Pixels(probe), T + d, lines);
        // On equal scores the later try wins.
        if (s >= bestScore) {
            bestScore = s;
            bestD = d;
        }
        return true;
    };
    bool ok = true;
    for (int32_t d = -R; d <= R && ok; d += R / 10) ok = score(d);
    if (ok) {
        const int32_t step = std::max(R / 20, 1);
        // bestD can change while the refinement runs, so the loop needs its own copy of the
        // centre.
        const int32_t coarse = bestD;
        for (int32_t d = std::max(coarse - step, -R); d <= std::min(coarse + step, R) && ok; d += step)
            if (d != coarse) ok = score(d);
    }
    if (ok) {
        // Until here htotal still holds the last total tried, which need not be the best.
        gp.htotal = uint16_t(T + bestD);
        gp.adapt_flags &= ~ADAPT_HTOTAL;
    }
    g->pll_locked = ok ? 1 : 0;
    // Must come before adapt_deinit, which sends g->params to the hardware.
    gp.hstart = savedHstart;
    adapt_deinit(probe);
    // A new total moves the picture within the line, so the horizontal start is searched again,
    // unless the user fixed it. The first probe is released beforehand because adapt_hskip makes
    // its own.
    if (g->pll_locked && gp.htotal && !(gp.grab_flags & kUserHshift)) adapt_hskip(g);
    return error;
}

// ---------------------------------------------------------------------------
// Automatic pass

namespace {

// Pairs of probe images: the second buffer holds the first grab.
struct PairBuffer {
    // Owned here, so each return of the automatic pass releases it.
    uint8_t* data = nullptr;
    ~PairBuffer() { zetcom_free(data); }
};

// Grabs twice; the first image is left in `first`. 0 or the error.
int GrabTwice(adapt* probe, uint8_t* first)
{
    int r = adapt_retrieve_image(probe);
    if (r < 0) return r;
    // The second grab reuses the probe's buffer, so the first image is saved now; first must have
    // room for probe->length bytes.
    memcpy(first, probe->buffer.ptr, probe->length);
    r = adapt_retrieve_image(probe);
    return r < 0 ? r : 0;
}

struct CornerResult {
    bool failed = false;
    bool apply = false;        // the decision took the result
    bool fine = false;         // ... because of request bit 1 or 2
    int32_t endScore = 1;      // a score of 0 or less ends the pass
    int32_t gain = 0, offset = 0;
    bool found = false;
};

CornerResult CornerSearch(vgrabber* g, adapt* probe, uint32_t request)
{
    // Searches gain and offset together. Bit 0 of a corner number picks the high gain and bit 1
    // the high offset. Each round grabs at the corners of the current ranges, keeps the best
    // colour score and halves both ranges towards that corner, until both are within tolerance.
    const Ranges R = RangesOf(g);
    ioctl_vgaparams& p = probe->params;
    // Starting this near the top brings blank lines into the grab. The caller restores the probe's
    // vertical start afterwards.
    p.vstart = uint8_t(std::min<int32_t>(p.vstart, 2));
    int32_t gLo = R.v[6], gHi = R.v[7];
    const int32_t gTol = R.v[8];
    int32_t oLo = R.v[0];
    // Pictures narrower than 800 may have a lower ceiling for the offset; a value of 0 means there
    // is none.
    int32_t oHi = (R.v[12] > 0 && g->params.width < 800) ? std::min(R.v[12], R.v[1]) : R.v[1];
    const int32_t oTol = R.v[2];

    CornerResult out;
    int32_t best = 0, bestCorner = -1;
    static constexpr int kOrder[4] = {0, 2, 3, 1};
    for (int round = 0; round < kMaxCornerRounds && (gHi - gLo > gTol || oHi - oLo > oTol); round++) {
        const int32_t previous = bestCorner;
        int32_t roundBest = best, roundCorner = bestCorner;
        for (int corner : kOrder) {
            // When a range has shrunk to one value, its high corner equals its low corner and
            // would only repeat a grab.
            if ((corner & 1) && gHi == gLo) continue;
            if ((corner & 2) && oHi == oLo) continue;
            // The winner of the last round keeps its gain and offset through the narrowing, so its
            // score still holds in best and no new grab is needed.
            if (corner == previous) continue;
            SetGains(p, (corner & 1) ? gHi : gLo, (corner & 2) ? oHi : oLo);
            if (adapt_retrieve_image(probe) < 0) {
                out.failed = true;
                break;
            }
            const int32_t s = adapt_colordistribution(Pixels(probe), std::min(probe->pixels, probe->length / 3), nullptr);
            // A score this low means there is no usable picture, so the whole automatic pass ends
            // instead of tuning to it.
            if (s <= 0) {
                out.endScore = s;
                return out;
            }
            if (s >= roundBest) {
                roundBest = s;
                roundCorner = corner;
            }
        }
        if (out.failed) break;
        best = roundBest;
        bestCorner = roundCorner;
        if (bestCorner < 0) break;
        out.found = true;
        out.gain = (bestCorner & 1) ? gHi : gLo;
        out.offset = (bestCorner & 2) ? oHi : oLo;
        // Narrow. A step of 0 would leave an interval wider than its
        // tolerance for ever: such an interval moves by 1.
        const int32_t d = std::max((gHi - gLo) / 2, gHi - gLo > gTol ? 1 : 0);
        // The low gain won, so the high end comes down: 0 to 255 has d = 127 and becomes 0 to 128.
        if (!(bestCorner & 1)) {
            gHi -= d;
        } else if (best == kColourScoreMax) {
            // Every bin used and every channel clipping: less contrast.
            const int32_t oldHigh = gHi;
            gHi = std::min(oldHigh + d, R.v[7]);
            // The range moves up instead of shrinking: 64 to 128 becomes 128 to 160. The winning
            // gain is now the low end, which is why the corner's gain bit is cleared next.
            gLo = oldHigh;
            bestCorner &= ~1;
        } else {
            gLo += d;
        }
        const int32_t e = std::max((oHi - oLo) / 2, oHi - oLo > oTol ? 1 : 0);
        if (bestCorner & 2)
            oLo += e;
        else
            oHi -= e;
    }
    if (out.failed) {
        // After a failed grab, the result of the last completed round is used only if the request
        // insists on applying gains.
        out.apply = (request & ADAPT_GAIN_ALWAYS) && out.found;
        return out;
    }
    if (!out.found) return out;
    const ioctl_vgaparams& gp = g->params;
    if (request & ADAPT_GAIN_UNLESS_KEPT) {
        const int32_t cg = gp.gain_r, co = gp.offset_r;
        const bool keepGain = R.v[10] + out.gain <= cg && (out.gain <= R.v[9] || cg <= R.v[9] + out.gain);
        const bool keepOffset = R.v[4] + out.offset <= co && (out.offset <= R.v[3] || co <= R.v[3] + out.offset);
        if (!(keepGain && keepOffset)) out.apply = out.fine = true;
    }
    if (!out.apply && (request & ADAPT_GAIN_APPLY)) out.apply = out.fine = true;
    // This bit applies the result but does not ask for the fine search.
    if (request & ADAPT_GAIN_ALWAYS) out.apply = true;
    return out;
}

// Per channel the (gain, offset) whose two grabs differ least. 0, or the
// score of 0 or less or the error that ended it.
int FineSearch(vgrabber* g, adapt* probe, uint8_t* first)
{
    // Tries every pair in a small grid around the gains and offsets now in g->params, grabbing
    // twice for each. The ranges are relative to the red channel's values, so the caller must
    // store the coarse result first.
    const Ranges R = RangesOf(g);
    ioctl_vgaparams& gp = g->params;
    const int32_t oFrom = std::max(0, R.v[3] + gp.offset_r);
    int32_t oTo = std::min(63, R.v[4] + gp.offset_r);
    if (R.v[12] > 0 && gp.width < 800) oTo = std::min(oTo, R.v[12]);
    // A step of 0 becomes 1 and a negative one loses its sign, as the loop would not end
    // otherwise.
    const int32_t oStep = R.v[5] ? std::abs(R.v[5]) : 1;
    const int32_t gFrom = std::max(0, R.v[9] + gp.gain_r), gTo = std::min(255, R.v[10] + gp.gain_r);
    const int32_t gStep = R.v[11] ? std::abs(R.v[11]) : 1;
    int64_t best[3] = {0, 0, 0};
    int32_t bestGain[3] = {gp.gain_b, gp.gain_g, gp.gain_r};
    int32_t bestOffset[3] = {gp.offset_b, gp.offset_g, gp.offset_r};
    const uint32_t n = std::min(probe->pixels, probe->length);
    for (int32_t o = oFrom; o <= oTo; o += oStep)
        for (int32_t gain = gFrom; gain <= gTo; gain += gStep) {
            SetGains(probe->params, gain, o);
            const int r = GrabTwice(probe, first);
            // The grabber's values are written only after the whole grid, so an early return
            // leaves the coarse result in place.
            if (r < 0) return r;
            const uint8_t* second = Pixels(probe);
            for (int c = 0; c < 3; c++) {
                int64_t sum = 0;
                for (uint32_t i = uint32_t(c); i < n; i += 3) sum += std::abs(int32_t(second[i]) - int32_t(first[i]));
                const int64_t s = int64_t(probe->pixels) * 256 - sum;
                if (s <= 0) return int(std::max<int64_t>(s, INT32_MIN));
                // Only a strictly better score replaces the best, so ties go to the lower offset
                // and then the lower gain.
                if (s > best[c]) {
                    best[c] = s;
                    bestGain[c] = gain;
                    bestOffset[c] = o;
                }
            }
        }
    // Probe bytes are blue, green, red.
    gp.gain_b = uint8_t(bestGain[0]);
    gp.offset_b = uint8_t(bestOffset[0]);
    gp.gain_g = uint8_t(bestGain[1]);
    gp.offset_g = uint8_t(bestOffset[1]);
    gp.gain_r = uint8_t(bestGain[2]);
    gp.offset_r = uint8_t(bestOffset[2]);
    return 0;
}

// The phase whose two grabs differ least (or that is sharpest). 0 or the
// error that ended the scan.
int PhaseScan(vgrabber* g, adapt* probe, uint8_t* first)
{
    // Tries the eight phases 0, 4, up to 28 and stores the winner in both the grabber's and the
    // probe's settings, so later grabs with this probe use it.
    ioctl_vgaparams& gp = g->params;
    const uint32_t tune = gp.grab_flags;
    if (gp.hsplit >= 2 && !(tune & kTuneNoSplitWarmup))
        for (int ph = 0; ph < 32; ph += 4) {
            probe->params.phase = uint8_t(ph);
            // Only the grab itself matters in this warm-up; its image and its result are ignored.
            adapt_retrieve_image(probe);
        }
    int64_t bestScore = 0;
    int32_t bestPhase = gp.phase;
    for (int ph = 0; ph < 32; ph += 4) {
        probe->params.phase = uint8_t(ph);
        int r = adapt_retrieve_image(probe);
        // A failed first grab ends the scan and leaves the grabber's phase unchanged.
        if (r < 0) return r;
        int64_t s;
        if (!(tune & kTuneSharpness)) {
            memcpy(first, probe->buffer.ptr, probe->length);
            r = adapt_retrieve_image(probe);
            // A failed second grab is milder: only a lost board ends the scan. Otherwise the phase
            // is scored one below the best, so it cannot win.
            if (r == -ZET_ENODEV) return r;
            if (r < 0) {
                s = bestScore - 1;
            } else {
                const uint8_t* second = Pixels(probe);
                int64_t sum = 0;
                for (uint32_t i = 0; i < probe->length; i++) sum += std::abs(int32_t(second[i]) - int32_t(first[i]));
                s = int64_t(probe->length) * 256 - sum;
            }
        } else {
            s = adapt_sharpness(nullptr, Pixels(probe), std::min(probe->pixels, probe->length / 3)) / 16;
        }
        // On equal scores the later phase wins.
        if (s >= bestScore) {
            bestScore = s;
            bestPhase = ph;
        }
    }
    gp.phase = uint8_t(bestPhase);
    probe->params.phase = uint8_t(bestPhase);
    gp.adapt_flags &= ~ADAPT_PHASE;
    return 0;
}

} // namespace

int adapt_video_params_auto(vgrabber* g, uint32_t request)
{
    // The order matters: vertical start and gains come first so that the phase scan sees a usable
    // picture, and the horizontal search and fine tuning then work with the phase found. Values
    // fixed by the user are skipped throughout.
    if (request == 0) return 0;
    ioctl_vgaparams& gp = g->params;
    const vesa_videomode m = gp.mode;
    const uint32_t gf = gp.grab_flags;

    // Digital signals and video decoders need no test grabs: the start positions follow from the
    // mode's timings alone, and gains and phase are left as they are.
    if ((gp.signal_flags & kSignalDigital) || (FrontFlags(g) & kFrontVideoDecoder)) {
        const bool digital = (gp.signal_flags & kSignalDigital) != 0;
        const ioctl_vgaparams before = gp;
        if ((request & ADAPT_HSTART) && !(gf & kUserHshift))
            gp.hstart = uint16_t(digital ? m.HorBackPorch : std::clamp(StandardHstart(g), 0, 0xFFFF));
        if ((request & ADAPT_VSTART) && !(gf & kUserVshift))
            gp.vstart = uint8_t(digital ? m.VerBackPorch : StandardVstart(m));
        if (digital) gp.adapt_flags &= ~(ADAPT_HSTART | ADAPT_VSTART);
        // Pushes only when a start really moved, which avoids disturbing a running capture for
        // nothing.
        if (gp.hstart != before.hstart || gp.vstart != before.vstart) Push(g);
        return 0;
    }

    adapt* probe = adapt_init(g, kFormatRgb24);
    if (!probe) return -ZET_ENOMEM;
    PairBuffer first;
    // As large as the probe's buffer, since GrabTwice and PhaseScan copy a full image into it.
    first.data = static_cast<uint8_t*>(zetcom_malloc(std::max<uint32_t>(probe->buffer.size, 1)));
    if (!first.data) {
        adapt_deinit(probe);
        return -ZET_ENOMEM;
    }
    int result = 0;

    if ((request & ADAPT_VSTART) && !(gf & kUserVshift)) {
        gp.vstart = uint8_t(StandardVstart(m));
        probe->params.vstart = gp.vstart;
        gp.adapt_flags &= ~ADAPT_VSTART;
    }

    bool fine = false;
    if ((request & ADAPT_GAINS) && !(gf & kUserGains)) {
        const Ranges R = RangesOf(g);
        if (FrontFlags(g) & kFrontCentreGains) {
            // These front ends get the middle of each range without a search: 0 to 255 gives 127.
            SetGains(gp, (R.v[6] + R.v[7]) / 2, (R.v[0] + R.v[1]) / 2);
            gp.calib_valid |= 3;
        } else {
            const CornerResult c = CornerSearch(g, probe, request);
            // The pass stops here and returns the score itself. A vertical start set above is kept
            // and reaches the hardware through adapt_deinit.
            if (c.endScore <= 0) {
                adapt_deinit(probe);
                return c.endScore;
            }
            if (c.apply && c.found) {
                SetGains(gp, c.gain, c.offset);
                gp.calib_valid |= 3;
            }
            fine = c.fine && !c.failed;
        }
        // The corner search leaves its last trial values and a reduced vertical start in the
        // probe. They are replaced by the chosen ones, or the phase scan would judge the wrong
        // picture.
        probe->params.vstart = gp.vstart;
        probe->params.gain_r = gp.gain_r;
        probe->params.gain_g = gp.gain_g;
        probe->params.gain_b = gp.gain_b;
        probe->params.offset_r = gp.offset_r;
        probe->params.offset_g = gp.offset_g;
        probe->params.offset_b = gp.offset_b;
        gp.adapt_flags &= ~0x02u;
    }

    if ((request & ADAPT_PHASE) && !(gf & kUserPhase)) result = PhaseScan(g, probe, first.data);

    // adapt_hskip builds a second probe from g->params, so it already uses the gains and phase
    // chosen above. The flag is cleared only if a start was found.
    if (result >= 0 && (request & ADAPT_HSTART) && !(gf & kUserHshift) && adapt_hskip(g))
        gp.adapt_flags &= ~ADAPT_HSTART;

    if (result >= 0 && fine) result = FineSearch(g, probe, first.data);

    // Sends all the values chosen above to the hardware and releases the probe, also when a step
    // has failed.
    adapt_deinit(probe);
    return result;
}
