// Surroundings of the plug-in's end-to-end tests: a private service
// directory in which the assistant daemon is started on demand, a private
// node directory with simulated USB grabbers (the stand-in, in this
// process), private preference folders, the plug-in and the client
// framework started in this process, and counts of the plug-in's
// announcements. Any sanitizer report of the daemon fails the test.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <png.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "mac/assistant/tests/ix_daemon_env.h"
#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "mac/ioplugin/NorvaneCMIODevice.h"
#include "mac/ioplugin/NorvaneCMIOPlugIn.h"
#include "mac/ioplugin/NorvaneCMIOStream.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"
#include "platform/cmio/cmio.h"
#include "sim/usb_standin.h"

namespace cmiotest {

using namespace ixenv;

// The announcements of the plug-in, by object.
struct Heard {
    // Guards all the fields below. The host's callbacks write them while a test reads them, so
    // code outside this struct, such as CmioEnv::Devices, must take it too.
    std::mutex mu;
    std::set<CMIOObjectID> devices;  // published devices
    std::set<CMIOObjectID> streams;  // published streams
    int published = 0;
    // Counts dead devices and streams together, as `published` does for arrivals, so a device that
    // goes with its one stream adds 2.
    int died = 0;
    std::map<uint32_t, int> changes;  // by selector

    static Heard& Of()
    {
        // Never deleted, so an announcement that arrives while the process is exiting still finds
        // a live mutex.
        static Heard* h = new Heard;
        return *h;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mu);
        devices.clear();
        streams.clear();
        published = died = 0;
        changes.clear();
    }
    size_t Devices()
    {
        std::lock_guard<std::mutex> lock(mu);
        return devices.size();
    }
    int Died()
    {
        std::lock_guard<std::mutex> lock(mu);
        return died;
    }
    int Changes(uint32_t selector)
    {
        std::lock_guard<std::mutex> lock(mu);
        // Indexing adds a zero entry for a selector not heard yet, so even this read changes the
        // map and needs the lock.
        return changes[selector];
    }
    static void Published(void*, CMIOObjectID, CMIOObjectID id)
    {
        // The host is asked before the lock is taken, so `mu` is never held across a call into it.
        // Any class other than the device class is filed as a stream.
        CMIOHostObjectInfo info{};
        CMIOHost_ObjectInfo(id, &info);
        std::lock_guard<std::mutex> lock(Of().mu);
        Of().published++;
        (info.classID == kNorvaneCMIOClassDevice ? Of().devices : Of().streams).insert(id);
    }
    static void Died(void*, CMIOObjectID, CMIOObjectID id)
    {
        std::lock_guard<std::mutex> lock(Of().mu);
        Of().died++;
        // The id alone does not tell its kind, so it is erased from both sets; erasing an absent
        // id does nothing.
        Of().devices.erase(id);
        Of().streams.erase(id);
    }
    static void Changed(void*, CMIOObjectID, const CMIOObjectPropertyAddress* a)
    {
        std::lock_guard<std::mutex> lock(Of().mu);
        // Counts by selector whichever object changed: two devices announcing the same selector
        // once each give 2.
        Of().changes[a->mSelector]++;
    }
};

// Writes a w x h RGB PNG file whose pixels `pixel` gives.
inline bool WritePng(const std::string& path, int32_t w, int32_t h,
                     const std::function<void(int32_t x, int32_t y, uint8_t* rgb)>& pixel)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back to this setjmp with a nonzero value, so a failure in
    // a later png call also ends here and returns false, leaving a partial file behind.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One row without padding, reused for each line: 640 pixels take 1920 bytes. `pixel` is called
    // left to right, top row first.
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int32_t y = 0; y < h; y++) {
        for (int32_t x = 0; x < w; x++) pixel(x, y, &row[size_t(x) * 3]);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return true;
}

// Fixture for one test. The usual order is SavePrefs, MakePlugIn, Start on a device, then Next for
// its buffers. A derived fixture may replace the simulated grabbers after SetUp, provided it nulls
// the pointers it deletes, because TearDown uses them again.
class CmioEnv : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MakeDaemonRoot("cmio", env_, &root_));
        sim_ = UsbStandin_Create((root_ + "/nodes").c_str());
        ASSERT_NE(sim_, nullptr);
        g0_ = AddGrabber(sim_, 0, "HX20000", USBSTANDIN_TYPE_DVI);
        g1_ = AddGrabber(sim_, 1, "HX20001", USBSTANDIN_TYPE_KVM);
        ASSERT_EQ(RegisterDaemon(root_), MACH_OK);
        // The record outlives each test in the process, so it is emptied before the listener can
        // add to it.
        Heard::Of().Reset();
        // Static, so the address given to the host stays valid after SetUp returns. It is
        // installed before the plug-in loads so that no announcement is missed.
        static const CMIOHostListener listener{nullptr, Heard::Published, Heard::Died, Heard::Changed};
        CMIOHost_SetListener(&listener);
        NorvaneCMIOPlugInLoad();
        NorvaneCMIO_SetPollWait(5);
        NorvaneCMIOPlugIn_SetRetryInterval(0.02);
        // These settings last for the whole process, so TearDown sets each back to 0, which for
        // this one restores the default.
        IxFramework_SetReconnectDelay(20);
    }

    void TearDown() override
    {
        ReleasePlugIn();
        NorvaneCMIOPlugInUnload();
        NorvaneCMIO_SetPollWait(0);
        NorvaneCMIO_SetErrorTimeout(0);
        NorvaneCMIOPlugIn_SetRetryInterval(0);
        IxFramework_SetReconnectDelay(0);
        CMIOHost_SetListener(nullptr);
        // The daemon ends before the simulated devices are deleted and before the reports are
        // read, so a report written as it exits is still found.
        StopDaemon();
        UsbStandin_Delete(extra_);
        UsbStandin_Delete(sim_);
        if (DIR* d = opendir((root_ + "/reports").c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                ADD_FAILURE() << "daemon report " << e->d_name << ":\n" << ReadFile(root_ + "/reports/" + e->d_name);
            }
            closedir(d);
        }
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }

    static UsbStandinGrabber* AddGrabber(UsbStandin* s, int index, const char* serial, uint32_t type)
    {
        UsbStandinGrabber* g = UsbStandin_AddGrabber(s, index, serial, type);
        // 60000 is in millihertz, that is 60 Hz.
        if (g) UsbStandin_SetMode(g, 640, 480, 60000);  // small frames keep the sanitizers quick
        return g;
    }

    void StopDaemon(int signal = SIGTERM)
    {
        // Only daemons of this test's own service directory are signalled. Waiting for each to go
        // lets a test rely on the next request starting a new one.
        for (pid_t pid : DaemonPids(root_ + "/services")) {
            kill(pid, signal);
            EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "the daemon did not end";
        }
    }

    // Writes the user's QuickTime-source preferences (before the plug-in asks).
    void SavePrefs(void (*edit)(ZetPrefsQTParams*))
    {
        ZetPrefsQT* prefs = ZetPrefsQT_Create();
        ASSERT_NE(prefs, nullptr);
        // `edit` is a plain function pointer, so a lambda passed here cannot capture; a test with
        // a parameter has to reach it through a static, as BoardColours does.
        edit(ZetPrefsQT_Params(prefs));
        ASSERT_TRUE(ZetPrefsQT_Save(prefs));
        ZetPrefsQT_Delete(prefs);
    }

    // The plug-in made through its factory and interface, initialised.
    CMIOHardwarePlugInRef MakePlugIn(bool withObjectID = true)
    {
        CFUUIDRef type = CFUUIDCreateFromUUIDBytes(nullptr, kCMIOHardwarePlugInTypeIDBytes);
        void* instance = NorvaneCMIOPlugInFactory(nullptr, type);
        CFRelease(type);
        EXPECT_NE(instance, nullptr);
        if (!instance) return nullptr;
        // Must be set before the initialise calls, since I() goes through it. A failed initialise
        // only records a failure, and the plug-in is still returned.
        plugIn_ = static_cast<CMIOHardwarePlugInRef>(instance);
        if (withObjectID) {
            CMIOObjectCreate(nullptr, kCMIOObjectSystemObject, CMIO_FOURCC("aplg"), &plugInID_);
            EXPECT_EQ(I()->InitializeWithObjectID(plugIn_, plugInID_), 0);
        } else {
            EXPECT_EQ(I()->Initialize(plugIn_), 0);
        }
        return plugIn_;
    }

    void ReleasePlugIn()
    {
        // Buffers still queued carry a reference each, so they are released before their queue.
        // Clearing the list and nulling plugIn_ makes a second call harmless, which matters when a
        // derived TearDown has already called this.
        for (CMSimpleQueueRef q : queues_) {
            while (const void* e = CMSimpleQueueDequeue(q)) CFRelease(static_cast<CFTypeRef>(e));
            CFRelease(q);
        }
        queues_.clear();
        if (plugIn_) I()->Release(plugIn_);
        plugIn_ = nullptr;
    }

    // Dereferences plugIn_, so it is valid only between a successful MakePlugIn and ReleasePlugIn.
    CMIOHardwarePlugInInterface* I() { return *plugIn_; }
    NorvaneCMIOPlugIn* P() { return reinterpret_cast<NorvaneCMIOPlugIn*>(plugIn_); }

    // A copy in ascending id order, so a test can loop over it while devices come and go.
    std::vector<CMIOObjectID> Devices()
    {
        std::lock_guard<std::mutex> lock(Heard::Of().mu);
        return {Heard::Of().devices.begin(), Heard::Of().devices.end()};
    }

    OSStatus Get(CMIOObjectID id, CMIOObjectPropertyAddress a, void* data, uint32_t size, uint32_t* used = nullptr)
    {
        uint32_t u = 0;
        const OSStatus s = I()->ObjectGetPropertyData(plugIn_, id, &a, 0, nullptr, size, &u, data);
        if (used) *used = u;
        return s;
    }
    // The array parameters accept only four-character literals, the fifth char being the
    // terminator; another length does not compile.
    uint32_t U32(CMIOObjectID id, const char (&sel)[5], const char (&scope)[5] = "glob")
    {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(Get(id, {CMIO_FOURCC(sel), CMIO_FOURCC(scope), 0}, &v, 4), 0) << sel;
        return v;
    }
    double F64(CMIOObjectID id, const char (&sel)[5])
    {
        double v = -1;
        EXPECT_EQ(Get(id, {CMIO_FOURCC(sel), kCMIOObjectPropertyScopeGlobal, 0}, &v, 8), 0) << sel;
        return v;
    }
    std::string Str(CMIOObjectID id, const char (&sel)[5])
    {
        CFTypeRef s = nullptr;
        if (Get(id, {CMIO_FOURCC(sel), kCMIOObjectPropertyScopeGlobal, 0}, &s, 8) != 0) return "<none>";
        std::string text = CFStringGetCStringPtr(s) ? CFStringGetCStringPtr(s) : "<not a string>";
        CFRelease(s);
        return text;
    }
    // Room for 4 bytes holds one id, so this suits devices with a single input stream.
    CMIOObjectID StreamOf(CMIOObjectID device) { return U32(device, "stm#", "inpt"); }

    // Starts the device's stream with a buffer queue of ours.
    CMSimpleQueueRef Start(CMIOObjectID device)
    {
        CMSimpleQueueRef q = nullptr;
        EXPECT_EQ(I()->StreamCopyBufferQueue(plugIn_, StreamOf(device), nullptr, nullptr, &q), 0);
        // The fixture keeps the queue's reference and ReleasePlugIn gives it back, so callers must
        // not release the returned queue.
        if (q) queues_.push_back(q);
        EXPECT_EQ(I()->DeviceStartStream(plugIn_, device, StreamOf(device)), 0);
        return q;
    }

    // The next sample buffer of the queue (waits with a safety limit), or NULL.
    static CMSampleBufferRef Next(CMSimpleQueueRef q, int limitMs = 20000)
    {
        const void* e = nullptr;
        // Dequeuing passes the buffer's reference to the caller, who must CFRelease it; on timeout
        // `e` is still null.
        Eventually([&] { return (e = CMSimpleQueueDequeue(q)) != nullptr; }, limitMs);
        return static_cast<CMSampleBufferRef>(const_cast<void*>(e));
    }

    std::string root_;
    Env env_;
    UsbStandin* sim_ = nullptr;
    // Not made by SetUp; a test that needs a second simulator stores it here and TearDown deletes
    // it.
    UsbStandin* extra_ = nullptr;
    // Both grabbers belong to sim_ and must not be used once it is deleted.
    UsbStandinGrabber* g0_ = nullptr;
    UsbStandinGrabber* g1_ = nullptr;
    CMIOHardwarePlugInRef plugIn_ = nullptr;
    // Stays 0 when MakePlugIn is called without an object id.
    CMIOObjectID plugInID_ = 0;
    std::vector<CMSimpleQueueRef> queues_;
};

}  // namespace cmiotest
