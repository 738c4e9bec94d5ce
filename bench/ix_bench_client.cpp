// A client process of the assistant benchmark: opens the stand-in grabber
// with the given serial number either through the assistant ("ix", the
// service of $HALCYX_SERVICE_DIR, frames from the grabber's pool) or directly
// through the client library ("direct", the nodes of $HALCYX_DEV_DIR), says
// "ready", waits for one byte on its standard input, grabs that many
// 1920x1080 frames (reading one byte of every page, as a consumer of the
// frame would) and prints "<frames> <total ns> <slowest ns>". "stall" grabs
// through the assistant too but never releases a frame, and after printing
// waits for its standard input to close, holding them all. "storm" asks
// the assistant for ports of the grabber without waiting for the answers, as
// fast as the daemon takes the requests, letting each port go as it comes;
// it says "ready" once the first came and goes on until its standard input
// closes (FRAMES and FORMAT are not used).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_usb.h"
#include "mac/common/AssistantProtocol/tests/ix_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t Touch(const uint8_t* p, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i += 4096) sum += p[i];
    return sum;
}

int Storm(MachPortName conn, const std::string& serial) {
    bool said = false;
    for (;;) {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 0) == 1) return 0;  // told to end
        const MachReturn sent = ixtest::SendBytes(conn, IX_LocalOpenSN, serial, 100);
        if (sent != MACH_OK && sent != MACH_SEND_TIMED_OUT) return 6;
        ixtest::Reply r;
        while (MachMsg_Receive(conn, r.h(), sizeof r.bytes, 0) == MACH_OK) {
            if (!said && r.h()->id == IX_LocalOpenSN + IX_REPLY_OFFSET && r.Code() == 0) {
                std::printf("ready\n");
                std::fflush(stdout);
                said = true;
            }
            MachMsg_Destroy(r.h());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ix|stall|direct|storm SERIAL FRAMES FORMAT\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "storm") == 0) {
        MachPortName service = 0;
        if (Bootstrap_LookUp(IX_SERVICE_NAME, &service) != MACH_OK) return 3;
        const MachPortName conn = ixtest::Connect(service);
        return conn ? Storm(conn, argv[2]) : 4;
    }
    const bool stall = std::strcmp(argv[1], "stall") == 0;
    const bool ix = stall || std::strcmp(argv[1], "ix") == 0;
    const int frames = std::atoi(argv[3]);
    const uint32_t format = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    MachPortName service = 0, conn = 0;
    ixtest::Opened grabber;
    Imbrexor* direct = nullptr;
    if (ix) {
        if (Bootstrap_LookUp(IX_SERVICE_NAME, &service) != MACH_OK) return 3;
        conn = ixtest::Connect(service);
        if (!conn || ixtest::OpenText(conn, IX_LocalOpenSN, argv[2], &grabber) != 0 || !grabber.port) return 4;
    } else {
        Imbrex_Init();
        direct = ImbrexLocal_OpenSN(argv[2]);
        if (!direct) return 4;
    }
    std::unique_ptr<ixtest::Pool> pool;
    if (ix) pool = std::make_unique<ixtest::Pool>(grabber.port);
    std::vector<std::unique_ptr<ixtest::SharedFrame>> held;
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (read(0, &go, 1) != 1) return 5;
    uint32_t sum = 0;
    int64_t total = 0, slowest = 0;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        if (ix) {
            auto f = std::make_unique<ixtest::SharedFrame>();
            if (ixtest::GrabShared(pool.get(), format, {}, f.get()) != 0 || f->result != 0) return 6;
            sum += Touch(f->pixels, f->count);
            if (stall) {
                held.push_back(std::move(f));
            } else if (f->buffer >= 0 && ixtest::Release(*pool, *f) != MACH_OK) {
                return 7;
            }
        } else {
            ioctl_grabframe2* f = Imbrex_Frame(direct, format, nullptr);
            if (!f) return 6;
            sum += Touch(static_cast<const uint8_t*>(f->buffer), f->image_len);
            Imbrex_Release(direct, f);
        }
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        total += ns;
        if (ns > slowest) slowest = ns;
    }
    std::printf("%d %lld %lld %u\n", frames, static_cast<long long>(total), static_cast<long long>(slowest), sum & 1);
    std::fflush(stdout);
    while (stall && read(0, &go, 1) > 0) {
    }
    held.clear();
    pool.reset();
    if (direct) {
        Imbrex_Close(direct);
        Imbrex_Deinit();
    }
    MachPort_Destroy(grabber.port);
    MachPort_Destroy(conn);
    MachPort_Destroy(service);
    return 0;
}
