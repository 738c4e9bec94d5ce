// Tests of the Mach layer across two processes: ports, rights and memory
// passed between them, no-senders on a peer's close, truncation, unexpected
// and bad descriptors, replies that never block, credentials and the
// bootstrap's on-demand start under its lock.
#include "platform/mach/mach.h"
#include "platform/mach/mach_internal.h"
#include "platform/mach/tests/shared_write_routes.h"
#include "testsupport/fd_passing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How long a test waits for a message that comes as soon as its sender runs:
// a safety net only, wide enough for a loaded machine.
constexpr int kEventMs = 20000;

int CountFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

// A private service directory for each test.
class MachTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mach-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("HALCYX_SERVICE_DIR", dir_.c_str(), 1);
        service_ = "org.test.service";
        fdsBefore_ = CountFds();
        namesBefore_ = MachPort_NameCount();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Runs `body` in a child forked before the parent made any port; it
    // starts once the parent calls Go(). Its result is the exit status.
    void Fork(const std::function<int()>& body) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::close(p[1]);
            char c;
            if (::read(p[0], &c, 1) != 1) ::_exit(90);
            ::_exit(body());
        }
        ::close(p[0]);
        go_ = p[1];
    }
    void Go() {
        ASSERT_EQ(::write(go_, "g", 1), 1);
        ::close(go_);
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    // Checks in a service for the parent, in a new port set.
    void Serve(MachPortName* set, MachPortName* service) {
        ASSERT_EQ(Bootstrap_Register(service_.c_str(), "/bin/false"), MACH_OK);
        ASSERT_EQ(Bootstrap_CheckIn(service_.c_str(), service), MACH_OK);
        ASSERT_EQ(MachPort_AllocatePortSet(set), MACH_OK);
        ASSERT_EQ(MachPort_MoveMember(*service, *set), MACH_OK);
    }

    std::string dir_, service_;
    pid_t pid_ = -1;
    int go_ = -1;
    int fdsBefore_ = 0;
    size_t namesBefore_ = 0;
};

struct Buffer {
    alignas(8) uint8_t bytes[4096];
    MachMsgHeader* h() { return reinterpret_cast<MachMsgHeader*>(bytes); }
};

#pragma pack(push, 1)
struct PortAndMemory {
    MachMsgHeader header;
    MachMsgBody body;
    MachMsgPortDescriptor port;
    MachMsgOolDescriptor memory;
    uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(PortAndMemory) == 60, "PortAndMemory");

// The client half: looks the service up, sends a message with 100 KB of
// memory and asks for a reply carrying a port and memory; checks both.
int ClientExchange(const char* service) {
    MachPortName server = 0;
    if (Bootstrap_LookUp(service, &server) != MACH_OK) return 1;
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    PortAndMemory rq{};
    rq.header.bits = MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND;
    rq.header.size = sizeof rq;
    rq.header.remote = server;
    rq.header.id = 1000;
    rq.body.count = 2;
    rq.port.type = MACH_MSG_PORT_DESCRIPTOR;  // no port
    rq.memory.type = MACH_MSG_OOL_DESCRIPTOR;
    rq.memory.address = reinterpret_cast<uintptr_t>(data.data());
    rq.memory.size = static_cast<uint32_t>(data.size());
    rq.count = rq.memory.size;
    Buffer reply;
    if (MachMsg_Rpc(&rq.header, reply.h(), sizeof reply.bytes, kEventMs) != MACH_OK) return 2;
    auto* r = reinterpret_cast<PortAndMemory*>(reply.bytes);
    if (r->header.id != 1100 || r->header.size != sizeof(PortAndMemory) || r->body.count != 2) return 3;
    if (r->port.type != MACH_MSG_PORT_DESCRIPTOR || r->port.disposition != MACH_MSG_TYPE_PORT_SEND) return 4;
    if (r->memory.type != MACH_MSG_OOL_DESCRIPTOR || r->memory.size != 3 * 4096 + 5) return 5;
    auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r->memory.address));
    for (uint32_t i = 0; i < r->memory.size; ++i) {
        if (mem[i] != static_cast<uint8_t>(i ^ 0x5A)) return 6;
    }
    // A simple message through the received send right arrives on the new port.
    MachMsgHeader ping{};
    ping.bits = MACH_MSG_TYPE_COPY_SEND;
    ping.size = sizeof ping;
    ping.remote = r->port.name;
    ping.id = 77;
    if (MachMsg_Send(&ping, kEventMs) != MACH_OK) return 7;
    MachVm_Deallocate(mem, r->memory.size);
    return 0;  // exiting drops the send right: the server sees no-senders
}

TEST_F(MachTest, PortsAndMemoryCrossProcessesAndPeerCloseIsNoSenders) {
    Fork([&] { return ClientExchange(service_.c_str()); });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    Go();

    Buffer in;
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    auto* rq = reinterpret_cast<PortAndMemory*>(in.bytes);
    EXPECT_EQ(rq->header.id, 1000);
    EXPECT_EQ(rq->header.local, service);
    EXPECT_EQ(rq->header.bits & 0xFF, MACH_MSG_TYPE_PORT_SEND_ONCE);
    ASSERT_NE(rq->header.remote, MACH_PORT_NULL);
    MachCredentials cred{};
    ASSERT_TRUE(MachPort_GetCredentials(rq->header.remote, &cred));
    EXPECT_EQ(cred.pid, pid_);
    EXPECT_EQ(cred.uid, ::geteuid());
    ASSERT_EQ(rq->memory.type, MACH_MSG_OOL_DESCRIPTOR);
    ASSERT_EQ(rq->memory.size, 100000u);
    auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rq->memory.address));
    for (uint32_t i = 0; i < 100000; ++i) ASSERT_EQ(mem[i], static_cast<uint8_t>(i * 7)) << i;
    MachVm_Deallocate(mem, rq->memory.size);

    // The reply: a new port (its one send right leaves) and page memory sent
    // without a copy.
    MachPortName port = 0;
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_RequestNoSenders(port), MACH_OK);
    ASSERT_EQ(MachPort_MoveMember(port, set), MACH_OK);
    uint64_t identity = MachPort_Identity(port);
    EXPECT_NE(identity, 0u);
    const uint32_t size = 3 * 4096 + 5;
    auto* pages = static_cast<uint8_t*>(MachVm_Allocate(size));
    ASSERT_NE(pages, nullptr);
    for (uint32_t i = 0; i < size; ++i) pages[i] = static_cast<uint8_t>(i ^ 0x5A);
    PortAndMemory rp{};
    rp.header.bits = MACH_MSGH_BITS_COMPLEX | (rq->header.bits & 0xFF);
    rp.header.size = sizeof rp;
    rp.header.remote = rq->header.remote;
    rp.header.id = 1100;
    rp.body.count = 2;
    rp.port.name = port;
    rp.port.disposition = MACH_MSG_TYPE_MAKE_SEND;
    rp.port.type = MACH_MSG_PORT_DESCRIPTOR;
    rp.memory.address = reinterpret_cast<uintptr_t>(pages);
    rp.memory.size = size;
    rp.memory.deallocate = 1;
    rp.memory.copy = 1;
    rp.memory.type = MACH_MSG_OOL_DESCRIPTOR;
    rp.count = size;
    ASSERT_EQ(MachMsg_Send(&rp.header, 0), MACH_OK);

    // The client pings the new port, then exits: no-senders follows the ping.
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    EXPECT_EQ(in.h()->id, 77);
    EXPECT_EQ(in.h()->local, port);
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    EXPECT_EQ(in.h()->id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(in.h()->local, port);
    EXPECT_EQ(in.h()->size, MACH_NO_SENDERS_SIZE);
    EXPECT_EQ(Wait(), 0);
    // The client's service connection went too; nothing else arrives.
    EXPECT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, 50), MACH_RCV_TIMED_OUT);

    EXPECT_EQ(MachPort_Destroy(port), MACH_OK);
    EXPECT_EQ(MachPort_Destroy(service), MACH_OK);
    EXPECT_EQ(MachPort_Destroy(set), MACH_OK);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// Raw client: sends `bytes` with `fds` on a plain connection to the service.
int RawSend(const std::string& path, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    if (testsupport::SendWithDescriptors(s, bytes.data(), bytes.size(), fds, 0) < 0) return 2;
    char c;
    (void)!::read(s, &c, 1);  // waits until the server drops us or replies
    return 0;
}

std::vector<uint8_t> Header(uint32_t bits, uint32_t size, int32_t id, bool wantsReply) {
    std::vector<uint8_t> b(size, 0);
    MachMsgHeader h{bits, size, 0, wantsReply ? 1u : 0u, 0, id};
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

int SealedMemfd(uint32_t size, bool seal) {
    int fd = ::memfd_create("t", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    std::vector<uint8_t> data(size, 0xAB);
    (void)!::write(fd, data.data(), size);
    if (seal) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

struct RawCase {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    std::function<std::vector<int>()> fds;
    // What the server sees: delivered or dropped; size; descriptor types.
    bool delivered;
    uint32_t size;
    std::vector<uint8_t> types;
};

class MachRawTest : public MachTest, public ::testing::WithParamInterface<int> {};

std::vector<RawCase> RawCases() {
    std::vector<RawCase> v;
    // A simple message that carries descriptors: delivered, descriptors closed.
    v.push_back({"SimpleMessageWithDescriptors", [] { return Header(0, 40, 5, true); },
                 [] { return std::vector<int>{SealedMemfd(10, true), SealedMemfd(10, false), ::dup(0)}; }, true, 40,
                 {}});
    // Longer than the 300-byte buffer: cut, its size the length sent, no
    // descriptors kept.
    v.push_back({"TruncatedKeepsHeaderOnly",
                 [] {
                     auto b = Header(MACH_MSGH_BITS_COMPLEX, 400, 6, true);
                     uint32_t one = 1;
                     std::memcpy(b.data() + 24, &one, 4);
                     b[28] = 1;  // port present
                     b[38] = MACH_MSG_TYPE_COPY_SEND;
                     return b;
                 },
                 [] {
                     int sv[2];
                     ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
                     ::close(sv[1]);
                     return std::vector<int>{sv[0]};
                 },
                 true, 400, {}});
    // Memory: sealed, unsealed (read with pread), too short, not a file.
    v.push_back({"MemoryOfEveryKind",
                 [] {
                     auto b = Header(MACH_MSGH_BITS_COMPLEX, 28 + 4 * 16, 7, true);
                     uint32_t count = 4;
                     std::memcpy(b.data() + 24, &count, 4);
                     for (int i = 0; i < 4; ++i) {
                         MachMsgOolDescriptor d{};
                         d.type = MACH_MSG_OOL_DESCRIPTOR;
                         d.size = 100;
                         std::memcpy(b.data() + 28 + 16 * i, &d, sizeof d);
                     }
                     return b;
                 },
                 [] {
                     int p[2];
                     ::pipe(p);
                     ::close(p[1]);
                     return std::vector<int>{SealedMemfd(100, true), SealedMemfd(100, false), SealedMemfd(50, true),
                                             p[0]};
                 },
                 true, 92,
                 {MACH_MSG_OOL_DESCRIPTOR, MACH_MSG_OOL_DESCRIPTOR,
                  MACH_MSG_OOL_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR,
                  MACH_MSG_OOL_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR}});
    // A port that is no port, and a port with no descriptor left for it.
    v.push_back({"PortsThatAreNotPorts",
                 [] {
                     auto b = Header(MACH_MSGH_BITS_COMPLEX, 28 + 2 * 12, 8, true);
                     uint32_t count = 2;
                     std::memcpy(b.data() + 24, &count, 4);
                     for (int i = 0; i < 2; ++i) {
                         b[28 + 12 * i] = 1;
                         b[28 + 12 * i + 10] = MACH_MSG_TYPE_MAKE_SEND;
                     }
                     return b;
                 },
                 [] { return std::vector<int>{SealedMemfd(4, true)}; }, true, 52,
                 {MACH_MSG_PORT_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR,
                  MACH_MSG_PORT_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR}});
    // Descriptors that do not fit the message: never a message.
    v.push_back({"DescriptorsBeyondTheMessageAreDropped",
                 [] {
                     auto b = Header(MACH_MSGH_BITS_COMPLEX, 40, 9, true);
                     uint32_t count = 3;
                     std::memcpy(b.data() + 24, &count, 4);
                     return b;
                 },
                 [] { return std::vector<int>{SealedMemfd(4, true)}; }, false, 0, {}});
    v.push_back({"UnknownDescriptorTypeIsDropped",
                 [] {
                     auto b = Header(MACH_MSGH_BITS_COMPLEX, 44, 10, true);
                     uint32_t count = 1;
                     std::memcpy(b.data() + 24, &count, 4);
                     b[28 + 11] = 7;
                     return b;
                 },
                 [] { return std::vector<int>{}; }, false, 0, {}});
    return v;
}

TEST_P(MachRawTest, ReceiverChecksWhatArrives) {
    RawCase c = RawCases()[GetParam()];
    std::string path = dir_ + "/" + service_;
    Fork([&] {
        std::vector<int> fds = c.fds();
        int r = RawSend(path, c.bytes(), fds);
        for (int fd : fds) ::close(fd);
        return r;
    });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    Go();
    Buffer in;
    MachReturn kr = MachMsg_Receive(set, in.h(), 300, c.delivered ? 5000 : 300);
    if (!c.delivered) {
        EXPECT_EQ(kr, MACH_RCV_TIMED_OUT);
    } else {
        ASSERT_EQ(kr, MACH_OK);
        EXPECT_EQ(in.h()->size, c.size);
        if (c.size > 300) {
            EXPECT_EQ(in.h()->bits & MACH_MSGH_BITS_COMPLEX, 0u);
        }
        uint32_t off = 28;
        for (size_t i = 0; i < c.types.size(); ++i) {
            uint8_t t = in.bytes[off + 11];
            EXPECT_EQ(t, c.types[i]) << "descriptor " << i;
            if ((t & 0x7F) == MACH_MSG_OOL_DESCRIPTOR && t == MACH_MSG_OOL_DESCRIPTOR) {
                MachMsgOolDescriptor d;
                std::memcpy(&d, in.bytes + off, sizeof d);
                auto* m = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(d.address));
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m[99], 0xAB);
            }
            off += (t & 0x7F) == MACH_MSG_PORT_DESCRIPTOR ? 12 : 16;
        }
        MachMsg_Destroy(in.h());
        // Reply, so the client ends.
        MachMsgHeader r{MACH_MSG_TYPE_PORT_SEND_ONCE, 36, in.h()->remote, 0, 0, in.h()->id + 100};
        Buffer out;
        std::memcpy(out.bytes, &r, sizeof r);
        EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_OK);
    }
    MachPort_Destroy(service);  // also ends the connection of a dropped sender
    EXPECT_EQ(Wait(), 0);
    MachPort_Destroy(set);
    EXPECT_EQ(CountFds(), fdsBefore_);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachRawTest, ::testing::Range(0, static_cast<int>(RawCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) { return RawCases()[info.param].name; });

TEST_F(MachTest, ReceiveRightMovesAndNoticesNeverBlock) {
    // The child gets a receive right and reads only two notices; the server
    // keeps sending without ever waiting.
    Fork([&] {
        MachPortName server = 0;
        if (Bootstrap_LookUp(service_.c_str(), &server) != MACH_OK) return 1;
        MachMsgHeader rq{MACH_MSG_TYPE_COPY_SEND, 24, server, 0, 0, 5593};
        Buffer reply;
        if (MachMsg_Rpc(&rq, reply.h(), sizeof reply.bytes, kEventMs) != MACH_OK) return 2;
        MachMsgPortDescriptor d;
        std::memcpy(&d, reply.bytes + 28, sizeof d);
        if (d.disposition != MACH_MSG_TYPE_PORT_RECEIVE || !d.name) return 3;
        for (int i = 0; i < 2; ++i) {
            Buffer n;
            if (MachMsg_Receive(d.name, n.h(), sizeof n.bytes, kEventMs) != MACH_OK || n.h()->id != 5553) return 4;
        }
        // Tell the server we have read what we wanted and wait, not reading
        // the notice port, until it answers.
        MachMsgHeader done{MACH_MSG_TYPE_COPY_SEND, 24, server, 0, 0, 1};
        return MachMsg_Rpc(&done, reply.h(), sizeof reply.bytes, 20000) == MACH_OK ? 0 : 5;
    });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    Go();
    Buffer in;
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    ASSERT_EQ(in.h()->id, 5593);
    MachPortName notice = 0;
    ASSERT_EQ(MachPort_Allocate(&notice), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(notice), MACH_OK);
    struct {
        MachMsgHeader h;
        MachMsgBody b;
        MachMsgPortDescriptor p;
    } __attribute__((packed)) rp{};
    rp.h = {MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_PORT_SEND_ONCE, 40, in.h()->remote, 0, 0, 5693};
    rp.b.count = 1;
    rp.p.name = notice;
    rp.p.disposition = MACH_MSG_TYPE_MOVE_RECEIVE;
    ASSERT_EQ(MachMsg_Send(&rp.h, 0), MACH_OK);
    MachMsgHeader n{MACH_MSG_TYPE_COPY_SEND, 24, notice, 0, 0, 5553};
    ASSERT_EQ(MachMsg_Send(&n, 0), MACH_OK);
    ASSERT_EQ(MachMsg_Send(&n, 0), MACH_OK);
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    EXPECT_EQ(in.h()->id, 1);
    // The child reads no more: notices are dropped once its queue is full,
    // and no send waits.
    MachReturn last = MACH_OK;
    for (int i = 0; i < 5000 && last == MACH_OK; ++i) last = MachMsg_Send(&n, 0);
    EXPECT_EQ(last, MACH_SEND_TIMED_OUT);
    MachMsgHeader bye{MACH_MSG_TYPE_PORT_SEND_ONCE, 36, in.h()->remote, 0, 0, 101};
    Buffer out;
    std::memcpy(out.bytes, &bye, sizeof bye);
    ASSERT_EQ(MachMsg_Send(out.h(), 0), MACH_OK);
    EXPECT_EQ(Wait(), 0);
    // Once the child is gone its receive right is too.
    EXPECT_EQ(MachMsg_Send(&n, 0), MACH_SEND_INVALID_DEST);
    MachPort_Destroy(notice);
    MachPort_Destroy(service);
    MachPort_Destroy(set);
    EXPECT_EQ(CountFds(), fdsBefore_);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
}

TEST_F(MachTest, SendRightComingBackHasThePortsIdentity) {
    MachPortName set = 0, a = 0, b = 0;
    ASSERT_EQ(MachPort_AllocatePortSet(&set), MACH_OK);
    ASSERT_EQ(MachPort_Allocate(&a), MACH_OK);
    ASSERT_EQ(MachPort_Allocate(&b), MACH_OK);
    ASSERT_EQ(MachPort_MoveMember(a, set), MACH_OK);
    // A message to b carrying a's send right: b's receiver holds a send right
    // with a's identity.
    ASSERT_EQ(MachPort_InsertSendRight(b), MACH_OK);
    struct {
        MachMsgHeader h;
        MachMsgBody body;
        MachMsgPortDescriptor p;
    } __attribute__((packed)) m{};
    m.h = {MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND, 40, b, 0, 0, 3};
    m.body.count = 1;
    m.p.name = a;
    m.p.disposition = MACH_MSG_TYPE_MAKE_SEND;
    ASSERT_EQ(MachMsg_Send(&m.h, 0), MACH_OK);
    Buffer in;
    ASSERT_EQ(MachMsg_Receive(b, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    MachMsgPortDescriptor d;
    std::memcpy(&d, in.bytes + 28, sizeof d);
    ASSERT_NE(d.name, 0u);
    EXPECT_EQ(d.disposition, MACH_MSG_TYPE_PORT_SEND);
    EXPECT_EQ(MachPort_Identity(d.name), MachPort_Identity(a));
    EXPECT_NE(MachPort_Identity(d.name), MachPort_Identity(b));
    EXPECT_TRUE(MachPort_SetHasPort(set, d.name));
    EXPECT_TRUE(MachPort_SetHasPort(set, a));
    EXPECT_FALSE(MachPort_SetHasPort(set, b));
    // a's one send right is out: no second one can be made.
    m.h.remote = b;
    EXPECT_EQ(MachMsg_Send(&m.h, 0), MACH_SEND_INVALID_RIGHT);
    MachPort_Destroy(d.name);
    for (MachPortName n : {a, b, set}) MachPort_Destroy(n);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

TEST_F(MachTest, UnsentReplyGivesUpItsPortAndMemory) {
    // A handler answers a request that wanted no reply: the port it made
    // for the reply sees no-senders, and its memory is given back.
    MachPortName set = 0, port = 0, fresh = 0;
    ASSERT_EQ(MachPort_AllocatePortSet(&set), MACH_OK);
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(port), MACH_OK);
    ASSERT_EQ(MachPort_MoveMember(port, set), MACH_OK);
    MachMsgHeader rq{MACH_MSG_TYPE_COPY_SEND, 24, port, 0, 0, 40};
    ASSERT_EQ(MachMsg_Send(&rq, 0), MACH_OK);
    struct Ctx {
        MachPortName set, fresh;
    } ctx{set, 0};
    auto handler = [](MachMsgHeader* request, MachMsgHeader* reply, void* c) {
        auto* x = static_cast<Ctx*>(c);
        MachPort_Allocate(&x->fresh);
        MachPort_RequestNoSenders(x->fresh);
        MachPort_MoveMember(x->fresh, x->set);
        auto* r = reinterpret_cast<uint8_t*>(reply);
        MachMsgHeader h{MACH_MSGH_BITS_COMPLEX, 56, request->remote, 0, 0, request->id + 100};
        std::memcpy(r, &h, sizeof h);
        uint32_t count = 2;
        std::memcpy(r + 24, &count, 4);
        MachMsgPortDescriptor p{x->fresh, 0, 0, MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_PORT_DESCRIPTOR};
        std::memcpy(r + 28, &p, sizeof p);
        MachMsgOolDescriptor m{reinterpret_cast<uintptr_t>(MachVm_Allocate(5000)), 1, 1, 0, MACH_MSG_OOL_DESCRIPTOR,
                               5000};
        std::memcpy(r + 40, &m, sizeof m);
        return true;
    };
    ASSERT_EQ(MachMsg_ServerOnce(set, 300, 300, handler, &ctx, kEventMs), MACH_OK);
    fresh = ctx.fresh;
    Buffer in;
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    EXPECT_EQ(in.h()->id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(in.h()->local, fresh);
    for (MachPortName n : {fresh, port, set}) MachPort_Destroy(n);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// A set serves its members in turn: members with many messages waiting do
// not keep one with a single message from being served, in the first round.
TEST_F(MachTest, SetServesEachWaitingMemberBeforeAnyAgain) {
    constexpr int kPorts = 4, kBusy = 5;
    MachPortName set = 0, ports[kPorts] = {};
    ASSERT_EQ(MachPort_AllocatePortSet(&set), MACH_OK);
    for (MachPortName& p : ports) {
        ASSERT_EQ(MachPort_Allocate(&p), MACH_OK);
        ASSERT_EQ(MachPort_InsertSendRight(p), MACH_OK);
        ASSERT_EQ(MachPort_MoveMember(p, set), MACH_OK);
    }
    // The first members fill up before the last gets its one message.
    for (int i = 0; i < kPorts; ++i) {
        for (int k = 0; k < (i + 1 < kPorts ? kBusy : 1); ++k) {
            MachMsgHeader m{MACH_MSG_TYPE_COPY_SEND, 24, ports[i], 0, 0, 100 + i};
            ASSERT_EQ(MachMsg_Send(&m, 0), MACH_OK);
        }
    }
    std::vector<int32_t> served;
    Buffer in;
    for (int i = 0; i < kPorts; ++i) {
        ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
        served.push_back(in.h()->id);
    }
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<int32_t>{100, 101, 102, 103}));
    for (MachPortName p : ports) MachPort_Destroy(p);
    MachPort_Destroy(set);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
}

TEST_F(MachTest, ThreadsSharingASendRightGetTheirOwnReplies) {
    MachPortName port = 0;
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(port), MACH_OK);
    std::thread server([&] {
        auto echo = [](MachMsgHeader* request, MachMsgHeader* reply, void*) {
            std::memcpy(reply, request, 40);
            reply->size = 40;
            reply->id = request->id + 100;
            std::memset(reinterpret_cast<uint8_t*>(reply) + 32, 0, 4);
            return true;
        };
        for (int i = 0; i < 400; ++i) ASSERT_EQ(MachMsg_ServerOnce(port, 300, 300, echo, nullptr, kEventMs), MACH_OK);
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                uint8_t rq[40] = {};
                MachMsgHeader h{MACH_MSG_TYPE_COPY_SEND, 40, port, 0, 0, 2000 + t};
                std::memcpy(rq, &h, sizeof h);
                uint32_t tag = static_cast<uint32_t>(t * 1000 + i);
                std::memcpy(rq + 36, &tag, 4);
                Buffer reply;
                ASSERT_EQ(MachMsg_Rpc(reinterpret_cast<MachMsgHeader*>(rq), reply.h(), 300, kEventMs), MACH_OK);
                uint32_t back;
                std::memcpy(&back, reply.bytes + 36, 4);
                ASSERT_EQ(back, tag);
            }
        });
    }
    for (auto& c : clients) c.join();
    server.join();
    MachPort_Destroy(port);
}

TEST_F(MachTest, ThreadCredentialsSwitchAndRevert) {
    EXPECT_TRUE(MachCred_SwitchThread(::geteuid(), ::getegid()));
    EXPECT_TRUE(MachCred_RevertThread());
    EXPECT_FALSE(MachCred_SwitchThread(static_cast<uid_t>(-1), 0));
    if (::geteuid() != 0) {
        // An ordinary user cannot take on another one: the check catches it.
        EXPECT_FALSE(MachCred_SwitchThread(::geteuid() + 1, ::getegid()));
        return;
    }
    // As root: a file made by the switched thread belongs to that user; the
    // other threads stay themselves.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    std::string mine = dir_ + "/by-other", theirs = dir_ + "/by-root";
    std::thread t([&] {
        ASSERT_TRUE(MachCred_SwitchThread(65534, 65534));
        int fd = ::open(mine.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_TRUE(MachCred_RevertThread());
    });
    t.join();
    int fd = ::open(theirs.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(MachTest, ServiceRefusesPeersOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    std::string path = dir_ + "/" + service_;
    Fork([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        RawSend(path, Header(0, 24, 5, true), {});  // returns once dropped (its send may fail already)
        return 0;
    });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    // Open the way in so that only the peer check stands between.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    Go();
    Buffer in;
    EXPECT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, 500), MACH_RCV_TIMED_OUT);
    EXPECT_EQ(Wait(), 0);
    MachPort_Destroy(service);
    MachPort_Destroy(set);
}

// ---------------------------------------------------------------------------
// What a client can make the receiver hold

// A reply of 44 bytes carrying `size` bytes of fresh pages (given up when sent).
void MemoryReply(Buffer* out, MachPortName to, int32_t id, uint32_t size) {
    std::memset(out->bytes, 0, 44);
    MachMsgHeader h{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_PORT_SEND_ONCE, 44, to, 0, 0, id};
    std::memcpy(out->bytes, &h, sizeof h);
    uint32_t count = 1;
    std::memcpy(out->bytes + 24, &count, 4);
    MachMsgOolDescriptor d{reinterpret_cast<uintptr_t>(MachVm_Allocate(size)), 1, 1, 0, MACH_MSG_OOL_DESCRIPTOR, size};
    std::memcpy(out->bytes + 28, &d, sizeof d);
}

// The client that reads nothing: sends ten requests, reads its replies only
// when told to (through `told`), then sends one more and reads that reply
// too. Its status: replies with memory times 16 plus replies without.
int UnreadingClient(const char* service, int told) {
    MachPortName server = 0;
    if (Bootstrap_LookUp(service, &server) != MACH_OK) return 250;
    auto ask = [&](int32_t id) {
        MachMsgHeader h{MACH_MSG_TYPE_COPY_SEND, 24, server, 1, 0, id};
        return MachMsg_Send(&h, kEventMs) == MACH_OK;
    };
    for (int32_t i = 0; i < 10; ++i)
        if (!ask(500 + i)) return 251;
    char c;
    if (::read(told, &c, 1) != 1) return 252;
    int withMemory = 0, without = 0;
    auto readAll = [&] {
        Buffer in;
        while (MachMsg_Receive(server, in.h(), sizeof in.bytes, 300) == MACH_OK) {
            MachMsgOolDescriptor d{};
            std::memcpy(&d, in.bytes + 28, sizeof d);
            const bool memory = (in.h()->bits & MACH_MSGH_BITS_COMPLEX) && d.type == MACH_MSG_OOL_DESCRIPTOR && d.address;
            ++(memory ? withMemory : without);
            MachMsg_Destroy(in.h());
        }
    };
    readAll();
    if (!ask(600)) return 253;
    readAll();
    return withMemory * 16 + without;
}

TEST_F(MachTest, RepliesWithMemoryThatTheClientDoesNotReadStopAtTheCap) {
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    Fork([&] { return UnreadingClient(service_.c_str(), told[0]); });
    ::close(told[0]);
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    Go();
    Buffer in, out;
    MachPortName client = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
        client = in.h()->remote;
    }
    ASSERT_NE(client, 0u);
    EXPECT_EQ(MachMsg_UnreadMemoryReplies(client), 0u);
    for (uint32_t i = 0; i < MACH_UNREAD_MEMORY_REPLIES_MAX; ++i) {
        MemoryReply(&out, client, 600, (1 << 20) + 5);
        EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_OK);
    }
    EXPECT_EQ(MachMsg_UnreadMemoryReplies(client), MACH_UNREAD_MEMORY_REPLIES_MAX);
    // What they hold, in the whole pages of their memfds.
    const uint64_t held = uint64_t{MACH_UNREAD_MEMORY_REPLIES_MAX} * ((1 << 20) + uint64_t(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(MachMsg_UnreadMemoryBytes(client), held);
    // The next one is dropped with its memory; replies without memory still go.
    MemoryReply(&out, client, 600, 1 << 20);
    EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_SEND_TIMED_OUT);
    EXPECT_EQ(MachMsg_UnreadMemoryBytes(client), held);
    for (int i = 0; i < 5; ++i) {
        MachMsgHeader plain{MACH_MSG_TYPE_PORT_SEND_ONCE, 24, client, 0, 0, 600};
        EXPECT_EQ(MachMsg_Send(&plain, 0), MACH_OK);
    }
    // Once the client has read everything, memory goes to it again.
    ASSERT_EQ(::write(told[1], "r", 1), 1);
    ::close(told[1]);
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    EXPECT_EQ(in.h()->id, 600);
    EXPECT_EQ(MachMsg_UnreadMemoryReplies(in.h()->remote), 0u);
    EXPECT_EQ(MachMsg_UnreadMemoryBytes(in.h()->remote), 0u);
    MemoryReply(&out, in.h()->remote, 700, 1 << 20);
    EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_OK);
    EXPECT_EQ(Wait(), 5 * 16 + 5);
    MachPort_Destroy(service);
    MachPort_Destroy(set);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// Peak resident memory of this process since the last reset, in KiB.
long PeakRssKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
    }
    if (f) std::fclose(f);
    return kb;
}

bool ResetPeakRss() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A hostile request: 296 bytes naming 13 regions of 64 MiB, sparse memfds
// that cost their sender nothing (sealed or not).
constexpr int kHostileRegions = 13;
constexpr uint32_t kHostileRegionSize = 64u << 20;

std::vector<uint8_t> HostileRequest() {
    auto b = Header(MACH_MSGH_BITS_COMPLEX, 296, 5557, true);
    uint32_t count = kHostileRegions;
    std::memcpy(b.data() + 24, &count, 4);
    for (int i = 0; i < kHostileRegions; ++i) {
        MachMsgOolDescriptor d{};
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        d.size = kHostileRegionSize;
        std::memcpy(b.data() + 28 + 16 * i, &d, sizeof d);
    }
    return b;
}

std::vector<int> SparseRegions(bool seal) {
    std::vector<int> fds;
    for (int i = 0; i < kHostileRegions; ++i) {
        int fd = ::memfd_create("sparse", MFD_ALLOW_SEALING | MFD_CLOEXEC);
        (void)!::ftruncate(fd, kHostileRegionSize);
        if (seal) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        fds.push_back(fd);
    }
    return fds;
}

bool RefuseEveryShape(const MachMsgHeader*) { return false; }

// A check as a server's routine table makes it: one region, at most 1 MiB.
bool OneSmallRegion(const MachMsgHeader* m) {
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<const uint8_t*>(m) + 24, 4);
    MachMsgOolDescriptor d;
    std::memcpy(&d, reinterpret_cast<const uint8_t*>(m) + 28, sizeof d);
    return count == 1 && d.type == MACH_MSG_OOL_DESCRIPTOR && d.size <= (1u << 20);
}

struct HostileCase {
    const char* name;
    bool sealed;
    MachMsgShapeCheck check;
    int mapped;  // regions that arrive (the first ones)
};

std::vector<HostileCase> HostileCases() {
    return {
        {"RefusedByTheReceiversShapeCheck", false, OneSmallRegion, 0},
        {"RefusedWhateverItCarries", true, RefuseEveryShape, 0},
        {"UnsealedBeyondWhatAMessageMayHaveCopied", false, nullptr, 0},
        {"SealedBeyondWhatAMessageMayCarry", true, nullptr,
         static_cast<int>(MACH_MSG_OOL_BYTES_MAX / kHostileRegionSize)},
    };
}

class MachHostileTest : public MachTest, public ::testing::WithParamInterface<int> {};

TEST_P(MachHostileTest, RegionsAreRefusedBeforeTheReceiverSpendsMemoryOnThem) {
    const HostileCase c = HostileCases()[GetParam()];
    std::string path = dir_ + "/" + service_;
    Fork([&] {
        std::vector<int> fds = SparseRegions(c.sealed);
        int r = RawSend(path, HostileRequest(), fds);
        for (int fd : fds) ::close(fd);
        return r;
    });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    ASSERT_TRUE(ResetPeakRss());
    const long before = PeakRssKb();
    Go();
    Buffer in;
    ASSERT_EQ(MachMsg_Receive(set, in.h(), 300, 5000, c.check), MACH_OK);
    const long grown = PeakRssKb() - before;
    EXPECT_LT(grown, 16 * 1024) << "KiB spent on a 296-byte request";
    EXPECT_EQ(in.h()->size, 296u);
    for (int i = 0; i < kHostileRegions; ++i) {
        MachMsgOolDescriptor d;
        std::memcpy(&d, in.bytes + 28 + 16 * i, sizeof d);
        if (i < c.mapped) {
            EXPECT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR) << "region " << i;
            EXPECT_NE(d.address, 0u) << "region " << i;
        } else {
            EXPECT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR) << "region " << i;
            EXPECT_EQ(d.address, 0u) << "region " << i;
        }
    }
    MachMsg_Destroy(in.h());
    MachMsgHeader r{MACH_MSG_TYPE_PORT_SEND_ONCE, 36, in.h()->remote, 0, 0, in.h()->id + 100};
    std::memcpy(in.bytes, &r, sizeof r);
    EXPECT_EQ(MachMsg_Send(in.h(), 0), MACH_OK);
    MachPort_Destroy(service);
    EXPECT_EQ(Wait(), 0);
    MachPort_Destroy(set);
    EXPECT_EQ(CountFds(), fdsBefore_);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachHostileTest, ::testing::Range(0, static_cast<int>(HostileCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) { return HostileCases()[info.param].name; });

TEST_F(MachTest, SendingMoreMemoryThanAMessageMayCarryIsRefused) {
    MachPortName port = 0;
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(port), MACH_OK);
    const uint64_t half = MACH_MSG_OOL_BYTES_MAX / 2 + 4096;
    void* a = MachVm_Allocate(half);
    void* b = MachVm_Allocate(half);
    ASSERT_TRUE(a && b);
    Buffer out;
    MachMsgHeader h{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND, 60, port, 0, 0, 9};
    std::memcpy(out.bytes, &h, sizeof h);
    uint32_t count = 2;
    std::memcpy(out.bytes + 24, &count, 4);
    for (int i = 0; i < 2; ++i) {
        MachMsgOolDescriptor d{reinterpret_cast<uintptr_t>(i ? b : a), 1, 1, 0, MACH_MSG_OOL_DESCRIPTOR,
                               static_cast<uint32_t>(half)};
        std::memcpy(out.bytes + 28 + 16 * i, &d, sizeof d);
    }
    EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_SEND_TOO_LARGE);
    Buffer in;
    EXPECT_EQ(MachMsg_Receive(port, in.h(), sizeof in.bytes, 50), MACH_RCV_TIMED_OUT);
    MachPort_Destroy(port);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);  // both regions given back as if sent
}

// What a receiver maps of a descriptor it was sent, and what it copies: only
// memory nobody can shrink is mapped (the sender's later truncation would
// be SIGBUS in the receiver); live memory only where the receiver accepts it.
TEST(MachReceivedMemory, OnlyMemoryThatCannotShrinkIsMapped) {
    struct Case {
        const char* what;
        unsigned seals;
        bool acceptShared;
        bool mapped;
    };
    const Case cases[] = {
        {"sealed whole", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE, false, true},
        {"shared, not accepted", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE, false, false},
        {"shared, accepted", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE, true, true},
        {"shared open to new writers, accepted", F_SEAL_SHRINK | F_SEAL_GROW, true, false},
        {"unsealed, accepted", 0, true, false},
        {"growable, accepted", F_SEAL_SHRINK, true, false},
        {"shrinkable, accepted", F_SEAL_GROW | F_SEAL_WRITE, true, false},
    };
    for (const Case& c : cases) {
        const int fd = ::memfd_create("received", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8192), 0);
        ASSERT_EQ(::pwrite(fd, "abc", 3, 4096), 3);
        if (c.seals) {
            ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, c.seals), 0) << c.what;
        }
        uint64_t budget = 1 << 20;
        auto* p = static_cast<const char*>(machi::VmMapReceived(fd, 8192, &budget, c.acceptShared));
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(std::memcmp(p + 4096, "abc", 3), 0) << c.what;
        EXPECT_EQ(budget == (1u << 20), c.mapped) << c.what;  // a copy is charged
        if (c.mapped) {
            EXPECT_NE(::ftruncate(fd, 0), 0) << c.what;
        }
        ::munmap(const_cast<char*>(p), 8192);
        ::close(fd);
    }
}

// A shared region is the sender's to write: a port that accepts shared
// memory maps its pages (later writes show, the mapping cannot be made
// writable); any other port gets a private copy, as for unsealed memory.
TEST_F(MachTest, SharedMemoryIsMappedOnlyWhereAcceptedAndStaysReadOnly) {
    MachPortName plain = 0, accepting = 0;
    ASSERT_EQ(MachPort_Allocate(&plain), MACH_OK);
    ASSERT_EQ(MachPort_Allocate(&accepting), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(plain), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(accepting), MACH_OK);
    ASSERT_TRUE(MachPort_AcceptSharedMemory(accepting));
    EXPECT_FALSE(MachPort_AcceptSharedMemory(0x7fff1234));
    const uint32_t size = 3 * 4096 + 100;
    auto* pages = static_cast<uint8_t*>(MachVm_AllocateShared(size));
    ASSERT_NE(pages, nullptr);
    std::memset(pages, 0x11, size);
    auto sendAndReceive = [&](MachPortName port) -> uint8_t* {
        Buffer out;
        MachMsgHeader h{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND, 44, port, 0, 0, 5};
        std::memcpy(out.bytes, &h, sizeof h);
        uint32_t count = 1;
        std::memcpy(out.bytes + 24, &count, 4);
        MachMsgOolDescriptor d{reinterpret_cast<uintptr_t>(pages), 0, 1, 0, MACH_MSG_OOL_DESCRIPTOR, size};
        std::memcpy(out.bytes + 28, &d, sizeof d);
        if (MachMsg_Send(out.h(), 0) != MACH_OK) return nullptr;
        Buffer in;
        if (MachMsg_Receive(port, in.h(), sizeof in.bytes, kEventMs) != MACH_OK) return nullptr;
        std::memcpy(&d, in.bytes + 28, sizeof d);
        if (d.type != MACH_MSG_OOL_DESCRIPTOR || d.size != size) return nullptr;
        return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.address));
    };
    uint8_t* copy = sendAndReceive(plain);
    uint8_t* shared = sendAndReceive(accepting);
    ASSERT_TRUE(copy && shared);
    EXPECT_EQ(copy[size - 1], 0x11);
    EXPECT_EQ(shared[size - 1], 0x11);
    // The sender still writes its region (it was not sealed by sending).
    pages[0] = 0x22;
    pages[size - 1] = 0x33;
    EXPECT_EQ(copy[0], 0x11);
    EXPECT_EQ(shared[0], 0x22);
    EXPECT_EQ(shared[size - 1], 0x33);
    EXPECT_NE(::mprotect(shared, size, PROT_READ | PROT_WRITE), 0);
    // The writer's own descriptor, for lending the region to a server.
    const int fd = MachVm_RegionFd(pages);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_WRITE), F_SEAL_SHRINK);
    ::close(fd);
    EXPECT_EQ(MachVm_RegionFd(copy), -1);
    // Sent again it is the same pages.
    uint8_t* again = sendAndReceive(accepting);
    ASSERT_NE(again, nullptr);
    pages[1] = 0x44;
    EXPECT_EQ(again[1], 0x44);
    MachVm_Deallocate(copy, size);
    MachVm_Deallocate(shared, size);
    MachVm_Deallocate(again, size);
    MachVm_Deallocate(pages, size);
    MachPort_Destroy(plain);
    MachPort_Destroy(accepting);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// Once sent, a shared region is written only through the mappings made
// before: its sender's and the one a server it was lent to made. Whatever a
// receiver (or anyone else) does with a descriptor of it, the pages stay as
// those writers left them.
TEST_F(MachTest, SentSharedRegionIsWrittenOnlyByTheMappingsMadeBefore) {
    MachPortName port = 0;
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(port), MACH_OK);
    ASSERT_TRUE(MachPort_AcceptSharedMemory(port));
    const uint32_t size = 2 * 4096;
    auto* pages = static_cast<uint8_t*>(MachVm_AllocateShared(size));
    ASSERT_NE(pages, nullptr);
    std::memset(pages, 0x11, size);
    // A server it is lent to maps it for writing before it is sent.
    const int lent = MachVm_RegionFd(pages);
    ASSERT_GE(lent, 0);
    void* server = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, lent, 0);
    ASSERT_NE(server, MAP_FAILED);
    Buffer out;
    MachMsgHeader h{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND, 44, port, 0, 0, 5};
    std::memcpy(out.bytes, &h, sizeof h);
    const uint32_t count = 1;
    std::memcpy(out.bytes + 24, &count, 4);
    MachMsgOolDescriptor d{reinterpret_cast<uintptr_t>(pages), 0, 1, 0, MACH_MSG_OOL_DESCRIPTOR, size};
    std::memcpy(out.bytes + 28, &d, sizeof d);
    ASSERT_EQ(MachMsg_Send(out.h(), 0), MACH_OK);
    Buffer in;
    ASSERT_EQ(MachMsg_Receive(port, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    std::memcpy(&d, in.bytes + 28, sizeof d);
    ASSERT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR);
    auto* received = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.address));
    // The descriptor a receiver is passed, and the lender's own.
    const int passed = machi::VmSealedFd(pages, size);
    ASSERT_GE(passed, 0);
    EXPECT_EQ(::fcntl(passed, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(machtest::RoutesThatWrote(passed, size), std::vector<std::string>{});
    EXPECT_EQ(machtest::RoutesThatWrote(lent, size), std::vector<std::string>{});
    EXPECT_EQ(received[0], 0x11);
    EXPECT_EQ(received[size - 1], 0x11);
    // The writers' mappings still write, and the receiver sees it.
    pages[0] = 0x22;
    static_cast<uint8_t*>(server)[size - 1] = 0x33;
    EXPECT_EQ(received[0], 0x22);
    EXPECT_EQ(received[size - 1], 0x33);
    ::munmap(server, size);
    ::close(lent);
    ::close(passed);
    MachVm_Deallocate(const_cast<uint8_t*>(received), size);
    MachVm_Deallocate(pages, size);
    MachPort_Destroy(port);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// A shared region that cannot be sealed for sending (here someone holding its
// descriptor sealed it against further seals first) is not sent at all: a
// private copy in its place would leave the receiver with pages its sender
// no longer writes, a picture that silently stops changing.
TEST_F(MachTest, SharedRegionThatCannotBeSealedIsNotSentAsACopy) {
    MachPortName port = 0;
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(port), MACH_OK);
    ASSERT_TRUE(MachPort_AcceptSharedMemory(port));
    const uint32_t size = 4096;
    auto* pages = static_cast<uint8_t*>(MachVm_AllocateShared(size));
    ASSERT_NE(pages, nullptr);
    const int lent = MachVm_RegionFd(pages);
    ASSERT_GE(lent, 0);
    ASSERT_EQ(::fcntl(lent, F_ADD_SEALS, F_SEAL_SEAL), 0);
    ::close(lent);
    Buffer out;
    MachMsgHeader h{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND, 44, port, 0, 0, 5};
    std::memcpy(out.bytes, &h, sizeof h);
    const uint32_t count = 1;
    std::memcpy(out.bytes + 24, &count, 4);
    const MachMsgOolDescriptor d{reinterpret_cast<uintptr_t>(pages), 0, 1, 0, MACH_MSG_OOL_DESCRIPTOR, size};
    std::memcpy(out.bytes + 28, &d, sizeof d);
    // Every try fails alike: none falls back to a copy.
    EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_SEND_INVALID_DATA);
    EXPECT_EQ(MachMsg_Send(out.h(), 0), MACH_SEND_INVALID_DATA);
    Buffer in;
    EXPECT_EQ(MachMsg_Receive(port, in.h(), sizeof in.bytes, 0), MACH_RCV_TIMED_OUT);
    MachVm_Deallocate(pages, size);
    MachPort_Destroy(port);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// Takes every descriptor this process may still open, under a lower limit,
// until it goes.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        if (low.rlim_cur > 1024) low.rlim_cur = 1024;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// Waits at most `ms` for the child to end: its status, or -1.
int WaitWithin(pid_t pid, int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Connects, sends a request and waits for the server's hang-up: 0 when it
// came, 1 when the request stayed unanswered, 2 for an answer.
int TurnedAwayClient(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    auto rq = Header(0, 24, 5, true);
    if (::send(s, rq.data(), rq.size(), MSG_NOSIGNAL) != 24) return 0;  // refused already
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return 1;
    char c[64];
    return ::recv(s, c, sizeof c, 0) <= 0 ? 0 : 2;
}

TEST_F(MachTest, ConnectionBeyondTheDescriptorLimitIsClosedNotLeftWaiting) {
    std::string path = dir_ + "/" + service_;
    Fork([&] { return TurnedAwayClient(path); });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    Buffer in;
    // Once with descriptors to spare: a sanitizer runtime checks each type
    // it meets the first time, and needs descriptors for that.
    EXPECT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, 0), MACH_RCV_TIMED_OUT);
    Go();  // its connection waits until we take it
    {
        NoDescriptorsLeft full;
        EXPECT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, 300), MACH_RCV_TIMED_OUT);
        EXPECT_EQ(WaitWithin(pid_, 10000), 0);
    }
    MachPort_Destroy(service);
    MachPort_Destroy(set);
    EXPECT_EQ(CountFds(), fdsBefore_);
}

// Sends a first request, and once answered a second carrying a port and a
// region; its status is the second answer's id less 1000.
int DescriptorsClient(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 200;
    auto first = Header(0, 24, 5, true);
    if (::send(s, first.data(), first.size(), MSG_NOSIGNAL) != 24) return 201;
    char reply[64];
    if (::recv(s, reply, sizeof reply, 0) < 24) return 202;
    auto second = Header(MACH_MSGH_BITS_COMPLEX, 28 + 12 + 16, 6, true);
    uint32_t count = 2;
    std::memcpy(second.data() + 24, &count, 4);
    second[28] = 1;
    second[38] = MACH_MSG_TYPE_MAKE_SEND;
    MachMsgOolDescriptor d{};
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = 10;
    std::memcpy(second.data() + 40, &d, sizeof d);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    if (testsupport::SendWithDescriptors(s, second.data(), second.size(), {sv[0], SealedMemfd(10, true)}) < 0)
        return 203;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return 204;  // never answered
    MachMsgHeader h{};
    if (::recv(s, &h, sizeof h, 0) < 24) return 205;
    return h.id - 1000;
}

TEST_F(MachTest, DescriptorsThatFindNoRoomArriveInvalidAndTheMessageIsAnswered) {
    std::string path = dir_ + "/" + service_;
    Fork([&] { return DescriptorsClient(path); });
    MachPortName set = 0, service = 0;
    Serve(&set, &service);
    Go();
    Buffer in;
    ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
    const MachPortName client = in.h()->remote;
    {
        NoDescriptorsLeft full;
        MachMsgHeader answer{MACH_MSG_TYPE_PORT_SEND_ONCE, 24, client, 0, 0, 105};
        ASSERT_EQ(MachMsg_Send(&answer, 0), MACH_OK);
        ASSERT_EQ(MachMsg_Receive(set, in.h(), sizeof in.bytes, kEventMs), MACH_OK);
        EXPECT_EQ(in.h()->id, 6);
        EXPECT_EQ(in.bytes[28 + 11], MACH_MSG_PORT_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR);
        EXPECT_EQ(in.bytes[40 + 11], MACH_MSG_OOL_DESCRIPTOR | MACH_MSG_INVALID_DESCRIPTOR);
        MachMsg_Destroy(in.h());
        answer.remote = in.h()->remote;
        answer.id = 1000 + 42;
        EXPECT_EQ(MachMsg_Send(&answer, 0), MACH_OK);
    }
    EXPECT_EQ(Wait(), 42);
    MachPort_Destroy(service);
    MachPort_Destroy(set);
    EXPECT_EQ(CountFds(), fdsBefore_);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
}

// ---------------------------------------------------------------------------
// Bootstrap

class BootstrapTest : public MachTest {
protected:
    void SetUp() override {
        MachTest::SetUp();
        pids_ = dir_ + "/pids";
        ::setenv("HALCYX_TEST_SERVICE", service_.c_str(), 1);
        ::setenv("HALCYX_TEST_PIDS", pids_.c_str(), 1);
    }
    int Started() {
        FILE* f = std::fopen(pids_.c_str(), "r");
        if (!f) return 0;
        int n = 0, pid;
        while (std::fscanf(f, "%d", &pid) == 1) ++n;
        std::fclose(f);
        return n;
    }
    // One call to the service from a new process: 0 when answered.
    static int Call(const char* service, int32_t id) {
        MachPortName port = 0;
        if (Bootstrap_LookUp(service, &port) != MACH_OK) return 1;
        uint8_t rq[40] = {};
        MachMsgHeader h{MACH_MSG_TYPE_COPY_SEND, 40, port, 0, 0, id};
        std::memcpy(rq, &h, sizeof h);
        Buffer reply;
        MachReturn kr = MachMsg_Rpc(reinterpret_cast<MachMsgHeader*>(rq), reply.h(), 300, 10000);
        MachPort_Destroy(port);
        if (id == 999) return 0;  // the service may be gone before answering
        return kr == MACH_OK && reply.h()->id == id + 100 ? 0 : 2;
    }
    std::string pids_;
};

TEST_F(BootstrapTest, UnregisteredNameIsUnknown) {
    MachPortName port = 0;
    EXPECT_EQ(Bootstrap_LookUp("org.test.nobody", &port), BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_EQ(Bootstrap_CheckIn("org.test.nobody", &port), BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_EQ(Bootstrap_LookUp("../escape", &port), MACH_KERN_INVALID_ARGUMENT);
    struct stat st;
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BootstrapTest, FirstClientsStartTheServiceOnceUnderTheLock) {
    ASSERT_EQ(Bootstrap_Register(service_.c_str(), MACH_TEST_DAEMON), MACH_OK);
    // A stale socket of a server that died.
    {
        int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir_.c_str(), service_.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
    }
    std::vector<pid_t> clients;
    for (int i = 0; i < 6; ++i) {
        pid_t p = ::fork();
        ASSERT_GE(p, 0);
        if (p == 0) ::_exit(Call(service_.c_str(), 10 + i));
        clients.push_back(p);
    }
    for (pid_t p : clients) {
        int status = 0;
        ::waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Started(), 1);
    // A second server for the same name finds it active.
    MachPortName port = 0;
    EXPECT_EQ(Bootstrap_CheckIn(service_.c_str(), &port), BOOTSTRAP_SERVICE_ACTIVE);
    // Stop it; the next client starts a new one over the stale socket.
    EXPECT_EQ(Call(service_.c_str(), 999), 0);
    for (int i = 0; i < 500; ++i) {
        if (Bootstrap_CheckIn(service_.c_str(), &port) == MACH_OK) break;  // it is gone once we can check in
        ::usleep(10000);
    }
    ASSERT_NE(port, 0u);
    MachPort_Destroy(port);  // our own check-in leaves a stale socket behind
    EXPECT_EQ(Call(service_.c_str(), 20), 0);
    EXPECT_EQ(Started(), 2);
    EXPECT_EQ(Call(service_.c_str(), 999), 0);
    EXPECT_EQ(MachPort_NameCount(), namesBefore_);
}

// A service started on demand serves every client: it does not keep the file-
// size limit or the blocked signals of the client that happened to start it.
TEST_F(BootstrapTest, AServiceStartedOnDemandDropsItsStartersNarrowedLimits) {
    ASSERT_EQ(Bootstrap_Register(service_.c_str(), MACH_TEST_DAEMON), MACH_OK);
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &own), 0);
    if (own.rlim_max <= 4096) GTEST_SKIP() << "the hard file-size limit is already as low as the starter's";
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        rlimit low = own;
        low.rlim_cur = 4096;
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGTERM);
        if (::setrlimit(RLIMIT_FSIZE, &low) != 0 || ::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) ::_exit(3);
        ::_exit(Call(service_.c_str(), 10));
    }
    int status = 0;
    ::waitpid(p, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Started(), 1);
    FILE* f = std::fopen(pids_.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
    std::fclose(f);
    rlimit its{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &its), 0);
    EXPECT_EQ(its.rlim_cur, own.rlim_max);
    // SigBlk of /proc/PID/status: the signals the service blocks.
    std::string blocked;
    if (FILE* st = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, st))
            if (std::strncmp(line, "SigBlk:", 7) == 0) blocked = line + 7;
        std::fclose(st);
    }
    EXPECT_EQ(std::strtoull(blocked.c_str(), nullptr, 16) & (1ull << (SIGTERM - 1)), 0u) << blocked;
    EXPECT_EQ(Call(service_.c_str(), 999), 0);
}

}  // namespace
