// The board's control commands and properties behind board_common_ioctl,
// board_common_get_property and board_common_set_property (zet_board.h):
// the pieces other handlers and the PCI board reuse.
#pragma once

#include <cstdint>

#include "common/driver/zet_board.h"

// The product type number of property 1, or -1 for an unknown product id.
int board_product_type(uint32_t product_id);

// Commands 12 and 13 in either pointer layout (`size` tells which): the
// client's buffer is checked first, then `length` bytes move between it and
// the EEPROM's user window through a kernel buffer. 0 or -errno.
int board_ioctl_eepromread_io(zet_board* board, void* record, uint32_t size);
int board_ioctl_eepromwrite_io(zet_board* board, void* record, uint32_t size);

// Gate actions of the property commands 18 and 19 on the board: the board's
// get_property / set_property with the record (a zet_ioctl_property). Also
// the grabber nodes' way to the board's properties.
int board_ioctl_get_property_io(zet_board* board, void* record);
int board_ioctl_set_property_io(zet_board* board, void* record);

// Command 23 on the gate: read, write, insert or delete raw EEPROM bytes.
// The offset is clamped to the EEPROM size S and the length to S - offset
// and 256; the clamped values go back in the record. Operations that change
// the EEPROM need a privileged caller (-ZET_EPERM); an unknown operation is
// logged and refused (-ZET_EINVAL).
int board_ioctl_eeprom_access_io(zet_board* board, ioctl_eeprom_access* record);
