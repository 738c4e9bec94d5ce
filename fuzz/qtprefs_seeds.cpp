// Writes the seed corpus of the QuickTime-preference fuzz target: files
// written from parameter sets and remembered grabbers, and a hand-made one
// with values out of range. Usage: fuzz_qtprefs_seeds DIRECTORY
#include <cstdio>
#include <string>

#include "mac/common/Config/src/ZetQuickTimePrefsProp.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"

namespace {

// The close result counts as well as the write, since buffered data may fail only when flushed.
bool Put(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Besides odd numbers, such as a port of 70000 that does not fit 16 bits, this has a grabber name
// of 34 characters and an empty one. The line without a separator comes last because the property
// reader stops at such a line, and entries after it would not be read.
const char kHandMade[] =
    "QuickTime.defaultRes.width = 1023\nQuickTime.defaultRes.height = 0\nQuickTime.fixedRes.width = -4\n"
    "QuickTime.resPolicy = 3\nQuickTime.scaleMode = 14\nQuickTime.rotationMode = 2\n"
    "QuickTime.defaultFrameRate = -1\nQuickTime.defaultFormat = default\nQuickTime.forceDefaultFormat = maybe\n"
    "QuickTime.noSignalImagePath = /tmp/no signal.png\nQuickTime.scaleNoSignalImage = false\n"
    "QuickFrosk.alpha.address = 2130706433\nQuickFrosk.alpha.port = 70000\nQuickFrosk.beta.port = 5557\n"
    "QuickFrosk.0123456789012345678901234567890123.address = 1\nQuickFrosk..port = 1\nQuickFrosk.x\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    TOBRA_Init();
    const std::string dir = argv[1];
    // The minus 1 keeps the string's terminating zero out of the file.
    bool ok = Put(dir + "/hand", kHandMade, sizeof kHandMade - 1);
    for (int grabbers = 0; grabbers < 3; grabbers++) {
        ZetPrefsQT* prefs = ZetPrefsQT_Create();
        ZetPrefsQTParams* p = ZetPrefsQT_Params(prefs);
        // Widths are 640, 644 and 648, so the three written files differ here as well as in their
        // number of grabbers.
        p->defaultRes = {640 + 4 * grabbers, 480};
        p->scaleMode = 1 + grabbers;
        p->defaultFormat = grabbers % 3;
        if (grabbers) ZetPrefsQT_SetNoSignalImagePath(p, "/usr/share/halcyx/nosignal.png");
        for (int g = 0; g < grabbers; g++) {
            ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAdd(prefs, ("grabber" + std::to_string(g)).c_str());
            e->address = 0x7F000001u + uint32_t(g);
            e->port = uint16_t(5557 + g);
        }
        File* out = FILE_Mem();
        // The write fills the memory stream before Put reads its data and size; if it fails, no
        // file is made. ok comes last so that an earlier failure does not skip this seed.
        ok = ZetPrefsQTProp_Write(prefs, out) &&
             Put(dir + "/written-" + std::to_string(grabbers), FILE_MemData(out), size_t(FILE_MemSize(out))) && ok;
        // Only now may the stream go, as Put reads straight from its memory.
        FILE_Close(out);
        ZetPrefsQT_Delete(prefs);
    }
    TOBRA_Shutdown();
    return ok ? 0 : 1;
}
