// Socket back-end of the streams (SocketIO): a connected TCP socket read in
// full counts and written without SIGPIPE; FILE_AttachToSocket and
// FILE_Connect build such streams.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "tobra/s_file.h"
#include "tobra/s_inet.h"
#include "tobra/s_mem.h"
#include "tobra/s_socket.h"

namespace {

// Carries stream reads and writes over a socket that is either connected here, by name or by
// address, or handed in already connected. A sock of -1 marks a stream that was closed, detached
// or not reconnected; reads and writes then return -1. A recorded error stays: SockEof turns true
// and SockFlush false until SockReopen clears it. SockClose ends the connection, while SockFree
// releases only the memory, so closing comes first.
struct SocketFile {
    File file;
    int32_t sock;
    // Set by a failed recv or send; the reading and the writing thread of a
    // connection both touch it.
    std::atomic<int32_t> error;
};

SocketFile* Own(File* f) { return f && f->io == &SocketIO ? reinterpret_cast<SocketFile*>(f) : nullptr; }

SocketFile* Allocate(int sock) {
    void* mem = MEM_Alloc0(sizeof(SocketFile));
    if (!mem) return nullptr;
    // Zeroed memory alone does not start the life of the atomic member, so the object is
    // constructed in place; Release runs the destructor before freeing it.
    auto* s = new (mem) SocketFile();
    s->sock = sock;
    s->error.store(0);
    return s;
}

void Release(SocketFile* s) {
    s->~SocketFile();
    MEM_Free(s);
}

void ShutAndClose(int sock) {
    // Acts on the connection itself, so the peer sees the end even if another descriptor still
    // refers to the socket.
    shutdown(sock, SHUT_RDWR);
    SOCKET_Close(sock);
}

// A connected TCP socket to address:port, or -1.
int ConnectTo(uint32_t address, uint16_t port) {
    int sock = -1;
    if (!SOCKET_Create(SOCK_STREAM, 0, 0, &sock)) return -1;
    if (!SOCKET_Connect(sock, address, port)) {
        SOCKET_Close(sock);
        return -1;
    }
    return sock;
}

// Host name or dotted address and a decimal port text to a socket, or -1.
int ConnectByName(const char* host, const char* portText) {
    if (!host || !portText) return -1;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would reject a valid
    // port.
    errno = 0;
    long port = std::strtol(portText, &end, 10);
    // "80" passes; "80x" stops before the terminator, an empty text leaves end at its start, and
    // "0" and "70000" are out of range.
    if (end == portText || *end != '\0' || errno != 0 || port <= 0 || port > 65535) return -1;
    uint32_t address;
    if (!INET_ResolveAddr(host, &address)) return -1;
    return ConnectTo(address, uint16_t(port));
}

File* SockOpen(const char* name, const char* mode, const FileIO* io) {
    if (io != &SocketIO) return nullptr;
    // The mode argument carries the port text here: name "localhost" with mode "80" connects to
    // port 80.
    int sock = ConnectByName(name, mode);
    if (sock < 0) return nullptr;
    SocketFile* s = Allocate(sock);
    if (!s) {
        ShutAndClose(sock);
        return nullptr;
    }
    s->file.io = io;
    return &s->file;
}

bool SockReopen(File* f, const char* name, const char* mode) {
    SocketFile* s = Own(f);
    if (!s) return false;
    // The old connection goes before the new one is tried, so a failed reopen leaves the stream
    // without a socket.
    if (s->sock >= 0) ShutAndClose(s->sock);
    s->sock = ConnectByName(name, mode);
    s->error.store(0);
    return s->sock >= 0;
}

int32_t SockRead(File* f, void* buffer, int32_t count) {
    SocketFile* s = Own(f);
    if (!s || s->sock < 0) return -1;
    if (count == 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < count) {
        // TCP may deliver fewer bytes than asked for: a count of 10 arriving as 4 and 6 takes two
        // rounds. If the peer closes after the 4, the result is 4.
        ssize_t n = SOCKET_Recv(s->sock, out + total, size_t(count - total), 0);
        if (n <= 0) {
            // Bytes already received are returned without recording the error. An orderly end with
            // nothing read gives 0 and sets no error either, so it shows in the count and not in
            // SockEof.
            if (total == 0 && n < 0) {
                s->error.store(1);
                return -1;
            }
            break;
        }
        total += int32_t(n);
    }
    return total;
}

int32_t SockWrite(File* f, const void* bytes, int32_t count) {
    SocketFile* s = Own(f);
    if (!s || s->sock < 0) return -1;
    const auto* in = static_cast<const uint8_t*>(bytes);
    int32_t total = 0;
    // A blocking send takes everything unless a signal cuts it short; carry
    // on with the rest then, so callers see one complete write.
    do {
        ssize_t n = SOCKET_Send(s->sock, in + total, size_t(count - total), 0);
        if (n < 0) {
            // A send that would block after part of the data went out counts as a short write, not
            // an error; with nothing sent it is recorded and gives -1.
            if (total > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            s->error.store(1);
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += int32_t(n);
    } while (total < count);
    return total;
}

bool SockFlush(File* f) {
    SocketFile* s = Own(f);
    // Nothing is buffered at this level, so flushing only tells whether an error was recorded.
    return s && s->error.load() == 0;
}

bool SockEof(File* f) {
    SocketFile* s = Own(f);
    return !s || s->error.load() != 0;
}

int SockFd(File* f) {
    SocketFile* s = Own(f);
    return s ? s->sock : -1;
}

void SockDetach(File* f) {
    if (SocketFile* s = Own(f)) s->sock = -1;
}

bool SockClose(File* f) {
    SocketFile* s = Own(f);
    if (!s || s->sock < 0) return true;
    shutdown(s->sock, SHUT_RDWR);
    bool ok = SOCKET_Close(s->sock);
    // The system may reuse the descriptor number, so a second close must not reach it.
    s->sock = -1;
    return ok;
}

void SockFree(File* f) {
    if (SocketFile* s = Own(f)) Release(s);
}

}  // namespace

const FileIO SocketIO = {
    SockOpen, SockReopen, nullptr, SockRead,   SockWrite, nullptr,  SockFlush,
    SockEof,  SockFd,     nullptr, SockDetach, SockClose, SockFree, 0,
};

File* FILE_AttachToSocket(int sock) {
    if (sock < 0) return nullptr;
    SocketFile* s = Allocate(sock);
    if (!s) return nullptr;
    if (!FILE_Init(&s->file, "socket", true, &SocketIO)) {
        // The socket is left open and stays the caller's on failure, unlike in FILE_Connect, which
        // closes the one it made.
        FILE_Destroy(&s->file);
        Release(s);
        return nullptr;
    }
    return &s->file;
}

File* FILE_Connect(uint32_t address, uint16_t port) {
    int sock = ConnectTo(address, port);
    if (sock < 0) return nullptr;
    SocketFile* s = Allocate(sock);
    char name[32];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u:%hu", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF, port);
    if (!s || !FILE_Init(&s->file, name, false, &SocketIO)) {
        if (s) {
            FILE_Destroy(&s->file);
            Release(s);
        }
        // Needed whether or not s was allocated, since Release does not touch the socket.
        ShutAndClose(sock);
        return nullptr;
    }
    return &s->file;
}
