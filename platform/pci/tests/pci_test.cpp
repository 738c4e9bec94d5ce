// Simulated PCI bus: configuration space, register windows and their stray
// accesses, legacy and message-signalled interrupts into interrupt event
// sources, bus-master DMA through the IOMMU, personality matching, and
// hot-unplug followed by a new probe.
#include "testsupport/poll.h"
#include "platform/pci/pci.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// Given to Kern_SetLogSink so that the reports the tests provoke on purpose, such as stray
// accesses and refused DMA, stay out of the test output.
void QuietSink(const char*) {}

// A small board: 32-bit registers in BAR0 (4 KiB), BAR2 of 64 KiB.
//   0x00 id (0x12345678), 0x10 interrupt enable, 0x14 interrupt status
//   (write 1 to clear), 0x18 write: sets status bits,
//   0x20/0x24 DMA bus address low/high, 0x28 DMA length, 0x2C DMA go
//   (1: write `pattern` to memory, 2: read memory into `fetched`), 0x30 DMA
//   result (1 done, 2 failed). Configuration register 0x40 is a scratch word.
struct TestBoard {
    // Must stay the first member, because Of() turns the PciModel pointer of a callback into the
    // board by a plain cast.
    PciModel model;
    // Taken by BarRead and BarWrite for the whole access. updateInterrupt and dma take no lock
    // themselves and run with it held, so they must not go back through the register callbacks.
    std::mutex m;
    // 1024 words are the 4096 bytes that Info gives BAR0, so an access lying inside the BAR also
    // lies inside this array.
    uint32_t regs[1024] = {};
    uint32_t scratch = 0;
    std::vector<uint8_t> fetched;
    // Counts register and configuration callbacks. A test compares it before and after an access
    // to prove that the bus never reached the model.
    std::atomic<int> calls{0};
    uint16_t lastCommand = 0;

    // Must follow each change of the enable or status register. The condition is their bitwise
    // AND: enable 1 with status 1 asserts, enable 1 with status 2 does not. The call may come from
    // inside a register write, as the handlers run on the device's delivery thread and not in
    // setInterrupt's caller.
    void updateInterrupt()
    {
        const bool asserted = (regs[0x10 / 4] & regs[0x14 / 4]) != 0;
        model.device->setInterrupt(asserted);
    }
    void dma(uint32_t go)
    {
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. Low 0x1000 and high 1 give 0x100001000.
        const uint64_t bus = regs[0x20 / 4] | uint64_t(regs[0x24 / 4]) << 32;
        const uint32_t length = regs[0x28 / 4];
        bool ok;
        if (go == 1) {
            std::vector<uint8_t> pattern(length);
            // The byte depends only on its index, so a test can compute it again: index 0 gives
            // 0x5A, index 3 gives 0x59, and the sequence repeats after 256 bytes.
            for (uint32_t i = 0; i < length; i++) pattern[i] = uint8_t(i ^ 0x5A);
            ok = model.device->dmaWrite(bus, pattern.data(), length);
        } else {
            // Sized and zeroed before the transfer, because dmaRead writes straight into this
            // storage.
            fetched.assign(length, 0);
            ok = model.device->dmaRead(bus, fetched.data(), length);
        }
        // Written before the register write that started the transfer returns, so a driver can
        // read the result at once without polling.
        regs[0x30 / 4] = ok ? 1 : 2;
    }

    static TestBoard* Of(PciModel* m) { return reinterpret_cast<TestBoard*>(m); }
    static uint64_t BarRead(PciModel* m, int bar, uint64_t offset, int width)
    {
        TestBoard* b = Of(m);
        b->calls++;
        std::lock_guard<std::mutex> g(b->m);
        // BAR2 has no storage. It answers with a fixed pattern that tells it from BAR0 at whatever
        // width is read.
        if (bar != 0) return 0xB2B2B2B2B2B2B2B2ull;
        uint64_t v = 0;
        // Copies only the bytes asked for into a zeroed value, so narrow reads work as on a
        // little-endian bus: with the id 0x12345678, two bytes at offset 2 give 0x1234.
        memcpy(&v, reinterpret_cast<uint8_t*>(b->regs) + offset, size_t(width));
        return v;
    }
    static void BarWrite(PciModel* m, int bar, uint64_t offset, int width, uint64_t value)
    {
        TestBoard* b = Of(m);
        b->calls++;
        std::lock_guard<std::mutex> g(b->m);
        // Narrower or wider writes to BAR0 and writes to BAR2 still count in `calls` but change
        // nothing.
        if (bar != 0 || width != 4) return;
        const uint32_t v = uint32_t(value);
        switch (offset) {
        case 0x00: break;
        // Bits written as 1 are cleared and the others stay: status 3 with 1 written leaves 2.
        // Clearing the last enabled bit drops the interrupt.
        case 0x14: b->regs[0x14 / 4] &= ~v; b->updateInterrupt(); break;
        // Stands in for a hardware event: the bits are added to the status at 0x14, and nothing is
        // stored at 0x18 itself.
        case 0x18: b->regs[0x14 / 4] |= v; b->updateInterrupt(); break;
        case 0x10: b->regs[0x10 / 4] = v; b->updateInterrupt(); break;
        case 0x2C: b->dma(v); break;
        default: b->regs[offset / 4] = v; break;
        }
    }
    static uint32_t ConfigRead(PciModel* m, uint32_t offset, int width)
    {
        TestBoard* b = Of(m);
        b->calls++;
        // Moves the addressed byte to the bottom, since a straddling access arrives byte by byte:
        // offset 0x41 shifts by 8, and 0x43 by 24.
        if (offset >= 0x40 && offset < 0x44) return b->scratch >> (8 * (offset - 0x40));
        return 0;
    }
    static void ConfigWrite(PciModel* m, uint32_t offset, int width, uint32_t value)
    {
        TestBoard* b = Of(m);
        b->calls++;
        // Only a whole-word write at 0x40 is kept; partial writes leave the scratch word as it
        // was.
        if (offset == 0x40 && width == 4) b->scratch = value;
    }
    static void CommandChanged(PciModel* m, uint16_t command) { Of(m)->lastCommand = command; }

    // The initialisers are positional and must keep the slot order of PciModelOps.
    static constexpr PciModelOps kOps = {BarRead, BarWrite, ConfigRead, ConfigWrite, CommandChanged};

    TestBoard()
    {
        model.ops = &kOps;
        // Stays null until PciBus_AddDevice sets it, so updateInterrupt and dma may run only once
        // the board is plugged in.
        model.device = nullptr;
        regs[0] = 0x12345678;
    }
};

PciModelInfo Info(uint16_t deviceId, bool legacy, bool msi)
{
    // Zeroed first, so the four BARs not set below do not exist and the command register starts
    // clear.
    PciModelInfo info{};
    info.vendorId = 0x5555;
    info.deviceId = deviceId;
    info.subsystemVendorId = 0x5555;
    info.subsystemId = 1;
    info.revision = 3;
    info.classCode = 0x048000;
    info.barSize[0] = 4096;
    info.barSize[2] = 65536;
    info.legacyInterrupt = legacy;
    info.msi = msi;
    return info;
}

// Owns the bus and at most one register map; the board is a member, so it outlives TearDown, in
// which the bus may still call it. A test that releases `map` itself must set it to null.
class PciTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kern_SetLogSink(QuietSink);
        bus = PciBus_Create();
        ASSERT_NE(bus, nullptr);
    }
    void TearDown() override
    {
        // The map goes before the bus that its device sits on, and the log sink is restored last
        // so that removal is still quiet.
        if (map) map->release();
        PciBus_Delete(bus);
        Kern_SetLogSink(nullptr);
    }
    // Leaves the result in `device` even when it is NULL, so callers assert on it before going on.
    PciDevice* Plug(bool legacy = true, bool msi = true, uint16_t deviceId = 0x3A00)
    {
        const PciModelInfo info = Info(deviceId, legacy, msi);
        device = PciBus_AddDevice(bus, &board.model, &info);
        return device;
    }
    PciMemoryMap* MapBar0()
    {
        map = device->mapDeviceMemoryWithRegister(0x10);
        return map;
    }

    PciBus* bus = nullptr;
    TestBoard board;
    PciDevice* device = nullptr;
    PciMemoryMap* map = nullptr;
};

TEST_F(PciTest, ConfigurationSpaceHasTheStandardHeader)
{
    ASSERT_NE(Plug(true, true), nullptr);
    EXPECT_EQ(board.model.device, device);
    EXPECT_EQ(device->configRead16(PCI_CONFIG_VENDOR_ID), 0x5555);
    EXPECT_EQ(device->configRead16(PCI_CONFIG_DEVICE_ID), 0x3A00);
    // Class code 0x048000 sits in the upper 24 bits and revision 3 in the lowest byte.
    EXPECT_EQ(device->configRead32(0x08), 0x04800003u);
    // Subsystem id 1 is the high half and subsystem vendor 0x5555 the low half.
    EXPECT_EQ(device->configRead32(0x2C), 0x00015555u);
    EXPECT_EQ(device->configRead8(PCI_CONFIG_INTERRUPT_PIN), 1);
    EXPECT_EQ(device->configRead16(PCI_CONFIG_STATUS) & PCI_STATUS_CAPABILITIES, PCI_STATUS_CAPABILITIES);
    // Register 0x34 points to the first capability, and the byte found there, 0x05, is the
    // standard id of MSI.
    EXPECT_EQ(device->configRead8(0x34), PCI_CONFIG_MSI);
    EXPECT_EQ(device->configRead8(PCI_CONFIG_MSI), 0x05);
    // BAR sizing: all ones written, the size mask read back.
    const uint32_t bar0 = device->configRead32(PCI_CONFIG_BASE_ADDRESS_0);
    // A 4096-byte BAR decodes the low 12 address bits itself, so these read back as zero and leave
    // 0xFFFFF000. The assigned address is saved first because this write replaces it.
    device->configWrite32(PCI_CONFIG_BASE_ADDRESS_0, 0xFFFFFFFF);
    EXPECT_EQ(device->configRead32(PCI_CONFIG_BASE_ADDRESS_0), 0xFFFFF000u);
    device->configWrite32(PCI_CONFIG_BASE_ADDRESS_0, bar0);
    EXPECT_EQ(device->configRead32(PCI_CONFIG_BASE_ADDRESS_0), bar0);
    EXPECT_EQ(device->configRead32(PCI_CONFIG_BASE_ADDRESS_0 + 4), 0u); // no BAR1
    // Read-only words stay.
    device->configWrite16(PCI_CONFIG_VENDOR_ID, 0x1234);
    EXPECT_EQ(device->configRead16(PCI_CONFIG_VENDOR_ID), 0x5555);
    EXPECT_EQ(device->configRead32(0x1000), 0xFFFFFFFFu);
}

TEST_F(PciTest, DeviceSpecificConfigurationGoesToTheModel)
{
    ASSERT_NE(Plug(true, false), nullptr);
    // The low byte 0x0D returns in the read at 0x3D below: bytes 0x3D to 0x3F come from the header
    // as 1, 0, 0, and byte 0x40 from the model lands on top, giving 0x0D000001.
    device->configWrite32(0x40, 0xCAFEF00D);
    EXPECT_EQ(board.scratch, 0xCAFEF00Du);
    EXPECT_EQ(device->configRead32(0x40), 0xCAFEF00Du);
    // Straddling the header's end: the interrupt pin and reserved byte, then the model's two.
    EXPECT_EQ(device->configRead32(0x3D), 0x0D000001u);
    EXPECT_EQ(device->configRead8(0x34), 0); // no capabilities without MSI
}

TEST_F(PciTest, CommandBitsReportTheirPreviousState)
{
    ASSERT_NE(Plug(), nullptr);
    EXPECT_FALSE(device->setMemoryEnable(true));
    EXPECT_TRUE(device->setMemoryEnable(true));
    EXPECT_FALSE(device->setBusMasterEnable(true));
    EXPECT_FALSE(device->setIOEnable(true));
    EXPECT_EQ(device->command(), PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
    EXPECT_EQ(board.lastCommand, device->command());
    device->setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_INTERRUPT_DISABLE, PCI_COMMAND_INTERRUPT_DISABLE);
    const uint32_t old = device->setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_INTERRUPT_DISABLE, 0);
    // The 32-bit register at 0x04 holds the status in its high half, so only the low half is
    // compared: 0x0400 for interrupt disable plus 0x0007 for the three enables.
    EXPECT_EQ(old & 0xFFFF, 0x0407u);
    EXPECT_EQ(device->command(), 0x0007);
    EXPECT_TRUE(device->setIOEnable(false));
    EXPECT_EQ(device->command(), 0x0006);
}

// A board can come up with its level interrupt masked; no other command bit
// is on before the platform sets it.
TEST_F(PciTest, TheCommandRegisterStartsAsTheModelSays)
{
    PciModelInfo info = Info(0x3A00, true, true);
    // Asks for 0x0406; only 0x0400 may survive, as the other bits are the platform's to set.
    info.command = PCI_COMMAND_INTERRUPT_DISABLE | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER;
    device = PciBus_AddDevice(bus, &board.model, &info);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->command(), PCI_COMMAND_INTERRUPT_DISABLE);
    EXPECT_EQ(device->configRead16(PCI_CONFIG_COMMAND), PCI_COMMAND_INTERRUPT_DISABLE);
}

TEST_F(PciTest, RegisterWindowsReachTheModel)
{
    ASSERT_NE(Plug(), nullptr);
    device->setMemoryEnable(true);
    ASSERT_NE(MapBar0(), nullptr);
    EXPECT_EQ(map->getLength(), 4096u);
    EXPECT_EQ(map->getVirtualAddress(), device->getDeviceMemoryWithRegister(0x10)->address);
    EXPECT_EQ(map->read32(0), 0x12345678u);
    EXPECT_EQ(map->read16(2), 0x1234);
    // The id lies in memory as 78 56 34 12, so byte 1 is 0x56.
    EXPECT_EQ(map->read8(1), 0x56);
    map->write32(0x40, 0xA5A5A5A5);
    EXPECT_EQ(map->read32(0x40), 0xA5A5A5A5u);
    EXPECT_EQ(device->strayAccessCount(), 0u);
    PciMemoryMap* bar2 = device->mapDeviceMemoryWithRegister(0x18);
    ASSERT_NE(bar2, nullptr);
    EXPECT_EQ(bar2->getLength(), 65536u);
    // 0xFFFC is the last aligned word of the 64 KiB window.
    EXPECT_EQ(bar2->read32(0xFFFC), 0xB2B2B2B2u);
    bar2->release();
    EXPECT_EQ(device->getDeviceMemoryWithRegister(0x14), nullptr); // no BAR1
    // 0x28 is 0x10 + 4 x 6, one past the last index, 5.
    EXPECT_EQ(device->getDeviceMemoryWithRegister(0x28), nullptr); // "BAR6"
    // Lies between two BAR registers, so it names none.
    EXPECT_EQ(device->getDeviceMemoryWithRegister(0x11), nullptr);
    EXPECT_EQ(device->mapDeviceMemoryWithRegister(0x28), nullptr);
}

// One access the bus must refuse. The name becomes the test's suffix, so it has to be unique and
// made of letters and digits.
struct StrayAccess {
    const char* name;
    bool memoryOn;
    uint64_t offset;
    int width;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StrayAccess.
void PrintTo(const StrayAccess& c, std::ostream* os)
{
    *os << c.name << ": offset 0x" << std::hex << c.offset << std::dec << ", " << c.width << " bytes"
        << (c.memoryOn ? "" : ", memory decoding off");
}

class PciStrayTest : public PciTest, public ::testing::WithParamInterface<StrayAccess> {};

TEST_P(PciStrayTest, ReadsAllOnesWritesNothingAndIsReported)
{
    const StrayAccess& c = GetParam();
    ASSERT_NE(Plug(), nullptr);
    device->setMemoryEnable(c.memoryOn);
    ASSERT_NE(MapBar0(), nullptr);
    // Taken after plugging in and mapping, so that only the two accesses under test could move the
    // count.
    const int before = board.calls;
    uint64_t v = 0;
    switch (c.width) {
    case 2: v = map->read16(c.offset); map->write16(c.offset, 0); break;
    case 4: v = map->read32(c.offset); map->write32(c.offset, 0); break;
    default: v = map->read64(c.offset); map->write64(c.offset, 0); break;
    }
    // Eight bytes are handled apart, since a shift by 64 is undefined. For two bytes the formula
    // gives 0x10000 - 1 = 0xFFFF.
    EXPECT_EQ(v, c.width == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * c.width)) - 1);
    EXPECT_EQ(board.calls, before);
    // One for the read and one for the write.
    EXPECT_EQ(device->strayAccessCount(), 2u);
}

// The first two rows are misaligned and the third starts just past the BAR. The fourth covers
// bytes 4092 to 4099, and 4092 is not a multiple of 8 either: an aligned access cannot straddle
// the end. The last would be valid with decoding on, so it tests that switch alone.
const StrayAccess kStrayAccesses[] = {
    {"OddSixteenBitAccess", true, 0x41, 2},
    {"ThirtyTwoBitAccessAtTwo", true, 0x42, 4},
    {"AccessPastTheBar", true, 4096, 4},
    {"AccessStraddlingTheEnd", true, 4092, 8},
    {"AccessWithMemoryDecodingOff", false, 0, 4},
};

INSTANTIATE_TEST_SUITE_P(Accesses, PciStrayTest, ::testing::ValuesIn(kStrayAccesses),
                         [](const ::testing::TestParamInfo<StrayAccess>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Interrupts into a work loop, as a driver sets them up.

struct IrqDriver final : public KernObject {
    // This reference is the driver's own and is given up in the destructor, whereas `regs` is
    // borrowed from the fixture and not released here.
    KernWorkLoop* loop = KernWorkLoop::workLoop();
    PciMemoryMap* regs = nullptr;
    std::atomic<int> filters{0};
    std::atomic<int> actions{0};
    std::atomic<bool> clearInAction{true};
    ~IrqDriver() override { loop->release(); }
};

// Runs on the delivery thread and decides from the board's registers whether the interrupt is the
// driver's; true lets IrqAction follow. If a register write raised the interrupt, the reads here
// wait for the board's mutex until that write is done.
bool IrqFilter(KernObject* owner, KernInterruptEventSource*)
{
    auto* d = static_cast<IrqDriver*>(owner);
    d->filters++;
    return (d->regs->read32(0x14) & d->regs->read32(0x10)) != 0;
}

void IrqAction(KernObject* owner, KernInterruptEventSource*, int)
{
    auto* d = static_cast<IrqDriver*>(owner);
    d->actions++;
    // All ones clears each status bit, so the condition drops. Skipping it leaves a level
    // interrupt asserted, which makes it come again.
    if (d->clearInAction) d->regs->write32(0x14, 0xFFFFFFFF);
}

class PciInterruptTest : public PciTest {
protected:
    // Sets up a source on interrupt `index` of a device with the given interrupts.
    void Start(bool legacy, bool msi, int index)
    {
        ASSERT_NE(Plug(legacy, msi), nullptr);
        device->setMemoryEnable(true);
        ASSERT_NE(MapBar0(), nullptr);
        driver = new IrqDriver;
        // Set before the source exists, because the filter reads registers through it.
        driver->regs = map;
        source = KernInterruptEventSource::interruptEventSource(driver, IrqAction, IrqFilter, device, index);
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(driver->loop->addEventSource(source), KERN_SUCCESS);
        // The board's enable bit comes last, so no interrupt can arise before the source is on the
        // work loop.
        map->write32(0x10, 1);
    }
    void TearDown() override
    {
        // `source` and `driver` stay null in a test that does not call Start. Otherwise the source
        // is silenced and taken off the loop first, then the driver goes with its loop, and the
        // base class releases the map last because filter and action use it.
        if (source) {
            source->disable();
            driver->loop->removeEventSource(source);
            source->release();
        }
        if (driver) driver->release();
        PciTest::TearDown();
    }
    IrqDriver* driver = nullptr;
    KernInterruptEventSource* source = nullptr;
};

TEST_F(PciInterruptTest, InterruptIndicesListLegacyThenMessaged)
{
    ASSERT_NE(Plug(true, true), nullptr);
    int type = -1;
    ASSERT_EQ(device->getInterruptType(0, &type), KERN_SUCCESS);
    EXPECT_EQ(type, KERN_INTERRUPT_TYPE_LEVEL);
    ASSERT_EQ(device->getInterruptType(1, &type), KERN_SUCCESS);
    EXPECT_TRUE(type & KERN_INTERRUPT_TYPE_MESSAGED);
    // With two interrupts the indices end at 1.
    EXPECT_NE(device->getInterruptType(2, &type), KERN_SUCCESS);
}

TEST_F(PciInterruptTest, MessageSignalledInterruptRunsFilterThenAction)
{
    // Index 1 is the MSI here because the legacy interrupt takes index 0.
    Start(true, true, 1);
    // The capability's control word is at offset 2, and its bit 0 is the enable that registering
    // the index turned on.
    EXPECT_EQ(device->configRead16(PCI_CONFIG_MSI + 2) & 1, 1); // MSI on
    // Status bit 0 meets the enable bit set by Start, so the condition changes to asserted and one
    // message goes out.
    map->write32(0x18, 1);
    ASSERT_TRUE(Eventually([&] { return driver->actions == 1; }));
    EXPECT_EQ(driver->filters, 1);
    // The next event sends the next message.
    map->write32(0x18, 1);
    ASSERT_TRUE(Eventually([&] { return driver->actions == 2; }));
}

TEST_F(PciInterruptTest, LegacyInterruptWaitsForTheInterruptDisableBitToClear)
{
    Start(true, true, 0);
    device->setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_INTERRUPT_DISABLE, PCI_COMMAND_INTERRUPT_DISABLE);
    map->write32(0x18, 1);
    // Nothing can be awaited when no call is expected, so the delivery thread gets time in which a
    // wrong call would show.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(driver->filters, 0);
    // The status bit shows the asserted line even while the command register holds back its
    // delivery.
    EXPECT_EQ(device->configRead16(PCI_CONFIG_STATUS) & PCI_STATUS_INTERRUPT, PCI_STATUS_INTERRUPT);
    // The line is still asserted, so clearing the bit delivers the interrupt without a new event
    // from the board.
    device->setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_INTERRUPT_DISABLE, 0);
    ASSERT_TRUE(Eventually([&] { return driver->actions == 1; }));
    EXPECT_EQ(device->configRead16(PCI_CONFIG_STATUS) & PCI_STATUS_INTERRUPT, 0);
}

TEST_F(PciInterruptTest, LevelStillAssertedAfterTheActionComesAgain)
{
    Start(true, false, 0);
    driver->clearInAction = false;
    map->write32(0x18, 1);
    ASSERT_TRUE(Eventually([&] { return driver->actions >= 2; })); // unmasked while still asserted
    // From here on the next action clears the status and ends the repetition.
    driver->clearInAction = true;
    // Waits for the status to clear, then gives an action already under way time to finish before
    // the count is taken. An unchanged count after another pause shows that the repetition has
    // stopped.
    const int settled = [&] {
        Eventually([&] { return (map->read32(0x14) & 1) == 0; });
        std::this_thread::sleep_for(20ms);
        return int(driver->actions);
    }();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(driver->actions, settled);
}

TEST_F(PciInterruptTest, DisabledSourceHearsNothing)
{
    // Without a legacy interrupt the MSI moves down to index 0.
    Start(false, true, 0);
    source->disable();
    map->write32(0x18, 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(driver->filters, 0);
    // Counts handler calls at the device, so it shows that nothing was delivered at all, not
    // merely that the filter was skipped.
    EXPECT_EQ(device->interruptsDelivered(), 0u);
}

// ---------------------------------------------------------------------------
// Bus-master DMA

TEST_F(PciTest, BusMasterDmaGoesThroughTheIommu)
{
    ASSERT_NE(Plug(), nullptr);
    device->setMemoryEnable(true);
    ASSERT_NE(MapBar0(), nullptr);
    std::vector<uint8_t> memory(6000, 0);
    KernMemoryDescriptor* md = KernMemoryDescriptor::withAddressRange(memory.data(), memory.size(), KERN_DIRECTION_IN_OUT);
    KernDmaCommand* cmd = KernDmaCommand::withSpecification(device->iommu(), 64, KERN_PAGE_SIZE, 0, 1);
    ASSERT_EQ(cmd->setMemoryDescriptor(md, true), KERN_SUCCESS);
    KernDmaSegment seg;
    uint64_t offset = 0;
    // Room for a single segment, so only the first part of the 6000 bytes is used below.
    uint32_t n = 1;
    ASSERT_EQ(cmd->genIOVMSegments(&offset, &seg, &n), KERN_SUCCESS);
    // Address and length must be in place before the write to 0x2C, which runs the whole transfer
    // before it returns. The parameter `bus` is a bus address and hides the fixture's member of
    // that name.
    auto go = [&](uint64_t bus, uint32_t length, uint32_t what) {
        map->write32(0x20, uint32_t(bus));
        map->write32(0x24, uint32_t(bus >> 32));
        map->write32(0x28, length);
        map->write32(0x2C, what);
        return map->read32(0x30);
    };
    // Bus mastering off: refused.
    EXPECT_EQ(go(seg.address, uint32_t(seg.length), 1), 2u);
    EXPECT_EQ(device->refusedDmaCount(), 1u);
    device->setBusMasterEnable(true);
    EXPECT_EQ(go(seg.address, uint32_t(seg.length), 1), 1u);
    for (uint64_t i = 0; i < seg.length; i++) ASSERT_EQ(memory[i], uint8_t(i ^ 0x5A));
    // Reads back the start of what the previous transfer wrote, so byte 3 must be 3 ^ 0x5A = 0x59.
    EXPECT_EQ(go(seg.address, 16, 2), 1u);
    EXPECT_EQ(board.fetched[3], uint8_t(3 ^ 0x5A));
    // One byte beyond the segment's page: caught by the IOMMU.
    EXPECT_EQ(go(seg.address + seg.length - 4, 8, 1), 2u);
    // The transfer began four bytes before the segment's end and asked for eight, so its last four
    // lay outside; it counts as one fault.
    EXPECT_EQ(device->iommu()->faultCount(), 1u);
    cmd->release();
    md->release();
}

// ---------------------------------------------------------------------------
// Matching, life cycle and hot-unplug

struct Counters {
    // Shared by all driver instances made with the same context, so the counts add up across a
    // replug.
    std::atomic<int> inits{0}, probes{0}, starts{0}, stops{0}, terminates{0}, frees{0}, messages{0};
    std::atomic<uint32_t> lastMessage{0};
    bool startResult = true;
    bool legacy = false;
};

// Counts each life-cycle call and mostly hands on to KernService. It opens its provider in start
// and closes it in stop, so the two must stay paired.
class TestDriver final : public KernService {
public:
    explicit TestDriver(Counters* c) : c_(c) {}
    bool init(KernDictionary* personality) override
    {
        c_->inits++;
        if (!KernService::init(personality)) return false;
        if (KernDictionary* config = personality->getDictionary("Configuration")) {
            bool legacy = false;
            // `legacy` changes only when the key is present; otherwise the default in Counters
            // stands.
            if (config->getBool("UseLegacyInterrupts", &legacy)) c_->legacy = legacy;
        }
        return true;
    }
    KernService* probe(KernService* provider, int32_t* score) override
    {
        c_->probes++;
        return KernService::probe(provider, score);
    }
    bool start(KernService* provider) override
    {
        c_->starts++;
        // With startResult false the provider is not opened, so a failed start leaves nothing to
        // close.
        return c_->startResult && provider->open(this);
    }
    void stop(KernService* provider) override
    {
        c_->stops++;
        provider->close(this);
    }
    bool terminate(uint32_t options) override
    {
        c_->terminates++;
        return KernService::terminate(options);
    }
    KernReturn message(uint32_t type, KernService*, void*) override
    {
        c_->messages++;
        c_->lastMessage = type;
        return KERN_SUCCESS;
    }

protected:
    void free() override
    {
        // Counted before the base class's free, while the object holding `c_` certainly still
        // exists.
        c_->frees++;
        KernService::free();
    }

private:
    Counters* c_;
};

// The new object's first reference passes to the bus.
KernService* MakeDriver(void* context) { return new TestDriver(static_cast<Counters*>(context)); }

// The caller owns the result and may release it right after PciBus_AddDriver, which retains it.
// EXPECT is used because ASSERT cannot return from a function with a result.
KernDictionary* Personality(const char* text)
{
    KernDictionary* d = KernDictionary::parse(text, nullptr, 0);
    EXPECT_NE(d, nullptr);
    return d;
}

TEST(PciMatch, IdsAndMasksMatchAsThePersonalitySays)
{
    KernDictionary* p = Personality("IOPCIMatch = \"0x3a005555  0x3b005555 0x3d00ffff&0xff00ffff\"\n");
    EXPECT_TRUE(PciBus_Matches(p, 0x5555, 0x3A00));
    EXPECT_TRUE(PciBus_Matches(p, 0x5555, 0x3B00));
    // An entry without a mask compares the whole id, so 0x3B10 differs from 0x3B00.
    EXPECT_FALSE(PciBus_Matches(p, 0x5555, 0x3B10));
    // The id 0x3D42FFFF masked with 0xFF00FFFF is 0x3D00FFFF, which equals the entry: the mask
    // drops the low byte of the device id.
    EXPECT_TRUE(PciBus_Matches(p, 0xFFFF, 0x3D42));
    EXPECT_FALSE(PciBus_Matches(p, 0x5556, 0x3A00));
    p->release();
    // The first entry is not a number and the second has no mask after its '&'. Such an entry
    // matches nothing, even though the second one's id would fit.
    p = Personality("IOPCIMatch = \"junk 0x40005555&\"\n");
    Kern_SetLogSink(QuietSink);
    EXPECT_FALSE(PciBus_Matches(p, 0x5555, 0x4000));
    Kern_SetLogSink(nullptr);
    p->release();
}

// Drivers outlive the test body (the bus terminates them at tear-down).
class PciLifeTest : public PciTest {
protected:
    // Fixture members, because the bus still calls the drivers in TearDown and they count to the
    // end. `low` and `high` tell two competing drivers apart.
    Counters c, low, high;
};

TEST_F(PciLifeTest, MatchingDriverStartsWithItsPersonality)
{
    KernDictionary* p = Personality("IOPCIMatch = \"0x3a005555\"\nConfiguration.UseLegacyInterrupts = true\n");
    ASSERT_TRUE(PciBus_AddDriver(bus, p, MakeDriver, &c));
    p->release();
    ASSERT_NE(Plug(), nullptr);
    ASSERT_NE(device->getClient(), nullptr);
    EXPECT_EQ(device->getClient()->getProvider(), device);
    EXPECT_EQ(c.inits, 1);
    EXPECT_EQ(c.probes, 1);
    EXPECT_EQ(c.starts, 1);
    EXPECT_TRUE(c.legacy);
    // The open comes from TestDriver::start, with the driver itself as the client.
    EXPECT_TRUE(device->isOpen(device->getClient()));
}

TEST_F(PciLifeTest, DeviceWithoutDriverIsProbedWhenOneArrives)
{
    ASSERT_NE(Plug(true, true, 0x3B00), nullptr);
    EXPECT_EQ(device->getClient(), nullptr);
    KernDictionary* other = Personality("IOPCIMatch = \"0x3a005555\"\n");
    ASSERT_TRUE(PciBus_AddDriver(bus, other, MakeDriver, &c));
    other->release();
    // A personality that does not match gets no driver initialised.
    EXPECT_EQ(c.inits, 0);
    KernDictionary* p = Personality("IOPCIMatch = \"0x3a005555 0x3b005555\"\n");
    ASSERT_TRUE(PciBus_AddDriver(bus, p, MakeDriver, &c));
    p->release();
    EXPECT_NE(device->getClient(), nullptr);
    EXPECT_EQ(c.starts, 1);
}

TEST_F(PciLifeTest, HigherScoreGoesFirstAndAFailedStartLetsTheNextTry)
{
    high.startResult = false;
    KernDictionary* a = Personality("IOPCIMatch = \"0x3a005555\"\nIOProbeScore = 10\n");
    KernDictionary* b = Personality("IOPCIMatch = \"0x3a005555\"\nIOProbeScore = 20\n");
    ASSERT_TRUE(PciBus_AddDriver(bus, a, MakeDriver, &low));
    // Registered second but with score 20 against 10, so it is tried first.
    ASSERT_TRUE(PciBus_AddDriver(bus, b, MakeDriver, &high));
    a->release();
    b->release();
    ASSERT_NE(Plug(), nullptr);
    EXPECT_EQ(high.starts, 1);
    EXPECT_EQ(high.frees, 1); // released after its start failed
    EXPECT_EQ(low.starts, 1);
    EXPECT_EQ(low.frees, 0);
    // False here means that no new driver started, since the one with the lower score already has
    // the device.
    EXPECT_FALSE(PciBus_Probe(bus, device)); // already driven
}

TEST_F(PciLifeTest, HotUnplugTerminatesTheDriverSilencesTheBoardAndAReprobeStartsAnew)
{
    KernDictionary* p = Personality("IOPCIMatch = \"0x3a005555\"\n");
    ASSERT_TRUE(PciBus_AddDriver(bus, p, MakeDriver, &c));
    p->release();
    ASSERT_NE(Plug(), nullptr);
    device->setMemoryEnable(true);
    device->setBusMasterEnable(true);
    ASSERT_NE(MapBar0(), nullptr); // the test keeps a window, as a driver that lingers would
    EXPECT_EQ(map->read32(0), 0x12345678u);

    PciBus_RemoveDevice(bus, device);
    EXPECT_EQ(c.messages, 1);
    EXPECT_EQ(c.lastMessage, KERN_MESSAGE_SERVICE_IS_TERMINATED);
    EXPECT_EQ(c.terminates, 1);
    EXPECT_EQ(c.stops, 1);
    EXPECT_EQ(c.frees, 1);
    // Taken after the removal, so the accesses through the kept map must leave it unchanged.
    const int calls = board.calls;
    EXPECT_EQ(map->read32(0), 0xFFFFFFFFu);
    map->write32(0x40, 1);
    EXPECT_EQ(board.calls, calls);
    EXPECT_EQ(map->read32(0x40), 0xFFFFFFFFu);
    EXPECT_EQ(device->strayAccessCount(), 0u); // a removed board is not a driver's fault
    EXPECT_FALSE(device->isPresent());
    EXPECT_TRUE(device->isInactive());
    EXPECT_FALSE(device->open(device)); // nobody opens a removed board
    map->release();
    // Keeps TearDown from releasing the same map twice.
    map = nullptr;

    // The same board plugged in again is probed anew.
    ASSERT_NE(Plug(), nullptr);
    // The counters carry on from the first driver, so the second instance brings starts to 2.
    EXPECT_EQ(c.starts, 2);
    EXPECT_NE(device->getClient(), nullptr);
    PciBus_RemoveDevice(bus, device);
    EXPECT_EQ(c.frees, 2);
}

TEST_F(PciTest, BadModelInfoIsRefused)
{
    PciModelInfo info = Info(0x3A00, true, true);
    // Within the size limits but not a power of two.
    info.barSize[1] = 3000;
    EXPECT_EQ(PciBus_AddDevice(bus, &board.model, &info), nullptr);
    // 512 MiB is a power of two but above the 256 MiB limit.
    info.barSize[1] = 512u << 20;
    EXPECT_EQ(PciBus_AddDevice(bus, &board.model, &info), nullptr);
}

} // namespace
