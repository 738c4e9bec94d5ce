// The node commands both simulated answerers take, the scripted fake driver
// (sim/fake_driver.cpp) and the USB grabber stand-in (sim/usb_standin.cpp):
// one list of the command words and their record sizes. Each answerer gives
// its handler for each command as a SimNodeAnswers (none: the node does not
// answer it), and SimNode_Answer runs the one a command word names.
#pragma once

#include "records/zet_ioctl.h"
#include "platform/devnode/devnode.h"

#include <cstdint>

// A node's handler of one command: `record` holds `length` bytes, at least
// the command's record size.
typedef int (*SimNodeHandler)(DevNodeRequest* rq, uint32_t command, void* record, uint32_t length);

struct SimNodeAnswers {
    SimNodeHandler getSerial;
    SimNodeHandler getParams;
    SimNodeHandler setParams;
    SimNodeHandler detectVideoMode;
    SimNodeHandler getProperty;
    SimNodeHandler setProperty;
    SimNodeHandler sendPs2;
    SimNodeHandler grabFrame2;  // both pointer layouts
};

struct SimNodeCommand {
    uint32_t command;  // the whole command word
    uint32_t size;     // its record's size
    SimNodeHandler SimNodeAnswers::*handler;
};

// clang-format off
inline constexpr SimNodeCommand kSimNodeCommands[] = {
    {HALCYX_IOC_GETSN,             32,                          &SimNodeAnswers::getSerial},
    {HALCYX_IOC_GETPARAMS,         sizeof(ioctl_setparams),     &SimNodeAnswers::getParams},
    {HALCYX_IOC_SETPARAMS,         sizeof(ioctl_setparams),     &SimNodeAnswers::setParams},
    {HALCYX_IOC_DETECT_VIDEO_MODE, sizeof(ioctl_videomode),     &SimNodeAnswers::detectVideoMode},
    {HALCYX_IOC_GET_PROPERTY,      sizeof(zet_ioctl_property),  &SimNodeAnswers::getProperty},
    {HALCYX_IOC_SET_PROPERTY,      sizeof(zet_ioctl_property),  &SimNodeAnswers::setProperty},
    {HALCYX_IOC_SENDPS2,           sizeof(ioctl_sendps2),       &SimNodeAnswers::sendPs2},
    {HALCYX_IOC_GRABFRAME2_32,     sizeof(ioctl_grabframe2_32), &SimNodeAnswers::grabFrame2},
    {HALCYX_IOC_GRABFRAME2_64,     sizeof(ioctl_grabframe2_64), &SimNodeAnswers::grabFrame2},
};
// clang-format on

// The size a command word carries is its record's.
constexpr bool SimNode_SizesAgree()
{
    for (const SimNodeCommand& c : kSimNodeCommands)
        if (ZET_IOCPARM_LEN(c.command) != c.size) return false;
    return true;
}
static_assert(SimNode_SizesAgree());

// The shared command a word names, or NULL.
inline const SimNodeCommand* SimNode_Find(uint32_t command)
{
    for (const SimNodeCommand& c : kSimNodeCommands)
        if (c.command == command) return &c;
    return nullptr;
}

// Runs the node's handler of a shared command: -ZET_ENOCMD for a word that
// is not shared or that the node does not answer, -DEVNODE_EINVAL for a
// record shorter than the command's.
inline int SimNode_Answer(const SimNodeAnswers& answers, DevNodeRequest* rq, uint32_t command, void* record,
                          uint32_t length)
{
    const SimNodeCommand* c = SimNode_Find(command);
    const SimNodeHandler handler = c ? answers.*(c->handler) : nullptr;
    if (!handler) return -ZET_ENOCMD;
    if (length < c->size) return -DEVNODE_EINVAL;
    return handler(rq, command, record, length);
}
