// Mach layer: the run loop (epoll over descriptor and port sources, an
// eventfd for wake-ups, a timerfd for the next timer) and the clock it reads,
// either the monotonic clock or one that tests move by hand.
#include "platform/mach/mach_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

using namespace machi;

// Loops register here so that moving a manual clock can wake them; mu guards that list, while now
// is atomic and read without it. A clock must outlive its loops, because MachRunLoop_Delete still
// uses it.
struct MachClock {
    bool manual = false;
    std::atomic<int64_t> now{0};
    std::mutex mu;
    std::vector<MachRunLoop*> loops;
};

namespace {

enum class SourceKind { Fd, Port, Timer };

// One record serves all three kinds. Descriptor and port sources are registered with epoll, while
// timers live just in the loop's map, with due in the clock's nanoseconds and an interval of 0 for
// one-shot.
struct Source {
    SourceKind kind;
    int fd = -1;
    SockPtr hold;  // a port's descriptor, kept open while polled
    MachPortName port = 0;
    MachRunLoopFdProc fdProc = nullptr;
    MachRunLoopPortProc portProc = nullptr;
    MachRunLoopTimerProc timerProc = nullptr;
    void* context = nullptr;
    uint32_t events = 0;
    int64_t due = 0;
    int64_t interval = 0;
};

// Widens the seconds before multiplying, so a 32-bit time_t can't overflow: 2 s and 5 ns give
// 2000000005.
int64_t MonotonicNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Source ids count up from 1, so 0 is free for the wake eventfd and the largest value for the
// timerfd. The Add functions also return 0 for failure.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kTimerFdId = ~uint64_t{0};

}  // namespace

// The sources map and nextId have no lock, so adding, removing and running belong on one thread.
// Stop and Wake touch just the atomic flag and the eventfd, so other threads can call them while
// the loop exists.
struct MachRunLoop {
    MachClock* clock;
    int ep = -1;
    int wake = -1;
    int timer = -1;
    std::atomic<bool> stop{false};
    std::map<uint64_t, Source> sources;
    uint64_t nextId = 1;
};

MachClock* MachClock_Real() {
    static MachClock* real = new MachClock;
    return real;
}

MachClock* MachClock_CreateManual(int64_t startNs) {
    auto* c = new MachClock;
    c->manual = true;
    c->now = startNs;
    return c;
}

// The shared real clock is left alone, as loops created without a clock use it.
void MachClock_Delete(MachClock* clock) {
    if (clock && clock->manual) delete clock;
}

int64_t MachClock_Now(const MachClock* clock) {
    if (!clock || !clock->manual) return MonotonicNs();
    return clock->now.load();
}

// Time moves before the wake-ups, so a woken loop reads the new value. Negative steps are ignored,
// which keeps the clock from running backwards. Holding mu keeps a loop from being deleted during
// the walk.
void MachClock_Advance(MachClock* clock, int64_t ns) {
    if (!clock || !clock->manual || ns < 0) return;
    clock->now += ns;
    std::lock_guard<std::mutex> lock(clock->mu);
    for (MachRunLoop* loop : clock->loops) MachRunLoop_Wake(loop);
}

MachRunLoop* MachRunLoop_Create(MachClock* clock) {
    auto* loop = new MachRunLoop;
    loop->clock = clock ? clock : MachClock_Real();
    loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loop->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    bool ok = loop->ep >= 0 && loop->wake >= 0 && loop->timer >= 0 &&
              ::epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->wake, &ev) == 0;
    ev.data.u64 = kTimerFdId;
    ok = ok && ::epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->timer, &ev) == 0;
    // Delete copes with a half-built loop: it skips negative descriptors and finds nothing to
    // unregister, since the loop joins the clock's list last.
    if (!ok) {
        MachRunLoop_Delete(loop);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(loop->clock->mu);
    loop->clock->loops.push_back(loop);
    return loop;
}

// Leaves the clock's list before closing anything, so MachClock_Advance can't write to a closed
// descriptor. A callback must not delete its own loop, because RunOnce goes on using it.
void MachRunLoop_Delete(MachRunLoop* loop) {
    if (!loop) return;
    {
        std::lock_guard<std::mutex> lock(loop->clock->mu);
        auto& v = loop->clock->loops;
        v.erase(std::remove(v.begin(), v.end(), loop), v.end());
    }
    for (int fd : {loop->ep, loop->wake, loop->timer}) {
        if (fd >= 0) ::close(fd);
    }
    delete loop;
}

// Epoll refuses a descriptor it already watches, so adding the same one twice to a loop returns 0
// the second time.
static uint64_t AddPolled(MachRunLoop* loop, Source&& s) {
    uint64_t id = loop->nextId++;
    epoll_event ev{};
    ev.events = s.kind == SourceKind::Fd ? s.events : EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(loop->ep, EPOLL_CTL_ADD, s.fd, &ev) != 0) return 0;
    loop->sources.emplace(id, std::move(s));
    return id;
}

// The loop doesn't own fd and won't close it; remove the source before closing the descriptor.
uint64_t MachRunLoop_AddFd(MachRunLoop* loop, int fd, uint32_t events, MachRunLoopFdProc proc, void* context) {
    if (!loop || fd < 0 || !proc) return 0;
    Source s{SourceKind::Fd};
    s.fd = fd;
    s.fdProc = proc;
    s.context = context;
    s.events = events;
    return AddPolled(loop, std::move(s));
}

uint64_t MachRunLoop_AddPort(MachRunLoop* loop, MachPortName portOrSet, MachRunLoopPortProc proc, void* context) {
    if (!loop || !proc) return 0;
    SockPtr sock = PollSock(portOrSet);
    if (!sock) return 0;
    Source s{SourceKind::Port};
    s.fd = sock->fd;
    // Keeps the descriptor number from being reused if the port is destroyed while still polled.
    s.hold = sock;
    s.port = portOrSet;
    s.portProc = proc;
    s.context = context;
    return AddPolled(loop, std::move(s));
}

// A negative delay means due at once, and a negative interval means one-shot.
uint64_t MachRunLoop_AddTimer(MachRunLoop* loop, int64_t delayNs, int64_t intervalNs, MachRunLoopTimerProc proc,
                              void* context) {
    if (!loop || !proc) return 0;
    Source s{SourceKind::Timer};
    s.timerProc = proc;
    s.context = context;
    s.due = MachClock_Now(loop->clock) + std::max<int64_t>(delayNs, 0);
    s.interval = std::max<int64_t>(intervalNs, 0);
    uint64_t id = loop->nextId++;
    loop->sources.emplace(id, std::move(s));
    return id;
}

void MachRunLoop_Remove(MachRunLoop* loop, uint64_t id) {
    if (!loop) return;
    auto it = loop->sources.find(id);
    if (it == loop->sources.end()) return;
    // The epoll removal must precede the erase, which may drop the last hold on a port's
    // descriptor and close it.
    if (it->second.kind != SourceKind::Timer) ::epoll_ctl(loop->ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    loop->sources.erase(it);
}

// Waits once, serves up to 16 ready events, then runs the due timers, and returns the number of
// callbacks run. Sources are looked up by id again before each callback, so callbacks may remove
// one another.
int MachRunLoop_RunOnce(MachRunLoop* loop, int timeoutMs) {
    if (!loop) return 0;
    // The earliest timer decides how long to wait.
    int64_t due = INT64_MAX;
    for (auto& [id, s] : loop->sources) {
        if (s.kind == SourceKind::Timer) due = std::min(due, s.due);
    }
    int wait = timeoutMs;
    if (due != INT64_MAX) {
        int64_t now = MachClock_Now(loop->clock);
        // An overdue timer turns the wait into a poll, so ready descriptors still get their turn
        // first.
        if (due <= now) {
            wait = 0;
        } else if (!loop->clock->manual) {
            // The timerfd ends the wait at the absolute due time, with finer steps than the
            // millisecond timeout: 2500000000 becomes 2 s and 500000000 ns. A manual clock needs
            // none, as MachClock_Advance wakes the loop.
            itimerspec its{};
            its.it_value.tv_sec = due / 1000000000;
            its.it_value.tv_nsec = due % 1000000000;
            ::timerfd_settime(loop->timer, TFD_TIMER_ABSTIME, &its, nullptr);
        }
    }
    epoll_event ev[16];
    int n = ::epoll_wait(loop->ep, ev, 16, wait);
    int ran = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t id = ev[i].data.u64;
        if (id == kWakeId || id == kTimerFdId) {
            // Reading resets the descriptor; left unread, it would end each later wait at once.
            uint64_t v;
            (void)!::read(id == kWakeId ? loop->wake : loop->timer, &v, sizeof v);
            continue;
        }
        auto it = loop->sources.find(id);
        if (it == loop->sources.end()) continue;  // removed by an earlier callback
        Source& s = it->second;
        ++ran;
        if (s.kind == SourceKind::Fd) {
            s.fdProc(s.fd, ev[i].events, s.context);
        } else {
            // Copied because the callback may remove this source, leaving s dangling.
            MachPortName port = s.port;
            s.portProc(port, s.context);
            // A port that can deliver nothing more would stay readable for ever.
            if (!PortAlive(port)) MachRunLoop_Remove(loop, id);
        }
    }
    // Timers due now, in order of their due time.
    int64_t now = MachClock_Now(loop->clock);
    // Due timers are collected before any runs, so callbacks can add or remove timers freely; one
    // added now waits for the next round. Equal due times run in order of id.
    std::vector<std::pair<int64_t, uint64_t>> fire;
    for (auto& [id, s] : loop->sources) {
        if (s.kind == SourceKind::Timer && s.due <= now) fire.emplace_back(s.due, id);
    }
    std::sort(fire.begin(), fire.end());
    for (auto& [when, id] : fire) {
        auto it = loop->sources.find(id);
        if (it == loop->sources.end()) continue;
        Source& s = it->second;
        MachRunLoopTimerProc proc = s.timerProc;
        void* context = s.context;
        // Rescheduling or erasing comes before the call, so the callback may remove its own timer.
        // With due 100, interval 30 and now 170, due becomes 190 and the callback runs once.
        if (s.interval > 0) {
            while (s.due <= now) s.due += s.interval;  // missed periods are skipped
        } else {
            loop->sources.erase(it);
        }
        ++ran;
        proc(context);
    }
    return ran;
}

void MachRunLoop_Run(MachRunLoop* loop) {
    if (!loop) return;
    while (!loop->stop.load() && !loop->sources.empty()) MachRunLoop_RunOnce(loop, -1);
    // Cleared so the loop can run again. A stop requested before Run makes it return without
    // serving anything.
    loop->stop = false;
}

void MachRunLoop_Stop(MachRunLoop* loop) {
    if (!loop) return;
    // The flag must be set before the wake-up, or the loop could wake, see no stop and block
    // again.
    loop->stop = true;
    MachRunLoop_Wake(loop);
}

// The eventfd keeps its count until read, so a wake-up sent before the loop starts waiting isn't
// lost, and several merge into one.
void MachRunLoop_Wake(MachRunLoop* loop) {
    if (!loop) return;
    uint64_t one = 1;
    (void)!::write(loop->wake, &one, sizeof one);
}
