// The capture application's own settings: the 23 numbered preference items
// kept in the user's defaults (read side and observer registration in the
// interface ZetSettings, setters in ZetPrefs), the movie codecs offered for
// recording (ZetCompDesc: FFmpeg's video encoders that a QuickTime movie
// takes, with their four-character codes), and the fixed tables of data-rate
// units, movie quality values and audio formats. No Qt: the defaults store is
// the interface ZetDefaults (the program passes one over the UI layer's
// user defaults, ZetUserDefaults.h; tests an in-memory one).
//
// Threads: setters run on the main thread and call the observers there,
// synchronously; every getter may be called from any thread (the capture
// threads read the settings while the user changes them), so the values sit
// under one lock that is never held while an observer runs.
#pragma once

#include "grabber/imbrex_audio.h"
#include "records/zet_ioctl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVCodec;
class ZetSettings;

// ---- Item numbers -----------------------------------------------------------------------

enum ZetPrefsItem : int {
    ZetPrefsItem_CaptureFormat = 0,
    ZetPrefsItem_ImageRotation = 1,
    ZetPrefsItem_CropEnabled = 2,
    ZetPrefsItem_CropRect = 3,
    ZetPrefsItem_LimitFrameRate = 4,
    ZetPrefsItem_MaxFps = 5,
    ZetPrefsItem_StartInFullScreen = 6,
    ZetPrefsItem_KVMSupportEnabled = 7,
    ZetPrefsItem_KVMAutoAction = 8,
    ZetPrefsItem_KVMTrigger = 9,
    ZetPrefsItem_KVMTriggerModifiers = 10,
    ZetPrefsItem_MovieFolderPath = 11,
    ZetPrefsItem_MovieQuality = 12,
    ZetPrefsItem_MovieCodec = 13,
    ZetPrefsItem_RecIndicators = 14,
    ZetPrefsItem_AudioEnabled = 15,
    ZetPrefsItem_AudioFormat = 16,
    ZetPrefsItem_AudioSource = 17,
    ZetPrefsItem_LocalAudioInput = 18,
    ZetPrefsItem_AudioPlaybackEnabled = 19,
    ZetPrefsItem_VideoModeCheckInterval = 20,
    ZetPrefsItem_DataRateUnit = 21,
    ZetPrefsItem_AutoReconnect = 22,
};
inline constexpr int ZetPrefsItemCount = 23;
inline constexpr int ZetRecIndicatorCount = 9;

// The user-defaults keys of the items (item 3 has four, item 14 nine; items
// 15 and 18 have none).
inline constexpr const char* ZetKey_CaptureFormat = "CaptureFormat";
inline constexpr const char* ZetKey_ImageRotation = "ImageRotation";
inline constexpr const char* ZetKey_CropEnabled = "CropEnabled";
inline constexpr const char* ZetKey_CropX = "CropX";
inline constexpr const char* ZetKey_CropY = "CropY";
inline constexpr const char* ZetKey_CropWidth = "CropWidth";
inline constexpr const char* ZetKey_CropHeight = "CropHeight";
inline constexpr const char* ZetKey_LimitFrameRate = "LimitFrameRate";
inline constexpr const char* ZetKey_MaxFps = "MaxFps";
inline constexpr const char* ZetKey_StartInFullScreen = "StartInFullScreen";
inline constexpr const char* ZetKey_KVMSupportEnabled = "KVMSupportEnabled";
inline constexpr const char* ZetKey_KVMAutoAction = "KVMAutoAction";
inline constexpr const char* ZetKey_KVMTrigger = "KVMTrigger";
inline constexpr const char* ZetKey_KVMTriggerModifiers = "KVMTriggerModifiers";
inline constexpr const char* ZetKey_MovieFolderPath = "MovieFolderPath";
inline constexpr const char* ZetKey_MovieQuality = "MovieQuality";
inline constexpr const char* ZetKey_MovieCodec = "MovieCodec";
inline constexpr const char* ZetKey_AudioFormat = "AudioFormat";
inline constexpr const char* ZetKey_AudioSource = "AudioSource";
inline constexpr const char* ZetKey_AudioPlaybackEnabled = "AudioPlaybackEnabled";
inline constexpr const char* ZetKey_VideoModeCheckInterval = "VideoModeCheckInterval";
inline constexpr const char* ZetKey_DataRateUnit = "DataRateUnit";
inline constexpr const char* ZetKey_AutoReconnect = "AutoReconnect";
extern const char* const ZetKey_RecIndicators[ZetRecIndicatorCount];  // "RecIndicatorTopLeft" ...

// ---- The defaults store -------------------------------------------------------------------

// A user-defaults database as the settings use it. Typed reads answer true
// and set *out only when the key exists and holds a value of that type.
// Every member may be called from any thread.
class ZetDefaults {
public:
    virtual ~ZetDefaults() = default;
    virtual bool hasKey(const std::string& key) const = 0;
    virtual bool getInteger(const std::string& key, int64_t* out) const = 0;
    virtual bool getDouble(const std::string& key, double* out) const = 0;
    virtual bool getBool(const std::string& key, bool* out) const = 0;
    virtual bool getString(const std::string& key, std::string* out) const = 0;
    virtual bool setInteger(const std::string& key, int64_t value) = 0;
    virtual bool setDouble(const std::string& key, double value) = 0;
    virtual bool setBool(const std::string& key, bool value) = 0;
    virtual bool setString(const std::string& key, const std::string& value) = 0;
    // Writes what changed; false when it cannot.
    virtual bool synchronize() = 0;
};

// Defaults kept in memory, with the typing rules of the UI layer's user
// defaults (integers: whole numbers; doubles: any finite number; booleans:
// booleans or the integers 0 and 1; strings: strings). For tests and for a
// program without a defaults file.
class ZetMemoryDefaults : public ZetDefaults {
public:
    bool hasKey(const std::string& key) const override;
    bool getInteger(const std::string& key, int64_t* out) const override;
    bool getDouble(const std::string& key, double* out) const override;
    bool getBool(const std::string& key, bool* out) const override;
    bool getString(const std::string& key, std::string* out) const override;
    bool setInteger(const std::string& key, int64_t value) override;
    bool setDouble(const std::string& key, double value) override;
    bool setBool(const std::string& key, bool value) override;
    bool setString(const std::string& key, const std::string& value) override;
    bool synchronize() override;
    void remove(const std::string& key);
    int synchronizeCount() const { return syncs_.load(); }
    int writeCount() const { return writes_.load(); }

private:
    struct Value {
        enum Kind { Integer, Double, Bool, String } kind;
        int64_t i = 0;
        double d = 0;
        std::string s;
    };
    const Value* Find(const std::string& key) const;
    void Put(const std::string& key, Value v);
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, Value>> values_;
    std::atomic<int> syncs_{0};
    std::atomic<int> writes_{0};
};

// ---- Observers ----------------------------------------------------------------------------

class ZetPrefsObserver {
public:
    virtual ~ZetPrefsObserver() = default;
    // On the setter's thread, after the new value is stored.
    virtual void prefsItemChanged(int item, ZetSettings* from) = 0;
};

// ---- Fixed tables -----------------------------------------------------------------------------

struct _ZetDataRateUnit {
    const char* name;    // "MB/s"
    const char* format;  // printf format of the value and the name: "%.2f %s"
    float divisor;       // bytes per second per unit
};

// One installed image compressor's description: four-character codes and
// the flags of the component's description.
struct ZetComponentDescription {
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
};

// A movie codec: one of FFmpeg's video encoders whose codec the QuickTime
// movie muxer ("mov") accepts, with the four-character code the muxer
// writes for it (the subtype: "mp4v", "avc1", "jpeg", ...). Type "imco";
// manufacturer "FFmp".
class ZetCompDesc {
public:
    // NULL when the encoder is not a video encoder, has no name, or the movie
    // muxer has no four-character code for its codec.
    static std::shared_ptr<ZetCompDesc> withComponent(const AVCodec* encoder);
    // Every usable encoder (hardware and experimental ones left out, and
    // those of codecs that cannot record a grabber's pictures into a movie
    // here), one per four-character code (the one movies are written with),
    // sorted by name.
    static std::vector<std::shared_ptr<ZetCompDesc>> installedCodecs();
    // A codec that stands for nothing installed (tests of the codec item).
    static std::shared_ptr<ZetCompDesc> withName(const std::string& name, const std::string& subType);

    const std::string& name() const { return iName; }
    const std::string& type() const { return iType; }
    const std::string& subType() const { return iSubType; }
    const std::string& manufacturer() const { return iManufacturer; }
    const AVCodec* component() const { return iComponent; }  // NULL for withName
    const ZetComponentDescription* description() const { return &iCompDesc; }
    int compareName(const ZetCompDesc& other) const { return iName.compare(other.iName); }

    // "abcd" from 'abcd' (the first character in the high byte), and back;
    // 0 for a text that is not four characters.
    static std::string fourCharCode(uint32_t code);
    static uint32_t fourCharCode(const std::string& text);
    // The display name from an encoder's name: "Apple " cut off the front of
    // a name of at least 7 characters, at most 127 characters kept.
    static std::string displayName(const char* name);

private:
    std::string iName;
    std::string iType;
    std::string iSubType;
    std::string iManufacturer;
    const AVCodec* iComponent = nullptr;
    ZetComponentDescription iCompDesc{};
};

// ---- The read side --------------------------------------------------------------------------

class ZetSettings {
public:
    virtual ~ZetSettings() = default;
    // Observers are called in registration order, general ones first. The
    // settings do not keep observers alive (weak references): an observer
    // that goes away simply stops being called.
    virtual void addObserver(const std::shared_ptr<ZetPrefsObserver>& observer) = 0;
    virtual void removeObserver(const ZetPrefsObserver* observer) = 0;  // every occurrence
    virtual void addObserver(const std::shared_ptr<ZetPrefsObserver>& observer, int item) = 0;
    virtual void removeObserver(const ZetPrefsObserver* observer, int item) = 0;

    virtual int32_t captureFormat() const = 0;
    virtual int32_t imageRotation() const = 0;
    virtual bool cropEnabled() const = 0;
    virtual zet_rect cropRectangle() const = 0;
    virtual bool limitFrameRate() const = 0;
    virtual float maxFps() const = 0;
    virtual float videoModeCheckInterval() const = 0;
    virtual bool startInFullScreen() const = 0;
    virtual bool autoReconnect() const = 0;
    virtual bool kvmSupportEnabled() const = 0;
    virtual int32_t kvmAutoAction() const = 0;
    virtual int32_t kvmTrigger() const = 0;
    virtual int32_t kvmTriggerModifiers() const = 0;
    virtual const _ZetDataRateUnit* dataRateUnit() const = 0;
    virtual int32_t dataRateUnitIndex() const = 0;
    virtual std::string movieFolderPath() const = 0;
    virtual std::string movieCodecType() const = 0;
    virtual int32_t movieQuality() const = 0;
    virtual int32_t movieQualityIndex() const = 0;
    virtual int32_t recIndicatorAt(int place) const = 0;  // 4 for a place above 8
    virtual bool audioEnabled() const = 0;
    virtual int32_t audioFormatIndex() const = 0;
    virtual const _ImbrexAudioFormat* audioFormat() const = 0;
    virtual int32_t audioSource() const = 0;
    virtual bool audioPlaybackEnabled() const = 0;
};

// ---- The settings object ------------------------------------------------------------------------

class ZetPrefs : public ZetSettings, public std::enable_shared_from_this<ZetPrefs> {
public:
    // Reads every item from the defaults (NULL: in-memory defaults) with the
    // given codec list (the program passes ZetCompDesc::installedCodecs()).
    static std::shared_ptr<ZetPrefs> prefsWithDefaults(std::shared_ptr<ZetDefaults> defaults,
                                                       std::vector<std::shared_ptr<ZetCompDesc>> codecs);
    ~ZetPrefs() override;
    ZetPrefs(const ZetPrefs&) = delete;
    ZetPrefs& operator=(const ZetPrefs&) = delete;

    // ZetSettings
    void addObserver(const std::shared_ptr<ZetPrefsObserver>& observer) override;
    void removeObserver(const ZetPrefsObserver* observer) override;
    void addObserver(const std::shared_ptr<ZetPrefsObserver>& observer, int item) override;
    void removeObserver(const ZetPrefsObserver* observer, int item) override;
    int32_t captureFormat() const override;
    int32_t imageRotation() const override;
    bool cropEnabled() const override;
    zet_rect cropRectangle() const override;
    bool limitFrameRate() const override;
    float maxFps() const override;
    float videoModeCheckInterval() const override;
    bool startInFullScreen() const override;
    bool autoReconnect() const override;
    bool kvmSupportEnabled() const override;
    int32_t kvmAutoAction() const override;
    int32_t kvmTrigger() const override;
    int32_t kvmTriggerModifiers() const override;
    const _ZetDataRateUnit* dataRateUnit() const override;
    int32_t dataRateUnitIndex() const override;
    std::string movieFolderPath() const override;
    std::string movieCodecType() const override;
    int32_t movieQuality() const override;
    int32_t movieQualityIndex() const override;
    int32_t recIndicatorAt(int place) const override;
    bool audioEnabled() const override;
    int32_t audioFormatIndex() const override;
    const _ImbrexAudioFormat* audioFormat() const override;
    int32_t audioSource() const override;
    bool audioPlaybackEnabled() const override;

    // Setters (main thread): the value after the item's rule; nothing when
    // it equals the stored one; otherwise stored, written, observers told,
    // and a synchronize scheduled.
    void setCaptureFormat(int32_t value);
    void setImageRotation(int32_t value);
    void setCropEnabled(bool value);
    void setCropRectangle(zet_rect value);
    void setLimitFrameRate(bool value);
    void setMaxFps(float value);
    void setStartInFullScreen(bool value);
    void setKVMSupportEnabled(bool value);
    void setKVMAutoAction(int32_t value);
    void setKVMTrigger(int32_t value);
    void setKVMTriggerModifiers(int32_t value);
    void setMovieFolderPath(const std::string* value);  // NULL is ignored
    void setMovieQualityIndex(int32_t value);
    void setMovieCodecIndex(int32_t value);
    void setRecIndicators(const int32_t values[ZetRecIndicatorCount]);
    void setRecIndicatorAt(int place, int32_t type);
    void setAudioEnabled(bool value);             // audio capture is off: no effect
    void setAudioFormatIndex(int32_t value);
    void setAudioSource(int32_t value);
    void setIndexOfLocalAudioInput(int32_t value);  // no effect
    void setAudioPlaybackEnabled(bool value);
    void setVideoModeCheckInterval(float value);
    void setDataRateUnitIndex(int32_t value);
    void setAutoReconnect(bool value);

    const std::vector<std::shared_ptr<ZetCompDesc>>& movieCodecs() const { return iMovieCodecs; }
    int32_t movieCodecIndex() const;
    int32_t movieCodecIndexForSubType(const std::string& subType) const;
    std::vector<std::string> localAudioInputs() const { return {}; }
    int32_t indexOfLocalAudioInput() const { return -1; }
    ZetDefaults* userDefaults() const { return iUserDefaults.get(); }

    // Raw writes of other parts' own keys (window places, last folders):
    // written and a synchronize scheduled, nobody told.
    void setInteger(const std::string& key, int64_t value);
    void setFloat(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);

    // Asks the main thread to synchronize the defaults, without waiting; a
    // synchronize already asked for and not yet run is not asked again.
    void synchronizeLater();
    void notifyObservers(int item);

    // ---- Fixed tables ----
    static int32_t dataRateUnitCount() { return 4; }
    static const _ZetDataRateUnit* dataRateUnitAt(int32_t index);  // 0 to 3
    static const _ZetDataRateUnit* zetDataRateUnits();
    // The text of a rate in bytes per second in a unit ("1.50 MB/s").
    static std::string formatDataRate(double bytesPerSecond, const _ZetDataRateUnit* unit);
    static int32_t movieQualityValuesCount() { return 5; }
    static int32_t movieQualityValueAt(int32_t index);  // 0 to 4
    static const int32_t* movieQualityValues();
    static int32_t audioFormatCount() { return 8; }
    static const _ImbrexAudioFormat* audioFormatAt(int32_t index);  // NULL above 7
    static const _ImbrexAudioFormat* audioFormats();
    // The user's videos folder, where movies go unless the user chose
    // another: XDG_VIDEOS_DIR of the user-dirs file in the user's
    // configuration folder, else "$HOME/Videos" (it may not exist yet:
    // recording creates it).
    static std::string moviesFolder();

private:
    ZetPrefs(std::shared_ptr<ZetDefaults> defaults, std::vector<std::shared_ptr<ZetCompDesc>> codecs);
    void ReadAll();
    struct ObserverRef {
        std::weak_ptr<ZetPrefsObserver> ref;
        const ZetPrefsObserver* raw;
    };
    static void Add(std::vector<ObserverRef>& list, const std::shared_ptr<ZetPrefsObserver>& observer);
    static void Remove(std::vector<ObserverRef>& list, const ZetPrefsObserver* observer);
    void NotifyList(const std::vector<ObserverRef>& list, int item);
    void Changed(int item);  // notify, then synchronizeLater
    template <class T, class W>
    void SetValue(T ZetPrefs::*field, T value, int item, W write);

    mutable std::mutex iObserverLock;  // guards the two observer lists
    std::vector<ObserverRef> iObservers;
    std::vector<ObserverRef> iItemObservers[ZetPrefsItemCount];
    std::shared_ptr<ZetDefaults> iUserDefaults;

    mutable std::mutex iValueLock;  // guards every value below
    int32_t iCaptureFormat = 0;
    int32_t iImageRotation = 0;
    bool iCropEnabled = false;
    zet_rect iCropRect{};
    bool iLimitFrameRate = true;
    float iMaxFps = 30.0f;
    float iVideoModeCheckInterval = 20.0f;
    bool iStartInFullScreen = false;
    bool iAutoReconnect = false;
    bool iKVMSupportEnabled = true;
    int32_t iKVMAutoAction = 0;
    int32_t iKVMTrigger = 0;
    int32_t iKVMTriggerModifiers = 1;
    int32_t iDataRateUnitIndex = 0;
    std::string iMovieFolderPath;
    std::vector<std::shared_ptr<ZetCompDesc>> iMovieCodecs;  // fixed after creation
    int32_t iMovieCodecIndex = -1;
    int32_t iMovieQualityIndex = 3;
    int32_t iRecIndicators[ZetRecIndicatorCount] = {};
    bool iAudioEnabled = false;
    int32_t iAudioFormatIndex = 0;
    int32_t iAudioSource = 0;
    bool iAudioPlaybackEnabled = false;

    std::atomic<bool> iSyncPending{false};
};
