// Audio objects of the device layer: format descriptions, sample blocks, the
// consumer fan-out with its delivery on the main thread, and the bounded
// buffer queue.
#include "mac/common/Classes/ZetAudio.h"

#include "platform/ui/ui_core.h"
#include "tobra/s_mem.h"
#include "tobra/s_str.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// ---- Format description ------------------------------------------------------------

void ZetAudioFormatDescription::convertImbrexFormat(const _ImbrexAudioFormat* source,
                                                    ZetAudioStreamDescription* destination)
{
    if (!destination) return;
    if (!source) {
        std::memset(destination, 0, sizeof *destination);
        return;
    }
    destination->mSampleRate = double(source->sampleRate);
    destination->mFormatID = ZET_AUDIO_FORMAT_LINEAR_PCM;
    destination->mChannelsPerFrame = source->channels;
    destination->mBitsPerChannel = source->bitsPerSample;
    // The product is taken before the division: 2 channels of 16 bits give 32 / 8 = 4 bytes per
    // frame.
    destination->mBytesPerFrame = uint32_t(source->channels) * source->bitsPerSample / 8;
    destination->mBytesPerPacket = destination->mBytesPerFrame;
    destination->mFramesPerPacket = 1;
    destination->mFormatFlags = ZET_AUDIO_FLAG_SIGNED_INTEGER | ZET_AUDIO_FLAG_PACKED;
    if (source->byteOrder == 2) destination->mFormatFlags |= ZET_AUDIO_FLAG_BIG_ENDIAN;
}

std::shared_ptr<ZetAudioFormatDescription> ZetAudioFormatDescription::formatWithImbrexFormat(
    const _ImbrexAudioFormat* format)
{
    if (!format) return nullptr;
    std::shared_ptr<ZetAudioFormatDescription> d(new (std::nothrow) ZetAudioFormatDescription());
    // iFormat starts zeroed, so the mReserved that the conversion leaves alone is 0 here;
    // isEqualToFormat compares whole records and depends on it.
    if (d) convertImbrexFormat(format, &d->iFormat);
    return d;
}

std::shared_ptr<ZetAudioFormatDescription> ZetAudioFormatDescription::formatWithAudioFormat(
    const ZetAudioStreamDescription* format)
{
    if (!format) return nullptr;
    std::shared_ptr<ZetAudioFormatDescription> d(new (std::nothrow) ZetAudioFormatDescription());
    if (d) d->iFormat = *format;
    return d;
}

void ZetAudioFormatDescription::getFormat(ZetAudioStreamDescription* out) const
{
    if (out) *out = iFormat;
}

bool ZetAudioFormatDescription::isEqualToFormat(const ZetAudioFormatDescription* other) const
{
    if (other == this) return true;
    // Comparing bytes works because the record has no padding; it also makes rates of 0.0 and -0.0
    // differ.
    return other && std::memcmp(&iFormat, &other->iFormat, sizeof iFormat) == 0;
}

uint32_t ZetAudioFormatDescription::hash() const
{
    // Zero stands for "not computed yet", so a hash that comes out as 0 is worked out again on the
    // next call. Relaxed order is enough: racing threads derive the same number from the same
    // record.
    uint32_t h = iHash.load(std::memory_order_relaxed);
    if (h) return h;
    // The rate truncated toward zero as an unsigned 32-bit number; values
    // that do not fit (a description made from any record) wrap instead of
    // being undefined.
    const double rate = iFormat.mSampleRate;
    if (rate >= 0 && rate < 4294967296.0) h = uint32_t(rate);
    else if (std::isfinite(rate) && std::fabs(rate) < 9.0e18) h = uint32_t(int64_t(rate));
    else h = 0;
    h = h * 31 + iFormat.mFormatID;
    h = h * 31 + iFormat.mChannelsPerFrame;
    h = h * 31 + iFormat.mBitsPerChannel;
    h = h * 31 + iFormat.mFramesPerPacket;
    h = h * 31 + iFormat.mFormatFlags;
    iHash.store(h, std::memory_order_relaxed);
    return h;
}

std::string ZetAudioFormatDescription::description() const
{
    char buf[128];
    char* text = STRING_Format(buf, sizeof buf, "%g Hz, %s, %d bit %s", iFormat.mSampleRate,
                               iFormat.mChannelsPerFrame == 1 ? "Mono" : "Stereo", int(iFormat.mBitsPerChannel),
                               (iFormat.mFormatFlags & ZET_AUDIO_FLAG_BIG_ENDIAN) ? "BE" : "LE");
    if (!text) return std::string();
    std::string s(text);
    // The text may come back in a block other than buf, which then has to be freed after the copy.
    if (text != buf) MEM_Free(text);
    return s;
}

// ---- Buffers ------------------------------------------------------------------------

std::shared_ptr<ZetAudioBuffer> ZetAudioBuffer::bufferWithFormat(std::shared_ptr<ZetAudioFormatDescription> format,
                                                                 _ImbrexAudioBuf* audioBuf, uint32_t length)
{
    if (length == 0 || !format) return nullptr;
    std::shared_ptr<ZetAudioBuffer> b(new (std::nothrow) ZetAudioBuffer());
    if (!b) return nullptr;
    b->iData = static_cast<uint8_t*>(MEM_Alloc(length));
    // On failure the return drops b, whose destructor frees the block. Format and length are set
    // after a successful read, so a buffer that is handed out has its bytes filled.
    if (!b->iData || !ImbrexAudio_Read(audioBuf, b->iData, length)) return nullptr;
    b->iFormat = std::move(format);
    b->iLength = length;
    return b;
}

std::shared_ptr<ZetAudioBuffer> ZetAudioBuffer::bufferWithFormat(std::shared_ptr<ZetAudioFormatDescription> format,
                                                                 const void* data, uint32_t length)
{
    if (length == 0 || !format || !data) return nullptr;
    std::shared_ptr<ZetAudioBuffer> b(new (std::nothrow) ZetAudioBuffer());
    if (!b) return nullptr;
    b->iData = static_cast<uint8_t*>(MEM_Alloc(length));
    if (!b->iData) return nullptr;
    std::memcpy(b->iData, data, length);
    b->iFormat = std::move(format);
    b->iLength = length;
    return b;
}

ZetAudioBuffer::~ZetAudioBuffer()
{
    MEM_Free(iData);
}

uint32_t ZetAudioBuffer::numSamples() const
{
    // A trailing partial frame is not counted: 10 bytes at 4 per frame are 2 samples.
    const uint32_t perFrame = iFormat ? iFormat->format()->mBytesPerFrame : 0;
    return perFrame ? iLength / perFrame : 0;
}

// ---- Consumer list ---------------------------------------------------------------------

std::shared_ptr<ZetAudioConsumerList> ZetAudioConsumerList::create()
{
    std::shared_ptr<ZetAudioConsumerList> list(new (std::nothrow) ZetAudioConsumerList());
    if (list) list->iMainThread = UI_MainThread();
    return list;
}

void ZetAudioConsumerList::setInvokeAudioConsumerMethodsOnMainThread(bool onMainThread)
{
    iInvokeAudioConsumerMethodsOnMainThread = onMainThread;
}

bool ZetAudioConsumerList::isAudioStarted()
{
    // This is the delivered state, not the produced one: with main-thread delivery it turns true
    // when the posted start step runs, which may be after the producer's audioStarted has
    // returned.
    std::lock_guard<std::recursive_mutex> l(iStartStopLock);
    return iActiveAudioFormat != nullptr;
}

std::shared_ptr<ZetAudioBuffer> ZetAudioConsumerList::audioBufferWithData(_ImbrexAudioBuf* audioBuf, uint32_t length)
{
    std::shared_ptr<ZetAudioFormatDescription> format;
    {
        // The produced format is used because iActiveAudioFormat may lag until the main thread
        // catches up. After a stop it is NULL, and bufferWithFormat then refuses without reading
        // the block.
        std::lock_guard<std::mutex> l(iSampleFormatLock);
        format = iAudioSampleFormat;
    }
    return ZetAudioBuffer::bufferWithFormat(std::move(format), audioBuf, length);
}

std::shared_ptr<const ZetAudioConsumerList::Consumers> ZetAudioConsumerList::Snapshot()
{
    // The array behind the reference is never changed, so the caller can walk it without the lock
    // while others join or leave. A consumer removed meanwhile may still get a block from an older
    // snapshot.
    std::lock_guard<std::mutex> l(iConsumerLock);
    return iConsumers;
}

void ZetAudioConsumerList::addAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer)
{
    if (!consumer) return;
    {
        std::lock_guard<std::mutex> l(iConsumerLock);
        auto next = std::make_shared<Consumers>();
        if (iConsumers) *next = *iConsumers;
        next->push_back(consumer);
        iConsumers = std::move(next);
    }
    // The consumer lock is released by now. iStarted decides who sends the start, so a consumer
    // that audioStartedNotify has already reached is not started a second time here.
    std::lock_guard<std::recursive_mutex> l(iStartStopLock);
    if (iActiveAudioFormat && !iStarted.count(consumer)) {
        // Marked before the call, so that a consumer leaving from inside audioStarted is found in
        // iStarted and gets its audioStopped.
        iStarted.insert(consumer);
        consumer->audioStarted(iActiveAudioFormat);
    }
}

void ZetAudioConsumerList::removeAudioConsumer(const std::shared_ptr<ZetAudioConsumer>& consumer)
{
    if (!consumer) return;
    const std::shared_ptr<ZetAudioConsumer> keep = consumer;  // survives its removal
    {
        std::lock_guard<std::mutex> l(iConsumerLock);
        if (iConsumers) {
            auto it = std::find(iConsumers->begin(), iConsumers->end(), keep);
            if (it != iConsumers->end()) {
                auto next = std::make_shared<Consumers>(*iConsumers);
                // The iterator belongs to the old array, so its index is used to find the same
                // entry in the copy.
                next->erase(next->begin() + (it - iConsumers->begin()));
                if (next->empty()) iConsumers = nullptr;
                else iConsumers = std::move(next);
            }
        }
    }
    std::lock_guard<std::recursive_mutex> l(iStartStopLock);
    if (iStarted.erase(keep)) keep->audioStopped();
}

void ZetAudioConsumerList::removeAllAudioConsumers()
{
    {
        std::lock_guard<std::mutex> l(iConsumerLock);
        iConsumers = nullptr;
    }
    std::lock_guard<std::recursive_mutex> l(iStartStopLock);
    // With the marks gone, a consumer that is added again while audio still runs is started again.
    iStarted.clear();
}

int32_t ZetAudioConsumerList::numberOfAudioConsumers()
{
    std::lock_guard<std::mutex> l(iConsumerLock);
    return iConsumers ? int32_t(iConsumers->size()) : 0;
}

// Runs the step at once, or posts it to the main thread (not waiting) with
// the list and the step's argument held until it has run.
template <class Step>
void ZetAudioConsumerList::Deliver(Step step)
{
    // A call already on the main thread runs at once. Waiting for a posted step could deadlock, as
    // the producer may hold the header lock that the main thread wants.
    if (iInvokeAudioConsumerMethodsOnMainThread && std::this_thread::get_id() != iMainThread) {
        std::shared_ptr<ZetAudioConsumerList> self = shared_from_this();
        UI_PerformOnMainThread([self, step] { step(self.get()); }, false);
    } else {
        step(this);
    }
}

void ZetAudioConsumerList::audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format)
{
    if (!format) return;
    {
        // Set before the step is delivered, so that blocks arriving while the start is still
        // queued find their format.
        std::lock_guard<std::mutex> l(iSampleFormatLock);
        iAudioSampleFormat = format;
    }
    Deliver([format](ZetAudioConsumerList* list) { list->audioStartedNotify(format); });
}

void ZetAudioConsumerList::audioData(const std::shared_ptr<ZetAudioBuffer>& buffer)
{
    if (!buffer) return;
    // The buffer owns a copy of the samples, so it stays usable after the library's callback has
    // returned.
    Deliver([buffer](ZetAudioConsumerList* list) { list->audioDataNotify(buffer); });
}

void ZetAudioConsumerList::audioStopped()
{
    {
        // Blocks already posted keep their own reference to the format and are not affected.
        std::lock_guard<std::mutex> l(iSampleFormatLock);
        iAudioSampleFormat = nullptr;
    }
    Deliver([](ZetAudioConsumerList* list) { list->audioStoppedNotify(); });
}

void ZetAudioConsumerList::audioStartedNotify(const std::shared_ptr<ZetAudioFormatDescription>& format)
{
    const std::shared_ptr<const Consumers> consumers = Snapshot();
    std::lock_guard<std::recursive_mutex> l(iStartStopLock);
    iActiveAudioFormat = format;
    if (!consumers) return;
    // The loop walks the snapshot, so a consumer may join or leave during its call without
    // disturbing it.
    for (const std::shared_ptr<ZetAudioConsumer>& c : *consumers) {
        if (iStarted.count(c)) continue;
        iStarted.insert(c);
        c->audioStarted(format);
    }
}

void ZetAudioConsumerList::audioDataNotify(const std::shared_ptr<ZetAudioBuffer>& buffer)
{
    const std::shared_ptr<const Consumers> consumers = Snapshot();
    if (!consumers) return;
    // No start/stop lock is taken, so a slow consumer does not hold up joining or leaving. One
    // listed twice gets the block twice, though iStarted holds it once.
    for (const std::shared_ptr<ZetAudioConsumer>& c : *consumers) c->audioData(buffer);
}

void ZetAudioConsumerList::audioStoppedNotify()
{
    const std::shared_ptr<const Consumers> consumers = Snapshot();
    std::lock_guard<std::recursive_mutex> l(iStartStopLock);
    // Cleared before anyone is called, so a consumer that joins from inside audioStopped is not
    // started.
    iActiveAudioFormat = nullptr;
    if (!consumers) return;
    for (const std::shared_ptr<ZetAudioConsumer>& c : *consumers)
        if (iStarted.erase(c)) c->audioStopped();
}

// ---- Buffer list -------------------------------------------------------------------------

namespace {

using Held = std::shared_ptr<ZetAudioBuffer>;  // what a ring slot points to

} // namespace

std::shared_ptr<ZetAudioBufferList> ZetAudioBufferList::bufferListWithLowWatermark(int32_t lowWatermark,
                                                                                   int32_t highWatermark)
{
    std::shared_ptr<ZetAudioBufferList> list(new (std::nothrow) ZetAudioBufferList());
    if (!list) return nullptr;
    list->iLowMark = std::max(lowWatermark, 0);
    list->iRing = RING_Create2(list->iLowMark, highWatermark);
    if (!list->iRing) return nullptr;
    return list;
}

ZetAudioBufferList::~ZetAudioBufferList()
{
    if (!iRing) return;
    drainBufferList(0);
    RING_Delete(iRing);
}

void ZetAudioBufferList::putBuffer(const std::shared_ptr<ZetAudioBuffer>& buffer)
{
    if (!buffer) return;
    // The incoming buffer is counted in. With a low mark of 2 and a ring maximum of 8, a put that
    // finds 7 queued drops 5 and leaves 3. The 64-bit sum cannot overflow.
    if (int64_t(RING_Size(iRing)) + 1 >= iRing->maximum) drainBufferList(iLowMark);
    // The ring stores plain pointers, so a heap-held reference keeps the buffer alive while it is
    // queued.
    Held* held = new (std::nothrow) Held(buffer);
    if (!held) return;
    if (!RING_Put(iRing, held)) {
        delete held;
        return;
    }
    // Counted after the ring has accepted it; a failed put changes neither counter.
    iBytesReceived += buffer->length();
    iBuffersReceived++;
}

int32_t ZetAudioBufferList::drainBufferList(int32_t count)
{
    // A negative count would keep the loop going on an empty ring and dereference the NULL that
    // RING_Get returns.
    count = std::max(count, 0);
    int32_t dropped = 0;
    while (RING_Size(iRing) > count) {
        Held* held = static_cast<Held*>(RING_Get(iRing));
        iBytesLost += (*held)->length();
        iBuffersLost++;
        delete held;
        dropped++;
    }
    return dropped;
}

std::shared_ptr<ZetAudioBuffer> ZetAudioBufferList::getBuffer()
{
    Held* held = static_cast<Held*>(RING_Get(iRing));
    if (!held) return nullptr;
    // The reference moves to the caller before its holder is deleted; a buffer taken this way does
    // not count as lost.
    std::shared_ptr<ZetAudioBuffer> buffer = std::move(*held);
    delete held;
    return buffer;
}

std::shared_ptr<ZetAudioBuffer> ZetAudioBufferList::firstBuffer()
{
    Held* held = static_cast<Held*>(RING_ElementAt(iRing, 0));
    return held ? *held : nullptr;
}

int32_t ZetAudioBufferList::count() const
{
    return RING_Size(iRing);
}

void ZetAudioBufferList::reset()
{
    // Draining adds to the lost counters, so they are zeroed afterwards.
    drainBufferList(0);
    iBytesReceived = 0;
    iBytesLost = 0;
    iBuffersReceived = 0;
    iBuffersLost = 0;
}
