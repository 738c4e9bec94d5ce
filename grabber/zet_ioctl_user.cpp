// User-side command layer of the driver interface: opening grabber nodes
// (first, by index, by grabber id, all), control commands with the memory
// windows of their pointer-carrying records, properties by value type, and
// the small legacy grab helpers.
#include "grabber/zet_ioctl_user.h"

#include "common/shared/zetcom_format.h"
#include "platform/devnode/devnode.h"
#include "tobra/s_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>

namespace {

// The caller memory a command's record points at; none for plain records.
int Windows(uint32_t code, const void* record, DevNodeWindow* w)
{
    // Returns how many entries of w were filled, 0 or 1, so w needs room for one and is left
    // untouched on 0. The command code alone picks the record type: a _32 code reads a 32-bit
    // address even in a 64-bit process, and win widens it to 64 bits. A new command whose record
    // carries a pointer needs its own case here, otherwise it goes out with no window.
    if (!record) return 0;
    auto win = [&](uint64_t address, uint64_t length) {
        w[0].address = address;
        w[0].length = length;
        return 1;
    };
    switch (code) {
    case HALCYX_IOC_GRABFRAME_32: {
        auto* r = static_cast<const ioctl_grabframe_32*>(record);
        return win(r->buffer, r->size);
    }
    case HALCYX_IOC_GRABFRAME_64: {
        auto* r = static_cast<const ioctl_grabframe_64*>(record);
        return win(r->buffer, r->size);
    }
    case HALCYX_IOC_EEPROMREAD_32: case HALCYX_IOC_EEPROMWRITE_32: {
        auto* r = static_cast<const ioctl_eeprom_32*>(record);
        return win(r->buffer, r->length);
    }
    case HALCYX_IOC_EEPROMREAD_64: case HALCYX_IOC_EEPROMWRITE_64: {
        auto* r = static_cast<const ioctl_eeprom_64*>(record);
        return win(r->buffer, r->length);
    }
    case HALCYX_IOC_GRABFRAME2_32: {
        auto* r = static_cast<const ioctl_grabframe2_32*>(record);
        return win(r->buffer, r->buffer_len);
    }
    case HALCYX_IOC_GRABFRAME2_64: {
        auto* r = static_cast<const ioctl_grabframe2_64*>(record);
        return win(r->buffer, r->buffer_len);
    }
    case HALCYX_IOC_GRABFRAME3_32: {
        auto* r = static_cast<const ioctl_grabframe3_32*>(record);
        return win(r->buffer, r->buffer_len);
    }
    case HALCYX_IOC_GRABFRAME3_64: {
        auto* r = static_cast<const ioctl_grabframe3_64*>(record);
        return win(r->buffer, r->buffer_len);
    }
    case HALCYX_IOC_GRABFRAME_GP_32: {
        auto* r = static_cast<const ioctl_grabframe_params_32*>(record);
        return win(r->buffer, r->buffer_size);
    }
    case HALCYX_IOC_GRABFRAME_GP_64: {
        auto* r = static_cast<const ioctl_grabframe_params_64*>(record);
        return win(r->buffer, r->buffer_size);
    }
    default:
        return 0;
    }
}

// Bytes of a frame of w x h pixels in `format`; 0 when it cannot be sized or
// does not fit a 32-bit length.
uint32_t FrameBytes(int32_t w, int32_t h, uint32_t format)
{
    // Multiplies in 64 bits so that the limit below can be tested before narrowing. For example,
    // 1920 x 1080 at 24 bits per pixel gives 2073600 * 24 / 8 = 6220800 bytes. Callers treat 0 as
    // a refusal, never as an empty frame.
    const int32_t bpp = zetcom_format_bpp(format);
    if (bpp <= 0 || w <= 0 || h <= 0) return 0;
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * uint64_t(bpp) / 8;
    return bytes > 0xFFFFFFFFull ? 0 : uint32_t(bytes);
}

} // namespace

// The returned handle owns the descriptor; release both with zet_close_driver.
ZetHandle* zet_open_driver_device(const char* path)
{
    if (!path) return nullptr;
    const int fd = DevNode_Open(path, O_RDWR);
    if (fd < 0) return nullptr;
    auto* h = static_cast<ZetHandle*>(MEM_Alloc(sizeof(ZetHandle)));
    // No handle exists yet to own the descriptor, so it has to be closed here or it would leak.
    if (!h) {
        DevNode_Close(fd);
        return nullptr;
    }
    h->fd = fd;
    // Keeps the name without its directory: "/dev/abc" is stored as "abc", while a path outside
    // /dev/ is stored whole. snprintf cuts a name that is too long for the field and still
    // terminates it.
    const char* name = strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
    snprintf(h->name, sizeof(h->name), "%s", name);
    return h;
}

ZetHandle* zet_open_driver_idx(int index)
{
    if (index < 0 || index >= ZET_MAX_DEVICES) return nullptr;
    char path[40];
    snprintf(path, sizeof(path), ZET_DEVICE_NODE, index);
    return zet_open_driver_device(path);
}

ZetHandle* zet_open_driver(void)
{
    // Tries the highest index first, so with several nodes present the one with the largest number
    // that opens wins.
    for (int i = ZET_MAX_DEVICES - 1; i >= 0; i--)
        if (ZetHandle* h = zet_open_driver_idx(i)) return h;
    return nullptr;
}

ZetHandle* zet_open_driver_sn(const char* grabberId)
{
    if (!grabberId) return nullptr;
    // Serial part and suffix: split at the first full stop.
    char serial[256];
    // "ABC1.left.2" gives the serial "ABC1" and the suffix "left.2", since later full stops stay
    // in the suffix. With no full stop, or nothing after it, the suffix is empty and the serial
    // alone decides.
    const char* dot = strchr(grabberId, '.');
    const size_t serialLen = dot ? size_t(dot - grabberId) : strlen(grabberId);
    const char* suffix = dot ? dot + 1 : "";
    // An empty serial part names no device (it would match every node).
    if (serialLen == 0 || serialLen >= sizeof(serial)) return nullptr;
    memcpy(serial, grabberId, serialLen);
    serial[serialLen] = 0;

    for (int i = ZET_MAX_DEVICES - 1; i >= 0; i--) {
        ZetHandle* h = zet_open_driver_idx(i);
        if (!h) continue;
        char sn[33];
        // The whole serial must match: "ABC1" does not name "ABC12".
        bool accept = zet_getsn(h, sn, sizeof(sn)) && strcmp(sn, serial) == 0;
        // The suffix is compared with the grabber name only when the capabilities can be read and
        // have bit 0x0400 set; otherwise the serial match stands. If the name cannot be read, the
        // node is rejected.
        if (accept && *suffix) {
            uint32_t caps = 0;
            if (zet_get_property(h, ZetKey_DeviceCaps, &caps) && (caps & 0x0400)) {
                char name[256] = {};
                accept = zet_get_property(h, ZetKey_GrabberName, name) && strncmp(name, suffix, 256) == 0;
            }
        }
        if (accept) return h;
        // Each node that does not match is closed before the next is tried, so only the returned
        // handle stays open.
        zet_close_driver(h);
    }
    return nullptr;
}

int zet_open_all_devices(ZetHandle** handles, int max)
{
    if (max < 1) return 0;
    int count = 0;
    // Handles are stored from the highest node index down, without gaps: if nodes 0 and 2 open,
    // handles[0] is node 2 and handles[1] is node 0. With a null array the nodes are only counted,
    // each being closed again at once, and max still limits the count.
    for (int i = ZET_MAX_DEVICES - 1; i >= 0 && count < max; i--) {
        ZetHandle* h = zet_open_driver_idx(i);
        if (!h) continue;
        if (handles)
            handles[count] = h;
        else
            zet_close_driver(h);
        count++;
    }
    return count;
}

void zet_close_driver(ZetHandle* handle)
{
    if (!handle) return;
    // The descriptor is read from the handle, so it is closed before the memory goes. Pointers
    // from zet_get_dev point into the same memory and end with it.
    DevNode_Close(handle->fd);
    MEM_Free(handle);
}

int zet_get_fd(ZetHandle* handle)
{
    // The descriptor still belongs to the handle; a caller that closes it would leave
    // zet_close_driver closing the same number again.
    return handle ? handle->fd : -1;
}

const char* zet_get_dev(ZetHandle* handle)
{
    return handle ? handle->name : nullptr;
}

int zet_ioctl_result(ZetHandle* handle, uint32_t code, void* record)
{
    if (!handle) return -DEVNODE_EBADF;
    DevNodeWindow w[1];
    // When the command has no window, w stays uninitialised and n is 0, so the count must always
    // be passed along with it.
    const int n = Windows(code, record, w);
    return DevNode_Ioctl(handle->fd, code, record, w, n);
}

int zet_ioctl(ZetHandle* handle, uint32_t code, void* record, uint32_t size)
{
    (void)size; // the command word carries the size
    if (!handle) return 0;
    // Any result of zero or more counts as success; use zet_ioctl_result where the value or error
    // code matters.
    return zet_ioctl_result(handle, code, record) >= 0 ? 1 : 0;
}

int zet_getsn(ZetHandle* handle, char* buffer, int size)
{
    if (!buffer || size < 1) return 0;
    // Cleared before the remaining checks, so a failed call leaves an empty string in the buffer.
    buffer[0] = 0;
    if (!handle) return 0;
    char sn[32] = {};
    if (!zet_ioctl(handle, HALCYX_IOC_GETSN, sn, sizeof(sn))) return 0;
    // Terminates the text at 31 characters at most, whatever the driver filled in, before it is
    // read as a string.
    sn[31] = 0;
    snprintf(buffer, size_t(size), "%s", sn);
    return 1;
}

int32_t zet_get_product_type(ZetHandle* handle)
{
    int32_t type = 0;
    // A result of 0 can mean either a failed read or a type that is itself 0.
    return zet_get_property(handle, ZetKey_ProductType, &type) ? type : 0;
}

int32_t zet_get_property_type(int32_t id)
{
    if (id < 0 || id > ZET_PROPERTY_LAST) return -1;
    return int32_t(zetPropertyTypes[id]);
}

void zet_copy_property_value(void* dst, const void* src, int32_t type)
{
    if (!dst || !src) return;
    if (type == ZetPropType_String) {
        // Up to and including the terminator, at most 255 characters.
        const size_t n = strnlen(static_cast<const char*>(src), 255);
        memcpy(dst, src, n);
        static_cast<char*>(dst)[n] = 0;
        return;
    }
    memcpy(dst, src, zet_property_type_size(type));
}

int zet_get_property(ZetHandle* handle, int32_t id, void* value)
{
    if (!handle || !value) return 0;
    const int32_t type = zet_get_property_type(id);
    zet_ioctl_property rec;
    memset(&rec, 0, sizeof(rec));
    rec.id = id;
    // The value is an input too: its present content goes to the driver in the record, so callers
    // must initialise it. For strings it must be terminated on entry and have room for 256 bytes.
    zet_copy_property_value(rec.value, value, type);
    if (!zet_ioctl(handle, HALCYX_IOC_GET_PROPERTY, &rec, sizeof(rec))) return 0;
    if (type == ZetPropType_String) rec.value[255] = 0;
    zet_copy_property_value(value, rec.value, type);
    return 1;
}

int zet_set_property(ZetHandle* handle, int32_t id, const void* value)
{
    if (!handle || !value) return 0;
    zet_ioctl_property rec;
    memset(&rec, 0, sizeof(rec));
    rec.id = id;
    zet_copy_property_value(rec.value, value, zet_get_property_type(id));
    return zet_ioctl(handle, HALCYX_IOC_SET_PROPERTY, &rec, sizeof(rec));
}

int zet_detect_videomode(ZetHandle* handle, ioctl_videomode* mode)
{
    if (!handle || !mode) return 0;
    return zet_ioctl(handle, HALCYX_IOC_DETECT_VIDEO_MODE, mode, sizeof(*mode));
}

int zet_get_grabparams(ZetHandle* handle, ioctl_setparams* params)
{
    if (!handle || !params) return 0;
    memset(params, 0, sizeof(*params));
    return zet_ioctl(handle, HALCYX_IOC_GETPARAMS, params, sizeof(*params));
}

int zet_set_grabparams(ZetHandle* handle, const ioctl_setparams* params)
{
    if (!handle || !params) return 0;
    // The command takes a writable record, so a copy is passed and the caller's const parameters
    // stay unchanged.
    ioctl_setparams copy = *params;
    return zet_ioctl(handle, HALCYX_IOC_SETPARAMS, &copy, sizeof(copy));
}

ioctl_grabframe* zet_grab_frame(ZetHandle* handle, uint32_t format)
{
    if (!handle || zetcom_format_bpp(format) <= 0) return nullptr;
    ioctl_videomode mode{};
    // The mode is needed first because it sets the buffer size; without a signal there is nothing
    // to size and no grab is attempted.
    if (!zet_detect_videomode(handle, &mode) || mode.width <= 0 || mode.height <= 0) return nullptr;
    const uint32_t bytes = FrameBytes(mode.width, mode.height, format);
    if (bytes == 0) return nullptr;
    auto* rec = static_cast<ioctl_grabframe*>(MEM_Alloc(sizeof(ioctl_grabframe)));
    void* buffer = MEM_Alloc(bytes);
    if (!rec || !buffer) {
        MEM_Free(rec);
        MEM_Free(buffer);
        return nullptr;
    }
    rec->buffer = buffer;
    rec->size = bytes;
    rec->width = mode.width;
    rec->height = mode.height;
    rec->format = format;
    if (!zet_ioctl(handle, HALCYX_IOC_GRABFRAME, rec, sizeof(*rec))) {
        zet_free_frame(rec);
        return nullptr;
    }
    return rec;
}

ioctl_grabframe2* zet_grab_frame2(ZetHandle* handle, const zet_rect* crop, uint32_t format)
{
    if (!handle || !crop) return nullptr;
    // The buffer is sized from the crop, so a zero width or height, which the record itself allows
    // for the whole frame, is refused here.
    const uint32_t bytes = FrameBytes(crop->width, crop->height, format);
    if (bytes == 0) return nullptr;
    auto* rec = static_cast<ioctl_grabframe2*>(MEM_Alloc(sizeof(ioctl_grabframe2)));
    void* buffer = MEM_Alloc(bytes);
    if (!rec || !buffer) {
        MEM_Free(rec);
        MEM_Free(buffer);
        return nullptr;
    }
    memset(rec, 0, sizeof(*rec));
    rec->buffer = buffer;
    rec->buffer_len = bytes;
    rec->format = format;
    rec->crop = *crop;
    if (!zet_ioctl(handle, HALCYX_IOC_GRABFRAME2, rec, sizeof(*rec))) {
        zet_free_frame2(rec);
        return nullptr;
    }
    // The record's result field is not examined here, so callers check it themselves. The record
    // and its buffer are released together by zet_free_frame2.
    return rec;
}

void zet_free_frame(ioctl_grabframe* frame)
{
    if (!frame) return;
    // The buffer is reached through the record, so it goes first, and callers must leave that
    // pointer as zet_grab_frame set it.
    MEM_Free(frame->buffer);
    MEM_Free(frame);
}

void zet_free_frame2(ioctl_grabframe2* frame)
{
    if (!frame) return;
    MEM_Free(frame->buffer);
    MEM_Free(frame);
}

uint64_t zet_time(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds of wall-clock time since the Unix epoch; it can jump when the system clock is
    // set.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void zet_sleep(uint32_t milliseconds)
{
    // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanosecond part below the one second
    // that nanosleep accepts.
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
    // round waits only for the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
