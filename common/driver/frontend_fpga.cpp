// The FPGA side shared by the second-generation board's front-ends:
// statistics, their change test, the capture-window programming and the
// chip data table.
#include "common/driver/frontend_fpga.h"

#include <cstdlib>
#include <initializer_list>

#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"

// k is also the simulated device's pixels per clock: with k = 1 its 640 x
// 480 at 25 Hz would need a clock count beyond the 12 bits of the record.
const uint32_t frontend_chip_data[FRONTEND_CHIP_COUNT][3] = {
    {2, 1, 4},  // ADV7611 pair: two pixels a clock
    {2, 1, 4},  // SDI receiver
    {2, 1, 2},  // TVP5150
};

namespace {

// Reads the i-th little-endian 16-bit word and keeps its low 12 bits: the bytes 34 F2 give 0x234.
// The dropped top four bits have to be compared separately where they matter.
uint32_t Word(const uint8_t* s, int i) { return (s[2 * i] | uint32_t(s[2 * i + 1]) << 8) & 0xFFF; }

// The low byte comes first, and both go out in one gated write. Bits of value above the sixteenth
// are dropped.
int WritePair(zet_board* board, uint32_t reg, uint32_t value)
{
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    return fpga_write(board, reg, b, 2);
}

} // namespace

int frontend_fpga_query_statistics(zet_board* board, void* buffer, uint32_t length)
{
    int r = fpga_writeb(board, 0, 1);
    if (r >= 0) r = fpga_read(board, 0, buffer, length);
    // Register 0 is set back to 0 even when the steps before it failed; their error then takes
    // precedence over the result of this write.
    const int w = fpga_writeb(board, 0, 0);
    return r < 0 ? r : w;
}

int frontend_fpga_collect_statistics(zet_board* board, void* buffer, uint32_t length)
{
    int r = fpga_writeb(board, 0, 2);
    if (r < 0) return r;
    os_sleep(10);
    // Running out of polls is not an error: the query that follows then reads the registers as
    // they are.
    for (int i = 0; i < 50; i++) {
        const int a = fpga_readb(board, 18), b = fpga_readb(board, 19);
        if (a < 0) return a;
        if (a > 0 || b > 0) break;
        os_sleep(1);
    }
    return frontend_fpga_query_statistics(board, buffer, length);
}

int frontend_fpga_stats_changed(const uint8_t before[20], const uint8_t now[20])
{
    // The words are made signed so that a falling value gives a small negative difference instead
    // of a huge unsigned one.
    const auto w = [](const uint8_t* s, int i) { return int32_t(Word(s, i)); };
    // Word 0 may drift by 2: from 1000 to 1002 is no change, to 1003 is one.
    if (abs(w(now, 0) - w(before, 0)) > 2) return 1;
    // Word 2 may drift by 1. The high half of byte 5 is the part of that word which the 12-bit
    // mask removes, so it is compared here, and exactly.
    if (abs(w(now, 2) - w(before, 2)) > 1 || (now[5] & 0xF0) != (before[5] & 0xF0)) return 1;
    // The two words count as unordered: 100 and 200 turning into 200 and 100 is no change, while
    // 100 and 201 is one.
    const auto pairDiffers = [&](int a, int b) {
        return !((w(now, a) == w(before, a) && w(now, b) == w(before, b)) ||
                 (w(now, a) == w(before, b) && w(now, b) == w(before, a)));
    };
    if (pairDiffers(7, 8) || pairDiffers(4, 9)) return 1;
    // These four words have no tolerance. With the tests above, all ten words of the record are
    // covered.
    for (int i : {1, 3, 5, 6})
        if (w(now, i) != w(before, i)) return 1;
    return 0;
}

int frontend_fpga_setparameters(adc_io* io, const ioctl_vgaparams* p, int noiseDefault)
{
    if (!io || !p) return -ZET_EFAULT;
    zet_board* board = io->board;
    // A layer without chip data is programmed with k 2, q 1 and no start correction.
    const uint32_t k = io->chip_data ? io->chip_data[0] : 2;
    const uint32_t q = io->chip_data ? io->chip_data[1] : 1;
    const uint32_t delta = io->chip_data ? io->chip_data[2] : 0;
    if (k == 0 || q == 0) return -ZET_EINVAL;
    // The old value has to be read before the next write clears the register, because the final
    // write is derived from it.
    const int r0 = fpga_readb(board, 193);
    if (r0 < 0) return r0;
    fpga_writeb(board, 193, 0);
    // The block's own setting wins over the default and is stored one lower, so 1 is written as 0.
    // When neither is positive, register 200 keeps its value.
    if (p->noise_filter > 0)
        fpga_writeb(board, 200, uint8_t(p->noise_filter - 1));
    else if (noiseDefault > 0)
        fpga_writeb(board, 200, uint8_t(noiseDefault));
    fpga_writeb(board, 136, uint8_t(p->fields * p->hsplit - 1));
    // The count goes out as three bytes, lowest first: 640 x 480 with q 1 is 307200, or 0x04B000,
    // sent as 00 B0 04.
    const uint64_t pixels = uint64_t(uint32_t(p->crop[3])) * uint32_t(p->crop[2]) / q;
    const uint8_t count[3] = {uint8_t(pixels), uint8_t(pixels >> 8), uint8_t(pixels >> 16)};
    fpga_write(board, 144, count, 3);
    const uint32_t x0 = uint32_t(p->hstart) + uint32_t(p->crop[0]);
    // hsplit is a divisor throughout this block, so 0 leaves these registers as they were.
    if (p->hsplit) {
        // With k 2, hsplit 1 and delta 4, an x0 of 144 gives s 72 and start 68; a crop width of
        // 640 then puts the end at 320 + 68 = 388. A start smaller than delta becomes 0 instead of
        // wrapping.
        const uint32_t s = x0 / k / p->hsplit;
        const uint32_t start = (s >= delta ? s - delta : 0) & 0xFFFF;
        WritePair(board, 132, start);
        WritePair(board, 134, uint32_t(p->crop[2]) / k / p->hsplit + start);
        // Needed only with two or more fields, otherwise 0. For htotal 1716, hsplit 1 and k 2 it
        // is 1716 / 8 = 214, halved to 107, and the second pair gets 535.
        const uint32_t a = p->fields >= 2 ? (uint32_t(p->htotal) / p->hsplit / 8) / k : 0;
        WritePair(board, 140, a);
        WritePair(board, 142, 5 * a);
    }
    if (p->fields) {
        WritePair(board, 128, uint32_t(p->crop[1]) / p->fields + p->vstart);
        WritePair(board, 130, uint32_t(p->crop[1] + p->crop[3]) / p->fields + p->vstart);
    }
    const int v137 = fpga_readb(board, 137);
    if (v137 >= 0) {
        // Only bits 0x08 and 0x02 are recomputed and the others are kept; the register is written
        // only if the result differs from what was read.
        uint8_t v = uint8_t(v137 & ~0x0A);
        if (p->fields >= 2 && !(p->cap_flags & 0x08)) v |= 0x08;
        if (p->cap_flags & 0x10) v |= 0x02;
        if (v != v137) fpga_writeb(board, 137, v);
    }
    fpga_writeb(board, 148, (p->cap_flags & 0x04) ? 1 : 0);
    // An odd x0 gives 3 when neither of the bits 0x06 was set before. Otherwise the old value
    // returns with bit 0 set, so 4 becomes 5.
    const uint8_t restart = (x0 & 1) && !(r0 & 0x06) ? 3 : uint8_t(r0 | 1);
    fpga_writeb(board, 193, restart);
    os_sleep(50);
    return 0;
}
