// Kernel kit: our stand-in for the kernel services the PCIe driver host is
// written against. The driver core and its glue run as a privileged user
// process; everything they would ask of a kernel comes from here:
//   - reference-counted objects and the service life cycle (init, attach,
//     probe, start, message, terminate, stop, detach, free) with personality
//     dictionaries read from the host's configuration text;
//   - work loops (one thread each), command gates, interrupt event sources;
//   - kernel memory, sleeping, spinning and recursive locks, atomics, kernel
//     threads, the current thread and the client a request comes from;
//   - a clock behind every time, sleep, delay and deadline (real, or a test
//     clock that never really waits);
//   - memory descriptors and DMA commands over a simulated IOMMU;
//   - copies to and from a client's memory during a device-node request.
// Nothing here knows about grabbers. The PCI bus (platform/pci) builds its
// devices on KernService and feeds interrupts into KernInterruptEventSource.
//
// Conventions. Objects derived from KernObject start with one reference held
// by their creator; release() drops one and the last one calls free().
// Factories return NULL on failure. Functions returning KernReturn give
// KERN_SUCCESS or one of the KERN_* codes below (fixed numbers that the
// driver core compares results with).
// Programming errors that a kernel would panic on (unlocking a lock one does
// not hold, freeing with the wrong size, sleeping in interrupt context) stop
// the host through KERN_ASSERT with a message.
//
// Contexts. "Interrupt context" is the primary interrupt (a filter running on
// the PCI bus's delivery thread, level 2) and the interrupt action running on
// a work loop with the gate held (level 1). Sleeping locks, command-gate
// sleeps and gate entry from primary interrupt context are refused there.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

struct DevNodeRequest;

// ---------------------------------------------------------------------------
// Return codes and messages (fixed values)

typedef uint32_t KernReturn;

inline constexpr KernReturn KERN_SUCCESS = 0;
inline constexpr KernReturn KERN_ERROR = 0xE00002BC;
inline constexpr KernReturn KERN_NO_MEMORY = 0xE00002BD;
inline constexpr KernReturn KERN_NO_RESOURCES = 0xE00002BE;
inline constexpr KernReturn KERN_NO_DEVICE = 0xE00002C0;
inline constexpr KernReturn KERN_NOT_PRIVILEGED = 0xE00002C1;
inline constexpr KernReturn KERN_BAD_ARGUMENT = 0xE00002C2;
inline constexpr KernReturn KERN_EXCLUSIVE_ACCESS = 0xE00002C5;
inline constexpr KernReturn KERN_UNSUPPORTED = 0xE00002C7;
inline constexpr KernReturn KERN_VM_ERROR = 0xE00002C8;
inline constexpr KernReturn KERN_IO_ERROR = 0xE00002CA;
inline constexpr KernReturn KERN_NOT_OPEN = 0xE00002CD;
inline constexpr KernReturn KERN_BUSY = 0xE00002D5;
inline constexpr KernReturn KERN_TIMEOUT = 0xE00002D6;
inline constexpr KernReturn KERN_NOT_READY = 0xE00002D8;
inline constexpr KernReturn KERN_NO_INTERRUPT = 0xE00002DF;
inline constexpr KernReturn KERN_NOT_PERMITTED = 0xE00002E2;
inline constexpr KernReturn KERN_OVERRUN = 0xE00002E8;
inline constexpr KernReturn KERN_ABORTED = 0xE00002EB;
inline constexpr KernReturn KERN_NOT_RESPONDING = 0xE00002ED;

// Messages a provider sends its clients (KernService::message).
inline constexpr uint32_t KERN_MESSAGE_SERVICE_IS_TERMINATED = 0xE0000010;
inline constexpr uint32_t KERN_MESSAGE_SERVICE_REQUESTING_CLOSE = 0xE0000100;
inline constexpr uint32_t KERN_MESSAGE_SERVICE_ATTEMPTING_OPEN = 0xE0000101;
inline constexpr uint32_t KERN_MESSAGE_SERVICE_WAS_CLOSED = 0xE0000110;

// ---------------------------------------------------------------------------
// Diagnostics

// Every line the kit reports (IOMMU faults, stray register accesses, refused
// calls) goes to the log sink: standard error by default. `text` is one line
// ending in a newline. NULL restores the default. Meant for the host and for
// tests that check what was reported.
typedef void (*KernLogSink)(const char* text);
void Kern_SetLogSink(KernLogSink sink);
void Kern_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Stops the host with "kern panic: <text>" on standard error (a kernel would
// panic). Never returns.
[[noreturn]] void Kern_Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define KERN_ASSERT(cond)                                                                    \
    do {                                                                                     \
        if (!(cond)) Kern_Panic("%s:%d: %s", __FILE__, __LINE__, #cond);                     \
    } while (0)

// ---------------------------------------------------------------------------
// Clock. Uptime in nanoseconds. Every time, sleep, delay and deadline of the
// driver goes through here, so that a test can drive time.
//
// The real clock is CLOCK_MONOTONIC; sleeps and timed waits really wait.
// The test clock starts at a chosen uptime and moves only forward:
//   - Kern_Sleep and Kern_Delay never really wait: they move the clock
//     forward by their duration at once (other threads see the jump);
//   - a timed wait (command-gate sleep, KernEvent) ends when it is woken, or
//     when the clock has passed its deadline, or when it has waited
//     "grace" real time without being woken: then the clock jumps to its
//     deadline and the wait times out. So a 2 s time-out costs the grace
//     (KERN_TEST_GRACE_DEFAULT) and a wake-up that comes in time still wins.
//     With grace KERN_FOREVER only KernTestClock_Advance moves the clock;
//   - KernTestClock_Advance moves it explicitly.
// Choose the clock while nothing waits (a test's set-up); the choice is
// process-wide.

inline constexpr uint64_t KERN_FOREVER = UINT64_MAX;
inline constexpr uint64_t KERN_NS_PER_MS = 1000000;
inline constexpr uint64_t KERN_TEST_GRACE_DEFAULT = 100 * KERN_NS_PER_MS;

uint64_t Kern_Now();                    // uptime in ns
uint64_t Kern_Deadline(uint64_t ns);    // Kern_Now() + ns, saturating; KERN_FOREVER stays
void Kern_Sleep(uint64_t ns);           // may block (IOSleep); not in primary interrupt context
void Kern_Delay(uint64_t ns);           // spins (IODelay); allowed in interrupt context

void KernClock_UseReal();
void KernClock_UseTest(uint64_t startNs);  // e.g. 1000 s, so that "long ago" is representable
void KernTestClock_Advance(uint64_t ns);   // no effect on the real clock
void KernTestClock_SetGrace(uint64_t ns);  // KERN_FOREVER: only Advance moves the clock
// Called on the sleeping thread at every Kern_Sleep of the test clock, before
// the clock moves (NULL: none), so that a test can check what a thread holds
// while it sleeps. Set it while nothing sleeps; choosing a clock clears it.
typedef void (*KernTestSleepObserver)(uint64_t ns, void* context);
void KernTestClock_SetSleepObserver(KernTestSleepObserver observer, void* context);

// ---------------------------------------------------------------------------
// Kernel memory. Blocks come from the C heap behind a small header that
// records the size; the free functions must be given the size that was
// asked for (a mismatch panics, as a kernel's free would corrupt its zone).

// `size` bytes (16-byte aligned), NULL for 0 bytes or when memory is short.
void* Kern_Malloc(size_t size);
// NULL is ignored.
void Kern_Free(void* block, size_t size);
// `size` bytes aligned to `alignment` (a power of two up to 64 KiB); NULL for
// 0 bytes, a bad alignment or when memory is short.
void* Kern_MallocAligned(size_t size, size_t alignment);
void Kern_FreeAligned(void* block, size_t size);
// Bytes currently allocated through the four functions above.
uint64_t Kern_AllocatedBytes();
// Test hook: the next `count` allocations succeed and every one after them
// fails, until called again with -1 (never fail). Counts Kern_Malloc and
// Kern_MallocAligned, also those the kit makes for itself.
void Kern_FailAllocationsAfter(int64_t count);

// ---------------------------------------------------------------------------
// Locks (opaque; allocation NULL when memory is short, free of NULL ignored)
//
// KernLock: a sleeping mutex, not recursive. Locking it twice on one thread,
// or in interrupt context (where it could wait for a thread that waits for
// the interrupt), panics.
struct KernLock;
KernLock* KernLock_Alloc();
void KernLock_Free(KernLock* lock);
void KernLock_Lock(KernLock* lock);
void KernLock_Unlock(KernLock* lock);  // panics unless the caller holds it

// KernSpinLock: a simple lock for state shared with interrupt work; may be
// taken in interrupt context. Never sleep while holding one: a command-gate
// sleep or a sleeping lock taken with a spin lock held panics.
struct KernSpinLock;
KernSpinLock* KernSpinLock_Alloc();
void KernSpinLock_Free(KernSpinLock* lock);
void KernSpinLock_Lock(KernSpinLock* lock);
void KernSpinLock_Unlock(KernSpinLock* lock);

// KernRecursiveLock: a sleeping lock its owner may take again; each Lock
// needs its Unlock. Not in primary interrupt context.
struct KernRecursiveLock;
KernRecursiveLock* KernRecursiveLock_Alloc();
void KernRecursiveLock_Free(KernRecursiveLock* lock);
void KernRecursiveLock_Lock(KernRecursiveLock* lock);
bool KernRecursiveLock_TryLock(KernRecursiveLock* lock);
void KernRecursiveLock_Unlock(KernRecursiveLock* lock);
bool KernRecursiveLock_HaveLock(KernRecursiveLock* lock);  // held by the calling thread

// ---------------------------------------------------------------------------
// Atomics on plain 32- and 64-bit words, sequentially consistent. The Add,
// Increment and Decrement functions return the value before the change.

inline int32_t Kern_AtomicAdd32(int32_t amount, volatile int32_t* address)
{
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
inline int32_t Kern_AtomicIncrement32(volatile int32_t* address) { return Kern_AtomicAdd32(1, address); }
inline int32_t Kern_AtomicDecrement32(volatile int32_t* address) { return Kern_AtomicAdd32(-1, address); }
inline int32_t Kern_AtomicLoad32(const volatile int32_t* address) { return __atomic_load_n(address, __ATOMIC_SEQ_CST); }
inline void Kern_AtomicStore32(volatile int32_t* address, int32_t value)
{
    __atomic_store_n(address, value, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Threads

// Starts a detached kernel thread running fn(argument, 0); `name` (may be
// NULL) names it for debuggers. KERN_SUCCESS, or KERN_NO_RESOURCES.
typedef void (*KernThreadFunc)(void* argument, int32_t waitResult);
KernReturn KernThread_Start(KernThreadFunc fn, void* argument, const char* name);
// Kernel threads started and not yet returned.
int KernThread_LiveCount();

// The calling host thread: a token that is never 0 and never reused in the
// life of the process. This is what owns locks and gates.
uint64_t KernThread_Self();

// Who the calling thread works for: during a device-node request (inside a
// KernRequestScope) the client's process, thread, user and group as the node
// layer reported them (tid 0 when it could not be confirmed); otherwise the
// host's own process and thread. This is the "current thread" of ownership
// checks made on behalf of clients (who started an audio capture); lock
// ownership always uses KernThread_Self.
struct KernThreadId {
    pid_t pid;
    pid_t tid;
    uid_t uid;
    gid_t gid;
};
KernThreadId KernThread_Current();
inline bool KernThread_Same(const KernThreadId& a, const KernThreadId& b) { return a.pid == b.pid && a.tid == b.tid; }

// Interrupt context of the calling thread: 0 none, 1 interrupt action on a
// work loop, 2 primary interrupt (filter).
int Kern_InterruptLevel();

// Marks the calling thread as running a primary interrupt handler while it
// lives. Used by the PCI bus around the handlers it calls.
class KernPrimaryInterruptScope {
public:
    KernPrimaryInterruptScope();
    ~KernPrimaryInterruptScope();
    KernPrimaryInterruptScope(const KernPrimaryInterruptScope&) = delete;
    KernPrimaryInterruptScope& operator=(const KernPrimaryInterruptScope&) = delete;

private:
    int saved_;
};

// ---------------------------------------------------------------------------
// Client memory. A device-node handler runs its work inside a
// KernRequestScope for the request; copies then reach the client's memory
// through the node layer (DevNodeRequest_CopyIn/CopyOut: only inside the
// windows the client declared). Scopes nest; the innermost counts.

class KernRequestScope {
public:
    explicit KernRequestScope(DevNodeRequest* request);
    ~KernRequestScope();
    KernRequestScope(const KernRequestScope&) = delete;
    KernRequestScope& operator=(const KernRequestScope&) = delete;

private:
    DevNodeRequest* saved_;
};

// The request the calling thread serves, or NULL.
DevNodeRequest* Kern_CurrentRequest();
// 0, or a negated system error (devnode.h): -EFAULT outside a request or for
// memory the client did not offer, -ENXIO when the client went away.
int Kern_CopyIn(uint64_t userAddress, void* kernelDestination, uint64_t length);
int Kern_CopyOut(const void* kernelSource, uint64_t userAddress, uint64_t length);

// ---------------------------------------------------------------------------
// Objects

class KernObject {
public:
    KernObject(const KernObject&) = delete;
    KernObject& operator=(const KernObject&) = delete;

    void retain();
    // Drops one reference; the last one calls free().
    void release();
    int32_t getRetainCount() const;

protected:
    KernObject();
    virtual ~KernObject();
    // Destroys the object. An override frees its own resources and then
    // calls its base's free() last.
    virtual void free();

private:
    int32_t retainCount_;
};

// A dictionary of the personality and the host's configuration: keys map to
// booleans, signed 64-bit numbers, strings or nested dictionaries.
//
// Configuration text (KernDictionary::parse): one entry per line,
//     # a comment
//     IOPCIMatch = "0x3a005555 0x3b005555"
//     IOProbeScore = 1000
//     Configuration.UseLegacyInterrupts = true
// A key is a dotted path of names [A-Za-z0-9_]; each dot enters a nested
// dictionary. A value is true, false, a number (decimal or 0x hex, optional
// '-'), or a string in double quotes (\" and \\ escape). Blank lines and
// lines starting with # are ignored. A later entry replaces an earlier one.
class KernDictionary final : public KernObject {
public:
    static KernDictionary* create();
    // NULL on a malformed text; then `error` (may be NULL) gets "line N: why".
    static KernDictionary* parse(const char* text, char* error, size_t errorSize);
    // The same for a configuration file: a regular file of at most 1 MiB,
    // opened without waiting (a FIFO or device is refused: "not a regular
    // file"), in which a key given twice is an error (a file written by hand
    // holds no second thoughts), where parse lets the later entry win.
    static KernDictionary* parseFile(const char* path, char* error, size_t errorSize);

    // Lookups of a plain key (no dots). A missing key or one of another type
    // gives NULL / false and leaves the output alone.
    KernDictionary* getDictionary(const char* key) const;
    bool getBool(const char* key, bool* value) const;
    bool getNumber(const char* key, int64_t* value) const;
    const char* getString(const char* key) const;  // valid while the entry is
    bool has(const char* key) const;
    int count() const;
    // The key of entry `index` (0 .. count() - 1) in byte order of the keys,
    // NULL past the end; valid while the entry is.
    const char* keyAt(int index) const;

    // Setters replace an entry; setDictionary retains the child. False when
    // memory is short or the key is empty.
    bool setBool(const char* key, bool value);
    bool setNumber(const char* key, int64_t value);
    bool setString(const char* key, const char* value);
    bool setDictionary(const char* key, KernDictionary* value);
    void remove(const char* key);

private:
    KernDictionary();
    ~KernDictionary() override;
    struct Impl;
    Impl* impl_;
};

// ---------------------------------------------------------------------------
// Services. A driver derives from KernService and overrides what it needs;
// a provider (the PCI device) is a KernService too. The bus drives a match:
//     s = factory();                         // one reference, the bus's
//     s->init(personality)                   // false: release
//     s->attach(provider)                    // s retains its provider
//     s->probe(provider, &score)             // NULL: detach, release
//     s->start(provider)                     // false: detach, release
// and a removal (hot-unplug, host shutdown):
//     s->message(KERN_MESSAGE_SERVICE_IS_TERMINATED, provider, NULL)
//     s->terminate(0)                        // inactive, stop(provider), detach
//     s->release()                           // the bus's reference
// free() runs when the last reference goes (other holders, such as open
// device nodes, keep the object after terminate).
class KernWorkLoop;

// Interrupt types a provider reports (getInterruptType).
inline constexpr int KERN_INTERRUPT_TYPE_EDGE = 0;
inline constexpr int KERN_INTERRUPT_TYPE_LEVEL = 1;
inline constexpr int KERN_INTERRUPT_TYPE_MESSAGED = 0x10000;

// Primary interrupt handler a provider calls in primary interrupt context.
typedef void (*KernInterruptHandler)(void* target, void* refCon, class KernService* nub, int source);

class KernService : public KernObject {
public:
    // Life cycle (see above). Defaults: init stores the personality
    // (retained) and succeeds; probe returns this; start and stop do nothing
    // (start succeeds); message answers KERN_UNSUPPORTED; terminate makes
    // the service inactive, calls stop(provider) and detach(provider) once
    // and returns true, false when it was already inactive.
    virtual bool init(KernDictionary* personality);
    virtual KernService* probe(KernService* provider, int32_t* score);
    virtual bool start(KernService* provider);
    virtual void stop(KernService* provider);
    virtual KernReturn message(uint32_t type, KernService* provider, void* argument);
    virtual bool terminate(uint32_t options);
    // attach retains the provider and makes it getProvider(); false when one
    // is attached already. detach releases it.
    virtual bool attach(KernService* provider);
    virtual void detach(KernService* provider);

    KernService* getProvider() const;
    bool isInactive() const;                 // true from terminate on

    // The work loop of this service: by default the provider's, NULL at the
    // top. A driver with a loop of its own overrides it.
    virtual KernWorkLoop* getWorkLoop() const;

    // The name the host shows: "KernService" unless overridden.
    virtual const char* getName() const;

    // Exclusive open by a client (the driver opens its provider). open is
    // false when another client holds it open or the service is inactive;
    // opening twice by the same client succeeds. close by a client that did
    // not open it does nothing.
    bool open(KernService* client);
    void close(KernService* client);
    bool isOpen(const KernService* client = nullptr) const;  // NULL: open by anyone

    // System error number for a return code; the default maps the common
    // codes (no memory 12, bad argument 22, busy 16, timeout 60, not
    // permitted 1, unsupported 45, no device 6) and every other failure to 5.
    virtual int errnoFromReturn(KernReturn code) const;

    // Interrupts of a provider. Defaults: no interrupts (KERN_NO_INTERRUPT).
    // register: the handler is called in primary interrupt context for
    // interrupt `source` while enabled; it starts disabled. disable: when it
    // returns, the handler runs nowhere and will not be called again until
    // enabled (a handler may disable its own source). unregister disables
    // first.
    virtual KernReturn getInterruptType(int source, int* interruptType);
    virtual KernReturn registerInterrupt(int source, void* target, KernInterruptHandler handler, void* refCon);
    virtual KernReturn unregisterInterrupt(int source);
    virtual KernReturn enableInterrupt(int source);
    virtual KernReturn disableInterrupt(int source);

protected:
    KernService();
    ~KernService() override;
    void free() override;

private:
    struct State;
    State* state_;
};

// ---------------------------------------------------------------------------
// Work loops, event sources, command gates
//
// A work loop is one thread and one gate lock. The gate lock is recursive and
// serialises everything that runs "on the gate": command-gate actions on any
// thread and the work of the loop's event sources (interrupt actions) on the
// loop's thread. Gate sleeps release every recursion level of the lock and
// restore them before they return.

class KernEventSource : public KernObject {
public:
    // Enabled sources do work; both are called with or without the gate.
    virtual void enable();
    virtual void disable();
    bool isEnabled() const;
    KernWorkLoop* getWorkLoop() const;  // NULL while not added
    KernObject* getOwner() const;

protected:
    explicit KernEventSource(KernObject* owner);
    ~KernEventSource() override;
    // Called on the loop's thread with the gate held after signalWork(); true
    // asks for another call at once.
    virtual bool checkForWork();
    // Called with the gate held when the source joins (loop) or leaves
    // (NULL) a work loop.
    virtual void setWorkLoop(KernWorkLoop* loop);
    // Wakes the loop's thread; callable from any context.
    void signalWork();

    mutable std::mutex loopMutex_;
    KernWorkLoop* workLoop_;  // guarded by loopMutex_; changed with the gate held

private:
    friend class KernWorkLoop;
    KernObject* owner_;
    std::atomic<bool> enabled_;
};

class KernWorkLoop final : public KernObject {
public:
    // A loop with its thread running; NULL when the thread cannot start.
    static KernWorkLoop* workLoop();

    // addEventSource retains the source and hands it to this loop (KERN_BUSY
    // when it belongs to a loop already); removeEventSource takes it off and
    // releases it (KERN_BAD_ARGUMENT when it is not on this loop). Both take
    // the gate; a gate's sleepers are interrupted when the gate leaves.
    KernReturn addEventSource(KernEventSource* source);
    KernReturn removeEventSource(KernEventSource* source);
    // Enables every interrupt event source of the loop.
    void enableAllInterrupts();

    bool onThread() const;        // the caller is the loop's thread
    bool inGate() const;          // the caller holds the gate lock
    // The gate lock itself, for code that must run on the gate without a
    // command gate. Recursive.
    void closeGate();
    void openGate();

private:
    friend class KernEventSource;
    friend class KernCommandGate;
    KernWorkLoop();
    ~KernWorkLoop() override;
    void free() override;
    static void* threadMain(void* impl);
    struct Impl;
    Impl* impl_;
};

// The command gate: runs actions on the gate from any thread and lets them
// sleep until woken.
enum KernSleepResult : int {
    KernSleep_Awakened = 0,     // commandWakeup
    KernSleep_TimedOut = 1,     // the deadline passed
    KernSleep_Interrupted = 2,  // interruptSleepers, or the gate left its loop
    KernSleep_NotPermitted = 3, // the caller did not hold the gate
};

class KernCommandGate final : public KernEventSource {
public:
    typedef KernReturn (*Action)(KernObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

    // A gate with no default action; NULL when memory is short.
    static KernCommandGate* commandGate(KernObject* owner);

    // Runs action(owner, args) with the gate held, on the calling thread,
    // and returns its result. The gate and its loop stay alive until the call
    // returns, even when the action releases them. KERN_NOT_READY when the
    // gate is on no loop, KERN_ABORTED when disabled (except on a thread that
    // already holds the gate). Panics in primary interrupt context.
    KernReturn runAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                         void* arg3 = nullptr);

    // Sleeps on `event` (any address) with every level of the gate released,
    // until commandWakeup on the same event, until `deadline` (Kern_Now time;
    // KERN_FOREVER: none) or, when interruptible, until interruptSleepers.
    // The gate is held again, at the same depth, when it returns. Panics in
    // interrupt context or with a spin lock held; KernSleep_NotPermitted when
    // the caller does not hold the gate.
    KernSleepResult commandSleep(void* event, uint64_t deadline = KERN_FOREVER, bool interruptible = true);
    // Wakes the sleepers on `event`: the one that slept longest, or all.
    // Callable with or without the gate; a wake-up with no sleeper is lost.
    void commandWakeup(void* event, bool oneThread = false);
    // Ends every interruptible sleep of this gate with KernSleep_Interrupted.
    void interruptSleepers();
    // The threads sleeping on `event` and not yet woken (for tests that
    // must know a waiter is parked before they wake it).
    uint32_t sleepersOn(void* event);

private:
    explicit KernCommandGate(KernObject* owner);
    ~KernCommandGate() override;
    void setWorkLoop(KernWorkLoop* loop) override;
};

// Interrupt event source: the provider's interrupt `index` runs the filter in
// primary interrupt context; when it returns true (no filter: always) the
// action runs on the work loop with the gate held, once per batch of
// interrupts, with the count. For a level interrupt the source is masked at
// the provider from the filter until the action has run, then unmasked while
// the source stays enabled; message-signalled and edge interrupts are not
// masked. The source is registered with the provider at creation and
// delivers only while enabled and on a loop; disable() returns when no
// filter runs. Interrupts start enabled (enable/disable as for any source).
class KernInterruptEventSource final : public KernEventSource {
public:
    typedef bool (*Filter)(KernObject* owner, KernInterruptEventSource* sender);
    typedef void (*Action)(KernObject* owner, KernInterruptEventSource* sender, int count);

    // NULL when the provider has no such interrupt or memory is short.
    static KernInterruptEventSource* interruptEventSource(KernObject* owner, Action action, Filter filter,
                                                           KernService* provider, int index);
    void enable() override;
    void disable() override;
    KernService* getProvider() const;
    int getInterruptType() const;  // KERN_INTERRUPT_TYPE_*
    uint64_t deliveredCount() const;  // filters that asked for the action

private:
    KernInterruptEventSource(KernObject* owner, Action action, Filter filter, KernService* provider, int index,
                             int type);
    ~KernInterruptEventSource() override;
    void free() override;
    bool checkForWork() override;
    void setWorkLoop(KernWorkLoop* loop) override;
    static void primary(void* target, void* refCon, KernService* nub, int source);
    void updateMask();
    struct Impl;
    Impl* impl_;
};

// ---------------------------------------------------------------------------
// Events without a gate: a flag and the threads waiting for it, with
// deadlines on the kit's clock. For kit-level helpers and tests; the driver's
// own events live on its gate.
struct KernEvent;
KernEvent* KernEvent_Alloc();
void KernEvent_Free(KernEvent* event);
void KernEvent_Set(KernEvent* event);    // wakes every waiter
void KernEvent_Reset(KernEvent* event);
bool KernEvent_IsSet(KernEvent* event);
// True when set before the deadline (Kern_Now time), false when it passed.
bool KernEvent_Wait(KernEvent* event, uint64_t deadline);
// The threads inside KernEvent_Wait (for tests that must know a waiter is
// parked).
uint32_t KernEvent_Waiters(KernEvent* event);

// ---------------------------------------------------------------------------
// Simulated IOMMU, memory descriptors and DMA commands
//
// Each device has an IOMMU domain (KernIommu). A DMA command maps the pages
// of a memory descriptor into it: every 4 KiB page gets a bus address of its
// own, scattered above 4 GiB (so that high and low address words differ and
// neighbouring pages are never neighbours on the bus), and the device reaches
// memory only through deviceRead/deviceWrite on bus addresses. An access to
// an unmapped page, to bytes of a mapped page outside the described range, or
// against the direction of the mapping (a device write into memory mapped
// for output only, and the reverse) is a fault: nothing is transferred, the
// fault is logged through Kern_Log, counted, kept as the last fault and
// handed to the fault handler.

// Directions from the memory's point of view.
inline constexpr uint32_t KERN_DIRECTION_IN = 1;      // device writes memory
inline constexpr uint32_t KERN_DIRECTION_OUT = 2;     // device reads memory
inline constexpr uint32_t KERN_DIRECTION_IN_OUT = 3;

inline constexpr uint64_t KERN_PAGE_SIZE = 4096;

struct KernIommuFault {
    uint64_t busAddress;  // first byte of the access
    uint64_t length;
    bool write;           // a device write
    const char* reason;   // "unmapped", "outside the mapped range", "read-only mapping", "write-only mapping"
};
typedef void (*KernIommuFaultHandler)(void* context, const KernIommuFault* fault);

// One scatter-gather element in bus addresses.
struct KernDmaSegment {
    uint64_t address;
    uint64_t length;
};

class KernMemoryDescriptor;

class KernIommu final : public KernObject {
public:
    // `name` (copied; may be NULL) appears in fault reports.
    static KernIommu* create(const char* name);

    // Device side: callable from any thread. False on a fault (a failed read
    // fills `destination` with 0xFF).
    bool deviceRead(uint64_t busAddress, void* destination, uint64_t length);
    bool deviceWrite(uint64_t busAddress, const void* source, uint64_t length);
    // A scatter-gather write, as an engine walking its chain makes it:
    // `source` goes, in order, into the `count` segments. Every segment is
    // checked first; the count written whole comes back: all of them, or
    // those before the first faulting one (which is reported; nothing of it
    // or after it moves). Writes into a client's range in one call reach the
    // client in as few copies as its pages allow (see KernMemoryDescriptor).
    uint32_t deviceWriteSegments(const KernDmaSegment* segments, uint32_t count, const void* source);
    // The same write with its bytes made as they go: `fill` makes bytes
    // [offset, offset + length) of the transfer at `out`. Where nothing
    // watches the memory written (plain memory, a client buffer lent to the
    // node) the bytes are made in place, so a transfer is one write; else in
    // a scratch piece that then goes as deviceWriteSegments sends it.
    typedef void (*Fill)(void* context, uint64_t offset, uint8_t* out, uint64_t length);
    uint32_t deviceFillSegments(const KernDmaSegment* segments, uint32_t count, Fill fill, void* context);

    // Where a bus address lands in host memory, NULL when unmapped (tests).
    void* translate(uint64_t busAddress) const;
    uint64_t mappedPages() const;
    uint64_t faultCount() const;
    bool lastFault(KernIommuFault* fault) const;  // false when none
    void setFaultHandler(KernIommuFaultHandler handler, void* context);

    // Mapping side, used by KernDmaCommand: maps the pages spanned by
    // [host, host + length), each page limited to the bytes of the range, in
    // `direction`; busPages gets one bus page address per page. `tracker`
    // (may be NULL) is told of every device write. False when memory is short.
    bool map(uint8_t* host, uint64_t length, uint32_t direction, KernMemoryDescriptor* tracker, uint64_t* busPages);
    void unmap(const uint64_t* busPages, uint64_t count);

private:
    KernIommu();
    ~KernIommu() override;
    struct Impl;
    Impl* impl_;
};

// A range of kernel memory or of a client's memory, described for DMA.
//
// Kernel ranges are used in place. A client's range (withUserRange, inside a
// request) is reached as a kernel would through wired pages: prepare() sets
// up a kernel copy of its pages (same offset within the first page) and
// copies the client's bytes in when the direction includes OUT; device reads
// and any kernel mapping work on that copy; the last complete() copies back
// to the client exactly the bytes the device or a kernel mapping may have
// written into the copy (never the others) when the direction includes IN.
// A device write into a range the device only writes (IN), made on the
// thread that serves the descriptor's request while no kernel mapping exists
// and nothing has gone into the copy, skips the copy: it lands in the
// client's memory at once, as a write into wired pages would (should that
// copy fail, the bytes go into the kernel copy and complete() tries again
// and reports). prepare and complete must run inside the request that
// created the descriptor, and the last complete only after every DMA command
// over the range has completed (its pages have left the IOMMU).
// A range inside a buffer the client lent its node (devnode.h, shared
// buffers) needs no copy: prepare() wires the server's own mapping of those
// pages, every device write and kernel mapping works on the client's memory
// itself, from any thread, and complete() has nothing to send back.
class KernMemoryMap;

class KernMemoryDescriptor final : public KernObject {
public:
    // NULL for a NULL address, a zero length, an unknown direction, or a
    // user range outside a request.
    static KernMemoryDescriptor* withAddressRange(void* address, uint64_t length, uint32_t direction);
    static KernMemoryDescriptor* withUserRange(uint64_t address, uint64_t length, uint32_t direction);

    uint64_t getLength() const;
    uint32_t getDirection() const;
    bool isUser() const;
    // Counted; the first prepare of a user range makes the copy (failure:
    // KERN_NO_MEMORY, or KERN_VM_ERROR when the client's memory cannot be
    // read), the last complete writes it back (KERN_VM_ERROR when that
    // fails) and frees it. complete without prepare: KERN_NOT_READY.
    KernReturn prepare();
    KernReturn complete();
    bool isPrepared() const;

    // Maps the range into the kernel: the mapping's address is the range's
    // first byte (a user range must be prepared; its mapping is the kernel
    // copy, read in first when it was not, and counted as written whole).
    // NULL on failure. Release the map to unmap.
    KernMemoryMap* map();

    // Where byte `offset` of the range lies in host memory while usable
    // (kernel ranges always, user ranges while prepared), else NULL.
    uint8_t* hostAddress(uint64_t offset = 0) const;
    // Called by the IOMMU for every device write into this range.
    void noteDeviceWrite(const uint8_t* host, uint64_t length);
    // Called by the IOMMU for a device write of `length` bytes from `source`
    // to `host` (inside the range's memory, as hostAddress gives it): puts
    // them where they belong, the client's memory or the kernel copy.
    void deviceWrite(uint8_t* host, const void* source, uint64_t length);
    // Whether a device write may be made straight at its host address (the
    // range is a client buffer lent to the node: nothing to copy or note).
    bool writesInPlace() const;

private:
    KernMemoryDescriptor();
    ~KernMemoryDescriptor() override;
    void free() override;
    void noteWriteOffsets(uint64_t begin, uint64_t end);
    friend class KernMemoryMap;
    struct Impl;
    Impl* impl_;
};

class KernMemoryMap final : public KernObject {
public:
    uint8_t* getAddress() const;
    uint64_t getLength() const;
    KernMemoryDescriptor* getMemoryDescriptor() const;

private:
    friend class KernMemoryDescriptor;
    KernMemoryMap(KernMemoryDescriptor* descriptor, uint8_t* address, uint64_t length);
    ~KernMemoryMap() override;
    KernMemoryDescriptor* descriptor_;
    uint8_t* address_;
    uint64_t length_;
};

class KernDmaCommand final : public KernObject {
public:
    // A command producing 64-bit bus addresses through `mapper`. Segments are
    // at most maxSegmentSize bytes (0: a page) and never cross a bus page;
    // maxTransferSize 0 means no limit; alignment must be 1 (byte
    // alignment). numAddressBits must be 64. NULL for any other address width
    // or alignment, or for a NULL mapper.
    static KernDmaCommand* withSpecification(KernIommu* mapper, uint8_t numAddressBits, uint64_t maxSegmentSize,
                                             uint64_t maxTransferSize, uint32_t alignment);

    // Attaches a descriptor (retained); with autoPrepare the command is
    // prepared at once (the descriptor's pages mapped into the IOMMU; the
    // descriptor itself must be prepared by its owner). KERN_BUSY when one is
    // attached, KERN_BAD_ARGUMENT for NULL or a range over maxTransferSize,
    // KERN_NOT_READY for an unprepared user range, KERN_NO_MEMORY when
    // mapping fails (the descriptor is then not attached).
    KernReturn setMemoryDescriptor(KernMemoryDescriptor* descriptor, bool autoPrepare = true);
    // Detaches the descriptor, with autoComplete completing the command first
    // (its pages leave the IOMMU). KERN_NOT_READY when none is attached.
    KernReturn clearMemoryDescriptor(bool autoComplete = true);
    KernMemoryDescriptor* getMemoryDescriptor() const;
    // Maps or unmaps the attached descriptor's pages (counted).
    KernReturn prepare();
    KernReturn complete();

    // Fills up to *numSegments segments from byte *offset of the range on,
    // advances *offset and sets *numSegments to the count made. KERN_OVERRUN
    // with 0 segments at or beyond the end; KERN_NOT_READY when not prepared.
    KernReturn genIOVMSegments(uint64_t* offset, KernDmaSegment* segments, uint32_t* numSegments);

private:
    KernDmaCommand();
    ~KernDmaCommand() override;
    void free() override;
    struct Impl;
    Impl* impl_;
};
