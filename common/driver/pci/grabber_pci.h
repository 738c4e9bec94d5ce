// PCI board assembly: the board descriptors by product id with their video
// and audio grabber entries, `pci_board_init` that turns a product id into a
// working board (hardware I/O object, family extension, grabbers, PCI
// operations, the board type's hardware start) and takes everything back on
// failure, the PCI board's ioctl with register-window access, its deinit,
// the pixel-format-to-FPGA-format map, the FPGA hooks every video grabber of
// a PCI board gets, and the grabber reset after a bridge reset.
//
// Board families fill descriptors: the first-generation boards behind the
// GN4124 bridge and the second-generation board. The product table that
// pci_board_init looks descriptors up in lists the families the driver is
// built with; a host may give it another one (pci_board_set_products), as
// the tests and bring-up boards do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_board.h"

struct adc;
struct acodec;
struct agrabber;
struct fpga_firmware;
struct grab_protocol;
struct vgrabber;
struct pci_board_desc;

// One video input of a board (96 bytes).
struct pci_vgrabber_entry {
    const char* name;
    const char* input_suffix;       // replaces the input name when not empty
    uint32_t adc_params[5];         // front-end parameters; the last two are the largest frame
    uint8_t edid_address[2];        // I2C addresses of the EDID memories; 0 = none
    uint32_t format_refresh;        // format refresh interval
    vgrabber* (*alloc)(const pci_vgrabber_entry* entry);
    grab_protocol* (*protocol_create)(vgrabber* g);
    adc* (*adc_create)(vgrabber* g, const uint32_t* params);
    int (*select_input)(vgrabber* g);  // NULL: inputs that share nothing
    uintptr_t family[2];            // read by the family's functions
};
static_assert(sizeof(pci_vgrabber_entry) == 96, "pci_vgrabber_entry");

// One audio input of a board.
struct pci_agrabber_entry {
    const char* name;
    const char* input_suffix;
    uint32_t source_index;  // 0 analog, 1 HDMI, 2 SDI on the second generation
    agrabber* (*alloc)(const pci_agrabber_entry* entry);
    acodec* (*codec_create)(agrabber* g);
};

struct pci_board_desc {
    const char* family_name;
    const pci_vgrabber_entry* const* video;
    int32_t video_count;
    const pci_agrabber_entry* const* audio;
    int32_t audio_count;
    const fpga_firmware* firmware;  // downloaded at start, or NULL
    grab_io* (*io_create)(zet_board* board);
    void* (*board_init)(zet_board* board, const pci_board_desc* desc);  // the family extension
    const board_type* type;
    const void* family;  // the family's own words (Parts of the bridges)
};

struct pci_board_product {
    uint32_t product_id;
    const pci_board_desc* desc;
};

// The table pci_board_init looks descriptors up in; NULL (or count 0) puts
// the driver's own back. The table must outlive every board built from it.
void pci_board_set_products(const pci_board_product* table, size_t count);
// The descriptor for a product id, or NULL.
const pci_board_desc* pci_board_find(uint32_t product_id);

// A zeroed audio grabber whose free operation frees it, or NULL.
agrabber* agrabber_pci_alloc(const pci_agrabber_entry* entry);

// The composite front-end (TVP5150 at I2C address 0x5D) and the analog VGA
// front-end (ISL98001 at 0x4C, calibration at 24) on the grabber's board, or
// NULL.
adc* adc_TVP5150_create_default(vgrabber* g);
adc* adc_ISL98001_create_default(vgrabber* g);

// Builds the board for `product_id` (on the gate). 0, or -errno with
// everything made taken back: -ZET_EFAULT for an unknown product (logged
// "Unsupported PCI product %04X\n"), a failed object or a board without any
// grabber; the board type's init_hw error.
int pci_board_init(zet_board* board, uint32_t product_id);
// The board's deinit operation: the bridge, the grabbers, the extension,
// the spin lock and the event.
void pci_board_deinit_fn(zet_board* board);
// The gate action of pci_board_init: the board type's init_hw, its deinit_hw
// when that fails.
int pci_board_specific_init_io(zet_board* board, void* unused);

// Command 24 (register-window access, on the gate) and then the board's
// common commands.
int pci_board_ioctl(zet_board* board, int from_board_node, uint32_t command, void* record, uint32_t size);
// Command 24's gate action: the board type's window for the record's BAR;
// width 1, 2 or 4 bytes inside the window (-ZET_EINVAL otherwise); a write
// (privileged callers only, else -ZET_EPERM) comes first, then the register
// is read back into the record.
int pci_ioctl_bar_access_io(zet_board* board, void* record);
int pci_board_get_property(zet_board* board, zet_ioctl_property* record);

// The FPGA capture format of a pixel format word (its low 16 bits), or -1.
int pci_fpga_grab_format(uint32_t format);

// Hooks of every video grabber of a PCI board.
int pci_board_setgp_fn(vgrabber* g, const ioctl_vgaparams* params);
void pci_measure_vm_start(vgrabber* g);
void pci_measure_vm_done(vgrabber* g, int result);

// After a bridge reset: every video grabber measures again and programs its
// capture format again.
void pci_board_reset_grabbers(zet_board* board);
