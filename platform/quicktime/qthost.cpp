// qthost: a small host for video digitizer components. It loads a component
// library, opens a digitizer and runs commands read one per line (from a
// file given as the argument, else from standard input), printing one
// answer line per command, so scripts and tests can drive a digitizer as an
// application would: inputs, rectangles, levels, compression set-up, and
// frames pulled on the system clock or on a driven one.
#include "platform/quicktime/quicktime.h"
#include "platform/quicktime/vdig.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct HeldFrame {
    Ptr data;
    int32_t size;
    uint64_t sum;
};

struct Host {
    ComponentInstance vdig = nullptr;
    TimeBase timeBase = nullptr;
    std::vector<HeldFrame> held;
    std::vector<std::string> libraries;  // loaded, unloaded at the end
    int64_t frames = 0;  // frames received since start
};

void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

OSType ParseType(const std::string& text)
{
    if (text == "0") return 0;
    char code[5] = "    ";
    for (size_t i = 0; i < 4 && i < text.size(); i++) code[i] = text[i];
    return QT_FOURCC(code);
}

std::string TypeText(OSType type)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(type >> shift);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

std::string Pascal(const uint8_t* text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

uint64_t Sum(const Ptr data, int32_t size)
{
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (int32_t i = 0; i < size; i++) h = (h ^ uint8_t(data[i])) * 0x100000001B3ull;
    return h;
}

// A frame of one colour repeats every 12 bytes (three or four bytes a pixel
// or pixel pair).
bool Uniform(const Ptr data, int32_t size)
{
    if (size < 12) return false;
    for (int32_t i = 12; i < size; i++)
        if (data[i] != data[i - 12]) return false;
    return true;
}

std::string Head(const Ptr data, int32_t size)
{
    std::string s;
    char hex[3];
    for (int32_t i = 0; i < size && i < 8; i++) {
        snprintf(hex, sizeof hex, "%02x", uint8_t(data[i]));
        s += hex;
    }
    return s;
}

std::string RectText(const Rect& r)
{
    char text[64];
    snprintf(text, sizeof text, "%d %d %d %d", r.top, r.left, r.bottom, r.right);
    return text;
}

long Arg(const std::vector<std::string>& words, size_t i, long fallback)
{
    return i < words.size() ? strtol(words[i].c_str(), nullptr, 0) : fallback;
}

// Polls VDCompressDone until `count` frames arrived (or the first uniform
// frame with untilUniform, or `limit` polls); on a driven clock each poll
// advances it by `step` ms, otherwise each poll waits `step` ms.
void Pull(Host& h, long count, long step, bool hold, bool untilUniform, long limit)
{
    long got = 0, polls = 0;
    ComponentResult r = noErr;
    while (got < count && polls < limit) {
        polls++;
        uint8_t done = 0, similarity = 0;
        Ptr data = nullptr;
        int32_t size = 0;
        TimeRecord t{};
        r = VDCompressDone(h.vdig, &done, &data, &size, &similarity, &t);
        if (r != noErr) break;
        if (done) {
            got++;
            h.frames++;
            const bool uniform = Uniform(data, size);
            const uint64_t sum = Sum(data, size);
            Say("frame %" PRId64 " t=%" PRId64 " size=%d time=%" PRId64 "/%d uniform=%d head=%s sum=%016" PRIx64,
                h.frames, QTClock_Now(), size, t.value, t.scale, uniform, Head(data, size).c_str(), sum);
            if (hold)
                h.held.push_back({data, size, sum});
            else
                VDReleaseCompressBuffer(h.vdig, data);
            if (untilUniform && uniform) break;
        }
        if (QTClock_IsDriven()) {
            QTClock_Advance(step);
            usleep(100);
        } else {
            usleep(useconds_t(step * 1000));
        }
    }
    Say("pull %d frames=%ld polls=%ld", r, got, polls);
}

bool Run(Host& h, const std::vector<std::string>& w)
{
    const std::string& c = w[0];
    ComponentInstance vd = h.vdig;
    if (c == "quit" || c == "exit") return false;
    if (c == "load" && w.size() >= 2) {
        const int32_t n = RegisterComponentLibrary(w[1].c_str(), w.size() > 2 ? w[2].c_str() : nullptr);
        if (n >= 0) h.libraries.push_back(w[1]);
        Say("load %d", n);
    } else if (c == "unload" && w.size() >= 2) {
        const OSErr e = UnregisterComponentLibrary(w[1].c_str());
        for (auto it = h.libraries.begin(); e == noErr && it != h.libraries.end(); ++it)
            if (*it == w[1]) {
                h.libraries.erase(it);
                break;
            }
        Say("unload %d", e);
    } else if (c == "open") {
        ComponentDescription d{videoDigitizerComponentType, 0, 0, 0, 0};
        if (w.size() > 1) d.componentType = ParseType(w[1]);
        if (w.size() > 2) d.componentSubType = ParseType(w[2]);
        if (w.size() > 3) d.componentManufacturer = ParseType(w[3]);
        Component comp = FindNextComponent(nullptr, &d);
        OSErr e = comp ? OpenAComponent(comp, &h.vdig) : OSErr(invalidComponentID);
        Say("open %d", e);
    } else if (c == "close") {
        Say("close %d", CloseComponent(vd));
        h.vdig = nullptr;
    } else if (c == "version") {
        Say("version 0x%x", unsigned(GetComponentVersion(vd)));
    } else if (c == "selectors") {
        // Can-do for each selector; those not implemented are also called
        // with an empty parameter block, which answers their code.
        for (long s = Arg(w, 1, -8); s <= Arg(w, 2, 130); s++) {
            const ComponentResult can = ComponentFunctionImplemented(vd, int16_t(s));
            if (can)
                Say("selector %ld cando %d", s, can);
            else
                Say("selector %ld cando 0 result %d", s, CallComponentSelector(vd, int16_t(s)));
        }
    } else if (c == "maxsrc" || c == "activesrc" || c == "vblank" || c == "digrect") {
        Rect r{};
        ComponentResult e = c == "maxsrc"      ? VDGetMaxSrcRect(vd, 0, &r)
                            : c == "activesrc" ? VDGetActiveSrcRect(vd, 0, &r)
                            : c == "vblank"    ? VDGetVBlankRect(vd, 0, &r)
                                               : VDGetDigitizerRect(vd, &r);
        Say("%s %d %s", c.c_str(), e, RectText(r).c_str());
    } else if (c == "setdigrect" && w.size() >= 5) {
        Rect r{int16_t(Arg(w, 1, 0)), int16_t(Arg(w, 2, 0)), int16_t(Arg(w, 3, 0)), int16_t(Arg(w, 4, 0))};
        Say("setdigrect %d", VDSetDigitizerRect(vd, &r));
    } else if (c == "brightness" || c == "contrast") {
        uint16_t v = uint16_t(Arg(w, 1, 0));
        const bool set = w.size() > 1;
        ComponentResult e = c == "brightness" ? (set ? VDSetBrightness(vd, &v) : VDGetBrightness(vd, &v))
                                              : (set ? VDSetContrast(vd, &v) : VDGetContrast(vd, &v));
        Say("%s %d %u", c.c_str(), e, v);
    } else if (c == "levels") {
        static const int16_t selectors[] = {kVDGetHueSelect, kVDGetSharpnessSelect, kVDGetSaturationSelect,
                                            kVDGetBlackLevelValueSelect, kVDGetWhiteLevelValueSelect,
                                            kVDSetHueSelect, kVDSetSharpnessSelect, kVDSetSaturationSelect,
                                            kVDSetBlackLevelValueSelect, kVDSetWhiteLevelValueSelect};
        std::string line = "levels";
        for (int16_t s : selectors) {
            uint16_t v = 1;
            const ComponentResult e = CallComponentSelector(vd, s, &v);
            line += ' ';
            line += std::to_string(s) + ":" + std::to_string(e) + ":" + std::to_string(v);
        }
        Say("%s", line.c_str());
    } else if (c == "defaults") {
        uint16_t v[7] = {};
        ComponentResult e = VDGetVideoDefaults(vd, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
        Say("defaults %d %u %u %u %u %u %u %u", e, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    } else if (c == "auxbuffer") {
        PixMapHandle pm = reinterpret_cast<PixMapHandle>(&h);
        Rect r{1, 1, 1, 1};
        ComponentResult e = VDGetMaxAuxBuffer(vd, &pm, &r);
        Say("auxbuffer %d %d %s", e, pm != nullptr, RectText(r).c_str());
    } else if (c == "info") {
        DigitizerInfo info{};
        ComponentResult e = VDGetDigitizerInfo(vd, &info);
        Say("info %d type %d in 0x%x out 0x%x incur 0x%x outcur 0x%x dest %d %d %d %d", e, info.vdigType,
            unsigned(info.inputCapabilityFlags), unsigned(info.outputCapabilityFlags),
            unsigned(info.inputCurrentFlags), unsigned(info.outputCurrentFlags), info.minDestHeight,
            info.minDestWidth, info.maxDestHeight, info.maxDestWidth);
    } else if (c == "flags") {
        int32_t in = 0, out = 0;
        ComponentResult e = VDGetCurrentFlags(vd, &in, &out);
        Say("flags %d 0x%x 0x%x", e, unsigned(in), unsigned(out));
    } else if (c == "inputs") {
        int16_t last = 0;
        ComponentResult e = VDGetNumberOfInputs(vd, &last);
        Say("inputs %d %u", e, unsigned(uint16_t(last)));
    } else if (c == "inputname") {
        Str255 name = {};
        ComponentResult e = VDGetInputName(vd, int32_t(Arg(w, 1, 0)), name);
        Say("inputname %d %s", e, Pascal(name).c_str());
    } else if (c == "inputformat") {
        int16_t format = -1;
        ComponentResult e = VDGetInputFormat(vd, int16_t(Arg(w, 1, 0)), &format);
        Say("inputformat %d %d", e, format);
    } else if (c == "input") {
        if (w.size() > 1) {
            Say("input %d", VDSetInput(vd, int16_t(Arg(w, 1, 0))));
        } else {
            int16_t input = 0;
            ComponentResult e = VDGetInput(vd, &input);
            Say("input %d %d", e, input);
        }
    } else if (c == "standard") {
        Say("standard %d", VDSetInputStandard(vd, int16_t(Arg(w, 1, 0))));
    } else if (c == "compression") {
        Say("compression %d", VDSetCompressionOnOff(vd, w.size() > 1 && w[1] == "on"));
    } else if (c == "format" && w.size() >= 2) {
        Rect bounds{};
        ComponentResult e = VDSetCompression(vd, ParseType(w[1]), int16_t(Arg(w, 2, 0)), &bounds, 0, 0, 0);
        Say("format %d %s", e, RectText(bounds).c_str());
    } else if (c == "types") {
        auto list = reinterpret_cast<VDCompressionListHandle>(NewHandle(0));
        ComponentResult e = VDGetCompressionTypes(vd, list);
        const int64_t n = e == noErr ? GetHandleSize(reinterpret_cast<Handle>(list)) / int64_t(sizeof(VDCompressionList)) : 0;
        Say("types %d %" PRId64, e, n);
        for (int64_t i = 0; i < n; i++) {
            const VDCompressionList& t = (*list)[i];
            Say("type %" PRId64 " %s typename=%s name=%s flags %d %d", i, TypeText(t.cType).c_str(),
                Pascal(t.typeName).c_str(), Pascal(t.name).c_str(), t.formatFlags, t.compressFlags);
        }
        DisposeHandle(reinterpret_cast<Handle>(list));
    } else if (c == "desc") {
        auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        ComponentResult e = VDGetImageDescription(vd, desc);
        if (e == noErr && GetHandleSize(reinterpret_cast<Handle>(desc)) == int64_t(sizeof(ImageDescription))) {
            const ImageDescription& d = **desc;
            Say("desc %d size %d type %s version %d revision %d vendor %s quality %u %u %dx%d res 0x%x 0x%x "
                "data %d frames %d name=%s depth %d clut %d",
                e, d.idSize, TypeText(d.cType).c_str(), d.version, d.revisionLevel, TypeText(OSType(d.vendor)).c_str(),
                d.temporalQuality, d.spatialQuality, d.width, d.height, unsigned(d.hRes), unsigned(d.vRes),
                d.dataSize, d.frameCount, Pascal(d.name).c_str(), d.depth, d.clutID);
        } else {
            Say("desc %d", e);
        }
        DisposeHandle(reinterpret_cast<Handle>(desc));
    } else if (c == "rate" && w.size() >= 2) {
        Say("rate %d", VDSetFrameRate(vd, Fixed(strtod(w[1].c_str(), nullptr) * kFixed1)));
    } else if (c == "datarate") {
        int32_t ms = 0, bytes = 0;
        Fixed fps = 0;
        ComponentResult e = VDGetDataRate(vd, &ms, &fps, &bytes);
        Say("datarate %d %d 0x%x %d", e, ms, unsigned(fps), bytes);
    } else if (c == "setdatarate") {
        Say("setdatarate %d", VDSetDataRate(vd, int32_t(Arg(w, 1, 0))));
    } else if (c == "timescale") {
        TimeScale scale = 0;
        ComponentResult e = VDGetPreferredTimeScale(vd, &scale);
        Say("timescale %d %d", e, scale);
    } else if (c == "devicename") {
        Str255 name = {};
        uint32_t flags = 0;
        ComponentResult e = VDGetDeviceNameAndFlags(vd, name, &flags);
        Say("devicename %d %u %s", e, flags, Pascal(name).c_str());
    } else if (c == "ids") {
        uint64_t device = 0, input = 0;
        ComponentResult e = VDGetUniqueIDs(vd, &device, &input);
        Say("ids %d 0x%" PRIx64 " 0x%" PRIx64, e, device, input);
    } else if (c == "selectids" && w.size() >= 3) {
        uint64_t device = strtoull(w[1].c_str(), nullptr, 0), input = strtoull(w[2].c_str(), nullptr, 0);
        Say("selectids %d", VDSelectUniqueIDs(vd, w[1] == "-" ? nullptr : &device, w[2] == "-" ? nullptr : &input));
    } else if (c == "statechange") {
        Say("statechange %d", VDCaptureStateChanging(vd, uint32_t(Arg(w, 1, 0))));
    } else if (c == "timebase") {
        if (!h.timeBase) h.timeBase = NewTimeBase();
        SetTimeBaseValue(h.timeBase, 0, 600);
        SetTimeBaseRate(h.timeBase, kFixed1);
        Say("timebase %d", VDSetTimeBase(vd, h.timeBase));
    } else if (c == "codec" && w.size() >= 3) {
        CodecInfo info{};
        const size_t n = std::min<size_t>(w[2].size(), 31);
        info.typeName[0] = uint8_t(n);
        memcpy(info.typeName + 1, w[2].data(), n);
        info.formatFlags = int32_t(Arg(w, 3, 0));
        info.compressFlags = int32_t(Arg(w, 4, 0));
        Say("codec %d", QTCodec_Register(ParseType(w[1]), &info));
    } else if (c == "clock" && w.size() >= 2) {
        if (w[1] == "drive") QTClock_Drive(Arg(w, 2, 0));
        else if (w[1] == "advance") QTClock_Advance(Arg(w, 2, 0));
        else if (w[1] == "set") QTClock_Set(Arg(w, 2, 0));
        else if (w[1] == "release") QTClock_Release();
        Say("clock %" PRId64, QTClock_Now());
    } else if (c == "start") {
        Say("start %d", VDCompressOneFrameAsync(vd));
    } else if (c == "pull") {
        long count = Arg(w, 1, 1), step = 1, limit = -1;
        bool hold = false, untilUniform = false;
        for (size_t i = 2; i < w.size(); i++) {
            if (w[i] == "hold") hold = true;
            else if (w[i] == "until-uniform") untilUniform = true;
            else if (w[i] == "step") step = Arg(w, ++i, 1);
            else if (w[i] == "limit") limit = Arg(w, ++i, -1);
        }
        Pull(h, count, step, hold, untilUniform, limit > 0 ? limit : count * 1000);
    } else if (c == "held") {
        Say("held %zu", h.held.size());
    } else if (c == "check") {
        size_t same = 0;
        for (const HeldFrame& f : h.held) same += Sum(f.data, f.size) == f.sum;
        Say("check %zu %s", h.held.size(), same == h.held.size() ? "ok" : "changed");
    } else if (c == "release") {
        for (const HeldFrame& f : h.held) VDReleaseCompressBuffer(vd, f.data);
        Say("release %zu", h.held.size());
        h.held.clear();
    } else if (c == "sleep") {
        usleep(useconds_t(Arg(w, 1, 0) * 1000));
        Say("sleep");
    } else {
        Say("error unknown command %s", c.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    FILE* in = stdin;
    if (argc > 2) {
        fprintf(stderr, "usage: %s [COMMAND-FILE]\n", argv[0]);
        return 2;
    }
    if (argc == 2 && !(in = fopen(argv[1], "r"))) {
        fprintf(stderr, "qthost: cannot read %s\n", argv[1]);
        return 1;
    }
    Host h;
    char line[1024];
    while (fgets(line, sizeof line, in)) {
        std::vector<std::string> words;
        for (char* p = strtok(line, " \t\r\n"); p; p = strtok(nullptr, " \t\r\n")) words.emplace_back(p);
        if (words.empty() || words[0][0] == '#') continue;
        if (!Run(h, words)) break;
    }
    if (h.vdig) {
        for (const HeldFrame& f : h.held) VDReleaseCompressBuffer(h.vdig, f.data);
        CloseComponent(h.vdig);
    }
    DisposeTimeBase(h.timeBase);
    for (const std::string& path : h.libraries) UnregisterComponentLibrary(path.c_str());
    if (in != stdin) fclose(in);
    return 0;
}
