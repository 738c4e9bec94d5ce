// cmiohost: a small host for video-source plug-ins. It loads a plug-in
// library (dlopen, its factory symbol, and optional start and stop entries),
// creates and initialises the plug-in, and runs commands read one per line
// (from a file given as the argument, else from standard input), printing
// answer lines, so scripts and tests can drive a plug-in as an application
// would: devices and their properties, streams started and stopped, frames
// pulled from a stream's queue (written as PNG files on request), and the
// counts of the plug-in's announcements. A picture file is written whole or
// not at all (a full disk or the file-size limit leaves the file that was
// there, or none); one that could not be written is answered with its path
// and the cause, said on standard error too, and makes the exit status 1.
//
// Commands:
//   load PATH FACTORY [START STOP]  load the library, call START, make the plug-in
//   init                             initialise with a new object id
//   wait COUNT [MS]                  wait until at least COUNT devices are published
//                                    ("ok N" with the number published, or after
//                                    MS, 20000 by default, "error N devices")
//   devices                          "device ID NAME" per published device, then "end"
//   props ID                         the object's properties, then "end"
//   start ID | stop ID               the device's stream
//   frames ID COUNT [PNG-PREFIX]     COUNT frames of the device's stream, each saved
//                                    as PNG-PREFIXi.png ("error png PATH: CAUSE"
//                                    for one that could not be)
//   counts                           "published P died D changed C"
//   teardown | release | quit
#include "platform/cmio/cmio.h"
#include "platform/imageio/imageio.h"

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>


namespace {

struct Host {
    void* library = nullptr;
    void (*stopEntry)() = nullptr;
    CMIOHardwarePlugInRef plugIn = nullptr;
    CMIOObjectID plugInID = 0;
    std::mutex mu;
    std::condition_variable changed;
    std::set<CMIOObjectID> devices;  // published devices
    int published = 0, died = 0, propertyChanges = 0;
    std::map<CMIOObjectID, CMSimpleQueueRef> queues;  // by stream
    std::condition_variable queueAltered;
    int alterations = 0;
    bool failed = false;  // a picture asked for was not saved: the exit status is 1
};

Host gHost;

void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

std::string Code(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(v >> shift);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// A status as "0", as its four characters, or as a number.
std::string Status(OSStatus status)
{
    if (status == 0) return "0";
    const std::string code = Code(uint32_t(status));
    return code.find('?') == std::string::npos ? code : std::to_string(status);
}

void OnPublished(void*, CMIOObjectID, CMIOObjectID object)
{
    CMIOHostObjectInfo info{};
    std::lock_guard<std::mutex> lock(gHost.mu);
    gHost.published++;
    if (CMIOHost_ObjectInfo(object, &info) && info.classID == CMIO_FOURCC("adev")) gHost.devices.insert(object);
    gHost.changed.notify_all();
}

void OnDied(void*, CMIOObjectID, CMIOObjectID object)
{
    std::lock_guard<std::mutex> lock(gHost.mu);
    gHost.died++;
    gHost.devices.erase(object);
    gHost.changed.notify_all();
}

void OnChanged(void*, CMIOObjectID, const CMIOObjectPropertyAddress*)
{
    std::lock_guard<std::mutex> lock(gHost.mu);
    gHost.propertyChanges++;
}

void OnQueueAltered(CMIOStreamID, void*, void*)
{
    std::lock_guard<std::mutex> lock(gHost.mu);
    gHost.alterations++;
    gHost.queueAltered.notify_all();
}

CMIOHardwarePlugInInterface* I()
{
    return *gHost.plugIn;
}

CMIOObjectPropertyAddress Glob(const char (&s)[5], const char (&scope)[5] = "glob")
{
    return {CMIO_FOURCC(s), CMIO_FOURCC(scope), 0};
}

bool GetData(CMIOObjectID id, const CMIOObjectPropertyAddress& a, std::vector<uint8_t>* out)
{
    uint32_t size = 0;
    if (I()->ObjectGetPropertyDataSize(gHost.plugIn, id, &a, 0, nullptr, &size) != 0) return false;
    out->assign(std::max<uint32_t>(size, 8), 0);
    uint32_t used = 0;
    if (I()->ObjectGetPropertyData(gHost.plugIn, id, &a, 0, nullptr, size, &used, out->data()) != 0) return false;
    out->resize(used);
    return true;
}

// A property as text, or "-" when absent.
std::string Text(CMIOObjectID id, const CMIOObjectPropertyAddress& a, char kind)
{
    std::vector<uint8_t> d;
    if (!GetData(id, a, &d)) return "-";
    char buffer[256];
    switch (kind) {
    case 'o': {  // a platform object, described and released
        if (d.size() != 8) return "?";
        CFTypeRef object;
        std::memcpy(&object, d.data(), 8);
        if (CFGetKind(object) == kCmKindArray) {
            snprintf(buffer, sizeof buffer, "array of %ld", long(CFArrayGetCount(object)));
        } else {
            CFDescribe(object, buffer, sizeof buffer);
        }
        CFRelease(object);
        return buffer;
    }
    case 'u': {  // 32-bit words
        std::string s;
        for (size_t i = 0; i + 4 <= d.size(); i += 4) {
            uint32_t v;
            std::memcpy(&v, &d[i], 4);
            snprintf(buffer, sizeof buffer, "%s%u", s.empty() ? "" : ",", v);
            s += buffer;
        }
        return s.empty() ? "empty" : s;
    }
    case 'c': {  // a four-character code
        if (d.size() < 4) return "?";
        uint32_t v;
        std::memcpy(&v, d.data(), 4);
        return Code(v);
    }
    case 'd': {  // doubles
        std::string s;
        for (size_t i = 0; i + 8 <= d.size(); i += 8) {
            double v;
            std::memcpy(&v, &d[i], 8);
            snprintf(buffer, sizeof buffer, "%s%.2f", s.empty() ? "" : ",", v);
            s += buffer;
        }
        return s;
    }
    case 'b':
        return d.size() == 1 ? (d[0] ? "true" : "false") : "?";
    }
    return "?";
}

CMIOObjectID StreamOf(CMIOObjectID device)
{
    std::vector<uint8_t> d;
    if (!GetData(device, Glob("stm#", "inpt"), &d) || d.size() < 4) return 0;
    CMIOObjectID id;
    std::memcpy(&id, d.data(), 4);
    return id;
}

void Props(CMIOObjectID id)
{
    CMIOHostObjectInfo info{};
    if (!CMIOHost_ObjectInfo(id, &info)) {
        Say("error no object %u", id);
        return;
    }
    static const struct {
        const char* selector;
        const char* scope;
        char kind;
    } kDevice[] = {{"clas", "glob", 'c'}, {"lmak", "glob", 'o'}, {"lnam", "glob", 'o'}, {"uid ", "glob", 'o'},
                   {"muid", "glob", 'o'}, {"plug", "glob", 'u'}, {"dflt", "inpt", 'u'}, {"dflt", "outp", 'u'},
                   {"tran", "glob", 'c'}, {"livn", "glob", 'u'}, {"sbyu", "glob", 'u'}, {"pmac", "glob", 'b'},
                   {"stm#", "inpt", 'u'}, {"oink", "glob", 'u'}, {"pmnh", "glob", 'u'}, {"goin", "glob", 'u'},
                   {"gone", "glob", 'u'}, {"vdig", "glob", 'c'}, {"plud", "inpt", 'o'}, {"ownd", "glob", 'u'}},
      kStream[] = {{"clas", "glob", 'c'}, {"sdir", "glob", 'u'}, {"nfr#", "glob", 'd'}, {"mfrt", "glob", 'd'},
                   {"frrg", "glob", 'd'}, {"nfrt", "glob", 'd'}, {"pft ", "glob", 'o'}, {"pfta", "glob", 'o'},
                   {"pmcl", "glob", 'o'}, {"ownd", "glob", 'u'}};
    const bool device = info.classID == CMIO_FOURCC("adev");
    const auto* table = device ? kDevice : kStream;
    const size_t n = device ? std::size(kDevice) : std::size(kStream);
    for (size_t i = 0; i < n; i++) {
        CMIOObjectPropertyAddress a{};
        char sel[5] = {}, scope[5] = {};
        std::memcpy(sel, table[i].selector, 4);
        std::memcpy(scope, table[i].scope, 4);
        a.mSelector = (uint32_t(uint8_t(sel[0])) << 24) | (uint32_t(uint8_t(sel[1])) << 16) |
                      (uint32_t(uint8_t(sel[2])) << 8) | uint8_t(sel[3]);
        a.mScope = (uint32_t(uint8_t(scope[0])) << 24) | (uint32_t(uint8_t(scope[1])) << 16) |
                   (uint32_t(uint8_t(scope[2])) << 8) | uint8_t(scope[3]);
        Say("%s %s %s", table[i].selector, table[i].scope, Text(id, a, table[i].kind).c_str());
    }
    Say("end");
}

// ---- Frames ----

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

void Yuv(int y, int u, int v, uint8_t* rgb)
{
    const int c = y - 16, d = u - 128, e = v - 128;
    rgb[0] = Clamp((298 * c + 409 * e + 128) >> 8);
    rgb[1] = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
    rgb[2] = Clamp((298 * c + 516 * d + 128) >> 8);
}

// Saves the frame as an RGB PNG file, whole or not at all; false with the
// cause in *error (an errno value).
bool WritePng(const std::string& path, const uint8_t* data, size_t length, FourCharCode format, int32_t w, int32_t h,
              int* error)
{
    const size_t bpp = format == kCVPixelFormatType_24RGB ? 3 : 2;
    if (w <= 0 || h <= 0 || w > IMAGEIO_MAX_SIDE || h > IMAGEIO_MAX_SIDE || length < size_t(w) * size_t(h) * bpp) {
        *error = EINVAL;
        return false;
    }
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < size_t(w) * size_t(h); i += (bpp == 2 ? 2 : 1)) {
        if (bpp == 3) {
            std::memcpy(&rgb[i * 3], data + i * 3, 3);
            continue;
        }
        const uint8_t* p = data + i * 2;
        int y0, y1, u, v;
        if (format == kCVPixelFormatType_422YpCbCr8) {  // U Y0 V Y1
            u = p[0], y0 = p[1], v = p[2], y1 = p[3];
        } else {  // Y0 U Y1 V
            y0 = p[0], u = p[1], y1 = p[2], v = p[3];
        }
        Yuv(y0, u, v, &rgb[i * 3]);
        if (i + 1 < size_t(w) * size_t(h)) Yuv(y1, u, v, &rgb[i * 3 + 3]);
    }
    return IMAGEIO_WritePng(path.c_str(), rgb.data(), w, h, w * 3, error);
}

uint64_t Sum(const uint8_t* data, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (size_t i = 0; i < n; i++) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

void Frames(CMIOObjectID device, int count, const std::string& prefix, int limitMs)
{
    const CMIOObjectID stream = StreamOf(device);
    CMSimpleQueueRef queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(gHost.mu);
        auto it = gHost.queues.find(stream);
        if (it != gHost.queues.end()) queue = it->second;
    }
    if (!queue) {
        Say("error not started");
        return;
    }
    for (int i = 0; i < count; i++) {
        const void* element = nullptr;
        {
            std::unique_lock<std::mutex> lock(gHost.mu);
            gHost.queueAltered.wait_for(lock, std::chrono::milliseconds(limitMs),
                                        [&] { return CMSimpleQueueGetCount(queue) > 0; });
            element = CMSimpleQueueDequeue(queue);
        }
        if (!element) {
            Say("error no frame");
            return;
        }
        CMSampleBufferRef sample = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
        CMSampleTimingInfo timing{};
        CMSampleBufferGetSampleTimingInfo(sample, 0, &timing);
        CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
        const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(format);
        char* data = nullptr;
        size_t length = 0;
        CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(sample), 0, nullptr, &length, &data);
        int64_t host = 0;
        CFNumberGetValue(CMGetAttachment(sample, kCMIOSampleBufferAttachmentKey_HostTime, nullptr),
                         kCFNumberSInt64Type, &host);
        Say("frame %" PRIu64 " pts %" PRId64 " dur %" PRId64 " size %zu %dx%d %s sum %016" PRIx64 " host %d",
            CMIOSampleBufferGetSequenceNumber(sample), timing.presentationTimeStamp.value, timing.duration.value,
            length, dims.width, dims.height, Code(CMFormatDescriptionGetMediaSubType(format)).c_str(),
            Sum(reinterpret_cast<const uint8_t*>(data), length), host != 0);
        if (!prefix.empty()) {
            const std::string path = prefix + std::to_string(i) + ".png";
            int error = 0;
            if (!WritePng(path, reinterpret_cast<const uint8_t*>(data), length,
                          CMFormatDescriptionGetMediaSubType(format), dims.width, dims.height, &error)) {
                const char* cause = error == EINVAL ? "the frame is no picture of its size" : std::strerror(error);
                Say("error png %s: %s", path.c_str(), cause);
                std::fprintf(stderr, "cmiohost: cannot write %s: %s\n", path.c_str(), cause);
                gHost.failed = true;
            }
        }
        CFRelease(sample);
    }
    Say("end");
}

// ---- Commands ----

bool Load(const std::string& path, const std::string& factory, const std::string& start, const std::string& stop)
{
    gHost.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!gHost.library) return false;
    auto make = reinterpret_cast<CMIOPlugInFactoryFunction>(dlsym(gHost.library, factory.c_str()));
    if (!make) return false;
    if (!start.empty()) {
        auto entry = reinterpret_cast<void (*)()>(dlsym(gHost.library, start.c_str()));
        if (!entry) return false;
        entry();
    }
    if (!stop.empty()) gHost.stopEntry = reinterpret_cast<void (*)()>(dlsym(gHost.library, stop.c_str()));
    CFUUIDRef type = CFUUIDCreateFromUUIDBytes(nullptr, kCMIOHardwarePlugInTypeIDBytes);
    void* instance = make(nullptr, type);
    CFRelease(type);
    if (!instance) return false;
    auto* iunknown = *static_cast<CMIOHardwarePlugInInterface**>(instance);
    void* plugIn = nullptr;
    if (iunknown->QueryInterface(instance, kCMIOHardwarePlugInInterfaceIDBytes, &plugIn) != 0 || !plugIn) return false;
    iunknown->Release(instance);  // the interface holds its own reference
    gHost.plugIn = static_cast<CMIOHardwarePlugInRef>(plugIn);
    return true;
}

void Release()
{
    for (auto& [stream, queue] : gHost.queues) {
        while (const void* e = CMSimpleQueueDequeue(queue)) CFRelease(static_cast<CFTypeRef>(e));
        CFRelease(queue);
    }
    gHost.queues.clear();
    if (gHost.plugIn) I()->Release(gHost.plugIn);
    gHost.plugIn = nullptr;
}

void Unload()
{
    Release();
    if (gHost.stopEntry) gHost.stopEntry();
    gHost.stopEntry = nullptr;
    // The library stays mapped until the host ends, so that a sanitizer's
    // report at exit can still name the plug-in's functions.
    gHost.library = nullptr;
}

bool Run(const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty() || command[0] == '#') return true;
    if (command == "quit") return false;
    if (command == "load") {
        std::string path, factory, start, stop;
        in >> path >> factory >> start >> stop;
        Say(Load(path, factory, start, stop) ? "ok" : "error load %s", path.c_str());
        return true;
    }
    if (!gHost.plugIn) {
        Say("error no plug-in");
        return true;
    }
    if (command == "init") {
        CMIOObjectCreate(nullptr, kCMIOObjectSystemObject, CMIO_FOURCC("aplg"), &gHost.plugInID);
        Say("ok %d", int(I()->InitializeWithObjectID(gHost.plugIn, gHost.plugInID)));
    } else if (command == "wait") {
        size_t count = 0;
        int ms = 20000;
        in >> count >> ms;
        std::unique_lock<std::mutex> lock(gHost.mu);
        const bool ok = gHost.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                               [&] { return gHost.devices.size() >= count; });
        Say(ok ? "ok %zu" : "error %zu devices", gHost.devices.size());
    } else if (command == "devices") {
        std::set<CMIOObjectID> devices;
        {
            std::lock_guard<std::mutex> lock(gHost.mu);
            devices = gHost.devices;
        }
        for (CMIOObjectID id : devices) Say("device %u %s", id, Text(id, Glob("lnam"), 'o').c_str());
        Say("end");
    } else if (command == "props") {
        CMIOObjectID id = 0;
        in >> id;
        Props(id);
    } else if (command == "stream") {
        CMIOObjectID id = 0;
        in >> id;
        Say("stream %u", StreamOf(id));
    } else if (command == "start" || command == "stop") {
        CMIOObjectID id = 0;
        in >> id;
        const CMIOObjectID stream = StreamOf(id);
        if (command == "start") {
            CMSimpleQueueRef queue = nullptr;
            const OSStatus q = I()->StreamCopyBufferQueue(gHost.plugIn, stream, OnQueueAltered, nullptr, &queue);
            if (q == 0) {
                std::lock_guard<std::mutex> lock(gHost.mu);
                if (!gHost.queues.emplace(stream, queue).second) CFRelease(queue);
            }
            Say("ok %s", Status(I()->DeviceStartStream(gHost.plugIn, id, stream)).c_str());
        } else {
            Say("ok %s", Status(I()->DeviceStopStream(gHost.plugIn, id, stream)).c_str());
        }
    } else if (command == "frames") {
        CMIOObjectID id = 0;
        int count = 0, limit = 20000;
        std::string prefix;
        in >> id >> count >> prefix;
        if (prefix == "-") prefix.clear();
        Frames(id, count, prefix, limit);
    } else if (command == "counts") {
        std::lock_guard<std::mutex> lock(gHost.mu);
        Say("published %d died %d changed %d", gHost.published, gHost.died, gHost.propertyChanges);
    } else if (command == "teardown") {
        Say("ok %d", int(I()->Teardown(gHost.plugIn)));
    } else if (command == "release") {
        Release();
        Say("ok");
    } else {
        Say("error unknown command %s", command.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // A picture past the file-size limit fails as on a full disk instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    FILE* in = stdin;
    if (argc > 2 || (argc == 2 && !(in = fopen(argv[1], "r")))) {
        fprintf(stderr, "usage: %s [COMMAND-FILE]\n", argv[0]);
        return 2;
    }
    const CMIOHostListener listener = {nullptr, OnPublished, OnDied, OnChanged};
    CMIOHost_SetListener(&listener);
    char line[4096];
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!Run(line)) break;
    }
    Unload();
    CMIOHost_SetListener(nullptr);
    if (in != stdin) fclose(in);
    return gHost.failed ? 1 : 0;
}
