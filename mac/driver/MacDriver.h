// The kernel service of the driver, the part that does not depend on the bus:
// the life cycle of one board (init, start, terminate, stop, free), its work
// loop and command gate, through which all board work is serialised
// (performIo, behind os_perform_io), the character-device switch registered
// once for all boards, the service name, the events of the core on the gate
// (os_event), the errno-to-return-code tables, and the deferred teardown of
// a terminated board at the last close of its nodes.
//
// The driver object embeds its board (MacBoardHolder) and is reached from it
// with `from`. Open device nodes hold references to the driver object, so a
// terminated board outlives `stop` until its last node is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/driver/zet_board.h"
#include "mac/driver/mac_devfs.h"
#include "platform/kern/kern.h"

class com_norvane_driver_Quensa_Base;

// The board as a driver object embeds it: the board first, then its owner.
struct MacBoardHolder {
    zet_board board;
    com_norvane_driver_Quensa_Base* driver;
};

// Shared by all instances.
extern std::atomic<int> halcyx_major;      // the switch's major, -1 while not registered
extern volatile int32_t halcyx_refcount;   // live driver objects
extern volatile int32_t halcyx_barrier;    // spin lock around (un)registering the switch

class com_norvane_driver_Quensa_Base : public KernService {
public:
    // --- IOService side ----------------------------------------------------
    bool init(KernDictionary* personality) override;
    const char* getName() const override;
    bool start(KernService* provider) override;
    void stop(KernService* provider) override;
    bool terminate(uint32_t options) override;
    KernReturn message(uint32_t type, KernService* provider, void* argument) override;
    int errnoFromReturn(KernReturn code) const override;

    // --- Board side --------------------------------------------------------
    // Builds the board on the provider; the result is the initialised flag.
    virtual bool initBoard(KernService* provider, int major) = 0;
    // Lets go of the provider (interrupts, the open).
    virtual void terminateBoard() = 0;
    // Called first when the service terminates.
    virtual void shutdownBoard() {}
    // The return code for a core error number (positive).
    virtual KernReturn returnCodeFromErrno(int error) const;
    virtual zet_board* board();
    const zet_board* board() const { return const_cast<com_norvane_driver_Quensa_Base*>(this)->board(); }

    // The driver object that embeds `board`.
    static com_norvane_driver_Quensa_Base* from(zet_board* board);

    // "Norvane<product>_<serial>" without blanks; false without a product name.
    bool generateName();
    KernReturn addEventSource(KernEventSource* source);
    KernReturn removeEventSource(KernEventSource* source);
    void enableAllInterrupts();
    // Runs action(this, args) on the command gate: the gate's result, or
    // KERN_ABORTED without a gate.
    KernReturn runAction(KernCommandGate::Action action, void* arg0 = nullptr, void* arg1 = nullptr,
                         void* arg2 = nullptr, void* arg3 = nullptr);
    // Board work on the gate (os_perform_io): -ZET_ENODEV when the board
    // status has a bit of `mask`, -ZET_EFAULT when the gate fails, else the
    // procedure's result. A thread that holds the gate already (the gate's
    // owner, the interrupt action, the service's gate actions) runs it
    // directly.
    int performIo(unsigned mask, os_io_proc procedure, void* a, void* b, void* c);
    bool ownsGate() const;
    // The device nodes of the board: every video grabber, every audio
    // grabber, then the board. False at the first failure.
    bool createMacGrabbers(int major);
    // Frees a terminated board once none of its nodes exists or is open;
    // releases the gate and the work loop. Runs on the gate.
    void deinitDeadBoard();
    void deinitBoard();
    void doTerminate();

    KernCommandGate* commandGate() const;
    bool initialised() const { return initialised_.load(); }

protected:
    com_norvane_driver_Quensa_Base();
    ~com_norvane_driver_Quensa_Base() override;
    void free() override;

private:
    static KernReturn terminateAction(KernObject* owner, void*, void*, void*, void*);
    static KernReturn invokeAction(KernObject* owner, void* request, void*, void*, void*);
    static KernReturn deinitDeadBoardAction(KernObject* owner, void*, void*, void*, void*);

    char* serviceName_ = nullptr;  // zetcom_malloc
    std::atomic<bool> initialised_{false};
    bool counted_ = false;  // in halcyx_refcount
    os_devfs_node boardNode_{};
    mutable std::mutex gateMutex_;  // guards the two pointers below
    KernWorkLoop* workLoop_ = nullptr;
    KernCommandGate* gate_ = nullptr;
    KernLock* ioLock_ = nullptr;
    std::atomic<uint64_t> gateOwner_{0};

    friend int os_perform_io(unsigned, os_io_proc, zet_board*, void*, void*, void*);
};
