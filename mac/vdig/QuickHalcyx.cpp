// QuickHalcyx, the QuickTime video digitizer component: library start and
// stop, the dispatch tables, the instance record's life, input selection,
// the selectors apart from the capture path, and video-mode detection with
// the resolution policies.
#include "mac/vdig/QuickHalcyx.h"
#include "mac/vdig/QuickHalcyxInternal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_net.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "tobra/s_str.h"

// The order matters twice: the defaultFormat preference is an index into this list, and
// QuickHalcyxGetCompressionTypes offers the entries from that index on. The two YUV422 entries
// share a codec name, so the codec type is what tells them apart. g->format points into this
// array, which lets formats be compared by pointer.
const ZetImageFormat kQuickHalcyxImageFormatList[kQuickHalcyxFormatCount] = {
    {"24-bit RGB", "None", QT_FOURCC("24BG"), 24, ZetFormat_BGR24, 0},
    {"YUV422 (2vuy)", "YUV422 codec", QT_FOURCC("2vuy"), 24, ZetFormat_2VUY, 0},
    {"YUV422 (yuvs)", "YUV422 codec", QT_FOURCC("yuvs"), 24, ZetFormat_YUY2, 0},
};

namespace {

// Written by QuickHalcyxInit and read when an instance opens. Relaxed order is enough, as no other
// data is published through it.
std::atomic<bool> gFixedVGAHost{false};
// Milliseconds.
std::atomic<int32_t> gIdleWait{500};

constexpr int32_t kMaxSide = INT16_MAX;  // the largest size a QuickTime rectangle holds

// Right and bottom are exclusive, so a rectangle with equal edges has no area and counts as empty,
// as does an inverted one.
bool EmptyRect(const Rect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

bool SameRect(const Rect& a, const Rect& b)
{
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

// Shared edges count as inside. With an all-zero outer rectangle no non-empty one passes, which is
// how every digitizer rectangle is refused while no mode is known.
bool Inside(const Rect& r, const Rect& outer)
{
    return r.left >= outer.left && r.top >= outer.top && r.right <= outer.right && r.bottom <= outer.bottom;
}

// True for the rotation modes that exchange width and height. g->mode stays in the grabber's
// orientation, while maxSrcRect and digitizerRect are in the turned one, so code that goes between
// them has to swap.
bool QuarterTurn(const QHG* g)
{
    return g->params.rotationMode == 1 || g->params.rotationMode == 2;
}

// Writes a length byte and then the text without a NUL. The buffer needs max + 1 bytes, and max
// may not exceed 255 or the length byte would wrap.
void SetPascal(uint8_t* out, const char* text, size_t max)
{
    const size_t n = std::min(std::strlen(text), max);
    out[0] = uint8_t(n);
    std::memcpy(out + 1, text, n);
}

// A Pascal string cut to max characters.
void CopyPascal(uint8_t* out, const uint8_t* text, uint8_t max)
{
    const uint8_t n = std::min(text[0], max);
    out[0] = n;
    std::memcpy(out + 1, text + 1, n);
}

// Detection with the update mode the selectors use (1 while compression is
// off, 0 while on), as a result code: 0 with a mode, 1200 without a signal,
// 1203 when detection failed. Mutex held.
ComponentResult DetectResult(QHG* g)
{
    // With compression on, update mode 0 leaves the image description alone, so queries made in
    // the middle of a sequence do not alter it. The detection still renews g->mode and the source
    // rectangle.
    switch (zet_detect_video_mode2(g, g->compressionOn ? 0 : 1)) {
    case 1:
    case 3: return noErr;
    case 2: return kQuickHalcyxNoSignal;
    default: return kQuickHalcyxDeviceFailure;
    }
}

// Takes a reference under the mutex so that the grabber can be used after unlocking, even if
// another thread changes the input meanwhile. A non-NULL result must be given back with
// Imbrex_ReleaseRef.
Imbrexor* CurrentGrabber(QHG* g)
{
    MUTEX_Lock(&g->mutex);
    Imbrexor* grabber = Imbrex_AddRef(QDevice_Grabber(g->current));
    MUTEX_Unlock(&g->mutex);
    return grabber;
}

// Frees an instance record in any state of its making.
void FreeGlobals(QHG* g, bool mutexMade, bool eventMade)
{
    // The two flags say which primitives exist, since the record itself does not show it. Call it
    // without the mutex, which is destroyed here, and with capture stopped and the frames
    // released.
    if (g->desc) DisposeHandle(reinterpret_cast<Handle>(g->desc));
    QInput_Delete(g->inputs);
    HASH_Delete(g->frames);
    if (eventMade) EVENT_Destroy(&g->event);
    if (mutexMade) MUTEX_Destroy(&g->mutex);
    ZetPrefsQT_DestroyParams(&g->params);
    delete g;
}

// A no-signal frame that no longer fits the picture is dropped from a slot.
void DropMismatched(QHG* g, ZetFrame*& slot, int32_t width, int32_t height)
{
    // Only frames flagged kZetFramePicture are dropped; captured ones stay whatever their size.
    // The slot is taken by reference so that g->waiting or g->last itself becomes NULL and the
    // released frame is not used again. Mutex held.
    if (slot && (slot->flags & kZetFramePicture) &&
        (slot->format != g->format || slot->frame->crop.width != width || slot->frame->crop.height != height)) {
        zet_frame_release(slot);
        slot = nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Library state.

bool QuickHalcyx_HostWantsFixedVGA(const char* executablePath)
{
    // The slash makes the whole file name count: "/usr/bin/Skype" matches and "/opt/MySkype" does
    // not. NULL gives false.
    return executablePath && STRING_EndsWithNoCase8(executablePath, "/Skype");
}

bool QuickHalcyx_FixedVGAHost()
{
    return gFixedVGAHost.load(std::memory_order_relaxed);
}

void QuickHalcyx_SetFixedVGAHost(bool on)
{
    gFixedVGAHost.store(on, std::memory_order_relaxed);
}

void QuickHalcyx_SetIdleWait(int32_t milliseconds)
{
    // Zero or a negative value restores the 500 ms default, so readers get a positive wait.
    gIdleWait.store(milliseconds > 0 ? milliseconds : 500, std::memory_order_relaxed);
}

int32_t QuickHalcyx_IdleWait()
{
    return gIdleWait.load(std::memory_order_relaxed);
}

int32_t QuickHalcyxInit()
{
    // Without the network layer the start fails, and the host check is skipped.
    if (!ImbrexNet_Init()) return -1;
    char path[1025];
    // readlink adds no NUL, so one byte of the buffer is kept back for it. On failure n is -1 and
    // the path becomes empty, which matches no host.
    const ssize_t n = readlink("/proc/self/exe", path, 1024);
    path[n > 0 ? n : 0] = 0;
    QuickHalcyx_SetFixedVGAHost(QuickHalcyx_HostWantsFixedVGA(path));
    return 0;
}

void QuickHalcyxDeinit()
{
    ImbrexNet_Deinit();
}

int32_t zet_format_bpp(uint32_t grabFormat)
{
    return zetcom_format_bpp(grabFormat);
}

// ---------------------------------------------------------------------------
// Dispatch.

const ComponentRoutineRow* zet_dispatch_row(const ComponentRange ranges[2], int16_t selector)
{
    // Negative selectors count back from the end of the first range. With its four rows, -1 gives
    // index 3 (open) and -4 gives index 0 (version), while -5 gives -1 and therefore no row.
    if (selector < 0) {
        const int32_t index = selector + ranges[0].count;
        return index >= 0 ? &ranges[0].rows[index] : nullptr;
    }
    if (selector >= 128) return nullptr;
    // Selectors are 0 to 127 here, so the mask changes nothing; the range's count is the real
    // bound. With 100 rows, 99 is the last that can have one.
    const int32_t index = selector & 127;
    return index < ranges[1].count ? &ranges[1].rows[index] : nullptr;
}

ComponentResult zet_dispatch(const ComponentRange ranges[2], ComponentParameters* params, void* storage,
                             ComponentResult notImplemented)
{
    if (!params) return notImplemented;
    const ComponentRoutineRow* row = zet_dispatch_row(ranges, params->what);
    // A row left zeroed in the table has a null routine and is answered like a selector outside
    // the table.
    if (!row || !row->routine || row->routine == kComponentRoutineUnimplemented) return notImplemented;
    if (row->routine == kComponentRoutineNoOp) return noErr;
    const ComponentResult r = CallComponentFunctionWithStorageProcInfo(storage, params, row->routine, row->procInfo);
    // A routine that itself answers badComponentSelector gets the caller's own code for "not
    // implemented", so each dispatcher reports unknown selectors in one way.
    return r == badComponentSelector ? notImplemented : r;
}

// Uses the same tests as zet_dispatch, so a no-op row counts as supported. Only the table is
// asked: a selector whose routine merely returns kDigiNotImplemented is still reported as
// available.
bool zet_can_do(const ComponentRange ranges[2], int16_t selector)
{
    const ComponentRoutineRow* row = zet_dispatch_row(ranges, selector);
    return row && row->routine && row->routine != kComponentRoutineUnimplemented;
}

namespace {

// Takes the entry point and its procInfo from the same function, so a changed signature cannot
// leave a stale description in the table.
#define CDH_ROW(fn) ComponentRoutineRow{ComponentCall<&fn>::Call, ComponentCall<&fn>::procInfo}

// The order is fixed by zet_dispatch_row, which indexes from the end: a new standard selector goes
// in front, and the count in cdhRangeDispatch must grow with it.
constexpr ComponentRoutineRow cdhDispatchInfo0[4] = {
    CDH_ROW(QuickHalcyxVersion),  // -4
    CDH_ROW(QuickHalcyxCanDo),    // -3
    CDH_ROW(QuickHalcyxClose),    // -2
    CDH_ROW(QuickHalcyxOpen),     // -1
};

// Rows are placed by selector number, and those not named stay zeroed, which means not
// implemented. The table is built at compile time, so a selector constant of 100 or more stops the
// build instead of writing past the end.
constexpr std::array<ComponentRoutineRow, 100> MakeDigitizerRows()
{
    std::array<ComponentRoutineRow, 100> t{};
    t[kVDGetMaxSrcRectSelect] = CDH_ROW(QuickHalcyxGetMaxSrcRect);
    t[kVDGetActiveSrcRectSelect] = CDH_ROW(QuickHalcyxGetActiveSrcRect);
    t[kVDSetDigitizerRectSelect] = CDH_ROW(QuickHalcyxSetDigitizerRect);
    t[kVDGetDigitizerRectSelect] = CDH_ROW(QuickHalcyxGetDigitizerRect);
    t[kVDGetVBlankRectSelect] = CDH_ROW(QuickHalcyxGetVBlankRect);
    t[kVDSetBrightnessSelect] = CDH_ROW(QuickHalcyxSetBrightness);
    t[kVDGetBrightnessSelect] = CDH_ROW(QuickHalcyxGetBrightness);
    t[kVDSetContrastSelect] = CDH_ROW(QuickHalcyxSetContrast);
    t[kVDSetHueSelect] = CDH_ROW(QuickHalcyxSetHue);
    t[kVDSetSharpnessSelect] = CDH_ROW(QuickHalcyxSetSharpness);
    t[kVDSetSaturationSelect] = CDH_ROW(QuickHalcyxSetSaturation);
    t[kVDGetContrastSelect] = CDH_ROW(QuickHalcyxGetContrast);
    t[kVDGetHueSelect] = CDH_ROW(QuickHalcyxGetHue);
    t[kVDGetSharpnessSelect] = CDH_ROW(QuickHalcyxGetSharpness);
    t[kVDGetSaturationSelect] = CDH_ROW(QuickHalcyxGetSaturation);
    t[kVDGetMaxAuxBufferSelect] = CDH_ROW(QuickHalcyxGetMaxAuxBuffer);
    t[kVDGetDigitizerInfoSelect] = CDH_ROW(QuickHalcyxGetDigitizerInfo);
    t[kVDGetCurrentFlagsSelect] = CDH_ROW(QuickHalcyxGetCurrentFlags);
    t[kVDSetFieldPreferenceSelect] = CDH_ROW(QuickHalcyxSetFieldPreference);
    t[kVDGetFieldPreferenceSelect] = CDH_ROW(QuickHalcyxGetFieldPreference);
    t[kVDSetBlackLevelValueSelect] = CDH_ROW(QuickHalcyxSetBlackLevelValue);
    t[kVDGetBlackLevelValueSelect] = CDH_ROW(QuickHalcyxGetBlackLevelValue);
    t[kVDSetWhiteLevelValueSelect] = CDH_ROW(QuickHalcyxSetWhiteLevelValue);
    t[kVDGetWhiteLevelValueSelect] = CDH_ROW(QuickHalcyxGetWhiteLevelValue);
    t[kVDGetVideoDefaultsSelect] = CDH_ROW(QuickHalcyxGetVideoDefaults);
    t[kVDGetNumberOfInputsSelect] = CDH_ROW(QuickHalcyxGetNumberOfInputs);
    t[kVDGetInputFormatSelect] = CDH_ROW(QuickHalcyxGetInputFormat);
    t[kVDSetInputSelect] = CDH_ROW(QuickHalcyxSetInput);
    t[kVDGetInputSelect] = CDH_ROW(QuickHalcyxGetInput);
    t[kVDSetInputStandardSelect] = CDH_ROW(QuickHalcyxSetInputStandard);
    t[kVDSetCompressionSelect] = CDH_ROW(QuickHalcyxSetCompression);
    t[kVDCompressOneFrameAsyncSelect] = CDH_ROW(QuickHalcyxCompressOneFrameAsync);
    t[kVDCompressDoneSelect] = CDH_ROW(QuickHalcyxCompressDone);
    t[kVDReleaseCompressBufferSelect] = CDH_ROW(QuickHalcyxReleaseCompressBuffer);
    t[kVDGetImageDescriptionSelect] = CDH_ROW(QuickHalcyxGetImageDescription);
    t[kVDResetCompressSequenceSelect] = CDH_ROW(QuickHalcyxResetCompressSequence);
    t[kVDSetCompressionOnOffSelect] = CDH_ROW(QuickHalcyxSetCompressionOnOff);
    t[kVDGetCompressionTypesSelect] = CDH_ROW(QuickHalcyxGetCompressionTypes);
    t[kVDSetTimeBaseSelect] = CDH_ROW(QuickHalcyxSetTimeBase);
    t[kVDSetFrameRateSelect] = CDH_ROW(QuickHalcyxSetFrameRate);
    t[kVDGetDataRateSelect] = CDH_ROW(QuickHalcyxGetDataRate);
    t[kVDGetSoundInputDriverSelect] = CDH_ROW(QuickHalcyxGetSoundInputDriver);
    t[kVDGetPreferredTimeScaleSelect] = CDH_ROW(QuickHalcyxGetPreferredTimeScale);
    t[kVDReleaseAsyncBuffersSelect] = CDH_ROW(QuickHalcyxReleaseAsyncBuffers);
    t[kVDSetDataRateSelect] = CDH_ROW(QuickHalcyxSetDataRate);
    t[kVDGetTimeCodeSelect] = CDH_ROW(QuickHalcyxGetTimeCode);
    t[kVDSetPreferredPacketSizeSelect] = CDH_ROW(QuickHalcyxSetPreferredPacketSize);
    t[kVDGetInputNameSelect] = CDH_ROW(QuickHalcyxGetInputName);
    t[kVDGetDeviceNameAndFlagsSelect] = CDH_ROW(QuickHalcyxGetDeviceNameAndFlags);
    t[kVDCaptureStateChangingSelect] = CDH_ROW(QuickHalcyxCaptureStateChanging);
    t[kVDGetUniqueIDsSelect] = CDH_ROW(QuickHalcyxGetUniqueIDs);
    t[kVDSelectUniqueIDsSelect] = CDH_ROW(QuickHalcyxSelectUniqueIDs);
    return t;
}
constexpr std::array<ComponentRoutineRow, 100> cdhDispatchInfo1 = MakeDigitizerRows();

#undef CDH_ROW

}  // namespace

// Element 0 serves the negative selectors and element 1 the others. The counts must equal the
// table sizes, since they are the only bounds zet_dispatch_row checks.
const ComponentRange cdhRangeDispatch[2] = {{4, cdhDispatchInfo0}, {100, cdhDispatchInfo1.data()}};

// The entry point registered in kResources. It differs from QuickHalcyxDispatch only in the code
// for an unsupported selector: the digitizer's own here, the Component Manager's there.
ComponentResult QuickHalcyxComponentDispatch(ComponentParameters* params, void* storage)
{
    return zet_dispatch(cdhRangeDispatch, params, storage, kDigiNotImplemented);
}

ComponentResult QuickHalcyxDispatch(ComponentParameters* params, void* storage)
{
    return zet_dispatch(cdhRangeDispatch, params, storage, badComponentSelector);
}

namespace {
// QuickHalcyxGetDeviceNameAndFlags asks for string 1 of this list, so the device name has to stay
// first.
const char* const kStrings[] = {"Halcyx Video Grabber"};
const ComponentResource kResources[] = {
    {{videoDigitizerComponentType, kQuickHalcyxSubType, kQuickHalcyxManufacturer, 0, 0},
     QuickHalcyxComponentDispatch,
     {"Halcyx Video Grabber", "Video from Halcyx frame grabbers", kQuickHalcyxStringList, 1, kStrings}},
};
}  // namespace

const ComponentLibrary QTComponentLibrary = {kComponentLibraryVersion, QuickHalcyxInit, QuickHalcyxDeinit, 1,
                                             kResources};

// ---------------------------------------------------------------------------
// Standard calls.

ComponentResult QuickHalcyxVersion(QHG*)
{
    return kQuickHalcyxVersion;
}

ComponentResult QuickHalcyxCanDo(QHG*, int16_t selector)
{
    return zet_can_do(cdhRangeDispatch, selector) ? 1 : 0;
}

ComponentResult QuickHalcyxOpen(QHG*, ComponentInstance self)
{
    auto* g = new (std::nothrow) QuickHalcyxGlobals();
    if (!g) return kQuickHalcyxOutOfMemory;
    ZetPrefsQT_InitParams(&g->params);
    ZetPrefsQT_LoadParams(&g->params);
    // Each object is made only if the one before it was, so a NULL g->frames stands for failure at
    // any of the three steps, and the two flags tell FreeGlobals what to destroy.
    const bool mutexMade = MUTEX_Init(&g->mutex);
    const bool eventMade = mutexMade && EVENT_Init(&g->event);
    g->frames = eventMade ? HASH_Create(16, nullptr, nullptr, nullptr) : nullptr;
    if (!g->frames) {
        FreeGlobals(g, mutexMade, eventMade);
        return kQuickHalcyxOutOfMemory;
    }
    // Clamped because the index comes from the preferences: -1 picks the first format, 7 the last.
    g->format = &kQuickHalcyxImageFormatList[std::clamp(g->params.defaultFormat, 0, kQuickHalcyxFormatCount - 1)];
    std::memcpy(g->noSignalColor, kQuickHalcyxColorBlue, 3);
    g->nextDue = kQuickHalcyxDueNow;
    // The preference is in hundredths of a frame per second and becomes 16.16 fixed point: 2997
    // gives 2997 * 65536 / 100 = 1964113, about 29.97.
    g->defaultFrameRate = Fixed(int64_t(int16_t(g->params.defaultFrameRate)) * kFixed1 / 100);
    // Overrides the loaded preferences for this instance. It has to precede the detection further
    // down, which then reports 640 by 480 whatever the grabber sees.
    if (QuickHalcyx_FixedVGAHost()) {
        g->params.resPolicy = 2;
        g->params.fixedRes = {640, 480};
    }

    // The default input is opened directly, as there is no capture to stop and no frame to release
    // yet. Without a default, input 0 is tried. If opening fails, g->current stays NULL and the
    // component opens all the same, so a client can still list the inputs and choose another.
    g->inputs = QInput_Create();
    if (QDevice* d = QInput_Default(g->inputs)) {
        if (QDevice_Open(d)) g->current = d;
    } else if (QInput_Count(g->inputs) > 0) {
        zet_select_input(g, 0);
    }

    g->desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    if (!g->desc) {
        // Read at once, before the clean-up makes further Memory Manager calls that would replace
        // the error.
        const OSErr e = MemError();
        FreeGlobals(g, true, true);
        return e;
    }
    ImageDescription& d = **g->desc;
    d.idSize = sizeof(ImageDescription);
    d.cType = g->format->codecType;
    d.version = 2;
    d.revisionLevel = 1;
    d.vendor = int32_t(kQuickHalcyxManufacturer);
    d.temporalQuality = 0;
    d.spatialQuality = 1024;
    // 16.16 fixed point: 0x48 is 72, so 72 dots per inch.
    d.hRes = d.vRes = 0x480000;
    d.frameCount = 1;
    SetPascal(d.name, g->format->name, 31);
    d.depth = g->format->depth;
    d.clutID = -1;

    // The result is ignored on purpose: an instance without a signal opens with empty rectangles.
    // With a mode, the digitizer rectangle starts as the whole source. Storage is set last, so
    // later calls get a complete record.
    MUTEX_Lock(&g->mutex);
    zet_detect_video_mode2(g, 1);
    g->digitizerRect = g->maxSrcRect;
    g->self = self;
    SetComponentInstanceStorage(self, g);
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxClose(QHG* g, ComponentInstance)
{
    // Without a record there is nothing to free, and closing succeeds.
    if (!g) return noErr;
    // The capture is stopped first and without the mutex, as at every stop in this file. Only then
    // are the two slots given up, the remaining frames released, and the record freed with its
    // mutex.
    zet_stop_capture(g);
    MUTEX_Lock(&g->mutex);
    zet_frame_release(g->waiting);
    zet_frame_release(g->last);
    g->waiting = g->last = nullptr;
    zet_frame_release_all(g);
    MUTEX_Unlock(&g->mutex);
    FreeGlobals(g, true, true);
    return noErr;
}

// ---------------------------------------------------------------------------
// Inputs.

ComponentResult zet_select_input(QHG* g, int32_t input)
{
    // Switches to another input in steps: stop the capture, open the new device, swap the pointers
    // under the mutex, close the old device, start the capture again. Call it without the mutex.
    // If the new device does not open, the old one stays current and its capture is resumed, yet
    // the caller gets kQuickHalcyxOpenFailed.
    if (input < 0 || input >= QInput_Count(g->inputs)) return kDigiBadParameter;
    MUTEX_Lock(&g->mutex);
    const bool wasCapturing = g->capturing != 0;
    MUTEX_Unlock(&g->mutex);
    if (wasCapturing) zet_stop_capture(g);

    QDevice* chosen = QInput_DeviceAt(g->inputs, input);
    const bool opened = QDevice_Open(chosen);  // never under the mutex: a lookup may take seconds
    QDevice* old = nullptr;
    MUTEX_Lock(&g->mutex);
    // Choosing the current device again keeps it open along with its frames. On a real change both
    // slots are emptied, because their frames came from the old input.
    if (opened && chosen != g->current) {
        zet_frame_release(g->waiting);
        zet_frame_release(g->last);
        g->waiting = g->last = nullptr;
        old = g->current;
        g->current = chosen;
    }
    MUTEX_Unlock(&g->mutex);
    // Closed only after g->current points elsewhere and the mutex is free, so no one can pick up
    // the old device through g while it closes. old is NULL when nothing was switched.
    QDevice_Close(old);
    if (wasCapturing) zet_start_capture(g);
    return opened ? noErr : kQuickHalcyxOpenFailed;
}

ComponentResult QuickHalcyxGetNumberOfInputs(QHG* g, int16_t* inputs)
{
    // QuickTime wants the highest input number, counted from 0, and not the count: three inputs
    // give 2, none gives -1.
    if (inputs) *inputs = int16_t(uint16_t(QInput_Count(g->inputs) - 1));
    return noErr;
}

ComponentResult QuickHalcyxGetInputFormat(QHG* g, int16_t input, int16_t* format)
{
    if (input < 0 || input >= QInput_Count(g->inputs)) return kDigiBadParameter;
    if (format) *format = rgbComponentIn;
    return noErr;
}

ComponentResult QuickHalcyxSetInput(QHG* g, int16_t input)
{
    MUTEX_Lock(&g->mutex);
    // Selecting the active input leaves a running capture undisturbed. The test of g->current is
    // needed because QInput_IndexOf gives -1 for NULL: with no current device, input -1 would
    // otherwise pass as already selected instead of being refused.
    const bool same = QInput_IndexOf(g->inputs, g->current) == input && g->current;
    // A new choice clears the mark left by a failed detection, even if the selection itself then
    // fails.
    if (!same) g->detectionFailed = 0;
    MUTEX_Unlock(&g->mutex);
    return same ? noErr : zet_select_input(g, input);
}

ComponentResult QuickHalcyxGetInput(QHG* g, int16_t* input)
{
    MUTEX_Lock(&g->mutex);
    // Gives -1 while no device is current.
    const int32_t index = QInput_IndexOf(g->inputs, g->current);
    MUTEX_Unlock(&g->mutex);
    if (input) *input = int16_t(index);
    return noErr;
}

ComponentResult QuickHalcyxSetInputStandard(QHG*, int16_t)
{
    return noErr;
}

ComponentResult QuickHalcyxGetInputName(QHG* g, int32_t videoInput, uint8_t* name)
{
    // The name buffer must hold 256 bytes. An invalid input leaves an empty string in it besides
    // returning the error.
    QDevice* d = QInput_DeviceAt(g->inputs, videoInput);
    if (!d) {
        if (name) name[0] = 0;
        return kDigiBadParameter;
    }
    if (name) SetPascal(name, QDevice_Name(d), 255);
    return noErr;
}

ComponentResult QuickHalcyxGetDeviceNameAndFlags(QHG* g, uint8_t* outName, uint32_t* outNameFlags)
{
    Str255 name;
    const OSErr e = GetComponentIndString(g->self, name, kQuickHalcyxStringList, 1);
    if (e != noErr) {
        if (outName) outName[0] = 0;
        if (outNameFlags) *outNameFlags = 0;
        return e;
    }
    if (outName) {
        // Cut to 254 so that the length byte, the text and an added NUL fit the 256 bytes of a
        // Str255. The text from outName + 1 can then also be read as a C string.
        const uint8_t n = std::min<uint8_t>(name[0], 254);
        outName[0] = n;
        std::memcpy(outName + 1, name + 1, n);
        outName[n + 1] = 0;
    }
    if (outNameFlags)
        *outNameFlags = QInput_Count(g->inputs) > 0 ? vdDeviceFlagShowInputsAsDevices : vdDeviceFlagHideDevice;
    return noErr;
}

ComponentResult QuickHalcyxGetUniqueIDs(QHG* g, uint64_t* outDeviceID, uint64_t* outInputID)
{
    // The manufacturer code is the device id and the input's index is the input id. With no
    // current device, -1 is sign-extended to all 64 bits, which QuickHalcyxSelectUniqueIDs turns
    // back into -1 and refuses.
    if (outDeviceID) *outDeviceID = kQuickHalcyxManufacturer;
    if (outInputID) {
        MUTEX_Lock(&g->mutex);
        *outInputID = uint64_t(int64_t(QInput_IndexOf(g->inputs, g->current)));
        MUTEX_Unlock(&g->mutex);
    }
    return noErr;
}

ComponentResult QuickHalcyxSelectUniqueIDs(QHG* g, const uint64_t* inDeviceID, const uint64_t* inInputID)
{
    if (inDeviceID && *inDeviceID != kQuickHalcyxManufacturer) return kDigiNotThisDevice;
    // Only the low 16 bits count, read as a signed number. Unlike QuickHalcyxSetInput, this does
    // not return early for the active input, so a running capture is stopped and started again.
    return inInputID ? zet_select_input(g, int16_t(uint16_t(*inInputID))) : noErr;
}

// ---------------------------------------------------------------------------
// Detection and the image description.

int zet_detect_video_mode2(QHG* g, int update)
{
    // Returns 3 for a mode as detected on an allowed device, 1 for a mode that was substituted or
    // whose device is not allowed, 2 for no signal and -1 for failure. With update 0 the
    // description is left alone, with 1 it follows a changed source size, with 2 it is renewed
    // whenever there is a mode. The caller holds the mutex.
    ioctl_videomode m{};
    Imbrexor* grabber = QDevice_Grabber(g->current);
    bool detected = grabber && Imbrex_DetectVideoMode(grabber, &m);
    bool substituted = false;
    // Policy 2 replaces the outcome altogether, even without a grabber or a signal. Policy 1 only
    // steps in when detection worked but found a zero width or height, and then supplies the
    // default resolution.
    if (g->params.resPolicy == 2) {
        m.width = g->params.fixedRes.width;
        m.height = g->params.fixedRes.height;
        detected = substituted = true;
    } else if (g->params.resPolicy == 1 && detected && (m.width == 0 || m.height == 0)) {
        m.width = g->params.defaultRes.width;
        m.height = g->params.defaultRes.height;
        substituted = true;
    }
    // A size no rectangle can hold is no mode this component can show.
    if (m.width > kMaxSide || m.height > kMaxSide) detected = false;
    // A failure also clears the digitizer rectangle, so the next mode found starts again from the
    // whole picture. The description is emptied only with a non-zero update, that is, not for
    // queries made while compression is on.
    if (!detected) {
        g->mode = {};
        g->maxSrcRect = g->digitizerRect = {};
        if (update != 0 && g->desc) {
            ImageDescription& d = **g->desc;
            d.width = d.height = 0;
            d.dataSize = 0;
            d.depth = 0;
        }
        g->detectionFailed = 1;
        return -1;
    }
    // No signal is milder than failure: only the mode is cleared. Rectangles and description stay,
    // so a source that comes back at the same size counts as unchanged.
    if (m.width <= 0 || m.height <= 0) {
        g->mode = {};
        return 2;
    }
    g->mode = m;
    int32_t w = m.width, h = m.height;
    // g->mode keeps the grabber's orientation and only the local copy is turned: 1600 by 1200
    // becomes a source rectangle 1200 wide and 1600 high.
    if (QuarterTurn(g)) std::swap(w, h);
    const Rect max{0, 0, int16_t(h), int16_t(w)};
    // Has to be worked out before maxSrcRect is overwritten in the next line.
    const bool changed = !SameRect(max, g->maxSrcRect);
    g->maxSrcRect = max;
    // A chosen rectangle survives a mode change as long as it still fits: when the source shrinks
    // to 1024 by 768, one of 640 by 480 stays, while one of 1280 by 720 is reset to the full
    // source. During capture it is left as it is.
    if (changed && !g->capturing && (EmptyRect(g->digitizerRect) || !Inside(g->digitizerRect, max)))
        g->digitizerRect = max;
    if (update == 2 || (update == 1 && changed)) zet_image_update_description(g);
    return QDevice_IsAllowed(g->current) && !substituted ? 3 : 1;
}

void zet_image_update_description(QHG* g)
{
    // The description follows the digitizer rectangle, not the full source. At 640 by 480 and 24
    // bits a pixel, a row takes 640 * 24 / 8 = 1920 bytes and the picture 1920 * 480 = 921600.
    // With an empty rectangle the old description stays. Mutex held.
    const int32_t w = g->digitizerRect.right - g->digitizerRect.left;
    const int32_t h = g->digitizerRect.bottom - g->digitizerRect.top;
    if (w <= 0 || h <= 0 || !g->desc) return;
    const int32_t rowBytes = int32_t(int64_t(w) * zet_format_bpp(g->format->grabFormat) / 8);
    ImageDescription& d = **g->desc;
    d.width = int16_t(w);
    d.height = int16_t(h);
    d.dataSize = int32_t(int64_t(rowBytes) * h);
    d.depth = g->format->depth;
    const OSType idsc = QT_FOURCC("idsc");
    // These calls are given the handle itself and may resize its block, so the fields are written
    // through d beforehand and d is not used afterwards.
    ICMImageDescriptionSetProperty(g->desc, idsc, QT_FOURCC("encw"), sizeof w, &w);
    ICMImageDescriptionSetProperty(g->desc, idsc, QT_FOURCC("ench"), sizeof h, &h);
    ICMImageDescriptionSetProperty(g->desc, idsc, QT_FOURCC("rowb"), sizeof rowBytes, &rowBytes);
    DropMismatched(g, g->waiting, w, h);
    DropMismatched(g, g->last, w, h);
}

// ---------------------------------------------------------------------------
// Rectangles.

ComponentResult QuickHalcyxGetMaxSrcRect(QHG* g, int16_t, Rect* maxSrcRect)
{
    MUTEX_Lock(&g->mutex);
    // The rectangle is handed out whatever the result: after a failed detection it is empty,
    // without a signal it is the last one known.
    const ComponentResult r = DetectResult(g);
    if (maxSrcRect) *maxSrcRect = g->maxSrcRect;
    MUTEX_Unlock(&g->mutex);
    return r;
}

ComponentResult QuickHalcyxGetActiveSrcRect(QHG* g, int16_t inputStd, Rect* activeSrcRect)
{
    return QuickHalcyxGetMaxSrcRect(g, inputStd, activeSrcRect);
}

ComponentResult QuickHalcyxSetDigitizerRect(QHG* g, Rect* digitizerRect)
{
    if (!digitizerRect) return kDigiBadParameter;
    const Rect r = *digitizerRect;
    MUTEX_Lock(&g->mutex);
    // Checked against the source found by the last detection; none is run here. While no mode is
    // known, every rectangle is refused.
    if (EmptyRect(r) || !Inside(r, g->maxSrcRect)) {
        MUTEX_Unlock(&g->mutex);
        return kDigiBadParameter;
    }
    g->digitizerRect = r;
    // The grabber crops before it turns the picture: normalise in its terms.
    zet_rect c{r.left, r.top, r.right - r.left, r.bottom - r.top};
    // For a quarter turn the axes are exchanged before normalising and exchanged back afterwards.
    // A rectangle at x 100, y 200 of 300 by 400 is checked as x 200, y 100 of 400 by 300 against
    // the unturned mode.
    const bool quarter = QuarterTurn(g);
    if (quarter) {
        std::swap(c.x, c.y);
        std::swap(c.width, c.height);
    }
    // Normalising may move or resize the rectangle, and the client learns the result through
    // QuickHalcyxGetDigitizerRect. If it fails, the rectangle stays as requested.
    if (zetcom_crop_normalize_rect(&c, g->mode.width, g->mode.height, g->format->grabFormat)) {
        if (quarter) {
            std::swap(c.x, c.y);
            std::swap(c.width, c.height);
        }
        const Rect n{int16_t(c.y), int16_t(c.x), int16_t(c.y + c.height), int16_t(c.x + c.width)};
        if (!SameRect(n, r)) g->digitizerRect = n;
    }
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxGetDigitizerRect(QHG* g, Rect* digitizerRect)
{
    MUTEX_Lock(&g->mutex);
    if (digitizerRect) *digitizerRect = g->digitizerRect;
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxGetVBlankRect(QHG*, int16_t, Rect* vBlankRect)
{
    if (vBlankRect) *vBlankRect = {};
    return noErr;
}

// ---------------------------------------------------------------------------
// Brightness and contrast: the offsets (0-63) and gains (0-255) of the
// current grabber's capture parameters on the 0-65535 scale.

namespace {

enum class Level { Brightness, Contrast };

// The scale is reversed: a device value of 0 gives 65535 and top gives 0. With top 63, a value of
// 31 gives 32 * 65535 / 63 = 33287. Values outside 0 to top are clamped to the ends.
uint16_t ToScale(int32_t value, int32_t top)
{
    return uint16_t(std::clamp<int64_t>(int64_t(top - value) * 65535 / top, 0, 65535));
}

ComponentResult GetLevel(QHG* g, Level level, uint16_t* value)
{
    // The reference keeps the grabber alive while the device is asked without the mutex. The three
    // colour channels are averaged into one value, so differing channels cannot be told from the
    // result.
    Imbrexor* grabber = CurrentGrabber(g);
    if (!grabber) return kQuickHalcyxOpenFailed;
    ioctl_setparams p{};
    const bool ok = Imbrex_GetGrabParams(grabber, &p);
    Imbrex_ReleaseRef(grabber);
    if (!ok) return kQuickHalcyxDeviceFailure;
    if (value)
        *value = level == Level::Brightness ? ToScale((p.offset_r + p.offset_g + p.offset_b) / 3, 63)
                                            : ToScale((p.gain_r + p.gain_g + p.gain_b) / 3, 255);
    return noErr;
}

ComponentResult SetLevel(QHG* g, Level level, uint16_t* value)
{
    if (!value) return kDigiBadParameter;
    Imbrexor* grabber = CurrentGrabber(g);
    if (!grabber) return kQuickHalcyxOpenFailed;
    ioctl_setparams p{};
    if (!Imbrex_GetGrabParams(grabber, &p)) {
        Imbrex_ReleaseRef(grabber);
        return kQuickHalcyxDeviceFailure;
    }
    const int32_t top = level == Level::Brightness ? 63 : 255;
    // The reverse of ToScale, with steps as coarse as the device's. For brightness, 32768 gives 63
    // - 31 = 32, which is reported back as 32247; the ends 0 and 65535 come back exactly.
    const uint8_t v = uint8_t(top - int32_t(*value) * top / 65535);
    uint8_t* const rgb[3] = {level == Level::Brightness ? &p.offset_r : &p.gain_r,
                             level == Level::Brightness ? &p.offset_g : &p.gain_g,
                             level == Level::Brightness ? &p.offset_b : &p.gain_b};
    // The gain and offset flag is raised only if at least one channel differs. The client's value
    // is then replaced by the level that v stands for, before the device has accepted it.
    if (!(*rgb[0] == v && *rgb[1] == v && *rgb[2] == v)) {
        *rgb[0] = *rgb[1] = *rgb[2] = v;
        p.flags |= ZET_PARAMS_GAIN_OFFSET;
    }
    *value = ToScale(v, top);
    const bool ok = Imbrex_SetGrabParams(grabber, &p);
    Imbrex_ReleaseRef(grabber);
    return ok ? noErr : kQuickHalcyxDeviceFailure;
}

// Shared answer of the controls the digitizer lacks: mid-scale in the value, so that a client
// ignoring the error still reads something defined.
ComponentResult NotAdjustable(uint16_t* value)
{
    if (value) *value = 0x7FFF;
    return kDigiNotImplemented;
}

}  // namespace

ComponentResult QuickHalcyxSetBrightness(QHG* g, uint16_t* v) { return SetLevel(g, Level::Brightness, v); }
ComponentResult QuickHalcyxGetBrightness(QHG* g, uint16_t* v) { return GetLevel(g, Level::Brightness, v); }
ComponentResult QuickHalcyxSetContrast(QHG* g, uint16_t* v) { return SetLevel(g, Level::Contrast, v); }
ComponentResult QuickHalcyxGetContrast(QHG* g, uint16_t* v) { return GetLevel(g, Level::Contrast, v); }
ComponentResult QuickHalcyxSetHue(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxSetSharpness(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxSetSaturation(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxGetHue(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxGetSharpness(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxGetSaturation(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxSetBlackLevelValue(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxGetBlackLevelValue(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxSetWhiteLevelValue(QHG*, uint16_t* v) { return NotAdjustable(v); }
ComponentResult QuickHalcyxGetWhiteLevelValue(QHG*, uint16_t* v) { return NotAdjustable(v); }

ComponentResult QuickHalcyxGetVideoDefaults(QHG*, uint16_t* blackLevel, uint16_t* whiteLevel, uint16_t* brightness,
                                            uint16_t* hue, uint16_t* saturation, uint16_t* contrast,
                                            uint16_t* sharpness)
{
    // Unlike the single controls, this succeeds; each pointer may be NULL.
    for (uint16_t* v : {blackLevel, whiteLevel, brightness, hue, saturation, contrast, sharpness})
        if (v) *v = 0x7FFF;
    return noErr;
}

// ---------------------------------------------------------------------------
// Digitizer information.

namespace {
constexpr uint32_t kInputFlags = kDigiInDoesNTSC | kDigiInDoesComponent | kDigiInDoesColor;
constexpr uint32_t kOutputFlags =
    kDigiOutDoes32 | kDigiOutDoesCompress | kDigiOutDoesCompressOnly | kDigiOutDoesNotNeedCopyOfCompressData;

// The current input flags after a detection: the signal lock bit with a mode.
ComponentResult CurrentInputFlags(QHG* g, uint32_t* flags)
{
    *flags = kInputFlags;
    // A missing signal is no error here, it only leaves the lock bit out. The flags are set before
    // detection, so callers can pass them on even when it fails. Mutex held.
    const ComponentResult r = DetectResult(g);
    if (r == noErr) *flags |= kDigiInSignalLock;
    return r == kQuickHalcyxNoSignal ? noErr : r;
}
}  // namespace

ComponentResult QuickHalcyxGetDigitizerInfo(QHG* g, DigitizerInfo* info)
{
    if (!info) return kDigiBadParameter;
    MUTEX_Lock(&g->mutex);
    *info = {};
    info->vdigType = 0;
    info->inputCapabilityFlags = int32_t(kInputFlags);
    info->outputCapabilityFlags = int32_t(kOutputFlags);
    info->outputCurrentFlags = int32_t(kOutputFlags);
    // Minimum and maximum are equal, as only one destination size is offered. The source rectangle
    // starts at 0,0, so its bottom and right are the height and width.
    info->minDestHeight = info->maxDestHeight = g->maxSrcRect.bottom;
    info->minDestWidth = info->maxDestWidth = g->maxSrcRect.right;
    uint32_t flags;
    const ComponentResult r = CurrentInputFlags(g, &flags);
    info->inputCurrentFlags = int32_t(flags);
    MUTEX_Unlock(&g->mutex);
    return r;
}

ComponentResult QuickHalcyxGetCurrentFlags(QHG* g, int32_t* inputCurrentFlag, int32_t* outputCurrentFlag)
{
    MUTEX_Lock(&g->mutex);
    uint32_t flags;
    const ComponentResult r = CurrentInputFlags(g, &flags);
    MUTEX_Unlock(&g->mutex);
    if (inputCurrentFlag) *inputCurrentFlag = int32_t(flags);
    if (outputCurrentFlag) *outputCurrentFlag = int32_t(kOutputFlags);
    return r;
}

ComponentResult QuickHalcyxGetMaxAuxBuffer(QHG*, PixMapHandle* pm, Rect* r)
{
    if (pm) *pm = nullptr;
    if (r) *r = {};
    return kDigiNotImplemented;
}

ComponentResult QuickHalcyxSetFieldPreference(QHG*, int16_t) { return kDigiNotImplemented; }
ComponentResult QuickHalcyxGetFieldPreference(QHG*, int16_t*) { return kDigiNotImplemented; }

// ---------------------------------------------------------------------------
// Compression set-up.

ComponentResult QuickHalcyxSetCompressionOnOff(QHG* g, uint8_t state)
{
    MUTEX_Lock(&g->mutex);
    const bool on = state != 0, same = on == (g->compressionOn != 0);
    MUTEX_Unlock(&g->mutex);
    // Asking for the present state does nothing, not even a detection.
    if (same) return noErr;
    if (on) {
        MUTEX_Lock(&g->mutex);
        // Update 2 renews the description even if the size is unchanged, because queries leave it
        // alone once compression is on. Compression goes on only when there is a mode.
        const int r = zet_detect_video_mode2(g, 2);
        if (r == 1 || r == 3) g->compressionOn = 1;
        MUTEX_Unlock(&g->mutex);
        return r == 1 || r == 3 ? noErr : r == 2 ? kQuickHalcyxNoSignal : kQuickHalcyxDeviceFailure;
    }
    // Stopped with the mutex released, and before the flag falls. Switching off takes effect in
    // any case; a missing signal is not reported, only a failed detection.
    zet_stop_capture(g);
    MUTEX_Lock(&g->mutex);
    g->compressionOn = 0;
    const int r = zet_detect_video_mode2(g, 2);
    MUTEX_Unlock(&g->mutex);
    return r == -1 ? kQuickHalcyxDeviceFailure : noErr;
}

ComponentResult QuickHalcyxSetCompression(QHG* g, OSType compressType, int16_t depth, Rect* bounds, CodecQ,
                                          CodecQ, int32_t)
{
    MUTEX_Lock(&g->mutex);
    const bool on = g->compressionOn != 0;
    const ZetImageFormat* current = g->format;
    MUTEX_Unlock(&g->mutex);
    // Compression must be switched on first. The order of checks ensures that a refused call or an
    // unknown codec type changes nothing.
    if (!on) return kDigiCallOutOfOrder;
    const ZetImageFormat* entry = nullptr;
    // Type 0 asks for the format set as default in the preferences.
    if (compressType == 0) {
        entry = &kQuickHalcyxImageFormatList[std::clamp(g->params.defaultFormat, 0, kQuickHalcyxFormatCount - 1)];
    } else {
        for (const ZetImageFormat& f : kQuickHalcyxImageFormatList)
            if (f.codecType == compressType) entry = &f;
    }
    if (!entry) return noCodecErr;
    // A running capture works in the old format, so it is stopped, without the mutex, before
    // g->format changes. It is not restarted here. Setting the same format again leaves it
    // running.
    if (entry != current) zet_stop_capture(g);
    CodecInfo info{};
    const bool known = GetCodecInfo(&info, entry->codecType, anyCodec) == noErr;
    MUTEX_Lock(&g->mutex);
    ImageDescription& d = **g->desc;
    d.cType = entry->codecType;
    d.depth = entry->depth;
    if (known)
        CopyPascal(d.name, info.typeName, 31);
    else
        SetPascal(d.name, entry->codecName, 31);
    g->format = entry;
    // A depth of 0 means the pixel size of the format itself.
    g->depth = uint16_t(depth ? depth : zet_format_bpp(entry->grabFormat));
    if (bounds) *bounds = g->maxSrcRect;
    // Needed after the format change, as row bytes and data size depend on it; it also drops
    // no-signal pictures made in the former format.
    zet_image_update_description(g);
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxGetCompressionTypes(QHG* g, VDCompressionListHandle h)
{
    if (!h) return kDigiBadParameter;
    // The default comes first and the others follow in a circle: with default 1 the order is 1, 2,
    // 0. When the preferences force the default, it is the only entry.
    const int32_t n = g->params.forceDefaultFormat ? 1 : kQuickHalcyxFormatCount;
    const int32_t first = std::clamp(g->params.defaultFormat, 0, kQuickHalcyxFormatCount - 1);
    Handle handle = reinterpret_cast<Handle>(h);
    const int8_t state = HGetState(handle);
    // A locked block may be unable to grow, so the client's handle is unlocked for the resize and
    // its state restored afterwards. MemError is read in between, before HSetState can replace it.
    HUnlock(handle);
    SetHandleSize(handle, int64_t(n) * int64_t(sizeof(VDCompressionList)));
    const OSErr e = MemError();
    HSetState(handle, state);
    if (e != noErr) return e;
    // The handle is dereferenced only after the resize, which may have moved the block. Clearing
    // it also zeroes the fields not set below.
    std::memset(*h, 0, size_t(n) * sizeof(VDCompressionList));
    for (int32_t i = 0; i < n; i++) {
        const ZetImageFormat& f = kQuickHalcyxImageFormatList[(first + i) % kQuickHalcyxFormatCount];
        VDCompressionList& entry = (*h)[i];
        entry.codec = 0;
        entry.cType = f.codecType;
        CodecInfo info{};
        // The installed codec's own name and flags are preferred; the table's codec name serves
        // when the system knows no such codec.
        if (GetCodecInfo(&info, f.codecType, anyCodec) == noErr) {
            CopyPascal(entry.typeName, info.typeName, 31);
            entry.formatFlags = info.formatFlags;
            entry.compressFlags = info.compressFlags;
        } else {
            SetPascal(entry.typeName, f.codecName, 63);
            entry.formatFlags = entry.compressFlags = 64;
        }
        SetPascal(entry.name, f.name, 63);
    }
    return noErr;
}

ComponentResult QuickHalcyxGetImageDescription(QHG* g, ImageDescriptionHandle desc)
{
    MUTEX_Lock(&g->mutex);
    if (!g->desc) {
        MUTEX_Unlock(&g->mutex);
        return kDigiCallOutOfOrder;
    }
    // Detection comes first, so that with compression off the copy reflects a changed source.
    // Without a mode the client's handle is left untouched. A NULL desc merely runs the detection.
    ComponentResult r = DetectResult(g);
    if (r == noErr && desc) {
        SetHandleSize(reinterpret_cast<Handle>(desc), sizeof(ImageDescription));
        // The resize can fail, and its error then becomes the result instead of a copy into a
        // block that is too small.
        r = MemError();
        if (r == noErr) std::memcpy(*desc, *g->desc, sizeof(ImageDescription));
    }
    MUTEX_Unlock(&g->mutex);
    return r;
}

ComponentResult QuickHalcyxResetCompressSequence(QHG*)
{
    return kDigiNotImplemented;
}

ComponentResult QuickHalcyxSetTimeBase(QHG* g, TimeBase t)
{
    MUTEX_Lock(&g->mutex);
    g->timeBase = t;
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxSetFrameRate(QHG* g, Fixed framesPerSecond)
{
    MUTEX_Lock(&g->mutex);
    // Stored unchecked: zero or a negative rate makes QuickHalcyxGetDataRate fall back to the
    // default rate.
    g->frameRate = framesPerSecond;
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxGetDataRate(QHG* g, int32_t* milliSecPerFrame, Fixed* framesPerSecond,
                                       int32_t* bytesPerSecond)
{
    MUTEX_Lock(&g->mutex);
    const ComponentResult r = DetectResult(g);
    // The client's rate goes first, then the preference, then 30. For 29.97 the frame time is cut
    // to 33 ms; 640 by 480 at 24 bits and 30 frames gives 27648000 bytes a second. The figures use
    // the detected mode, not the digitizer rectangle.
    Fixed rate = g->frameRate > 0 ? g->frameRate : g->defaultFrameRate > 0 ? g->defaultFrameRate : 30 * kFixed1;
    const double fps = double(rate) / kFixed1;
    const double bytes = fps * (g->format->depth / 8) * double(g->mode.width) * double(g->mode.height);
    MUTEX_Unlock(&g->mutex);
    // Without a mode no output is written, so callers must look at the result first.
    if (r != noErr) return r;
    if (framesPerSecond) *framesPerSecond = rate;
    if (milliSecPerFrame) *milliSecPerFrame = int32_t(1000 / fps);
    // Limited before the conversion, since turning a double beyond the int32_t range into an
    // integer is undefined.
    if (bytesPerSecond) *bytesPerSecond = int32_t(std::min(bytes, double(INT32_MAX)));
    return noErr;
}

ComponentResult QuickHalcyxSetDataRate(QHG*, int32_t bytesPerSecond)
{
    // Zero is accepted and ignored; any other rate is refused, as the digitizer cannot hold to
    // one.
    return bytesPerSecond == 0 ? ComponentResult(noErr) : kDigiNotImplemented;
}

ComponentResult QuickHalcyxGetSoundInputDriver(QHG*, uint8_t*) { return kDigiNotImplemented; }

ComponentResult QuickHalcyxGetPreferredTimeScale(QHG*, TimeScale* preferred)
{
    // Units per second. 600 divides evenly by common frame rates: a frame lasts 20 units at 30
    // frames a second and 24 at 25.
    if (preferred) *preferred = 600;
    return noErr;
}

ComponentResult QuickHalcyxReleaseAsyncBuffers(QHG*) { return kDigiNotImplemented; }
ComponentResult QuickHalcyxGetTimeCode(QHG*, TimeRecord*, void*, void*) { return kDigiNotImplemented; }
ComponentResult QuickHalcyxSetPreferredPacketSize(QHG*, int32_t) { return kDigiNotImplemented; }

ComponentResult QuickHalcyxCaptureStateChanging(QHG* g, uint32_t inStateFlags)
{
    MUTEX_Lock(&g->mutex);
    // Only recorded here, under the mutex, with no action taken on the change.
    g->captureStateFlags = inStateFlags;
    MUTEX_Unlock(&g->mutex);
    return noErr;
}
