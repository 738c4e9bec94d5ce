// Every way a process holding a descriptor of a shared region (as a
// receiver gets it: open for reading only) might try to write the region's
// pages: reopened for writing through /proc and mapped shared, written,
// written at an offset, mapped for reading and then made writable, a hole
// punched, truncated, mapped privately and written, the write seal added.
// For the tests of the message layer and of the servers that share memory
// through it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace machtest {

struct WriteRoute {
    const char* name;
    // Tries to write the region behind `fd` (`size` bytes, whole pages);
    // true when every call of the route succeeded.
    bool (*attempt)(int fd, uint64_t size);
};

inline int ReopenForWriting(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_RDWR | O_CLOEXEC);
}

// The byte every route writes.
inline constexpr uint8_t kWriteRouteMark = 0xE7;

inline bool WriteThroughMapping(int fd, uint64_t size, int prot, int flags, bool protectAfter) {
    void* p = ::mmap(nullptr, size, prot, flags, fd, 0);
    if (p == MAP_FAILED) return false;
    bool ok = !protectAfter || ::mprotect(p, size, PROT_READ | PROT_WRITE) == 0;
    if (ok) static_cast<volatile uint8_t*>(p)[0] = kWriteRouteMark;
    ::munmap(p, size);
    return ok;
}

inline const std::vector<WriteRoute>& WriteRoutes() {
    static const std::vector<WriteRoute> routes = {
        {"ReopenedAndMappedShared",
         [](int fd, uint64_t size) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && WriteThroughMapping(rw, size, PROT_READ | PROT_WRITE, MAP_SHARED, false);
             if (rw >= 0) ::close(rw);
             return ok;
         }},
        {"ReopenedAndWritten",
         [](int fd, uint64_t) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && ::write(rw, &kWriteRouteMark, 1) == 1;
             if (rw >= 0) ::close(rw);
             return ok;
         }},
        {"ReopenedAndWrittenAtAnOffset",
         [](int fd, uint64_t) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && ::pwrite(rw, &kWriteRouteMark, 1, 0) == 1;
             if (rw >= 0) ::close(rw);
             return ok;
         }},
        {"ReceivedDescriptorWritten", [](int fd, uint64_t) { return ::pwrite(fd, &kWriteRouteMark, 1, 0) == 1; }},
        {"ReceivedDescriptorMappedShared",
         [](int fd, uint64_t size) {
             return WriteThroughMapping(fd, size, PROT_READ | PROT_WRITE, MAP_SHARED, false);
         }},
        {"MappedForReadingThenMadeWritable",
         [](int fd, uint64_t size) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && WriteThroughMapping(rw, size, PROT_READ, MAP_SHARED, true);
             if (rw >= 0) ::close(rw);
             return ok;
         }},
        {"HolePunched",
         [](int fd, uint64_t size) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && ::fallocate(rw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                                                    static_cast<off_t>(size)) == 0;
             if (rw >= 0) ::close(rw);
             return ok;
         }},
        {"Truncated",
         [](int fd, uint64_t) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && ::ftruncate(rw, 0) == 0;
             if (rw >= 0) ::close(rw);
             return ok;
         }},
        {"WriteSealAdded",
         [](int fd, uint64_t) {
             const int rw = ReopenForWriting(fd);
             const bool ok = rw >= 0 && ::fcntl(rw, F_ADD_SEALS, F_SEAL_WRITE) == 0;
             if (rw >= 0) ::close(rw);
             return ok;
         }},
    };
    return routes;
}

// A copy of the region's first page, read through the descriptor.
inline std::string FirstPage(int fd) {
    std::string page(4096, '\0');
    const ssize_t n = ::pread(fd, page.data(), page.size(), 0);
    page.resize(n > 0 ? size_t(n) : 0);
    return page;
}

// Each route tried in turn on the region: the names of those whose calls
// succeeded or that changed the region's first page (empty when none did).
inline std::vector<std::string> RoutesThatWrote(int fd, uint64_t size) {
    std::vector<std::string> wrote;
    for (const WriteRoute& r : WriteRoutes()) {
        const std::string before = FirstPage(fd);
        const bool succeeded = r.attempt(fd, size);
        if (succeeded || FirstPage(fd) != before) wrote.push_back(r.name);
    }
    // Written privately the region stays as it was.
    const std::string before = FirstPage(fd);
    if (WriteThroughMapping(fd, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, false) && FirstPage(fd) != before)
        wrote.push_back("MappedPrivatelyAndWritten");
    return wrote;
}

}  // namespace machtest
