// Firmware upgrade of the second-generation board: the FPGA's four-line SPI
// engine (frames of 16 bytes sent a nibble per clock), the flash set-up,
// erase, programming and read-back, the configuration port's reprogram
// command, and the "Upgrade" worker behind the board's upgrade commands.
#include "common/driver/pci/gen2_spi4x.h"

#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"

namespace {

// Writes a firmware image into the flash, reads it back and has the FPGA reload itself. Command
// bytes are turned into four line words and started by gen2_spi4x_send; a reply is read from the
// same line registers once the engine is idle. StartIo launches UpgradeThread, whose steps run in
// turn until one fails, so a failed read-back keeps the reload from being asked for. The worker
// reports through atomics in gen2_board; FoldResult moves its outcome into the board status. The
// programming slots share a carry buffer and run as set-up, data, end.
constexpr uint32_t kGo = 0xCC, kLine0 = 0xD0, kControlA = 0xE0, kControlB = 0xE4;
constexpr uint32_t kFlashBase = 0x400000;
// ProgramPiece erases when an address is a multiple of this. The size divides by 8, so pieces
// placed 8 bytes apart from the base cannot step over a sector start.
constexpr uint32_t kSector = 0x10000;
constexpr uint8_t kId[3] = {0x20, 0xBA, 0x17};
// FoldResult hands these values unchanged to board_status_set, so they must be bits that
// ZET_BOARD_UPGRADE_MASK clears.
constexpr uint32_t kRunning = 8, kDone = 16, kFailed = 32;

uint32_t Rd(gen2_board* ext, uint32_t reg) { return os_pci_readl(ext->bar0, reg); }
void Wr(gen2_board* ext, uint32_t reg, uint32_t v) { os_pci_writel(ext->bar0, reg, v); }

struct Frame {
    uint32_t lines[4];
    uint32_t a;
    uint32_t b;
};

constexpr Frame kWriteEnable1 = {{0x06000000, 0, 0xFFFFFFFF, 0xFFFFFFFF}, 0x00FFFFFF, 0xFF000000};
constexpr Frame kQuadMode1 = {{0x615F0000, 0, 0xFFFFFFFF, 0xFFFFFFFF}, 0x0000FFFF, 0xFFFF0000};
constexpr Frame kWriteEnable4 = {{0, 0x40000000, 0x40000000, 0}, 0x30000000, 0xC0000000};
constexpr Frame kReadStatus4 = {{0x40000000, 0, 0x40000000, 0}, 0x00000000, 0xC0000000};

// Returns once the frame is started, not when it is over; a caller that wants the reply must wait
// for gen2_spi4x_check_bus before reading the lines.
int SendBytes(gen2_board* ext, const uint8_t bytes[16], uint32_t a, uint32_t b)
{
    uint32_t lines[4];
    gen2_spi4x_wrap_4x(bytes, lines);
    return gen2_spi4x_send(ext, lines, a, b);
}

void ReadLines(gen2_board* ext, uint32_t lines[4])
{
    for (int k = 3; k >= 0; k--) lines[k] = Rd(ext, kLine0 + 4 * uint32_t(k));
}

// The identify command sits in byte 12, so the three reply bytes land in 13 to 15. `got` is filled
// on a mismatch too, because the set-up prints it.
bool Identified(gen2_board* ext, uint8_t got[3])
{
    uint32_t lines[4];
    ReadLines(ext, lines);
    uint8_t bytes[16];
    gen2_spi4x_unwrap_4x(lines, bytes);
    memcpy(got, bytes + 13, 3);
    return memcmp(got, kId, 3) == 0;
}

int SendIdentify(gen2_board* ext)
{
    uint8_t bytes[16] = {};
    bytes[12] = 0xAF;
    // Byte 12 occupies clocks 24 and 25, which are bits 7 and 6 of a line word; control B has just
    // those two bits set (0xC0).
    return SendBytes(ext, bytes, 0xFFFFFF00, 0x000000C0);
}

// One 8-byte piece at `address`, the sector erased first when it starts one.
int ProgramPiece(gen2_board* ext, uint32_t address, const uint8_t piece[8])
{
    // Pieces must arrive in rising order from a sector start, since nothing else triggers the
    // erase: 0x410000 erases, 0x410008 relies on that having happened.
    if (address % kSector == 0) {
        uint8_t erase[16] = {0xD8, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
        if (gen2_spi4x_set_writeenable(ext) < 0 || SendBytes(ext, erase, 0x00FFFFFF, 0xFF000000) < 0) {
            zetcom_log(2, "gen2_spi4xflash2 failed at %d!\n", int(address));
            return -ZET_EIO;
        }
    }
    // This waits until the flash has finished the erase or the previous piece, then enables
    // writing again, because a flash drops the enable after an erase or program command.
    if (gen2_spi4x_set_writeenable(ext) < 0) {
        zetcom_log(2, "gen2_spi4xflash failed!\n");
        return -ZET_EIO;
    }
    uint8_t program[16] = {0x02, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    memcpy(program + 4, piece, 8);
    // The data ends at byte 11. The filler covers clocks 24 to 31, the low eight bits that are set
    // in control A.
    memset(program + 12, 0xFF, 4);
    if (SendBytes(ext, program, 0x000000FF, 0xFFFFFF00) < 0) {
        zetcom_log(2, "gen2_spi4xflash send failed!\n");
        return -ZET_EIO;
    }
    return 0;
}

// The worker's own record (set by the worker for its run): freeing the board
// signals its start event as the stop request.
bool Stopping(gen2_board* ext)
{
    driver_thread* worker = __atomic_load_n(&ext->upgrade_worker, __ATOMIC_ACQUIRE);
    return worker && worker->start && os_event_is_set(worker->start);
}

// --- The worker and the board commands -------------------------------------------

void FoldResult(zet_board* board, gen2_board* ext)
{
    // Nothing is folded while the worker runs. After a fold the pointer is null, so a repeated
    // call leaves the status alone.
    if (!ext->upgrade_thread || !os_event_is_set(ext->upgrade_thread->done)) return;
    board_status_clear(board, ZET_BOARD_UPGRADE_MASK);
    board_status_set(board, __atomic_load_n(&ext->upgrade_flags, __ATOMIC_ACQUIRE));
    driver_thread_release(ext->upgrade_thread);
    ext->upgrade_thread = nullptr;
}

void UpgradeThread(driver_thread* thread, void* argument)
{
    auto* ext = static_cast<gen2_board*>(argument);
    // Published before the long steps so that Stopping can find the start event from inside the
    // programming and verify loops.
    __atomic_store_n(&ext->upgrade_worker, thread, __ATOMIC_RELEASE);
    gen2_icap_disable_watchdog(ext);
    __atomic_store_n(&ext->upgrade_flags, kRunning, __ATOMIC_RELEASE);
    int r = zetcom_fpga_download(ext->board, ext->firmware);
    if (r >= 0) r = gen2_spi4x_verify(ext, ext->firmware);
    // The reset has to come before the reload, which replaces the FPGA design that contains the
    // SPI engine.
    if (r >= 0 && gen2_spi4x_reset(ext) < 0) r = -ZET_EIO;
    if (r >= 0) {
        gen2_icap_fpga_reconfigure(ext);
        ext->fallback = 1;
    }
    // Withdrawn before the thread ends, because FoldResult releases the thread record once its
    // done event is set. The outcome is stored before returning for the same reason: FoldResult
    // reads it after that event.
    __atomic_store_n(&ext->upgrade_worker, static_cast<driver_thread*>(nullptr), __ATOMIC_RELEASE);
    __atomic_store_n(&ext->upgrade_flags, r >= 0 ? kDone : kFailed, __ATOMIC_RELEASE);
}

int StartIo(zet_board* board, void*)
{
    gen2_board* ext = gen2_of(board);
    if (!ext) return -ZET_EFAULT;
    if (ext->upgrade_thread && !os_event_is_set(ext->upgrade_thread->done)) return -ZET_EBUSY;
    // Collects an earlier worker that finished without a progress call; otherwise its record would
    // be lost when upgrade_thread is overwritten below.
    FoldResult(board, ext);
    __atomic_store_n(&ext->upgrade_written, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&ext->upgrade_flags, kRunning, __ATOMIC_RELEASE);
    ext->spi_carry_length = 0;
    board_status_clear(board, ZET_BOARD_UPGRADE_MASK);
    ext->upgrade_thread = os_driver_thread_start(board, "Upgrade", UpgradeThread, ext);
    if (!ext->upgrade_thread) {
        board_status_set(board, ZET_BOARD_UPGRADE_FAILED);
        zetcom_log(2, "Failed to create Gen2 upgrade thread\n");
        return -ZET_EFAULT;
    }
    // Setting this after the start cannot hide a quick result: UpgradeThread writes upgrade_flags,
    // and the board status changes at the next FoldResult.
    board_status_set(board, ZET_BOARD_UPGRADE_RUNNING);
    return 0;
}

int ProgressIo(zet_board* board, void* record)
{
    gen2_board* ext = gen2_of(board);
    if (!ext) return -ZET_EFAULT;
    // Folding comes first so that the poll following the worker's end already reports done or
    // failed instead of running.
    FoldResult(board, ext);
    auto* p = static_cast<ioctl_upgrade_progress*>(record);
    p->status = board_status(board);
    p->written = __atomic_load_n(&ext->upgrade_written, __ATOMIC_ACQUIRE);
    p->total = ext->firmware ? ext->firmware->total : 0;
    return 0;
}

} // namespace

void gen2_spi4x_wrap_4x(const uint8_t bytes[16], uint32_t lines[4])
{
    for (int k = 0; k < 4; k++) {
        uint32_t w = 0;
        for (int i = 0; i < 16; i++) {
            w |= uint32_t((bytes[i] >> (4 + k)) & 1) << (31 - 2 * i);
            w |= uint32_t((bytes[i] >> k) & 1) << (30 - 2 * i);
        }
        lines[k] = w;
    }
}

void gen2_spi4x_unwrap_4x(const uint32_t lines[4], uint8_t bytes[16])
{
    for (int i = 0; i < 16; i++) {
        uint8_t b = 0;
        for (int k = 0; k < 4; k++) {
            b = uint8_t(b | ((lines[k] >> (31 - 2 * i)) & 1) << (4 + k));
            b = uint8_t(b | ((lines[k] >> (30 - 2 * i)) & 1) << k);
        }
        bytes[i] = b;
    }
}

int gen2_spi4x_check_bus(gen2_board* ext) { return (Rd(ext, kGo) & 1) ? 0 : 1; }

// Sends a fresh status command on each call. A failed send or wait returns 0, the same as busy, so
// gen2_spi4x_wait simply tries again.
int gen2_spi4x_check_idle(gen2_board* ext)
{
    if (gen2_spi4x_send(ext, kReadStatus4.lines, kReadStatus4.a, kReadStatus4.b) < 0) {
        zetcom_log(2, "gen2_spi4xcheck status send failed!\n");
        return 0;
    }
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) {
        zetcom_log(2, "gen2_spi4xcheck status wait failed!\n");
        return 0;
    }
    uint32_t lines[4];
    ReadLines(ext, lines);
    return (lines[0] & (1u << 28)) ? 0 : 1;
}

int gen2_spi4x_wait(gen2_board* ext, int (*condition)(gen2_board* ext))
{
    for (int pass = 0; pass < 1983; pass++) {
        for (int attempt = 0; attempt < 3; attempt++)
            if (condition(ext)) return 0;
        // Two short pauses catch a frame that ends within microseconds; the remaining 1981 passes
        // sleep 1 ms each, which makes up the two seconds.
        if (pass < 2)
            os_udelay(20);
        else
            os_sleep(1);
    }
    return -ZET_ENXIO;
}

int gen2_spi4x_send(gen2_board* ext, const uint32_t lines[4], uint32_t a, uint32_t b)
{
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) {
        zetcom_log(2, "gen2_spi4xsend failed!\n");
        return -ZET_ENXIO;
    }
    for (int k = 3; k >= 0; k--) Wr(ext, kLine0 + 4 * uint32_t(k), lines[k]);
    Wr(ext, kControlA, a);
    Wr(ext, kControlB, b);
    // Reading a register pushes the posted writes out to the board, so the line and control words
    // are in place before the go bit starts the frame.
    Rd(ext, GEN2_VERSION);
    Wr(ext, kGo, 1);
    return 0;
}

int gen2_spi4x_reset(gen2_board* ext)
{
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) {
        zetcom_log(2, "gen2_spi4xreset 1 status wait failed!\n");
        return -1;
    }
    for (int k = 0; k < 4; k++) Wr(ext, kLine0 + 4 * uint32_t(k), 0xFFFFFFFF);
    Wr(ext, kControlB, 0xFFFFFFFF);
    Rd(ext, GEN2_VERSION);
    static constexpr uint32_t kFrames[3] = {0x80FE000F, 0xE000000F, 0xF00FFFFF};
    static const char* const kMessages[3] = {"gen2_spi4xreset 2 status wait failed!\n",
                                             "gen2_spi4xreset 3 status wait failed!\n",
                                             "gen2_spi4xreset 4 status wait failed!\n"};
    // The three frames differ in control A alone, so each must end before that register is
    // rewritten. The message tells which one hung.
    for (int i = 0; i < 3; i++) {
        Wr(ext, kControlA, kFrames[i]);
        Rd(ext, kGo);
        Wr(ext, kGo, 1);
        if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) {
            zetcom_log(2, kMessages[i]);
            return -1;
        }
    }
    return 0;
}

// A busy flash ignores new commands, so this is also where the end of the preceding erase or
// program is awaited.
int gen2_spi4x_set_writeenable(gen2_board* ext)
{
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_idle) < 0) {
        zetcom_log(2, "gen2_spi4xwrite enable failed!\n");
        return -ZET_ENXIO;
    }
    const int r = gen2_spi4x_send(ext, kWriteEnable4.lines, kWriteEnable4.a, kWriteEnable4.b);
    if (r < 0) zetcom_log(2, "gen2_spi4xwrite enable send failed!\n");
    return r;
}

int gen2_spi4x_setup(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    if (!ext) return -ZET_ENXIO;
    // Bytes left over from an abandoned run would otherwise lead the new image and shift it.
    ext->spi_carry_length = 0;
    if (gen2_spi4x_reset(ext) < 0) {
        zetcom_log(2, "gen2_spi4xsetup reset failed!\n");
        return -ZET_ENXIO;
    }
    uint8_t got[3] = {};
    if (SendIdentify(ext) < 0) return zetcom_log(2, "gen2_spi4xsetup send1 failed!\n"), -ZET_ENXIO;
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) return zetcom_log(2, "gen2_spi4xsetup wait1 failed!\n"), -ZET_ENXIO;
    // A flash that already answers on four lines needs no mode change. Otherwise the one-line
    // frames are sent and the identification is tried once more.
    if (Identified(ext, got)) return 0;
    if (gen2_spi4x_send(ext, kWriteEnable1.lines, kWriteEnable1.a, kWriteEnable1.b) < 0)
        return zetcom_log(2, "gen2_spi4xsetup send2 failed!\n"), -ZET_ENXIO;
    if (gen2_spi4x_send(ext, kQuadMode1.lines, kQuadMode1.a, kQuadMode1.b) < 0)
        return zetcom_log(2, "gen2_spi4xsetup send3 failed!\n"), -ZET_ENXIO;
    if (SendIdentify(ext) < 0) return zetcom_log(2, "gen2_spi4xsetup send4 failed!\n"), -ZET_ENXIO;
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) return zetcom_log(2, "gen2_spi4xsetup wait2 failed!\n"), -ZET_ENXIO;
    if (Identified(ext, got)) return 0;
    zetcom_log(2, "gen2_spi4xsetup compare failed! (expected=%02X%02X%02X received=%02X%02X%02X)\n", kId[0], kId[1],
               kId[2], got[0], got[1], got[2]);
    return -ZET_ENXIO;
}

int gen2_spi4x_flash(zet_board* board, const uint8_t* data, uint32_t count, uint32_t* written)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !written) return -ZET_EIO;
    // The address follows the bytes placed, whatever the packet sizes: a
    // piece is written only when it is whole (or at the end, padded).
    for (uint32_t i = 0; i < count; i++) {
        ext->spi_carry[ext->spi_carry_length++] = data[i];
        if (ext->spi_carry_length < 8) continue;
        if (Stopping(ext)) return -ZET_EIO;
        // The address comes from the count of placed bytes: with 0x10000 written it is 0x410000,
        // which starts the next sector. The count therefore grows after a piece has been sent, not
        // before.
        const uint32_t address = kFlashBase + __atomic_load_n(written, __ATOMIC_ACQUIRE);
        if (ProgramPiece(ext, address, ext->spi_carry) < 0) return -ZET_EIO;
        __atomic_add_fetch(written, 8u, __ATOMIC_ACQ_REL);
        ext->spi_carry_length = 0;
    }
    return 0;
}

int gen2_spi4x_flash_end(zet_board* board, uint32_t* written)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !written) return -ZET_EIO;
    if (ext->spi_carry_length) {
        const uint32_t n = ext->spi_carry_length;
        // Programming 0xFF leaves erased cells as they are. With 5 bytes held, 3 are padded but
        // `written` grows by 5, so it ends at the true image length; no data may follow in the
        // same run.
        memset(ext->spi_carry + n, 0xFF, 8 - n);
        const uint32_t address = kFlashBase + __atomic_load_n(written, __ATOMIC_ACQUIRE);
        if (ProgramPiece(ext, address, ext->spi_carry) < 0) return -ZET_EIO;
        __atomic_add_fetch(written, n, __ATOMIC_ACQ_REL);
        ext->spi_carry_length = 0;
    }
    // The last piece is still being programmed when its frame ends, and a read-back started now
    // would meet a busy flash.
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_idle) < 0) {
        zetcom_log(2, "gen2_spi4xflash complete failed!\n");
        return -ZET_EIO;
    }
    return 0;
}

int gen2_spi4x_read(gen2_board* ext, uint32_t address, uint8_t out[8])
{
    // Fast read: command, three address bytes, two dummy clocks, eight bytes.
    uint8_t bytes[16] = {0x0B, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    if (SendBytes(ext, bytes, 0x0000003F, 0xFF000000) < 0) return -ZET_EIO;
    if (gen2_spi4x_wait(ext, gen2_spi4x_check_bus) < 0) return -ZET_EIO;
    uint32_t lines[4];
    ReadLines(ext, lines);
    // Clocks 10 to 25 carry the data: shift out the first five bytes' clocks.
    uint32_t shifted[4];
    // Clock 10 is bit 21 of a line word; moving it to bit 31 makes the first data byte unwrap into
    // back[0]. What follows the eight data bytes is ignored.
    for (int k = 0; k < 4; k++) shifted[k] = lines[k] << 10;
    uint8_t back[16];
    gen2_spi4x_unwrap_4x(shifted, back);
    memcpy(out, back, 8);
    return 0;
}

int gen2_spi4x_verify(gen2_board* ext, const fpga_firmware* fw)
{
    if (!fw) return -ZET_EINVAL;
    // The writer carries a partial piece over into the next packet, so the
    // flash holds every segment's bytes back to back: the check gathers the
    // image the same way, in pieces of 8 across chunk and segment ends.
    uint32_t address = kFlashBase;
    uint8_t chunk[512], piece[8], flash[8];
    uint32_t held = 0;
    auto check = [&]() {
        if (Stopping(ext) || gen2_spi4x_read(ext, address, flash) < 0) return -ZET_EIO;
        // Comparing `held` bytes leaves the padding out: a 13-byte image is checked as 8 bytes at
        // 0x400000 and 5 at 0x400008.
        if (memcmp(flash, piece, held) != 0) {
            zetcom_log(2, "gen2_spi4x: the flash differs at %d\n", int(address));
            return -ZET_EIO;
        }
        address += 8;
        held = 0;
        return 0;
    };
    for (uint32_t s = 0; s < fw->count; s++) {
        const fpga_segment& seg = fw->segments[s];
        decompressor* d = decompress_alloc(seg.compression, seg.data, seg.length);
        if (!d) return -ZET_ENOMEM;
        int n;
        while ((n = decompress_next(d, chunk, sizeof chunk)) > 0) {
            for (int i = 0; i < n; i++) {
                piece[held++] = chunk[i];
                if (held < 8) continue;
                if (check() < 0) {
                    decompress_free(d);
                    return -ZET_EIO;
                }
            }
        }
        decompress_free(d);
        // Zero ends a segment normally; a negative value is the decompressor's error and is passed
        // on. `held` is kept, since the next segment continues the same piece.
        if (n < 0) return n;
    }
    return held ? check() : 0;
}

void gen2_icap_fpga_reconfigure(gen2_board* ext)
{
    static constexpr uint32_t kWords[] = {0xFFFFFFFF, 0xFFFFFFFF, 0x5599AA66, 0x04000000, 0x0C400080, 0,
                                          0x0C000180, 0x000000F0, 0x0C000180, 0x000000B0, 0x04000000, 0x04000000};
    for (uint32_t w : kWords) {
        // The read forces the previous word out before the next is written, keeping the command
        // sequence in order.
        Rd(ext, GEN2_VERSION);
        Wr(ext, GEN2_ICAP, w);
    }
}

int gen2_upgrade_start(zet_board* board) { return board_perform_io(StartIo, board, nullptr); }

int gen2_upgrade_progress(zet_board* board, ioctl_upgrade_progress* record)
{
    return board_perform_io(ProgressIo, board, record);
}
