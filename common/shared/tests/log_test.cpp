// Shared logging: level gating, the bounded line with its " ..." cut, hex
// dumps, the build's default procedure, and changes of the globals while
// other threads log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/shared/zetcom_dbgprint.h"
#include "tobra/tests/test_names.h"

namespace {

// Logs through the global procedure and threshold and checks what comes out at the other end. The
// Log fixture saves both globals, points this variable at its own vector and installs Capture,
// which appends to that vector; TearDown undoes all of it, which LogDefaults relies on when it
// runs after other tests. The threaded test swaps Capture for Count, which touches just atomics,
// because the vector has no lock. The sink test bypasses the globals and calls the build's default
// procedure with standard error redirected to a temporary file.
std::vector<std::string>* captured = nullptr;

// Copies the text into a string, so a line can be inspected after the logging call has returned.
// With no vector attached the line is dropped.
void Capture(int32_t, const char* text) {
    if (captured) captured->push_back(text);
}

// Installs the capturing procedure and a level for one test.
class Log : public ::testing::Test {
protected:
    // The threshold is saved but not set here: a test that leaves it alone runs at the value in
    // force, as the nine-byte dump does.
    void SetUp() override {
        savedProc = zetcom_log_proc.load();
        savedLevel = zetcom_log_level.load();
        captured = &lines;
        zetcom_log_proc = Capture;
    }
    void TearDown() override {
        zetcom_log_proc = savedProc;
        zetcom_log_level = savedLevel;
        captured = nullptr;
    }
    std::vector<std::string> lines;
    zetcom_log_proc_t savedProc = nullptr;
    int32_t savedLevel = 0;
};

TEST(LogDefaults, ThresholdIsTwoAndTheProcedureFitsTheBuild) {
    EXPECT_EQ(zetcom_log_level.load(), 2);
#ifdef ZETCOM_KERNEL
    EXPECT_EQ(zetcom_log_proc.load(), zetcom_log_kernel_macosx);
#else
    EXPECT_EQ(zetcom_log_proc.load(), zetcom_log_user);
#endif
}

TEST_F(Log, EnabledOnlyFromOneUpToTheThresholdWithAProcedure) {
    zetcom_log_level = 2;
    EXPECT_TRUE(zetcom_log_enabled(1));
    EXPECT_TRUE(zetcom_log_enabled(2));
    EXPECT_FALSE(zetcom_log_enabled(3));
    EXPECT_FALSE(zetcom_log_enabled(0));
    EXPECT_FALSE(zetcom_log_enabled(-1));
    EXPECT_EQ(zetcom_log(3, "x"), 0);
    EXPECT_EQ(zetcom_log(0, "x"), 0);
    EXPECT_GT(zetcom_log(2, "x%d", 5), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "x5");
    zetcom_log_proc = nullptr;
    EXPECT_FALSE(zetcom_log_enabled(1));
    EXPECT_EQ(zetcom_log(1, "y"), 0);
    EXPECT_EQ(lines.size(), 1u);
}

// A line holds at most 511 characters. 510 pass whole, but 511 become 507 plus the four of " ...",
// again 511, so the tail and not the length shows the cut. A newline counts too and survives the
// cut: 510 and a newline become 506, " ..." and the newline.
struct CutCase {
    size_t length;    // characters of the message before its optional newline
    bool newline;     // the format ends with a newline
    std::string tail; // expected end of the line handed on
    size_t expected;  // expected length of the line handed on
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.length << " characters" << (c.newline ? " and a newline" : "") << " -> " << c.expected;
}

// Log already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class LogCut : public Log, public ::testing::WithParamInterface<CutCase> {};

TEST_P(LogCut, LongLinesEndInEllipsis) {
    const CutCase& c = GetParam();
    std::string message(c.length, 'a');
    zetcom_log_level = 3;
    if (c.newline)
        zetcom_log(1, "%s\n", message.c_str());
    else
        zetcom_log(1, "%s", message.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), c.expected);
    EXPECT_EQ(lines[0].substr(lines[0].size() - c.tail.size()), c.tail);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogCut,
                         ::testing::Values(CutCase{510, false, "aaaa", 510}, CutCase{511, false, "a ...", 511},
                                           CutCase{4000, false, "a ...", 511}, CutCase{509, true, "aa\n", 510},
                                           CutCase{510, true, "a ...\n", 511}, CutCase{2000, true, "a ...\n", 511}),
                         [](const auto& info) {
                             // Length 510 occurs with and without a newline, so the suffix keeps
                             // the names unique.
                             return "Length" + std::to_string(info.param.length) +
                                    (info.param.newline ? "AndNewline" : "");
                         });

TEST_F(Log, DumpWritesSixteenBytesALineWithOffsets) {
    zetcom_log_level = 3;
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = uint8_t(0xA0 + i);
    zetcom_dump(3, bytes, 20);
#ifdef ZETCOM_KERNEL
    const std::string p = "Jup: ";
#else
    const std::string p = "Zet: ";
#endif
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], p + "0000:  A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF\n");
    EXPECT_EQ(lines[1], p + "0010:  B0 B1 B2 B3\n");
    zetcom_dump(4, bytes, 20);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Log, NineByteDumpSplitsAfterTheEighthByte) {
    const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    zetcom_dump(1, bytes, 9);
    ASSERT_EQ(lines.size(), 1u);
    // Both builds' prefixes are five characters long, so skipping five leaves the same text to
    // compare.
    EXPECT_EQ(lines[0].substr(5), "0000:  01 02 03 04 05 06 07 08  09\n");
}

// The level and procedure change while other threads log: no data race
// (ThreadSanitizer watches), every line that reaches a procedure is whole
// and at its own level, and the last settings hold for every thread.
std::atomic<int> counted{0};
std::atomic<int> garbled{0};

void Count(int32_t level, const char* text) {
    counted.fetch_add(1);
    int n = -1;
    char rest = 0;
    if (level != 2 || !text || std::sscanf(text, "line %d%c", &n, &rest) != 1 || n < 0 || n >= 2000)
        garbled.fetch_add(1);
}

TEST_F(Log, GlobalsMayChangeWhileOthersLog) {
    captured = nullptr;
    counted = 0;
    garbled = 0;
    // Returns four running threads; the caller must join them, since destroying a joinable
    // std::thread ends the program.
    auto logAll = [](int32_t level, int lines) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([level, lines] {
                for (int i = 0; i < lines; ++i) zetcom_log(level, "line %d", i);
            });
        return threads;
    };
    std::vector<std::thread> threads = logAll(2, 2000);
    // How many lines get through here depends on timing, so this phase checks just that none is
    // garbled.
    for (int i = 0; i < 2000; ++i) {
        zetcom_log_level = i % 4;
        zetcom_log_proc = (i & 1) ? Count : nullptr;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(garbled.load(), 0);
    // Settled: level 2 with the counting procedure reaches every thread's
    // lines of level 2 and none of level 3; no procedure, no line.
    zetcom_log_level = 2;
    zetcom_log_proc = Count;
    counted = 0;
    for (int32_t level : {2, 3})
        for (auto& t : logAll(level, 100)) t.join();
    EXPECT_EQ(counted.load(), 4 * 100);
    zetcom_log_proc = nullptr;
    for (auto& t : logAll(2, 100)) t.join();
    EXPECT_EQ(counted.load(), 4 * 100);
    EXPECT_EQ(garbled.load(), 0);
}

TEST(LogSink, WritesTheLineToStandardError) {
    fflush(stderr);
    char path[] = "/tmp/zetcom_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int saved = dup(2);
    dup2(fd, 2);
#ifdef ZETCOM_KERNEL
    zetcom_log_kernel_macosx(1, "hello\n");
#else
    zetcom_log_user(1, "hello\n");
#endif
    // Flushed before descriptor 2 is restored, or a buffered line would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    char buffer[256] = {};
    // Reads from offset 0 whatever the file position, which the write has moved on; the last byte
    // of the zeroed buffer stays as terminator.
    ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    close(fd);
    unlink(path);
    ASSERT_GT(n, 0);
    std::string out(buffer, size_t(n));
#ifdef ZETCOM_KERNEL
    unsigned long ms = 0;
    char text[32] = {};
    ASSERT_EQ(sscanf(out.c_str(), "Jup [%lu] %31s", &ms, text), 2) << out;
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(out.back(), '\n');
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The clock is cut to whole seconds, so a second of slack is left on both sides: at 12.3 s a
    // stamp from 11000 to 13000 passes.
    EXPECT_LE(ms, static_cast<unsigned long>(now.tv_sec) * 1000ul + 1000ul);
    EXPECT_GE(ms + 1000ul, static_cast<unsigned long>(now.tv_sec) * 1000ul);
#else
    EXPECT_EQ(out, "hello\n");
#endif
}

}  // namespace
