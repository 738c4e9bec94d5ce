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

// A frame kept by "pull ... hold". The data pointer is the digitizer's buffer, not a copy, and has
// to go back through VDReleaseCompressBuffer. The sum is taken on arrival, so Check can tell
// whether the buffer was changed later.
struct HeldFrame {
    Ptr data;
    int32_t size;
    uint64_t sum;
};

struct Host {
    // Null while no digitizer is open; main uses that to decide whether there is anything to
    // release and close at the end.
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
    // Flushed after each answer, so a script reading through a pipe gets it before it sends the
    // next command.
    fflush(stdout);
}

OSType ParseType(const std::string& text)
{
    // The word "0" stands for the zero type, which works as a wildcard in a component search.
    // Other words are padded with spaces or cut to four characters, so "raw" becomes "raw ".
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
    // The first byte is the length and no terminator is needed: the bytes 3, 'a', 'b', 'c' give
    // "abc".
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

uint64_t Sum(const Ptr data, int32_t size)
{
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    // The cast to uint8_t matters where char is signed: without it, bytes from 0x80 up would be
    // sign-extended and disturb the upper bits of the hash.
    for (int32_t i = 0; i < size; i++) h = (h ^ uint8_t(data[i])) * 0x100000001B3ull;
    return h;
}

// A frame of one colour repeats every 12 bytes (three or four bytes a pixel
// or pixel pair).
bool Uniform(const Ptr data, int32_t size)
{
    // Below 12 bytes there is no full period to judge, so the answer is false; exactly 12 bytes
    // count as uniform. Twelve is a multiple of both three and four, so one comparison distance
    // serves both pixel sizes.
    if (size < 12) return false;
    for (int32_t i = 12; i < size; i++)
        if (data[i] != data[i - 12]) return false;
    return true;
}

std::string Head(const Ptr data, int32_t size)
{
    std::string s;
    char hex[3];
    // Shows up to eight bytes as two hex digits each; the three-byte buffer holds the two digits
    // and the terminator.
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
    // The fallback is used when the word is absent, not when it is malformed: text that is no
    // number reads as 0. Base 0 accepts prefixes, so 0x10 is 16 and 010 is 8.
    return i < words.size() ? strtol(words[i].c_str(), nullptr, 0) : fallback;
}

// Polls VDCompressDone until `count` frames arrived (or the first uniform
// frame with untilUniform, or `limit` polls); on a driven clock each poll
// advances it by `step` ms, otherwise each poll waits `step` ms.
void Pull(Host& h, long count, long step, bool hold, bool untilUniform, long limit)
{
    long got = 0, polls = 0;
    ComponentResult r = noErr;
    // The poll limit ends the loop even if the digitizer delivers nothing; the summary line then
    // shows fewer frames than were asked for.
    while (got < count && polls < limit) {
        polls++;
        uint8_t done = 0, similarity = 0;
        Ptr data = nullptr;
        int32_t size = 0;
        TimeRecord t{};
        r = VDCompressDone(h.vdig, &done, &data, &size, &similarity, &t);
        // An error stops the polling at once, and its code appears in the closing "pull" line.
        if (r != noErr) break;
        if (done) {
            got++;
            h.frames++;
            const bool uniform = Uniform(data, size);
            const uint64_t sum = Sum(data, size);
            // Here t is the host's clock in milliseconds, while time is the stamp the digitizer
            // filled in, as value/scale. The text and sum are made before the buffer can be
            // released below.
            Say("frame %" PRId64 " t=%" PRId64 " size=%d time=%" PRId64 "/%d uniform=%d head=%s sum=%016" PRIx64,
                h.frames, QTClock_Now(), size, t.value, t.scale, uniform, Head(data, size).c_str(), sum);
            // Held buffers stay out of the digitizer's hands until Release or the end of main, so
            // holding many frames shows how it copes when buffers run short.
            if (hold)
                h.held.push_back({data, size, sum});
            else
                VDReleaseCompressBuffer(h.vdig, data);
            // Leaves before the step below, so a driven clock stays at the time of the uniform
            // frame. When the count is reached instead, the clock still advances one step before
            // the loop ends.
            if (untilUniform && uniform) break;
        }
        if (QTClock_IsDriven()) {
            QTClock_Advance(step);
            // Advancing the driven clock takes no real time, so this short real sleep gives any
            // other threads a chance to run between polls.
            usleep(100);
        } else {
            usleep(useconds_t(step * 1000));
        }
    }
    Say("pull %d frames=%ld polls=%ld", r, got, polls);
}

// ---------------------------------------------------------------------------
// Commands: each prints its answer line. `w` holds the words of the line, the
// command's name first.

using Words = std::vector<std::string>;

void Load(Host& h, const Words& w)
{
    const int32_t n = RegisterComponentLibrary(w[1].c_str(), w.size() > 2 ? w[2].c_str() : nullptr);
    // A negative result is an error and the path is not recorded. A path loaded twice is listed
    // twice, and each entry gets its own unregister call at the end.
    if (n >= 0) h.libraries.push_back(w[1]);
    Say("load %d", n);
}

void Unload(Host& h, const Words& w)
{
    const OSErr e = UnregisterComponentLibrary(w[1].c_str());
    // After a successful unregister, one matching entry is dropped, so a path loaded twice stays
    // listed once. The break is needed because erase invalidates the iterator.
    for (auto it = h.libraries.begin(); e == noErr && it != h.libraries.end(); ++it)
        if (*it == w[1]) {
            h.libraries.erase(it);
            break;
        }
    Say("unload %d", e);
}

void Open(Host& h, const Words& w)
{
    // With no further words this matches any video digitizer, as zero subtype and manufacturer are
    // wildcards. The words narrow the type, subtype and manufacturer in that order.
    ComponentDescription d{videoDigitizerComponentType, 0, 0, 0, 0};
    if (w.size() > 1) d.componentType = ParseType(w[1]);
    if (w.size() > 2) d.componentSubType = ParseType(w[2]);
    if (w.size() > 3) d.componentManufacturer = ParseType(w[3]);
    Component comp = FindNextComponent(nullptr, &d);
    // When no component matches, nothing is opened and the answer carries invalidComponentID.
    OSErr e = comp ? OpenAComponent(comp, &h.vdig) : OSErr(invalidComponentID);
    Say("open %d", e);
}

void Close(Host& h, const Words&)
{
    Say("close %d", CloseComponent(h.vdig));
    // Cleared so that main does not close the same instance again.
    h.vdig = nullptr;
}

void Version(Host& h, const Words&) { Say("version 0x%x", unsigned(GetComponentVersion(h.vdig))); }

// Can-do for each selector; those not implemented are also called with an
// empty parameter block, which answers their code.
void Selectors(Host& h, const Words& w)
{
    // The default range starts below zero because the Component Manager's own requests, such as
    // open and close, have negative selectors.
    for (long s = Arg(w, 1, -8); s <= Arg(w, 2, 130); s++) {
        const ComponentResult can = ComponentFunctionImplemented(h.vdig, int16_t(s));
        if (can)
            Say("selector %ld cando %d", s, can);
        else
            Say("selector %ld cando 0 result %d", s, CallComponentSelector(h.vdig, int16_t(s)));
    }
}

// maxsrc, activesrc, vblank, digrect.
void GetRect(Host& h, const Words& w)
{
    const std::string& c = w[0];
    ComponentInstance vd = h.vdig;
    Rect r{};
    // One handler serves four table rows and picks the call by the command's own name; the last
    // branch is digrect. The rectangle starts as zeros, which is what prints if a failing call
    // leaves it alone.
    ComponentResult e = c == "maxsrc"      ? VDGetMaxSrcRect(vd, 0, &r)
                        : c == "activesrc" ? VDGetActiveSrcRect(vd, 0, &r)
                        : c == "vblank"    ? VDGetVBlankRect(vd, 0, &r)
                                           : VDGetDigitizerRect(vd, &r);
    Say("%s %d %s", c.c_str(), e, RectText(r).c_str());
}

void SetDigRect(Host& h, const Words& w)
{
    // The words come in the order RectText prints them: top, left, bottom, right. "setdigrect 0 0
    // 480 640" therefore asks for 480 lines of 640 pixels.
    Rect r{int16_t(Arg(w, 1, 0)), int16_t(Arg(w, 2, 0)), int16_t(Arg(w, 3, 0)), int16_t(Arg(w, 4, 0))};
    Say("setdigrect %d", VDSetDigitizerRect(h.vdig, &r));
}

// brightness, contrast: set with a value, else read.
void Level(Host& h, const Words& w)
{
    const std::string& c = w[0];
    ComponentInstance vd = h.vdig;
    uint16_t v = uint16_t(Arg(w, 1, 0));
    const bool set = w.size() > 1;
    // Setting also passes the value by pointer, so the number printed afterwards is whatever the
    // call left in v, which may differ from the one typed.
    ComponentResult e = c == "brightness" ? (set ? VDSetBrightness(vd, &v) : VDGetBrightness(vd, &v))
                                          : (set ? VDSetContrast(vd, &v) : VDGetContrast(vd, &v));
    Say("%s %d %u", c.c_str(), e, v);
}

void Levels(Host& h, const Words&)
{
    static const int16_t selectors[] = {kVDGetHueSelect, kVDGetSharpnessSelect, kVDGetSaturationSelect,
                                        kVDGetBlackLevelValueSelect, kVDGetWhiteLevelValueSelect,
                                        kVDSetHueSelect, kVDSetSharpnessSelect, kVDSetSaturationSelect,
                                        kVDSetBlackLevelValueSelect, kVDSetWhiteLevelValueSelect};
    std::string line = "levels";
    for (int16_t s : selectors) {
        // Starts at 1 rather than 0, so a selector that writes zero can be told from one that
        // leaves the value alone. Each entry prints as selector:result:value.
        uint16_t v = 1;
        const ComponentResult e = CallComponentSelector(h.vdig, s, &v);
        line += ' ';
        line += std::to_string(s) + ":" + std::to_string(e) + ":" + std::to_string(v);
    }
    Say("%s", line.c_str());
}

void Defaults(Host& h, const Words&)
{
    uint16_t v[7] = {};
    ComponentResult e = VDGetVideoDefaults(h.vdig, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    Say("defaults %d %u %u %u %u %u %u %u", e, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
}

void AuxBuffer(Host& h, const Words&)
{
    // The handle starts as a non-null dummy and the rectangle as ones, so the answer reveals
    // whether the call overwrote them. The host just compares the handle with null and does not
    // dereference it.
    PixMapHandle pm = reinterpret_cast<PixMapHandle>(&h);
    Rect r{1, 1, 1, 1};
    ComponentResult e = VDGetMaxAuxBuffer(h.vdig, &pm, &r);
    Say("auxbuffer %d %d %s", e, pm != nullptr, RectText(r).c_str());
}

void Info(Host& h, const Words&)
{
    DigitizerInfo info{};
    ComponentResult e = VDGetDigitizerInfo(h.vdig, &info);
    // The four dest numbers are minimum height, minimum width, maximum height and maximum width,
    // with height first in each pair.
    Say("info %d type %d in 0x%x out 0x%x incur 0x%x outcur 0x%x dest %d %d %d %d", e, info.vdigType,
        unsigned(info.inputCapabilityFlags), unsigned(info.outputCapabilityFlags), unsigned(info.inputCurrentFlags),
        unsigned(info.outputCurrentFlags), info.minDestHeight, info.minDestWidth, info.maxDestHeight,
        info.maxDestWidth);
}

void Flags(Host& h, const Words&)
{
    int32_t in = 0, out = 0;
    ComponentResult e = VDGetCurrentFlags(h.vdig, &in, &out);
    Say("flags %d 0x%x 0x%x", e, unsigned(in), unsigned(out));
}

void Inputs(Host& h, const Words&)
{
    int16_t last = 0;
    ComponentResult e = VDGetNumberOfInputs(h.vdig, &last);
    // Printed as an unsigned 16-bit number, so a result of -1 would show as 65535.
    Say("inputs %d %u", e, unsigned(uint16_t(last)));
}

void InputName(Host& h, const Words& w)
{
    Str255 name = {};
    ComponentResult e = VDGetInputName(h.vdig, int32_t(Arg(w, 1, 0)), name);
    Say("inputname %d %s", e, Pascal(name).c_str());
}

void InputFormat(Host& h, const Words& w)
{
    // Starts at -1 so that a call which sets no format is visible in the answer.
    int16_t format = -1;
    ComponentResult e = VDGetInputFormat(h.vdig, int16_t(Arg(w, 1, 0)), &format);
    Say("inputformat %d %d", e, format);
}

void Input(Host& h, const Words& w)
{
    // With a word the input is selected and just the result is printed; without one, the current
    // input is read and printed after the result.
    if (w.size() > 1) {
        Say("input %d", VDSetInput(h.vdig, int16_t(Arg(w, 1, 0))));
        return;
    }
    int16_t input = 0;
    ComponentResult e = VDGetInput(h.vdig, &input);
    Say("input %d %d", e, input);
}

void Standard(Host& h, const Words& w) { Say("standard %d", VDSetInputStandard(h.vdig, int16_t(Arg(w, 1, 0)))); }

void Compression(Host& h, const Words& w)
{
    // Any word other than exactly "on", or no word at all, switches compression off.
    Say("compression %d", VDSetCompressionOnOff(h.vdig, w.size() > 1 && w[1] == "on"));
}

void Format(Host& h, const Words& w)
{
    Rect bounds{};
    // The bounds go in as an empty rectangle and are printed as the digitizer leaves them. A
    // missing depth is passed as 0.
    ComponentResult e = VDSetCompression(h.vdig, ParseType(w[1]), int16_t(Arg(w, 2, 0)), &bounds, 0, 0, 0);
    Say("format %d %s", e, RectText(bounds).c_str());
}

void Types(Host& h, const Words&)
{
    // The list starts as an empty handle that the digitizer is expected to resize. The number of
    // entries is then the handle's size divided by the size of one record, and an error counts as
    // no entries.
    auto list = reinterpret_cast<VDCompressionListHandle>(NewHandle(0));
    ComponentResult e = VDGetCompressionTypes(h.vdig, list);
    const int64_t n =
        e == noErr ? GetHandleSize(reinterpret_cast<Handle>(list)) / int64_t(sizeof(VDCompressionList)) : 0;
    Say("types %d %" PRId64, e, n);
    for (int64_t i = 0; i < n; i++) {
        const VDCompressionList& t = (*list)[i];
        Say("type %" PRId64 " %s typename=%s name=%s flags %d %d", i, TypeText(t.cType).c_str(),
            Pascal(t.typeName).c_str(), Pascal(t.name).c_str(), t.formatFlags, t.compressFlags);
    }
    DisposeHandle(reinterpret_cast<Handle>(list));
}

void Desc(Host& h, const Words&)
{
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    ComponentResult e = VDGetImageDescription(h.vdig, desc);
    // The fields are read just when the handle has exactly the size of an ImageDescription. A bare
    // "desc 0" thus means the call succeeded but left a handle of another size.
    if (e == noErr && GetHandleSize(reinterpret_cast<Handle>(desc)) == int64_t(sizeof(ImageDescription))) {
        const ImageDescription& d = **desc;
        Say("desc %d size %d type %s version %d revision %d vendor %s quality %u %u %dx%d res 0x%x 0x%x "
            "data %d frames %d name=%s depth %d clut %d",
            e, d.idSize, TypeText(d.cType).c_str(), d.version, d.revisionLevel, TypeText(OSType(d.vendor)).c_str(),
            d.temporalQuality, d.spatialQuality, d.width, d.height, unsigned(d.hRes), unsigned(d.vRes), d.dataSize,
            d.frameCount, Pascal(d.name).c_str(), d.depth, d.clutID);
    } else {
        Say("desc %d", e);
    }
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

void Rate(Host& h, const Words& w)
{
    // Turns decimal frames per second into 16.16 fixed point, truncating: 29.97 * 65536 =
    // 1964113.92 becomes 1964113, or 0x1df851.
    Say("rate %d", VDSetFrameRate(h.vdig, Fixed(strtod(w[1].c_str(), nullptr) * kFixed1)));
}

void DataRate(Host& h, const Words&)
{
    int32_t ms = 0, bytes = 0;
    Fixed fps = 0;
    ComponentResult e = VDGetDataRate(h.vdig, &ms, &fps, &bytes);
    // The frame rate prints as the raw fixed-point value, so 0x1e0000 means 30 frames a second.
    Say("datarate %d %d 0x%x %d", e, ms, unsigned(fps), bytes);
}

void SetDataRate(Host& h, const Words& w) { Say("setdatarate %d", VDSetDataRate(h.vdig, int32_t(Arg(w, 1, 0)))); }

void TimeScaleCommand(Host& h, const Words&)
{
    TimeScale scale = 0;
    ComponentResult e = VDGetPreferredTimeScale(h.vdig, &scale);
    Say("timescale %d %d", e, scale);
}

void DeviceName(Host& h, const Words&)
{
    Str255 name = {};
    uint32_t flags = 0;
    ComponentResult e = VDGetDeviceNameAndFlags(h.vdig, name, &flags);
    Say("devicename %d %u %s", e, flags, Pascal(name).c_str());
}

void Ids(Host& h, const Words&)
{
    uint64_t device = 0, input = 0;
    ComponentResult e = VDGetUniqueIDs(h.vdig, &device, &input);
    Say("ids %d 0x%" PRIx64 " 0x%" PRIx64, e, device, input);
}

void SelectIds(Host& h, const Words& w)
{
    // Parsed with strtoull because the IDs are unsigned 64-bit numbers. A "-" also parses, as 0,
    // but the call below then gets a null pointer in place of that ID.
    uint64_t device = strtoull(w[1].c_str(), nullptr, 0), input = strtoull(w[2].c_str(), nullptr, 0);
    Say("selectids %d", VDSelectUniqueIDs(h.vdig, w[1] == "-" ? nullptr : &device, w[2] == "-" ? nullptr : &input));
}

void StateChange(Host& h, const Words& w)
{
    Say("statechange %d", VDCaptureStateChanging(h.vdig, uint32_t(Arg(w, 1, 0))));
}

void TimeBaseCommand(Host& h, const Words&)
{
    // The time base is made on first use and reused after that. Repeating the command puts it back
    // to 0 in 600ths of a second and runs it at normal speed. Main disposes of it after the
    // digitizer is closed.
    if (!h.timeBase) h.timeBase = NewTimeBase();
    SetTimeBaseValue(h.timeBase, 0, 600);
    SetTimeBaseRate(h.timeBase, kFixed1);
    Say("timebase %d", VDSetTimeBase(h.vdig, h.timeBase));
}

void Codec(Host&, const Words& w)
{
    CodecInfo info{};
    // The name is stored with its length in the first byte and is cut to 31 characters. Since the
    // line is split at spaces, the name cannot contain any.
    const size_t n = std::min<size_t>(w[2].size(), 31);
    info.typeName[0] = uint8_t(n);
    memcpy(info.typeName + 1, w[2].data(), n);
    info.formatFlags = int32_t(Arg(w, 3, 0));
    info.compressFlags = int32_t(Arg(w, 4, 0));
    Say("codec %d", QTCodec_Register(ParseType(w[1]), &info));
}

void Clock(Host&, const Words& w)
{
    // Here advance and set have no effect unless the clock is already driven. An unrecognised
    // second word changes nothing, and the current time is printed in each case.
    if (w[1] == "drive") QTClock_Drive(Arg(w, 2, 0));
    else if (w[1] == "advance") QTClock_Advance(Arg(w, 2, 0));
    else if (w[1] == "set") QTClock_Set(Arg(w, 2, 0));
    else if (w[1] == "release") QTClock_Release();
    Say("clock %" PRId64, QTClock_Now());
}

void StartCommand(Host& h, const Words&) { Say("start %d", VDCompressOneFrameAsync(h.vdig)); }

void PullCommand(Host& h, const Words& w)
{
    // The count must come before the options, because the second word is read as a number: "pull
    // hold" would ask for 0 frames.
    long count = Arg(w, 1, 1), step = 1, limit = -1;
    bool hold = false, untilUniform = false;
    for (size_t i = 2; i < w.size(); i++) {
        if (w[i] == "hold") hold = true;
        else if (w[i] == "until-uniform") untilUniform = true;
        else if (w[i] == "step") step = Arg(w, ++i, 1);
        else if (w[i] == "limit") limit = Arg(w, ++i, -1);
    }
    // Without a positive limit, the polls are capped at 1000 for each frame wanted, so "pull 5"
    // gives up after 5000.
    Pull(h, count, step, hold, untilUniform, limit > 0 ? limit : count * 1000);
}

void Held(Host& h, const Words&) { Say("held %zu", h.held.size()); }

void Check(Host& h, const Words&)
{
    size_t same = 0;
    // Sums each buffer again and adds 1 for every match with the sum taken on arrival. With
    // nothing held, both counts are 0 and the answer is "ok".
    for (const HeldFrame& f : h.held) same += Sum(f.data, f.size) == f.sum;
    Say("check %zu %s", h.held.size(), same == h.held.size() ? "ok" : "changed");
}

void Release(Host& h, const Words&)
{
    for (const HeldFrame& f : h.held) VDReleaseCompressBuffer(h.vdig, f.data);
    Say("release %zu", h.held.size());
    // The buffers now belong to the digitizer again, so the entries must go, or main would release
    // them a second time.
    h.held.clear();
}

void Sleep(Host&, const Words& w)
{
    // Waits in real time; a driven clock does not move.
    usleep(useconds_t(Arg(w, 1, 0) * 1000));
    Say("sleep");
}

// The command table: a line whose first word is a row's name and that has
// at least the row's number of words (the name included) runs the row's
// handler; a row without a handler ends the session. Any other line is an
// unknown command.
struct Command {
    const char* name;
    // This minimum protects the handlers: Load, for one, reads w[1] without checking. A handler
    // that indexes a further word needs its row's number raised to match.
    size_t words;
    void (*run)(Host& h, const Words& w);
};

// clang-format off
const Command kCommands[] = {
    {"quit",        1, nullptr},
    {"exit",        1, nullptr},
    {"load",        2, Load},
    {"unload",      2, Unload},
    {"open",        1, Open},
    {"close",       1, Close},
    {"version",     1, Version},
    {"selectors",   1, Selectors},
    {"maxsrc",      1, GetRect},
    {"activesrc",   1, GetRect},
    {"vblank",      1, GetRect},
    {"digrect",     1, GetRect},
    {"setdigrect",  5, SetDigRect},
    {"brightness",  1, Level},
    {"contrast",    1, Level},
    {"levels",      1, Levels},
    {"defaults",    1, Defaults},
    {"auxbuffer",   1, AuxBuffer},
    {"info",        1, Info},
    {"flags",       1, Flags},
    {"inputs",      1, Inputs},
    {"inputname",   1, InputName},
    {"inputformat", 1, InputFormat},
    {"input",       1, Input},
    {"standard",    1, Standard},
    {"compression", 1, Compression},
    {"format",      2, Format},
    {"types",       1, Types},
    {"desc",        1, Desc},
    {"rate",        2, Rate},
    {"datarate",    1, DataRate},
    {"setdatarate", 1, SetDataRate},
    {"timescale",   1, TimeScaleCommand},
    {"devicename",  1, DeviceName},
    {"ids",         1, Ids},
    {"selectids",   3, SelectIds},
    {"statechange", 1, StateChange},
    {"timebase",    1, TimeBaseCommand},
    {"codec",       3, Codec},
    {"clock",       2, Clock},
    {"start",       1, StartCommand},
    {"pull",        1, PullCommand},
    {"held",        1, Held},
    {"check",       1, Check},
    {"release",     1, Release},
    {"sleep",       1, Sleep},
};
// clang-format on

// Runs one command line; false once it ends the session.
bool Run(Host& h, const Words& w)
{
    for (const Command& c : kCommands) {
        // The caller guarantees at least one word. A known name with too few words matches no row,
        // so "load" alone is answered as an unknown command.
        if (w[0] != c.name || w.size() < c.words) continue;
        if (!c.run) return false;
        c.run(h, w);
        return true;
    }
    Say("error unknown command %s", w[0].c_str());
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
        // strtok writes into the line buffer, so the words are copied into strings before the next
        // read reuses it.
        for (char* p = strtok(line, " \t\r\n"); p; p = strtok(nullptr, " \t\r\n")) words.emplace_back(p);
        if (words.empty() || words[0][0] == '#') continue;
        if (!Run(h, words)) break;
    }
    if (h.vdig) {
        // The order of the teardown matters: held buffers go back while their instance is still
        // open, and the instance closes before the time base it may be using is deleted and before
        // the libraries are unregistered.
        for (const HeldFrame& f : h.held) VDReleaseCompressBuffer(h.vdig, f.data);
        CloseComponent(h.vdig);
    }
    DisposeTimeBase(h.timeBase);
    for (const std::string& path : h.libraries) UnregisterComponentLibrary(path.c_str());
    if (in != stdin) fclose(in);
    return 0;
}
