// The second-generation board's two-wire bus, bit-banged on its open-drain
// GPIO lines (data 29, clock 30), and the routing of the bus addresses the
// driver uses to the board's chips (the HDMI receiver pair behind GPIO 31,
// the EDID memories behind GPIO 7).
#include <cstdint>

#include "common/driver/pci/gen2.h"
#include "common/driver/zet_errno.h"

// Talks to the chips on the board by switching two GPIO lines in software. A line goes high by
// becoming an input, so that the bus can pull it up or a chip can hold it low, and goes low by
// driving 0. Reads and writes both open with Begin, which sends the chip address and register
// number, and end with Stop. The GPIO registers are read, changed and written back without a lock
// here, so callers have to run one at a time.
const gen2_i2c_bus tormel2_i2c_bus = {29, 30};

namespace {

constexpr uint32_t kStretchMs = 100;
// The clock is also given up after this many polls, so that a clock that
// never moves cannot hold the gate.
constexpr uint32_t kStretchPolls = 100000;
constexpr int kClockTimeout = -ZET_ETIMEDOUT;
constexpr int kNoAck = -ZET_EIO;

uint32_t Rd(gen2_board* ext, uint32_t reg) { return os_pci_readl(ext->bar0, reg); }
void Wr(gen2_board* ext, uint32_t reg, uint32_t v) { os_pci_writel(ext->bar0, reg, v); }

struct Bus {
    gen2_board* ext;
    uint32_t sda;
    uint32_t scl;
};

void SdaHi(const Bus& b) { gen2_gpio_direction_input(b.ext, b.sda); }
void SdaLo(const Bus& b) { gen2_gpio_direction_output(b.ext, b.sda, 0); }
void SclLo(const Bus& b) { gen2_gpio_direction_output(b.ext, b.scl, 0); }

// Releases the clock and waits for it to read high (a slave may stretch it).
int SclHi(const Bus& b)
{
    gen2_gpio_direction_input(b.ext, b.scl);
    const uint64_t start = os_get_time();
    for (uint32_t polls = 0; !gen2_gpio_get(b.ext, b.scl); polls++) {
        if (os_get_time() - start > kStretchMs || polls >= kStretchPolls) return kClockTimeout;
        os_udelay(1);
    }
    return 0;
}

void Start(const Bus& b)
{
    // Data falling while the clock is high is the start condition, so both lines must be high on
    // entry. The clock is then pulled low so that data may change.
    SdaLo(b);
    os_udelay(1);
    SclLo(b);
}

void Stop(const Bus& b)
{
    // Data has to be low before the clock rises, because its rise under a high clock is the stop
    // condition. A clock timeout is ignored, and data is released regardless.
    SdaLo(b);
    SclHi(b);
    SdaHi(b);
    os_udelay(1);
}

// 1 acknowledged, 0 not, or the clock error.
int i2c_outb(const Bus& b, uint8_t byte)
{
    for (int i = 7; i >= 0; i--) {
        if ((byte >> i) & 1)
            SdaHi(b);
        else
            SdaLo(b);
        os_udelay(1);
        if (SclHi(b) < 0) return kClockTimeout;
        os_udelay(1);
        SclLo(b);
    }
    // Ninth clock: the data line is released so that the chip can pull it low. A low level means
    // acknowledged and gives 1.
    SdaHi(b);
    os_udelay(1);
    if (SclHi(b) < 0) return kClockTimeout;
    const int ack = !gen2_gpio_get(b.ext, b.sda);
    SclLo(b);
    return ack;
}

int bit_doAddress(const Bus& b, uint8_t address, int read)
{
    // The caller has already sent the first start; a retry sends its own stop and start. A clock
    // timeout is retried like a missing acknowledge, and four failures give kNoAck. Address 0x4C
    // goes out as 0x98 for writing and 0x99 for reading.
    for (int attempt = 0; attempt < 4; attempt++) {
        if (attempt) {
            Stop(b);
            Start(b);
        }
        if (i2c_outb(b, uint8_t(address << 1 | (read ? 1 : 0))) == 1) return 0;
    }
    return kNoAck;
}

int sendbytes(const Bus& b, const uint8_t* data, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const int r = i2c_outb(b, data[i]);
        if (r < 0) return r;
        if (r == 0) return kNoAck;
    }
    return int(count);
}

// Starts a transfer to `reg` of `address`: 0, or the error (the bus stopped).
int Begin(const Bus& b, uint8_t address, uint8_t reg)
{
    Start(b);
    int r = bit_doAddress(b, address, 0);
    if (r == 0) {
        r = i2c_outb(b, reg);
        if (r == 0) r = kNoAck;
        // On success the bus stays open, and the caller has to send the stop.
        if (r == 1) return 0;
    }
    Stop(b);
    return r;
}

bool Refused(zet_board* board, Bus* bus, const gen2_i2c_bus* lines)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->bar0 || ext->fallback || !lines) return true;
    *bus = {ext, lines->sda, lines->scl};
    return false;
}

} // namespace

int gen2_gpio_direction_input(gen2_board* ext, uint32_t line)
{
    Wr(ext, GEN2_GPIO_DIR, Rd(ext, GEN2_GPIO_DIR) | (1u << line));
    return 0;
}

int gen2_gpio_direction_output(gen2_board* ext, uint32_t line, int value)
{
    // The level is set before the direction changes, so the line doesn't briefly drive an old
    // value.
    gen2_gpio_set(ext, line, value);
    Wr(ext, GEN2_GPIO_DIR, Rd(ext, GEN2_GPIO_DIR) & ~(1u << line));
    return 0;
}

void gen2_gpio_set(gen2_board* ext, uint32_t line, int value)
{
    const uint32_t out = Rd(ext, GEN2_GPIO_OUT);
    Wr(ext, GEN2_GPIO_OUT, value ? out | (1u << line) : out & ~(1u << line));
}

int gen2_gpio_get(gen2_board* ext, uint32_t line) { return int((Rd(ext, GEN2_GPIO_IN) >> line) & 1); }

int gen2_i2c_bus_write(zet_board* board, const gen2_i2c_bus* lines, uint8_t address, uint8_t reg, const void* buffer,
                       uint32_t count)
{
    Bus b;
    if (Refused(board, &b, lines)) return -ZET_EFAULT;
    int r = Begin(b, address, reg);
    if (r < 0) return r;
    r = sendbytes(b, static_cast<const uint8_t*>(buffer), count);
    Stop(b);
    return r;
}

int gen2_i2c_bus_read(zet_board* board, const gen2_i2c_bus* lines, uint8_t address, uint8_t reg, void* buffer,
                      uint32_t count)
{
    Bus b;
    if (Refused(board, &b, lines)) return -ZET_EFAULT;
    int r = Begin(b, address, reg);
    if (r < 0) return r;
    // Repeated start, then the address with the read bit.
    SdaHi(b);
    SclHi(b);
    os_udelay(1);
    Start(b);
    r = bit_doAddress(b, address, 1);
    if (r < 0) {
        Stop(b);
        return r;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t n = 0;
    for (; n < count; n++) {
        SdaHi(b);
        uint8_t byte = 0;
        for (int i = 0; i < 8; i++) {
            if (SclHi(b) < 0) {
                Stop(b);
                // A clock that stalls inside a byte gives the number of whole bytes received, so a
                // stall in the third byte returns 2. Callers have to compare the result with the
                // count they asked for.
                return int(n);
            }
            byte = uint8_t(byte << 1 | gen2_gpio_get(b.ext, b.sda));
            SclLo(b);
        }
        out[n] = byte;
        // Data left high after the last byte tells the chip to stop sending and free the line for
        // the stop.
        if (n + 1 < count) SdaLo(b);  // acknowledge all but the last
        os_udelay(1);
        if (SclHi(b) < 0) {
            Stop(b);
            return kClockTimeout;
        }
        SclLo(b);
    }
    Stop(b);
    return int(n);
}

int tormel2_hw_i2c_access(zet_board* board, uint32_t address, uint32_t reg, void* buffer, uint32_t count, int read)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->bar0) return -ZET_EFAULT;
    uint32_t bus = address;
    // These six addresses don't exist on the bus: each pair stands for one chip address, and the
    // low bit selects the receiver through GPIO 31. 0x83 becomes 0x34 with GPIO 31 high, 0x84
    // becomes 0x22 with it low.
    if (address >= 0x80 && address <= 0x85) {
        static constexpr uint8_t kMaps[3] = {0x4C, 0x34, 0x22};  // IO, HDMI, CP
        bus = kMaps[(address - 0x80) / 2];
        if (!ext->fallback) gen2_gpio_set(ext, 31, int(address & 1));
    }
    const bool edid = address == 0x53 || address == 0x54;
    // GPIO 7 is high just for the duration of the access and is lowered again after a failure too.
    if (edid && !ext->fallback) gen2_gpio_set(ext, 7, 1);
    const int r = read ? gen2_i2c_bus_read(board, &tormel2_i2c_bus, uint8_t(bus), uint8_t(reg), buffer, count)
                       : gen2_i2c_bus_write(board, &tormel2_i2c_bus, uint8_t(bus), uint8_t(reg), buffer, count);
    if (edid && !ext->fallback) gen2_gpio_set(ext, 7, 0);
    return r;
}
