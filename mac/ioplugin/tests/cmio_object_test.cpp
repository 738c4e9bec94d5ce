// The plug-in's object and property model without a grabber: every property
// kind's size rules and descriptions, the list's wildcard lookup and
// replacement, the object base's owned objects and announcements, device
// names by capability bits, the computed device properties, and the
// arithmetic of the capture thread (pacing, mode changes, no-signal polls).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mac/ioplugin/NorvaneCMIODevice.h"
#include "mac/ioplugin/NorvaneCMIOObject.h"
#include "mac/ioplugin/NorvaneCMIOStream.h"
#include "mac/common/Picture/ZetNoSignalPicture.h"
#include "tobra/s_lib.h"

namespace {

// Naming just a selector gives the exact address of global scope and element 0, not a wildcard. A
// test that wants any scope or element has to pass the wildcard constant itself.
CMIOObjectPropertyAddress Addr(CMIOObjectPropertySelector s, CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal,
                               CMIOObjectPropertyElement e = 0)
{
    return {s, scope, e};
}

// Counts the announcements the registry passes on.
struct Announcements {
    // The counters are static because the listener's lambdas capture nothing and so can reach no
    // instance. Install sets them back to zero, so counts from one test don't leak into the next.
    static inline int changed = 0;
    static inline int published = 0;
    static inline int died = 0;
    static void Install()
    {
        changed = published = died = 0;
        // Static storage keeps the listener's address valid after Install returns. A local here
        // would leave a dangling pointer if the registry holds on to what it is given.
        static const CMIOHostListener l{nullptr, [](void*, CMIOObjectID, CMIOObjectID) { published++; },
                                        [](void*, CMIOObjectID, CMIOObjectID) { died++; },
                                        [](void*, CMIOObjectID, const CMIOObjectPropertyAddress*) { changed++; }};
        CMIOHost_SetListener(&l);
    }
};

// Base of the tests that need the library, the announcement counters and an empty property list.
// Setup and teardown mirror each other: the library comes up first and goes down last, with the
// listener and the list living in between.
class CMIOModel : public testing::Test {
protected:
    void SetUp() override
    {
        TOBRA_Init();
        Announcements::Install();
        list_ = NorvaneCMIOPropertyList_Create(nullptr);
    }
    void TearDown() override
    {
        // The list goes first, while the library is still up and the listener still in place. The
        // listener is then taken out before shutdown, so nothing is counted once the test is over.
        NorvaneCMIOPropertyList_Delete(list_);
        CMIOHost_SetListener(nullptr);
        TOBRA_Shutdown();
    }
    NorvaneCMIOPropertyList* list_ = nullptr;
};

// ---- Size rules of every kind --------------------------------------------------

struct KindCase {
    // One row per property kind. The name also becomes the test's suffix in gtest, so it must be
    // unique and hold just letters, digits or underscores.
    const char* name;
    // A plain function pointer, which the table's lambdas convert to because they capture nothing.
    // The caller owns the record it returns and deletes it.
    NorvaneCMIOProperty* (*make)(const CMIOObjectPropertyAddress* a);
    uint32_t size;         // the size operation's answer
    uint32_t tooSmall;     // a data size that answers "!siz"
    const char* describe;  // "" for none
};

// Printed by name in test listings.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// The three UInt32 rows pin how a number is described: 65535 prints as decimal, 'usb ' as hex plus
// its four characters, and 0x00010000, whose bytes are not printable, as hex alone. Float64 rounds
// to one decimal, so 29.97 reads "30.0". In each row tooSmall is one byte below size.
const KindCase kKinds[] = {
    {"Boolean", [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateBoolean(a, nullptr, true); },
     1, 0, "True"},
    {"SmallUInt32",
     [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateUInt32(a, nullptr, 65535); }, 4, 3,
     "65535"},
    {"CodeUInt32",
     [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateUInt32(a, nullptr, CMIO_FOURCC("usb ")); },
     4, 3, "0x75736220 'usb '"},
    {"UnprintableUInt32",
     [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateUInt32(a, nullptr, 0x00010000u); }, 4,
     3, "0x00010000"},
    {"Float64", [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateFloat64(a, nullptr, 29.97); },
     8, 7, "30.0"},
    {"ObjectID", [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateObjectID(a, nullptr, 9); },
     4, 3, ""},
    {"Binary",
     [](const CMIOObjectPropertyAddress* a) {
         // Two doubles of 8 bytes make the 16 this row expects.
         const double v[2] = {1.0, 2.0};
         return NorvaneCMIOProperty_CreateBinary(a, nullptr, v, 16);
     },
     16, 15, ""},
    {"String",
     [](const CMIOObjectPropertyAddress* a) { return NorvaneCMIOProperty_CreateASCIIString(a, nullptr, "Norvane"); }, 8,
     7, "\"Norvane\""},
};

class PropertyKind : public CMIOModel, public testing::WithParamInterface<KindCase> {};

// Runs each kind through the same sequence: ask the size, read with too little room, with exactly
// enough and with more than enough, describe, then try to set.
TEST_P(PropertyKind, AnswersItsSizeAndRefusesLessRoomWithoutWriting)
{
    const KindCase& c = GetParam();
    const CMIOObjectPropertyAddress a = Addr(CMIO_FOURCC("test"));
    NorvaneCMIOProperty* p = c.make(&a);
    ASSERT_NE(p, nullptr);
    uint32_t size = 0;
    ASSERT_EQ(p->size(p, 0, nullptr, &size), 0);
    EXPECT_EQ(size, c.size);
    // With 32 bytes the buffer holds the largest kind, 16, and still has room for the oversized
    // read below. The 0xAA fill makes a write by the refused read visible.
    std::vector<uint8_t> data(32, 0xAA);
    // An arbitrary value that is no kind's size, so it shows whether the refused read touched the
    // used size.
    uint32_t used = 77;
    EXPECT_EQ(p->get(p, 0, nullptr, c.tooSmall, &used, data.data()), kCMIOHardwareBadPropertySizeError);
    EXPECT_EQ(used, 77u);
    EXPECT_EQ(data[0], 0xAA);
    // A platform object is handed out with a new reference each time.
    const bool object = c.size == 8 && p->free;
    // Float64 is 8 bytes as well, so size alone can't tell a reference from a number; the free
    // operation separates them. Both successful reads need their own release, before the next read
    // overwrites the pointer in the buffer.
    EXPECT_EQ(p->get(p, 0, nullptr, c.size, nullptr, data.data()), 0);  // no place for the used size
    if (object) CFRelease(*reinterpret_cast<CFTypeRef*>(data.data()));
    // Offering 32 bytes must still report the property's own size, not the room offered.
    EXPECT_EQ(p->get(p, 0, nullptr, 32, &used, data.data()), 0);
    EXPECT_EQ(used, c.size);
    if (object) CFRelease(*reinterpret_cast<CFTypeRef*>(data.data()));
    char text[64];
    NorvaneCMIOProperty_Describe(p, text, sizeof text);
    EXPECT_STREQ(text, c.describe);
    // Size and data are both valid here, so the refusal comes from the property being read-only
    // and not from a check of the input.
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, size, data.data()), kCMIOHardwareIllegalOperationError);
    NorvaneCMIOProperty_Delete(p);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PropertyKind, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

TEST_F(CMIOModel, DescribeIsAlwaysTerminatedWithinTheLength)
{
    const CMIOObjectPropertyAddress a = Addr(CMIO_FOURCC("test"));
    NorvaneCMIOProperty* p = NorvaneCMIOProperty_CreateASCIIString(&a, nullptr, "a long manufacturer name");
    // Room for five characters and the terminator: the opening quote, then "a lo". The closing
    // quote is lost to the cut.
    char text[6];
    // Filled with a non-zero character so that a missing terminator could not pass by luck.
    std::memset(text, 'x', sizeof text);
    NorvaneCMIOProperty_Describe(p, text, sizeof text);
    EXPECT_STREQ(text, "\"a lo");
    NorvaneCMIOProperty_Delete(p);
}

TEST_F(CMIOModel, ProcessIdAnnouncesOnlyRealChangesAndChecksItsInput)
{
    // The property is created for this object, so it is deleted first and the object destroyed
    // after it.
    NorvaneCMIOObject object{};
    ASSERT_TRUE(NorvaneCMIOObject_Init(&object, nullptr, nullptr, kCMIOObjectSystemObject, kNorvaneCMIOClassDevice));
    NorvaneCMIOProperty* p = NorvaneCMIOPropertyPidt_Create(&object, CMIO_FOURCC("oink"));
    int32_t v = 0;
    uint32_t used = 0;
    ASSERT_EQ(p->get(p, 0, nullptr, 4, &used, &v), 0);
    EXPECT_EQ(v, -1);
    const int32_t pid = 4242, none = -1;
    // Two bad inputs, two errors: a wrong size is answered as a size error, and the right size
    // without data as an illegal operation.
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 2, &pid), kCMIOHardwareBadPropertySizeError);
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 4, nullptr), kCMIOHardwareIllegalOperationError);
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 4, &none), 0);  // the value it holds
    EXPECT_EQ(Announcements::changed, 0);
    // From -1 to 4242 and back to -1 are two real changes, hence two announcements. The earlier
    // set to -1 succeeded without one.
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 4, &pid), 0);
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 4, &none), 0);
    EXPECT_EQ(Announcements::changed, 2);
    char text[16];
    NorvaneCMIOProperty_Describe(p, text, sizeof text);
    EXPECT_STREQ(text, "-1");
    NorvaneCMIOProperty_Delete(p);
    NorvaneCMIOObject_Destroy(&object);
}

TEST_F(CMIOModel, MutableFloat64CallsItsChangeProcedureWithOldAndNew)
{
    // Static because the change procedure below is a lambda without captures, which can write to
    // static variables but not to locals.
    static double seen[2];
    const CMIOObjectPropertyAddress a = Addr(CMIO_FOURCC("nfrt"));
    NorvaneCMIOProperty* p = NorvaneCMIOProperty_CreateMutableFloat64(
        &a, nullptr, nullptr,
        [](void*, NorvaneCMIOProperty*, uint32_t, const void*, uint32_t, const void*, double o, double n) {
            seen[0] = o;
            seen[1] = n;
        },
        10.0);
    const double v = 25.0;
    // Both refused sets must leave the held value alone. The check that the old value seen is 10.0
    // covers this too, since the procedure receives whatever the property held just before the
    // good set.
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 4, &v), kCMIOHardwareBadPropertySizeError);
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 8, nullptr), kCMIOHardwareIllegalOperationError);
    EXPECT_EQ(NorvaneCMIOProperty_Set(p, 0, nullptr, 8, &v), 0);
    EXPECT_EQ(seen[0], 10.0);
    EXPECT_EQ(seen[1], 25.0);
    double got = 0;
    EXPECT_TRUE(NorvaneCMIOPropertyFloat64_GetValue(p, &got));
    EXPECT_EQ(got, 25.0);
    NorvaneCMIOProperty_Delete(p);
    const CMIOObjectPropertyAddress b = Addr(CMIO_FOURCC("sdir"));
    // The typed getter has to tell kinds apart: a UInt32 record and a null one both give false
    // instead of a number read from the wrong layout.
    NorvaneCMIOProperty* u = NorvaneCMIOProperty_CreateUInt32(&b, nullptr, 1);
    EXPECT_FALSE(NorvaneCMIOPropertyFloat64_GetValue(u, &got));
    EXPECT_FALSE(NorvaneCMIOPropertyFloat64_GetValue(nullptr, &got));
    NorvaneCMIOProperty_Delete(u);
}

// ---- Lookup ---------------------------------------------------------------------

TEST_F(CMIOModel, WildcardsMatchAnyScopeOrElementAndExactLookupsDoNot)
{
    const CMIOObjectPropertyAddress input = Addr(CMIO_FOURCC("dflt"), kCMIODevicePropertyScopeInput);
    const CMIOObjectPropertyAddress output = Addr(CMIO_FOURCC("dflt"), kCMIODevicePropertyScopeOutput);
    ASSERT_TRUE(NorvaneCMIOPropertyList_AddUInt32(list_, &input, 1));
    ASSERT_TRUE(NorvaneCMIOPropertyList_AddUInt32(list_, &output, 0));
    // Both records match this address and the test doesn't fix which one is returned, so it checks
    // the selector alone.
    const CMIOObjectPropertyAddress anyScope = Addr(CMIO_FOURCC("dflt"), kCMIOObjectPropertyScopeWildcard);
    NorvaneCMIOProperty* p = NorvaneCMIOPropertyList_Get(list_, &anyScope);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address.mSelector, CMIO_FOURCC("dflt"));
    // The wildcard is in the element, while the scope stays exact. The output record must come
    // back although the input one was added first.
    const CMIOObjectPropertyAddress anyElement =
        Addr(CMIO_FOURCC("dflt"), kCMIODevicePropertyScopeOutput, kCMIOObjectPropertyElementWildcard);
    p = NorvaneCMIOPropertyList_Get(list_, &anyElement);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address.mScope, kCMIODevicePropertyScopeOutput);
    // Global is a scope of its own and not a wildcard, so it finds neither the input nor the
    // output record.
    const CMIOObjectPropertyAddress global = Addr(CMIO_FOURCC("dflt"));
    EXPECT_EQ(NorvaneCMIOPropertyList_Get(list_, &global), nullptr);
    const CMIOObjectPropertyAddress anySelector = Addr(kCMIOObjectPropertySelectorWildcard, kCMIODevicePropertyScopeInput);
    EXPECT_NE(NorvaneCMIOPropertyList_Get(list_, &anySelector), nullptr);
}

TEST_F(CMIOModel, AddingAnAddressTwiceKeepsOnlyTheSecondRecord)
{
    const CMIOObjectPropertyAddress a = Addr(CMIO_FOURCC("dflt"), kCMIODevicePropertyScopeInput);
    ASSERT_TRUE(NorvaneCMIOPropertyList_AddUInt32(list_, &a, 1));
    // Same address, new value: the count stays 1 and the lookup gives 7. One removal then empties
    // the address, and a second has nothing to remove.
    ASSERT_TRUE(NorvaneCMIOPropertyList_AddUInt32(list_, &a, 7));
    EXPECT_EQ(NorvaneCMIOPropertyList_Count(list_), 1);
    uint32_t v = 0;
    NorvaneCMIOProperty* p = NorvaneCMIOPropertyList_Get(list_, &a);
    ASSERT_EQ(p->get(p, 0, nullptr, 4, nullptr, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_TRUE(NorvaneCMIOPropertyList_Remove(list_, &a));
    EXPECT_FALSE(NorvaneCMIOPropertyList_Remove(list_, &a));
    // A missing list still takes ownership of what it was handed.
    EXPECT_FALSE(NorvaneCMIOPropertyList_Add(nullptr, NorvaneCMIOProperty_CreateUInt32(&a, nullptr, 1)));
}

// ---- Objects ------------------------------------------------------------------------

struct TestObject {
    // Must stay the first member: Delete casts the object pointer straight back to TestObject,
    // which holds only while both share one address.
    NorvaneCMIOObject object;
    // Not reset by the fixture, so a test that counts deletions sets it to zero itself.
    static inline int deleted = 0;
    static void Delete(NorvaneCMIOObject* o)
    {
        // What Init set up is released before the memory that holds it is freed.
        NorvaneCMIOObject_Destroy(o);
        deleted++;
        delete reinterpret_cast<TestObject*>(o);
    }
    static TestObject* Make(CMIOObjectID owner, CMIOClassID cls)
    {
        auto* t = new TestObject{};
        // A failed Init is followed by a plain delete, without Destroy, and the caller gets null.
        if (!NorvaneCMIOObject_Init(&t->object, nullptr, nullptr, owner, cls)) {
            delete t;
            return nullptr;
        }
        // Deleting a list reaches the whole TestObject through this operation, which is how the
        // deletions get counted.
        t->object.deleteOp = Delete;
        return t;
    }
};

TEST_F(CMIOModel, ObjectsPublishDepthFirstAndFindOwnedObjectsThroughTheirOwner)
{
    TestObject::deleted = 0;
    NorvaneCMIOObjectList* list = NorvaneCMIOObjectList_Create(nullptr);
    TestObject* device = TestObject::Make(1, kNorvaneCMIOClassDevice);
    // The device has to exist first, because its id is the stream's owner. The stream then goes
    // into the device's owned list, so deleting the outer list deletes both.
    TestObject* stream = TestObject::Make(device->object.objectID, kNorvaneCMIOClassStream);
    ASSERT_TRUE(NorvaneCMIOObjectList_Add(device->object.owned, &stream->object));
    ASSERT_TRUE(NorvaneCMIOObjectList_Add(list, &device->object));
    // Find goes down into owned objects, while Get looks at the list's own entries and so misses
    // the stream.
    EXPECT_EQ(NorvaneCMIOObjectList_Find(list, stream->object.objectID), &stream->object);
    EXPECT_EQ(NorvaneCMIOObjectList_Get(list, stream->object.objectID), nullptr);

    // The owned-objects property: the stream's id; an empty owner answers nothing.
    const CMIOObjectPropertyAddress owndAddr = Addr(CMIO_FOURCC("ownd"));
    NorvaneCMIOProperty* ownd = NorvaneCMIOPropertyList_Get(device->object.properties, &owndAddr);
    uint32_t ids[2] = {}, used = 0;
    // There is room for two ids but one object is owned, so 4 of the 8 bytes are used. Three bytes
    // can't hold even one id and give the size error.
    ASSERT_EQ(ownd->get(ownd, 0, nullptr, 8, &used, ids), 0);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(ids[0], stream->object.objectID);
    EXPECT_EQ(ownd->get(ownd, 0, nullptr, 3, &used, ids), kCMIOHardwareBadPropertySizeError);
    NorvaneCMIOProperty* empty = NorvaneCMIOPropertyList_Get(stream->object.properties, &owndAddr);
    // Starts at 9 so that the zero must really have been written. With nothing to copy, the read
    // below accepts zero room and a null buffer.
    uint32_t size = 9;
    ASSERT_EQ(empty->size(empty, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(empty->get(empty, 0, nullptr, 0, &used, nullptr), 0);
    EXPECT_EQ(used, 0u);
    char text[64];
    NorvaneCMIOProperty_Describe(ownd, text, sizeof text);
    char want[64];
    snprintf(want, sizeof want, "= {0x%08X}", stream->object.objectID);
    EXPECT_STREQ(text, want);

    EXPECT_TRUE(NorvaneCMIOObjectList_Publish(list));
    // One announcement for the device and one for the stream it owns, though the list itself holds
    // just the device.
    EXPECT_EQ(Announcements::published, 2);
    EXPECT_TRUE(NorvaneCMIOObjectList_Publish(list));  // already published: nothing more
    EXPECT_EQ(Announcements::published, 2);
    // A failed announcement turns the result false and leaves the flag cleared.
    CMIOHost_SetFailure(kCMIOHostCallDied, kCMIOHardwareUnspecifiedError);
    EXPECT_FALSE(NorvaneCMIOObjectList_Teardown(list));
    // Cleared before the list is deleted, since that tears down again and its announcements are
    // meant to succeed.
    CMIOHost_SetFailure(kCMIOHostCallDied, 0);
    EXPECT_FALSE(device->object.published);
    EXPECT_FALSE(stream->object.published);
    EXPECT_TRUE(NorvaneCMIOObjectList_Publish(list));  // published again
    NorvaneCMIOObjectList_Delete(list);  // tears down, deletes device and stream
    EXPECT_EQ(TestObject::deleted, 2);
    // These two come from the teardown inside the delete. The announcements made to fail earlier
    // did not reach the listener, or the count would be higher.
    EXPECT_EQ(Announcements::died, 2);
}

TEST_F(CMIOModel, SelectorNamesAreGivenOnlyForKnownSelectors)
{
    EXPECT_STREQ(NorvaneCMIOProperty_Name(CMIO_FOURCC("goin")), "kCMIODevicePropertyDeviceIsRunning");
    EXPECT_STREQ(NorvaneCMIOProperty_Name(CMIO_FOURCC("pft ")), "kCMIOStreamPropertyFormatDescription");
    // An unknown selector falls back to its four characters in quotes.
    EXPECT_STREQ(NorvaneCMIOProperty_Name(CMIO_FOURCC("zzzz")), "'zzzz'");
}

// ---- Device names ---------------------------------------------------------------------

struct NameCase {
    const char* name;
    // Capability bits as handed to the naming function; the table below shows which combinations
    // add input names.
    uint32_t caps;
    const char* id;
    const char* want;
};

// Printed by name in test listings.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DeviceName : public testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, FollowsTheCapabilityBits)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(NorvaneCMIODevice_Name("HX1", "Grabber", c.caps, c.id), c.want);
}

// Bit 0x400 is what brings input names into play: 0x4200 without it gives the plain name, while
// 0x4603 lists all four. With 0x400 and no input bit, the id takes the serial's place, and without
// an id the name is empty.
INSTANTIATE_TEST_SUITE_P(
    Caps, DeviceName,
    testing::Values(NameCase{"SingleInput", 0x003, "HX1.a", "Grabber - HX1"},
                    NameCase{"InputBitsNeedMultiInput", 0x4200, "HX1.a", "Grabber - HX1"},
                    NameCase{"VgaAndDvi", 0x403, "HX1.a", "Grabber - HX1 (VGA/DVI)"},
                    NameCase{"DviDetectCountsAsDvi", 0x404, "HX1.a", "Grabber - HX1 (DVI)"},
                    NameCase{"AllFour", 0x4603, "HX1.a", "Grabber - HX1 (VGA/DVI/SDI/S-Video)"},
                    NameCase{"NoInputsTakesTheId", 0x400, "HX1.b", "Grabber - HX1.b"},
                    NameCase{"NoInputsNoId", 0x400, nullptr, ""}),
    [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

TEST(DeviceNameMissing, NeedsSerialAndProduct)
{
    // The id is present in both calls and doesn't make up for a missing serial or product.
    EXPECT_EQ(NorvaneCMIODevice_Name(nullptr, "Grabber", 0, "x"), "");
    EXPECT_EQ(NorvaneCMIODevice_Name("HX1", nullptr, 0, "x"), "");
}

TEST(DeviceProperties, VideoDigitizerDescriptionNeedsTwentyBytes)
{
    // Four bytes more than the description needs. The fill lets the last check see that byte 20,
    // the first one past the end, was not written.
    uint8_t data[24];
    std::memset(data, 0xAA, sizeof data);
    uint32_t used = 0;
    // The getter is called directly with no property record, as its answer is constant. Sixteen
    // bytes are one 4-byte word short of the five it returns.
    EXPECT_EQ(NorvaneCMIODevicePropertyVideoDigitizer_Get(nullptr, 0, nullptr, 16, &used, data),
              kCMIOHardwareBadPropertySizeError);
    ASSERT_EQ(NorvaneCMIODevicePropertyVideoDigitizer_Get(nullptr, 0, nullptr, 24, &used, data), 0);
    EXPECT_EQ(used, 20u);
    uint32_t words[5];
    // Copied out because a byte array need not be aligned for 32-bit reads.
    std::memcpy(words, data, 20);
    EXPECT_EQ(words[0], CMIO_FOURCC("vdig"));
    EXPECT_EQ(words[1], CMIO_FOURCC("hlcx"));
    EXPECT_EQ(words[2], CMIO_FOURCC("nrvn"));
    EXPECT_EQ(words[3] | words[4], 0u);
    EXPECT_EQ(data[20], 0xAA);
}

// ---- Capture arithmetic -----------------------------------------------------------------

TEST(CaptureArithmetic, PacingDueTimesAreTruncatedMilliseconds)
{
    // Due times are computed from the start and the frame index, so truncation doesn't add up.
    // Frame 1 at 29.97 is 33.37 ms in, giving 1033; frame 30 is 1001.001 ms in, giving 2001, where
    // adding 33 ms thirty times would give 1990.
    EXPECT_EQ(NorvaneCMIOStream_DueTime(1000, 0, 29.97), 1000);
    EXPECT_EQ(NorvaneCMIOStream_DueTime(1000, 1, 29.97), 1033);
    EXPECT_EQ(NorvaneCMIOStream_DueTime(1000, 30, 29.97), 2001);
    EXPECT_EQ(NorvaneCMIOStream_DueTime(0, 3, 1.0), 3000);
}

TEST(CaptureArithmetic, ModeChangesAtSizeOrFiveHundredMillihertz)
{
    // Rates are in millihertz. A difference of 499 either way is still the same mode and 500 is a
    // change. A new width counts at an unchanged rate, and so does 0x0.
    const ioctl_videomode base{1024, 768, 60000};
    EXPECT_FALSE(NorvaneCMIOStream_IsModeChange(base, ioctl_videomode{1024, 768, 60499}));
    EXPECT_FALSE(NorvaneCMIOStream_IsModeChange(base, ioctl_videomode{1024, 768, 59501}));
    EXPECT_TRUE(NorvaneCMIOStream_IsModeChange(base, ioctl_videomode{1024, 768, 60500}));
    EXPECT_TRUE(NorvaneCMIOStream_IsModeChange(base, ioctl_videomode{1024, 768, 59500}));
    EXPECT_TRUE(NorvaneCMIOStream_IsModeChange(base, ioctl_videomode{1280, 768, 60000}));
    EXPECT_TRUE(NorvaneCMIOStream_IsModeChange(base, ioctl_videomode{0, 0, 0}));
}

TEST(CaptureArithmetic, TheSeventhNoSignalPollBringsTheFirstEmptyFrame)
{
    // The caller keeps the count between polls and starts it at zero. Six polls stay silent, and
    // from the seventh on each of those made here asks for an empty frame.
    int32_t count = 0;
    std::vector<bool> emitted;
    for (int i = 0; i < 9; i++) emitted.push_back(NorvaneCMIOStream_NoSignalPoll(&count));
    EXPECT_EQ(emitted, (std::vector<bool>{false, false, false, false, false, false, true, true, true}));
}

TEST(CaptureArithmetic, EmptyFrameIntervalFollowsTheRateAndFallsBackToTheDefault)
{
    // The rate is in hundredths of a frame per second, so 2500 gives 100 / 2500 = 0.04 s. Zero and
    // negative rates use 2997 instead, which also keeps zero out of the division.
    EXPECT_DOUBLE_EQ(NorvaneCMIOStream_EmptyFrameInterval(2500), 0.04);
    EXPECT_DOUBLE_EQ(NorvaneCMIOStream_EmptyFrameInterval(0), 100.0 / 2997);
    EXPECT_DOUBLE_EQ(NorvaneCMIOStream_EmptyFrameInterval(-5), 100.0 / 2997);
}

// ---- The no-signal picture's border ----------------------------------------------------------

struct EdgeCase {
    const char* name;
    int32_t w, h;
    // A mask of the sides to average; zero leaves just the corners.
    int sides;
    uint8_t want;  // red of the mean
};

// Printed by name in test listings.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeColor : public testing::TestWithParam<EdgeCase> {};

// A picture whose red is 10 at the corners, 40 elsewhere on the border and
// 250 inside.
TEST_P(EdgeColor, AveragesTheNamedSides)
{
    const EdgeCase& c = GetParam();
    std::vector<uint8_t> px(size_t(c.w) * size_t(c.h) * 4, 0);
    for (int32_t y = 0; y < c.h; y++) {
        for (int32_t x = 0; x < c.w; x++) {
            // A pixel is a corner when both hold and on the border when either does. In a picture
            // one pixel high, each pixel is in a border row, so its two ends are the corners.
            const bool cx = x == 0 || x == c.w - 1, cy = y == 0 || y == c.h - 1;
            uint8_t* p = &px[(size_t(y) * size_t(c.w) + size_t(x)) * 4];
            // Four bytes per pixel with alpha first, so red is the second byte. Green and blue
            // stay zero from the vector's fill.
            p[0] = 255;
            p[1] = cx && cy ? 10 : (cx || cy) ? 40 : 250;
        }
    }
    // Rows follow each other without padding, so a row takes width times 4 bytes. The bitmap
    // points into the vector, which must outlive it.
    const ImageIOBitmap image{px.data(), c.w, c.h, c.w * 4};
    uint8_t rgb[3];
    ASSERT_TRUE(ZetPicture_EdgeColor(&image, c.sides, rgb));
    EXPECT_EQ(rgb[0], c.want);
}

// A side of four pixels reads 10, 40, 40, 10, a mean of 25. All sides of a 4x4 picture have four
// corners and eight other pixels: (40 + 320) / 12 = 30. Counting corners once per side would give
// 25 instead, so this row shows they are counted once. Any inside pixel taken in by mistake would
// push the mean up with its 250.
INSTANTIATE_TEST_SUITE_P(Sides, EdgeColor,
                         testing::Values(EdgeCase{"CornersOnly", 4, 4, 0, 10},
                                         EdgeCase{"TopAndBottom", 4, 3, kZetPictureSidesTopBottom, 25},
                                         EdgeCase{"LeftAndRight", 3, 4, kZetPictureSidesLeftRight, 25},
                                         EdgeCase{"AllSides", 4, 4,
                                                  kZetPictureSidesTopBottom | kZetPictureSidesLeftRight, 30},
                                         EdgeCase{"SinglePixel", 1, 1, 3, 10}, EdgeCase{"SingleRow", 4, 1, 1, 25}),
                         [](const testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

}  // namespace
