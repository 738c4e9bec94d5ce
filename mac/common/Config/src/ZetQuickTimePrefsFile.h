// The QuickTime-source preference file "com.norvane.Halcyx.QuickTime.prefs"
// in the two Preferences folders (platform/folders): the system-wide one is
// read first, the user's second (its keys win) and is the only one written,
// always through the safe save and under an advisory lock (flock on
// "<file>.lock" beside it, as the device preferences do), which the
// parameter save holds from its read to its write: programs saving at the
// same time never drop each other's changes.
#pragma once

#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "mac/common/Config/src/ZetQuickTimePrefsProp.h"

struct File;

// File format: name, file name, safe-save option, read and write operations.
struct ZetQTPrefsFormat {
    const char* name;
    const char* fileName;
    uint32_t saveOption;
    int (*Read)(ZetPrefsQT* prefs, File* in);
    int (*Write)(const ZetPrefsQT* prefs, File* out);
};

extern const ZetQTPrefsFormat zetQTPrefsFormatProp;

// Resets prefs, then reads the system-wide and the user file; 1 when the
// system-wide file was read, else the user file's result.
int ZetPrefsQT_LoadPrefs(ZetPrefsQT* prefs);
// A new object read from the files; when nothing could be read, NULL with
// strict set, else the object with the defaults. NULL when out of memory.
ZetPrefsQT* ZetPrefsQT_Load(int strict);

// Saves to the user file (its folder created when missing).
int ZetPrefsQT_Save(const ZetPrefsQT* prefs);
// Safe save to a path in a format (NULL: zetQTPrefsFormatProp); 0 for a
// NULL path. The previous file stays whole when anything fails.
int ZetPrefsQT_SaveTo(const ZetPrefsQT* prefs, const char* path, const ZetQTPrefsFormat* format);

struct ZetQTPrefsSaveContext {
    const ZetPrefsQT* prefs;
    const ZetQTPrefsFormat* format;
};
// Safe-save callback: the context is a ZetQTPrefsSaveContext.
bool ZetPrefsQT_WriteCB(File* stream, const char* path, void* context);

// Fills params from the files (the defaults when nothing can be read).
void ZetPrefsQT_LoadParams(ZetPrefsQTParams* params);
// Saves the parameters and keeps the remembered grabbers: the files are read,
// the parameters replaced and the user file saved. With no file at all the
// user file is created with these parameters. A user file that exists but
// cannot be read is left alone and the result is 0, so no remembered grabber
// is lost.
int ZetPrefsQT_SaveParams(const ZetPrefsQTParams* params);
