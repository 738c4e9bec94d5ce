// Basic definitions shared by every module of the utility library.
// Records keep fixed-width integer types; booleans returned by the library
// are plain bool (1/0 when seen as integers).
#pragma once

#include <cstddef>
#include <cstdint>

// Byte orders as the library names them.
inline constexpr uint16_t TOBRA_LITTLE_ENDIAN = 1234;
inline constexpr uint16_t TOBRA_BIG_ENDIAN = 4321;
inline constexpr uint16_t TOBRA_HOST_ORDER = TOBRA_LITTLE_ENDIAN;

#define TOBRA_COUNT(a) (sizeof(a) / sizeof((a)[0]))

// Kernel builds (the driver host) define ZETCOM_KERNEL; user-space builds do not.
#ifdef ZETCOM_KERNEL
#define TOBRA_KERNEL 1
#else
#define TOBRA_KERNEL 0
#endif
