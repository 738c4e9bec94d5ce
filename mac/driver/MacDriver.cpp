// The kernel service's bus-independent part: life cycle, the command gate and
// board work on it (os_perform_io), the events of the core on the gate, the
// switch registered once for all boards, the service name, the error tables,
// and the deferred teardown of a terminated board.
#include "mac/driver/MacDriver.h"

#include <cstring>
#include <iterator>
#include <sched.h>

#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "common/shared/zetcom_dbgprint.h"

// Each driver object counts itself in init, sets up its gate, the shared switch and its board in
// start, and gives its count back in free, where the last one removes the switch. Board work
// enters through performIo and runs on the command gate, while event waits and sets go to the gate
// through runAction. Termination marks the board dead and wakes sleepers; the board itself is torn
// down by deinitDeadBoard, which does nothing while a node is in use. After that the gate pointer
// is null and runAction answers KERN_ABORTED.
std::atomic<int> halcyx_major{-1};
volatile int32_t halcyx_refcount = 0;
volatile int32_t halcyx_barrier = 0;

namespace {

// The barrier: an atomic increment that found 0 holds it.
void TakeBarrier()
{
    // A loser takes its own increment back before yielding, or the count would never return to 0.
    // With one holder the count goes 1, 2, 1 for each failed try.
    while (Kern_AtomicIncrement32(&halcyx_barrier) != 0) {
        Kern_AtomicDecrement32(&halcyx_barrier);
        sched_yield();
    }
}

void ReleaseBarrier() { Kern_AtomicDecrement32(&halcyx_barrier); }

// The switch, once for all boards. Checked again under the barrier, where a
// last instance going away removes it.
bool RegisterSwitch()
{
    if (halcyx_major.load() < 0) {
        TakeBarrier();
        // With -1 the system picks a free major. A failure leaves the value negative, so start
        // fails and a later start tries again.
        if (halcyx_major.load() < 0) halcyx_major.store(Kern_CdevswAdd(-1, &halcyx_cdevsw));
        ReleaseBarrier();
    }
    return halcyx_major.load() >= 0;
}

// One piece of board work for the gate.
struct IoRequest {
    os_io_proc procedure;
    zet_board* board;
    unsigned mask;
    void* a;
    void* b;
    void* c;
    int result;
};

// Who is a grabber's node still held by (a node that exists or is open).
int CheckGrabber(grabber* g, void*) { return g->node && MacDevFs_NodeInUse(g->node) ? 0 : 1; }

// g->node stays set, because CheckGrabber asks about the same node afterwards.
int StopGrabber(grabber* g, void*)
{
    if (g->node) MacDevFs_RemoveNode(g->node);
    return 1;
}

} // namespace

com_norvane_driver_Quensa_Base::com_norvane_driver_Quensa_Base() = default;
com_norvane_driver_Quensa_Base::~com_norvane_driver_Quensa_Base() = default;

// The cast relies on the board being the first member of MacBoardHolder, so it is valid only for a
// board embedded in one.
com_norvane_driver_Quensa_Base* com_norvane_driver_Quensa_Base::from(zet_board* board)
{
    return board ? reinterpret_cast<MacBoardHolder*>(board)->driver : nullptr;
}

// init refuses an object without a board, so a usable subclass has to override this.
zet_board* com_norvane_driver_Quensa_Base::board() { return nullptr; }

// ---------------------------------------------------------------------------
// Life cycle

bool com_norvane_driver_Quensa_Base::init(KernDictionary* personality)
{
    if (!board() || !KernService::init(personality)) return false;
    ioLock_ = KernLock_Alloc();
    if (!ioLock_) return false;
    Kern_AtomicIncrement32(&halcyx_refcount);
    // Tells free that this object is in the count; an init that failed earlier must not be
    // subtracted.
    counted_ = true;
    return true;
}

bool com_norvane_driver_Quensa_Base::start(KernService* provider)
{
    if (!KernService::start(provider)) return false;
    KernWorkLoop* loop = getWorkLoop();
    KernCommandGate* gate = nullptr;
    bool ok = false;
    if (loop) {
        // This reference belongs to workLoop_ and is dropped by deinitDeadBoard or by the failure
        // path below.
        loop->retain();
        gate = KernCommandGate::commandGate(this);
        ok = gate && loop->addEventSource(gate) == KERN_SUCCESS;
        // The gate is published before initBoard, since board work started from there would
        // otherwise get KERN_ABORTED from runAction.
        std::lock_guard<std::mutex> g(gateMutex_);
        workLoop_ = loop;
        gate_ = gate;
    }
    ok = ok && RegisterSwitch();
    if (ok) {
        initialised_ = initBoard(provider, halcyx_major.load());
        ok = initialised_;
    }
    if (ok) {
        // The result is ignored: without a generated name getName falls back to the base class
        // name.
        generateName();
        return true;
    }
    {
        // The pointers are cleared first, so that new runAction calls are turned away before the
        // gate is dismantled.
        std::lock_guard<std::mutex> g(gateMutex_);
        workLoop_ = nullptr;
        gate_ = nullptr;
    }
    if (gate) {
        // A gate whose addEventSource failed has no work loop and must not be removed from one.
        if (gate->getWorkLoop()) loop->removeEventSource(gate);
        gate->release();
    }
    if (loop) loop->release();
    KernService::stop(provider);
    return false;
}

// The order matters: the status is set to dead before the sleepers are interrupted, because
// WaitAction reads it on waking to tell a dead board from a plain interruption. initialised_ stays
// true here, so deinitDeadBoard calls terminateBoard a second time and implementations have to
// accept that.
KernReturn com_norvane_driver_Quensa_Base::terminateAction(KernObject* owner, void*, void*, void*, void*)
{
    auto* self = static_cast<com_norvane_driver_Quensa_Base*>(owner);
    self->shutdownBoard();
    board_status_set(self->board(), ZET_BOARD_DEAD);
    if (self->initialised_) self->terminateBoard();
    // Waits without a time limit end now; they see the dead board.
    if (KernCommandGate* gate = self->commandGate()) gate->interruptSleepers();
    return KERN_SUCCESS;
}

bool com_norvane_driver_Quensa_Base::terminate(uint32_t options)
{
    // Without a gate the action is skipped and the base class still terminates the service.
    runAction(terminateAction);
    return KernService::terminate(options);
}

void com_norvane_driver_Quensa_Base::stop(KernService* provider)
{
    // The nodes are removed before the teardown is tried, since deinitDeadBoard gives up while one
    // is still in use. In that case it has to be called again after the last close.
    board_foreach_grabber(board(), StopGrabber, nullptr);
    MacDevFs_RemoveNode(&boardNode_);
    runAction(deinitDeadBoardAction);
    KernService::stop(provider);
}

KernReturn com_norvane_driver_Quensa_Base::deinitDeadBoardAction(KernObject* owner, void*, void*, void*, void*)
{
    static_cast<com_norvane_driver_Quensa_Base*>(owner)->deinitDeadBoard();
    return KERN_SUCCESS;
}

// Can be called repeatedly: each early return leaves everything as it was, and after a full
// teardown initialised_ is false and the pointers are null, so nothing is released twice.
void com_norvane_driver_Quensa_Base::deinitDeadBoard()
{
    zet_board* b = board();
    if (board_check_status(b, ZET_BOARD_DEAD)) return;
    if (MacDevFs_NodeInUse(&boardNode_)) return;
    if (!board_foreach_grabber(b, CheckGrabber, nullptr)) return;
    if (initialised_) {
        terminateBoard();
        if (b->deinit) b->deinit(b);
        initialised_ = false;
    }
    KernWorkLoop* loop;
    KernCommandGate* gate;
    {
        // The pointers are taken out under the mutex and released outside it. The caller's
        // runAction holds its own reference, so the gate survives the release below while this
        // code still runs on it.
        std::lock_guard<std::mutex> g(gateMutex_);
        loop = workLoop_;
        gate = gate_;
        workLoop_ = nullptr;
        gate_ = nullptr;
    }
    if (loop) {
        if (gate) {
            loop->removeEventSource(gate);
            gate->release();
        }
        loop->release();
    }
}

// Unlike deinitDeadBoard this looks neither at open nodes nor at initialised_, so the caller must
// know that the board was built and is no longer used.
void com_norvane_driver_Quensa_Base::deinitBoard()
{
    terminateBoard();
    if (zet_board* b = board(); b->deinit) b->deinit(b);
}

// Leaves initialised_ set, so a later deinitDeadBoard still runs the board's deinit.
void com_norvane_driver_Quensa_Base::doTerminate()
{
    if (initialised_) terminateBoard();
}

void com_norvane_driver_Quensa_Base::free()
{
    zetcom_free(serviceName_);
    serviceName_ = nullptr;
    // The decrement returns the value before it, so 1 means this was the last object. With two
    // objects the first free finds 2 and keeps the switch, the second finds 1 and goes on to
    // remove it.
    if (counted_ && Kern_AtomicDecrement32(&halcyx_refcount) == 1) {
        TakeBarrier();
        // An instance that started meanwhile keeps the switch.
        if (Kern_AtomicLoad32(&halcyx_refcount) == 0 && halcyx_major.load() >= 0) {
            Kern_CdevswRemove(halcyx_major.load(), &halcyx_cdevsw);
            halcyx_major.store(-1);
        }
        ReleaseBarrier();
    }
    KernLock_Free(ioLock_);
    ioLock_ = nullptr;
    KernService::free();
}

// These four notifications are acknowledged here and do not reach the base class.
KernReturn com_norvane_driver_Quensa_Base::message(uint32_t type, KernService* provider, void* argument)
{
    switch (type) {
    case KERN_MESSAGE_SERVICE_IS_TERMINATED:
    case KERN_MESSAGE_SERVICE_REQUESTING_CLOSE:
    case KERN_MESSAGE_SERVICE_ATTEMPTING_OPEN:
    case KERN_MESSAGE_SERVICE_WAS_CLOSED:
        return KERN_SUCCESS;
    default:
        return KernService::message(type, provider, argument);
    }
}

// ---------------------------------------------------------------------------
// Names and error tables

const char* com_norvane_driver_Quensa_Base::getName() const
{
    // The string belongs to this object and is valid until generateName replaces it or free
    // releases it.
    return serviceName_ ? serviceName_ : KernService::getName();
}

bool com_norvane_driver_Quensa_Base::generateName()
{
    zet_board* b = board();
    const char* display = board_get_product_name(b->product_id);
    if (!display || !display[0]) return false;
    // The serial may fill its array without a terminator, hence strnlen here and the precision in
    // the format below.
    const size_t serialLength = strnlen(b->serial, sizeof b->serial);
    // The 9 covers "Norvane" (7), the underscore and the terminator. For "Q 4" and serial "123"
    // that is 3 + 3 + 9 = 15 bytes, and the name becomes "NorvaneQ4_123".
    const size_t size = strlen(display) + serialLength + 9;
    auto* name = static_cast<char*>(zetcom_malloc(size));
    if (!name) return false;
    snprintf(name, size, "Norvane%s_%.*s", display, int(serialLength), b->serial);
    char* out = name;
    // Squeezes the blanks out in place; out never overtakes in, so no unread character is
    // overwritten.
    for (const char* in = name; *in; in++)
        if (*in != ' ') *out++ = *in;
    *out = '\0';
    // The old name is freed only once the new one is complete, so every failure above keeps it.
    zetcom_free(serviceName_);
    serviceName_ = name;
    return true;
}

namespace {

// The kernel return code of each error number the driver gives out on
// purpose; any other number is a plain failure.
struct ErrnoReturn {
    int error;
    KernReturn code;
};
constexpr ErrnoReturn kErrnoReturns[] = {
    {0, KERN_SUCCESS},
    {ZET_EPERM, 0xE00002E2},
    {ZET_EIO, 0xE00002CA},
    {ZET_ENXIO, 0xE00002C0},
    {ZET_ENOMEM, 0xE00002BD},
    {ZET_EACCES, 0xE00002C1},
    {ZET_EFAULT, 0xE00002C8},
    {ZET_EBUSY, 0xE00002EB},
    {ZET_EEXIST, 0xE00002D2},
    {ZET_EINVAL, 0xE00002C2},
    {ZET_ENOSPC, 0xE00002DB},
    {ZET_EROFS, 0xE00002CF},
    {ZET_EMSGSIZE, 0xE00002E1},
    {ZET_ENOTSUP, 0xE00002C7},
    {ZET_ETIMEDOUT, 0xE00002D6},
    {ZET_ENOLCK, 0xE00002CC},
    {ZET_EPWROFF, 0xE00002E3},
    {ZET_EDEVERR, 0xE00002E9},
    {ZET_ENOSIGNAL, 0xE00002E4},
    {ZET_EMODE, 0xE00002E6},
};

// returnCodeFromErrno takes the first matching row, so a second row for the same number would
// never be used. The check runs at compile time and compares each pair once.
constexpr bool ErrorsUnique()
{
    for (size_t i = 0; i < std::size(kErrnoReturns); i++)
        for (size_t k = i + 1; k < std::size(kErrnoReturns); k++)
            if (kErrnoReturns[i].error == kErrnoReturns[k].error) return false;
    return true;
}
static_assert(ErrorsUnique(), "one row per error number");

} // namespace

// Expects the positive number. Board work returns negated errors, so the sign has to be removed
// first, or the lookup misses and the result is KERN_ERROR.
KernReturn com_norvane_driver_Quensa_Base::returnCodeFromErrno(int error) const
{
    for (const ErrnoReturn& row : kErrnoReturns)
        if (row.error == error) return row.code;
    // Any other error is a failure, whatever its sign.
    return error < 0 ? KERN_ERROR : KERN_NO_DEVICE;
}

// The two literal codes undo the ZET_EMODE and ZET_ENOSIGNAL rows of the table; the other codes of
// the table are left to the base class.
int com_norvane_driver_Quensa_Base::errnoFromReturn(KernReturn code) const
{
    switch (code) {
    case KERN_NOT_RESPONDING: return ZET_ENXIO;
    case 0xE00002E6: return ZET_EMODE;
    case 0xE00002E4: return ZET_ENOSIGNAL;
    default: return KernService::errnoFromReturn(code);
    }
}

// ---------------------------------------------------------------------------
// Work loop and gate

KernCommandGate* com_norvane_driver_Quensa_Base::commandGate() const
{
    // The result carries no extra reference, so it suits code already running on the gate, such as
    // the actions here. Other threads go through runAction, which retains the gate.
    std::lock_guard<std::mutex> g(gateMutex_);
    return gate_;
}

// The mutex is let go before the loop is called. If the call had to wait for the gate with the
// mutex held, it could deadlock with a gate holder that wants the mutex in ownsGate.
KernReturn com_norvane_driver_Quensa_Base::addEventSource(KernEventSource* source)
{
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(gateMutex_);
        loop = workLoop_;
    }
    return loop ? loop->addEventSource(source) : KERN_NO_DEVICE;
}

KernReturn com_norvane_driver_Quensa_Base::removeEventSource(KernEventSource* source)
{
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(gateMutex_);
        loop = workLoop_;
    }
    return loop ? loop->removeEventSource(source) : KERN_NO_DEVICE;
}

void com_norvane_driver_Quensa_Base::enableAllInterrupts()
{
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(gateMutex_);
        loop = workLoop_;
    }
    if (loop) loop->enableAllInterrupts();
}

KernReturn com_norvane_driver_Quensa_Base::runAction(KernCommandGate::Action action, void* arg0, void* arg1,
                                                     void* arg2, void* arg3)
{
    KernCommandGate* gate;
    {
        std::lock_guard<std::mutex> g(gateMutex_);
        gate = gate_;
        // The action may release the gate (a teardown); this reference keeps
        // it alive until the call returns.
        if (gate) gate->retain();
    }
    if (!gate) return KERN_ABORTED;
    // Called without gateMutex_, which is not recursive: actions such as WaitAction call
    // commandGate and would block on it.
    const KernReturn r = gate->runAction(action, arg0, arg1, arg2, arg3);
    gate->release();
    return r;
}

bool com_norvane_driver_Quensa_Base::ownsGate() const
{
    if (gateOwner_.load() == KernThread_Self()) return true;
    // Work that holds the gate without performIo (the interrupt action, the
    // gate actions of the service) calls board work directly too.
    std::lock_guard<std::mutex> g(gateMutex_);
    return workLoop_ && workLoop_->inGate();
}

KernReturn com_norvane_driver_Quensa_Base::invokeAction(KernObject* owner, void* request, void*, void*, void*)
{
    auto* self = static_cast<com_norvane_driver_Quensa_Base*>(owner);
    auto* rq = static_cast<IoRequest*>(request);
    // Tested on the gate, because the board may have died while the caller waited to get in. The
    // refusal travels in result; the gate call itself still succeeds.
    if (board_status(rq->board) & rq->mask) {
        rq->result = -ZET_ENODEV;
        return KERN_SUCCESS;
    }
    // The previous owner is put back afterwards, so that performIo finds its own value again.
    const uint64_t saved = self->gateOwner_.exchange(KernThread_Self());
    rq->result = rq->procedure(rq->board, rq->a, rq->b, rq->c);
    self->gateOwner_.store(saved);
    return KERN_SUCCESS;
}

int com_norvane_driver_Quensa_Base::performIo(unsigned mask, os_io_proc procedure, void* a, void* b, void* c)
{
    zet_board* bd = board();
    // A thread already on the gate must not take ioLock_: it would wait for itself, or for a
    // holder that is waiting for this gate.
    if (ownsGate()) {
        if (board_status(bd) & mask) return -ZET_ENODEV;
        return procedure(bd, a, b, c);
    }
    IoRequest rq{procedure, bd, mask, a, b, c, -ZET_EFAULT};
    // Lock order is ioLock_, then the gate. The lock is kept for the whole call, so if the
    // procedure sleeps on an event and the gate opens, another thread's queued performIo still
    // cannot start in between.
    KernLock_Lock(ioLock_);
    gateOwner_.store(KernThread_Self());
    const KernReturn r = runAction(invokeAction, &rq);
    gateOwner_.store(0);
    KernLock_Unlock(ioLock_);
    return r == KERN_SUCCESS ? rq.result : -ZET_EFAULT;
}

// Empty grabber slots are skipped. Nodes created before a failure stay in place when this returns
// false.
bool com_norvane_driver_Quensa_Base::createMacGrabbers(int major)
{
    zet_board* b = board();
    for (int32_t i = 0; i < b->video_count; i++)
        if (b->video[i] && !MacDevFs_CreateGrabberNode(b->video[i], "halcyx%d", major)) return false;
    for (int32_t i = 0; i < b->audio_count; i++)
        if (b->audio[i] && !MacDevFs_CreateGrabberNode(b->audio[i], "norvaneaudio%d", major)) return false;
    return MacDevFs_CreateBoardNode(&boardNode_, b, "norvaneboard%d", major) != 0;
}

// ---------------------------------------------------------------------------
// The core's entries

int os_perform_io(unsigned mask, os_io_proc procedure, zet_board* board, void* a, void* b, void* c)
{
    com_norvane_driver_Quensa_Base* driver = com_norvane_driver_Quensa_Base::from(board);
    return driver ? driver->performIo(mask, procedure, a, b, c) : -ZET_EFAULT;
}

int os_have_io_lock(zet_board* board)
{
    com_norvane_driver_Quensa_Base* driver = com_norvane_driver_Quensa_Base::from(board);
    return driver && driver->ownsGate();
}

// ---------------------------------------------------------------------------
// Events on the gate

struct os_event {
    uint8_t signalled;  // read and written atomically
    // Retained from create to delete, so the event can reach the gate even after the board is
    // terminated.
    com_norvane_driver_Quensa_Base* driver;
};

namespace {

// The acquire pairs with the release store in SetAction: whoever sees the flag also sees what the
// setter wrote before it.
bool Signalled(const os_event* e) { return __atomic_load_n(&e->signalled, __ATOMIC_ACQUIRE) != 0; }

struct WaitCall {
    os_event* event;
    int32_t timeoutMs;
    int result;
};

KernReturn WaitAction(KernObject* owner, void* call, void*, void*, void*)
{
    auto* self = static_cast<com_norvane_driver_Quensa_Base*>(owner);
    auto* w = static_cast<WaitCall*>(call);
    // Tested again on the gate. SetAction also runs there, so no set can slip in between this test
    // and the sleep and be missed.
    if (Signalled(w->event)) {
        w->result = 0;
        return KERN_SUCCESS;
    }
    const bool forever = w->timeoutMs < 0;
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which does not fit in 32 bits. A
    // negative timeout waits without limit.
    const uint64_t deadline = forever ? KERN_FOREVER : Kern_Deadline(uint64_t(w->timeoutMs) * KERN_NS_PER_MS);
    KernCommandGate* gate = self->commandGate();
    const KernSleepResult r = gate ? gate->commandSleep(w->event, deadline, forever) : KernSleep_Interrupted;
    // The board status comes first, so a dead board is reported even if the event was set
    // meanwhile.
    if (board_status(self->board()) & ZET_BOARD_IO_MASK)
        w->result = -ZET_ENODEV;
    else if (r == KernSleep_Interrupted || r == KernSleep_NotPermitted)
        w->result = -ZET_EFAULT;
    else
        w->result = Signalled(w->event) ? 0 : -ZET_ETIMEDOUT;
    return KERN_SUCCESS;
}

KernReturn SetAction(KernObject* owner, void* event, void*, void*, void*)
{
    auto* e = static_cast<os_event*>(event);
    // The flag is set before the wakeup so that a woken waiter finds it. Waiting does not clear
    // it; it stays set until os_event_reset.
    __atomic_store_n(&e->signalled, 1, __ATOMIC_RELEASE);
    if (KernCommandGate* gate = static_cast<com_norvane_driver_Quensa_Base*>(owner)->commandGate())
        gate->commandWakeup(e, false);
    return KERN_SUCCESS;
}

KernReturn ResetAction(KernObject*, void* event, void*, void*, void*)
{
    __atomic_store_n(&static_cast<os_event*>(event)->signalled, 0, __ATOMIC_RELEASE);
    return KERN_SUCCESS;
}

} // namespace

os_event* os_event_create(zet_board* board)
{
    com_norvane_driver_Quensa_Base* driver = com_norvane_driver_Quensa_Base::from(board);
    if (!driver) return nullptr;
    auto* e = static_cast<os_event*>(zetcom_malloc(sizeof(os_event)));
    if (!e) return nullptr;
    e->signalled = 0;
    e->driver = driver;
    driver->retain();
    return e;
}

int os_event_is_set(os_event* e) { return e && Signalled(e); }

int os_event_wait(os_event* e, int32_t timeoutMs)
{
    if (!e) return -ZET_EFAULT;
    // Needs no gate, and so returns 0 for a set event even when the board is gone.
    if (Signalled(e)) return 0;
    WaitCall call{e, timeoutMs, -ZET_EFAULT};
    if (e->driver->runAction(WaitAction, &call) != KERN_SUCCESS) return -ZET_EFAULT;
    return call.result;
}

// Uses runAction rather than performIo, since the waiter may hold ioLock_ while it sleeps and the
// set would then wait behind it. Without a gate the action does not run and the flag stays clear.
void os_event_set(os_event* e)
{
    if (e && !Signalled(e)) e->driver->runAction(SetAction, e);
}

void os_event_reset(os_event* e)
{
    if (e && Signalled(e)) e->driver->runAction(ResetAction, e);
}

// Wakes nobody, so no thread may still be waiting on the event. The release may drop the last
// reference to the driver object.
void os_event_delete(os_event* e)
{
    if (!e) return;
    e->driver->release();
    zetcom_free(e);
}
