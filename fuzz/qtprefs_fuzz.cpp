// Fuzz target of the QuickTime-source preference file: the property reader
// under the range checks of every parameter and the remembered network
// grabbers. What is read is written and read again: the second write must
// give the text of the first.
#include <cstdlib>
#include <string>

#include "mac/common/Config/src/ZetQuickTimePrefsProp.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_print.h"

namespace {

std::string Write(const ZetPrefsQT* prefs) {
    File* out = FILE_Mem();
    if (!ZetPrefsQTProp_Write(prefs, out)) std::abort();
    std::string text(static_cast<const char*>(FILE_MemData(out)), size_t(FILE_MemSize(out)));
    FILE_Close(out);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        TOBRA_Init();
        PRINT_SetMask(0);
        return true;
    }();
    (void)started;
    ZetPrefsQT* first = ZetPrefsQT_Create();
    File* in = FILE_MemIn(data, size);
    const int read = ZetPrefsQTProp_Read(first, in);
    FILE_Close(in);
    if (read) {
        const std::string text = Write(first);
        ZetPrefsQT* second = ZetPrefsQT_Create();
        in = FILE_MemIn(text.data(), text.size());
        if (!ZetPrefsQTProp_Read(second, in)) std::abort();
        FILE_Close(in);
        if (Write(second) != text) std::abort();
        ZetPrefsQT_Delete(second);
    }
    ZetPrefsQT_Delete(first);
    return 0;
}
