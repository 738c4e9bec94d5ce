// The board object: init and teardown, the walk over its grabbers, the gate
// wrapper, the status test, the product display names and the FPGA's unique
// id read bit by bit.
#include "common/driver/zet_board.h"

#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "records/imbrex_models.h"
#include "platform/kern/kern.h"

namespace {

// Product ids whose boards get capability 0x100.
constexpr uint32_t kCap0100Products[] = {0x3382, 0x3383, 0x3392, 0x33A2, 0x3500, 0x3501, 0x3510, 0x3511, 0x3520,
                                         0x3521, 0x3530, 0x3531, 0x3541, 0x3B00, 0x3B10, 0x3D00, 0x3E00, 0x5100};

// A negative count is treated as 0, so it cannot turn into a huge size_t. The slots start as null,
// which the walks over the array take as "no grabber here".
grabber** AllocArray(int32_t count)
{
    const size_t bytes = size_t(count > 0 ? count : 0) * sizeof(grabber*);
    auto* array = static_cast<grabber**>(zetcom_malloc(bytes));
    if (array) memset(array, 0, bytes);
    return array;
}

// Packs a procedure and its argument into the one pointer that os_perform_io carries through to
// BoardIoTrampoline, which unpacks them again.
struct BoardIoCall {
    board_io_proc procedure;
    void* argument;
};

int BoardIoTrampoline(zet_board* board, void* call, void*, void*)
{
    auto* c = static_cast<BoardIoCall*>(call);
    return c->procedure(board, c->argument);
}

int DeinitGrabberIo(zet_board*, void* g)
{
    auto* gr = static_cast<grabber*>(g);
    if (gr->deinit) gr->deinit(gr);
    return 0;
}

// Takes each grabber out of its slot before tearing it down, so a walk over the board no longer
// meets it. Empty slots and a null array are skipped.
void DeinitArray(zet_board* board, grabber** array, int32_t count)
{
    for (int32_t i = 0; array && i < count; i++) {
        grabber* g = array[i];
        if (!g) continue;
        array[i] = nullptr;
        // With no ZET_BOARD_IO_MASK bit in the status the deinit runs on the gate; otherwise it is
        // called directly, so the grabber is torn down in both cases. Its memory goes only
        // afterwards, through free.
        if (board_check_status(board, ZET_BOARD_IO_MASK))
            board_perform_io(DeinitGrabberIo, board, g);
        else
            DeinitGrabberIo(board, g);
        if (g->free) g->free(g);
    }
}

}  // namespace

// True when none of the mask's bits is set in the status: for status 5, mask 2 gives true and mask
// 4 gives false.
bool board_check_status(const zet_board* board, uint32_t mask) { return (board_status(board) & mask) == 0; }

const char* board_get_product_name(uint32_t product_id) { return ImbrexModel_Name(product_id); }

int board_init(zet_board* board, uint32_t product_id, const char* family_name, int32_t video_count,
               int32_t audio_count, grab_io* io, const fpga_firmware* firmware)
{
    if (!board) return -ZET_EFAULT;
    // Both arrays are made before the board is touched, so a failure leaves its fields as they
    // were and io is still the caller's. After success board_common_deinit deletes io.
    grabber** video = AllocArray(video_count);
    grabber** audio = AllocArray(audio_count);
    if (!video || !audio) {
        zetcom_free(video);
        zetcom_free(audio);
        return -ZET_ENOMEM;
    }
    board->video = video;
    board->video_count = video_count > 0 ? video_count : 0;
    board->audio = audio;
    board->audio_count = audio_count > 0 ? audio_count : 0;
    board->product_id = product_id;
    board->family_name = family_name;
    board->io = io;
    board->ioctl = board_common_ioctl;
    board->get_property = board_common_get_property;
    board->set_property = board_common_set_property;
    board->deinit = board_common_deinit;
    // An override has to be in place before this call to win over the firmware passed in.
    board->firmware = board->firmware_override ? board->firmware_override : firmware;
    for (uint32_t id : kCap0100Products)
        if (id == product_id) board->capabilities |= ZET_BOARD_CAP_0100;
    if (board->firmware) board->ref_clock = ZET_BOARD_REF_CLOCK;
    board->eeprom_size = ZET_BOARD_EEPROM_SIZE;
    return 0;
}

// Grabbers go first, while the grab I/O and the arrays still exist; the I/O and the arrays follow.
// The counts drop to 0 and the pointers to null, so a later walk finds nothing.
void board_common_deinit(zet_board* board)
{
    if (!board) return;
    DeinitArray(board, board->video, board->video_count);
    DeinitArray(board, board->audio, board->audio_count);
    board->video_count = 0;
    board->audio_count = 0;
    // firmware may point at the override freed on the next line, so it is cleared first. Firmware
    // that came from board_init is not freed here.
    if (board->firmware == board->firmware_override) board->firmware = nullptr;
    fpga_firmware_free(board->firmware_override);
    board->firmware_override = nullptr;
    grab_io_delete(board->io);
    board->io = nullptr;
    zetcom_free(board->video);
    zetcom_free(board->audio);
    board->video = nullptr;
    board->audio = nullptr;
}

// Visits video grabbers, then audio ones, skipping empty slots. A callback that returns 0 ends the
// walk and makes the result 0; a full walk gives 1, also when there are no grabbers.
int board_foreach_grabber(zet_board* board, board_grabber_fn fn, void* context)
{
    if (!board) return 0;
    for (grabber** array : {board->video, board->audio}) {
        const int32_t count = array == board->video ? board->video_count : board->audio_count;
        for (int32_t i = 0; array && i < count; i++)
            if (array[i] && !fn(array[i], context)) return 0;
    }
    return 1;
}

int board_perform_io(board_io_proc procedure, zet_board* board, void* argument)
{
    // The call record lives on this stack frame, so the procedure has to finish before
    // os_perform_io returns; its result is the answer.
    BoardIoCall call{procedure, argument};
    return os_perform_io(ZET_BOARD_IO_MASK, BoardIoTrampoline, board, &call, nullptr, nullptr);
}

int board_preinit_grabber_hw(zet_board* board)
{
    board_foreach_grabber(
        board,
        [](grabber* g, void*) {
            if (g->preinit_hw) g->preinit_hw(g);
            return 1;
        },
        nullptr);
    return 0;
}

// A failing grabber does not stop the others from being initialised, and the first error is the
// one returned: results 0, -5, -12 give -5.
int board_init_grabber_hw(zet_board* board)
{
    int first = 0;
    board_foreach_grabber(
        board,
        [](grabber* g, void* context) {
            int* result = static_cast<int*>(context);
            const int r = g->init_hw ? g->init_hw(g) : 0;
            if (r < 0 && *result >= 0) *result = r;
            return 1;
        },
        &first);
    return first;
}

// Takes the locks in the walk's fixed order, video before audio. Pair it with
// board_unlock_grabbers and leave the arrays unchanged in between, or the two walks cover
// different grabbers.
void board_lock_grabbers(zet_board* board)
{
    board_foreach_grabber(
        board,
        [](grabber* g, void*) {
            KernRecursiveLock_Lock(g->lock);
            return 1;
        },
        nullptr);
}

void board_unlock_grabbers(zet_board* board)
{
    board_foreach_grabber(
        board,
        [](grabber* g, void*) {
            KernRecursiveLock_Unlock(g->lock);
            return 1;
        },
        nullptr);
}

void board_wakeup_grabbers(zet_board* board)
{
    board_foreach_grabber(
        board,
        [](grabber* g, void*) {
            if (g->wakeup) {
                KernRecursiveLock_Lock(g->lock);
                g->wakeup(g);
                KernRecursiveLock_Unlock(g->lock);
            }
            return 1;
        },
        nullptr);
    // Then each video grabber's frame protocol, which may wait for an image.
    for (int32_t i = 0; board && board->video && i < board->video_count; i++) {
        grabber* g = board->video[i];
        if (!g) continue;
        KernRecursiveLock_Lock(g->lock);
        grab_protocol_wakeup(vgrabber_of(g)->protocol);
        KernRecursiveLock_Unlock(g->lock);
    }
}

bool board_has_active_clients(zet_board* board)
{
    // Needed because the walk also answers 0 for a null board, which the negation below would turn
    // into "has clients". Otherwise 0 means it stopped at a grabber whose open_count is not 0.
    if (!board) return false;
    if (board->client_count > 0) return true;
    return !board_foreach_grabber(board, [](grabber* g, void*) { return g->open_count == 0 ? 1 : 0; }, nullptr);
}

int board_read_unique_id(zet_board* board, uint8_t out[8], int which)
{
    memset(out, 0, 8);
    // Bit 0 of register 0xCF goes from 1 to 0 before the reading starts, while bit 1 holds the
    // choice made by which: 3 then 2, or 1 then 0.
    int r = fpga_writeb(board, 0xCF, which ? 3 : 1);
    if (r < 0) return r;
    r = fpga_writeb(board, 0xCF, which ? 2 : 0);
    if (r < 0) return r;
    uint8_t byte = 0;
    for (int bit = 0; bit < 64; bit++) {
        const int v = fpga_readb(board, 0xCF);
        if (v < 0) return v;
        // The first bit read becomes the highest: 1,0,1,0,0,0,0,1 gives 0xA1. Older bits fall off
        // the top of the uint8_t, so it needs no clearing between bytes. After a failed read, out
        // keeps the bytes completed so far and zeros behind them.
        byte = uint8_t(byte << 1 | (v & 1));
        if (bit % 8 == 7) out[bit / 8] = byte;
    }
    return 0;
}
