// IPv4 socket helpers over the BSD socket calls: creation, binding,
// connecting, readiness waits with poll(), and signal-safe send/recv.
#include "tobra/s_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "tobra/s_print.h"

namespace {

// Wraps the IPv4 socket calls so that callers pass addresses and ports in host byte order and get
// plain success results. Waits, sends and receives carry on after a signal interrupts them, with
// waits measured on the monotonic clock so that changes to the system time don't stretch or cut
// them. Failures leave their cause in errno, which is saved around logging and cleanup, so
// SOCKET_GetLastError has to be read before any other call that may change it.
int64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll() that restarts after EINTR with what is left of the time.
int PollRestart(pollfd* fds, nfds_t count, int32_t milliseconds) {
    // Fixed once, so repeated signals can't prolong the wait: a 500 ms wait interrupted after 200
    // ms resumes with about 300. A negative time waits without limit and needs no deadline.
    const int64_t deadline = milliseconds < 0 ? 0 : MonotonicMs() + milliseconds;
    for (;;) {
        int rc = poll(fds, count, milliseconds);
        if (rc >= 0 || errno != EINTR) return rc;
        if (milliseconds >= 0) {
            int64_t left = deadline - MonotonicMs();
            // With no time left, one last poll with 0 still reports a socket that has become
            // ready.
            milliseconds = left > 0 ? int32_t(left) : 0;
        }
    }
}

}  // namespace

int SOCKET_GetLastError() { return errno; }

sockaddr_in* SOCKET_InitAddrIn(sockaddr_in* record, uint32_t address, uint16_t port) {
    if (!record) return nullptr;
    std::memset(record, 0, sizeof *record);
    record->sin_family = AF_INET;
    record->sin_port = htons(port);
    // The address is given with its first part in the top byte, so 0x7F000001 is 127.0.0.1.
    record->sin_addr.s_addr = htonl(address);
    return record;
}

// The descriptor is created close-on-exec, so programs started later don't inherit it. On failure
// *sock is -1.
bool SOCKET_New(int type, int* sock) {
    if (!sock) return false;
    *sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (*sock < 0) {
        int err = errno;
        PRINT_Error("ERROR: cannot create socket, error %d\n", err);
        errno = err;
        *sock = -1;
        return false;
    }
    return true;
}

// Port 0 lets the system choose a free port, which is why the message for that case names none.
bool SOCKET_Bind(int sock, uint32_t address, uint16_t port) {
    sockaddr_in sa;
    SOCKET_InitAddrIn(&sa, address, port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    int err = errno;
    if (port != 0)
        PRINT_Error("ERROR: cannot bind to port %hu, error %d\n", port, err);
    else
        PRINT_Error("ERROR: cannot bind socket, error %d\n", err);
    errno = err;
    return false;
}

bool SOCKET_Create(int type, uint32_t address, uint16_t port, int* sock) {
    if (!sock) return false;
    if (!SOCKET_New(type, sock)) return false;
    if (!SOCKET_Bind(*sock, address, port)) {
        // close() may overwrite errno, so the cause of the failed bind is saved first. Closing
        // here keeps the descriptor from leaking, as the caller only gets -1.
        int err = errno;
        close(*sock);
        *sock = -1;
        errno = err;
        return false;
    }
    return true;
}

bool SOCKET_Connect(int sock, uint32_t address, uint16_t port) {
    sockaddr_in sa;
    SOCKET_InitAddrIn(&sa, address, port);
    int rc = connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // On a non-blocking socket true may only mean that the attempt has begun. The caller then
    // waits for SOCKET_WAIT_WRITE and checks the outcome.
    if (rc == 0 || errno == EINPROGRESS) return true;
    if (errno == EINTR) {
        // The connection goes on in the background; wait for its outcome.
        pollfd p{sock, POLLOUT, 0};
        if (PollRestart(&p, 1, -1) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writability alone doesn't prove success, as a failed attempt also ends the wait.
            // SO_ERROR holds the real result, which is moved into errno for the report below.
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
                if (err == 0) return true;
                errno = err;
            }
        }
    }
    int err = errno;
    PRINT_Verbose("ERROR: cannot connect to %u.%u.%u.%u:%hu, error %d\n", (address >> 24) & 0xFF,
                  (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF, port, err);
    errno = err;
    return false;
}

bool SOCKET_Block(int sock, bool block) {
    // FIONBIO takes the opposite sense: 1 turns blocking off.
    int nonBlocking = block ? 0 : 1;
    return ioctl(sock, FIONBIO, &nonBlocking) == 0;
}

// Returns the subset of the requested conditions that hold, 0 on timeout, or -1 with errno set.
int SOCKET_Wait(int sock, int what, int32_t milliseconds) {
    // poll() skips negative descriptors, so without this test the call would just wait out its
    // time instead of failing.
    if (sock < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{sock, 0, 0};
    if (what & SOCKET_WAIT_READ) p.events |= POLLIN;
    if (what & SOCKET_WAIT_WRITE) p.events |= POLLOUT;
    if (what & SOCKET_WAIT_EXCEPT) p.events |= POLLPRI;
    // A zero wait is raised to 1 ms; a negative one waits without limit.
    if (milliseconds == 0) milliseconds = 1;
    int rc = PollRestart(&p, 1, milliseconds < 0 ? -1 : milliseconds);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // poll() reports a descriptor that isn't open as an event, not as a failure, so it is turned
    // into an error here.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // As with select(): a socket with an error or a hang-up is readable and
    // writable, so the caller's next call reports the condition.
    int result = 0;
    if ((what & SOCKET_WAIT_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR))) result |= SOCKET_WAIT_READ;
    // POLLHUP and POLLERR arrive without being asked for. A broken connection watched only for
    // writing therefore returns SOCKET_WAIT_WRITE, and the next send gives the error.
    if ((what & SOCKET_WAIT_WRITE) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) result |= SOCKET_WAIT_WRITE;
    if ((what & SOCKET_WAIT_EXCEPT) && (p.revents & POLLPRI)) result |= SOCKET_WAIT_EXCEPT;
    return result;
}

bool SOCKET_Close(int sock) {
    // close() is not restarted after EINTR: on Linux the descriptor is gone.
    if (close(sock) == 0) return true;
    // After a false return caused by EINTR the descriptor must not be closed again, since its
    // number may already belong to another file.
    int err = errno;
    PRINT_Warning("WARNING: failed to close socket %d, error %d\n", sock, err);
    errno = err;
    return false;
}

ssize_t SOCKET_Send(int sock, const void* data, size_t length, int flags) {
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process. The count returned may be less than length,
        // so the caller has to send the rest.
        ssize_t rc = send(sock, data, length, flags | MSG_NOSIGNAL);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

ssize_t SOCKET_Recv(int sock, void* data, size_t length, int flags) {
    for (;;) {
        ssize_t rc = recv(sock, data, length, flags);
        // Only an interruption before any data arrived is retried. A 0 from a stream socket means
        // the peer has finished sending, and a non-blocking socket without data returns -1 with
        // EAGAIN.
        if (rc >= 0 || errno != EINTR) return rc;
    }
}
