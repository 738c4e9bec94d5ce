// Format words, scale modes and resampling kernels as test-case names and
// printed values: the id's own name, then the scale, rotation and row-order
// bits ("YUY2", "RGB24BicubicQuarterCwBottomUp").
#pragma once

#include <cstdint>
#include <string>

#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_swscale.h"
#include "tobra/tests/test_names.h"

namespace test_names {

// The name of a format id; an unknown id is "Id" and its four hex digits.
inline std::string FormatIdName(uint32_t id) {
    switch (id & ZetFormat_IdMask) {
    case ZetFormat_RGB4: return "RGB4";
    case ZetFormat_RGB8: return "RGB8";
    case ZetFormat_RGB16: return "RGB16";
    case ZetFormat_RGB24: return "RGB24";
    case ZetFormat_YUY2: return "YUY2";
    case ZetFormat_YV12: return "YV12";
    case ZetFormat_2VUY: return "2VUY";
    case ZetFormat_BGR16: return "BGR16";
    case ZetFormat_Y8: return "Y8";
    case ZetFormat_CRGB24: return "CRGB24";
    case ZetFormat_CYUY2: return "CYUY2";
    case ZetFormat_BGR24: return "BGR24";
    case ZetFormat_CBGR24: return "CBGR24";
    case ZetFormat_I420: return "I420";
    case ZetFormat_ARGB32: return "ARGB32";
    case ZetFormat_NV12: return "NV12";
    case ZetFormat_C2VUY: return "C2VUY";
    default: break;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "Id";
    for (int shift = 12; shift >= 0; shift -= 4) s += hex[(id >> shift) & 15];
    return s;
}

// A resampling kernel of the engine (one ZETCOM_SWS_ kind bit); anything else
// is "Kind" and its number.
inline std::string KernelName(int kind) {
    switch (kind) {
    case ZETCOM_SWS_FAST_BILINEAR: return "FastBilinear";
    case ZETCOM_SWS_BILINEAR: return "Bilinear";
    case ZETCOM_SWS_BICUBIC: return "Bicubic";
    case ZETCOM_SWS_COSINE: return "Cosine";
    case ZETCOM_SWS_POINT: return "Point";
    case ZETCOM_SWS_AREA: return "Area";
    case ZETCOM_SWS_BICUBLIN: return "BicubLin";
    case ZETCOM_SWS_SINC: return "Sinc";
    case ZETCOM_SWS_LANCZOS: return "Lanczos";
    case ZETCOM_SWS_SPLINE: return "Spline";
    default: return "Kind" + std::to_string(kind);
    }
}

// A scale mode (bits 16-19 of the word); 3 to 12 are the engine's kernels in
// the order of their kind bits.
inline std::string ScaleModeName(uint32_t mode) {
    static const int kernels[] = {ZETCOM_SWS_FAST_BILINEAR, ZETCOM_SWS_BILINEAR, ZETCOM_SWS_BICUBIC,
                                  ZETCOM_SWS_COSINE,        ZETCOM_SWS_POINT,    ZETCOM_SWS_AREA,
                                  ZETCOM_SWS_BICUBLIN,      ZETCOM_SWS_SINC,     ZETCOM_SWS_LANCZOS,
                                  ZETCOM_SWS_SPLINE};
    switch (mode) {
    case ZetScale_None: return "NoScale";
    case ZetScale_Nearest: return "Nearest";
    case ZetScale_Average: return "Average";
    case ZetScale_Hardware: return "HardwareScale";
    default: return mode >= 3 && mode <= 12 ? KernelName(kernels[mode - 3]) : "Scale" + std::to_string(mode);
    }
}

// A whole format word: the id's name, then what the other bits ask for.
inline std::string FormatName(uint32_t word) {
    std::string s = FormatIdName(word);
    if (zetcom_format_scale(word) != ZetScale_None) s += ScaleModeName(zetcom_format_scale(word));
    switch (zetcom_format_rotation(word)) {
    case ZetRotate_CCW: s += "QuarterCcw"; break;
    case ZetRotate_CW: s += "QuarterCw"; break;
    case ZetRotate_180: s += "HalfTurn"; break;
    default: break;
    }
    if (word & ZetFormat_SingleFrame) s += "SingleFrame";
    if (word & ZetFormat_BottomUp) s += "BottomUp";
    const uint32_t other = word & ~(ZetFormat_IdMask | ZetFormat_ScaleMask | ZetFormat_RotateMask |
                                    ZetFormat_SingleFrame | ZetFormat_BottomUp);
    if (other) s += "Bits" + std::to_string(other >> 22);
    return s;
}

}  // namespace test_names
