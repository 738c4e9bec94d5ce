// Component registry of the QuickTime layer: registration and search by
// description, instances with their storage, calls through the entry point,
// the checked call of a routine by its procedure information, string lists,
// and component libraries loaded from shared objects.
#include "platform/quicktime/quicktime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

// A Component is the address of this record. The strings structure is copied, but not the list its
// strings pointer refers to, so that list has to stay valid as long as the component is
// registered.
struct ComponentRecord {
    ComponentDescription description;
    ComponentRoutineUPP entryPoint;
    ComponentStrings strings;
    // Raised before the open call and lowered after the close call, so UnregisterComponent cannot
    // delete the record while either is running.
    int32_t instances;  // open instances, under gLock
};

// A ComponentInstance is the address of this record, and it is valid only while it is in
// Instances().
struct ComponentInstanceRecord {
    ComponentRecord* component;
    void* storage;  // under gLock
};

namespace {

// Not held while an entry point runs: component code may call back into functions here that take
// it, and a std::mutex cannot be locked twice by one thread.
std::mutex gLock;  // the registry and the instance set
std::vector<ComponentRecord*>& Components()
{
    static std::vector<ComponentRecord*> components;
    return components;
}
// Handles from callers are looked up here before they are dereferenced, so a closed instance is
// answered with an error or null instead of being read.
std::set<ComponentInstanceRecord*>& Instances()
{
    static std::set<ComponentInstanceRecord*> instances;
    return instances;
}

bool Matches(const ComponentDescription& d, const ComponentDescription* looking)
{
    if (!looking) return true;
    // Zero in the type, subtype or manufacturer of the search matches every value.
    if (looking->componentType && looking->componentType != d.componentType) return false;
    if (looking->componentSubType && looking->componentSubType != d.componentSubType) return false;
    if (looking->componentManufacturer && looking->componentManufacturer != d.componentManufacturer) return false;
    const uint32_t mask = looking->componentFlagsMask;
    // Only flag bits in the mask are compared. With mask 2 and wanted flags 2, a component with
    // flags 6 matches (6 & 2 = 2) and one with flags 4 does not. A zero mask ignores the flags.
    return (d.componentFlags & mask) == (looking->componentFlags & mask);
}

// The caller holds gLock. Only addresses are compared, so c may point to a record that is already
// deleted.
bool IsRegistered(ComponentRecord* c)
{
    const auto& list = Components();
    return c && std::find(list.begin(), list.end(), c) != list.end();
}

void CopyPascal(Str255 out, const char* text)
{
    // A length byte is followed by the text without a terminating zero. A text of 300 characters
    // is cut to 255, and null gives an empty string.
    const size_t n = text ? std::min<size_t>(std::strlen(text), 255) : 0;
    out[0] = uint8_t(n);
    if (n) std::memcpy(out + 1, text, n);
}

// Calls the entry point with one parameter (the standard open and close).
ComponentResult CallStandard(ComponentInstanceRecord* instance, int16_t selector, void* storage)
{
    ComponentParameters params{};
    params.what = selector;
    // One parameter of 8 bytes, the same unit the size check in
    // CallComponentFunctionWithStorageProcInfo uses.
    params.paramSize = 8;
    params.params[0] = reinterpret_cast<uintptr_t>(instance);
    return instance->component->entryPoint(&params, storage);
}

}  // namespace

ComponentResult CallComponentFunctionWithStorageProcInfo(void* storage, ComponentParameters* params,
                                                         ComponentFunctionUPP func, ProcInfoType procInfo)
{
    const int count = ProcInfoParamCount(procInfo) - 1;  // beside the storage
    // A size that disagrees with the procedure information is refused before func reads any
    // parameter. A routine described with three parameters has two beside the storage, so
    // paramSize must be 16.
    if (!params || !func || count < 0 || params->paramSize != 8 * count) return badComponentSelector;
    return func(storage, params);
}

Component RegisterComponent(const ComponentDescription* description, ComponentRoutineUPP entryPoint,
                            const ComponentStrings* strings)
{
    if (!description || !entryPoint) return nullptr;
    // Duplicates are not looked for: registering the same description twice gives two separate
    // components.
    auto* c = new (std::nothrow) ComponentRecord{*description, entryPoint, {}, 0};
    if (!c) return nullptr;
    if (strings) c->strings = *strings;
    std::lock_guard<std::mutex> l(gLock);
    try {
        Components().push_back(c);
    } catch (const std::bad_alloc&) {
        // A failed push_back leaves the list as it was, so only the new record has to be freed.
        delete c;
        return nullptr;
    }
    return c;
}

OSErr UnregisterComponent(Component component)
{
    std::lock_guard<std::mutex> l(gLock);
    if (!IsRegistered(component)) return invalidComponentID;
    // Open instances point to this record, so it may not be deleted under them.
    if (component->instances > 0) return validInstancesExist;
    auto& list = Components();
    list.erase(std::find(list.begin(), list.end(), component));
    delete component;
    return noErr;
}

Component FindNextComponent(Component previous, const ComponentDescription* looking)
{
    std::lock_guard<std::mutex> l(gLock);
    const auto& list = Components();
    auto it = list.begin();
    // Null starts at the first registered component; passing each result back in walks the matches
    // in registration order.
    if (previous) {
        it = std::find(list.begin(), list.end(), previous);
        // If previous has been unregistered meanwhile, its place is lost and the search ends
        // instead of starting over.
        if (it == list.end()) return nullptr;
        ++it;
    }
    for (; it != list.end(); ++it)
        if (Matches((*it)->description, looking)) return *it;
    return nullptr;
}

int32_t CountComponents(const ComponentDescription* looking)
{
    std::lock_guard<std::mutex> l(gLock);
    int32_t n = 0;
    for (ComponentRecord* c : Components()) n += Matches(c->description, looking);
    return n;
}

OSErr GetComponentInfo(Component component, ComponentDescription* description, Str255 name)
{
    std::lock_guard<std::mutex> l(gLock);
    if (!IsRegistered(component)) return invalidComponentID;
    // Either output may be null when the caller does not want it.
    if (description) *description = component->description;
    if (name) CopyPascal(name, component->strings.name);
    return noErr;
}

OSErr OpenAComponent(Component component, ComponentInstance* result)
{
    if (!result) return paramErr;
    *result = nullptr;
    // component is only stored here; it is not dereferenced until IsRegistered has confirmed it
    // under the lock.
    auto* instance = new (std::nothrow) ComponentInstanceRecord{component, nullptr};
    if (!instance) return memFullErr;
    {
        std::lock_guard<std::mutex> l(gLock);
        if (!IsRegistered(component)) {
            delete instance;
            return invalidComponentID;
        }
        try {
            // The instance enters the set before the open call, so the entry point can already use
            // SetComponentInstanceStorage on it.
            Instances().insert(instance);
        } catch (const std::bad_alloc&) {
            delete instance;
            return memFullErr;
        }
        // Raised under the same lock as the registration check, so the component cannot be
        // unregistered between the two.
        component->instances++;
    }
    const ComponentResult r = CallStandard(instance, kComponentOpenSelect, nullptr);
    // A failed open is undone here without a close call, so the component itself has to release
    // whatever its open set up. The caller's result stays null.
    if (r != noErr) {
        std::lock_guard<std::mutex> l(gLock);
        Instances().erase(instance);
        component->instances--;
        delete instance;
        return OSErr(r);
    }
    *result = instance;
    return noErr;
}

ComponentInstance OpenComponent(Component component)
{
    ComponentInstance instance = nullptr;
    return OpenAComponent(component, &instance) == noErr ? instance : nullptr;
}

OSErr CloseComponent(ComponentInstance instance)
{
    void* storage;
    {
        std::lock_guard<std::mutex> l(gLock);
        if (!Instances().count(instance)) return OSErr(badComponentInstance);
        storage = instance->storage;
    }
    // The instance is still in the set during this call, so the component can use it and its
    // storage while closing.
    const ComponentResult r = CallStandard(instance, kComponentCloseSelect, storage);
    std::lock_guard<std::mutex> l(gLock);
    // The instance goes away whatever the close call answered; the caller gets the error, but the
    // handle is no longer valid.
    Instances().erase(instance);
    instance->component->instances--;
    delete instance;
    return OSErr(r);
}

ComponentResult CallComponent(ComponentInstance instance, ComponentParameters* params)
{
    ComponentRoutineUPP entry;
    void* storage;
    {
        std::lock_guard<std::mutex> l(gLock);
        if (!Instances().count(instance)) return badComponentInstance;
        // Entry point and storage are copied under the lock so that the call itself can run
        // without it.
        entry = instance->component->entryPoint;
        storage = instance->storage;
    }
    if (!params) return paramErr;
    return entry(params, storage);
}

void* GetComponentInstanceStorage(ComponentInstance instance)
{
    std::lock_guard<std::mutex> l(gLock);
    return Instances().count(instance) ? instance->storage : nullptr;
}

void SetComponentInstanceStorage(ComponentInstance instance, void* storage)
{
    std::lock_guard<std::mutex> l(gLock);
    if (Instances().count(instance)) instance->storage = storage;
}

Component GetComponentOfInstance(ComponentInstance instance)
{
    std::lock_guard<std::mutex> l(gLock);
    return Instances().count(instance) ? instance->component : nullptr;
}

OSErr GetComponentIndString(Component component, Str255 text, int16_t listId, int16_t index)
{
    if (!text) return paramErr;
    std::lock_guard<std::mutex> l(gLock);
    if (!IsRegistered(component)) return invalidComponentID;
    const ComponentStrings& s = component->strings;
    // Indexes count from 1: index 1 reads strings[0], and index stringCount is the last. A null
    // slot in the list is reported as not found too.
    if (listId != s.stringListId || index < 1 || index > s.stringCount || !s.strings || !s.strings[index - 1])
        return resNotFound;
    CopyPascal(text, s.strings[index - 1]);
    return noErr;
}

OSErr GetComponentIndString(ComponentInstance instance, Str255 text, int16_t listId, int16_t index)
{
    // For an instance that is not open the component is null, which comes back as
    // invalidComponentID.
    return GetComponentIndString(GetComponentOfInstance(instance), text, listId, index);
}

ComponentResult ComponentFunctionImplemented(ComponentInstance instance, int16_t selector)
{
    // The component answers this itself; the selector asked about travels as the only parameter.
    return CallComponentSelector(instance, kComponentCanDoSelect, selector);
}

ComponentResult GetComponentVersion(ComponentInstance instance)
{
    return CallComponentSelector(instance, kComponentVersionSelect);
}

// ---------------------------------------------------------------------------
// Component libraries.

namespace {

struct LibraryRecord {
    void* handle = nullptr;
    const ComponentLibrary* library = nullptr;
    // Number of RegisterComponentLibrary calls not yet balanced; only the last unregistration
    // unloads the library.
    int32_t loads = 0;
    std::vector<Component> components;
};

std::mutex gLibraryLock;  // held across a library's start and stop, never inside gLock
std::map<std::string, LibraryRecord>& Libraries()
{
    static std::map<std::string, LibraryRecord> libraries;
    return libraries;
}

}  // namespace

int32_t RegisterComponentLibrary(const char* path, const char* entrySymbol)
{
    if (!path) return paramErr;
    // Held to the end, so two threads loading one path cannot both open it. A library's start and
    // stop therefore must not call RegisterComponentLibrary or UnregisterComponentLibrary.
    std::lock_guard<std::mutex> l(gLibraryLock);
    // The key is the path text as given; two spellings of one file make two entries.
    auto found = Libraries().find(path);
    if (found != Libraries().end()) {
        // A repeated load registers nothing new and does not look at entrySymbol; it returns the
        // count from the first load.
        found->second.loads++;
        return int32_t(found->second.components.size());
    }
    LibraryRecord record;
    int flags = RTLD_NOW | RTLD_LOCAL;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer stops the process when a library its suppressions name
    // (the keyring's, pulled in by a component) is unloaded: under it a
    // component library stays mapped after its last close.
    flags |= RTLD_NODELETE;
#endif
    record.handle = dlopen(path, flags);
    if (!record.handle) return componentDllLoadErr;
    record.library = static_cast<const ComponentLibrary*>(dlsym(record.handle, "QTComponentLibrary"));
    ComponentRoutineUPP entry = nullptr;
    // When given, this one entry point replaces those of all resources in the library.
    if (entrySymbol) entry = reinterpret_cast<ComponentRoutineUPP>(dlsym(record.handle, entrySymbol));
    const ComponentLibrary* lib = record.library;
    // The order matters: start comes last, so it runs only in a library whose version, resources
    // and entry symbol passed. A nonzero answer refuses the library, and stop is not called for
    // it.
    if (!lib || lib->version != kComponentLibraryVersion || lib->resourceCount < 0 ||
        (lib->resourceCount > 0 && !lib->resources) || (entrySymbol && !entry) ||
        (lib->start && lib->start() != 0)) {
        dlclose(record.handle);
        return componentDllLoadErr;
    }
    for (int32_t i = 0; i < lib->resourceCount; i++) {
        const ComponentResource& r = lib->resources[i];
        Component c = RegisterComponent(&r.description, entry ? entry : r.entryPoint, &r.strings);
        // A resource that cannot be registered is left out and not counted: three resources with
        // one failure return 2.
        if (c) record.components.push_back(c);
    }
    record.loads = 1;
    const int32_t n = int32_t(record.components.size());
    Libraries().emplace(path, std::move(record));
    return n;
}

OSErr UnregisterComponentLibrary(const char* path)
{
    if (!path) return paramErr;
    std::lock_guard<std::mutex> l(gLibraryLock);
    auto found = Libraries().find(path);
    if (found == Libraries().end()) return componentDllLoadErr;
    LibraryRecord& record = found->second;
    if (record.loads > 1) {
        record.loads--;
        return noErr;
    }
    {
        // All components are checked before any is removed, so a refusal leaves the library
        // complete. The block ends the lock early because UnregisterComponent takes gLock itself.
        std::lock_guard<std::mutex> g(gLock);
        for (Component c : record.components)
            if (c->instances > 0) return validInstancesExist;
    }
    for (Component c : record.components) UnregisterComponent(c);
    // The components go first, then stop runs, then the object is closed: record.library points
    // into the object and must not be used after dlclose.
    if (record.library->stop) record.library->stop();
    dlclose(record.handle);
    // Comes last because record refers to the entry being erased.
    Libraries().erase(found);
    return noErr;
}
