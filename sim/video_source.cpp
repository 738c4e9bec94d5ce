// The simulated video source: DMT timings, the analog and DVI records the
// first-generation front-ends measure, and the test picture in the FPGA's
// capture formats.
#include "sim/video_source.h"

#include <cstring>

namespace {

// VESA DMT timings: pixel clock; horizontal active, front porch, sync, back
// porch; vertical likewise; sync polarities.
const SimDmtMode kModes[] = {
    {"640x480@60", 25175000, 640, 16, 96, 48, 480, 10, 2, 33, false, false, false},
    {"800x600@60", 40000000, 800, 40, 128, 88, 600, 1, 4, 23, true, true, false},
    {"1024x768@60", 65000000, 1024, 24, 136, 160, 768, 3, 6, 29, false, false, false},
    {"1024x768@75", 78750000, 1024, 16, 96, 176, 768, 1, 3, 28, true, true, false},
    {"1280x720@60", 74250000, 1280, 110, 40, 220, 720, 5, 5, 20, true, true, false},
    {"1280x768@60", 79500000, 1280, 64, 128, 192, 768, 3, 7, 20, false, true, false},  // syncs of both polarities
    {"1280x1024@60", 108000000, 1280, 48, 112, 248, 1024, 1, 3, 38, true, true, false},
    {"1920x1080@60", 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, true, true, false},
    {"1920x1200@60", 193250000, 1920, 136, 200, 336, 1200, 3, 6, 36, false, true, false},  // dual link
    // 1080i: 1125 lines a frame, 562 and 563 a field; per field 540 active.
    // Its timings are measured (the analog record); no picture is drawn of it.
    {"1920x1080i@60", 74250000, 1920, 88, 44, 148, 540, 2, 5, 15, true, true, true},
};

// Low byte goes first whatever the host's byte order; bits above 16 are dropped, so callers must
// range-check or mask the value.
void Put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The cast widens the sum to unsigned 32 bits. 1024x768@60 gives 1024 + 24 + 136 + 160 = 1344
// pixels a line.
uint32_t HTotal(const SimDmtMode* m) { return uint32_t(m->hActive) + m->hFront + m->hSync + m->hBack; }
// For an interlaced entry this is the shorter field: 540 + 2 + 5 + 15 = 562 lines.
uint32_t VTotal(const SimDmtMode* m) { return uint32_t(m->vActive) + m->vFront + m->vSync + m->vBack; }

// The pattern: luma and chroma of raster sample (x, y), RGB of it.
uint8_t Luma(uint32_t x, uint32_t y) { return uint8_t(16 + (x * 3 + y * 5) % 220); }
// Halving x and y first gives all four pixels of an even-aligned 2 x 2 block the same value; the
// modulus keeps it within 16 to 239.
uint8_t ChromaU(uint32_t x, uint32_t y) { return uint8_t(16 + ((x / 2) * 7 + (y / 2) * 3) % 224); }
uint8_t ChromaV(uint32_t x, uint32_t y) { return uint8_t(16 + ((x / 2) * 2 + (y / 2) * 9) % 224); }
// Each channel wraps modulo 256, so large raster positions are fine.
void Rgb(uint32_t x, uint32_t y, uint8_t out[3])
{
    out[0] = uint8_t(x + y);
    out[1] = uint8_t(x * 2 + y * 3);
    out[2] = uint8_t(x ^ y);
}

}  // namespace

// The table is static: the pointer stays valid and must not be freed. A null count is allowed.
const SimDmtMode* SimDmt_Modes(int* count)
{
    if (count) *count = int(sizeof kModes / sizeof kModes[0]);
    return kModes;
}

// The match is exact and case-sensitive; a null name finds nothing.
const SimDmtMode* SimDmt_Find(const char* name)
{
    for (const SimDmtMode& m : kModes)
        if (name && strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

// s1 and s2 must not be null: they are cleared even when there is no mode.
void SimDmt_AnalogRecord(const SimDmtMode* m, uint8_t record[12], uint8_t* s1, uint8_t* s2, int syncClass)
{
    memset(record, 0, 12);
    *s1 = *s2 = 0;
    if (!m) return;
    // The FPGA counts reference clocks per line and lines per frame (per
    // field, the shorter one, of an interlaced raster).
    const uint32_t t1 = uint32_t(uint64_t(SIM_REF_CLOCK) * HTotal(m) / m->pixelClock);
    uint32_t lines = VTotal(m);
    const bool inT0 = syncClass == SIM_SYNC_COMPOSITE || syncClass == SIM_SYNC_ON_GREEN;
    // 1024x768@60 goes from 806 to 812 lines here, and a 1080i field from 562 to 562 + 3 * 5 =
    // 577.
    if (syncClass == SIM_SYNC_ON_GREEN) lines += (m->interlaced ? 3u : 1u) * m->vSync;
    // The polarity flags sit in bits 12 and 13, so the line count must stay below 4096 or it would
    // run into them.
    Put16(record, lines | (inT0 && m->hPositive ? 0x1000 : 0) | (inT0 && m->vPositive ? 0x2000 : 0));
    // The product behind t1 needs 64 bits: 1024x768@60 gives 33333333 * 1344 / 65000000, which
    // truncates to 689 clocks a line.
    Put16(record + 2, t1);
    // The two vertical sync edges: at the same place of the line for a
    // progressive raster, half a line apart for an interlaced one.
    const uint32_t edge = syncClass == SIM_SYNC_ON_GREEN && !m->interlaced ? 3 * t1 / 4 : t1 / 4;
    Put16(record + 4, edge);
    // For 1080i t1 is 987, so the edges fall at 246 and 246 + 493 = 739; a progressive mode stores
    // the same value twice.
    Put16(record + 6, m->interlaced ? edge + t1 / 2 : edge);
    // A set bit means a negative sync: 1280x768@60, with only the horizontal one negative, gives
    // 0x01.
    const uint8_t polarity = uint8_t((m->hPositive ? 0 : 0x01) | (m->vPositive ? 0 : 0x04));
    switch (syncClass) {
    case SIM_SYNC_HCOMPOSITE: *s1 = 0x01; *s2 = polarity; break;
    case SIM_SYNC_COMPOSITE: *s1 = 0x10; break;
    case SIM_SYNC_ON_GREEN: *s1 = 0x10; *s2 = 0x10; break;
    case SIM_SYNC_VERTICAL_ONLY: *s1 = 0x04; *s2 = polarity; break;
    default: *s1 = 0x05; *s2 = polarity; break;  // separate horizontal and vertical syncs
    }
    // S2 lands in the low byte and S1 in the high one: 1280x768@60 with separate syncs stores
    // 0x0501.
    Put16(record + 8, uint32_t(*s2) | uint32_t(*s1) << 8);
    // Multiplying before dividing keeps the precision: 6 lines of 689 clocks give 4134 / 4 = 1033.
    Put16(record + 10, m->vSync * t1 / 4);  // in units of 4 reference clocks
}

void SimDmt_DviRecord(const SimDmtMode* m, uint32_t k, uint8_t record[20])
{
    memset(record, 0, 20);
    // A zero k must stop here, since the words below divide by it.
    if (!m || !k) return;
    const uint32_t clock = SimDmt_DualLink(m) ? m->pixelClock / 2 : m->pixelClock;
    // Reference clocks per 1024 pixel clocks; adding half the divisor rounds to nearest.
    // 640x480@60 gives 1355.84, stored as 1356.
    const uint32_t w0 = uint32_t((uint64_t(SIM_REF_CLOCK) * 1024 + clock / 2) / clock);
    const uint32_t w4 = uint32_t(m->vSync) + m->vBack + 1;
    const uint32_t words[10] = {w0,
                                HTotal(m) / k,
                                VTotal(m),
                                (uint32_t(m->hSync) + m->hBack) / k,
                                w4,
                                m->hActive / k,
                                m->vActive,
                                100,
                                100,
                                w4};
    // Only 12 bits of each word are kept. The table's largest value, the 2592 pixels a line of
    // 1920x1200@60 at k = 1, still fits.
    for (int i = 0; i < 10; i++) Put16(record + 2 * i, words[i] & 0xFFF);
}

// SimPicture_Render allocates exactly this many bytes and writes without further checks, so both
// must agree on every format's layout.
uint64_t SimPicture_Size(uint32_t f, uint32_t w, uint32_t h, bool packed)
{
    const uint64_t px = uint64_t(w) * h;
    switch (f) {
    case SIM_FPGA_RGB24:
    case SIM_FPGA_BGR24: return px * 3;
    case SIM_FPGA_ARGB32: return px * 4;
    case SIM_FPGA_YUY2:
    case SIM_FPGA_2VUY: return px * 2;
    case SIM_FPGA_Y8: return px;
    case SIM_FPGA_I420:
    case SIM_FPGA_YV12: {
        const uint64_t c = px / 4;
        if (packed) return px + 2 * c;
        // A 6 x 2 picture has 12 luma bytes and 3 per chroma plane: the planes start at 16 and 24
        // and the size is 27, against 18 when packed.
        const uint64_t p1 = (px + 7) & ~uint64_t(7);
        const uint64_t p2 = (c + p1 + 7) & ~uint64_t(7);
        return p2 + c;
    }
    default: return px * 2;
    }
}

std::vector<uint8_t> SimPicture_Render(uint32_t f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, bool packed)
{
    // The 0x80 fill is what remains in alignment gaps, in chroma bytes without a sample, and in
    // the whole picture for an unlisted format.
    std::vector<uint8_t> out(size_t(SimPicture_Size(f, w, h, packed)), 0x80);
    uint8_t* p = out.data();
    switch (f) {
    case SIM_FPGA_RGB24:
    case SIM_FPGA_BGR24:
    case SIM_FPGA_ARGB32:
        for (uint32_t j = 0; j < h; j++)
            for (uint32_t i = 0; i < w; i++) {
                uint8_t c[3];
                Rgb(x0 + i, y0 + j, c);
                // Alpha comes first in memory, followed by red, green and blue.
                if (f == SIM_FPGA_ARGB32) *p++ = 0xFF;
                if (f == SIM_FPGA_BGR24) {
                    *p++ = c[2];
                    *p++ = c[1];
                    *p++ = c[0];
                } else {
                    *p++ = c[0];
                    *p++ = c[1];
                    *p++ = c[2];
                }
            }
        break;
    case SIM_FPGA_YUY2:
    case SIM_FPGA_2VUY:
        for (uint32_t j = 0; j < h; j++)
            for (uint32_t i = 0; i + 1 < w + 1; i += 2) {
                const uint32_t x = x0 + i, y = y0 + j;
                const uint8_t y1 = i + 1 < w ? Luma(x + 1, y) : 0x80;
                const uint8_t q[4] = {Luma(x, y), ChromaU(x, y), y1, ChromaV(x, y)};
                // An odd width leaves the last pixel without a partner, so only its luma and U are
                // written: a width of 3 takes 4 + 2 = 6 bytes, matching the 2 bytes a pixel of
                // SimPicture_Size.
                const uint32_t n = i + 1 < w ? 4 : 2;
                if (f == SIM_FPGA_YUY2) {
                    for (uint32_t b = 0; b < n; b++) *p++ = q[b];
                } else {
                    // Same samples with luma and chroma swapped in each pair: U, Y, V, Y.
                    const uint8_t r[4] = {q[1], q[0], q[3], q[2]};
                    for (uint32_t b = 0; b < n; b++) *p++ = r[b];
                }
            }
        break;
    case SIM_FPGA_Y8:
        for (uint32_t j = 0; j < h; j++)
            for (uint32_t i = 0; i < w; i++) *p++ = Luma(x0 + i, y0 + j);
        break;
    case SIM_FPGA_I420:
    case SIM_FPGA_YV12: {
        const uint64_t px = uint64_t(w) * h, c = px / 4;
        // These offsets repeat the arithmetic of SimPicture_Size; change both together, or the
        // last plane would overrun the buffer.
        const uint64_t p1 = packed ? px : (px + 7) & ~uint64_t(7);
        const uint64_t p2 = packed ? px + c : (c + p1 + 7) & ~uint64_t(7);
        for (uint32_t j = 0; j < h; j++)
            for (uint32_t i = 0; i < w; i++) p[uint64_t(j) * w + i] = Luma(x0 + i, y0 + j);
        // Chroma planes: (w / 2) x (h / 2) samples, one per 2 x 2 block.
        uint8_t* first = p + p1;
        uint8_t* second = p + p2;
        // Odd sides round down: 5 x 3 reserves 15 / 4 = 3 bytes per chroma plane but fills 2 x 1,
        // leaving the third at 0x80.
        const uint32_t cw = w / 2, ch = h / 2;
        for (uint32_t j = 0; j < ch; j++)
            for (uint32_t i = 0; i < cw; i++) {
                const uint32_t x = x0 + 2 * i, y = y0 + 2 * j;
                const uint8_t u = ChromaU(x, y), v = ChromaV(x, y);
                const uint64_t at = uint64_t(j) * cw + i;
                if (at >= c) continue;
                // The two formats differ only in plane order: YV12 puts V first, I420 puts U
                // first.
                first[at] = f == SIM_FPGA_YV12 ? v : u;
                second[at] = f == SIM_FPGA_YV12 ? u : v;
            }
        break;
    }
    default: break;
    }
    return out;
}
