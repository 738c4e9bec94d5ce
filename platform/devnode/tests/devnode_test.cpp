// Device-node layer: open, close, read and control commands between processes,
// caller credentials, both copy paths, node directory rules and the server's
// life with dying clients.
#include "platform/devnode/devnode.h"
#include "platform/devnode/devnode_wire.h"
#include "platform/devnode/tests/devnode_hostile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tobra/tests/test_names.h"

// The copy path a case runs on, by name in the test list.
static void PrintTo(DevNodeCopyMode mode, std::ostream* os)
{
    *os << (mode == DevNodeCopy_ProcessVm ? "process_vm" : mode == DevNodeCopy_Request ? "copy requests" : "automatic");
}

namespace {

constexpr uint32_t Ioc(uint32_t dir, uint32_t size, uint32_t num) { return dir | (size << 16) | ('T' << 8) | num; }
constexpr uint32_t kEcho = Ioc(DEVNODE_IOC_IN | DEVNODE_IOC_OUT, 16, 1);   // adds 1 to every byte
constexpr uint32_t kGet = Ioc(DEVNODE_IOC_OUT, 24, 2);                     // pid, tid, uid of caller
constexpr uint32_t kSet = Ioc(DEVNODE_IOC_IN, 4, 3);                       // stores a word
constexpr uint32_t kFail = Ioc(DEVNODE_IOC_IN | DEVNODE_IOC_OUT, 8, 4);    // fails with EBUSY after scribbling
constexpr uint32_t kVoid = Ioc(DEVNODE_IOC_VOID, 0, 5);                    // returns 7
constexpr uint32_t kCopyOut = Ioc(DEVNODE_IOC_IN | DEVNODE_IOC_OUT, 24, 6); // {addr, len, fill}: fills the caller's buffer
constexpr uint32_t kCopyIn = Ioc(DEVNODE_IOC_IN | DEVNODE_IOC_OUT, 24, 7);  // {addr, len, sum out}
constexpr uint32_t kBlock = Ioc(DEVNODE_IOC_VOID, 0, 8);                   // waits until released, then copies out
constexpr uint32_t kPattern = Ioc(DEVNODE_IOC_IN, 24, 9);                  // {addr, len, seed}: a pattern by CopyOut
constexpr uint32_t kPatternDirect = Ioc(DEVNODE_IOC_IN, 24, 10);           // the same, made through DevNodeRequest_Direct
constexpr uint32_t kBlockShared = Ioc(DEVNODE_IOC_IN, 24, 11);             // {addr, len}: a direct view, then waits, then writes
constexpr uint32_t kUnknown = Ioc(DEVNODE_IOC_VOID, 0, 99);

struct CopyRec {
    uint64_t address;
    uint64_t length;
    uint64_t value;
};

// A small scripted node: counts opens and closes, remembers callers.
struct TestNode {
    std::mutex mu;
    std::condition_variable cv;
    int opens = 0;
    int closes = 0;
    int lastCloses = 0;
    uint32_t word = 0;
    bool refuseOpen = false;
    bool release = false;
    int blocked = 0;
    int blockResult = 0;
    DevNodeCaller lastCaller{};
    // Open and close handlers that wait, while their hold is set, until it
    // is cleared (counting how many have waited), and what they saw of one
    // another: an open handler running while a last close ran, or the other
    // way round.
    bool holdOpen = false;
    bool holdClose = false;
    int openHolds = 0;
    int closeHolds = 0;
    int opening = 0;
    bool lastClosing = false;
    int overlaps = 0;
};

// Byte i of the test pattern with seed `seed`.
inline unsigned char PatternByte(uint64_t i, uint64_t seed) { return static_cast<unsigned char>((i * 131 + seed + (i >> 12)) & 0xFF); }

void FillPattern(unsigned char* p, uint64_t length, uint64_t seed)
{
    for (uint64_t i = 0; i < length; i++) p[i] = PatternByte(i, seed);
}

bool HasPattern(const unsigned char* p, uint64_t length, uint64_t seed)
{
    for (uint64_t i = 0; i < length; i++)
        if (p[i] != PatternByte(i, seed)) return false;
    return true;
}

int NodeOpen(DevNodeRequest* rq, int)
{
    auto* n = static_cast<TestNode*>(rq->node);
    std::unique_lock<std::mutex> lock(n->mu);
    if (n->refuseOpen) return -DEVNODE_EBUSY;
    n->opening++;
    if (n->lastClosing) n->overlaps++;
    if (n->holdOpen) {
        n->openHolds++;
        n->cv.notify_all();
        n->cv.wait(lock, [n] { return !n->holdOpen; });
    }
    n->opening--;
    n->opens++;
    rq->connection = reinterpret_cast<void*>(intptr_t(n->opens));
    return 0;
}

void NodeClose(DevNodeRequest* rq, bool last)
{
    auto* n = static_cast<TestNode*>(rq->node);
    std::unique_lock<std::mutex> lock(n->mu);
    if (last) {
        n->lastClosing = true;
        if (n->opening > 0) n->overlaps++;
        if (n->holdClose) {
            n->closeHolds++;
            n->cv.notify_all();
            n->cv.wait(lock, [n] { return !n->holdClose; });
        }
        n->lastClosing = false;
        n->lastCloses++;
    }
    n->closes++;
    n->cv.notify_all();
}

int64_t NodeRead(DevNodeRequest*, void* buffer, uint64_t length)
{
    auto* p = static_cast<unsigned char*>(buffer);
    const uint64_t n = length < 100 ? length : 100;
    for (uint64_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(i);
    return int64_t(n);
}

int NodeIoctl(DevNodeRequest* rq, uint32_t command, void* record, uint32_t length)
{
    auto* n = static_cast<TestNode*>(rq->node);
    {
        std::lock_guard<std::mutex> lock(n->mu);
        n->lastCaller = rq->caller;
    }
    auto* bytes = static_cast<unsigned char*>(record);
    switch (command) {
    case kEcho:
        for (uint32_t i = 0; i < length; i++) bytes[i]++;
        return 0;
    case kGet: {
        int64_t v[3] = {rq->caller.pid, rq->caller.tid, rq->caller.uid};
        memcpy(record, v, sizeof(v));
        return 0;
    }
    case kSet: {
        std::lock_guard<std::mutex> lock(n->mu);
        memcpy(&n->word, record, 4);
        return 0;
    }
    case kFail:
        memset(record, 0xEE, length);
        return -DEVNODE_EBUSY;
    case kVoid:
        return 7;
    case kCopyOut: {
        CopyRec c;
        memcpy(&c, record, sizeof(c));
        std::vector<unsigned char> data(c.length, static_cast<unsigned char>(c.value));
        return DevNodeRequest_CopyOut(rq, data.data(), c.address, c.length);
    }
    case kCopyIn: {
        CopyRec c;
        memcpy(&c, record, sizeof(c));
        std::vector<unsigned char> data(c.length);
        const int r = DevNodeRequest_CopyIn(rq, c.address, data.data(), c.length);
        if (r < 0) return r;
        c.value = 0;
        for (unsigned char b : data) c.value += b;
        memcpy(record, &c, sizeof(c));
        return 0;
    }
    case kPattern:
    case kPatternDirect: {
        CopyRec c;
        memcpy(&c, record, sizeof(c));
        if (command == kPatternDirect) {
            auto* view = static_cast<unsigned char*>(DevNodeRequest_Direct(rq, c.address, c.length));
            if (!view) return -DEVNODE_ENOENT;
            FillPattern(view, c.length, c.value);
            return 0;
        }
        std::vector<unsigned char> data(c.length);
        FillPattern(data.data(), c.length, c.value);
        return DevNodeRequest_CopyOut(rq, data.data(), c.address, c.length);
    }
    case kBlockShared: {
        CopyRec c;
        memcpy(&c, record, sizeof(c));
        auto* view = static_cast<unsigned char*>(DevNodeRequest_Direct(rq, c.address, c.length));
        std::unique_lock<std::mutex> lock(n->mu);
        n->blocked++;
        n->cv.notify_all();
        n->cv.wait(lock, [&] { return n->release; });
        lock.unlock();
        // The client may have unmapped its buffer or died meanwhile: the
        // server's own view stays writable.
        if (view) FillPattern(view, c.length, 9);
        std::vector<unsigned char> data(c.length, 9);
        const int r = DevNodeRequest_CopyOut(rq, data.data(), c.address, c.length);
        lock.lock();
        n->blockResult = view ? 1 : r;
        n->cv.notify_all();
        return r;
    }
    case kBlock: {
        std::unique_lock<std::mutex> lock(n->mu);
        n->blocked++;
        n->cv.notify_all();
        n->cv.wait(lock, [&] { return n->release; });
        lock.unlock();
        unsigned char junk[64] = {};
        const int r = DevNodeRequest_CopyOut(rq, junk, 0x1000, sizeof(junk));
        lock.lock();
        n->blockResult = r;
        n->cv.notify_all();
        return r;
    }
    default:
        return -DEVNODE_ENOTTY;
    }
}

const DevNodeSwitch kSwitch = {NodeOpen, NodeClose, NodeRead, NodeIoctl};
const DevNodeSwitch kBareSwitch = {nullptr, nullptr, nullptr, nullptr};

// Runs fn in a forked child; returns its exit code (or 128+signal).
int RunChild(const std::function<int()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class DevNodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hxdnXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/nodes";
        setenv("HALCYX_DEV_DIR", dir_.c_str(), 1);
        server_ = DevNodeServer_Create(nullptr);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(DevNodeServer_AddNode(server_, "halcyx0", &kSwitch, &node_), 0);
    }
    void TearDown() override
    {
        DevNodeServer_Delete(server_);
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("HALCYX_DEV_DIR");
    }
    template <class Pred> bool WaitNode(Pred pred)
    {
        std::unique_lock<std::mutex> lock(node_.mu);
        return node_.cv.wait_for(lock, std::chrono::seconds(20), pred);
    }

    template <class V> V Read(V TestNode::*field)
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        return node_.*field;
    }

    std::string root_, dir_;
    DevNodeServer* server_ = nullptr;
    TestNode node_;
};

TEST_F(DevNodeTest, ServerMakesPrivateDirectoryAndWorldOpenableNodes)
{
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    ASSERT_EQ(stat((dir_ + "/halcyx0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_STREQ(DevNodeServer_Dir(server_), dir_.c_str());
}

struct BadName {
    const char* name;
    const char* path;
};
void PrintTo(const BadName& b, std::ostream* os) { *os << test_names::Quoted(b.path); }

class DevNodeMissing : public DevNodeTest, public ::testing::WithParamInterface<BadName> {};

TEST_P(DevNodeMissing, OpenOfMissingOrImpossibleNodeAnswersENOENT)
{
    EXPECT_EQ(DevNode_Open(GetParam().path, 2), -DEVNODE_ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Names, DevNodeMissing,
                         ::testing::Values(BadName{"UnservedNode", "/dev/halcyx63"},
                                           BadName{"UnservedBareName", "halcyx1"},
                                           BadName{"Empty", ""},
                                           BadName{"NoName", "/dev/"},
                                           BadName{"ClimbsOutOfDev", "/dev/../halcyx0"},
                                           BadName{"Subfolder", "a/b"},
                                           BadName{"ParentFolder", ".."},
                                           BadName{"NameTooLong", "/dev/abcdefghijklmnopqrstuvwxyz0123456789"}),
                         test_names::ByName());

TEST_F(DevNodeTest, OpenWorksWithDevPrefixAndBareName)
{
    const int a = DevNode_Open("/dev/halcyx0", 2);
    const int b = DevNode_Open("halcyx0", 2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(DevNodeServer_OpenCount(server_, "halcyx0"), 2);
    EXPECT_EQ(DevNode_Close(a), 0);
    EXPECT_EQ(DevNode_Close(b), 0);
    EXPECT_TRUE(WaitNode([&] { return node_.closes == 2; }));
    EXPECT_EQ(Read(&TestNode::lastCloses), 1);
}

TEST_F(DevNodeTest, RefusedOpenReturnsHandlerError)
{
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        node_.refuseOpen = true;
    }
    EXPECT_EQ(DevNode_Open("/dev/halcyx0", 2), -DEVNODE_EBUSY);
    EXPECT_EQ(DevNodeServer_OpenCount(server_, "halcyx0"), 0);
}

TEST_F(DevNodeTest, RecordsAreCopiedByDirectionAndSize)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    unsigned char rec[16];
    for (int i = 0; i < 16; i++) rec[i] = static_cast<unsigned char>(i * 3);
    EXPECT_EQ(DevNode_Ioctl(fd, kEcho, rec, nullptr, 0), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(rec[i], i * 3 + 1);

    uint32_t word = 0xCAFEF00D;
    EXPECT_EQ(DevNode_Ioctl(fd, kSet, &word, nullptr, 0), 0);
    EXPECT_EQ(Read(&TestNode::word), 0xCAFEF00Du);

    EXPECT_EQ(DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0), 7);
    EXPECT_EQ(DevNode_Ioctl(fd, kUnknown, nullptr, nullptr, 0), -DEVNODE_ENOTTY);
    DevNode_Close(fd);
}

TEST_F(DevNodeTest, FailedCommandLeavesRecordUntouched)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    uint64_t rec = 0x1122334455667788ull;
    EXPECT_EQ(DevNode_Ioctl(fd, kFail, &rec, nullptr, 0), -DEVNODE_EBUSY);
    EXPECT_EQ(rec, 0x1122334455667788ull);
    DevNode_Close(fd);
}

TEST_F(DevNodeTest, NodeWithoutHandlersAnswersDefaults)
{
    ASSERT_EQ(DevNodeServer_AddNode(server_, "bare", &kBareSwitch, nullptr), 0);
    const int fd = DevNode_Open("bare", 2);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(DevNode_Read(fd, buf, sizeof(buf)), -DEVNODE_ENODEV);
    EXPECT_EQ(DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0), -DEVNODE_ENOTTY);
    DevNode_Close(fd);
}

TEST_F(DevNodeTest, ReadDeliversHandlerBytes)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    unsigned char buf[256];
    memset(buf, 0xFF, sizeof(buf));
    EXPECT_EQ(DevNode_Read(fd, buf, 50), 50);
    EXPECT_EQ(buf[49], 49);
    EXPECT_EQ(buf[50], 0xFF);
    EXPECT_EQ(DevNode_Read(fd, buf, sizeof(buf)), 100);
    EXPECT_EQ(DevNode_Read(fd, buf, 0), 0);
    DevNode_Close(fd);
}

TEST_F(DevNodeTest, BadDescriptorIsRefused)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(DevNode_Ioctl(p[1], kVoid, nullptr, nullptr, 0), -DEVNODE_EBADF);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(DevNode_Ioctl(-1, kVoid, nullptr, nullptr, 0), -DEVNODE_EBADF);
    EXPECT_EQ(DevNode_Close(-1), -DEVNODE_EBADF);
}

TEST_F(DevNodeTest, HandlerSeesCallerProcessThreadAndUser)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    int64_t v[3] = {};
    ASSERT_EQ(DevNode_Ioctl(fd, kGet, v, nullptr, 0), 0);
    EXPECT_EQ(v[0], getpid());
    EXPECT_EQ(v[1], gettid());
    EXPECT_EQ(v[2], int64_t(getuid()));

    // Another thread of the same process is told apart.
    int64_t w[3] = {};
    std::thread([&] { DevNode_Ioctl(fd, kGet, w, nullptr, 0); }).join();
    EXPECT_EQ(w[0], getpid());
    EXPECT_NE(w[1], v[1]);
    EXPECT_GT(w[1], 0);

    // A forked child using the inherited descriptor is known as itself.
    const int code = RunChild([&] {
        int64_t c[3] = {};
        if (DevNode_Ioctl(fd, kGet, c, nullptr, 0) != 0) return 1;
        return c[0] == getpid() && c[1] == gettid() ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    DevNode_Close(fd);
}

TEST_F(DevNodeTest, CloseRunsOnceAtLastCloseOfInheritedConnection)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    const int dupFd = dup(fd);
    // The child closes its copies; the connection stays.
    EXPECT_EQ(RunChild([&] {
                  DevNode_Close(fd);
                  DevNode_Close(dupFd);
                  return 0;
              }),
              0);
    DevNode_Close(fd);
    EXPECT_EQ(DevNode_Ioctl(dupFd, kVoid, nullptr, nullptr, 0), 7);
    EXPECT_EQ(Read(&TestNode::closes), 0);
    DevNode_Close(dupFd);
    EXPECT_TRUE(WaitNode([&] { return node_.closes == 1; }));
    EXPECT_EQ(Read(&TestNode::lastCloses), 1);
    EXPECT_EQ(Read(&TestNode::opens), 1);
}

TEST_F(DevNodeTest, DeadClientClosesItsConnections)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int a = DevNode_Open("/dev/halcyx0", 2);
        const int b = DevNode_Open("/dev/halcyx0", 2);
        const char c = (a >= 0 && b >= 0) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(DevNodeServer_OpenCount(server_, "halcyx0"), 2);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(WaitNode([&] { return node_.closes == 2; }));
    EXPECT_EQ(Read(&TestNode::lastCloses), 1);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(DevNodeTest, ConnectionsAreServedConcurrently)
{
    const int a = DevNode_Open("/dev/halcyx0", 2);
    const int b = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    DevNodeServer_SetCopyMode(server_, DevNodeCopy_Request);
    std::thread blocked([&] {
        // Window at 0x1000 is not ours: the final copy fails, the command returns it.
        DevNodeWindow w{0x1000, 64};
        DevNode_Ioctl(a, kBlock, nullptr, &w, 0);
    });
    ASSERT_TRUE(WaitNode([&] { return node_.blocked == 1; }));
    // While a's handler waits, b is served.
    EXPECT_EQ(DevNode_Ioctl(b, kVoid, nullptr, nullptr, 0), 7);
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        node_.release = true;
        node_.cv.notify_all();
    }
    blocked.join();
    EXPECT_EQ(Read(&TestNode::blockResult), -DEVNODE_EFAULT);
    DevNode_Close(a);
    DevNode_Close(b);
}

TEST_F(DevNodeTest, KilledClientMidCommandLeavesServerServingOthers)
{
    DevNodeServer_SetCopyMode(server_, DevNodeCopy_Request);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) _exit(1);
        DevNodeWindow w{0x1000, 64};
        DevNode_Ioctl(fd, kBlock, nullptr, &w, 1);
        _exit(0);
    }
    ASSERT_TRUE(WaitNode([&] { return node_.blocked == 1; }));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        node_.release = true;
        node_.cv.notify_all();
    }
    // The handler's copy to the dead client fails and its connection closes.
    EXPECT_TRUE(WaitNode([&] { return node_.closes == 1; }));
    EXPECT_EQ(Read(&TestNode::blockResult), -DEVNODE_ENXIO);
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0), 7);
    DevNode_Close(fd);
}

TEST_F(DevNodeTest, RemovedNodeRefusesNewOpensButServesOpenOnes)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DevNodeServer_RemoveNode(server_, "halcyx0"), 0);
    EXPECT_EQ(DevNodeServer_RemoveNode(server_, "halcyx0"), -DEVNODE_ENOENT);
    EXPECT_EQ(DevNode_Open("/dev/halcyx0", 2), -DEVNODE_ENOENT);
    EXPECT_EQ(DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0), 7);
    EXPECT_EQ(DevNodeServer_OpenCount(server_, "halcyx0"), 1);
    DevNode_Close(fd);
    EXPECT_TRUE(WaitNode([&] { return node_.closes == 1; }));
    // The name can be published again.
    EXPECT_EQ(DevNodeServer_AddNode(server_, "halcyx0", &kSwitch, &node_), 0);
    EXPECT_EQ(DevNodeServer_AddNode(server_, "halcyx0", &kSwitch, &node_), -DEVNODE_EEXIST);
}

TEST_F(DevNodeTest, DeleteClosesOpenConnections)
{
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    DevNodeServer_Delete(server_);
    server_ = nullptr;
    EXPECT_EQ(Read(&TestNode::closes), 1);
    EXPECT_EQ(DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0), -DEVNODE_ENXIO);
    EXPECT_EQ(DevNode_Open("/dev/halcyx0", 2), -DEVNODE_ENOENT);
    DevNode_Close(fd);
}

// An open that reaches a server while it is being deleted (on a connection
// accepted before) is refused, and the node's open handler never runs: a
// driver behind the node is never opened on a host being torn down.
TEST_F(DevNodeTest, OpenReachingAStoppingServerIsRefusedWithoutItsHandler)
{
    struct Late {
        int fd;
        int answer = 1000;
    } late{devnode_hostile::Connect("halcyx0")};
    ASSERT_GE(late.fd, 0);
    // Accepted: its thread waits for a request.
    EXPECT_TRUE(testsupport::Eventually([&] {
        DevNodeServerStats stats{};
        DevNodeServer_GetStats(server_, &stats);
        return stats.connections == 1;
    }));
    DevNodeServer_SetStopHook(
        server_,
        [](void* context) {
            auto* l = static_cast<Late*>(context);
            int reply = -1;
            if (!devnode_hostile::SendOpenOn(l->fd, &reply)) return;
            l->answer = devnode_hostile::OpenAnswer(reply);
            close(reply);
        },
        &late);
    DevNodeServer_Delete(server_);
    server_ = nullptr;
    EXPECT_EQ(late.answer, -DEVNODE_ENOENT);
    EXPECT_EQ(Read(&TestNode::opens), 0);
    EXPECT_EQ(Read(&TestNode::closes), 0);
    close(late.fd);
}

// A node's opens and its last close: an open that comes while the last
// close runs waits for it, and a connection that ends while another's open
// runs waits for that open, so that its close is not the last. A driver
// behind the node relies on it: it lets its device go at the last close, so
// an open counted after a last close that ran beside it would leave a
// connection on a device already let go. Each case repeats its round, since
// the server's threads may come either way round when nothing holds them.
enum class Held { LastClose, Open };

struct OpenCloseCase {
    const char* name;
    Held held;
};

void PrintTo(const OpenCloseCase& c, std::ostream* os) { *os << c.name; }

class DevNodeOpenClose : public DevNodeTest, public ::testing::WithParamInterface<OpenCloseCase> {
protected:
    void Hold(bool TestNode::*hold, bool on)
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        node_.*hold = on;
        node_.cv.notify_all();
    }
};

TEST_P(DevNodeOpenClose, OpensNeverOverlapTheLastClose)
{
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds && !HasFailure(); round++) {
        const int first = DevNode_Open("/dev/halcyx0", 2);
        ASSERT_GE(first, 0);
        if (GetParam().held == Held::LastClose) {
            Hold(&TestNode::holdClose, true);
            DevNode_Close(first);
            ASSERT_TRUE(WaitNode([&] { return node_.closeHolds == round + 1; }));
            int reply = -1;
            const int second = devnode_hostile::SendOpen("halcyx0", &reply);
            ASSERT_GE(second, 0);
            // The server has read the open while the last close runs.
            EXPECT_TRUE(testsupport::Eventually([&] { return devnode_hostile::Unread(second) == 0; }));
            Hold(&TestNode::holdClose, false);
            EXPECT_EQ(devnode_hostile::OpenAnswer(reply), 0);
            close(reply);
            close(second);
        } else {
            Hold(&TestNode::holdOpen, true);
            int second = -1;
            std::thread opener([&] { second = DevNode_Open("/dev/halcyx0", 2); });
            EXPECT_TRUE(WaitNode([&] { return node_.openHolds == round + 1; }));
            DevNode_Close(first);
            Hold(&TestNode::holdOpen, false);
            opener.join();
            ASSERT_GE(second, 0);
            EXPECT_TRUE(WaitNode([&] { return node_.closes == 2 * round + 1; }));
            DevNode_Close(second);
        }
        EXPECT_TRUE(WaitNode([&] { return node_.closes == 2 * (round + 1); }));
    }
    EXPECT_EQ(Read(&TestNode::overlaps), 0);
    // An open held while the first connection ends makes that end no last
    // close: one last close a round, the second connection's.
    EXPECT_EQ(Read(&TestNode::lastCloses), GetParam().held == Held::LastClose ? 2 * kRounds : kRounds);
}

INSTANTIATE_TEST_SUITE_P(Nodes, DevNodeOpenClose,
                         ::testing::Values(OpenCloseCase{"OpenWhileTheLastCloseRuns", Held::LastClose},
                                           OpenCloseCase{"CloseWhileAnOpenRuns", Held::Open}),
                         test_names::ByName());

TEST_F(DevNodeTest, StaleSocketOfDeadServerIsReplacedLiveOneIsNot)
{
    // A second server on the same directory cannot take a live node...
    DevNodeServer* other = DevNodeServer_Create(dir_.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(DevNodeServer_AddNode(other, "halcyx0", &kSwitch, &node_), -DEVNODE_EEXIST);
    // ...but takes over a socket nobody serves.
    const std::string stale = dir_ + "/halcyx5";
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(s);
    EXPECT_EQ(DevNode_Open("/dev/halcyx5", 2), -DEVNODE_ENOENT);
    EXPECT_EQ(DevNodeServer_AddNode(other, "halcyx5", &kSwitch, &node_), 0);
    const int fd = DevNode_Open("/dev/halcyx5", 2);
    EXPECT_GE(fd, 0);
    DevNode_Close(fd);
    DevNodeServer_Delete(other);
}

TEST_F(DevNodeTest, WorldWritableDirectoryIsMendedByServerAndRefusedByClient)
{
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(DevNode_Open("/dev/halcyx0", 2), -DEVNODE_EACCES);
    DevNodeServer* other = DevNodeServer_Create(dir_.c_str());
    ASSERT_NE(other, nullptr);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    DevNodeServer_Delete(other);
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    EXPECT_GE(fd, 0);
    DevNode_Close(fd);
}

TEST(DevNodeDir, DirectoriesFollowEnvironmentAndUser)
{
    char buf[256];
    setenv("HALCYX_DEV_DIR", "/tmp/somewhere", 1);
    ASSERT_TRUE(DevNode_ClientDir(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "/tmp/somewhere");
    ASSERT_TRUE(DevNode_ServerDir(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "/tmp/somewhere");
    EXPECT_FALSE(DevNode_ClientDir(buf, 5));
    unsetenv("HALCYX_DEV_DIR");

    const char* oldXdg = getenv("XDG_RUNTIME_DIR");
    const std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_RUNTIME_DIR", "/tmp/xdg", 1);
    ASSERT_TRUE(DevNode_ServerDir(buf, sizeof(buf)));
    EXPECT_STREQ(buf, geteuid() == 0 ? "/run/halcyx" : "/tmp/xdg/halcyx");
    struct stat st;
    const bool runExists = stat("/run/halcyx", &st) == 0 && S_ISDIR(st.st_mode);
    ASSERT_TRUE(DevNode_ClientDir(buf, sizeof(buf)));
    EXPECT_STREQ(buf, runExists ? "/run/halcyx" : "/tmp/xdg/halcyx");
    if (oldXdg)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// A server of an unprivileged user (65534) and a client that the server may
// not reach with process_vm (of user `clientUid`, and not dumpable when
// `dumpable` is false): the handler learns the client's uid, process_vm is
// refused, and the automatic mode falls back to copy requests by itself.
void ExpectServedByCopyRequests(uid_t clientUid, bool dumpable)
{
    char tmpl[] = "/tmp/hxdnuXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string dir = root + "/nodes";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    setenv("HALCYX_DEV_DIR", dir.c_str(), 1);

    int ready[2], stay[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stay), 0);
    const pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        close(stay[1]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        static TestNode node;
        DevNodeServer* autoServer = DevNodeServer_Create(dir.c_str());
        DevNodeServer* vmServer = DevNodeServer_Create(dir.c_str());
        if (!autoServer || !vmServer) _exit(2);
        DevNodeServer_SetCopyMode(vmServer, DevNodeCopy_ProcessVm);
        if (DevNodeServer_AddNode(autoServer, "auto0", &kSwitch, &node) != 0) _exit(3);
        if (DevNodeServer_AddNode(vmServer, "vm0", &kSwitch, &node) != 0) _exit(4);
        if (write(ready[1], "y", 1) != 1) _exit(5);
        char x;
        while (read(stay[0], &x, 1) > 0) {
        }
        DevNodeServer_Delete(autoServer);
        DevNodeServer_Delete(vmServer);
        _exit(0);
    }
    close(ready[1]);
    close(stay[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    const int code = RunChild([clientUid, dumpable] {
        if (setresgid(clientUid, clientUid, clientUid) != 0 || setresuid(clientUid, clientUid, clientUid) != 0) return 1;
        if (prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0, 0, 0, 0) != 0) return 1;
        const int fd = DevNode_Open("/dev/auto0", 2);
        if (fd < 0) return 2;
        int64_t who[3] = {};
        if (DevNode_Ioctl(fd, kGet, who, nullptr, 0) != 0 || who[2] != clientUid || who[0] != getpid()) return 3;
        const size_t size = 3u << 20;
        std::vector<unsigned char> buf(size, 0);
        DevNodeWindow w{uint64_t(uintptr_t(buf.data())), size};
        CopyRec out{w.address, size, 0x77};
        if (DevNode_Ioctl(fd, kCopyOut, &out, &w, 1) != 0 || buf[size / 2] != 0x77) return 4;
        CopyRec in{w.address, 1000, 0};
        if (DevNode_Ioctl(fd, kCopyIn, &in, &w, 1) != 0 || in.value != 1000u * 0x77) return 5;
        DevNode_Close(fd);
        // A server held to process_vm cannot reach this client.
        const int vm = DevNode_Open("/dev/vm0", 2);
        if (vm < 0) return 6;
        if (DevNode_Ioctl(vm, kCopyOut, &out, &w, 1) != -DEVNODE_EFAULT) return 7;
        DevNode_Close(vm);
        return 0;
    });
    EXPECT_EQ(code, 0);
    close(stay[1]);
    int status = 0;
    waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    unsetenv("HALCYX_DEV_DIR");
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(DevNodeUsers, OtherUsersClientIsServedByCopyRequests)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take other user ids";
    ExpectServedByCopyRequests(65533, true);
}

// A client of the server's own user that is not dumpable (the assistant
// daemon makes itself so) keeps process_vm out too, and is served all the same.
TEST(DevNodeUsers, SameUsersClientThatIsNotDumpableIsServedByCopyRequests)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take an unprivileged user id for both";
    ExpectServedByCopyRequests(65534, false);
}

// Both copy paths, with the client in another process.
class DevNodeCopy : public DevNodeTest, public ::testing::WithParamInterface<DevNodeCopyMode> {};

TEST_P(DevNodeCopy, CopiesReachOnlyDeclaredWindowsOfCaller)
{
    DevNodeServer_SetCopyMode(server_, GetParam());
    const int code = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        const size_t size = 3 * 1000 * 1000 + 17;
        std::vector<unsigned char> buf(size, 0);
        DevNodeWindow w{uint64_t(uintptr_t(buf.data())), size};
        CopyRec c{w.address, size, 0x5A};
        if (DevNode_Ioctl(fd, kCopyOut, &c, &w, 1) != 0) return 2;
        for (size_t i = 0; i < size; i += 4099)
            if (buf[i] != 0x5A) return 3;
        if (buf[size - 1] != 0x5A) return 3;

        for (size_t i = 0; i < size; i++) buf[i] = static_cast<unsigned char>(i);
        uint64_t expect = 0;
        for (size_t i = 0; i < size; i++) expect += buf[i];
        CopyRec in{w.address, size, 0};
        if (DevNode_Ioctl(fd, kCopyIn, &in, &w, 1) != 0 || in.value != expect) return 4;

        // One byte past the window, a range before it, and no window at all.
        CopyRec past{w.address + 1, size, 1};
        if (DevNode_Ioctl(fd, kCopyOut, &past, &w, 1) != -DEVNODE_EFAULT) return 5;
        CopyRec before{w.address - 8, 16, 1};
        if (DevNode_Ioctl(fd, kCopyIn, &before, &w, 1) != -DEVNODE_EFAULT) return 6;
        CopyRec none{w.address, 16, 1};
        if (DevNode_Ioctl(fd, kCopyOut, &none, nullptr, 0) != -DEVNODE_EFAULT) return 7;
        if (buf[0] != 0) return 8;
        // An empty copy always succeeds.
        CopyRec empty{w.address, 0, 1};
        if (DevNode_Ioctl(fd, kCopyOut, &empty, &w, 1) != 0) return 9;
        DevNode_Close(fd);
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_P(DevNodeCopy, DeclaredWindowOverUnmappedMemoryFailsCleanly)
{
    DevNodeServer_SetCopyMode(server_, GetParam());
    const int code = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(p, page);
        DevNodeWindow w{uint64_t(uintptr_t(p)), 64};
        CopyRec in{w.address, 64, 0};
        const int r = DevNode_Ioctl(fd, kCopyIn, &in, &w, 1);
        // The process_vm path reports a bad address; the copy-request path
        // loses its pair when the client cannot send the bytes.
        if (r != -DEVNODE_EFAULT && r != -DEVNODE_ENXIO && r != -DEVNODE_EIO) return 2;
        // The connection still works afterwards.
        if (DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0) != 7) return 3;
        // A large copy-out whose last megabyte is unmapped (split or piped).
        const size_t big = 4u << 20;
        char* q = static_cast<char*>(mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (q == MAP_FAILED) return 4;
        munmap(q + big - (1u << 20), 1u << 20);
        DevNodeWindow bw{uint64_t(uintptr_t(q)), big};
        CopyRec out{bw.address, big, 0x33};
        const int rb = DevNode_Ioctl(fd, kCopyOut, &out, &bw, 1);
        if (rb != -DEVNODE_EFAULT && rb != -DEVNODE_ENXIO) return 5;
        munmap(q, big - (1u << 20));
        if (DevNode_Ioctl(fd, kVoid, nullptr, nullptr, 0) != 7) return 6;
        DevNode_Close(fd);
        return 0;
    });
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, DevNodeCopy, ::testing::Values(DevNodeCopy_ProcessVm, DevNodeCopy_Request),
                         [](const ::testing::TestParamInfo<DevNodeCopyMode>& info) {
                             return info.param == DevNodeCopy_ProcessVm ? std::string("ProcessVm")
                                                                        : std::string("CopyRequest");
                         });

// --- shared buffers -----------------------------------------------------------

// A sealed memfd of `length` bytes mapped shared at `at` (or anywhere), as
// DevNode_AllocShared makes one but kept in the caller's hands.
using devnode_hostile::Memfd;

DevNodeServerStats Stats(DevNodeServer* server)
{
    DevNodeServerStats s{};
    DevNodeServer_GetStats(server, &s);
    return s;
}

uint64_t OrdinaryCopies(const DevNodeServerStats& s)
{
    return s.processVmWrites + s.processVmReads + s.copyRequests;
}

class DevNodeShared : public DevNodeTest, public ::testing::WithParamInterface<DevNodeCopyMode> {
protected:
    bool NoBuffersLeft()
    {
        return testsupport::Eventually([&] { return Stats(server_).sharedBuffers == 0; }, 20000);
    }
};

// A 1080p frame into a buffer the client registered: the pattern arrives
// byte for byte by CopyOut, by a handler writing through its direct view and
// back by CopyIn, and none of it takes process_vm or a copy request, in any
// copy mode. The same client's ordinary buffer still goes the old way.
TEST_P(DevNodeShared, RegisteredBufferIsCopiedThroughServerMappingOnly)
{
    DevNodeServer_SetCopyMode(server_, GetParam());
    const DevNodeServerStats before = Stats(server_);
    const int code = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        const uint64_t size = 1920 * 1080 * 3;
        auto* p = static_cast<unsigned char*>(DevNode_AllocShared(fd, size));
        if (!p) return 2;
        const DevNodeWindow w{uint64_t(uintptr_t(p)), size};
        CopyRec out{w.address, size, 3};
        if (DevNode_Ioctl(fd, kPattern, &out, &w, 1) != 0 || !HasPattern(p, size, 3)) return 3;
        CopyRec direct{w.address, size, 5};
        if (DevNode_Ioctl(fd, kPatternDirect, &direct, &w, 1) != 0 || !HasPattern(p, size, 5)) return 4;
        // Part of the buffer, from an offset.
        CopyRec part{w.address + 4097, 1000, 6};
        if (DevNode_Ioctl(fd, kPattern, &part, &w, 1) != 0 || !HasPattern(p + 4097, 1000, 6) || p[4096] != PatternByte(4096, 5))
            return 5;
        FillPattern(p, size, 7);
        uint64_t expect = 0;
        for (uint64_t i = 0; i < size; i++) expect += p[i];
        CopyRec in{w.address, size, 0};
        if (DevNode_Ioctl(fd, kCopyIn, &in, &w, 1) != 0 || in.value != expect) return 6;
        // A window over more than the buffer is refused as before.
        CopyRec past{w.address, size + 1, 1};
        if (DevNode_Ioctl(fd, kPattern, &past, &w, 1) != -DEVNODE_EFAULT) return 7;
        if (!DevNode_FreeShared(p) || DevNode_FreeShared(p)) return 8;
        DevNode_Close(fd);
        return 0;
    });
    EXPECT_EQ(code, 0);
    const DevNodeServerStats after = Stats(server_);
    EXPECT_EQ(OrdinaryCopies(after), OrdinaryCopies(before));
    EXPECT_EQ(after.sharedCopies - before.sharedCopies, 3u);
    EXPECT_EQ(after.directViews - before.directViews, 1u);
    EXPECT_TRUE(NoBuffersLeft());

    // An ordinary buffer of a client takes the ordinary path (the counters
    // see it).
    const int plain = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        std::vector<unsigned char> buf(100000);
        const DevNodeWindow w{uint64_t(uintptr_t(buf.data())), buf.size()};
        CopyRec out{w.address, buf.size(), 3};
        if (DevNode_Ioctl(fd, kPattern, &out, &w, 1) != 0 || !HasPattern(buf.data(), buf.size(), 3)) return 2;
        CopyRec direct{w.address, buf.size(), 5};
        if (DevNode_Ioctl(fd, kPatternDirect, &direct, &w, 1) != -DEVNODE_ENOENT) return 3;
        return 0;
    });
    EXPECT_EQ(plain, 0);
    EXPECT_GT(OrdinaryCopies(Stats(server_)), OrdinaryCopies(after));
    EXPECT_EQ(Stats(server_).sharedCopies, after.sharedCopies);
}

// A range only partly inside a registered buffer, and any range after the
// buffer was unregistered, takes the ordinary path, byte-exact.
TEST_P(DevNodeShared, RangePartlyOutsideOrUnregisteredTakesOrdinaryPath)
{
    DevNodeServer_SetCopyMode(server_, GetParam());
    const DevNodeServerStats before = Stats(server_);
    const int code = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        void* region = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return 2;
        Memfd m(page, F_SEAL_SHRINK, region); // the first page is shared, the second not
        if (!m.map || DevNode_RegisterBuffer(fd, m.fd, m.map, page) != 0) return 3;
        const DevNodeWindow w{uint64_t(uintptr_t(region)), 2 * page};
        CopyRec both{w.address, 2 * page, 11};
        if (DevNode_Ioctl(fd, kPattern, &both, &w, 1) != 0 || !HasPattern(m.map, 2 * page, 11)) return 4;
        CopyRec straddle{w.address + page - 10, 20, 1};
        if (DevNode_Ioctl(fd, kPatternDirect, &straddle, &w, 1) != -DEVNODE_ENOENT) return 5;
        CopyRec first{w.address, page, 12}; // the only shared copy
        if (DevNode_Ioctl(fd, kPattern, &first, &w, 1) != 0 || !HasPattern(m.map, page, 12)) return 6;
        if (DevNode_UnregisterBuffer(fd, m.map) != 0 || DevNode_UnregisterBuffer(fd, m.map) != -DEVNODE_ENOENT) return 7;
        CopyRec again{w.address, page, 13};
        if (DevNode_Ioctl(fd, kPattern, &again, &w, 1) != 0 || !HasPattern(m.map, page, 13)) return 8;
        if (DevNode_Ioctl(fd, kPatternDirect, &again, &w, 1) != -DEVNODE_ENOENT) return 9;
        DevNode_Close(fd);
        return 0;
    });
    EXPECT_EQ(code, 0);
    const DevNodeServerStats after = Stats(server_);
    EXPECT_EQ(after.sharedCopies - before.sharedCopies, 1u);
    EXPECT_GE(OrdinaryCopies(after) - OrdinaryCopies(before), 2u);
    EXPECT_TRUE(NoBuffersLeft());
}

INSTANTIATE_TEST_SUITE_P(Paths, DevNodeShared,
                         ::testing::Values(DevNodeCopy_Auto, DevNodeCopy_ProcessVm, DevNodeCopy_Request),
                         [](const ::testing::TestParamInfo<DevNodeCopyMode>& info) {
                             return std::string(info.param == DevNodeCopy_ProcessVm ? "ProcessVm"
                                                : info.param == DevNodeCopy_Request ? "CopyRequest"
                                                                                    : "Automatic");
                         });

// A client that unmaps its registered buffer, or dies, while a handler holds
// its direct view: the handler's write lands in the server's own mapping (no
// fault in the server), the mapping goes with the connection, and the server
// goes on serving others.
class DevNodeSharedLoss : public DevNodeTest, public ::testing::WithParamInterface<bool> {};

// Sends a control command as the library would, without waiting for the
// answer: the end of the reply pair to read it from later, or -1.
int SendCommand(int node, uint32_t command, const void* record, DevNodeWindow w)
{
    using namespace devnode_wire;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    Request rq{};
    rq.magic = kMagic;
    rq.version = kVersion;
    rq.op = OpIoctl;
    rq.command = command;
    rq.length = DevNode_IocSize(command);
    rq.tid = int32_t(gettid());
    rq.windowCount = 1;
    rq.windows[0] = w;
    const bool sent = devnode_hostile::SendRaw(node, rq, record, rq.length, {pair[1]});
    close(pair[1]);
    if (!sent) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

TEST_P(DevNodeSharedLoss, ClientThatUnmapsOrDiesMidCommandLeavesServerServing)
{
    const bool dies = GetParam();
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        // No threads in a forked child: the command is sent, and its answer
        // read, by hand, with the unmapping between.
        close(go[1]);
        close(done[0]);
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) _exit(1);
        const uint64_t size = 1 << 20;
        void* p = DevNode_AllocShared(fd, size);
        if (!p) _exit(2);
        const DevNodeWindow w{uint64_t(uintptr_t(p)), size};
        const CopyRec c{w.address, size, 0};
        const int reply = SendCommand(fd, kBlockShared, &c, w);
        if (reply < 0) _exit(3);
        char g;
        if (read(go[0], &g, 1) != 1) _exit(4);
        munmap(p, size_t(size)); // behind the layer's back, mid-command
        if (write(done[1], "u", 1) != 1) _exit(5);
        devnode_wire::Frame f{};
        if (!devnode_wire::RecvAll(reply, &f, sizeof(f)) || f.kind != devnode_wire::KindReply) _exit(6);
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    ASSERT_TRUE(WaitNode([&] { return node_.blocked == 1; }));
    EXPECT_EQ(Stats(server_).sharedBuffers, 1);
    if (dies) {
        kill(child, SIGKILL);
    } else {
        ASSERT_EQ(write(go[1], "g", 1), 1);
        char c;
        ASSERT_EQ(read(done[0], &c, 1), 1);
    }
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        node_.release = true;
        node_.cv.notify_all();
    }
    ASSERT_TRUE(WaitNode([&] { return node_.blockResult != 0; }));
    EXPECT_EQ(Read(&TestNode::blockResult), 1); // the view was there and written
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(dies || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    close(go[1]);
    close(done[0]);
    EXPECT_TRUE(testsupport::Eventually([&] { return Stats(server_).sharedBuffers == 0; }, 20000));
    const int served = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        void* p = DevNode_AllocShared(fd, 4096);
        if (!p) return 2;
        const DevNodeWindow w{uint64_t(uintptr_t(p)), 4096};
        CopyRec out{w.address, 4096, 21};
        const bool ok = DevNode_Ioctl(fd, kPatternDirect, &out, &w, 1) == 0 && HasPattern(static_cast<unsigned char*>(p), 4096, 21);
        DevNode_FreeShared(p);
        return ok ? 0 : 3;
    });
    EXPECT_EQ(served, 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, DevNodeSharedLoss, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Dies" : "Unmaps");
                         });

// --- hostile registrations --------------------------------------------------

using devnode_hostile::BadRegistration;
using devnode_hostile::BadRegistrations;

class DevNodeSharedHostile : public DevNodeTest, public ::testing::WithParamInterface<size_t> {};

// Each bad registration is refused with its error (or, breaking the
// protocol, ends its connection), nothing stays registered, and the server
// serves the next client with a good buffer.
TEST_P(DevNodeSharedHostile, BadRegistrationIsRefusedAndServerServesOn)
{
    const BadRegistration& c = BadRegistrations()[GetParam()];
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int code = RunChild([&] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        const int r = c.attempt(fd);
        if (write(pipeFds[1], &r, sizeof(r)) != sizeof(r)) return 2;
        return 0;
    });
    ASSERT_EQ(code, 0);
    int result = 0;
    ASSERT_EQ(read(pipeFds[0], &result, sizeof(result)), ssize_t(sizeof(result)));
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), result), c.expected.end()) << "answered " << result;
    EXPECT_TRUE(testsupport::Eventually([&] { return Stats(server_).sharedBuffers == 0; }, 20000));
    const int served = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        void* p = DevNode_AllocShared(fd, 8192);
        if (!p) return 2;
        const DevNodeWindow w{uint64_t(uintptr_t(p)), 8192};
        CopyRec out{w.address, 8192, 4};
        return DevNode_Ioctl(fd, kPatternDirect, &out, &w, 1) == 0 && HasPattern(static_cast<unsigned char*>(p), 8192, 4) ? 0 : 3;
    });
    EXPECT_EQ(served, 0);
}

INSTANTIATE_TEST_SUITE_P(Attempts, DevNodeSharedHostile, ::testing::Range(size_t(0), BadRegistrations().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return test_names::Words(BadRegistrations()[info.param].name);
                         });

// The registrations of one connection are bounded in number and in bytes;
// a buffer whose memory the client tries to shrink or punch out after
// registering keeps the server safe (the seal refuses the shrink; punched
// pages come back as zeros, never as SIGBUS in the server).
TEST_F(DevNodeTest, SharedRegistrationsAreBoundedAndSealedAgainstShrinking)
{
    const int code = RunChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return 1;
        std::vector<std::unique_ptr<Memfd>> held;
        for (int i = 0; i < DEVNODE_MAX_BUFFERS; i++) {
            held.push_back(std::make_unique<Memfd>(4096));
            if (DevNode_RegisterBuffer(fd, held.back()->fd, held.back()->map, 4096) != 0) return 2;
        }
        Memfd more(4096);
        if (DevNode_RegisterBuffer(fd, more.fd, more.map, 4096) != -DEVNODE_ENOSPC) return 3;
        for (auto& m : held)
            if (DevNode_UnregisterBuffer(fd, m->map) != 0) return 4;
        held.clear();
        // Bytes: two sparse buffers of 600 MiB pass the count but not the total.
        const uint64_t big = uint64_t(600) << 20;
        Memfd a(big), b(big);
        if (!a.map || !b.map) return 5;
        if (DevNode_RegisterBuffer(fd, a.fd, a.map, big) != 0) return 6;
        if (DevNode_RegisterBuffer(fd, b.fd, b.map, big) != -DEVNODE_ENOSPC) return 7;
        if (DevNode_UnregisterBuffer(fd, a.map) != 0) return 8;

        // A registered buffer cannot shrink; its pages punched out come back
        // as fresh pages under the server's write.
        Memfd m(1 << 20);
        if (DevNode_RegisterBuffer(fd, m.fd, m.map, 1 << 20) != 0) return 9;
        if (ftruncate(m.fd, 0) == 0 || ftruncate(m.fd, 4096) == 0) return 10;
        if (fallocate(m.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20) != 0) return 11;
        const DevNodeWindow w{uint64_t(uintptr_t(m.map)), 1 << 20};
        CopyRec out{w.address, 1 << 20, 8};
        if (DevNode_Ioctl(fd, kPatternDirect, &out, &w, 1) != 0 || !HasPattern(m.map, 1 << 20, 8)) return 12;
        DevNode_Close(fd);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(testsupport::Eventually([&] { return Stats(server_).sharedBuffers == 0; }, 20000));
}

} // namespace

// --- hostile clients, each in a process of its own, against a server in a
// process of its own (so that its limits, CPU and memory are its alone) ----

// A node directory for a forked server; `owner` owns it (the server's user).
struct HostileDir {
    explicit HostileDir(uid_t owner = geteuid())
    {
        char tmpl[] = "/tmp/hxdnhXXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        dir = root + "/nodes";
        ok = chmod(root.c_str(), 0755) == 0 && mkdir(dir.c_str(), 0755) == 0 &&
             (owner == geteuid() || chown(dir.c_str(), owner, owner) == 0);
        setenv("HALCYX_DEV_DIR", dir.c_str(), 1);
    }
    ~HostileDir()
    {
        unsetenv("HALCYX_DEV_DIR");
        if (!root.empty() && system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    std::string root, dir;
    bool ok = false;
};

// The server of a forked server process, deleted when the child is released.
DevNodeServer* childServer = nullptr;
void DeleteChildServer()
{
    DevNodeServer_Delete(childServer);
    childServer = nullptr;
}

// Serves halcyx0 with the test node in the child; `setup` runs first (limits,
// user); the child's number is 1 once it serves.
int ServeInChild(const std::string& dir, const std::function<bool()>& setup,
                 const DevNodeServerLimits& limits, const std::function<bool()>& serving = [] { return true; })
{
    if (!setup()) return -3;
    static TestNode node;
    DevNodeServer* s = DevNodeServer_Create(dir.c_str());
    if (!s) return -4;
    childServer = s;
    DevNodeServer_SetLimits(s, &limits);
    if (DevNodeServer_AddNode(s, "halcyx0", &kSwitch, &node) != 0) return -5;
    return serving() ? 1 : -6;
}

bool EchoWorks(int fd)
{
    unsigned char rec[16] = {1, 2, 3};
    return DevNode_Ioctl(fd, kEcho, rec, nullptr, 0) == 0 && rec[0] == 2 && rec[2] == 4;
}

// A well-behaved client opens the node and runs a command: 0 when served,
// else the (positive) error of its open or 99 when the command failed.
int GoodClient()
{
    return devnode_hostile::RunInChild([] {
        const int fd = DevNode_Open("/dev/halcyx0", 2);
        if (fd < 0) return -fd;
        const bool ok = EchoWorks(fd);
        DevNode_Close(fd);
        return ok ? 0 : 99;
    });
}

// Waits until a new client is served (the server closes released
// connections on its own time).
bool ServedWithin(int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (GoodClient() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// 300 connections from one user against a server limited to 256 descriptors
// and 32 connections a user: the flood holds at most its share, each refusal
// is a clear error, the server idles while flooded (it spun at a full CPU on
// a listener it could not accept from), a client connected before keeps
// being served, another user is served, and all recovers once the flood ends.
TEST(DevNodeHostile, ConnectionFloodIsBoundedAndOthersAreServed)
{
    const bool root = geteuid() == 0;
    HostileDir d;
    ASSERT_TRUE(d.ok);
    devnode_hostile::Holder server([&] {
        return ServeInChild(d.dir, [] {
            const rlimit rl{256, 256};
            return setrlimit(RLIMIT_NOFILE, &rl) == 0;
        }, DevNodeServerLimits{0, 32, 0});
    }, DeleteChildServer);
    ASSERT_EQ(server.Result(), 1);

    // A client connected before the flood (this process).
    const int early = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(EchoWorks(early));

    const double idle = devnode_hostile::CpuShare(server.Pid(), 200);
    devnode_hostile::Holder flood([] { return devnode_hostile::FloodOpens("/dev/halcyx0", 300); });
    const int held = flood.Result();
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 31); // the user's 32 less the early client's
    const double flooded = devnode_hostile::CpuShare(server.Pid(), 500);
    EXPECT_LT(flooded, 0.25) << "server CPU while flooded";
    RecordProperty("held", held);
    printf("flood: %d of 300 connections held; server CPU %.0f%% idle, %.0f%% flooded\n", held, idle * 100,
           flooded * 100);

    EXPECT_TRUE(EchoWorks(early)) << "a connection held before the flood";
    // The same user gets a clear refusal, not a wait.
    const int same = GoodClient();
    EXPECT_TRUE(same == DEVNODE_EMFILE || same == DEVNODE_ENFILE) << same;
    if (root) {
        EXPECT_EQ(devnode_hostile::RunInChild([] {
                      if (setresgid(65533, 65533, 65533) != 0 || setresuid(65533, 65533, 65533) != 0) return 90;
                      const int fd = DevNode_Open("/dev/halcyx0", 2);
                      if (fd < 0) return -fd;
                      return EchoWorks(fd) ? 0 : 99;
                  }),
                  0)
            << "another user during the flood";
    }
    // Idle connections that never send their open: held only within the
    // same limits, and the server still idles.
    devnode_hostile::Holder idle2([] { return devnode_hostile::FloodConnects("halcyx0", 300); });
    EXPECT_GT(idle2.Result(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double idleFlooded = devnode_hostile::CpuShare(server.Pid(), 500);
    EXPECT_LT(idleFlooded, 0.25) << "server CPU while held by idle connections";
    printf("idle connections: server CPU %.0f%%\n", idleFlooded * 100);
    EXPECT_TRUE(EchoWorks(early));
    flood.Release();
    idle2.Release();
    EXPECT_TRUE(ServedWithin(5000));
    EXPECT_TRUE(server.Alive());
    DevNode_Close(early);
    EXPECT_TRUE(server.Release());
}

// The host's part of a forked server: signals take every descriptor it has
// left, give one back, and give them all back.
int taken[256];
int takenCount = 0;
void TakeAllDescriptors(int)
{
    const int saved = errno;
    while (takenCount < 256) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        taken[takenCount++] = fd;
    }
    errno = saved;
}
void GiveBackOneDescriptor(int)
{
    const int saved = errno;
    if (takenCount > 0) close(taken[--takenCount]);
    errno = saved;
}
void GiveBackDescriptors(int)
{
    const int saved = errno;
    while (takenCount > 0) close(taken[--takenCount]);
    errno = saved;
}

// The host's signals run one at a time (each blocks the others) on the
// server process's main thread, to which they are sent; it waits for its
// release in read(), which they interrupt (a sanitizer runs a handler only
// once the call returns).
bool InstallHostSignals()
{
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaddset(&sa.sa_mask, SIGWINCH);
    sigaddset(&sa.sa_mask, SIGUSR2);
    sa.sa_handler = TakeAllDescriptors;
    bool ok = sigaction(SIGUSR1, &sa, nullptr) == 0;
    sa.sa_handler = GiveBackOneDescriptor;
    ok = ok && sigaction(SIGWINCH, &sa, nullptr) == 0;
    sa.sa_handler = GiveBackDescriptors;
    return ok && sigaction(SIGUSR2, &sa, nullptr) == 0;
}
bool SignalHost(pid_t pid, int sig)
{
    return syscall(SYS_tgkill, pid, pid, sig) == 0;
}

// The server's own descriptors run out (the host holds the rest): every
// caller it cannot take is told EAGAIN at once, also one it can accept but
// whose open it cannot answer for want of the reply pair's descriptor (that
// one was told "no such node"), the accept loop does not spin, and a
// connection opened before loses no more than the requests it sends
// meanwhile (they fail at once): it is served again afterwards. Each step
// waits until the server's descriptor table shows the state it needs.
TEST(DevNodeHostile, OutOfDescriptorsRefusesWithoutSpinning)
{
    constexpr int kLimit = 128;
    HostileDir d;
    ASSERT_TRUE(d.ok);
    devnode_hostile::Holder server([&] {
        return ServeInChild(d.dir, [] {
            const rlimit rl{kLimit, kLimit};
            return InstallHostSignals() && setrlimit(RLIMIT_NOFILE, &rl) == 0;
        }, DevNodeServerLimits{0, 0, 20});
    }, DeleteChildServer);
    ASSERT_EQ(server.Result(), 1);
    const pid_t pid = server.Pid();
    const auto holds = [pid](int n) { return [pid, n] { return devnode_hostile::OpenDescriptors(pid) == n; }; };
    const auto leaves = [pid](int n) {
        return [pid, n] { return devnode_hostile::OpenDescriptors(pid, kLimit) == kLimit - n; };
    };
    const int idle = devnode_hostile::OpenDescriptors(pid);
    ASSERT_GT(idle, 0);
    // A client connected while descriptors remain (this process). Its open
    // is answered before the server closes the open's reply pair: that
    // descriptor must be back before the host takes the rest.
    const int early = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(early, 0);
    ASSERT_TRUE(testsupport::Eventually(holds(idle + 1))) << devnode_hostile::OpenDescriptors(pid);
    // The host takes every descriptor it has left.
    ASSERT_TRUE(SignalHost(pid, SIGUSR1));
    ASSERT_TRUE(testsupport::Eventually(leaves(0)));
    // A request whose reply pair the server cannot take fails at once; the
    // connection stays.
    unsigned char rec[16] = {};
    EXPECT_EQ(DevNode_Ioctl(early, kEcho, rec, nullptr, 0), -DEVNODE_ENXIO);
    // One descriptor free: a caller is accepted, but its open cannot take
    // its reply pair.
    ASSERT_TRUE(SignalHost(pid, SIGWINCH));
    ASSERT_TRUE(testsupport::Eventually(leaves(1)));
    EXPECT_EQ(devnode_hostile::RunInChild([] { return devnode_hostile::FloodOpens("/dev/halcyx0", 20); }), 0)
        << "an open the server accepted but could not answer is refused with a clear error";
    // None free: callers are refused through the reserve descriptor.
    ASSERT_TRUE(testsupport::Eventually(leaves(1)));
    ASSERT_TRUE(SignalHost(pid, SIGUSR1));
    ASSERT_TRUE(testsupport::Eventually(leaves(0)));
    const int held = devnode_hostile::RunInChild([] { return devnode_hostile::FloodOpens("/dev/halcyx0", 50); });
    EXPECT_EQ(held, 0) << "every caller refused with a clear error";
    const double flooded = devnode_hostile::CpuShare(pid, 300);
    EXPECT_LT(flooded, 0.25);
    ASSERT_TRUE(SignalHost(pid, SIGUSR2)); // the host gives them back
    ASSERT_TRUE(testsupport::Eventually(holds(idle + 1))) << devnode_hostile::OpenDescriptors(pid);
    EXPECT_TRUE(EchoWorks(early));
    DevNode_Close(early);
    EXPECT_TRUE(ServedWithin(5000));
    EXPECT_TRUE(server.Release());
}

// Threads of the server's user run out (RLIMIT_NPROC): the connections whose
// thread cannot start are refused with EAGAIN, the server lives on (it died
// of an uncaught exception) and serves again once threads are free.
TEST(DevNodeHostile, ThreadStartFailureRefusesThatConnectionOnly)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server under a user of its own";
    const uid_t uid = 61000 + uid_t(getpid() % 1000); // a user with no other processes
    HostileDir d(uid);
    ASSERT_TRUE(d.ok);
    devnode_hostile::Holder server([&] {
        return ServeInChild(
            d.dir,
            [uid] { return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0; },
            DevNodeServerLimits{}, [] {
                // Room for two handler threads past the ones the server has.
                const long threads = devnode_hostile::StatusKb(getpid(), "Threads");
                const rlimit rl{rlim_t(threads + 2), rlim_t(threads + 2)};
                return threads > 0 && setrlimit(RLIMIT_NPROC, &rl) == 0;
            });
    }, DeleteChildServer);
    ASSERT_EQ(server.Result(), 1);

    devnode_hostile::Holder flood([] { return devnode_hostile::FloodOpens("/dev/halcyx0", 10); });
    EXPECT_EQ(flood.Result(), 2);
    EXPECT_TRUE(server.Alive());
    flood.Release();
    EXPECT_TRUE(ServedWithin(5000));
    EXPECT_TRUE(server.Release());
}

// A request whose sender died before the server read it runs no handler: the
// process that gets its id later is never reached.
TEST(DevNodeHostile, RequestOfDeadSenderIsNotServed)
{
    HostileDir d;
    ASSERT_TRUE(d.ok);
    static TestNode node;
    {
        std::lock_guard<std::mutex> lock(node.mu);
        node.release = false;
        node.blocked = 0;
    }
    // The server runs here; the clients are children.
    DevNodeServer* s = DevNodeServer_Create(d.dir.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(DevNodeServer_AddNode(s, "halcyx0", &kSwitch, &node), 0);
    const int fd = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(fd, 0);
    // This thread's request holds the connection's handler thread ...
    std::thread blocker([&] { DevNode_Ioctl(fd, kBlock, nullptr, nullptr, 0); });
    {
        std::unique_lock<std::mutex> lock(node.mu);
        ASSERT_TRUE(node.cv.wait_for(lock, std::chrono::seconds(20), [&] { return node.blocked == 1; }));
    }
    // ... while a child queues a copy request on the same connection and dies.
    const pid_t child = fork();
    if (child == 0) {
        static unsigned char buf[4096];
        DevNodeWindow w{uint64_t(uintptr_t(buf)), sizeof(buf)};
        CopyRec out{w.address, sizeof(buf), 0x55};
        DevNode_Ioctl(fd, kCopyOut, &out, &w, 1); // never answered
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    const DevNodeCaller before = [&] {
        std::lock_guard<std::mutex> lock(node.mu);
        return node.lastCaller;
    }();
    {
        std::lock_guard<std::mutex> lock(node.mu);
        node.release = true;
        node.cv.notify_all();
    }
    blocker.join();
    // The connection goes on: a later request of the live client is served,
    // and no handler ever saw the dead child.
    EXPECT_TRUE(EchoWorks(fd));
    {
        std::lock_guard<std::mutex> lock(node.mu);
        EXPECT_NE(node.lastCaller.pid, child);
        EXPECT_EQ(before.pid, getpid());
    }
    DevNode_Close(fd);
    DevNodeServer_Delete(s);
}
