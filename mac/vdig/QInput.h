// Inputs of the QuickTime digitizer: the list of grabbers an instance
// offers (each local grabber present when it was built, then each network
// grabber remembered in the QuickTime-source preferences), which one is the
// default, which may not be captured, and how a device opens its grabber
// (locally by id; on the network by stored address, else by name lookup,
// with a login from the keychain) and closes it.
#pragma once

#include <cstdint>

#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "tobra/s_mutex.h"

typedef struct _Imbrexor Imbrexor;

inline constexpr int QDEVICE_ID_SIZE = 65;             // up to 64 characters and the NUL
inline constexpr uint32_t QDEVICE_NOT_ALLOWED = 0x1;   // not to be captured (a KVM model)
inline constexpr uint32_t QDEVICE_OPEN_FAILED = 0x2;   // opening failed; never tried again

struct QDevice {
    char id[QDEVICE_ID_SIZE];      // grabber id, or the remembered grabber's name
    ZetPrefsQTNetGrab* netGrab;    // the remembered entry (network devices), else NULL
    ZetPrefsQT* prefs;             // the list's preference object
    Mutex mutex;                   // guards grabber, flags and the entry's address and port
    Imbrexor* grabber;             // the open grabber, or NULL
    uint32_t flags;
};

struct QInput {
    QDevice* devices;
    ZetPrefsQT* prefs;             // kept while the list lives: network devices point into it
    int32_t count;
    QDevice* defaultDevice;        // the first local grabber with a signal, or NULL
};

// The list, or NULL when there are no grabbers, nothing remembered, or
// memory runs out. Local grabbers are opened to be identified and closed
// again: every device starts unopened.
QInput* QInput_Create();
void QInput_Delete(QInput* inputs);  // closes every open grabber; NULL ignored

int32_t QInput_Count(const QInput* inputs);
QDevice* QInput_Default(const QInput* inputs);
QDevice* QInput_DeviceAt(const QInput* inputs, int32_t index);
int32_t QInput_IndexOf(const QInput* inputs, const QDevice* device);  // -1 for NULL or another list's

// Opens the device's grabber unless it is open; false when it cannot be
// opened, now or before. May block for the network time-out: callers hold no
// lock of theirs (only the device's own mutex is taken, never across the
// opening).
bool QDevice_Open(QDevice* device);
void QDevice_Close(QDevice* device);
Imbrexor* QDevice_Grabber(QDevice* device);
bool QDevice_IsAllowed(QDevice* device);
const char* QDevice_Name(const QDevice* device);

// The login's credentials callback; the context is a QDeviceAuth.
struct QDeviceAuth {
    QDevice* device;
    int32_t attempt;
};
int QDevice_AuthProc(char* user, char* password, void* context);
