// The assistant daemon ImbrexAssistant: starts the libraries and the
// saved-settings hooks through the programs' shared start-up (which also
// ignores SIGXFSZ: it writes the user's settings files), checks in as "com.norvane.ImbrexAssistant" (and
// registers itself for on-demand start), watches the node directory for
// grabbers coming and going, and serves until SIGTERM or SIGINT.
//
// Settings: HALCYX_ASSISTANT_REPLAY, a ':'-separated list of recorded frame
// files the daemon serves as local grabbers (file replay grabbers, kind 4),
// reachable by clients through the local opens and "file:PATH";
// HALCYX_ASSISTANT_FRAME_BYTES_MAX, the frame memory in bytes the daemon
// holds for its clients at most (IxGrabber_SetFrameBytesMax).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "mac/assistant/IxServer.h"
#include "mac/assistant/IxWatch.h"
#include "mac/common/Classes/ZetStartup.h"
#include "platform/devnode/devnode.h"

namespace {

IxServerOptions Options() {
    IxServerOptions o;
    const char* list = std::getenv("HALCYX_ASSISTANT_REPLAY");
    for (const char* p = list; p && *p;) {
        const char* end = std::strchr(p, ':');
        std::string path(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
        if (!path.empty() && path != "-") o.replayFiles.push_back(path);
        if (!end) break;
        p = end + 1;
    }
    if (const char* bound = std::getenv("HALCYX_ASSISTANT_FRAME_BYTES_MAX"); bound && *bound) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long bytes = std::strtoull(bound, &end, 10);
        if (errno == 0 && *end == 0 && bytes > 0 && bound[0] != '-') {
            o.frameBytesMax = bytes;
        } else {
            std::fprintf(stderr, "ImbrexAssistant: HALCYX_ASSISTANT_FRAME_BYTES_MAX=%s is not a number of bytes; "
                                 "the default bound stands\n", bound);
        }
    }
    return o;
}

// Every client holds descriptors here (its connection, its connection port,
// the task port it sent, a port per grabber it opened): take every one the
// system allows us, not the usual soft limit of 1,024. Clients beyond even
// that are still answered or see their connection closed (the Mach layer).
void RaiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void OnSignal(int fd, uint32_t, void* loop) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    MachRunLoop_Stop(static_cast<MachRunLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
    // No other process of our user may reach into us. The frame pool's
    // buffers, which clients map for their frames, are writable here (in our
    // descriptor table until first sent, in our own mapping always). Not
    // dumpable, our /proc entries (fd, map_files, mem, maps) belong to root,
    // and ptrace, process_vm_writev and pidfd_getfd are refused to processes
    // without CAP_SYS_PTRACE. It costs core dumps, and a node server of our
    // own user copies into our memory by copy requests instead of
    // process_vm_writev. Root still reaches everything. See docs/assistant.md.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Every thread started from here on leaves these signals to the run loop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    ZetStartLibraries(ZetLibraries::Network);
    char path[PATH_MAX];
    const char* self = argc > 0 && argv[0] && std::strchr(argv[0], '/') ? argv[0] : "/proc/self/exe";
    IxServer* server = nullptr;
    if (::realpath(self, path) && IxServer_CreateKeys()) {
        const IxServerOptions options = Options();
        server = IxServer_Create(path, &options);
    }
    if (server) {
        MachRunLoop* loop = MachRunLoop_Create(nullptr);
        char dir[PATH_MAX];
        IxWatch* watch = loop && DevNode_ClientDir(dir, sizeof dir) ? IxWatch_Create(dir, IxServer_Notify, server, loop)
                                                                   : nullptr;
        const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (loop && signals >= 0 && MachRunLoop_AddFd(loop, signals, EPOLLIN, OnSignal, loop)) MachRunLoop_Run(loop);
        IxWatch_Delete(watch);
        MachRunLoop_Delete(loop);
        if (signals >= 0) ::close(signals);
        IxServer_Delete(server);
    }
    ZetStopLibraries(ZetLibraries::Network);
    return 0;
}
