// Character devices over the device-node server: majors handed out and taken
// back, nodes whose opens, reads, commands and last close reach the switch
// with their device number inside the client's request, nodes of a major
// without a switch; and the dictionary's keys in order.
#include "platform/kern/kern_cdev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/devnode/devnode.h"

namespace {

// What the switch functions below saw. They run on the server's side while the test reads along,
// hence the atomics.
struct Calls {
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<KernDev> lastDev{0};
    std::atomic<pid_t> lastPid{0};
    std::atomic<bool> inRequest{false};
};
Calls calls;

// Switch functions return 0 or a positive error number; the client gets it negated, so 13 here
// arrives as -DEVNODE_EACCES.
int Open(KernDev dev, int, int devtype, const KernThreadId* p)
{
    calls.opens++;
    calls.lastDev = dev;
    calls.lastPid = p->pid;
    calls.inRequest = Kern_CurrentRequest() != nullptr && devtype == KERN_DEVTYPE_CHR;
    return Kern_Minor(dev) == 9 ? 13 : 0;  // minor 9 refuses with EACCES
}

int Close(KernDev, int, int, const KernThreadId*)
{
    calls.closes++;
    return 0;
}

int Read(KernDev dev, KernUio* uio, int)
{
    const char text[] = "minor 0";
    char out[sizeof text];
    memcpy(out, text, sizeof text);
    // Index 6 is the digit in the text. One character is written, so this serves minors 0 to 9
    // only.
    out[6] = char('0' + Kern_Minor(dev));
    // The terminator is left out: seven bytes move, and the result of the move is the result of
    // the read.
    return KernUio_Move(out, sizeof text - 1, uio);
}

// Adds the minor to the caller's word in place, so one call proves both directions of the copy and
// the device number. A sum of zero stands for a failing command.
int Ioctl(KernDev dev, uint32_t, void* data, int, const KernThreadId*)
{
    uint32_t word;
    memcpy(&word, data, 4);
    word += uint32_t(Kern_Minor(dev));
    memcpy(data, &word, 4);
    return word == 0 ? 22 : 0;
}

const KernCdevsw kSwitch = {Open, Close, Read, Ioctl};
// An empty switch, used only as a second identity: majors are matched to the address of their
// switch.
const KernCdevsw kOther = {nullptr, nullptr, nullptr, nullptr};

TEST(KernCdev, MajorsAreHandedOutOnceAndTakenBackByTheirSwitch)
{
    const int a = Kern_CdevswAdd(-1, &kSwitch);
    ASSERT_GE(a, 1);
    const int b = Kern_CdevswAdd(-1, &kOther);
    EXPECT_GT(b, a);
    // A major in use, major 0 and the first number past the table are each refused.
    EXPECT_EQ(Kern_CdevswAdd(a, &kOther), -1);
    EXPECT_EQ(Kern_CdevswAdd(0, &kOther), -1);
    EXPECT_EQ(Kern_CdevswAdd(KERN_CDEV_MAJORS, &kOther), -1);
    // Only the switch that holds a major can give it up, so one driver cannot remove another's.
    EXPECT_EQ(Kern_CdevswRemove(a, &kOther), -1);
    EXPECT_EQ(Kern_CdevswRemove(a, &kSwitch), a);
    EXPECT_EQ(Kern_CdevswRemove(b, &kOther), b);
    EXPECT_EQ(Kern_CdevswAdd(-1, &kOther), a);  // the lowest free again
    EXPECT_EQ(Kern_CdevswRemove(a, &kOther), a);
}

class CdevNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kern_cdev_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        server_ = DevNodeServer_Create(dir_.c_str());
        ASSERT_NE(server_, nullptr);
        setenv("HALCYX_DEV_DIR", dir_.c_str(), 1);
        // From here on nodes are made on this server, so it must exist first and be detached
        // before it is deleted.
        Kern_DevfsSetServer(server_);
        major_ = Kern_CdevswAdd(-1, &kSwitch);
        ASSERT_GE(major_, 1);
        // The record is shared by the tests of this file, so each one starts its counts afresh.
        calls.opens = 0;
        calls.closes = 0;
    }
    // The server goes before the switch, so no client call can arrive for a major already taken
    // back. rmdir succeeds only on an empty directory, so it comes after the server's deletion.
    void TearDown() override
    {
        Kern_DevfsSetServer(nullptr);
        DevNodeServer_Delete(server_);
        Kern_CdevswRemove(major_, &kSwitch);
        unsetenv("HALCYX_DEV_DIR");
        rmdir(dir_.c_str());
    }
    std::string dir_;
    DevNodeServer* server_ = nullptr;
    int major_ = -1;
};

TEST_F(CdevNodes, CallsReachTheSwitchWithTheDeviceNumber)
{
    KernDevfsNode* node = Kern_DevfsMakeNode(Kern_Makedev(major_, 3), 0, 0, 0666, "cdev%d", 3);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Kern_DevfsMakeNode(Kern_Makedev(major_, 4), 0, 0, 0666, "cdev%d", 3), nullptr);  // name in use
    const int a = DevNode_Open("cdev3", 2);
    const int b = DevNode_Open("cdev3", 2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(calls.opens.load(), 2);
    EXPECT_EQ(calls.lastDev.load(), Kern_Makedev(major_, 3));
    EXPECT_EQ(calls.lastPid.load(), getpid());
    EXPECT_TRUE(calls.inRequest.load());

    uint32_t word = 10;
    EXPECT_EQ(DevNode_Ioctl(a, 0xC0045601, &word, nullptr, 0), 0);
    EXPECT_EQ(word, 13u);
    // -3 plus minor 3 wraps to 0, the sum for which Ioctl returns 22, and the client sees that as
    // EINVAL.
    word = uint32_t(-3);
    EXPECT_EQ(DevNode_Ioctl(a, 0xC0045601, &word, nullptr, 0), -DEVNODE_EINVAL);
    char text[16] = {};
    EXPECT_EQ(DevNode_Read(b, text, sizeof text), 7);
    EXPECT_STREQ(text, "minor 3");

    // The close runs once, at the last close of the node.
    DevNode_Close(a);
    // One descriptor is still open. The pause gives a wrongly early close time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.closes.load(), 0);
    DevNode_Close(b);
    // The close reaches the switch some time after the client's call returns, so the test polls
    // for up to about five seconds.
    for (int i = 0; i < 5000 && calls.closes.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calls.closes.load(), 1);

    // A refusing open; a removed node.
    KernDevfsNode* refusing = Kern_DevfsMakeNode(Kern_Makedev(major_, 9), 0, 0, 0666, "cdev9");
    EXPECT_EQ(DevNode_Open("cdev9", 2), -DEVNODE_EACCES);
    Kern_DevfsRemove(refusing);
    Kern_DevfsRemove(node);
    EXPECT_EQ(DevNode_Open("cdev3", 2), -DEVNODE_ENOENT);
}

TEST_F(CdevNodes, NodesOfAMajorWithoutASwitchAnswerNoDevice)
{
    // The fixture took the lowest free major, so the next one has no switch. Making the node still
    // works; only opening it fails.
    KernDevfsNode* node = Kern_DevfsMakeNode(Kern_Makedev(major_ + 1, 0), 0, 0, 0666, "orphan");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(DevNode_Open("orphan", 2), -DEVNODE_ENODEV);
    Kern_DevfsRemove(node);
    Kern_DevfsSetServer(nullptr);
    EXPECT_EQ(Kern_DevfsMakeNode(Kern_Makedev(major_, 0), 0, 0, 0666, "nowhere"), nullptr);
}

TEST(KernDictionary, KeysInByteOrder)
{
    // Uppercase letters come before lowercase ones in byte order, so "Board" precedes "a". Its two
    // children are written as 1 then 0 and must come back sorted.
    KernDictionary* d = KernDictionary::parse("b = 1\nBoard.1.Model = \"x\"\na = true\nBoard.0.Model = \"y\"\n", nullptr, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->count(), 3);
    EXPECT_STREQ(d->keyAt(0), "Board");
    EXPECT_STREQ(d->keyAt(1), "a");
    EXPECT_STREQ(d->keyAt(2), "b");
    // An index at the count or below zero gives null rather than reading past the entries.
    EXPECT_EQ(d->keyAt(3), nullptr);
    EXPECT_EQ(d->keyAt(-1), nullptr);
    EXPECT_STREQ(d->getDictionary("Board")->keyAt(1), "1");
    d->release();
}

} // namespace
