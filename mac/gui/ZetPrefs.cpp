// The capture application's settings: the 23 items with their keys, read
// and set rules, observers and the delayed synchronize; the in-memory
// defaults; the movie codec list from FFmpeg; the fixed tables.
#include "mac/gui/ZetPrefs.h"

#include "platform/quicktime/qtmovie.h"
#include "platform/ui/ui_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Settings are read once from a ZetDefaults store when a ZetPrefs is made, then served from fields
// under iValueLock. A setter checks or clamps its value where a rule exists, stores it if it
// differs, lets go of the lock, writes the store, tells the observers and queues one synchronize
// on the main thread. Observers have a lock of their own and run with neither lock held, so they
// may call getters and setters. The codec list is fixed at construction and is read without a
// lock; the settings keep a codec's four-character code, not its position.
const char* const ZetKey_RecIndicators[ZetRecIndicatorCount] = {
    "RecIndicatorTopLeft", "RecIndicatorTop",        "RecIndicatorTopRight",
    "RecIndicatorLeft",    "RecIndicatorCenter",     "RecIndicatorRight",
    "RecIndicatorBottomLeft", "RecIndicatorBottom",  "RecIndicatorBottomRight",
};

namespace {

const _ZetDataRateUnit kDataRateUnits[4] = {
    {"MB/s", "%.2f %s", 1048576.0f},
    {"KB/s", "%.1f %s", 1024.0f},
    {"Mbps", "%.2f %s", 131072.0f},
    {"Kbps", "%.1f %s", 128.0f},
};

// Lossless, maximum, high, normal and low of the image compression's levels.
const int32_t kMovieQualityValues[5] = {1024, 1023, 768, 512, 256};

// The settings save a position in this table, so reordering the entries would change what a saved
// choice means. The limit of 7 in audioFormatAt, ReadAll and setAudioFormatIndex has to follow the
// table's length.
const _ImbrexAudioFormat kAudioFormats[8] = {
    {1, 16, 11025, 1}, {2, 16, 11025, 1}, {1, 16, 22050, 1}, {2, 16, 22050, 1},
    {1, 16, 44100, 1}, {2, 16, 44100, 1}, {1, 16, 48000, 1}, {2, 16, 48000, 1},
};

// Used twice: ReadAll looks for it when the saved codec is not in the list, and movieCodecType
// returns it when there is no codec to index.
constexpr const char* kDefaultCodec = "mp4v";
// Above zero, so that the time per frame stays finite: 0.01 frames per second is one frame in 100
// seconds.
constexpr float kMinFps = 0.01f;
constexpr float kMaxFps = 60.0f;

// Infinity becomes 60 and negative rates become 0.01. NaN has no place in an ordering and cannot
// be clamped, so setMaxFps turns it away before calling this.
float ClampFps(float v)
{
    return std::clamp(v, kMinFps, kMaxFps);
}

// ReadAll uses this to drop a saved movie folder that has since been deleted or is on a volume not
// mounted now. Symbolic links are followed, so a link to a folder counts as one.
bool IsDirectory(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeFolder()
{
    const char* home = getenv("HOME");
    // A relative HOME is ignored, because paths built on it would depend on the working directory.
    // The user database is asked next, and the root folder is the last resort.
    if (home && home[0] == '/') return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Lets setCropRectangle tell whether anything changed; it does not go through SetValue because one
// rectangle is spread over four keys.
bool SameRect(const zet_rect& a, const zet_rect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

// ---- In-memory defaults ---------------------------------------------------------------------

const ZetMemoryDefaults::Value* ZetMemoryDefaults::Find(const std::string& key) const
{
    // The caller must hold lock_ and may use the returned pointer only while holding it: a later
    // Put can overwrite the value or move the whole list.
    for (const auto& [k, v] : values_)
        if (k == key) return &v;
    return nullptr;
}

// Replaces the whole value, its kind included, so a key that held a string can become an integer.
// Replacing in place keeps one entry per key, which Find relies on when it stops at the first
// match. Writing an equal value still counts in writes_.
void ZetMemoryDefaults::Put(const std::string& key, Value v)
{
    std::lock_guard<std::mutex> l(lock_);
    writes_++;
    for (auto& [k, old] : values_)
        if (k == key) {
            old = std::move(v);
            return;
        }
    values_.emplace_back(key, std::move(v));
}

bool ZetMemoryDefaults::hasKey(const std::string& key) const
{
    std::lock_guard<std::mutex> l(lock_);
    return Find(key) != nullptr;
}

// Leaves *out untouched when it returns false, like the other getters here. A whole-numbered
// double is accepted, so 3.0 reads as 3 while 3.5, a bool or a string fails.
bool ZetMemoryDefaults::getInteger(const std::string& key, int64_t* out) const
{
    std::lock_guard<std::mutex> l(lock_);
    const Value* v = Find(key);
    if (!v) return false;
    if (v->kind == Value::Integer) {
        *out = v->i;
        return true;
    }
    // The bound lies just below 2^63 (about 9.22e18); converting a double beyond the int64_t range
    // would be undefined behaviour. Infinity and NaN are excluded before the truncation test.
    if (v->kind == Value::Double && std::isfinite(v->d) && v->d == std::trunc(v->d) && std::fabs(v->d) < 9.2e18) {
        *out = static_cast<int64_t>(v->d);
        return true;
    }
    return false;
}

// Integers are widened, so a rate saved as 30 reads as 30.0; above 2^53 the result may be rounded.
bool ZetMemoryDefaults::getDouble(const std::string& key, double* out) const
{
    std::lock_guard<std::mutex> l(lock_);
    const Value* v = Find(key);
    if (!v) return false;
    if (v->kind == Value::Integer) {
        *out = static_cast<double>(v->i);
        return true;
    }
    // A stored NaN or infinity reads as if the key had no number, so ReadAll keeps the field's
    // earlier value instead of clamping it.
    if (v->kind == Value::Double && std::isfinite(v->d)) {
        *out = v->d;
        return true;
    }
    return false;
}

bool ZetMemoryDefaults::getBool(const std::string& key, bool* out) const
{
    std::lock_guard<std::mutex> l(lock_);
    const Value* v = Find(key);
    if (!v) return false;
    if (v->kind == Value::Bool) {
        *out = v->i != 0;
        return true;
    }
    // Only 0 and 1 pass for a bool; an integer 2 makes the read fail instead of counting as true.
    if (v->kind == Value::Integer && (v->i == 0 || v->i == 1)) {
        *out = v->i != 0;
        return true;
    }
    return false;
}

// No conversion takes place: a number or bool under this key fails, and *out keeps its content.
bool ZetMemoryDefaults::getString(const std::string& key, std::string* out) const
{
    std::lock_guard<std::mutex> l(lock_);
    const Value* v = Find(key);
    if (!v || v->kind != Value::String) return false;
    *out = v->s;
    return true;
}

bool ZetMemoryDefaults::setInteger(const std::string& key, int64_t value)
{
    // The initializer's order is kind, integer, double, string. Bools share the integer member,
    // which is why getBool reads v->i for both kinds.
    Put(key, Value{Value::Integer, value, 0, {}});
    return true;
}

bool ZetMemoryDefaults::setDouble(const std::string& key, double value)
{
    Put(key, Value{Value::Double, 0, value, {}});
    return true;
}

bool ZetMemoryDefaults::setBool(const std::string& key, bool value)
{
    Put(key, Value{Value::Bool, value ? 1 : 0, 0, {}});
    return true;
}

bool ZetMemoryDefaults::setString(const std::string& key, const std::string& value)
{
    Put(key, Value{Value::String, 0, 0, value});
    return true;
}

// The values live only in memory, so there is nothing to flush; the call is counted and succeeds.
bool ZetMemoryDefaults::synchronize()
{
    syncs_++;
    return true;
}

void ZetMemoryDefaults::remove(const std::string& key)
{
    std::lock_guard<std::mutex> l(lock_);
    std::erase_if(values_, [&](const auto& e) { return e.first == key; });
}

// ---- Movie codecs -----------------------------------------------------------------------------

std::string ZetCompDesc::fourCharCode(uint32_t code)
{
    // The highest byte becomes the first character: 0x6D703476 gives "mp4v". The loop shifts by
    // 24, 16, 8 and 0.
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

uint32_t ZetCompDesc::fourCharCode(const std::string& text)
{
    // 0 stands for text that is not exactly four bytes long. Shorter codes are not padded, so a
    // code ending in a space must be passed with it.
    if (text.size() != 4) return 0;
    uint32_t code = 0;
    // The cast to uint8_t matters where char is signed: a byte from 0x80 up would otherwise be
    // sign-extended and overwrite the characters already shifted in.
    for (char c : text) code = (code << 8) | static_cast<uint8_t>(c);
    return code;
}

std::string ZetCompDesc::displayName(const char* name)
{
    std::string s = name ? name : "";
    if (s.size() > 127) s.resize(127);
    // The prefix is removed only if something follows it, so a name is not emptied here. The cut
    // to 127 bytes comes first, which leaves at most 121 bytes of a name that had the prefix.
    if (s.size() >= 7 && s.compare(0, 6, "Apple ") == 0) s.erase(0, 6);
    return s;
}

// Describes an encoder only if it makes video and the QuickTime container can hold its codec under
// a known tag; otherwise the result is null and installedCodecs passes over it.
std::shared_ptr<ZetCompDesc> ZetCompDesc::withComponent(const AVCodec* encoder)
{
    if (!encoder || !av_codec_is_encoder(encoder) || encoder->type != AVMEDIA_TYPE_VIDEO) return nullptr;
    // FFmpeg can be built without the mov muxer; then no encoder gets a description and the codec
    // list is empty.
    const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
    if (!mov || !mov->codec_tag) return nullptr;
    // Only 1 is a definite yes. The function also returns 0 for no and a negative value when the
    // muxer cannot tell, so testing for nonzero would let unknown cases through.
    if (avformat_query_codec(mov, encoder->id, FF_COMPLIANCE_NORMAL) != 1) return nullptr;
    unsigned int tag = 0;
    // A codec without a tag has no four-character code to save or show. The tag arrives in
    // FFmpeg's byte order: "mp4v" is 0x7634706D here, and the swap below turns it into 0x6D703476,
    // the value fourCharCode gives for the same text.
    if (!av_codec_get_tag2(mov->codec_tag, encoder->id, &tag) || !tag) return nullptr;
    const std::string name = displayName(encoder->long_name ? encoder->long_name : encoder->name);
    if (name.empty()) return nullptr;
    auto d = std::make_shared<ZetCompDesc>();
    // FFmpeg keeps the first character in the low byte; the four-character
    // codes here keep it in the high byte.
    const uint32_t subType = (tag & 0xFF) << 24 | ((tag >> 8) & 0xFF) << 16 | ((tag >> 16) & 0xFF) << 8 | tag >> 24;
    d->iName = name;
    d->iCompDesc = ZetComponentDescription{fourCharCode("imco"), subType, fourCharCode("FFmp"), 0, 0};
    d->iType = "imco";
    d->iSubType = fourCharCode(subType);
    d->iManufacturer = "FFmp";
    d->iComponent = encoder;
    return d;
}

// Builds a description from text alone, with the same type and manufacturer codes as withComponent
// but without setting an encoder. An empty name or a code that is not four bytes long gives null.
std::shared_ptr<ZetCompDesc> ZetCompDesc::withName(const std::string& name, const std::string& subType)
{
    if (name.empty() || subType.size() != 4) return nullptr;
    auto d = std::make_shared<ZetCompDesc>();
    d->iName = name;
    d->iType = "imco";
    d->iSubType = subType;
    d->iManufacturer = "FFmp";
    d->iCompDesc = ZetComponentDescription{fourCharCode("imco"), fourCharCode(subType), fourCharCode("FFmp"), 0, 0};
    return d;
}

std::vector<std::shared_ptr<ZetCompDesc>> ZetCompDesc::installedCodecs()
{
    std::vector<std::shared_ptr<ZetCompDesc>> list;
    // FFmpeg keeps its place in this opaque pointer, and it must start as null for the walk to
    // begin at the first codec.
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        // Encoders that need a hardware device or are marked experimental
        // are not offered, nor codecs that cannot record here (those movies
        // have no encoder for): every encoder listed can write a movie that
        // plays.
        if (c->capabilities & (AV_CODEC_CAP_EXPERIMENTAL | AV_CODEC_CAP_HARDWARE)) continue;
        auto d = withComponent(c);
        if (!d) continue;
        // One entry per four-character code, the encoder that movies use for
        // it: the settings keep the code alone, and a second encoder of the
        // same code (libxvid beside FFmpeg's MPEG-4, libx264rgb beside
        // libx264) would neither be the one that writes nor stay selected.
        const char* writer = QTMovieEncoderName(d->description()->componentSubType);
        if (!writer || std::strcmp(writer, c->name) != 0) continue;
        list.push_back(std::move(d));
    }
    // The stable sort keeps FFmpeg's order among equal names. Positions in this list can shift
    // when the set of encoders changes, which is why the saved setting is the code.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->compareName(*b) < 0; });
    return list;
}

// ---- Fixed tables -------------------------------------------------------------------------------

const _ZetDataRateUnit* ZetPrefs::zetDataRateUnits()
{
    return kDataRateUnits;
}

// The index must be 0 to 3; it is not checked here. ReadAll and setDataRateUnitIndex keep the
// stored index in that range for dataRateUnit.
const _ZetDataRateUnit* ZetPrefs::dataRateUnitAt(int32_t index)
{
    return &kDataRateUnits[index];
}

std::string ZetPrefs::formatDataRate(double bytesPerSecond, const _ZetDataRateUnit* unit)
{
    if (!unit) return {};
    char text[64];
    // The buffer size bounds the text, so a huge rate is cut at 63 characters instead of
    // overrunning it.
    snprintf(text, sizeof text, unit->format, bytesPerSecond / unit->divisor, unit->name);
    return text;
}

const int32_t* ZetPrefs::movieQualityValues()
{
    return kMovieQualityValues;
}

// Takes an index from 0 to 4, unchecked; setMovieQualityIndex and ReadAll hold the stored one to
// that range.
int32_t ZetPrefs::movieQualityValueAt(int32_t index)
{
    return kMovieQualityValues[index];
}

const _ImbrexAudioFormat* ZetPrefs::audioFormats()
{
    return kAudioFormats;
}

const _ImbrexAudioFormat* ZetPrefs::audioFormatAt(int32_t index)
{
    // As an unsigned number -1 is 4294967295, so the single comparison rejects negative indexes
    // along with those past the end.
    return static_cast<uint32_t>(index) <= 7 ? &kAudioFormats[index] : nullptr;
}

// Finds the desktop's video folder in the XDG user-dirs.dirs file and falls back to Videos in the
// home folder. The result is not checked for existence.
std::string ZetPrefs::moviesFolder()
{
    const std::string home = HomeFolder();
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder. If the file
    // cannot be opened, the loop below reads no line and the fallback is returned.
    const std::string dirs = (config && config[0] == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
    std::ifstream in(dirs);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_VIDEOS_DIR=";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The file is written for a shell, so the home folder appears as a variable: with the home
        // folder /home/u, the value "$HOME/Films/" loses its quotes, becomes /home/u/Films/ and
        // then drops the trailing slash.
        if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
        while (v.size() > 1 && v.back() == '/') v.pop_back();
        // Only an absolute path is taken; otherwise the search goes on with later lines.
        if (!v.empty() && v[0] == '/') return v;
    }
    return home + "/Videos";
}

// ---- Creation -------------------------------------------------------------------------------------

std::shared_ptr<ZetPrefs> ZetPrefs::prefsWithDefaults(std::shared_ptr<ZetDefaults> defaults,
                                                     std::vector<std::shared_ptr<ZetCompDesc>> codecs)
{
    // Without a store the settings still work, but last only as long as this object.
    if (!defaults) defaults = std::make_shared<ZetMemoryDefaults>();
    std::shared_ptr<ZetPrefs> p(new ZetPrefs(std::move(defaults), std::move(codecs)));
    // Loading tells no observer and writes nothing back. The object is already held by a
    // shared_ptr, which synchronizeLater needs later for weak_from_this.
    p->ReadAll();
    return p;
}

ZetPrefs::ZetPrefs(std::shared_ptr<ZetDefaults> defaults, std::vector<std::shared_ptr<ZetCompDesc>> codecs)
    : iUserDefaults(std::move(defaults)), iMovieCodecs(std::move(codecs))
{
    // Null entries go before any index is computed, so the searches can dereference each entry and
    // positions stay valid for the object's life.
    std::erase(iMovieCodecs, nullptr);
}

ZetPrefs::~ZetPrefs() = default;

// A field is replaced only by a value that can be read and passes its range test; otherwise it
// keeps what it had. The crop rectangle, the codec and the indicators have rules of their own
// below.
void ZetPrefs::ReadAll()
{
    ZetDefaults& d = *iUserDefaults;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    // Held for the whole load, including the calls into the store. The mutex is not recursive, so
    // a store that called a getter of this object from a read would deadlock.
    std::lock_guard<std::mutex> l(iValueLock);
    // Ranges are tested as unsigned numbers, so negative values fail too.
    auto ranged = [&](const char* key, int32_t* field, uint64_t max) {
        if (d.getInteger(key, &i) && static_cast<uint64_t>(i) <= max) *field = static_cast<int32_t>(i);
    };
    auto boolean = [&](const char* key, bool* field) {
        if (d.getBool(key, &b)) *field = b;
    };
    ranged(ZetKey_CaptureFormat, &iCaptureFormat, 1);
    ranged(ZetKey_ImageRotation, &iImageRotation, 3);
    boolean(ZetKey_CropEnabled, &iCropEnabled);
    // The rectangle is taken only when all four keys exist, so a partly saved one cannot mix with
    // the old fields.
    if (d.hasKey(ZetKey_CropX) && d.hasKey(ZetKey_CropY) && d.hasKey(ZetKey_CropWidth) && d.hasKey(ZetKey_CropHeight)) {
        int32_t* members[4] = {&iCropRect.x, &iCropRect.y, &iCropRect.width, &iCropRect.height};
        const char* keys[4] = {ZetKey_CropX, ZetKey_CropY, ZetKey_CropWidth, ZetKey_CropHeight};
        for (int k = 0; k < 4; ++k) {
            int64_t v = 0;
            // Unlike the ranged items, an unreadable part becomes 0 and an excessive one is
            // limited instead of dropped: -20 gives 0 and 5000000000 gives 2147483647. Clamping in
            // 64 bits before the cast prevents wrapping.
            if (!d.getInteger(keys[k], &v)) v = 0;
            *members[k] = static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
        }
    }
    boolean(ZetKey_LimitFrameRate, &iLimitFrameRate);
    if (d.getDouble(ZetKey_MaxFps, &f)) iMaxFps = ClampFps(static_cast<float>(f));
    if (d.getDouble(ZetKey_VideoModeCheckInterval, &f)) iVideoModeCheckInterval = static_cast<float>(f);
    boolean(ZetKey_StartInFullScreen, &iStartInFullScreen);
    boolean(ZetKey_AutoReconnect, &iAutoReconnect);
    boolean(ZetKey_KVMSupportEnabled, &iKVMSupportEnabled);
    ranged(ZetKey_KVMAutoAction, &iKVMAutoAction, 2);
    ranged(ZetKey_KVMTrigger, &iKVMTrigger, 2);
    // Four modifier bits are kept and higher ones dropped, so 0x1F reads as 0xF;
    // setKVMTriggerModifiers applies the same mask.
    if (d.getInteger(ZetKey_KVMTriggerModifiers, &i)) iKVMTriggerModifiers = static_cast<int32_t>(i & 0xF);
    ranged(ZetKey_DataRateUnit, &iDataRateUnitIndex, 3);

    std::string s;
    // Three choices in turn: the saved code, the default codec, the first in the list. The index
    // stays -1 only when the list is empty, and movieCodecType handles that case.
    iMovieCodecIndex = -1;
    if (d.getString(ZetKey_MovieCodec, &s)) {
        for (size_t k = 0; k < iMovieCodecs.size(); ++k)
            if (iMovieCodecs[k]->subType() == s) {
                iMovieCodecIndex = static_cast<int32_t>(k);
                break;
            }
    }
    if (iMovieCodecIndex < 0) {
        for (size_t k = 0; k < iMovieCodecs.size(); ++k)
            if (iMovieCodecs[k]->subType() == kDefaultCodec) {
                iMovieCodecIndex = static_cast<int32_t>(k);
                break;
            }
    }
    if (iMovieCodecIndex < 0 && !iMovieCodecs.empty()) iMovieCodecIndex = 0;

    ranged(ZetKey_MovieQuality, &iMovieQualityIndex, 4);
    if (d.getString(ZetKey_MovieFolderPath, &s) && IsDirectory(s)) iMovieFolderPath = s;
    for (int k = 0; k < ZetRecIndicatorCount; ++k) {
        // A missing key reads as 0.
        int64_t v = 0;
        if (!d.getInteger(ZetKey_RecIndicators[k], &v)) v = 0;
        // A missing or unreadable key sets the place to 0, but a readable value outside 0 to 3
        // leaves the field as it was.
        if (static_cast<uint64_t>(v) <= 3) iRecIndicators[k] = static_cast<int32_t>(v);
    }
    ranged(ZetKey_AudioFormat, &iAudioFormatIndex, 7);
    ranged(ZetKey_AudioSource, &iAudioSource, 2);
    boolean(ZetKey_AudioPlaybackEnabled, &iAudioPlaybackEnabled);
    // Reached when no folder was saved or the saved one is gone. The replacement is not written to
    // the store, so a later start looks it up again.
    if (iMovieFolderPath.empty()) iMovieFolderPath = moviesFolder();
}

// ---- Observers ----------------------------------------------------------------------------------

void ZetPrefs::Add(std::vector<ObserverRef>& list, const std::shared_ptr<ZetPrefsObserver>& observer)
{
    // The weak reference keeps the list from owning observers; the raw pointer lets Remove find an
    // entry even after the observer has expired. Adding one twice makes it hear each change twice.
    if (observer) list.push_back(ObserverRef{observer, observer.get()});
}

void ZetPrefs::Remove(std::vector<ObserverRef>& list, const ZetPrefsObserver* observer)
{
    // Erases each entry for this observer, so one call undoes repeated additions to the same list.
    // The pointer is only compared, not dereferenced.
    std::erase_if(list, [&](const ObserverRef& r) { return r.raw == observer; });
}

void ZetPrefs::addObserver(const std::shared_ptr<ZetPrefsObserver>& observer)
{
    std::lock_guard<std::mutex> l(iObserverLock);
    Add(iObservers, observer);
}

void ZetPrefs::removeObserver(const ZetPrefsObserver* observer)
{
    std::lock_guard<std::mutex> l(iObserverLock);
    Remove(iObservers, observer);
}

void ZetPrefs::addObserver(const std::shared_ptr<ZetPrefsObserver>& observer, int item)
{
    // An unknown item is ignored, as it would index past the array of lists.
    if (item < 0 || item >= ZetPrefsItemCount) return;
    std::lock_guard<std::mutex> l(iObserverLock);
    Add(iItemObservers[item], observer);
}

void ZetPrefs::removeObserver(const ZetPrefsObserver* observer, int item)
{
    if (item < 0 || item >= ZetPrefsItemCount) return;
    std::lock_guard<std::mutex> l(iObserverLock);
    Remove(iItemObservers[item], observer);
}

void ZetPrefs::NotifyList(const std::vector<ObserverRef>& list, int item)
{
    for (const ObserverRef& r : list)
        if (auto o = r.ref.lock()) o->prefsItemChanged(item, this);
}

void ZetPrefs::notifyObservers(int item)
{
    // Observers run on copies of the lists, without the lock: they may add
    // and remove observers themselves.
    std::vector<ObserverRef> general, items;
    {
        std::lock_guard<std::mutex> l(iObserverLock);
        general = iObservers;
        if (item >= 0 && item < ZetPrefsItemCount) items = iItemObservers[item];
    }
    // Observers of all items hear first, then those of this item, and one registered in both lists
    // is called twice. Because these are copies, an observer removed by an earlier one in this
    // round is still called if it is alive.
    NotifyList(general, item);
    NotifyList(items, item);
}

// Call this after the value is stored and iValueLock released: an observer that reads the setting
// takes that lock and must see the new value.
void ZetPrefs::Changed(int item)
{
    notifyObservers(item);
    synchronizeLater();
}

void ZetPrefs::synchronizeLater()
{
    // Only the call that turns the flag from false to true queues work, so a burst of changes
    // shares one synchronize.
    if (iSyncPending.exchange(true)) return;
    // The queued block holds no ownership, so it does not prolong the life of the settings and
    // does nothing if they are gone by then.
    std::weak_ptr<ZetPrefs> weak = weak_from_this();
    UI_PerformOnMainThread(
        [weak] {
            if (auto p = weak.lock()) {
                // Cleared before synchronizing: a change made while the store is being saved then
                // queues another round instead of being taken as covered by this one.
                p->iSyncPending = false;
                p->iUserDefaults->synchronize();
            }
        },
        false);
}

// ---- Getters --------------------------------------------------------------------------------------

#define ZET_GET(type, name, field)                        \
    type ZetPrefs::name() const                           \
    {                                                     \
        std::lock_guard<std::mutex> l(iValueLock);        \
        return field;                                     \
    }

// Each getter copies its field under the lock. Two calls in a row are not one snapshot, as a
// setter may run between them.
ZET_GET(int32_t, captureFormat, iCaptureFormat)
ZET_GET(int32_t, imageRotation, iImageRotation)
ZET_GET(bool, cropEnabled, iCropEnabled)
ZET_GET(zet_rect, cropRectangle, iCropRect)
ZET_GET(bool, limitFrameRate, iLimitFrameRate)
ZET_GET(float, maxFps, iMaxFps)
ZET_GET(float, videoModeCheckInterval, iVideoModeCheckInterval)
ZET_GET(bool, startInFullScreen, iStartInFullScreen)
ZET_GET(bool, autoReconnect, iAutoReconnect)
ZET_GET(bool, kvmSupportEnabled, iKVMSupportEnabled)
ZET_GET(int32_t, kvmAutoAction, iKVMAutoAction)
ZET_GET(int32_t, kvmTrigger, iKVMTrigger)
ZET_GET(int32_t, kvmTriggerModifiers, iKVMTriggerModifiers)
ZET_GET(int32_t, dataRateUnitIndex, iDataRateUnitIndex)
ZET_GET(std::string, movieFolderPath, iMovieFolderPath)
ZET_GET(int32_t, movieQualityIndex, iMovieQualityIndex)
ZET_GET(int32_t, movieCodecIndex, iMovieCodecIndex)
ZET_GET(bool, audioEnabled, iAudioEnabled)
ZET_GET(int32_t, audioFormatIndex, iAudioFormatIndex)
ZET_GET(int32_t, audioSource, iAudioSource)
ZET_GET(bool, audioPlaybackEnabled, iAudioPlaybackEnabled)
#undef ZET_GET

const _ZetDataRateUnit* ZetPrefs::dataRateUnit() const
{
    return dataRateUnitAt(dataRateUnitIndex());
}

std::string ZetPrefs::movieCodecType() const
{
    const int32_t index = movieCodecIndex();
    // Covers the -1 of an empty list, so a caller gets a four-character code even when no encoder
    // was found.
    if (index < 0 || static_cast<size_t>(index) >= iMovieCodecs.size()) return kDefaultCodec;
    return iMovieCodecs[index]->subType();
}

// The first match wins. The -1 for an unknown code can go straight to setMovieCodecIndex, which
// ignores it.
int32_t ZetPrefs::movieCodecIndexForSubType(const std::string& subType) const
{
    for (size_t k = 0; k < iMovieCodecs.size(); ++k)
        if (iMovieCodecs[k]->subType() == subType) return static_cast<int32_t>(k);
    return -1;
}

int32_t ZetPrefs::movieQuality() const
{
    return movieQualityValueAt(movieQualityIndex());
}

int32_t ZetPrefs::recIndicatorAt(int place) const
{
    // 4 lies outside the 0 to 3 that ReadAll accepts, so it marks a bad place rather than a saved
    // type.
    if (static_cast<unsigned>(place) > 8) return 4;
    std::lock_guard<std::mutex> l(iValueLock);
    return iRecIndicators[place];
}

const _ImbrexAudioFormat* ZetPrefs::audioFormat() const
{
    return audioFormatAt(audioFormatIndex());
}

// ---- Setters --------------------------------------------------------------------------------------

// Stores the value when it differs, writes it with `write`, tells the
// observers and schedules a synchronize.
template <class T, class W>
void ZetPrefs::SetValue(T ZetPrefs::*field, T value, int item, W write)
{
    {
        // Comparing and storing under one lock means that of two threads setting the same new
        // value only one goes on to write and notify. The braces release the lock before the store
        // and the observers are called.
        std::lock_guard<std::mutex> l(iValueLock);
        if (this->*field == value) return;
        this->*field = value;
    }
    write(*iUserDefaults, value);
    Changed(item);
}

namespace {

auto WriteInt(const char* key)
{
    return [key](ZetDefaults& d, int32_t v) { d.setInteger(key, v); };
}
auto WriteBool(const char* key)
{
    return [key](ZetDefaults& d, bool v) { d.setBool(key, v); };
}
// Widening a float to double is exact, so the value ReadAll narrows back is the one that was set.
auto WriteFloat(const char* key)
{
    return [key](ZetDefaults& d, float v) { d.setDouble(key, v); };
}

}  // namespace

void ZetPrefs::setCaptureFormat(int32_t value)
{
    SetValue(&ZetPrefs::iCaptureFormat, value, ZetPrefsItem_CaptureFormat, WriteInt(ZetKey_CaptureFormat));
}

void ZetPrefs::setImageRotation(int32_t value)
{
    SetValue(&ZetPrefs::iImageRotation, value, ZetPrefsItem_ImageRotation, WriteInt(ZetKey_ImageRotation));
}

void ZetPrefs::setCropEnabled(bool value)
{
    SetValue(&ZetPrefs::iCropEnabled, value, ZetPrefsItem_CropEnabled, WriteBool(ZetKey_CropEnabled));
}

void ZetPrefs::setCropRectangle(zet_rect value)
{
    // Negative parts become 0 before the comparison, matching ReadAll, so a rectangle differing
    // only in negative parts may count as unchanged.
    value.x = std::max(value.x, 0);
    value.y = std::max(value.y, 0);
    value.width = std::max(value.width, 0);
    value.height = std::max(value.height, 0);
    {
        std::lock_guard<std::mutex> l(iValueLock);
        if (SameRect(iCropRect, value)) return;
        iCropRect = value;
    }
    // All four keys are written even if one part changed, because ReadAll ignores the rectangle
    // unless each key exists. Observers get a single notice afterwards.
    iUserDefaults->setInteger(ZetKey_CropX, value.x);
    iUserDefaults->setInteger(ZetKey_CropY, value.y);
    iUserDefaults->setInteger(ZetKey_CropWidth, value.width);
    iUserDefaults->setInteger(ZetKey_CropHeight, value.height);
    Changed(ZetPrefsItem_CropRect);
}

void ZetPrefs::setLimitFrameRate(bool value)
{
    SetValue(&ZetPrefs::iLimitFrameRate, value, ZetPrefsItem_LimitFrameRate, WriteBool(ZetKey_LimitFrameRate));
}

void ZetPrefs::setMaxFps(float value)
{
    // NaN is unequal even to itself, so SetValue would treat every such call as a change.
    if (std::isnan(value)) return;
    // Clamped before it is compared: asking for 75 while 60 is stored changes nothing and notifies
    // no one.
    SetValue(&ZetPrefs::iMaxFps, ClampFps(value), ZetPrefsItem_MaxFps, WriteFloat(ZetKey_MaxFps));
}

void ZetPrefs::setStartInFullScreen(bool value)
{
    SetValue(&ZetPrefs::iStartInFullScreen, value, ZetPrefsItem_StartInFullScreen,
             WriteBool(ZetKey_StartInFullScreen));
}

void ZetPrefs::setKVMSupportEnabled(bool value)
{
    SetValue(&ZetPrefs::iKVMSupportEnabled, value, ZetPrefsItem_KVMSupportEnabled,
             WriteBool(ZetKey_KVMSupportEnabled));
}

void ZetPrefs::setKVMAutoAction(int32_t value)
{
    SetValue(&ZetPrefs::iKVMAutoAction, value, ZetPrefsItem_KVMAutoAction, WriteInt(ZetKey_KVMAutoAction));
}

void ZetPrefs::setKVMTrigger(int32_t value)
{
    SetValue(&ZetPrefs::iKVMTrigger, value, ZetPrefsItem_KVMTrigger, WriteInt(ZetKey_KVMTrigger));
}

void ZetPrefs::setKVMTriggerModifiers(int32_t value)
{
    // Masking comes before the comparison, so 0x1F is no change when 0xF is already set.
    SetValue(&ZetPrefs::iKVMTriggerModifiers, value & 0xF, ZetPrefsItem_KVMTriggerModifiers,
             WriteInt(ZetKey_KVMTriggerModifiers));
}

void ZetPrefs::setMovieFolderPath(const std::string* value)
{
    // Null means leave the folder alone. The path is stored as given; whether it is a folder is
    // tested when ReadAll next loads it.
    if (!value) return;
    SetValue(&ZetPrefs::iMovieFolderPath, *value, ZetPrefsItem_MovieFolderPath,
             [](ZetDefaults& d, const std::string& v) { d.setString(ZetKey_MovieFolderPath, v); });
}

void ZetPrefs::setMovieQualityIndex(int32_t value)
{
    // The unsigned comparison refuses negative indexes too, which protects the unchecked lookup in
    // movieQualityValueAt.
    if (static_cast<uint32_t>(value) > 4) return;
    SetValue(&ZetPrefs::iMovieQualityIndex, value, ZetPrefsItem_MovieQuality, WriteInt(ZetKey_MovieQuality));
}

void ZetPrefs::setMovieCodecIndex(int32_t value)
{
    if (value < 0 || static_cast<size_t>(value) >= iMovieCodecs.size()) return;
    // The field holds the position but the store gets the code, so the writer ignores the index
    // SetValue hands it. A saved choice then survives a list with other encoders or another order.
    const std::string subType = iMovieCodecs[value]->subType();
    SetValue(&ZetPrefs::iMovieCodecIndex, value, ZetPrefsItem_MovieCodec,
             [subType](ZetDefaults& d, int32_t) { d.setString(ZetKey_MovieCodec, subType); });
}

// Compares and writes place by place, then notifies once however many of the nine changed. The
// lock is taken anew for each place, so a reader on another thread can see a partly updated set.
void ZetPrefs::setRecIndicators(const int32_t values[ZetRecIndicatorCount])
{
    if (!values) return;
    bool changed = false;
    for (int k = 0; k < ZetRecIndicatorCount; ++k) {
        {
            std::lock_guard<std::mutex> l(iValueLock);
            if (iRecIndicators[k] == values[k]) continue;
            iRecIndicators[k] = values[k];
        }
        iUserDefaults->setInteger(ZetKey_RecIndicators[k], values[k]);
        changed = true;
    }
    if (!changed) return;
    synchronizeLater();
    notifyObservers(ZetPrefsItem_RecIndicators);
}

void ZetPrefs::setRecIndicatorAt(int place, int32_t type)
{
    if (static_cast<unsigned>(place) > 8) return;
    {
        std::lock_guard<std::mutex> l(iValueLock);
        if (iRecIndicators[place] == type) return;
        iRecIndicators[place] = type;
    }
    iUserDefaults->setInteger(ZetKey_RecIndicators[place], type);
    Changed(ZetPrefsItem_RecIndicators);
}

// No setter or load in this code assigns iAudioEnabled, so audioEnabled keeps returning the
// field's initial value.
void ZetPrefs::setAudioEnabled(bool)
{
    // Audio capture is switched off in this program: item 15 has no key.
}

void ZetPrefs::setIndexOfLocalAudioInput(int32_t)
{
}

void ZetPrefs::setAudioFormatIndex(int32_t value)
{
    // Out-of-range indexes are ignored rather than clamped, so the earlier choice stands and
    // audioFormat does not turn null.
    if (static_cast<uint32_t>(value) > 7) return;
    SetValue(&ZetPrefs::iAudioFormatIndex, value, ZetPrefsItem_AudioFormat, WriteInt(ZetKey_AudioFormat));
}

void ZetPrefs::setAudioSource(int32_t value)
{
    SetValue(&ZetPrefs::iAudioSource, value, ZetPrefsItem_AudioSource, WriteInt(ZetKey_AudioSource));
}

void ZetPrefs::setAudioPlaybackEnabled(bool value)
{
    SetValue(&ZetPrefs::iAudioPlaybackEnabled, value, ZetPrefsItem_AudioPlaybackEnabled,
             WriteBool(ZetKey_AudioPlaybackEnabled));
}

void ZetPrefs::setVideoModeCheckInterval(float value)
{
    // Rejected for the same reason as in setMaxFps: NaN would look like a new value on every call.
    if (std::isnan(value)) return;
    SetValue(&ZetPrefs::iVideoModeCheckInterval, value, ZetPrefsItem_VideoModeCheckInterval,
             WriteFloat(ZetKey_VideoModeCheckInterval));
}

void ZetPrefs::setDataRateUnitIndex(int32_t value)
{
    // dataRateUnit indexes its table without a check, so this test and the one in ReadAll are what
    // keep it inside.
    if (static_cast<uint32_t>(value) > 3) return;
    SetValue(&ZetPrefs::iDataRateUnitIndex, value, ZetPrefsItem_DataRateUnit, WriteInt(ZetKey_DataRateUnit));
}

void ZetPrefs::setAutoReconnect(bool value)
{
    SetValue(&ZetPrefs::iAutoReconnect, value, ZetPrefsItem_AutoReconnect, WriteBool(ZetKey_AutoReconnect));
}

// ---- Raw writes -------------------------------------------------------------------------------------

void ZetPrefs::setInteger(const std::string& key, int64_t value)
{
    // Raw writes go past the fields: getters keep their old value and observers are not told, even
    // if the key belongs to one of the items. Such a value takes effect when settings are next
    // created from the store.
    iUserDefaults->setInteger(key, value);
    synchronizeLater();
}

void ZetPrefs::setFloat(const std::string& key, double value)
{
    iUserDefaults->setDouble(key, value);
    synchronizeLater();
}

void ZetPrefs::setBool(const std::string& key, bool value)
{
    iUserDefaults->setBool(key, value);
    synchronizeLater();
}

void ZetPrefs::setString(const std::string& key, const std::string& value)
{
    // Unlike the setters above, there is no comparison with an earlier value, so writing the same
    // text again still queues a synchronize.
    iUserDefaults->setString(key, value);
    synchronizeLater();
}
