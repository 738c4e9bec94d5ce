/* User-side command layer of the driver interface (client library): opening
 * grabber nodes, control commands with the memory windows of their
 * pointer-carrying records, properties by value type and the legacy grab
 * helpers. A NULL handle makes every function return 0, -1 or do nothing;
 * "ok" results are 1 for success and 0 for failure. */
#ifndef ZET_IOCTL_USER_H
#define ZET_IOCTL_USER_H

#include "records/zet_ioctl.h"

/* An open node: its descriptor and its name without "/dev/". */
typedef struct ZetHandle {
    int fd;
    char name[32];
} ZetHandle;

ZetHandle* zet_open_driver_device(const char* path);
ZetHandle* zet_open_driver_idx(int index);
ZetHandle* zet_open_driver(void);
ZetHandle* zet_open_driver_sn(const char* grabberId);
int zet_open_all_devices(ZetHandle** handles, int max);
void zet_close_driver(ZetHandle* handle);
int zet_get_fd(ZetHandle* handle);
const char* zet_get_dev(ZetHandle* handle);

/* Issues a command; the record is copied by the word's direction and size
 * (the size argument is informational). Pointers inside the records of the
 * grab, EEPROM and grab-with-parameters commands are the only caller memory
 * the driver may reach. */
int zet_ioctl(ZetHandle* handle, uint32_t code, void* record, uint32_t size);
/* The same, returning the driver's result: >= 0, or a negated system error. */
int zet_ioctl_result(ZetHandle* handle, uint32_t code, void* record);

int zet_getsn(ZetHandle* handle, char* buffer, int size);
int32_t zet_get_product_type(ZetHandle* handle);
int32_t zet_get_property_type(int32_t id);
void zet_copy_property_value(void* dst, const void* src, int32_t type);
int zet_get_property(ZetHandle* handle, int32_t id, void* value);
int zet_set_property(ZetHandle* handle, int32_t id, const void* value);
int zet_detect_videomode(ZetHandle* handle, ioctl_videomode* mode);
int zet_get_grabparams(ZetHandle* handle, ioctl_setparams* params);
int zet_set_grabparams(ZetHandle* handle, const ioctl_setparams* params);
ioctl_grabframe* zet_grab_frame(ZetHandle* handle, uint32_t format);
ioctl_grabframe2* zet_grab_frame2(ZetHandle* handle, const zet_rect* crop, uint32_t format);
void zet_free_frame(ioctl_grabframe* frame);
void zet_free_frame2(ioctl_grabframe2* frame);
uint64_t zet_time(void);
void zet_sleep(uint32_t milliseconds);

#endif /* ZET_IOCTL_USER_H */
