// The board object of the driver core (`zet_board`) with its status word,
// its board type (one static table per bridge family), the product display
// names, and the board functions: init and teardown, the walk over its
// grabbers, the gate wrapper and the FPGA's unique id.
//
// Conventions of the whole core: functions return 0 or a positive count, or a
// negative error number of zet_errno.h (-ZET_ENOMEM, -ZET_EFAULT for a bad
// address or a missing object, -ZET_ENODEV for a board that is gone,
// -ZET_EINVAL for unsupported or invalid, -ZET_ETIMEDOUT). Polymorphic
// objects start with a pointer to a constant type table whose first slot is
// the type's name; a NULL slot means the operation is absent and the caller
// applies the documented default. Objects own their sub-objects and free them
// through the free function stored in the object. All board work that
// touches hardware runs on the board's gate (board_perform_io,
// grabber_perform_io).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_os.h"
#include "records/zet_ioctl.h"

struct grab_io;
struct grabber;
struct fpga_firmware;
struct os_devfs_node;  // a device node record (device-node layer)
struct KernSpinLock;

// ---------------------------------------------------------------------------
// Board status word

// The firmware upgrade bits 0x04 to 0x20 are the driver interface's
// ZET_BOARD_UPGRADE_* (records/zet_ioctl.h).
enum : uint32_t {
    ZET_BOARD_DEAD = 0x02,     // terminated: every gated operation fails
    ZET_BOARD_GONE = 0x40,     // tested together with DEAD; never set
    ZET_BOARD_IO_MASK = 0x42,  // the status bits that stop board work
};

// Board capability bits (the driver interface's grabber capabilities).
enum : uint32_t {
    ZET_BOARD_CAP_0100 = 0x100,        // given to the product ids of board_init
    ZET_BOARD_CAP_MULTI_VIDEO = 0x400, // two or more video grabbers
};

inline constexpr uint32_t ZET_BOARD_EEPROM_SIZE = 256;
inline constexpr uint32_t ZET_BOARD_REF_CLOCK = 33333333;  // Hz, every board with an FPGA

// ---------------------------------------------------------------------------
// Board type: one static table per bridge family.

struct board_type {
    const char* name;
    // Brings the bridge and the FPGA up; run on the gate once all grabbers
    // exist. 0 or -errno.
    int (*init_hw)(zet_board* board);
    // Undoes init_hw; also called when init_hw failed.
    void (*deinit_hw)(zet_board* board);
    // Register window for the BAR access command, or NULL.
    os_pci_bar* (*ext_bar)(zet_board* board, int index);
    // Primary interrupt context: non-zero when the interrupt is the board's.
    int (*irq_filter)(zet_board* board);
    // Interrupt work on the work-loop thread, with the gate held.
    void (*irq_handler)(zet_board* board);
    // Deferred interrupt work, reached through os_pci_queue_dpc.
    void (*dpc_handler)(zet_board* board);
    int (*reset)(zet_board* board);
    // Frees the family extension (zet_board::ext).
    void (*free)(void* extension);
    int (*irq_mask_get)(zet_board* board);
    int (*irq_mask_set)(zet_board* board, uint32_t mask);
};

// ---------------------------------------------------------------------------
// The board. Embedded in the kernel service's driver object, zeroed there.

struct zet_board {
    uint32_t product_id;   // PCI product id: 0x3A00, 0x3B00, 0x3B10, 0x3D00
    uint32_t eeprom_size;  // 256
    const char* family_name;
    char serial[32];
    char node_name[32];    // the board's device node
    grab_io* io;           // hardware access object, owned
    // ZET_BOARD_* bits. Read and changed with board_status_*, which are
    // atomic: node paths read it while the gate's owner changes it.
    uint32_t status;
    uint32_t capabilities;
    int32_t client_count;  // active clients; nothing here changes it
    // Image downloaded at start: the override when set, else the family's.
    const fpga_firmware* firmware;
    fpga_firmware* firmware_override;  // owned; freed at deinit
    uint32_t ref_clock;                // Hz; 0 without an FPGA image
    // Arrays sized at init (count entries), filled when the board is built;
    // empty entries are NULL.
    int32_t video_count;
    grabber** video;
    int32_t audio_count;
    grabber** audio;
    os_devfs_node* node;  // the board's node record
    // The grabber whose input the board's hardware is switched to (video
    // grabber selection); NULL before the first selection.
    grabber* selected;
    // Control commands of the board node (from_board_node 1) and those the
    // grabber nodes pass on (0). Installed by board_init:
    // board_common_ioctl; PCI boards pci_board_ioctl.
    int (*ioctl)(zet_board* board, int from_board_node, uint32_t command, void* record, uint32_t size);
    int (*get_property)(zet_board* board, zet_ioctl_property* record);
    int (*set_property)(zet_board* board, zet_ioctl_property* record);
    void* reserved_op;  // never set or called
    // Firmware upgrade commands; NULL on boards without upgrade.
    int (*upgrade_start)(zet_board* board);
    int (*upgrade_progress)(zet_board* board, ioctl_upgrade_progress* record);
    void (*deinit)(zet_board* board);  // board_common_deinit by default
    const board_type* type;
    void* ext;                 // bridge state of the board family, owned (type->free)
    KernSpinLock* spin_lock;   // pending DMA state shared with the interrupt handler
    os_event* event;           // completion event of the bridge
};

// ---------------------------------------------------------------------------
// Status word

inline uint32_t board_status(const zet_board* board) { return __atomic_load_n(&board->status, __ATOMIC_ACQUIRE); }
inline void board_status_set(zet_board* board, uint32_t bits) { __atomic_or_fetch(&board->status, bits, __ATOMIC_ACQ_REL); }
inline void board_status_clear(zet_board* board, uint32_t bits)
{
    __atomic_and_fetch(&board->status, ~bits, __ATOMIC_ACQ_REL);
}
// True when no bit of `mask` is set in the status.
bool board_check_status(const zet_board* board, uint32_t mask);

// ---------------------------------------------------------------------------
// Product display name shown to users (service name, grabber description,
// product-name property): the shared model-name table's name for the
// product id; never empty ("Unknown" for ids outside the table).
const char* board_get_product_name(uint32_t product_id);

// ---------------------------------------------------------------------------
// Board functions

// Allocates the two zeroed grabber arrays (video_count and audio_count
// entries), stores the product id, family name and grab I/O object,
// installs the default ioctl, property and deinit operations, chooses the
// firmware (the override when set, else `firmware`), sets capability 0x100
// for the product ids that have it, the reference clock when there is a
// firmware, and the EEPROM size 256. 0, or -ZET_ENOMEM (nothing kept).
int board_init(zet_board* board, uint32_t product_id, const char* family_name, int32_t video_count,
               int32_t audio_count, grab_io* io, const fpga_firmware* firmware);
// Deinitialises every grabber (on the gate, or directly on a dead board)
// and frees it, sets both counts to 0, frees the firmware override, deletes
// the grab I/O object and frees both arrays.
void board_common_deinit(zet_board* board);

// Calls fn(grabber, context) for the video grabbers, then the audio
// grabbers, in array order, skipping empty entries; stops and returns 0 when
// fn returns 0, else 1. A NULL board returns 0.
typedef int (*board_grabber_fn)(grabber* grabber, void* context);
int board_foreach_grabber(zet_board* board, board_grabber_fn fn, void* context);

// Runs procedure(board, argument) on the board's gate with status mask 0x42.
typedef int (*board_io_proc)(zet_board* board, void* argument);
int board_perform_io(board_io_proc procedure, zet_board* board, void* argument);

// Every grabber's preinit_hw / init_hw. The first negative result of init_hw
// is returned; the walk goes on.
int board_preinit_grabber_hw(zet_board* board);
int board_init_grabber_hw(zet_board* board);

// Offered; nothing in the driver calls them.
void board_lock_grabbers(zet_board* board);
void board_unlock_grabbers(zet_board* board);
// Every grabber's wakeup, then each video grabber's frame protocol's, each
// under the grabber's lock.
void board_wakeup_grabbers(zet_board* board);
bool board_has_active_clients(zet_board* board);

// Reads the FPGA's 64-bit unique id bit-serially from FPGA register 0xCF
// (which != 0 selects the second id) into out[8], most significant bit
// first. 0, or the error of the first failing register access (bytes not yet
// read stay 0).
int board_read_unique_id(zet_board* board, uint8_t out[8], int which);

// The control-command and property handlers behind the default operations
// (built with the command dispatch).
int board_common_ioctl(zet_board* board, int from_board_node, uint32_t command, void* record, uint32_t size);
int board_common_get_property(zet_board* board, zet_ioctl_property* record);
int board_common_set_property(zet_board* board, zet_ioctl_property* record);
