// Audio of network grabbers: the public ImbrexAudio_ calls, the callbacks that
// receive the samples, and the audio state a network grabber keeps for its
// connection's receive thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "grabber/qon_proto.h"
#include "tobra/s_mutex.h"
#include "tobra/s_thread.h"

struct File;
struct QonClient;
typedef struct _Imbrexor Imbrexor;

// Handle given to a data callback: the samples of the message being delivered.
struct _ImbrexAudioBuf {
    File* payload;
    uint32_t remaining;
    std::atomic<ThreadId> thread;
    std::atomic<bool> active;
};

// The callbacks run on the connection's receive thread with the grabber's
// header lock held. They must not call ImbrexAudio_Start or ImbrexAudio_Stop
// (or any call that takes the grabber's operation lock) on the same handle:
// that would take the locks in the wrong order. Debug builds assert on it.
struct ImbrexAudioCB {
    void (*data)(void* context, _ImbrexAudioBuf* buffer, uint32_t bytes);
    void (*started)(void* context, _ImbrexAudioFormat* format);
    void (*stopped)(void* context);
};

int ImbrexAudio_Supported(Imbrexor* g);
int ImbrexAudio_Register(Imbrexor* g, const ImbrexAudioCB* callbacks, void* context);
int ImbrexAudio_Start(Imbrexor* g, const _ImbrexAudioFormat* wanted, _ImbrexAudioFormat* actual);
int ImbrexAudio_Stop(Imbrexor* g);
int ImbrexAudio_Read(_ImbrexAudioBuf* buffer, void* destination, uint32_t bytes);
int ImbrexAudio_Convert(_ImbrexAudioFormat* out, const QonAudioFormat* in);

// ---- Kept by the network transport -----------------------------------------

inline constexpr uint32_t IMBREX_NET_AUDIO = 0x04;          // the grabber can send audio
inline constexpr uint32_t IMBREX_NET_AUDIO_RUNNING = 0x08;  // message 6 seen, no 7 since

struct ImbrexNetAudio {
    CritSect* opLock;
    CritSect* headerLock;
    QonClient* const* client;  // read under the operation lock
    uint32_t* state;           // IMBREX_NET_* flags, under the header lock
    ImbrexAudioCB callbacks;   // under the header lock
    void* context;
    QonAudioFormat format;     // in force; tag -1 when none
    _ImbrexAudioBuf buffer;
};

// The audio state of a network grabber that can send audio, else NULL.
ImbrexNetAudio* ImbrexNet_Audio(Imbrexor* g);

void ImbrexNetAudio_Init(ImbrexNetAudio* a, CritSect* opLock, CritSect* headerLock, QonClient* const* client,
                         uint32_t* state);
// Messages 5, 6 and 7, on the receive thread with the header lock held.
void ImbrexNetAudio_Message(ImbrexNetAudio* a, uint32_t code, uint32_t length, File* payload);
// A lost connection, with the header lock held: true when audio was running;
// the old format is then in *format and the stopped callback has run.
bool ImbrexNetAudio_Lost(ImbrexNetAudio* a, QonAudioFormat* format);
