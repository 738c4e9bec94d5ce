// Test rig: a device node in a private node directory whose control command
// runs a test's function inside a KernRequestScope, so that code under test
// sees a real client request (its memory, its process and thread). The
// client is this process, calling through the node layer.
#pragma once

#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

class RequestRig {
public:
    RequestRig()
    {
        char tmpl[] = "/tmp/kern-rig-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        server_ = DevNodeServer_Create(dir_.c_str());
        if (!server_ || DevNodeServer_AddNode(server_, "kernrig0", &kSwitch, this) != 0) return;
        setenv("HALCYX_DEV_DIR", dir_.c_str(), 1);
        fd_ = DevNode_Open("kernrig0", 2);
    }
    ~RequestRig()
    {
        if (fd_ >= 0) DevNode_Close(fd_);
        DevNodeServer_Delete(server_);
        unsetenv("HALCYX_DEV_DIR");
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    // The client's connection (to lend it buffers).
    int Fd() const { return fd_; }

    // Runs fn on the server's thread inside a request that offers the given
    // window of this process's memory; returns what fn returned (>= 0) or
    // the node layer's error.
    int Run(const std::function<int()>& fn, const void* window = nullptr, uint64_t windowLength = 0)
    {
        // The socket between client and handler is invisible to the thread
        // sanitizer; the mutex orders the test's data both ways.
        {
            std::lock_guard<std::mutex> g(m_);
            fn_ = &fn;
        }
        DevNodeWindow w{reinterpret_cast<uint64_t>(window), windowLength};
        uint32_t record = 0;
        const int r = DevNode_Ioctl(fd_, kCommand, &record, window ? &w : nullptr, window ? 1 : 0);
        std::lock_guard<std::mutex> g(m_);
        fn_ = nullptr;
        return r;
    }

private:
    static constexpr uint32_t kCommand = DEVNODE_IOC_IN | DEVNODE_IOC_OUT | (4u << 16) | ('K' << 8) | 1;

    static int Ioctl(DevNodeRequest* rq, uint32_t, void*, uint32_t)
    {
        auto* rig = static_cast<RequestRig*>(rq->node);
        std::lock_guard<std::mutex> g(rig->m_);
        KernRequestScope scope(rq);
        const int r = (*rig->fn_)();
        return r < 0 ? r : 0;
    }
    static constexpr DevNodeSwitch kSwitch = {nullptr, nullptr, nullptr, Ioctl};

    std::string dir_;
    DevNodeServer* server_ = nullptr;
    int fd_ = -1;
    std::mutex m_;
    const std::function<int()>* fn_ = nullptr;
};
