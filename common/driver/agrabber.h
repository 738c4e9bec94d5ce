// The audio grabber (`agrabber`): the grabber head, the input's codec, the
// capture format and the per-channel volume and mute kept while stopped,
// the thread that owns a running capture, and the capture pages the bridge's
// audio DMA fills and read(2) on the node empties. Commands and properties of
// audio nodes are at the end.
#pragma once

#include <cstdint>

#include "common/driver/acodec.h"
#include "common/driver/zet_grabber.h"

struct dma_memory;
struct mem_ptr;

struct agrabber_channel {
    int32_t volume;
    uint32_t mute;
};

struct agrabber {
    grabber head;
    aformat format;               // current capture format
    uint32_t input;               // current codec input index
    acodec* codec;                // owned
    agrabber_channel* channels;   // one per channel, owned
    int32_t channel_count;        // largest channel count of the codec's formats
    uint32_t active;              // codec and DMA running
    int64_t last_format_check;    // uptime ms; INT64_MIN: never
    uint32_t format_check_interval;  // ms; 0: the codec cannot detect its input
    uint32_t has_owner;
    os_thread_id owner;           // the thread that started the capture
    dma_memory* memory;           // capture pages, owned
    uint32_t pages;               // pages delivered by the last capture
    uint32_t read_offset;         // bytes of them already read
    uint32_t source_index;        // from the board descriptor, for the bridge
};

inline agrabber* agrabber_of(grabber* g) { return reinterpret_cast<agrabber*>(g); }

// Grab timeout 500 ms, capability 0x800, the operations of an audio node,
// the default format and channel settings from the codec's formats (volume
// max - 6000, constrained; not muted). 0 or -errno (the head's failure, or
// -ZET_ENOMEM).
int agrabber_init(agrabber* a, zet_board* board, const char* name, acodec* codec);
// Idles the codec on a live board, frees codec, channels and memory, and
// deinitialises the head.
void agrabber_deinit(agrabber* a);

// Command 32: the format and activation for the calling thread (-ZET_EPERM
// when another thread owns the capture). Command 33: stops the owner's
// capture (-ZET_EPERM for another thread, 0 when nobody owns it).
int agrabber_start(agrabber* a, const aformat* format, os_thread_id thread, uint32_t flags);
int agrabber_stop(agrabber* a, os_thread_id thread);
int agrabber_set_format(agrabber* a, const aformat* format);
int agrabber_set_active(agrabber* a, int on);
int agrabber_set_input(agrabber* a, uint32_t input);

// Channel -1: every channel (setters only). The setters answer 1 for a
// change, 0 for none (the volume setter for all channels: the number that
// changed); -ZET_EINVAL for a channel past the count (logged).
int agrabber_set_volume(agrabber* a, int32_t channel, int32_t volume);
int agrabber_get_volume(agrabber* a, int32_t channel, int32_t* volume);
int agrabber_set_mute(agrabber* a, int32_t channel, uint32_t mute);
int agrabber_get_mute(agrabber* a, int32_t channel, uint32_t* mute);
// The value clamped to the codec's range and rounded up to its step.
int32_t agrabber_constrain_volume(const acodec_desc* desc, int32_t value);
// The codec's detection of its input, on the gate.
int agrabber_detect_mode(agrabber* a, aformat_detect* out);
int agrabber_get_plug_state(agrabber* a);

// read(2) of the owner thread: bytes copied, 0 when nothing is left, or
// -errno (-ZET_EPERM for another thread, -ZET_EMODE when the input's rate
// changed).
int agrabber_read(agrabber* a, mem_ptr* destination, uint32_t length, os_thread_id thread);
int agrabber_capture_pages(agrabber* a, dma_memory* memory);
int agrabber_try_capture_pages(agrabber* a, dma_memory* memory);

typedef int (*agrabber_io_proc)(agrabber* a, void* argument);
int agrabber_perform_io(agrabber_io_proc procedure, agrabber* a, void* argument);

// Commands and properties of an audio node (the command dispatch).
int agrabber_ioctl(grabber* g, uint32_t command, void* record, uint32_t size);
int agrabber_get_property(grabber* g, zet_ioctl_property* record);
int agrabber_set_property(grabber* g, zet_ioctl_property* record);
