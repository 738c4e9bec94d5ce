// The older key=value device preference file: capture and advanced parameters
// of the default configuration and of each device (behind a prefix made of
// the grabber id with '.' written as '-'), read and written as property text.
#include "mac/common/Config/src/ZetDevicePrefsFile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "tobra/s_file.h"
#include "tobra/s_parse.h"
#include "tobra/s_prop.h"

namespace {

// Default settings have no prefix, so their keys begin directly with one of these group names;
// ZetPrefsProp_ReadPrefs relies on that to tell them from device keys. Hence
// "GrabParameters.hshift" for the default and "AB-12.GrabParameters.hshift" for the grabber
// "AB.12".
const char kGp[] = "GrabParameters.";
const char kAp[] = "Advanced.";

std::string Key(const char* prefix, const char* group, const char* name)
{
    return std::string(prefix ? prefix : "") + group + name;
}

// The first '.' in a device key ends the id part, so dots inside the id have to go: "AB.12" gives
// "AB-12.". A NULL or empty id gives an empty prefix, which addresses the default keys;
// ZetPrefsProp_WriteConf depends on this.
std::string DevicePrefix(const char* id)
{
    std::string p(id ? id : "");
    std::replace(p.begin(), p.end(), '.', '-');
    return p.empty() ? p : p + ".";
}

bool GetSigned(const Prop* prop, const std::string& key, int32_t* out)
{
    return PARSE_Int(PROP_Get(prop, key.c_str()), out, 10);
}

bool GetUnsigned(const Prop* prop, const std::string& key, uint32_t* out)
{
    return PARSE_UInt(PROP_Get(prop, key.c_str()), out, 10);
}

bool SetText(Prop* prop, const std::string& key, const std::string& value)
{
    return PROP_Set(prop, key.c_str(), value.c_str());
}

// Three outcomes: AUTO clears the flag and keeps the stored number, a valid number sets both, and
// a missing or unparsable value changes neither. The last is what lets settings from an earlier
// file or from the default keys show through.
void ParseShift(const Prop* prop, const std::string& key, uint32_t flag, int32_t* field, uint32_t* flags)
{
    if (ZetPrefs_IsAuto(prop, key.c_str())) {
        *flags &= ~flag;
        return;
    }
    int32_t v;
    if (GetSigned(prop, key, &v)) {
        *field = v;
        *flags |= flag;
    }
}

bool ParseConf(const Prop* prop, const std::string& prefix, ZetDeviceConfig* config)
{
    ZetPrefs_ParseGp(prop, prefix.c_str(), &config->gp);
    ZetPrefs_ParseAp(prop, prefix.c_str(), &config->ap);
    return true;
}

bool ReadProps(Prop* prop, File* in)
{
    return in && PROP_Read(prop, in);
}

// State shared with the PROP_Examine callback below. The pointers are borrowed for the length of
// that call, and failed carries an unsuccessful add back out to the caller.
struct Ids {
    ZetDevicePrefs* prefs;
    const Prop* prop;
    bool failed;
};

bool StartsWith(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int ZetPrefs_IsAuto(const Prop* prop, const char* key)
{
    const char* v = prop && key ? PROP_Get(prop, key) : nullptr;
    return v && strcasecmp(v, "AUTO") == 0 ? 1 : 0;
}

// Lays the keys found under the prefix over what gp already holds. The result is 1 even when no
// key was present, so it tells only that the arguments were usable.
int ZetPrefs_ParseGp(const Prop* prop, const char* prefix, ioctl_setparams* gp)
{
    if (!prop || !gp) return 0;
    ParseShift(prop, Key(prefix, kGp, "hshift"), ZET_PARAMS_HSHIFT, &gp->hshift, &gp->flags);
    ParseShift(prop, Key(prefix, kGp, "vshift"), ZET_PARAMS_VSHIFT, &gp->vshift, &gp->flags);
    ParseShift(prop, Key(prefix, kGp, "pllshift"), ZET_PARAMS_PLLSHIFT, &gp->pllshift, &gp->flags);

    const std::string phase = Key(prefix, kGp, "phase");
    uint32_t u;
    if (ZetPrefs_IsAuto(prop, phase.c_str())) {
        gp->flags &= ~ZET_PARAMS_PHASE;
    } else if (GetUnsigned(prop, phase, &u)) {
        // Too large a phase is limited, not rejected: 40 is stored as 31. The limit is applied
        // before the cast, so a number such as 256 cannot wrap round to 0.
        gp->phase = static_cast<uint8_t>(std::min<uint32_t>(u, 31));
        gp->flags |= ZET_PARAMS_PHASE;
    }
    if (GetUnsigned(prop, Key(prefix, kGp, "grab_flags"), &u)) {
        // The text form has one number for both value and mask. With 5, bits 0 and 2 are switched
        // on and the mask covers just those two bits.
        gp->grab_flags = u;
        gp->grab_flags_mask = u;
        gp->flags |= ZET_PARAMS_GRAB_FLAGS;
    }

    // The limit caps each number before it is narrowed to a byte, so an offset of 100 becomes 63
    // and a gain of 300 becomes 255.
    struct Level {
        const char* name;
        uint8_t* field;
        uint32_t limit;
    };
    const Level levels[] = {
        {"offset_r", &gp->offset_r, 63}, {"offset_g", &gp->offset_g, 63}, {"offset_b", &gp->offset_b, 63},
        {"gain_r", &gp->gain_r, 255},    {"gain_g", &gp->gain_g, 255},    {"gain_b", &gp->gain_b, 255},
    };
    // All six levels share one flag, so it can be decided only after the whole table is read. A
    // single AUTO outweighs any numbers: gain_r=AUTO with gain_g=90 stores the 90 but clears the
    // flag. With none of the keys usable, the flag stays as it was.
    bool anyAuto = false, anyNumber = false;
    for (const Level& l : levels) {
        const std::string key = Key(prefix, kGp, l.name);
        if (ZetPrefs_IsAuto(prop, key.c_str())) {
            anyAuto = true;
        } else if (GetUnsigned(prop, key, &u)) {
            *l.field = static_cast<uint8_t>(std::min(u, l.limit));
            anyNumber = true;
        }
    }
    if (anyAuto)
        gp->flags &= ~ZET_PARAMS_GAIN_OFFSET;
    else if (anyNumber)
        gp->flags |= ZET_PARAMS_GAIN_OFFSET;
    return 1;
}

// Unlike the levels in ZetPrefs_ParseGp, an out-of-range number here is ignored and not limited:
// noiseFilter=9 leaves the earlier value in place. There is no AUTO form, and the result is 1
// whatever was found.
int ZetPrefs_ParseAp(const Prop* prop, const char* prefix, ZetAdvancedParams* ap)
{
    if (!prop || !ap) return 0;
    struct Range {
        const char* name;
        int32_t* field;
        int32_t low, high;
    };
    const Range ranges[] = {
        {"noiseFilter", &ap->noiseFilter, 0, 5},        {"dviDetect", &ap->dviDetect, 0, 2},
        {"videoFormat", &ap->videoFormat, 0, 1},        {"hsyncThreshold", &ap->hsyncThreshold, 0, 255},
        {"vsyncThreshold", &ap->vsyncThreshold, 0, 255},
    };
    int32_t v;
    for (const Range& r : ranges)
        if (GetSigned(prop, Key(prefix, kAp, r.name), &v) && v >= r.low && v <= r.high) *r.field = v;
    // Parsed as signed so that a negative number can be turned away before the cast would make it
    // a huge interval; 0 is accepted.
    if (GetSigned(prop, Key(prefix, kAp, "tuneInterval"), &v) && v >= 0) ap->tuneInterval = static_cast<uint32_t>(v);
    return 1;
}

int ZetPrefs_UpdateGpPrefs(Prop* prop, const char* prefix, const ioctl_setparams* gp)
{
    if (!prop || !gp) return 0;
    // A field whose flag is clear is written as AUTO instead of being left out. That replaces a
    // number already in the property set, and makes the reader clear the flag again.
    const auto valued = [&](uint32_t flag, const std::string& number) {
        return (gp->flags & flag) ? number : std::string("AUTO");
    };
    const bool levels = gp->flags & ZET_PARAMS_GAIN_OFFSET;
    const auto level = [&](uint8_t v) { return levels ? std::to_string(v) : std::string("AUTO"); };
    // Only bits covered by the mask are written, because the file has no key for the mask: flags 7
    // with mask 5 are saved as 5.
    const uint32_t grabFlags = (gp->flags & ZET_PARAMS_GRAB_FLAGS) ? gp->grab_flags & gp->grab_flags_mask : 0;
    bool ok = SetText(prop, Key(prefix, kGp, "hshift"), valued(ZET_PARAMS_HSHIFT, std::to_string(gp->hshift)));
    // The call stands before "&& ok" so that it is made even after an earlier failure. Swapping
    // the operands would skip the remaining keys once one had failed.
    ok = SetText(prop, Key(prefix, kGp, "phase"), valued(ZET_PARAMS_PHASE, std::to_string(gp->phase))) && ok;
    ok = SetText(prop, Key(prefix, kGp, "gain_r"), level(gp->gain_r)) && ok;
    ok = SetText(prop, Key(prefix, kGp, "gain_g"), level(gp->gain_g)) && ok;
    ok = SetText(prop, Key(prefix, kGp, "gain_b"), level(gp->gain_b)) && ok;
    ok = SetText(prop, Key(prefix, kGp, "offset_r"), level(gp->offset_r)) && ok;
    ok = SetText(prop, Key(prefix, kGp, "offset_g"), level(gp->offset_g)) && ok;
    ok = SetText(prop, Key(prefix, kGp, "offset_b"), level(gp->offset_b)) && ok;
    ok = SetText(prop, Key(prefix, kGp, "vshift"), valued(ZET_PARAMS_VSHIFT, std::to_string(gp->vshift))) && ok;
    ok = SetText(prop, Key(prefix, kGp, "pllshift"), valued(ZET_PARAMS_PLLSHIFT, std::to_string(gp->pllshift))) &&
         ok;
    ok = SetText(prop, Key(prefix, kGp, "grab_flags"), std::to_string(grabFlags)) && ok;
    return ok ? 1 : 0;
}

int ZetPrefs_UpdateApPrefs(Prop* prop, const char* prefix, const ZetAdvancedParams* ap)
{
    if (!prop || !ap) return 0;
    bool ok = SetText(prop, Key(prefix, kAp, "noiseFilter"), std::to_string(ap->noiseFilter));
    ok = SetText(prop, Key(prefix, kAp, "dviDetect"), std::to_string(ap->dviDetect)) && ok;
    ok = SetText(prop, Key(prefix, kAp, "videoFormat"), std::to_string(ap->videoFormat)) && ok;
    // Written through int32_t to match the signed read in ZetPrefs_ParseAp.
    ok = SetText(prop, Key(prefix, kAp, "tuneInterval"), std::to_string(static_cast<int32_t>(ap->tuneInterval))) && ok;
    ok = SetText(prop, Key(prefix, kAp, "hsyncThreshold"), std::to_string(ap->hsyncThreshold)) && ok;
    ok = SetText(prop, Key(prefix, kAp, "vsyncThreshold"), std::to_string(ap->vsyncThreshold)) && ok;
    return ok ? 1 : 0;
}

int ZetPrefsProp_ReadPrefs(ZetDevicePrefs* prefs, File* in)
{
    if (!prefs) return 0;
    Prop prop;
    if (!PROP_Init(&prop)) return 0;
    int result = 0;
    if (ReadProps(&prop, in)) {
        // The default keys are applied over prefs each time a file is read, so a second file's
        // defaults win key by key, while devices already listed are skipped below.
        ParseConf(&prop, "", &prefs->defaultConfig);
        Ids ids{prefs, &prop, false};
        // An id already listed (from an earlier file) keeps its settings;
        // only ids this file adds take its prefixed keys.
        PROP_Examine(
            &prop,
            [](const PropData* d, void* context) -> bool {
                auto* st = static_cast<Ids*>(context);
                // Default keys contain dots too; without this test "GrabParameters.phase" would
                // add a device called "GrabParameters".
                if (!d->key || StartsWith(d->key, kGp) || StartsWith(d->key, kAp)) return true;
                const char* dot = std::strchr(d->key, '.');
                // A key with no dot, or with a leading dot, gives n = 0 and is passed over. For
                // "AB-12.Advanced.dviDetect" n is 5 and the id becomes "AB.12".
                const size_t n = dot ? static_cast<size_t>(dot - d->key) : 0;
                if (n == 0 || n > 63) return true;
                std::string id(d->key, n);
                std::replace(id.begin(), id.end(), '-', '.');
                // The first key of a new id adds the device and reads all its settings at once, so
                // that id's later keys also end here.
                if (ZetPrefs_IndexOf(st->prefs, id.c_str()) >= 0) return true;
                ZetDeviceConfig* c = ZetPrefs_AddDeviceConfig(st->prefs, id.c_str());
                if (!c) {
                    st->failed = true;
                    return false;
                }
                // The prefix is cut from the key as written, n + 1 characters to include the dot,
                // because the converted id no longer matches the text of the keys.
                ParseConf(st->prop, std::string(d->key, n + 1), c);
                return true;
            },
            &ids);
        result = ids.failed ? 0 : 1;
    }
    PROP_Destroy(&prop);
    return result;
}

// Starts from an empty property set, so the output holds just the collection's devices. Video
// modes are not part of this format and are not written.
int ZetPrefsProp_WritePrefs(const ZetDevicePrefs* prefs, File* out)
{
    if (!prefs || !out) return 0;
    Prop prop;
    if (!PROP_Init(&prop)) return 0;
    bool ok = ZetPrefs_UpdateGpPrefs(&prop, "", &prefs->defaultConfig.gp) &&
              ZetPrefs_UpdateApPrefs(&prop, "", &prefs->defaultConfig.ap);
    for (int i = 0; ok && i < ZetPrefs_Count(prefs); i++) {
        const std::string prefix = DevicePrefix(ZetPrefs_GetIdAt(prefs, i));
        const ZetDeviceConfig* c = ZetPrefs_GetParamsAt(prefs, i);
        ok = c && ZetPrefs_UpdateGpPrefs(&prop, prefix.c_str(), &c->gp) &&
             ZetPrefs_UpdateApPrefs(&prop, prefix.c_str(), &c->ap);
    }
    ok = ok && PROP_Write(&prop, out);
    PROP_Destroy(&prop);
    return ok ? 1 : 0;
}

int ZetPrefsProp_ReadConf(const char* id, ZetDeviceConfig* config, File* in)
{
    if (!config) return 0;
    Prop prop;
    if (!PROP_Init(&prop)) return 0;
    int result = 0;
    if (ReadProps(&prop, in)) {
        // The order matters: the id's keys go on top of the default ones. With a default hshift of
        // 4 and AUTO for the id, the flag ends up clear. An id the file does not name gets the
        // defaults and still a result of 1.
        ParseConf(&prop, "", config);
        if (id && id[0]) ParseConf(&prop, DevicePrefix(id), config);
        result = 1;
    }
    PROP_Destroy(&prop);
    return result;
}

int ZetPrefsProp_WriteConf(const char* id, const ZetDeviceConfig* config, File* io)
{
    if (!config || !io) return 0;
    Prop prop;
    if (!PROP_Init(&prop)) return 0;
    // This has to come before the updates so that the new values replace the old ones. Its result
    // is ignored on purpose of starting from an empty set when there is nothing to read.
    PROP_Read(&prop, io);  // whatever the stream already holds
    const std::string prefix = DevicePrefix(id);
    bool ok = ZetPrefs_UpdateGpPrefs(&prop, prefix.c_str(), &config->gp) &&
              ZetPrefs_UpdateApPrefs(&prop, prefix.c_str(), &config->ap) && PROP_Write(&prop, io);
    PROP_Destroy(&prop);
    return ok ? 1 : 0;
}
