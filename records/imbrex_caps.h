// Grabber kind codes and capability bits: what the client library reports
// for every grabber, what the USB grabber stand-in and the driver fill into
// their answers, and what the preference code reads back. Shared records,
// header-only.
#pragma once

#include <cstdint>

// Grabber kinds: bits 16-23 of kindFlags and of every product id reported.
inline constexpr uint32_t ZET_KIND_MASK = 0x00FF0000u;
inline constexpr uint32_t ZET_KIND_USB = 0x010000u;
inline constexpr uint32_t ZET_KIND_NET = 0x020000u;
inline constexpr uint32_t ZET_KIND_NET2 = 0x030000u; // network grabber that announces hello flag 8
inline constexpr uint32_t ZET_KIND_PCI = 0x050000u;
inline constexpr uint32_t ZET_KIND_BUILTIN = 0x060000u;

// Capability bits.
inline constexpr uint32_t ZET_CAPS_VGA = 0x0001;             // analog VGA input
inline constexpr uint32_t ZET_CAPS_DVI = 0x0002;             // digital (DVI) input
inline constexpr uint32_t ZET_CAPS_DVI_DETECT = 0x0004;      // property 23
inline constexpr uint32_t ZET_CAPS_KVM = 0x0008;             // keyboard and mouse forwarding
inline constexpr uint32_t ZET_CAPS_EDID = 0x0010;            // EDID read and write
inline constexpr uint32_t ZET_CAPS_NOISE_FILTER = 0x0020;    // property 24
inline constexpr uint32_t ZET_CAPS_SYNC_THRESHOLD = 0x0040;  // properties 25 and 26
inline constexpr uint32_t ZET_CAPS_SVIDEO = 0x0200;          // S-Video/composite; property 31
inline constexpr uint32_t ZET_CAPS_MULTI_INPUT = 0x0400;     // the id carries the input suffix
inline constexpr uint32_t ZET_CAPS_HSYNC_THRESHOLD = 0x1000; // property 25
inline constexpr uint32_t ZET_CAPS_VSYNC_THRESHOLD = 0x2000; // property 26
inline constexpr uint32_t ZET_CAPS_SDI = 0x4000;             // SDI input
