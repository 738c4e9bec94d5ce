// Internet address text: host-name and dotted-quad resolution to an IPv4
// address, and IPv4/IPv6 socket addresses written as text.
#pragma once

#include <sys/socket.h>

#include "tobra/s_def.h"

struct StrBuf;

// Skips leading white space; a dotted quad is converted directly, anything
// else is looked up as a host name (first IPv4 address). Stores the address
// in host order when `address` is not NULL. 0 for NULL, "" or a failed lookup.
bool INET_ResolveAddr(const char* text, uint32_t* address);

// Clears `buf` and writes the address of an IPv4 record (length >= 16) as
// "a.b.c.d" or of an IPv6 record (length >= 28) in its text form: mapped
// ("::ffff:a.b.c.d") and compatible ("::a.b.c.d") forms with a dotted quad,
// otherwise lower-case groups where the first longest run of zero groups
// (even a run of one) becomes "::". Returns the buffer's text, or NULL with
// an empty buffer for any other record.
const char* INET_FormatAddr(StrBuf* buf, const sockaddr* address, size_t length);
// The same, followed by ":port" for IPv4 and "[address]:port" for IPv6 when
// the port is not 0.
const char* INET_FormatSockAddr(StrBuf* buf, const sockaddr* address, size_t length);
