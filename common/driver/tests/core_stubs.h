// Test helpers of the driver core's tests: the stand-in gate's counters, a
// log capture of the shared logging, and a recording grab I/O object that
// plays a board (FPGA registers, EEPROM, I2C, the configuration download).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/driver/grab_io.h"
#include "common/driver/zet_board.h"

// Calls of os_perform_io so far, and whether the caller runs on the gate.
int StubGateCalls();
bool StubInGate();

// Captures the lines of the shared logging (all levels) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;

private:
    int32_t savedLevel_;
    void* savedProc_;
};

// A board with a recording grab I/O object. Every slot can be switched off
// (set to NULL in the board's own type copy) and given a failure.
struct RecordingBoard {
    RecordingBoard();
    ~RecordingBoard();
    RecordingBoard(const RecordingBoard&) = delete;
    RecordingBoard& operator=(const RecordingBoard&) = delete;

    zet_board board{};
    grab_io_type type{};  // starts with every slot below filled
    grab_io io{};

    // FPGA registers: reads come from `reg` (and `readQueue` for register
    // 0xCF, one value per read); every write is recorded.
    std::map<uint32_t, uint8_t> reg;
    std::vector<uint8_t> readQueue;
    std::vector<std::pair<uint32_t, uint8_t>> writes;
    int failReadAfter = -1;  // the n-th read (0-based) and every later one fail with -ZET_EIO
    int reads = 0;

    // EEPROM user window and raw, 256 bytes.
    uint8_t eeprom[256] = {};
    int eepromError = 0;
    std::vector<std::string> eepromCalls;  // "r 24 4" / "w 24 4"

    // I2C: bytes served to reads per (address, register); writes recorded.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> i2c;
    std::vector<std::string> i2cWrites;
    int i2cError = 0;
    bool i2cRegisterFile = false;  // writes also change what later reads serve

    // Download: the bytes and bit counts received, calls in order.
    std::vector<uint8_t> received;
    std::vector<uint32_t> packetBits;
    std::vector<uint32_t> packetUnits;
    std::vector<std::string> calls;  // "start 638840", "pkt", "end"
    uint32_t total = 0;
    int startResult = 0;
    int endResult = 0;
    int failPacket = -1;       // index of the packet that fails
    int failPacketResult = 0;  // its answer
};
