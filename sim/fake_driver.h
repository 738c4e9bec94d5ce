// A scripted grabber driver behind the server side of the device nodes, for
// tests and benchmarks of the client library before the simulated devices
// exist. Each fake grabber serves one "halcyx%d" node: serial number,
// properties (with the mode list of property 14), grab parameters, video
// mode detection, frames through the legacy and second grab commands in both
// pointer layouts, scripted result codes and errors, and counters of what
// was asked. All functions are safe to call while clients are connected.
#pragma once

#include "records/zet_ioctl.h"
#include "platform/devnode/devnode.h"

#include <cstddef>
#include <cstdint>

struct FakeDriver;
struct FakeGrabber;

// A server on `dir` (NULL: the default node directory). NULL on failure.
FakeDriver* FakeDriver_Create(const char* dir);
// Removes every node, ends every connection and frees the grabbers.
void FakeDriver_Delete(FakeDriver* driver);
DevNodeServer* FakeDriver_Server(FakeDriver* driver);

// Publishes "halcyx<index>" for a grabber with this serial number. Its
// defaults: product id 0x3380, product name "Fake Grabber", bus type 1,
// version 3.30.3.8, mode 1920x1080 at 60000 mHz, no capability property.
FakeGrabber* FakeDriver_AddGrabber(FakeDriver* driver, int index, const char* serial);
// The same grabber under node `name` (a board's input, say).
FakeGrabber* FakeDriver_AddGrabberNamed(FakeDriver* driver, const char* name, const char* serial);
// Publishes "norvaneboard<index>": a board node with this serial that lists
// the given video and audio grabber node names (commands 38 to 41) and
// answers the board status (42) and properties; grabber commands fail on it
// with the unknown-command error, as board commands do on grabber nodes.
// Returned as a FakeGrabber so that the same script and counters apply.
FakeGrabber* FakeDriver_AddBoard(FakeDriver* driver, int index, const char* serial, const char* const* videoNodes,
                                 int videoCount, const char* const* audioNodes, int audioCount);
void FakeGrabber_SetBoardStatus(FakeGrabber* g, uint32_t status);
// Makes the board answer the firmware upgrade commands: start (43) sets the
// status's upgrade bits (0x3C) to running (0x08) and the amount written to
// 0; each progress read (44) while running adds `step` (up to `total`) and
// answers {status, written, total}; when the amount reaches the total the
// upgrade bits become `result` (0x10 done, 0x20 failed). A step of 0 never
// finishes (a stuck board). Without this call both commands fail with
// EINVAL, as on a board that cannot upgrade.
void FakeGrabber_SetUpgrade(FakeGrabber* g, uint32_t total, uint32_t step, uint32_t result);
// Unpublishes the grabber's node (open connections go on).
void FakeDriver_RemoveGrabber(FakeDriver* driver, FakeGrabber* grabber);

// Property `id` answers these bytes (at most 256; the rest reads as 0).
void FakeGrabber_SetProperty(FakeGrabber* g, int32_t id, const void* value, size_t length);
void FakeGrabber_SetPropertyU32(FakeGrabber* g, int32_t id, uint32_t value);
void FakeGrabber_SetPropertyString(FakeGrabber* g, int32_t id, const char* value);
// Property `id` is unknown again (reads and writes fail with EINVAL).
void FakeGrabber_ClearProperty(FakeGrabber* g, int32_t id);
// The mode list of property 14: `count` entries, index 0-7 the custom modes,
// 8 and up the standard modes; reading an index past the list fails.
void FakeGrabber_SetModeList(FakeGrabber* g, const vesa_videomode* modes, int count);
int FakeGrabber_ModeListSize(FakeGrabber* g);
bool FakeGrabber_GetModeEntry(FakeGrabber* g, int index, vesa_videomode* mode);

void FakeGrabber_SetVideoMode(FakeGrabber* g, int32_t width, int32_t height, int32_t vfreq);
// The next grabs report these result codes, one each, before normal frames.
void FakeGrabber_QueueResult(FakeGrabber* g, int32_t result);
// Command `code` fails with -error (0 clears it).
void FakeGrabber_SetError(FakeGrabber* g, uint32_t code, int error);
// While held, grabs wait (before copying out) until released.
void FakeGrabber_HoldGrabs(FakeGrabber* g, bool hold);
// Waits until `count` grabs are waiting on the hold; false after 20 s.
bool FakeGrabber_WaitHeld(FakeGrabber* g, int count);

// Counters.
int FakeGrabber_CommandCount(FakeGrabber* g, uint32_t code);
int FakeGrabber_PropertyReads(FakeGrabber* g, int32_t id);
int FakeGrabber_PropertyWrites(FakeGrabber* g, int32_t id);
int FakeGrabber_Opens(FakeGrabber* g);
int FakeGrabber_Closes(FakeGrabber* g);
// Connections open now.
int FakeGrabber_OpenNow(FakeGrabber* g);
// Waits until no connection is open; false after 20 s.
bool FakeGrabber_WaitAllClosed(FakeGrabber* g);
DevNodeCaller FakeGrabber_LastCaller(FakeGrabber* g);
void FakeGrabber_GetParams(FakeGrabber* g, ioctl_setparams* params);
ioctl_sendps2 FakeGrabber_LastPS2(FakeGrabber* g);

// The byte a frame holds at offset `i` of a picture whose crop is `crop`, in
// `format`: RGB24 pixels carry (x, y, frame-independent 0x5A) as R, G, B with
// x and y counted in the full picture (low 8 bits); other formats carry the
// low byte of (i + crop.x + crop.y).
uint8_t FakeGrabber_PixelByte(const zet_rect* crop, uint32_t format, size_t i);
