// Messages between the device-node client and server (one machine, so host
// byte order; sizes fixed and checked). Private to platform/devnode.
#pragma once

#include "platform/devnode/devnode.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>

namespace devnode_wire {

inline constexpr uint32_t kMagic = 0x4E445848u; // "HXDN"
inline constexpr uint16_t kVersion = 1;

enum Op : uint16_t {
    OpOpen = 1,
    OpIoctl = 2,
    OpRead = 3,
    // windows[0] is the buffer (address, length); its memfd travels as the
    // second descriptor, after the reply pair's.
    OpRegister = 4,
    OpUnregister = 5, // windows[0].address is the buffer's
};

// Client to server on the node socket; the record of an "in" command follows.
// Sent with one descriptor (the server's end of the reply pair) and the
// kernel's credentials.
struct Request {
    uint32_t magic;
    uint16_t version;
    uint16_t op;
    uint32_t command;     // control command word; open flags for OpOpen
    uint32_t length;      // record bytes that follow; bytes wanted for OpRead
    int32_t tid;          // the calling thread
    uint32_t windowCount; // used entries of windows
    DevNodeWindow windows[DEVNODE_MAX_WINDOWS];
};
static_assert(sizeof(Request) == 88);
static_assert(offsetof(Request, command) == 8);
static_assert(offsetof(Request, length) == 12);
static_assert(offsetof(Request, tid) == 16);
static_assert(offsetof(Request, windowCount) == 20);
static_assert(offsetof(Request, windows) == 24);

enum Kind : uint32_t {
    KindReply = 1,   // server: result; `length` bytes of record or read data follow
    KindCopyIn = 2,  // server: send `length` bytes from `address`
    KindCopyOut = 3, // server: `length` bytes for `address` follow
    KindCopyData = 4, // client: answer to CopyIn; `length` bytes follow when result is 0
    KindCopyAck = 5,  // client: answer to CopyOut and CopyOutPipe
    // server: `length` bytes for `address` come through a pipe; the pipe's
    // read end travels with the first such frame of a request.
    KindCopyOutPipe = 6,
};

// Copies from this size on go through the pipe (one copy in the kernel)
// rather than the socket (two).
inline constexpr uint64_t kPipeCopyMin = 64 * 1024;

// Either way on the reply pair.
struct Frame {
    uint32_t kind;
    int32_t result; // non-negative or a negated system error
    uint64_t address;
    uint64_t length;
};
static_assert(sizeof(Frame) == 24);
static_assert(offsetof(Frame, address) == 8);
static_assert(offsetof(Frame, length) == 16);

// Sends or receives exactly n bytes; false on error or end of stream.
inline bool SendAll(int fd, const void* data, size_t n)
{
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool RecvAll(int fd, void* data, size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

} // namespace devnode_wire
