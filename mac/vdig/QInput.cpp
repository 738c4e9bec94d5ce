// Inputs of the QuickTime digitizer: building the list from the local
// grabbers and the remembered network grabbers, the default and the
// not-allowed devices, opening and closing a device's grabber, and the
// keychain credentials of a network login.
#include "mac/vdig/QInput.h"

#include <cstring>
#include <new>

#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "grabber/imbrex_usb.h"
#include "grabber/qon_finder.h"
#include "mac/common/Config/src/ZetAuthStore.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "tobra/s_mem.h"

namespace {

// The one KVM model that may be captured.
constexpr uint32_t kCapturableKvmProduct = 0x10002;

bool IsKvm(Imbrexor* g)
{
    // A grabber whose property can't be read counts as not a KVM, so QInput_Create leaves it
    // allowed.
    zet_ioctl_property p{};
    p.id = ZetKey_KVMCapable;
    if (!Imbrex_GetProperty(g, &p)) return false;
    int32_t value;
    std::memcpy(&value, p.value, sizeof value);
    return value != 0;
}

bool HasSignal(Imbrexor* g)
{
    // Detection alone isn't enough: a mode with a zero width or height also counts as no signal.
    ioctl_videomode mode{};
    return Imbrex_DetectVideoMode(g, &mode) && mode.width > 0 && mode.height > 0;
}

void CopyId(QDevice* d, const char* id)
{
    // strncpy adds no terminator when the source fills the limit, so the last byte is set by hand.
    // A longer id is cut to QDEVICE_ID_SIZE - 1 characters, and a null id becomes an empty string.
    std::strncpy(d->id, id ? id : "", QDEVICE_ID_SIZE - 1);
    d->id[QDEVICE_ID_SIZE - 1] = 0;
}

void Wipe(char* text, size_t size)
{
    // Writing through volatile keeps the compiler from dropping stores to a buffer that is never
    // read again.
    volatile char* p = text;
    for (size_t i = 0; i < size; i++) p[i] = 0;
}

}  // namespace

QInput* QInput_Create()
{
    ZetPrefsQT* prefs = ZetPrefsQT_Load(0);
    if (!prefs) return nullptr;
    const int32_t remembered = ZetPrefsQT_NetGrabCount(prefs);
    Imbrexor* local[ZET_MAX_DEVICES] = {};
    const int32_t opened = ImbrexLocal_Count() > 0 ? ImbrexLocal_OpenAll(local, ZET_MAX_DEVICES) : 0;
    // Local grabbers come first in the array and remembered ones follow: with 2 opened and 3
    // remembered, count is 5 and the remembered devices take indexes 2 to 4.
    const int32_t count = opened + remembered;
    auto* in = static_cast<QInput*>(MEM_Alloc(sizeof(QInput)));
    auto* devices = count > 0 ? static_cast<QDevice*>(MEM_AllocN(size_t(count), sizeof(QDevice))) : nullptr;
    // An empty list is treated like a failed allocation: everything acquired so far is released
    // and the caller gets null.
    if (count == 0 || !in || !devices) {
        for (int32_t i = 0; i < opened; i++) Imbrex_Close(local[i]);
        MEM_Free(devices);
        MEM_Free(in);
        ZetPrefsQT_Delete(prefs);
        return nullptr;
    }
    *in = {devices, prefs, count, nullptr};
    for (int32_t i = 0; i < count; i++) {
        // MEM_AllocN returns raw storage, so each element is constructed in place before its mutex
        // and fields are used.
        new (&devices[i]) QDevice();
        MUTEX_Init(&devices[i].mutex);
        devices[i].prefs = prefs;
    }
    for (int32_t i = 0; i < opened; i++) {
        QDevice* d = &devices[i];
        Imbrexor* g = local[i];
        CopyId(d, Imbrex_GetId(g));
        // This must come before the choice of default, which reads the flag.
        if (IsKvm(g) && Imbrex_GetProductId(g) != kCapturableKvmProduct) d->flags |= QDEVICE_NOT_ALLOWED;
        // The default is an input that may be captured: a not-allowed one
        // would only ever show the no-signal picture.
        if (!in->defaultDevice && !(d->flags & QDEVICE_NOT_ALLOWED) && HasSignal(g)) in->defaultDevice = d;
        // Grabbers are open here just for probing. QDevice_Open later reopens a local one by the
        // id copied above.
        Imbrex_Close(g);
    }
    for (int32_t i = 0; i < remembered; i++) {
        QDevice* d = &devices[opened + i];
        // The entry is reached through prefs, which the list keeps until QInput_Delete. Remembered
        // devices are not probed and never become the default.
        d->netGrab = ZetPrefsQT_NetGrabAt(prefs, i);
        CopyId(d, d->netGrab ? d->netGrab->name : "");
    }
    return in;
}

void QInput_Delete(QInput* in)
{
    if (!in) return;
    for (int32_t i = 0; i < in->count; i++) {
        // Closing locks the device's mutex, so it has to precede the destroy. No other thread may
        // still be using the list.
        QDevice_Close(&in->devices[i]);
        MUTEX_Destroy(&in->devices[i].mutex);
    }
    ZetPrefsQT_Delete(in->prefs);
    MEM_Free(in->devices);
    MEM_Free(in);
}

int32_t QInput_Count(const QInput* in)
{
    return in ? in->count : 0;
}

QDevice* QInput_Default(const QInput* in)
{
    return in ? in->defaultDevice : nullptr;
}

QDevice* QInput_DeviceAt(const QInput* in, int32_t index)
{
    return in && index >= 0 && index < in->count ? &in->devices[index] : nullptr;
}

int32_t QInput_IndexOf(const QInput* in, const QDevice* d)
{
    // The array is contiguous, so a range check proves membership and the subtraction gives the
    // index. A pointer one past the last device yields -1.
    if (!in || !d || d < in->devices || d >= in->devices + in->count) return -1;
    return int32_t(d - in->devices);
}

bool QDevice_Open(QDevice* d)
{
    if (!d) return false;
    uint32_t address = 0;
    uint16_t port = 0;
    MUTEX_Lock(&d->mutex);
    // Both states are sampled under one lock. An open grabber wins over an earlier failure;
    // otherwise a recorded failure ends the call without another slow attempt, as nothing here
    // clears that flag.
    const bool open = d->grabber != nullptr, failed = (d->flags & QDEVICE_OPEN_FAILED) != 0;
    if (d->netGrab) {
        address = d->netGrab->address;
        port = d->netGrab->port;
    }
    MUTEX_Unlock(&d->mutex);
    if (open) return true;
    if (failed) return false;

    // The opening itself runs without any lock: a lookup may take the whole
    // network time-out.
    Imbrexor* g = nullptr;
    if (!d->netGrab) {
        g = ImbrexLocal_OpenSN(d->id);
    } else {
        // The remembered address is tried first because it avoids a search. Zero means there is
        // none to try.
        if (address) {
            g = ImbrexNet_OpenAddress(address, port);
            // Another grabber may now answer at that address, so its id must match before it is
            // accepted. On a mismatch it is closed and the search by id below takes over.
            if (g && std::strcmp(Imbrex_GetId(g) ? Imbrex_GetId(g) : "", d->id) != 0) {
                Imbrex_Close(g);
                g = nullptr;
            }
        }
        if (!g) {
            QonDeviceInfo info{};
            const int32_t timeout = ZetPrefsQT_Params(d->prefs)->networkTimeout;
            if (QonFinder_FindOne(0, 0, d->id, &info, timeout)) {
                // The address found is stored in the prefs entry, so the next open can go straight
                // to it. The lock pairs with the one under which address and port are read above.
                MUTEX_Lock(&d->mutex);
                d->netGrab->address = info.address;
                d->netGrab->port = info.port;
                MUTEX_Unlock(&d->mutex);
                g = ImbrexNet_OpenAddress(info.address, info.port);
            }
        }
        if (g && ImbrexNet_IsProtected(g)) {
            // Each login starts at attempt 0. The struct lives on the stack, so it is valid only
            // during the ImbrexNet_Auth call.
            QDeviceAuth auth{d, 0};
            ImbrexNet_Auth(g, QDevice_AuthProc, &auth);  // a refused login leaves it open, not logged in
        }
    }

    MUTEX_Lock(&d->mutex);
    if (!g) {
        d->flags |= QDEVICE_OPEN_FAILED;
        MUTEX_Unlock(&d->mutex);
        return false;
    }
    Imbrexor* extra = nullptr;
    if (d->grabber)
        extra = g;  // another thread opened it meanwhile
    else
        d->grabber = g;
    MUTEX_Unlock(&d->mutex);
    // The surplus grabber is closed after the unlock, so the mutex isn't held during the close.
    // The call still succeeds, since the device has a grabber.
    Imbrex_Close(extra);
    return true;
}

void QDevice_Close(QDevice* d)
{
    if (!d) return;
    MUTEX_Lock(&d->mutex);
    // The pointer is detached under the lock and closed outside it, so of two concurrent calls
    // just one gets the grabber to close.
    Imbrexor* g = d->grabber;
    d->grabber = nullptr;
    MUTEX_Unlock(&d->mutex);
    Imbrex_Close(g);
}

Imbrexor* QDevice_Grabber(QDevice* d)
{
    if (!d) return nullptr;
    MUTEX_Lock(&d->mutex);
    // The lock covers the read alone. The device keeps ownership, and the returned pointer is no
    // longer valid once QDevice_Close runs.
    Imbrexor* g = d->grabber;
    MUTEX_Unlock(&d->mutex);
    return g;
}

bool QDevice_IsAllowed(QDevice* d)
{
    if (!d) return false;
    MUTEX_Lock(&d->mutex);
    const bool allowed = !(d->flags & QDEVICE_NOT_ALLOWED);
    MUTEX_Unlock(&d->mutex);
    return allowed;
}

const char* QDevice_Name(const QDevice* d)
{
    return d ? d->id : nullptr;
}

// Attempt 0 offers the keychain's credentials for the device's id, or, when
// there are none, empty ones (which then count as attempt 1 as well);
// attempt 1 offers empty ones; later attempts give up.
int QDevice_AuthProc(char* user, char* password, void* context)
{
    auto* auth = static_cast<QDeviceAuth*>(context);
    // Returning 0 ends the offers. With stored credentials attempt goes 0, 1, 2, giving two
    // offers; without them it goes from 0 straight to 2, giving one.
    if (!auth || !password || auth->attempt > 1) return 0;
    if (auth->attempt == 0) {
        char storedUser[32] = {}, storedPassword[64] = {};
        if (ZetAuthStore_Get(auth->device->id, storedUser, sizeof storedUser, storedPassword,
                             sizeof storedPassword)) {
            // Whole buffers are copied, so the caller's user must hold at least 32 bytes and
            // password at least 64. A null user is accepted, and then just the password is handed
            // over.
            if (user) std::memcpy(user, storedUser, sizeof storedUser);
            std::memcpy(password, storedPassword, sizeof storedPassword);
            Wipe(storedPassword, sizeof storedPassword);
            auth->attempt = 1;
            return 1;
        }
    }
    if (user) user[0] = 0;
    password[0] = 0;
    auth->attempt = 2;
    return 1;
}
