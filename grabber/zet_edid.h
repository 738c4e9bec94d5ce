// EDID text files: a 128- or 256-byte EDID block as a hex dump with a fixed
// three-line header and one labelled line of 16 bytes per row, in the layouts
// of two EDID editing tools. Works on C library FILE streams.
#pragma once

#include <cstdint>
#include <cstdio>

// Write procedure of the text writer: writes text; -1 (any negative value)
// on failure.
typedef int (*zet_edid_write_proc)(const char* text, void* context);

// Most bytes the reader takes from a file: a text EDID of 256 bytes is about
// 1 KB, so anything near this is not one.
inline constexpr long ZET_EDID_FILE_MAX = 16 * 1024;

// Reads an EDID text file in one of the first `layouts` layouts (1 to 3:
// the two-digit layout, the four-digit layout with 8 rows, the four-digit
// layout with 16 rows) into buf, which must hold 16 bytes per row of the
// largest layout tried (128 or 256). Returns the bytes read (128 or 256), or
// 0 when the file is in none of them or is malformed; buf may then be
// partly written. A stream over a descriptor must be a regular file (a FIFO
// or device is refused before anything is read; open one without blocking,
// O_NONBLOCK, to be safe from a FIFO at open time); from any stream at most
// ZET_EDID_FILE_MAX bytes are read.
int zet_edid_parse(FILE* f, uint8_t* buf, int layouts);

// Opens an EDID text file for reading without waiting on anything that is
// not a regular file (the open does not block; a FIFO, device, socket or
// directory is refused at once) and refuses one above ZET_EDID_FILE_MAX
// bytes. NULL with errno set on failure; fclose the stream.
FILE* zet_edid_fopen(const char* path);

// 1 when the file is in the two-digit layout (128 bytes into buf), else 0.
int zet_edid_read(FILE* f, uint8_t buf[128]);

// Any layout into a 256-byte buffer: 128, 256 or 0.
int zet_edid_read_ext(FILE* f, uint8_t buf[256]);

// Writes size bytes (0 to 256) as text through proc: the two-digit layout for
// up to 128 bytes, the 16-row four-digit layout above that; positions at or
// beyond size are written as FF. 1 on success; 0 when a write fails (the text
// written so far stays) or size is outside 0..256 (nothing written).
int zet_edid_write_text2(void* context, zet_edid_write_proc proc, const uint8_t* bytes, int size);

// zet_edid_write_text2 with size 128.
int zet_edid_write_text(void* context, zet_edid_write_proc proc, const uint8_t* bytes);

// The same forms written to a FILE and flushed; 0 when writing or flushing
// fails.
int zet_edid_write(FILE* f, const uint8_t bytes[128]);
int zet_edid_write_ext(FILE* f, const uint8_t* bytes, int size);

// Write procedure of the FILE forms; context is the FILE*. fputs's result.
int text_file_write(const char* text, void* context);
