// The QuickTime-source preference file in the property text format: keys
// "QuickTime.<parameter>" and "QuickFrosk.<name>.address|port".
#pragma once

#include "mac/common/Config/src/ZetQuickTimePrefs.h"

struct File;

// Reads every property of the stream and applies them on top of prefs:
// QuickTime keys whose values are in range (others are ignored one by one),
// and one entry per remembered grabber (looked up or added; names of 32
// characters or more are skipped). 0 when the properties cannot be read
// (prefs unchanged).
int ZetPrefsQTProp_Read(ZetPrefsQT* prefs, File* in);
// Writes the parameters (file order: defaultRes, fixedRes, resPolicy,
// scaleMode, rotationMode, defaultFrameRate, defaultFormat,
// forceDefaultFormat, noSignalImagePath when set, scaleNoSignalImage), then
// address and port of each entry in list order. 0 when any key cannot be
// set or the stream fails, so a safe save keeps the previous file.
int ZetPrefsQTProp_Write(const ZetPrefsQT* prefs, File* out);
