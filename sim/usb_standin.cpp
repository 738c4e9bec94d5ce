// The USB grabber stand-in: node handlers answering the group-'V' commands
// for simulated USB grabbers, and the test-pattern frame path (each output
// pixel drawn from the pattern through crop, nearest-pixel scale and turn,
// converted and copied out a band of rows at a time).
#include "sim/usb_standin.h"

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "records/imbrex_caps.h"
#include "records/imbrex_models.h"
#include "records/ZetVesaModes.h"
#include "sim/node_commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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
    int detections = 0;      // mode detections asked for
    bool failing = false;  // detections and grabs fail
    bool holding = false;  // grabs wait until released
    int held = 0;          // grabs waiting now
    std::condition_variable released;
    std::map<int32_t, int> propertyWrites;  // accepted writes by property id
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

// Per connection: the mode generation the client last saw, and the scratch
// of its frame path, kept from one grab to the next (a frame allocates
// nothing once its size was seen: freed and re-faulted megabytes a frame made
// large formats crawl).
struct Connection {
    uint32_t generation;
    std::vector<uint8_t> rgb;  // a band of the picture in RGB24
    std::vector<uint8_t> band; // the band in the client's format
    std::vector<uint8_t> i420; // Y8 and NV12 go through I420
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
    auto* c = new (std::nothrow) Connection;
    if (!c) return -DEVNODE_ENOMEM;
    std::lock_guard<std::mutex> l(g->mu);
    c->generation = g->generation;
    rq->connection = c;
    return 0;
}

void Close(DevNodeRequest* rq, bool)
{
    delete static_cast<Connection*>(rq->connection);
}

// Largest picture side and size the stand-in delivers (its largest mode).
constexpr int32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = uint64_t(kMaxSide) * kMaxSide;
// Rows of picture worked at a time; the pattern repeats every 256 rows, so
// an unscaled, unturned picture is made of copies of its first band.
constexpr int32_t kBandRows = 256;

// Where the rows of a picture's planes lie, for formats whose rows can be
// made a band at a time: per plane its offset in a picture of `rows` rows,
// its bytes a row and how many picture rows make one of its rows.
struct Plane {
    uint64_t offset;
    uint64_t rowBytes;
    int32_t div;
};
int Planes(uint32_t id, int32_t width, int32_t rows, Plane out[3])
{
    const uint64_t w = uint64_t(width), h = uint64_t(rows);
    switch (id) {
    case ZetFormat_I420: case ZetFormat_YV12:
        if ((width | rows) & 1) return 0;
        out[0] = {0, w, 1};
        out[1] = {w * h, w / 2, 2};
        out[2] = {w * h + w * h / 4, w / 2, 2};
        return 3;
    case ZetFormat_NV12:
        if ((width | rows) & 1) return 0;
        out[0] = {0, w, 1};
        out[1] = {w * h, w, 2};
        return 2;
    default: {
        const int32_t bits = zetcom_format_bpp(id);
        if (bits < 8 || (id != ZetFormat_Y8 && (w * uint64_t(bits)) % 8)) return 0;
        if ((id == ZetFormat_YUY2 || id == ZetFormat_2VUY) && (width & 1)) return 0;
        out[0] = {0, w * uint64_t(bits) / 8, 1};
        return 1;
    }
    }
}

// RGB24 into any uncompressed format; Y8 and NV12 go through I420, whose
// planes they share.
bool ConvertFromRgb24(Connection* c, uint8_t* dst, uint32_t format, const uint8_t* src, int32_t w, int32_t h)
{
    const uint32_t id = format & ZetFormat_IdMask;
    if (id != ZetFormat_Y8 && id != ZetFormat_NV12) return zetcom_convert(dst, id, src, ZetFormat_RGB24, w, h, 0);
    const size_t bytes = zetcom_format_bytes(ZetFormat_I420, w, h);
    if (bytes == 0) return false;
    if (c->i420.size() < bytes) c->i420.resize(bytes);
    uint8_t* i420 = c->i420.data();
    if (!zetcom_convert(i420, ZetFormat_I420, src, ZetFormat_RGB24, w, h, 0)) return false;
    const size_t luma = size_t(w) * size_t(h);
    memcpy(dst, i420, luma);
    if (id == ZetFormat_NV12) {
        const size_t chroma = luma / 4;
        for (size_t i = 0; i < chroma; i++) {
            dst[luma + 2 * i] = i420[luma + i];
            dst[luma + 2 * i + 1] = i420[luma + chroma + i];
        }
    }
    return true;
}

// The frame a grab asks for: the picture's part (window), the size it is
// scaled to (nearest pixel) and the turn, in output rows.
struct Shape {
    ioctl_videomode mode;
    zet_rect window;  // picture part when not scaling
    bool scaling;
    uint32_t rot;
    int32_t ow, oh;   // before the turn
    int32_t tw, th;   // after it
};

// Pattern pixel of output pixel (x, y) of the turned, scaled picture.
inline void OutputPixel(const Shape& s, uint32_t n, int32_t x, int32_t y, uint8_t* rgb)
{
    int32_t px = x, py = y; // in the unturned picture
    switch (s.rot) {
    case ZetRotate_180: px = s.ow - 1 - x, py = s.oh - 1 - y; break;
    case ZetRotate_CW: px = y, py = s.oh - 1 - x; break;
    case ZetRotate_CCW: px = s.ow - 1 - y, py = x; break;
    default: break;
    }
    const int32_t sx = s.scaling ? int32_t(int64_t(px) * s.mode.width / s.ow) : s.window.x + px;
    const int32_t sy = s.scaling ? int32_t(int64_t(py) * s.mode.height / s.oh) : s.window.y + py;
    UsbStandin_PatternPixel(n, sx, sy, rgb);
}

// Renders output rows [y0, y0 + rows) of frame n in RGB24 into dst.
void RenderBand(const Shape& s, uint32_t n, int32_t y0, int32_t rows, uint8_t* dst)
{
    if (!s.scaling && s.rot == ZetRotate_None) {
        // The pattern repeats every 256 pixels along a row too: the first
        // 256 are drawn, the rest copied from them.
        const int32_t drawn = std::min(s.tw, kBandRows);
        const size_t rowBytes = size_t(s.tw) * 3;
        for (int32_t r = 0; r < rows; r++) {
            uint8_t* row = dst + size_t(r) * rowBytes;
            const int32_t yy = s.window.y + y0 + r - int32_t(n);
            const uint8_t green = uint8_t(yy);
            for (int32_t x = 0; x < drawn; x++) {
                const int32_t xx = s.window.x + x - int32_t(n);
                row[3 * x] = uint8_t(xx);
                row[3 * x + 1] = green;
                row[3 * x + 2] = ((xx >> 5) ^ (yy >> 5)) & 1 ? 0xE0 : 0x20;
            }
            for (size_t done = size_t(drawn) * 3; done < rowBytes;) {
                const size_t step = std::min(done, rowBytes - done);
                memcpy(row + done, row, step);
                done += step;
            }
        }
        return;
    }
    for (int32_t r = 0; r < rows; r++)
        for (int32_t x = 0; x < s.tw; x++) OutputPixel(s, n, x, y0 + r, dst + (size_t(r) * size_t(s.tw) + size_t(x)) * 3);
}

// Makes the frame a band at a time and copies each band's plane rows out to
// the client's buffer; into a buffer the client lent the node (view, the
// server's view of it), packed formats are drawn and converted straight in
// place: one write of each frame. 0, a frame result (> 0) or a negated error.
int MakeFrame(DevNodeRequest* rq, Connection* c, const Shape& s, uint32_t format, uint32_t n, uint64_t buffer,
              uint8_t* view)
{
    const uint32_t id = format & ZetFormat_IdMask;
    Plane full[3], band[3];
    int planes = Planes(id, s.tw, s.th, full);
    // Formats whose rows cannot be cut apart are made whole (still bounded
    // by the picture limits).
    const int32_t bandRows = planes ? std::min(kBandRows, s.th) : s.th;
    if (planes) Planes(id, s.tw, bandRows, band);
    const size_t rgbBytes = size_t(s.tw) * size_t(bandRows) * 3;
    const size_t bandBytes = zetcom_format_bytes(format, s.tw, bandRows);
    if (bandBytes == 0) return ZET_FRAME_INVALID;
    // RGB24 is drawn straight into the band.
    const bool direct = id == ZetFormat_RGB24;
    // Packed rows (or a whole frame) go straight into a lent buffer.
    const bool inPlace = view && planes <= 1 && id != ZetFormat_Y8; // Y8 is made through I420, by even rows
    if (!direct && c->rgb.size() < rgbBytes) c->rgb.resize(rgbBytes);
    if (!inPlace && c->band.size() < bandBytes) c->band.resize(bandBytes);
    // The pattern repeats every 256 rows: unscaled and unturned, every band
    // is a copy of the first.
    const bool repeats = !s.scaling && s.rot == ZetRotate_None;
    for (int32_t y0 = 0; y0 < s.th; y0 += bandRows) {
        const int32_t rows = std::min(bandRows, s.th - y0);
        if (inPlace) {
            const uint64_t rowBytes = planes ? full[0].rowBytes : 0;
            uint8_t* dst = view + uint64_t(y0) * rowBytes;
            if (y0 > 0 && repeats) {
                memcpy(dst, view, size_t(uint64_t(rows) * rowBytes));
                continue;
            }
            uint8_t* rgb = direct ? dst : c->rgb.data();
            RenderBand(s, n, y0, rows, rgb);
            if (!direct && !ConvertFromRgb24(c, dst, format, rgb, s.tw, rows)) return ZET_FRAME_ERROR;
            continue;
        }
        uint8_t* rgb = direct ? c->band.data() : c->rgb.data();
        if (y0 == 0 || !repeats) {
            RenderBand(s, n, y0, rows, rgb);
            if (!direct && !ConvertFromRgb24(c, c->band.data(), format, rgb, s.tw, planes ? bandRows : rows))
                return ZET_FRAME_ERROR;
        }
        if (!planes) {
            const int err = DevNodeRequest_CopyOut(rq, c->band.data(), buffer, bandBytes);
            if (err < 0) return err;
            continue;
        }
        for (int p = 0; p < planes; p++) {
            const uint64_t at = full[p].offset + uint64_t(y0 / full[p].div) * full[p].rowBytes;
            const uint64_t bytes = uint64_t(rows / full[p].div) * full[p].rowBytes;
            const int err = DevNodeRequest_CopyOut(rq, c->band.data() + band[p].offset, buffer + at, bytes);
            if (err < 0) return err;
        }
    }
    return ZET_FRAME_OK;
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

// Everything a request asks is checked against the picture limits, the
// buffer it gives and the memory it declared before any work is done.
int Grab(DevNodeRequest* rq, UsbStandinGrabber* g, Connection* c, GrabRequest* r)
{
    Shape s{};
    uint32_t n;
    {
        std::lock_guard<std::mutex> l(g->mu);
        s.mode = g->mode;
        n = g->frame;
        if (!s.mode.width || !s.mode.height) {
            r->mode = {};
            r->result = ZET_FRAME_NO_SIGNAL;
            return 0;
        }
        r->mode = s.mode;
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
    const bool hasCrop = r->crop.width > 0 && r->crop.height > 0;
    s.rot = zetcom_format_rotation(format);
    s.scaling = zetcom_format_scale(format) != 0 && hasCrop &&
                (r->crop.width != s.mode.width || r->crop.height != s.mode.height);
    s.window = zet_rect{0, 0, s.mode.width, s.mode.height};
    if (s.scaling) {
        s.ow = r->crop.width;
        s.oh = r->crop.height;
    } else {
        if (hasCrop) {
            s.window = r->crop;
            if (!zetcom_crop_normalize_rect(&s.window, s.mode.width, s.mode.height, format)) {
                r->result = ZET_FRAME_INVALID;
                return 0;
            }
        }
        s.ow = s.window.width;
        s.oh = s.window.height;
    }
    const uint32_t outBytes = zetcom_format_bytes(format, s.ow, s.oh);
    if (outBytes == 0 || s.ow > kMaxSide || s.oh > kMaxSide || uint64_t(s.ow) * uint64_t(s.oh) > kMaxPixels) {
        r->result = ZET_FRAME_INVALID;
        return 0;
    }
    if (outBytes > r->bufferLen) {
        r->result = ZET_FRAME_MODE_CHANGED;
        return 0;
    }
    // The buffer must lie in memory the client declared: a request that
    // promises more than it gives is refused before any work.
    const int window = DevNodeRequest_CheckWindow(rq, r->buffer, outBytes);
    if (window < 0) return window;
    const bool quarter = s.rot == ZetRotate_CCW || s.rot == ZetRotate_CW;
    if ((quarter || s.rot == ZetRotate_180) && ((s.ow | s.oh) & 1)) {
        r->result = ZET_FRAME_INVALID;
        return 0;
    }
    s.tw = quarter ? s.oh : s.ow;
    s.th = quarter ? s.ow : s.oh;
    int made;
    try {
        // A buffer the client lent the node is written in place.
        const uint64_t frameBytes = std::max<uint64_t>(outBytes, zetcom_format_bytes(format, s.tw, s.th));
        made = MakeFrame(rq, c, s, format, n, r->buffer,
                         static_cast<uint8_t*>(DevNodeRequest_Direct(rq, r->buffer, frameBytes)));
    } catch (const std::bad_alloc&) {
        made = ZET_FRAME_NO_MEMORY;
    }
    if (made < 0) {
        // The client did not take the frame (memory it declared but does not
        // have, or it left): what was made for it is not kept.
        std::vector<uint8_t>().swap(c->rgb);
        std::vector<uint8_t>().swap(c->band);
        std::vector<uint8_t>().swap(c->i420);
        return made;
    }
    if (made != ZET_FRAME_OK) {
        r->result = made;
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(g->mu);
        g->frame++;
    }
    r->crop = s.scaling ? zet_rect{0, 0, s.ow, s.oh} : s.window;
    if (quarter) std::swap(r->crop.width, r->crop.height);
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
    // The 128-byte EDID is the first block of the 256-byte one.
    auto it = g->props.find(p->id == ZetKey_EDID ? int32_t(ZetKey_EDID256) : p->id);
    if (it == g->props.end()) return -DEVNODE_EINVAL;
    memset(p->value, 0, sizeof(p->value));
    if (p->id == ZetKey_EDID) {
        memcpy(p->value, it->second.data(), 128);
        return 0;
    }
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
    g->propertyWrites[p->id]++;
    if (p->id == ZetKey_EDID) {
        // A base block alone: the extension reads back blank.
        std::vector<uint8_t>& e = g->props[ZetKey_EDID256];
        memcpy(e.data(), p->value, 128);
        memset(e.data() + 128, 0xFF, 128);
        return 0;
    }
    auto it = g->props.find(p->id);
    if (it == g->props.end()) return -DEVNODE_EINVAL;
    memcpy(it->second.data(), p->value, std::min(it->second.size(), sizeof(p->value)));
    return 0;
}

UsbStandinGrabber* Node(DevNodeRequest* rq) { return static_cast<UsbStandinGrabber*>(rq->node); }

int Serial(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    UsbStandinGrabber* g = Node(rq);
    std::lock_guard<std::mutex> l(g->mu);
    memset(record, 0, 32);
    memcpy(record, g->serial.c_str(), std::min<size_t>(g->serial.size(), 31));
    return 0;
}

int GetParams(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    UsbStandinGrabber* g = Node(rq);
    std::lock_guard<std::mutex> l(g->mu);
    memcpy(record, &g->params, sizeof(g->params));
    return 0;
}

// Only the groups of parameters the record's flags name change.
int SetParams(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    UsbStandinGrabber* g = Node(rq);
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

int DetectVideoMode(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    UsbStandinGrabber* g = Node(rq);
    auto* c = static_cast<Connection*>(rq->connection);
    std::lock_guard<std::mutex> l(g->mu);
    if (g->failing) return -DEVNODE_EIO;
    memcpy(record, &g->mode, sizeof(g->mode));
    c->generation = g->generation;
    g->detections++;
    return 0;
}

int GetPropertyCommand(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    return GetProperty(Node(rq), static_cast<zet_ioctl_property*>(record));
}

int SetPropertyCommand(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    // As the driver host: the properties reserved to root refuse anyone else.
    if (zet_property_set_needs_root(static_cast<const zet_ioctl_property*>(record)->id) && rq->caller.uid != 0)
        return -DEVNODE_EPERM;
    return SetProperty(Node(rq), static_cast<const zet_ioctl_property*>(record));
}

int SendPs2(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    UsbStandinGrabber* g = Node(rq);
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

int Grab2Command(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    UsbStandinGrabber* g = Node(rq);
    auto* c = static_cast<Connection*>(rq->connection);
    {
        std::unique_lock<std::mutex> l(g->mu);
        g->held++;
        g->released.wait(l, [g] { return !g->holding; });
        g->held--;
        if (g->failing) return -DEVNODE_EIO;
    }
    if (command == HALCYX_IOC_GRABFRAME2_32) return GrabFrame2(rq, g, c, static_cast<ioctl_grabframe2_32*>(record));
    return GrabFrame2(rq, g, c, static_cast<ioctl_grabframe2_64*>(record));
}

// The stand-in answers every shared command and no other.
const SimNodeAnswers kAnswers = {
    .getSerial = Serial,
    .getParams = GetParams,
    .setParams = SetParams,
    .detectVideoMode = DetectVideoMode,
    .getProperty = GetPropertyCommand,
    .setProperty = SetPropertyCommand,
    .sendPs2 = SendPs2,
    .grabFrame2 = Grab2Command,
};

int Ioctl(DevNodeRequest* rq, uint32_t command, void* record, uint32_t length)
{
    return SimNode_Answer(kAnswers, rq, command, record, length);
}

const DevNodeSwitch kSwitch = {Open, Close, nullptr, Ioctl};

uint32_t CapsOf(uint32_t type)
{
    uint32_t caps = ZET_CAPS_VGA | ZET_CAPS_DVI | ZET_CAPS_EDID | ZET_CAPS_NOISE_FILTER | ZET_CAPS_SYNC_THRESHOLD |
                    ZET_CAPS_HSYNC_THRESHOLD | ZET_CAPS_VSYNC_THRESHOLD;
    if (type == USBSTANDIN_TYPE_KVM) caps |= ZET_CAPS_KVM;
    return caps;
}

// A plain EDID 1.3 base block ("HLX", one 1920x1080 detailed timing) and a
// blank extension.
std::vector<uint8_t> DefaultEdid()
{
    std::vector<uint8_t> e(256, 0xFF);
    const uint8_t base[128] = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x21, 0x98, 0x80, 0x33, 0x01, 0x00, 0x00, 0x00,
        0x01, 0x24, 0x01, 0x03, 0x80, 0x35, 0x1E, 0x78, 0x0E, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
        0x0F, 0x50, 0x54, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
        0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
        0x45, 0x00, 0x13, 0x2B, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x48, 0x61, 0x6C,
        0x63, 0x79, 0x78, 0x20, 0x53, 0x69, 0x6D, 0x0A, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x38,
        0x4C, 0x1E, 0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(e.data(), base, 128);
    unsigned sum = 0;
    for (int i = 0; i < 127; i++) sum += e[size_t(i)];
    e[127] = uint8_t(0x100 - (sum & 0xFF));
    return e;
}

// A mode-measurement record of 30 bytes (its length first): timings
// measured from 1920x1080 at 60 Hz, then a 12-byte signature.
std::vector<uint8_t> ModeReport()
{
    std::vector<uint8_t> r = {30,   0x01, 0x80, 0x07, 0x38, 0x04, 0x98, 0x08, 0x65, 0x04, 0x60, 0xEA,
                              0x00, 0x00, 0x2C, 0x00, 0x05, 0x00, 0x48, 0x4C, 0x58, 0x53, 0x49, 0x4D,
                              0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    return r;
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
    for (auto& g : s->grabbers) UsbStandin_HoldGrabs(g.get(), false);
    DevNodeServer_Delete(s->server);
    delete s;
}

const char* UsbStandin_Dir(UsbStandin* s)
{
    return s ? DevNodeServer_Dir(s->server) : nullptr;
}

DevNodeServer* UsbStandin_Server(UsbStandin* s)
{
    return s ? s->server : nullptr;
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
    g->props[ZetKey_EDID256] = DefaultEdid();
    g->props[ZetKey_DeviceReport] = ModeReport();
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

int UsbStandin_PropertyWrites(UsbStandinGrabber* g, int32_t id)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> l(g->mu);
    auto it = g->propertyWrites.find(id);
    return it == g->propertyWrites.end() ? 0 : it->second;
}

void UsbStandin_SetFailing(UsbStandinGrabber* g, bool failing)
{
    if (!g) return;
    std::lock_guard<std::mutex> l(g->mu);
    g->failing = failing;
}

void UsbStandin_HoldGrabs(UsbStandinGrabber* g, bool hold)
{
    if (!g) return;
    {
        std::lock_guard<std::mutex> l(g->mu);
        g->holding = hold;
    }
    if (!hold) g->released.notify_all();
}

int UsbStandin_HeldGrabs(UsbStandinGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> l(g->mu);
    return g->held;
}

int UsbStandin_Detections(UsbStandinGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> l(g->mu);
    return g->detections;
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
