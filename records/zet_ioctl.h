/* Driver interface shared by the client library and the drivers: node
 * names, the control command words of group 'V' with their records (32-bit
 * and 64-bit pointer layouts of the pointer-carrying ones), property ids and
 * value types, and frame result codes. Shared records, header-only; the
 * user-side command layer (zet_*) is in zet_ioctl_user.h.
 * All records are little-endian; sizes and offsets are checked below. */
#ifndef ZET_IOCTL_H
#define ZET_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#include "records/ZetVesaModes.h" /* vesa_videomode */

/* Rectangle (16 bytes). */
typedef struct zet_rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} zet_rect;

/* Video mode (12 bytes); a width or height of 0 means no signal. */
typedef struct ioctl_videomode {
    int32_t width;
    int32_t height;
    int32_t vfreq; /* vertical frequency in millihertz */
} ioctl_videomode;

/* Grab-frame record of the second grab command. The pointer layouts differ:
 * 48 bytes with a 32-bit buffer pointer, 52 bytes with a 64-bit one (no tail
 * padding, so the 64-bit form is packed to 4-byte alignment).
 *   buffer     pixel buffer in the caller's memory
 *   buffer_len bytes of that buffer
 *   format     pixel format word (ZetFormat)
 *   crop       in: the wanted rectangle, or zero width or height for the whole
 *              frame; out: the rectangle actually delivered
 *   mode       out: the video mode
 *   image_len  out: bytes written
 *   result     out: frame result code */
#pragma pack(push, 4)
typedef struct ioctl_grabframe2_32 {
    uint32_t buffer;
    uint32_t buffer_len;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe2_32;

typedef struct ioctl_grabframe2_64 {
    uint64_t buffer;
    uint32_t buffer_len;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe2_64;

/* The layout of this process (64-bit here, 32-bit in a 32-bit build). The
 * client library's frames start with this record. */
typedef struct ioctl_grabframe2 {
    void* buffer;
    uint32_t buffer_len;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe2;
#pragma pack(pop)

static_assert(sizeof(zet_rect) == 16, "zet_rect");
static_assert(offsetof(zet_rect, x) == 0, "zet_rect.x");
static_assert(offsetof(zet_rect, y) == 4, "zet_rect.y");
static_assert(offsetof(zet_rect, width) == 8, "zet_rect.width");
static_assert(offsetof(zet_rect, height) == 12, "zet_rect.height");

static_assert(sizeof(ioctl_videomode) == 12, "ioctl_videomode");
static_assert(offsetof(ioctl_videomode, width) == 0, "ioctl_videomode.width");
static_assert(offsetof(ioctl_videomode, height) == 4, "ioctl_videomode.height");
static_assert(offsetof(ioctl_videomode, vfreq) == 8, "ioctl_videomode.vfreq");

static_assert(sizeof(ioctl_grabframe2_32) == 48, "ioctl_grabframe2_32");
static_assert(offsetof(ioctl_grabframe2_32, buffer) == 0, "ioctl_grabframe2_32.buffer");
static_assert(offsetof(ioctl_grabframe2_32, buffer_len) == 4, "ioctl_grabframe2_32.buffer_len");
static_assert(offsetof(ioctl_grabframe2_32, format) == 8, "ioctl_grabframe2_32.format");
static_assert(offsetof(ioctl_grabframe2_32, crop) == 12, "ioctl_grabframe2_32.crop");
static_assert(offsetof(ioctl_grabframe2_32, mode) == 28, "ioctl_grabframe2_32.mode");
static_assert(offsetof(ioctl_grabframe2_32, image_len) == 40, "ioctl_grabframe2_32.image_len");
static_assert(offsetof(ioctl_grabframe2_32, result) == 44, "ioctl_grabframe2_32.result");

static_assert(sizeof(ioctl_grabframe2_64) == 52, "ioctl_grabframe2_64");
static_assert(offsetof(ioctl_grabframe2_64, buffer) == 0, "ioctl_grabframe2_64.buffer");
static_assert(offsetof(ioctl_grabframe2_64, buffer_len) == 8, "ioctl_grabframe2_64.buffer_len");
static_assert(offsetof(ioctl_grabframe2_64, format) == 12, "ioctl_grabframe2_64.format");
static_assert(offsetof(ioctl_grabframe2_64, crop) == 16, "ioctl_grabframe2_64.crop");
static_assert(offsetof(ioctl_grabframe2_64, mode) == 32, "ioctl_grabframe2_64.mode");
static_assert(offsetof(ioctl_grabframe2_64, image_len) == 44, "ioctl_grabframe2_64.image_len");
static_assert(offsetof(ioctl_grabframe2_64, result) == 48, "ioctl_grabframe2_64.result");

static_assert(sizeof(ioctl_grabframe2) == (sizeof(void*) == 8 ? 52 : 48), "ioctl_grabframe2");
static_assert(offsetof(ioctl_grabframe2, buffer_len) == sizeof(void*), "ioctl_grabframe2.buffer_len");
static_assert(offsetof(ioctl_grabframe2, format) == sizeof(void*) + 4, "ioctl_grabframe2.format");
static_assert(offsetof(ioctl_grabframe2, crop) == sizeof(void*) + 8, "ioctl_grabframe2.crop");
static_assert(offsetof(ioctl_grabframe2, mode) == sizeof(void*) + 24, "ioctl_grabframe2.mode");
static_assert(offsetof(ioctl_grabframe2, image_len) == sizeof(void*) + 36, "ioctl_grabframe2.image_len");
static_assert(offsetof(ioctl_grabframe2, result) == sizeof(void*) + 40, "ioctl_grabframe2.result");


/* ------------------------------------------------------------------------
 * Device nodes. Video grabbers are numbered 0 to 63 and searched from 63
 * down; boards 0 to 254, searched upwards; audio grabbers are never
 * searched (the board lists their names). */
#define ZET_DEVICE_NODE "/dev/halcyx%d"
#define ZET_BOARD_NODE "/dev/norvaneboard%d"
#define ZET_AUDIO_NODE "norvaneaudio%d"
#define ZET_MAX_DEVICES 64
#define ZET_MAX_BOARDS 255

/* ------------------------------------------------------------------------
 * Command words, BSD layout: bits 30-31 the direction (0x20000000 none,
 * 0x40000000 out of the driver, 0x80000000 into it, both for in and out),
 * bits 16-28 the record size, bits 8-15 the group, bits 0-7 the number.
 * These are our own macros: Linux's _IOC puts the direction elsewhere. */
#define ZET_IOCPARM_MASK 0x1FFFu
#define ZET_IOC_VOID 0x20000000u
#define ZET_IOC_OUT 0x40000000u
#define ZET_IOC_IN 0x80000000u
#define ZET_IOC_INOUT (ZET_IOC_IN | ZET_IOC_OUT)
#define ZET_IOC_DIRMASK 0xE0000000u
#define ZET_IOC(dir, group, num, len) \
    ((uint32_t)((dir) | ((((uint32_t)(len)) & ZET_IOCPARM_MASK) << 16) | (((uint32_t)(group)) << 8) | ((uint32_t)(num))))
#define ZET_IO(group, num) ZET_IOC(ZET_IOC_VOID, group, num, 0)
#define ZET_IOR(group, num, type) ZET_IOC(ZET_IOC_OUT, group, num, sizeof(type))
#define ZET_IOW(group, num, type) ZET_IOC(ZET_IOC_IN, group, num, sizeof(type))
#define ZET_IOWR(group, num, type) ZET_IOC(ZET_IOC_INOUT, group, num, sizeof(type))
#define ZET_IOCPARM_LEN(cmd) ((((uint32_t)(cmd)) >> 16) & ZET_IOCPARM_MASK)
#define ZET_IOCGROUP(cmd) ((((uint32_t)(cmd)) >> 8) & 0xFFu)
#define ZET_IOCNUM(cmd) (((uint32_t)(cmd)) & 0xFFu)
#define ZET_IOCDIR(cmd) (((uint32_t)(cmd)) & ZET_IOC_DIRMASK)
#define ZET_IOC_GROUP 'V'

/* ------------------------------------------------------------------------
 * Records. */

/* Grab parameters (32 bytes). flags tells which fields are manual values:
 * 0x01 hshift, 0x02 phase, 0x04 gains and offsets, 0x08 vshift, 0x10
 * pllshift, 0x20 grab_flags and grab_flags_mask. */
typedef struct ioctl_setparams {
    uint32_t flags;
    int32_t hshift;
    uint8_t phase;
    uint8_t gain_r;
    uint8_t gain_g;
    uint8_t gain_b;
    uint8_t offset_r;
    uint8_t offset_g;
    uint8_t offset_b;
    uint8_t reserved;
    int32_t vshift;
    int32_t pllshift;
    uint32_t grab_flags;
    uint32_t grab_flags_mask; /* the grab_flags bits this record changes */
} ioctl_setparams;

#define ZET_PARAMS_HSHIFT 0x01u
#define ZET_PARAMS_PHASE 0x02u
#define ZET_PARAMS_GAIN_OFFSET 0x04u
#define ZET_PARAMS_VSHIFT 0x08u
#define ZET_PARAMS_PLLSHIFT 0x10u
#define ZET_PARAMS_GRAB_FLAGS 0x20u
#define ZET_GRAB_FLAG_BOTTOM_UP 0x10000u
#define ZET_GRAB_FLAG_WIDE_MODE 0x20000u
#define ZET_GRAB_FLAG_YCRCB 0x40000u
#define ZET_GRAB_FLAG_SWAP_FIELDS 0x80000u

typedef struct zet_size {
    int32_t width;
    int32_t height;
} zet_size;

typedef struct zet_version {
    int32_t major;
    int32_t minor;
    int32_t micro;
    int32_t nano;
} zet_version;

/* Ranges of the grab parameters (32 bytes); a pair counts only when its bit
 * of valid_flags (the ZET_PARAMS_* bits 0x01-0x10) is set. */
typedef struct zet_adjustment_range {
    uint32_t flags;
    uint32_t valid_flags;
    int16_t hshift_min, hshift_max;
    int16_t phase_min, phase_max;
    int16_t offset_min, offset_max;
    int16_t gain_min, gain_max;
    int16_t vshift_min, vshift_max;
    int16_t pll_min, pll_max;
} zet_adjustment_range;

/* Mode list entry of property 14: index 0-7 the custom modes, 8 and up the
 * standard modes. */
#pragma pack(push, 4)
typedef struct custom_videomode {
    int32_t index;
    vesa_videomode mode;
} custom_videomode;
#pragma pack(pop)

/* UCS-2 string reference (16 bytes); no property of this system uses it. */
#pragma pack(push, 4)
typedef struct zet_str_ucs2 {
    uint64_t chars; /* u16 pointer */
    uint32_t length;
    uint32_t size;
} zet_str_ucs2;
#pragma pack(pop)

/* Frame timestamp settings of property 43 (44 bytes). */
typedef struct zet_timestamp {
    int32_t enable;
    int32_t mode;          /* 1 frame counter, otherwise uptime in ms */
    uint32_t counter_start;
    uint32_t x;            /* byte offset in the luma line */
    uint32_t y;            /* first line */
    uint32_t cell;         /* pixels per bit cell */
    int32_t fill;          /* nonzero: fill whole cells */
    int32_t chroma_neutral;
    uint32_t bits;         /* low bits of each luma sample that carry the bit; 0 means 1 */
    char stamp[8];         /* current stamp value */
} zet_timestamp;

/* Property record (260 bytes): the id, then a value whose used part
 * depends on the id's type (zetPropertyTypes). */
typedef struct zet_ioctl_property {
    int32_t id;
    unsigned char value[256];
} zet_ioctl_property;

/* Legacy grab (command 10): 20 bytes with a 32-bit pointer, 24 with a
 * 64-bit one. In: with scale bits in format, width and height give the
 * target size. Out: the captured size, or zeros after a failure. */
#pragma pack(push, 4)
typedef struct ioctl_grabframe_32 {
    uint32_t buffer;
    uint32_t size;
    int32_t width;
    int32_t height;
    uint32_t format;
} ioctl_grabframe_32;

typedef struct ioctl_grabframe_64 {
    uint64_t buffer;
    uint32_t size;
    int32_t width;
    int32_t height;
    uint32_t format;
} ioctl_grabframe_64;

typedef struct ioctl_grabframe {
    void* buffer;
    uint32_t size;
    int32_t width;
    int32_t height;
    uint32_t format;
} ioctl_grabframe;

/* EEPROM transfer to or from a user buffer (commands 12 and 13): 8 bytes
 * with a 32-bit pointer, 12 with a 64-bit one (the pointer at offset 4). */
typedef struct ioctl_eeprom_32 {
    uint16_t offset;
    uint16_t length;
    uint32_t buffer;
} ioctl_eeprom_32;

typedef struct ioctl_eeprom_64 {
    uint16_t offset;
    uint16_t length;
    uint64_t buffer;
} ioctl_eeprom_64;

typedef struct ioctl_eeprom {
    uint16_t offset;
    uint16_t length;
    void* buffer;
} ioctl_eeprom;

/* Extended grab (command 25): 80 bytes with a 32-bit pointer, 84 with a
 * 64-bit one (timestamp at offset 64 or 68; all ones when none). */
typedef struct ioctl_grabframe3_32 {
    uint32_t buffer;
    uint32_t buffer_len;
    int32_t width;  /* in-out: target width */
    int32_t height; /* in-out: target height */
    uint32_t format;
    zet_rect source; /* in-out */
    zet_rect target; /* in-out */
    ioctl_videomode mode;
    uint64_t timestamp;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe3_32;

typedef struct ioctl_grabframe3_64 {
    uint64_t buffer;
    uint32_t buffer_len;
    int32_t width;
    int32_t height;
    uint32_t format;
    zet_rect source;
    zet_rect target;
    ioctl_videomode mode;
    uint64_t timestamp;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe3_64;

typedef struct ioctl_grabframe3 {
    void* buffer;
    uint32_t buffer_len;
    int32_t width;
    int32_t height;
    uint32_t format;
    zet_rect source;
    zet_rect target;
    ioctl_videomode mode;
    uint64_t timestamp;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe3;
#pragma pack(pop)

/* Keyboard and mouse data for a KVM grabber (68 bytes). */
typedef struct ioctl_sendps2 {
    int16_t address; /* 1 keyboard, 2 mouse */
    int16_t count;   /* data bytes, at most 64 */
    uint8_t data[64];
} ioctl_sendps2;

/* I2C transfer on the grabber's bus (68 bytes). */
typedef struct ioctl_i2c {
    uint8_t direction; /* 0 write, any other value read */
    uint8_t address;
    uint8_t reg;
    uint8_t length; /* at most 64 */
    uint8_t data[64];
} ioctl_i2c;

/* EEPROM access without pointers (268 bytes). */
typedef struct ioctl_eeprom_access {
    uint32_t offset;
    uint32_t length;    /* at most 256 */
    uint32_t operation; /* 0 read, 1 write, 2 insert, 3 delete */
    uint8_t data[256];
} ioctl_eeprom_access;

/* PCI BAR register access (20 bytes). */
typedef struct ioctl_bar_access {
    uint32_t bar;
    uint32_t write;
    uint32_t offset;
    uint32_t width; /* 1, 2 or 4 */
    uint32_t value;
} ioctl_bar_access;

/* The video grabber's capture set-up (195 bytes, packed); also the record of
 * commands 26 to 28. Bytes not named are reserved. */
#pragma pack(push, 1)
typedef struct ioctl_vgaparams {
    uint16_t htotal;
    uint8_t xfer_flags;
    uint8_t reserved3;
    uint8_t clamp_pos;
    uint8_t clamp_width;
    uint8_t phase;
    uint8_t gain_r, gain_g, gain_b;
    uint8_t offset_r, offset_g, offset_b;
    uint8_t calib_valid;
    uint16_t width;
    uint16_t height;
    uint16_t fields;
    uint16_t field_lines;
    uint16_t hstart;
    uint8_t vstart;
    uint8_t fields8;
    uint8_t hsplit;
    uint8_t hsync_threshold;
    uint8_t vsync_threshold;
    uint8_t noise_filter;
    uint8_t cap_flags;
    int32_t crop[4];
    uint32_t signal_flags;
    uint32_t vfreq;
    int64_t measured_at;
    uint8_t detail_len;
    uint8_t reserved64;
    uint8_t detail[34];
    vesa_videomode mode;
    uint32_t adapt_flags;
    uint32_t grab_flags;
    uint32_t format;
    int32_t src_window[4];
    int32_t user_hshift;
    int32_t user_vshift;
    int32_t user_pllshift;
    uint8_t user_phase;
    uint8_t user_gain_r, user_gain_g, user_gain_b;
    uint8_t user_offset_r, user_offset_g, user_offset_b;
    uint8_t reserved170;
    uint32_t grab_width;
    uint32_t grab_height;
    int32_t target[4];
} ioctl_vgaparams;

/* Grab with explicit VGA parameters (command 26): 216 bytes with a 32-bit
 * pointer (one pad byte after the block), 219 with a 64-bit one. */
typedef struct ioctl_grabframe_params_32 {
    ioctl_vgaparams params;
    uint8_t pad;
    uint32_t buffer_size;
    uint32_t image_len; /* out */
    int32_t result;     /* out */
    uint32_t extra;     /* filled by the driver */
    uint32_t buffer;
} ioctl_grabframe_params_32;

typedef struct ioctl_grabframe_params_64 {
    ioctl_vgaparams params;
    uint32_t buffer_size;
    uint32_t image_len;
    int32_t result;
    uint32_t extra;
    uint64_t buffer;
} ioctl_grabframe_params_64;

/* The front end type's flag word and default property ranges (32 bytes). */
typedef struct ioctl_hwcaps {
    uint32_t flags;
    uint16_t ranges[14];
} ioctl_hwcaps;

/* The grabber's frame-protocol information (10 bytes). */
typedef struct ioctl_adcinfo {
    uint32_t flags;
    uint32_t retries;
    uint8_t black;
    uint8_t white;
} ioctl_adcinfo;
#pragma pack(pop)

/* Audio sample format (12 bytes); all three words nonzero. */
typedef struct ioctl_audio_format {
    uint32_t word[3];
} ioctl_audio_format;

typedef struct ioctl_audio_formats {
    uint32_t count; /* at most 16 */
    ioctl_audio_format formats[16];
} ioctl_audio_formats;

/* Grabber node name of a board (32 bytes): in, the index in the first four
 * bytes; out, the name (at most 31 characters and a NUL). */
typedef union ioctl_devname {
    int32_t index;
    char name[32];
} ioctl_devname;

/* Firmware upgrade progress (12 bytes). */
typedef struct ioctl_upgrade_progress {
    uint32_t status;
    uint32_t written;
    uint32_t total;
} ioctl_upgrade_progress;

/* Board status bits (command 42): bits 0x3C the firmware upgrade state. */
#define ZET_BOARD_UPGRADE_MASK 0x3Cu
#define ZET_BOARD_UPGRADE_REQUIRED 0x04u
#define ZET_BOARD_UPGRADE_RUNNING 0x08u
#define ZET_BOARD_UPGRADE_DONE 0x10u
#define ZET_BOARD_UPGRADE_FAILED 0x20u

/* ------------------------------------------------------------------------
 * Command codes. The pointer-carrying commands have a _32 and a _64 code;
 * the plain name is this process's own. */
#define HALCYX_IOC_GETPARAMS ZET_IOR('V', 6, ioctl_setparams)
#define HALCYX_IOC_GETSN ZET_IOC(ZET_IOC_OUT, 'V', 7, 32)
#define HALCYX_IOC_SETPARAMS ZET_IOW('V', 8, ioctl_setparams)
#define HALCYX_IOC_DETECT_VIDEO_MODE ZET_IOR('V', 9, ioctl_videomode)
#define HALCYX_IOC_GRABFRAME_32 ZET_IOWR('V', 10, ioctl_grabframe_32)
#define HALCYX_IOC_GRABFRAME_64 ZET_IOWR('V', 10, ioctl_grabframe_64)
#define HALCYX_IOC_GRABFRAME ZET_IOWR('V', 10, ioctl_grabframe)
#define HALCYX_IOC_EEPROMREAD_32 ZET_IOWR('V', 12, ioctl_eeprom_32)
#define HALCYX_IOC_EEPROMREAD_64 ZET_IOWR('V', 12, ioctl_eeprom_64)
#define HALCYX_IOC_EEPROMREAD ZET_IOWR('V', 12, ioctl_eeprom)
#define HALCYX_IOC_EEPROMWRITE_32 ZET_IOWR('V', 13, ioctl_eeprom_32)
#define HALCYX_IOC_EEPROMWRITE_64 ZET_IOWR('V', 13, ioctl_eeprom_64)
#define HALCYX_IOC_EEPROMWRITE ZET_IOWR('V', 13, ioctl_eeprom)
#define HALCYX_IOC_SENDPS2 ZET_IOW('V', 16, ioctl_sendps2)
#define HALCYX_IOC_I2C ZET_IOWR('V', 17, ioctl_i2c)
#define HALCYX_IOC_GET_PROPERTY ZET_IOWR('V', 18, zet_ioctl_property)
#define HALCYX_IOC_SET_PROPERTY ZET_IOW('V', 19, zet_ioctl_property)
#define HALCYX_IOC_GRABFRAME2_32 ZET_IOWR('V', 20, ioctl_grabframe2_32)
#define HALCYX_IOC_GRABFRAME2_64 ZET_IOWR('V', 20, ioctl_grabframe2_64)
#define HALCYX_IOC_GRABFRAME2 ZET_IOWR('V', 20, ioctl_grabframe2)
#define HALCYX_IOC_EEPROM_ACCESS ZET_IOWR('V', 23, ioctl_eeprom_access)
#define HALCYX_IOC_BAR_ACCESS ZET_IOWR('V', 24, ioctl_bar_access)
#define HALCYX_IOC_GRABFRAME3_32 ZET_IOWR('V', 25, ioctl_grabframe3_32)
#define HALCYX_IOC_GRABFRAME3_64 ZET_IOWR('V', 25, ioctl_grabframe3_64)
#define HALCYX_IOC_GRABFRAME3 ZET_IOWR('V', 25, ioctl_grabframe3)
#define HALCYX_IOC_GRABFRAME_GP_32 ZET_IOWR('V', 26, ioctl_grabframe_params_32)
#define HALCYX_IOC_GRABFRAME_GP_64 ZET_IOWR('V', 26, ioctl_grabframe_params_64)
#define HALCYX_IOC_GRABFRAME_GP (sizeof(void*) == 8 ? HALCYX_IOC_GRABFRAME_GP_64 : HALCYX_IOC_GRABFRAME_GP_32)
#define HALCYX_IOC_GET_VGAPARAMS ZET_IOR('V', 27, ioctl_vgaparams)
#define HALCYX_IOC_SET_VGAPARAMS ZET_IOW('V', 28, ioctl_vgaparams)
#define HALCYX_IOC_GET_RGBCALIB ZET_IOC(ZET_IOC_OUT, 'V', 29, 4)
#define HALCYX_IOC_SET_RGBCALIB ZET_IOC(ZET_IOC_IN, 'V', 30, 4)
#define HALCYX_IOC_AUDIO_START ZET_IOW('V', 32, ioctl_audio_format)
#define HALCYX_IOC_AUDIO_STOP ZET_IO('V', 33)
#define HALCYX_IOC_AUDIO_RESET ZET_IO('V', 34)
#define HALCYX_IOC_GET_HWCAPS ZET_IOR('V', 35, ioctl_hwcaps)
#define HALCYX_IOC_GET_ADCINFO ZET_IOR('V', 36, ioctl_adcinfo)
#define HALCYX_IOC_GET_AUDIO_FORMATS ZET_IOR('V', 37, ioctl_audio_formats)
#define HALCYX_IOC_AUDIO_GRABBER_NAME ZET_IOWR('V', 38, ioctl_devname)
#define HALCYX_IOC_VIDEO_GRABBER_NAME ZET_IOWR('V', 39, ioctl_devname)
#define HALCYX_IOC_AUDIO_GRABBER_COUNT ZET_IOR('V', 40, int32_t)
#define HALCYX_IOC_VIDEO_GRABBER_COUNT ZET_IOR('V', 41, int32_t)
#define HALCYX_IOC_BOARD_STATUS ZET_IOR('V', 42, uint32_t)
#define HALCYX_IOC_UPGRADE_START ZET_IOR('V', 43, uint32_t)
#define HALCYX_IOC_UPGRADE_PROGRESS ZET_IOR('V', 44, ioctl_upgrade_progress)

/* ------------------------------------------------------------------------
 * Property ids, value types and the bytes each type uses. */
enum ZetPropertyKey {
    ZetKey_ProductId = 0,
    ZetKey_ProductType = 1,
    ZetKey_DeviceReport = 5,
    ZetKey_HasNoiseFilter = 8,
    ZetKey_AdjustmentsRange = 9,
    ZetKey_Version = 10,
    ZetKey_EDID = 11,
    ZetKey_KVMCapable = 13,
    ZetKey_VGAMode = 14,
    ZetKey_CurrentVGAMode = 15,
    ZetKey_MeasureInterval = 16,
    ZetKey_HasEDID = 17,
    ZetKey_ProductName = 18,
    ZetKey_TuneInterval = 19,
    ZetKey_UserData = 20,
    ZetKey_BoardSerial = 21,
    ZetKey_InputSignalType = 22,
    ZetKey_DigitalModeDetect = 23,
    ZetKey_NoiseFilter = 24,
    ZetKey_HSyncThreshold = 25,
    ZetKey_VSyncThreshold = 26,
    ZetKey_DeviceCaps = 27,
    ZetKey_BusType = 29,
    ZetKey_GrabberName = 30,
    ZetKey_VideoFormat = 31,
    ZetKey_EDID256 = 34,
    ZetKey_LogLevel = 35,
    ZetKey_BuildDate = 38,
    ZetKey_BuildTime = 39,
    ZetKey_BoardName = 40,
    ZetKey_Temperature = 41,
    ZetKey_InputName = 42,
    ZetKey_Timestamp = 43,
    ZetKey_UniqueId = 10004,
    ZetKey_AudioVolume = 10007,
    ZetKey_AudioMute = 10008,
    ZetKey_AudioDetectMode = 10009,
};

/* Last id with an entry in zetPropertyTypes. */
#define ZET_PROPERTY_LAST 43

enum ZetPropertyType {
    ZetPropType_Int8 = 0,
    ZetPropType_Int16 = 1,
    ZetPropType_Int32 = 2,
    ZetPropType_Boolean = 3,
    ZetPropType_Size = 4,
    ZetPropType_Rect = 5,
    ZetPropType_Version = 6,
    ZetPropType_Binary = 7,
    ZetPropType_EDID = 8,
    ZetPropType_AdjustRange = 9,
    ZetPropType_VGAMode = 10,
    ZetPropType_String = 11,
    ZetPropType_StrUcs2 = 12,
    ZetPropType_Uint8 = 13,
    ZetPropType_Uint16 = 14,
    ZetPropType_Uint32 = 15,
    ZetPropType_Raw16 = 16,
    ZetPropType_UserData = 17,
    ZetPropType_Int64 = 18,
    ZetPropType_Uint64 = 19,
    ZetPropType_VESAMode = 20,
    ZetPropType_Raw21 = 21,
    ZetPropType_Timestamp = 22,
};

/* Value type of every id 0 to ZET_PROPERTY_LAST. */
inline constexpr uint32_t zetPropertyTypes[ZET_PROPERTY_LAST + 1] = {
    ZetPropType_Int16,       // 0 product id
    ZetPropType_Int32,       // 1 product type
    ZetPropType_Size,        // 2
    ZetPropType_Int32,       // 3
    ZetPropType_StrUcs2,     // 4
    ZetPropType_Binary,      // 5 device report
    ZetPropType_Int32,       // 6
    ZetPropType_Int32,       // 7
    ZetPropType_Boolean,     // 8 has noise filter
    ZetPropType_AdjustRange, // 9 adjustments range
    ZetPropType_Version,     // 10 version
    ZetPropType_EDID,        // 11 EDID
    ZetPropType_Int32,       // 12
    ZetPropType_Boolean,     // 13 KVM capable
    ZetPropType_VGAMode,     // 14 mode list entry
    ZetPropType_VESAMode,    // 15 current mode
    ZetPropType_Int32,       // 16 measure interval
    ZetPropType_Boolean,     // 17 has EDID
    ZetPropType_String,      // 18 product name
    ZetPropType_Uint32,      // 19 tune interval
    ZetPropType_UserData,    // 20 user data
    ZetPropType_String,      // 21 board serial
    ZetPropType_Uint32,      // 22 input signal type
    ZetPropType_Int32,       // 23 digital mode detect
    ZetPropType_Int32,       // 24 noise filter
    ZetPropType_Uint8,       // 25 hsync threshold
    ZetPropType_Uint8,       // 26 vsync threshold
    ZetPropType_Uint32,      // 27 device caps
    ZetPropType_Raw21,       // 28
    ZetPropType_Int32,       // 29 bus type
    ZetPropType_String,      // 30 grabber name
    ZetPropType_Int32,       // 31 video format
    ZetPropType_Int32,       // 32
    ZetPropType_Int32,       // 33
    ZetPropType_Binary,      // 34 EDID with extension
    ZetPropType_Int32,       // 35 log level
    ZetPropType_Int32,       // 36
    ZetPropType_Int32,       // 37
    ZetPropType_String,      // 38 build date
    ZetPropType_String,      // 39 build time
    ZetPropType_String,      // 40 board name
    ZetPropType_Uint32,      // 41 temperature
    ZetPropType_String,      // 42 input name
    ZetPropType_Timestamp,   // 43 timestamp settings
};

/* Bytes of the value a type uses (256 for unknown types). */
inline constexpr uint32_t zet_property_type_size(int32_t type)
{
    switch (type) {
    case ZetPropType_Int8: case ZetPropType_Uint8: return 1;
    case ZetPropType_Int16: case ZetPropType_Uint16: return 2;
    case ZetPropType_Int32: case ZetPropType_Boolean: case ZetPropType_Uint32: return 4;
    case ZetPropType_Size: case ZetPropType_UserData: case ZetPropType_Int64: case ZetPropType_Uint64: return 8;
    case ZetPropType_Rect: case ZetPropType_Version: case ZetPropType_StrUcs2: return 16;
    case ZetPropType_EDID: return 128;
    case ZetPropType_AdjustRange: return 32;
    case ZetPropType_VGAMode: return 28;
    case ZetPropType_VESAMode: return 24;
    // The timestamp type reserves the whole value but only its 44-byte record
    // is used; copying more would run past the caller's record.
    case ZetPropType_Timestamp: return sizeof(zet_timestamp);
    default: return 256;
    }
}

/* Properties only root may set, whoever may read them: the device's user
 * data (a lasting EEPROM write) and the log level (one for the whole server,
 * shared by every client). A server refuses anyone else's set with EPERM. */
inline constexpr bool zet_property_set_needs_root(int32_t id)
{
    return id == ZetKey_UserData || id == ZetKey_LogLevel;
}

/* ------------------------------------------------------------------------
 * Frame result codes (the result field of the grab records). */
enum ZetFrameResult {
    ZET_FRAME_OK = 0,
    ZET_FRAME_ERROR = 1,       /* also an unsupported format or a failed command */
    ZET_FRAME_INVALID = 2,
    ZET_FRAME_MODE_CHANGED = 3, /* did not fit the buffer: re-detect and retry */
    ZET_FRAME_NO_MEMORY = 4,
    ZET_FRAME_NO_SIGNAL = 5,
    ZET_FRAME_UNSUPPORTED_MODE = 6, /* mode fields filled */
    ZET_FRAME_TIMEOUT = 7,          /* mode fields filled */
};

/* The driver's own error numbers beside the system's (devnode.h). */
#define ZET_ENOCMD 105    /* unknown control command */
#define ZET_ENOSIGNAL 106 /* no signal */
#define ZET_EMODE 107     /* video mode not supported */
#define ZET_EFPGA 64      /* the board logic does not answer */

/* ------------------------------------------------------------------------
 * Layout checks. */
static_assert(sizeof(ioctl_setparams) == 32, "ioctl_setparams");
static_assert(offsetof(ioctl_setparams, hshift) == 4, "ioctl_setparams.hshift");
static_assert(offsetof(ioctl_setparams, phase) == 8, "ioctl_setparams.phase");
static_assert(offsetof(ioctl_setparams, offset_b) == 14, "ioctl_setparams.offset_b");
static_assert(offsetof(ioctl_setparams, vshift) == 16, "ioctl_setparams.vshift");
static_assert(offsetof(ioctl_setparams, pllshift) == 20, "ioctl_setparams.pllshift");
static_assert(offsetof(ioctl_setparams, grab_flags) == 24, "ioctl_setparams.grab_flags");
static_assert(offsetof(ioctl_setparams, grab_flags_mask) == 28, "ioctl_setparams.grab_flags_mask");
static_assert(sizeof(zet_size) == 8, "zet_size");
static_assert(sizeof(zet_version) == 16, "zet_version");
static_assert(offsetof(zet_version, nano) == 12, "zet_version.nano");
static_assert(sizeof(zet_adjustment_range) == 32, "zet_adjustment_range");
static_assert(offsetof(zet_adjustment_range, hshift_min) == 8, "zet_adjustment_range.hshift_min");
static_assert(offsetof(zet_adjustment_range, pll_max) == 30, "zet_adjustment_range.pll_max");
static_assert(sizeof(custom_videomode) == 28, "custom_videomode");
static_assert(offsetof(custom_videomode, mode) == 4, "custom_videomode.mode");
static_assert(sizeof(zet_str_ucs2) == 16, "zet_str_ucs2");
static_assert(sizeof(zet_timestamp) == 44, "zet_timestamp");
static_assert(offsetof(zet_timestamp, bits) == 32, "zet_timestamp.bits");
static_assert(offsetof(zet_timestamp, stamp) == 36, "zet_timestamp.stamp");
static_assert(sizeof(zet_ioctl_property) == 260, "zet_ioctl_property");
static_assert(offsetof(zet_ioctl_property, value) == 4, "zet_ioctl_property.value");

static_assert(sizeof(ioctl_grabframe_32) == 20, "ioctl_grabframe_32");
static_assert(offsetof(ioctl_grabframe_32, format) == 16, "ioctl_grabframe_32.format");
static_assert(sizeof(ioctl_grabframe_64) == 24, "ioctl_grabframe_64");
static_assert(offsetof(ioctl_grabframe_64, size) == 8, "ioctl_grabframe_64.size");
static_assert(offsetof(ioctl_grabframe_64, format) == 20, "ioctl_grabframe_64.format");
static_assert(sizeof(ioctl_grabframe) == (sizeof(void*) == 8 ? 24 : 20), "ioctl_grabframe");

static_assert(sizeof(ioctl_eeprom_32) == 8, "ioctl_eeprom_32");
static_assert(offsetof(ioctl_eeprom_32, buffer) == 4, "ioctl_eeprom_32.buffer");
static_assert(sizeof(ioctl_eeprom_64) == 12, "ioctl_eeprom_64");
static_assert(offsetof(ioctl_eeprom_64, length) == 2, "ioctl_eeprom_64.length");
static_assert(offsetof(ioctl_eeprom_64, buffer) == 4, "ioctl_eeprom_64.buffer");
static_assert(sizeof(ioctl_eeprom) == (sizeof(void*) == 8 ? 12 : 8), "ioctl_eeprom");

static_assert(sizeof(ioctl_grabframe3_32) == 80, "ioctl_grabframe3_32");
static_assert(offsetof(ioctl_grabframe3_32, source) == 20, "ioctl_grabframe3_32.source");
static_assert(offsetof(ioctl_grabframe3_32, target) == 36, "ioctl_grabframe3_32.target");
static_assert(offsetof(ioctl_grabframe3_32, mode) == 52, "ioctl_grabframe3_32.mode");
static_assert(offsetof(ioctl_grabframe3_32, timestamp) == 64, "ioctl_grabframe3_32.timestamp");
static_assert(offsetof(ioctl_grabframe3_32, image_len) == 72, "ioctl_grabframe3_32.image_len");
static_assert(offsetof(ioctl_grabframe3_32, result) == 76, "ioctl_grabframe3_32.result");
static_assert(sizeof(ioctl_grabframe3_64) == 84, "ioctl_grabframe3_64");
static_assert(offsetof(ioctl_grabframe3_64, buffer_len) == 8, "ioctl_grabframe3_64.buffer_len");
static_assert(offsetof(ioctl_grabframe3_64, source) == 24, "ioctl_grabframe3_64.source");
static_assert(offsetof(ioctl_grabframe3_64, target) == 40, "ioctl_grabframe3_64.target");
static_assert(offsetof(ioctl_grabframe3_64, mode) == 56, "ioctl_grabframe3_64.mode");
static_assert(offsetof(ioctl_grabframe3_64, timestamp) == 68, "ioctl_grabframe3_64.timestamp");
static_assert(offsetof(ioctl_grabframe3_64, image_len) == 76, "ioctl_grabframe3_64.image_len");
static_assert(offsetof(ioctl_grabframe3_64, result) == 80, "ioctl_grabframe3_64.result");
static_assert(sizeof(ioctl_grabframe3) == (sizeof(void*) == 8 ? 84 : 80), "ioctl_grabframe3");

static_assert(sizeof(ioctl_sendps2) == 68, "ioctl_sendps2");
static_assert(offsetof(ioctl_sendps2, count) == 2, "ioctl_sendps2.count");
static_assert(offsetof(ioctl_sendps2, data) == 4, "ioctl_sendps2.data");
static_assert(sizeof(ioctl_i2c) == 68, "ioctl_i2c");
static_assert(offsetof(ioctl_i2c, data) == 4, "ioctl_i2c.data");
static_assert(sizeof(ioctl_eeprom_access) == 268, "ioctl_eeprom_access");
static_assert(offsetof(ioctl_eeprom_access, data) == 12, "ioctl_eeprom_access.data");
static_assert(sizeof(ioctl_bar_access) == 20, "ioctl_bar_access");
static_assert(offsetof(ioctl_bar_access, value) == 16, "ioctl_bar_access.value");

static_assert(sizeof(ioctl_vgaparams) == 195, "ioctl_vgaparams");
static_assert(offsetof(ioctl_vgaparams, xfer_flags) == 2, "ioctl_vgaparams.xfer_flags");
static_assert(offsetof(ioctl_vgaparams, clamp_pos) == 4, "ioctl_vgaparams.clamp_pos");
static_assert(offsetof(ioctl_vgaparams, phase) == 6, "ioctl_vgaparams.phase");
static_assert(offsetof(ioctl_vgaparams, gain_r) == 7, "ioctl_vgaparams.gain_r");
static_assert(offsetof(ioctl_vgaparams, offset_r) == 10, "ioctl_vgaparams.offset_r");
static_assert(offsetof(ioctl_vgaparams, calib_valid) == 13, "ioctl_vgaparams.calib_valid");
static_assert(offsetof(ioctl_vgaparams, width) == 14, "ioctl_vgaparams.width");
static_assert(offsetof(ioctl_vgaparams, height) == 16, "ioctl_vgaparams.height");
static_assert(offsetof(ioctl_vgaparams, fields) == 18, "ioctl_vgaparams.fields");
static_assert(offsetof(ioctl_vgaparams, field_lines) == 20, "ioctl_vgaparams.field_lines");
static_assert(offsetof(ioctl_vgaparams, hstart) == 22, "ioctl_vgaparams.hstart");
static_assert(offsetof(ioctl_vgaparams, vstart) == 24, "ioctl_vgaparams.vstart");
static_assert(offsetof(ioctl_vgaparams, fields8) == 25, "ioctl_vgaparams.fields8");
static_assert(offsetof(ioctl_vgaparams, hsplit) == 26, "ioctl_vgaparams.hsplit");
static_assert(offsetof(ioctl_vgaparams, hsync_threshold) == 27, "ioctl_vgaparams.hsync_threshold");
static_assert(offsetof(ioctl_vgaparams, vsync_threshold) == 28, "ioctl_vgaparams.vsync_threshold");
static_assert(offsetof(ioctl_vgaparams, noise_filter) == 29, "ioctl_vgaparams.noise_filter");
static_assert(offsetof(ioctl_vgaparams, cap_flags) == 30, "ioctl_vgaparams.cap_flags");
static_assert(offsetof(ioctl_vgaparams, crop) == 31, "ioctl_vgaparams.crop");
static_assert(offsetof(ioctl_vgaparams, signal_flags) == 47, "ioctl_vgaparams.signal_flags");
static_assert(offsetof(ioctl_vgaparams, vfreq) == 51, "ioctl_vgaparams.vfreq");
static_assert(offsetof(ioctl_vgaparams, measured_at) == 55, "ioctl_vgaparams.measured_at");
static_assert(offsetof(ioctl_vgaparams, detail_len) == 63, "ioctl_vgaparams.detail_len");
static_assert(offsetof(ioctl_vgaparams, detail) == 65, "ioctl_vgaparams.detail");
static_assert(offsetof(ioctl_vgaparams, mode) == 99, "ioctl_vgaparams.mode");
static_assert(offsetof(ioctl_vgaparams, adapt_flags) == 123, "ioctl_vgaparams.adapt_flags");
static_assert(offsetof(ioctl_vgaparams, grab_flags) == 127, "ioctl_vgaparams.grab_flags");
static_assert(offsetof(ioctl_vgaparams, format) == 131, "ioctl_vgaparams.format");
static_assert(offsetof(ioctl_vgaparams, src_window) == 135, "ioctl_vgaparams.src_window");
static_assert(offsetof(ioctl_vgaparams, user_hshift) == 151, "ioctl_vgaparams.user_hshift");
static_assert(offsetof(ioctl_vgaparams, user_vshift) == 155, "ioctl_vgaparams.user_vshift");
static_assert(offsetof(ioctl_vgaparams, user_pllshift) == 159, "ioctl_vgaparams.user_pllshift");
static_assert(offsetof(ioctl_vgaparams, user_phase) == 163, "ioctl_vgaparams.user_phase");
static_assert(offsetof(ioctl_vgaparams, user_gain_r) == 164, "ioctl_vgaparams.user_gain_r");
static_assert(offsetof(ioctl_vgaparams, user_offset_b) == 169, "ioctl_vgaparams.user_offset_b");
static_assert(offsetof(ioctl_vgaparams, grab_width) == 171, "ioctl_vgaparams.grab_width");
static_assert(offsetof(ioctl_vgaparams, grab_height) == 175, "ioctl_vgaparams.grab_height");
static_assert(offsetof(ioctl_vgaparams, target) == 179, "ioctl_vgaparams.target");

static_assert(sizeof(ioctl_grabframe_params_32) == 216, "ioctl_grabframe_params_32");
static_assert(offsetof(ioctl_grabframe_params_32, buffer_size) == 196, "ioctl_grabframe_params_32.buffer_size");
static_assert(offsetof(ioctl_grabframe_params_32, image_len) == 200, "ioctl_grabframe_params_32.image_len");
static_assert(offsetof(ioctl_grabframe_params_32, result) == 204, "ioctl_grabframe_params_32.result");
static_assert(offsetof(ioctl_grabframe_params_32, buffer) == 212, "ioctl_grabframe_params_32.buffer");
static_assert(sizeof(ioctl_grabframe_params_64) == 219, "ioctl_grabframe_params_64");
static_assert(offsetof(ioctl_grabframe_params_64, buffer_size) == 195, "ioctl_grabframe_params_64.buffer_size");
static_assert(offsetof(ioctl_grabframe_params_64, image_len) == 199, "ioctl_grabframe_params_64.image_len");
static_assert(offsetof(ioctl_grabframe_params_64, result) == 203, "ioctl_grabframe_params_64.result");
static_assert(offsetof(ioctl_grabframe_params_64, extra) == 207, "ioctl_grabframe_params_64.extra");
static_assert(offsetof(ioctl_grabframe_params_64, buffer) == 211, "ioctl_grabframe_params_64.buffer");

static_assert(sizeof(ioctl_hwcaps) == 32, "ioctl_hwcaps");
static_assert(sizeof(ioctl_adcinfo) == 10, "ioctl_adcinfo");
static_assert(offsetof(ioctl_adcinfo, black) == 8, "ioctl_adcinfo.black");
static_assert(sizeof(ioctl_audio_format) == 12, "ioctl_audio_format");
static_assert(sizeof(ioctl_audio_formats) == 196, "ioctl_audio_formats");
static_assert(sizeof(ioctl_devname) == 32, "ioctl_devname");
static_assert(sizeof(ioctl_upgrade_progress) == 12, "ioctl_upgrade_progress");

static_assert(HALCYX_IOC_GETPARAMS == 0x40205606u, "GETPARAMS");
static_assert(HALCYX_IOC_GETSN == 0x40205607u, "GETSN");
static_assert(HALCYX_IOC_SETPARAMS == 0x80205608u, "SETPARAMS");
static_assert(HALCYX_IOC_DETECT_VIDEO_MODE == 0x400C5609u, "DETECT_VIDEO_MODE");
static_assert(HALCYX_IOC_GRABFRAME_32 == 0xC014560Au, "GRABFRAME_32");
static_assert(HALCYX_IOC_GRABFRAME_64 == 0xC018560Au, "GRABFRAME_64");
static_assert(HALCYX_IOC_EEPROMREAD_32 == 0xC008560Cu, "EEPROMREAD_32");
static_assert(HALCYX_IOC_EEPROMREAD_64 == 0xC00C560Cu, "EEPROMREAD_64");
static_assert(HALCYX_IOC_EEPROMWRITE_32 == 0xC008560Du, "EEPROMWRITE_32");
static_assert(HALCYX_IOC_EEPROMWRITE_64 == 0xC00C560Du, "EEPROMWRITE_64");
static_assert(HALCYX_IOC_SENDPS2 == 0x80445610u, "SENDPS2");
static_assert(HALCYX_IOC_I2C == 0xC0445611u, "I2C");
static_assert(HALCYX_IOC_GET_PROPERTY == 0xC1045612u, "GET_PROPERTY");
static_assert(HALCYX_IOC_SET_PROPERTY == 0x81045613u, "SET_PROPERTY");
static_assert(HALCYX_IOC_GRABFRAME2_32 == 0xC0305614u, "GRABFRAME2_32");
static_assert(HALCYX_IOC_GRABFRAME2_64 == 0xC0345614u, "GRABFRAME2_64");
static_assert(HALCYX_IOC_EEPROM_ACCESS == 0xC10C5617u, "EEPROM_ACCESS");
static_assert(HALCYX_IOC_BAR_ACCESS == 0xC0145618u, "BAR_ACCESS");
static_assert(HALCYX_IOC_GRABFRAME3_32 == 0xC0505619u, "GRABFRAME3_32");
static_assert(HALCYX_IOC_GRABFRAME3_64 == 0xC0545619u, "GRABFRAME3_64");
static_assert(HALCYX_IOC_GRABFRAME_GP_32 == 0xC0D8561Au, "GRABFRAME_GP_32");
static_assert(HALCYX_IOC_GRABFRAME_GP_64 == 0xC0DB561Au, "GRABFRAME_GP_64");
static_assert(HALCYX_IOC_GET_VGAPARAMS == 0x40C3561Bu, "GET_VGAPARAMS");
static_assert(HALCYX_IOC_SET_VGAPARAMS == 0x80C3561Cu, "SET_VGAPARAMS");
static_assert(HALCYX_IOC_GET_RGBCALIB == 0x4004561Du, "GET_RGBCALIB");
static_assert(HALCYX_IOC_SET_RGBCALIB == 0x8004561Eu, "SET_RGBCALIB");
static_assert(HALCYX_IOC_AUDIO_START == 0x800C5620u, "AUDIO_START");
static_assert(HALCYX_IOC_AUDIO_STOP == 0x20005621u, "AUDIO_STOP");
static_assert(HALCYX_IOC_AUDIO_RESET == 0x20005622u, "AUDIO_RESET");
static_assert(HALCYX_IOC_GET_HWCAPS == 0x40205623u, "GET_HWCAPS");
static_assert(HALCYX_IOC_GET_ADCINFO == 0x400A5624u, "GET_ADCINFO");
static_assert(HALCYX_IOC_GET_AUDIO_FORMATS == 0x40C45625u, "GET_AUDIO_FORMATS");
static_assert(HALCYX_IOC_AUDIO_GRABBER_NAME == 0xC0205626u, "AUDIO_GRABBER_NAME");
static_assert(HALCYX_IOC_VIDEO_GRABBER_NAME == 0xC0205627u, "VIDEO_GRABBER_NAME");
static_assert(HALCYX_IOC_AUDIO_GRABBER_COUNT == 0x40045628u, "AUDIO_GRABBER_COUNT");
static_assert(HALCYX_IOC_VIDEO_GRABBER_COUNT == 0x40045629u, "VIDEO_GRABBER_COUNT");
static_assert(HALCYX_IOC_BOARD_STATUS == 0x4004562Au, "BOARD_STATUS");
static_assert(HALCYX_IOC_UPGRADE_START == 0x4004562Bu, "UPGRADE_START");
static_assert(HALCYX_IOC_UPGRADE_PROGRESS == 0x400C562Cu, "UPGRADE_PROGRESS");


#endif /* ZET_IOCTL_H */
