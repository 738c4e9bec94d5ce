// The local grabber transport: USB, PCIe and built-in grabbers reached through
// their "halcyx%d" nodes. A local grabber names and classifies the device,
// sizes and pools frame buffers, grabs with grab-frame-2 (re-detecting the
// mode and retrying after a mode change) and streams frames to callbacks from
// a thread of its own. This header is what programs use: opening local
// grabbers, bulk configuration and the saved-settings seam; the grabber
// object itself is the transport's (imbrex_usb_internal.h).
//
// The node stays open until the grabber is freed: Close only marks it closed
// (later device calls fail), so a thread that is inside a command on it never
// sees the descriptor go away or be reused. Stop always waits for the
// streaming thread, except on that thread itself.
#pragma once

#include "grabber/imbrex.h"
#include "records/zet_ioctl.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Opening (each returns a grabber with one reference, or NULL).
Imbrexor* ImbrexLocal_Open();
Imbrexor* ImbrexLocal_OpenSN(const char* grabberId);
Imbrexor* ImbrexLocal_OpenIndex(int index);
int ImbrexLocal_OpenAll(Imbrexor** grabbers, int max);
int ImbrexLocal_Count();

// Lends the grabber's node a buffer of the caller's shared memory (a memfd
// mapped shared at `address`, sealed against shrinking, see
// DevNode_RegisterBuffer), so that frames grabbed into it are written there
// by the device, not copied: true when the node took it. False for a grabber
// that is not local or whose node is closed. The caller ends the loan before
// it unmaps or reuses the range.
bool ImbrexLocal_LendBuffer(Imbrexor* g, int memfd, const void* address, uint64_t length);
void ImbrexLocal_EndLoan(Imbrexor* g, const void* address);

// Bulk configuration: setting changes between Start and End are saved once.
void Imbrex_BulkConfigStart(Imbrexor* g);
void Imbrex_BulkConfigEnd(Imbrexor* g);

// ---------------------------------------------------------------------------
// Saved-settings seam. The preference-file code installs these hooks; until
// then every slot is NULL and nothing is applied or saved. The save hooks run
// with the grabber's lock held.
struct UsbGrabSettingsHooks {
    void (*apply)(Imbrexor* g);                                        // after a successful open
    void (*saveParams)(Imbrexor* g, const ioctl_setparams* params);    // a changed parameter set
    void (*saveProperty)(Imbrexor* g, const zet_ioctl_property* prop); // a changed setting property
    void (*completeBulk)(Imbrexor* g);                                 // end of a bulk configuration
};
void UsbGrab_SetSettingsHooks(const UsbGrabSettingsHooks* hooks); // NULL removes them

// Waits of the streaming thread after a failed grab: with a known mode and
// without one (defaults 200 ms and 500 ms). Tests shorten them.
void UsbGrab_SetRetryWaits(int64_t withModeMs, int64_t noModeMs);
