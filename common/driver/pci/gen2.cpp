// The second-generation board: its descriptor and grabbers, the family
// extension, the FPGA version check that switches the board to the
// simulated device, bring-up and shutdown, interrupts, the FPGA register
// port, input selection and the temperature property.
#include "common/driver/pci/gen2.h"

#include <cstdio>
#include <cstring>

#include "common/driver/acodec_chips.h"
#include "common/driver/adc_switch.h"
#include "common/driver/agrabber.h"
#include "common/driver/dma_memory.h"
#include "common/driver/fake_image.h"
#include "common/driver/fast_protocol.h"
#include "common/driver/fpga.h"
#include "common/driver/analogchip.h"
#include "common/driver/grab_io.h"
#include "common/driver/pci/gen2_grab.h"
#include "common/driver/pci/gen2_spi4x.h"
#include "common/driver/sdi2fpga.h"
#include "common/driver/tvp5150.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

namespace {

// Builds and runs the board around one gen2_board extension. gen2_board_init maps BAR0, collects
// the interrupt masks and probes the FPGA version, because the grabber and front-end creators
// further down choose their objects by that result. gen2_init_hw probes again, reads the serial
// number and, on a board that is not simulated, enables interrupts and moves the FPGA accessors
// from the two-wire bus to the register port. An interrupt then passes from gen_irq_filter to
// gen2_irq_handler, which gathers bits in pending_irq, and on to gen2_dpc_handler, which completes
// the pending grab. The interrupt enable register, pending_irq and pending_grab are shared between
// these contexts under the board's spin lock.
constexpr uint32_t kUpgradeBits = ZET_BOARD_UPGRADE_MASK;
constexpr uint32_t kUpgradeRequired = ZET_BOARD_UPGRADE_REQUIRED;

uint32_t Rd(gen2_board* ext, uint32_t reg) { return os_pci_readl(ext->bar0, reg); }
void Wr(gen2_board* ext, uint32_t reg, uint32_t v) { os_pci_writel(ext->bar0, reg, v); }

void StopEngine(gen2_board* ext)
{
    Wr(ext, GEN2_DMA_CONTROL, GEN2_DMA_STOP);
    // Writes to PCI memory are posted; reading a register back forces the stop out to the device
    // before the caller goes on.
    Rd(ext, GEN2_DMA_STATE);
}

bool Simulated(zet_board* board, gen2_board* ext)
{
    // Both tests count: a plain version mismatch sets only the status bit and leaves fallback at
    // 0.
    return ext->fallback || (board_status(board) & kUpgradeRequired);
}

// ---------------------------------------------------------------------------
// Grabbers and front-ends

void VideoFree(grabber* g) { zetcom_free(g); }

// The entry's family[0] holds the address of a gen2_video_words as an integer; the words are
// copied into the grabber. The vgrabber must stay the first member, since gen2_vgrabber_of casts
// the grabber pointer back and VideoFree frees through it.
vgrabber* tormel_gen2_grabber_alloc(const pci_vgrabber_entry* entry)
{
    auto* g = static_cast<gen2_vgrabber*>(zetcom_malloc(sizeof(gen2_vgrabber)));
    if (!g) return nullptr;
    memset(static_cast<void*>(g), 0, sizeof *g);
    g->v.head.free = VideoFree;
    g->words = *reinterpret_cast<const gen2_video_words*>(entry->family[0]);
    return &g->v;
}

grab_protocol* gen2_protocol(vgrabber* g) { return grab_protocol_fast(&g->head, nullptr); }

// Wraps a new front-end into the simulated one while the board needs an
// upgrade; frees it when that cannot be made.
adc* tormel_gen2_adc(vgrabber* g, adc* a)
{
    // NULL passes straight through, so the creators can hand in the result of another create call
    // unchecked.
    if (!a) return nullptr;
    if (!(board_status(g->head.board) & kUpgradeRequired)) return a;
    adc* f = fake_adc_create(a, gen2_fake_image.width, gen2_fake_image.height);
    if (!f && a->free) a->free(a);
    return f;
}

adc* tormel_gen2_create_video_adc(vgrabber* g, const uint32_t*)
{
    gen2_board* ext = gen2_of(g->head.board);
    // Boards without the S-Video option bit get no front-end for this grabber.
    if (!ext || !(ext->options & GEN2_OPTION_SVIDEO)) return nullptr;
    return tormel_gen2_adc(g, adc_TVP5150_create_default(g));
}

adc* tormel_gen2_create_vgadvi_adc(vgrabber* g, const uint32_t*)
{
    gen2_board* ext = gen2_of(g->head.board);
    if (!ext) return nullptr;
    adc* dl = adc_create_ADV7611_DL(g, analogchip_chip_data[ANALOGCHIP_ADV7611_DL], &ext->adv[0], &ext->adv[1]);
    if (!dl) return nullptr;
    adc_io* vgaIo = adc_ISL98002_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_ISL9800X], 0x4D);
    adc* vga = vgaIo ? adc_ISL9800x_create(g, vgaIo, 24) : nullptr;
    if (!vga) {
        dl->free(dl);
        return nullptr;
    }
    // Each front-end is paired with the function that routes register 0xC3 to it, and nullptr ends
    // the list.
    adc* sw = adc_switch_create(g, dl, tormel2_gen2_adc_select_dvi, vga, tormel2_gen2_adc_select_vga, nullptr);
    if (!sw) dl->free(dl);
    return tormel_gen2_adc(g, sw);
}

adc* tormel_gen2_create_sdi_adc(vgrabber* g, const uint32_t*)
{
    adc_io* io = adc_SDI2FPGA_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_SDI2FPGA], GEN2_FPGA_I2C_ADDRESS, 0);
    adc* sdi = io ? adc_SDI2FPGA_create(g, io) : nullptr;
    if (!sdi) return nullptr;
    // A switch around a single front-end, so that tormel2_gen2_adc_select_sdi is attached to it as
    // its routing function.
    return tormel_gen2_adc(g, adc_switch_create(g, sdi, tormel2_gen2_adc_select_sdi, nullptr));
}

// In these three sets and in the audio channels the interrupt bit is the data bit shifted left by
// 9, for example 2 << 9 = 0x400. The DDR addresses of the three grabbers lie 0x2000000 apart
// without overlap, from 0 to 0xA000000.
constexpr gen2_video_words kVideoWords = {2, 0x400, 0x4000000, 0x6000000};
constexpr gen2_video_words kVgaWords = {1, 0x200, 0, 0x2000000};
constexpr gen2_video_words kSdiWords = {4, 0x800, 0x8000000, 0xA000000};

constexpr uint32_t kFormatRefreshMs = 5000;

// This front-end is not wrapped in a switch, so the entry itself names the routing function; the
// other two entries leave that place NULL and route through their switches.
const pci_vgrabber_entry kVideo = {"video", "S-Video/Composite", {0, 0, 0, 720, 576}, {0, 0}, kFormatRefreshMs,
                                   tormel_gen2_grabber_alloc, gen2_protocol, tormel_gen2_create_video_adc,
                                   tormel_gen2_select_video, {reinterpret_cast<uintptr_t>(&kVideoWords), 0}};
const pci_vgrabber_entry kVga = {"vga", "VGA/DVI", {0, 0, 0, 2048, 1536}, {0x54, 0x53}, kFormatRefreshMs,
                                 tormel_gen2_grabber_alloc, gen2_protocol, tormel_gen2_create_vgadvi_adc,
                                 nullptr, {reinterpret_cast<uintptr_t>(&kVgaWords), 0}};
const pci_vgrabber_entry kSdi = {"sdi", "SD/HD/3G SDI", {0, 0, 0, 2048, 1080}, {0, 0}, kFormatRefreshMs,
                                 tormel_gen2_grabber_alloc, gen2_protocol, tormel_gen2_create_sdi_adc,
                                 nullptr, {reinterpret_cast<uintptr_t>(&kSdiWords), 0}};
const pci_vgrabber_entry* const kVideoEntries[] = {&kVideo, &kVga, &kSdi};

// Audio: no codec while the FPGA runs no application image. The analog
// inputs follow the option bits: balanced (19), line and microphone (20).
acodec* AnalogCodec(agrabber* a)
{
    zet_board* board = a->head.board;
    gen2_board* ext = gen2_of(board);
    // Only fallback rules the codec out. An application image of another version leaves fallback
    // at 0, and the codec is still made.
    if (!ext || ext->fallback) return nullptr;
    const bool balanced = ext->options & GEN2_OPTION_BALANCED;
    const bool lineMic = ext->options & GEN2_OPTION_SVIDEO;
    // Both bits give the full input table, one bit the table for that half, none no codec. Options
    // of 0x80000, for example, have only bit 19 set and choose ainputs_tlv320_bo.
    const acodec_inputs* inputs = balanced && lineMic ? &ainputs_tlv320
                                  : balanced          ? &ainputs_tlv320_bo
                                  : lineMic           ? &ainputs_tlv320_nb
                                                      : nullptr;
    if (!inputs) return nullptr;
    return acodec_default_create_locked(&a->head, acodec_io_create_TLV320(board, 0x18, inputs), inputs,
                                        &acodec_tlv320);
}

acodec* HdmiCodec(agrabber* a)
{
    gen2_board* ext = gen2_of(a->head.board);
    if (!ext || ext->fallback) return nullptr;
    return acodec_default_create_locked(&a->head, acodec_io_create_ADV7611(&ext->adv[0], 0x80, &gen2_fpga_config),
                                        &ainputs_adv7611, &acodec_adv7611);
}

acodec* SdiCodec(agrabber* a)
{
    gen2_board* ext = gen2_of(a->head.board);
    if (!ext || ext->fallback) return nullptr;
    return acodec_default_create_locked(&a->head, acodec_io_create_SDIFPGA(a->head.board, &gen2_sdi_config),
                                        &ainputs_sdifpga, &acodec_sdifpga);
}

// The number after the title is the source index and must match the order of gen2_audio_channels:
// 0 analog, 1 HDMI, 2 SDI.
const pci_agrabber_entry kAnalogAudio = {"analog", "Analog Audio", 0, tormel_gen2_agrabber_alloc, AnalogCodec};
const pci_agrabber_entry kHdmiAudio = {"hdmi-audio", "HDMI Audio", 1, tormel_gen2_agrabber_alloc, HdmiCodec};
const pci_agrabber_entry kSdiAudio = {"sdi-audio", "SDI Audio", 2, tormel_gen2_agrabber_alloc, SdiCodec};
const pci_agrabber_entry* const kAudioEntries[] = {&kAnalogAudio, &kHdmiAudio, &kSdiAudio};

int HwInit(zet_board*) { return 0; }

// ---------------------------------------------------------------------------
// Input selection

int SelectC3(adc* input, uint8_t (*next)(int value, bool* write, bool* forget))
{
    vgrabber* g = input ? input->grabber : nullptr;
    zet_board* board = g ? g->head.board : nullptr;
    gen2_board* ext = gen2_of(board);
    if (!ext) return 0;
    if (ext->fallback) return 1;
    const int v = fpga_readb(board, 0xC3);
    if (v < 0) return 0;
    bool write = false, forget = false;
    const uint8_t value = next(v, &write, &forget);
    if (!write) return 1;
    // Done before the write, so the format stays forgotten even when the write then fails.
    if (forget) g->fpga_format = -1;
    return fpga_writeb(board, 0xC3, value) >= 0 ? 1 : 0;
}

// The version check; `say` logs what it found.
int ProbeVersion(zet_board* board, gen2_board* ext, bool say)
{
    if (!board || !ext) return -ZET_EFAULT;
    const uint32_t v = Rd(ext, GEN2_VERSION);
    // A PCI device that does not answer reads as all ones. Leaving here, before the flags are
    // cleared, keeps the result of the previous check.
    if (v == 0xFFFFFFFFu) return -ZET_EFAULT;
    board_status_clear(board, kUpgradeBits);
    ext->fallback = 0;
    if (say)
        zetcom_log(1, "FPGA Version driver=0x%08X fpga=0x%08X (%s)\n", ext->expected_version, v,
                   v == ext->expected_version ? "ok" : "upgrade required");
    // Bit 31 marks an image that is not the application, so fallback is set as well; any other
    // mismatch only asks for an upgrade.
    if (v & 0x80000000u) {
        ext->fallback = 1;
        board_status_set(board, kUpgradeRequired);
    }
    if (v != ext->expected_version) board_status_set(board, kUpgradeRequired);
    const bool simulated = (board_status(board) & kUpgradeRequired) != 0;
    if (simulated && !fake_image_io_is(board->io)) {
        grab_io* fake = fake_image_io_create(board->io, &gen2_fake_image);
        // The board keeps its real I/O here, but the upgrade flags set above remain.
        if (!fake) return -ZET_EFAULT;
        board->io = fake;
    } else if (!simulated && fake_image_io_is(board->io)) {
        // The version fits again, for instance on a second check after an upgrade, so the real I/O
        // comes back out of its wrapper.
        board->io = fake_image_io_restore(board->io);
    }
    return 0;
}

} // namespace

// A ring of 256 pages of 4096 bytes takes 0x100000 bytes, so the three rings are adjacent:
// 0xFD00000, 0xFE00000 and 0xFF00000, ending at 0x10000000. The order of the rows is the source
// index.
const gen2_audio_channel gen2_audio_channels[GEN2_AUDIO_CHANNELS] = {
    {0xC0, 0x08, 0x1000, 0xFE00000},  // analog
    {0xC8, 0x10, 0x2000, 0xFF00000},  // HDMI
    {0xF4, 0x20, 0x4000, 0xFD00000},  // SDI
};

// The agrabber has to come first: gen2_agrabber_page_counter casts the grabber pointer back to
// this type, and VideoFree frees through it.
struct gen2_agrabber {
    agrabber a;
    uint32_t page_counter;
};

agrabber* tormel_gen2_agrabber_alloc(const pci_agrabber_entry*)
{
    auto* g = static_cast<gen2_agrabber*>(zetcom_malloc(sizeof(gen2_agrabber)));
    if (!g) return nullptr;
    memset(static_cast<void*>(g), 0, sizeof *g);
    g->a.head.free = VideoFree;
    return &g->a;
}

uint32_t* gen2_agrabber_page_counter(grabber* g) { return &reinterpret_cast<gen2_agrabber*>(g)->page_counter; }

const tormel2_hw tormel2_hw_table = {"tormel2", {0xFFFFFFFF, 0x7FFFFF7F, 0x7FFFFF00, 0x7FFFFF7F}, HwInit,
                                     tormel2_hw_i2c_access};

const board_type gen2_board_type = {
    "Gen2", gen2_init_hw, gen2_deinit_hw, gen2_bar, gen_irq_filter,
    [](zet_board* board) { gen2_irq_handler(board); }, gen2_dpc_handler, nullptr, gen2_free, nullptr, nullptr};

const acodec_fpga_config gen2_fpga_config = {&acodec_fpga_api_v1a, gen2_adv7611_sgen, 7};
const acodec_fpga_config gen2_sdi_config = {&acodec_fpga_api_unused, gen2_sdi_sgen, 3};

// The two counts of 3 are written by hand and must follow kVideoEntries and kAudioEntries;
// gen2_board_init walks the video list by its count.
const pci_board_desc gen2_board_desc = {"Gen2", kVideoEntries, 3, kAudioEntries, 3, nullptr, gen2_io_create,
                                        gen2_board_init, &gen2_board_type, &tormel2_hw_table};

// In register 0xC3 the low two bits choose the path: 0 VGA/DVI, 1 video, 2 SDI. Within path 0, bit
// 2 set means DVI.
int tormel2_gen2_adc_select_dvi(adc* input)
{
    return SelectC3(input, [](int v, bool* write, bool* forget) {
        if ((v & 3) == 0 && (v & 4)) return uint8_t(v);
        *write = true;
        *forget = (v & 3) == 0;  // the VGA path was chosen
        // Bits 3 to 7 are kept. From SDI, 0x12 becomes 0x14 and the format is kept; from VGA, 0x10
        // becomes 0x14 and the format is forgotten.
        return uint8_t((v & 0xF8) + 4);
    });
}

int tormel2_gen2_adc_select_vga(adc* input)
{
    return SelectC3(input, [](int v, bool* write, bool* forget) {
        // With the low two bits already zero, the mask 5 tests just bit 2, so this is the case
        // where VGA is selected.
        if ((v & 3) == 0 && (v & 5) == 0) return uint8_t(v);
        *write = true;
        *forget = (v & 3) == 0;  // the DVI path was chosen
        return uint8_t(v & 0xF8);
    });
}

int tormel2_gen2_adc_select_sdi(adc* input)
{
    return SelectC3(input, [](int v, bool* write, bool*) {
        *write = (v & 3) != 2;
        // Bit 2 survives, unlike in the DVI and VGA functions: 0x14 becomes 0x16. The format is
        // never forgotten on this path.
        return uint8_t((v & 0xFC) + 2);
    });
}

// Returns 0 or a negative error, whereas the adc select functions return 1 or 0. Bit 2 is kept
// here too.
int tormel_gen2_select_video(vgrabber* g)
{
    zet_board* board = g ? g->head.board : nullptr;
    gen2_board* ext = gen2_of(board);
    if (!ext) return -ZET_EFAULT;
    if (ext->fallback) return 0;
    const int v = fpga_readb(board, 0xC3);
    if (v < 0) return v;
    if ((v & 3) == 1) return 0;
    const int r = fpga_writeb(board, 0xC3, uint8_t((v & 0xFC) + 1));
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------------------
// Building the extension

void* gen2_board_init(zet_board* board, const pci_board_desc* desc)
{
    auto* ext = static_cast<gen2_board*>(zetcom_malloc(sizeof(gen2_board)));
    if (!ext) return nullptr;
    // The zeroed members let gen2_free clean up an extension that is only partly built.
    memset(static_cast<void*>(ext), 0, sizeof *ext);
    ext->board = board;
    board_status_clear(board, kUpgradeBits);
    board->get_property = gen2_board_get_property;
    board->upgrade_start = gen2_upgrade_start;
    board->upgrade_progress = gen2_upgrade_progress;
    board->capabilities |= GEN2_BOARD_CAP;
    // The two-wire accessors serve until gen2_init_hw has set up the register port, and stay in
    // place on a simulated board.
    ext->readb = gen2_io_i2c_fpga_readb;
    ext->read = gen2_io_i2c_fpga_read;
    ext->writeb = gen2_io_i2c_fpga_writeb;
    ext->write = gen2_io_i2c_fpga_write;
    ext->hw = desc && desc->family ? static_cast<const tormel2_hw*>(desc->family) : &tormel2_hw_table;
    ext->firmware = &fpga_firmware_tormel2;
    ext->expected_version = GEN2_FPGA_VERSION;
    ext->bar0 = os_pci_bar_map(board, 0, 0);
    if (!ext->bar0) {
        // Nothing but the memory exists yet, so it is freed directly; later failures go through
        // gen2_free, which also undoes the mapping and the FPGA object.
        zetcom_free(ext);
        return nullptr;
    }
    // The option bits share this register with the data status bits, so test single bits of it and
    // never the whole value.
    ext->options = Rd(ext, GEN2_DATA_STATUS);
    // With the three video entries and all audio channels the unions come to 0x3F for data and
    // 0x7E00 for interrupts. A grabber left out of the list would also be left out of the
    // interrupt handler's mask.
    for (int32_t i = 0; desc && i < desc->video_count; i++) {
        const auto* w = reinterpret_cast<const gen2_video_words*>(desc->video[i]->family[0]);
        ext->data_mask_union |= w->data_mask;
        ext->irq_mask_union |= w->irq_mask;
    }
    // Every audio channel of the board, whether a grabber uses it or not: an
    // enabled data interrupt outside the union would never be taken.
    for (const gen2_audio_channel& c : gen2_audio_channels) {
        ext->data_mask_union |= c.data_mask;
        ext->irq_mask_union |= c.irq_mask;
    }
    ext->fpga = fpga_tormel2.create(board);
    if (!ext->fpga) {
        gen2_free(ext);
        return nullptr;
    }
    ADV7611_init(&ext->adv[0], board);
    ADV7611_init(&ext->adv[1], board);
    // The two chips use neighbouring addresses, even for the first and odd for the second, so none
    // is used twice. HdmiCodec passes the same 0x80 for the first chip.
    ext->adv[0].io_map = 0x80;
    ext->adv[0].hdmi_map = 0x82;
    ext->adv[0].cp_map = 0x84;
    ext->adv[1].io_map = 0x81;
    ext->adv[1].hdmi_map = 0x83;
    ext->adv[1].cp_map = 0x85;
    // The front-ends and audio grabbers are built next and depend on whether
    // the board needs an upgrade: know it now, not only at bring-up. The
    // bring-up checks again and says what it found; this early look is silent.
    if (ProbeVersion(board, ext, false) < 0) {
        gen2_free(ext);
        return nullptr;
    }
    return ext;
}

int gen2_board_probe_fake_io(zet_board* board, gen2_board* ext)
{
    return ProbeVersion(board, ext, true);
}

void gen2_icap_disable_watchdog(gen2_board* ext)
{
    static constexpr uint32_t kWords[] = {0xFFFFFFFF, 0xFFFFFFFF, 0x5599AA66, 0x04000000, 0x0C400480, 0,
                                          0x04000000, 0x0C000180, 0x000000B0, 0x04000000, 0x04000000};
    // The words must go out in this order. The read after each one pushes the posted write to the
    // device before the next is sent.
    for (uint32_t w : kWords) {
        Wr(ext, GEN2_ICAP, w);
        Rd(ext, GEN2_VERSION);
    }
}

// ---------------------------------------------------------------------------
// Bring-up and shutdown

int gen2_init_hw(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    if (!ext) return -ZET_EFAULT;
    // Must come first: it refreshes fallback and the upgrade flag, which decide how much of the
    // hardware is touched below.
    int r = gen2_board_probe_fake_io(board, ext);
    if (r < 0) return r;
    uint32_t serial = 0;
    if (!ext->fallback) {
        gen2_icap_disable_watchdog(ext);
        uint8_t probe = 0;
        // A one-byte read whose outcome is ignored; bring-up goes on even if it fails.
        if (ext->hw->i2c_access) ext->hw->i2c_access(board, GEN2_EEPROM_ADDRESS, 8, &probe, 1, 1);
        Wr(ext, GEN2_GPIO_DIR, ext->hw->gpio[0]);
        Wr(ext, GEN2_GPIO_OUT, ext->hw->gpio[1]);
        os_sleep(10);
        Wr(ext, GEN2_GPIO_DIR, ext->hw->gpio[2]);
        Wr(ext, GEN2_GPIO_OUT, ext->hw->gpio[3]);
        os_sleep(10);
        uint8_t b[4] = {};
        // Low byte first: 40 E2 01 00 gives 0x0001E240, serial 123456. A short or failed read
        // leaves the serial at 0.
        if (ext->hw->i2c_access && ext->hw->i2c_access(board, GEN2_EEPROM_ADDRESS, 8, b, 4, 1) == 4)
            serial = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        // %06u pads to six digits but does not cut longer numbers, so larger values, such as the
        // all-ones content of a blank EEPROM, are held at 999999.
        if (serial >= 1000000) {
            zetcom_log(1, "gen2_init_hw: serial is too big %u\n", serial);
            serial = 999999;
        }
    }
    snprintf(board->serial, sizeof board->serial, "Lyd%06u", serial);
    // A simulated board stops here: no DMA or interrupt set-up, and the accessors stay on the
    // two-wire bus. In fallback the EEPROM was not read, so its serial is Lyd000000.
    if (Simulated(board, ext)) return board_init_grabber_hw(board);

    if (board_init_grabber_hw(board) < 0) return -ZET_ENXIO;
    if (ext->hw->hw_init && ext->hw->hw_init(board) < 0) return -ZET_ENXIO;
    // The engine is stopped before interrupts are enabled, so that a transfer left running does
    // not interrupt at once.
    StopEngine(ext);
    // Global and DMA interrupts only; the data interrupts stay off until somebody waits for them.
    Wr(ext, GEN2_IRQ_ENABLE, 0x80000001u);
    // The port functions are called by name because ext->writeb still points to the two-wire
    // version. The accessors change over only after these three registers are set.
    gen2_io_pci_fpga_writeb(ext, 0x41, 0x20);
    gen2_io_pci_fpga_writeb(ext, 0x40, 0);
    gen2_io_pci_fpga_writeb(ext, 0x42, 0);
    ext->readb = gen2_io_pci_fpga_readb;
    ext->read = gen2_io_pci_fpga_read;
    ext->writeb = gen2_io_pci_fpga_writeb;
    ext->write = gen2_io_pci_fpga_write;
    return 0;
}

void gen2_deinit_hw(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    if (!ext) return;
    StopEngine(ext);
    // Clears the global bit together with all data interrupts before the chips are shut down.
    Wr(ext, GEN2_IRQ_ENABLE, 0);
    // Goes through the accessor in use, so it also works on a board that never changed over to the
    // register port.
    if (!ext->fallback)
        for (uint32_t reg = 0x40; reg <= 0x42; reg++) ext->writeb(ext, reg, 0);
    ADV7611_deinit_hw(&ext->adv[0]);
    ADV7611_deinit_hw(&ext->adv[1]);
}

os_pci_bar* gen2_bar(zet_board* board, int n)
{
    gen2_board* ext = gen2_of(board);
    return n == 0 && ext ? ext->bar0 : nullptr;
}

// ---------------------------------------------------------------------------
// Interrupts

int gen_irq_filter(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    return ext && (Rd(ext, GEN2_IRQ_STATUS) & 0x80000000u) ? 1 : 0;
}

int gen2_irq_handler(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    if (!ext) return 0;
    const uint32_t status = Rd(ext, GEN2_IRQ_STATUS);
    if (!(status & 0x80000000u)) return 0;
    uint32_t bits = 0;
    // The enable register is shared with the waiters and the deferred
    // handler: every read-modify-write of it holds the board's spin lock.
    KernSpinLock_Lock(board->spin_lock);
    const uint32_t enabled = Rd(ext, GEN2_IRQ_ENABLE);
    // Every enabled data interrupt is taken, whichever of them fired. With 0x80000601 enabled,
    // 0x80000001 is written back and 0x600 goes into `bits`; a waiter that still needs its
    // interrupt must have it enabled again.
    if (enabled & ext->irq_mask_union) {
        Wr(ext, GEN2_IRQ_ENABLE, enabled & ~ext->irq_mask_union);  // one-shot data interrupts
        bits |= enabled & ext->irq_mask_union;
    }
    KernSpinLock_Unlock(board->spin_lock);
    // The DMA interrupt is passed on as bit 31 of pending_irq, which no data interrupt uses.
    if (status & 1) {
        StopEngine(ext);
        bits |= 0x80000000u;
    }
    // The interrupt was the board's, so it is claimed, but there is no work to hand on.
    if (!bits) return 1;
    Wr(ext, GEN2_IRQ_ACK, 0xF0);
    KernSpinLock_Lock(board->spin_lock);
    // ORed in, so interrupts that arrive before the deferred handler runs add up. This has to
    // precede the queueing, or the handler could run without seeing them.
    ext->pending_irq |= bits;
    KernSpinLock_Unlock(board->spin_lock);
    os_pci_queue_dpc(board);
    return 1;
}

void gen2_dpc_handler(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->fpga) return;
    // A zero result ends the handler without a look at the pending grab.
    if (!ext->fpga->table->int_dpc(ext->fpga)) return;
    bool signal = false;
    KernSpinLock_Lock(board->spin_lock);
    gen2_grab* grab = ext->pending_grab;
    // Checked and marked under one hold of the lock, so a grab is signalled once even if the
    // handler runs again before its thread wakes. The event itself is set after the unlock.
    if (grab && !grab->finished && gen2_grab_done(board)) {
        grab->finished = 1;
        signal = true;
    }
    KernSpinLock_Unlock(board->spin_lock);
    if (signal) os_event_set(board->event);
}

// Accepts NULL and an extension that is only partly built.
void gen2_free(void* extension)
{
    auto* ext = static_cast<gen2_board*>(extension);
    if (!ext) return;
    if (ext->upgrade_thread) {
        // Set before the wait, as a thread still held at `start` could not reach `done`. The
        // memory it may be using is freed only further down.
        os_event_set(ext->upgrade_thread->start);
        os_event_wait(ext->upgrade_thread->done, -1);
        driver_thread_release(ext->upgrade_thread);
    }
    if (ext->bar0) {
        // Releases all GPIO lines, which is possible only while BAR0 is mapped; the FPGA object is
        // likewise deleted before the unmapping.
        Wr(ext, GEN2_GPIO_DIR, 0xFFFFFFFFu);
        Wr(ext, GEN2_GPIO_OUT, 0xFFFFFFFFu);
    }
    if (ext->fpga) ext->fpga->table->delete_fpga(ext->fpga);
    os_pci_bar_unmap(ext->bar0);
    dma_memory_free(ext->dma);
    zetcom_free(ext);
}

// ---------------------------------------------------------------------------
// FPGA register port

int gen2_io_pci_fpga_readb(gen2_board* ext, uint32_t reg)
{
    Wr(ext, GEN2_PORT_ADDRESS, reg);
    return int(Rd(ext, GEN2_PORT_DATA) & 0xFF);
}

// The data goes first because the address write with bit 31 starts the transfer: for register 0x41
// and value 0x20, 0x20 goes to the data register, then 0x80000041 to the address register. The
// result is 0 in every case.
int gen2_io_pci_fpga_writeb(gen2_board* ext, uint32_t reg, uint8_t value)
{
    Wr(ext, GEN2_PORT_DATA, value);
    Wr(ext, GEN2_PORT_ADDRESS, reg | 0x80000000u);
    return 0;
}

// One port access per byte at rising addresses. Success is 0 here, while the two-wire version
// returns what i2c_access reports, so callers should test only for a negative value.
int gen2_io_pci_fpga_read(gen2_board* ext, uint32_t reg, void* buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) static_cast<uint8_t*>(buffer)[i] = uint8_t(gen2_io_pci_fpga_readb(ext, reg + i));
    return 0;
}

int gen2_io_pci_fpga_write(gen2_board* ext, uint32_t reg, const void* buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) gen2_io_pci_fpga_writeb(ext, reg + i, static_cast<const uint8_t*>(buffer)[i]);
    return 0;
}

int gen2_io_i2c_fpga_readb(gen2_board* ext, uint32_t reg)
{
    if (!ext->hw || !ext->hw->i2c_access) return -ZET_EINVAL;
    uint8_t v = 0;
    // Anything but exactly one byte moved becomes -1, so the bus's own error code is not passed
    // on.
    return ext->hw->i2c_access(ext->board, GEN2_FPGA_I2C_ADDRESS, reg, &v, 1, 1) == 1 ? v : -1;
}

int gen2_io_i2c_fpga_read(gen2_board* ext, uint32_t reg, void* buffer, uint32_t count)
{
    if (!ext->hw || !ext->hw->i2c_access) return -ZET_EINVAL;
    return ext->hw->i2c_access(ext->board, GEN2_FPGA_I2C_ADDRESS, reg, buffer, count, 1);
}

int gen2_io_i2c_fpga_writeb(gen2_board* ext, uint32_t reg, uint8_t value)
{
    if (!ext->hw || !ext->hw->i2c_access) return -ZET_EINVAL;
    return ext->hw->i2c_access(ext->board, GEN2_FPGA_I2C_ADDRESS, reg, &value, 1, 0);
}

int gen2_io_i2c_fpga_write(gen2_board* ext, uint32_t reg, const void* buffer, uint32_t count)
{
    if (!ext->hw || !ext->hw->i2c_access) return -ZET_EINVAL;
    // Dropping const is only for the shared signature; the last argument, 0, selects a write.
    return ext->hw->i2c_access(ext->board, GEN2_FPGA_I2C_ADDRESS, reg, const_cast<void*>(buffer), count, 0);
}

// ---------------------------------------------------------------------------
// Properties

int gen2_board_get_property(zet_board* board, zet_ioctl_property* record)
{
    if (!board || !record) return -ZET_EFAULT;
    if (record->id != int32_t(GEN2_PROPERTY_TEMPERATURE)) return pci_board_get_property(board, record);
    if (grab_io_flags(board) & GRAB_IO_NO_CLOCK_PROBE) return -ZET_EFAULT;  // the simulated I/O
    // The lambda captures nothing, so it can serve as a plain function pointer; the board and the
    // record reach it as arguments.
    return board_perform_io(
        [](zet_board* b, void* r) {
            gen2_board* ext = gen2_of(b);
            if (!ext) return -ZET_EFAULT;
            // The port delivers one byte, so the value is 0 to 255, stored as a full 32-bit number
            // in the record.
            const uint32_t raw = uint32_t(gen2_io_pci_fpga_readb(ext, 0xFC));
            memcpy(static_cast<zet_ioctl_property*>(r)->value, &raw, sizeof raw);
            return 0;
        },
        board, record);
}
