// Stand-ins for what the core's tests need of the kernel service (a board
// gate: one recursive lock, the status mask test, the owner running board
// work directly; events on the kernel kit's clock), the log capture and the
// recording board.
#include "common/driver/tests/core_stubs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/driver/zet_grabber.h"
#include "platform/kern/kern.h"

namespace {

// Recursive, so a procedure already running under os_perform_io can call it again on the same
// thread without deadlocking.
std::recursive_mutex gate;
// Kept per thread, so it answers for the calling thread alone. A nested call takes it from 1 to 2
// and back to 1, and the outer procedure still counts as inside.
thread_local int gateDepth = 0;
std::atomic<int> gateCalls{0};

}  // namespace

int StubGateCalls() { return gateCalls.load(); }
bool StubInGate() { return gateDepth > 0; }

int os_perform_io(unsigned mask, os_io_proc procedure, zet_board* board, void* a, void* b, void* c)
{
    // The status test comes before the count, so StubGateCalls leaves out refused calls. A null
    // board skips the test and the procedure still runs.
    if (board && (board_status(board) & mask)) return -ZET_ENODEV;
    gateCalls++;
    std::lock_guard<std::recursive_mutex> hold(gate);
    gateDepth++;
    const int r = procedure(board, a, b, c);
    gateDepth--;
    return r;
}

int os_have_io_lock(zet_board*) { return gateDepth > 0; }

void os_pci_queue_dpc(zet_board* board)
{
    // The handler runs at once on the caller's thread and has finished when this returns, so a
    // test sees its effects without waiting.
    if (board && board->type && board->type->dpc_handler) board->type->dpc_handler(board);
}

void os_pci_grab_done(zet_board*, void*) {}

// The events are those of mac/driver/tests/os_event_stub.cpp.


// ---------------------------------------------------------------------------
// Log capture

namespace {

std::mutex logMutex;
std::vector<std::string> logLines;

void CaptureLine(int32_t, const char* text)
{
    std::lock_guard<std::mutex> hold(logMutex);
    logLines.emplace_back(text);
}

}  // namespace

// The line store is shared by all captures and emptied here, so a second capture started while one
// lives discards the lines of the first. The exchanges hand back the old level and hook for the
// destructor to restore.
LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> hold(logMutex);
    logLines.clear();
    savedLevel_ = zetcom_log_level.exchange(6);
    savedProc_ = reinterpret_cast<void*>(zetcom_log_proc.exchange(CaptureLine));
}

LogCapture::~LogCapture()
{
    zetcom_log_level.store(savedLevel_);
    zetcom_log_proc.store(reinterpret_cast<zetcom_log_proc_t>(savedProc_));
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> hold(logMutex);
    return logLines;
}

// Searches a snapshot one line at a time, so text that spans two logged lines is not found.
bool LogCapture::contains(const std::string& text) const
{
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---------------------------------------------------------------------------
// Recording board

namespace {

RecordingBoard* Rec(grab_io* io) { return static_cast<RecordingBoard*>(io->board->ext); }

int RecReadb(grab_io* io, uint32_t reg)
{
    RecordingBoard* r = Rec(io);
    const int n = r->reads++;
    // The count includes failing reads. With failReadAfter = 2, reads 0 and 1 succeed and read 2
    // and later ones fail; a negative value turns this off.
    if (r->failReadAfter >= 0 && n >= r->failReadAfter) return -ZET_EIO;
    if (reg == 0xCF && !r->readQueue.empty()) {
        const uint8_t v = r->readQueue.front();
        r->readQueue.erase(r->readQueue.begin());
        return v;
    }
    // The map's operator[] inserts a zero for an unknown register, so a register nobody has set
    // reads as 0.
    return r->reg[reg];
}

int RecRead(grab_io* io, uint32_t reg, void* buffer, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        // Going through RecReadb makes a block of 4 count as four reads. A failure can therefore
        // strike in mid-block, leaving the earlier bytes already stored in the buffer.
        const int v = RecReadb(io, reg + i);
        if (v < 0) return v;
        static_cast<uint8_t*>(buffer)[i] = uint8_t(v);
    }
    return 0;
}

int RecWriteb(grab_io* io, uint32_t reg, uint8_t value)
{
    RecordingBoard* r = Rec(io);
    r->writes.emplace_back(reg, value);
    r->reg[reg] = value;
    return 0;
}

int RecWrite(grab_io* io, uint32_t reg, const void* buffer, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) RecWriteb(io, reg + i, static_cast<const uint8_t*>(buffer)[i]);
    return 0;
}

int RecEeprom(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    RecordingBoard* r = Rec(io);
    // Recorded before the error and range checks, so refused accesses show up in eepromCalls too.
    r->eepromCalls.push_back(std::string(read ? "r " : "w ") + std::to_string(offset) + " " + std::to_string(length) +
                             " m" + std::to_string(mode));
    if (r->eepromError) return r->eepromError;
    // The sign is tested before the cast, which would turn a negative offset into a huge one.
    // Offset 252 with length 4 ends at 256 and fits; offset 253 does not.
    if (offset < 0 || uint32_t(offset) + length > sizeof r->eeprom) return -ZET_EFAULT;
    if (read)
        memcpy(buffer, r->eeprom + offset, length);
    else
        memcpy(r->eeprom + offset, buffer, length);
    return 0;
}

int RecI2c(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read)
{
    RecordingBoard* r = Rec(io);
    if (r->i2cError) {
        if (read) memset(buffer, 0x5A, length);  // garbage the caller must not keep
        return r->i2cError;
    }
    if (read) {
        const std::vector<uint8_t>& src = r->i2c[{address, reg}];
        for (uint32_t i = 0; i < length; i++) static_cast<uint8_t*>(buffer)[i] = i < src.size() ? src[i] : 0;
    } else {
        char part[16];
        snprintf(part, sizeof part, "%u:%u", address, reg);
        std::string line = part;
        for (uint32_t i = 0; i < length; i++) {
            snprintf(part, sizeof part, " %u", static_cast<const uint8_t*>(buffer)[i]);
            line += part;
        }
        r->i2cWrites.push_back(line);
        // Each byte becomes a one-byte entry of its own. After writing two bytes at register 5,
        // reads at 5 and at 6 each find theirs, but a two-byte read at 5 gets the first byte and
        // then 0.
        for (uint32_t i = 0; r->i2cRegisterFile && i < length; i++)
            r->i2c[{address, reg + i}] = {static_cast<const uint8_t*>(buffer)[i]};
    }
    return 0;
}

int RecProgStart(grab_io* io, uint32_t total)
{
    RecordingBoard* r = Rec(io);
    r->calls.push_back("start " + std::to_string(total));
    r->total = total;
    return r->startResult;
}

int RecProgPkt(grab_io* io, const uint8_t* data, uint32_t units, uint32_t bits)
{
    RecordingBoard* r = Rec(io);
    // Taken before the push, so the first packet has index 0. A failing packet still leaves its
    // unit and bit counts behind, but its bytes do not reach `received`.
    const int index = int(r->packetUnits.size());
    r->calls.push_back("pkt");
    r->packetUnits.push_back(units);
    r->packetBits.push_back(bits);
    if (index == r->failPacket) return r->failPacketResult;
    r->received.insert(r->received.end(), data, data + units);
    return int(units);
}

int RecProgEnd(grab_io* io)
{
    RecordingBoard* r = Rec(io);
    r->calls.push_back("end");
    return r->endResult;
}

}  // namespace

// The object points into itself: io to its own type copy and board, board.ext back to the whole
// for Rec. That is why it cannot be copied, and why clearing a slot in `type` affects this board
// alone.
RecordingBoard::RecordingBoard()
{
    type.name = "Recording";
    type.version = 2;
    type.flags = 0;
    type.fpga_readb = RecReadb;
    type.fpga_read = RecRead;
    type.fpga_writeb = RecWriteb;
    type.fpga_write = RecWrite;
    type.eeprom_access = RecEeprom;
    type.i2c_access = RecI2c;
    type.fpga_prog_start = RecProgStart;
    type.fpga_prog_pkt = RecProgPkt;
    type.fpga_prog_end = RecProgEnd;
    io.type = &type;
    io.board = &board;
    board.io = &io;
    board.ext = this;
    board.ref_clock = ZET_BOARD_REF_CLOCK;
}

RecordingBoard::~RecordingBoard() = default;
