// The file replay grabber: a grabber transport (table imbrexFile) that reads
// recorded compressed frames (64-byte header and packets, frames back to
// back) from a file or standard input and hands them out as if a device had
// grabbed them: decoded into the format asked for when the decoder can, or
// still compressed when a compressed form is asked for.
//
// Kind 4, product id 0x40000, product name "File" (its property 18 says
// "Simulation"), location the path (or "stdin"), identity hash the hash of
// the location; no serial number. Every operation
// runs under the grabber's lock. Frame records are one allocation: the
// 52-byte frame head, then the pixels.
#pragma once

#include <cstdint>

#include "grabber/imbrex_transport.h"

extern const ImbrexOps imbrexFile;

inline constexpr uint32_t IMBREXFILE_PRODUCT_ID = 0x40000;
// Largest packet data one recorded frame may claim, and the largest picture
// a frame may decode to; frames beyond them are refused (a malformed file
// must not make the reader allocate whatever its header claims).
inline constexpr uint32_t IMBREXFILE_MAX_PAYLOAD = 128u << 20;
inline constexpr uint64_t IMBREXFILE_MAX_OUTPUT = 256u << 20;

// Opens a replay of the file at `path`, or of standard input for "-"
// (location "stdin"). A grabber with one reference, or NULL. A path must name
// a regular file: it is opened without waiting, and a FIFO, device or folder
// is refused at once (NULL).
Imbrexor* ImbrexFile_Open(const char* path);

// The slots of imbrexFile; each answers NULL, 0 or false for a grabber of
// another transport.
Imbrexor* FileGrab_Dup(Imbrexor* g);
int FileGrab_Equal(Imbrexor* g, Imbrexor* other);
const char* FileGrab_GetProductName(Imbrexor* g);
const char* FileGrab_GetLocation(Imbrexor* g);
uint32_t FileGrab_GetProductId(Imbrexor* g);
void FileGrab_GetVM(Imbrexor* g, ioctl_videomode* mode);
int FileGrab_DetectVM(Imbrexor* g, ioctl_videomode* mode);
int FileGrab_GetProp(Imbrexor* g, zet_ioctl_property* property);
ioctl_grabframe2* FileGrab_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop);
void FileGrab_Release(Imbrexor* g, ioctl_grabframe2* frame);
void FileGrab_Free(Imbrexor* g);
