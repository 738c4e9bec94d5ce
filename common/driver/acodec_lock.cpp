// The board-lock wrapper of the audio register layers: every operation of
// the wrapped layer runs on the board's command gate, so codec work never
// overlaps other work on the same board.
#include <cstring>

#include "common/driver/acodec_chips.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"

namespace {

constexpr unsigned kGateMask = 0x42;  // a dead or gone board gets -ZET_ENODEV

// io must stay the first member: Lock() casts an acodec_io pointer straight to lock_io, which
// holds only while both share one address. The type table sits inside each object instead of being
// one shared constant, because its optional slots depend on the layer that is wrapped.
struct lock_io {
    acodec_io io;
    acodec_io* inner;
    acodec_io_type type;
};

lock_io* Lock(acodec_io* io) { return reinterpret_cast<lock_io*>(io); }
const acodec_io_type* Inner(lock_io* l) { return l->inner->type; }

// The arguments of one operation, passed through the gate.
struct Call {
    // Holds the input number or the channel, depending on the operation.
    int32_t a = 0;
    // Holds the mute value, or a volume stored as its unsigned bit pattern.
    uint32_t b = 0;
    const aformat* format = nullptr;
    aformat** list = nullptr;
    aformat_detect* mode = nullptr;
};

// The Call lives on the caller's stack, so a procedure must not keep the pointer after the gate
// returns. The procedure's result becomes the result of the operation.
int Run(acodec_io* io, os_io_proc procedure, Call* call)
{
    return os_perform_io(kGateMask, procedure, io->board, io, call, nullptr);
}

int InitProc(zet_board*, void* io, void*, void*);
int FormatsProc(zet_board*, void* io, void* call, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    return Inner(l)->get_formats ? Inner(l)->get_formats(l->inner, static_cast<Call*>(call)->list) : -ZET_EFAULT;
}
int SetFormatProc(zet_board*, void* io, void* call, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    return Inner(l)->set_format ? Inner(l)->set_format(l->inner, static_cast<Call*>(call)->format) : -ZET_EFAULT;
}
int SetInputProc(zet_board*, void* io, void* call, void*)
{
    // This goes through the common acodec_io_set_input helper instead of testing the inner slot
    // here as the other procedures do.
    return acodec_io_set_input(Lock(static_cast<acodec_io*>(io))->inner, static_cast<Call*>(call)->a);
}
int JackProc(zet_board*, void* io, void* call, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    // A layer without jack sensing answers 0x7FFFFFFF. That is positive, so a caller that tests
    // for negative errors does not take it for a failure.
    return Inner(l)->get_jack_state ? Inner(l)->get_jack_state(l->inner, static_cast<Call*>(call)->a) : 0x7FFFFFFF;
}
int VolumeProc(zet_board*, void* io, void* callp, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    const Call* call = static_cast<Call*>(callp);
    // Without a volume control, 0 counts as already set and any other volume is refused.
    if (!Inner(l)->set_volume) return call->b == 0 ? 0 : -ZET_EINVAL;
    return Inner(l)->set_volume(l->inner, call->a, int32_t(call->b));
}
int MuteProc(zet_board*, void* io, void* callp, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    const Call* call = static_cast<Call*>(callp);
    // Likewise a layer that cannot mute accepts a request to unmute and refuses one to mute.
    if (!Inner(l)->set_mute) return call->b == 0 ? 0 : -ZET_EINVAL;
    return Inner(l)->set_mute(l->inner, call->a, call->b);
}
int DetectProc(zet_board*, void* io, void* callp, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    const Call* call = static_cast<Call*>(callp);
    return Inner(l)->detect_mode ? Inner(l)->detect_mode(l->inner, call->a, call->mode) : -ZET_EFAULT;
}

int LockInit(acodec_io* io)
{
    Call call;
    return Run(io, InitProc, &call);
}
int LockFormats(acodec_io* io, aformat** list)
{
    Call call;
    call.list = list;
    return Run(io, FormatsProc, &call);
}
int LockSetFormat(acodec_io* io, const aformat* format)
{
    Call call;
    call.format = format;
    return Run(io, SetFormatProc, &call);
}
int LockSetInput(acodec_io* io, int32_t input)
{
    Call call;
    call.a = input;
    return Run(io, SetInputProc, &call);
}
int LockJack(acodec_io* io, int32_t input)
{
    Call call;
    call.a = input;
    return Run(io, JackProc, &call);
}
int LockVolume(acodec_io* io, int32_t channel, int32_t volume)
{
    Call call;
    call.a = channel;
    // The sign survives the trip through the unsigned field: -10 travels as 0xFFFFFFF6 and
    // VolumeProc turns it back into -10.
    call.b = uint32_t(volume);
    return Run(io, VolumeProc, &call);
}
int LockMute(acodec_io* io, int32_t channel, uint32_t mute)
{
    Call call;
    call.a = channel;
    call.b = mute;
    return Run(io, MuteProc, &call);
}
int LockDetect(acodec_io* io, int32_t input, aformat_detect* out)
{
    Call call;
    call.a = input;
    call.mode = out;
    return Run(io, DetectProc, &call);
}

// The optional slots mirror the inner layer's.
void ChooseSlots(lock_io* l)
{
    // Code that tests a slot for null before using it thus gets the same answer from the wrapper
    // as from the inner layer. The slots not set here are filled once at creation.
    const acodec_io_type* t = Inner(l);
    l->type.get_jack_state = t->get_jack_state ? LockJack : nullptr;
    l->type.set_volume = t->set_volume ? LockVolume : nullptr;
    l->type.set_mute = t->set_mute ? LockMute : nullptr;
    l->type.detect_mode = t->detect_mode ? LockDetect : nullptr;
}

int InitProc(zet_board*, void* io, void*, void*)
{
    lock_io* l = Lock(static_cast<acodec_io*>(io));
    if (Inner(l)->init)
        if (const int r = Inner(l)->init(l->inner); r < 0) return r;
    // The slots are chosen again after the inner init, so a layer that changes its type or slots
    // while it starts is still mirrored. If init fails, the earlier choice stays.
    ChooseSlots(l);
    return 0;
}

// The wrapper owns the inner layer. The inner one goes first because its pointer is read from the
// block that is freed next.
void FreeLock(acodec_io* io)
{
    lock_io* l = Lock(io);
    if (l->inner && l->inner->free) l->inner->free(l->inner);
    zetcom_free(l);
}

}  // namespace

// On success the wrapper takes over the inner layer. On null nothing was freed, so the inner layer
// still belongs to the caller.
acodec_io* acodec_io_lock_create(acodec_io* inner)
{
    if (!inner || !inner->type) return nullptr;
    auto* l = static_cast<lock_io*>(zetcom_malloc(sizeof(lock_io)));
    if (!l) return nullptr;
    memset(l, 0, sizeof *l);
    l->type.name = nullptr;
    l->type.init = LockInit;
    l->type.get_formats = LockFormats;
    l->type.set_format = LockSetFormat;
    l->type.set_input = LockSetInput;
    // The type pointer refers into the same allocation, so a byte copy of the wrapper would still
    // point at the original's table.
    l->io.type = &l->type;
    // Run() finds the gate through this copy of the board pointer, so it has to name the inner
    // layer's board.
    l->io.board = inner->board;
    l->io.address = inner->address;
    l->io.free = FreeLock;
    l->inner = inner;
    ChooseSlots(l);
    return &l->io;
}

// The free function serves as the mark of a wrapper: any other layer gives null instead of being
// cast wrongly. The wrapper keeps ownership of the layer returned.
acodec_io* acodec_io_lock_inner(acodec_io* io)
{
    return io && io->free == FreeLock ? Lock(io)->inner : nullptr;
}

// Takes over the inner layer whatever the outcome, so the caller must not free it after a failure.
acodec* acodec_default_create_locked(grabber* g, acodec_io* inner, const acodec_inputs* inputs,
                                     const acodec_desc* desc)
{
    acodec_io* wrapper = acodec_io_lock_create(inner);
    if (!wrapper) {
        if (inner && inner->free) inner->free(inner);
        return nullptr;
    }
    // A failure there frees the wrapper, and with it the inner layer.
    return acodec_default_create(g, desc, inputs, wrapper);
}
