// Simulated PCI bus: devices over board models (configuration space, BAR
// register windows, legacy and message-signalled interrupts with a delivery
// thread per device, bus-master DMA through the device's IOMMU domain), and
// the bus that matches personalities, starts drivers and hot-unplugs.
#include "platform/pci/pci.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kConfigSize = 0x1000;
// The cfg and wmask arrays have this size and are indexed straight by config offset, so every
// offset that kept() accepts must lie below it, including the 14 bytes from PCI_CONFIG_MSI on.
constexpr uint32_t kKeptSize = 0x60;        // bytes of the header and MSI capability the bus keeps
constexpr uint32_t kFirstBarAddress = 0xC0000000;
constexpr uint32_t kMaxBarSize = 256u << 20;

// All-ones value of a register `width` bytes wide: 2 gives 0xFFFF, 4 gives 0xFFFFFFFF. Width 8 is
// handled apart because shifting a 64-bit value by 64 is undefined. It serves both as the mask for
// model values and as the result of a read that nobody answers.
uint64_t Ones(int width) { return width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1; }

} // namespace

// State behind a PciDevice. configMutex guards cfg, irqMutex guards the vectors and the line and
// message flags, clientMutex guards client and matching. command is a copy of the command register
// in cfg, held as an atomic so that register and DMA paths can test it without a lock. Model
// callbacks run with configMutex and irqMutex released, bracketed by enter() and leave().
struct PciDevice::Impl {
    PciDevice* self = nullptr;
    PciModel* model = nullptr;
    PciModelInfo info{};
    char name[24] = {};
    KernIommu* iommu = nullptr;
    PciDeviceMemory bars[6]{};
    bool hasBar[6]{};

    // Presence and model calls in flight (hot-unplug waits for them).
    std::atomic<bool> present{true};
    // Counts callers between enter() and leave(). PciBus_RemoveDevice clears present first and
    // then waits for this to reach zero.
    std::atomic<int> inflight{0};

    // Configuration space kept by the bus.
    std::mutex configMutex;
    // Taken by setConfigBits around its read and write. It is separate from configMutex because
    // configRead and configWrite take that one themselves for each byte.
    std::mutex rmwMutex; // read-modify-write sequences of the driver
    uint8_t cfg[kKeptSize] = {};
    // Bits of each kept byte that software may change; a zero byte is read-only. Filled in by
    // PciBus_AddDevice.
    uint8_t wmask[kKeptSize] = {};
    std::atomic<uint16_t> command{0};

    // Interrupts.
    struct Vector {
        int type = 0;
        bool registered = false;
        bool enabled = false;
        void* target = nullptr;
        KernInterruptHandler handler = nullptr;
        void* refCon = nullptr;
    };
    // Room for one legacy and one message vector. legacyIndex and msiIndex tell which slot each
    // got, -1 when the device lacks that kind.
    Vector vectors[2];
    int vectorCount = 0;
    int legacyIndex = -1;
    int msiIndex = -1;
    std::mutex irqMutex;
    std::condition_variable irqCv;
    bool msiEnabled = false;
    bool lineAsserted = false;
    // A message raised but not yet handed to a handler. It is one flag, not a count, so several
    // edges before delivery merge into one call.
    bool msiPending = false;
    // Set once the current assertion of the line has been delivered. It holds back a second call
    // until the line changes, the vector is enabled again or the MSI enable bit flips.
    bool levelDelivered = false;
    bool gone = false;
    bool irqExiting = false;
    int running = -1; // vector whose handler runs now
    // Identity of the delivery thread, stored when it starts. disableInterrupt compares it with
    // the caller to tell whether it is being called from a handler.
    std::atomic<uint64_t> deliveryToken{0};
    pthread_t deliveryThread{};
    bool deliveryStarted = false;

    std::atomic<uint64_t> stray{0};
    std::atomic<uint64_t> refusedDma{0};
    std::atomic<uint64_t> delivered{0};

    mutable std::mutex clientMutex;
    KernService* client = nullptr; // the matched driver
    // Keeps two matches from running at once on one device, and makes PciBus_RemoveDevice wait
    // until the running one has stored its result in client.
    bool matching = false;         // a match runs

    // Tells whether the bus answers for this byte itself; bytes for which this is false go to the
    // model. Without MSI, the capability range belongs to the model too.
    bool kept(uint32_t offset) const
    {
        return offset < 0x40 || (info.msi && offset >= PCI_CONFIG_MSI && offset < PCI_CONFIG_MSI + 0x0E);
    }
    bool enter()
    {
        // Counting before testing is what makes removal work: the remover clears present and then
        // reads inflight, so either this caller sees present false and backs out, or the remover
        // sees the count and waits. Testing first would let a call slip into the model after the
        // wait had ended.
        inflight.fetch_add(1);
        if (present.load()) return true;
        inflight.fetch_sub(1);
        return false;
    }
    void leave() { inflight.fetch_sub(1); }

    void reportStray(const char* what, int bar, uint64_t offset, int width, const char* why)
    {
        stray.fetch_add(1);
        Kern_Log("%s: stray %d-byte register %s at BAR%d offset 0x%llx: %s\n", name, width, what, bar,
                 static_cast<unsigned long long>(offset), why);
    }

    uint8_t keptRead(uint32_t offset)
    {
        // The status register is computed at each read rather than stored, because its interrupt
        // bit follows the line. The bit shows only while MSI is off. The shift picks the byte
        // asked for: 0 for the low one, 8 for the high one.
        if (offset == PCI_CONFIG_STATUS || offset == PCI_CONFIG_STATUS + 1) {
            uint16_t status = info.msi ? PCI_STATUS_CAPABILITIES : 0;
            {
                std::lock_guard<std::mutex> g(irqMutex);
                if (!msiEnabled && lineAsserted) status |= PCI_STATUS_INTERRUPT;
            }
            return uint8_t(status >> (8 * (offset - PCI_CONFIG_STATUS)));
        }
        std::lock_guard<std::mutex> g(configMutex);
        return cfg[offset];
    }

    // Applies one byte written to the kept space; tells what changed.
    void keptWrite(uint32_t offset, uint8_t value, bool* commandChanged, bool* msiChanged)
    {
        std::lock_guard<std::mutex> g(configMutex);
        const uint8_t old = cfg[offset];
        // Bits outside the mask keep their old value. With old 0x80, mask 0x01 and value 0xFF the
        // result is (0x80 & 0xFE) | 0x01 = 0x81, so writing ones to read-only bits has no effect.
        cfg[offset] = uint8_t((old & ~wmask[offset]) | (value & wmask[offset]));
        // A write that leaves the byte as it was raises no flag, so afterWrite does not call the
        // model for it. The flags are set here but not cleared, which lets a wide write gather
        // them over its bytes.
        if (cfg[offset] == old) return;
        if (offset == PCI_CONFIG_COMMAND || offset == PCI_CONFIG_COMMAND + 1) *commandChanged = true;
        if (offset == PCI_CONFIG_MSI + 2) *msiChanged = true;
    }

    // Carries a change in cfg over to command, the interrupt state and the model. Call it with
    // configMutex and irqMutex released, since it takes each in turn. A wide write calls it once
    // after its last byte, so the model sees the finished command value and not a half-written
    // one.
    void afterWrite(bool commandChanged, bool msiChanged)
    {
        if (!commandChanged && !msiChanged) return;
        uint16_t cmd;
        bool msi;
        {
            std::lock_guard<std::mutex> g(configMutex);
            cmd = uint16_t(cfg[PCI_CONFIG_COMMAND] | (cfg[PCI_CONFIG_COMMAND + 1] << 8));
            msi = info.msi && (cfg[PCI_CONFIG_MSI + 2] & 1);
            command.store(cmd);
        }
        {
            // Taken even when only the command changed. The delivery thread tests command under
            // irqMutex, so passing through this lock after the store ensures that it either saw
            // the new value or is already waiting when notify_all runs.
            std::lock_guard<std::mutex> g(irqMutex);
            if (msi != msiEnabled) {
                // Switching modes drops a pending message and forgets that the line was delivered.
                // If MSI goes off while the line is still asserted, the legacy vector therefore
                // gets a call for it. If MSI goes on with the line already asserted, a message
                // needs a fresh rising edge.
                msiEnabled = msi;
                msiPending = false;
                levelDelivered = false;
            }
        }
        irqCv.notify_all();
        if (commandChanged && model->ops->commandChanged && enter()) {
            model->ops->commandChanged(model, cmd);
            leave();
        }
    }

    // Reads 1 to 4 bytes, little-endian. An access outside the space or to a removed device gives
    // all ones, as on a real bus with no device answering.
    uint32_t configRead(uint32_t offset, int width)
    {
        // Comparing the width with the space left after the offset avoids adding the two, which
        // could wrap for a large offset.
        if (offset >= kConfigSize || uint32_t(width) > kConfigSize - offset || !present.load())
            return uint32_t(Ones(width));
        bool anyKept = false, allKept = true;
        for (int i = 0; i < width; i++) {
            const bool k = kept(offset + uint32_t(i));
            anyKept |= k;
            allKept &= k;
        }
        // A read wholly in the model's part goes to it in one call with its full width, so the
        // model sees the access as the driver made it. A model without configRead reads as zero.
        if (!anyKept) {
            if (!model->ops->configRead) return 0;
            if (!enter()) return uint32_t(Ones(width));
            const uint32_t v = model->ops->configRead(model, offset, width);
            leave();
            return uint32_t(v & Ones(width));
        }
        // At least one byte is the bus's own, so the value is put together byte by byte. A 4-byte
        // read at 0x3E takes 0x3E and 0x3F from cfg and, if the MSI capability does not cover
        // them, asks the model for 0x40 and 0x41 as single bytes.
        uint32_t v = 0;
        for (int i = 0; i < width; i++) {
            const uint32_t at = offset + uint32_t(i);
            uint32_t b = 0;
            if (allKept || kept(at)) {
                b = keptRead(at);
            } else if (model->ops->configRead && enter()) {
                b = model->ops->configRead(model, at, 1) & 0xFF;
                leave();
            }
            v |= b << (8 * i);
        }
        return v;
    }

    // Counterpart of configRead with the same split: a write wholly in the model's part is passed
    // on whole, any other goes byte by byte, lowest byte first. Writes outside the space or to a
    // removed device are dropped.
    void configWrite(uint32_t offset, int width, uint32_t value)
    {
        if (offset >= kConfigSize || uint32_t(width) > kConfigSize - offset || !present.load()) return;
        bool anyKept = false;
        for (int i = 0; i < width; i++) anyKept |= kept(offset + uint32_t(i));
        if (!anyKept) {
            if (model->ops->configWrite && enter()) {
                model->ops->configWrite(model, offset, width, uint32_t(value & Ones(width)));
                leave();
            }
            return;
        }
        bool commandChanged = false, msiChanged = false;
        for (int i = 0; i < width; i++) {
            const uint32_t at = offset + uint32_t(i);
            const uint8_t b = uint8_t(value >> (8 * i));
            if (kept(at)) {
                keptWrite(at, b, &commandChanged, &msiChanged);
            } else if (model->ops->configWrite && enter()) {
                model->ops->configWrite(model, at, 1, b);
                leave();
            }
        }
        afterWrite(commandChanged, msiChanged);
    }

    // Flips the MSI enable bit for registerInterrupt and unregisterInterrupt. It sets the bit in
    // cfg directly and then runs afterWrite, so the effect is the same as when the driver writes
    // the control register itself. Call it without irqMutex, which afterWrite takes.
    void setMsiEnable(bool on)
    {
        bool commandChanged = false, msiChanged = false;
        {
            std::lock_guard<std::mutex> g(configMutex);
            const uint8_t old = cfg[PCI_CONFIG_MSI + 2];
            cfg[PCI_CONFIG_MSI + 2] = uint8_t(on ? old | 1 : old & ~1);
            msiChanged = cfg[PCI_CONFIG_MSI + 2] != old;
        }
        afterWrite(commandChanged, msiChanged);
    }

    // Picks the next interrupt to deliver, with irqMutex held; -1 for none.
    int pick()
    {
        // From the moment of removal nothing more is picked, even if a message was pending.
        if (gone) return -1;
        // While MSI is on the legacy vector is not considered at all, whether or not a message is
        // waiting. A message for a vector not yet registered or enabled stays pending and is
        // picked once enableInterrupt wakes the thread.
        if (msiEnabled) {
            if (msiIndex >= 0 && msiPending && vectors[msiIndex].registered && vectors[msiIndex].enabled) {
                msiPending = false;
                return msiIndex;
            }
            return -1;
        }
        if (legacyIndex >= 0 && lineAsserted && !levelDelivered && vectors[legacyIndex].registered &&
            vectors[legacyIndex].enabled && !(command.load() & PCI_COMMAND_INTERRUPT_DISABLE)) {
            // Marks this assertion as delivered. Otherwise a line still high after its handler
            // returned would be picked again at once, in an endless loop.
            levelDelivered = true;
            return legacyIndex;
        }
        return -1;
    }

    // Body of the delivery thread. It sleeps until pick() yields a vector, runs the handler with
    // irqMutex released, and repeats. Since one thread serves both vectors, handlers of one device
    // do not overlap.
    static void* deliveryMain(void* p)
    {
        auto* d = static_cast<Impl*>(p);
        d->deliveryToken.store(KernThread_Self());
        pthread_setname_np(pthread_self(), "pci interrupt");
        std::unique_lock<std::mutex> lk(d->irqMutex);
        for (;;) {
            int index = -1;
            // pick() has side effects: it consumes the message or marks the level delivered, so
            // each index it returns must lead to a handler call. irqExiting is tested first so
            // that nothing is consumed on the way out.
            d->irqCv.wait(lk, [&] { return d->irqExiting || (index = d->pick()) >= 0; });
            if (d->irqExiting) break;
            // The vector is copied because the lock is dropped for the call, and a handler may
            // unregister its own vector while it runs. running stays set for the whole call so
            // that disableInterrupt on another thread can wait for its end.
            const Vector v = d->vectors[index];
            d->running = index;
            lk.unlock();
            {
                KernPrimaryInterruptScope scope;
                v.handler(v.target, v.refCon, d->self, index);
            }
            d->delivered.fetch_add(1);
            lk.lock();
            // Cleared under the lock and then announced, as disableInterrupt sleeps on the same
            // condition variable until running is no longer its source.
            d->running = -1;
            d->irqCv.notify_all();
        }
        return nullptr;
    }

    // Ends the delivery thread and waits for a handler that is still running. deliveryStarted
    // makes a second call do nothing, which is needed because both PciBus_RemoveDevice and free()
    // call it. It must not run on the delivery thread, which cannot join itself.
    void stopDelivery()
    {
        if (!deliveryStarted) return;
        {
            std::lock_guard<std::mutex> g(irqMutex);
            irqExiting = true;
        }
        irqCv.notify_all();
        pthread_join(deliveryThread, nullptr);
        deliveryStarted = false;
    }
};

// ---------------------------------------------------------------------------
// Register windows

PciMemoryMap::PciMemoryMap(PciDevice* device, int bar, uint64_t address, uint64_t length)
    : device_(device), bar_(bar), address_(address), length_(length)
{
    // The map keeps the device alive, since read() and write() reach through it to impl_. A map
    // may outlive the removal of its device: reads then give all ones and writes are dropped.
    device_->retain();
}

PciMemoryMap::~PciMemoryMap() { device_->release(); }

uint64_t PciMemoryMap::getLength() const { return length_; }
uint64_t PciMemoryMap::getVirtualAddress() const { return address_; }

// Checks run in order: alignment and bounds, presence, memory decoding, then the model. A bad
// offset or an access with decoding off counts as stray; one to a removed device does not, as a
// driver may still be touching registers while it is unplugged. width must not be zero, because it
// is used as a divisor.
uint64_t PciMemoryMap::read(uint64_t offset, int width)
{
    PciDevice::Impl* d = device_->impl_;
    // The subtraction comes after offset >= length_ has been ruled out, so it cannot wrap. In a
    // window of 0x100 bytes, a 4-byte access at 0xFC passes, one at 0xFE is misaligned and one at
    // 0x100 is outside.
    if (offset % uint64_t(width) != 0 || offset >= length_ || uint64_t(width) > length_ - offset) {
        d->reportStray("read", bar_, offset, width, offset % uint64_t(width) ? "misaligned" : "outside the BAR");
        return Ones(width);
    }
    if (!d->present.load()) return Ones(width);
    if (!(d->command.load() & PCI_COMMAND_MEMORY)) {
        d->reportStray("read", bar_, offset, width, "memory decoding is off");
        return Ones(width);
    }
    if (!d->model->ops->barRead || !d->enter()) return Ones(width);
    const uint64_t v = d->model->ops->barRead(d->model, bar_, offset, width);
    d->leave();
    return v & Ones(width);
}

// Same checks as read(), but a refused write just disappears; the stray count and the log are the
// sole trace of it.
void PciMemoryMap::write(uint64_t offset, int width, uint64_t value)
{
    PciDevice::Impl* d = device_->impl_;
    if (offset % uint64_t(width) != 0 || offset >= length_ || uint64_t(width) > length_ - offset) {
        d->reportStray("write", bar_, offset, width, offset % uint64_t(width) ? "misaligned" : "outside the BAR");
        return;
    }
    if (!d->present.load()) return;
    if (!(d->command.load() & PCI_COMMAND_MEMORY)) {
        d->reportStray("write", bar_, offset, width, "memory decoding is off");
        return;
    }
    if (!d->model->ops->barWrite || !d->enter()) return;
    d->model->ops->barWrite(d->model, bar_, offset, width, value & Ones(width));
    d->leave();
}

uint8_t PciMemoryMap::read8(uint64_t offset) { return uint8_t(read(offset, 1)); }
uint16_t PciMemoryMap::read16(uint64_t offset) { return uint16_t(read(offset, 2)); }
uint32_t PciMemoryMap::read32(uint64_t offset) { return uint32_t(read(offset, 4)); }
uint64_t PciMemoryMap::read64(uint64_t offset) { return read(offset, 8); }
void PciMemoryMap::write8(uint64_t offset, uint8_t value) { write(offset, 1, value); }
void PciMemoryMap::write16(uint64_t offset, uint16_t value) { write(offset, 2, value); }
void PciMemoryMap::write32(uint64_t offset, uint32_t value) { write(offset, 4, value); }
void PciMemoryMap::write64(uint64_t offset, uint64_t value) { write(offset, 8, value); }

// ---------------------------------------------------------------------------
// Devices

PciDevice::PciDevice() : impl_(nullptr) {}
PciDevice::~PciDevice() = default;

void PciDevice::free()
{
    if (impl_) {
        // The thread uses impl_, so it has to be gone before anything is released. Each step copes
        // with a device that PciBus_AddDevice gave up on halfway: no impl_, no IOMMU domain or no
        // thread.
        impl_->stopDelivery();
        if (impl_->iommu) impl_->iommu->release();
        delete impl_;
        impl_ = nullptr;
    }
    KernService::free();
}

uint8_t PciDevice::configRead8(uint32_t offset) { return uint8_t(impl_->configRead(offset, 1)); }
uint16_t PciDevice::configRead16(uint32_t offset) { return uint16_t(impl_->configRead(offset, 2)); }
uint32_t PciDevice::configRead32(uint32_t offset) { return impl_->configRead(offset, 4); }
void PciDevice::configWrite16(uint32_t offset, uint16_t value) { impl_->configWrite(offset, 2, value); }
void PciDevice::configWrite32(uint32_t offset, uint32_t value) { impl_->configWrite(offset, 4, value); }

// Replaces the bits in mask by those of value and returns the whole register as it was before.
// rmwMutex keeps two such calls from losing each other's bits; a plain configWrite does not take
// it.
uint32_t PciDevice::setConfigBits(uint32_t offset, uint32_t mask, uint32_t value)
{
    std::lock_guard<std::mutex> g(impl_->rmwMutex);
    const uint32_t old = impl_->configRead(offset, 4);
    impl_->configWrite(offset, 4, (old & ~mask) | (value & mask));
    return old;
}

bool PciDevice::setIOEnable(bool enable)
{
    // Returns whether the bit was set before, so a caller can restore it. The 32-bit write also
    // covers the status register next to the command, which is harmless because its write mask is
    // zero.
    return setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_IO, enable ? PCI_COMMAND_IO : 0) & PCI_COMMAND_IO;
}

bool PciDevice::setMemoryEnable(bool enable)
{
    return setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_MEMORY, enable ? PCI_COMMAND_MEMORY : 0) & PCI_COMMAND_MEMORY;
}

bool PciDevice::setBusMasterEnable(bool enable)
{
    return setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_BUS_MASTER, enable ? PCI_COMMAND_BUS_MASTER : 0) &
           PCI_COMMAND_BUS_MASTER;
}

// Takes the config offset of a BAR, not its index: offset 0x18 gives (0x18 - 0x10) / 4 = BAR 2.
// Offsets between registers, past BAR 5 or of a BAR the model left at size 0 give null.
const PciDeviceMemory* PciDevice::getDeviceMemoryWithRegister(uint8_t reg) const
{
    if (reg < PCI_CONFIG_BASE_ADDRESS_0 || (reg - PCI_CONFIG_BASE_ADDRESS_0) % 4 != 0) return nullptr;
    const int bar = (reg - PCI_CONFIG_BASE_ADDRESS_0) / 4;
    if (bar > 5 || !impl_->hasBar[bar]) return nullptr;
    return &impl_->bars[bar];
}

// The caller owns the returned map. Null means no such BAR or no memory.
PciMemoryMap* PciDevice::mapDeviceMemoryWithRegister(uint8_t reg)
{
    const PciDeviceMemory* m = getDeviceMemoryWithRegister(reg);
    if (!m) return nullptr;
    return new (std::nothrow) PciMemoryMap(this, m->bar, m->address, m->length);
}

KernIommu* PciDevice::iommu() const { return impl_->iommu; }

KernReturn PciDevice::getInterruptType(int source, int* interruptType)
{
    if (source < 0 || source >= impl_->vectorCount) return KERN_NO_INTERRUPT;
    if (interruptType) *interruptType = impl_->vectors[source].type;
    return KERN_SUCCESS;
}

// A new vector starts disabled, so the handler is not called before enableInterrupt. Registering
// the message source also turns MSI on for the device, which silences the legacy line until that
// source is unregistered.
KernReturn PciDevice::registerInterrupt(int source, void* target, KernInterruptHandler handler, void* refCon)
{
    if (source < 0 || source >= impl_->vectorCount) return KERN_NO_INTERRUPT;
    if (!handler) return KERN_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> g(impl_->irqMutex);
        Impl::Vector& v = impl_->vectors[source];
        if (v.registered) return KERN_BUSY;
        v.registered = true;
        v.enabled = false;
        v.target = target;
        v.handler = handler;
        v.refCon = refCon;
    }
    // Done after irqMutex is released, because setMsiEnable ends in afterWrite, which locks it
    // again.
    if (source == impl_->msiIndex) impl_->setMsiEnable(true);
    return KERN_SUCCESS;
}

// Disabling first waits out a handler running on the delivery thread, so target and refCon may be
// freed after this returns. That does not hold when a handler unregisters itself, as its own call
// is still on the stack. The type survives so that the source can be registered again.
KernReturn PciDevice::unregisterInterrupt(int source)
{
    const KernReturn r = disableInterrupt(source);
    if (r != KERN_SUCCESS) return r;
    {
        std::lock_guard<std::mutex> g(impl_->irqMutex);
        impl_->vectors[source] = Impl::Vector{impl_->vectors[source].type};
    }
    if (source == impl_->msiIndex) impl_->setMsiEnable(false);
    return KERN_SUCCESS;
}

KernReturn PciDevice::enableInterrupt(int source)
{
    if (source < 0 || source >= impl_->vectorCount) return KERN_NO_INTERRUPT;
    {
        std::lock_guard<std::mutex> g(impl_->irqMutex);
        Impl::Vector& v = impl_->vectors[source];
        if (!v.registered) return KERN_NOT_READY;
        v.enabled = true;
        // Lets a line that is still asserted be delivered once more. A driver can thus disable the
        // source in its handler, do the work later and enable it again without losing the
        // interrupt.
        if (source == impl_->legacyIndex) impl_->levelDelivered = false;
    }
    impl_->irqCv.notify_all();
    return KERN_SUCCESS;
}

// On return the handler is not running and will not be started until the next enableInterrupt. Do
// not hold a lock that the handler takes, or the wait below cannot end.
KernReturn PciDevice::disableInterrupt(int source)
{
    if (source < 0 || source >= impl_->vectorCount) return KERN_NO_INTERRUPT;
    std::unique_lock<std::mutex> lk(impl_->irqMutex);
    Impl::Vector& v = impl_->vectors[source];
    if (!v.registered) return KERN_NOT_READY;
    v.enabled = false;
    // Wait for a running handler, unless it is the one asking.
    if (impl_->deliveryToken.load() != KernThread_Self())
        impl_->irqCv.wait(lk, [&] { return impl_->running != source; });
    return KERN_SUCCESS;
}

const char* PciDevice::getName() const { return impl_->name; }
bool PciDevice::isPresent() const { return impl_->present.load(); }

// Without bus mastering or after removal the destination is filled with all ones, so the model
// does not work on stale memory. Only an attempt by a device still present is counted as refused
// and logged.
bool PciDevice::dmaRead(uint64_t busAddress, void* destination, uint64_t length)
{
    if (!impl_->present.load() || !(impl_->command.load() & PCI_COMMAND_BUS_MASTER)) {
        if (impl_->present.load()) {
            impl_->refusedDma.fetch_add(1);
            Kern_Log("%s: DMA read with bus mastering off\n", impl_->name);
        }
        memset(destination, 0xFF, length);
        return false;
    }
    return impl_->iommu->deviceRead(busAddress, destination, length);
}

bool PciDevice::dmaWrite(uint64_t busAddress, const void* source, uint64_t length)
{
    if (!impl_->present.load() || !(impl_->command.load() & PCI_COMMAND_BUS_MASTER)) {
        if (impl_->present.load()) {
            impl_->refusedDma.fetch_add(1);
            Kern_Log("%s: DMA write with bus mastering off\n", impl_->name);
        }
        return false;
    }
    return impl_->iommu->deviceWrite(busAddress, source, length);
}

// Returns what the IOMMU domain reports, or 0 when the device may not write at all.
uint32_t PciDevice::dmaWriteSegments(const KernDmaSegment* segments, uint32_t count, const void* source)
{
    if (!mayWrite(count)) return 0;
    return impl_->iommu->deviceWriteSegments(segments, count, source);
}

uint32_t PciDevice::dmaFillSegments(const KernDmaSegment* segments, uint32_t count, KernIommu::Fill fill,
                                    void* context)
{
    if (!mayWrite(count)) return 0;
    return impl_->iommu->deviceFillSegments(segments, count, fill, context);
}

// Gate shared by the segment writes. An empty list from a present device with bus mastering off is
// turned away too, but is not counted as refused.
bool PciDevice::mayWrite(uint32_t count)
{
    if (impl_->present.load() && (impl_->command.load() & PCI_COMMAND_BUS_MASTER)) return true;
    if (impl_->present.load() && count) {
        impl_->refusedDma.fetch_add(1);
        Kern_Log("%s: DMA write with bus mastering off\n", impl_->name);
    }
    return false;
}

// Called by the model with the state of its line. With MSI on, each change from low to high makes
// one message, so reporting high twice gives one, and the line must drop before the next.
void PciDevice::setInterrupt(bool asserted)
{
    // Only a rising edge gives the delivery thread something to do: a model
    // that reports its line on every register access wakes nobody.
    bool rising;
    {
        std::lock_guard<std::mutex> g(impl_->irqMutex);
        if (impl_->gone) return;
        rising = asserted && !impl_->lineAsserted;
        if (impl_->msiEnabled) {
            if (rising) impl_->msiPending = true;
        } else if (asserted != impl_->lineAsserted) {
            // Any change of the line starts a new round: after high, low, high the legacy vector
            // is due again even though the first assertion was delivered.
            impl_->levelDelivered = false;
        }
        impl_->lineAsserted = asserted;
    }
    if (rising) impl_->irqCv.notify_all();
}

uint16_t PciDevice::command() const { return impl_->command.load(); }
uint64_t PciDevice::strayAccessCount() const { return impl_->stray.load(); }
uint64_t PciDevice::refusedDmaCount() const { return impl_->refusedDma.load(); }
uint64_t PciDevice::interruptsDelivered() const { return impl_->delivered.load(); }

// ---------------------------------------------------------------------------
// The bus

struct PciBus {
    struct Driver {
        KernDictionary* personality;
        PciDriverFactory factory;
        void* context;
        int64_t score;
    };
    std::mutex mutex;
    std::vector<Driver> drivers;
    std::vector<PciDevice*> devices;
    uint64_t nextBarAddress = kFirstBarAddress;

    static bool match(PciBus* bus, PciDevice* device);
};

// The pointer is returned without a reference of its own; the one behind it is dropped when the
// device is removed.
KernService* PciDevice::getClient() const
{
    std::lock_guard<std::mutex> g(impl_->clientMutex);
    return impl_->client;
}

namespace {

// Parses one "0xDDDDVVVV[&0xMMMMMMMM]" entry; false when malformed.
bool ParseMatchEntry(const char* begin, const char* end, uint32_t* value, uint32_t* mask)
{
    // Reads one hex number and leaves p at the '&' or the end, so the caller can see what stopped
    // it. The prefix and at least one digit are required.
    auto parseHex = [](const char*& p, const char* e, uint32_t* out) {
        if (e - p < 3 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return false;
        p += 2;
        uint64_t v = 0;
        int digits = 0;
        for (; p < e && *p != '&'; p++, digits++) {
            const char c = *p;
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + uint64_t(d);
            // Refuses the ninth digit, leading zeros included. v is 64 bits wide, so the digit
            // already added cannot overflow it.
            if (digits >= 8) return false;
        }
        if (digits == 0) return false;
        *out = uint32_t(v);
        return true;
    };
    const char* p = begin;
    if (!parseHex(p, end, value)) return false;
    *mask = 0xFFFFFFFF;
    if (p == end) return true;
    p++; // '&'
    // The mask must reach the end of the entry; a second '&' stops the parser early and makes the
    // entry malformed.
    return parseHex(p, end, mask) && p == end;
}

int64_t Score(const KernDictionary* personality)
{
    int64_t score = 0;
    personality->getNumber("IOProbeScore", &score);
    return score;
}

} // namespace

// True when any entry of the blank-separated list fits. The device id is in the upper half and the
// vendor id in the lower, so "0x0000ABCD&0x0000FFFF" fits every device of vendor 0xABCD. A
// malformed entry is logged and skipped, and the ones after it still count.
bool PciBus_Matches(const KernDictionary* personality, uint16_t vendorId, uint16_t deviceId)
{
    const char* text = personality ? personality->getString("IOPCIMatch") : nullptr;
    if (!text) return false;
    const uint32_t id = (uint32_t(deviceId) << 16) | vendorId;
    for (const char* p = text; *p;) {
        while (*p == ' ' || *p == '\t') p++;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t') e++;
        if (e == p) break;
        uint32_t value, mask;
        if (!ParseMatchEntry(p, e, &value, &mask)) {
            Kern_Log("IOPCIMatch: malformed entry \"%.*s\"\n", int(e - p), p);
        } else if ((id & mask) == (value & mask)) {
            return true;
        }
        p = e;
    }
    return false;
}

// Finds a driver for a device that has none. Candidates are tried from the highest score down
// until one gets through init, attach, probe and start. Returns false at once if the device has a
// client, is being matched or is gone.
bool PciBus::match(PciBus* bus, PciDevice* device)
{
    PciDevice::Impl* d = device->impl_;
    {
        std::lock_guard<std::mutex> g(d->clientMutex);
        if (d->client || d->matching || !d->present.load()) return false;
        d->matching = true;
    }
    std::vector<Driver> candidates;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        for (const Driver& drv : bus->drivers)
            if (PciBus_Matches(drv.personality, d->info.vendorId, d->info.deviceId)) {
                // The candidates are copied, with a reference on each personality, so that the bus
                // mutex is free while drivers run. A driver may then call back into the bus
                // without deadlock.
                drv.personality->retain();
                candidates.push_back(drv);
            }
    }
    // Equal scores keep the order in which the drivers were added. The order is settled here: a
    // score changed by probe does not move a candidate.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Driver& a, const Driver& b) { return a.score > b.score; });
    KernService* started = nullptr;
    for (const Driver& drv : candidates) {
        // Checked before each candidate, so an unplug during the match stops it from trying
        // further drivers.
        if (started || !d->present.load()) break;
        KernService* service = drv.factory(drv.context);
        if (!service) continue;
        if (!service->init(drv.personality)) {
            service->release();
            continue;
        }
        if (!service->attach(device)) {
            service->release();
            continue;
        }
        int32_t score = int32_t(drv.score);
        if (!service->probe(device, &score) || !service->start(device)) {
            // Failure after attach needs detach as well as release; failures before it need
            // release alone.
            service->detach(device);
            service->release();
            continue;
        }
        started = service;
    }
    for (const Driver& drv : candidates) drv.personality->release();
    std::lock_guard<std::mutex> g(d->clientMutex);
    // The factory's reference passes to client and is dropped by PciBus_RemoveDevice. Result and
    // matching change under one lock, so a waiting removal sees both or neither.
    d->client = started;
    d->matching = false;
    return started != nullptr;
}

PciBus* PciBus_Create() { return new (std::nothrow) PciBus; }

void PciBus_Delete(PciBus* bus)
{
    if (!bus) return;
    std::vector<PciDevice*> devices;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        // Works on a copy because PciBus_RemoveDevice takes the mutex and erases from the list
        // itself. The driver entries are released last, after the devices have let go of their
        // clients.
        devices = bus->devices;
    }
    for (PciDevice* device : devices) PciBus_RemoveDevice(bus, device);
    for (PciBus::Driver& drv : bus->drivers) drv.personality->release();
    delete bus;
}

// Adds a driver and offers it at once to the devices already on the bus; those with a client are
// left alone by match. The bus keeps a reference on the personality but just the bare context
// pointer, which must stay valid as long as the factory can be called.
bool PciBus_AddDriver(PciBus* bus, KernDictionary* personality, PciDriverFactory factory, void* context)
{
    if (!bus || !personality || !factory || !personality->getString("IOPCIMatch")) return false;
    std::vector<PciDevice*> waiting;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        try {
            bus->drivers.push_back({personality, factory, context, Score(personality)});
        } catch (...) {
            return false;
        }
        personality->retain();
        for (PciDevice* device : bus->devices) {
            // The reference keeps the device's memory valid if it is removed between dropping the
            // mutex and its turn in the loop below.
            device->retain();
            waiting.push_back(device);
        }
    }
    for (PciDevice* device : waiting) {
        PciBus::match(bus, device);
        device->release();
    }
    return true;
}

namespace {

// Vendor 0xFFFF is what a read from an empty slot gives, so no device may claim it. A BAR is
// absent (0) or a power of two from 16 bytes to kMaxBarSize, which the rounding and the sizing
// mask in PciBus_AddDevice depend on.
bool InfoValid(const PciModelInfo& info)
{
    if (info.vendorId == 0xFFFF) return false;
    for (uint32_t size : info.barSize)
        if (size && (size < 16 || size > kMaxBarSize || (size & (size - 1)))) return false;
    return true;
}

void PutLe(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

} // namespace

// Builds the device, starts its delivery thread, lists it and matches it. The bus owns the
// reference; the caller gets a borrowed pointer, good until the device is removed. Null means bad
// arguments or lack of resources, while a device for which no driver is found is still returned.
PciDevice* PciBus_AddDevice(PciBus* bus, PciModel* model, const PciModelInfo* info)
{
    if (!bus || !model || !model->ops || !info || !InfoValid(*info)) return nullptr;
    auto* device = new (std::nothrow) PciDevice;
    if (!device) return nullptr;
    device->impl_ = new (std::nothrow) PciDevice::Impl;
    if (!device->impl_) {
        device->release();
        return nullptr;
    }
    PciDevice::Impl* d = device->impl_;
    d->self = device;
    d->model = model;
    d->info = *info;
    snprintf(d->name, sizeof d->name, "pci%04x,%04x", info->vendorId, info->deviceId);
    d->iommu = KernIommu::create(d->name);
    if (!d->iommu) {
        device->release();
        return nullptr;
    }

    // The header the bus keeps.
    uint8_t* c = d->cfg;
    PutLe(c + PCI_CONFIG_VENDOR_ID, info->vendorId, 2);
    PutLe(c + PCI_CONFIG_DEVICE_ID, info->deviceId, 2);
    c[0x08] = info->revision;
    PutLe(c + 0x09, info->classCode & 0xFFFFFF, 3);
    PutLe(c + 0x2C, info->subsystemVendorId, 2);
    PutLe(c + 0x2E, info->subsystemId, 2);
    c[PCI_CONFIG_INTERRUPT_PIN] = info->legacyInterrupt ? 1 : 0;
    // Of the model's initial command just the interrupt-disable bit is taken. Memory decoding and
    // bus mastering start off, so a driver must turn them on before it uses registers or DMA.
    const uint16_t command = info->command & PCI_COMMAND_INTERRUPT_DISABLE;
    PutLe(c + PCI_CONFIG_COMMAND, command, 2);
    d->command.store(command);
    d->wmask[PCI_CONFIG_COMMAND] = PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER;
    d->wmask[PCI_CONFIG_COMMAND + 1] = PCI_COMMAND_INTERRUPT_DISABLE >> 8;
    // Plain storage: software reads back what it wrote, and nothing in the bus acts on it.
    d->wmask[0x0C] = d->wmask[0x0D] = d->wmask[0x3C] = 0xFF;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        for (int bar = 0; bar < 6; bar++) {
            const uint32_t size = info->barSize[bar];
            if (!size) continue;
            // Rounds up to a multiple of the size, as a BAR is aligned to its own length. With the
            // next address at 0xC0001000 and size 0x4000 the BAR lands at 0xC0004000 and the next
            // one starts from 0xC0008000.
            const uint64_t address = (bus->nextBarAddress + size - 1) & ~uint64_t(size - 1);
            bus->nextBarAddress = address + size;
            if (bus->nextBarAddress > 0xFFFFFFFFull) bus->nextBarAddress = kFirstBarAddress; // reuse; never decoded
            d->hasBar[bar] = true;
            d->bars[bar] = {bar, address, size};
            PutLe(c + PCI_CONFIG_BASE_ADDRESS_0 + 4 * bar, uint32_t(address), 4);
            // Makes the usual sizing probe work: after all ones are written to a 0x4000-byte BAR
            // it reads back 0xFFFFC000. Writing another address changes the register alone, not
            // the entry in bars.
            PutLe(d->wmask + PCI_CONFIG_BASE_ADDRESS_0 + 4 * bar, ~(size - 1) & ~0xFu, 4);
        }
    }
    if (info->msi) {
        c[0x06] = 0; // status is computed
        c[0x34] = PCI_CONFIG_MSI;
        c[PCI_CONFIG_MSI] = 0x05;     // capability id: MSI
        c[PCI_CONFIG_MSI + 2] = 0x80; // 64-bit address capable, one message
        d->wmask[PCI_CONFIG_MSI + 2] = 0x01;
        // The low two address bits stay zero, as a message address is a multiple of four. Address
        // and data are stored for the driver to read back; delivery does not consult them.
        d->wmask[PCI_CONFIG_MSI + 4] = 0xFC;
        for (int i = 5; i < 14; i++) d->wmask[PCI_CONFIG_MSI + i] = 0xFF;
    }
    if (info->legacyInterrupt) {
        // The legacy source comes first, so it is source 0 and the message source 1 when the model
        // has both. With a single kind, that one is source 0.
        d->legacyIndex = d->vectorCount;
        d->vectors[d->vectorCount++].type = KERN_INTERRUPT_TYPE_LEVEL;
    }
    if (info->msi) {
        d->msiIndex = d->vectorCount;
        d->vectors[d->vectorCount++].type = KERN_INTERRUPT_TYPE_MESSAGED | KERN_INTERRUPT_TYPE_EDGE;
    }

    if (pthread_create(&d->deliveryThread, nullptr, PciDevice::Impl::deliveryMain, d) != 0) {
        device->release();
        return nullptr;
    }
    d->deliveryStarted = true;
    // Set before the match, because a driver's first register access can already make the model
    // raise an interrupt or start DMA through this pointer.
    model->device = device;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        try {
            bus->devices.push_back(device);
        } catch (...) {
            device->release();
            return nullptr;
        }
    }
    PciBus::match(bus, device);
    return device;
}

// Unplugs in a fixed order: unlist, silence the interrupts, shut the model off, wait for a running
// match, tell and terminate the driver, then stop the delivery thread. Do not call it from this
// device's interrupt handler, nor from a driver's probe or start for it, because it waits for
// those to finish.
void PciBus_RemoveDevice(PciBus* bus, PciDevice* device)
{
    if (!bus || !device) return;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        auto it = std::find(bus->devices.begin(), bus->devices.end(), device);
        // Whoever erases the entry carries out the removal, so a second call for the same device
        // returns here.
        if (it == bus->devices.end()) return;
        bus->devices.erase(it);
    }
    PciDevice::Impl* d = device->impl_;
    // Fall silent: no new interrupts, no register or DMA access reaches the model.
    {
        std::lock_guard<std::mutex> g(d->irqMutex);
        d->gone = true;
        d->msiPending = false;
        d->lineAsserted = false;
    }
    d->irqCv.notify_all();
    // From here on enter() fails. Once inflight has drained, no register access is left inside the
    // model.
    d->present.store(false);
    while (d->inflight.load() != 0) std::this_thread::yield();

    // A match running on another thread ends at its next step.
    KernService* client = nullptr;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(d->clientMutex);
            if (!d->matching) {
                client = d->client;
                // Taken out under the lock, so getClient gives null before the driver is torn
                // down. With present already false, no later match can put a new one in.
                d->client = nullptr;
                break;
            }
        }
        std::this_thread::yield();
    }
    if (client) {
        client->message(KERN_MESSAGE_SERVICE_IS_TERMINATED, device, nullptr);
        client->terminate(0);
        client->release();
    }
    device->KernService::terminate(0); // inactive: no client opens it any more
    d->stopDelivery();
    // Drops the bus's reference. The object lives on while a register map or another holder still
    // has one.
    device->release();
}

// Tries again to find a driver for a listed device that has none, for instance after an earlier
// attempt failed. True when this call started one; false also when the device already has a
// client.
bool PciBus_Probe(PciBus* bus, PciDevice* device)
{
    if (!bus || !device) return false;
    {
        std::lock_guard<std::mutex> g(bus->mutex);
        if (std::find(bus->devices.begin(), bus->devices.end(), device) == bus->devices.end()) return false;
    }
    return PciBus::match(bus, device);
}
