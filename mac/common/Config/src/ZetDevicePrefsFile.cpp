// Where the device preference files live and how whole collections and
// single devices are loaded from them and saved to the user's XML file: the
// read-modify-write under an advisory lock, the unreadable file kept aside.
#include "mac/common/Config/src/ZetDevicePrefsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "platform/folders/folders.h"
#include "tobra/s_file.h"
#include "tobra/s_print.h"
#include "tobra/s_prop.h"
#include "tobra/s_xml.h"

const ZetPrefsFormat zetPrefsFormatProp = {
    "Prop", "com.norvane.Halcyx.Device.prefs", 1, ZetPrefsProp_ReadConf, ZetPrefsProp_WriteConf,
    ZetPrefsProp_ReadPrefs, ZetPrefsProp_WritePrefs,
};
const ZetPrefsFormat zetPrefsFormatXML = {
    "XML", "com.norvane.Halcyx.Device.prefs.xml", 1, nullptr, nullptr, ZetPrefsXML_ReadPrefs, ZetPrefsXML_WritePrefs,
};

namespace {

// The lock of the user's XML file.
class UserFileLock {
public:
    UserFileLock() : iLock(UserXmlPath().c_str()) {}

private:
    static std::string UserXmlPath()
    {
        char path[ZET_PREFS_PATH_MAX];
        return ZetPrefs_GetUserPrefsPath(path, zetPrefsFormatXML.fileName) ? path : "";
    }
    ZetPrefsFileLock iLock;
};

// Opens a preference file for reading: a regular file only (a FIFO or
// device is refused without waiting), read whole up to its format's limit.
File* OpenPrefsFile(const char* path, const ZetPrefsFormat* format)
{
    return FILE_LoadRegular(path, format == &zetPrefsFormatProp ? PROP_FILE_MAX : XML_FILE_MAX);
}

// Reads a whole collection from a file; 0 when it is missing or unreadable.
int ReadFile(ZetDevicePrefs* prefs, const char* path, const ZetPrefsFormat* format)
{
    File* in = OpenPrefsFile(path, format);
    if (!in) return 0;
    const int ok = format->ReadPrefs(prefs, in);
    FILE_Close(in);
    return ok;
}

bool SaveFile(const ZetDevicePrefs* prefs, const char* path, const ZetPrefsFormat* format)
{
    ZetPrefsSaveContext context{prefs, format};
    // The file names the user's grabbers by serial number with their
    // settings: a new one is for its owner's eyes only, whatever the
    // file-creation mask (an existing one keeps its mode).
    return FILE_Save3(path, ZetPrefs_WritePrefsCB, &context, static_cast<int>(format->saveOption), nullptr, 0600);
}

// Copies an unreadable file to "<path>.bad" (or ".bad.N" when that exists)
// so that the save that replaces it loses nothing.
bool KeepAside(const char* path)
{
    std::string bad = std::string(path) + ".bad";
    for (int n = 1; FILE_Exist(bad.c_str()); n++) {
        if (n > 999) return false;
        bad = std::string(path) + ".bad." + std::to_string(n);
    }
    File* in = FILE_OpenRegular(path);
    if (!in) return false;
    // The copy is made for its owner alone, as the file it keeps, and written
    // through the descriptor that made it: opened again by name it could be
    // another file by then (a link put in its place).
    const int made = open(bad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE* stream = made >= 0 ? fdopen(made, "wb") : nullptr;
    if (!stream && made >= 0) close(made);
    File* out = stream ? FILE_AttachToFile(stream, bad.c_str()) : nullptr;
    if (!out && stream) fclose(stream);
    bool ok = out && FILE_Copy(in, out) >= 0 && !(FILE_Flags(out) & FILE_WRITE_ERROR);
    if (out) ok = FILE_Close(out) && ok;
    FILE_Close(in);
    if (!ok) {
        FILE_Delete(bad.c_str());
        PRINT_Error("ZetPrefs: %s cannot be read and cannot be kept aside; not replaced\n", path);
        return false;
    }
    PRINT_Warning("ZetPrefs: %s cannot be read; kept as %s and replaced\n", path, bad.c_str());
    return true;
}

}  // namespace

// ---- folders ---------------------------------------------------------------

char* ZetPrefs_GetPath(int domain, int create, char* buffer, const char* fileName)
{
    if (!buffer || !fileName) return nullptr;
    const int d = domain == ZET_PREFS_USER_DOMAIN ? FOLDERS_USER_DOMAIN : FOLDERS_LOCAL_DOMAIN;
    return FOLDERS_GetPreferencesFile(d, create != 0, fileName, buffer, ZET_PREFS_PATH_MAX);
}

char* ZetPrefs_GetSystemPrefsPath(char* buffer, const char* fileName)
{
    return ZetPrefs_GetPath(ZET_PREFS_LOCAL_DOMAIN, 0, buffer, fileName);
}

char* ZetPrefs_GetUserPrefsPath(char* buffer, const char* fileName)
{
    return ZetPrefs_GetPath(ZET_PREFS_USER_DOMAIN, 1, buffer, fileName);
}

// ---- whole collections -----------------------------------------------------

bool ZetPrefs_WritePrefsCB(File* stream, const char*, void* context)
{
    auto* c = static_cast<ZetPrefsSaveContext*>(context);
    return c && c->format && c->format->WritePrefs && c->format->WritePrefs(c->prefs, stream) != 0;
}

int ZetPrefs_LoadInFormat(ZetDevicePrefs* prefs, const ZetPrefsFormat* format)
{
    if (!prefs || !format || !format->ReadPrefs) return 0;
    char path[ZET_PREFS_PATH_MAX];
    int systemRead = 0, userRead = 0;
    if (ZetPrefs_GetSystemPrefsPath(path, format->fileName)) systemRead = ReadFile(prefs, path, format);
    if (ZetPrefs_GetPath(ZET_PREFS_USER_DOMAIN, 0, path, format->fileName)) userRead = ReadFile(prefs, path, format);
    const int result = systemRead ? 1 : userRead;
    if (result) {
        ZetPrefs_VerifyStdVgaModes(&prefs->defaultConfig.vm);
        for (int i = 0; i < ZetPrefs_Count(prefs); i++) {
            ZetDeviceConfig* c = ZetPrefs_GetParamsAt(prefs, i);
            if (c) ZetPrefs_VerifyStdVgaModes(&c->vm);
        }
    }
    return result;
}

ZetDevicePrefs* ZetPrefs_Load(int strict)
{
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    if (!prefs) return nullptr;
    if (ZetPrefs_LoadInFormat(prefs, &zetPrefsFormatXML)) {
        ZetPrefs_DeleteConfigFiles(zetPrefsFormatProp.fileName);
        return prefs;
    }
    if (ZetPrefs_Reset(prefs) && ZetPrefs_LoadInFormat(prefs, &zetPrefsFormatProp)) return prefs;
    if (strict || !ZetPrefs_Reset(prefs)) {
        ZetPrefs_Delete(prefs);
        return nullptr;
    }
    return prefs;
}

int ZetPrefs_SaveTo(const ZetDevicePrefs* prefs, const char* path, const ZetPrefsFormat* format)
{
    if (!prefs || !path) return 0;
    return SaveFile(prefs, path, format ? format : &zetPrefsFormatXML) ? 1 : 0;
}

int ZetPrefs_Save(const ZetDevicePrefs* prefs)
{
    if (!prefs) return 0;
    UserFileLock lock;
    char path[ZET_PREFS_PATH_MAX];
    if (!ZetPrefs_GetUserPrefsPath(path, zetPrefsFormatXML.fileName)) return 0;
    if (FILE_Exist(path)) {
        // A file that cannot be read is kept aside before it is replaced.
        ZetDevicePrefs* old = ZetPrefs_Create();
        if (!old) return 0;
        const int readable = ReadFile(old, path, &zetPrefsFormatXML);
        ZetPrefs_Delete(old);
        if (!readable && !KeepAside(path)) return 0;
    }
    return ZetPrefs_SaveTo(prefs, path, &zetPrefsFormatXML);
}

void ZetPrefs_DeleteConfigFiles(const char* fileName)
{
    char path[ZET_PREFS_PATH_MAX];
    if (fileName && ZetPrefs_GetPath(ZET_PREFS_USER_DOMAIN, 0, path, fileName) && FILE_Exist(path))
        FILE_Delete(path);
}

// ---- one device ------------------------------------------------------------

int ZetPrefs_LoadDeviceConfigFrom(const char* id, ZetDeviceConfig* config, const ZetPrefsFormat* format,
                                  ZetPrefsPathFn pathFn, char* buffer)
{
    if (!config || !format || !pathFn || !buffer) return 0;
    if (!pathFn(buffer, format->fileName)) return 0;
    File* in = OpenPrefsFile(buffer, format);
    if (!in) return 0;
    int result = 0;
    if (format->ReadConf) {
        result = format->ReadConf(id, config, in);
    } else if (format->ReadPrefs) {
        ZetDevicePrefs* prefs = ZetPrefs_Create();
        if (prefs && format->ReadPrefs(prefs, in)) {
            ZetDeviceConfig* found = ZetPrefs_GetParams(prefs, id);
            if (found) {
                ZetPrefs_VerifyStdVgaModes(&found->vm);
                result = ZetPrefs_CopyDeviceConfig(config, found);
            }
        }
        ZetPrefs_Delete(prefs);
    }
    FILE_Close(in);
    return result;
}

namespace {
// The user file without creating the folder (reading only).
char* UserPathNoCreate(char* buffer, const char* fileName)
{
    return ZetPrefs_GetPath(ZET_PREFS_USER_DOMAIN, 0, buffer, fileName);
}

}  // namespace

int ZetPrefs_LoadDeviceConfigInFormat(const char* id, ZetDeviceConfig* config, const ZetPrefsFormat* format)
{
    char path[ZET_PREFS_PATH_MAX];
    const int fromSystem = ZetPrefs_LoadDeviceConfigFrom(id, config, format, ZetPrefs_GetSystemPrefsPath, path);
    const int fromUser = ZetPrefs_LoadDeviceConfigFrom(id, config, format, UserPathNoCreate, path);
    return fromSystem || fromUser ? 1 : 0;
}

int ZetPrefs_LoadDeviceConfig(const char* id, ZetDeviceConfig* config)
{
    if (!config) return 0;
    if (ZetPrefs_LoadDeviceConfigInFormat(id, config, &zetPrefsFormatXML)) return 1;
    // Whatever the XML files do not say about the id, the older file may:
    // its default settings speak for every grabber it does not name.
    return ZetPrefs_LoadDeviceConfigInFormat(id, config, &zetPrefsFormatProp);
}

int ZetPrefs_LoadDeviceGp(const char* id, ioctl_setparams* params)
{
    if (!params) return 0;
    ZetDeviceConfig c;
    if (!ZetPrefs_InitDeviceConfig(&c)) return 0;
    const int found = ZetPrefs_LoadDeviceConfig(id, &c);
    if (found) *params = c.gp;
    ZetPrefs_DestroyDeviceConfig(&c);
    return found;
}

int ZetPrefs_SaveDeviceConfig(const char* id, const ZetDeviceConfig* config)
{
    if (!config) return 0;
    UserFileLock lock;
    char path[ZET_PREFS_PATH_MAX];
    if (!ZetPrefs_GetUserPrefsPath(path, zetPrefsFormatXML.fileName)) return 0;

    if (FILE_Exist(path)) {
        ZetDevicePrefs* prefs = ZetPrefs_Create();
        if (!prefs) return 0;
        if (ReadFile(prefs, path, &zetPrefsFormatXML)) {
            ZetDeviceConfig* target = (id && id[0]) ? ZetPrefs_GetParams(prefs, id) : &prefs->defaultConfig;
            if (!target) target = ZetPrefs_AddDeviceConfig(prefs, id);
            const bool ok = target && ZetPrefs_CopyDeviceConfig(target, config) && SaveFile(prefs, path, &zetPrefsFormatXML);
            ZetPrefs_Delete(prefs);
            // A file that was read is never replaced by one holding less.
            return ok ? 1 : 0;
        }
        ZetPrefs_Delete(prefs);
        if (!KeepAside(path)) return 0;
    }

    ZetDevicePrefs* fresh = ZetPrefs_Create();
    if (!fresh) return 0;
    ZetDeviceConfig* target = (id && id[0]) ? ZetPrefs_AddDeviceConfig(fresh, id) : &fresh->defaultConfig;
    const bool ok = target && ZetPrefs_CopyDeviceConfig(target, config) && SaveFile(fresh, path, &zetPrefsFormatXML);
    ZetPrefs_Delete(fresh);
    return ok ? 1 : 0;
}

namespace {
template <typename Change>
int SaveChanged(const char* id, Change change)
{
    UserFileLock lock;
    ZetDeviceConfig c;
    if (!ZetPrefs_InitDeviceConfig(&c)) return 0;
    ZetPrefs_LoadDeviceConfig(id, &c);  // defaults when there is none
    change(&c);
    const int ok = ZetPrefs_SaveDeviceConfig(id, &c);
    ZetPrefs_DestroyDeviceConfig(&c);
    return ok;
}
}  // namespace

int ZetPrefs_SaveDeviceGp(const char* id, const ioctl_setparams* params)
{
    if (!params) return 0;
    return SaveChanged(id, [&](ZetDeviceConfig* c) { c->gp = *params; });
}

int ZetPrefs_SaveDeviceAp(const char* id, const ZetAdvancedParams* ap)
{
    if (!ap) return 0;
    return SaveChanged(id, [&](ZetDeviceConfig* c) { c->ap = *ap; });
}

int ZetPrefs_DeleteDeviceConfig(const char* id)
{
    if (!id || !id[0]) return 0;
    UserFileLock lock;
    char path[ZET_PREFS_PATH_MAX];
    if (!ZetPrefs_GetPath(ZET_PREFS_USER_DOMAIN, 0, path, zetPrefsFormatXML.fileName) || !FILE_Exist(path)) return 1;
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    if (!prefs) return 0;
    int ok = 0;
    if (ReadFile(prefs, path, &zetPrefsFormatXML))
        ok = !ZetPrefs_DeleteId(prefs, id) || SaveFile(prefs, path, &zetPrefsFormatXML) ? 1 : 0;
    ZetPrefs_Delete(prefs);
    return ok;
}

namespace {

struct HeldLock {
    int depth = 0;
    int fd = -1;
};
thread_local std::map<std::string, HeldLock> heldLocks;

}  // namespace

ZetPrefsFileLock::ZetPrefsFileLock(const char* filePath)
{
    if (!filePath || !*filePath) return;
    iLockPath = std::string(filePath) + ".lock";
    HeldLock& held = heldLocks[iLockPath];
    if (held.depth++ > 0) return;
    held.fd = open(iLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (held.fd < 0) {
        PRINT_Warning("ZetPrefs: cannot lock %s: %s\n", iLockPath.c_str(), std::strerror(errno));
        return;
    }
    while (flock(held.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ZetPrefsFileLock::~ZetPrefsFileLock()
{
    const auto it = iLockPath.empty() ? heldLocks.end() : heldLocks.find(iLockPath);
    if (it == heldLocks.end() || --it->second.depth > 0) return;
    if (it->second.fd >= 0) {
        flock(it->second.fd, LOCK_UN);
        close(it->second.fd);
    }
    heldLocks.erase(it);
}
