// Helpers of the device layer: the system version code from the layer's
// provider, and array copies without one element by index, identity and
// equality.
#include "mac/common/Classes/ZetUtils.h"

#include "platform/ui/ui_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the system version code and the array helpers without depending on the machine. Version
// tests install their own provider function, clear the cached version and compare the code with a
// table; afterwards the former provider is put back and the cache cleared again. The array tests
// remove elements by index, by identity and by equality, and expect an equal array when nothing
// matches.
struct VersionCase {
    const char* name;
    UiSystemVersion version;
    int32_t code;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

// The provider is a plain function and cannot carry data, so the tests hand it its answer through
// this variable.
UiSystemVersion g_version;

bool Provider(UiSystemVersion* v)
{
    *v = g_version;
    return true;
}

class SystemVersion : public testing::TestWithParam<VersionCase> {
protected:
    void SetUp() override { previous_ = UI_SetSystemVersionProvider(Provider); }
    // The cache is cleared as well, or later tests would still see the last row's version.
    void TearDown() override
    {
        UI_SetSystemVersionProvider(previous_);
        ZetSystemVersion_Forget();
    }
    UiSystemVersionProvider previous_ = nullptr;
};

TEST_P(SystemVersion, CodeFromTheNumbers)
{
    g_version = GetParam().version;
    // Without this the version cached for the previous row would be returned.
    ZetSystemVersion_Forget();
    // Starting at -1 shows up an output that was never written.
    int32_t major = -1, minor = -1, micro = -1;
    EXPECT_EQ(ZetSystemVersion(&major, &minor, &micro), GetParam().code);
    EXPECT_EQ(major, GetParam().version.major);
    EXPECT_EQ(minor, GetParam().version.minor);
    EXPECT_EQ(micro, GetParam().version.micro);
    EXPECT_EQ(ZetSystemVersion(nullptr, nullptr, nullptr), GetParam().code);
}

// Below 10.10 the code is major * 100 + minor * 10, so 10.4 gives 1040 and 6.1 gives 610. From
// 10.10 on it is major * 10000 + minor * 100: 10.10 gives 101000 and 22.4 gives 220400. The third
// number does not count.
INSTANTIATE_TEST_SUITE_P(Table, SystemVersion,
                         testing::Values(VersionCase{"Tiger", {10, 4, 11}, 1040}, VersionCase{"SnowLeopard", {10, 6, 8}, 1060},
                                         VersionCase{"Yosemite", {10, 10, 5}, 101000}, VersionCase{"BigSur", {11, 0, 1}, 110000},
                                         VersionCase{"Debian12", {12, 0, 0}, 120000},
                                         VersionCase{"Ubuntu2204", {22, 4, 0}, 220400},
                                         VersionCase{"Kernel61", {6, 1, 0}, 610}),
                         [](const testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

bool Fails(UiSystemVersion*)
{
    return false;
}

TEST(SystemVersionCache, NumbersAreKeptAndAFailedReadIsTriedAgain)
{
    UiSystemVersionProvider previous = UI_SetSystemVersionProvider(Fails);
    ZetSystemVersion_Forget();
    int32_t major = -1;
    // A failed read gives code 0 and also writes 0 to the requested number.
    EXPECT_EQ(ZetSystemVersion(&major, nullptr, nullptr), 0);
    EXPECT_EQ(major, 0);
    g_version = {10, 6, 8};
    UI_SetSystemVersionProvider(Provider);
    // Nothing was cleared since the failure, so 1060 shows that a failed read is not cached.
    EXPECT_EQ(ZetSystemVersion(nullptr, nullptr, nullptr), 1060);
    g_version = {11, 0, 0};  // kept: not asked again
    EXPECT_EQ(ZetSystemVersion(nullptr, nullptr, nullptr), 1060);
    UI_SetSystemVersionProvider(previous);
    ZetSystemVersion_Forget();
}

// Equality goes by name, so two separate objects can be equal without being identical.
struct Item {
    std::string name;
    bool isEqual(const Item* other) const { return name == other->name; }
};
using Ref = std::shared_ptr<Item>;

std::vector<std::string> Names(const std::vector<Ref>& v)
{
    std::vector<std::string> n;
    for (const Ref& r : v) n.push_back(r->name);
    return n;
}

TEST(ZetUtilsArrays, RemovingByIndexIdentityAndEquality)
{
    const std::vector<Ref> abc{std::make_shared<Item>(Item{"a"}), std::make_shared<Item>(Item{"b"}),
                               std::make_shared<Item>(Item{"c"})};
    EXPECT_EQ(Names(ZetUtils::arrayByRemovingObjectAtIndex(1, abc)), (std::vector<std::string>{"a", "c"}));
    // The "not found" index removes nothing, so the result of a failed search can be passed on
    // directly. Comparing these vectors compares pointers, so the elements are the same objects
    // and not copies.
    EXPECT_EQ(ZetUtils::arrayByRemovingObjectAtIndex(ZetNotFound, abc), abc);
    EXPECT_EQ(ZetUtils::arrayByRemovingObjectAtIndex(7, abc), abc);  // beyond the end: nothing removed
    EXPECT_TRUE(ZetUtils::arrayByRemovingObjectAtIndex(0, std::vector<Ref>{abc[0]}).empty());
    EXPECT_TRUE(ZetUtils::arrayByRemovingObjectAtIndex(0, std::vector<Ref>{}).empty());

    const Ref otherB = std::make_shared<Item>(Item{"b"});  // equal to abc[1], not identical
    EXPECT_EQ(ZetUtils::arrayByRemovingObjectIdenticalTo(otherB, abc), abc);
    EXPECT_EQ(Names(ZetUtils::arrayByRemovingObjectIdenticalTo(abc[1], abc)), (std::vector<std::string>{"a", "c"}));
    // Removal by equality finds abc[1] through its name, where the identity search above did not.
    EXPECT_EQ(Names(ZetUtils::arrayByRemovingObject(otherB, abc)), (std::vector<std::string>{"a", "c"}));
    const Ref absent = std::make_shared<Item>(Item{"z"});
    EXPECT_EQ(ZetUtils::arrayByRemovingObject(absent, abc), abc);
}

} // namespace
