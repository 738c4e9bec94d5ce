// The keyboard and mouse channel of one keyboard/mouse-capable grabber:
// Mac key codes to PS/2 scan codes (set 2), mouse movement to three-byte
// PS/2 packets, two bounded event rings (keyboard, mouse) in either event
// layout of the firmware, the self-test bytes after creation and reset, and
// the flushes that send the events to the grabber. No Qt.
//
// Who sends. For the model with product id 0x10002 the capture thread sends
// the events between grabs (ZetCapture's drain and delay loop wait on the
// channel's event). For every other model the events are sent by the
// channel's own sender thread, started on first need: queueing never waits
// for the grabber, and the two one-second waits of the self-test bytes never
// run on the main thread (nor on the capture thread of those models). Only
// one flush runs at a time, so the self-test bytes always go out before the
// events queued after a reset, and events go out in the order queued.
#pragma once

#include "records/zet_ioctl.h"
#include "tobra/s_event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ZetDevice;

// One queued event (8 bytes): a length, then up to 6 data bytes.
// Layout 1: the PS/2 bytes themselves (at most 6). Layout 2: a count byte,
// then the PS/2 bytes (at most 5).
struct _PS2Event {
    uint16_t length;
    uint8_t data[6];
};
static_assert(sizeof(_PS2Event) == 8, "_PS2Event");
static_assert(offsetof(_PS2Event, data) == 2, "_PS2Event.data");

// A ring of events; the next event goes to slot (offset + count) % capacity.
struct _PS2EventBuf {
    _PS2Event* events;
    int32_t capacity;
    int32_t count;
    int32_t offset;
};

// One key press of a press list: Mac virtual key code and press (true) or
// release (false).
struct _PS2KeyPress {
    int32_t keyCode;
    bool down;
};

// Stores an event in the ring in the chosen layout; 1 when stored, 0 when
// the ring is full.
int KVM_PutEvent(_PS2EventBuf* buffer, const uint8_t* bytes, int count, bool protocolV2);

// The scan code table entry of a Mac key code (NULL without an entry).
struct ZetKVMKey {
    int32_t keyCode;
    uint8_t make[2];
    uint8_t makeLength;  // 1, or 2 for E0-prefixed codes
    const char* name;
};
const ZetKVMKey* ZetKVM_KeyEntry(int32_t keyCode);
// The make (down) or break (up) bytes of a key; 0 without an entry.
int ZetKVM_ScanCode(int32_t keyCode, bool down, uint8_t out[3]);
// The three bytes of a PS/2 mouse packet for a move (dy positive upwards),
// with the movement scaled down so that neither axis exceeds 40.
void ZetKVM_MousePacket(int32_t dx, int32_t dy, bool left, bool right, uint8_t packet[3]);

class ZetKVM {
public:
    static constexpr uint32_t kCaptureThreadProductId = 0x10002;
    static constexpr int32_t kQueueCapacity = 128;
    static constexpr int32_t kFlushBatch = 32;

    // NULL unless the device is keyboard/mouse-capable, or when the channel
    // cannot be made.
    static std::shared_ptr<ZetKVM> kvmWithDevice(const std::shared_ptr<ZetDevice>& device);
    ~ZetKVM();  // ends the sender thread (an unfinished self-test wait is cut short)
    ZetKVM(const ZetKVM&) = delete;
    ZetKVM& operator=(const ZetKVM&) = delete;

    // The key's name for a code 0 to 126 with an entry, else the default.
    static const char* keyName(int32_t keyCode, const char* defaultName);

    // Queueing (any thread, normally the main thread). True when queued.
    bool kvmKeyPress(int32_t keyCode, bool down);
    // Queues a press list as one unit: nothing when the keyboard ring cannot
    // take them all; true only when every press had a table entry.
    bool kvmKeyPresses(const _PS2KeyPress* presses, int count);
    bool kvmMouseMove(int32_t dx, int32_t dy, bool left, bool right);
    // Drops everything queued and asks for the self-test bytes again.
    void kvmReset();

    // Sends what is pending, self-test bytes first; true when everything was
    // sent. Blocks for the self-test waits: never call it on the main thread.
    bool kvmFlush();
    // The capture thread's flush between grabs: kvmFlush for the model whose
    // capture thread sends, nothing for the others (their sender does it).
    bool kvmFlushOnCaptureThread();
    bool flushesOnCaptureThread() const { return iCaptureThreadSends; }

    // The capture thread's interruptible sleep: waits up to `milliseconds`
    // until the event is set. kvmSignal sets it.
    void kvmWait(int64_t milliseconds);
    void kvmSignal();
    Event* kvmEvent() { return &iKVMEvent; }

    bool protocolV2() const { return iKVMProtocolV2; }
    const std::shared_ptr<ZetDevice>& device() const { return iDevice; }
    // Events waiting in the keyboard and mouse rings.
    int32_t keyboardCount();
    int32_t mouseCount();
    bool resetPending();

    // ---- Tests ----
    // Sends through this function instead of the device (NULL: the device).
    void setSender(std::function<bool(const ioctl_sendps2&)> sender);
    // The wait after each self-test record (1000 ms); for the whole process.
    static void setSelfTestDelay(std::chrono::milliseconds delay);

    // The ring operations, each under the lock (internal; public for tests).
    bool kvmPutEvent(_PS2EventBuf* queue, const uint8_t* data, int length);
    int kvmGetEvent(_PS2EventBuf* queue, uint8_t* dest, int maxlen);
    void kvmUngetEvent(_PS2EventBuf* queue, const uint8_t* data, int length);
    bool kvmFlushBuffer(_PS2EventBuf* queue, int16_t address);
    _PS2EventBuf* keyboardQueue() { return &iPS2kBuf; }
    _PS2EventBuf* mouseQueue() { return &iPS2mBuf; }

private:
    explicit ZetKVM(std::shared_ptr<ZetDevice> device);
    bool Send(int16_t address, const uint8_t* data, int count);
    // kvmGetEvent for a flush: nothing while a reset waits for its
    // self-test bytes (events queued after a reset go out after them).
    int TakeEvent(_PS2EventBuf* queue, uint8_t* dest, int maxlen, bool forFlush);
    void SelfTestWait();
    // After queueing (lock released): wake the capture thread or the sender.
    void Queued();
    void SenderThread();

    std::shared_ptr<ZetDevice> iDevice;
    std::mutex iPS2Lock;  // guards both rings and iPS2Reset
    _PS2EventBuf iPS2kBuf{};
    _PS2EventBuf iPS2mBuf{};
    Event iKVMEvent;
    bool iPS2Reset = true;
    bool iKVMProtocolV2 = false;
    bool iCaptureThreadSends = false;

    std::mutex iFlushLock;  // one flush at a time

    // The sender thread of the models whose events are not sent by the
    // capture thread, and the cut-short of the self-test waits.
    std::mutex iSenderLock;
    std::condition_variable iSenderWake;
    bool iSenderWork = false;
    bool iClosing = false;
    std::thread iSender;

    std::mutex iSendHookLock;
    std::function<bool(const ioctl_sendps2&)> iSendHook;
};
