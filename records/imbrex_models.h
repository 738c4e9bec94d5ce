// Model names of local grabbers by product type number (property 1), for
// devices whose product-name property cannot be read, and of the PCIe boards
// by PCI product id. One table shared by the client library, the USB grabber
// stand-in and the driver, so they agree.
#pragma once

#include <cstdint>

struct ImbrexModel {
    uint32_t type;
    const char* name;
};

inline constexpr ImbrexModel imbrexModels[] = {
    {0x1110, "VGA USB Grabber"},
    {0x1120, "VGA USB Grabber with KVM"},
    {0x2222, "VGA/DVI USB Grabber"},
    {0x3332, "VGA USB Grabber II"},
    {0x3333, "VGA USB Grabber II"},
    {0x3337, "VGA USB Grabber II with KVM"},
    {0x3340, "VGA USB Grabber III"},
    {0x3344, "VGA USB Grabber III with KVM"},
    {0x3380, "VGA/DVI USB Grabber III"},
    {0x3382, "VGA/DVI USB Grabber III"},
    {0x3383, "VGA/DVI USB Grabber III with KVM"},
    {0x3392, "VGA USB Grabber IV"},
    {0x33A2, "VGA USB Grabber IV"},
    {0x3411, "DVI USB Grabber"},
    {0x3422, "DVI USB Grabber with mode detection"},
    {0x4000, "VGA PCIe Grabber"},
    {0x4004, "VGA PCIe Grabber with KVM"},
    {0x4080, "VGA/DVI PCIe Grabber"},
    // PCIe capture boards by PCI product id (the driver's display names).
    {0x3A00, "VGA PCIe Capture Board"},
    {0x3B00, "VGA/DVI/Video PCIe Capture Board"},
    {0x3B10, "VGA/DVI PCIe Capture Board"},
    {0x3D00, "VGA/DVI/SDI PCIe Capture Board"},
    {19, "PCIe Capture Board"},
    {18, "Built-in VGA Grabber"},
    {20, "Built-in Video Grabber"},
};

// The model name of a product type number; "Unknown" for other numbers.
inline const char* ImbrexModel_Name(uint32_t type)
{
    for (const ImbrexModel& m : imbrexModels)
        if (m.type == type) return m.name;
    return "Unknown";
}
