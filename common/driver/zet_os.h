// The driver core's operating-system interface: the C functions with the
// os_ prefix that the portable core (board, grabbers, bridges, chips) calls,
// and the allocator zetcom_malloc/zetcom_free shared with the kernel builds
// of the utility and image libraries. The core sees these records and
// functions, never the PCI bus behind them.
//
// Where they live: memory, time, copies, zlib hooks, worker threads, the
// tunables (mac/driver/mac_os.cpp), DMA descriptions (mac/driver/MacDma.cpp)
// and BAR windows (mac/driver/pci/MacPci.cpp) are the OS layer; the events
// and the gate-based entries are the kernel service's (mac/driver/MacDriver).
// Besides these the core takes the kernel kit's locks (platform/kern) for the
// grabber's recursive lock and the board's spin lock, and its aligned
// allocation for page-aligned buffers.
//
// Every function here may be called from any thread of the driver; none
// takes a lock of its own beyond the kernel kit's. Errors are negated system
// numbers (common/driver/zet_errno.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct zet_board;  // the board object of the core
struct os_event;   // an event on a board's gate (kernel service)
struct os_pci_bar; // a mapped PCI BAR window (OS layer)

// ---------------------------------------------------------------------------
// Memory

// `size` bytes, 8-byte aligned, behind a 64-bit word holding size + 8; NULL
// when memory is short or size + 8 does not fit (logged at level 3:
// "failed to allocate %lu (%lu) bytes\n"). A block of 0 bytes is valid.
void* zetcom_malloc(size_t size);
// Frees a block of zetcom_malloc with its stored size; NULL is ignored.
void zetcom_free(void* block);

// zlib's allocation hooks for the driver's inflate: items x size bytes from
// zetcom_malloc, NULL when the product does not fit in 32 bits.
void* zcalloc(void* opaque, unsigned items, unsigned size);
void zcfree(void* opaque, void* block);

// ---------------------------------------------------------------------------
// Time: the kernel kit's clock (a test clock under tests).

void os_sleep(uint32_t ms);  // sleeps; not in primary interrupt context
void os_udelay(uint32_t us); // spins; never really waits under the test clock
uint64_t os_get_time();      // uptime in milliseconds

// ---------------------------------------------------------------------------
// The calling client's memory (inside a device-node request only)

// 0, or the negated error of the copy: -ZET_EFAULT for memory the client did
// not offer or outside a request, -ZET_ENXIO when the client went away.
int os_copyout(const void* kernelSource, uint64_t userDestination, size_t length);
int os_copyin(uint64_t userSource, void* kernelDestination, size_t length);
// 0 when [userAddress, userAddress + length) lies in memory the calling
// client offered with its request, else -ZET_EFAULT (also outside a
// request). Handlers check a client's buffer with it before they do any
// work or allocate anything for it.
int os_check_user_buffer(uint64_t userAddress, uint64_t length);
// True when the call comes from the driver itself (no client request) or
// from a client running as root: what may reach the hardware raw (register
// writes, raw EEPROM writes, I2C writes).
int os_caller_privileged();
// The thread a call works for: inside a client's request the client's
// process and thread, otherwise the driver's own. Ownership of a client's
// work (who started an audio capture) is checked against it.
struct os_thread_id {
    int32_t pid;
    int32_t tid;
};
os_thread_id os_current_thread();
inline bool os_thread_same(os_thread_id a, os_thread_id b) { return a.pid == b.pid && a.tid == b.tid; }

// ---------------------------------------------------------------------------
// The board's command gate (kernel service)

// Board work run on the gate: procedure(board, a, b, c).
typedef int (*os_io_proc)(zet_board* board, void* a, void* b, void* c);

// Runs procedure(board, a, b, c) serialised on the board's command gate and
// returns its result; -ZET_ENODEV when the board status has a bit of `mask`
// (ordinary board work passes 0x42: dead or gone), -ZET_EFAULT when the gate
// call fails. Called by the gate's owner thread (board work calling board
// work) it runs the procedure directly.
int os_perform_io(unsigned mask, os_io_proc procedure, zet_board* board, void* a, void* b, void* c);
// True when the calling thread runs board work on the board's gate.
int os_have_io_lock(zet_board* board);
// Runs the board type's dpc_handler at once on the calling thread.
void os_pci_queue_dpc(zet_board* board);
// Told by the bridges when a grab transfer completes; does nothing here.
void os_pci_grab_done(zet_board* board, void* transfer);

// ---------------------------------------------------------------------------
// Events (kernel service): a flag on the board's gate that threads wait for.

os_event* os_event_create(zet_board* board);  // NULL when memory is short
int os_event_is_set(os_event* event);
// 0 signalled, -ZET_ETIMEDOUT, -ZET_ENODEV when the board died, -ZET_EFAULT
// when interrupted or the gate failed. A negative timeout waits without limit.
int os_event_wait(os_event* event, int32_t timeoutMs);
void os_event_set(os_event* event);
void os_event_reset(os_event* event);
void os_event_delete(os_event* event);

// ---------------------------------------------------------------------------
// Worker threads with a reference count

struct driver_thread {
    volatile int32_t refcount;              // changed atomically
    os_event* start;
    os_event* done;                         // set when the thread function returned
    void (*free_fn)(driver_thread* thread); // called with the record at the last release
};

typedef void (*driver_thread_fn)(driver_thread* thread, void* argument);

// Starts fn(thread, argument) on a new kernel thread and returns the
// starter's reference (the thread holds its own until it ends), or NULL. The
// starter learns that the thread ended from `done` and releases its handle
// when it no longer needs it; whichever release comes last frees the record.
driver_thread* os_driver_thread_start(zet_board* board, const char* name, driver_thread_fn fn, void* argument);
// Creates both events on the board, resets them and sets the count to 1;
// 1, or 0 with nothing left made.
int driver_thread_init(driver_thread* thread, zet_board* board);
// Deletes the events.
void driver_thread_deinit(driver_thread* thread);
driver_thread* driver_thread_retain(driver_thread* thread);
void driver_thread_release(driver_thread* thread);

// ---------------------------------------------------------------------------
// PCI BAR windows (8-, 16- and 32-bit register access)

// Maps BAR `bar` (0..5) of the board's PCI device; `flags` is ignored. NULL
// for another index (logged "os_pci_bar_map: invalid BAR #%d\n"), a missing
// BAR or device, or when memory is short.
os_pci_bar* os_pci_bar_map(zet_board* board, int bar, uint32_t flags);
void os_pci_bar_unmap(os_pci_bar* window); // NULL ignored
// Bytes the window maps (0 for NULL).
uint64_t os_pci_bar_length(const os_pci_bar* window);

// Register access at a byte offset inside the window. A missing or unmapped
// window or an offset not a multiple of the width reads all ones and writes
// nothing, and is logged at level 3 ("os_pci_readw: can't read BAR%d offset
// 0x%04x\n" and the like). Offsets are not checked against the length here.
uint8_t os_pci_readb(os_pci_bar* window, uint32_t offset);
uint16_t os_pci_readw(os_pci_bar* window, uint32_t offset);
uint32_t os_pci_readl(os_pci_bar* window, uint32_t offset);
void os_pci_writeb(os_pci_bar* window, uint32_t offset, uint8_t value);
void os_pci_writew(os_pci_bar* window, uint32_t offset, uint16_t value);
void os_pci_writel(os_pci_bar* window, uint32_t offset, uint32_t value);

// ---------------------------------------------------------------------------
// DMA descriptions of kernel and client buffers

// Direction codes of the core.
enum : int {
    OS_DMA_TO_DEVICE = 1,   // memory to device
    OS_DMA_FROM_DEVICE = 2, // device to memory
    OS_DMA_BIDIRECTIONAL = 3,
};

// One scatter-gather element.
struct dma_sg_entry {
    uint64_t bus;    // bus address
    uint32_t length; // bytes, at most 4096
    uint8_t* kaddr;  // kernel address of the segment, NULL while not mapped
};

struct dma_buffer;

// Operations of every DMA buffer kind (platform buffers, and the core's own
// views over them), in this slot order.
struct dma_buffer_ops {
    int (*map)(dma_buffer* buffer);                      // maps into the kernel once; 1 when mapped
    void (*reset)(dma_buffer* buffer);                   // the next segment is the first again
    int (*next)(dma_buffer* buffer, dma_sg_entry* entry); // 1 with the entry filled, 0 at the end (entry cleared)
    void (*free)(dma_buffer* buffer);                    // ends the DMA and frees the buffer
};

// The head every DMA buffer kind starts with.
struct dma_buffer {
    const dma_buffer_ops* ops;
    uint32_t pages; // 4 KiB pages the buffer spans (segments it yields)
};

// The operations of platform buffers.
extern const dma_buffer_ops dmaCB;

// A buffer over kernel memory, or over the calling client's memory (inside
// its request; the client's bytes reach it, and the device's writes reach
// the client, as the kernel kit's memory descriptors say). Segments are at
// most 4096 bytes and never cross a page. NULL for a zero address or length,
// an unknown direction (logged "MacDma(Kernel): unexpected direction
// 0x%02X\n" or "MacDma(User): ..."), or when the memory cannot be described.
// A client's buffer must be freed inside the request that made it.
dma_buffer* os_dma_kernel(zet_board* board, void* address, size_t length, int direction);
dma_buffer* os_dma_user(zet_board* board, uint64_t address, size_t length, int direction);

// ---------------------------------------------------------------------------
// Tunables (seconds; read when grabbers are created; nothing in the driver
// changes them)

extern uint32_t zetcom_audio_format_check_interval; // 2
extern uint32_t zetcom_vgrab_adapt_interval;        // 120
extern uint32_t zetcom_vgrab_measure_interval;      // 10
extern uint32_t zetcom_vgrab_flags;                 // 0: flag word copied into each video grabber
