// Wall-clock milliseconds and their ctime text.
#include "tobra/s_time.h"

#include <cstring>
#include <sys/time.h>

int64_t TIME_Now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

time_t TIME_ToUnix(int64_t timeMs) { return static_cast<time_t>(timeMs / 1000); }

const char* TIME_ToString(int64_t timeMs) {
    // ctime_r needs 26 bytes; the text stays valid until this thread's next call.
    thread_local char text[64];
    time_t t = TIME_ToUnix(timeMs);
    if (!ctime_r(&t, text)) {
        text[0] = '\0';
        return text;
    }
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
    return text;
}
