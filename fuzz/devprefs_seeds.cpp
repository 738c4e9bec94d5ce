// Writes the seed corpus of the device-preference fuzz target: collections
// built with the preference model (automatic and fixed capture parameters,
// advanced settings, custom modes, standard modes switched off, several
// grabbers) written by the XML and the key=value writer, and a few
// hand-made documents. Usage: fuzz_devprefs_seeds DIRECTORY
#include <cstdio>
#include <string>

#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"

namespace {

// Derives every setting from the seed, so the same call gives the same configuration; main passes
// 0 to 3. An odd seed also overwrites the gp fields, while an even one leaves them as they were
// created.
void Fill(ZetDeviceConfig* c, int seed) {
    if (seed & 1) {
        c->gp.flags = 0x3F;
        c->gp.hshift = -17 - seed;
        c->gp.vshift = 9 + seed;
        c->gp.pllshift = -3;
        c->gp.phase = uint8_t(21 + seed);
        c->gp.gain_r = 200;
        c->gp.offset_b = 32;
        // Seed 3 gives 0xF3, whose low bits 0x03 lie outside the mask 0xFFF0.
        c->gp.grab_flags = 0xF0u + uint32_t(seed);
        c->gp.grab_flags_mask = 0xFFF0u;
    }
    // Seed 3 gives {3, 0, 1, 12000, 17, 250}.
    c->ap = {seed % 6, seed % 3, seed % 2, 4000u * uint32_t(seed), 17, 250};
    vesa_videomode custom[2] = {{65432, 1234, 11, 22, 33, 777, 4, 5, 6, 0x83},
                                {30000, 1920, 88, 44, 148, 1080, 2, 5, 15, 0xA3}};
    // The count seed % 3 never exceeds the two entries of custom: seeds 0 to 3 give 0, 1, 2 and 0
    // custom modes.
    ImbrexVgaModes vm{custom, c->vm.stdModes, seed % 3, c->vm.numStdModes};
    ZetPrefs_CopyVM(c, &vm);
    // Clears bit 0x02 in every third standard mode, seed times at most: seed 3 touches entries 0,
    // 3 and 6, if the table is that long.
    for (int i = 0; i < seed && 3 * i < c->vm.numStdModes; i++) c->vm.stdModes[3 * i].Type &= ~0x02u;
}

// The selector goes first because the fuzz target strips one byte and takes the format from its
// low bit.
bool Put(const std::string& path, char selector, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fputc(selector, f);
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

// A failed writer leaves no seed file. The memory file must stay open until Put has used its data.
bool PutWritten(const std::string& path, char selector, const ZetDevicePrefs* prefs, const ZetPrefsFormat* format) {
    File* out = FILE_Mem();
    const bool ok = format->WritePrefs(prefs, out) &&
                    Put(path, selector, FILE_MemData(out), size_t(FILE_MemSize(out)));
    FILE_Close(out);
    return ok;
}

// Covers devices out of order, empty and absent ids, a non-numeric value, a repeated custom mode
// and a different root element.
const char* const kHandMade[] = {
    "<capture><default><advanced nf='6' dd='1'/></default><devices>"
    "<device id='B'><advanced nf='2'/></device><device id='A'><advanced nf='3' dd='2'/></device>"
    "<device id=''/><device/></devices></capture>",
    "<capture><default><grabparams hs='-5' vs='x' fl='9' gf='1' gfm='3' rg='300'/>"
    "<vgamodes><custom><vm x='640' y='480' f='60000' t='1'/><vm x='640' y='480' f='60000' t='1'/></custom>"
    "<standard><vm x='640' y='480' f='59940' hf='16' hs='96' hb='48' vf='10' vs='2' vb='33' t='1'/></standard>"
    "</vgamodes></default><devices/></capture>",
    "<prefs/>",
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    TOBRA_Init();
    const std::string dir = argv[1];
    int n = 0;
    bool ok = true;
    // With 3 devices the key=value selector is 1 | (3 << 1) = 7: the low bit picks that format,
    // and 7 >> 1 = 3 picks the id "SN.1" in the target.
    for (int devices = 0; devices < 4; devices++) {
        ZetDevicePrefs* prefs = ZetPrefs_Create();
        Fill(&prefs->defaultConfig, devices);
        for (int d = 0; d < devices; d++) {
            const std::string id = d == 1 ? "SN" + std::to_string(d) + ".B" : "SN" + std::to_string(d);
            Fill(ZetPrefs_AddDeviceConfig(prefs, id.c_str()), d + 1);
        }
        // The call stands before "&& ok" so that an earlier failure does not skip later seeds.
        ok = PutWritten(dir + "/xml-" + std::to_string(n++), 0, prefs, &zetPrefsFormatXML) && ok;
        // Key=value files, asked for each of the ids the target tries.
        ok = PutWritten(dir + "/prop-" + std::to_string(n++), char(1 | (devices << 1)), prefs, &zetPrefsFormatProp) && ok;
        ZetPrefs_Delete(prefs);
    }
    for (const char* text : kHandMade)
        ok = Put(dir + "/hand-" + std::to_string(n++), 0, text, std::string(text).size()) && ok;
    TOBRA_Shutdown();
    return ok ? 0 : 1;
}
