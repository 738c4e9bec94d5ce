// The plug-in instance: factory and bundle entry points, the interface slots,
// the event-loop thread with the arrival watch, device creation at
// initialisation and on arrival, and the instance's end (finished on another
// thread when the last release comes from its own event loop).
#include "mac/ioplugin/NorvaneCMIOPlugIn.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mac/ioplugin/NorvaneCMIODevice.h"
#include "mac/ioplugin/NorvaneCMIOStream.h"
#include "tobra/s_lib.h"

// Serves the host through a table of functions. The slots that reach objects check the instance,
// take its recursive lock, find the object or property and pass the call on. Beside the host's
// threads each instance runs an event loop, which serves the retry timer. A grabber that yields no
// device joins a waiting list and is tried again on the timer and on arrivals. Arrivals are acted
// on once initialisation has stored a nonzero object id; teardown drops the lists, and the last
// release ends the thread and frees the memory. The host calls by position, so the entries must
// keep their order.
CMIOHardwarePlugInInterface NorvaneCMIOPlugInInterface = {
    nullptr,
    NorvaneCMIOPlugIn_QueryInterface,
    NorvaneCMIOPlugIn_AddRef,
    NorvaneCMIOPlugIn_Release,
    NorvaneCMIOPlugIn_Initialize,
    NorvaneCMIOPlugIn_InitializeWithObjectID,
    NorvaneCMIOPlugIn_Teardown,
    NorvaneCMIOPlugIn_ObjectShow,
    NorvaneCMIOPlugIn_ObjectHasProperty,
    NorvaneCMIOPlugIn_ObjectIsPropertySettable,
    NorvaneCMIOPlugIn_ObjectGetPropertyDataSize,
    NorvaneCMIOPlugIn_ObjectGetPropertyData,
    NorvaneCMIOPlugIn_ObjectSetPropertyData,
    NorvaneCMIOPlugIn_DeviceSuspend,
    NorvaneCMIOPlugIn_DeviceResume,
    NorvaneCMIOPlugIn_DeviceStartStream,
    NorvaneCMIOPlugIn_DeviceStopStream,
    NorvaneCMIOPlugIn_DeviceProcessAVCCommand,
    NorvaneCMIOPlugIn_DeviceProcessRS422Command,
    NorvaneCMIOPlugIn_StreamCopyBufferQueue,
    NorvaneCMIOPlugIn_StreamDeckPlay,
    NorvaneCMIOPlugIn_StreamDeckStop,
    NorvaneCMIOPlugIn_StreamDeckJog,
    NorvaneCMIOPlugIn_StreamDeckCueTo,
};

namespace {

// Set on an instance's event-loop thread alone, so NorvaneCMIOPlugIn_Current yields NULL
// elsewhere.
thread_local NorvaneCMIOPlugIn* tEventLoopOwner = nullptr;
constexpr double kDefaultRetryInterval = 1.0;
// Atomic because the setter takes no lock and may run on another thread than the one creating a
// timer.
std::atomic<double> gRetryInterval{kDefaultRetryInterval};
// Goes up when Create succeeds and down as the last step of Finish, so it also counts instances
// that are released but not yet freed.
std::atomic<int32_t> gLiveInstances{0};

// Lives on the stack of NorvaneCMIOPlugIn_Create while the new thread fills it in. Create must
// wait for the event before it reads `started` or returns.
struct StartRecord {
    NorvaneCMIOPlugIn* self;
    Event event;
    bool started;
};

// Entry check of the slots: NULL, or an instance whose count has already dropped to 0, gives NULL
// and the slot backs out. No reference is taken, so the caller must hold one for the length of the
// call.
NorvaneCMIOPlugIn* Self(const void* self)
{
    auto* p = static_cast<NorvaneCMIOPlugIn*>(const_cast<void*>(self));
    return p && p->refCount.load() >= 1 ? p : nullptr;
}

// Looks at the selector alone; scope and element make no difference. A null address gives false
// and goes on to the ordinary lookup.
bool IsListenerSelector(const CMIOObjectPropertyAddress* address)
{
    return address && (address->mSelector == kCMIOObjectPropertyListenerAdded ||
                       address->mSelector == kCMIOObjectPropertyListenerRemoved);
}

// Declared early because AddPending installs it in the timer, while its body needs TryPending.
void RetryPending(CFRunLoopTimerRef, void* self);

// Forgets the waiting grabbers and their timer (lock held); the timer is
// handed out to be invalidated after unlocking.
CFRunLoopTimerRef ForgetPending(NorvaneCMIOPlugIn* p)
{
    // Undoes what AddPending did for an entry: the remove watch goes first, then the reference to
    // the grabber it watches.
    for (NorvaneCMIOPendingGrabber& w : p->pending) {
        IxWatchRemoveRelease(w.removeWatch);
        IxGrabberRelease(w.grabber);
    }
    p->pending.clear();
    CFRunLoopTimerRef timer = p->retryTimer;
    // Cleared so that the timer has one owner, the caller. A second call returns NULL, which
    // EndTimer ignores.
    p->retryTimer = nullptr;
    return timer;
}

void EndTimer(CFRunLoopTimerRef timer)
{
    if (!timer) return;
    // Both calls are needed: invalidating takes the repeating timer off the run loop, which holds
    // its own reference, and the release drops the one from CFRunLoopTimerCreate.
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

// Drops a waiting grabber that was removed before it got a device. The return right after the
// erase is needed because the erase invalidates the iterator, and it is enough because AddPending
// lets a grabber in once. If the list is now empty, the timer stays until a later TryPending hands
// it out to be ended.
void PendingGone(IxGrabberRef grabber, void* self)
{
    auto* p = static_cast<NorvaneCMIOPlugIn*>(self);
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    for (auto it = p->pending.begin(); it != p->pending.end(); ++it) {
        if (it->grabber != grabber) continue;
        IxWatchRemoveRelease(it->removeWatch);
        IxGrabberRelease(it->grabber);
        p->pending.erase(it);
        return;
    }
}

// Keeps a grabber that got no device for another try (lock held).
void AddPending(NorvaneCMIOPlugIn* p, IxGrabberRef grabber)
{
    if (p->objectID.load() == 0) return;  // arrivals are not shown either
    for (const NorvaneCMIOPendingGrabber& w : p->pending) {
        if (w.grabber == grabber) return;
    }
    // The retain keeps the grabber alive after the caller drops its own reference, as
    // initialisation does right after this call.
    p->pending.push_back({IxGrabberRetain(grabber), nullptr});
    p->pending.back().removeWatch = IxGrabberRegisterRemoveCallBackWithRunLoop(grabber, p->runLoop, PendingGone, p);
    // One timer serves the whole list. If creating it failed earlier the field is still NULL, and
    // the next grabber to wait brings another attempt.
    if (p->retryTimer) return;
    const double interval = gRetryInterval.load();
    // The instance is the info pointer and there is no retain callback, so the timer does not keep
    // the instance alive and has to be ended before the instance is freed.
    CFRunLoopTimerContext context = {0, p};
    // The first tick comes one interval from now and then it repeats: with the default of 1.0 the
    // tries come about 1, 2 and 3 seconds after this point.
    p->retryTimer = CFRunLoopTimerCreate(p->allocator, CFAbsoluteTimeGetCurrent() + interval, interval, 0, 0,
                                         RetryPending, &context);
    // Added to the instance's run loop whichever thread is calling, so RetryPending runs on the
    // event-loop thread.
    if (p->retryTimer) CFRunLoopAddTimer(p->runLoop, p->retryTimer, kCFRunLoopDefaultMode);
}

// Tries the waiting grabbers again (lock held); the timer to end when none waits.
CFRunLoopTimerRef TryPending(NorvaneCMIOPlugIn* p)
{
    // The index moves on only when an entry stays. With A, B, C waiting and B succeeding at index
    // 1, the erase shifts C down to 1, and the next pass must look at index 1 again.
    for (size_t i = 0; i < p->pending.size();) {
        NorvaneCMIODevice* device = NorvaneCMIOPlugIn_CreateDevice(p, p->pending[i].grabber);
        if (!device) {
            i++;
            continue;
        }
        NorvaneCMIOObject_Publish(&device->object);
        IxWatchRemoveRelease(p->pending[i].removeWatch);
        IxGrabberRelease(p->pending[i].grabber);
        p->pending.erase(p->pending.begin() + ptrdiff_t(i));
    }
    // Entries remain, so the timer keeps running and the caller has nothing to end.
    if (!p->pending.empty()) return nullptr;
    CFRunLoopTimerRef timer = p->retryTimer;
    p->retryTimer = nullptr;
    return timer;
}

void RetryPending(CFRunLoopTimerRef, void* self)
{
    auto* p = static_cast<NorvaneCMIOPlugIn*>(self);
    CFRunLoopTimerRef end;
    {
        std::lock_guard<std::recursive_mutex> lock(p->lock);
        // The tick may have been waiting for the lock while Teardown held it; the lists are gone
        // then, and Teardown has already taken the timer to end it.
        if (!p->objects) return;
        end = TryPending(p);
    }
    EndTimer(end);
}

// The end of the instance: everything Teardown left, then the thread.
void Finish(NorvaneCMIOPlugIn* p)
{
    // Runs on a thread other than the event loop, after the count reached 0. After a Teardown the
    // waiting list is empty and both list pointers are NULL; without one, the steps here do that
    // work too.
    CFRunLoopTimerRef timer;
    {
        std::lock_guard<std::recursive_mutex> lock(p->lock);
        timer = ForgetPending(p);
    }
    EndTimer(timer);
    // Dropped ahead of the lists because its callback works on them.
    IxWatchAddRelease(p->addWatch);
    p->addWatch = nullptr;
    NorvaneCMIOObjectList_Delete(p->objects);
    NorvaneCMIOPropertyList_Delete(p->properties);
    p->objects = nullptr;
    p->properties = nullptr;
    // Makes CFRunLoopRun return on the event-loop thread; the join below waits for that.
    CFRunLoopStop(p->runLoop);
    // The thread uses the instance and its run loop, so both must outlive it and are let go after
    // this line.
    THREAD_Join(p->thread);
    CFRelease(p->runLoop);
    // Copied out because the field disappears with the instance while the allocator is still
    // needed to free the memory. The reference to it goes last for the same reason.
    CFAllocatorRef allocator = p->allocator;
    // The instance was built by placement new in allocator memory, so its destructor is called by
    // hand.
    p->~NorvaneCMIOPlugIn();
    CFAllocatorDeallocate(allocator, p);
    CFRelease(allocator);
    gLiveInstances.fetch_sub(1);
}

// Gives Finish the untyped signature that THREAD_Create takes.
void FinishOnOtherThread(void* p)
{
    Finish(static_cast<NorvaneCMIOPlugIn*>(p));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

NORVANE_CMIO_EXPORT void* NorvaneCMIOPlugInFactory(CFAllocatorRef allocator, CFUUIDRef typeUUID)
{
    // The host names the plug-in type it wants. For another type the answer is NULL, and no
    // instance or thread is made.
    if (!typeUUID || !CFUUIDBytesEqual(CFUUIDGetUUIDBytes(typeUUID), kCMIOHardwarePlugInTypeIDBytes)) return nullptr;
    return NorvaneCMIOPlugIn_Create(allocator);
}

NORVANE_CMIO_EXPORT void NorvaneCMIOPlugInLoad()
{
    // The two libraries are started in this order and ended in the reverse order by
    // NorvaneCMIOPlugInUnload.
    TOBRA_Init();
    IxFramework_Start();
    // Setting for tests that drive the loaded plug-in from a host program.
    if (const char* wait = std::getenv("NORVANE_CMIO_POLL_WAIT_MS")) NorvaneCMIO_SetPollWait(std::atoi(wait));
}

NORVANE_CMIO_EXPORT void NorvaneCMIOPlugInUnload()
{
    IxFramework_Stop();
    TOBRA_Shutdown();
}

// ---------------------------------------------------------------------------
// Instance

NorvaneCMIOPlugIn* NorvaneCMIOPlugIn_Create(CFAllocatorRef allocator)
{
    void* memory = CFAllocatorAllocate(allocator, sizeof(NorvaneCMIOPlugIn));
    if (!memory) return nullptr;
    // Construction happens in raw allocator memory, so each failure path below has to run the
    // destructor before it gives the memory back.
    auto* p = new (memory) NorvaneCMIOPlugIn{};
    p->properties = NorvaneCMIOPropertyList_Create(allocator);
    p->objects = NorvaneCMIOObjectList_Create(allocator);
    // One list may exist while the other is NULL; both go to their delete functions without a
    // test.
    if (!p->properties || !p->objects) {
        NorvaneCMIOPropertyList_Delete(p->properties);
        NorvaneCMIOObjectList_Delete(p->objects);
        p->~NorvaneCMIOPlugIn();
        CFAllocatorDeallocate(allocator, memory);
        return nullptr;
    }
    // QueryInterface hands out the instance's own address as the interface, and the host reaches
    // the slots through this pointer.
    p->interface = &NorvaneCMIOPlugInInterface;
    // Self turns away an instance with a count below 1, so this is set before a slot can be
    // called. The first reference belongs to the caller of Create.
    p->refCount = 1;
    // Has to precede the thread's start, as the new thread passes this allocator on when it
    // registers the arrival watch.
    p->allocator = CFRetain(allocator);

    StartRecord start{p, {}, false};
    EVENT_Init(&start.event);
    // Create waits until the thread has stored its run loop, which devices and remove watches are
    // given later. If no thread could be made, nothing will set the event, so the wait is skipped
    // and `started` stays false.
    if (THREAD_Create(&p->thread, NorvaneCMIOPlugIn_EventLoopThread, &start)) {
        while (!EVENT_State(&start.event)) EVENT_Wait(&start.event);
    }
    EVENT_Destroy(&start.event);
    // Covers two failures: no thread, or a thread that got no run loop.
    if (!start.started) {
        CFRelease(p->allocator);
        NorvaneCMIOPropertyList_Delete(p->properties);
        NorvaneCMIOObjectList_Delete(p->objects);
        p->~NorvaneCMIOPlugIn();
        CFAllocatorDeallocate(allocator, memory);
        return nullptr;
    }
    gLiveInstances.fetch_add(1);
    return p;
}

void NorvaneCMIOPlugIn_SetRetryInterval(double seconds)
{
    // Zero, negative and NaN values fail the comparison and give the default: 0.25 is kept, -3
    // becomes 1.0. A timer already running keeps the interval it was created with.
    gRetryInterval = seconds > 0 ? seconds : kDefaultRetryInterval;
}

int32_t NorvaneCMIOPlugIn_LiveCount()
{
    return gLiveInstances.load();
}

// Stores the run loop and the arrival watch in the instance, reports to Create through the record,
// then serves the loop until it is stopped.
void NorvaneCMIOPlugIn_EventLoopThread(void* record)
{
    auto* start = static_cast<StartRecord*>(record);
    NorvaneCMIOPlugIn* p = start->self;
    tEventLoopOwner = p;
    // CFRunLoopGetCurrent gives no ownership, and other threads use this reference until Finish
    // releases it after the join.
    p->runLoop = static_cast<CFRunLoopRef>(const_cast<CmObject*>(CFRetain(CFRunLoopGetCurrent())));
    p->addWatch = IxGrabberRegisterAddCallBack(p->allocator, NorvaneCMIOPlugIn_GrabberAdded, p);
    start->started = p->runLoop != nullptr;
    // Copied before the event is set, because the record may no longer be read once Create is free
    // to go on.
    const bool run = start->started;
    EVENT_Set(&start->event);  // the record is gone after this
    // Returns after CFRunLoopStop, and also when the loop has no source or timer left to serve.
    if (run) CFRunLoopRun();
    tEventLoopOwner = nullptr;
}

NorvaneCMIOPlugIn* NorvaneCMIOPlugIn_Current()
{
    return tEventLoopOwner;
}

// Lets other code join the instance's locking. The lock is recursive, so a thread that already
// holds it does not block itself, but it needs one unlock for each lock. NULL is ignored.
void NorvaneCMIOPlugIn_Lock(NorvaneCMIOPlugIn* self)
{
    if (self) self->lock.lock();
}

void NorvaneCMIOPlugIn_Unlock(NorvaneCMIOPlugIn* self)
{
    if (self) self->lock.unlock();
}

// Compares addresses and does not look inside `device`, so it can be asked about a pointer whose
// device may already be gone. The list holds base objects, which matches because the base is at
// the front of a device. The caller must hold the lock; none is taken here.
bool NorvaneCMIOPlugIn_HoldsDevice(NorvaneCMIOPlugIn* self, NorvaneCMIODevice* device)
{
    if (!self || !device) return false;
    bool found = false;
    Iterator* it = NorvaneCMIOObjectList_Objects(self->objects);
    while (!found && ITR_HasNext(it)) found = ITR_Next(it) == static_cast<void*>(device);
    ITR_Delete(it);
    return found;
}

// Expects the lock to be held, and the result is good while it stays held. The start and stop
// slots report NULL as a bad device.
NorvaneCMIODevice* NorvaneCMIOPlugIn_FindDevice(NorvaneCMIOPlugIn* self, CMIOObjectID id)
{
    return self ? NorvaneCMIODevice_FromObject(NorvaneCMIOObjectList_Find(self->objects, id)) : nullptr;
}

NorvaneCMIOProperty* NorvaneCMIOPlugIn_FindProperty(NorvaneCMIOPlugIn* self, CMIOObjectID id,
                                                    const CMIOObjectPropertyAddress* address)
{
    if (!self) return nullptr;
    // The plug-in's own properties sit in the instance and not in an object, hence the separate
    // route. An instance initialised without an id holds 0, and the test keeps a lookup of id 0
    // from landing on these properties.
    if (id != 0 && id == self->objectID.load()) return NorvaneCMIOPropertyList_Get(self->properties, address);
    NorvaneCMIOObject* o = NorvaneCMIOObjectList_Find(self->objects, id);
    return o ? NorvaneCMIOPropertyList_Get(o->properties, address) : nullptr;
}

// Makes and lists a device but does not publish it: initialisation publishes the whole list at its
// end, while the arrival and retry paths publish right after this call. NULL tells the caller to
// put the grabber on the waiting list or leave it there. The lock must be held.
NorvaneCMIODevice* NorvaneCMIOPlugIn_CreateDevice(NorvaneCMIOPlugIn* self, IxGrabberRef grabber)
{
    NorvaneCMIODevice* device = NorvaneCMIODevice_Create(
        self->allocator, reinterpret_cast<CMIOHardwarePlugInRef>(self), self->runLoop, grabber);
    if (!device) return nullptr;
    if (!NorvaneCMIOObjectList_Add(self->objects, &device->object)) return nullptr;
    // Takes the id as it stands at this moment; a later change of the instance's id would not
    // reach devices that already exist.
    NorvaneCMIOPropertyList_AddGlobObjectID(device->object.properties, kCMIODevicePropertyPlugIn,
                                            self->objectID.load());
    return device;
}

void NorvaneCMIOPlugIn_GrabberAdded(IxGrabberRef grabber, void* context)
{
    auto* self = static_cast<NorvaneCMIOPlugIn*>(context);
    std::lock_guard<std::recursive_mutex> lock(self->lock);
    // Arrivals are ignored before an initialisation that brought an id, and after teardown.
    // Initialisation holds the lock throughout, so an arrival during it waits at the line above
    // and then finds the id set and the devices listed.
    if (self->objectID.load() == 0 || !self->objects) return;
    // A grabber that arrived while initialisation enumerated has its device.
    bool present = false;
    Iterator* it = NorvaneCMIOObjectList_Objects(self->objects);
    while (!present && ITR_HasNext(it)) {
        NorvaneCMIODevice* d = NorvaneCMIODevice_FromObject(static_cast<NorvaneCMIOObject*>(ITR_Next(it)));
        // Compared by hash and not by reference, so two references with equal hashes count as one
        // grabber. A device without a stream does not count, and a grabber matching it goes on to
        // get a new device.
        present = d && d->stream && IxGrabberGetHash(d->grabber) == IxGrabberGetHash(grabber);
    }
    ITR_Delete(it);
    CFRunLoopTimerRef end = nullptr;
    if (!present) {
        if (NorvaneCMIODevice* device = NorvaneCMIOPlugIn_CreateDevice(self, grabber)) {
            NorvaneCMIOObject_Publish(&device->object);
        } else {
            // A grabber put on the list here is tried once more straight away by TryPending below,
            // and after that on the timer.
            AddPending(self, grabber);
        }
        // An arrival is a moment to try the grabbers that wait.
        if (!self->pending.empty()) end = TryPending(self);
    }
    EndTimer(end);
}

// ---------------------------------------------------------------------------
// Slots

HRESULT NorvaneCMIOPlugIn_QueryInterface(void* self, CFUUIDBytes uuid, void** interface)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    if (!CFUUIDBytesEqual(uuid, kCMIOHardwarePlugInInterfaceIDBytes)) return kCMIOHardwareUnsupportedOperationError;
    // Asking with a null result pointer is a plain test for support: it succeeds and takes no
    // reference.
    if (!interface) return 0;
    // This reference belongs to the caller, who gives it back with Release.
    NorvaneCMIOPlugIn_AddRef(p);
    *interface = p;
    return 0;
}

ULONG NorvaneCMIOPlugIn_AddRef(void* self)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return 0;
    // fetch_add returns the count before the addition, so 1 is added to report the new one: an old
    // count of 1 returns 2.
    return ULONG(p->refCount.fetch_add(1, std::memory_order_seq_cst) + 1);
}

ULONG NorvaneCMIOPlugIn_Release(void* self)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return 0;
    // The old count minus 1 is the new one. From 2 the result is 1 and the instance lives on; from
    // 1 it is 0, and a single caller sees that even when several threads release together.
    const int32_t count = p->refCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (count != 0) return ULONG(count);
    // The event loop cannot join itself: a release made on it is finished
    // by a thread of its own.
    if (THREAD_IsSelf(p->thread)) {
        // No handle is kept, as nobody joins this thread. Once it exists it may free the instance
        // at any moment, so `p` must not be touched again on the success path.
        if (!THREAD_Create(nullptr, FinishOnOtherThread, p)) {
            IxWatchAddRelease(p->addWatch);  // at least no arrival reaches it any more
            p->addWatch = nullptr;
            // Lets the event-loop thread end after control returns to its loop; the instance's
            // memory is kept.
            CFRunLoopStop(p->runLoop);
        }
        return 0;
    }
    Finish(p);
    return 0;
}

// Without an id the instance still makes devices for the grabbers present, but it ignores later
// arrivals and keeps no waiting list, as both depend on a nonzero object id.
OSStatus NorvaneCMIOPlugIn_Initialize(CMIOHardwarePlugInRef self)
{
    return NorvaneCMIOPlugIn_InitializeWithObjectID(self, 0);
}

OSStatus NorvaneCMIOPlugIn_InitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID objectID)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    std::vector<IxGrabberRef> grabbers;
    IxGrabberList* local = IxGrabberCreateAll(p->allocator);
    // A NULL local list skips the network search as well.
    if (local) {
        grabbers.assign(local->grabbers, local->grabbers + local->count);
        // The grabbers must outlive the list released next, so they are retained first; the
        // creation loop below gives each reference back.
        for (IxGrabberRef g : grabbers) IxGrabberRetain(g);
        IxGrabberListRelease(local);
        if (IxGrabberList* net = IxGrabberCreateAllNetworkForQuickTime(p->allocator)) {
            for (uint32_t i = 0; i < net->count; i++) grabbers.push_back(IxGrabberRetain(net->grabbers[i]));
            IxGrabberListRelease(net);
        }
    }
    // The devices made here learn the id the call brought.
    p->objectID = objectID;
    for (IxGrabberRef g : grabbers) {
        // AddPending takes a reference of its own, so the release that follows applies to both
        // outcomes.
        if (!NorvaneCMIOPlugIn_CreateDevice(p, g)) AddPending(p, g);
        IxGrabberRelease(g);
    }
    NorvaneCMIOObjectList_Publish(p->objects);
    // Success is reported even when no device was made.
    return 0;
}

OSStatus NorvaneCMIOPlugIn_Teardown(CMIOHardwarePlugInRef self)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    // Invalidated here but not released; that reference is left for Finish to drop.
    IxWatchAddInvalidate(p->addWatch);
    CFRunLoopTimerRef timer;
    {
        std::lock_guard<std::recursive_mutex> lock(p->lock);
        timer = ForgetPending(p);
        NorvaneCMIOObjectList_Delete(p->objects);
        NorvaneCMIOPropertyList_Delete(p->properties);
        // NULL tells callbacks still under way that the instance is torn down: GrabberAdded and
        // RetryPending test `objects` and return. It also keeps Finish from deleting the lists a
        // second time. The thread and the run loop stay until the last release.
        p->objects = nullptr;
        p->properties = nullptr;
    }
    EndTimer(timer);
    return 0;
}

// The table needs an entry at this position, but nothing is printed.
void NorvaneCMIOPlugIn_ObjectShow(CMIOHardwarePlugInRef, CMIOObjectID) {}

Boolean NorvaneCMIOPlugIn_ObjectHasProperty(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                            const CMIOObjectPropertyAddress* address)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return false;
    // True for any object id, known or not, and answered without the lock since no list is read.
    if (IsListenerSelector(address)) return true;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    return NorvaneCMIOPlugIn_FindProperty(p, objectID, address) != nullptr;
}

OSStatus NorvaneCMIOPlugIn_ObjectIsPropertySettable(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                    const CMIOObjectPropertyAddress* address, Boolean* isSettable)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    // Stored early, so that the listener answer and the unknown-property error leave a defined
    // value behind.
    if (isSettable) *isSettable = false;
    if (IsListenerSelector(address)) return 0;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    NorvaneCMIOProperty* r = NorvaneCMIOPlugIn_FindProperty(p, objectID, address);
    if (!r) return kCMIOHardwareUnknownPropertyError;
    if (isSettable) *isSettable = r->set != nullptr;
    return 0;
}

OSStatus NorvaneCMIOPlugIn_ObjectGetPropertyDataSize(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                     const CMIOObjectPropertyAddress* address,
                                                     uint32_t qualifierDataSize, const void* qualifierData,
                                                     uint32_t* dataSize)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    if (!dataSize) return kCMIOHardwareIllegalOperationError;
    *dataSize = 0;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    NorvaneCMIOProperty* r = NorvaneCMIOPlugIn_FindProperty(p, objectID, address);
    if (!r || !r->size) return kCMIOHardwareUnknownPropertyError;
    // The lock stays held while the record's operation runs, so the record cannot be deleted under
    // it. An operation must therefore not wait for another thread that needs this lock.
    return r->size(r, qualifierDataSize, qualifierData, dataSize);
}

OSStatus NorvaneCMIOPlugIn_ObjectGetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                 const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                                 const void* qualifierData, uint32_t dataSize, uint32_t* dataUsed,
                                                 void* data)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    if (dataUsed) *dataUsed = 0;
    if (IsListenerSelector(address)) {
        // The size must match exactly: 11 and 16 both fail. On success `data`, if given, is
        // zero-filled, and `dataUsed` keeps the 0 stored above.
        if (dataSize != 12) return kCMIOHardwareBadPropertySizeError;
        if (data) std::memset(data, 0, 12);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    NorvaneCMIOProperty* r = NorvaneCMIOPlugIn_FindProperty(p, objectID, address);
    if (!r || !r->get) return kCMIOHardwareUnknownPropertyError;
    return r->get(r, qualifierDataSize, qualifierData, dataSize, dataUsed, data);
}

OSStatus NorvaneCMIOPlugIn_ObjectSetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                 const CMIOObjectPropertyAddress* address, uint32_t qualifierDataSize,
                                                 const void* qualifierData, uint32_t dataSize, const void* data)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    // Accepted and dropped: the bytes are not read, just their number is checked.
    if (IsListenerSelector(address)) return dataSize == 12 ? 0 : kCMIOHardwareBadPropertySizeError;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    NorvaneCMIOProperty* r = NorvaneCMIOPlugIn_FindProperty(p, objectID, address);
    if (!r) return kCMIOHardwareUnknownPropertyError;
    return NorvaneCMIOProperty_Set(r, qualifierDataSize, qualifierData, dataSize, data);
}

OSStatus NorvaneCMIOPlugIn_DeviceSuspend(CMIOHardwarePlugInRef self, CMIODeviceID)
{
    // The unsupported slots in this file answer alike: an instance that passes Self gives the
    // unsupported code, a rejected one the unspecified error. They touch no lists and so take no
    // lock.
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

OSStatus NorvaneCMIOPlugIn_DeviceResume(CMIOHardwarePlugInRef self, CMIODeviceID)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

OSStatus NorvaneCMIOPlugIn_DeviceStartStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    // The device is resolved here, while the stream id goes on as given and is left for the device
    // to judge.
    NorvaneCMIODevice* d = NorvaneCMIOPlugIn_FindDevice(p, device);
    if (!d) return kCMIOHardwareBadDeviceError;
    return NorvaneCMIODevice_StartStream(d, stream);
}

OSStatus NorvaneCMIOPlugIn_DeviceStopStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    NorvaneCMIODevice* d = NorvaneCMIOPlugIn_FindDevice(p, device);
    if (!d) return kCMIOHardwareBadDeviceError;
    // Lookup and call share one hold of the lock, so the device cannot be removed by another
    // thread in between.
    return NorvaneCMIODevice_StopStream(d, stream);
}

// The command argument is not looked at, neither here nor in the RS422 slot.
OSStatus NorvaneCMIOPlugIn_DeviceProcessAVCCommand(CMIOHardwarePlugInRef self, CMIODeviceID, void*)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

OSStatus NorvaneCMIOPlugIn_DeviceProcessRS422Command(CMIOHardwarePlugInRef self, CMIODeviceID, void*)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

OSStatus NorvaneCMIOPlugIn_StreamCopyBufferQueue(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                                 CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                                 CMSimpleQueueRef* queue)
{
    NorvaneCMIOPlugIn* p = Self(self);
    if (!p) return kCMIOHardwareUnspecifiedError;
    std::lock_guard<std::recursive_mutex> lock(p->lock);
    // No device id comes with this call, so the stream is searched for from the instance's own
    // list. A NULL from the conversion becomes the bad-stream error.
    NorvaneCMIOStream* s = NorvaneCMIOStream_FromObject(NorvaneCMIOObjectList_Find(p->objects, stream));
    if (!s) return kCMIOHardwareBadStreamError;
    // `proc` and `refCon` are passed through to the stream; the instance itself keeps neither.
    return NorvaneCMIOStream_StreamCopyBufferQueue(s, proc, refCon, queue);
}

OSStatus NorvaneCMIOPlugIn_StreamDeckPlay(CMIOHardwarePlugInRef self, CMIOStreamID)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

OSStatus NorvaneCMIOPlugIn_StreamDeckStop(CMIOHardwarePlugInRef self, CMIOStreamID)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

OSStatus NorvaneCMIOPlugIn_StreamDeckJog(CMIOHardwarePlugInRef self, CMIOStreamID, int32_t)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}

// Like the other three deck slots, this does not check that the stream exists: an unknown id gets
// the same unsupported answer as a known one.
OSStatus NorvaneCMIOPlugIn_StreamDeckCueTo(CMIOHardwarePlugInRef self, CMIOStreamID, Float64, Boolean)
{
    return Self(self) ? kCMIOHardwareUnsupportedOperationError : kCMIOHardwareUnspecifiedError;
}
