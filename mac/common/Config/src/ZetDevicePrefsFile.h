// Device preference files: the XML file "com.norvane.Halcyx.Device.prefs.xml"
// and the older key=value file "com.norvane.Halcyx.Device.prefs" in the two
// Preferences folders (the system-wide one, read first, and the user's, read
// second and the only one written), whole collections and single devices.
//
// Saves of the user's file are read-modify-write under an advisory lock
// (flock on "<file>.lock" beside it), so programs saving at the same time
// never drop each other's devices. A user XML file that cannot be parsed is
// kept aside as "<file>.bad" before a save replaces it. The older file is
// only ever deleted from the user's folder. Numbers are C-locale decimal.
#pragma once

#include "mac/common/Config/src/ZetDevicePrefs.h"

#include <string>

struct File;
struct Prop;

// One file format: name, file name, safe-save option and its operations (a
// NULL slot: the format lacks it).
struct ZetPrefsFormat {
    const char* name;
    const char* fileName;
    uint32_t saveOption;
    int (*ReadConf)(const char* id, ZetDeviceConfig* config, File* in);
    int (*WriteConf)(const char* id, const ZetDeviceConfig* config, File* io);
    int (*ReadPrefs)(ZetDevicePrefs* prefs, File* in);
    int (*WritePrefs)(const ZetDevicePrefs* prefs, File* out);
};

extern const ZetPrefsFormat zetPrefsFormatProp;
extern const ZetPrefsFormat zetPrefsFormatXML;

inline constexpr int ZET_PREFS_PATH_MAX = 4096;
inline constexpr int ZET_PREFS_LOCAL_DOMAIN = 0;  // system-wide, never created
inline constexpr int ZET_PREFS_USER_DOMAIN = 1;   // created on demand

// ---------------------------------------------------------------------------
// Folders (the platform's Preferences folders). The path is written to buffer
// (ZET_PREFS_PATH_MAX bytes): folder, "/", file name. NULL when the folder is unknown, cannot be created (user
// domain with create) or the path does not fit.
typedef char* (*ZetPrefsPathFn)(char* buffer, const char* fileName);
char* ZetPrefs_GetPath(int domain, int create, char* buffer, const char* fileName);
char* ZetPrefs_GetSystemPrefsPath(char* buffer, const char* fileName);
char* ZetPrefs_GetUserPrefsPath(char* buffer, const char* fileName);  // creates the folder

// ---------------------------------------------------------------------------
// Whole collections.

// The XML files, else the key=value files, else (strict 0) the defaults
// alone; NULL with strict when neither could be read, or on no memory.
ZetDevicePrefs* ZetPrefs_Load(int strict);
// Reads the system-wide then the user file of the format into prefs; 1 when
// the system-wide file was read, else the user file's result.
int ZetPrefs_LoadInFormat(ZetDevicePrefs* prefs, const ZetPrefsFormat* format);
// Saves the collection as the user's XML file (safe save, under the lock); a
// present file that cannot be read is first kept aside as "<file>.bad".
int ZetPrefs_Save(const ZetDevicePrefs* prefs);
// Saves to a path in a format (NULL: XML).
int ZetPrefs_SaveTo(const ZetDevicePrefs* prefs, const char* path, const ZetPrefsFormat* format);

struct ZetPrefsSaveContext {
    const ZetDevicePrefs* prefs;
    const ZetPrefsFormat* format;
};
// Safe-save callback: the context is a ZetPrefsSaveContext.
bool ZetPrefs_WritePrefsCB(File* stream, const char* path, void* context);

int ZetPrefsXML_ReadPrefs(ZetDevicePrefs* prefs, File* in);
int ZetPrefsXML_WritePrefs(const ZetDevicePrefs* prefs, File* out);
int ZetPrefsProp_ReadPrefs(ZetDevicePrefs* prefs, File* in);
int ZetPrefsProp_WritePrefs(const ZetDevicePrefs* prefs, File* out);
// The default keys, then the id's keys on top; 1 whenever the file's
// properties could be read.
int ZetPrefsProp_ReadConf(const char* id, ZetDeviceConfig* config, File* in);
// Reads the properties the stream holds, replaces the default keys (no id)
// or the id's, and writes the whole set to the stream.
int ZetPrefsProp_WriteConf(const char* id, const ZetDeviceConfig* config, File* io);

// ---------------------------------------------------------------------------
// One device (NULL or empty id: the default configuration).

// The XML files; when they say nothing of the id, the key=value files (whose
// default settings speak for every grabber they do not name).
int ZetPrefs_LoadDeviceConfig(const char* id, ZetDeviceConfig* config);
// The system-wide file, then the user's (whose settings win); 1 when either
// supplied settings.
int ZetPrefs_LoadDeviceConfigInFormat(const char* id, ZetDeviceConfig* config, const ZetPrefsFormat* format);
int ZetPrefs_LoadDeviceConfigFrom(const char* id, ZetDeviceConfig* config, const ZetPrefsFormat* format,
                                  ZetPrefsPathFn pathFn, char* buffer);
// The saved capture parameters replace the caller's when found.
int ZetPrefs_LoadDeviceGp(const char* id, ioctl_setparams* params);
// Read-modify-write of the user's XML file under the lock.
int ZetPrefs_SaveDeviceConfig(const char* id, const ZetDeviceConfig* config);
int ZetPrefs_SaveDeviceGp(const char* id, const ioctl_setparams* params);
int ZetPrefs_SaveDeviceAp(const char* id, const ZetAdvancedParams* ap);
// Read-modify-write of the user's XML file under the lock: removes the id's
// configuration and keeps everything else. 1 when the user file no longer
// lists the id (also when it never did, or there is no file); 0 for an
// empty id, or a file that cannot be read or saved (left as it was).
int ZetPrefs_DeleteDeviceConfig(const char* id);
// Deletes the file from the user's folder (never from the system-wide one).
void ZetPrefs_DeleteConfigFiles(const char* fileName);

// An advisory lock on "<file>.lock", held across every read-modify-write of
// a user's preference file, so that one program's save never lands between
// another's read and its write. A thread may take the lock of a file it
// already holds (flock would otherwise block on the thread's own lock): the
// outermost holder releases it. No path, no lock.
class ZetPrefsFileLock {
public:
    explicit ZetPrefsFileLock(const char* filePath);
    ~ZetPrefsFileLock();
    ZetPrefsFileLock(const ZetPrefsFileLock&) = delete;
    ZetPrefsFileLock& operator=(const ZetPrefsFileLock&) = delete;

private:
    std::string iLockPath;
};

// ---------------------------------------------------------------------------
// Key=value helpers. prefix is "" for the default keys, or the device prefix
// (id with '.' written as '-', then '.').
int ZetPrefs_ParseGp(const Prop* prop, const char* prefix, ioctl_setparams* params);
int ZetPrefs_ParseAp(const Prop* prop, const char* prefix, ZetAdvancedParams* ap);
int ZetPrefs_UpdateGpPrefs(Prop* prop, const char* prefix, const ioctl_setparams* params);
int ZetPrefs_UpdateApPrefs(Prop* prop, const char* prefix, const ZetAdvancedParams* ap);
int ZetPrefs_IsAuto(const Prop* prop, const char* key);  // value "AUTO", any case
