// PCI board assembly: descriptor lookup, pci_board_init with its rollback,
// the PCI board's ioctl (register windows), property routing and deinit,
// the FPGA capture formats, the FPGA hooks of the video grabbers and the
// grabber reset after a bridge reset.
#include "common/driver/pci/grabber_pci.h"

#include <atomic>
#include <cstring>

#include "common/driver/adc.h"
#include "common/driver/agrabber.h"
#include "common/driver/analogchip.h"
#include "common/driver/board_ioctl.h"
#include "common/driver/ioctl_table.h"
#include "common/driver/fake_image.h"
#include "common/driver/fpga.h"
#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/pci/gen2.h"
#include "common/driver/pci/gn4124_boards.h"
#include "common/driver/tvp5150.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

namespace {

// The board families this driver is built with add their products here.
const pci_board_product kBuiltinProducts[] = {
    {0x3A00, &quensa_board},
    {0x3B00, &tormel_board},
    {0x3B10, &tormel_std_board},
    {0x3D00, &gen2_board_desc},
};
constexpr size_t kBuiltinCount = sizeof kBuiltinProducts / sizeof kBuiltinProducts[0];

// Table and count travel as one object, so a single pointer switches both and a lookup can't pair
// one table with another's length.
struct ProductTable {
    const pci_board_product* table;
    size_t count;
};
// Null stands for the built-in table; pci_board_find makes that substitution on each lookup.
std::atomic<ProductTable*> products{nullptr};
ProductTable builtin{kBuiltinProducts, kBuiltinCount};
// The one slot for a host's table. A further pci_board_set_products call overwrites it in place,
// so only the last table given can be looked up.
ProductTable chosen{};

// Takes down a partly built video input. The grabber goes last because the protocol and the front
// end were both created from it; a part that was never made is passed as null and skipped.
void FreeVideo(vgrabber* g, grab_protocol* protocol, adc* frontend)
{
    if (frontend && frontend->free) frontend->free(frontend);
    if (protocol && protocol->type && protocol->type->delete_protocol) protocol->type->delete_protocol(protocol);
    if (g && g->head.free) g->head.free(&g->head);
}

// Builds one video input and files it on the board. A failure is not reported: the input is freed
// and no slot is taken, and pci_board_init later judges the board by how many slots were filled.
void BuildVideo(zet_board* board, const pci_vgrabber_entry* e)
{
    vgrabber* g = e->alloc ? e->alloc(e) : nullptr;
    if (!g) return;
    grab_protocol* protocol = e->protocol_create ? e->protocol_create(g) : nullptr;
    // The front-end creators reach the I2C bus through g->head.board, as
    // adc_ISL98001_create_default does, so the board must be set before adc_create runs.
    g->head.board = board;
    adc* frontend = protocol && e->adc_create ? e->adc_create(g, e->adc_params) : nullptr;
    // One exit for three failures. A missing protocol also leaves frontend null, since adc_create
    // is then not called.
    if (!protocol || !frontend || vgrabber_init(g, board, e->name, protocol, frontend) < 0) {
        FreeVideo(g, protocol, frontend);
        return;
    }
    // A simulated front end (firmware upgrade due) measures a picture of
    // its own, but the grabber keeps the capabilities of its real input.
    if (fake_adc_is(frontend)) vgrabber_describe_input(g, fake_adc_real(frontend));
    // The last two front-end parameters are the largest frame: the Quensa VGA entry's 1920 and
    // 1200 become max_width and max_height.
    g->max_width = e->adc_params[3];
    g->max_height = e->adc_params[4];
    g->front_params[0] = e->adc_params[3];
    g->front_params[1] = e->adc_params[4];
    g->setgp_hook = pci_board_setgp_fn;
    g->measure_start_hook = pci_measure_vm_start;
    g->measure_done_hook = pci_measure_vm_done;
    g->select_hook = e->select_input;
    g->edid_address[0] = e->edid_address[0];
    g->edid_address[1] = e->edid_address[1];
    // No capture format counts as programmed yet; pci_board_setgp_fn and pci_board_reset_grabbers
    // return to this same -1.
    g->fpga_format = -1;
    g->fpga_format_time = GP_NEVER;
    g->format_refresh = e->format_refresh;
    if (e->input_suffix && e->input_suffix[0]) {
        strncpy(g->head.input_suffix, e->input_suffix, sizeof g->head.input_suffix - 1);
        // strncpy leaves out the terminator when the suffix fills the field, so the last byte is
        // set by hand.
        g->head.input_suffix[sizeof g->head.input_suffix - 1] = '\0';
    }
    // The first empty slot is taken, not the entry's own index. If entry 0 fails and entry 1
    // succeeds, entry 1 lands in video[0], so a slot number doesn't identify a descriptor entry.
    for (int32_t i = 0; i < board->video_count; i++)
        if (!board->video[i]) {
            board->video[i] = &g->head;
            return;
        }
}

// The audio counterpart of BuildVideo, with the same silent failure and the same packing into the
// first empty slot.
void BuildAudio(zet_board* board, const pci_agrabber_entry* e)
{
    agrabber* a = e->alloc ? e->alloc(e) : nullptr;
    if (!a) return;
    // Set before codec_create, which receives only the grabber and can find the board only through
    // it.
    a->head.board = board;
    acodec* codec = e->codec_create ? e->codec_create(a) : nullptr;
    if (!codec || agrabber_init(a, board, e->name, codec) < 0) {
        // The codec is freed before the grabber it was created from.
        if (codec && codec->free) codec->free(codec);
        if (a->head.free) a->head.free(&a->head);
        return;
    }
    a->source_index = e->source_index;
    if (e->input_suffix && e->input_suffix[0]) {
        strncpy(a->head.input_suffix, e->input_suffix, sizeof a->head.input_suffix - 1);
        a->head.input_suffix[sizeof a->head.input_suffix - 1] = '\0';
    }
    for (int32_t i = 0; i < board->audio_count; i++)
        if (!board->audio[i]) {
            board->audio[i] = &a->head;
            return;
        }
}

// Counts the filled slots; a null array counts as 0, which suits a board without audio.
int32_t Built(grabber* const* array, int32_t count)
{
    int32_t n = 0;
    for (int32_t i = 0; array && i < count; i++) n += array[i] != nullptr;
    return n;
}

// Used by each failure path of pci_board_init and by the deinit. Both pointers are cleared so that
// nothing on the board still refers to the freed objects.
void FreeSpinAndEvent(zet_board* board)
{
    if (board->event) os_event_delete(board->event);
    board->event = nullptr;
    KernSpinLock_Free(board->spin_lock);
    board->spin_lock = nullptr;
}

// Receives the address of the head and frees it as the whole block, so head must stay the first
// member of agrabber.
void AgrabberFree(grabber* g) { zetcom_free(g); }

} // namespace

// ---------------------------------------------------------------------------
// Descriptors

void pci_board_set_products(const pci_board_product* table, size_t count)
{
    // Either a null table or a zero count selects the built-in products again.
    if (!table || !count) {
        products.store(nullptr);
        return;
    }
    chosen = {table, count};
    products.store(&chosen);
}

// A linear search in which the first match wins, so a repeated product id hides the later row.
const pci_board_desc* pci_board_find(uint32_t product_id)
{
    const ProductTable* t = products.load();
    if (!t) t = &builtin;
    for (size_t i = 0; t->table && i < t->count; i++)
        if (t->table[i].product_id == product_id) return t->table[i].desc;
    return nullptr;
}

agrabber* agrabber_pci_alloc(const pci_agrabber_entry*)
{
    auto* a = static_cast<agrabber*>(zetcom_malloc(sizeof(agrabber)));
    if (!a) return nullptr;
    // Zeroing leaves the hooks and pointers that nobody sets later as null.
    memset(a, 0, sizeof *a);
    a->head.free = AgrabberFree;
    return a;
}

adc* adc_TVP5150_create_default(vgrabber* g)
{
    adc_io* io = adc_TVP5150_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_TVP5150], 0x5D);
    return io ? adc_TVP5150_create(g, io) : nullptr;
}

adc* adc_ISL98001_create_default(vgrabber* g)
{
    adc_io* io = adc_ISL98001_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_ISL9800X], 0x4C);
    return io ? adc_ISL9800x_create_default(g, io) : nullptr;
}

// ---------------------------------------------------------------------------
// Assembly

int pci_board_specific_init_io(zet_board* board, void*)
{
    // A board type without init_hw counts as started, with result 0.
    const int r = board->type && board->type->init_hw ? board->type->init_hw(board) : 0;
    // The cleanup happens within the same gate action as the failed start, so the half-started
    // hardware is taken down before the gate is left.
    if (r < 0 && board->type && board->type->deinit_hw) board->type->deinit_hw(board);
    return r;
}

// Works in stages: lock and event, I/O object, common board, family extension, grabbers, hardware
// start. Each failure undoes just the stages already reached, so a new stage needs its undo in the
// later failure paths too.
int pci_board_init(zet_board* board, uint32_t product_id)
{
    if (!board) return -ZET_EFAULT;
    const pci_board_desc* desc = pci_board_find(product_id);
    if (!desc) {
        zetcom_log(2, "Unsupported PCI product %04X\n", product_id);
        return -ZET_EFAULT;
    }
    board->spin_lock = KernSpinLock_Alloc();
    // The event is tried only once the lock exists, so the single test below covers both.
    board->event = board->spin_lock ? os_event_create(board) : nullptr;
    if (!board->event) {
        FreeSpinAndEvent(board);
        return -ZET_EFAULT;
    }
    grab_io* io = desc->io_create ? desc->io_create(board) : nullptr;
    if (!io) {
        FreeSpinAndEvent(board);
        return -ZET_EFAULT;
    }
    int r = board_init(board, product_id, desc->family_name, desc->video_count, desc->audio_count, io,
                       desc->firmware);
    if (r < 0) {
        // Until board_init succeeds the I/O object belongs to this function, which must delete it
        // here; the later failure path leaves it to board_common_deinit.
        grab_io_delete(io);
        FreeSpinAndEvent(board);
        return r;
    }
    board->get_property = pci_board_get_property;
    board->ref_clock = ZET_BOARD_REF_CLOCK;

    board->ext = desc->board_init ? desc->board_init(board, desc) : nullptr;
    // The result for the two failures that bring no error code of their own: no extension, or no
    // grabber built.
    r = -ZET_EFAULT;
    if (board->ext) {
        // Assigned only once the extension exists, so type->free is not called for an extension
        // that was never made.
        board->type = desc->type;
        for (int32_t i = 0; i < desc->video_count; i++) BuildVideo(board, desc->video[i]);
        // Counts the inputs that were really built, not those described: a two-input board with
        // one failed input doesn't get the capability.
        if (Built(board->video, board->video_count) >= 2) board->capabilities |= ZET_BOARD_CAP_MULTI_VIDEO;
        // A board that still needs its firmware upgrade gets no audio grabbers.
        if (!(board_status(board) & ZET_BOARD_UPGRADE_REQUIRED))
            for (int32_t i = 0; i < desc->audio_count; i++) BuildAudio(board, desc->audio[i]);
        if (Built(board->video, board->video_count) + Built(board->audio, board->audio_count) > 0) {
            board->ioctl = pci_board_ioctl;
            // The hardware start runs through the board's gate, and only after the grabbers are in
            // their slots.
            r = board_perform_io(pci_board_specific_init_io, board, nullptr);
            if (r >= 0) {
                // Installed only after full success; before that the rollback below does the work,
                // and the two must not both run.
                board->deinit = pci_board_deinit_fn;
                return 0;
            }
        }
        if (board->type && board->type->free) board->type->free(board->ext);
        board->ext = nullptr;
    }
    // Marked dead before the common teardown, so whatever that calls can already see that the
    // hardware is not to be used.
    board_status_set(board, ZET_BOARD_DEAD);
    board_common_deinit(board);
    FreeSpinAndEvent(board);
    return r;
}

void pci_board_deinit_fn(zet_board* board)
{
    // The hardware stops first, while the grabbers and the extension still exist. The extension
    // outlives the grabbers, and the lock and event go last.
    if (board->type && board->type->deinit_hw) board->type->deinit_hw(board);
    board_common_deinit(board);
    if (board->type && board->type->free) board->type->free(board->ext);
    board->ext = nullptr;
    FreeSpinAndEvent(board);
}

// ---------------------------------------------------------------------------
// Commands and properties

int pci_ioctl_bar_access_io(zet_board* board, void* record)
{
    auto* rq = static_cast<ioctl_bar_access*>(record);
    os_pci_bar* window = board->type && board->type->ext_bar ? board->type->ext_bar(board, int(rq->bar)) : nullptr;
    if (!window) return -ZET_EINVAL;
    if (rq->width != 1 && rq->width != 2 && rq->width != 4) return -ZET_EINVAL;
    // The access stays inside the window.
    if (uint64_t(rq->offset) + rq->width > os_pci_bar_length(window)) return -ZET_EINVAL;
    if (rq->write) {
        // Writes reach the board's registers raw: root only.
        if (!os_caller_privileged()) return -ZET_EPERM;
        // The value is cut to the access width: 0x1234 written with width 1 stores 0x34.
        switch (rq->width) {
        case 1: os_pci_writeb(window, rq->offset, uint8_t(rq->value)); break;
        case 2: os_pci_writew(window, rq->offset, uint16_t(rq->value)); break;
        default: os_pci_writel(window, rq->offset, rq->value); break;
        }
    }
    switch (rq->width) {
    case 1: rq->value = os_pci_readb(window, rq->offset); break;
    case 2: rq->value = os_pci_readw(window, rq->offset); break;
    default: rq->value = os_pci_readl(window, rq->offset); break;
    }
    return 0;
}

namespace {

// Adapts the gate action to the table's handler signature; the record size is already stated in
// the row.
int BarAccessCommand(zet_board* board, void* record, uint32_t) { return pci_ioctl_bar_access_io(board, record); }

// The PCI board's own command, on every node; the others are the common
// board commands.
constexpr zet_ioctl_row<zet_board> kPciCommands[] = {
    {HALCYX_IOC_BAR_ACCESS, sizeof(ioctl_bar_access), BarAccessCommand, ZET_IOCTL_GATE},
};

} // namespace

int pci_board_ioctl(zet_board* board, int from_board_node, uint32_t command, void* record, uint32_t size)
{
    // The PCI table is searched first, so a command listed there takes precedence over a common
    // command with the same number.
    if (const zet_ioctl_row<zet_board>* row = zet_ioctl_find(kPciCommands, command))
        return zet_ioctl_call(*row, {board, from_board_node != 0, nullptr, board_perform_io}, record, size);
    return board_common_ioctl(board, from_board_node, command, record, size);
}

int pci_board_get_property(zet_board* board, zet_ioctl_property* record)
{
    return board_common_get_property(board, record);
}

// ---------------------------------------------------------------------------
// FPGA formats and hooks

int pci_fpga_grab_format(uint32_t format)
{
    // Only the low 16 bits decide, so 0x00010018 gives 0 just as 0x0018 does. The results are
    // register values rather than a running index: 5 is not among them.
    switch (format & 0xFFFF) {
    case 0x0018: return 0;
    case 0x0010: return 1;
    case 0x0800: return 2;
    case 0x0400: return 3;
    case 0x0008: return 4;
    case 0x0300: return 6;
    case 0x0100: return 7;
    case 0x0500: return 8;
    case 0x0A00: return 9;
    case 0x0200: return 10;
    case 0x0B00: return 11;
    case 0x0C00: return 12;
    default: return -1;
    }
}

int pci_board_setgp_fn(vgrabber* g, const ioctl_vgaparams* params)
{
    const uint32_t width = uint32_t(params->crop[2]);
    zet_board* board = g->head.board;
    // The width goes out as two bytes, low byte first: 1920 is 0x780, so 0xC9 gets 0x80 and 0xCA
    // gets 0x07.
    fpga_writeb(board, 0xC9, uint8_t(width));
    const int r = fpga_writeb(board, 0xCA, uint8_t(width >> 8));
    // Forgets the programmed capture format, since new parameters may need another one.
    g->fpga_format = -1;
    return r;
}

void pci_measure_vm_start(vgrabber* g)
{
    zet_board* board = g->head.board;
    // Boards whose I/O object sets this flag skip the probe and go straight to the write of 0x42.
    if (!(grab_io_flags(board) & GRAB_IO_NO_CLOCK_PROBE)) {
        fpga_writeb(board, 0xC1, 1);
        os_sleep(1);
        const int v = fpga_readb(board, 0xC1);
        // A failed read is negative and leaves 0xC1 at 1. Otherwise bit 3 must be set before the
        // upper four bits are used: 0xC8 gives n = 12, so 5 is written.
        if (v >= 0 && (v & 0x08)) {
            const int n = (v >> 4) & 0x0F;
            fpga_writeb(board, 0xC1, n == 8 ? 3 : n == 14 ? 7 : n == 12 ? 5 : 1);
            os_sleep(1);
        }
    }
    fpga_writeb(board, 0x42, 0xFF);
}

// Undoes the 0xFF that pci_measure_vm_start wrote to 0x42, whatever the measurement's result.
void pci_measure_vm_done(vgrabber* g, int) { fpga_writeb(g->head.board, 0x42, 0); }

void pci_board_reset_grabbers(zet_board* board)
{
    // Changes only the remembered state and touches no register; the work follows when the
    // grabbers are next used. A null board and empty slots are skipped.
    for (int32_t i = 0; board && i < board->video_count; i++) {
        grabber* head = board->video[i];
        if (!head) continue;
        vgrabber* g = vgrabber_of(head);
        g->params.measured_at = GP_NEVER;
        g->fpga_format_time = GP_NEVER;
        g->params_changed = 1;
        g->fpga_format = -1;
    }
}
