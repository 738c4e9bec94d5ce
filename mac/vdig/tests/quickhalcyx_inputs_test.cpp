// Inputs of the QuickTime digitizer: local grabbers first, then remembered
// network grabbers; the default is the first with a signal that may be
// captured; KVM models are refused except product 0x10002; a network device
// opens by its stored address, else by name lookup, and logs in with the
// keychain's credentials or, failing those, once with empty ones.
#include "vdig_test_env.h"

#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "mac/common/Config/src/ZetAuthStore.h"

namespace {

using vdig_test::VdigEnv;

class InputsTest : public VdigEnv {};

TEST_F(InputsTest, LocalGrabbersComeFirstThenRememberedOnesAndTheFirstWithASignalIsTheDefault)
{
    AddUsb(0, "HX-NOSIG", 0, 0);
    AddUsb(1, "HX-SIGNAL");
    SavePrefs([](ZetPrefsQT* p) {
        ZetPrefsQT_NetGrabAdd(p, "NET-B");
        ZetPrefsQT_NetGrabAdd(p, "NET-A");
    });
    QInput* in = QInput_Create();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(QInput_Count(in), 4);
    // Local grabbers are listed as the library finds them (from the highest node).
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) names.push_back(QDevice_Name(QInput_DeviceAt(in, i)));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), (std::vector<std::string>{"NET-B", "NET-A"}));
    ASSERT_NE(QInput_Default(in), nullptr);
    EXPECT_STREQ(QDevice_Name(QInput_Default(in)), "HX-SIGNAL");
    for (int i = 0; i < 4; i++) {
        QDevice* d = QInput_DeviceAt(in, i);
        EXPECT_EQ(QDevice_Grabber(d), nullptr) << "devices start unopened";
        EXPECT_EQ(QInput_IndexOf(in, d), i);
    }
    EXPECT_EQ(QInput_DeviceAt(in, 4), nullptr);
    EXPECT_EQ(QInput_DeviceAt(in, -1), nullptr);
    EXPECT_EQ(QInput_IndexOf(in, nullptr), -1);
    EXPECT_EQ(QInput_IndexOf(in, QInput_DeviceAt(in, 0) - 1), -1);
    QInput_Delete(in);
}

TEST_F(InputsTest, SecondGrabberWithTheOnlySignalIsTheDefault)
{
    // Nodes are searched from 63 down: halcyx1 is found first.
    AddUsb(1, "HX-FIRST", 0, 0);
    AddUsb(0, "HX-SECOND");
    QInput* in = QInput_Create();
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(QDevice_Name(QInput_DeviceAt(in, 0)), "HX-FIRST");
    EXPECT_EQ(QInput_Default(in), QInput_DeviceAt(in, 1));
    QInput_Delete(in);
}

TEST_F(InputsTest, NothingToOfferGivesNoList)
{
    EXPECT_EQ(QInput_Create(), nullptr);
    EXPECT_EQ(QInput_Count(nullptr), 0);
    EXPECT_EQ(QInput_Default(nullptr), nullptr);
}

TEST_F(InputsTest, KvmModelsAreListedButNotAllowedExceptProduct10002)
{
    struct Model {
        const char* serial;
        bool kvm;
        uint16_t product;
        bool allowed;
    };
    const Model models[] = {
        {"KVM-3383", true, 0x3383, false},
        {"KVM-0002", true, 0x0002, true},
        {"PLAIN-3380", false, 0x3380, true},
    };
    int index = 0;
    for (const Model& m : models) {
        FakeGrabber* f = FakeDriver_AddGrabber(Fake(), 2 - index++, m.serial);
        FakeGrabber_SetPropertyU32(f, ZetKey_KVMCapable, m.kvm);
        FakeGrabber_SetPropertyU32(f, ZetKey_ProductId, m.product);
        FakeGrabber_SetPropertyU32(f, ZetKey_ProductType, m.product);
        FakeGrabber_SetVideoMode(f, 640, 480, 60000);  // every one has a signal
    }
    QInput* in = QInput_Create();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(QInput_Count(in), 3);
    for (int i = 0; i < 3; i++) {
        QDevice* d = QInput_DeviceAt(in, i);
        EXPECT_STREQ(QDevice_Name(d), models[i].serial);
        EXPECT_EQ(QDevice_IsAllowed(d), models[i].allowed) << models[i].serial;
    }
    // The default is the first input with a signal that may be captured.
    EXPECT_EQ(QInput_Default(in), QInput_DeviceAt(in, 1));
    EXPECT_FALSE(QDevice_IsAllowed(nullptr));
    QInput_Delete(in);
}

TEST_F(InputsTest, LocalDeviceOpensByIdAndCloses)
{
    UsbStandinGrabber* u = AddUsb(0, "HX-OPEN");
    QInput* in = QInput_Create();
    ASSERT_NE(in, nullptr);
    QDevice* d = QInput_DeviceAt(in, 0);
    ASSERT_TRUE(QDevice_Open(d));
    ASSERT_NE(QDevice_Grabber(d), nullptr);
    EXPECT_STREQ(Imbrex_GetId(QDevice_Grabber(d)), "HX-OPEN");
    EXPECT_TRUE(QDevice_Open(d));  // already open
    EXPECT_TRUE(testsupport::Eventually([&] { return UsbStandin_OpenNow(u) == 1; }));
    QDevice_Close(d);
    EXPECT_EQ(QDevice_Grabber(d), nullptr);
    EXPECT_TRUE(testsupport::Eventually([&] { return UsbStandin_OpenNow(u) == 0; }));
    ASSERT_TRUE(QDevice_Open(d));
    QInput_Delete(in);  // closes it
    EXPECT_TRUE(testsupport::Eventually([&] { return UsbStandin_OpenNow(u) == 0; }));
}

// --- network devices ------------------------------------------------------

TEST_F(InputsTest, StoredAddressOfAnotherGrabberFallsBackToTheLookupByName)
{
    vdig_test::NetGrabber& wanted = AddNet("QS-WANTED");
    vdig_test::NetGrabber& other = AddNet("QS-OTHER");
    Remember("QS-WANTED", vdig_test::kLoopback, QonSim_Port(other.sim));
    QInput* in = QInput_Create();
    ASSERT_NE(in, nullptr);
    QDevice* d = QInput_DeviceAt(in, 0);
    ASSERT_TRUE(QDevice_Open(d));
    EXPECT_STREQ(Imbrex_GetSN(QDevice_Grabber(d)), "QS-WANTED");
    EXPECT_EQ(d->netGrab->address, vdig_test::kLoopback);
    EXPECT_EQ(d->netGrab->port, QonSim_Port(wanted.sim));  // learnt, in memory only
    EXPECT_EQ(QonSim_Stats(other.sim).connections, 1u);    // tried, then closed
    QInput_Delete(in);
}

TEST_F(InputsTest, StoredAddressOfTheRightGrabberNeedsNoLookup)
{
    vdig_test::NetGrabber& n = AddNet("QS-HERE");
    Remember("QS-HERE", vdig_test::kLoopback, QonSim_Port(n.sim));
    QInput* in = QInput_Create();
    ASSERT_TRUE(QDevice_Open(QInput_DeviceAt(in, 0)));
    EXPECT_EQ(QonDiscoveryResponder_Requests(n.responder), 0u);
    QInput_Delete(in);
}

TEST_F(InputsTest, LookupThatFindsNothingFailsTheDeviceForGood)
{
    vdig_test::NetGrabber& n = AddNet("QS-SOMEONE-ELSE");
    Remember("QS-MISSING");
    QInput* in = QInput_Create();
    ASSERT_NE(in, nullptr);
    QDevice* d = QInput_DeviceAt(in, 0);
    ZetPrefsQT_Params(d->prefs)->networkTimeout = 100;
    EXPECT_FALSE(QDevice_Open(d));
    EXPECT_TRUE(d->flags & QDEVICE_OPEN_FAILED);
    const uint32_t asked = QonDiscoveryResponder_Requests(n.responder);
    EXPECT_GT(asked, 0u);
    EXPECT_FALSE(QDevice_Open(d));  // at once, without asking again
    EXPECT_EQ(QonDiscoveryResponder_Requests(n.responder), asked);
    QInput_Delete(in);
}

// Login of a protected grabber (it asks for "admin"/"secret") by what the
// keychain holds for its id.
struct LoginCase {
    const char* name;
    const char* user;      // NULL: no keychain item
    const char* password;
    uint32_t accepted;
    uint32_t rejected;
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class ProtectedInputTest : public InputsTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(ProtectedInputTest, LogsInWithTheKeychainOrOnceWithEmptyCredentials)
{
    const LoginCase& c = GetParam();
    vdig_test::NetGrabber& n = AddNet("QS-LOCKED", 0);
    Remember("QS-LOCKED", vdig_test::kLoopback, QonSim_Port(n.sim));
    if (c.user) {
        ASSERT_TRUE(ZetAuthStore_Put("QS-LOCKED", c.user, c.password));
    }
    QInput* in = QInput_Create();
    QDevice* d = QInput_DeviceAt(in, 0);
    ASSERT_TRUE(QDevice_Open(d));  // a refused login leaves it open
    const QonSimStats s = QonSim_Stats(n.sim);
    EXPECT_EQ(s.loginsAccepted, c.accepted);
    EXPECT_EQ(s.loginsRejected, c.rejected);
    EXPECT_EQ(ImbrexNet_IsProtected(QDevice_Grabber(d)), c.accepted ? 0 : 1);
    QInput_Delete(in);
}

INSTANTIATE_TEST_SUITE_P(Credentials, ProtectedInputTest,
                         ::testing::Values(LoginCase{"StoredAndRight", "admin", "secret", 1, 0},
                                           LoginCase{"StoredAndWrongThenEmpty", "admin", "nope", 0, 2},
                                           LoginCase{"NoneThenOnlyEmpty", nullptr, nullptr, 0, 1}),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

TEST_F(InputsTest, CredentialsCallbackGivesUpAfterTheEmptyAttempt)
{
    Remember("QS-X");
    QInput* in = QInput_Create();
    QDeviceAuth auth{QInput_DeviceAt(in, 0), 0};
    char user[32] = "u", password[64] = "p";
    EXPECT_EQ(QDevice_AuthProc(user, password, &auth), 1);  // no item: empty ones, counting as two attempts
    EXPECT_STREQ(user, "");
    EXPECT_STREQ(password, "");
    EXPECT_EQ(QDevice_AuthProc(user, password, &auth), 0);
    ASSERT_TRUE(ZetAuthStore_Put("QS-X", "someone", "pw"));
    auth.attempt = 0;
    EXPECT_EQ(QDevice_AuthProc(nullptr, password, &auth), 1);  // a grabber without user names
    EXPECT_STREQ(password, "pw");
    EXPECT_EQ(QDevice_AuthProc(user, password, &auth), 1);
    EXPECT_STREQ(password, "");
    EXPECT_EQ(QDevice_AuthProc(user, password, &auth), 0);
    QInput_Delete(in);
}

}  // namespace
