// Numbers in text stay in the C form under a German process locale (decimal
// comma), as a Qt program sets it: formatting, parsing and printing.
// The locale is generated with localedef when the system lacks it, so the
// test runs on any machine with the locale sources installed.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <locale.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "tobra/s_mem.h"
#include "tobra/s_parse.h"
#include "tobra/s_print.h"
#include "tobra/s_str.h"
#include "tobra/s_strbuf.h"

namespace fs = std::filesystem;

// glibc's newlocale keeps the LOCPATH search list it builds (a leak inside
// the C library, not ours): keep the leak checker quiet about it only.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

const char* const kGerman = "de_DE.UTF-8";

// Makes de_DE.UTF-8 loadable: the system's own when installed, else one
// built once into a shared temporary folder (published by an atomic rename)
// and found through LOCPATH.
::testing::AssertionResult ProvideGermanLocale() {
    if (locale_t l = newlocale(LC_ALL_MASK, kGerman, nullptr)) {
        freelocale(l);
        return ::testing::AssertionSuccess();
    }
    fs::path root = fs::temp_directory_path() / "halcyx-test-locales";
    if (!fs::exists(root / kGerman / "LC_NUMERIC")) {
        std::error_code ec;
        fs::path work = fs::temp_directory_path() / ("halcyx-test-locales." + std::to_string(getpid()));
        fs::remove_all(work, ec);
        fs::create_directories(work, ec);
        std::string cmd = "localedef -i de_DE -f UTF-8 '" + (work / kGerman).string() + "' >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        // localedef exits 1 for warnings but still writes the locale.
        if (!fs::exists(work / kGerman / "LC_NUMERIC"))
            return ::testing::AssertionFailure() << "localedef failed (" << rc
                                                 << "); install the Debian package 'locales'";
        fs::rename(work, root, ec);  // another test process may have won the race
        fs::remove_all(work, ec);
    }
    setenv("LOCPATH", root.c_str(), 1);
    if (locale_t l = newlocale(LC_ALL_MASK, kGerman, nullptr)) {
        freelocale(l);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "de_DE.UTF-8 does not load from " << root;
}

class GermanLocale : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ProvideGermanLocale());
        ASSERT_NE(std::setlocale(LC_ALL, kGerman), nullptr);
        // The process locale is really in effect: the C library writes a comma.
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5");
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(GermanLocale, WritesAndParsesPointDecimals) {
    StrBuf sb;
    STRBUF_Init(&sb);
    EXPECT_STREQ(STRING_FormatDouble(&sb, 1.5), "1.5");
    EXPECT_STREQ(STRING_FormatFloat(&sb, 1.5f), "1.5");
    STRBUF_Clear(&sb);
    ASSERT_TRUE(STRBUF_AppendDouble(&sb, 1.5));
    EXPECT_STREQ(STRBUF_GetString(&sb), "1.500000");
    ASSERT_TRUE(STRBUF_Format(&sb, "%g|%.2f", 1.5, 2.25));
    EXPECT_STREQ(STRBUF_GetString(&sb), "1.5|2.25");
    STRBUF_Destroy(&sb);

    char buf[32];
    EXPECT_STREQ(STRING_Format(buf, sizeof buf, "%.1f", 1.5), "1.5");

    double d = 0;
    EXPECT_TRUE(PARSE_Double("1.5", &d));
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(PARSE_Double("1,5", &d));
    float f = 0;
    EXPECT_TRUE(PARSE_Float(" 1.5 ", &f));
    EXPECT_EQ(f, 1.5f);
}

TEST_F(GermanLocale, PrintsPointDecimals) {
    ::testing::internal::CaptureStdout();
    PRINT_Output("%.1f\n", 1.5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1.5\n");
    // The program's own formatting is left in its locale.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");
}

TEST_F(GermanLocale, KeepsCharacterHandlingOfTheLocale) {
    // Only the numeric category is replaced: UTF-8 wide text still formats.
    char buf[32];
    char* s = STRING_Format(buf, sizeof buf, "%ls %.1f", L"\u20ac", 1.5);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "\xe2\x82\xac 1.5");
    wchar_t* w = STRING_ToUnicode("gr\xc3\xbc\xc3\x9f");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"gr\u00fc\u00df");
    MEM_Free(w);
}

TEST_F(GermanLocale, ThreadLocaleIsHonouredToo) {
    std::setlocale(LC_ALL, "C");
    std::thread t([] {
        locale_t german = newlocale(LC_ALL_MASK, kGerman, nullptr);
        ASSERT_NE(german, nullptr);
        locale_t old = uselocale(german);
        StrBuf sb;
        STRBUF_Init(&sb);
        ASSERT_TRUE(STRBUF_AppendFormat(&sb, "%.2f", 0.25));
        EXPECT_STREQ(STRBUF_GetString(&sb), "0.25");
        STRBUF_Destroy(&sb);
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.2f", 0.25);
        EXPECT_STREQ(probe, "0,25");
        uselocale(old);
        freelocale(german);
    });
    t.join();
}

}  // namespace
