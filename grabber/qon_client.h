// Qon client: one TCP connection to a network grabber, its receive thread,
// the table of requests waiting for answers, the challenge login, the
// process-wide keep-alive, and one function per request of the catalogue.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "grabber/qon_proto.h"
#include "records/zet_ioctl.h"
#include "tobra/s_def.h"

struct File;
struct Vector;
struct QonClient;
struct QonPendingRequest;

// Header of a streamed video frame (message 2), in this order.
struct QonFrameHeader {
    uint32_t format;
    zet_rect rect;
    ioctl_videomode mode;
};

// Callbacks of a connection; all optional. Handlers return nonzero to keep
// the connection. They run on the receive thread.
struct QonClientCallbacks {
    // Grabber requests other than hello, login challenge and keep-alive.
    int (*request)(QonClient* c, uint32_t sequence, uint32_t code, uint32_t length, File* payload);
    // Answers whose sequence id nobody waits for.
    int (*response)(QonClient* c, uint32_t sequence, uint32_t status, uint32_t length, File* payload);
    int (*message)(QonClient* c, uint32_t code, uint32_t length, File* payload);
    int (*frame)(QonClient* c, const QonFrameHeader* header, uint32_t dataLength, File* data);
    // Once, when the receive thread ends.
    void (*disconnect)(QonClient* c);
};

// Synchronous decode procedure: the output is reached through the record's context.
typedef int (*QonDecodeProc)(QonPendingRequest* record, File* payload, uint32_t length);
// Asynchronous answer procedure, called whatever the status.
typedef int (*QonAnswerProc)(QonClient* c, uint32_t sequence, uint32_t status, uint32_t length, File* payload,
                             void* context);

typedef struct _Event Event;
struct QonPendingRequest {
    uint32_t sequence;
    uint32_t synchronous;
    void* decode;  // QonDecodeProc or QonAnswerProc
    void* context;
    Event* event;  // synchronous records only
    int32_t result;
};

struct QonCredentials {
    const char* user;      // NULL: none
    const char* password;  // NULL: none; with passwordIsDigest the 16-byte MD5 of the password
    uint32_t passwordIsDigest;
};

// Login results.
inline constexpr int QON_LOGIN_OK = 0;
inline constexpr int QON_LOGIN_NOT_NEEDED = 1;
inline constexpr int QON_LOGIN_REFUSED = 2;
inline constexpr int QON_LOGIN_FAILED = 3;

inline constexpr int32_t QON_DEFAULT_TIMEOUT = 10000;     // connect and request, ms
inline constexpr int32_t QON_KEEP_ALIVE_PERIOD = 10000;   // ms

// Answer of requests 6, 8 and 9 (and 15 with its result).
struct QonVideoState {
    ioctl_videomode mode;
    uint32_t captureState;
};
struct QonStart2State {
    uint32_t result;
    ioctl_videomode mode;
    uint32_t captureState;
};

// One entry of the client list (request 31).
struct QonClientEntry {
    uint32_t value[3];
    char name[256];
    uint16_t port;
    uint32_t address;  // IPv4, host order
};

struct _ImbrexNetStat {
    uint64_t bytesSent;
    uint64_t bytesReceived;
};

// Largest image a grab answer may carry into a buffer the client allocates.
inline constexpr uint64_t QON_MAX_IMAGE = 256ull << 20;
// Largest description text accepted.
inline constexpr uint32_t QON_MAX_DESCRIPTION = 64u << 10;

bool QonClient_Init();
void QonClient_Deinit();
// Period of the process's keep-alive requests (tests shorten it).
void QonClient_SetKeepAlivePeriod(int32_t milliseconds);

// A connection whose hello was answered within the time-out, or NULL (also
// when the peer closes or breaks the connection before its hello).
QonClient* QonClient_Connect(uint32_t address, uint16_t port, bool compressed, const QonClientCallbacks* callbacks,
                             void* param, int32_t timeout);
QonClient* QonClient_Connect2(const sockaddr* address, socklen_t length, bool compressed,
                              const QonClientCallbacks* callbacks, void* param, int32_t timeout);
QonClient* QonClient_Accept(uint16_t port, bool compressed, const QonClientCallbacks* callbacks, void* param,
                            int32_t timeout);
// Shuts the socket down first, so it returns promptly whatever the peer does.
void QonClient_Delete(QonClient* c);
void QonClient_Terminate(QonClient* c);

void* QonClient_Param(QonClient* c);
void QonClient_SetParam(QonClient* c, void* param);
void QonClient_SetRequestTimeout(QonClient* c, int32_t milliseconds);
// The id the next request follows (the next id is this + 1, 0 skipped).
void QonClient_SetLastSequence(QonClient* c, uint32_t sequence);
bool QonClient_IsClosed(QonClient* c);
uint32_t QonClient_GetHelloFlags(QonClient* c);
bool QonClient_GetServerVersion(QonClient* c, _QonVersion* version);
socklen_t QonClient_GetRemoteAddr2(QonClient* c, sockaddr* address, socklen_t size);
bool QonClient_GetRemoteAddr(QonClient* c, sockaddr_in* address);
bool QonClient_GetStat(QonClient* c, _ImbrexNetStat* stat);
bool QonClient_SendEmptyResponse(QonClient* c, uint32_t sequence, uint32_t status);
void QonClient_Free(void* pointer);
int QonClient_Login(QonClient* c, const QonCredentials* credentials, int32_t timeout);

// Writes wait for room in the socket no longer than the request time-out (a
// synchronous request: its whole time-out, the answer included); a frame
// not out in time, or a failed write, drops the connection like a lost one.
int QonClient_Request(QonClient* c, uint32_t code, const void* payload, uint32_t length, QonDecodeProc decode,
                      void* context);
// Lock held by the caller (QonClient_Lock).
uint32_t QonClient_AsyncRequest(QonClient* c, uint32_t code, const void* payload, uint32_t length,
                                QonAnswerProc answer, void* context);
// One request frame under the connection lock (taken here, or already held).
bool QonClient_SendRequest(QonClient* c, uint32_t sequence, uint32_t code, const void* payload, uint32_t length);
void QonClient_Lock(QonClient* c);
void QonClient_Unlock(QonClient* c);

bool QonClient_Nop(QonClient* c);
uint32_t QonClient_SetCrop(QonClient* c, const zet_rect* rect);
bool QonClient_SetFormat(QonClient* c, uint32_t* format);
bool QonClient_GetFormat(QonClient* c, uint32_t* format);
bool QonClient_Start(QonClient* c, QonVideoState* state);
bool QonClient_GetVideoMode(QonClient* c, QonVideoState* state);
bool QonClient_DetectVideoMode(QonClient* c, QonVideoState* state);
bool QonClient_Stop(QonClient* c);
bool QonClient_StopAsync(QonClient* c, QonAnswerProc answer, void* context);
bool QonClient_GetGrabParams(QonClient* c, ioctl_setparams* params, zet_adjustment_range* range);
bool QonClient_SetGrabParams(QonClient* c, const ioctl_setparams* params);
bool QonClient_GetSerialNumber(QonClient* c, char serial[32]);
bool QonClient_GetProperty(QonClient* c, zet_ioctl_property* property);
bool QonClient_SetProperty(QonClient* c, const zet_ioctl_property* property);
bool QonClient_Start2(QonClient* c, uint32_t transferFormat, QonStart2State* state);
bool QonClient_GrabFrame(QonClient* c, ioctl_grabframe2* frame);
bool QonClient_GetDeviceID(QonClient* c, uint32_t* deviceType);
bool QonClient_SetMaxFps(QonClient* c, double* fps);
bool QonClient_GetSessionState(QonClient* c, uint32_t* state);
bool QonClient_GetVGAModes(QonClient* c, Vector* modes);
bool QonClient_SetVGAModes(QonClient* c, const vesa_videomode* const* modes, int32_t count);
uint32_t QonClient_SendPS2(QonClient* c, const ioctl_sendps2* data);
char* QonClient_GetDescription(QonClient* c);
bool QonClient_SetDescription(QonClient* c, const char* text);
bool QonClient_GetAudioInFormats(QonClient* c, Vector* formats);
bool QonClient_StartAudioIn(QonClient* c, const QonAudioFormat* format);
bool QonClient_StartAudioIn2(QonClient* c, QonAudioFormat* format, uint32_t storageSize);
uint32_t QonClient_StartAudioInAsync(QonClient* c, const QonAudioFormat* format, bool flag);
bool QonClient_StopAudioIn(QonClient* c);
uint32_t QonClient_StopAudioInAsync(QonClient* c);
bool QonClient_GetClientList(QonClient* c, Vector* clients);
