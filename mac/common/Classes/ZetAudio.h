// Audio objects of the device layer: the linear-PCM format description, one
// block of samples, the producer and consumer interfaces, the thread-safe
// fan-out from a producer to its consumers (delivering on the main thread
// when asked), and the bounded queue a consumer collects blocks in.
//
// Objects are shared (std::shared_ptr); creators answer NULL when they fail.
// Member functions carry the first keyword of the system's method names
// (audioStarted:, bufferWithFormat:data:length: ->
// bufferWithFormat(format, data, length)).
//
// Threads and locks of ZetAudioConsumerList:
// - A producer (ZetDevice) calls audioStarted/audioData/audioStopped on the
//   network client's receive thread WITH THE GRABBER'S HEADER LOCK HELD. With
//   main-thread delivery on (as ZetDevice sets it) the consumers are then
//   called later on the main thread, in the order the producer raised the
//   calls, and never under that lock. With delivery off they are called at
//   once on the producer's thread, under that lock: such a consumer must not
//   call back into the grabber (start or stop audio, or anything that waits
//   for its receive thread).
// - Joining or leaving sends audioStarted or audioStopped at once on the
//   JOINING OR LEAVING THREAD, under the list's start/stop lock (recursive:
//   a consumer may join or leave from inside those calls on the same thread).
// - The consumer lock is held only to read or replace the consumer array,
//   never while a consumer is called, and never together with the start/stop
//   lock.
#pragma once

#include "grabber/imbrex_audio.h"
#include "tobra/s_ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A linear-PCM sample format: a fixed record of 40 bytes with no padding
// (size and offsets checked below); zero where not set.
struct ZetAudioStreamDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(ZetAudioStreamDescription) == 40, "ZetAudioStreamDescription");
static_assert(offsetof(ZetAudioStreamDescription, mSampleRate) == 0, "mSampleRate");
static_assert(offsetof(ZetAudioStreamDescription, mFormatID) == 8, "mFormatID");
static_assert(offsetof(ZetAudioStreamDescription, mFormatFlags) == 12, "mFormatFlags");
static_assert(offsetof(ZetAudioStreamDescription, mBytesPerPacket) == 16, "mBytesPerPacket");
static_assert(offsetof(ZetAudioStreamDescription, mFramesPerPacket) == 20, "mFramesPerPacket");
static_assert(offsetof(ZetAudioStreamDescription, mBytesPerFrame) == 24, "mBytesPerFrame");
static_assert(offsetof(ZetAudioStreamDescription, mChannelsPerFrame) == 28, "mChannelsPerFrame");
static_assert(offsetof(ZetAudioStreamDescription, mBitsPerChannel) == 32, "mBitsPerChannel");
static_assert(offsetof(ZetAudioStreamDescription, mReserved) == 36, "mReserved");

inline constexpr uint32_t ZET_AUDIO_FORMAT_LINEAR_PCM = 0x6C70636Du;  // 'lpcm'
inline constexpr uint32_t ZET_AUDIO_FLAG_BIG_ENDIAN = 0x2;
inline constexpr uint32_t ZET_AUDIO_FLAG_SIGNED_INTEGER = 0x4;
inline constexpr uint32_t ZET_AUDIO_FLAG_PACKED = 0x8;

class ZetAudioFormatDescription {
public:
    // NULL for a NULL record.
    static std::shared_ptr<ZetAudioFormatDescription> formatWithImbrexFormat(const _ImbrexAudioFormat* format);
    static std::shared_ptr<ZetAudioFormatDescription> formatWithAudioFormat(const ZetAudioStreamDescription* format);
    // 'lpcm', channels, bits, bytes per frame and packet = channels * bits / 8,
    // one frame per packet, flags 12 (signed, packed) or 14 (also big-endian,
    // byte order 2); mReserved is left as it was. A NULL destination does
    // nothing; a NULL source zeroes the destination.
    static void convertImbrexFormat(const _ImbrexAudioFormat* source, ZetAudioStreamDescription* destination);

    const ZetAudioStreamDescription* format() const { return &iFormat; }
    void getFormat(ZetAudioStreamDescription* out) const;  // NULL ignored
    // The same object, or both 40-byte records equal byte for byte; NO for NULL.
    bool isEqualToFormat(const ZetAudioFormatDescription* other) const;
    bool isEqual(const ZetAudioFormatDescription* other) const { return isEqualToFormat(other); }
    // Sample rate (truncated), then *31 + format id, channels, bits, frames
    // per packet and flags, in unsigned 32-bit arithmetic; computed once.
    uint32_t hash() const;
    // "48000 Hz, Stereo, 16 bit BE" (C locale).
    std::string description() const;

private:
    ZetAudioFormatDescription() = default;
    ZetAudioStreamDescription iFormat{};
    mutable std::atomic<uint32_t> iHash{0};
};

class ZetAudioBuffer {
public:
    // The count of bytes read from the client library's block with
    // ImbrexAudio_Read, which succeeds only on the delivering thread inside
    // its audio-data callback. NULL for a count of 0, no format, or a failed
    // allocation or read.
    static std::shared_ptr<ZetAudioBuffer> bufferWithFormat(std::shared_ptr<ZetAudioFormatDescription> format,
                                                            _ImbrexAudioBuf* audioBuf, uint32_t length);
    // A copy of the bytes; the same refusals.
    static std::shared_ptr<ZetAudioBuffer> bufferWithFormat(std::shared_ptr<ZetAudioFormatDescription> format,
                                                            const void* data, uint32_t length);
    ~ZetAudioBuffer();
    ZetAudioBuffer(const ZetAudioBuffer&) = delete;
    ZetAudioBuffer& operator=(const ZetAudioBuffer&) = delete;

    const std::shared_ptr<ZetAudioFormatDescription>& format() const { return iFormat; }
    uint32_t length() const { return iLength; }
    const uint8_t* data() const { return iData; }
    // Length divided by the format's bytes per frame (0 when that is 0).
    uint32_t numSamples() const;

private:
    ZetAudioBuffer() = default;
    std::shared_ptr<ZetAudioFormatDescription> iFormat;
    uint32_t iLength = 0;
    uint8_t* iData = nullptr;  // MEM_Alloc
};

// Receives audio: started with the running format, then blocks, then stopped.
class ZetAudioConsumer {
public:
    virtual ~ZetAudioConsumer() = default;
    virtual void audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format) = 0;
    virtual void audioData(const std::shared_ptr<ZetAudioBuffer>& buffer) = 0;
    virtual void audioStopped() = 0;
};

// Sends audio to consumers (ZetDevice).
class ZetAudioProducer {
public:
    virtual ~ZetAudioProducer() = default;
    virtual void addAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer) = 0;
    virtual void removeAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer) = 0;
    virtual int32_t numberOfAudioConsumers() = 0;
    virtual void removeAllAudioConsumers() = 0;
    virtual bool startAudio(const _ImbrexAudioFormat* format) = 0;
    virtual void stopAudio() = 0;
    virtual std::shared_ptr<ZetAudioFormatDescription> currentAudioFormat() = 0;
};

// The fan-out from one producer to its consumers (see the top of the file
// for threads and locks).
class ZetAudioConsumerList : public ZetAudioConsumer, public std::enable_shared_from_this<ZetAudioConsumerList> {
public:
    // Empty, not started, delivering on the calling thread; the main thread
    // is the main run loop's (platform/ui) at creation.
    static std::shared_ptr<ZetAudioConsumerList> create();

    void setInvokeAudioConsumerMethodsOnMainThread(bool onMainThread);
    bool isAudioStarted();
    // A buffer of the running sample format with the block's bytes; for the
    // producer, inside its audio-data callback.
    std::shared_ptr<ZetAudioBuffer> audioBufferWithData(_ImbrexAudioBuf* audioBuf, uint32_t length);

    // Any thread; NULL consumers are ignored. A consumer joining while audio
    // runs is started at once; one leaving while started is stopped at once;
    // removeAllAudioConsumers stops nobody. A consumer added twice is listed
    // twice; removing takes out its first entry.
    void addAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer);
    void removeAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer);
    void removeAllAudioConsumers();
    int32_t numberOfAudioConsumers();

    // The producer's side (NULL formats and buffers are ignored).
    void audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format) override;
    void audioData(const std::shared_ptr<ZetAudioBuffer>& buffer) override;
    void audioStopped() override;

    // The delivering steps (on the main thread when delivery is on there).
    void audioStartedNotify(const std::shared_ptr<ZetAudioFormatDescription>& format);
    void audioDataNotify(const std::shared_ptr<ZetAudioBuffer>& buffer);
    void audioStoppedNotify();

private:
    using Consumers = std::vector<std::shared_ptr<ZetAudioConsumer>>;
    ZetAudioConsumerList() = default;
    std::shared_ptr<const Consumers> Snapshot();
    template <class Step>
    void Deliver(Step step);

    std::thread::id iMainThread;
    std::mutex iConsumerLock;                     // guards iConsumers (the reference)
    std::recursive_mutex iStartStopLock;          // guards iStarted and iActiveAudioFormat
    std::shared_ptr<const Consumers> iConsumers;  // never changed in place; NULL when empty
    std::set<std::shared_ptr<ZetAudioConsumer>> iStarted;
    std::atomic<bool> iInvokeAudioConsumerMethodsOnMainThread{false};
    std::shared_ptr<ZetAudioFormatDescription> iActiveAudioFormat;  // as delivered; NULL when not running
    std::mutex iSampleFormatLock;                                   // a leaf: guards iAudioSampleFormat
    std::shared_ptr<ZetAudioFormatDescription> iAudioSampleFormat;  // as produced
};

// A bounded queue of buffers, oldest first: a put that finds the queue at its
// high watermark first drops the oldest down to the low watermark. Counts
// what it accepted and dropped. No lock: one thread at a time.
class ZetAudioBufferList {
public:
    // The low watermark (a negative one counts as 0) and the high watermark
    // (the ring's maximum); NULL when the ring cannot be made.
    static std::shared_ptr<ZetAudioBufferList> bufferListWithLowWatermark(int32_t lowWatermark,
                                                                          int32_t highWatermark);
    ~ZetAudioBufferList();  // drops what is queued (counted as lost)
    ZetAudioBufferList(const ZetAudioBufferList&) = delete;
    ZetAudioBufferList& operator=(const ZetAudioBufferList&) = delete;

    void putBuffer(const std::shared_ptr<ZetAudioBuffer>& buffer);  // NULL ignored
    std::shared_ptr<ZetAudioBuffer> getBuffer();    // takes the oldest; NULL when empty
    std::shared_ptr<ZetAudioBuffer> firstBuffer();  // the oldest, left queued
    int32_t count() const;
    int32_t drainBufferList(int32_t count);         // drops the oldest down to count; how many
    void reset();                                   // drains to 0, counters to 0

    int32_t buffersReceived() const { return iBuffersReceived; }
    int32_t buffersLost() const { return iBuffersLost; }
    int64_t bytesReceived() const { return iBytesReceived; }
    int64_t bytesLost() const { return iBytesLost; }

private:
    ZetAudioBufferList() = default;
    int32_t iLowMark = 0;
    int64_t iBytesReceived = 0;
    int64_t iBytesLost = 0;
    int32_t iBuffersReceived = 0;
    int32_t iBuffersLost = 0;
    Ring* iRing = nullptr;  // of heap-held references; maximum = high watermark
};
