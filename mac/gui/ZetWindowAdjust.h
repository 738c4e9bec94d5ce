// The capture window's mode-measurement text (the adjustment and
// measurement commands themselves are members of ZetWindowController,
// defined in ZetWindowAdjust.cpp).
#pragma once

#include <QString>

#include <cstdint>

#include "records/zet_ioctl.h"

// The text of a mode-measurement record's 256 value bytes: "Unavailable"
// (copy disabled) when the read failed or byte 0, the record's length n
// including itself, is 0; otherwise bytes 0 to n - 1 as "%02X ", with a line
// break before byte 6, before byte 14 and, with a signature block, before
// byte n - 12 when that lies after byte 14 (n above 26; a shorter record
// cannot hold the block after its head and gets no third break).
QString ZetModeMeasureText(const uint8_t* value, bool readOk, bool signature, bool* enableCopy);
// Whether a device's mode-measurement record ends in a signature block:
// capability bit 0x100 and firmware newer than 3.26.0.15 (NULL firmware,
// unreadable: no).
bool ZetModeMeasureHasSignature(uint32_t capabilities, const zet_version* firmware);
