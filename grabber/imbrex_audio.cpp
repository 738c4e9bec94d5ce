// Network audio: starting and stopping audio on a network grabber, the three
// audio messages handled on the connection's receive thread, and conversion of
// the protocol's tagged format to the caller's.
#include "grabber/imbrex_audio.h"

#include <cassert>

#include "common/shared/zetcom_dbgprint.h"
#include "grabber/qon_client.h"
#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

// The callbacks run with the header lock held; an operation that takes the
// operation lock from there would invert the lock order.
void AssertNotInCallback([[maybe_unused]] ImbrexNetAudio* a) { assert(CS_LockCount(a->headerLock) == 0); }

void CallStarted(ImbrexNetAudio* a) {
    // Must be called with the header lock held. Does nothing until the stream runs, and stays
    // silent if the format can't be converted.
    if (!(*a->state & IMBREX_NET_AUDIO_RUNNING) || !a->callbacks.started) return;
    _ImbrexAudioFormat f;
    if (ImbrexAudio_Convert(&f, &a->format)) a->callbacks.started(a->context, &f);
}

}  // namespace

int ImbrexAudio_Convert(_ImbrexAudioFormat* out, const QonAudioFormat* in) {
    // The output is cleared before the input is checked, so a failure leaves a zeroed format. Only
    // tag 0 carries PCM fields; the -1 used here for "no format" is refused.
    if (!out) return 0;
    *out = _ImbrexAudioFormat{};
    if (!in || in->tag != 0) return 0;
    int32_t order = in->format.byteOrder;
    if (order != 1 && order != 2) {
        zetcom_log(3, "Unexpected PCM byte order %d\n", order);
        return 0;
    }
    out->byteOrder = order;
    out->channels = in->format.channels;
    out->bitsPerSample = in->format.bitsPerSample;
    out->sampleRate = in->format.sampleRate;
    return 1;
}

int ImbrexAudio_Supported(Imbrexor* g) { return ImbrexNet_Audio(g) ? 1 : 0; }

int ImbrexAudio_Register(Imbrexor* g, const ImbrexAudioCB* callbacks, void* context) {
    ImbrexNetAudio* a = ImbrexNet_Audio(g);
    if (!a) return 0;
    CS_Lock(a->headerLock);
    // The record is copied, so the caller needn't keep it. Passing null removes the callbacks and
    // their context.
    a->callbacks = callbacks ? *callbacks : ImbrexAudioCB{};
    a->context = callbacks ? context : nullptr;
    // Someone who registers while audio is already running gets the started call at once, instead
    // of missing it.
    CallStarted(a);
    CS_Unlock(a->headerLock);
    return 1;
}

int ImbrexAudio_Start(Imbrexor* g, const _ImbrexAudioFormat* wanted, _ImbrexAudioFormat* actual) {
    ImbrexNetAudio* a = ImbrexNet_Audio(g);
    if (!a) return 0;
    AssertNotInCallback(a);
    // Lock order is operation lock first, then header lock. The operation lock is held to the end,
    // so starts and stops don't overlap.
    CS_Lock(a->opLock);
    QonClient* c = *a->client;
    QonClient_StopAudioInAsync(c);
    // With no wanted format the request goes out with tag -1.
    QonAudioFormat f{-1, 0, {}};
    if (wanted) {
        f.tag = 0;
        f.size = sizeof(_ImbrexAudioFormat);
        f.format = *wanted;
        // Byte orders other than 1 become 2, so the request holds a value that ImbrexAudio_Convert
        // accepts.
        f.format.byteOrder = wanted->byteOrder == 1 ? 1 : 2;
    }
    CS_Lock(a->headerLock);
    a->format = f;
    CS_Unlock(a->headerLock);
    // The answer arrives on the receive thread, which needs the header lock.
    bool ok = QonClient_StartAudioIn2(c, &f, sizeof f);
    CS_Lock(a->headerLock);
    // A failed start puts the stored format back to "none". The caller's actual is filled only on
    // success.
    if (!ok) f.tag = -1;
    a->format = f;
    if (ok && actual) ImbrexAudio_Convert(actual, &a->format);
    CS_Unlock(a->headerLock);
    CS_Unlock(a->opLock);
    return ok ? 1 : 0;
}

int ImbrexAudio_Stop(Imbrexor* g) {
    ImbrexNetAudio* a = ImbrexNet_Audio(g);
    if (!a) return 0;
    AssertNotInCallback(a);
    CS_Lock(a->opLock);
    // Only sends the request. The running flag falls, and the stopped callback runs, when the stop
    // message arrives, so data may still come in after this returns.
    QonClient_StopAudioInAsync(*a->client);
    CS_Unlock(a->opLock);
    return 1;
}

int ImbrexAudio_Read(_ImbrexAudioBuf* buffer, void* destination, uint32_t bytes) {
    // A buffer can be read only inside its data callback and on the thread running it; a pointer
    // kept for later is refused here.
    if (!buffer || !buffer->active.load(std::memory_order_acquire)) return 0;
    if (!THREAD_IsSelf(buffer->thread.load(std::memory_order_relaxed))) return 0;
    // Reading past the message is refused and consumes nothing: after 600 of 1000 bytes, a request
    // for 500 returns 0 and 400 remain.
    if (bytes > buffer->remaining || (bytes && !destination)) return 0;
    if (bytes == 0) return 1;
    if (FILE_Read(buffer->payload, destination, int32_t(bytes)) != int32_t(bytes)) {
        // After a short read the position is unreliable, so further reads of this message fail.
        buffer->remaining = 0;
        return 0;
    }
    buffer->remaining -= bytes;
    return 1;
}

void ImbrexNetAudio_Init(ImbrexNetAudio* a, CritSect* opLock, CritSect* headerLock, QonClient* const* client,
                         uint32_t* state) {
    a->opLock = opLock;
    a->headerLock = headerLock;
    // Keeps the address of the client pointer, so each operation uses the current client. The
    // locks and the state word are borrowed too and must outlive this record.
    a->client = client;
    a->state = state;
    a->callbacks = ImbrexAudioCB{};
    a->context = nullptr;
    a->format = QonAudioFormat{-1, 0, {}};
    a->buffer.payload = nullptr;
    a->buffer.remaining = 0;
    a->buffer.thread.store(ThreadId{});
    a->buffer.active.store(false);
}

void ImbrexNetAudio_Message(ImbrexNetAudio* a, uint32_t code, uint32_t length, File* payload) {
    // The caller holds the header lock, which guards the state, format and callbacks used here.
    if (code == QON_MSG_AUDIO_STARTED) {
        QonAudioFormat* f = Qon_ReadAudioFormat(payload);
        if (f && f->tag == 0) {
            *a->state |= IMBREX_NET_AUDIO_RUNNING;
            a->format = *f;
        }
        if (f) MEM_Free(f);
        CallStarted(a);
    } else if (code == QON_MSG_AUDIO_DATA) {
        if (!(*a->state & IMBREX_NET_AUDIO_RUNNING) || !a->callbacks.data) return;
        a->buffer.payload = payload;
        a->buffer.remaining = length;
        a->buffer.thread.store(THREAD_Self(), std::memory_order_relaxed);
        // Set last, with release order, so that a reader who sees the buffer active also sees its
        // other fields.
        a->buffer.active.store(true, std::memory_order_release);
        a->callbacks.data(a->context, &a->buffer, length);
        a->buffer.active.store(false, std::memory_order_release);
        a->buffer.payload = nullptr;
        a->buffer.remaining = 0;
    } else if (code == QON_MSG_AUDIO_STOPPED) {
        // Reported only if audio was running, so a stray stop message causes no callback.
        if (*a->state & IMBREX_NET_AUDIO_RUNNING) {
            *a->state &= ~IMBREX_NET_AUDIO_RUNNING;
            if (a->callbacks.stopped) a->callbacks.stopped(a->context);
        }
        a->format.tag = -1;
    }
}

bool ImbrexNetAudio_Lost(ImbrexNetAudio* a, QonAudioFormat* format) {
    // When nothing was running, *format is left untouched. Otherwise the caller gets the last
    // format, and clearing the flag keeps a later stop message from reporting the end twice.
    if (!(*a->state & IMBREX_NET_AUDIO_RUNNING)) return false;
    *format = a->format;
    *a->state &= ~IMBREX_NET_AUDIO_RUNNING;
    if (a->callbacks.stopped) a->callbacks.stopped(a->context);
    a->format.tag = -1;
    return true;
}
