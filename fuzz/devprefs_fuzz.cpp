// Fuzz target of the device preference files: the XML file (the XML reader
// with its element handlers) and the older key=value file (whole
// collections and one device's configuration). The first input byte chooses
// the format and, for the key=value file, which grabber id is asked for.
// Whatever is read is written in the same format and read again: the second
// write must give the text of the first.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_print.h"

namespace {

const char* const kIds[] = {nullptr, "", "SN1", "SN.1", "A-B", "default"};

// The writer's text without its time comment, which changes by the second.
std::string Write(const ZetDevicePrefs* prefs, const ZetPrefsFormat* format) {
    File* out = FILE_Mem();
    if (!format->WritePrefs(prefs, out)) std::abort();
    std::string text(static_cast<const char*>(FILE_MemData(out)), size_t(FILE_MemSize(out)));
    FILE_Close(out);
    const size_t comment = text.find("<!-- Last saved on ");
    if (comment != std::string::npos) text.erase(comment, text.find('\n', comment) - comment);
    return text;
}

ZetDevicePrefs* Read(const void* data, size_t size, const ZetPrefsFormat* format) {
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    File* in = FILE_MemIn(data, size);
    const bool ok = format->ReadPrefs(prefs, in);
    FILE_Close(in);
    if (ok) return prefs;
    ZetPrefs_Delete(prefs);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        TOBRA_Init();
        PRINT_SetMask(0);
        return true;
    }();
    (void)started;
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const ZetPrefsFormat* format = selector & 1 ? &zetPrefsFormatProp : &zetPrefsFormatXML;
    ++data;
    --size;

    if (format->ReadConf) {
        ZetDeviceConfig config;
        if (ZetPrefs_InitDeviceConfig(&config)) {
            File* in = FILE_MemIn(data, size);
            format->ReadConf(kIds[(selector >> 1) % (sizeof kIds / sizeof kIds[0])], &config, in);
            FILE_Close(in);
            ZetPrefs_DestroyDeviceConfig(&config);
        }
    }

    ZetDevicePrefs* first = Read(data, size, format);
    if (!first) return 0;
    // The check loading runs on every configuration: here on the default
    // one alone (each costs a pass over the 128 standard modes).
    ZetPrefs_VerifyStdVgaModes(&first->defaultConfig.vm);
    const std::string text = Write(first, format);
    ZetDevicePrefs* second = Read(text.data(), text.size(), format);
    if (!second) std::abort();  // the reader must take what the writer wrote
    if (Write(second, format) != text) std::abort();
    ZetPrefs_Delete(second);
    ZetPrefs_Delete(first);
    return 0;
}
