// The grabber head shared by video and audio grabbers (`grabber`): names,
// capabilities, the owning board, the recursive lock taken before the
// board's gate, the node record and the operations each grabber kind
// installs; with init, teardown, cleanup, the gate wrapper and the display
// name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_board.h"

struct KernRecursiveLock;
struct mem_ptr;

struct grabber {
    char name[32];          // grabber name (property 30)
    char input_suffix[32];  // input name, suffix of the grabber id (property 42)
    char node_name[32];     // name of its device node
    uint32_t capabilities;  // grabber capability bits, ORed with the board's
    zet_board* board;       // owner
    KernRecursiveLock* lock;  // taken before the board's gate
    uint32_t open_count;    // opens since the last close of its node
    uint32_t grab_timeout;  // ms, 1000 by default
    os_devfs_node* node;    // its device node record
    void (*node_delete)(os_devfs_node* node);  // removes the node and frees the record
    // Set when the grab I/O object's image_reset ran during the current image
    // read, so that the read wrappers do not reset a second time.
    uint32_t image_reset_done;

    // Operations set by the grabber kind, in this order.
    int (*read)(grabber* g, mem_ptr* destination, uint32_t length);
    int (*ioctl)(grabber* g, uint32_t command, void* record, uint32_t size);
    int (*get_property)(grabber* g, zet_ioctl_property* record);
    int (*set_property)(grabber* g, zet_ioctl_property* record);
    int (*select)(grabber* g);
    void (*cleanup)(grabber* g);
    void (*wakeup)(grabber* g);
    int (*preinit_hw)(grabber* g);
    int (*init_hw)(grabber* g);
    void (*deinit)(grabber* g);
    void (*free)(grabber* g);
};

// Grab timeout 1000 ms, a new recursive lock, the board, the name (when not
// empty) copied into name and input suffix (31 characters and a NUL each),
// and the common ioctl and property operations. 0, or -ZET_EFAULT (no
// grabber, or the lock could not be made).
int grabber_init(grabber* g, zet_board* board, const char* name);
// Frees the lock and deletes the node through the stored delete function.
void grabber_common_deinit(grabber* g);
// The grabber's select operation when set, else 0.
int grabber_select(grabber* g);
// On the gate: the grab I/O object's cleanup, then the grabber's cleanup.
void grabber_cleanup(grabber* g);
// Runs procedure(g, argument) on the board's gate with status mask 0x42.
typedef int (*grabber_io_proc)(grabber* g, void* argument);
int grabber_perform_io(grabber_io_proc procedure, grabber* g, void* argument);
// "<product> #<serial>.<name>", or "<product> #<serial>" when the name is
// empty; cut to size and always terminated (size > 0).
void grabber_format_name(const grabber* g, char* buffer, size_t size);

// The control-command and property handlers behind the common operations
// (built with the command dispatch).
int grabber_common_ioctl(grabber* g, uint32_t command, void* record, uint32_t size);
int grabber_common_get_property(grabber* g, zet_ioctl_property* record);
int grabber_common_set_property(grabber* g, zet_ioctl_property* record);
