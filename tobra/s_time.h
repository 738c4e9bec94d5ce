// Wall-clock time in signed 64-bit milliseconds since 1970-01-01 00:00 UTC.
#pragma once

#include <ctime>

#include "tobra/s_def.h"

int64_t TIME_Now();
time_t TIME_ToUnix(int64_t timeMs);
// ctime text (local time) without its newline, in storage of the calling
// thread that stays valid until that thread's next call.
const char* TIME_ToString(int64_t timeMs);
