// Property-text form of the QuickTime-source preferences: range checks on
// reading, the "DEFAULT" pixel format word, and the remembered grabbers.
#include "mac/common/Config/src/ZetQuickTimePrefsProp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tobra/s_file.h"
#include "tobra/s_prop.h"

namespace {

// Translates between a preference object and a property table that is parsed from, or written to,
// a stream. Reading loads the whole table, applies the parameters through small checking helpers,
// then walks the table to find grabber keys. A helper changes its field only when the key yields
// an acceptable value, so several files read into one object form layers and the later one wins.
// Writing fills a fresh table and sends it out only if all keys could be set.
constexpr const char kGrabberPrefix[] = "QuickFrosk.";

// Clearing the low two bits rounds down: 1023 becomes 1020, 1024 stays, and 3 becomes 0 and leaves
// the field as it was.
void ReadWidth(const Prop* prop, const char* key, int32_t* field) {
    int32_t v;
    // Widths are kept to multiples of 4; one that rounds to 0 is not a size.
    if (PROP_GetInt(prop, key, &v) && v > 0 && (v & ~3) > 0) *field = v & ~3;
}

void ReadPositive(const Prop* prop, const char* key, int32_t* field) {
    int32_t v;
    if (PROP_GetInt(prop, key, &v) && v > 0) *field = v;
}

void ReadRange(const Prop* prop, const char* key, int32_t low, int32_t high, int32_t* field) {
    int32_t v;
    if (PROP_GetInt(prop, key, &v) && v >= low && v <= high) *field = v;
}

void ReadBool(const Prop* prop, const char* key, int32_t* field) {
    int32_t v;
    if (PROP_GetBool(prop, key, &v)) *field = v ? 1 : 0;
}

void ReadParams(const Prop* prop, ZetPrefsQTParams* p) {
    ReadWidth(prop, "QuickTime.defaultRes.width", &p->defaultRes.width);
    ReadPositive(prop, "QuickTime.defaultRes.height", &p->defaultRes.height);
    ReadWidth(prop, "QuickTime.fixedRes.width", &p->fixedRes.width);
    ReadPositive(prop, "QuickTime.fixedRes.height", &p->fixedRes.height);
    ReadRange(prop, "QuickTime.resPolicy", 0, 2, &p->resPolicy);
    ReadRange(prop, "QuickTime.scaleMode", 1, 13, &p->scaleMode);
    ReadRange(prop, "QuickTime.rotationMode", 0, 3, &p->rotationMode);
    // Zero is accepted here, unlike for widths and heights.
    ReadRange(prop, "QuickTime.defaultFrameRate", 0, INT32_MAX, &p->defaultFrameRate);
    const char* format = PROP_Get(prop, "QuickTime.defaultFormat");
    // The word matches in any letter case and means 1. Otherwise a number from 0 to 2 is taken, so
    // a plain 1 reads the same as the word.
    if (format && strcasecmp(format, "DEFAULT") == 0) p->defaultFormat = 1;
    else ReadRange(prop, "QuickTime.defaultFormat", 0, 2, &p->defaultFormat);
    ReadBool(prop, "QuickTime.forceDefaultFormat", &p->forceDefaultFormat);
    // Without this key the path from an earlier file stays. The value is copied, so it does not
    // depend on the table, which is destroyed after reading.
    if (const char* path = PROP_Get(prop, "QuickTime.noSignalImagePath"))
        ZetPrefsQT_SetNoSignalImagePath(p, path);
    ReadBool(prop, "QuickTime.scaleNoSignalImage", &p->scaleNoSignalImage);
}

struct GrabberWalk {
    ZetPrefsQT* prefs;
    const Prop* prop;
};

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The size test must come first: for a shorter string the unsigned subtraction would wrap
    // around and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One "QuickFrosk." key: its entry name, then the entry's keys.
bool ReadGrabber(const PropData* data, void* context) {
    auto* walk = static_cast<GrabberWalk*>(context);
    if (!data->key || std::strncmp(data->key, kGrabberPrefix, sizeof kGrabberPrefix - 1) != 0) return true;
    const std::string rest = data->key + (sizeof kGrabberPrefix - 1);
    // The name is what stands before ".address" or ".port", so a name with
    // a full stop comes back whole; for any other key, up to the next '.'.
    std::string name;
    // For "QuickFrosk.12.5.address" the rest is "12.5.address", and dropping the 8 characters of
    // ".address" gives "12.5"; cutting at the first full stop would give "12".
    if (EndsWith(rest, ".address")) name = rest.substr(0, rest.size() - 8);
    else if (EndsWith(rest, ".port")) name = rest.substr(0, rest.size() - 5);
    else name = rest.substr(0, rest.find('.'));
    if (name.empty() || name.size() >= size_t(ZET_PREFS_QT_NAME_SIZE)) return true;
    // An entry normally has two keys, so this line is reached twice for it. The second time Add
    // returns the same entry and the values are just read again; an entry from an earlier file is
    // updated in place.
    ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabAdd(walk->prefs, name.c_str());
    if (!entry) return true;
    const std::string base = kGrabberPrefix + name;
    uint32_t v;
    if (PROP_GetUInt(walk->prop, (base + ".address").c_str(), &v)) entry->address = v;
    // A port above 65535 is dropped, not cut down: 65537 would otherwise turn into 1.
    if (PROP_GetUInt(walk->prop, (base + ".port").c_str(), &v) && v <= 0xFFFF) entry->port = uint16_t(v);
    return true;
}

}  // namespace

int ZetPrefsQTProp_Read(ZetPrefsQT* prefs, File* in) {
    if (!prefs || !in) return 0;
    Prop prop;
    if (!PROP_Init(&prop)) return 0;
    if (!PROP_Read(&prop, in)) {
        PROP_Destroy(&prop);
        return 0;
    }
    ReadParams(&prop, &prefs->params);
    GrabberWalk walk{prefs, &prop};
    // The callback only looks keys up in the table and adds to prefs, so the table does not change
    // during the walk.
    PROP_Examine(&prop, ReadGrabber, &walk);
    PROP_Destroy(&prop);
    return 1;
}

int ZetPrefsQTProp_Write(const ZetPrefsQT* prefs, File* out) {
    if (!prefs || !out) return 0;
    const ZetPrefsQTParams& p = prefs->params;
    Prop prop;
    if (!PROP_Init(&prop)) return 0;
    // The chain stops at the first key that cannot be set; ok is then false, which skips the
    // grabber loop and the write but not the PROP_Destroy.
    bool ok = PROP_SetInt(&prop, "QuickTime.defaultRes.width", p.defaultRes.width) &&
              PROP_SetInt(&prop, "QuickTime.defaultRes.height", p.defaultRes.height) &&
              PROP_SetInt(&prop, "QuickTime.fixedRes.width", p.fixedRes.width) &&
              PROP_SetInt(&prop, "QuickTime.fixedRes.height", p.fixedRes.height) &&
              PROP_SetInt(&prop, "QuickTime.resPolicy", p.resPolicy) &&
              PROP_SetInt(&prop, "QuickTime.scaleMode", p.scaleMode) &&
              PROP_SetInt(&prop, "QuickTime.rotationMode", p.rotationMode) &&
              PROP_SetInt(&prop, "QuickTime.defaultFrameRate", p.defaultFrameRate) &&
              (p.defaultFormat == 1 ? PROP_Set(&prop, "QuickTime.defaultFormat", "DEFAULT")
                                    : PROP_SetInt(&prop, "QuickTime.defaultFormat", p.defaultFormat)) &&
              PROP_SetBool(&prop, "QuickTime.forceDefaultFormat", p.forceDefaultFormat != 0) &&
              (!p.noSignalImagePath || PROP_Set(&prop, "QuickTime.noSignalImagePath", p.noSignalImagePath)) &&
              PROP_SetBool(&prop, "QuickTime.scaleNoSignalImage", p.scaleNoSignalImage != 0);
    for (int32_t i = 0; ok && i < ZetPrefsQT_NetGrabCount(prefs); ++i) {
        const ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabAt(prefs, i);
        if (!entry) continue;
        const std::string base = std::string(kGrabberPrefix) + entry->name;
        // Both keys are written even when they are zero, so an entry without an address still
        // comes back on the next read.
        ok = PROP_SetUInt(&prop, (base + ".address").c_str(), entry->address) &&
             PROP_SetUInt(&prop, (base + ".port").c_str(), entry->port);
    }
    ok = ok && PROP_Write(&prop, out);
    PROP_Destroy(&prop);
    return ok ? 1 : 0;
}
