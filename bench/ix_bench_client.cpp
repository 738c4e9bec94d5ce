// A client process of the assistant benchmark: opens the stand-in grabber
// with the given serial number either through the assistant ("ix", the
// service of $HALCYX_SERVICE_DIR, frames from the grabber's pool) or directly
// through the client library ("direct", the nodes of $HALCYX_DEV_DIR), says
// "ready", waits for one byte on its standard input, grabs that many
// 1920x1080 frames (reading one byte of every page, as a consumer of the
// frame would) and prints "<frames> <total ns> <slowest ns>". "stall" grabs
// through the assistant too but never releases a frame, and after printing
// waits for its standard input to close, holding them all.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ix|stall|direct SERIAL FRAMES FORMAT\n", argv[0]);
        return 2;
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
