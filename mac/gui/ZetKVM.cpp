// The keyboard and mouse channel: scan code table, mouse packets, the two
// event rings in both layouts, self-test bytes, flushes and the sender thread.
#include "mac/gui/ZetKVM.h"

#include "mac/common/Classes/ZetDevice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// PS/2 scan code set 2, for the key at the same place of a US keyboard.
// Command becomes the Windows keys, Option Alt, Delete Backspace, Forward
// Delete Delete, Help Insert, keypad Clear Num Lock and F14 Scroll Lock.
constexpr ZetKVMKey kKeys[] = {
    {0, {0x1C}, 1, "A"},          {1, {0x1B}, 1, "S"},           {2, {0x23}, 1, "D"},
    {3, {0x2B}, 1, "F"},          {4, {0x33}, 1, "H"},           {5, {0x34}, 1, "G"},
    {6, {0x1A}, 1, "Z"},          {7, {0x22}, 1, "X"},           {8, {0x21}, 1, "C"},
    {9, {0x2A}, 1, "V"},          {11, {0x32}, 1, "B"},          {12, {0x15}, 1, "Q"},
    {13, {0x1D}, 1, "W"},         {14, {0x24}, 1, "E"},          {15, {0x2D}, 1, "R"},
    {16, {0x35}, 1, "Y"},         {17, {0x2C}, 1, "T"},          {18, {0x16}, 1, "1"},
    {19, {0x1E}, 1, "2"},         {20, {0x26}, 1, "3"},          {21, {0x25}, 1, "4"},
    {22, {0x36}, 1, "6"},         {23, {0x2E}, 1, "5"},          {24, {0x55}, 1, "PLUS"},
    {25, {0x46}, 1, "9"},         {26, {0x3D}, 1, "7"},          {27, {0x4E}, 1, "MINUS"},
    {28, {0x3E}, 1, "8"},         {29, {0x45}, 1, "0"},          {30, {0x5B}, 1, "OEM_6"},
    {31, {0x44}, 1, "O"},         {32, {0x3C}, 1, "U"},          {33, {0x54}, 1, "OEM_4"},
    {34, {0x43}, 1, "I"},         {35, {0x4D}, 1, "P"},          {36, {0x5A}, 1, "RETURN"},
    {37, {0x4B}, 1, "L"},         {38, {0x3B}, 1, "J"},          {39, {0x52}, 1, "OEM_7"},
    {40, {0x42}, 1, "K"},         {41, {0x4C}, 1, "OEM_1"},      {42, {0x5D}, 1, "BSLASH"},
    {43, {0x41}, 1, "COMMA"},     {44, {0x4A}, 1, "OEM_2"},      {45, {0x31}, 1, "N"},
    {46, {0x3A}, 1, "M"},         {47, {0x49}, 1, "PERIOD"},     {48, {0x0D}, 1, "TAB"},
    {49, {0x29}, 1, "SPACE"},     {50, {0x0E}, 1, "OEM_3"},      {51, {0x66}, 1, "BACK"},
    {53, {0x76}, 1, "ESCAPE"},    {54, {0xE0, 0x27}, 2, "RWIN"}, {55, {0xE0, 0x1F}, 2, "LWIN"},
    {56, {0x12}, 1, "LSHIFT"},    {57, {0x58}, 1, "CAPS"},       {58, {0x11}, 1, "LALT"},
    {59, {0x14}, 1, "LCTRL"},     {60, {0x59}, 1, "RSHIFT"},     {61, {0xE0, 0x11}, 2, "RALT"},
    {62, {0xE0, 0x14}, 2, "RCTRL"}, {65, {0x71}, 1, "DECIMAL"},  {67, {0x7C}, 1, "MULTIPLY"},
    {69, {0x79}, 1, "ADD"},       {71, {0x77}, 1, "NUMLOCK"},    {75, {0xE0, 0x4A}, 2, "DIVIDE"},
    {78, {0x7B}, 1, "SUBTRACT"},  {82, {0x70}, 1, "NUMPAD0"},    {83, {0x69}, 1, "NUMPAD1"},
    {84, {0x72}, 1, "NUMPAD2"},   {85, {0x7A}, 1, "NUMPAD3"},    {86, {0x6B}, 1, "NUMPAD4"},
    {87, {0x73}, 1, "NUMPAD5"},   {88, {0x74}, 1, "NUMPAD6"},    {89, {0x6C}, 1, "NUMPAD7"},
    {91, {0x75}, 1, "NUMPAD8"},   {92, {0x7D}, 1, "NUMPAD9"},    {96, {0x03}, 1, "F5"},
    {97, {0x0B}, 1, "F6"},        {98, {0x83}, 1, "F7"},         {99, {0x04}, 1, "F3"},
    {100, {0x0A}, 1, "F8"},       {101, {0x01}, 1, "F9"},        {103, {0x78}, 1, "F11"},
    {107, {0x7E}, 1, "SCROLL"},   {109, {0x09}, 1, "F10"},       {110, {0xE0, 0x2F}, 2, "APPS"},
    {111, {0x07}, 1, "F12"},      {114, {0xE0, 0x70}, 2, "INSERT"}, {115, {0xE0, 0x6C}, 2, "HOME"},
    {116, {0xE0, 0x7D}, 2, "PRIOR"}, {117, {0xE0, 0x71}, 2, "DELETE"}, {118, {0x0C}, 1, "F4"},
    {119, {0xE0, 0x69}, 2, "END"}, {120, {0x06}, 1, "F2"},       {121, {0xE0, 0x7A}, 2, "NEXT"},
    {122, {0x05}, 1, "F1"},       {123, {0xE0, 0x6B}, 2, "LEFT"}, {124, {0xE0, 0x74}, 2, "RIGHT"},
    {125, {0xE0, 0x72}, 2, "DOWN"}, {126, {0xE0, 0x75}, 2, "UP"},
};
static_assert(std::size(kKeys) == 101, "101 keys have scan codes");

// One more than 126, the highest key code in kKeys. Because kKeyIndex is built at compile time, a
// row with a larger code stops the build instead of writing past the array.
constexpr int kKeyCodes = 127;

// Turns the search for a key code into one array access. Codes without a row, such as 10 and 52,
// keep a null entry, and ZetKVM_KeyEntry hands that null to its callers.
struct KeyIndex {
    const ZetKVMKey* entry[kKeyCodes] = {};
    constexpr KeyIndex()
    {
        for (const ZetKVMKey& k : kKeys) entry[k.keyCode] = &k;
    }
};
constexpr KeyIndex kKeyIndex;

constexpr zet_version kProtocolV2After = {3, 14, 16, 0};

// One value for all channels, atomic because a test may set it while a flush on another thread
// reads it.
std::atomic<int64_t> gSelfTestDelayMs{1000};

// v must be beyond ±40, so the division never meets zero. The 64-bit steps keep the absolute value
// of INT32_MIN and the product with 40 in range. Example: v = 100 and other = -50 give scaled =
// -20 and return 40. Since other is passed by value, scaled may point at the same variable.
int32_t Clamp40(int32_t v, int32_t other, int32_t* scaled)
{
    // |v| > 40: the other axis scales by 40 / |v| (truncated), v becomes ±40.
    const int64_t a = std::abs(static_cast<int64_t>(v));
    *scaled = static_cast<int32_t>(static_cast<int64_t>(other) * 40 / a);
    return v < 0 ? -40 : 40;
}

uint8_t PacketByte(int32_t v)
{
    // Keeps the low eight bits in two's complement, so -40 becomes 0xD8. The matching sign bit is
    // in the first packet byte.
    return static_cast<uint8_t>(static_cast<int8_t>(std::clamp(v, -128, 127)));
}

}  // namespace

const ZetKVMKey* ZetKVM_KeyEntry(int32_t keyCode)
{
    return keyCode >= 0 && keyCode < kKeyCodes ? kKeyIndex.entry[keyCode] : nullptr;
}

// Returns the number of bytes written; with 0, out is untouched. Key 0 gives 1C when pressed and
// F0 1C when released; key 123 gives E0 6B and E0 F0 6B, the longest form and the reason out needs
// three bytes.
int ZetKVM_ScanCode(int32_t keyCode, bool down, uint8_t out[3])
{
    const ZetKVMKey* k = ZetKVM_KeyEntry(keyCode);
    if (!k) return 0;
    if (down) {
        std::memcpy(out, k->make, k->makeLength);
        return k->makeLength;
    }
    // Break: F0 before the last make byte (E0 F0 c for E0 c).
    if (k->makeLength == 2) {
        out[0] = 0xE0;
        out[1] = 0xF0;
        out[2] = k->make[1];
        return 3;
    }
    out[0] = 0xF0;
    out[1] = k->make[0];
    return 2;
}

void ZetKVM_MousePacket(int32_t dx, int32_t dy, bool left, bool right, uint8_t packet[3])
{
    // Each step also scales the other axis, so the direction is roughly kept: (100, 200) first
    // becomes (40, 80), then (20, 40). The second step can only shrink dx further, so dx needs no
    // second check. Truncation can lose a small axis: (100, 2) becomes (40, 0).
    if (std::abs(static_cast<int64_t>(dx)) > 40) dx = Clamp40(dx, dy, &dy);
    if (std::abs(static_cast<int64_t>(dy)) > 40) dy = Clamp40(dy, dx, &dx);
    // Built after the scaling so that the sign bits agree with the bytes that follow; an axis
    // truncated to 0 gets no sign bit. Left button with dx = -5 and dy = 3 gives 19 FB 03.
    packet[0] = static_cast<uint8_t>(0x08 | (left ? 0x01 : 0) | (right ? 0x02 : 0) | (dx < 0 ? 0x10 : 0) |
                                     (dy < 0 ? 0x20 : 0));
    packet[1] = PacketByte(dx);
    packet[2] = PacketByte(dy);
}

// Takes no lock itself: callers hold iPS2Lock when the ring is shared. Bytes beyond what the
// layout holds are cut off, and the event still counts as stored.
int KVM_PutEvent(_PS2EventBuf* buffer, const uint8_t* bytes, int count, bool protocolV2)
{
    if (!buffer || buffer->count >= buffer->capacity) return 0;
    // Wraps at the end of the array: offset 126 with 3 events in a ring of 128 gives slot 1. The
    // check above also rules out a capacity of 0, which would make the remainder undefined.
    _PS2Event& e = buffer->events[(buffer->offset + buffer->count) % buffer->capacity];
    count = std::max(count, 0);
    // The count byte takes one of the six data bytes, and length includes it: E0 F0 6B is stored
    // as 03 E0 F0 6B with length 4.
    if (protocolV2) {
        const int n = std::min(count, 5);
        e.data[0] = static_cast<uint8_t>(n);
        if (n) std::memcpy(e.data + 1, bytes, n);
        e.length = static_cast<uint16_t>(n + 1);
    } else {
        const int n = std::min(count, 6);
        if (n) std::memcpy(e.data, bytes, n);
        e.length = static_cast<uint16_t>(n);
    }
    buffer->count++;
    return 1;
}

// ---- Creation -------------------------------------------------------------------------------------

std::shared_ptr<ZetKVM> ZetKVM::kvmWithDevice(const std::shared_ptr<ZetDevice>& device)
{
    if (!device || !device->isTelkar()) return nullptr;
    std::shared_ptr<ZetKVM> kvm(new (std::nothrow) ZetKVM(device));
    // The constructor cannot report a failed ring allocation, so it is checked here. The
    // destructor then runs on the incomplete channel, which works because deleting a null array
    // does nothing.
    if (!kvm || !kvm->iPS2kBuf.events || !kvm->iPS2mBuf.events) return nullptr;
    return kvm;
}

ZetKVM::ZetKVM(std::shared_ptr<ZetDevice> device) : iDevice(std::move(device))
{
    // Both choices are made before another thread can see the object and never change afterwards,
    // so they are read without a lock.
    iKVMProtocolV2 = iDevice->isNewerThan(&kProtocolV2After);
    iCaptureThreadSends = iDevice->productId() == kCaptureThreadProductId;
    for (_PS2EventBuf* q : {&iPS2kBuf, &iPS2mBuf}) {
        q->events = new (std::nothrow) _PS2Event[kQueueCapacity]();
        q->capacity = kQueueCapacity;
    }
    EVENT_Init(&iKVMEvent);
}

ZetKVM::~ZetKVM()
{
    {
        // Set under the lock so that a sender between testing its condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> l(iSenderLock);
        iClosing = true;
    }
    iSenderWake.notify_all();
    if (iSender.joinable()) {
        if (iSender.get_id() == std::this_thread::get_id())
            iSender.detach();
        else
            iSender.join();
    }
    delete[] iPS2kBuf.events;
    delete[] iPS2mBuf.events;
    EVENT_Destroy(&iKVMEvent);
}

const char* ZetKVM::keyName(int32_t keyCode, const char* defaultName)
{
    const ZetKVMKey* k = ZetKVM_KeyEntry(keyCode);
    return k ? k->name : defaultName;
}

void ZetKVM::setSender(std::function<bool(const ioctl_sendps2&)> sender)
{
    std::lock_guard<std::mutex> l(iSendHookLock);
    iSendHook = std::move(sender);
}

void ZetKVM::setSelfTestDelay(std::chrono::milliseconds delay)
{
    // A negative delay counts as 0. A wait already running keeps the length it started with.
    gSelfTestDelayMs = std::max<int64_t>(delay.count(), 0);
}

// ---- Queueing ---------------------------------------------------------------------------------------

void ZetKVM::Queued()
{
    if (iCaptureThreadSends) {
        EVENT_Set(&iKVMEvent);
        return;
    }
    // Starting the thread under this lock keeps two queueing threads from starting two senders,
    // and the iClosing test keeps a new one from starting once destruction has begun.
    std::lock_guard<std::mutex> l(iSenderLock);
    if (iClosing) return;
    // A flag, not a counter: several calls before the sender wakes lead to one flush. It is set
    // before the thread starts, so a new sender finds its work at once.
    iSenderWork = true;
    if (!iSender.joinable()) iSender = std::thread([this] { SenderThread(); });
    iSenderWake.notify_all();
}

bool ZetKVM::kvmPutEvent(_PS2EventBuf* queue, const uint8_t* data, int length)
{
    int stored;
    {
        std::lock_guard<std::mutex> l(iPS2Lock);
        stored = KVM_PutEvent(queue, data, length, iKVMProtocolV2);
    }
    // Runs even when the ring was full, so that events left there by a failed send get another
    // attempt.
    Queued();
    return stored != 0;
}

bool ZetKVM::kvmKeyPress(int32_t keyCode, bool down)
{
    uint8_t code[3];
    const int n = ZetKVM_ScanCode(keyCode, down, code);
    if (!n) return false;
    return kvmPutEvent(&iPS2kBuf, code, n);
}

bool ZetKVM::kvmKeyPresses(const _PS2KeyPress* presses, int count)
{
    if (!presses || count < 0) return false;
    bool all = true;
    {
        std::lock_guard<std::mutex> l(iPS2Lock);
        // Checked once for the whole list under the lock that covers the loop, so no put below can
        // fail and no other event gets in between. With 120 events waiting, a list of 10 is
        // refused (130 > 128). Presses without a table entry count here too.
        if (static_cast<int64_t>(iPS2kBuf.count) + count > iPS2kBuf.capacity) return false;
        for (int i = 0; i < count; ++i) {
            uint8_t code[3];
            const int n = ZetKVM_ScanCode(presses[i].keyCode, presses[i].down, code);
            // An unknown key is skipped and the rest are still queued, so a false result does not
            // mean that nothing was queued.
            if (!n) {
                all = false;
                continue;
            }
            KVM_PutEvent(&iPS2kBuf, code, n, iKVMProtocolV2);
        }
    }
    Queued();
    return all;
}

bool ZetKVM::kvmMouseMove(int32_t dx, int32_t dy, bool left, bool right)
{
    uint8_t packet[3];
    ZetKVM_MousePacket(dx, dy, left, right, packet);
    return kvmPutEvent(&iPS2mBuf, packet, 3);
}

void ZetKVM::kvmReset()
{
    {
        std::lock_guard<std::mutex> l(iPS2Lock);
        // With a reset already pending and both rings empty, another one would change nothing, so
        // no thread is woken.
        if (iPS2Reset && iPS2kBuf.count == 0 && iPS2mBuf.count == 0) return;
        iPS2Reset = true;
        for (_PS2EventBuf* q : {&iPS2kBuf, &iPS2mBuf}) {
            q->count = 0;
            q->offset = 0;
        }
        // Set under iPS2Lock, where kvmFlush clears the event and takes the reset flag together; a
        // flush therefore cannot clear this signal without also seeing the reset.
        EVENT_Set(&iKVMEvent);
    }
    if (!iCaptureThreadSends) Queued();
}

int32_t ZetKVM::keyboardCount()
{
    std::lock_guard<std::mutex> l(iPS2Lock);
    return iPS2kBuf.count;
}

int32_t ZetKVM::mouseCount()
{
    std::lock_guard<std::mutex> l(iPS2Lock);
    return iPS2mBuf.count;
}

bool ZetKVM::resetPending()
{
    std::lock_guard<std::mutex> l(iPS2Lock);
    return iPS2Reset;
}

// ---- Taking and putting back --------------------------------------------------------------------------

int ZetKVM::kvmGetEvent(_PS2EventBuf* queue, uint8_t* dest, int maxlen)
{
    return TakeEvent(queue, dest, maxlen, false);
}

int ZetKVM::TakeEvent(_PS2EventBuf* queue, uint8_t* dest, int maxlen, bool forFlush)
{
    std::lock_guard<std::mutex> l(iPS2Lock);
    // A reset arriving in the middle of a flush stops it here, leaving newer events for the next
    // flush.
    if (queue->count < 1 || (forFlush && iPS2Reset)) return 0;
    _PS2Event& e = queue->events[queue->offset];
    // The event stays at the front of the ring, so the caller can try again with a larger buffer.
    if (e.length > maxlen) return -1;
    const int n = e.length;
    std::memcpy(dest, e.data, n);
    e.length = 0;
    queue->offset = (queue->offset + 1) % queue->capacity;
    queue->count--;
    return n;
}

// Expects bytes as kvmGetEvent returned them, already in the ring's layout, so no count byte is
// added again.
void ZetKVM::kvmUngetEvent(_PS2EventBuf* queue, const uint8_t* data, int length)
{
    std::lock_guard<std::mutex> l(iPS2Lock);
    // The slot before offset holds the newest event when the ring is full. If queueing has used
    // the freed place meanwhile, the returned event is dropped rather than overwriting that one.
    if (queue->count >= queue->capacity) return;
    // Steps back one place, from slot 0 to slot 127 in a ring of 128, so the event is the next one
    // taken.
    const int slot = queue->offset == 0 ? queue->capacity - 1 : queue->offset - 1;
    _PS2Event& e = queue->events[slot];
    const int n = std::clamp(length, 0, 6);
    std::memcpy(e.data, data, n);
    e.length = static_cast<uint16_t>(n);
    queue->offset = slot;
    queue->count++;
}

// ---- Sending ------------------------------------------------------------------------------------------

bool ZetKVM::Send(int16_t address, const uint8_t* data, int count)
{
    ioctl_sendps2 record{};
    record.address = address;
    record.count = static_cast<int16_t>(std::clamp(count, 0, 64));
    std::memcpy(record.data, data, record.count);
    std::function<bool(const ioctl_sendps2&)> hook;
    {
        // The hook is copied and called after the lock is released, so a slow hook does not block
        // setSender, and a hook may call setSender itself.
        std::lock_guard<std::mutex> l(iSendHookLock);
        hook = iSendHook;
    }
    return hook ? hook(record) : iDevice->sendPS2(&record);
}

void ZetKVM::SelfTestWait()
{
    std::unique_lock<std::mutex> l(iSenderLock);
    // The wait releases iSenderLock, so queueing goes on meanwhile. A wake-up from Queued only
    // rechecks iClosing and the remaining time is still waited; closing ends the wait at once.
    iSenderWake.wait_for(l, std::chrono::milliseconds(gSelfTestDelayMs.load()), [this] { return iClosing; });
}

bool ZetKVM::kvmFlushBuffer(_PS2EventBuf* queue, int16_t address)
{
    for (int i = 0; i < kFlushBatch; ++i) {
        uint8_t event[64];
        const int n = TakeEvent(queue, event, sizeof event, true);
        if (n < 1) break;
        if (!Send(address, event, n)) {
            // Goes back to the front, which keeps the order because iFlushLock lets only one flush
            // take events at a time.
            kvmUngetEvent(queue, event, n);
            return false;
        }
    }
    return true;
}

bool ZetKVM::kvmFlush()
{
    // Held through the self-test waits as well. It is taken before iPS2Lock, which is held only
    // briefly, so queueing does not wait for a flush.
    std::lock_guard<std::mutex> flushing(iFlushLock);
    bool reset;
    {
        std::lock_guard<std::mutex> l(iPS2Lock);
        EVENT_Reset(&iKVMEvent);
        reset = iPS2Reset;
        iPS2Reset = false;
    }
    bool ok = true;
    if (reset) {
        // What a freshly powered PS/2 keyboard (AA) and mouse (AA 00) send
        // after their self-test.
        static const uint8_t kKeyboardV1[] = {0xAA}, kKeyboardV2[] = {0x01, 0xAA};
        static const uint8_t kMouseV1[] = {0xAA, 0x00}, kMouseV2[] = {0x02, 0xAA, 0x00};
        const bool keyboard = iKVMProtocolV2 ? Send(1, kKeyboardV2, 2) : Send(1, kKeyboardV1, 1);
        SelfTestWait();
        const bool mouse = iKVMProtocolV2 ? Send(2, kMouseV2, 3) : Send(2, kMouseV1, 2);
        SelfTestWait();
        ok = keyboard && mouse;
    }
    const bool keys = kvmFlushBuffer(&iPS2kBuf, 1);
    // After a failed keyboard send the mouse events stay queued for a later flush.
    const bool moves = keys && kvmFlushBuffer(&iPS2mBuf, 2);
    return ok && keys && moves;
}

bool ZetKVM::kvmFlushOnCaptureThread()
{
    return iCaptureThreadSends ? kvmFlush() : true;
}

void ZetKVM::kvmWait(int64_t milliseconds)
{
    EVENT_TimeWait(&iKVMEvent, milliseconds);
}

void ZetKVM::kvmSignal()
{
    EVENT_Set(&iKVMEvent);
}

void ZetKVM::SenderThread()
{
    std::unique_lock<std::mutex> l(iSenderLock);
    for (;;) {
        // Work flagged before the sender gets here is not lost, since the condition is tested
        // before sleeping.
        iSenderWake.wait(l, [this] { return iSenderWork || iClosing; });
        if (iClosing) return;
        // Cleared before the flush, so that anything queued while it runs sets the flag again and
        // causes another pass.
        iSenderWork = false;
        // The flush needs this lock free: SelfTestWait takes it, and Queued must not wait for the
        // device.
        l.unlock();
        kvmFlush();
        l.lock();
    }
}
