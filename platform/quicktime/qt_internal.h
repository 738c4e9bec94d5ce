// Internals of the QuickTime layer shared by its sources: the record behind
// a memory handle and the property list an image description carries.
#pragma once

#include "platform/quicktime/quicktime.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// A handle points at `data`, the first member, so a Handle converts back to
// its record.
struct QTHandleRecord {
    char* data;     // the block (master pointer); NULL for a zero-size block
    int64_t size;
    int8_t state;   // kHandleLockedBit
    // Image description properties (class, id) -> value.
    std::map<std::pair<OSType, OSType>, std::vector<uint8_t>>* properties;
};
static_assert(offsetof(QTHandleRecord, data) == 0, "a handle is the address of its master pointer");

inline QTHandleRecord* QTHandle_Record(Handle handle)
{
    return reinterpret_cast<QTHandleRecord*>(handle);
}

