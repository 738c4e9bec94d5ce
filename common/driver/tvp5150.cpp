// The TVP5150 decoder: reset, patch download, status read-out (a failed read
// counts as no signal), PAL/NTSC measurement and the video-format property.
#include "common/driver/tvp5150.h"

#include <array>
#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/analogchip_fpga.h"
#include "common/driver/vesa.h"
#include "common/driver/zet_errno.h"

namespace {

// The patch code is not ours to ship: a fixed placeholder stream of the
// right length stands in for it.
constexpr std::array<uint8_t, TVP5150_FIRMWARE_SIZE> MakePatch()
{
    std::array<uint8_t, TVP5150_FIRMWARE_SIZE> a{};
    uint32_t x = 0x5150;
    for (auto& b : a) {
        // Unsigned arithmetic wraps here, which is well defined; a signed overflow would not be
        // allowed in this constant expression.
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return a;
}
constexpr auto kPatch = MakePatch();

int Read(adc_io* io, uint8_t reg, uint8_t* value) { return adc_io_read(io, reg, value, 1); }

// The write result is ignored and 0 is returned regardless, so a chip that does not answer is not
// noticed at this step.
int Preinit(adc_io* io)
{
    adc_io_setreg(io, 0x7F, 0);
    os_sleep(10);
    return 0;
}

// Registers 0x82 and 0x83 must read 4 and 0x8C. A failed read counts as not patched, so Init then
// downloads again.
bool Patched(adc_io* io)
{
    uint8_t a = 0, b = 0;
    return Read(io, 0x82, &a) >= 0 && Read(io, 0x83, &b) >= 0 && a == 4 && b == 0x8C;
}

// The download is skipped when the patch is already running, but the writes after it are made on
// each call. Register write errors are not passed on; the function returns 0.
int Init(adc_io* io, ioctl_vgaparams*)
{
    if (!Patched(io)) {
        adc_io_setreg(io, 0x7F, 0);
        adc_io_setreg(io, 0x21, 0x51);
        adc_io_setreg(io, 0x22, 0x50);
        adc_io_setreg(io, 0x23, 0xFF);
        adc_io_setreg(io, 0x24, 0x04);
        // Every byte goes to the same register, so the order of the array is the order in which
        // the chip receives the code.
        for (uint8_t b : kPatch) adc_io_setreg(io, 0x7E, b);
        adc_io_setreg(io, 0x7F, 0);
        adc_io_setreg(io, 0x21, 0);
        adc_io_setreg(io, 0x22, 0);
        adc_io_setreg(io, 0x23, 0xFF);
        adc_io_setreg(io, 0x24, 0x04);
        Patched(io);
    }
    adc_io_setreg(io, 0x03, 0x2D);
    zet_board* board = io->board;
    fpga_writeb(board, 0xC5, 0);
    fpga_writeb(board, 0xC1, 0);
    fpga_writeb(board, 0xC1, 1);
    fpga_writeb(board, 0xC8, 1);
    const int v = fpga_readb(board, 0x89);
    // The other bits of 0x89 are kept, and a negative read is skipped so that an error code is not
    // written back as register bits.
    if (v >= 0) fpga_writeb(board, 0x89, uint8_t(v | 4));
    return 0;
}

// Status byte (register 0x88) and standard (0x8C). A read that fails leaves
// 0: no lock, which the measurement reports as no signal.
int Timings(adc_io* io, void* buffer, uint32_t size)
{
    if (size < 2) return -ZET_EINVAL;
    auto* out = static_cast<uint8_t*>(buffer);
    if (Read(io, 0x88, &out[0]) < 0) out[0] = 0;
    if (Read(io, 0x8C, &out[1]) < 0) out[1] = 0;
    // Two bytes are reported even if both reads failed; the one error from this function is a
    // buffer that is too small.
    return 2;
}

int Set(adc_io* io, const ioctl_vgaparams* p, const void*, uint32_t) { return analogchip_setparameters_fpga(io, p, 1) < 0 ? -ZET_EINVAL : 0; }

const adc_io_type kIoType = {"TVP5150", Preinit, Init, Timings, Set, nullptr, nullptr, {}};

} // namespace

const uint8_t* const TVP5150_FIRMWARE = kPatch.data();

const vesa_videomode vm_pal = {50000, 720, 2, 142, 0, 576, 1, 23, 0, 0xA3};
const vesa_videomode vm_ntsc = {59940, 720, 4, 134, 0, 480, 2, 20, 0, 0x1A3};

const adc_type adc_TVP5150 = {"TVP5150", ADC_SVIDEO, 0, 0, TVP5150_measure_mode, nullptr, nullptr, nullptr,
                              TVP5150_property_support, TVP5150_property_get, TVP5150_property_set, {}};

adc_io* adc_TVP5150_io_create(zet_board* board, const uint32_t* chipData, uint32_t address)
{
    // An address of 0 selects the default 0x5D.
    return adc_io_default_create(board, &kIoType, chipData, address ? address : 0x5D);
}

adc* adc_TVP5150_create(vgrabber* g, adc_io* io) { return adc_default_create(g, &adc_TVP5150, io); }

// Passes on the result of VESA_compute_VGA_parameters: 1 for a new set-up, 0 when the mode is
// unchanged. A negative result means no signal, an unknown standard or an error.
int TVP5150_measure_mode(adc* a, ioctl_vgaparams* block)
{
    if (!a || !block) return -ZET_EFAULT;
    if (!a->io || !a->io->type || !a->io->type->get_timings) return -ZET_EFAULT;
    uint8_t s[2] = {};
    const int r = a->io->type->get_timings(a->io, s, 2);
    if (r < 0) return r;
    // The raw bytes are appended before the lock test, and bytes that do not fit in detail are
    // dropped silently.
    for (uint8_t b : s)
        if (block->detail_len < sizeof block->detail) block->detail[block->detail_len++] = b;
    // Bits 0x02 and 0x04 must both be set, so a status of 0x04 alone, or the 0 left by a failed
    // read, is no signal.
    if ((s[0] & 6) != 6) {
        VESA_clear_gp(block);
        return -ZET_ENOSIGNAL;
    }
    const vesa_videomode* mode = nullptr;
    // The low four bits alone select the standard, so 0x83 is treated as 3 and gives PAL. A failed
    // read left 0 here, which ends in -ZET_EMODE.
    switch (s[1] & 0x0F) {
    case 3: case 5: case 7: case 11: mode = &vm_pal; break;
    case 1: case 9: mode = &vm_ntsc; break;
    default: VESA_clear_gp(block); return -ZET_EMODE;
    }
    const int c = VESA_compute_VGA_parameters(a->grabber, block, mode);
    if (c < 0) return c;
    block->signal_flags = 8;
    block->vfreq = block->mode.VerFrequency;
    return c;
}

int TVP5150_property_support(adc*, uint32_t property) { return property == 0 ? 7 : property == 2 ? 3 : 0; }

// Property 2 is a constant and is answered without a device. For property 0, register values 0 and
// 2 read as 1, and 1 reads as 0. Any other register value gives 0xFFFFFFFF with a success code, so
// callers must check the value too.
int TVP5150_property_get(adc* a, uint32_t property, uint32_t* value)
{
    if (!value) return -ZET_EINVAL;
    if (property == 2) {
        *value = 3;
        return 0;
    }
    if (property != 0 || !a || !a->io) return -ZET_EINVAL;
    uint8_t v = 0;
    const int r = Read(a->io, 0x00, &v);
    if (r < 0) {
        *value = uint32_t(-1);
        return r;
    }
    *value = v == 0 || v == 2 ? 1 : v == 1 ? 0 : uint32_t(-1);
    return 0;
}

int TVP5150_property_set(adc* a, uint32_t property, uint32_t value)
{
    if (property != 0 || value > 1 || !a || !a->io) return -ZET_EINVAL;
    // The mapping is inverted to match the getter: setting 1 writes 0, which reads back as 1.
    const int r = adc_io_setreg(a->io, 0x00, value == 0 ? 1 : 0);
    return r < 0 ? r : 0;
}
