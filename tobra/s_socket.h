// IPv4 BSD sockets: create and bind, connect (also without blocking), wait
// for readiness, close. Addresses and ports cross this interface in host
// order; socket descriptors are plain ints owned by the caller.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "tobra/s_def.h"

// Readiness bits of SOCKET_Wait.
inline constexpr int SOCKET_WAIT_READ = 1;
inline constexpr int SOCKET_WAIT_WRITE = 2;
inline constexpr int SOCKET_WAIT_EXCEPT = 4;

// New IPv4 socket of the type (SOCK_STREAM or SOCK_DGRAM), protocol 0,
// close-on-exec. *sock is -1 on failure, which prints
// "ERROR: cannot create socket, error %d\n".
bool SOCKET_New(int type, int* sock);
// Binds to address:port (0 = any); failure prints
// "ERROR: cannot bind to port %hu, error %d\n" (or "... bind socket ..." for port 0).
bool SOCKET_Bind(int sock, uint32_t address, uint16_t port);
// SOCKET_New and SOCKET_Bind; a socket that cannot be bound is closed.
bool SOCKET_Create(int type, uint32_t address, uint16_t port, int* sock);
// Connects; on a non-blocking socket a connection still in progress
// (EINPROGRESS) counts as success. A blocking connect interrupted by a
// signal is completed before returning. Failure prints
// "ERROR: cannot connect to %u.%u.%u.%u:%hu, error %d\n" on the verbose channel.
bool SOCKET_Connect(int sock, uint32_t address, uint16_t port);
// Blocking (true) or non-blocking (false) mode.
bool SOCKET_Block(int sock, bool block);
// Waits until one of the conditions in `what` (SOCKET_WAIT_*) holds.
// Returns the mask of those that hold, 0 on time-out, -1 on error.
// A negative time waits without limit; a time of 0 waits 1 ms, so that a
// caller counting down its remaining time never turns it into "forever".
// Any descriptor number is fine (poll, not select). Signals do not cut the
// wait short.
int SOCKET_Wait(int sock, int what, int32_t milliseconds);
// close() only, no shutdown; failure prints
// "WARNING: failed to close socket %d, error %d\n" and returns false.
bool SOCKET_Close(int sock);
// The errno of the last failed call of this thread.
int SOCKET_GetLastError();
// Fills an IPv4 address record (network order inside) and returns it.
sockaddr_in* SOCKET_InitAddrIn(sockaddr_in* record, uint32_t address, uint16_t port);

// One send() that never raises SIGPIPE (a lost peer must not end the
// process) and restarts after EINTR. Returns send()'s result.
ssize_t SOCKET_Send(int sock, const void* data, size_t length, int flags);
// One recv() that restarts after EINTR. Returns recv()'s result.
ssize_t SOCKET_Recv(int sock, void* data, size_t length, int flags);
