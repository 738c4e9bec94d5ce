// The TLV320 stereo codec on the analog audio inputs: reset and idle set-up,
// input paths, per-channel volume and mute, and the sample format with its
// divider and PLL set-up from the board's 16 MHz master clock.
#include <cstdlib>
#include <cstring>

#include "common/driver/acodec_chips.h"
#include "common/driver/i2c.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_dbgprint.h"

namespace {

// The position in each of these lists is the index that tlv320_io_set_input takes, so reordering a
// list changes which input a caller gets.
constexpr int32_t kAllInputs[] = {ACODEC_INPUT_LINE, ACODEC_INPUT_MICROPHONE, ACODEC_INPUT_BALANCED};
constexpr int32_t kLineMic[] = {ACODEC_INPUT_LINE, ACODEC_INPUT_MICROPHONE};
constexpr int32_t kBalancedUnbalanced[] = {ACODEC_INPUT_BALANCED, ACODEC_INPUT_UNBALANCED};
constexpr int32_t kLine[] = {ACODEC_INPUT_LINE};
constexpr int32_t kBalanced[] = {ACODEC_INPUT_BALANCED};

constexpr uint32_t kMasterClock = 16000000;

// The cast works because the acodec_io handed out by the create function is the base part of a
// tlv320_io at the same address, so that member must stay first in the struct.
tlv320_io* Tlv(acodec_io* io) { return reinterpret_cast<tlv320_io*>(io); }

const char* Name(const acodec_io* io) { return io->type->name; }

// Any non-negative bus result becomes 0, so callers can pass the result straight on as their own
// status.
int SetReg(acodec_io* io, uint8_t reg, uint8_t value)
{
    const int r = i2c_write(io->board, uint8_t(io->address), reg, &value, 1);
    return r < 0 ? r : 0;
}

// The register's value, or -errno.
int GetReg(acodec_io* io, uint8_t reg)
{
    uint8_t value = 0;
    const int r = i2c_read(io->board, uint8_t(io->address), reg, &value, 1);
    return r < 0 ? r : value;
}

// Clearing comes before setting, so one call can replace a whole field: with clear 0x07 and set
// 0x02, an old value of 0x95 becomes 0x92. A failed read returns before anything is written. The
// read and the write are separate bus transfers, so a change made between them by someone else
// would be lost.
int UpdateReg(acodec_io* io, uint8_t reg, uint8_t clear, uint8_t set)
{
    const int old = GetReg(io, reg);
    if (old < 0) return old;
    return SetReg(io, reg, uint8_t((old & ~clear) | set));
}

// Runs the writes in order and stops at the first failure.
int SetRegs(acodec_io* io, std::initializer_list<std::pair<uint8_t, uint8_t>> writes)
{
    // Writes made before a failure stay in the chip; nothing is rolled back.
    for (const auto& [reg, value] : writes)
        if (const int r = SetReg(io, reg, value); r < 0) return r;
    return 0;
}

// The base pointer doubles as the start of the block from zetcom_malloc, which is why it can be
// freed without casting back.
void FreeTlv(acodec_io* io) { zetcom_free(io); }

// The slots are positional, and the null ones are operations this codec does not implement.
const acodec_io_type kTlv320Type = {
    "TLV320",          tlv320_io_init,        nullptr, nullptr, tlv320_io_set_format, tlv320_io_set_input,
    tlv320_io_set_volume, tlv320_io_set_mute, nullptr,
};

// An index other than 0 or 1 is logged and gives null, which both callers turn into -ZET_EINVAL
// before touching the bus.
const tlv320_channel* Channel(acodec_io* io, int32_t channel, const char* what)
{
    if (channel >= 0 && channel < 2) return &tlv320_channels[channel];
    zetcom_log(3, "%s[0x%x]: invalid %s channel %d\n", Name(io), io->address, what, int(channel));
    return nullptr;
}

}  // namespace

// Each count must match its array, because tlv320_io_set_input bounds the index by the count
// alone.
const acodec_inputs ainputs_tlv320 = {3, kAllInputs};
const acodec_inputs ainputs_tlv320_nb = {2, kLineMic};
const acodec_inputs ainputs_tlv320_bi = {2, kBalancedUnbalanced};
const acodec_inputs ainputs_tlv320_binb = {1, kLine};
const acodec_inputs ainputs_tlv320_bo = {1, kBalanced};

const acodec_desc acodec_tlv320 = {"TLV320", 0, 0, 20000, 500, tlv320_get_formats};

const tlv320_channel tlv320_channels[2] = {{"Left", 15}, {"Right", 16}};

// The caller receives its own heap copy of the table and the number of entries, here 5. If the
// allocation fails, *list is left null.
int tlv320_get_formats(acodec*, aformat** list)
{
    static constexpr aformat kFormats[] = {{2, 8000, 3}, {2, 11025, 3}, {2, 22050, 3}, {2, 44100, 3}, {2, 48000, 3}};
    if (!list) return -ZET_EFAULT;
    *list = static_cast<aformat*>(zetcom_malloc(sizeof kFormats));
    if (!*list) return -ZET_ENOMEM;
    memcpy(*list, kFormats, sizeof kFormats);
    return int(sizeof kFormats / sizeof kFormats[0]);
}

// Creation allocates and fills the object but sends nothing to the chip; that starts with
// tlv320_io_init. The id list is kept by pointer, so it must outlive the object. With null inputs
// the zeroed input_count makes tlv320_io_set_input refuse every index.
acodec_io* acodec_io_create_TLV320(zet_board* board, uint32_t address, const acodec_inputs* inputs)
{
    auto* io = static_cast<tlv320_io*>(zetcom_malloc(sizeof(tlv320_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->io.type = &kTlv320Type;
    io->io.board = board;
    io->io.address = address;
    io->io.free = FreeTlv;
    if (inputs) {
        io->input_count = inputs->count;
        io->inputs = inputs->ids;
    }
    return &io->io;
}

int tlv320_io_init(acodec_io* io)
{
    zetcom_log(6, "%s[0x%x]: init\n", Name(io), io->address);
    // The reset goes first and gets a pause, since the registers written afterwards would
    // otherwise be lost to it.
    if (const int r = SetReg(io, 1, 0x80); r < 0) return r;
    os_sleep(10);
    if (const int r = SetReg(io, 8, 0xC0); r < 0) return r;
    // Passing 0 writes 0xFB to registers 19 and 22, which leaves bit 0x04 clear, so the converters
    // stay off after init.
    if (const int r = tlv320_disable_inputs(Tlv(io), 0); r < 0) return r;
    return SetRegs(io, {{15, 0}, {16, 0}, {12, 0x50}});
}

// The parameter p is merged into registers 19 and 22 and decides their bit 0x04: 0 gives 0xFB, 4
// gives 0xFF. That is the bit tlv320_io_set_format uses to switch the converters.
int tlv320_disable_inputs(tlv320_io* io, uint8_t p)
{
    return SetRegs(&io->io, {{19, uint8_t(p | 0xFB)},
                             {24, 0xF8},
                             {21, 0xF8},
                             {22, uint8_t(p | 0xFB)},
                             {17, 0xFF},
                             {18, 0xFF},
                             {25, 0}});
}

// All inputs are disconnected before the new one is connected, so two sources are not mixed during
// a change. Both paths end with bit 0x04 set in registers 19 and 22, because 0xFF and 0x47 each
// contain it. The mode argument matters for path 0 alone.
int tlv320_io_setup_input(tlv320_io* io, int path, uint8_t mode, uint8_t reg25)
{
    acodec_io* base = &io->io;
    if (const int r = tlv320_disable_inputs(io, 4); r < 0) return r;
    if (const int r = SetReg(base, 25, reg25); r < 0) return r;
    const int r = path == 1 ? SetRegs(base, {{17, 0x0F}, {18, 0xF0}})
                            : SetRegs(base, {{19, uint8_t(mode | 0x47)},
                                             {24, uint8_t(mode | 0x78)},
                                             {21, uint8_t(mode | 0x78)},
                                             {22, uint8_t(mode | 0x47)}});
    if (r < 0) return r;
    zetcom_log(6, "%s[0x%x]: selected input %d\n", Name(base), base->address, path);
    return 0;
}

// The index is a position in this board's input list, not an ACODEC_INPUT value. Line and
// microphone share path 1 and differ just in register 25, while balanced and unbalanced share path
// 0 and differ in mode bit 0x80.
int tlv320_io_set_input(acodec_io* io, int32_t index)
{
    tlv320_io* t = Tlv(io);
    if (index < 0 || index >= t->input_count) {
        zetcom_log(3, "%s[0x%x]: input input %d\n", Name(io), io->address, int(index));
        return -ZET_EINVAL;
    }
    switch (t->inputs[index]) {
    case ACODEC_INPUT_LINE: return tlv320_io_setup_input(t, 1, 0x80, 0);
    case ACODEC_INPUT_BALANCED: return tlv320_io_setup_input(t, 0, 0x80, 0);
    case ACODEC_INPUT_MICROPHONE: return tlv320_io_setup_input(t, 1, 0x80, 0x80);
    case ACODEC_INPUT_UNBALANCED: return tlv320_io_setup_input(t, 0, 0, 0);
    default:
        zetcom_log(3, "%s[0x%x]: unsupported type %d\n", Name(io), io->address, int(t->inputs[index]));
        return -ZET_EINVAL;
    }
}

int tlv320_io_set_volume(acodec_io* io, int32_t channel, int32_t volume)
{
    const tlv320_channel* c = Channel(io, channel, "volume");
    if (!c) return -ZET_EINVAL;
    const int old = GetReg(io, c->reg);
    if (old < 0) return old;
    // One register step is 500 volume units and the remainder is dropped, so 20000 and 20499 both
    // give 40 (0x28). Bit 0x80 is the mute flag and is carried over from the old value: a muted
    // channel set to 20000 gets 0xA8 and stays muted.
    const uint8_t value = uint8_t(((volume / 500) & 0x7F) | (old & 0x80));
    zetcom_log(6, "%s[0x%x]: volume %d, reg 0x%x (%s)\n", Name(io), io->address, int(volume), value, c->name);
    return SetReg(io, c->reg, value);
}

int tlv320_io_set_mute(acodec_io* io, int32_t channel, uint32_t mute)
{
    const tlv320_channel* c = Channel(io, channel, "mute");
    if (!c) return -ZET_EINVAL;
    const int old = GetReg(io, c->reg);
    if (old < 0) return old;
    // The low seven bits hold the volume and are kept, so unmuting 0xA8 returns to 0x28 without
    // the caller supplying the level again.
    const uint8_t value = uint8_t(mute ? old | 0x80 : old & 0x7F);
    zetcom_log(6, "%s[0x%x]: mute 0x%x (%s)\n", Name(io), io->address, value, c->name);
    return SetReg(io, c->reg, value);
}

// The PLL ratio wanted is fsref x 2048 / 16 MHz, in thousandths. An integer
// J x R / P is tried first; without an exact one, J.D with R = 1.
bool tlv320_find_pll(uint32_t fsref, tlv320_pll* out)
{
    // The division truncates: 48000 gives 6144 exactly, while 44100 gives 5644 from 5644.8.
    const int64_t target = int64_t(fsref) * 2048 / 16000;
    bool found = false;
    int64_t best = 0;
    tlv320_pll pll{};
    for (uint32_t r = 1; r <= 16; r++)
        for (uint32_t p = 1; p <= 8; p++)
            for (uint32_t j = 4; j <= 55; j++) {
                // This is truncated like the target, so a distance of 0 means equal in whole
                // thousandths. The nearest integer settings are 43/7 = 6142 for 48000 and 45/8 =
                // 5625 for 44100, so both rates go on to the fractional search.
                const int64_t candidate = int64_t(j) * r * 1000 / p;
                const int64_t distance = std::llabs(candidate - target);
                if (!found || distance < best) {
                    found = true;
                    best = distance;
                    pll = {p, r, j, 0};
                }
                if (distance == 0) {
                    *out = pll;
                    return true;
                }
            }
    for (uint32_t p = 1; p <= 8; p++) {
        const int64_t j = p * target / 1000;
        if (j < 4 || j > 11) continue;
        // D counts ten-thousandths of J. For 48000 with P = 1, J is 6 and the remainder 98304000 -
        // 96000000 = 2304000 gives D = 1440, which is 6.1440 and hits the target. For 44100 the
        // result is J = 5, D = 6448.
        const int64_t d = (int64_t(p) * fsref * 2048 - j * int64_t(kMasterClock)) * 100 / 160000;
        const int64_t achieved = (d + j * 10000) / (10 * int64_t(p));
        const int64_t distance = std::llabs(achieved - target);
        if (!found || distance < best) {
            found = true;
            best = distance;
            pll = {p, 1, uint32_t(j), uint32_t(d)};
            if (distance == 0) break;
        }
    }
    if (found) *out = pll;
    return found;
}

// The stages run in a fixed order: converters off, arguments checked, word length, dividers and
// PLL written, converters on. An error before the last two updates therefore leaves the converters
// off. A null format or a rate of 0 means stop, which also keeps 0 out of the division by rate.
int tlv320_io_set_format(acodec_io* io, const aformat* format)
{
    const bool stop = !format || format->rate == 0;
    if (stop)
        zetcom_log(6, "%s[0x%x]: stopped\n", Name(io), io->address);
    else
        zetcom_log(6, "%s[0x%x]: format %d Hz, %d ch\n", Name(io), io->address, int(format->rate),
                   int(format->channels));

    // Converters off while the clocks change.
    if (const int r = UpdateReg(io, 19, 0x04, 0); r < 0) return r;
    if (const int r = UpdateReg(io, 22, 0x04, 0); r < 0) return r;
    if (stop) return 0;

    uint8_t width;
    switch (format->format) {
    case 3: width = 0x00; break;
    case 7: width = 0x20; break;
    case 11: width = 0x30; break;
    default: return -ZET_EINVAL;
    }
    const uint32_t rate = format->rate;
    // Multiples of 11025 use the 44100 base and everything else 48000, so the PLL search sees just
    // these two values.
    const uint32_t fsref = rate % 11025 == 0 ? 44100 : 48000;
    // The divider takes n = 0..15 in both nibbles; rates above 96 kHz (and
    // far below 8 kHz) have no setting.
    uint32_t x = fsref * 20 / rate;
    // Below 64 kHz n is twice fsref/rate minus 2: 8000 gives 120, halved to 60, then 12 - 2 = 10,
    // and 22050 gives 2. From 64 kHz up the halving is skipped, so 96000 gives 10 / 5 - 2 = 0,
    // while 192000 gives -1 and is refused.
    if (rate < 64000) x /= 2;
    const int32_t n = int32_t(x / 5) - 2;
    if (n < 0 || n > 15) {
        zetcom_log(3, "%s[0x%x]: unsupported rate %d Hz\n", Name(io), io->address, int(rate));
        return -ZET_EINVAL;
    }
    tlv320_pll pll{};
    if (!tlv320_find_pll(fsref, &pll)) {
        zetcom_log(3, "%s[0x%x]: unable to setup PLL for %d Hz\n", Name(io), io->address, int(rate));
        return -ZET_EINVAL;
    }

    const int reg9 = GetReg(io, 9);
    if (reg9 < 0) return reg9;
    const uint8_t word = uint8_t((reg9 & 0xCF) | width);
    if (const int r = SetReg(io, 9, word); r < 0) return r;
    // The direct division 16 MHz / (Q x 128) never gives fsref: the PLL runs.
    if (const int r = SetReg(io, 101, 0); r < 0) return r;
    if (const int r = UpdateReg(io, 3, 0, 0x80); r < 0) return r;
    const uint8_t reg7 = uint8_t((fsref == 44100 ? 0x80 : 0) | word | (rate >= 64000 ? 0x60 : 0));
    // Multiplying by 0x11 copies n into both nibbles, so 10 becomes 0xAA.
    if (const int r = SetRegs(io, {{7, reg7}, {2, uint8_t(n * 0x11)}}); r < 0) return r;
    // P's field is replaced, so an earlier format's P does not linger.
    if (const int r = UpdateReg(io, 3, 0x07, uint8_t(pll.p & 0x07)); r < 0) return r;
    // D is split across two registers, the upper bits in 5 and the low six bits shifted up by two
    // in 6: 1440 is stored as 0x16 and 0x80.
    if (const int r = SetRegs(io, {{11, uint8_t(pll.r)},
                                   {4, uint8_t(pll.j << 2)},
                                   {5, uint8_t(pll.d >> 6)},
                                   {6, uint8_t((pll.d << 2) & 0xFF)},
                                   {8, 0xC0}});
        r < 0)
        return r;
    if (const int r = UpdateReg(io, 19, 0, 0x04); r < 0) return r;
    return UpdateReg(io, 22, 0, 0x04);
}
