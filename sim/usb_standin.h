// The USB grabber stand-in: simulated USB grabbers served as "halcyx%d" nodes
// through the device-node layer, answering the driver interface's commands
// the way the maker's USB driver does. Each grabber has a serial number, a
// product type, the grabber properties, grab parameters with their adjust
// range, a settable video mode (standard modes, or none for no signal) and
// frames of a moving test pattern in every uncompressed pixel format, cropped,
// scaled (nearest pixel) and turned as the format word asks. A grab is checked
// before any work: a picture past 8192 pixels a side gives result 2, a buffer
// shorter than the picture result 3, and a buffer outside the memory the
// client declared fails the command with EFAULT. Frames are made a band of
// rows at a time in buffers each connection keeps, so steady grabs take no
// memory anew. After a mode change the first grab of each connection that has
// not detected the new mode reports result 3. PS/2 keyboard and mouse data is
// accepted and logged. The 128-byte EDID property is the first block of the
// 256-byte one (writing it blanks the extension); the mode-measurement record
// (property 5) is a fixed 30-byte record.
// All functions are safe to call while clients are connected.
#pragma once

#include "records/zet_ioctl.h"
#include "platform/devnode/devnode.h"

#include <cstdint>
#include <cstdio>

struct UsbStandin;
struct UsbStandinGrabber;

// A server on `dir` (NULL: the default node directory). NULL on failure.
UsbStandin* UsbStandin_Create(const char* dir);
// Removes every node, ends every connection and frees the grabbers.
void UsbStandin_Delete(UsbStandin* s);
const char* UsbStandin_Dir(UsbStandin* s);
// Its device-node server (copy counters, tests).
DevNodeServer* UsbStandin_Server(UsbStandin* s);
// Where PS/2 data and mode changes are logged (NULL: nowhere, the default).
void UsbStandin_SetLog(UsbStandin* s, FILE* log);

// Publishes "halcyx<index>": a USB grabber with this serial and product type
// (its capability property follows the type), in 1920x1080 at 60 Hz.
UsbStandinGrabber* UsbStandin_AddGrabber(UsbStandin* s, int index, const char* serial, uint32_t productType);

// Sets the incoming mode; width or height 0 means no signal.
void UsbStandin_SetMode(UsbStandinGrabber* g, int32_t width, int32_t height, int32_t vfreq);
// Sets standard mode k of the mode table (false for an unknown or empty entry).
bool UsbStandin_SetStdMode(UsbStandinGrabber* g, int k);

// While failing, every mode detection and every grab fails (the grabber
// stops answering, as one whose firmware hangs); false lets it work again.
void UsbStandin_SetFailing(UsbStandinGrabber* g, bool failing);
// While holding, every grab waits before it answers (a test can keep the
// client's frame path still at a known point); false lets them go on.
void UsbStandin_HoldGrabs(UsbStandinGrabber* g, bool hold);
int UsbStandin_HeldGrabs(UsbStandinGrabber* g);  // grabs waiting now

// Counters.
int UsbStandin_Grabs(UsbStandinGrabber* g);   // frames delivered
int UsbStandin_PS2Count(UsbStandinGrabber* g); // PS/2 records accepted
int UsbStandin_Detections(UsbStandinGrabber* g); // mode detections asked for
ioctl_sendps2 UsbStandin_LastPS2(UsbStandinGrabber* g);
int UsbStandin_OpenNow(UsbStandinGrabber* g); // connections open on its node
// Writes of one writable property the grabber accepted.
int UsbStandin_PropertyWrites(UsbStandinGrabber* g, int32_t id);

// The RGB of picture pixel (x, y) in frame number n (counted from 0 per
// grabber): the pattern moves one pixel right and down per frame.
void UsbStandin_PatternPixel(uint32_t n, int32_t x, int32_t y, uint8_t rgb[3]);

// Product type and capabilities of the stand-in's grabbers.
inline constexpr uint32_t USBSTANDIN_TYPE_DVI = 0x3380;  // VGA/DVI
inline constexpr uint32_t USBSTANDIN_TYPE_KVM = 0x3383;  // VGA/DVI with KVM
