// Simulated network grabber: listener, one thread per connection, the
// hand-written big-endian frame encoding (optionally through zlib both
// ways), the login, the answers to every request and the fault switches.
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

#include "tobra/s_md5.h"

namespace {

// ---- Hand-written big-endian encoding ----------------------------------------

struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    Bytes& u16(uint32_t v) { u8(v >> 8); return u8(v); }
    Bytes& u32(uint32_t v) { u16(v >> 16); return u16(v); }
    Bytes& u64(uint64_t v) { u32(uint32_t(v >> 32)); return u32(uint32_t(v)); }
    Bytes& raw(const void* p, size_t n) { auto* c = static_cast<const uint8_t*>(p); b.insert(b.end(), c, c + n); return *this; }
    Bytes& str(const std::string& s) { return raw(s.data(), s.size()); }
    Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::vector<uint8_t> requestFrame(uint32_t seq, uint32_t code, const std::vector<uint8_t>& payload) {
    Bytes f;
    f.u32(uint32_t(payload.size()) + 8).u32(0).u32(seq).u32(code).raw(payload.data(), payload.size());
    return f.b;
}
std::vector<uint8_t> responseFrame(uint32_t seq, uint8_t status, const std::vector<uint8_t>& payload) {
    Bytes f;
    f.u32(uint32_t(payload.size()) + 5).u32(1).u32(seq).u8(status).raw(payload.data(), payload.size());
    return f.b;
}
std::vector<uint8_t> messageFrame(uint32_t code, const std::vector<uint8_t>& payload) {
    Bytes f;
    f.u32(uint32_t(payload.size()) + 4).u32(2).u32(code).raw(payload.data(), payload.size());
    return f.b;
}

const uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// A property value held by the server: its type and wire bytes.
struct Prop {
    uint8_t type;
    std::vector<uint8_t> wire;
};

}  // namespace

struct SimConn {
    int fd = -1;
    std::mutex writeLock;
    z_stream out{};
    z_stream in{};
    bool compressed = false;
    bool headerSent = false;
    size_t headerSkipped = 0;
    std::vector<uint8_t> plain;  // decoded input not yet parsed
    size_t plainPos = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    uint32_t serverSeq = 0x7FFFFFF0;
    uint32_t loginSeq = 0;    // id of the server's challenge request
    std::vector<uint8_t> challenge;
    bool loggedIn = false;
    std::map<uint32_t, bool> ownKeepAlives;
};

struct QonSim {
    QonSimConfig config;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    uint16_t port = 0;
    std::thread acceptThread;
    std::atomic<int> fault{0};
    std::mutex lock;  // stats, connections, held answers, properties
    std::condition_variable changed;
    QonSimStats stats;
    std::vector<std::shared_ptr<SimConn>> conns;
    std::vector<std::pair<std::shared_ptr<SimConn>, std::vector<uint8_t>>> held;
    std::map<int32_t, Prop> props;
    uint32_t format = 0x0300;  // in force
    std::string description;
    std::vector<std::vector<uint8_t>> vgaModes;
};

namespace {

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool writeFrame(SimConn* c, const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> g(c->writeLock);
    if (!c->compressed) return sendAll(c->fd, frame.data(), frame.size());
    std::vector<uint8_t> out;
    if (!c->headerSent) {
        out.insert(out.end(), kGzipHeader, kGzipHeader + 10);
        c->headerSent = true;
    }
    c->out.next_in = const_cast<Bytef*>(frame.data());
    c->out.avail_in = uInt(frame.size());
    uint8_t chunk[16384];
    do {
        c->out.next_out = chunk;
        c->out.avail_out = sizeof(chunk);
        if (deflate(&c->out, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return false;
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - c->out.avail_out));
    } while (c->out.avail_out == 0);
    return sendAll(c->fd, out.data(), out.size());
}

// Makes at least n plain bytes available; false when the peer is gone.
bool need(SimConn* c, size_t n) {
    while (c->plain.size() - c->plainPos < n) {
        uint8_t buf[4096];
        ssize_t k = recv(c->fd, buf, sizeof(buf), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        if (c->plainPos > 65536) {
            c->plain.erase(c->plain.begin(), c->plain.begin() + long(c->plainPos));
            c->plainPos = 0;
        }
        if (!c->compressed) {
            c->plain.insert(c->plain.end(), buf, buf + k);
            continue;
        }
        size_t off = 0;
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
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            c->plain.insert(c->plain.end(), chunk, chunk + (sizeof(chunk) - c->in.avail_out));
            if (rc == Z_BUF_ERROR) break;
        }
    }
    return true;
}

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

Bytes vesaMode(uint32_t i) {
    Bytes b;
    b.u32(60000 + i).u16(640 + i).u16(16).u16(96).u16(48).u16(480).u16(10).u16(2).u16(33).u32(3);
    return b;
}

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
    put(15, 20, vesaMode(0));
    put(18, 11, Bytes().str(s->config.serial));
}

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
    if (code == 19) ++s->stats.keepAlivesReceived;
    s->changed.notify_all();
}

void bump(QonSim* s, uint32_t QonSimStats::*field) {
    std::lock_guard<std::mutex> g(s->lock);
    ++(s->stats.*field);
    s->changed.notify_all();
}

std::vector<uint8_t> frameImage(const QonSim* s, uint32_t w, uint32_t h) {
    std::vector<uint8_t> img(size_t(w) * h * 2);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7 + 1);
    (void)s;
    return img;
}

// Answers one request; false ends the connection.
bool answer(QonSim* s, const std::shared_ptr<SimConn>& cp, uint32_t seq, uint32_t code, const std::vector<uint8_t>& p) {
    SimConn* c = cp.get();
    const QonSimConfig& cfg = s->config;
    auto fault = QonSimFault(s->fault.load());
    if (code == 19) return writeFrame(c, responseFrame(seq, 0, {}));
    if (fault == QonSimFault::Drop) return false;
    if (fault == QonSimFault::MissingAnswers && code >= 2) return true;
    if (fault == QonSimFault::OversizeClaim) {
        Bytes f;
        f.u32(0xFFFFFFF0u).u32(1).u32(seq).u8(0);
        f.u32(0x0300).u32(cfg.frameWidth).u32(cfg.frameHeight).u32(60000).zeros(16).u32(0);
        writeFrame(c, f.b);
        return false;
    }
    if (fault == QonSimFault::MalformedFrame) {
        Bytes f;
        f.u32(3).u32(1).u32(seq);
        writeFrame(c, f.b);
        return false;
    }
    Bytes a;
    uint8_t status = 0;
    bool reply = true;
    std::vector<std::vector<uint8_t>> after;  // frames sent after the answer
    auto mode = [&](Bytes& b) { b.u32(cfg.frameWidth).u32(cfg.frameHeight).u32(cfg.frameRateMilliHz); };
    switch (code) {
    case 2: reply = false; break;
    case 4:
        if (p.size() < 4) { status = 1; break; }
        { std::lock_guard<std::mutex> g(s->lock); s->format = getU32(p.data()); }
        a.u32(getU32(p.data()));
        break;
    case 5: { std::lock_guard<std::mutex> g(s->lock); a.u32(s->format); } break;
    case 6: case 8: case 9: mode(a); a.u8(1); break;
    case 7: break;
    case 10:
        a.u32(0x1F).u32(0x1B).u32(0x3F);
        a.u32(0xFFFFFF80u).u32(127).u32(uint32_t(-5));
        a.u32(uint32_t(-16)).u32(16).u32(3);
        a.u32(uint32_t(-64)).u32(64).u32(uint32_t(-2));
        a.u32(0x10000).u32(0x30000);
        a.u16(0).u16(31).u16(17);
        a.u16(0).u16(255).u16(0x180).u16(129).u16(130);
        a.u16(0).u16(255).u16(10).u16(11).u16(12);
        break;
    case 11: if (p.size() < 38) status = 1; break;
    case 12: { char sn[32] = {}; memcpy(sn, cfg.serial.data(), std::min<size_t>(31, cfg.serial.size())); a.raw(sn, 32); } break;
    case 13: case 22: {
        if (p.size() < 4) { status = 1; break; }
        int32_t id = int32_t(getU32(p.data()));
        std::lock_guard<std::mutex> g(s->lock);
        if (code == 22 && id == 14 && p.size() >= 9) {
            uint32_t index = getU32(p.data() + 5);
            Bytes v = vesaMode(index);
            a.u8(0).u8(10).u32(index).raw(v.b.data(), v.b.size());
        } else if (s->props.count(id)) {
            const Prop& pr = s->props[id];
            uint8_t type = fault == QonSimFault::WrongValueType ? uint8_t(pr.type + 1) : pr.type;
            a.u8(0).u8(type).raw(pr.wire.data(), pr.wire.size());
        } else {
            a.u8(1);
        }
        break;
    }
    case 14: {
        if (p.size() < 5) { status = 1; break; }
        int32_t id = int32_t(getU32(p.data()));
        std::lock_guard<std::mutex> g(s->lock);
        auto it = s->props.find(id);
        if (it == s->props.end() || it->second.type != p[4]) { a.u8(2); break; }
        it->second.wire.assign(p.begin() + 5, p.end());
        a.u8(0);
        break;
    }
    case 15: {
        a.u8(0);
        mode(a);
        a.u8(1);
        uint32_t fmt = p.size() >= 4 ? getU32(p.data()) : 0;
        for (int i = 0; i < cfg.framesPerStart; ++i) {
            Bytes m;
            m.u32(fmt);
            mode(m);
            m.u32(0).u32(0).u32(cfg.frameWidth).u32(cfg.frameHeight);
            std::vector<uint8_t> img = frameImage(s, cfg.frameWidth, cfg.frameHeight);
            img[0] = uint8_t(i);
            m.raw(img.data(), img.size());
            after.push_back(messageFrame(2, m.b));
        }
        break;
    }
    case 16: {
        if (p.size() < 20) { status = 1; break; }
        uint32_t fmt = getU32(p.data());
        uint32_t x = getU32(p.data() + 4), y = getU32(p.data() + 8), w = getU32(p.data() + 12), h = getU32(p.data() + 16);
        if (w == 0 || h == 0 || w > cfg.frameWidth || h > cfg.frameHeight) { x = y = 0; w = cfg.frameWidth; h = cfg.frameHeight; }
        a.u32(fmt);
        mode(a);
        a.u32(x).u32(y).u32(w).u32(h).u32(0);
        std::vector<uint8_t> img = frameImage(s, w, h);
        a.raw(img.data(), img.size());
        break;
    }
    case 17: a.u32(cfg.deviceType); break;
    case 18: a.u32(p.size() >= 4 ? getU32(p.data()) : 0); break;
    case 20: {
        if (fault == QonSimFault::RefuseLogin) { a.u8(2); break; }
        if (cfg.helloFlags & 0x01) { a.u8(1); break; }
        a.u8(0);
        Bytes ch;
        ch.u8(0);
        std::vector<uint8_t> challenge(16);
        for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = uint8_t(0xA0 + i * 5 + seq);
        ch.raw(challenge.data(), challenge.size());
        c->challenge = challenge;
        c->loginSeq = ++c->serverSeq;
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->stats.lastChallenge = challenge;
        }
        after.push_back(requestFrame(c->loginSeq, 1, ch.b));
        break;
    }
    case 21: a.u32(c->loggedIn || (cfg.helloFlags & 0x01) ? 2 : 1); break;
    case 23: {
        std::lock_guard<std::mutex> g(s->lock);
        for (auto& m : s->vgaModes) a.raw(m.data(), m.size());
        break;
    }
    case 24: {
        if (p.size() % 24) { status = 1; break; }
        std::lock_guard<std::mutex> g(s->lock);
        s->vgaModes.clear();
        for (size_t i = 0; i < p.size(); i += 24) s->vgaModes.emplace_back(p.begin() + long(i), p.begin() + long(i + 24));
        break;
    }
    case 25: reply = false; break;
    case 26: { std::lock_guard<std::mutex> g(s->lock); a.str(s->description); } break;
    case 27: { std::lock_guard<std::mutex> g(s->lock); s->description.assign(p.begin(), p.end()); } break;
    case 28:
        a.u16(0).u16(8).u8(2).u8(1).u16(16).u32(48000);
        a.u16(0).u16(8).u8(1).u8(2).u16(8).u32(22050);
        a.u16(5).u16(2).u16(0);
        a.u16(0).u16(8).u8(2).u8(1).u16(24).u32(96000);
        break;
    case 29: {
        a.u8(0);
        if (p.size() >= 16) a.raw(p.data() + 4, 12);
        else a.u16(0).u16(8).u8(2).u8(1).u16(16).u32(48000);
        Bytes started;
        started.raw(a.b.data() + 1, 12);
        after.push_back(messageFrame(6, started.b));
        // One block of counted samples: byte i holds i.
        std::vector<uint8_t> samples(64);
        for (size_t i = 0; i < samples.size(); i++) samples[i] = uint8_t(i);
        after.push_back(messageFrame(5, samples));
        break;
    }
    case 30: after.push_back(messageFrame(7, {})); break;
    case 31:
        a.u16(2);
        a.u32(1).u32(2).u32(3).str("alpha").u8(0).u16(2).u16(5557).u32(0x7F000001);
        a.u32(4).u32(5).u32(6).str("beta").u8(0).u16(2).u16(40000).u32(0x7F000002);
        break;
    default: status = 3; break;
    }
    if (reply) {
        std::vector<uint8_t> frame = responseFrame(seq, status, a.b);
        if (fault == QonSimFault::HoldAnswers) {
            std::lock_guard<std::mutex> g(s->lock);
            s->held.emplace_back(cp, std::move(frame));
        } else if (!writeFrame(c, frame)) {
            return false;
        }
    }
    for (auto& f : after)
        if (!writeFrame(c, f)) return false;
    return true;
}

// A response to one of the server's own requests (hello, challenge, keep-alive).
bool ownAnswer(QonSim* s, SimConn* c, uint32_t seq, uint8_t status, const std::vector<uint8_t>& p) {
    if (seq == 1) {  // hello
        if (status == 0 && p.size() == 5 && p[0] == 0 && p[1] == 1 && p[2] == 0 && p[3] == 0 && p[4] == 1)
            bump(s, &QonSimStats::helloAnswers);
        return true;
    }
    if (seq == c->loginSeq && seq != 0) {
        c->loginSeq = 0;
        std::vector<uint8_t> expectUser;
        bool ok = false;
        if (status == 0) {
            auto nul = std::find(p.begin(), p.end(), uint8_t(0));
            if (nul != p.end() && size_t(p.end() - nul) == 17) {
                std::vector<uint8_t> user(p.begin(), nul);
                std::vector<uint8_t> digest(nul + 1, p.end());
                bool userOk = (s->config.helloFlags & 0x02) ||
                              std::string(user.begin(), user.end()) == s->config.user;
                std::vector<uint8_t> pw(s->config.password.begin(), s->config.password.end());
                std::vector<uint8_t> d = md5(pw);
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
    if (c->ownKeepAlives.erase(seq)) bump(s, &QonSimStats::keepAliveAnswers);
    return true;
}

void serve(QonSim* s, std::shared_ptr<SimConn> cp) {
    SimConn* c = cp.get();
    auto fault = QonSimFault(s->fault.load());
    bool ok = true;
    if (fault == QonSimFault::CloseBeforeHello) ok = false;
    if (ok && fault != QonSimFault::NoHello) {
        Bytes hello;
        hello.u32(0xCAFE).u32(s->config.helloFlags).u16(s->config.version[0]).u16(s->config.version[1])
            .u16(s->config.version[2]).u8(0).u8(0x55);
        ok = writeFrame(c, requestFrame(1, 0, hello.b));
    }
    std::vector<uint8_t> head, payload;
    while (ok && take(c, 8, &head)) {
        uint32_t length = getU32(head.data()), kind = getU32(head.data() + 4);
        if (length > (16u << 20)) break;  // nothing a client sends is that large
        if (!take(c, length, &payload)) break;
        if (kind == 0 && length >= 8) {
            uint32_t seq = getU32(payload.data()), code = getU32(payload.data() + 4);
            std::vector<uint8_t> body(payload.begin() + 8, payload.end());
            record(s, seq, code, body);
            ok = answer(s, cp, seq, code, body);
        } else if (kind == 1 && length >= 5) {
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
        } else if (kind <= 2) {
            break;  // malformed
        }
    }
    shutdown(c->fd, SHUT_RDWR);
    c->done = true;
}

void acceptLoop(QonSim* s) {
    for (;;) {
        pollfd fds[2] = {{s->listenFd, POLLIN, 0}, {s->wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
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
        std::lock_guard<std::mutex> g(s->lock);
        ++s->stats.connections;
        s->conns.push_back(c);
        c->thread = std::thread(serve, s, c);
        s->changed.notify_all();
    }
}

void closeConn(SimConn* c) {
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
        held.swap(s->held);
    }
    for (auto& [c, frame] : held) writeFrame(c.get(), frame);
}

void QonSim_SendKeepAlive(QonSim* s) {
    std::vector<std::shared_ptr<SimConn>> conns;
    {
        std::lock_guard<std::mutex> g(s->lock);
        conns = s->conns;
    }
    for (auto& c : conns) {
        if (c->done) continue;
        uint32_t seq;
        {
            std::lock_guard<std::mutex> g(c->writeLock);
            seq = ++c->serverSeq;
            c->ownKeepAlives[seq] = true;
        }
        writeFrame(c.get(), requestFrame(seq, 19, {}));
    }
}

void QonSim_DropAll(QonSim* s) {
    std::vector<std::shared_ptr<SimConn>> conns;
    {
        std::lock_guard<std::mutex> g(s->lock);
        conns.swap(s->conns);
        s->held.clear();
    }
    for (auto& c : conns) closeConn(c.get());
}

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
    return s->changed.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return predicate(s->stats, context); });
}

int QonSim_OpenConnections(QonSim* s) {
    std::lock_guard<std::mutex> g(s->lock);
    int n = 0;
    for (auto& c : s->conns) n += c->done ? 0 : 1;
    return n;
}
