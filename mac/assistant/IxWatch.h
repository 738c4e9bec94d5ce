// The assistant's device watch: grabbers arrive and leave as node sockets
// appearing in and vanishing from the node directory, so one inotify watch
// on that directory (and on its parent, for a directory that comes or goes
// itself) stands for the arrival and removal notifications of USB and PCI
// devices. It runs on a run loop (the daemon's main thread) and only calls
// its callback; the callback there posts a refresh to the server.
//
// Events are gathered for a short settling time before the callback runs
// once: a node's socket appears before its server listens on it, and a
// device brings or takes several nodes at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mach/mach.h"

inline constexpr int64_t IX_WATCH_SETTLE_NS = 20'000'000;  // 20 ms

struct IxWatch {
    std::string dir;             // the watched node directory
    void (*callback)(void* userData);
    void* userData;
    MachRunLoop* loop;
    int fd;                      // inotify instance
    int dirWatch;                // watch on the directory, -1 while it is missing
    int parentWatch;             // watch on its parent
    uint64_t source;             // run-loop source of fd
    uint64_t timer;              // pending settle timer, 0 none
};

// Watches `dir` on `loop` (sources are added on the loop's thread or before
// it runs). NULL when inotify cannot be had or neither the directory nor its
// parent can be watched.
IxWatch* IxWatch_Create(const char* dir, void (*callback)(void* userData), void* userData, MachRunLoop* loop);
// Removes the sources and frees the watch; NULL is ignored.
void IxWatch_Delete(IxWatch* watch);
void IxWatch_Destroy(IxWatch* watch);
// Inotify handlers: a node appeared or vanished (arms the settle timer).
void IxWatch_DeviceAdded(IxWatch* watch);
void IxWatch_DeviceRemoved(IxWatch* watch);
// Reads every pending event; true when one concerned a node.
bool IxWatch_Rearm(IxWatch* watch);
