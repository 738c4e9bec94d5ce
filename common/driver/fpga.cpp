// FPGA image download and register access: image descriptors made at run
// time, the download loop over the grab I/O object's programming slots
// (segment by segment through one 512-byte page-aligned buffer), and the
// FPGA register accessors run on the board's gate.
#include "common/driver/fpga.h"

#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

// ---------------------------------------------------------------------------
// Descriptors

fpga_firmware* fpga_firmware_alloc(const void* data, uint32_t length, uint32_t compression)
{
    // A null pointer is accepted only together with length 0, which describes an empty segment.
    if (!data && length) return nullptr;
    // The largest length that passes is 536870911 bytes, giving 4294967288 bits; one byte more
    // would make 2^32 and wrap the 32-bit field to 0.
    if (uint64_t(length) * 8 > UINT32_MAX) return nullptr;  // the segment's bit count must fit
    auto* fw = static_cast<fpga_firmware*>(zetcom_malloc(sizeof(fpga_firmware)));
    auto* seg = static_cast<fpga_segment*>(zetcom_malloc(sizeof(fpga_segment)));
    auto* copy = static_cast<uint8_t*>(zetcom_malloc(length));
    // The three allocations are tested together, so a failure of one releases the others and the
    // caller never gets a half-built descriptor.
    if (!fw || !seg || !copy) {
        zetcom_free(fw);
        zetcom_free(seg);
        zetcom_free(copy);
        return nullptr;
    }
    if (length) memcpy(copy, data, length);
    *seg = {length * 8, copy, length, compression};
    *fw = {seg, 1, 8, 0};
    return fw;
}

// Releases from the inside out: the data pointers are stored in the segment table and the table
// pointer in the descriptor, so the reverse order would read freed memory. The const casts hold
// only because fpga_firmware_alloc took these blocks from the heap; a built-in image must not come
// here.
void fpga_firmware_free(fpga_firmware* fw)
{
    if (!fw) return;
    for (uint32_t i = 0; fw->segments && i < fw->count; i++) zetcom_free(const_cast<uint8_t*>(fw->segments[i].data));
    zetcom_free(const_cast<fpga_segment*>(fw->segments));
    zetcom_free(fw);
}

// ---------------------------------------------------------------------------
// Download

namespace {

// Sends one segment; 0, or the segment's error.
int SendSegment(grab_io* io, const fpga_firmware* fw, uint32_t index, uint8_t* buffer)
{
    const fpga_segment& seg = fw->segments[index];
    // Unknown codes are refused before a decompressor is made. The result is the same -ZET_ENOMEM
    // as for a failed allocation, so only the log tells the two apart.
    if (seg.compression > FPGA_COMPRESSION_ZLIB) {
        zetcom_log(3, "zet_fpga: unsupported compression %d\n", int(seg.compression));
        zetcom_log(3, "zetcom_fpga_send_seg[%d]: decompression init error\n", int(index));
        return -ZET_ENOMEM;
    }
    // The decompressor reads the stored bytes in place, so the firmware must stay alive until
    // decompress_free below.
    decompressor* d = decompress_alloc(seg.compression, seg.data, seg.length);
    if (!d) {
        zetcom_log(3, "zetcom_fpga_send_seg[%d]: decompression init error\n", int(index));
        return -ZET_ENOMEM;
    }
    // Both sizes are widened to 64 bits so that the products in the loop cannot wrap at 32 bits.
    const uint64_t unit = fw->unit_bits;
    const uint64_t bits = seg.bits;
    uint64_t sent = 0;  // units
    int error = 0;
    // Each decompressed byte counts as one unit of unit_bits bits, so progress is kept in units
    // and compared in bits. With 8-bit units and 8200 bits, full reads give packets of 512, 512
    // and 1 units.
    while (sent * unit < bits) {
        const int n = decompress_next(d, buffer, FPGA_PACKET_BYTES);
        if (n < 0) {
            zetcom_log(3, "zetcom_fpga_send_seg[%d]: decompression error\n", int(index));
            error = n;
            break;
        }
        if (n == 0) break;  // the stream ended before the segment's bits
        uint64_t units = uint64_t(n);
        uint64_t packetBits = units * unit;
        // The last packet is cut to the bits still missing, and its units are rounded up so that a
        // partial unit is still sent. With unit 8, bits 4100 and sent 512, 4 bits remain:
        // packetBits is 4 and units is (4 + 7) / 8 = 1.
        if ((sent + units) * unit > bits) {
            packetBits = bits - unit * sent;
            units = (packetBits + unit - 1) / unit;
        }
        const int r = grab_io_fpga_prog_pkt(io, buffer, uint32_t(units), uint32_t(packetBits));
        if (r != int(units)) {
            zetcom_log(3, "zetcom_fpga_send_seg[%d] result=%d bytecnt=%d send=(%d,%d)\n", int(index), r, int(sent),
                       int(units), int(packetBits));
            if (r < 0) error = r;
            break;
        }
        sent += units;
    }
    // Failures inside the loop break instead of returning, so that the decompressor is released on
    // every path.
    decompress_free(d);
    return error;
}

}  // namespace

int zetcom_grab_io_fpga_download(grab_io* io, const fpga_firmware* fw)
{
    if (!fw || !io || !io->type || !io->type->fpga_prog_start) return -ZET_EINVAL;
    // A unit of 0 bits would never advance; such a descriptor is refused.
    if (fw->unit_bits == 0 || (fw->count && !fw->segments)) return -ZET_EINVAL;
    // Nothing is allocated yet, so a failed start can return at once, without calling the end
    // slot.
    const int started = io->type->fpga_prog_start(io, fw->total);
    if (started < 0) return started;

    int error = 0;
    // One buffer serves all segments. Being page-aligned and only 512 bytes long, it never crosses
    // a page boundary.
    auto* buffer = static_cast<uint8_t*>(Kern_MallocAligned(FPGA_PACKET_BYTES, 4096));
    // A failed allocation is recorded rather than returned, because programming has already
    // started and the end slot still has to run.
    if (!buffer) error = -ZET_ENOMEM;
    for (uint32_t i = 0; i < fw->count && !error; i++) error = SendSegment(io, fw, i, buffer);
    if (buffer) Kern_FreeAligned(buffer, FPGA_PACKET_BYTES);

    if (!io->type->fpga_prog_end) return error ? error : -ZET_EINVAL;
    const int ended = io->type->fpga_prog_end(io);
    // The end slot has run by now, but its result counts only when no segment failed, so the
    // earlier error is the one reported.
    if (error) return error;
    return ended < 0 ? ended : 0;
}

int zetcom_fpga_download(zet_board* board, const fpga_firmware* fw)
{
    // Only the board is tested here; a missing grab I/O object, or a board without an image of its
    // own, is refused by the function called next.
    if (!board) return -ZET_EINVAL;
    return zetcom_grab_io_fpga_download(board->io, fw ? fw : board->firmware);
}

// ---------------------------------------------------------------------------
// Registers on the gate

namespace {

// Packs the arguments of an accessor into the single pointer that a gate action receives. It lives
// on the accessor's stack, so an action must not keep the pointer after it returns.
struct RegisterCall {
    uint32_t reg;
    void* buffer;
    uint32_t length;
    uint8_t value;
};

// The result is also null when the I/O object has no type, so one null test in the callers covers
// a missing board, object or type.
const grab_io_type* TypeOf(const zet_board* board)
{
    return board && board->io ? board->io->type : nullptr;
}

// The gate actions look at the slot again: the board's grab I/O object may
// have been replaced while the caller waited for the gate.
int ReadbIo(zet_board* board, void* call)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_readb) return -ZET_EINVAL;
    return t->fpga_readb(board->io, static_cast<RegisterCall*>(call)->reg);
}

// The caller's buffer goes straight to the slot, so it must stay valid, with room for length
// bytes, until the gated call returns.
int ReadIo(zet_board* board, void* call)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_read) return -ZET_EINVAL;
    auto* c = static_cast<RegisterCall*>(call);
    return t->fpga_read(board->io, c->reg, c->buffer, c->length);
}

int WritebIo(zet_board* board, void* call)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_writeb) return -ZET_EINVAL;
    auto* c = static_cast<RegisterCall*>(call);
    return t->fpga_writeb(board->io, c->reg, c->value);
}

int WriteIo(zet_board* board, void* call)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_write) return -ZET_EINVAL;
    auto* c = static_cast<RegisterCall*>(call);
    return t->fpga_write(board->io, c->reg, c->buffer, c->length);
}

}  // namespace

// The slot is tested before the gate is entered, so a null board never reaches board_perform_io
// and an unsupported access fails without waiting. ReadbIo repeats the test because this answer
// may be out of date by the time it runs. The other three accessors follow the same pattern.
int fpga_readb(zet_board* board, uint32_t reg)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_readb) return -ZET_EINVAL;
    RegisterCall call{reg, nullptr, 0, 0};
    return board_perform_io(ReadbIo, board, &call);
}

int fpga_read(zet_board* board, uint32_t reg, void* buffer, uint32_t length)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_read) return -ZET_EINVAL;
    RegisterCall call{reg, buffer, length, 0};
    return board_perform_io(ReadIo, board, &call);
}

int fpga_writeb(zet_board* board, uint32_t reg, uint8_t value)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_writeb) return -ZET_EINVAL;
    RegisterCall call{reg, nullptr, 0, value};
    return board_perform_io(WritebIo, board, &call);
}

int fpga_write(zet_board* board, uint32_t reg, const void* buffer, uint32_t length)
{
    const grab_io_type* t = TypeOf(board);
    if (!t || !t->fpga_write) return -ZET_EINVAL;
    // The const is dropped only because reads and writes share one buffer field; WriteIo passes
    // the pointer on to the write slot and does not modify the data itself.
    RegisterCall call{reg, const_cast<void*>(buffer), length, 0};
    return board_perform_io(WriteIo, board, &call);
}
