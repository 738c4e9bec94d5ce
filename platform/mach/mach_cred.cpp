// Mach layer: per-thread file-system credentials. setfsuid and setfsgid act
// on the calling thread only; both answer the previous value whatever
// happens, so every switch is checked with a second call.
#include "platform/mach/mach.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace {

bool SetFsGid(gid_t gid) {
    ::setfsgid(gid);
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

bool SetFsUid(uid_t uid) {
    ::setfsuid(uid);
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

}  // namespace

bool MachCred_SwitchThread(uid_t uid, gid_t gid) {
    if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) return false;
    // The group first, while the thread still has the process's own user;
    // reverting goes the other way round.
    if (SetFsGid(gid) && SetFsUid(uid)) return true;
    MachCred_RevertThread();
    return false;
}

bool MachCred_RevertThread() {
    bool uidOk = SetFsUid(::geteuid());
    bool gidOk = SetFsGid(::getegid());
    return uidOk && gidOk;
}
