// Test service for the bootstrap tests: checks in under the name given as
// HALCYX_TEST_SERVICE, appends its process id to $HALCYX_TEST_PIDS, answers
// each request with its body (id + 100) and exits on request id 999 or after
// two idle seconds.
#include "platform/mach/mach.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool g_quit = false;

bool Echo(MachMsgHeader* request, MachMsgHeader* reply, void*) {
    if (request->id == 999) g_quit = true;
    uint32_t size = request->size <= 256 ? request->size : 24;
    std::memcpy(reply, request, size);
    reply->bits &= ~MACH_MSGH_BITS_COMPLEX;
    reply->size = size < 36 ? 36 : size;
    reply->id = request->id + 100;
    reply->local = 0;
    if (request->bits & MACH_MSGH_BITS_COMPLEX) MachMsg_Destroy(request);
    return true;
}

}  // namespace

int main() {
    const char* name = std::getenv("HALCYX_TEST_SERVICE");
    MachPortName port = 0;
    if (!name || Bootstrap_CheckIn(name, &port) != MACH_OK) return 1;
    if (const char* pids = std::getenv("HALCYX_TEST_PIDS")) {
        int fd = ::open(pids, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        char line[32];
        int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::getpid()));
        if (fd >= 0) {
            (void)!::write(fd, line, static_cast<size_t>(n));
            ::close(fd);
        }
    }
    while (!g_quit) {
        if (MachMsg_ServerOnce(port, 300, 300, Echo, nullptr, 2000) != MACH_OK) break;
    }
    return 0;
}
