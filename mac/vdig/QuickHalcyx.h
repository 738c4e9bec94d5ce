// QuickHalcyx, the QuickTime video digitizer component (type 'vdig',
// subtype 'hlcx', manufacturer 'nrvn'): what the component library exports.
// A host loads the library through the QuickTime layer, which runs
// QuickHalcyxInit once the library is loaded and QuickHalcyxDeinit before it
// is unloaded, and registers QuickHalcyxComponentDispatch as the entry point
// (QuickHalcyxDispatch is the same over the same tables, answering the
// Component Manager's bad-selector code where the other answers the
// digitizer's "not implemented").
#pragma once

#include "platform/quicktime/quicktime.h"

#define QUICKHALCYX_EXPORT extern "C" __attribute__((visibility("default")))

QUICKHALCYX_EXPORT ComponentResult QuickHalcyxComponentDispatch(ComponentParameters* params, void* storage);
QUICKHALCYX_EXPORT ComponentResult QuickHalcyxDispatch(ComponentParameters* params, void* storage);
QUICKHALCYX_EXPORT int32_t QuickHalcyxInit();
QUICKHALCYX_EXPORT void QuickHalcyxDeinit();
// The library record the QuickTime layer looks for.
QUICKHALCYX_EXPORT const ComponentLibrary QTComponentLibrary;
