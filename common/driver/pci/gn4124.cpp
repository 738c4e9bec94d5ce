// The GN4124 bridge: board type (bring-up, application-layer start, reset,
// shutdown, interrupts and the deferred DMA handler), register access, the
// two-wire master, the boot EEPROM with its scan, and the FPGA configuration
// loader in GPIO and state-machine mode.
#include "common/driver/pci/gn4124.h"

#include <cstdio>
#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

namespace {

// Brings up a board whose FPGA sits behind a PCI bridge and moves data from it by DMA.
// gn4124_init_hw sets GPIO and bus speed, loads the FPGA, starts its application layer, scans the
// EEPROM and then runs the grabber and FPGA set-up; gn4124_reset repeats the load and later steps
// without the scan. FPGA-specific work goes through an operations table. For a transfer,
// gn4124_do_grab publishes a record in e->pending, the interrupt handler queues the deferred
// handler, and that one advances the record under the board's spin lock and sets the event the
// caller waits on.
constexpr uint32_t kClockMask = 0x07F7F3FF;
// Counts the polls after a first read, so the bus gets 5000 looks in total; kClockLockPolls works
// the same way.
constexpr uint32_t kI2cBusPolls = 4999;
constexpr uint32_t kI2cWaitPolls = 5000;
constexpr uint32_t kClockLockPolls = 9999;
constexpr uint32_t kFclPolls = 1000000;

os_pci_bar* Bar4(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    return e ? e->bar4 : nullptr;
}

void* Fpga(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    return e ? e->fpga : nullptr;
}

// Needs the extension in place and the two parts set by gn4124_init_hw. Callers OR their control
// bits into the low byte, which this value leaves free.
uint16_t Divider(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    return uint16_t(e->twi_div_a | e->twi_div_b);
}

// These registers belong to the FPGA, not the bridge, so the FPGA must be loaded and its
// application layer running.
void Indicators(zet_board* board, uint8_t dma, uint8_t ready, uint8_t measure)
{
    fpga_writeb(board, 0x40, dma);
    fpga_writeb(board, 0x41, ready);
    fpga_writeb(board, 0x42, measure);
}

}  // namespace

// An FPGA object starts with a pointer to its operations table, so the object's address is read as
// a pointer to that pointer. New FPGA types must keep the pointer first.
const gn4124_fpga_ops* gn4124_fpga_of(zet_board* board)
{
    void* f = Fpga(board);
    return f ? *static_cast<const gn4124_fpga_ops* const*>(f) : nullptr;
}

// ---------------------------------------------------------------------------
// Registers

uint32_t gn4124_readl(zet_board* board, uint32_t offset) { return os_pci_readl(Bar4(board), offset); }

// The read-back makes the posted write reach the bridge before the function returns, so delays and
// later steps count from then. FIFO and two-wire data writes use os_pci_writel directly and skip
// it.
void gn4124_writel(zet_board* board, uint32_t offset, uint32_t value)
{
    os_pci_writel(Bar4(board), offset, value);
    (void)os_pci_readl(Bar4(board), offset);
}

uint16_t gn4124_readw(zet_board* board, uint32_t offset) { return os_pci_readw(Bar4(board), offset); }

void gn4124_writew(zet_board* board, uint32_t offset, uint16_t value)
{
    os_pci_writew(Bar4(board), offset, value);
    (void)os_pci_readw(Bar4(board), offset);
}

void gn4124_gpio_set_out(zet_board* board, uint32_t bit, int on)
{
    const uint32_t v = gn4124_readl(board, GN4124_GPIO_OUT);
    const uint32_t n = on ? v | (1u << bit) : v & ~(1u << bit);
    // An unchanged value is not written. Setting bit 15 with 0x0001 in the register writes 0x8001;
    // repeating the call writes nothing.
    if (n != v) gn4124_writel(board, GN4124_GPIO_OUT, n);
}

void gn4124_gpio_mask_all(zet_board* board) { gn4124_writel(board, GN4124_GPIO_INT_MASK_SET, 0xFFFF); }

// ---------------------------------------------------------------------------
// Two-wire master

namespace {

// The error bit is tested before the completion bit, so a transfer showing both counts as failed.
// -ZET_EAGAIN invites one more try from the callers, while a timeout returns -ZET_EIO and is not
// repeated.
int I2cWait(zet_board* board)
{
    for (uint32_t i = 0; i < kI2cWaitPolls; i++) {
        const uint16_t s = gn4124_readw(board, GN4124_TWI_IRT_STATUS);
        if (s & 0x04) {
            zetcom_log(3, "TWI_IRT_STATUS=%04X after %d iterations\n", s, int(i + 1));
            return -ZET_EAGAIN;
        }
        if (s & 0x01) return 0;
    }
    zetcom_log(3, "timeout waiting for I2C transfer completion\n");
    return -ZET_EIO;
}

int I2cTryWriteOnce(zet_board* board, uint32_t addr, uint32_t reg, const uint8_t* bytes, uint32_t k)
{
    (void)gn4124_readw(board, GN4124_TWI_IRT_STATUS);
    (void)gn4124_readw(board, GN4124_TWI_STATUS);
    gn4124_writew(board, GN4124_TWI_CTRL, uint16_t(Divider(board) | 0x4E));
    os_pci_writel(Bar4(board), GN4124_TWI_DATA, reg);
    // The size includes the register byte queued first, so k = 7 gives 8, the largest transfer the
    // callers ask for.
    os_pci_writeb(Bar4(board), GN4124_TWI_SIZE, uint8_t(k + 1));
    for (uint32_t i = 0; i < k; i++) os_pci_writel(Bar4(board), GN4124_TWI_DATA, bytes[i]);
    // Writing the address starts the transfer, so control, size and data must be in place before
    // it.
    os_pci_writew(Bar4(board), GN4124_TWI_ADDRESS, uint16_t(addr));
    return I2cWait(board);
}

// One repeat is made, and only for -ZET_EAGAIN. A second one becomes -ZET_EIO, so callers never
// see the retry code.
int I2cWriteOnce(zet_board* board, uint32_t addr, uint32_t reg, const uint8_t* bytes, uint32_t k)
{
    int r = I2cTryWriteOnce(board, addr, reg, bytes, k);
    if (r == -ZET_EAGAIN) r = I2cTryWriteOnce(board, addr, reg, bytes, k);
    if (r == -ZET_EAGAIN) {
        zetcom_log(3, "Giving up...\n");
        return -ZET_EIO;
    }
    return r;
}

int I2cTryWriteb(zet_board* board, uint32_t addr, uint32_t reg, uint8_t value)
{
    gn4124_writew(board, GN4124_TWI_CTRL, uint16_t(Divider(board) | 0x4E));
    os_pci_writel(Bar4(board), GN4124_TWI_DATA, reg);
    os_pci_writel(Bar4(board), GN4124_TWI_DATA, value);
    os_pci_writew(Bar4(board), GN4124_TWI_ADDRESS, uint16_t(addr));
    return I2cWait(board);
}

}  // namespace

// Returns 1 while the bus stays busy. Rewriting the control word is the attempt to free it; the
// writers call this twice and so make two attempts before giving up.
int gn4124_i2c_bus_active(zet_board* board)
{
    uint16_t s = gn4124_readw(board, GN4124_TWI_STATUS);
    if (!(s & 0x100)) return 0;
    zetcom_log(3, "ERROR: I2C bus active (%04X), trying to reset\n", s);
    gn4124_writew(board, GN4124_TWI_CTRL, uint16_t(Divider(board) | 0x4E));
    for (uint32_t i = 0; i < kI2cWaitPolls; i++) {
        s = gn4124_readw(board, GN4124_TWI_STATUS);
        if (!(s & 0x100)) return 0;
    }
    zetcom_log(3, "ERROR: I2C bus still active (TWI_STATUS=%04X)\n", s);
    return 1;
}

// Reads byte by byte, each as a complete transaction: the register number is written, then one
// byte is fetched. The number wraps at 0xFF. On failure the bytes before offset i are already in
// the buffer, and the control register is cleared on both ways out.
int gn4124_i2c_read(zet_board* board, uint32_t addr, uint32_t reg, void* buffer, uint32_t n)
{
    addr &= 0x7F;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint16_t div = Divider(board);
    for (uint32_t i = 0; i < n; i++) {
        gn4124_writew(board, GN4124_TWI_CTRL, uint16_t(div | 0x5E));
        bool idle = !(gn4124_readw(board, GN4124_TWI_STATUS) & 0x100);
        for (uint32_t k = 0; !idle && k < kI2cBusPolls; k++) idle = !(gn4124_readw(board, GN4124_TWI_STATUS) & 0x100);
        int r = 0;
        if (!idle) {
            // Release pulse on the bus.
            gn4124_writew(board, GN4124_TWI_CTRL, uint16_t(div | 0x5E | 0x20));
            os_sleep(1);
            gn4124_writew(board, GN4124_TWI_CTRL, uint16_t(div | 0x5E));
            os_sleep(1);
            // The pulse is meant for later calls; the current byte still counts as failed and ends
            // the read.
            r = -ZET_EIO;
        }
        if (r == 0) {
            (void)gn4124_readw(board, GN4124_TWI_IRT_STATUS);
            os_pci_writel(Bar4(board), GN4124_TWI_DATA, (reg + i) & 0xFF);
            os_pci_writew(Bar4(board), GN4124_TWI_ADDRESS, uint16_t(addr));
            r = I2cWait(board);
        }
        if (r == 0) {
            // Turns the low control bits from 0x5E into 0x1F for the fetching half. Clearing 0x40
            // does not touch the divider, whose fixed part is 0x4000.
            gn4124_writew(board, GN4124_TWI_CTRL, uint16_t((div | 0x1F) & ~0x40));
            os_pci_writew(Bar4(board), GN4124_TWI_ADDRESS, uint16_t(addr));
            r = I2cWait(board);
        }
        if (r == 0) {
            os_pci_writeb(Bar4(board), GN4124_TWI_SIZE, 1);
            (void)os_pci_readb(Bar4(board), GN4124_TWI_SIZE);
            out[i] = uint8_t(os_pci_readl(Bar4(board), GN4124_TWI_DATA));
        }
        if (r != 0) {
            zetcom_log(3, "I2C read from %02X:%02X failed at offset %d\n", addr, reg, int(i));
            gn4124_writew(board, GN4124_TWI_CTRL, 0);
            return -ZET_EIO;
        }
    }
    gn4124_writew(board, GN4124_TWI_CTRL, 0);
    return 0;
}

// Bytes come back as 0 to 255 and errors as negative values, so callers must test the sign before
// narrowing the result.
int gn4124_i2c_readb(zet_board* board, uint32_t addr, uint32_t reg)
{
    uint8_t v = 0;
    const int r = gn4124_i2c_read(board, addr, reg, &v, 1);
    return r < 0 ? r : v;
}

int gn4124_i2c_write(zet_board* board, uint32_t addr, uint32_t reg, const void* buffer, uint32_t n)
{
    addr &= 0x7F;
    if (n == 0) return 0;
    if (gn4124_i2c_bus_active(board) || gn4124_i2c_bus_active(board)) {
        zetcom_log(3, "gn4124_i2c_write(%02X,%02X) failed\n", addr, reg);
        return -ZET_EIO;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (uint32_t done = 0; done < n;) {
        // Seven data bytes and the register byte make one transfer. With n = 10, seven go to `reg`
        // and three to `reg` + 7. A failure leaves the earlier chunks written.
        const uint32_t k = n - done < 7 ? n - done : 7;
        const int r = I2cWriteOnce(board, addr, (reg + done) & 0xFF, bytes + done, k);
        if (r < 0) {
            zetcom_log(3, "gn4124_i2c_write(%02X,%02X) failed at offset %d\n", addr, reg, int(done));
            return r;
        }
        done += k;
    }
    return 0;
}

// Does without the bus check of gn4124_i2c_write and repeats once on -ZET_EAGAIN. Whatever the
// cause, the caller gets -ZET_EIO.
int gn4124_i2c_writeb(zet_board* board, uint32_t addr, uint32_t reg, uint8_t value)
{
    addr &= 0x7F;
    int r = I2cTryWriteb(board, addr, reg, value);
    if (r == -ZET_EAGAIN) r = I2cTryWriteb(board, addr, reg, value);
    if (r < 0) {
        zetcom_log(3, "gn4124_i2c_writeb(%02X,%02X) failed\n", addr, reg);
        return -ZET_EIO;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Boot EEPROM

int gn4124_eeprom_read(zet_board* board, int32_t offset, void* buffer, int32_t n)
{
    if (n <= 0) return 0;
    // An offset equal to the size is accepted: nothing is inside, and the whole buffer is filled
    // with 0xFF.
    if (offset < 0 || offset > int32_t(GN4124_EEPROM_SIZE)) return -ZET_EFAULT;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t inside = n;
    // The part past the end reads as 0xFF without touching the bus. Six bytes starting two before
    // the end give two real bytes and four of filler.
    if (offset + n > int32_t(GN4124_EEPROM_SIZE)) {
        inside = int32_t(GN4124_EEPROM_SIZE) - offset;
        memset(out + inside, 0xFF, size_t(n - inside));
    }
    return inside > 0 ? gn4124_i2c_read(board, GN4124_EEPROM_ADDRESS, uint32_t(offset), out, uint32_t(inside)) : 0;
}

int gn4124_eeprom_write(zet_board* board, int32_t offset, const void* buffer, int32_t n)
{
    if (offset < 0 || offset >= int32_t(GN4124_EEPROM_SIZE)) return n <= 0 ? 0 : -ZET_EFAULT;
    // Bytes past the end are dropped without an error, whereas a start beyond the end is refused
    // when there is something to write.
    if (offset + n > int32_t(GN4124_EEPROM_SIZE)) n = int32_t(GN4124_EEPROM_SIZE) - offset;
    if (n <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint8_t local[4];
    uint8_t* current = n <= 4 ? local : static_cast<uint8_t*>(zetcom_malloc(size_t(n)));
    if (!current) return -ZET_ENOMEM;
    const int rr = gn4124_eeprom_read(board, offset, current, n);
    // Equal contents end the call here, which saves the memory a write cycle. If the read failed,
    // the contents count as different and the write is attempted.
    const bool same = rr == 0 && memcmp(current, bytes, size_t(n)) == 0;
    if (current != local) zetcom_free(current);
    if (same) return 0;
    if (gn4124_i2c_bus_active(board) || gn4124_i2c_bus_active(board)) {
        zetcom_log(3, "gn4124_eeprom_write(%02X,%02X) failed\n", GN4124_EEPROM_ADDRESS, offset);
        return -ZET_EIO;
    }
    for (int32_t done = 0; done < n;) {
        const int32_t at = offset + done;
        int32_t k = n - done < 7 ? n - done : 7;
        // A write must not cross an 8-byte page, because such a memory wraps around inside the
        // page. Ten bytes at offset 5 go out as three (5 to 7) and then seven from offset 8.
        const int32_t pageLeft = 8 - (at & 7);
        if (k > pageLeft) k = pageLeft;
        const int r = I2cWriteOnce(board, GN4124_EEPROM_ADDRESS, uint32_t(at), bytes + done, uint32_t(k));
        if (r < 0) {
            zetcom_log(3, "gn4124_eeprom_write(%02X,%d) failed\n", GN4124_EEPROM_ADDRESS, at);
            return r;
        }
        // The memory answers again once its write cycle is over.
        bool answered = false;
        // During its internal write cycle the memory does not acknowledge, so reading back one
        // byte doubles as the ready test. The next page may be sent only after that.
        for (int i = 0; i < 5000 && !answered; i++) answered = gn4124_i2c_readb(board, GN4124_EEPROM_ADDRESS, uint32_t(at)) >= 0;
        if (!answered) {
            zetcom_log(3, "gn4124_eeprom_write(%02X,%d) timed out\n", GN4124_EEPROM_ADDRESS, at);
            return -ZET_EIO;
        }
        done += k;
    }
    return 0;
}

int gn4124_eeprom_access(zet_board* board, int16_t offset, int mode, void* buffer, uint32_t n, int read)
{
    gn4124_board* e = gn4124_ext(board);
    const int32_t start = e ? e->eeprom_user_start : 0;
    // Both modes depend on the user start found by the scan and on the whole request lying inside
    // the memory; otherwise nothing is transferred.
    if (start < 1 || start >= GN4124_EEPROM_USER_END || offset < 0 || uint64_t(offset) + n > GN4124_EEPROM_SIZE)
        return -ZET_EFAULT;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (mode == 1)
        return read ? gn4124_eeprom_read(board, offset, bytes, int32_t(n))
                    : gn4124_eeprom_write(board, offset, bytes, int32_t(n));
    // Three ranges: the user area, the gap up to 216, the reserved tail.
    const int32_t userEnd = GN4124_EEPROM_USER_END - start;
    const int32_t from = offset, to = offset + int32_t(n);
    // A write that would touch the gap is refused before any byte is stored. Writes wholly inside
    // the user area or wholly in the tail pass.
    if (!read && to > userEnd && from < GN4124_EEPROM_USER_END) return -ZET_EINVAL;
    struct Range {
        int32_t lo, hi, delta;  // logical range and the raw offset of lo minus lo
        bool gap;
    } ranges[3] = {{0, userEnd, start, false},
                   {userEnd, GN4124_EEPROM_USER_END, 0, true},
                   {GN4124_EEPROM_USER_END, int32_t(GN4124_EEPROM_SIZE), 0, false}};
    // The request is cut into its overlap with each range. With a user start of 40, a read of 170
    // to 219 takes 6 bytes from raw 210 to 215, fills 40 with 0xFF and takes the last 4 from raw
    // 216 to 219.
    for (const Range& rg : ranges) {
        const int32_t lo = from > rg.lo ? from : rg.lo, hi = to < rg.hi ? to : rg.hi;
        if (lo >= hi) continue;
        uint8_t* p = bytes + (lo - from);
        int r = 0;
        if (rg.gap)
            memset(p, 0xFF, size_t(hi - lo));
        else
            r = read ? gn4124_eeprom_read(board, lo + rg.delta, p, hi - lo)
                     : gn4124_eeprom_write(board, lo + rg.delta, p, hi - lo);
        // Ranges handled before the failing one stay done, so a failed read can leave the buffer
        // partly filled.
        if (r < 0) return r;
    }
    return 0;
}

// Walks records of six bytes, a two-byte tag and a four-byte value, both low byte first, until the
// end tag. Serial number and identity are gathered on the way, so their records must stand before
// that tag; if absent, zeros are used. A failed tag or value read ends the scan with its error.
int gn4124_eeprom_init(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    uint32_t serial = 0;
    uint8_t identity[4] = {0, 0, 0, 0};
    int status = 0;
    for (int32_t at = 0; at < int32_t(GN4124_EEPROM_SIZE); at += 6) {
        uint8_t tag[2];
        status = gn4124_eeprom_read(board, at, tag, 2);
        if (status < 0) return status;
        const uint16_t t = uint16_t(tag[0] | tag[1] << 8);
        if (t == GN4124_TAG_END) {
            // The user area begins right behind the two tag bytes. gn4124_eeprom_access depends on
            // this value.
            e->eeprom_user_start = int16_t(at + 2);
            // The identity and the serial number are copied into the user
            // area (offsets 1 and 8); equal bytes are not written again.
            gn4124_eeprom_write(board, at + 3, identity, 4);
            const uint8_t s[4] = {uint8_t(serial), uint8_t(serial >> 8), uint8_t(serial >> 16), uint8_t(serial >> 24)};
            gn4124_eeprom_write(board, e->eeprom_user_start + 8, s, 4);
            break;
        }
        uint8_t v[4];
        if (t == GN4124_TAG_SERIAL || t == GN4124_TAG_PCI_ID) {
            status = gn4124_eeprom_read(board, at + 2, v, 4);
            if (status < 0) return status;
        }
        if (t == GN4124_TAG_SERIAL) serial = uint32_t(v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24);
        if (t == GN4124_TAG_PCI_ID) {
            // The record is the identity the bridge loads at power-up: a
            // product id that disagrees with the board's is put right. The
            // one exception is a Quensa board answering as 0x4000, which the
            // driver runs as 0x3A00: 0x4000 is that board's own identity,
            // under which other systems' drivers find it, so it stays. The
            // user-area copy carries the product id the driver runs it as.
            const uint16_t product = uint16_t(v[2] | v[3] << 8);
            const bool keep = product == 0x4000 && board->product_id == 0x3A00;
            if (product != board->product_id && !keep) {
                const uint8_t id[2] = {uint8_t(board->product_id), uint8_t(board->product_id >> 8)};
                // The product id is the upper half of the value: two bytes of tag and two of
                // vendor id come before it, hence at + 4.
                status = gn4124_eeprom_write(board, at + 4, id, 2);
                if (status < 0) return status;
            }
            // The vendor half is kept from the record, and the product half is then replaced by
            // the board's own id.
            memcpy(identity, v, 4);
            identity[2] = uint8_t(board->product_id);
            identity[3] = uint8_t(board->product_id >> 8);
        }
    }
    // The number is padded to five digits: serial 123 becomes "Lyd00123" for product 0x3B00 and
    // "Jup00123" for the others.
    snprintf(board->serial, sizeof board->serial, "%s%05u", board->product_id == 0x3B00 ? "Lyd" : "Jup", serial);
    return status;
}

// ---------------------------------------------------------------------------
// FPGA configuration loader

int gn4124_fcl_gpio_init(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    e->fcl_done = 0;
    gn4124_writel(board, GN4124_FCL_CLK_DIV, 0);
    // Reading the reset bit back also shows that the loader responds; without it no data would get
    // through, so the set-up stops here.
    gn4124_writew(board, GN4124_FCL_CTRL, 0x40);
    const uint16_t c = gn4124_readw(board, GN4124_FCL_CTRL);
    if (c != 0x40) {
        zetcom_log(3, "quensa failed to reset FCL (state %04X)\n", c);
        return -ZET_ENXIO;
    }
    gn4124_writew(board, GN4124_FCL_CTRL, 0);
    (void)gn4124_readw(board, GN4124_FCL_IRQ);
    gn4124_writel(board, GN4124_FCL_EN, 0x17);
    // Bit 2 goes low for 20 us to restart the FPGA's configuration. The FPGA answers by pulling
    // both status lines low; once bit 2 is high again, SPRI_STATUS rising says that it will take
    // data.
    gn4124_writel(board, GN4124_FCL_IODATA_OUT, 4);
    os_udelay(20);
    gn4124_writel(board, GN4124_FCL_IODATA_OUT, 0);
    uint16_t s = 0;
    bool low = false;
    for (uint32_t i = 0; i < kFclPolls && !low; i++) {
        s = gn4124_readw(board, GN4124_FCL_STATUS);
        low = !(s & (GN4124_FCL_SPRI_DONE | GN4124_FCL_SPRI_STATUS));
    }
    if (!low) {
        zetcom_log(3, "quensa SPRI_STATUS/SPRI_DONE is high (%04X)!\n", s);
        return -ZET_ENXIO;
    }
    gn4124_writel(board, GN4124_FCL_IODATA_OUT, 4);
    for (uint32_t i = 0; i < kFclPolls; i++) {
        s = gn4124_readw(board, GN4124_FCL_STATUS);
        if (s & GN4124_FCL_SPRI_STATUS) return 0;
    }
    zetcom_log(3, "quensa SPRI_STATUS is high (%04X)!\n", s);
    return -ZET_ENXIO;
}

int gn4124_fcl_gpio_transfer(zet_board* board, const uint8_t* bytes, uint32_t n)
{
    os_pci_bar* bar = Bar4(board);
    // Bits go out lowest first, with two writes per bit: data on bit 1 with the clock (bit 0) low,
    // then the same with the clock high. Bit 2 stays set so that configuration is not restarted. A
    // 1 is written as 6, 7 and a 0 as 4, 5.
    for (uint32_t i = 0; i < n; i++)
        for (int b = 0; b < 8; b++) {
            const uint32_t bit = (bytes[i] >> b) & 1;
            os_pci_writel(bar, GN4124_FCL_IODATA_OUT, 4 + 2 * bit);
            os_pci_writel(bar, GN4124_FCL_IODATA_OUT, 5 + 2 * bit);
        }
    // Both lines low is the state of a restarted configuration, so the data sent has been
    // rejected. The test is made once per call, not per byte.
    const uint16_t s = gn4124_readw(board, GN4124_FCL_STATUS);
    if (!(s & (GN4124_FCL_SPRI_DONE | GN4124_FCL_SPRI_STATUS))) {
        zetcom_log(3, "quensa SPRI_STATUS & SPRI_DONE both low (%04X)\n", s);
        return -ZET_ENXIO;
    }
    return int(n);
}

int gn4124_fcl_gpio_shutdown(zet_board* board)
{
    os_pci_bar* bar = Bar4(board);
    os_pci_writel(bar, GN4124_FCL_IODATA_OUT, 4);
    // The FPGA needs further clocks after its last data bit to finish starting; SPRI_DONE is
    // meaningful only after them. Bit 0 of the enable register is dropped on success alone.
    for (int i = 0; i < 16; i++) {
        os_pci_writel(bar, GN4124_FCL_IODATA_OUT, 5);
        os_pci_writel(bar, GN4124_FCL_IODATA_OUT, 4);
    }
    const uint16_t s = gn4124_readw(board, GN4124_FCL_STATUS);
    if (s & GN4124_FCL_SPRI_DONE) {
        gn4124_writel(board, GN4124_FCL_EN, 0x16);
        return 0;
    }
    zetcom_log(3, "quensa error: SPRI_DONE low (%04X)\n", s);
    return -ZET_ENXIO;
}

int gn4124_fcl_fsm_init(zet_board* board, uint32_t mode)
{
    gn4124_board* e = gn4124_ext(board);
    e->fcl_done = 0;
    gn4124_writew(board, GN4124_FCL_CTRL, 0x40);
    const uint16_t c = gn4124_readw(board, GN4124_FCL_CTRL);
    if (c != 0x40) {
        zetcom_log(3, "quensa failed to reset FCL (state %04X)\n", c);
        return -ZET_ENXIO;
    }
    gn4124_writel(board, GN4124_FCL_IODATA_OUT, 0x17);
    gn4124_writel(board, GN4124_FCL_CLK_DIV, 1);
    gn4124_writel(board, GN4124_FCL_TIMER_CTRL, 15);
    gn4124_writel(board, GN4124_FCL_TIMER_0, 0);
    gn4124_writel(board, GN4124_FCL_TIMER2_0, 0);
    gn4124_writel(board, GN4124_FCL_TIMER2_1, 0);
    gn4124_writel(board, GN4124_FCL_TIMER_1, 0);
    gn4124_writel(board, GN4124_FCL_EN, 0x17);
    // The low two bits of the mode land in bits 4 and 5: mode 1 writes 0x117, mode 2 writes 0x127.
    // This goes last, after the clock, timer and enable registers it relies on.
    gn4124_writew(board, GN4124_FCL_CTRL, uint16_t(0x107 | ((mode & 3) << 4)));
    return 0;
}

// Feeds the FIFO in blocks of up to 128 words and reads the interrupt register after each. For
// 1030 bytes the blocks are 128, 128 and 1 words, followed by a padded word for the last two
// bytes. Once the FPGA reports done, the remaining data is skipped and n is still returned.
int gn4124_fcl_fsm_transfer(zet_board* board, const uint8_t* bytes, uint32_t n)
{
    gn4124_board* e = gn4124_ext(board);
    os_pci_bar* bar = Bar4(board);
    const uint32_t words = n / 4;
    for (uint32_t w = 0; w < words && !e->fcl_done;) {
        const uint32_t block = words - w < 128 ? words - w : 128;
        for (uint32_t i = 0; i < block; i++) {
            const uint8_t* p = bytes + 4 * (w + i);
            os_pci_writel(bar, GN4124_FCL_FIFO, uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24));
        }
        w += block;
        const uint16_t s = gn4124_readw(board, GN4124_FCL_IRQ);
        // Latched in the extension because the flag must outlive this call: later transfers stop
        // on it and the shutdown takes it as success.
        if (s & 0x08) e->fcl_done = 1;
        if (s & 0x04) {
            zetcom_log(3, "quensa FPGA programming error at byte %d\n", int(4 * w));
            return -ZET_ENXIO;
        }
    }
    if ((n & 3) && !e->fcl_done) {
        // Padding goes into the stream itself, so a length that is not a multiple of 4 is
        // acceptable only in the final call of a download.
        uint8_t last[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        memcpy(last, bytes + 4 * words, n & 3);
        os_pci_writel(bar, GN4124_FCL_FIFO, uint32_t(last[0] | last[1] << 8 | last[2] << 16 | uint32_t(last[3]) << 24));
        const uint16_t s = gn4124_readw(board, GN4124_FCL_IRQ);
        if (s & 0x04) {
            zetcom_log(3, "quensa FPGA programming error (%04X)\n", s);
            return -ZET_ENXIO;
        }
        if (s & 0x08) {
            e->fcl_done = 1;
            zetcom_log(3, "quensa FPGA programming done (%04X)\n", s);
        }
    }
    return int(n);
}

int gn4124_fcl_fsm_shutdown(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    gn4124_writew(board, GN4124_FCL_CTRL, uint16_t(gn4124_readw(board, GN4124_FCL_CTRL) | 0x80));
    // If a transfer already saw the done bit, no polling is needed. The control register is set to
    // 2 afterwards in either case.
    for (int i = 0; i < 500 && !e->fcl_done; i++)
        if (gn4124_readw(board, GN4124_FCL_IRQ) & 0x08) e->fcl_done = 1;
    gn4124_writew(board, GN4124_FCL_CTRL, 2);
    return e->fcl_done ? 0 : -ZET_ENXIO;
}

// ---------------------------------------------------------------------------
// Board type

void* gn4124_board_init(zet_board* board, const pci_board_desc* desc)
{
    const auto* family = desc ? static_cast<const gn4124_family*>(desc->family) : nullptr;
    // The family must supply both the allocator and the FPGA table; without them nothing is
    // allocated or mapped.
    if (!family || !family->alloc_ext || !family->fpga) return nullptr;
    auto* e = static_cast<gn4124_board*>(family->alloc_ext());
    if (!e) return nullptr;
    e->hw = family->hw;
    e->bar0 = os_pci_bar_map(board, 0, 0);
    e->bar4 = e->bar0 ? os_pci_bar_map(board, 4, 0) : nullptr;
    // The application object reaches the bridge through the board.
    void* saved = board->ext;
    board->ext = e;
    e->fpga = e->bar4 && family->fpga->create ? family->fpga->create(board) : nullptr;
    // The old value is put back whether or not the creation worked; the new extension is handed
    // over as the return value.
    board->ext = saved;
    // One test covers the earlier steps as well, since the FPGA object stays null when a BAR could
    // not be mapped.
    if (!e->fpga) {
        os_pci_bar_unmap(e->bar4);
        os_pci_bar_unmap(e->bar0);
        if (e->free) e->free(e);
        return nullptr;
    }
    return e;
}

void gn4124_free(void* extension)
{
    auto* e = static_cast<gn4124_board*>(extension);
    if (!e) return;
    // The FPGA object goes first because its destroy function may still use the mappings; the
    // extension holding the BAR pointers goes last.
    if (e->fpga) {
        const auto* ops = *static_cast<const gn4124_fpga_ops* const*>(e->fpga);
        if (ops->destroy) ops->destroy(e->fpga);
    }
    os_pci_bar_unmap(e->bar0);
    os_pci_bar_unmap(e->bar4);
    if (e->free) e->free(e);
}

int gn4124_load_fpga(zet_board* board)
{
    const int r = zetcom_fpga_download(board, nullptr);
    // Gives a freshly configured FPGA time to start before gn4124_app_layer_init touches it.
    if (r == 0) os_sleep(10);
    return r;
}

int gn4124_app_layer_init(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    const uint32_t clock = (uint32_t(e->hw->clk_cfg) << 4) | 0x1F00C;
    uint32_t v = gn4124_readl(board, GN4124_CLK_CSR);
    // The mask leaves out the top bits, which include the lock flags and the restart bit, so the
    // comparison looks at settings alone. With clk_cfg = 1 the wanted value is 0x1F01C.
    if ((v & kClockMask) != clock) gn4124_writel(board, GN4124_CLK_CSR, clock);
    gn4124_writel(board, GN4124_SYS_CFG, (gn4124_readl(board, GN4124_SYS_CFG) & ~0xF000u) + 0x1000);
    gn4124_gpio_set_out(board, 15, 0);
    v = gn4124_readl(board, GN4124_CLK_CSR);
    // Raising and dropping bit 27 restarts the clock logic; bits 31 and 30 must then both be set
    // before the application side is released.
    gn4124_writel(board, GN4124_CLK_CSR, v | (1u << 27));
    gn4124_writel(board, GN4124_CLK_CSR, v & ~(1u << 27));
    bool locked = (gn4124_readl(board, GN4124_CLK_CSR) & 0xC0000000u) == 0xC0000000u;
    for (uint32_t i = 0; !locked && i < kClockLockPolls; i++)
        locked = (gn4124_readl(board, GN4124_CLK_CSR) & 0xC0000000u) == 0xC0000000u;
    if (!locked) return -ZET_ENXIO;
    // Released only after the lock, then GPIO 15 goes high. The second wait additionally asks for
    // bit 29, so all three top bits must be set before FPGA registers are used.
    gn4124_writel(board, GN4124_SYS_CFG, gn4124_readl(board, GN4124_SYS_CFG) | (1u << 14));
    gn4124_gpio_set_out(board, 15, 1);
    os_udelay(50);
    locked = (gn4124_readl(board, GN4124_CLK_CSR) & 0xE0000000u) == 0xE0000000u;
    for (uint32_t i = 0; !locked && i < kClockLockPolls; i++)
        locked = (gn4124_readl(board, GN4124_CLK_CSR) & 0xE0000000u) == 0xE0000000u;
    if (!locked) return -ZET_ENXIO;
    board_preinit_grabber_hw(board);
    // The values read are dropped and errors ignored; the three accesses and pauses just precede
    // the first real use of the FPGA.
    for (int i = 0; i < 3; i++) {
        (void)gn4124_i2c_readb(board, GN4124_FPGA_I2C_ADDRESS, 0);
        os_sleep(3);
    }
    if (ops->preinit) {
        const int r = ops->preinit(e->fpga);
        if (r != 0) return r;
    }
    gn4124_writel(board, GN4124_REG_810, 0);
    // Interrupt sources are masked while their type and level are changed, so that a half-made
    // setting cannot raise one. Of irq_flags, bit 0 gives the type and bit 1 the level: 2 means
    // type 0, level 1.
    gn4124_gpio_mask_all(board);
    (void)gn4124_readl(board, GN4124_GPIO_INT_STATUS);
    gn4124_writel(board, GN4124_GPIO_INT_TYPE, ops->irq_flags & 1);
    gn4124_writel(board, GN4124_GPIO_INT_VALUE, (ops->irq_flags >> 1) & 1);
    for (uint32_t r = 0x824; r <= 0x83C; r += 4) gn4124_writel(board, r, 0);
    // Pending bits are cleared by writing ones. Doing this before bit 15 is enabled below keeps an
    // old event from firing at once.
    gn4124_writel(board, GN4124_INT_STAT, 0xFFFFFFF3);
    gn4124_writel(board, GN4124_INT_CFG0, 0x8000);
    if (e->hw->set_edid_bridge_enabled) e->hw->set_edid_bridge_enabled(board, 0);
    const int c5 = fpga_readb(board, 0xC5);
    // Sets bit 3 and keeps the rest. A negative result means the read failed, and writing it back
    // would store garbage.
    if (c5 >= 0) fpga_writeb(board, 0xC5, uint8_t(c5 | 0x08));
    Indicators(board, 0, 0, 0);
    return 0;
}

int gn4124_init_hw(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!e || !ops) return -ZET_ENXIO;
    const uint8_t revision = os_pci_readb(e->bar4, GN4124_REVISION);
    if (revision == 0) {
        zetcom_log(2, "Gennum revision %d not supported\n", revision + 1);
        return -ZET_ENXIO;
    }
    const gn4124_hw* hw = e->hw;
    gn4124_gpio_mask_all(board);
    os_pci_writel(e->bar4, GN4124_GPIO_BYPASS, 0);
    os_pci_writel(e->bar4, GN4124_GPIO_DIR, hw->gpio_dir | 1u);
    os_pci_writel(e->bar4, GN4124_GPIO_OE, hw->gpio_oe);
    gn4124_writel(board, GN4124_GPIO_OUT, hw->gpio_out);
    // Boards with two output values get a pulse: the first is held for 20 us before the final one.
    if (hw->gpio_out_final != hw->gpio_out) {
        os_udelay(20);
        gn4124_writel(board, GN4124_GPIO_OUT, hw->gpio_out_final);
    }
    os_udelay(10);
    e->twi_div_a = 0x4000;
    // For 100000 Hz, 125000000 / 4400000 is 28, less one is 27, giving 0x1B00. A rate of 0 skips
    // the division. It must be set before the application layer and the EEPROM scan, which use the
    // two-wire bus.
    e->twi_div_b = hw->i2c_hz ? uint16_t((((125000000u / (hw->i2c_hz * 44u)) - 1) % 64) << 8) : 0;
    gn4124_writew(board, GN4124_TWI_TIMEOUT, 255);
    const uint32_t r804 = gn4124_readl(board, GN4124_REG_804);
    if (!(r804 & 0x10000)) gn4124_writel(board, GN4124_REG_804, r804 | 0x10000);
    // Clears bits 14 and 15 before the FPGA is reloaded; gn4124_app_layer_init sets bit 14 again
    // once the clock has locked.
    gn4124_writel(board, GN4124_SYS_CFG, gn4124_readl(board, GN4124_SYS_CFG) & ~0xC000u);
    if (gn4124_load_fpga(board) < 0) return -ZET_ENXIO;
    if (gn4124_app_layer_init(board) < 0) return -ZET_ENXIO;
    // The order matters from the load onwards: the scan follows the clock and bus set-up, and the
    // ready indicator is lit only when each step has succeeded. Errors are reduced to -ZET_ENXIO.
    if (gn4124_eeprom_init(board) < 0) return -ZET_ENXIO;
    if (board_init_grabber_hw(board) < 0) return -ZET_ENXIO;
    if (ops->init && ops->init(e->fpga) < 0) return -ZET_ENXIO;
    if (hw->hw_init && hw->hw_init(board) < 0) return -ZET_ENXIO;
    Indicators(board, 0, 0xFF, 0);
    return 0;
}

// Leaves GPIO directions, bus divider and EEPROM data as the first bring-up set them, and passes
// on the failing step's own code instead of one common error.
int gn4124_reset(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!e || !ops) return -ZET_ENXIO;
    gn4124_gpio_mask_all(board);
    // Done before the FPGA's configuration is replaced underneath the grabbers.
    pci_board_reset_grabbers(board);
    gn4124_writel(board, GN4124_SYS_CFG, gn4124_readl(board, GN4124_SYS_CFG) & ~0xC000u);
    int r = gn4124_load_fpga(board);
    if (r >= 0) r = gn4124_app_layer_init(board);
    if (r >= 0 && ops->init) r = ops->init(e->fpga);
    if (r >= 0 && e->hw->hw_init) r = e->hw->hw_init(board);
    if (r < 0) {
        zetcom_log(3, "gn4124_reset failed %d\n", r);
        return r;
    }
    fpga_writeb(board, 0x40, 0);
    fpga_writeb(board, 0x41, 0xFF);
    return r;
}

void gn4124_deinit_hw(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    if (!e) return;
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    // On a dead board the registers are left alone, but the FPGA object's own deinit still runs.
    if (!(board_status(board) & ZET_BOARD_DEAD)) {
        Indicators(board, 0, 0, 0);
        gn4124_gpio_mask_all(board);
        gn4124_writel(board, GN4124_INT_CFG0, 0);
        if (e->hw->set_edid_bridge_enabled) e->hw->set_edid_bridge_enabled(board, 0);
    }
    if (ops && ops->deinit) ops->deinit(e->fpga);
}

os_pci_bar* gn4124_ext_bar(zet_board* board, int index)
{
    gn4124_board* e = gn4124_ext(board);
    if (!e) return nullptr;
    return index == 0 ? e->bar0 : index == 4 ? e->bar4 : nullptr;
}

int gn4124_irq_filter(zet_board* board) { return (gn4124_readl(board, GN4124_INT_STAT) >> 15) & 1; }

// Does the least possible at interrupt level: it returns if bit 15 is clear, writes back just the
// set bits among 8 to 14, lets the FPGA acknowledge its source and leaves the DMA work to the
// deferred handler.
void gn4124_irq_handler(zet_board* board)
{
    const uint32_t s = os_pci_readl(Bar4(board), GN4124_INT_STAT);
    if (!(s & 0x8000)) return;
    if (s & 0x7F00) gn4124_writel(board, GN4124_INT_STAT, s & 0x7F00);
    (void)gn4124_readl(board, GN4124_GPIO_INT_STATUS);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (ops && ops->int_ack) ops->int_ack(Fpga(board));
    os_pci_queue_dpc(board);
}

void gn4124_dpc_handler(zet_board* board)
{
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!e || !ops) return;
    // A zero from this hook means there is no DMA work here. Without the hook, the transfer is
    // looked at on each run.
    if (ops->int_dpc && ops->int_dpc(e->fpga) == 0) return;
    // The record lives on the stack of gn4124_do_grab, which takes the same lock before returning,
    // so it cannot vanish while used here. What is called under the lock must not sleep.
    KernSpinLock_Lock(board->spin_lock);
    gn4124_grab* grab = e->pending;
    // A null pointer means the caller has already withdrawn its record, for instance after a
    // timeout.
    if (grab && !grab->finished) {
        const int status = ops->dma_status(e->fpga);
        bool finished = false;
        if (status == 0) {
            // A completed table means that what was mapped so far has arrived. If tables of A and
            // then B bytes are filled, the first pass sets completed to A and mapped to A + B; the
            // next sets completed to A + B and, with no entries left, finishes.
            grab->completed = grab->mapped;
            gn4124_sg_out out{0, 0};
            ops->fill_sg_table(e->fpga, grab->source, &out);
            if (out.entries > 0) {
                grab->mapped += out.bytes;
                if (ops->dma_continue) ops->dma_continue(e->fpga);
            } else {
                finished = true;
            }
        } else if (status != 1) {
            finished = true;
        }
        if (finished) {
            grab->finished = 1;
            os_event_set(board->event);
        }
    }
    KernSpinLock_Unlock(board->spin_lock);
}

int gn4124_irq_mask_get(zet_board* board)
{
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!ops || !ops->irq_mask_get) return -ZET_EINVAL;
    uint32_t mask = 0;
    const int r = ops->irq_mask_get(Fpga(board), &mask);
    return r < 0 ? r : int(mask);
}

int gn4124_irq_mask_set(zet_board* board, uint32_t mask)
{
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!ops || !ops->irq_mask_set) return -ZET_EINVAL;
    return ops->irq_mask_set(Fpga(board), mask);
}

// The entries are matched to the fields of board_type by position, so their order must follow that
// declaration.
const board_type gn4124_board_type = {"GN4124",           gn4124_init_hw,      gn4124_deinit_hw, gn4124_ext_bar,
                                      gn4124_irq_filter,  gn4124_irq_handler,  gn4124_dpc_handler,
                                      gn4124_reset,       gn4124_free,         gn4124_irq_mask_get,
                                      gn4124_irq_mask_set};

// ---------------------------------------------------------------------------
// One transfer

int gn4124_do_grab(zet_board* board, gn4124_dma_source* source, uint32_t timeoutMs)
{
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    // These three operations are required; dma_continue and dma_stop are optional and tested where
    // they are used.
    if (!e || !ops || !ops->fill_sg_table || !ops->dma_start || !ops->dma_status) return -ZET_EINVAL;
    gn4124_grab grab{};
    grab.board = board;
    grab.source = source;
    grab.timeout_ms = timeoutMs;
    gn4124_sg_out out{0, 0};
    ops->fill_sg_table(e->fpga, source, &out);
    // Nothing to map means zero bytes transferred, and the hardware is not touched.
    if (out.entries <= 0) return 0;
    grab.mapped = out.bytes;
    // The record must be visible and the event reset before the DMA starts, or a fast completion
    // would be missed or its event wiped out.
    KernSpinLock_Lock(board->spin_lock);
    e->pending = &grab;
    os_event_reset(board->event);
    KernSpinLock_Unlock(board->spin_lock);
    fpga_writeb(board, 0x40, 0xFF);
    if (!ops->dma_start(e->fpga)) {
        zetcom_log(3, "Unable to start DMA\n");
        fpga_writeb(board, 0x40, 0);
        // The record is withdrawn before returning, as e->pending would otherwise point into a
        // stack frame that is gone.
        KernSpinLock_Lock(board->spin_lock);
        e->pending = nullptr;
        KernSpinLock_Unlock(board->spin_lock);
        return -ZET_EIO;
    }
    int w = os_event_wait(board->event, int32_t(timeoutMs));
    // After this block the deferred handler can no longer reach the record, so `finished` and the
    // byte count are stable.
    KernSpinLock_Lock(board->spin_lock);
    e->pending = nullptr;
    const uint32_t finished = grab.finished;
    KernSpinLock_Unlock(board->spin_lock);
    if (board_status(board) & ZET_BOARD_DEAD) w = -ZET_ENODEV;
    // A timeout does not return here: the transfer may have finished at the same moment, and
    // `finished` decides that below, not the result of the wait.
    if (w != 0 && w != -ZET_ETIMEDOUT) {
        zetcom_log(3, "Error while waiting for DMA: %d\n", w);
        fpga_writeb(board, 0x40, 0);
        return w;
    }
    // Read before dma_stop, because stopping could change the status that selects the result.
    const int status = ops->dma_status(e->fpga);
    if (ops->dma_stop) ops->dma_stop(e->fpga);
    fpga_writeb(board, 0x40, 0);
    // A finished transfer with status 0 returns its byte count, and status 4 gives -ZET_ENXIO. An
    // unfinished one is an error even with status 0, since tables may still be outstanding.
    if (finished) {
        if (status == 0) return int(grab.completed);
        return status == 4 ? -ZET_ENXIO : -ZET_EIO;
    }
    return status == 0 || status == 3 ? -ZET_ENXIO : -ZET_EIO;
}
