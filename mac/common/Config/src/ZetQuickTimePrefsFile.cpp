// Loading and saving the QuickTime-source preferences in the Preferences
// folders: system-wide then user file on reading, user file on saving, its
// saves under an advisory lock.
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "mac/common/Config/src/ZetDevicePrefsFile.h"

#include <cstring>
#include <string>

#include "platform/folders/folders.h"
#include "tobra/s_file.h"
#include "tobra/s_print.h"
#include "tobra/s_prop.h"

const ZetQTPrefsFormat zetQTPrefsFormatProp = {
    "Prop", "com.norvane.Halcyx.QuickTime.prefs", 1, ZetPrefsQTProp_Read, ZetPrefsQTProp_Write,
};

namespace {

constexpr size_t kPathSize = 4096;


// -1 when the file does not exist, else the format's read result.
int ReadFile(ZetPrefsQT* prefs, const char* path) {
    if (!FILE_Exist(path)) return -1;
    File* in = FILE_LoadRegular(path, PROP_FILE_MAX);
    if (!in) return 0;
    const int result = zetQTPrefsFormatProp.Read(prefs, in);
    FILE_Close(in);
    if (!result) PRINT_Warning("ZetPrefsQT: cannot read %s\n", path);
    return result;
}

}  // namespace

int ZetPrefsQT_LoadPrefs(ZetPrefsQT* prefs) {
    if (!prefs) return 0;
    ZetPrefsQT_Reset(prefs);
    const char* name = zetQTPrefsFormatProp.fileName;
    char path[kPathSize];
    int local = 0, user = 0;
    if (FOLDERS_GetPreferencesFile(FOLDERS_LOCAL_DOMAIN, false, name, path, sizeof path))
        local = ReadFile(prefs, path) > 0;
    if (FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, name, path, sizeof path))
        user = ReadFile(prefs, path) > 0;
    return local ? 1 : user;
}

ZetPrefsQT* ZetPrefsQT_Load(int strict) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    if (!prefs) return nullptr;
    if (ZetPrefsQT_LoadPrefs(prefs)) return prefs;
    if (strict) {
        ZetPrefsQT_Delete(prefs);
        return nullptr;
    }
    ZetPrefsQT_Reset(prefs);
    return prefs;
}

bool ZetPrefsQT_WriteCB(File* stream, const char*, void* context) {
    auto* c = static_cast<ZetQTPrefsSaveContext*>(context);
    return c && c->format && c->format->Write && c->format->Write(c->prefs, stream) != 0;
}

int ZetPrefsQT_SaveTo(const ZetPrefsQT* prefs, const char* path, const ZetQTPrefsFormat* format) {
    if (!prefs || !path) return 0;
    if (!format) format = &zetQTPrefsFormatProp;
    ZetQTPrefsSaveContext context{prefs, format};
    // The file names remembered network grabbers and their addresses: a new
    // one is for its owner's eyes only (an existing one keeps its mode).
    if (FILE_Save3(path, ZetPrefsQT_WriteCB, &context, int(format->saveOption), nullptr, 0600)) return 1;
    PRINT_Warning("ZetPrefsQT: cannot save %s\n", path);
    return 0;
}

int ZetPrefsQT_Save(const ZetPrefsQT* prefs) {
    if (!prefs) return 0;
    char path[kPathSize];
    if (!FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, true, zetQTPrefsFormatProp.fileName, path, sizeof path))
        return 0;
    const ZetPrefsFileLock lock(path);
    return ZetPrefsQT_SaveTo(prefs, path, nullptr);
}

void ZetPrefsQT_LoadParams(ZetPrefsQTParams* params) {
    if (!params) return;
    ZetPrefsQT* prefs = ZetPrefsQT_Load(0);
    if (!prefs || !ZetPrefsQT_CopyParams(params, &prefs->params)) ZetPrefsQT_ResetParams(params);
    ZetPrefsQT_Delete(prefs);
}

int ZetPrefsQT_SaveParams(const ZetPrefsQTParams* params) {
    if (!params) return 0;
    ZetPrefsQT prefs;
    if (!ZetPrefsQT_Init(&prefs)) return 0;
    const char* name = zetQTPrefsFormatProp.fileName;
    char path[kPathSize];
    char userPath[kPathSize];
    int result = 0;
    if (FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, true, name, userPath, sizeof userPath)) {
        // Read, changed and written under the lock: a save of another
        // program's in between would be lost.
        const ZetPrefsFileLock lock(userPath);
        // The system-wide file only supplies what the user file does not say.
        if (FOLDERS_GetPreferencesFile(FOLDERS_LOCAL_DOMAIN, false, name, path, sizeof path)) ReadFile(&prefs, path);
        if (ReadFile(&prefs, userPath) != 0 && ZetPrefsQT_CopyParams(&prefs.params, params))
            result = ZetPrefsQT_SaveTo(&prefs, userPath, nullptr);
    }
    ZetPrefsQT_Destroy(&prefs);
    return result;
}
