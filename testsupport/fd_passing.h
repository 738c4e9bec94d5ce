// Descriptors handed on over Unix sockets (SCM_RIGHTS), as the message
// layer's sockets carry them: a test that writes on such a socket itself, or
// a process that hands sockets on to another, sends and receives them here.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testsupport {

// Sends `length` bytes and the descriptors `fds` as one message on the Unix
// socket `socket` (no control data when there are none): what sendmsg
// answers.
inline ssize_t SendWithDescriptors(int socket, const void* bytes, size_t length, const std::vector<int>& fds,
                                   int flags = MSG_NOSIGNAL)
{
    iovec iov{const_cast<void*>(bytes), length};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
    }
    return ::sendmsg(socket, &mh, flags);
}

// Receives one message of at most `capacity` bytes into `buffer` from the
// Unix socket `socket`, with room for `maxFds` descriptors; those that came
// go to *fds, close-on-exec, for the caller to close. What recvmsg answers,
// or -1 (errno EMSGSIZE) when more descriptors came than there was room for:
// then the ones received are closed and *fds is empty.
inline ssize_t ReceiveWithDescriptors(int socket, void* buffer, size_t capacity, std::vector<int>* fds,
                                      size_t maxFds)
{
    fds->clear();
    iovec iov{buffer, capacity};
    std::vector<char> control(CMSG_SPACE(maxFds * sizeof(int)));
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds->push_back(fd);
        }
    }
    if (mh.msg_flags & MSG_CTRUNC) {
        for (int fd : *fds) ::close(fd);
        fds->clear();
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

}  // namespace testsupport
