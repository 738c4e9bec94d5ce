// Parsers: tables of accepted and refused texts for every type, and the
// rule that a failed parse leaves the result untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tobra/s_parse.h"
#include "tobra/tests/test_names.h"

namespace {

// The order matters: KindName uses the enumerator's value as an index into its table of names.
enum class Kind { Byte, Short, Int, Long, Long64, UByte, UShort, UInt, ULong, ULong64 };

// One text with the verdict expected for one type and base. When ok is false, value is not looked
// at.
struct IntCase {
    Kind kind;
    const char* text;
    int base;
    bool ok;
    long double value;  // wide enough for every type's range
};

std::string KindName(Kind k) {
    // Must list the names in the order of Kind, with one for each enumerator; a new kind without a
    // name would read past the end.
    static const char* names[] = {"Byte", "Short", "Int", "Long", "Long64", "UByte", "UShort", "UInt", "ULong", "ULong64"};
    return names[static_cast<int>(k)];
}

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << KindName(c.kind) << "(" << test_names::Quoted(c.text) << ", " << c.base << ")";
}

// "Int0x1FBase0": the type, the text spelled out, the base when not 10.
std::string IntName(const ::testing::TestParamInfo<IntCase>& info) {
    const IntCase& c = info.param;
    // The base suffix keeps names unique: "010" appears for Int with base 0 and with base 10, and
    // only the first gets "Base0".
    return test_names::Cat(KindName(c.kind), test_names::Spelled(c.text),
                           c.base == 10 ? "" : "Base" + std::to_string(c.base));
}

// Runs one case against one parser. T is the parser's exact result type, so storing the value and
// checking the sentinel happen at the real width.
template <typename T, typename F>
void Check(const IntCase& c, F parse) {
    // 77 fits even int8_t and is not the value of an accepted case in the table, so a stray write
    // or a missing one shows up.
    T sentinel = static_cast<T>(77);
    T v = sentinel;
    // A wrong verdict ends Check here, since the checks below depend on c.ok being what the parser
    // returned.
    ASSERT_EQ(parse(c.text, &v, c.base), c.ok);
    if (c.ok) {
        // Widening the result lets signed and unsigned types share one expected field without a
        // signed-unsigned comparison.
        EXPECT_EQ(static_cast<long double>(v), c.value);
    } else {
        EXPECT_EQ(v, sentinel) << "a failed parse must leave the result untouched";
    }
    // Without a result pointer the parser must give the same verdict, so callers can use it as a
    // pure check.
    EXPECT_EQ(parse(c.text, nullptr, c.base), c.ok) << "validation without a result";
}

class IntParse : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntParse, AcceptsExactlyTheTypesRange) {
    const IntCase& c = GetParam();
    // Each case ties a kind to its parser and result type. Long and Long64 share int64_t, as ULong
    // and ULong64 share uint64_t, but they call different functions and so need their own rows.
    switch (c.kind) {
    case Kind::Byte: Check<int8_t>(c, [](const char* s, int8_t* o, int b) { return PARSE_Byte(s, o, b); }); break;
    case Kind::Short: Check<int16_t>(c, [](const char* s, int16_t* o, int b) { return PARSE_Short(s, o, b); }); break;
    case Kind::Int: Check<int32_t>(c, [](const char* s, int32_t* o, int b) { return PARSE_Int(s, o, b); }); break;
    case Kind::Long: Check<int64_t>(c, [](const char* s, int64_t* o, int b) { return PARSE_Long(s, o, b); }); break;
    case Kind::Long64: Check<int64_t>(c, [](const char* s, int64_t* o, int b) { return PARSE_Long64(s, o, b); }); break;
    case Kind::UByte: Check<uint8_t>(c, [](const char* s, uint8_t* o, int b) { return PARSE_UByte(s, o, b); }); break;
    case Kind::UShort: Check<uint16_t>(c, [](const char* s, uint16_t* o, int b) { return PARSE_UShort(s, o, b); }); break;
    case Kind::UInt: Check<uint32_t>(c, [](const char* s, uint32_t* o, int b) { return PARSE_UInt(s, o, b); }); break;
    case Kind::ULong: Check<uint64_t>(c, [](const char* s, uint64_t* o, int b) { return PARSE_ULong(s, o, b); }); break;
    case Kind::ULong64: Check<uint64_t>(c, [](const char* s, uint64_t* o, int b) { return PARSE_ULong64(s, o, b); }); break;
    }
}

// The limits come in pairs, the last value that fits and the first that does not: 2147483647
// passes for Int and 2147483648 fails. With base 0 the prefix decides, so "010" is 8 and " 017 "
// is 15, while base 10 reads "010" as 10. Unsigned types refuse a minus sign even in " -0", though
// they take "+7"; C's strtoul would accept "-1" and wrap it. Base 1 is refused as a base.
INSTANTIATE_TEST_SUITE_P(
    Table, IntParse,
    ::testing::Values(
        IntCase{Kind::Int, " 42 ", 10, true, 42}, IntCase{Kind::Int, "42x", 10, false, 0},
        IntCase{Kind::Int, "", 10, false, 0}, IntCase{Kind::Int, "   ", 10, false, 0},
        IntCase{Kind::Int, "2147483648", 10, false, 0}, IntCase{Kind::Int, "2147483647", 10, true, 2147483647},
        IntCase{Kind::Int, "-2147483648", 10, true, -2147483648.0L}, IntCase{Kind::Int, "-2147483649", 10, false, 0},
        IntCase{Kind::Int, "0x1F", 0, true, 31}, IntCase{Kind::Int, "010", 0, true, 8},
        IntCase{Kind::Int, "010", 10, true, 10}, IntCase{Kind::Int, "ff", 16, true, 255},
        IntCase{Kind::Int, "\t\n-7\r\n", 10, true, -7}, IntCase{Kind::Int, "4 2", 10, false, 0},
        IntCase{Kind::Int, "+", 10, false, 0}, IntCase{Kind::Int, "12", 1, false, 0},
        IntCase{Kind::Byte, "-128", 10, true, -128}, IntCase{Kind::Byte, "127", 10, true, 127},
        IntCase{Kind::Byte, "128", 10, false, 0}, IntCase{Kind::Byte, "-129", 10, false, 0},
        IntCase{Kind::Short, "-32768", 10, true, -32768}, IntCase{Kind::Short, "32768", 10, false, 0},
        IntCase{Kind::Long, "9223372036854775807", 10, true, 9223372036854775807.0L},
        IntCase{Kind::Long, "-9223372036854775808", 10, true, -9223372036854775808.0L},
        IntCase{Kind::Long, "9223372036854775808", 10, false, 0},
        IntCase{Kind::Long64, "-9223372036854775809", 10, false, 0}, IntCase{Kind::Long64, "0x10", 0, true, 16},
        IntCase{Kind::UInt, "-1", 10, false, 0}, IntCase{Kind::UInt, " -0", 10, false, 0},
        IntCase{Kind::UInt, "+7", 10, true, 7}, IntCase{Kind::UInt, "4294967295", 10, true, 4294967295.0L},
        IntCase{Kind::UInt, "4294967296", 10, false, 0}, IntCase{Kind::UByte, "256", 10, false, 0},
        IntCase{Kind::UByte, "255", 10, true, 255}, IntCase{Kind::UShort, "0xFFFF", 0, true, 65535},
        IntCase{Kind::UShort, "65536", 10, false, 0}, IntCase{Kind::UShort, " 017 ", 0, true, 15},
        IntCase{Kind::ULong, "18446744073709551615", 10, true, 18446744073709551615.0L},
        IntCase{Kind::ULong, "18446744073709551616", 10, false, 0},
        IntCase{Kind::ULong64, "0xffffffffffffffff", 16, true, 18446744073709551615.0L},
        IntCase{Kind::ULong64, "x", 16, false, 0}),
    IntName);

TEST(ParseBool, AcceptsTrueAndFalseInAnyCaseOnly) {
    int32_t v = 5;
    EXPECT_TRUE(PARSE_Bool(" \tTRUE \n", &v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(PARSE_Bool("False", &v));
    EXPECT_EQ(v, 0);
    // Neither 0 nor 1, so a refused word that still wrote a truth value would be noticed.
    v = 5;
    for (const char* bad : {"truex", "1", "0", "yes", "no", "", "tru", "t rue"}) {
        EXPECT_FALSE(PARSE_Bool(bad, &v)) << bad;
        EXPECT_EQ(v, 5);
    }
    // The same call must also work with a plain bool as its result, not just with an int32_t.
    bool b = false;
    EXPECT_TRUE(PARSE_Bool("true", &b));
    EXPECT_TRUE(b);
    // A null text is refused, while a null result only means that the value is not wanted: the
    // word itself is still checked, as "maybe" shows.
    EXPECT_FALSE(PARSE_Bool(nullptr, &v));
    EXPECT_TRUE(PARSE_Bool("false", nullptr));
    EXPECT_FALSE(PARSE_Bool("maybe", nullptr));
}

struct DoubleCase {
    const char* text;
    bool ok;
    double value;
};

void PrintTo(const DoubleCase& c, std::ostream* os) { *os << test_names::Quoted(c.text); }

class DoubleParse : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleParse, ReadsCFormsAndRefusesOverflow) {
    const DoubleCase& c = GetParam();
    // A start value that no row expects, so a refused text that wrote something is caught.
    double v = 12345;
    ASSERT_EQ(PARSE_Double(c.text, &v), c.ok);
    if (!c.ok) {
        EXPECT_EQ(v, 12345);
    } else if (std::isnan(c.value)) {
        // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
        EXPECT_TRUE(std::isnan(v));
    } else {
        EXPECT_EQ(v, c.value);
        // 0.0 and -0.0 compare equal; only the sign bit tells whether "-0.0" kept its sign.
        EXPECT_EQ(std::signbit(v), std::signbit(c.value));
    }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Overflow and underflow are treated differently: "1e999" is refused, but "1e-400" is accepted as
// 0 and the subnormal 1e-320 keeps its value. C's strtod can report a range error for both, so the
// error code alone does not decide. "0x1p-2" is hexadecimal, 1 times 2 to the power -2, or 0.25.
INSTANTIATE_TEST_SUITE_P(Table, DoubleParse,
                         ::testing::Values(DoubleCase{"1.5", true, 1.5}, DoubleCase{" -0.25\n", true, -0.25},
                                           DoubleCase{"1e999", false, 0}, DoubleCase{"-1e999", false, 0},
                                           DoubleCase{"inf", true, kInf}, DoubleCase{"-Infinity", true, -kInf},
                                           DoubleCase{"nan", true, std::nan("")}, DoubleCase{"0x1p-2", true, 0.25},
                                           DoubleCase{"1e-320", true, 1e-320}, DoubleCase{"-0.0", true, -0.0},
                                           DoubleCase{"1,5", false, 0}, DoubleCase{"", false, 0},
                                           DoubleCase{" ", false, 0}, DoubleCase{"1.5x", false, 0},
                                           DoubleCase{"1e-400", true, 0.0}),
                         [](const auto& info) { return test_names::Spelled(info.param.text); });

TEST(ParseFloat, RefusesNonFiniteAndOutOfRange) {
    // The five refusals below share this start value, and one check after them shows that none of
    // them wrote to it.
    float f = 3;
    // The largest float is about 3.4e38, so 1e39 fits a double and fails only because of the
    // narrower type.
    EXPECT_FALSE(PARSE_Float("1e39", &f));
    EXPECT_FALSE(PARSE_Float("-1e39", &f));
    // Unlike PARSE_Double, which accepts "inf" and "nan", the float parser takes finite values
    // only.
    EXPECT_FALSE(PARSE_Float("inf", &f));
    EXPECT_FALSE(PARSE_Float("nan", &f));
    EXPECT_FALSE(PARSE_Float("1e999", &f));
    EXPECT_EQ(f, 3);
    EXPECT_TRUE(PARSE_Float(" 0.1 ", &f));
    EXPECT_EQ(f, 0.1f);
    // This text lies slightly above the largest float but rounds down to it, so it must not count
    // as an overflow.
    EXPECT_TRUE(PARSE_Float("3.4028235e38", &f));
    EXPECT_EQ(f, std::numeric_limits<float>::max());
}

TEST(ParseFloat, RoundsOnceToNearestFloat) {
    // Just above the midpoint between 1 and the next float: the nearest double
    // is the midpoint itself, so narrowing a double would round down to 1.
    float f = 0;
    // The next float after 1 is 1 + 2^-23, and the midpoint is 1 + 2^-24, about
    // 1.00000005960464477539. The text exceeds that by about 1e-19, far less than a double can
    // resolve near 1, and a tie would then go to the even neighbour, 1.
    ASSERT_TRUE(PARSE_Float("1.00000005960464477550", &f));
    EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
}

}  // namespace
