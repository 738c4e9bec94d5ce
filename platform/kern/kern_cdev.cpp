// Kernel kit: the character-device switch table and devfs nodes over the
// device-node server. Each node's context is its device number; the entries
// look the switch up by major at every call, inside a request scope.
#include "platform/kern/kern_cdev.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/devnode/devnode.h"

// Keeps the server the node was made on, so that removal reaches that server even after
// Kern_DevfsSetServer has named another.
struct KernDevfsNode {
    DevNodeServer* server;
    char name[DEVNODE_NAME_MAX + 1];
};

namespace {

// Guards both the switch table and the current server.
std::mutex tableMutex;
const KernCdevsw* table[KERN_CDEV_MAJORS] = {};
DevNodeServer* currentServer = nullptr;

// The lock covers the table read alone. The entry runs without it, so a driver may add a switch or
// make nodes from inside a call. Kern_Major can yield up to 255, hence the test against the
// table's size.
const KernCdevsw* Lookup(KernDev dev)
{
    const int major = Kern_Major(dev);
    std::lock_guard<std::mutex> g(tableMutex);
    return major < KERN_CDEV_MAJORS ? table[major] : nullptr;
}

// Undoes the cast in Kern_DevfsMakeNode: major 5, minor 2 travels as the pointer value 0x05000002
// and is never dereferenced.
KernDev DevOf(const DevNodeRequest* rq) { return KernDev(reinterpret_cast<uintptr_t>(rq->node)); }

// A switch's answer for the node layer: 0 stays, a system error is negated.
int Negated(int error) { return error > 0 ? -error : error; }

int NodeOpen(DevNodeRequest* rq, int flags)
{
    KernRequestScope scope(rq);
    const KernCdevsw* sw = Lookup(DevOf(rq));
    if (!sw) return -DEVNODE_ENODEV;
    // Taken inside the scope, so it names the client. It lives on this stack frame; an entry that
    // needs it later must copy it.
    const KernThreadId process = KernThread_Current();
    return sw->d_open ? Negated(sw->d_open(DevOf(rq), flags, KERN_DEVTYPE_CHR, &process)) : 0;
}

void NodeClose(DevNodeRequest* rq, bool lastClose)
{
    // Closes of other connections are dropped here, so a driver sees many opens but a single
    // close.
    if (!lastClose) return;
    KernRequestScope scope(rq);
    const KernCdevsw* sw = Lookup(DevOf(rq));
    if (!sw || !sw->d_close) return;
    const KernThreadId process = KernThread_Current();
    sw->d_close(DevOf(rq), 0, KERN_DEVTYPE_CHR, &process);
}

int64_t NodeRead(DevNodeRequest* rq, void* buffer, uint64_t length)
{
    KernRequestScope scope(rq);
    const KernCdevsw* sw = Lookup(DevOf(rq));
    if (!sw) return -DEVNODE_ENODEV;
    if (!sw->d_read) return -DEVNODE_ENODEV;
    KernUio uio;
    KernUio_Init(&uio, KERN_UIO_SYSSPACE, KERN_UIO_READ, reinterpret_cast<uint64_t>(buffer), length, 0);
    const int r = sw->d_read(DevOf(rq), &uio, 0);
    if (r != 0) return Negated(r);
    // The driver reports no count, only what is left in the uio: 4096 asked and 4000 left gives 96
    // bytes read.
    return int64_t(length - KernUio_Resid(&uio));
}

int NodeIoctl(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    KernRequestScope scope(rq);
    const KernCdevsw* sw = Lookup(DevOf(rq));
    if (!sw) return -DEVNODE_ENODEV;
    if (!sw->d_ioctl) return -DEVNODE_ENODEV;
    const KernThreadId process = KernThread_Current();
    return Negated(sw->d_ioctl(DevOf(rq), command, record, 3, &process));
}

// One table serves all nodes; what tells them apart is the device number in the node's context.
constexpr DevNodeSwitch kNodeSwitch = {NodeOpen, NodeClose, NodeRead, NodeIoctl};

} // namespace

int Kern_CdevswAdd(int major, const KernCdevsw* sw)
{
    if (!sw || major < -1 || major == 0 || major >= KERN_CDEV_MAJORS) return -1;
    std::lock_guard<std::mutex> g(tableMutex);
    if (major == -1) {
        // The search starts at 1 and takes the first gap: with 1 and 3 taken, the answer is 2.
        for (int m = 1; m < KERN_CDEV_MAJORS; m++)
            if (!table[m]) {
                table[m] = sw;
                return m;
            }
        return -1;
    }
    if (table[major]) return -1;
    table[major] = sw;
    return major;
}

int Kern_CdevswRemove(int major, const KernCdevsw* sw)
{
    if (major <= 0 || major >= KERN_CDEV_MAJORS) return -1;
    std::lock_guard<std::mutex> g(tableMutex);
    // The pointer must match, so a driver cannot take out a switch another one has registered at
    // that major.
    if (!sw || table[major] != sw) return -1;
    table[major] = nullptr;
    return major;
}

KernDevfsNode* Kern_DevfsMakeNode(KernDev dev, uid_t, gid_t, int, const char* format, ...)
{
    auto* node = new (std::nothrow) KernDevfsNode{};
    if (!node) return nullptr;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(node->name, sizeof node->name, format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> g(tableMutex);
        node->server = currentServer;
    }
    // A name that did not fit is refused instead of being registered cut short. The cast through
    // uint32_t keeps a device number with its top bit set from being sign-extended.
    if (n <= 0 || size_t(n) >= sizeof node->name || !node->server ||
        DevNodeServer_AddNode(node->server, node->name, &kNodeSwitch,
                              reinterpret_cast<void*>(uintptr_t(uint32_t(dev)))) != 0) {
        delete node;
        return nullptr;
    }
    return node;
}

void Kern_DevfsRemove(KernDevfsNode* node)
{
    if (!node) return;
    // The node leaves the server before its record is freed, since the call still needs the name.
    DevNodeServer_RemoveNode(node->server, node->name);
    delete node;
}

void Kern_DevfsSetServer(DevNodeServer* server)
{
    std::lock_guard<std::mutex> g(tableMutex);
    currentServer = server;
}
