// CMIO layer: the media objects a video source hands to its clients: video
// format descriptions, the simple queue, the stream clock, block buffers over
// memory of a custom block source, and sample buffers with attachments.
#include "platform/cmio/cmio_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace cmioi;

// ---------------------------------------------------------------------------
// Format descriptions

namespace {

// The fields are written only in CMVideoFormatDescriptionCreate, before the caller sees the
// object, so the getters read them without a lock. extensions is a held reference or null.
struct CmFormat : CmObject {
    FourCharCode codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    CFDictionaryRef extensions = nullptr;
};
void FinalizeFormat(CmObject* o)
{
    auto* f = static_cast<CmFormat*>(o);
    // extensions may be null; CFRelease returns at once in that case.
    CFRelease(f->extensions);
    delete f;
}
// Reached through CFEqual, which has already checked that both objects share a class, so the casts
// hold. The allocator plays no part in the comparison.
bool EqualFormat(const CmObject* a, const CmObject* b)
{
    auto* x = static_cast<const CmFormat*>(a);
    auto* y = static_cast<const CmFormat*>(b);
    if (x->codec != y->codec || x->width != y->width || x->height != y->height) return false;
    // Two formats without extensions match, but one with a dictionary and one without don't, even
    // if that dictionary is empty.
    if (!x->extensions || !y->extensions) return x->extensions == y->extensions;
    return CFEqual(x->extensions, y->extensions);
}
void DescribeFormat(const CmObject* o, char* buffer, size_t length)
{
    auto* f = static_cast<const CmFormat*>(o);
    snprintf(buffer, length, "<video format 0x%08X %dx%d>", f->codec, f->width, f->height);
}
const CmClass kFormatClass = {kCmKindFormatDescription, "CMFormatDescription", FinalizeFormat, EqualFormat,
                              DescribeFormat};

}  // namespace

// On success the caller owns the one reference in *out. A bad size or a failed allocation leaves
// *out null, so a stale pointer can't be mistaken for a result.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, FourCharCode codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions, CMVideoFormatDescriptionRef* out)
{
    if (!out) return kCMIOParamError;
    *out = nullptr;
    // Only negative sizes are refused; 0 is accepted.
    if (width < 0 || height < 0) return kCMIOParamError;
    auto* f = Make<CmFormat>(&kFormatClass, allocator);
    if (!f) return kCMIOAllocationFailed;
    f->codec = codecType;
    f->width = width;
    f->height = height;
    // Takes the description's own reference, which FinalizeFormat gives back. CFRetain passes null
    // through, so extensions stays optional.
    f->extensions = CFRetain(extensions);
    *out = f;
    return 0;
}

// 0 is also the answer for null or for an object of another kind.
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description)
{
    auto* f = As<CmFormat>(description, kCmKindFormatDescription);
    return f ? f->codec : 0;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description)
{
    auto* f = As<CmFormat>(description, kCmKindFormatDescription);
    return f ? CMVideoDimensions{f->width, f->height} : CMVideoDimensions{0, 0};
}

// The dictionary is borrowed: retain it if it must outlive the description.
CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef description)
{
    auto* f = As<CmFormat>(description, kCmKindFormatDescription);
    return f ? f->extensions : nullptr;
}

// Unlike CFEqual, this says false for two nulls, because both arguments must be format
// descriptions before they are compared.
Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef a, CMFormatDescriptionRef b)
{
    if (!As<CmFormat>(a, kCmKindFormatDescription) || !As<CmFormat>(b, kCmKindFormatDescription)) return false;
    return CFEqual(a, b);
}

// ---------------------------------------------------------------------------
// Simple queue

namespace {

// A fixed ring of borrowed pointers. The queued elements fill count slots from head onwards,
// wrapping at the end. The next free slot is worked out from both, and count tells a full ring
// from an empty one, where head looks the same.
struct CmQueue : CmObject {
    std::mutex mu;
    // Sized once in CMSimpleQueueCreate and not resized after, so its size is the capacity and can
    // be read without mu.
    std::vector<const void*> ring;
    size_t head = 0;
    size_t count = 0;
};
// Elements still queued are dropped without a release, as the queue never took a reference to
// them.
void FinalizeQueue(CmObject* o) { delete static_cast<CmQueue*>(o); }
const CmClass kQueueClass = {kCmKindSimpleQueue, "CMSimpleQueue", FinalizeQueue, nullptr, nullptr};

}  // namespace

OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity, CMSimpleQueueRef* out)
{
    if (!out) return kCMSimpleQueueError_RequiredParameterMissing;
    *out = nullptr;
    if (capacity <= 0) return kCMIOParamError;
    auto* q = Make<CmQueue>(&kQueueClass, allocator);
    if (!q) return kCMIOAllocationFailed;
    // The slots must exist, not just be reserved, because enqueue writes to them by index.
    q->ring.assign(size_t(capacity), nullptr);
    *out = q;
    return 0;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element)
{
    auto* q = As<CmQueue>(queue, kCmKindSimpleQueue);
    // Null can't be queued, since CMSimpleQueueDequeue returns null to mean an empty queue.
    if (!q || !element) return kCMSimpleQueueError_RequiredParameterMissing;
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->count == q->ring.size()) return kCMSimpleQueueError_QueueIsFull;
    // The first free slot lies count places after head, wrapped. With capacity 3, head 2 and count
    // 2, slots 2 and 0 are taken and (2 + 2) % 3 gives slot 1.
    q->ring[(q->head + q->count) % q->ring.size()] = element;
    q->count++;
    return 0;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue)
{
    auto* q = As<CmQueue>(queue, kCmKindSimpleQueue);
    if (!q) return nullptr;
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->count == 0) return nullptr;
    const void* e = q->ring[q->head];
    // head moves on and wraps: with capacity 3 it goes from 2 to 0. count drops with it, so the
    // free slot that enqueue works out stays the same.
    q->head = (q->head + 1) % q->ring.size();
    q->count--;
    return e;
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue)
{
    auto* q = As<CmQueue>(queue, kCmKindSimpleQueue);
    if (!q) return 0;
    std::lock_guard<std::mutex> lock(q->mu);
    return int32_t(q->count);
}

int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue)
{
    auto* q = As<CmQueue>(queue, kCmKindSimpleQueue);
    return q ? int32_t(q->ring.size()) : 0;
}

// ---------------------------------------------------------------------------
// Stream clock

namespace {

// name is set once at creation and then only read; mu guards info, which each timing event
// changes.
struct CmClock : CmObject {
    std::mutex mu;
    std::string name;
    CMIOStreamClockInfo info{};
};
void FinalizeClock(CmObject* o) { delete static_cast<CmClock*>(o); }
void DescribeClock(const CmObject* o, char* buffer, size_t length)
{
    snprintf(buffer, length, "<stream clock \"%s\">", static_cast<const CmClock*>(o)->name.c_str());
}
const CmClass kClockClass = {kCmKindStreamClock, "CMIOStreamClock", FinalizeClock, nullptr, DescribeClock};

}  // namespace

OSStatus CMIOStreamClockCreate(CFAllocatorRef allocator, CFStringRef name, const void* sourceIdentifier,
                               CMTime getTimeCallMinimumInterval, uint32_t numberOfEventsForRateSmoothing,
                               uint32_t numberOfAveragesForRateSmoothing, CFTypeRef* clock)
{
    if (!clock) return kCMIOParamError;
    *clock = nullptr;
    auto* c = Make<CmClock>(&kClockClass, allocator);
    if (!c) return kCMIOAllocationFailed;
    // Null here means no name, or an object that isn't a string. It becomes an empty name, because
    // a std::string must not be assigned a null pointer.
    const char* text = CFStringGetCStringPtr(name);
    c->name = text ? text : "";
    c->info.sourceIdentifier = sourceIdentifier;
    c->info.minimumInterval = getTimeCallMinimumInterval;
    c->info.eventsForRateSmoothing = numberOfEventsForRateSmoothing;
    c->info.averagesForRateSmoothing = numberOfAveragesForRateSmoothing;
    // Stays invalid until the first timing event, so a reader can tell that lastEventTime holds no
    // real time yet.
    c->info.lastEventTime = kCMTimeInvalid;
    *clock = c;
    return 0;
}

// The Boolean argument is ignored. Events aren't checked for order: the latest call sets the
// times, even if its eventTime is earlier than the last one.
OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, uint64_t hostTime, Boolean, CFTypeRef clock)
{
    auto* c = As<CmClock>(clock, kCmKindStreamClock);
    if (!c) return kCMIOParamError;
    // The count and both times change under one lock, so CMIOStreamClockGetInfo can't pair the
    // count of one event with the times of another.
    std::lock_guard<std::mutex> lock(c->mu);
    c->info.events++;
    c->info.lastEventTime = eventTime;
    c->info.lastHostTime = hostTime;
    return 0;
}

bool CMIOStreamClockGetInfo(CFTypeRef clock, CMIOStreamClockInfo* info)
{
    auto* c = As<CmClock>(clock, kCmKindStreamClock);
    if (!c || !info) return false;
    std::lock_guard<std::mutex> lock(c->mu);
    *info = c->info;
    // The stored info carries no name, so the copy gets a pointer into the clock's own string. It
    // is valid only while the clock lives.
    info->name = c->name.c_str();
    return true;
}

// ---------------------------------------------------------------------------
// Block buffers

namespace {

// A window of length bytes, starting at offset, in a caller's block of blockLength bytes. Creation
// checks that the window lies inside the block, and the later pointer arithmetic relies on that.
struct CmBlock : CmObject {
    void* memory = nullptr;
    size_t blockLength = 0;
    size_t offset = 0;
    size_t length = 0;
    CMBlockBufferCustomBlockSource source{};
};
void FinalizeBlock(CmObject* o)
{
    auto* b = static_cast<CmBlock*>(o);
    // The callback gets the whole block as it was handed in, not just the data window. Without a
    // custom source FreeBlock is null, and freeing the memory stays with the caller.
    if (b->source.FreeBlock) b->source.FreeBlock(b->source.refCon, b->memory, b->blockLength);
    delete b;
}
const CmClass kBlockClass = {kCmKindBlockBuffer, "CMBlockBuffer", FinalizeBlock, nullptr, nullptr};

}  // namespace

// Wraps the memory without copying it. On an error FreeBlock isn't called, so the block still
// belongs to the caller. The unnamed allocator and uint32_t arguments are ignored.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef, const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength, uint32_t,
                                            CMBlockBufferRef* out)
{
    if (!out) return kCMIOParamError;
    *out = nullptr;
    // Subtracting avoids the overflow that offsetToData + dataLength could have, and the test
    // before it keeps the subtraction from going below 0. For a block of 100 with offset 40, a
    // dataLength of 60 passes and 61 fails.
    if (!memoryBlock || offsetToData > blockLength || dataLength > blockLength - offsetToData) return kCMIOParamError;
    if (customBlockSource && customBlockSource->version != 0) return kCMIOParamError;
    auto* b = Make<CmBlock>(&kBlockClass, structureAllocator);
    if (!b) return kCMIOAllocationFailed;
    b->memory = memoryBlock;
    b->blockLength = blockLength;
    b->offset = offsetToData;
    b->length = dataLength;
    // The struct is copied, so the caller's may go away after the call, but whatever refCon refers
    // to must last until FreeBlock has run.
    if (customBlockSource) b->source = *customBlockSource;
    *out = b;
    return 0;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer)
{
    auto* b = As<CmBlock>(buffer, kCmKindBlockBuffer);
    return b ? b->length : 0;
}

OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset, size_t* lengthAtOffset,
                                     size_t* totalLength, char** dataPointer)
{
    auto* b = As<CmBlock>(buffer, kCmKindBlockBuffer);
    // offset may equal the length: the call then succeeds with 0 bytes left and a pointer just
    // past the data, which must not be read.
    if (!b || offset > b->length) return kCMIOParamError;
    if (lengthAtOffset) *lengthAtOffset = b->length - offset;
    if (totalLength) *totalLength = b->length;
    // Two offsets add up: the window's start in the block and the caller's place in the window.
    // With a start of 16, a length of 100 and offset 30, the pointer is memory + 46 and 70 bytes
    // remain.
    if (dataPointer) *dataPointer = static_cast<char*>(b->memory) + b->offset + offset;
    return 0;
}

// ---------------------------------------------------------------------------
// Sample buffers

namespace {

// value is a held reference, released when its key is set again or the sample buffer is finalized.
struct Attachment {
    std::string key;
    CFTypeRef value;
    uint32_t mode;
};

// All but the attachments is fixed at creation and read without a lock; mu guards only the
// attachments, which can change while the buffer is in use.
struct CmSample : CmObject {
    CMBlockBufferRef data = nullptr;
    CMFormatDescriptionRef format = nullptr;
    uint32_t samples = 0;
    std::vector<CMSampleTimingInfo> timing;
    std::vector<size_t> sizes;
    uint64_t sequence = 0;
    uint32_t discontinuity = 0;
    std::mutex mu;
    std::vector<Attachment> attachments;
};
void FinalizeSample(CmObject* o)
{
    auto* s = static_cast<CmSample*>(o);
    // No lock is needed: the last reference is gone, so no holder is left who could change the
    // attachments.
    for (Attachment& a : s->attachments) CFRelease(a.value);
    CFRelease(s->format);
    // If this was the last reference to the block buffer, its FreeBlock runs now, so a source gets
    // its memory back no earlier than this.
    CFRelease(s->data);
    delete s;
}
const CmClass kSampleClass = {kCmKindSampleBuffer, "CMSampleBuffer", FinalizeSample, nullptr, nullptr};

}  // namespace

OSStatus CMIOSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                                CMFormatDescriptionRef formatDescription, uint32_t numSamples,
                                uint32_t numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                                uint32_t numSampleSizeEntries, const size_t* sampleSizeArray, uint64_t sequenceNumber,
                                uint32_t discontinuityFlags, CMSampleBufferRef* out)
{
    if (!out) return kCMIOParamError;
    *out = nullptr;
    // Both objects are required, as As returns null for a null pointer as well as for the wrong
    // kind.
    if (!As<CmBlock>(dataBuffer, kCmKindBlockBuffer) || !As<CmFormat>(formatDescription, kCmKindFormatDescription))
        return kCMIOParamError;
    // An array may be null only if its count is 0; the assign calls below then copy an empty
    // range.
    if ((numSampleTimingEntries && !sampleTimingArray) || (numSampleSizeEntries && !sampleSizeArray))
        return kCMIOParamError;
    auto* s = Make<CmSample>(&kSampleClass, allocator);
    if (!s) return kCMIOAllocationFailed;
    // The sample buffer takes its own references to the data and the format, so the caller may
    // release both once this returns.
    s->data = static_cast<CMBlockBufferRef>(const_cast<CmObject*>(CFRetain(dataBuffer)));
    s->format = CFRetain(formatDescription);
    s->samples = numSamples;
    s->timing.assign(sampleTimingArray, sampleTimingArray + numSampleTimingEntries);
    s->sizes.assign(sampleSizeArray, sampleSizeArray + numSampleSizeEntries);
    s->sequence = sequenceNumber;
    s->discontinuity = discontinuityFlags;
    *out = s;
    return 0;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef buffer)
{
    auto* s = As<CmSample>(buffer, kCmKindSampleBuffer);
    return s ? s->data : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer)
{
    auto* s = As<CmSample>(buffer, kCmKindSampleBuffer);
    return s ? s->format : nullptr;
}

// With one timing entry, index 5 gets entry 0. With three entries, index 2 gets the last and index
// 3 is an error, as is any index when there are no entries.
OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef buffer, CFIndex index, CMSampleTimingInfo* timing)
{
    auto* s = As<CmSample>(buffer, kCmKindSampleBuffer);
    if (!s || !timing || index < 0 || s->timing.empty()) return kCMIOParamError;
    // One entry stands for every sample.
    const size_t i = s->timing.size() == 1 ? 0 : size_t(index);
    if (i >= s->timing.size()) return kCMIOParamError;
    *timing = s->timing[i];
    return 0;
}

uint64_t CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef buffer)
{
    auto* s = As<CmSample>(buffer, kCmKindSampleBuffer);
    return s ? s->sequence : 0;
}

// Setting a key again replaces its value and mode. A null value is ignored and doesn't remove the
// attachment.
void CMSetAttachment(CMSampleBufferRef buffer, const char* key, CFTypeRef value, uint32_t mode)
{
    auto* s = As<CmSample>(buffer, kCmKindSampleBuffer);
    if (!s || !key || !value) return;
    std::lock_guard<std::mutex> lock(s->mu);
    for (Attachment& a : s->attachments) {
        if (a.key == key) {
            // The new value is retained first because it may be the one already stored; if the
            // buffer held its last reference, releasing first would destroy it.
            CFRetain(value);
            CFRelease(a.value);
            a.value = value;
            a.mode = mode;
            return;
        }
    }
    s->attachments.push_back(Attachment{key, CFRetain(value), mode});
}

// The value is borrowed and lasts only until its key is set again or the buffer goes, unless the
// caller retains it. If the key isn't found, *mode is left as it was.
CFTypeRef CMGetAttachment(CMSampleBufferRef buffer, const char* key, uint32_t* mode)
{
    auto* s = As<CmSample>(buffer, kCmKindSampleBuffer);
    if (!s || !key) return nullptr;
    std::lock_guard<std::mutex> lock(s->mu);
    for (Attachment& a : s->attachments) {
        if (a.key == key) {
            if (mode) *mode = a.mode;
            return a.value;
        }
    }
    return nullptr;
}
