// The USB grabber stand-in: node handlers answering the group-'V' commands
// for simulated USB grabbers, and the test-pattern frame path (render, crop,
// nearest-pixel scale, turn, convert).
#include "sim/usb_standin.h"

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rotate.h"
#include "grabber/imbrex_caps.h"
#include "grabber/imbrex_models.h"
#include "mac/common/Config/src/ZetVesaModes.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct UsbStandinGrabber {
    UsbStandin* owner = nullptr;
    std::string node;
    std::mutex mu;
    std::string serial;
    std::map<int32_t, std::vector<uint8_t>> props;
    std::vector<vesa_videomode> modes;
    ioctl_setparams params{};
    ioctl_videomode mode{};
    uint32_t generation = 1; // raised by every mode change
    uint32_t frame = 0;      // frames delivered
    int ps2 = 0;
    ioctl_sendps2 lastPs2{};
};

struct UsbStandin {
    DevNodeServer* server = nullptr;
    std::mutex mu;
    FILE* log = nullptr;
    std::vector<std::unique_ptr<UsbStandinGrabber>> grabbers;
};

namespace {

// Per connection: the mode generation the client last saw.
struct Connection {
    uint32_t generation;
};

template <class T> void Put(UsbStandinGrabber* g, int32_t id, const T& v)
{
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    g->props[id] = std::move(b);
}

void PutString(UsbStandinGrabber* g, int32_t id, const char* s)
{
    std::vector<uint8_t> b(256, 0);
    strncpy(reinterpret_cast<char*>(b.data()), s, 255);
    g->props[id] = std::move(b);
}

void Log(UsbStandinGrabber* g, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(UsbStandinGrabber* g, const char* fmt, ...)
{
    FILE* f;
    {
        std::lock_guard<std::mutex> l(g->owner->mu);
        f = g->owner->log;
    }
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(f, "usbsim: %s: ", g->node.c_str());
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    fflush(f);
    va_end(ap);
}

int Open(DevNodeRequest* rq, int)
{
    auto* g = static_cast<UsbStandinGrabber*>(rq->node);
    auto* c = new Connection;
    std::lock_guard<std::mutex> l(g->mu);
    c->generation = g->generation;
    rq->connection = c;
    return 0;
}

void Close(DevNodeRequest* rq, bool)
{
    delete static_cast<Connection*>(rq->connection);
}

// Renders the RGB24 picture w x h of frame n into buf.
void Render(uint8_t* buf, int32_t w, int32_t h, uint32_t n)
{
    for (int32_t y = 0; y < h; y++) {
        uint8_t* row = buf + size_t(y) * size_t(w) * 3;
        const uint8_t gval = uint8_t(y - int32_t(n));
        for (int32_t x = 0; x < w; x++) {
            row[3 * x] = uint8_t(x - int32_t(n));
            row[3 * x + 1] = gval;
            row[3 * x + 2] = (((x - int32_t(n)) >> 5) ^ ((y - int32_t(n)) >> 5)) & 1 ? 0xE0 : 0x20;
        }
    }
}

// Nearest-pixel scale of an RGB24 picture.
void ScaleNearest(uint8_t* dst, int32_t dw, int32_t dh, const uint8_t* src, int32_t sw, int32_t sh)
{
    for (int32_t y = 0; y < dh; y++) {
        const int32_t sy = int32_t(int64_t(y) * sh / dh);
        const uint8_t* srow = src + size_t(sy) * size_t(sw) * 3;
        uint8_t* drow = dst + size_t(y) * size_t(dw) * 3;
        for (int32_t x = 0; x < dw; x++) {
            const int32_t sx = int32_t(int64_t(x) * sw / dw);
            memcpy(drow + 3 * x, srow + 3 * sx, 3);
        }
    }
}

// RGB24 into any uncompressed format; Y8 and NV12 go through I420, whose
// planes they share.
bool ConvertFromRgb24(uint8_t* dst, uint32_t format, const uint8_t* src, int32_t w, int32_t h)
{
    const uint32_t id = format & ZetFormat_IdMask;
    if (id != ZetFormat_Y8 && id != ZetFormat_NV12) return zetcom_convert(dst, id, src, ZetFormat_RGB24, w, h, 0);
    std::vector<uint8_t> i420(zetcom_format_bytes(ZetFormat_I420, w, h));
    if (i420.empty() || !zetcom_convert(i420.data(), ZetFormat_I420, src, ZetFormat_RGB24, w, h, 0)) return false;
    const size_t luma = size_t(w) * size_t(h);
    memcpy(dst, i420.data(), luma);
    if (id == ZetFormat_NV12) {
        const size_t chroma = luma / 4;
        for (size_t i = 0; i < chroma; i++) {
            dst[luma + 2 * i] = i420[luma + i];
            dst[luma + 2 * i + 1] = i420[luma + chroma + i];
        }
    }
    return true;
}

struct GrabRequest {
    uint64_t buffer;
    uint32_t bufferLen;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t imageLen;
    int32_t result;
};

int Grab(DevNodeRequest* rq, UsbStandinGrabber* g, Connection* c, GrabRequest* r)
{
    ioctl_videomode mode;
    uint32_t n;
    {
        std::lock_guard<std::mutex> l(g->mu);
        mode = g->mode;
        n = g->frame;
        if (!mode.width || !mode.height) {
            r->mode = {};
            r->result = ZET_FRAME_NO_SIGNAL;
            return 0;
        }
        r->mode = mode;
        if (c->generation != g->generation) {
            // The picture changed under the client: it must detect again.
            c->generation = g->generation;
            r->result = ZET_FRAME_MODE_CHANGED;
            return 0;
        }
    }
    const uint32_t format = r->format;
    if (zetcom_format_bpp(format) <= 0 || zetcom_format_is_compressed(format)) {
        r->result = ZET_FRAME_ERROR;
        return 0;
    }
    const uint32_t scale = zetcom_format_scale(format);
    const uint32_t rot = zetcom_format_rotation(format);
    const bool hasCrop = r->crop.width > 0 && r->crop.height > 0;
    const bool scaling = scale != 0 && hasCrop && (r->crop.width != mode.width || r->crop.height != mode.height);
    zet_rect window{0, 0, mode.width, mode.height};
    int32_t ow, oh;
    if (scaling) {
        ow = r->crop.width;
        oh = r->crop.height;
    } else {
        if (hasCrop) {
            window = r->crop;
            if (!zetcom_crop_normalize_rect(&window, mode.width, mode.height, format)) {
                r->result = ZET_FRAME_INVALID;
                return 0;
            }
        }
        ow = window.width;
        oh = window.height;
    }
    const uint32_t outBytes = zetcom_format_bytes(format, ow, oh);
    if (outBytes == 0 || uint64_t(ow) * uint64_t(oh) > (1u << 26)) {
        r->result = ZET_FRAME_INVALID;
        return 0;
    }
    if (outBytes > r->bufferLen) {
        r->result = ZET_FRAME_MODE_CHANGED;
        return 0;
    }
    if (rot == ZetRotate_CCW || rot == ZetRotate_CW || rot == ZetRotate_180) {
        if ((ow | oh) & 1) {
            r->result = ZET_FRAME_INVALID;
            return 0;
        }
    }
    // Picture, cut to the window (through the crop code), scaled, turned.
    const size_t full = size_t(mode.width) * size_t(mode.height) * 3;
    std::vector<uint8_t> a(std::max(full, size_t(ow) * size_t(oh) * 3));
    Render(a.data(), mode.width, mode.height, n);
    zetcom_image img{a.data(), uint32_t(a.size()), mode.width, mode.height, ZetFormat_RGB24};
    if (!scaling && (window.width != mode.width || window.height != mode.height)) {
        zetcom_image cut{a.data(), uint32_t(a.size()), 0, 0, 0};
        zet_rect w = window;
        if (!zetcom_crop(&img, &cut, &w)) {
            r->result = ZET_FRAME_INVALID;
            return 0;
        }
        img = cut;
    }
    std::vector<uint8_t> b;
    if (scaling) {
        b.resize(size_t(ow) * size_t(oh) * 3);
        ScaleNearest(b.data(), ow, oh, img.data, img.width, img.height);
        a.swap(b);
        img = zetcom_image{a.data(), uint32_t(a.size()), ow, oh, ZetFormat_RGB24};
    }
    if (rot == ZetRotate_180) {
        zetcom_rotate180(&img);
    } else if (rot == ZetRotate_CCW || rot == ZetRotate_CW) {
        b.resize(size_t(ow) * size_t(oh) * 3);
        zetcom_image t{b.data(), uint32_t(b.size()), 0, 0, 0};
        if (!zetcom_rotate90(&t, &img, rot == ZetRotate_CW ? 1 : 0)) {
            r->result = ZET_FRAME_ERROR;
            return 0;
        }
        a.swap(b);
        img = zetcom_image{a.data(), uint32_t(a.size()), t.width, t.height, ZetFormat_RGB24};
    }
    std::vector<uint8_t> out(outBytes);
    if (!ConvertFromRgb24(out.data(), format, img.data, img.width, img.height)) {
        r->result = ZET_FRAME_ERROR;
        return 0;
    }
    const int err = DevNodeRequest_CopyOut(rq, out.data(), r->buffer, outBytes);
    if (err < 0) return err;
    {
        std::lock_guard<std::mutex> l(g->mu);
        g->frame++;
    }
    r->crop = scaling ? zet_rect{0, 0, ow, oh} : window;
    if (rot == ZetRotate_CCW || rot == ZetRotate_CW) std::swap(r->crop.width, r->crop.height);
    r->imageLen = outBytes;
    r->result = ZET_FRAME_OK;
    return 0;
}

template <class Rec> int GrabFrame2(DevNodeRequest* rq, UsbStandinGrabber* g, Connection* c, Rec* rec)
{
    GrabRequest r{rec->buffer, rec->buffer_len, rec->format, rec->crop, {}, 0, ZET_FRAME_ERROR};
    const int err = Grab(rq, g, c, &r);
    if (err < 0) return err;
    rec->crop = r.crop;
    rec->mode = r.mode;
    rec->image_len = r.imageLen;
    rec->result = r.result;
    return 0;
}

int GetProperty(UsbStandinGrabber* g, zet_ioctl_property* p)
{
    std::lock_guard<std::mutex> l(g->mu);
    if (p->id == ZetKey_VGAMode) {
        custom_videomode m;
        memcpy(&m, p->value, sizeof(m));
        if (m.index < 0 || size_t(m.index) >= g->modes.size()) return -DEVNODE_EINVAL;
        m.mode = g->modes[size_t(m.index)];
        memcpy(p->value, &m, sizeof(m));
        return 0;
    }
    auto it = g->props.find(p->id);
    if (it == g->props.end()) return -DEVNODE_EINVAL;
    memset(p->value, 0, sizeof(p->value));
    memcpy(p->value, it->second.data(), std::min(it->second.size(), sizeof(p->value)));
    return 0;
}

int SetProperty(UsbStandinGrabber* g, const zet_ioctl_property* p)
{
    std::lock_guard<std::mutex> l(g->mu);
    if (p->id == ZetKey_VGAMode) {
        custom_videomode m;
        memcpy(&m, p->value, sizeof(m));
        if (m.index < 0 || size_t(m.index) >= g->modes.size()) return -DEVNODE_EINVAL;
        g->modes[size_t(m.index)] = m.mode;
        return 0;
    }
    switch (p->id) {
    case ZetKey_TuneInterval: case ZetKey_NoiseFilter: case ZetKey_HSyncThreshold: case ZetKey_VSyncThreshold:
    case ZetKey_EDID: case ZetKey_EDID256: case ZetKey_LogLevel: case ZetKey_UserData: case ZetKey_MeasureInterval:
        break;
    default:
        return -DEVNODE_EINVAL; // read-only or unknown
    }
    auto it = g->props.find(p->id);
    if (it == g->props.end()) return -DEVNODE_EINVAL;
    memcpy(it->second.data(), p->value, std::min(it->second.size(), sizeof(p->value)));
    return 0;
}

int Ioctl(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    auto* g = static_cast<UsbStandinGrabber*>(rq->node);
    auto* c = static_cast<Connection*>(rq->connection);
    switch (command) {
    case HALCYX_IOC_GETSN: {
        std::lock_guard<std::mutex> l(g->mu);
        memset(record, 0, 32);
        memcpy(record, g->serial.c_str(), std::min<size_t>(g->serial.size(), 31));
        return 0;
    }
    case HALCYX_IOC_GETPARAMS: {
        std::lock_guard<std::mutex> l(g->mu);
        memcpy(record, &g->params, sizeof(g->params));
        return 0;
    }
    case HALCYX_IOC_SETPARAMS: {
        ioctl_setparams p;
        memcpy(&p, record, sizeof(p));
        std::lock_guard<std::mutex> l(g->mu);
        ioctl_setparams& q = g->params;
        if (p.flags & ZET_PARAMS_HSHIFT) q.hshift = p.hshift;
        if (p.flags & ZET_PARAMS_PHASE) q.phase = p.phase;
        if (p.flags & ZET_PARAMS_GAIN_OFFSET) {
            q.gain_r = p.gain_r, q.gain_g = p.gain_g, q.gain_b = p.gain_b;
            q.offset_r = p.offset_r, q.offset_g = p.offset_g, q.offset_b = p.offset_b;
        }
        if (p.flags & ZET_PARAMS_VSHIFT) q.vshift = p.vshift;
        if (p.flags & ZET_PARAMS_PLLSHIFT) q.pllshift = p.pllshift;
        if (p.flags & ZET_PARAMS_GRAB_FLAGS)
            q.grab_flags = (q.grab_flags & ~p.grab_flags_mask) | (p.grab_flags & p.grab_flags_mask);
        q.flags |= p.flags;
        return 0;
    }
    case HALCYX_IOC_DETECT_VIDEO_MODE: {
        std::lock_guard<std::mutex> l(g->mu);
        memcpy(record, &g->mode, sizeof(g->mode));
        c->generation = g->generation;
        return 0;
    }
    case HALCYX_IOC_GET_PROPERTY:
        return GetProperty(g, static_cast<zet_ioctl_property*>(record));
    case HALCYX_IOC_SET_PROPERTY:
        return SetProperty(g, static_cast<const zet_ioctl_property*>(record));
    case HALCYX_IOC_SENDPS2: {
        ioctl_sendps2 p;
        memcpy(&p, record, sizeof(p));
        if (p.count < 0 || p.count > 64 || (p.address != 1 && p.address != 2)) return -DEVNODE_EINVAL;
        {
            std::lock_guard<std::mutex> l(g->mu);
            g->ps2++;
            g->lastPs2 = p;
        }
        char hex[3 * 64 + 1] = {};
        for (int i = 0; i < p.count; i++) snprintf(hex + 3 * i, 4, " %02X", p.data[i]);
        Log(g, "PS/2 %s:%s", p.address == 1 ? "keyboard" : "mouse", hex);
        return 0;
    }
    case HALCYX_IOC_GRABFRAME2_32:
        return GrabFrame2(rq, g, c, static_cast<ioctl_grabframe2_32*>(record));
    case HALCYX_IOC_GRABFRAME2_64:
        return GrabFrame2(rq, g, c, static_cast<ioctl_grabframe2_64*>(record));
    default:
        return -ZET_ENOCMD;
    }
}

const DevNodeSwitch kSwitch = {Open, Close, nullptr, Ioctl};

uint32_t CapsOf(uint32_t type)
{
    uint32_t caps = ZET_CAPS_VGA | ZET_CAPS_DVI | ZET_CAPS_EDID | ZET_CAPS_NOISE_FILTER | ZET_CAPS_SYNC_THRESHOLD |
                    ZET_CAPS_HSYNC_THRESHOLD | ZET_CAPS_VSYNC_THRESHOLD;
    if (type == USBSTANDIN_TYPE_KVM) caps |= ZET_CAPS_KVM;
    return caps;
}

} // namespace

void UsbStandin_PatternPixel(uint32_t n, int32_t x, int32_t y, uint8_t rgb[3])
{
    rgb[0] = uint8_t(x - int32_t(n));
    rgb[1] = uint8_t(y - int32_t(n));
    rgb[2] = (((x - int32_t(n)) >> 5) ^ ((y - int32_t(n)) >> 5)) & 1 ? 0xE0 : 0x20;
}

UsbStandin* UsbStandin_Create(const char* dir)
{
    DevNodeServer* server = DevNodeServer_Create(dir);
    if (!server) return nullptr;
    auto* s = new UsbStandin;
    s->server = server;
    return s;
}

void UsbStandin_Delete(UsbStandin* s)
{
    if (!s) return;
    DevNodeServer_Delete(s->server);
    delete s;
}

const char* UsbStandin_Dir(UsbStandin* s)
{
    return s ? DevNodeServer_Dir(s->server) : nullptr;
}

void UsbStandin_SetLog(UsbStandin* s, FILE* log)
{
    if (!s) return;
    std::lock_guard<std::mutex> l(s->mu);
    s->log = log;
}

UsbStandinGrabber* UsbStandin_AddGrabber(UsbStandin* s, int index, const char* serial, uint32_t productType)
{
    if (!s || index < 0 || index >= ZET_MAX_DEVICES || !serial) return nullptr;
    auto g = std::make_unique<UsbStandinGrabber>();
    g->owner = s;
    g->serial = serial;
    g->node = "halcyx" + std::to_string(index);
    Put(g.get(), ZetKey_ProductId, uint16_t(productType));
    Put(g.get(), ZetKey_ProductType, int32_t(productType));
    Put(g.get(), ZetKey_HasNoiseFilter, int32_t(1));
    zet_adjustment_range range{};
    range.flags = range.valid_flags = 0x3F;
    range.hshift_min = -256, range.hshift_max = 256;
    range.phase_min = 0, range.phase_max = 31;
    range.offset_min = 0, range.offset_max = 63;
    range.gain_min = 0, range.gain_max = 255;
    range.vshift_min = -64, range.vshift_max = 64;
    range.pll_min = -128, range.pll_max = 128;
    Put(g.get(), ZetKey_AdjustmentsRange, range);
    Put(g.get(), ZetKey_Version, zet_version{3, 30, 3, 8});
    Put(g.get(), ZetKey_KVMCapable, int32_t(productType == USBSTANDIN_TYPE_KVM));
    Put(g.get(), ZetKey_MeasureInterval, int32_t(10000));
    Put(g.get(), ZetKey_HasEDID, int32_t(1));
    PutString(g.get(), ZetKey_ProductName, ImbrexModel_Name(productType));
    Put(g.get(), ZetKey_TuneInterval, int32_t(240000));
    Put(g.get(), ZetKey_NoiseFilter, int32_t(0));
    Put(g.get(), ZetKey_HSyncThreshold, uint8_t(0x60));
    Put(g.get(), ZetKey_VSyncThreshold, uint8_t(0x60));
    Put(g.get(), ZetKey_DeviceCaps, CapsOf(productType));
    Put(g.get(), ZetKey_BusType, int32_t(1));
    Put(g.get(), ZetKey_LogLevel, int32_t(0));
    PutString(g.get(), ZetKey_BuildDate, "Dec 17 2026");
    PutString(g.get(), ZetKey_BuildTime, "03:00:00");
    g->props[ZetKey_EDID] = std::vector<uint8_t>(128, 0);
    g->props[ZetKey_EDID256] = std::vector<uint8_t>(256, 0);
    g->modes.assign(videomodes, videomodes + VESA_NUM_MODES);
    g->params.gain_r = g->params.gain_g = g->params.gain_b = 128;
    g->params.offset_r = g->params.offset_g = g->params.offset_b = 32;
    g->mode = {1920, 1080, 60000};
    UsbStandinGrabber* raw = g.get();
    {
        std::lock_guard<std::mutex> l(s->mu);
        s->grabbers.push_back(std::move(g));
    }
    if (DevNodeServer_AddNode(s->server, raw->node.c_str(), &kSwitch, raw) != 0) return nullptr;
    return raw;
}

void UsbStandin_SetMode(UsbStandinGrabber* g, int32_t width, int32_t height, int32_t vfreq)
{
    if (!g) return;
    if (width < 0 || height < 0 || width > 8192 || height > 8192) return;
    {
        std::lock_guard<std::mutex> l(g->mu);
        g->mode = {width, height, vfreq};
        if (!width || !height) g->mode = {};
        g->generation++;
    }
    Log(g, "mode %dx%d at %d mHz", width, height, vfreq);
}

bool UsbStandin_SetStdMode(UsbStandinGrabber* g, int k)
{
    if (!g || k < 0 || k >= VESA_NUM_STD_MODES) return false;
    const vesa_videomode& m = videomodes[VESA_NUM_CUSTOM_MODES + k];
    if (!(m.Type & VESA_MODE_VALID) || !m.HorAddrTime || !m.VerAddrTime) return false;
    UsbStandin_SetMode(g, m.HorAddrTime, m.VerAddrTime, int32_t(m.VerFrequency));
    return true;
}

int UsbStandin_Grabs(UsbStandinGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> l(g->mu);
    return int(g->frame);
}

int UsbStandin_PS2Count(UsbStandinGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> l(g->mu);
    return g->ps2;
}

ioctl_sendps2 UsbStandin_LastPS2(UsbStandinGrabber* g)
{
    if (!g) return {};
    std::lock_guard<std::mutex> l(g->mu);
    return g->lastPs2;
}

int UsbStandin_OpenNow(UsbStandinGrabber* g)
{
    return g ? DevNodeServer_OpenCount(g->owner->server, g->node.c_str()) : 0;
}
