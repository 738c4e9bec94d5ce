// The assistant's device watch over inotify: node sockets created, renamed,
// changed or removed in the node directory (and the directory itself coming
// or going in its parent) arm a short settle timer, whose expiry calls the
// watch's callback once.
#include "mac/assistant/IxWatch.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a directory.
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;

// "/run/nodes" gives "/run", "/nodes" gives "/" and a bare "nodes" gives ".".
std::string Parent(const std::string& dir) {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
}

// Relies on IxWatch_Create having cut trailing slashes: "nodes/" would give an empty name, which
// no event matches.
std::string Base(const std::string& dir) {
    size_t slash = dir.find_last_of('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

void Fire(void* context) {
    auto* w = static_cast<IxWatch*>(context);
    // Cleared before the callback, so that a change arriving from then on can arm a new timer.
    w->timer = 0;
    if (w->callback) w->callback(w->userData);
}

void Arm(IxWatch* w) {
    // A pending timer is not pushed back: events at 0, 5 and 15 ms give one callback, about 20 ms
    // after the first.
    if (!w->timer) w->timer = MachRunLoop_AddTimer(w->loop, IX_WATCH_SETTLE_NS, 0, Fire, w);
}

void OnReadable(int, uint32_t, void* context) {
    auto* w = static_cast<IxWatch*>(context);
    // Overflow, a lost directory and parent events only set the result, so they are armed here;
    // after a node event the timer already runs and this does nothing.
    if (IxWatch_Rearm(w)) Arm(w);
}

}  // namespace

IxWatch* IxWatch_Create(const char* dir, void (*callback)(void* userData), void* userData, MachRunLoop* loop) {
    if (!dir || !*dir || !loop) return nullptr;
    auto* w = new IxWatch{};
    w->dir = dir;
    while (w->dir.size() > 1 && w->dir.back() == '/') w->dir.pop_back();
    w->callback = callback;
    w->userData = userData;
    w->loop = loop;
    w->dirWatch = w->parentWatch = -1;
    w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd >= 0) {
        // The parent is watched first, so a directory created between the two calls still raises
        // an event there.
        w->parentWatch = ::inotify_add_watch(w->fd, Parent(w->dir).c_str(), kParentEvents);
        w->dirWatch = ::inotify_add_watch(w->fd, w->dir.c_str(), kDirEvents);
    }
    // One watch is enough: a missing directory is picked up later through its parent.
    if (w->fd < 0 || (w->dirWatch < 0 && w->parentWatch < 0)) {
        IxWatch_Delete(w);
        return nullptr;
    }
    w->source = MachRunLoop_AddFd(loop, w->fd, EPOLLIN, OnReadable, w);
    if (!w->source) {
        IxWatch_Delete(w);
        return nullptr;
    }
    return w;
}

void IxWatch_Destroy(IxWatch* w) {
    if (!w) return;
    if (w->timer) MachRunLoop_Remove(w->loop, w->timer);
    // The source leaves the loop before its descriptor is closed. The fields are then reset, so
    // IxWatch_Delete after IxWatch_Destroy finds nothing left to release.
    if (w->source) MachRunLoop_Remove(w->loop, w->source);
    w->timer = w->source = 0;
    if (w->fd >= 0) ::close(w->fd);  // its watches go with it
    w->fd = -1;
}

void IxWatch_Delete(IxWatch* w) {
    IxWatch_Destroy(w);
    delete w;
}

void IxWatch_DeviceAdded(IxWatch* w) { Arm(w); }

void IxWatch_DeviceRemoved(IxWatch* w) { Arm(w); }

bool IxWatch_Rearm(IxWatch* w) {
    bool changed = false;
    const std::string base = Base(w->dir);
    // Room for 16 events with the longest names, aligned because the bytes are read in place as
    // inotify_event.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        ssize_t n = ::read(w->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor does not block, so an emptied queue ends the loop here with EAGAIN.
        if (n <= 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            // The length covers the name with its padding, so this lands on the next event.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Tested first: an overflow event carries wd -1, which would match dirWatch while the
            // directory is missing and be dropped without setting changed.
            if (ev->mask & IN_Q_OVERFLOW) {
                changed = true;
            } else if (ev->wd == w->dirWatch) {
                if (ev->mask & IN_IGNORED) {
                    w->dirWatch = -1;  // the directory went
                    changed = true;
                } else if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) {
                    IxWatch_DeviceAdded(w);
                    changed = true;
                } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    IxWatch_DeviceRemoved(w);
                    changed = true;
                }
            } else if (ev->wd == w->parentWatch && ev->len && base == ev->name) {
                // The directory itself came or went: watch the new one.
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    // If the directory is already watched, inotify returns the same descriptor, so
                    // a creation event read late does no harm.
                    int wd = ::inotify_add_watch(w->fd, w->dir.c_str(), kDirEvents);
                    if (wd >= 0) w->dirWatch = wd;
                }
                // Set even when no watch could be added: nodes made before the new watch raise no
                // event of their own, so the directory's arrival must itself cause the callback.
                changed = true;
            }
        }
    }
    return changed;
}
