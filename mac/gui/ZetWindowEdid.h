// EDID files of the capture window: the two file types (raw bytes, and the
// text layout of an EDID editing tool read and written by the client
// library), loading a file by trying the types in order, the check of an
// EDID block before it goes to a device, and the length an EDID is saved
// with. The commands themselves are members of ZetWindowController, defined
// in ZetWindowEdid.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

// True when the file at path is exactly 128 or 256 bytes long.
bool EDID_ReadBinCheck(const char* path);
// Reads up to 256 bytes into buf; the number read.
int EDID_ReadBin(FILE* file, uint8_t* buf);
// Writes count bytes; true when all were written.
bool EDID_WriteBin(FILE* file, const uint8_t* buf, int count);

struct ZetEdidFormat {
    const char* extension;    // "bin"
    const char* description;  // shown in the save panel
    bool (*check)(const char* path);  // NULL: every file is tried
    int (*read)(FILE* file, uint8_t* buf);
    bool (*write)(FILE* file, const uint8_t* buf, int count);
};
inline constexpr int ZetEdidFormatCount = 2;
extern const ZetEdidFormat zetEdidFormats[ZetEdidFormatCount];

// The EDID of a file: the types in table order, skipping a type whose check
// fails, the first that reads a length other than 0 winning. buf (256
// bytes) is filled with 0xFF first. The length read (0: none).
int ZetEdid_LoadFile(const char* path, uint8_t* buf);

// Whether length bytes (128 or 256) form an EDID a device may take: the
// fixed 8-byte header and a zero checksum of the base block; a second block
// must have a zero checksum too unless it is all 0xFF (no extension).
bool ZetEdid_IsValid(const uint8_t* bytes, int length);

// Whether an EDID read from a device is blank: its base block all 0xFF, as
// a grabber's EDID memory that was never written reads. Such a read holds
// no EDID and is not saved.
bool ZetEdid_IsBlank(const uint8_t* bytes);

// The length to save a 256-byte EDID read from a device with: 256 when any
// of bytes 128 to 255 differs from 0xFF, else 128.
int ZetEdid_SaveLength(const uint8_t* bytes);
