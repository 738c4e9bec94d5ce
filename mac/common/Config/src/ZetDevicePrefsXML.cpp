// The XML device preference file: <capture> with the default configuration
// and one <device id=".."> per grabber, each holding its capture parameters,
// advanced settings, custom modes and the standard modes switched off.
#include "mac/common/Config/src/ZetDevicePrefsFile.h"

#include <cstring>
#include <new>
#include <vector>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"
#include "tobra/s_parse.h"
#include "tobra/s_print.h"
#include "tobra/s_time.h"
#include "tobra/s_xml.h"

namespace {

// ---- reading ---------------------------------------------------------------

enum class Kind { Capture, Devices, Config, VgaModes, Custom, Standard, Ignore };

// One open element. Make allocates it and End deletes it; prefs and config are borrowed. The kind
// decides which children Start accepts, and config is NULL for kinds that have no configuration to
// fill.
struct PrefsTag {
    XMLTag tag;  // first: the reader sees only this
    Kind kind;
    ZetDevicePrefs* prefs;
    ZetDeviceConfig* config;
    std::vector<vesa_videomode> modes;  // custom modes read so far
};

// Declared ahead because Make stores both functions in each tag while Start itself calls Make for
// the children.
XMLTag* Start(XMLTag* tag, const char* name, const XMLAttr* attributes);
bool End(XMLTag* tag, XMLTag* parent);

// Returns NULL on no memory instead of throwing, and Start and Root pass that NULL on to the
// reader.
XMLTag* Make(Kind kind, ZetDevicePrefs* prefs, ZetDeviceConfig* config)
{
    auto* t = new (std::nothrow) PrefsTag{{Start, nullptr, End}, kind, prefs, config, {}};
    return t ? &t->tag : nullptr;
}

// The field is written only after a successful parse, so an absent or bad attribute keeps the
// earlier value. The temporary has the field's own type, which the parser passed in must match.
template <typename T, typename P>
void Attr(const XMLAttr* a, const char* name, T* field, P parse)
{
    T v;
    if (parse(XML_AttrValue(a, name), &v, 10)) *field = v;
}

// Numbers are stored without consulting the flags; "fl" alone says which of them count.
// WriteConfig leaves out unflagged values, so those fields keep what they held while the new flags
// mark them as unset.
void ReadGrabParams(const XMLAttr* a, ioctl_setparams* gp)
{
    Attr(a, "hs", &gp->hshift, PARSE_Int);
    Attr(a, "vs", &gp->vshift, PARSE_Int);
    Attr(a, "pll", &gp->pllshift, PARSE_Int);
    Attr(a, "ph", &gp->phase, PARSE_UByte);
    Attr(a, "rg", &gp->gain_r, PARSE_UByte);
    Attr(a, "gg", &gp->gain_g, PARSE_UByte);
    Attr(a, "bg", &gp->gain_b, PARSE_UByte);
    Attr(a, "ro", &gp->offset_r, PARSE_UByte);
    Attr(a, "go", &gp->offset_g, PARSE_UByte);
    Attr(a, "bo", &gp->offset_b, PARSE_UByte);
    Attr(a, "fl", &gp->flags, PARSE_UInt);
    Attr(a, "gf", &gp->grab_flags, PARSE_UInt);
    Attr(a, "gfm", &gp->grab_flags_mask, PARSE_UInt);
}

void ReadAdvanced(const XMLAttr* a, ZetAdvancedParams* ap)
{
    struct Range {
        const char* name;
        int32_t* field;
        int32_t high;
    };
    const Range ranges[] = {{"nf", &ap->noiseFilter, 5},    {"dd", &ap->dviDetect, 2},
                            {"vf", &ap->videoFormat, 1},    {"hs", &ap->hsyncThreshold, 255},
                            {"vs", &ap->vsyncThreshold, 255}};
    // Numbers outside 0 to the listed high are ignored, not limited: "dd" of 3 keeps the earlier
    // value.
    for (const Range& r : ranges) {
        int32_t v;
        if (PARSE_Int(XML_AttrValue(a, r.name), &v, 10) && v >= 0 && v <= r.high) *r.field = v;
    }
    Attr(a, "ti", &ap->tuneInterval, PARSE_UInt);
}

vesa_videomode ReadMode(const XMLAttr* a)
{
    // Zeroed first, so a missing attribute reads as 0 and takes part in SameMode as 0.
    vesa_videomode m{};
    Attr(a, "f", &m.VerFrequency, PARSE_UInt);
    Attr(a, "t", &m.Type, PARSE_UInt);
    Attr(a, "x", &m.HorAddrTime, PARSE_UShort);
    Attr(a, "y", &m.VerAddrTime, PARSE_UShort);
    Attr(a, "hf", &m.HorFrontPorch, PARSE_UShort);
    Attr(a, "hs", &m.HorSyncTime, PARSE_UShort);
    Attr(a, "hb", &m.HorBackPorch, PARSE_UShort);
    Attr(a, "vf", &m.VerFrontPorch, PARSE_UShort);
    Attr(a, "vs", &m.VerSyncTime, PARSE_UShort);
    Attr(a, "vb", &m.VerBackPorch, PARSE_UShort);
    return m;
}

// Frequency, the eight timings and the interlace and polarity bits.
bool SameMode(const vesa_videomode& a, const vesa_videomode& b)
{
    // Bits 0x01 and 0x02 of Type lie outside the 0xE0 mask, so a mode matches whether or not it is
    // switched off: types 0x23 and 0x21 both give 0x20. The standard list depends on this to find
    // the entry to switch off.
    return a.VerFrequency == b.VerFrequency && a.HorAddrTime == b.HorAddrTime &&
           a.HorFrontPorch == b.HorFrontPorch && a.HorSyncTime == b.HorSyncTime &&
           a.HorBackPorch == b.HorBackPorch && a.VerAddrTime == b.VerAddrTime &&
           a.VerFrontPorch == b.VerFrontPorch && a.VerSyncTime == b.VerSyncTime &&
           a.VerBackPorch == b.VerBackPorch && (a.Type & 0xE0) == (b.Type & 0xE0);
}

// Dispatches on the parent's kind. Elements without children of interest are read here from their
// attributes and then get an Ignore tag; returning NULL for them would look like a failure.
XMLTag* Start(XMLTag* tag, const char* name, const XMLAttr* a)
{
    auto* t = reinterpret_cast<PrefsTag*>(tag);
    switch (t->kind) {
    case Kind::Capture:
        if (std::strcmp(name, "default") == 0) return Make(Kind::Config, t->prefs, &t->prefs->defaultConfig);
        if (std::strcmp(name, "devices") == 0) return Make(Kind::Devices, t->prefs, nullptr);
        break;
    case Kind::Devices:
        if (std::strcmp(name, "device") == 0) {
            // A device without an id has nowhere to put its settings, so it falls through to
            // Ignore and its content is skipped.
            const char* id = XML_AttrValue(a, "id");
            if (id && id[0]) {
                // The pointer is kept by this tag and by its vgamodes children. A device nested
                // inside another is ignored, so no further device is added while the pointer is in
                // use.
                ZetDeviceConfig* c = ZetPrefs_AddDeviceConfig(t->prefs, id);
                return c ? Make(Kind::Config, t->prefs, c) : nullptr;  // no memory: stop
            }
        }
        break;
    case Kind::Config:
        if (std::strcmp(name, "grabparams") == 0) {
            ReadGrabParams(a, &t->config->gp);
        } else if (std::strcmp(name, "advanced") == 0) {
            ReadAdvanced(a, &t->config->ap);
        } else if (std::strcmp(name, "vgamodes") == 0) {
            return Make(Kind::VgaModes, t->prefs, t->config);
        }
        break;
    case Kind::VgaModes:
        if (std::strcmp(name, "custom") == 0) return Make(Kind::Custom, t->prefs, t->config);
        if (std::strcmp(name, "standard") == 0) return Make(Kind::Standard, t->prefs, t->config);
        break;
    case Kind::Custom:
        if (std::strcmp(name, "vm") == 0) {
            // Of several equal modes the first is kept, even when the later ones differ in the low
            // Type bits.
            const vesa_videomode m = ReadMode(a);
            bool seen = false;
            for (const vesa_videomode& o : t->modes) seen = seen || SameMode(o, m);
            if (!seen) t->modes.push_back(m);
        }
        break;
    case Kind::Standard:
        if (std::strcmp(name, "vm") == 0) {
            const vesa_videomode m = ReadMode(a);
            ImbrexVgaModes& vm = t->config->vm;
            // A standard mode can only alter an entry already in the table; one that matches
            // nothing is dropped. Copying the whole mode brings in its Type, and with it the
            // cleared 0x02 bit that WriteModeList saved. Entries the file does not list keep their
            // state.
            for (int i = 0; i < vm.numStdModes; i++) {
                if (SameMode(vm.stdModes[i], m)) {
                    vm.stdModes[i] = m;
                    break;
                }
            }
        }
        break;
    case Kind::Ignore:
        break;
    }
    // Elements this reader does not know are passed over with their content.
    return Make(Kind::Ignore, t->prefs, nullptr);
}

// Modes are gathered in the vector and put into the configuration only when <custom> closes. An
// empty <custom> clears the list, while a missing one leaves the list alone.
bool End(XMLTag* tag, XMLTag*)
{
    auto* t = reinterpret_cast<PrefsTag*>(tag);
    bool ok = true;
    if (t->kind == Kind::Custom) {
        ImbrexVgaModes& vm = t->config->vm;
        const int n = static_cast<int>(t->modes.size());
        vesa_videomode* list = nullptr;
        if (n > 0) {
            // The list outlives the tag and is later released through ZetPrefs_FreeVideoModes, so
            // it is copied out of the vector into a block of its own.
            list = static_cast<vesa_videomode*>(MEM_Alloc(sizeof(vesa_videomode) * static_cast<size_t>(n)));
            if (list)
                std::memcpy(list, t->modes.data(), sizeof(vesa_videomode) * static_cast<size_t>(n));
            else
                ok = false;
        }
        if (ok) {
            // The old list is released only once its replacement exists; after a failed allocation
            // both the list and its count stay as they were. Pointer and count must change
            // together.
            ZetPrefs_FreeVideoModes(vm.customModes);
            vm.customModes = list;
            vm.numCustomModes = n;
        }
    }
    // Reached on failure as well, so the tag is released whatever the result.
    delete t;
    return ok;
}

// The context is the collection given to XML_Handle; the capture tag has no configuration of its
// own.
XMLTag* Root(void* context, const char*, const XMLAttr*)
{
    return Make(Kind::Capture, static_cast<ZetDevicePrefs*>(context), nullptr);
}

// ---- writing ---------------------------------------------------------------

bool WriteMode(File* out, const vesa_videomode& m)
{
    // The attribute names must stay in step with ReadMode, which takes a missing one as 0.
    return XML_StartTag(out, "vm") && XML_WriteUIntAttr(out, "x", m.HorAddrTime) &&
           XML_WriteUIntAttr(out, "y", m.VerAddrTime) && XML_WriteUIntAttr(out, "f", m.VerFrequency) &&
           XML_WriteUIntAttr(out, "hf", m.HorFrontPorch) && XML_WriteUIntAttr(out, "hs", m.HorSyncTime) &&
           XML_WriteUIntAttr(out, "hb", m.HorBackPorch) && XML_WriteUIntAttr(out, "vf", m.VerFrontPorch) &&
           XML_WriteUIntAttr(out, "vs", m.VerSyncTime) && XML_WriteUIntAttr(out, "vb", m.VerBackPorch) &&
           XML_WriteUIntAttr(out, "t", m.Type) && XML_EndTag(out, true);
}

// Modes are chosen first so that an empty list writes no element at all. Bit 0x01 must be set, and
// with disabledOnly bit 0x02 must be clear: of types 0x00, 0x01 and 0x03 that leaves 0x01, and
// without disabledOnly the last two.
bool WriteModeList(File* out, const char* name, const vesa_videomode* list, int count, bool disabledOnly)
{
    std::vector<const vesa_videomode*> chosen;
    for (int i = 0; list && i < count; i++) {
        if (!(list[i].Type & 0x01)) continue;
        if (disabledOnly && (list[i].Type & 0x02)) continue;
        chosen.push_back(&list[i]);
    }
    if (chosen.empty()) return true;
    bool ok = XML_OpenTag(out, name, true);
    for (const vesa_videomode* m : chosen) ok = ok && WriteMode(out, *m);
    // The close comes before "&& ok" so that it is attempted even after a failed mode, while the
    // earlier failure is still reported.
    return XML_CloseTag(out, name, true) && ok;
}

bool WriteConfig(File* out, const ZetDeviceConfig* c)
{
    const ioctl_setparams& gp = c->gp;
    bool ok = XML_StartTag(out, "grabparams");
    // Values whose flag is clear are left out.
    if (gp.flags & ZET_PARAMS_HSHIFT) ok = ok && XML_WriteIntAttr(out, "hs", gp.hshift);
    if (gp.flags & ZET_PARAMS_VSHIFT) ok = ok && XML_WriteIntAttr(out, "vs", gp.vshift);
    if (gp.flags & ZET_PARAMS_PLLSHIFT) ok = ok && XML_WriteIntAttr(out, "pll", gp.pllshift);
    if (gp.flags & ZET_PARAMS_PHASE) ok = ok && XML_WriteUIntAttr(out, "ph", gp.phase);
    if (gp.flags & ZET_PARAMS_GRAB_FLAGS)
        ok = ok && XML_WriteUIntAttr(out, "gf", gp.grab_flags) && XML_WriteUIntAttr(out, "gfm", gp.grab_flags_mask);
    if (gp.flags & ZET_PARAMS_GAIN_OFFSET)
        ok = ok && XML_WriteUIntAttr(out, "rg", gp.gain_r) && XML_WriteUIntAttr(out, "gg", gp.gain_g) &&
             XML_WriteUIntAttr(out, "bg", gp.gain_b) && XML_WriteUIntAttr(out, "ro", gp.offset_r) &&
             XML_WriteUIntAttr(out, "go", gp.offset_g) && XML_WriteUIntAttr(out, "bo", gp.offset_b);
    // The flags are written even when 0, so that reading this file over another can clear flags
    // the other one set.
    ok = ok && XML_WriteUIntAttr(out, "fl", gp.flags) && XML_EndTag(out, true);

    const ZetAdvancedParams& ap = c->ap;
    ok = ok && XML_StartTag(out, "advanced") && XML_WriteIntAttr(out, "nf", ap.noiseFilter) &&
         XML_WriteIntAttr(out, "dd", ap.dviDetect) && XML_WriteIntAttr(out, "vf", ap.videoFormat) &&
         XML_WriteUIntAttr(out, "ti", ap.tuneInterval) && XML_WriteIntAttr(out, "hs", ap.hsyncThreshold) &&
         XML_WriteIntAttr(out, "vs", ap.vsyncThreshold) && XML_EndTag(out, true);

    ok = ok && XML_OpenTag(out, "vgamodes", true);
    ok = ok && WriteModeList(out, "custom", c->vm.customModes, c->vm.numCustomModes, false);
    ok = ok && WriteModeList(out, "standard", c->vm.stdModes, c->vm.numStdModes, true);
    return XML_CloseTag(out, "vgamodes", true) && ok;
}

// Once ok is false the remaining steps are skipped, apart from the indent call and the closing of
// capture, and the failure is carried to the end.
bool WriteAll(const ZetDevicePrefs* prefs, File* out)
{
    bool ok = FILE_Puts(out, "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n") == 1;
    ok = ok && FILE_Printf(out, "<!-- Last saved on %s -->\n", TIME_ToString(TIME_Now())) > 0;
    ok = ok && XML_OpenTag(out, "capture", true);
    ok = ok && XML_OpenTag(out, "default", true) && WriteConfig(out, &prefs->defaultConfig) &&
         XML_CloseTag(out, "default", true);
    ok = ok && XML_OpenTag(out, "devices", true);
    for (int i = 0; ok && i < ZetPrefs_Count(prefs); i++) {
        const ZetDeviceConfig* c = ZetPrefs_GetParamsAt(prefs, i);
        // The device tag needs an attribute as well as content, so its ">" is written by hand;
        // XML_EndTag(out, true) is used here for elements with no content. The indent step that
        // follows belongs to this hand-made opening.
        ok = c && XML_StartTag(out, "device") && XML_WriteAttr(out, "id", ZetPrefs_GetIdAt(prefs, i)) &&
             FILE_Puts(out, ">\n") == 1;
        WRAP_Indent(out, 1);
        ok = ok && WriteConfig(out, c) && XML_CloseTag(out, "device", true);
    }
    ok = ok && XML_CloseTag(out, "devices", true);
    return XML_CloseTag(out, "capture", true) && ok;
}

}  // namespace

// Start fills prefs while the file is being parsed, so after a result of 0 the collection may
// already hold settings from the part before the error.
int ZetPrefsXML_ReadPrefs(ZetDevicePrefs* prefs, File* in)
{
    if (!prefs || !in) return 0;
    XMLTag* root = XML_Handle(in, "capture", Root, prefs);
    if (!root) return 0;
    // XML_Handle hands back the root tag made by Root, and it is released here once its job of
    // signalling success is done.
    XML_FreeTag(root, nullptr);
    return 1;
}

int ZetPrefsXML_WritePrefs(const ZetDevicePrefs* prefs, File* out)
{
    if (!prefs || !out) return 0;
    File* wrap = FILE_Wrap(out, 2, 4096);
    if (!wrap) return 0;
    // Text may still sit in the wrapper's buffer, so it is flushed before the result is known and
    // before the wrapper is taken off.
    const bool ok = WriteAll(prefs, wrap) && FILE_Flush(wrap);
    // Detaching before closing keeps the caller's stream open; it still belongs to the caller.
    FILE_Detach(wrap);
    FILE_Close(wrap);
    // The underlying stream's error flag is checked too, after the last write, so a write error
    // recorded there also gives 0.
    return ok && !(FILE_Flags(out) & FILE_WRITE_ERROR) ? 1 : 0;
}
