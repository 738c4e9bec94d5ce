// Simulated network grabber: listener, one thread per connection, the
// hand-written big-endian frame encoding (optionally through zlib both
// ways), the login, the answers to every request, the fault switches, the
// test pattern and the compressed streams (one sender thread per stream).
#include "sim/qon_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_format.h"
#include "records/ZetVesaModes.h"
#include "sim/zetenc.h"
#include "tobra/s_md5.h"

namespace {

// ---- Hand-written big-endian encoding ----------------------------------------

struct Bytes {
    // Bytes written so far. Each method appends at the end and returns the object, so calls chain
    // in wire order. Wider values are split into halves, high half first: u32(0x01020304) appends
    // 01 02 03 04. Bits above the field's width are dropped.
    std::vector<uint8_t> b;
    Bytes& u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    Bytes& u16(uint32_t v) { u8(v >> 8); return u8(v); }
    Bytes& u32(uint32_t v) { u16(v >> 16); return u16(v); }
    Bytes& u64(uint64_t v) { u32(uint32_t(v >> 32)); return u32(uint32_t(v)); }
    Bytes& raw(const void* p, size_t n) { auto* c = static_cast<const uint8_t*>(p); b.insert(b.end(), c, c + n); return *this; }
    Bytes& str(const std::string& s) { return raw(s.data(), s.size()); }
    Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

// Reads four bytes without a length check, so the caller must have made sure they are there.
uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The protocol's frame kinds, request codes and message codes.
enum class Kind : uint32_t { Request = 0, Response = 1, Message = 2 };

// Hello and LoginChallenge are requests the server itself sends, so handlerOf has no case for
// them. Nop goes both ways and is answered before handlerOf is asked.
enum class Req : uint32_t {
    Hello = 0,
    LoginChallenge = 1,
    SetCrop = 2,
    SetFormat = 4,
    GetFormat = 5,
    Start = 6,
    Stop = 7,
    GetVideoMode = 8,
    DetectVideoMode = 9,
    GetGrabParams = 10,
    SetGrabParams = 11,
    GetSerialNumber = 12,
    GetProperty = 13,
    SetProperty = 14,
    Start2 = 15,
    GrabFrame = 16,
    GetDeviceId = 17,
    SetMaxFps = 18,
    Nop = 19,
    Login = 20,
    GetSessionState = 21,
    GetPropertyArg = 22,
    GetVgaModes = 23,
    SetVgaModes = 24,
    SendPs2 = 25,
    GetDescription = 26,
    SetDescription = 27,
    GetAudioInFormats = 28,
    StartAudioIn = 29,
    StopAudioIn = 30,
    GetClientList = 31,
};

enum class Msg : uint32_t {
    CaptureState = 0,
    VideoMode = 1,
    VideoFrame = 2,
    AudioData = 5,
    AudioStarted = 6,
    AudioStopped = 7,
};

// The length word counts what follows the kind word: sequence id and code (8 bytes) plus the
// payload. The 16-byte hello payload thus gives length 24 and a frame of 32 bytes.
std::vector<uint8_t> requestFrame(uint32_t seq, uint32_t code, const std::vector<uint8_t>& payload) {
    Bytes f;
    f.u32(uint32_t(payload.size()) + 8).u32(uint32_t(Kind::Request)).u32(seq).u32(code);
    f.raw(payload.data(), payload.size());
    return f.b;
}
// Here the length covers the sequence id and one status byte, so an empty answer has length 5 and
// takes 13 bytes on the wire.
std::vector<uint8_t> responseFrame(uint32_t seq, uint8_t status, const std::vector<uint8_t>& payload) {
    Bytes f;
    f.u32(uint32_t(payload.size()) + 5).u32(uint32_t(Kind::Response)).u32(seq).u8(status);
    f.raw(payload.data(), payload.size());
    return f.b;
}
// Messages carry no sequence id, since nobody answers them; the length covers the 4-byte code and
// the payload.
std::vector<uint8_t> messageFrame(uint32_t code, const std::vector<uint8_t>& payload) {
    Bytes f;
    f.u32(uint32_t(payload.size()) + 4).u32(uint32_t(Kind::Message)).u32(code).raw(payload.data(), payload.size());
    return f.b;
}

// Sent once per connection ahead of the compressed output, and expected byte for byte from the
// peer before its first compressed data.
const uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Sequence id of the server's hello on every connection.
constexpr uint32_t kHelloSequence = 1;

// A property value held by the server: its type and wire bytes.
struct Prop {
    // Goes out in front of the value, and a client's set request must name the same type to be
    // accepted.
    uint8_t type;
    std::vector<uint8_t> wire;
};

// ---- Test pattern ---------------------------------------------------------------

// Layout the pattern is drawn in before a conversion to `id`; 0 when none.
uint32_t drawnLayout(uint32_t id) {
    // The other RGB formats are converted from RGB24, and the planar and grey ones from YUY2, so a
    // conversion does not cross between RGB and YUV. The 0 for unknown ids is what makes
    // drawPattern refuse them.
    switch (id) {
    case ZetFormat_RGB24: case ZetFormat_BGR24: case ZetFormat_YUY2: case ZetFormat_2VUY: return id;
    case ZetFormat_ARGB32: case ZetFormat_RGB16: case ZetFormat_BGR16: case ZetFormat_RGB8: case ZetFormat_RGB4:
        return ZetFormat_RGB24;
    case ZetFormat_YV12: case ZetFormat_I420: case ZetFormat_NV12: case ZetFormat_Y8: return ZetFormat_YUY2;
    default: return 0;
    }
}

bool isYuvLayout(uint32_t id) { return id == ZetFormat_YUY2 || id == ZetFormat_2VUY; }

// Draws the w x h part at (ox, oy) of pattern picture n in one of the four
// drawn layouts (ox even for the YUV ones).
void drawLayout(uint32_t n, uint32_t ox, uint32_t oy, uint32_t w, uint32_t h, uint32_t layout, uint8_t* out) {
    const bool bgr = layout == ZetFormat_BGR24;
    for (uint32_t j = 0; j < h; ++j) {
        const uint32_t y = oy + j;
        const uint8_t g = uint8_t(y);
        // Packs what the other samples cannot hold: bits 3-4 take row bits 8-9 and bits 5-7 the
        // low three bits of n; column bits 8-10 go into bits 0-2 below. Row 300, column 700 of
        // picture 5 gives 8 | 160 | 2 = 170.
        const uint32_t high = (y >> 8 & 3) << 3 | (n & 7) << 5;
        if (!isYuvLayout(layout)) {
            uint8_t* p = out + size_t(j) * w * 3;
            for (uint32_t i = 0; i < w; ++i, p += 3) {
                const uint32_t x = ox + i;
                const uint8_t r = uint8_t(x + n), b = uint8_t((x >> 8 & 7) | high);
                p[0] = bgr ? b : r;
                p[1] = g;
                p[2] = bgr ? r : b;
            }
            continue;
        }
        uint8_t* p = out + size_t(j) * w * 2;
        const bool yuy2 = layout == ZetFormat_YUY2;
        // Two pixels share one U and one V sample: U carries the low byte of the row, V the packed
        // byte, and the two luma samples carry the column plus n. The loop steps by whole pairs,
        // which is why drawPattern turns odd widths away first.
        for (uint32_t i = 0; i + 1 < w; i += 2, p += 4) {
            const uint32_t x = ox + i;
            const uint8_t y0 = uint8_t(x + n), y1 = uint8_t(x + 1 + n), v = uint8_t((x >> 8 & 7) | high);
            if (yuy2) { p[0] = y0; p[1] = g; p[2] = y1; p[3] = v; }
            else { p[0] = g; p[1] = y0; p[2] = v; p[3] = y1; }
        }
    }
}

// The w x h part at (ox, oy) of pattern picture n in format id.
bool drawPattern(uint32_t n, uint32_t ox, uint32_t oy, uint32_t w, uint32_t h, uint32_t id, std::vector<uint8_t>* out,
                 std::vector<uint8_t>* scratch = nullptr) {
    // Cleared first, so that every refusal below leaves an empty picture instead of an earlier
    // one.
    out->clear();
    const uint32_t layout = drawnLayout(id);
    if (!layout || w == 0 || h == 0 || w > 0x10000 || h > 0x10000) return false;
    // An odd start or width would split a pair of pixels that share their colour samples.
    if (isYuvLayout(layout) && ((w | ox) & 1)) return false;
    const uint64_t bytes = zetcom_format_bytes(id, int32_t(w), int32_t(h));
    if (bytes == 0) return false;
    if (layout == id) {
        out->resize(bytes);
        drawLayout(n, ox, oy, w, h, layout, out->data());
        return true;
    }
    std::vector<uint8_t> own;
    // The grab handler passes a buffer kept on the connection to save an allocation per picture;
    // without one a local buffer serves. It is needed only when the format is not itself a drawn
    // layout.
    std::vector<uint8_t>& drawn = scratch ? *scratch : own;
    drawn.resize(zetcom_format_bytes(layout, int32_t(w), int32_t(h)));
    drawLayout(n, ox, oy, w, h, layout, drawn.data());
    out->resize(bytes);
    if (!zetcom_convert(out->data(), id, drawn.data(), layout, int32_t(w), int32_t(h), 0)) {
        out->clear();
        return false;
    }
    return true;
}

struct Rect {
    uint32_t x, y, w, h;
};

// A client's rectangle against the picture: all zero or no overlap is the
// whole picture, otherwise the overlap, widened to even x and width (evenX)
// and to even y and height (evenY).
Rect clipRect(const uint8_t* p, uint32_t width, uint32_t height, bool evenX, bool evenY) {
    // Coordinates are signed 32-bit values on the wire. Widening them to 64 bits keeps x + w from
    // overflowing, and a negative origin just cuts the rectangle: x = -10 with w = 100 leaves
    // columns 0 to 89.
    const int64_t x = int32_t(getU32(p)), y = int32_t(getU32(p + 4));
    const int64_t w = int32_t(getU32(p + 8)), h = int32_t(getU32(p + 12));
    const Rect whole{0, 0, width, height};
    if (x == 0 && y == 0 && w == 0 && h == 0) return whole;
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(x + w, width), y1 = std::min<int64_t>(y + h, height);
    if (x1 <= x0 || y1 <= y0) return whole;
    auto even = [](int64_t& lo, int64_t& hi, int64_t size) {
        // The lower edge rounds down and the upper edge up, so the asked area stays covered: 5..11
        // becomes 4..12. At the border of an odd-sized picture the end rounds down instead, so
        // with size 641 an end of 641 becomes 640.
        lo &= ~int64_t(1);
        hi = (hi + 1) & ~int64_t(1);
        if (hi > size) hi = size & ~int64_t(1);
    };
    if (evenX) even(x0, x1, width);
    if (evenY) even(y0, y1, height);
    // Rounding can empty a rectangle at an odd border: in a picture 641 wide, x = 640 with w = 1
    // becomes 640..640, which counts as no overlap.
    if (x1 <= x0 || y1 <= y0) return whole;
    return Rect{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

// These formats share colour samples between neighbouring columns. The compressed YUV forms are
// listed too because the stream's crop is clipped by the form's id, not by its drawn layout.
bool evenXFormat(uint32_t id) {
    switch (id) {
    case ZetFormat_YUY2: case ZetFormat_2VUY: case ZetFormat_YV12: case ZetFormat_I420: case ZetFormat_NV12:
    case ZetFormat_Y8: case ZetFormat_CYUY2: case ZetFormat_C2VUY:
        return true;
    default:
        return false;
    }
}
bool evenYFormat(uint32_t id) { return id == ZetFormat_YV12 || id == ZetFormat_I420 || id == ZetFormat_NV12; }

// Layout a compressed form's pictures are given to the encoder in.
uint32_t streamLayout(uint32_t form) {
    // Also decides whether a form can be streamed at all: onStart2Pattern refuses every id that
    // gives 0 here.
    switch (form) {
    case ZetFormat_CRGB24: return ZetFormat_RGB24;
    case ZetFormat_CBGR24: return ZetFormat_BGR24;
    case ZetFormat_CYUY2: return ZetFormat_YUY2;
    case ZetFormat_C2VUY: return ZetFormat_2VUY;
    default: return 0;
    }
}

// The header inside a coded picture is little-endian, unlike the big-endian frame around it.
void putLe32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void putLe64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }

}  // namespace

// Pattern stream of one connection: what the serve thread asked for, read by the sender thread.
struct SimStream {
    // Guards the fields below except the thread handle, which only the serve thread starts and
    // joins.
    std::mutex lock;
    // Used in both directions: the sender waits here for work or for its next frame time, and a
    // stop waits here for sending to clear. With two kinds of waiters every notification goes to
    // all.
    std::condition_variable wake;
    bool quit = false;
    bool active = false;
    bool sending = false;       // a frame is on its way: a stop waits for it
    uint32_t form = 0;          // compressed form id
    uint64_t startGen = 0;      // bumped by every accepted start
    uint8_t crop[16] = {};      // request 2's rectangle as it came
    uint64_t cropGen = 0;       // bumped by every request 2
    std::thread thread;
};

struct SimConn {
    int fd = -1;
    // Keeps whole frames together when the serve thread, the stream's sender and the QonSim_ calls
    // write at once. It also covers the deflate state, whose output order must be the wire order,
    // and ownKeepAlives.
    std::mutex writeLock;
    z_stream out{};
    z_stream in{};
    bool compressed = false;
    bool headerSent = false;
    // Number of header bytes matched so far; kept on the connection because the header may arrive
    // split over several reads.
    size_t headerSkipped = 0;
    std::vector<uint8_t> plain;  // decoded input not yet parsed
    // Bytes before this position are already parsed; need drops them from time to time.
    size_t plainPos = 0;
    std::thread thread;
    // Set as the last step of serve. The connection stays in the server's list until it is closed,
    // so the senders and the open count look at this flag.
    std::atomic<bool> done{false};
    // Last id given to one of the server's own requests. Challenges and keep-alives take the next
    // one, so the first is 0x7FFFFFF1, far from the hello's id.
    uint32_t serverSeq = 0x7FFFFFF0;
    uint32_t loginSeq = 0;    // id of the server's challenge request
    std::vector<uint8_t> challenge;
    bool loggedIn = false;
    std::map<uint32_t, bool> ownKeepAlives;
    SimStream stream;
    // The serve thread's buffers for answers and grabbed pictures, kept from
    // request to request: a fresh 1080p buffer costs more in page faults
    // than drawing and sending the picture.
    std::vector<uint8_t> answerSpare, imageSpare, drawnSpare;
};

// State of one server. The accept thread adds connections, and each of those has a serve thread
// and, after a pattern start, a sender thread, all holding a plain pointer to this object.
// QonSim_Stop therefore joins them all before it deletes it.
struct QonSim {
    QonSimConfig config;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    uint16_t port = 0;
    std::thread acceptThread;
    std::atomic<int> fault{0};
    std::mutex lock;  // stats, connections, held answers, properties
    // Notified with each change of the stats, so that QonSim_WaitFor can test its predicate again.
    std::condition_variable changed;
    QonSimStats stats;
    std::vector<std::shared_ptr<SimConn>> conns;
    // Complete answer frames kept back by the HoldAnswers fault, each with a reference that keeps
    // its connection object alive until the frame is released or dropped.
    std::vector<std::pair<std::shared_ptr<SimConn>, std::vector<uint8_t>>> held;
    std::map<int32_t, Prop> props;
    uint32_t format = 0x0300;  // in force
    std::string description;
    std::vector<std::vector<uint8_t>> vgaModes;
    // One counter for all connections: with two streams running, each picture number goes to one
    // of them, so a single client may see gaps.
    std::atomic<uint32_t> frameNumber{0};  // pattern picture of the next streamed frame or grab
};

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const uint8_t* p, size_t n, int flags = 0) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL | flags);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// One frame given in two parts (its head and its payload), sent as one:
// a large payload is not copied behind its head first.
bool writeFrame(SimConn* c, const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen) {
    std::lock_guard<std::mutex> g(c->writeLock);
    if (!c->compressed) {
        // MSG_MORE tells the kernel that the payload follows, so the short head need not leave in
        // a packet of its own. With an empty body the head is sent plainly, without the flag.
        if (bodyLen && headLen && !sendAll(c->fd, head, headLen, MSG_MORE)) return false;
        return bodyLen ? sendAll(c->fd, body, bodyLen) : sendAll(c->fd, head, headLen);
    }
    std::vector<uint8_t> out;
    if (!c->headerSent) {
        out.insert(out.end(), kGzipHeader, kGzipHeader + 10);
        c->headerSent = true;
    }
    uint8_t chunk[16384];
    // The head may stay inside deflate, but the sync flush of the second part pushes everything
    // out, so the peer can decode the frame at once. That pass is needed even for an empty body.
    // The stream runs on from frame to frame and is not reset.
    for (auto [p, n, flush] : {std::tuple{head, headLen, Z_NO_FLUSH}, std::tuple{body, bodyLen, Z_SYNC_FLUSH}}) {
        c->out.next_in = const_cast<Bytef*>(p);
        c->out.avail_in = uInt(n);
        do {
            c->out.next_out = chunk;
            c->out.avail_out = sizeof(chunk);
            // A full chunk may mean that more output is waiting, so deflate is called again. That
            // extra call can find nothing to do and report Z_BUF_ERROR, which is harmless; only
            // Z_STREAM_ERROR counts as failure.
            if (deflate(&c->out, flush) == Z_STREAM_ERROR) return false;
            out.insert(out.end(), chunk, chunk + (sizeof(chunk) - c->out.avail_out));
        } while (c->out.avail_out == 0 || c->out.avail_in != 0);
    }
    return sendAll(c->fd, out.data(), out.size());
}

bool writeFrame(SimConn* c, const std::vector<uint8_t>& frame) {
    return writeFrame(c, frame.data(), frame.size(), nullptr, 0);
}

// Makes at least n plain bytes available; false when the peer is gone.
bool need(SimConn* c, size_t n) {
    while (c->plain.size() - c->plainPos < n) {
        uint8_t buf[4096];
        ssize_t k = recv(c->fd, buf, sizeof(buf), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        // Parsed bytes are dropped only once more than 64 KiB have gathered, so the remaining data
        // is not moved on every read.
        if (c->plainPos > 65536) {
            c->plain.erase(c->plain.begin(), c->plain.begin() + long(c->plainPos));
            c->plainPos = 0;
        }
        if (!c->compressed) {
            c->plain.insert(c->plain.end(), buf, buf + k);
            continue;
        }
        size_t off = 0;
        // Checks the header one byte at a time; what is left of this read then goes to inflate. A
        // wrong byte ends the connection.
        while (c->headerSkipped < 10 && off < size_t(k)) {
            if (buf[off] != kGzipHeader[c->headerSkipped]) return false;
            ++c->headerSkipped;
            ++off;
        }
        c->in.next_in = buf + off;
        c->in.avail_in = uInt(size_t(k) - off);
        while (c->in.avail_in) {
            uint8_t chunk[16384];
            c->in.next_out = chunk;
            c->in.avail_out = sizeof(chunk);
            int rc = inflate(&c->in, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only means that no progress is possible without more input, so the outer
            // loop reads on. Any other result, the end of the peer's stream included, ends the
            // connection.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            c->plain.insert(c->plain.end(), chunk, chunk + (sizeof(chunk) - c->in.avail_out));
            if (rc == Z_BUF_ERROR) break;
        }
    }
    return true;
}

// Moves the next n bytes into out, waiting for them if needed. When the peer goes away out is left
// as it was; n = 0 succeeds with an empty result.
bool take(SimConn* c, size_t n, std::vector<uint8_t>* out) {
    if (!need(c, n)) return false;
    out->assign(c->plain.begin() + long(c->plainPos), c->plain.begin() + long(c->plainPos + n));
    c->plainPos += n;
    return true;
}

std::vector<uint8_t> md5(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> d(16);
    MD5_Digest(data.data(), data.size(), d.data());
    return d;
}

// Made-up entry i of the mode list, in the same 24-byte layout as currentMode. Rate and width grow
// with the index, so entries differ: index 2 gives 60002 mHz and 642 pixels.
Bytes vesaMode(uint32_t i) {
    Bytes b;
    b.u32(60000 + i).u16(640 + i).u16(16).u16(96).u16(48).u16(480).u16(10).u16(2).u16(33).u32(3);
    return b;
}

// The current mode (property 15) as a grabber's driver reports it: the size
// and rate of the served picture, with the standard timings when the table
// holds that mode, marked valid, enabled and supported for capture.
Bytes currentMode(const QonSimConfig& c) {
    vesa_videomode m{};
    for (const vesa_videomode& t : videomodes) {
        // Signed 64-bit arithmetic keeps the difference of two unsigned rates from wrapping. Half
        // a hertz of tolerance lets a configured 59940 mHz find a table entry at 60000.
        const int64_t apart = int64_t(t.VerFrequency) - int64_t(c.frameRateMilliHz);
        if ((t.Type & VESA_MODE_VALID) && !(t.Type & VESA_MODE_INTERLACED) && t.HorAddrTime == c.frameWidth &&
            t.VerAddrTime == c.frameHeight && apart >= -500 && apart <= 500) {
            m = t;
            break;
        }
    }
    // A width of 0 shows that no table entry matched. Fixed blanking is used then: a 1920-pixel
    // line gets 48 + 32 + 80 more, 2080 in total.
    if (!m.HorAddrTime) {
        m = {0, uint16_t(c.frameWidth), 48, 32, 80, uint16_t(c.frameHeight), 3, 5, 20, VESA_MODE_HSYNC_POS};
    }
    // The configured rate replaces the table's, since the match may be up to 500 mHz off. From the
    // type only the interlace and sync polarity bits are kept before the state flags are added.
    m.VerFrequency = c.frameRateMilliHz;
    m.Type = (m.Type & (VESA_MODE_INTERLACED | VESA_MODE_HSYNC_POS | VESA_MODE_VSYNC_POS)) | VESA_MODE_VALID |
             VESA_MODE_ENABLED | VESA_MODE_SUPPORTED;
    Bytes b;
    b.u32(m.VerFrequency).u16(m.HorAddrTime).u16(m.HorFrontPorch).u16(m.HorSyncTime).u16(m.HorBackPorch);
    b.u16(m.VerAddrTime).u16(m.VerFrontPorch).u16(m.VerSyncTime).u16(m.VerBackPorch).u32(m.Type);
    return b;
}

// Runs before the accept thread exists, so the map needs no lock here. Properties 15 and 18 follow
// the configuration; the others start with constant values, which clients can change through
// request 14.
void initProps(QonSim* s) {
    auto put = [&](int32_t id, uint8_t type, const Bytes& b) { s->props[id] = Prop{type, b.b}; };
    put(0, 1, Bytes().u16(0x1234));
    put(1, 2, Bytes().u32(0x30041));
    put(3, 2, Bytes().u32(7));
    put(8, 3, Bytes().u8(1));
    put(9, 9, Bytes().u32(0x1F).u32(0x1F).u16(0xFF80).u16(0x7F).u16(0).u16(31).u16(0).u16(255).u16(0).u16(255)
                  .u16(0xFFF0).u16(16).u16(0xFFC0).u16(64));
    put(10, 6, Bytes().u32(3).u32(1).u32(7).u32(0));
    Bytes edid;
    for (int i = 0; i < 128; ++i) edid.u8(uint32_t(i * 3));
    put(11, 8, edid);
    put(20, 17, Bytes().u32(0xDEADBEEF).u32(0x01020304));
    put(25, 13, Bytes().u8(5));
    put(30, 11, Bytes().str("SimGrabber"));
    put(19, 15, Bytes().u32(42));
    put(5, 7, Bytes().zeros(256));
    put(15, 20, currentMode(s->config));
    put(18, 11, Bytes().str(s->config.serial));
}

// Called before the request is answered, so a waiting test can see a request whose answer is still
// to come or is suppressed by a fault. The sequences and the log keep the newest 64 entries,
// whereas codes keeps the first 256.
void record(QonSim* s, uint32_t seq, uint32_t code, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> g(s->lock);
    ++s->stats.requests;
    if (seq == 0) ++s->stats.zeroSequence;
    if (s->stats.sequences.size() >= 64) s->stats.sequences.erase(s->stats.sequences.begin());
    s->stats.sequences.push_back(seq);
    if (s->stats.codes.size() < 256) s->stats.codes.push_back(code);
    s->stats.lastPayload = payload;
    if (s->stats.log.size() >= 64) s->stats.log.erase(s->stats.log.begin());
    s->stats.log.push_back({seq, code, payload});
    s->stats.lastCode = code;
    if (code == uint32_t(Req::Nop)) ++s->stats.keepAlivesReceived;
    s->changed.notify_all();
}

// The member pointer lets one function serve all the counters. It takes the server's lock, which
// is not recursive, so a handler must not hold that lock when it calls this.
void bump(QonSim* s, uint32_t QonSimStats::*field) {
    std::lock_guard<std::mutex> g(s->lock);
    ++(s->stats.*field);
    s->changed.notify_all();
}

// Takes a one-shot fault when it is the one in force.
bool takeFault(QonSim* s, QonSimFault fault) {
    int expected = int(fault);
    // The exchange lets only one of several threads take the fault and puts None in its place. A
    // false return leaves the fault as it was.
    return s->fault.load() == expected && s->fault.compare_exchange_strong(expected, int(QonSimFault::None));
}

// Sender thread of a connection's pattern stream. Delta frames code the
// picture against the last key picture only (the decoder's reference changes
// with raw samples alone), and between two pattern pictures every sample
// differs by a value that depends on n - key n alone (R or Y by that
// difference, B or V by its low 3 bits in bits 5-7, the rest by 0), so a
// delta frame depends on form, size and (n - key n) & 0xFF only: each is
// encoded once and then sent again with its header fields renewed.
void streamLoop(QonSim* s, SimConn* c) {
    const QonSimConfig& cfg = s->config;
    SimStream& st = c->stream;
    zetenc_context* enc = nullptr;
    uint32_t encForm = 0, encW = 0, encH = 0;
    std::vector<std::vector<uint8_t>> deltas(256);
    uint64_t seenStart = 0, seenCrop = 0;
    bool needKey = true;
    int sinceKey = 0, sent = 0;
    uint32_t form = 0, keyN = 0;
    Rect rect{0, 0, cfg.frameWidth, cfg.frameHeight};
    std::vector<uint8_t> picture, coded, message;
    const auto epoch = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(st.lock);
    for (;;) {
        // The stream's lock is held throughout the loop except while waiting and while a frame is
        // drawn, coded and sent.
        st.wake.wait(g, [&] { return st.quit || st.active; });
        if (st.quit) break;
        // A new start or a new crop forces a key picture, because the client has no reference for
        // the changed picture. Only a start resets the count for streamLimit; a crop does not.
        // Form and rectangle are copied here while the lock is held, so the drawing below can do
        // without it.
        if (st.startGen != seenStart || (cfg.streamCrops && st.cropGen != seenCrop)) {
            if (st.startGen != seenStart) sent = 0;
            seenStart = st.startGen;
            seenCrop = st.cropGen;
            form = st.form;
            rect = cfg.streamCrops ? clipRect(st.crop, cfg.frameWidth, cfg.frameHeight, evenXFormat(form), false)
                                   : Rect{0, 0, cfg.frameWidth, cfg.frameHeight};
            needKey = true;
        }
        // Remembered so that a start arriving while this frame is being sent is not ended by this
        // frame reaching the limit.
        const uint64_t gen = st.startGen;
        st.sending = true;
        g.unlock();

        // An encoder is made for one form and size. The cached deltas belong to it as well, so
        // both are replaced together and the next picture must be a key picture.
        if (!enc || encForm != form || encW != rect.w || encH != rect.h) {
            zetenc_delete(enc);
            enc = zetenc_create(form, rect.w, rect.h);
            encForm = form;
            encW = rect.w;
            encH = rect.h;
            for (auto& d : deltas) d.clear();
            needKey = true;
        }
        bool ok = enc != nullptr;
        bool key = false;
        if (ok) {
            const uint32_t n = s->frameNumber.fetch_add(1);
            // An empty frame still uses up a picture number but draws nothing, and leaves needKey
            // set if a key picture was due.
            const bool empty = takeFault(s, QonSimFault::EmptyFrame);
            // With an interval of 0 only a start, a crop or a new encoder brings a key picture.
            // With 30, the key picture sets sinceKey to 1 and 29 deltas follow before the next
            // one.
            key = !empty && (needKey || (cfg.keyInterval > 0 && sinceKey >= cfg.keyInterval));
            const std::vector<uint8_t>* frame = &coded;
            if (empty) {
                coded.clear();
            } else if (key) {
                drawPattern(n, rect.x, rect.y, rect.w, rect.h, streamLayout(form), &picture);
                ok = zetenc_encode(enc, picture.data(), zetenc_params{.key = true}, &coded);
                keyN = n;
                sinceKey = 1;
                needKey = false;
            } else {
                // With the key picture at n = 10, pictures 14 and 270 both give slot 4 and share
                // one coded delta. An empty slot means not coded yet.
                std::vector<uint8_t>& cached = deltas[(n - keyN) & 0xFF];
                if (cached.empty()) {
                    drawPattern(n, rect.x, rect.y, rect.w, rect.h, streamLayout(form), &picture);
                    ok = zetenc_encode(enc, picture.data(), zetenc_params{}, &cached);
                }
                frame = &cached;
                ++sinceKey;
            }
            // Taken only when there is a coded picture to damage, so an empty frame does not use
            // the fault up.
            const bool corrupt = ok && !empty && takeFault(s, QonSimFault::CorruptFrame);
            const size_t dataLen = frame->size() + (corrupt ? 4 : 0);
            Bytes head;
            // The 36 bytes are the message code and the eight words written below; the length word
            // and the kind are not counted.
            head.u32(uint32_t(dataLen + 36)).u32(uint32_t(Kind::Message)).u32(uint32_t(Msg::VideoFrame));
            head.u32(form).u32(cfg.frameWidth).u32(cfg.frameHeight).u32(cfg.frameRateMilliHz);
            head.u32(rect.x).u32(rect.y).u32(rect.w).u32(rect.h);
            message.assign(head.b.begin(), head.b.end());
            if (ok && !empty) {
                const size_t at = message.size();
                message.insert(message.end(), frame->begin(), frame->end());
                // The fields are renewed in the message's copy, so the cached delta stays as it
                // was coded.
                uint8_t* f = message.data() + at;
                putLe32(f + 4, rect.x);
                putLe32(f + 8, rect.y);
                putLe32(f + 20, cfg.frameWidth);
                putLe32(f + 24, cfg.frameHeight);
                putLe32(f + 28, cfg.frameRateMilliHz);
                // Microseconds since this sender thread began; the added 1 keeps the first time
                // stamp from being 0.
                putLe64(f + 48, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - epoch).count()) + 1);
                if (corrupt) {
                    // A packet of id 14, which no decoder knows, before the end packet.
                    const uint8_t bad[4] = {0, 14 << 4, 0, 0};
                    // This field counts the bytes after the first 64, so it has to include the
                    // four inserted ones for the damage to lie within the picture's data.
                    putLe32(f + 40, uint32_t(dataLen - 64));
                    message.insert(message.end() - 4, bad, bad + 4);  // may move the bytes: f is stale after
                }
            }
            // Sent without the stream's lock, so a slow client does not keep the serve thread from
            // taking a new crop or start.
            if (ok) ok = writeFrame(c, message);
        }
        if (ok) {
            std::lock_guard<std::mutex> sg(s->lock);
            ++s->stats.framesStreamed;
            if (key) ++s->stats.keyFramesStreamed;
            s->changed.notify_all();
        }

        g.lock();
        // Cleared under the lock and then announced, since a stop is allowed to return only once
        // this frame is out.
        st.sending = false;
        st.wake.notify_all();
        if (!ok) {
            st.active = false;  // the connection is gone or the picture cannot be coded
            // If no encoder could be made, the thread lives on and waits for another start. A
            // failed encode or send ends it.
            if (!enc) continue;
            break;
        }
        ++sent;
        if (cfg.streamLimit > 0 && sent >= cfg.streamLimit && st.startGen == gen) st.active = false;
        // The pause begins after the frame is sent, so the time spent sending adds to the
        // interval. The wait releases the lock and ends early on a stop, a quit or a new start.
        if (cfg.streamIntervalMs > 0)
            st.wake.wait_for(g, std::chrono::milliseconds(cfg.streamIntervalMs),
                             [&] { return st.quit || !st.active || st.startGen != gen; });
    }
    g.unlock();
    zetenc_delete(enc);
}

// Starts (or restarts in another form) the connection's pattern stream.
void startStream(SimConn* c, QonSim* s, uint32_t form) {
    SimStream& st = c->stream;
    std::lock_guard<std::mutex> g(st.lock);
    st.form = form;
    st.active = true;
    ++st.startGen;
    // The thread is made at the first start and reused by later ones. It may begin while the lock
    // is still held here, but then blocks until the fields above are set.
    if (!st.thread.joinable()) st.thread = std::thread(streamLoop, s, c);
    st.wake.notify_all();
}

// Stops the stream; no frame is sent after the return. quit also ends the
// sender thread (the socket is shut down first, so a blocked send returns).
void stopStream(SimConn* c, bool quit) {
    SimStream& st = c->stream;
    {
        std::unique_lock<std::mutex> g(st.lock);
        st.active = false;
        if (quit) st.quit = true;
        st.wake.notify_all();
        // When quitting there is no such wait, because the join below covers a frame on its way.
        // The join is outside the locked block since the sender needs the lock to see quit.
        if (!quit) st.wake.wait(g, [&] { return !st.sending; });
    }
    if (quit && st.thread.joinable()) st.thread.join();
}

// The fixed test picture: w x h pixels of two bytes, byte i = i * 7 + 1.
std::vector<uint8_t> frameImage(uint32_t w, uint32_t h) {
    std::vector<uint8_t> img(size_t(w) * h * 2);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7 + 1);
    return img;
}

// ---- Request handlers ------------------------------------------------------------

// One request being answered.
struct Call {
    QonSim* s;
    SimConn* c;
    const QonSimConfig& cfg;
    uint32_t seq;
    // Refers to the caller's buffer, so it is valid only while the handler runs.
    const std::vector<uint8_t>& p;  // payload
    QonSimFault fault;

    // Video mode record of the configured picture.
    void mode(Bytes& b) const { b.u32(cfg.frameWidth).u32(cfg.frameHeight).u32(cfg.frameRateMilliHz); }
    // Big-endian word at byte offset `at`, without a bounds check; handlers compare p.size()
    // before they call it.
    uint32_t word(size_t at) const { return getU32(p.data() + at); }
};

// What a handler makes: the answer (status and payload, unless none is sent),
// frames sent after it, and a pattern stream started after them.
struct Reply {
    Bytes a;
    uint8_t status = 0;
    bool send = true;
    std::vector<std::vector<uint8_t>> after;
    uint32_t streamForm = 0;
};

using Handler = void (*)(const Call&, Reply&);

void onNoAnswer(const Call&, Reply& r) { r.send = false; }  // set crop (fixed picture), send PS/2
void onEmpty(const Call&, Reply&) {}                          // stop (fixed picture)

// Request 2 of a pattern stream: the rectangle cuts the streamed pictures.
void onSetCropPattern(const Call& k, Reply& r) {
    r.send = false;
    if (k.p.size() < 16) return;
    std::lock_guard<std::mutex> g(k.c->stream.lock);
    // Stored as received, because clipping depends on the form and only the sender thread knows
    // which one applies. A too short request changes nothing and, like a good one, gets no answer.
    memcpy(k.c->stream.crop, k.p.data(), 16);
    ++k.c->stream.cropGen;
}

void onSetFormat(const Call& k, Reply& r) {
    if (k.p.size() < 4) {
        r.status = 1;
        return;
    }
    std::lock_guard<std::mutex> g(k.s->lock);
    k.s->format = k.word(0);
    r.a.u32(k.word(0));
}

void onGetFormat(const Call& k, Reply& r) {
    std::lock_guard<std::mutex> g(k.s->lock);
    r.a.u32(k.s->format);
}

// Requests 6, 8 and 9: the video mode and capture state 1.
void onVideoState(const Call& k, Reply& r) {
    k.mode(r.a);
    r.a.u8(1);
}

void onStopPattern(const Call& k, Reply&) {
    // This returns after the frame on its way has been written. The answer is written later still,
    // so the client gets no video frame behind it until the next start.
    stopStream(k.c, false);
    bump(k.s, &QonSimStats::streamStops);
}

void onGetGrabParams(const Call&, Reply& r) {
    // Constant block of 82 bytes: fourteen 32-bit values and thirteen 16-bit ones. Negative values
    // go out in two's complement, so 0xFFFFFF80 stands for -128.
    Bytes& a = r.a;
    a.u32(0x1F).u32(0x1B).u32(0x3F);
    a.u32(0xFFFFFF80u).u32(127).u32(uint32_t(-5));
    a.u32(uint32_t(-16)).u32(16).u32(3);
    a.u32(uint32_t(-64)).u32(64).u32(uint32_t(-2));
    a.u32(0x10000).u32(0x30000);
    a.u16(0).u16(31).u16(17);
    a.u16(0).u16(255).u16(0x180).u16(129).u16(130);
    a.u16(0).u16(255).u16(10).u16(11).u16(12);
}

void onSetGrabParams(const Call& k, Reply& r) {
    // Only the length is checked; the values are not stored, and onGetGrabParams keeps giving its
    // constants.
    if (k.p.size() < 38) r.status = 1;
}

void onGetSerialNumber(const Call& k, Reply& r) {
    char sn[32] = {};
    // At most 31 characters are copied into the zeroed field, so a zero byte ends the text even
    // for a longer serial number.
    memcpy(sn, k.cfg.serial.data(), std::min<size_t>(31, k.cfg.serial.size()));
    r.a.raw(sn, 32);
}

// Requests 13 and 22; the second reads entry `index` of the mode list (property 14).
void onGetProperty(const Call& k, Reply& r, bool withArgument) {
    if (k.p.size() < 4) {
        r.status = 1;
        return;
    }
    const int32_t id = int32_t(k.word(0));
    std::lock_guard<std::mutex> g(k.s->lock);
    // The payload is the property id, one byte that is skipped here, and the index at bytes 5-8,
    // hence at least 9 bytes. A shorter one falls through to the plain lookup.
    if (withArgument && id == 14 && k.p.size() >= 9) {
        const uint32_t index = k.word(5);
        Bytes v = vesaMode(index);
        r.a.u8(0).u8(10).u32(index).raw(v.b.data(), v.b.size());
    } else if (k.s->props.count(id)) {
        const Prop& pr = k.s->props[id];
        // Only the type byte is off by one; the value's bytes stay right. This fault is not used
        // up and lasts until another is set.
        const uint8_t type = k.fault == QonSimFault::WrongValueType ? uint8_t(pr.type + 1) : pr.type;
        r.a.u8(0).u8(type).raw(pr.wire.data(), pr.wire.size());
    } else {
        // An unknown id is reported inside a successful answer: the status stays 0 and the payload
        // is the single byte 1.
        r.a.u8(1);
    }
}
void onGetPropertyById(const Call& k, Reply& r) { onGetProperty(k, r, false); }
void onGetPropertyWithArgument(const Call& k, Reply& r) { onGetProperty(k, r, true); }

void onSetProperty(const Call& k, Reply& r) {
    if (k.p.size() < 5) {
        r.status = 1;
        return;
    }
    std::lock_guard<std::mutex> g(k.s->lock);
    auto it = k.s->props.find(int32_t(k.word(0)));
    // An unknown property and a value of another type get the same result byte 2, and the stored
    // value is kept. Byte 4 of the payload is the type, and the new value begins at byte 5.
    if (it == k.s->props.end() || it->second.type != k.p[4]) {
        r.a.u8(2);
        return;
    }
    it->second.wire.assign(k.p.begin() + 5, k.p.end());
    r.a.u8(0);
}

// Request 15 with the fixed picture: framesPerStart frames in the asked format follow the answer.
void onStart2(const Call& k, Reply& r) {
    r.a.u8(0);
    k.mode(r.a);
    r.a.u8(1);
    const uint32_t format = k.p.size() >= 4 ? k.word(0) : 0;
    for (int i = 0; i < k.cfg.framesPerStart; ++i) {
        Bytes m;
        m.u32(format);
        k.mode(m);
        m.u32(0).u32(0).u32(k.cfg.frameWidth).u32(k.cfg.frameHeight);
        std::vector<uint8_t> img = frameImage(k.cfg.frameWidth, k.cfg.frameHeight);
        // Byte 0 carries the frame's index, so the frames of one start can be told apart although
        // the rest of the picture is the same.
        img[0] = uint8_t(i);
        m.raw(img.data(), img.size());
        r.after.push_back(messageFrame(uint32_t(Msg::VideoFrame), m.b));
    }
}

// Request 15 of a pattern stream: a compressed form starts the sender thread.
void onStart2Pattern(const Call& k, Reply& r) {
    const uint32_t id = k.p.size() >= 4 ? k.word(0) & ZetFormat_IdMask : 0;
    const bool known = streamLayout(id) != 0;
    // A refused form still gets a full answer with mode and state; only the first byte tells it
    // from an accepted one.
    r.a.u8(known ? 0 : 1);
    k.mode(r.a);
    r.a.u8(1);
    if (!known) return;
    // Only noted here: answer starts the stream after the reply has been written, so no frame can
    // overtake it.
    r.streamForm = id;
    bump(k.s, &QonSimStats::streamStarts);
}

// Request 16 with the fixed picture: the rectangle when it fits, else the whole picture.
void onGrabFrame(const Call& k, Reply& r) {
    if (k.p.size() < 20) {
        r.status = 1;
        return;
    }
    const uint32_t format = k.word(0);
    uint32_t x = k.word(4), y = k.word(8), w = k.word(12), h = k.word(16);
    if (w == 0 || h == 0 || w > k.cfg.frameWidth || h > k.cfg.frameHeight) {
        x = y = 0;
        w = k.cfg.frameWidth;
        h = k.cfg.frameHeight;
    }
    r.a.u32(format);
    k.mode(r.a);
    r.a.u32(x).u32(y).u32(w).u32(h).u32(0);
    // The picture depends on the size alone, so its bytes are the same wherever the rectangle lies
    // and whatever format is named.
    std::vector<uint8_t> img = frameImage(w, h);
    r.a.raw(img.data(), img.size());
}

// Request 16 with the pattern: the clipped rectangle in any drawable format.
void onGrabFramePattern(const Call& k, Reply& r) {
    if (k.p.size() < 20) {
        r.status = 1;
        return;
    }
    const uint32_t id = k.word(0) & ZetFormat_IdMask;
    const Rect rect = clipRect(k.p.data() + 4, k.cfg.frameWidth, k.cfg.frameHeight, evenXFormat(id), evenYFormat(id));
    std::vector<uint8_t>& img = k.c->imageSpare;
    const auto& refusedIds = k.cfg.refusedGrabFormats;
    const bool refused = std::find(refusedIds.begin(), refusedIds.end(), id) != refusedIds.end();
    // A format on the refusal list skips drawPattern and uses up no picture number; one that
    // drawPattern turns down does use one.
    if (refused ||
        !drawPattern(k.s->frameNumber.fetch_add(1), rect.x, rect.y, rect.w, rect.h, id, &img, &k.c->drawnSpare)) {
        r.status = 1;
        bump(k.s, &QonSimStats::grabsRefused);
        return;
    }
    r.a.u32(id);
    k.mode(r.a);
    r.a.u32(rect.x).u32(rect.y).u32(rect.w).u32(rect.h).u32(0);
    // The short form still announces the full rectangle but carries only four bytes of it. The
    // fault is taken only after a picture was drawn, so a refused grab leaves it in force.
    r.a.raw(img.data(), takeFault(k.s, QonSimFault::ShortGrab) ? std::min<size_t>(4, img.size()) : img.size());
    bump(k.s, &QonSimStats::grabsServed);
}

void onGetDeviceId(const Call& k, Reply& r) { r.a.u32(k.cfg.deviceType); }

// Grants the rate asked for.
void onSetMaxFps(const Call& k, Reply& r) { r.a.u32(k.p.size() >= 4 ? k.word(0) : 0); }

// Request 20: no login needed, a refusal, or the challenge (request 1) after the answer.
void onLogin(const Call& k, Reply& r) {
    if (k.fault == QonSimFault::RefuseLogin) {
        r.a.u8(2);
        return;
    }
    if (k.cfg.helloFlags & 0x01) {
        r.a.u8(1);
        return;
    }
    r.a.u8(0);
    Bytes ch;
    ch.u8(0);
    std::vector<uint8_t> challenge(16);
    // The bytes follow from the request's sequence id, so a test can work them out: id 3 gives
    // 0xA3, 0xA8, 0xAD and so on. The leading zero byte of the payload is not part of the
    // challenge kept for the digest.
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = uint8_t(0xA0 + i * 5 + k.seq);
    ch.raw(challenge.data(), challenge.size());
    k.c->challenge = challenge;
    // Noted before the frame goes out, so ownAnswer can recognise the reply. A second login
    // request replaces the challenge and makes an answer to the first one count for nothing.
    k.c->loginSeq = ++k.c->serverSeq;
    {
        std::lock_guard<std::mutex> g(k.s->lock);
        k.s->stats.lastChallenge = challenge;
    }
    r.after.push_back(requestFrame(k.c->loginSeq, uint32_t(Req::LoginChallenge), ch.b));
}

// The condition groups as (logged in or no login needed): 2 then, 1 otherwise.
void onGetSessionState(const Call& k, Reply& r) { r.a.u32(k.c->loggedIn || (k.cfg.helloFlags & 0x01) ? 2 : 1); }

void onGetVgaModes(const Call& k, Reply& r) {
    std::lock_guard<std::mutex> g(k.s->lock);
    // The records follow each other without a count; the client gets their number from the
    // payload's length, at 24 bytes each.
    for (auto& m : k.s->vgaModes) r.a.raw(m.data(), m.size());
}

void onSetVgaModes(const Call& k, Reply& r) {
    // Checked before the list is cleared, so a malformed request leaves the old modes in place. An
    // empty payload passes and empties the list.
    if (k.p.size() % 24) {
        r.status = 1;
        return;
    }
    std::lock_guard<std::mutex> g(k.s->lock);
    k.s->vgaModes.clear();
    for (size_t i = 0; i < k.p.size(); i += 24)
        k.s->vgaModes.emplace_back(k.p.begin() + long(i), k.p.begin() + long(i + 24));
}

void onGetDescription(const Call& k, Reply& r) {
    std::lock_guard<std::mutex> g(k.s->lock);
    r.a.str(k.s->description);
}

void onSetDescription(const Call& k, Reply&) {
    std::lock_guard<std::mutex> g(k.s->lock);
    k.s->description.assign(k.p.begin(), k.p.end());
}

// Three PCM formats with a record of another kind between them (the client's list ends there).
void onGetAudioInFormats(const Call&, Reply& r) {
    Bytes& a = r.a;
    a.u16(0).u16(8).u8(2).u8(1).u16(16).u32(48000);
    a.u16(0).u16(8).u8(1).u8(2).u16(8).u32(22050);
    a.u16(5).u16(2).u16(0);
    a.u16(0).u16(8).u8(2).u8(1).u16(24).u32(96000);
}

// Request 29: grants the format asked for (or 48 kHz stereo), then audio started and one block of samples.
void onStartAudioIn(const Call& k, Reply& r) {
    r.a.u8(0);
    // The asked format is a 12-byte record at offset 4. The default below has the same size, which
    // the copy into the started message relies on.
    if (k.p.size() >= 16)
        r.a.raw(k.p.data() + 4, 12);
    else
        r.a.u16(0).u16(8).u8(2).u8(1).u16(16).u32(48000);
    Bytes started;
    // Offset 1 skips the result byte, so the message repeats exactly the format that was granted.
    started.raw(r.a.b.data() + 1, 12);
    r.after.push_back(messageFrame(uint32_t(Msg::AudioStarted), started.b));
    // One block of counted samples: byte i holds i.
    std::vector<uint8_t> samples(64);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = uint8_t(i);
    r.after.push_back(messageFrame(uint32_t(Msg::AudioData), samples));
}

void onStopAudioIn(const Call&, Reply& r) { r.after.push_back(messageFrame(uint32_t(Msg::AudioStopped), {})); }

void onGetClientList(const Call&, Reply& r) {
    // The count comes first; entries vary in length because each name runs up to its zero byte.
    r.a.u16(2);
    r.a.u32(1).u32(2).u32(3).str("alpha").u8(0).u16(2).u16(5557).u32(0x7F000001);
    r.a.u32(4).u32(5).u32(6).str("beta").u8(0).u16(2).u16(40000).u32(0x7F000002);
}

// The handler of each request a client sends; requests without one are
// answered with status 3.
Handler handlerOf(uint32_t code, bool pattern) {
    // Any number off the wire can be cast, since the enum has a fixed underlying type; unknown
    // ones reach the default. The pattern flag swaps the handlers of four requests: set crop,
    // stop, start 2 and grab.
    switch (Req(code)) {
    case Req::SetCrop: return pattern ? onSetCropPattern : onNoAnswer;
    case Req::SetFormat: return onSetFormat;
    case Req::GetFormat: return onGetFormat;
    case Req::Start: case Req::GetVideoMode: case Req::DetectVideoMode: return onVideoState;
    case Req::Stop: return pattern ? onStopPattern : onEmpty;
    case Req::GetGrabParams: return onGetGrabParams;
    case Req::SetGrabParams: return onSetGrabParams;
    case Req::GetSerialNumber: return onGetSerialNumber;
    case Req::GetProperty: return onGetPropertyById;
    case Req::SetProperty: return onSetProperty;
    case Req::Start2: return pattern ? onStart2Pattern : onStart2;
    case Req::GrabFrame: return pattern ? onGrabFramePattern : onGrabFrame;
    case Req::GetDeviceId: return onGetDeviceId;
    case Req::SetMaxFps: return onSetMaxFps;
    case Req::Login: return onLogin;
    case Req::GetSessionState: return onGetSessionState;
    case Req::GetPropertyArg: return onGetPropertyWithArgument;
    case Req::GetVgaModes: return onGetVgaModes;
    case Req::SetVgaModes: return onSetVgaModes;
    case Req::SendPs2: return onNoAnswer;
    case Req::GetDescription: return onGetDescription;
    case Req::SetDescription: return onSetDescription;
    case Req::GetAudioInFormats: return onGetAudioInFormats;
    case Req::StartAudioIn: return onStartAudioIn;
    case Req::StopAudioIn: return onStopAudioIn;
    case Req::GetClientList: return onGetClientList;
    default: return nullptr;
    }
}

// Answers one request; false ends the connection. The keep-alive is
// answered whatever fault is set; the faults that end the connection or
// hold every answer back come before the request's own handler.
bool answer(QonSim* s, const std::shared_ptr<SimConn>& cp, uint32_t seq, uint32_t code, const std::vector<uint8_t>& p) {
    SimConn* c = cp.get();
    const auto fault = QonSimFault(s->fault.load());
    if (code == uint32_t(Req::Nop)) return writeFrame(c, responseFrame(seq, 0, {}));
    if (fault == QonSimFault::Drop) return false;
    // The connection stays open and the request is only recorded. The login is held back too, as
    // its code 20 lies above the limit.
    if (fault == QonSimFault::MissingAnswers && code >= uint32_t(Req::SetCrop)) return true;
    if (fault == QonSimFault::OversizeClaim) {
        Bytes f;
        // Announces nearly 4 GiB but sends only the start of a picture answer before the
        // connection ends.
        f.u32(0xFFFFFFF0u).u32(uint32_t(Kind::Response)).u32(seq).u8(0);
        f.u32(ZetFormat_2VUY).u32(s->config.frameWidth).u32(s->config.frameHeight).u32(60000).zeros(16).u32(0);
        writeFrame(c, f.b);
        return false;
    }
    if (fault == QonSimFault::MalformedFrame) {
        Bytes f;
        f.u32(3).u32(uint32_t(Kind::Response)).u32(seq);  // a length word below its kind's minimum
        writeFrame(c, f.b);
        return false;
    }
    const Call call{s, c, s->config, seq, p, fault};
    Reply reply;
    // Borrows the connection's buffer so its capacity is reused, and gives it back below. The
    // early returns skip that, but they end the connection anyway.
    reply.a.b.swap(c->answerSpare);
    reply.a.b.clear();
    if (Handler handler = handlerOf(code, s->config.patternFrames))
        handler(call, reply);
    else
        reply.status = 3;
    if (reply.send) {
        if (fault == QonSimFault::HoldAnswers) {
            std::lock_guard<std::mutex> g(s->lock);
            // Only the answer itself is held. Frames queued after it are still sent, and a stream
            // still starts.
            s->held.emplace_back(cp, responseFrame(seq, reply.status, reply.a.b));
        } else {
            Bytes head;
            head.u32(uint32_t(reply.a.b.size()) + 5).u32(uint32_t(Kind::Response)).u32(seq).u8(reply.status);
            if (!writeFrame(c, head.b.data(), head.b.size(), reply.a.b.data(), reply.a.b.size())) return false;
        }
    }
    reply.a.b.swap(c->answerSpare);
    for (auto& f : reply.after)
        if (!writeFrame(c, f)) return false;
    if (reply.streamForm) startStream(c, s, reply.streamForm);
    return true;
}

// A response to one of the server's own requests (hello, challenge, keep-alive).
bool ownAnswer(QonSim* s, SimConn* c, uint32_t seq, uint8_t status, const std::vector<uint8_t>& p) {
    // Only the exact expected answer is counted. Any other is ignored and the connection goes on.
    if (seq == kHelloSequence) {
        if (status == 0 && p.size() == 5 && p[0] == 0 && p[1] == 1 && p[2] == 0 && p[3] == 0 && p[4] == 1)
            bump(s, &QonSimStats::helloAnswers);
        return true;
    }
    // A loginSeq of 0 means that no challenge is open, so an answer with id 0 must not match it.
    // Clearing it lets each challenge be answered once.
    if (seq == c->loginSeq && seq != 0) {
        c->loginSeq = 0;
        std::vector<uint8_t> expectUser;
        bool ok = false;
        if (status == 0) {
            auto nul = std::find(p.begin(), p.end(), uint8_t(0));
            // The answer is the user name, a zero byte and a 16-byte digest, so 17 bytes remain
            // from the zero on.
            if (nul != p.end() && size_t(p.end() - nul) == 17) {
                std::vector<uint8_t> user(p.begin(), nul);
                std::vector<uint8_t> digest(nul + 1, p.end());
                // Flag bit 1 accepts any user name, but the digest still has to fit the password.
                bool userOk = (s->config.helloFlags & 0x02) ||
                              std::string(user.begin(), user.end()) == s->config.user;
                std::vector<uint8_t> pw(s->config.password.begin(), s->config.password.end());
                std::vector<uint8_t> d = md5(pw);
                // The expected digest is the MD5 of the 16 challenge bytes, the MD5 of the
                // password and the user name as sent, without its zero byte.
                std::vector<uint8_t> all = c->challenge;
                all.insert(all.end(), d.begin(), d.end());
                all.insert(all.end(), user.begin(), user.end());
                ok = userOk && md5(all) == digest;
            }
            std::lock_guard<std::mutex> g(s->lock);
            s->stats.lastChallengeAnswer = p;
        }
        c->loggedIn = ok;
        bump(s, ok ? &QonSimStats::loginsAccepted : &QonSimStats::loginsRejected);
        return true;
    }
    // erase returns 1 only for an id still waiting, so a repeated or unknown answer is not
    // counted.
    if (c->ownKeepAlives.erase(seq)) bump(s, &QonSimStats::keepAliveAnswers);
    return true;
}

void serve(QonSim* s, std::shared_ptr<SimConn> cp) {
    SimConn* c = cp.get();
    // Read once for the connect faults; answer reads the fault again for each request.
    auto fault = QonSimFault(s->fault.load());
    bool ok = true;
    if (fault == QonSimFault::CloseBeforeHello) ok = false;
    if (ok && fault != QonSimFault::NoHello) {
        Bytes hello;
        hello.u32(0xCAFE).u32(s->config.helloFlags).u16(s->config.version[0]).u16(s->config.version[1])
            .u16(s->config.version[2]).u8(0).u8(0x55);
        ok = writeFrame(c, requestFrame(kHelloSequence, uint32_t(Req::Hello), hello.b));
    }
    std::vector<uint8_t> head, payload;
    // The 8-byte head is the length and the kind; the length does not include these 8 bytes.
    while (ok && take(c, 8, &head)) {
        uint32_t length = getU32(head.data()), kind = getU32(head.data() + 4);
        if (length > (16u << 20)) break;  // nothing a client sends is that large
        if (!take(c, length, &payload)) break;
        if (kind == uint32_t(Kind::Request) && length >= 8) {
            uint32_t seq = getU32(payload.data()), code = getU32(payload.data() + 4);
            std::vector<uint8_t> body(payload.begin() + 8, payload.end());
            record(s, seq, code, body);
            ok = answer(s, cp, seq, code, body);
        } else if (kind == uint32_t(Kind::Response) && length >= 5) {
            std::vector<uint8_t> body(payload.begin() + 5, payload.end());
            {
                std::lock_guard<std::mutex> g(s->lock);
                ++s->stats.responses;
                s->stats.lastResponseSequence = getU32(payload.data());
                s->stats.lastResponseStatus = payload[4];
                s->changed.notify_all();
            }
            std::lock_guard<std::mutex> g(c->writeLock);  // ownKeepAlives is shared with the keep-alive sender
            ok = ownAnswer(s, c, getU32(payload.data()), payload[4], body);
        } else if (kind <= uint32_t(Kind::Message)) {
            // Reached by a request or response too short for its fixed fields and by any message,
            // which clients do not send. Frames of a higher kind are skipped.
            break;  // malformed
        }
    }
    // The shutdown must come before stopStream, because it frees a sender blocked in send, which
    // the join would otherwise wait for. The descriptor stays open until closeConn has joined this
    // thread, so its number cannot be given to another file meanwhile.
    shutdown(c->fd, SHUT_RDWR);
    stopStream(c, true);
    c->done = true;
}

void acceptLoop(QonSim* s) {
    for (;;) {
        pollfd fds[2] = {{s->listenFd, POLLIN, 0}, {s->wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over connections still waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept(s->listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        auto c = std::make_shared<SimConn>();
        c->fd = fd;
        c->compressed = s->config.compressed;
        if (c->compressed) {
            deflateInit(&c->out, Z_DEFAULT_COMPRESSION);
            inflateInit(&c->in);
        }
        // Held until the thread is stored, so that whoever takes the connection from the list
        // finds a thread to join.
        std::lock_guard<std::mutex> g(s->lock);
        ++s->stats.connections;
        s->conns.push_back(c);
        c->thread = std::thread(serve, s, c);
        s->changed.notify_all();
    }
}

void closeConn(SimConn* c) {
    // Ends a blocked read or write so that serve can finish. Descriptor and zlib state are
    // released only after the join, as the thread uses both. The server's lock must not be held
    // here, since serve needs it on its way out.
    shutdown(c->fd, SHUT_RDWR);
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
    if (c->compressed) {
        deflateEnd(&c->out);
        inflateEnd(&c->in);
    }
}

}  // namespace

QonSim* QonSim_Start(const QonSimConfig& config) {
    auto* s = new QonSim;
    s->config = config;
    s->description = config.description;
    initProps(s);
    s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    sa.sin_port = htons(config.port);
    socklen_t len = sizeof(sa);
    // For port 0 the system picks a free port, and getsockname reads back which one. The accept
    // thread starts only when all of this has worked, so a failure has no thread to end.
    if (s->listenFd < 0 || bind(s->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(s->listenFd, 16) != 0 || getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        pipe(s->wakePipe) != 0) {
        if (s->listenFd >= 0) close(s->listenFd);
        delete s;
        return nullptr;
    }
    s->port = ntohs(sa.sin_port);
    s->acceptThread = std::thread(acceptLoop, s);
    return s;
}

void QonSim_Stop(QonSim* s) {
    if (!s) return;
    char b = 1;
    (void)!write(s->wakePipe[1], &b, 1);
    // Joined first, so no connection can be added once the list has been taken below.
    s->acceptThread.join();
    std::vector<std::shared_ptr<SimConn>> conns;
    {
        std::lock_guard<std::mutex> g(s->lock);
        conns.swap(s->conns);
        s->held.clear();
    }
    for (auto& c : conns) closeConn(c.get());
    close(s->listenFd);
    close(s->wakePipe[0]);
    close(s->wakePipe[1]);
    delete s;
}

uint16_t QonSim_Port(QonSim* s) { return s ? s->port : 0; }
void QonSim_SetFault(QonSim* s, QonSimFault fault) { s->fault = int(fault); }

void QonSim_ReleaseHeld(QonSim* s) {
    std::vector<std::pair<std::shared_ptr<SimConn>, std::vector<uint8_t>>> held;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Taken out under the lock but written after it is released: serve takes a connection's
        // write lock and then this one, and the opposite order here could deadlock.
        held.swap(s->held);
    }
    for (auto& [c, frame] : held) writeFrame(c.get(), frame);
}

void QonSim_SendKeepAlive(QonSim* s) {
    std::vector<std::shared_ptr<SimConn>> conns;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The copied references keep the connections alive while frames are written without the
        // server's lock.
        conns = s->conns;
    }
    for (auto& c : conns) {
        if (c->done) continue;
        uint32_t seq;
        {
            std::lock_guard<std::mutex> g(c->writeLock);
            seq = ++c->serverSeq;
            // Entered before the request is sent, so that even an immediate answer finds its id.
            // The block ends before writeFrame, which takes the same lock itself.
            c->ownKeepAlives[seq] = true;
        }
        writeFrame(c.get(), requestFrame(seq, uint32_t(Req::Nop), {}));
    }
}

void QonSim_DropAll(QonSim* s) {
    std::vector<std::shared_ptr<SimConn>> conns;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The list is empty from here on, so the open count is 0 even while the old connections
        // are still closing. The listener is untouched and clients may connect again.
        conns.swap(s->conns);
        s->held.clear();
    }
    for (auto& c : conns) closeConn(c.get());
}

// The bytes go out without a frame head being added, so broken frames can be made. On a compressed
// connection they still pass through deflate.
void QonSim_SendRaw(QonSim* s, const std::vector<uint8_t>& bytes) {
    std::vector<std::shared_ptr<SimConn>> conns;
    {
        std::lock_guard<std::mutex> g(s->lock);
        conns = s->conns;
    }
    for (auto& c : conns)
        if (!c->done) writeFrame(c.get(), bytes);
}

QonSimStats QonSim_Stats(QonSim* s) {
    std::lock_guard<std::mutex> g(s->lock);
    return s->stats;
}

bool QonSim_WaitFor(QonSim* s, bool (*predicate)(const QonSimStats&, void*), void* context, int limitMs) {
    std::unique_lock<std::mutex> g(s->lock);
    // The predicate runs with the server's lock held, so it must not call functions that take it,
    // such as QonSim_Stats. After limitMs without success the result is false.
    return s->changed.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return predicate(s->stats, context); });
}

int QonSim_OpenConnections(QonSim* s) {
    std::lock_guard<std::mutex> g(s->lock);
    int n = 0;
    // Finished connections stay listed until they are dropped or the server stops, so only those
    // still being served are counted.
    for (auto& c : s->conns) n += c->done ? 0 : 1;
    return n;
}

bool QonSim_Pattern(uint32_t n, uint32_t width, uint32_t height, uint32_t format, std::vector<uint8_t>* out) {
    if (!out) return false;
    // Uses the same drawing as streams and grabs, so a test can make picture n itself and compare.
    // Bits outside the format id are ignored.
    return drawPattern(n, 0, 0, width, height, format & ZetFormat_IdMask, out);
}
