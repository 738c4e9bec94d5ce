// Video digitizer components (type 'vdig') on the QuickTime layer: their
// selectors, result codes, records and capability bits, and the typed calls a
// host makes on a digitizer instance (VD...). The calls pack their parameters
// as quicktime.h describes; a digitizer's routines take the same parameters
// after its storage.
#pragma once

#include "platform/quicktime/quicktime.h"

// Gives a host typed calls on a video digitizer instance and holds the numbers and record layouts
// both sides must agree on. Each VD call forwards the instance, its selector and its arguments, in
// declared order, to CallComponentSelector and returns that result unchanged. The calls keep no
// state and check nothing; answers come back through the caller's pointers, to be used only after
// looking at the result. Compressed capture spans several calls: VDSetCompression chooses the
// format, VDCompressOneFrameAsync starts a frame, VDCompressDone is polled for it, and
// VDReleaseCompressBuffer hands the data back.
inline constexpr OSType videoDigitizerComponentType = QT_FOURCC("vdig");

// Result codes of digitizers.
enum : int32_t {
    kDigiNotImplemented = -2201,   // the selector is not implemented
    kDigiBadParameter = -2202,     // a bad parameter
    kDigiCallOutOfOrder = -2209,   // a call out of order
    kDigiNotThisDevice = -2212,    // the device id names another device
};

// Digitizer selectors.
enum : int16_t {
    // These numbers are what a digitizer dispatches on, so they are fixed: the gaps (5 to 12, 26
    // to 47) must stay, and a new entry must not renumber the others.
    kVDGetMaxSrcRectSelect = 1,
    kVDGetActiveSrcRectSelect = 2,
    kVDSetDigitizerRectSelect = 3,
    kVDGetDigitizerRectSelect = 4,
    kVDGetVBlankRectSelect = 5,
    kVDSetBrightnessSelect = 12,
    kVDGetBrightnessSelect = 13,
    kVDSetContrastSelect = 14,
    kVDSetHueSelect = 15,
    kVDSetSharpnessSelect = 16,
    kVDSetSaturationSelect = 17,
    kVDGetContrastSelect = 18,
    kVDGetHueSelect = 19,
    kVDGetSharpnessSelect = 20,
    kVDGetSaturationSelect = 21,
    kVDGetMaxAuxBufferSelect = 23,
    kVDGetDigitizerInfoSelect = 25,
    kVDGetCurrentFlagsSelect = 26,
    kVDSetFieldPreferenceSelect = 47,
    kVDGetFieldPreferenceSelect = 48,
    kVDSetBlackLevelValueSelect = 55,
    kVDGetBlackLevelValueSelect = 56,
    kVDSetWhiteLevelValueSelect = 57,
    kVDGetWhiteLevelValueSelect = 58,
    kVDGetVideoDefaultsSelect = 59,
    kVDGetNumberOfInputsSelect = 60,
    kVDGetInputFormatSelect = 61,
    kVDSetInputSelect = 62,
    kVDGetInputSelect = 63,
    kVDSetInputStandardSelect = 64,
    kVDSetCompressionSelect = 68,
    kVDCompressOneFrameAsyncSelect = 69,
    kVDCompressDoneSelect = 70,
    kVDReleaseCompressBufferSelect = 71,
    kVDGetImageDescriptionSelect = 72,
    kVDResetCompressSequenceSelect = 73,
    kVDSetCompressionOnOffSelect = 74,
    kVDGetCompressionTypesSelect = 75,
    kVDSetTimeBaseSelect = 76,
    kVDSetFrameRateSelect = 77,
    kVDGetDataRateSelect = 78,
    kVDGetSoundInputDriverSelect = 79,
    kVDGetPreferredTimeScaleSelect = 81,
    kVDReleaseAsyncBuffersSelect = 82,
    kVDSetDataRateSelect = 84,
    kVDGetTimeCodeSelect = 85,
    kVDSetPreferredPacketSizeSelect = 89,
    kVDGetInputNameSelect = 92,
    kVDGetDeviceNameAndFlagsSelect = 94,
    kVDCaptureStateChangingSelect = 95,
    kVDGetUniqueIDsSelect = 96,
    kVDSelectUniqueIDsSelect = 97,
};

// Input capability and state bits (DigitizerInfo input flags).
inline constexpr uint32_t kDigiInDoesNTSC = 0x00000001;
inline constexpr uint32_t kDigiInDoesComponent = 0x00000400;
inline constexpr uint32_t kDigiInDoesColor = 0x00001000;
// This is bit 31, while the flag fields of DigitizerInfo are signed. A field with it set reads as
// negative, so test it with a mask and a comparison against zero, not with "greater than zero" on
// the field. The mask works because int32_t & uint32_t is computed unsigned.
inline constexpr uint32_t kDigiInSignalLock = 0x80000000;
// Output capability bits.
inline constexpr uint32_t kDigiOutDoes32 = 0x00000020;
inline constexpr uint32_t kDigiOutDoesCompress = 0x08000000;
// A separate bit from kDigiOutDoesCompress (bit 28 against bit 27), so a test for one says nothing
// about the other.
inline constexpr uint32_t kDigiOutDoesCompressOnly = 0x10000000;
inline constexpr uint32_t kDigiOutDoesNotNeedCopyOfCompressData = 0x80000000;

// Input formats (VDGetInputFormat).
enum : int16_t { compositeIn = 0, sVideoIn = 1, rgbComponentIn = 2 };

// Device name flags (VDGetDeviceNameAndFlags).
inline constexpr uint32_t vdDeviceFlagShowInputsAsDevices = 1;
// The two flags are distinct bits and may be combined: a value of 3 carries both.
inline constexpr uint32_t vdDeviceFlagHideDevice = 2;

// Only the names of the two structs are declared here, so these handles can be stored and passed
// on but their fields cannot be reached through this header.
typedef struct GDevice** GDHandle;
typedef struct PixMap** PixMapHandle;

// The record is filled by a digitizer and read by a host, so its byte layout is part of the
// contract. The pad fields spell out gaps that alignment would otherwise add silently.
struct DigitizerInfo {
    int16_t vdigType;
    // Fills bytes 2 and 3, so that the four 32-bit flag words start at offset 4.
    int16_t pad0;
    int32_t inputCapabilityFlags;
    int32_t outputCapabilityFlags;
    int32_t inputCurrentFlags;
    int32_t outputCurrentFlags;
    int16_t slot;
    // Fills bytes 22 and 23: slot ends at 22, and the 8-byte handle after it needs offset 24.
    int16_t pad1;
    GDHandle gdh;
    GDHandle maskgdh;
    int16_t minDestHeight;
    int16_t minDestWidth;
    int16_t maxDestHeight;
    int16_t maxDestWidth;
    int16_t blendLevels;
    int16_t pad2;
    int32_t reserved;
};
// The offsets hold only with 8-byte pointers: gdh at 24 puts maskgdh at 32, and the four sizes
// then start at 40. With 4-byte pointers maskgdh would fall at 28 and the build would stop here. A
// field that is added, moved or resized is caught the same way.
static_assert(sizeof(DigitizerInfo) == 56 && offsetof(DigitizerInfo, inputCapabilityFlags) == 4 &&
              offsetof(DigitizerInfo, outputCurrentFlags) == 16 && offsetof(DigitizerInfo, slot) == 20 &&
              offsetof(DigitizerInfo, gdh) == 24 && offsetof(DigitizerInfo, maskgdh) == 32 &&
              offsetof(DigitizerInfo, minDestHeight) == 40 && offsetof(DigitizerInfo, maxDestWidth) == 46 &&
              offsetof(DigitizerInfo, blendLevels) == 48 && offsetof(DigitizerInfo, reserved) == 52,
              "DigitizerInfo");

// One entry of the compression list (VDGetCompressionTypes): 148 bytes.
struct VDCompressionList {
    // Has to be a 4-byte type, not a pointer, even in a 64-bit build, since cType must follow at
    // offset 4.
    CodecComponent codec;
    CodecType cType;
    // A Str63 takes 64 bytes, a length byte and up to 63 characters, with no terminating zero
    // promised. Two of them lead from offset 8 to 72 and then to 136.
    Str63 typeName;
    Str63 name;
    int32_t formatFlags;
    int32_t compressFlags;
    int32_t reserved;
};
// After the strings, three 32-bit words at 136, 140 and 144 end the record at 148. Entries lie
// back to back in the list, so a wrong size would misplace every entry after the first.
static_assert(sizeof(VDCompressionList) == 148 && offsetof(VDCompressionList, cType) == 4 &&
              offsetof(VDCompressionList, typeName) == 8 && offsetof(VDCompressionList, name) == 72 &&
              offsetof(VDCompressionList, formatFlags) == 136 && offsetof(VDCompressionList, compressFlags) == 140 &&
              offsetof(VDCompressionList, reserved) == 144,
              "VDCompressionList");
// A pointer to the pointer of the first entry. The block can move when it is resized, so
// dereference the handle again after a call that fills it instead of keeping an entry's address.
typedef VDCompressionList** VDCompressionListHandle;

// ---------------------------------------------------------------------------
// Calls of a host on a digitizer instance.

inline ComponentResult VDGetMaxSrcRect(ComponentInstance ci, int16_t inputStd, Rect* maxSrcRect)
{
    // The declared parameter types matter: a caller's int becomes int16_t here, before the
    // packing. A value out of range is cut, not refused: 70000 would arrive as 4464.
    return CallComponentSelector(ci, kVDGetMaxSrcRectSelect, inputStd, maxSrcRect);
}
inline ComponentResult VDGetActiveSrcRect(ComponentInstance ci, int16_t inputStd, Rect* activeSrcRect)
{
    return CallComponentSelector(ci, kVDGetActiveSrcRectSelect, inputStd, activeSrcRect);
}
inline ComponentResult VDSetDigitizerRect(ComponentInstance ci, Rect* digitizerRect)
{
    return CallComponentSelector(ci, kVDSetDigitizerRectSelect, digitizerRect);
}
inline ComponentResult VDGetDigitizerRect(ComponentInstance ci, Rect* digitizerRect)
{
    return CallComponentSelector(ci, kVDGetDigitizerRectSelect, digitizerRect);
}
inline ComponentResult VDGetVBlankRect(ComponentInstance ci, int16_t inputStd, Rect* vBlankRect)
{
    return CallComponentSelector(ci, kVDGetVBlankRectSelect, inputStd, vBlankRect);
}
inline ComponentResult VDSetBrightness(ComponentInstance ci, uint16_t* brightness)
{
    // The set call takes an address just as the get call does, so the caller needs a variable, and
    // the digitizer is able to write to it.
    return CallComponentSelector(ci, kVDSetBrightnessSelect, brightness);
}
inline ComponentResult VDGetBrightness(ComponentInstance ci, uint16_t* brightness)
{
    return CallComponentSelector(ci, kVDGetBrightnessSelect, brightness);
}
inline ComponentResult VDSetContrast(ComponentInstance ci, uint16_t* contrast)
{
    return CallComponentSelector(ci, kVDSetContrastSelect, contrast);
}
inline ComponentResult VDGetContrast(ComponentInstance ci, uint16_t* contrast)
{
    return CallComponentSelector(ci, kVDGetContrastSelect, contrast);
}
inline ComponentResult VDGetMaxAuxBuffer(ComponentInstance ci, PixMapHandle* pm, Rect* r)
{
    return CallComponentSelector(ci, kVDGetMaxAuxBufferSelect, pm, r);
}
inline ComponentResult VDGetDigitizerInfo(ComponentInstance ci, DigitizerInfo* info)
{
    return CallComponentSelector(ci, kVDGetDigitizerInfoSelect, info);
}
inline ComponentResult VDGetCurrentFlags(ComponentInstance ci, int32_t* inputCurrentFlag, int32_t* outputCurrentFlag)
{
    // Both results have the same type, so swapped arguments would compile; the input flags come
    // first.
    return CallComponentSelector(ci, kVDGetCurrentFlagsSelect, inputCurrentFlag, outputCurrentFlag);
}
inline ComponentResult VDGetVideoDefaults(ComponentInstance ci, uint16_t* blackLevel, uint16_t* whiteLevel,
                                          uint16_t* brightness, uint16_t* hue, uint16_t* saturation,
                                          uint16_t* contrast, uint16_t* sharpness)
{
    // Seven pointers of one type, so the compiler cannot catch a wrong order. The two levels come
    // first, and contrast follows saturation instead of brightness.
    return CallComponentSelector(ci, kVDGetVideoDefaultsSelect, blackLevel, whiteLevel, brightness, hue, saturation,
                                 contrast, sharpness);
}
inline ComponentResult VDGetNumberOfInputs(ComponentInstance ci, int16_t* inputs)
{
    return CallComponentSelector(ci, kVDGetNumberOfInputsSelect, inputs);
}
inline ComponentResult VDGetInputFormat(ComponentInstance ci, int16_t input, int16_t* format)
{
    return CallComponentSelector(ci, kVDGetInputFormatSelect, input, format);
}
inline ComponentResult VDSetInput(ComponentInstance ci, int16_t input)
{
    return CallComponentSelector(ci, kVDSetInputSelect, input);
}
inline ComponentResult VDGetInput(ComponentInstance ci, int16_t* input)
{
    return CallComponentSelector(ci, kVDGetInputSelect, input);
}
inline ComponentResult VDSetInputStandard(ComponentInstance ci, int16_t inputStandard)
{
    return CallComponentSelector(ci, kVDSetInputStandardSelect, inputStandard);
}
inline ComponentResult VDSetCompression(ComponentInstance ci, OSType compressType, int16_t depth, Rect* bounds,
                                        CodecQ spatialQuality, CodecQ temporalQuality, int32_t keyFrameRate)
{
    // The two qualities share a type as well: spatial goes before temporal.
    return CallComponentSelector(ci, kVDSetCompressionSelect, compressType, depth, bounds, spatialQuality,
                                 temporalQuality, keyFrameRate);
}
inline ComponentResult VDCompressOneFrameAsync(ComponentInstance ci)
{
    // Starts a frame and hands over no data; the frame is collected through VDCompressDone.
    return CallComponentSelector(ci, kVDCompressOneFrameAsyncSelect);
}
inline ComponentResult VDCompressDone(ComponentInstance ci, uint8_t* done, Ptr* theData, int32_t* dataSize,
                                      uint8_t* similarity, TimeRecord* t)
{
    // The result code and done answer different questions: a call can succeed while the frame is
    // still unfinished, so look at the data only once done is set. theData receives an address,
    // not a copy of the bytes, and dataSize their length.
    return CallComponentSelector(ci, kVDCompressDoneSelect, done, theData, dataSize, similarity, t);
}
inline ComponentResult VDReleaseCompressBuffer(ComponentInstance ci, Ptr bufferAddr)
{
    // Takes the address itself, as VDCompressDone stored it, not a pointer to the variable holding
    // it.
    return CallComponentSelector(ci, kVDReleaseCompressBufferSelect, bufferAddr);
}
inline ComponentResult VDGetImageDescription(ComponentInstance ci, ImageDescriptionHandle desc)
{
    // The handle goes by value, so the digitizer can fill it but cannot give the caller a new one;
    // it must exist before the call.
    return CallComponentSelector(ci, kVDGetImageDescriptionSelect, desc);
}
inline ComponentResult VDSetCompressionOnOff(ComponentInstance ci, uint8_t state)
{
    // The state is cut to 8 bits: 256 would arrive as 0, that is, off. Pass 0 or 1.
    return CallComponentSelector(ci, kVDSetCompressionOnOffSelect, state);
}
inline ComponentResult VDGetCompressionTypes(ComponentInstance ci, VDCompressionListHandle h)
{
    return CallComponentSelector(ci, kVDGetCompressionTypesSelect, h);
}
inline ComponentResult VDSetTimeBase(ComponentInstance ci, TimeBase t)
{
    return CallComponentSelector(ci, kVDSetTimeBaseSelect, t);
}
inline ComponentResult VDSetFrameRate(ComponentInstance ci, Fixed framesPerSecond)
{
    // Fixed is 16.16 fixed point: 30 frames a second is 30 * 65536 = 1966080. A plain 30 would
    // mean less than a thousandth of a frame a second.
    return CallComponentSelector(ci, kVDSetFrameRateSelect, framesPerSecond);
}
inline ComponentResult VDGetDataRate(ComponentInstance ci, int32_t* milliSecPerFrame, Fixed* framesPerSecond,
                                     int32_t* bytesPerSecond)
{
    // Only the middle value is fixed point. At 25 frames a second, the first would be 40 and the
    // second 1638400.
    return CallComponentSelector(ci, kVDGetDataRateSelect, milliSecPerFrame, framesPerSecond, bytesPerSecond);
}
inline ComponentResult VDGetPreferredTimeScale(ComponentInstance ci, TimeScale* preferred)
{
    return CallComponentSelector(ci, kVDGetPreferredTimeScaleSelect, preferred);
}
inline ComponentResult VDSetDataRate(ComponentInstance ci, int32_t bytesPerSecond)
{
    return CallComponentSelector(ci, kVDSetDataRateSelect, bytesPerSecond);
}
inline ComponentResult VDGetInputName(ComponentInstance ci, int32_t videoInput, uint8_t* name)
{
    // The input is 32 bits wide here but 16 in VDSetInput and VDGetInputFormat. No buffer size is
    // passed, so name must have room for the longest name a digitizer writes.
    return CallComponentSelector(ci, kVDGetInputNameSelect, videoInput, name);
}
inline ComponentResult VDGetDeviceNameAndFlags(ComponentInstance ci, uint8_t* outName, uint32_t* outNameFlags)
{
    return CallComponentSelector(ci, kVDGetDeviceNameAndFlagsSelect, outName, outNameFlags);
}
inline ComponentResult VDCaptureStateChanging(ComponentInstance ci, uint32_t inStateFlags)
{
    return CallComponentSelector(ci, kVDCaptureStateChangingSelect, inStateFlags);
}
inline ComponentResult VDGetUniqueIDs(ComponentInstance ci, uint64_t* outDeviceID, uint64_t* outInputID)
{
    return CallComponentSelector(ci, kVDGetUniqueIDsSelect, outDeviceID, outInputID);
}
inline ComponentResult VDSelectUniqueIDs(ComponentInstance ci, const uint64_t* inDeviceID, const uint64_t* inInputID)
{
    // The ids are 64 bits wide and go by address here too; const marks them as input.
    // kDigiNotThisDevice tells a host trying several instances to go on to the next.
    return CallComponentSelector(ci, kVDSelectUniqueIDsSelect, inDeviceID, inInputID);
}
