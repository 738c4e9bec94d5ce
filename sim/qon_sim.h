// Simulated network grabber: a Qon server on a loopback port that sends its
// hello, runs the challenge login, answers every request with fixed content,
// streams and grabs test frames, and has fault switches for tests. Its wire
// encoding is written here by hand, apart from the client's own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QonSim;

enum class QonSimFault : int {
    None = 0,
    NoHello,            // accepts, never sends the hello
    CloseBeforeHello,   // closes each new connection before its hello
    Drop,               // closes the connection at the next request (the server keeps listening)
    HoldAnswers,        // keeps answers back until QonSim_ReleaseHeld
    MissingAnswers,     // never answers requests 2 to 31
    WrongValueType,     // property answers carry another value type
    RefuseLogin,        // request 20 answered with a refusal
    OversizeClaim,      // the next answer claims a payload of almost 4 GiB, then the connection closes
    MalformedFrame,     // the next answer is a response frame with a length word below its minimum
    // Streaming faults (test pattern streams); each applies to one frame and then clears itself.
    CorruptFrame,       // the next streamed frame carries a packet of an unknown id before its end packet
    EmptyFrame,         // the next streamed frame message has its 32-byte header and no frame data
    ShortGrab,          // the next pattern grab answers its rectangle with only 4 image bytes
};

struct QonSimConfig {
    uint32_t helloFlags = 0;
    uint16_t version[3] = {3, 1, 7};
    std::string user = "admin";
    std::string password = "secret";
    bool compressed = false;  // port 5558's form: gzip header and one zlib stream each way
    uint16_t port = 0;        // 0: a free port on 127.0.0.1
    uint32_t deviceType = 7;
    std::string serial = "QS-000123";
    std::string description = "Simulated network grabber";
    uint32_t frameWidth = 64;
    uint32_t frameHeight = 48;
    uint32_t frameRateMilliHz = 60000;
    int framesPerStart = 3;   // message-2 frames sent after a start-2 request
    // Test pattern frames (QonSim_Pattern) instead of the fixed test picture:
    // grabs in any drawable format and compressed streams paced by a thread.
    bool patternFrames = false;
    std::vector<uint32_t> refusedGrabFormats;  // format ids request 16 refuses (status 1, no payload)
    int streamIntervalMs = 16;  // pace of streamed frames; 0: as fast as the socket takes them
    int keyInterval = 30;       // every Nth streamed frame is a key frame; 0: only the first one
    int streamLimit = 0;        // frames sent per stream start; 0: until stopped
    bool streamCrops = true;    // request 2's rectangle cuts the streamed pictures; false: always whole
};

// What the server saw; read with QonSim_Stats.
struct QonSimStats {
    uint32_t connections = 0;
    uint32_t requests = 0;              // requests received from clients
    uint32_t keepAlivesReceived = 0;    // request 19 from clients
    uint32_t keepAliveAnswers = 0;      // answers to the server's own request 19
    uint32_t helloAnswers = 0;
    uint32_t loginsAccepted = 0;
    uint32_t loginsRejected = 0;
    uint32_t zeroSequence = 0;          // requests with the forbidden id 0
    std::vector<uint32_t> sequences;    // last ids received, up to 64
    std::vector<uint32_t> codes;        // request codes received, up to 256
    std::vector<uint8_t> lastPayload;   // payload of the last request
    // Recent requests (id, code, payload), up to 64.
    struct Request {
        uint32_t sequence;
        uint32_t code;
        std::vector<uint8_t> payload;
    };
    std::vector<Request> log;
    uint32_t lastCode = 0;
    std::vector<uint8_t> lastChallengeAnswer;  // user, NUL, digest
    std::vector<uint8_t> lastChallenge;
    uint32_t responses = 0;             // answers received from clients
    uint32_t lastResponseSequence = 0;
    uint32_t lastResponseStatus = 0;
    uint32_t framesStreamed = 0;        // message-2 frames of pattern streams (empty ones included)
    uint32_t keyFramesStreamed = 0;
    uint32_t grabsServed = 0;
    uint32_t grabsRefused = 0;
    uint32_t streamStarts = 0;
    uint32_t streamStops = 0;
};

// Starts listening; NULL on failure.
QonSim* QonSim_Start(const QonSimConfig& config);
void QonSim_Stop(QonSim* sim);
uint16_t QonSim_Port(QonSim* sim);
void QonSim_SetFault(QonSim* sim, QonSimFault fault);
// Sends the answers kept back by HoldAnswers.
void QonSim_ReleaseHeld(QonSim* sim);
// Sends request 19 on every open connection.
void QonSim_SendKeepAlive(QonSim* sim);
// Closes every open connection; the server goes on listening.
void QonSim_DropAll(QonSim* sim);
// Sends a frame of any bytes, as it is, on every open connection.
void QonSim_SendRaw(QonSim* sim, const std::vector<uint8_t>& bytes);
QonSimStats QonSim_Stats(QonSim* sim);
// Waits (up to the limit, a safety net only) until the predicate on the
// stats holds; true when it does.
bool QonSim_WaitFor(QonSim* sim, bool (*predicate)(const QonSimStats&, void*), void* context, int limitMs = 10000);
int QonSim_OpenConnections(QonSim* sim);

// The test pattern, picture n, width x height, in `format` (id in the low 16 bits).
// RGB24: pixel (x, y) is R = (x + n) & 0xFF, G = y & 0xFF,
//   B = (x >> 8 & 7) | (y >> 8 & 3) << 3 | (n & 7) << 5; BGR24: the same bytes in B, G, R order.
// YUY2 and 2VUY (even width): each pair of pixels at even x has Y0 = (x + n) & 0xFF,
//   Y1 = (x + 1 + n) & 0xFF, U = y & 0xFF, V as B above (YUY2 bytes Y0 U Y1 V, 2VUY U Y0 V Y1).
// ARGB32, RGB16, BGR16, RGB8, RGB4: the RGB24 picture converted; YV12, I420, NV12, Y8: the YUY2
// picture converted. False (out cleared) when the format cannot be drawn or converted.
bool QonSim_Pattern(uint32_t n, uint32_t width, uint32_t height, uint32_t format, std::vector<uint8_t>* out);
