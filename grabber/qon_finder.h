// Discovery of network grabbers: the UDP request and reply datagrams, the
// finder that broadcasts requests, collects and de-duplicates replies, and
// its blocking, asynchronous and unicast searches.
#pragma once

#include "tobra/s_def.h"

struct Vector;

inline constexpr size_t QON_DISCOVERY_REQUEST_SIZE = 45;
inline constexpr size_t QON_DISCOVERY_REPLY_SIZE = 55;
inline constexpr uint8_t QON_DISCOVERY_REQUEST = 0;
inline constexpr uint8_t QON_DISCOVERY_REPLY = 1;
inline constexpr uint16_t QON_DISCOVERY_PORT = 5557;
inline constexpr uint32_t QON_DISCOVERY_BROADCAST = 0xFFFFFFFFu;
inline constexpr int32_t QON_DISCOVERY_REPEAT_MS = 2000;
inline constexpr size_t QON_DISCOVERY_NAME_SIZE = 32;


// A found grabber. Zero-filled before it is filled so that equal contents
// compare equal byte for byte. The name holds the reply's 32 bytes and
// always one terminating NUL after them.
typedef struct _QonDeviceInfo {
    uint32_t address;  // sender of the reply, host order
    uint16_t port;     // TCP port of its Qon server
    uint16_t extra;
    int32_t deviceType;
    int32_t reserved;
    char name[QON_DISCOVERY_NAME_SIZE + 1];
    uint16_t version[3];  // major, minor, third
} QonDeviceInfo;

// Nonzero to go on, 0 to end the search.
typedef int (*QonFinderCallback)(const QonDeviceInfo* info, void* context);

struct _QonFinder;
typedef struct _QonFinder QonFinder;

// Where requests go and how often a search repeats them. Process-wide; the
// defaults are 255.255.255.255, port 5557 and 2000 ms. Tests point them at
// 127.255.255.255 and a port of their own.
void QonFinder_SetBroadcast(uint32_t address, uint16_t port);
void QonFinder_SetRepeatPeriod(int32_t milliseconds);  // <= 0 restores 2000

// Datagram codecs (big-endian). Parse checks type and length only; a NULL
// name means none.
void QonFinder_BuildRequest(uint8_t out[QON_DISCOVERY_REQUEST_SIZE], uint32_t cookie, uint32_t selector,
                            uint32_t deviceType, const char* name);
bool QonFinder_ParseReply(const void* data, size_t length, uint32_t senderAddress, uint32_t* cookie,
                          QonDeviceInfo* info);

bool QonFinder_Init();
void QonFinder_Deinit();

// With a name, only a grabber of that serial number (or name) is taken;
// replies of others are passed over.
bool QonFinder_FindOne(uint32_t selector, uint32_t deviceType, const char* name, QonDeviceInfo* info,
                       int32_t timeoutMs);
int32_t QonFinder_FindMany(uint32_t selector, uint32_t deviceType, QonFinderCallback callback, void* context,
                           int32_t timeoutMs);
// Block {u32 count, count records from byte 4}, or NULL; QonFinder_FreeResults frees it.
void* QonFinder_Find(uint32_t selector, uint32_t deviceType, const char* name, int32_t timeoutMs);
void QonFinder_FreeResults(void* results);

QonFinder* QonFinder_FindAsync(uint32_t selector, uint32_t deviceType, const char* name,
                               QonFinderCallback callback, void* context);
QonFinder* QonFinder_FindAsyncIP(uint32_t selector, uint32_t deviceType, const char* name,
                                 QonFinderCallback callback, uint32_t address, void* context);
void QonFinder_FindStop(QonFinder* finder);
void QonFinder_FindDone(QonFinder* finder);

bool QonFinder_GetInfo(uint32_t address, QonDeviceInfo* info, int32_t timeoutMs);
