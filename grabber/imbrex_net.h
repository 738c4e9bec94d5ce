// Network transport: the NetGrab handle over one Qon connection, its
// operation table, opening by address, location, serial number and
// discovery, authentication, status, and the thread that reconnects a
// grabber whose connection was lost.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "tobra/s_def.h"

typedef struct _Imbrexor Imbrexor;
struct _ImbrexNetStat;
struct ImbrexOps;

extern const ImbrexOps imbrexNet;

// Credentials callback: user buffer (32 bytes, NULL when the grabber takes
// no user name) and password buffer (64 bytes); 1 to try them, 0 to give up.
typedef int (*ImbrexAuthProc)(char* user, char* password, void* context);

// Network callbacks.
struct ImbrexNetCB {
    void (*reconnected)(void* context);
    void (*disconnected)(void* context, int reconnecting);
};

// Authentication results.
inline constexpr int IMBREX_AUTH_NOT_NEEDED = 0;
inline constexpr int IMBREX_AUTH_OK = 1;
inline constexpr int IMBREX_AUTH_FAILED = 2;
inline constexpr int IMBREX_AUTH_REFUSED = 3;  // ImbrexNet_Auth2: wrong credentials
inline constexpr int IMBREX_AUTH_GIVEN_UP = 4;

inline constexpr int32_t IMBREX_NET_RECONNECT_PERIOD = 10000;  // ms
inline constexpr int32_t IMBREX_NET_SEARCH_TIME = 5000;        // ms, open by serial number
inline constexpr int32_t IMBREX_NET_FRAME_WAIT = 10000;        // ms a streaming frame call waits for a frame

// Library start and stop for programs that use network grabbers.
bool ImbrexNet_Init();
void ImbrexNet_Deinit();

// How long the reconnect thread waits between attempts (tests shorten it);
// 0 or less restores 10 s.
void ImbrexNet_SetReconnectPeriod(int32_t milliseconds);
// How long a streaming frame call waits for a frame before it grabs one by
// request, for grabbers opened afterwards (tests shorten it); 0 or less
// restores 10 s.
void ImbrexNet_SetFrameWait(int32_t milliseconds);
// How long open by serial number searches; 0 or less restores 5 s.
void ImbrexNet_SetSearchTime(int32_t milliseconds);

Imbrexor* ImbrexNet_OpenAddress3(const sockaddr* address, socklen_t length);
Imbrexor* ImbrexNet_OpenAddress(uint32_t address, uint16_t port);
Imbrexor* ImbrexNet_OpenLocation(const char* text);
Imbrexor* ImbrexNet_OpenSN(const char* serial);
Imbrexor* ImbrexNet_Open();
Imbrexor* ImbrexNet_OpenAddress2(uint32_t address, uint16_t port, ImbrexAuthProc callback, void* context,
                                 int* result);
// Hands every opened grabber of types 3, 9 and 18 to the callback, which
// returns nonzero to go on; the callback owns the handle.
int32_t ImbrexNet_Find(int (*callback)(Imbrexor* g, void* context), void* context, int32_t timeoutMs);

int ImbrexNet_Auth(Imbrexor* g, ImbrexAuthProc callback, void* context);
int ImbrexNet_Auth2(Imbrexor* g, const char* user, const char* password);
int ImbrexNet_IsProtected(Imbrexor* g);
int ImbrexNet_HasPassword(Imbrexor* g);

int ImbrexNet_IsAlive(Imbrexor* g);
int ImbrexNet_GetStat(Imbrexor* g, _ImbrexNetStat* stat);
int ImbrexNet_GetRemoteAddr(Imbrexor* g, sockaddr_in* address);
socklen_t ImbrexNet_GetRemoteAddr2(Imbrexor* g, sockaddr* address, socklen_t size);
int ImbrexNet_SetAutoReconnect(Imbrexor* g, int on);
void ImbrexNet_RegisterNetCB(Imbrexor* g, const ImbrexNetCB* callbacks, void* context);
char* ImbrexNet_GetDescription(Imbrexor* g);
int ImbrexNet_SetDescription(Imbrexor* g, const char* text);
