// Imbrex, the grabber client library: the public Imbrex_* functions over the
// counted grabber handle `Imbrexor`. They check arguments, apply the rules
// common to all transports (capabilities, grabber id and identity hash,
// description, property cache, capability gating, frame-memory callbacks,
// counting) and dispatch the rest to the handle's transport. What a
// transport builds on (the handle's header, the operation table) is in
// imbrex_transport.h.
#pragma once

#include "records/imbrex_caps.h"
#include "records/zet_ioctl.h"

#include <cstdint>

typedef struct _Imbrexor Imbrexor;
typedef struct _ImbrexBoard ImbrexBoard; // the board module's handle

// ---------------------------------------------------------------------------
// Frame memory. A frame is an ioctl_grabframe2 head followed by a tail that
// only its transport reads; the caller gives it back with Imbrex_Release.

typedef void* (*ImbrexAllocFn)(void* context, uint32_t size);
typedef uint32_t (*ImbrexSizeFn)(void* context, int32_t width, int32_t height, uint32_t format);
typedef uint32_t (*ImbrexSizeCropFn)(void* context, const zet_rect* crop, int32_t width, int32_t height,
                                     uint32_t format);
typedef void (*ImbrexFreeFn)(void* context, void* buffer);
typedef void (*ImbrexFreeSizedFn)(void* context, void* buffer, uint32_t size);

// The records of Imbrex_SetAlloc to Imbrex_SetAlloc4.
struct ImbrexAllocCallbacks {
    ImbrexAllocFn allocFn;
    ImbrexFreeFn freeFn;
};
struct ImbrexAllocCallbacks2 {
    ImbrexAllocFn allocFn;
    ImbrexFreeFn freeFn;
    ImbrexSizeFn sizeFn;
};
struct ImbrexAllocCallbacks3 {
    ImbrexAllocFn allocFn;
    ImbrexFreeFn freeFn;
    ImbrexSizeCropFn sizeCropFn;
};
struct ImbrexAllocCallbacks4 {
    ImbrexAllocFn allocFn;
    ImbrexFreeSizedFn freeSizedFn;
    ImbrexSizeCropFn sizeCropFn;
};

// Streaming callbacks. frame returns nonzero when the callee keeps the frame
// (and later gives it back with Imbrex_Release), zero to hand it back. Any
// member may be NULL.
struct ImbrexVideoCB {
    void (*modeChanged)(void* context, const ioctl_videomode* mode);
    int (*frame)(void* context, ioctl_grabframe2* frame);
    void (*error)(void* context, int result);
};
// The two-member record of Imbrex_RegisterVideoCB.
struct ImbrexVideoCB1 {
    void (*modeChanged)(void* context, const ioctl_videomode* mode);
    int (*frame)(void* context, ioctl_grabframe2* frame);
};

// Mode lists: one heap block (header, custom modes, standard modes), freed
// with Imbrex_Free. A list pointer is NULL when its count is 0.
struct _ImbrexVgaModes {
    vesa_videomode* customModes;
    vesa_videomode* stdModes;
    int32_t numCustomModes;
    int32_t numStdModes;
};
typedef struct _ImbrexVgaModes ImbrexVgaModes;

// ---------------------------------------------------------------------------
// Library start and stop: the utility library, then the board registry.
void Imbrex_Init();
void Imbrex_Deinit();
void Imbrex_Free(void* block); // MEM_Free; also for blocks the library hands out

// Identity and information (0 or NULL for a NULL handle; strings stay owned
// by the handle).
const char* Imbrex_GetSN(Imbrexor* g);
const char* Imbrex_GetId(Imbrexor* g);
uint32_t Imbrex_Hash(Imbrexor* g);
uint32_t Imbrex_StringHash(const char* s);
uint32_t Imbrex_GetCaps(Imbrexor* g);
uint32_t Imbrex_CapsFromGrabberId(const char* id);
const char* Imbrex_GetProductName(Imbrexor* g);
const char* Imbrex_GetLocation(Imbrexor* g);
uint32_t Imbrex_GetProductId(Imbrexor* g);
const char* Imbrex_GetInputName(Imbrexor* g);
const char* Imbrex_GetDescription(Imbrexor* g);
int Imbrex_Equal(Imbrexor* a, Imbrexor* b);
Imbrexor* Imbrex_Dup(Imbrexor* g);
int Imbrex_IsAlive(Imbrexor* g);
ImbrexBoard* Imbrex_Board(Imbrexor* g); // owned by the grabber

// Capture control.
void Imbrex_GetVideoMode(Imbrexor* g, ioctl_videomode* mode);
int Imbrex_DetectVideoMode(Imbrexor* g, ioctl_videomode* mode);
int Imbrex_GetGrabParams(Imbrexor* g, ioctl_setparams* params);
int Imbrex_GetGrabParams2(Imbrexor* g, ioctl_setparams* params, zet_adjustment_range* range);
int Imbrex_SetGrabParams(Imbrexor* g, const ioctl_setparams* params);
int Imbrex_GetProperty(Imbrexor* g, zet_ioctl_property* property);
int Imbrex_SetProperty(Imbrexor* g, const zet_ioctl_property* property);
ImbrexVgaModes* Imbrex_GetVGAModes(Imbrexor* g);
int Imbrex_SetVGAModes(Imbrexor* g, const ImbrexVgaModes* modes);
int Imbrex_SendPS2(Imbrexor* g, const ioctl_sendps2* data);
int Imbrex_SetMaxFps(Imbrexor* g, double fps);
int Imbrex_Start(Imbrexor* g);
int Imbrex_StartStream(Imbrexor* g, uint32_t format, const zet_rect* crop);
void Imbrex_Stop(Imbrexor* g);
int Imbrex_RegisterVideoCB2(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context);
int Imbrex_RegisterVideoCB(Imbrexor* g, const ImbrexVideoCB1* callbacks, void* context);
ioctl_grabframe2* Imbrex_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop);
ioctl_grabframe2* Imbrex_FrameExt(Imbrexor* g, uint32_t format, const zet_rect* source, const zet_rect* target,
                                  int32_t width, int32_t height, uint64_t* timestamp);
void Imbrex_Release(Imbrexor* g, ioctl_grabframe2* frame);

// Frame memory.
void Imbrex_SetAlloc(Imbrexor* g, const ImbrexAllocCallbacks* callbacks, void* context);
void Imbrex_SetAlloc2(Imbrexor* g, const ImbrexAllocCallbacks2* callbacks, void* context);
void Imbrex_SetAlloc3(Imbrexor* g, const ImbrexAllocCallbacks3* callbacks, void* context);
void Imbrex_SetAlloc4(Imbrexor* g, const ImbrexAllocCallbacks4* callbacks, void* context);
// Bytes of a width x height frame in `format` (0 for an unknown format, a
// negative size or one that does not fit 32 bits).
uint32_t Imbrex_DefaultMemSize(void* context, int32_t width, int32_t height, uint32_t format);
void* Imbrex_DefaultMemAlloc(void* context, uint32_t size);
void Imbrex_DefaultMemFree(void* context, void* buffer);

// Mode lists through property 14.
ImbrexVgaModes* Imbrex_GetModes(Imbrexor* g);
int Imbrex_SetModes(Imbrexor* g, const ImbrexVgaModes* modes);

// Reference counting (NULL ignored).
Imbrexor* Imbrex_AddRef(Imbrexor* g);
void Imbrex_ReleaseRef(Imbrexor* g);
void Imbrex_Close(Imbrexor* g);
