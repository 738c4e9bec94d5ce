// Mach layer: memory that travels out of line. Regions of MachVm_Allocate are
// memfd pages sealed in place when sent; shared regions are sealed against
// new writers when first sent; other memory is copied into a fresh sealed
// memfd; received memory is checked and mapped read-only, or read with pread
// when it is not sealed.
#include "platform/mach/mach_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace machi {

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// A shared region: fixed size, so no receiver's mapping can fault.
constexpr unsigned kSharedSeals = F_SEAL_SHRINK | F_SEAL_GROW;
// Added when a shared region is first sent: from then on no new writable
// mapping of it can be made and no write(2) reaches it, whoever holds a
// descriptor (a receiver may reopen its read-only one through /proc for
// writing); the mappings made before, the sender's and those of the servers
// it lent the region to, keep writing. Nobody can change the seals after.
constexpr unsigned kSharedSentSeals = F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

struct Region {
    int fd;
    uint64_t size;  // mapped bytes, whole pages
    bool sealed;    // sent once: read-only now, or (shared) sealed against new writers
    bool shared;    // MachVm_AllocateShared: sent read-only, stays writable here
};

struct Regions {
    std::mutex mu;
    std::map<uintptr_t, Region> byAddress;
};

Regions& R() {
    static Regions* r = new Regions;
    return *r;
}

int NewMemfd(uint64_t size) {
    int fd = ::memfd_create("halcyx-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

uint64_t PageRound(uint64_t size) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) & ~(page - 1);
}

int VmSealedFd(const void* address, uint64_t size, bool* shared) {
    if (shared) *shared = false;
    Regions& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.byAddress.find(reinterpret_cast<uintptr_t>(address));
    if (it == r.byAddress.end() || size > it->second.size) return kVmSendACopy;
    Region& g = it->second;
    if (shared) *shared = g.shared;
    if (g.shared) {
        // A copy would leave the receiver with pages its sender no longer
        // writes: a shared region that cannot be passed is a failure.
        if (!g.sealed) {
            if (::fcntl(g.fd, F_ADD_SEALS, kSharedSentSeals) != 0) return kVmSharedUnpassable;
            g.sealed = true;
        }
        // A descriptor of its own, open for reading only; reopened for
        // writing it still cannot write (the seals above).
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", g.fd);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        return fd >= 0 ? fd : kVmSharedUnpassable;
    }
    if (!g.sealed) {
        // The write seal takes only while no shared mapping may write: hold
        // the range with an inaccessible placeholder, seal, then map the same
        // pages back read-only at the same address. The contents stay in the
        // memfd; no other mapping can slip into the range meanwhile.
        void* base = const_cast<void*>(address);
        if (::mmap(base, g.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) return kVmSendACopy;
        bool sealed = ::fcntl(g.fd, F_ADD_SEALS, kSeals) == 0;
        void* p = ::mmap(base, g.size, sealed ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, g.fd, 0);
        if (p == MAP_FAILED || !sealed) return kVmSendACopy;
        g.sealed = true;
    }
    int fd = ::fcntl(g.fd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : kVmSendACopy;
}

int VmCopyToMemfd(const void* address, uint64_t size) {
    int fd = NewMemfd(size);
    if (fd < 0) return -1;
    // pwrite reads the caller's bytes in the kernel: a bad range fails
    // (EFAULT) instead of faulting here.
    const char* p = static_cast<const char*>(address);
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void* VmMapReceived(int fd, uint64_t size, uint64_t* copyBudget, bool acceptShared) {
    if (size == 0 || size > MACH_OOL_SIZE_MAX) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size) return nullptr;
    uint64_t mapped = PageRound(size);
    int seals = ::fcntl(fd, F_GET_SEALS);
    const auto has = [&](unsigned want) { return seals >= 0 && (static_cast<unsigned>(seals) & want) == want; };
    if (has(kSeals) || (acceptShared && has(kSharedSeals | F_SEAL_FUTURE_WRITE))) {
        // Sealed: nobody can shrink it, so the mapping never faults, and
        // nobody can change it or (shared memory) write it but through a
        // mapping its sender made before sending it.
        void* p = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Not sealed: read a private copy, so a later truncate cannot hurt us.
    if (size > *copyBudget) return nullptr;
    *copyBudget -= size;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, static_cast<char*>(p) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::munmap(p, mapped);
            return nullptr;
        }
        done += static_cast<uint64_t>(n);
    }
    ::mprotect(p, mapped, PROT_READ);
    return p;
}

}  // namespace machi

using namespace machi;

namespace {

// A new region of whole zero-filled pages in a memfd of its own, mapped
// writable here; a shared one sealed at once against shrinking and growing.
void* NewRegion(uint64_t size, bool shared) {
    if (size == 0 || size > MACH_OOL_SIZE_MAX) return nullptr;
    uint64_t mapped = PageRound(size);
    int fd = NewMemfd(mapped);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || (shared && ::fcntl(fd, F_ADD_SEALS, kSharedSeals) != 0)) {
        if (p != MAP_FAILED) ::munmap(p, mapped);
        ::close(fd);
        return nullptr;
    }
    Regions& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    r.byAddress[reinterpret_cast<uintptr_t>(p)] = Region{fd, mapped, false, shared};
    return p;
}

}  // namespace

void* MachVm_Allocate(uint64_t size) { return NewRegion(size, false); }

void* MachVm_AllocateShared(uint64_t size) { return NewRegion(size, true); }

int MachVm_RegionFd(const void* address) {
    Regions& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.byAddress.find(reinterpret_cast<uintptr_t>(address));
    if (it == r.byAddress.end() || !it->second.shared) return -1;
    return ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
}

void MachVm_Deallocate(void* address, uint64_t size) {
    if (!address) return;
    {
        Regions& r = R();
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.byAddress.find(reinterpret_cast<uintptr_t>(address));
        if (it != r.byAddress.end()) {
            ::munmap(address, it->second.size);
            ::close(it->second.fd);
            r.byAddress.erase(it);
            return;
        }
    }
    if (size) ::munmap(address, PageRound(size));
}
