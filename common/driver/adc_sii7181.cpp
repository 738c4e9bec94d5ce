// The SiI7181 DVI receiver: its front-end with the DVI mode selection
// (property 1), its register layer with start-up, link mode (single, dual or
// automatic from the sync status) and the timing record read from the board
// FPGA's statistics, re-armed when the statistics show another signal.
#include <cstring>

#include "common/driver/analogchip.h"
#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

constexpr uint32_t kAddress = 0x3C;

sii7181_io* Sii(adc_io* io) { return reinterpret_cast<sii7181_io*>(io); }
sii7181_adc* SiiAdc(adc* a) { return reinterpret_cast<sii7181_adc*>(a); }

// The 20 statistics bytes and the link status, with the counters frozen.
void ReadRecord(adc_io* io, uint8_t record[DVI_TIMINGS_SIZE])
{
    memset(record, 0, DVI_TIMINGS_SIZE);
    // The counters are held until the status has been read too, so the statistics and the link
    // status describe the same moment; the last write releases them.
    fpga_writeb(io->board, 0, 1);
    fpga_read(io->board, 0, record, 20);
    const int syncs = SiI7181_io_getSyncs(io);
    record[20] = uint8_t(syncs < 0 ? 0 : syncs);
    fpga_writeb(io->board, 0, 0);
}

}  // namespace

const adc_type adc_SiI7181 = {"SiI7181",
                              0x08C,
                              0,
                              1,
                              adc_measure_dvi_mode,
                              nullptr,
                              nullptr,
                              SiI7181_getparams,
                              SiI7181_property_support,
                              SiI7181_property_get,
                              SiI7181_property_set,
                              {}};

const adc_io_type adc_SiI7181_io = {"SiI7181", nullptr, SiI7181_io_init, SiI7181_io_get_timings,
                                    SiI7181_io_setparameters, nullptr, nullptr, {}};

// ---------------------------------------------------------------------------
// Objects

adc* adc_SiI7181_create(vgrabber* g, adc_io* io)
{
    // Allocation is skipped when either argument is missing, so one failure path covers both
    // cases. It frees the register layer, which this function owns from the call on.
    auto* a = g && io ? static_cast<sii7181_adc*>(zetcom_malloc(sizeof(sii7181_adc))) : nullptr;
    if (!a) {
        if (io && io->free) io->free(io);
        return nullptr;
    }
    memset(a, 0, sizeof *a);
    a->head.type = &adc_SiI7181;
    a->head.io = io;
    a->head.grabber = g;
    a->head.free = SiI7181_free;
    return &a->head;
}

void SiI7181_free(adc* a)
{
    if (!a) return;
    // The register layer goes first, through its own free function, because the pointer to it
    // lives in the block released next.
    if (a->io && a->io->free) a->io->free(a->io);
    zetcom_free(a);
}

adc_io* SiI7181_io_create(zet_board* board, const uint32_t* chipData, const adc_io_type* type)
{
    if (!chipData || !chipData[0] || !chipData[1]) return nullptr;
    auto* io = static_cast<sii7181_io*>(zetcom_malloc(sizeof(sii7181_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->head.type = type;
    io->head.chip_data = chipData;
    io->head.board = board;
    io->head.address = kAddress;
    io->head.free = SiI7181_io_free;
    return &io->head;
}

adc_io* adc_SiI7181_io_create(zet_board* board, const uint32_t* chipData)
{
    return SiI7181_io_create(board, chipData, &adc_SiI7181_io);
}

void SiI7181_io_free(adc_io* io) { zetcom_free(io); }

// ---------------------------------------------------------------------------
// The DVI mode selection

int SiI7181_getparams(adc* a, void* buffer, uint32_t length)
{
    if (length == 0 || !buffer) return 0;
    static_cast<uint8_t*>(buffer)[0] = SiiAdc(a)->dvi_mode;
    return 1;
}

// The value 3 leaves bit 2 clear, which an input switch takes to mean that the property can be
// reached without routing the board to this input.
int SiI7181_property_support(adc*, uint32_t property) { return property == 1 ? 3 : 0; }

int SiI7181_property_get(adc* a, uint32_t property, uint32_t* value)
{
    if (property != 1) return -ZET_EINVAL;
    *value = SiiAdc(a)->dvi_mode;
    return 0;
}

// Returns 1 when the mode changed and 0 when it was already set; both are successes. Only the low
// byte counts, so 258 is stored as 2. Nothing reaches the hardware here: that happens when the
// byte is passed on with the parameters.
int SiI7181_property_set(adc* a, uint32_t property, uint32_t value)
{
    if (property != 1) return -ZET_EINVAL;
    if (SiiAdc(a)->dvi_mode == uint8_t(value)) return 0;
    SiiAdc(a)->dvi_mode = uint8_t(value);
    return 1;
}

// ---------------------------------------------------------------------------
// Register layer

int SiI7181_io_getSyncs(adc_io* io)
{
    // A register-layer type can bring its own status read; otherwise FPGA register 199 is read,
    // the same register the link mode is written to.
    if (io->type && io->type->getsyncs) return io->type->getsyncs(io);
    return fpga_readb(io->board, 199);
}

int SiI7181_analogchip_init(adc_io* io, ioctl_vgaparams*)
{
    zet_board* board = io->board;
    // Selection 0 is automatic, so start-up drops an earlier fixed choice until parameters bring a
    // new one.
    Sii(io)->link_selection = 0;
    const int v197 = fpga_readb(board, 197);
    if (v197 >= 0) fpga_writeb(board, 197, uint8_t(v197));
    static const uint8_t kRegs[][2] = {{0x05, 0x08}, {0x06, 0x3F}, {0x07, 0x08}, {0x0B, 0xBF}, {0x0C, 0xBF},
                                       {0x26, 0x02}, {0x3A, 0xC0}, {0x46, 0x02}, {0x5A, 0x40}};
    int first = 0;
    for (const auto& rv : kRegs) {
        // All registers are written even after an error, and only this table decides the result.
        const int r = adc_io_setreg(io, rv[0], rv[1]);
        if (r < 0 && first == 0) first = r;
    }
    // Writing 0 and then 1 restarts the capture; the timing read uses the same sequence for a new
    // signal.
    fpga_writeb(board, 193, 0);
    fpga_writeb(board, 193, 1);
    fpga_writeb(board, 200, 1);
    const int v137 = fpga_readb(board, 137);
    fpga_writeb(board, 137, uint8_t((v137 < 0 ? 0 : v137) & 0xF8));
    adc_io_setreg(io, 0x06, 0x3F);
    fpga_writeb(board, 199, 0);
    memset(Sii(io)->stats, 0, sizeof Sii(io)->stats);
    return first;
}

int SiI7181_io_init(adc_io* io, ioctl_vgaparams* params) { return SiI7181_analogchip_init(io, params); }

int SiI7181_setDviLinkMode(adc_io* io)
{
    zet_board* board = io->board;
    // The stored statistics no longer apply once the link mode is set again, so the next timing
    // read compares against zeros.
    memset(Sii(io)->stats, 0, sizeof Sii(io)->stats);
    // Selections 2 and 1 force the value 0 or 2 into register 199. Selection 0 waits 30 and then
    // decides from the status: 3 gives the same value as selection 2, and everything else, a
    // failed read included, the same as selection 1. Other selections write nothing and return 0.
    switch (Sii(io)->link_selection) {
    case 2:
        adc_io_setreg(io, 0x06, 0x3F);
        fpga_writeb(board, 199, 0);
        return 1;
    case 1:
        adc_io_setreg(io, 0x06, 0x3F);
        fpga_writeb(board, 199, 2);
        return 1;
    case 0: {
        adc_io_setreg(io, 0x06, 0x3F);
        os_sleep(30);
        const int status = SiI7181_io_getSyncs(io);
        adc_io_setreg(io, 0x06, 0x3F);
        fpga_writeb(board, 199, status == 3 ? 0 : 2);
        return 1;
    }
    default: return 0;
    }
}

int SiI7181_analogchip_setparameters(adc_io* io, const ioctl_vgaparams* params)
{
    // The FPGA gets the block only when it holds a complete mode, but the link mode is applied in
    // both cases, so a changed selection works without a signal.
    if (params->hsplit && params->fields) analogchip_setparameters_fpga(io, params, 1);
    SiI7181_setDviLinkMode(io);
    return 0;
}

int SiI7181_io_setparameters(adc_io* io, const ioctl_vgaparams* params, const void* chip, uint32_t chipLength)
{
    if (!io || !params) return -ZET_EFAULT;
    // Without chip bytes the previous selection stays in force.
    if (chip && chipLength > 0) Sii(io)->link_selection = static_cast<const uint8_t*>(chip)[0];
    return SiI7181_analogchip_setparameters(io, params);
}

int SiI7181_analogchip_estimate_timings(adc_io* io, uint8_t record[DVI_TIMINGS_SIZE])
{
    ReadRecord(io, record);
    if (analogchip_dvi_stats_changed(Sii(io)->stats, record)) {
        // Another signal: the link mode and the capture start again before
        // the timings count.
        SiI7181_setDviLinkMode(io);
        const int r = fpga_readb(io->board, 193);
        fpga_writeb(io->board, 193, 0);
        // Bit 1 is carried over and bit 0 set: a read of 3 is written back as 3, a read of 1 or a
        // failed read as 1. The value has to be read before the 0 is written.
        fpga_writeb(io->board, 193, uint8_t(((r < 0 ? 0 : r) & 2) | 1));
        os_sleep(45);
        ReadRecord(io, record);
        // Saved after the restart, because setting the link mode cleared the statistics and the
        // record from before the wait belongs to the old state.
        memcpy(Sii(io)->stats, record, sizeof Sii(io)->stats);
    }
    record[21] = 0;
    return 0;
}

int SiI7181_io_get_timings(adc_io* io, void* buffer, uint32_t length)
{
    if (!io || !buffer || length < DVI_TIMINGS_SIZE) return -ZET_EINVAL;
    SiI7181_analogchip_estimate_timings(io, static_cast<uint8_t*>(buffer));
    return int(DVI_TIMINGS_SIZE);
}
