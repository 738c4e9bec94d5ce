// The driver's side of the basic board model (sim/pci_board_model.h), for
// the tests and the test host: a board family that speaks the model's BAR0
// (FPGA register port, two-wire master, interrupt registers) and fills board
// descriptors for the four product ids with the grabber lists of the real
// boards: an analog front-end per video input that measures the model's
// counts, the EEPROM with the serial at offset 8 and the user window from
// offset 32, the EDID memories of the first VGA/DVI input, and an audio
// codec with a register file on the bus. The model has no capture engine:
// image reads answer that no image is ready (-ZET_EAGAIN).
#pragma once

#include <cstdint>

#include "common/driver/pci/grabber_pci.h"

// The products of the family (0x3A00, 0x3B00, 0x3B10, 0x3D00), for
// pci_board_set_products.
const pci_board_product* TestBoard_Products(size_t* count);

// Counters of the interrupt path and of the audio codecs of a board of
// this family.
struct TestBoardCounters {
    uint32_t filters;    // interrupts the filter claimed
    uint32_t handled;    // interrupt actions
    uint32_t deferred;   // deferred-work calls
    // Formats given to an audio codec with its grabber's lock held by the
    // caller, and without.
    uint32_t formatsLocked;
    uint32_t formatsUnlocked;
};
TestBoardCounters TestBoard_Counters(zet_board* board);

// The serial text the family makes of the EEPROM's number.
inline constexpr const char* TESTBOARD_SERIAL_FORMAT = "SIM%06u";
// EEPROM user window: user offset o is raw offset 32 + o.
inline constexpr uint32_t TESTBOARD_USER_WINDOW = 32;
