// A component library for the loader tests: two components of type 'test'
// whose instances count calls, a second exported dispatcher, and start and
// stop functions that append a line to the file named by $QTTEST_LOG.
#include "platform/quicktime/quicktime.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The variable is read and the file is opened, appended to and closed on each call, so a test can
// set the path before loading and read complete lines while the library stays loaded. Without the
// variable nothing is written.
void Log(const char* what)
{
    if (const char* path = std::getenv("QTTEST_LOG"))
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", what);
            std::fclose(f);
        }
}

struct Storage {
    int32_t calls;
};

ComponentResult Open(Storage*, ComponentInstance self)
{
    // Each instance gets its own zeroed counter, which Close deletes.
    SetComponentInstanceStorage(self, new Storage{0});
    return noErr;
}
ComponentResult Close(Storage* s, ComponentInstance)
{
    delete s;
    return noErr;
}
ComponentResult Version(Storage*) { return 0x10002; }
// The range has five values, -4 through 0, one for each case in Dispatch; a new case there needs a
// matching change here.
ComponentResult CanDo(Storage*, int16_t selector) { return selector >= -4 && selector <= 0; }
ComponentResult Count(Storage* s) { return ++s->calls; }

template <auto F> ComponentResult Run(void* storage, ComponentParameters* params)
{
    return CallComponentFunctionWithStorageProcInfo(storage, params, ComponentCall<F>::Call, ComponentCall<F>::procInfo);
}

ComponentResult Dispatch(ComponentParameters* params, void* storage)
{
    switch (params->what) {
    case kComponentOpenSelect: return Run<&Open>(storage, params);
    case kComponentCloseSelect: return Run<&Close>(storage, params);
    case kComponentVersionSelect: return Run<&Version>(storage, params);
    case kComponentCanDoSelect: return Run<&CanDo>(storage, params);
    case 0: return Run<&Count>(storage, params);
    default: return badComponentSelector;
    }
}

int32_t Start()
{
    // The line is written before the failure check, so a refused start still leaves "start" in the
    // log.
    Log("start");
    return std::getenv("QTTEST_FAIL_START") ? -1 : 0;
}
void Stop() { Log("stop"); }

const char* const kStrings[] = {"Test device"};
const ComponentResource kResources[] = {
    {{QT_FOURCC("test"), QT_FOURCC("one "), QT_FOURCC("hlx "), 0, 0}, Dispatch,
     {"Test one", "First test component", 512, 1, kStrings}},
    {{QT_FOURCC("test"), QT_FOURCC("two "), QT_FOURCC("hlx "), 0, 0}, Dispatch, {"Test two", nullptr, 0, 0, nullptr}},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult QTTestOtherDispatch(ComponentParameters* params,
                                                                                      void* storage)
{
    // Only the version answer differs from Dispatch (0x30004 against 0x10002), which lets a caller
    // tell which dispatcher is in use.
    if (params->what == kComponentVersionSelect) return 0x30004;
    return Dispatch(params, storage);
}

// The count 2 must equal the number of entries in kResources. The direct extern "C" also gives
// this const object external linkage, which a namespace-scope const otherwise lacks.
extern "C" __attribute__((visibility("default"))) const ComponentLibrary QTComponentLibrary = {
    kComponentLibraryVersion, Start, Stop, 2, kResources};
