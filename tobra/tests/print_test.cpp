// Print mask and console output, the hex dump, wall-clock time and the
// library's start and fatal exit.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <thread>

#include "tobra/s_lib.h"
#include "tobra/s_thread.h"

namespace {

class PrintMask : public ::testing::Test {
protected:
    // The mask is shared by the whole process, so a test that changes it would otherwise affect
    // those that run after it.
    void TearDown() override { PRINT_SetMask(PRINT_MASK_DEFAULT); }
};

TEST_F(PrintMask, DefaultShowsErrorsWarningsAndOutputOnly) {
    // 7 has the three lowest bits set, which leaves the verbose channel off.
    EXPECT_EQ(PRINT_GetMask(), 7u);
    ::testing::internal::CaptureStdout();
    // The return value is the number of characters written: 0 for a silenced channel, 8 for "shown
    // 2" with its line end.
    EXPECT_EQ(PRINT_Verbose("hidden %d\n", 1), 0);
    EXPECT_EQ(PRINT_Output("shown %d\n", 2), 8);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown 2\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(PRINT_Error("E"), 1);
    EXPECT_EQ(PRINT_Warning("WARNING: w\n"), 11);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "EWARNING: w\n");
}

TEST_F(PrintMask, ClearedBitSilencesItsChannel) {
    PRINT_SetMask(PRINT_MASK_ERROR | PRINT_MASK_VERBOSE);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(PRINT_Warning("no"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PRINT_Output("no"), 0);
    EXPECT_EQ(PRINT_Verbose("yes"), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "yes");
    PRINT_UseConsole();
}

std::string dumped;
// A printf-like sink for the dump functions. It appends to dumped, so the result does not depend
// on how many calls make up a line. Text past 255 characters of a single call would be cut.
int Collect(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    dumped += line;
    return n;
}

TEST(PrintDump, SixteenBytesALineWithTextColumn) {
    uint8_t data[20];
    // Gives the letters A to T (0x41 to 0x54), so the text column is readable; the 0x07 put in
    // below is not printable and must appear as a dot.
    for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0x41 + i);
    data[1] = 0x07;
    dumped.clear();
    // The last argument is the address shown for the first byte, hence 0100 and 0110. The four
    // bytes left for the second row are padded so that the text column stays aligned.
    PRINT_Dump(Collect, data, 20, 0x100);
    EXPECT_EQ(dumped,
              "   0100: 41 07 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     A.CDEFGHIJKLMNOP\n"
              "   0110: 51 52 53 54                                         QRST            \n");
}

TEST(PrintDump, HeldBackBytesAreMarked) {
    uint8_t data[40] = {};
    dumped.clear();
    // With 18 of 40 bytes shown, the row at 0010 has two bytes and then the mark, and the row at
    // 0020 has only the mark.
    PRINT_Dump2(Collect, data, 40, 0, 18);
    EXPECT_EQ(dumped,
              std::string("   0000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00     ................\n") +
              "   0010: 00 00  ..." + std::string(13 * 3 + 3, ' ') + ".." + std::string(14, ' ') + "\n" +
                  "   0020: ...\n");
    dumped.clear();
    // Here the limit falls on the end of a row, so a single marked row stands for all the
    // remaining bytes.
    PRINT_Dump2(Collect, data, 40, 0, 16);
    EXPECT_EQ(dumped,
              "   0000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00     ................\n"
              "   0010: ...\n");
}

TEST(Time, MillisecondsOfTheWallClock) {
    timeval before{};
    gettimeofday(&before, nullptr);
    int64_t now = TIME_Now();
    timeval after{};
    gettimeofday(&after, nullptr);
    // The bounds are cut to whole milliseconds, so a reading taken within the same millisecond as
    // a bound still passes.
    EXPECT_GE(now, static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000);
    EXPECT_LE(now, static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_usec / 1000);
    // The conversion cuts toward zero: -1999 gives -1, where rounding down would give -2.
    EXPECT_EQ(TIME_ToUnix(1999), 1);
    EXPECT_EQ(TIME_ToUnix(-1999), -1);
}

TEST(Time, TextIsPerThreadAndHasNoNewline) {
    // The text is in local time, so the zone is fixed before the first conversion for the epoch to
    // read as midnight.
    setenv("TZ", "UTC", 1);
    tzset();
    const char* mine = TIME_ToString(0);
    EXPECT_STREQ(mine, "Thu Jan  1 00:00:00 1970");
    // 86400000 milliseconds are one day. The pointer from this thread is kept across the call to
    // see whether the other thread writes into the same buffer.
    std::thread t([] { EXPECT_STREQ(TIME_ToString(86400000), "Fri Jan  2 00:00:00 1970"); });
    t.join();
    EXPECT_STREQ(mine, "Thu Jan  1 00:00:00 1970");  // not overwritten by the other thread
}

TEST(Library, StartsAndStopsCounted) {
    // Nothing else starts the library in this program: each start needs its stop.
    ASSERT_FALSE(THREAD_IsInited());
    // Both entry points count as a start, so two stops are needed before the library is down.
    TOBRA_InitModules();
    TOBRA_Init();
    EXPECT_TRUE(THREAD_IsInited());
    TOBRA_Shutdown();
    EXPECT_TRUE(THREAD_IsInited()) << "one start is still open";
    TOBRA_Shutdown();
    EXPECT_FALSE(THREAD_IsInited());
}

TEST(LibraryDeathTest, AbortNamesTheModule) {
    // The abort runs in a child process, and the pattern is matched against its error output; the
    // dots are escaped because it is a regular expression.
    EXPECT_DEATH(TOBRA_Abort("HASH"), "Cannot initialize HASH module, exiting\\.\\.\\.");
}

}  // namespace
