// Qon wire layer: the frame layout shared by network grabbers and this
// library (big-endian length and kind words), the request, response and
// message codes, the recurring records, the property value codecs, the
// receive loop that splits a stream into frames, and the address parser.
#pragma once

#include "grabber/imbrex.h"

#include "records/zet_ioctl.h"
#include "tobra/s_def.h"

struct File;
struct Buffer;

inline constexpr uint16_t QON_PORT = 5557;
inline constexpr uint16_t QON_PORT_COMPRESSED = 5558;

inline constexpr uint32_t QON_KIND_REQUEST = 0;
inline constexpr uint32_t QON_KIND_RESPONSE = 1;
inline constexpr uint32_t QON_KIND_MESSAGE = 2;

// Smallest length word of each kind (the words after the kind word).
inline constexpr uint32_t QON_REQUEST_HEADER = 8;
inline constexpr uint32_t QON_RESPONSE_HEADER = 5;
inline constexpr uint32_t QON_MESSAGE_HEADER = 4;

// Hello flags.
inline constexpr uint32_t QON_HELLO_NO_PASSWORD = 0x01;
inline constexpr uint32_t QON_HELLO_NO_USER = 0x02;
inline constexpr uint32_t QON_HELLO_NO_STREAMING = 0x04;
inline constexpr uint32_t QON_HELLO_KIND_NET2 = 0x08;
inline constexpr uint32_t QON_HELLO_AUDIO = 0x10;

// The grabber kinds a network grabber reports (ZET_KIND_NET, ZET_KIND_NET2)
// are the handle's own constants.

enum QonRequest : uint32_t {
    QON_REQ_HELLO = 0,
    QON_REQ_LOGIN_CHALLENGE = 1,
    QON_REQ_SET_CROP = 2,
    QON_REQ_SET_FORMAT = 4,
    QON_REQ_GET_FORMAT = 5,
    QON_REQ_START = 6,
    QON_REQ_STOP = 7,
    QON_REQ_GET_VIDEO_MODE = 8,
    QON_REQ_DETECT_VIDEO_MODE = 9,
    QON_REQ_GET_GRAB_PARAMS = 10,
    QON_REQ_SET_GRAB_PARAMS = 11,
    QON_REQ_GET_SERIAL_NUMBER = 12,
    QON_REQ_GET_PROPERTY = 13,
    QON_REQ_SET_PROPERTY = 14,
    QON_REQ_START2 = 15,
    QON_REQ_GRAB_FRAME = 16,
    QON_REQ_GET_DEVICE_ID = 17,
    QON_REQ_SET_MAX_FPS = 18,
    QON_REQ_NOP = 19,
    QON_REQ_LOGIN = 20,
    QON_REQ_GET_SESSION_STATE = 21,
    QON_REQ_GET_PROPERTY_ARG = 22,
    QON_REQ_GET_VGA_MODES = 23,
    QON_REQ_SET_VGA_MODES = 24,
    QON_REQ_SEND_PS2 = 25,
    QON_REQ_GET_DESCRIPTION = 26,
    QON_REQ_SET_DESCRIPTION = 27,
    QON_REQ_GET_AUDIO_IN_FORMATS = 28,
    QON_REQ_START_AUDIO_IN = 29,
    QON_REQ_STOP_AUDIO_IN = 30,
    QON_REQ_GET_CLIENT_LIST = 31,
};

enum QonMessage : uint32_t {
    QON_MSG_CAPTURE_STATE = 0,
    QON_MSG_VIDEO_MODE = 1,
    QON_MSG_VIDEO_FRAME = 2,
    QON_MSG_AUDIO_DATA = 5,
    QON_MSG_AUDIO_STARTED = 6,
    QON_MSG_AUDIO_STOPPED = 7,
};

inline constexpr uint32_t QON_SESSION_LOGIN_REQUIRED = 1;
inline constexpr uint32_t QON_SESSION_LOGGED_IN = 2;

// Wire sizes of the recurring records.
inline constexpr uint32_t QON_VIDEO_MODE_SIZE = 12;
inline constexpr uint32_t QON_RECT_SIZE = 16;
inline constexpr uint32_t QON_VESA_MODE_SIZE = 24;
inline constexpr uint32_t QON_CUSTOM_MODE_SIZE = 28;
inline constexpr uint32_t QON_ADJUST_RANGE_SIZE = 32;
inline constexpr uint32_t QON_VERSION_SIZE = 16;
inline constexpr uint32_t QON_GRAB_PARAMS_SIZE = 82;      // answer of request 10
inline constexpr uint32_t QON_SET_GRAB_PARAMS_SIZE = 38;  // payload of request 11
inline constexpr uint32_t QON_FRAME_HEADER_SIZE = 32;     // message 2 before the data
inline constexpr uint32_t QON_GRAB_ANSWER_HEADER = 36;    // answer of request 16 before the image
inline constexpr uint32_t QON_STRING_MAX = 255;

// Audio format body (PCM).
struct _ImbrexAudioFormat {
    uint16_t channels;
    uint16_t bitsPerSample;
    uint32_t sampleRate;
    int32_t byteOrder;  // 1 little-endian, 2 big-endian
};
static_assert(sizeof(_ImbrexAudioFormat) == 12, "_ImbrexAudioFormat");

// In-memory audio format: tag 0 PCM, -1 none.
struct QonAudioFormat {
    int32_t tag;
    uint32_t size;  // bytes of the body (12)
    _ImbrexAudioFormat format;
};
static_assert(sizeof(QonAudioFormat) == 20, "QonAudioFormat");
static_assert(offsetof(QonAudioFormat, format) == 8, "QonAudioFormat.format");

struct _QonVersion {
    uint16_t major;
    uint16_t minor;
    uint16_t third;
};

// Codec of one property value type. The value is the value area of a
// zet_ioctl_property (256 bytes).
struct QonPropertyTypeInfo {
    uint32_t type;
    // Bytes written, 0xFFFFFFFF on a write error.
    uint32_t (*encode)(File* stream, const void* value);
    // 1, or 0 when fewer bytes are available than the form needs or a read fails.
    bool (*decode)(File* stream, void* value, uint32_t available);
};

inline constexpr uint32_t QON_ENCODE_ERROR = 0xFFFFFFFFu;

extern const QonPropertyTypeInfo QonPropertyTypeInfoInt8;
extern const QonPropertyTypeInfo QonPropertyTypeInfoInt16;
extern const QonPropertyTypeInfo QonPropertyTypeInfoInt32;
extern const QonPropertyTypeInfo QonPropertyTypeInfoBoolean;
extern const QonPropertyTypeInfo QonPropertyTypeInfoVersion;
extern const QonPropertyTypeInfo QonPropertyTypeInfoBinary;
extern const QonPropertyTypeInfo QonPropertyTypeInfoEDID;
extern const QonPropertyTypeInfo QonPropertyTypeInfoAdjustRange;
extern const QonPropertyTypeInfo QonPropertyTypeInfoVGAMode;
extern const QonPropertyTypeInfo QonPropertyTypeInfoString;
extern const QonPropertyTypeInfo QonPropertyTypeInfoUint8;
extern const QonPropertyTypeInfo QonPropertyTypeInfoUint16;
extern const QonPropertyTypeInfo QonPropertyTypeInfoUint32;
extern const QonPropertyTypeInfo QonPropertyTypeInfoUserData;
extern const QonPropertyTypeInfo QonPropertyTypeInfoInt64;
extern const QonPropertyTypeInfo QonPropertyTypeInfoUint64;
extern const QonPropertyTypeInfo QonPropertyTypeInfoVESAMode;

// Handlers of the receive loop; each returns nonzero to go on, 0 to end it.
// The payload stream holds exactly the payload; what a handler leaves
// unread is skipped.
struct QonReceiveProcs {
    int (*request)(uint32_t sequence, uint32_t code, uint32_t length, File* payload, void* context);
    int (*response)(uint32_t sequence, uint32_t status, uint32_t length, File* payload, void* context);
    int (*message)(uint32_t code, uint32_t length, File* payload, void* context);
};

void Qon_Init();
void Qon_Deinit();

// Reads frames until the stream ends, a frame is malformed or a handler
// returns 0. Never writes.
void Qon_ReceiveLoop(File* stream, const QonReceiveProcs* procs, void* context);

// Big-endian word into bytes, for frames built whole before they are written:
// a frame in one write never waits on the peer's delayed acknowledgement.
inline void Qon_PutU32B(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Each header goes out in one write.
bool Qon_WriteRequestHeader(File* stream, uint32_t payloadLength, uint32_t sequence, uint32_t code);
bool Qon_WriteResponseHeader(File* stream, uint32_t payloadLength, uint32_t sequence, uint32_t status);
bool Qon_WriteMessageHeader(File* stream, uint32_t payloadLength, uint32_t code);
bool Qon_SendEmptyResponse(File* stream, uint32_t sequence, uint32_t status);

bool Qon_ReadVideoMode(File* stream, ioctl_videomode* mode);
bool Qon_ReadRect(File* stream, zet_rect* rect);
bool Qon_WriteVideoMode(File* stream, const ioctl_videomode* mode);

QonAudioFormat* Qon_ReadAudioFormat(File* stream);
bool Qon_WriteAudioFormat(File* stream, const QonAudioFormat* format);
bool Qon_PutAudioFormat(Buffer* buffer, const QonAudioFormat* format);
uint32_t Qon_AudioFormatSize(const QonAudioFormat* format);

const QonPropertyTypeInfo* Qon_GetPropertyTypeInfo(int32_t id);

bool Qon_ParseAddress(const char* text, uint32_t* address, uint16_t* port);
const char* Qon_GetDeviceName(uint32_t deviceType, const char* defaultName);

// 16.16 frame rates of request 18.
uint32_t Qon_FpsToFixed(double fps);
double Qon_FixedToFps(uint32_t value);

void Qon_Free(void* pointer);
