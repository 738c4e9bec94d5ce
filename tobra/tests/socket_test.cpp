// Sockets, address text and the socket stream back-end, over loopback and
// socketpair only: short peer writes, closed peers, readiness waits, and
// IPv6 text against Python's ipaddress module.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tobra/s_file.h"
#include "tobra/s_inet.h"
#include "tobra/s_lib.h"
#include "tobra/s_socket.h"
#include "tobra/tests/python_ref.h"
#include "tobra/tests/test_names.h"

namespace {

// Addresses are passed as host-order numbers with the first octet in the highest byte: 0x7F is
// 127, giving 127.0.0.1.
constexpr uint32_t kLoopback = 0x7F000001;

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        SOCKET_InitAddrIn(&sa, kLoopback, 0);
        // On failure the port stays 0, which a test can check before going on. The backlog lets
        // the kernel complete a connection before Accept is called, so one thread can connect
        // first and accept afterwards.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) return;
        socklen_t len = sizeof sa;
        // Binding to port 0 leaves the choice to the kernel, so the real number has to be read
        // back from the socket.
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
    // The returned descriptor belongs to the caller, who must close it.
    int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Owns both ends. A test that closes one itself or hands it to a stream must set the member to -1,
// or the destructor closes that number again, by then perhaps in use for something else.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

sockaddr_in6 V6(const uint16_t groups[8], uint16_t port = 0) {
    sockaddr_in6 sa;
    // Clears the flow label and scope id too, which are not set below.
    std::memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    for (int i = 0; i < 8; ++i) {
        // Splits each group into network order, high byte first: 0x2001 becomes the bytes 0x20,
        // 0x01.
        sa.sin6_addr.s6_addr[2 * i] = uint8_t(groups[i] >> 8);
        sa.sin6_addr.s6_addr[2 * i + 1] = uint8_t(groups[i]);
    }
    return sa;
}

std::string Format(const sockaddr* sa, size_t length, bool withPort = false) {
    StrBuf sb;
    STRBUF_Init(&sb);
    const char* text = withPort ? INET_FormatSockAddr(&sb, sa, length) : INET_FormatAddr(&sb, sa, length);
    // The text is copied before the buffer is destroyed, as it may point into it. A null result
    // becomes "<null>", so that failures can be compared like any other text.
    std::string out = text ? text : "<null>";
    STRBUF_Destroy(&sb);
    return out;
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOBRA_InitModules();
        // The default action of SIGPIPE ends the process: the tests prove it
        // is never raised.
        std::signal(SIGPIPE, SIG_DFL);
    }
    void TearDown() override { TOBRA_Shutdown(); }
};

}  // namespace

// ---- Address text ------------------------------------------------------------------

TEST(InetResolve, DottedQuadsNamesAndEmptyText) {
    uint32_t a = 0;
    EXPECT_TRUE(INET_ResolveAddr("  10.1.2.3", &a));
    EXPECT_EQ(a, 0x0A010203u);
    EXPECT_TRUE(INET_ResolveAddr("255.255.255.255", &a));
    EXPECT_EQ(a, 0xFFFFFFFFu);
    // A null result pointer is allowed and only asks whether the text resolves.
    EXPECT_TRUE(INET_ResolveAddr("127.0.0.1", nullptr));
    EXPECT_FALSE(INET_ResolveAddr("", &a));
    EXPECT_FALSE(INET_ResolveAddr(" \t ", &a));
    EXPECT_FALSE(INET_ResolveAddr(nullptr, &a));
    a = 0;
    EXPECT_TRUE(INET_ResolveAddr("localhost", &a));
    EXPECT_EQ(a >> 24, 127u);
}

TEST(InetFormat, Ipv4WithAndWithoutPort) {
    sockaddr_in sa;
    SOCKET_InitAddrIn(&sa, 0xC0A80001, 5557);
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa), "192.168.0.1");
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa, true), "192.168.0.1:5557");
    SOCKET_InitAddrIn(&sa, kLoopback, 0);
    // Port 0 means no port: nothing is appended, although the port form was asked for.
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa, true), "127.0.0.1");
    // Too short a record, or another family, gives NULL and an empty buffer.
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), 8), "<null>");
    sa.sin_family = AF_UNIX;
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa), "<null>");
    StrBuf sb;
    STRBUF_Init(&sb);
    // The old content is there so that the length of 0 below shows that the failed call emptied
    // the buffer.
    STRBUF_Copy(&sb, "old");
    EXPECT_EQ(INET_FormatAddr(&sb, nullptr, 0), nullptr);
    EXPECT_EQ(STRBUF_Length(&sb), 0u);
    STRBUF_Destroy(&sb);
}

// One row of the table: the groups are host-order numbers, and text is the exact spelling expected
// for them.
struct V6Case {
    const char* name;
    uint16_t groups[8];
    const char* text;
};

// GoogleTest finds this by its name and parameter types and prints the address text in failure
// messages; otherwise it would dump the raw bytes of the struct.
void PrintTo(const V6Case& c, std::ostream* os) { *os << c.text; }

class InetV6Text : public ::testing::TestWithParam<V6Case> {};

TEST_P(InetV6Text, WritesTheCompressedForm) {
    sockaddr_in6 sa = V6(GetParam().groups);
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InetV6Text,
    ::testing::Values(V6Case{"FirstOfTwoEqualZeroRuns", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
                      V6Case{"SingleZeroGroup", {1, 2, 3, 4, 5, 6, 0, 8}, "1:2:3:4:5:6::8"},  // a run of one too
                      V6Case{"AllZero", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
                      V6Case{"Loopback", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
                      V6Case{"MappedIpv4", {0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}, "::ffff:10.1.2.3"},
                      V6Case{"CompatibleIpv4", {0, 0, 0, 0, 0, 0, 0x0a01, 0x0203}, "::10.1.2.3"},
                      V6Case{"TrailingZeros", {0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
                      V6Case{"LongerLaterZeroRun", {0xABCD, 0x00EF, 0, 0, 0x10, 0, 0, 0}, "abcd:ef:0:0:10::"}),
    test_names::ByName());

TEST(InetFormat, Ipv6WithPortIsBracketed) {
    const uint16_t loop[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    sockaddr_in6 sa = V6(loop, 5558);
    // The brackets keep the colon before the port apart from the colons of the address.
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa, true), "[::1]:5558");
    // 20 bytes are fewer than a sockaddr_in6 takes, so the record is refused before its address is
    // used.
    EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), 20), "<null>");
}

TEST(InetFormat, Ipv6AgreesWithPythonIpaddressOnZeroRuns) {
    // Addresses whose longest zero run has two or more groups (Python leaves
    // a single zero group alone, as RFC 5952 does).
    std::vector<std::array<uint16_t, 8>> addresses;
    // A fixed start makes each run test the same 400 addresses, so a failure can be repeated.
    uint32_t x = 2024;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped.
        return x >> 8;
    };
    while (addresses.size() < 400) {
        std::array<uint16_t, 8> g;
        for (auto& v : g) {
            uint32_t k = next() % 4;
            // About a quarter of the groups are forced to zero, a quarter are at most 0xF and half
            // use the full 16 bits. Evenly random groups would hardly ever form zero runs.
            v = k == 0 ? 0 : k == 1 ? uint16_t(next() & 0xF) : uint16_t(next() & 0xFFFF);
        }
        int best = 0;
        // Finds the longest zero run. In 1, 0, 0, 5 the scan at i = 1 moves j to 3, records a
        // length of 2 and goes on at 3; a non-zero group leaves j at i, so the step must then be
        // one or the loop would never end.
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && g[j] == 0) ++j;
            best = std::max(best, j - i);
            i = j == i ? i + 1 : j;
        }
        // Addresses that may be written with a dotted IPv4 tail are left out; the MappedIpv4 and
        // CompatibleIpv4 rows of the table cover that form.
        bool v4like = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && (g[5] == 0 || g[5] == 0xffff);
        if (best >= 2 && !v4like) addresses.push_back(g);
    }
    std::ostringstream args;
    for (auto& g : addresses) {
        // Writes all eight groups without any shortening, so the compression compared below is
        // entirely Python's.
        for (int i = 0; i < 8; ++i) args << (i ? ":" : "") << std::hex << g[i];
        args << ' ';
    }
    bool ok = false;
    std::istringstream lines(pyref::Run("import ipaddress, sys\n"
                                        "for a in sys.argv[1:]:\n"
                                        "    print(ipaddress.IPv6Address(a).compressed)\n",
                                        args.str(), &ok));
    // Must come before the lines are read: a missing python3 or a failing script would otherwise
    // look like a formatting error.
    ASSERT_TRUE(ok);
    for (auto& g : addresses) {
        std::string expected;
        // The script prints one line per argument in the order given, which pairs each line with
        // its address.
        ASSERT_TRUE(std::getline(lines, expected));
        sockaddr_in6 sa = V6(g.data());
        EXPECT_EQ(Format(reinterpret_cast<sockaddr*>(&sa), sizeof sa), expected);
    }
}

// ---- Socket calls ---------------------------------------------------------------------

TEST_F(SocketTest, CreateConnectAndAcceptOnLoopback) {
    Listener l;
    ASSERT_NE(l.port, 0);
    int s = -1;
    ASSERT_TRUE(SOCKET_Create(SOCK_STREAM, 0, 0, &s));
    ASSERT_GE(s, 0);
    // Succeeds although nobody has accepted yet, because the kernel completes the handshake for a
    // listening socket.
    EXPECT_TRUE(SOCKET_Connect(s, kLoopback, l.port));
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(SOCKET_Wait(s, SOCKET_WAIT_WRITE, 1000), SOCKET_WAIT_WRITE);
    EXPECT_TRUE(SOCKET_Close(s));
    close(peer);
}

TEST_F(SocketTest, FailuresReportFalse) {
    // Starts with a value other than -1, so the check after SOCKET_New shows that a failed call
    // overwrites it.
    int s = 123;
    EXPECT_FALSE(SOCKET_Create(SOCK_STREAM, 0, 0, nullptr));
    EXPECT_FALSE(SOCKET_New(-42, &s));
    EXPECT_EQ(s, -1);
    Listener l;
    // The port is taken by the listener.
    EXPECT_FALSE(SOCKET_Create(SOCK_STREAM, kLoopback, l.port, &s));
    EXPECT_EQ(s, -1);
    EXPECT_NE(SOCKET_GetLastError(), 0);
    // Nobody listens on a port that was just released.
    uint16_t freePort;
    {
        Listener gone;
        freePort = gone.port;
    }
    ASSERT_TRUE(SOCKET_Create(SOCK_STREAM, 0, 0, &s));
    EXPECT_FALSE(SOCKET_Connect(s, kLoopback, freePort));
    SOCKET_Close(s);
    EXPECT_FALSE(SOCKET_Close(-1));
}

TEST_F(SocketTest, NonBlockingConnectInProgressCountsAsSuccess) {
    Listener l;
    int s = -1;
    ASSERT_TRUE(SOCKET_Create(SOCK_STREAM, 0, 0, &s));
    // Has to come before the connect, which can then return while the handshake is still under
    // way; the wait for writing below is what sees it through.
    ASSERT_TRUE(SOCKET_Block(s, false));
    // Asks the kernel for the flag, so the test does not rely on the return value of SOCKET_Block
    // alone.
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(SOCKET_Connect(s, kLoopback, l.port));
    EXPECT_EQ(SOCKET_Wait(s, SOCKET_WAIT_WRITE, -1), SOCKET_WAIT_WRITE);
    ASSERT_TRUE(SOCKET_Block(s, true));
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    SOCKET_Close(s);
}

TEST_F(SocketTest, WaitTimesOutReportsReadinessAndNeverHangsOnZero) {
    Pair p;
    // Nothing to read: a time of 0 is a short wait, not "forever".
    EXPECT_EQ(SOCKET_Wait(p.a, SOCKET_WAIT_READ, 0), 0);
    EXPECT_EQ(SOCKET_Wait(p.a, SOCKET_WAIT_READ, 2), 0);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    // The result is a mask of what is ready. The waiting byte makes the socket readable and the
    // unused send buffer makes it writable, so both bits come back.
    EXPECT_EQ(SOCKET_Wait(p.a, SOCKET_WAIT_READ | SOCKET_WAIT_WRITE, 0), SOCKET_WAIT_READ | SOCKET_WAIT_WRITE);
    // A bad descriptor gives -1, which keeps it distinct from the 0 of a wait that timed out.
    EXPECT_EQ(SOCKET_Wait(-1, SOCKET_WAIT_READ, 0), -1);
}

TEST_F(SocketTest, NegativeTimeWaitsUntilReady) {
    Pair p;
    // The write may happen before or during the wait, and both orders must pass. The thread uses p
    // by reference, so it is joined before p goes out of scope.
    std::thread writer([&p] { ASSERT_EQ(write(p.b, "ready", 5), 5); });
    EXPECT_EQ(SOCKET_Wait(p.a, SOCKET_WAIT_READ, -1), SOCKET_WAIT_READ);
    writer.join();
}

// The fd_set used by select holds descriptors up to 1023 only, so a wait built on it could not
// handle the one opened here.
TEST_F(SocketTest, WaitWorksOnDescriptorsAbove1023) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2100) {
        // Raises only the soft limit and never beyond the hard one. Where that is still too low,
        // the duplication below fails and the test is skipped.
        lim.rlim_cur = std::min<rlim_t>(2100, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    Pair p;
    int high = fcntl(p.a, F_DUPFD_CLOEXEC, 2000);
    if (high < 0) GTEST_SKIP() << "cannot open descriptor 2000";
    ASSERT_GE(high, 1024);
    EXPECT_EQ(SOCKET_Wait(high, SOCKET_WAIT_READ, 1), 0);
    ASSERT_EQ(write(p.b, "y", 1), 1);
    EXPECT_EQ(SOCKET_Wait(high, SOCKET_WAIT_READ, -1), SOCKET_WAIT_READ);
    // Only the duplicate is closed here; the original p.a is left to the Pair.
    close(high);
}

TEST_F(SocketTest, ClosedPeerShowsAsReadable) {
    Pair p;
    close(p.b);
    p.b = -1;
    // End of stream counts as readable, because a read would return 0 at once instead of blocking.
    EXPECT_EQ(SOCKET_Wait(p.a, SOCKET_WAIT_READ, -1), SOCKET_WAIT_READ);
}

// ---- Socket streams -------------------------------------------------------------------

TEST_F(SocketTest, StreamReassemblesShortPeerWrites) {
    Pair p;
    File* f = FILE_AttachToSocket(p.a);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(FILE_Name(f), "socket");
    EXPECT_EQ(FILE_Flags(f), 0x3003);
    EXPECT_EQ(FILE_Fd(f), p.a);
    std::vector<uint8_t> sent(5000);
    // The pattern runs 1, 8, 15 and so on modulo 256, so neighbouring seven-byte pieces differ and
    // a lost or swapped piece shows up in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + 1);
    std::thread writer([&] {
        // 5000 bytes make 715 writes, the last of only two bytes. FILE_ReadAll has to go on
        // through short reads until the full count has arrived.
        for (size_t off = 0; off < sent.size(); off += 7) {
            size_t n = std::min<size_t>(7, sent.size() - off);
            ASSERT_EQ(write(p.b, sent.data() + off, n), ssize_t(n));
        }
    });
    std::vector<uint8_t> got(sent.size());
    EXPECT_TRUE(FILE_ReadAll(f, got.data(), int32_t(got.size())));
    writer.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(FILE_BytesRead(f), sent.size());
    // Detaching first keeps FILE_Close from closing the socket, which the Pair still owns and
    // closes later.
    FILE_Detach(f);
    FILE_Close(f);
    // Detached: the socket is still ours.
    EXPECT_EQ(write(p.a, "z", 1), 1);
}

TEST_F(SocketTest, ClosedPeerReadsZeroAndWritesFailWithoutSigpipe) {
    Pair p;
    File* f = FILE_AttachToSocket(p.a);
    ASSERT_NE(f, nullptr);
    p.a = -1;  // the stream owns it now
    ASSERT_EQ(write(p.b, "abc", 3), 3);
    close(p.b);
    p.b = -1;
    char buf[16];
    // What arrived before the close, then 0: the peer closed.
    EXPECT_EQ(FILE_Read(f, buf, 10), 3);
    EXPECT_EQ(FILE_Read(f, buf, 10), 0);
    // A read of 0 does not set the end flag on this stream; the flag is up only after the failed
    // writes below.
    EXPECT_FALSE(FILE_Eof(f));
    // Taken before the failing writes, to show that bytes which were not sent are not counted.
    const uint64_t written = FILE_BytesWritten(f);
    EXPECT_EQ(FILE_Write(f, "data", 4), -1);
    // The two calls report failure differently: FILE_Write gives -1, FILE_Puts gives 0.
    EXPECT_EQ(FILE_Puts(f, "more"), 0);
    EXPECT_EQ(FILE_BytesWritten(f), written);
    EXPECT_TRUE(FILE_Eof(f));
    EXPECT_FALSE(FILE_Flush(f));
    FILE_Close(f);
}

TEST_F(SocketTest, TcpWriteToClosedPeerReturnsMinusOne) {
    Listener l;
    File* f = FILE_Connect(kLoopback, l.port);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(FILE_Name(f)), "127.0.0.1:" + std::to_string(l.port));
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    close(peer);
    // The first send may still be taken by the kernel; the reset then makes
    // later ones fail. Bounded.
    int32_t rc = 0;
    // Stops at the first failed write. The limit of 200 turns a write that never fails into a test
    // failure instead of an endless loop.
    for (int i = 0; i < 200 && rc >= 0; ++i) {
        rc = FILE_Write(f, "payload", 7);
        if (rc >= 0) SOCKET_Wait(FILE_Fd(f), SOCKET_WAIT_READ, 5);
    }
    EXPECT_EQ(rc, -1);
    FILE_Close(f);
}

TEST_F(SocketTest, OpenByNameAndPortTextAndReopen) {
    Listener a, b;
    // Valid port text is a whole number from 1 to 65535: zero, one past the top and trailing
    // letters are all refused, as is an empty host name.
    EXPECT_EQ(FILE_Open("127.0.0.1", "0", &SocketIO), nullptr);
    EXPECT_EQ(FILE_Open("127.0.0.1", "65536", &SocketIO), nullptr);
    EXPECT_EQ(FILE_Open("127.0.0.1", "12x", &SocketIO), nullptr);
    EXPECT_EQ(FILE_Open("", std::to_string(a.port).c_str(), &SocketIO), nullptr);
    File* f = FILE_Open("localhost", std::to_string(a.port).c_str(), &SocketIO);
    ASSERT_NE(f, nullptr);
    // The name is the host text as it was passed in, without the port; FILE_Connect, given only
    // numbers, builds "address:port" instead.
    EXPECT_STREQ(FILE_Name(f), "localhost");
    int pa = a.Accept();
    EXPECT_TRUE(FILE_WriteAll(f, "one", 3));
    // The zeroed fourth byte of buf ends the string, so each three-byte read can be compared as
    // text.
    char buf[4] = {};
    EXPECT_EQ(read(pa, buf, 3), 3);
    EXPECT_STREQ(buf, "one");
    // The same File object moves to the second listener: its name changes, its write count starts
    // again at 0 and the old connection ends.
    ASSERT_TRUE(FILE_Reopen(f, "127.0.0.1", std::to_string(b.port).c_str()));
    EXPECT_STREQ(FILE_Name(f), "127.0.0.1");
    EXPECT_EQ(FILE_BytesWritten(f), 0u);
    int pb = b.Accept();
    EXPECT_TRUE(FILE_WriteAll(f, "two", 3));
    EXPECT_EQ(read(pb, buf, 3), 3);
    EXPECT_STREQ(buf, "two");
    // The first connection was shut down.
    EXPECT_EQ(read(pa, buf, 3), 0);
    FILE_Close(f);
    close(pa);
    close(pb);
}

TEST_F(SocketTest, SubStreamFramesMessagesOnAConnection) {
    Pair p;
    File* f = FILE_AttachToSocket(p.a);
    // Starts with a length of 0 and is given its real length for each message, so one sub-stream
    // serves the whole connection.
    File* sub = FILE_SubStream(f, 0);
    ASSERT_NE(sub, nullptr);
    // Two framed messages: a big-endian length, then the body.
    std::thread writer([&p] {
        const uint8_t frames[] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 3, 'a', 'b', 'c'};
        // Sending single bytes splits even the four-byte length, so FILE_ReadU32B has to gather it
        // from several reads.
        for (uint8_t b : frames) ASSERT_EQ(write(p.b, &b, 1), 1);
    });
    for (const char* expected : {"hello", "abc"}) {
        uint32_t length = 0;
        ASSERT_TRUE(FILE_ReadU32B(f, &length));
        // The length was read from f itself; the sub-stream then covers just the body that
        // follows, 5 bytes for "hello" and 3 for "abc".
        ASSERT_TRUE(FSUB_Reset(sub, length));
        char first;
        ASSERT_EQ(FILE_Read(sub, &first, 1), 1);
        EXPECT_EQ(first, expected[0]);
        // The handler leaves the rest; the loop steps over it.
        EXPECT_TRUE(FSUB_SkipRest(sub));
    }
    writer.join();
    // The sub-stream reads through f, so it is closed first.
    FILE_Close(sub);
    FILE_Close(f);
    // Closing f also closed the socket, so the Pair must not close it again.
    p.a = -1;
}
