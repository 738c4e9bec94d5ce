// Internals of the QuickTime digitizer component shared by its sources and
// its tests: the format table, the instance record, the reference-counted
// frame wrapper, the selector routines, detection, the capture path and the
// settings tests shorten.
#pragma once

#include <atomic>
#include <cstdint>

#include "grabber/imbrex.h"
#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "mac/vdig/QInput.h"
#include "platform/quicktime/quicktime.h"
#include "platform/quicktime/vdig.h"
#include "tobra/s_event.h"
#include "tobra/s_hash.h"
#include "tobra/s_mutex.h"
#include "tobra/s_thread.h"

inline constexpr OSType kQuickHalcyxSubType = QT_FOURCC("hlcx");
inline constexpr OSType kQuickHalcyxManufacturer = QT_FOURCC("nrvn");
inline constexpr ComponentResult kQuickHalcyxVersion = 0x20001;
inline constexpr int16_t kQuickHalcyxStringList = 512;

// Result codes beside the digitizer's own (platform/quicktime/vdig.h).
inline constexpr ComponentResult kQuickHalcyxOpenFailed = -23;     // the device cannot be opened
inline constexpr ComponentResult kQuickHalcyxOutOfMemory = -41;
inline constexpr ComponentResult kQuickHalcyxNoSignal = 1200;
inline constexpr ComponentResult kQuickHalcyxDeviceFailure = 1203;  // detection or grabber failure

// One entry of the format table.
struct ZetImageFormat {
    const char* name;
    const char* codecName;
    CodecType codecType;
    int16_t depth;
    uint32_t grabFormat;  // ZetFormat id
    uint32_t reserved;
};
inline constexpr int kQuickHalcyxFormatCount = 3;
extern const ZetImageFormat kQuickHalcyxImageFormatList[kQuickHalcyxFormatCount];

inline constexpr uint8_t kQuickHalcyxColorBlue[3] = {0, 0, 255};
inline constexpr int kQuickHalcyxRingSize = 120;
// The next due time of a pacing that has not started: the next call hands out.
inline constexpr int64_t kQuickHalcyxDueNow = INT64_MIN;

struct QuickHalcyxGlobals;

// A frame handed between the capture thread, the two slots and the host,
// keyed in the instance's frame table by its pixel address.
inline constexpr uint32_t kZetFramePicture = 0x1;  // the no-signal picture is drawn in it
struct ZetFrame {
    QuickHalcyxGlobals* owner;
    ioctl_grabframe2* frame;          // the record (own frames: pixels behind it in one block)
    void (*dealloc)(ZetFrame* frame); // zet_frame_dealloc or zet_frame_dealloc_grab
    const ZetImageFormat* format;     // the format it was made for
    std::atomic<int32_t> refCount;
    uint32_t flags;
    int32_t handedOut;                // references the host holds (under the mutex)
    Imbrexor* grabber;                // grabbed frames: the reference the frame keeps
};

// Offset of an own frame's pixels behind its record (the record rounded up).
inline constexpr size_t kZetFramePixelOffset = 64;
static_assert(sizeof(ioctl_grabframe2) <= kZetFramePixelOffset, "frame record fits before the pixels");

// The instance record: the component's storage.
struct QuickHalcyxGlobals {
    ComponentInstance self;
    ImageDescriptionHandle desc;
    const ZetImageFormat* format;
    uint8_t noSignalColor[3];
    Rect maxSrcRect;
    Rect digitizerRect;
    int32_t detectionFailed;
    int32_t compressionOn;
    int32_t capturing;
    uint16_t depth;
    uint32_t captureStateFlags;
    ZetPrefsQTParams params;
    Fixed defaultFrameRate;
    Fixed frameRate;            // set by the host, 0 for none
    // Pacing of hand-outs (milliseconds of the QuickTime layer's clock).
    int32_t ringIndex;
    int32_t ringFill;
    int64_t nextDue;
    int64_t ring[kQuickHalcyxRingSize];
    TimeBase timeBase;
    Mutex mutex;                // guards everything here against the capture thread
    HashTable* frames;          // pixel address -> ZetFrame
    ioctl_videomode mode;       // all 0 without a signal
    Event event;                // wakes the capture thread
    ThreadId thread;
    ZetFrame* waiting;          // the next frame to hand out (one reference of its own)
    ZetFrame* last;             // the frame to hand out again (one reference of its own)
    zet_rect captureRect;
    QInput* inputs;
    QDevice* current;
};

// ---------------------------------------------------------------------------
// Library state and settings.

// The one host-program rule: a host whose executable path ends, ignoring
// case, with "/Skype" gets a fixed 640 x 480 picture. Decided once at start.
bool QuickHalcyx_HostWantsFixedVGA(const char* executablePath);
bool QuickHalcyx_FixedVGAHost();
void QuickHalcyx_SetFixedVGAHost(bool on);  // tests

// How long the capture thread waits when it has nothing to grab (and after
// grabs that keep failing): 500 ms; tests shorten it (0 or less restores it).
void QuickHalcyx_SetIdleWait(int32_t milliseconds);
int32_t QuickHalcyx_IdleWait();

// The dispatch over range tables: rows of (routine, procedure information).
// A NULL routine or one of -1 is not implemented; -2 answers 0 without a
// call. Selector s < 0 is row s + count of the first range (nothing below),
// s >= 0 row s of the second when s < 128 and the row exists.
inline const ComponentFunctionUPP kComponentRoutineUnimplemented = reinterpret_cast<ComponentFunctionUPP>(-1);
inline const ComponentFunctionUPP kComponentRoutineNoOp = reinterpret_cast<ComponentFunctionUPP>(-2);
struct ComponentRoutineRow {
    ComponentFunctionUPP routine;
    ProcInfoType procInfo;
};
struct ComponentRange {
    int32_t count;
    const ComponentRoutineRow* rows;
};
// The row of a selector, NULL when outside the tables.
const ComponentRoutineRow* zet_dispatch_row(const ComponentRange ranges[2], int16_t selector);
// notImplemented answers unimplemented rows and calls refused as a bad selector.
ComponentResult zet_dispatch(const ComponentRange ranges[2], ComponentParameters* params, void* storage,
                             ComponentResult notImplemented);
bool zet_can_do(const ComponentRange ranges[2], int16_t selector);
extern const ComponentRange cdhRangeDispatch[2];

// ---------------------------------------------------------------------------
// Routines (selectors in platform/quicktime/vdig.h).
typedef QuickHalcyxGlobals QHG;
ComponentResult QuickHalcyxOpen(QHG* g, ComponentInstance self);
ComponentResult QuickHalcyxClose(QHG* g, ComponentInstance self);
ComponentResult QuickHalcyxCanDo(QHG* g, int16_t selector);
ComponentResult QuickHalcyxVersion(QHG* g);
ComponentResult QuickHalcyxGetMaxSrcRect(QHG* g, int16_t inputStd, Rect* maxSrcRect);
ComponentResult QuickHalcyxGetActiveSrcRect(QHG* g, int16_t inputStd, Rect* activeSrcRect);
ComponentResult QuickHalcyxSetDigitizerRect(QHG* g, Rect* digitizerRect);
ComponentResult QuickHalcyxGetDigitizerRect(QHG* g, Rect* digitizerRect);
ComponentResult QuickHalcyxGetVBlankRect(QHG* g, int16_t inputStd, Rect* vBlankRect);
ComponentResult QuickHalcyxSetBrightness(QHG* g, uint16_t* brightness);
ComponentResult QuickHalcyxGetBrightness(QHG* g, uint16_t* brightness);
ComponentResult QuickHalcyxSetContrast(QHG* g, uint16_t* contrast);
ComponentResult QuickHalcyxGetContrast(QHG* g, uint16_t* contrast);
ComponentResult QuickHalcyxSetHue(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxSetSharpness(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxSetSaturation(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetHue(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetSharpness(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetSaturation(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetMaxAuxBuffer(QHG* g, PixMapHandle* pm, Rect* r);
ComponentResult QuickHalcyxGetDigitizerInfo(QHG* g, DigitizerInfo* info);
ComponentResult QuickHalcyxGetCurrentFlags(QHG* g, int32_t* inputCurrentFlag, int32_t* outputCurrentFlag);
ComponentResult QuickHalcyxSetFieldPreference(QHG* g, int16_t fieldFlag);
ComponentResult QuickHalcyxGetFieldPreference(QHG* g, int16_t* fieldFlag);
ComponentResult QuickHalcyxSetBlackLevelValue(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetBlackLevelValue(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxSetWhiteLevelValue(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetWhiteLevelValue(QHG* g, uint16_t* value);
ComponentResult QuickHalcyxGetVideoDefaults(QHG* g, uint16_t* blackLevel, uint16_t* whiteLevel,
                                            uint16_t* brightness, uint16_t* hue, uint16_t* saturation,
                                            uint16_t* contrast, uint16_t* sharpness);
ComponentResult QuickHalcyxGetNumberOfInputs(QHG* g, int16_t* inputs);
ComponentResult QuickHalcyxGetInputFormat(QHG* g, int16_t input, int16_t* format);
ComponentResult QuickHalcyxSetInput(QHG* g, int16_t input);
ComponentResult QuickHalcyxGetInput(QHG* g, int16_t* input);
ComponentResult QuickHalcyxSetInputStandard(QHG* g, int16_t inputStandard);
ComponentResult QuickHalcyxSetCompression(QHG* g, OSType compressType, int16_t depth, Rect* bounds,
                                          CodecQ spatialQuality, CodecQ temporalQuality, int32_t keyFrameRate);
ComponentResult QuickHalcyxCompressOneFrameAsync(QHG* g);
ComponentResult QuickHalcyxCompressDone(QHG* g, uint8_t* done, Ptr* theData, int32_t* dataSize,
                                        uint8_t* similarity, TimeRecord* t);
ComponentResult QuickHalcyxReleaseCompressBuffer(QHG* g, Ptr bufferAddr);
ComponentResult QuickHalcyxGetImageDescription(QHG* g, ImageDescriptionHandle desc);
ComponentResult QuickHalcyxResetCompressSequence(QHG* g);
ComponentResult QuickHalcyxSetCompressionOnOff(QHG* g, uint8_t state);
ComponentResult QuickHalcyxGetCompressionTypes(QHG* g, VDCompressionListHandle h);
ComponentResult QuickHalcyxSetTimeBase(QHG* g, TimeBase t);
ComponentResult QuickHalcyxSetFrameRate(QHG* g, Fixed framesPerSecond);
ComponentResult QuickHalcyxGetDataRate(QHG* g, int32_t* milliSecPerFrame, Fixed* framesPerSecond,
                                       int32_t* bytesPerSecond);
ComponentResult QuickHalcyxGetSoundInputDriver(QHG* g, uint8_t* soundDriverName);
ComponentResult QuickHalcyxGetPreferredTimeScale(QHG* g, TimeScale* preferred);
ComponentResult QuickHalcyxReleaseAsyncBuffers(QHG* g);
ComponentResult QuickHalcyxSetDataRate(QHG* g, int32_t bytesPerSecond);
ComponentResult QuickHalcyxGetTimeCode(QHG* g, TimeRecord* atTime, void* timeCodeFormat, void* timeCodeTime);
ComponentResult QuickHalcyxSetPreferredPacketSize(QHG* g, int32_t preferredPacketSizeInBytes);
ComponentResult QuickHalcyxGetInputName(QHG* g, int32_t videoInput, uint8_t* name);
ComponentResult QuickHalcyxGetDeviceNameAndFlags(QHG* g, uint8_t* outName, uint32_t* outNameFlags);
ComponentResult QuickHalcyxCaptureStateChanging(QHG* g, uint32_t inStateFlags);
ComponentResult QuickHalcyxGetUniqueIDs(QHG* g, uint64_t* outDeviceID, uint64_t* outInputID);
ComponentResult QuickHalcyxSelectUniqueIDs(QHG* g, const uint64_t* inDeviceID, const uint64_t* inInputID);

// ---------------------------------------------------------------------------
// Inputs, detection and the image description (under the mutex where said).

// Selects input `input`: -2202 outside the list, -23 when it cannot be
// opened (the old device stays current), else 0. Stops and restarts a
// running capture; opens the device without the mutex held.
ComponentResult zet_select_input(QHG* g, int32_t input);
// Detects the current device's mode with the resolution policy (mutex held):
// 3 a measured mode, 1 a mode that was substituted or of an input not
// allowed, 2 no signal, -1 a failed detection. Update mode 0 never rebuilds
// the image description, 1 when the maximum rectangle changed, 2 always.
int zet_detect_video_mode2(QHG* g, int update);
// Rebuilds the image description's size fields and properties (mutex held).
void zet_image_update_description(QHG* g);
// Bits per pixel of a grab format (0 for unknown ids).
int32_t zet_format_bpp(uint32_t grabFormat);

// ---------------------------------------------------------------------------
// Capture path.

void zet_start_capture(QHG* g);
void zet_stop_capture(QHG* g);
// Own frames and the no-signal picture (mutex held).
ZetFrame* zet_frame_alloc(QHG* g);
void zet_frame_empty(QHG* g, ZetFrame* frame);
void zet_frame_dealloc(ZetFrame* frame);
void zet_frame_dealloc_grab(ZetFrame* frame);
ZetFrame* zet_frame_retain(ZetFrame* frame);
void zet_frame_release(ZetFrame* frame);  // NULL ignored
// Frees every frame still in the table (the host can no longer give them
// back once the instance closes).
void zet_frame_release_all(QHG* g);
// Average colour of an ARGB32 picture's border: corners, plus the top and
// bottom rows for sides bit 0, plus the left and right columns for bit 1.
// false for an empty picture.
struct ImageIOBitmap;
bool zet_frame_image_bg_color(const ImageIOBitmap* image, int sides, uint8_t rgb[3]);
