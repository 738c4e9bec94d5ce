// The connector offscreen against simulated grabbers on loopback and a
// private keyring: the progress sheet and its minimum time, the stored entry
// tried once before the user is asked, the credential sheets answered,
// refused and cancelled, credentials stored or removed only after the login
// they were typed for succeeded, the forced keychain box, cancellation
// reported once by every path, locations of addresses, handles handed in,
// and text cut at character boundaries.
#include "mac/common/ConnectUI/QonConnector.h"

#include "grabber/imbrex_net.h"
#include "mac/common/Config/src/ZetAuthStore.h"
#include "mac/common/ConnectUI/tests/qt_test_util.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>

namespace {

// Records the outcome; the observer owns a handle it was given.
struct Observer : QonConnectionObserver {
    // Entries are kept in the order the callbacks arrive, and tests compare the whole vector, so a
    // second report for one attempt shows up as an extra entry.
    std::vector<std::string> events;
    std::vector<std::string> addresses;
    Imbrexor* grabber = nullptr;
    ~Observer() override { Imbrex_Close(grabber); }
    void connectionSuccessful(const std::shared_ptr<QonConnection>& c, Imbrexor* g) override
    {
        events.push_back("success");
        // The success callback allows for a null connection, and the marker keeps `addresses` in
        // step with `events`.
        addresses.push_back(c ? c->address().toStdString() : "<none>");
        // Closes the handle from an earlier success before taking the new one; the last one stays
        // open for the test to inspect until the observer is destroyed.
        Imbrex_Close(grabber);
        grabber = g;
    }
    void connectionFailed(const std::shared_ptr<QonConnection>& c, int32_t error) override
    {
        events.push_back("failed " + std::to_string(error));
        addresses.push_back(c->address().toStdString());
    }
    void connectionCancelled(const std::shared_ptr<QonConnection>& c) override
    {
        events.push_back("cancelled");
        addresses.push_back(c->address().toStdString());
    }
};

using Events = std::vector<std::string>;

// A keychain entry as a value. Equality includes `stored`, so `Credentials{}` means no entry at
// all and differs from an entry stored with an empty user name.
struct Credentials {
    bool stored = false;
    std::string user;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages,
// so a mismatch reads `{admin, wrong}` or `none`.
void PrintTo(const Credentials& c, std::ostream* os)
{
    *os << (c.stored ? "{" + c.user + ", " + c.password + "}" : std::string("none"));
}

// Reads the entry into fixed buffers and fills in the texts only when the store returns 1. A
// lookup that finds nothing therefore equals `Credentials{}`, which the table of answers relies
// on.
Credentials Stored(const std::string& service)
{
    char user[64] = {};
    char password[128] = {};
    Credentials c;
    c.stored = ZetAuthStore_Get(service.c_str(), user, sizeof user, password, sizeof password) == 1;
    if (c.stored) {
        c.user = user;
        c.password = password;
    }
    return c;
}

class Connector : public QtConnectTest {
protected:
    void SetUp() override
    {
        QtConnectTest::SetUp();
        // Both times live outside the fixture and would carry over into the next test, which is
        // why TearDown sets them to -1. A test that needs a real minimum sets it again before it
        // connects.
        QonConnection_SetMinimumProgress(0);
        QonConnection_SetPromptPause(0);
        connector_ = QonConnector::connector();
        ASSERT_TRUE(connector_);
    }
    void TearDown() override
    {
        // The connector goes first, then the observer, whose destructor closes the handle it was
        // given, and both go before the base fixture is torn down.
        connector_.reset();
        observer_.reset();
        // A grabber's serial is also the service name of its keychain entry. Several tests need
        // the prompt to appear for QS-LOGIN without a stored entry, so nothing may be left over
        // from the test before.
        for (const char* s : {"QS-OPEN", "QS-LOGIN", "QS-PW"}) ZetAuthStore_Delete(s);
        QonConnection_SetMinimumProgress(-1);
        QonConnection_SetPromptPause(-1);
        QtConnectTest::TearDown();
    }

    // Hands over whatever `observer_` points to at the time of the call. A test that runs two
    // attempts replaces `observer_` in between, so that each attempt has its own record.
    std::shared_ptr<QonConnection> Connect(const SimGrabber& g)
    {
        return connector_->connectToLocation(QString::fromStdString(g.address()), window_.get(), observer_);
    }
    // Waits until the attempt is over: the worker handed its last reference
    // to the main thread and the connector let go.
    bool Finished(std::shared_ptr<QonConnection>& connection)
    {
        // The caller's own reference has to go as well, or the weak pointer could not expire. That
        // is why the parameter is taken by reference; it is null when this returns.
        std::weak_ptr<QonConnection> weak = connection;
        connection.reset();
        return PumpQt([&] { return weak.expired(); });
    }
    bool WaitForSheet(const char* name)
    {
        return PumpQt([&] { return SheetShown(name); });
    }
    // Types into the user-name-and-password sheet (user NULL: the password
    // sheet) and presses its OK button.
    void Answer(const char* user, const QString& password, bool remember)
    {
        // The two sheets have separate widgets, so one flag picks the box, the password field and
        // the OK button together.
        const bool withUser = user != nullptr;
        auto* box = Widget<QCheckBox>(withUser ? "iAuthUsernamePasswordKeychainButton" : "iAuthPasswordKeychainButton");
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(box);
        if (withUser) Widget<QLineEdit>("iAuthUsernameField")->setText(QString::fromUtf8(user));
        Widget<QLineEdit>(withUser ? "iAuthUsernamePasswordField" : "iAuthPasswordField")->setText(password);
        // A click toggles the box, so it is sent only when the state differs. A box forced on and
        // disabled is left alone as long as `remember` is true.
        if (box->isChecked() != remember) QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_EQ(box->isChecked(), remember);
        QTest::mouseClick(Widget<QPushButton>(withUser ? "iAuthUsernamePasswordSheetOkButton" : "iAuthPasswordSheetOkButton"),
                          Qt::LeftButton);
    }
    QString Text(const char* label) { return Widget<QLabel>(label)->text(); }

    std::shared_ptr<QonConnector> connector_;
    std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
};

TEST_F(Connector, UnprotectedGrabberConnectsAfterTheMinimumProgressTime)
{
    SimGrabber& g = StartGrabber("QS-OPEN", Unprotected(), false);
    // Replaces the 0 from SetUp and has to come before the attempt starts. A connect on loopback
    // ends far sooner than 300 ms, so the elapsed time shows that the minimum is kept.
    QonConnection_SetMinimumProgress(300);
    // Taken before the call so the whole attempt is measured. The check below is a lower bound, so
    // a slow machine cannot make it fail.
    const auto start = std::chrono::steady_clock::now();
    auto c = Connect(g);
    ASSERT_TRUE(c);
    EXPECT_EQ(connector_->connection(), c);
    EXPECT_EQ(c->address().toStdString(), g.address());
    // No events were pumped since Connect returned, so the sheet has to be up by the end of the
    // call itself.
    EXPECT_TRUE(SheetShown("iProgressSheet"));
    EXPECT_EQ(UI_SheetWindow(Widget<QWidget>("iProgressSheet")), window_.get());
    EXPECT_EQ(Text("iProgressLabel").toStdString(), "Connecting to " + g.address());
    ASSERT_TRUE(PumpQt([&] { return !observer_->events.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(observer_->events, Events{"success"});
    EXPECT_EQ(observer_->addresses, std::vector<std::string>{g.address()});
    ASSERT_TRUE(observer_->grabber);
    EXPECT_STREQ(Imbrex_GetId(observer_->grabber), "QS-OPEN");
    EXPECT_FALSE(SheetShown("iProgressSheet"));
    ASSERT_TRUE(Finished(c));
    EXPECT_FALSE(connector_->connection());
    // Looked at again once the attempt is over, when a late second report would have arrived.
    EXPECT_EQ(observer_->events, Events{"success"});
}

TEST_F(Connector, StoredEntryLogsInWithoutAsking)
{
    SimGrabber& g = StartGrabber("QS-LOGIN", Protected(), false);
    ASSERT_EQ(ZetAuthStore_Put("QS-LOGIN", "admin", "secret"), 1);
    auto c = Connect(g);
    ASSERT_TRUE(c);
    // Latched at every poll: a prompt that opened and closed again before the success would be
    // missed by one check at the end.
    bool asked = false;
    ASSERT_TRUE(PumpQt([&] {
        asked = asked || SheetShown("iAuthUsernamePasswordSheet") || SheetShown("iAuthPasswordSheet");
        return !observer_->events.empty();
    }));
    EXPECT_FALSE(asked);
    EXPECT_EQ(observer_->events, Events{"success"});
    // One login accepted and none refused means the stored entry was sent as the first and only
    // answer.
    EXPECT_EQ(QonSim_Stats(g.sim).loginsAccepted, 1u);
    EXPECT_EQ(QonSim_Stats(g.sim).loginsRejected, 0u);
    EXPECT_FALSE(ImbrexNet_IsProtected(observer_->grabber));
    ASSERT_TRUE(Finished(c));
}

// A wrong stored entry is tried once; then the user is asked until a login
// succeeds. What the user typed reaches the keychain only after that.
struct AnswerCase {
    const char* name;
    // Applies to both answers in the test, the refused one and the accepted one.
    bool remember;
    Credentials afterRefusal;  // the keychain while the second prompt shows
    Credentials afterSuccess;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each row runs as a test of its own with SetUp and TearDown, so the entry one row leaves behind
// is deleted before the next begins.
class ConnectorAnswers : public Connector, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ConnectorAnswers, KeychainChangesOnlyAfterTheLoginSucceeded)
{
    const AnswerCase& a = GetParam();
    SimGrabber& g = StartGrabber("QS-LOGIN", Protected(), false);
    // An entry has to exist beforehand: it causes the first refusal, and without it the row that
    // does not remember could not show a removal.
    ASSERT_EQ(ZetAuthStore_Put("QS-LOGIN", "admin", "wrong"), 1);
    auto c = Connect(g);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitForSheet("iAuthUsernamePasswordSheet"));
    EXPECT_EQ(Text("iAuthUsernamePasswordPrompt"), QStringLiteral("Please enter username and password for QS-LOGIN:"));
    EXPECT_EQ(QonSim_Stats(g.sim).loginsRejected, 1u);  // the stored entry, once
    auto* box = Widget<QCheckBox>("iAuthUsernamePasswordKeychainButton");
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->isEnabled());

    Answer("admin", QStringLiteral("typo"), a.remember);
    // Checked straight after the click with no pumping, so the label has to change while the OK
    // button is being handled.
    EXPECT_EQ(Text("iProgressLabel"), QStringLiteral("Authenticating..."));
    // The stored entry made one refusal and the typo makes two. The sim counts on its own side, so
    // the count can reach 2 before the prompt is back; the wait needs both.
    ASSERT_TRUE(PumpQt([&] { return QonSim_Stats(g.sim).loginsRejected == 2 && SheetShown("iAuthUsernamePasswordSheet"); }));
    // Both rows expect the old `{admin, wrong}` here: a ticked box does not store the typo, and an
    // unticked one does not yet remove the entry.
    EXPECT_EQ(Stored("QS-LOGIN"), a.afterRefusal);
    // The user name stays; the password is asked again.
    EXPECT_EQ(Widget<QLineEdit>("iAuthUsernameField")->text(), QStringLiteral("admin"));
    EXPECT_TRUE(Widget<QLineEdit>("iAuthUsernamePasswordField")->text().isEmpty());

    Answer("admin", QStringLiteral("secret"), a.remember);
    ASSERT_TRUE(PumpQt([&] { return !observer_->events.empty(); }));
    EXPECT_EQ(observer_->events, Events{"success"});
    // The keychain is read after the attempt has ended, so the check does not depend on whether
    // the entry changes before or after the observer is told.
    ASSERT_TRUE(Finished(c));
    EXPECT_EQ(Stored("QS-LOGIN"), a.afterSuccess);
    EXPECT_EQ(QonSim_Stats(g.sim).loginsAccepted, 1u);
}

// Both rows start from the same wrong entry and part only after the success: remembered, it
// becomes admin with secret; not remembered, it is gone. The row's name becomes part of the test's
// name, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectorAnswers,
    testing::Values(AnswerCase{"RememberedStoresTheAnswerThatWorked", true, {true, "admin", "wrong"},
                               {true, "admin", "secret"}},
                    AnswerCase{"NotRememberedRemovesTheEntryOnceLoggedIn", false, {true, "admin", "wrong"}, {}}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

TEST_F(Connector, CancellingThePromptReportsOnceAndLeavesTheKeychain)
{
    SimGrabber& g = StartGrabber("QS-LOGIN", Protected(), false);
    ASSERT_EQ(ZetAuthStore_Put("QS-LOGIN", "admin", "wrong"), 1);
    auto c = Connect(g);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitForSheet("iAuthUsernamePasswordSheet"));
    // The right password is typed before cancelling, so a Cancel button that still sent the answer
    // would show up as an accepted login.
    Widget<QLineEdit>("iAuthUsernamePasswordField")->setText(QStringLiteral("secret"));
    QTest::mouseClick(Widget<QPushButton>("iAuthUsernamePasswordSheetCancelButton"), Qt::LeftButton);
    // The cancellation is expected within the click, before any further events run.
    EXPECT_EQ(observer_->events, Events{"cancelled"});
    EXPECT_FALSE(SheetShown("iAuthUsernamePasswordSheet"));
    EXPECT_FALSE(connector_->connection());
    // The connector has let go of the attempt, but the test still holds it, so a second cancel can
    // reach it. The event list must not grow.
    c->cancelConnection();  // acts once
    ASSERT_TRUE(Finished(c));
    EXPECT_EQ(observer_->events, Events{"cancelled"});
    EXPECT_EQ(Stored("QS-LOGIN"), (Credentials{true, "admin", "wrong"}));
    EXPECT_EQ(QonSim_Stats(g.sim).loginsAccepted, 0u);
    EXPECT_FALSE(SheetShown("iProgressSheet"));
    EXPECT_TRUE(PumpQt([&] { return QonSim_OpenConnections(g.sim) == 0; }));  // the handle went with the attempt
}

TEST_F(Connector, EscapeOnEverySheetCancelsOnce)
{
    for (const char* sheet : {"iProgressSheet", "iAuthUsernamePasswordSheet"}) {
        SCOPED_TRACE(sheet);
        // With the observer of the first pass, its `cancelled` would still be in the list and the
        // comparison in the second pass would fail.
        observer_ = std::make_shared<Observer>();
        SimGrabber& g = StartGrabber("QS-LOGIN", Protected(), false);
        // The progress sheet stays while the worker sleeps out its minimum.
        QonConnection_SetMinimumProgress(std::string(sheet) == "iProgressSheet" ? 300 : 0);
        auto c = Connect(g);
        ASSERT_TRUE(c);
        ASSERT_TRUE(WaitForSheet(sheet));
        QTest::keyClick(Widget<QWidget>(sheet), Qt::Key_Escape);
        EXPECT_EQ(observer_->events, Events{"cancelled"});
        EXPECT_FALSE(SheetShown(sheet));
        ASSERT_TRUE(Finished(c));
        EXPECT_EQ(observer_->events, Events{"cancelled"});
        // In the first pass the worker is still sleeping when Escape arrives. Its end, awaited by
        // Finished, must not open the prompt of an attempt already cancelled.
        EXPECT_FALSE(SheetShown("iAuthUsernamePasswordSheet"));
        // The next pass starts another grabber with the same serial, so this one is stopped first.
        g.Stop();
    }
}

TEST_F(Connector, MustStorePasswordForcesTheBoxAndStoresEveryAcceptedAnswer)
{
    connector_->setMustStorePassword(true);
    // A grabber that wants no user name gets the password sheet, and its entry is stored with an
    // empty user, as the last check shows.
    SimGrabber& g = StartGrabber("QS-PW", Protected(kHelloNoUser), false);
    auto c = Connect(g);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitForSheet("iAuthPasswordSheet"));
    EXPECT_EQ(Text("iAuthPasswordPrompt"), QStringLiteral("Please enter password for QS-PW:"));
    auto* box = Widget<QCheckBox>("iAuthPasswordKeychainButton");
    EXPECT_TRUE(box->isChecked());
    // Checked and disabled means the user cannot opt out, so the answers below must pass `true`:
    // with `false`, Answer would click a disabled box and then fail its own check.
    EXPECT_FALSE(box->isEnabled());
    Answer(nullptr, QStringLiteral("typo"), true);
    ASSERT_TRUE(PumpQt([&] { return QonSim_Stats(g.sim).loginsRejected == 1 && SheetShown("iAuthPasswordSheet"); }));
    // No entry existed before, so storing the refused answer would be visible here.
    EXPECT_FALSE(Stored("QS-PW").stored);
    Answer(nullptr, QStringLiteral("secret"), true);
    ASSERT_TRUE(PumpQt([&] { return !observer_->events.empty(); }));
    EXPECT_EQ(observer_->events, Events{"success"});
    ASSERT_TRUE(Finished(c));
    EXPECT_EQ(Stored("QS-PW"), (Credentials{true, "", "secret"}));
}

TEST_F(Connector, NewAttemptCancelsTheRunningOne)
{
    SimGrabber& locked = StartGrabber("QS-LOGIN", Protected(), false);
    SimGrabber& open = StartGrabber("QS-OPEN", Unprotected(), false);
    auto first = Connect(locked);
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitForSheet("iAuthUsernamePasswordSheet"));
    // Keeps the first record readable while `observer_` is replaced for the second attempt.
    auto firstObserver = observer_;
    observer_ = std::make_shared<Observer>();
    auto second = Connect(open);
    ASSERT_TRUE(second);
    // The first attempt has to be reported as cancelled by the time the second call returns, not
    // at some later event.
    EXPECT_EQ(firstObserver->events, Events{"cancelled"});
    EXPECT_FALSE(SheetShown("iAuthUsernamePasswordSheet"));
    ASSERT_TRUE(PumpQt([&] { return !observer_->events.empty(); }));
    EXPECT_EQ(observer_->events, Events{"success"});
    ASSERT_TRUE(Finished(first));
    ASSERT_TRUE(Finished(second));
    // The first attempt's worker may end while the second connects, so its record is compared
    // again after both are over.
    EXPECT_EQ(firstObserver->events, Events{"cancelled"});
}

TEST_F(Connector, FailuresAndLocationsThatDoNotParse)
{
    // This location parses, so an attempt is returned although nobody listens on the port; the
    // failure arrives later through the observer.
    auto c = connector_->connectToLocation(QStringLiteral("127.0.0.1:%1").arg(ClosedTcpPort()), window_.get(), observer_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(PumpQt([&] { return !observer_->events.empty(); }));
    EXPECT_EQ(observer_->events, Events{"failed 1"});
    EXPECT_FALSE(SheetShown("iProgressSheet"));
    ASSERT_TRUE(Finished(c));

    // None of these four calls starts an attempt: they return null and the observer hears nothing.
    // Null alone does not mean failure, though, as connectToGrabber also returns it after
    // reporting an unprotected handle.
    EXPECT_FALSE(connector_->connectToLocation(QStringLiteral("127.0.0.1:notaport"), window_.get(), observer_));
    EXPECT_FALSE(connector_->connectToLocation(QString(), window_.get(), observer_));
    EXPECT_FALSE(connector_->connectToAddress(0, 5557, window_.get(), observer_));
    EXPECT_FALSE(connector_->connectToGrabber(nullptr, window_.get(), observer_));
    // Runs whatever the refused calls might have queued, so that a late report would be seen by
    // the check that follows.
    loop_.runPending();
    EXPECT_EQ(observer_->events, Events{"failed 1"});
    EXPECT_FALSE(SheetShown("iProgressSheet"));
}

struct LocationCase {
    const char* name;
    uint16_t port;
    const char* location;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class ConnectorLocations : public Connector, public testing::WithParamInterface<LocationCase> {};

TEST_P(ConnectorLocations, AddressAndPortMakeTheLocation)
{
    const LocationCase& l = GetParam();
    // The address is a number with the first octet on top: 0x7F000009 is 127.0.0.9.
    auto c = connector_->connectToAddress(0x7F000009u, l.port, window_.get(), observer_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->address().toStdString(), l.location);
    EXPECT_EQ(Text("iProgressLabel").toStdString(), std::string("Connecting to ") + l.location);
    // Cancelled before the loop runs again, so it does not matter whether anything answers at
    // 127.0.0.9.
    connector_->cancel(nullptr);
    EXPECT_EQ(observer_->events, Events{"cancelled"});
    ASSERT_TRUE(Finished(c));
    EXPECT_EQ(observer_->events, Events{"cancelled"});
}

// Port 0 and the default 5557 both give the bare address; 5558 has to be written out.
INSTANTIATE_TEST_SUITE_P(Table, ConnectorLocations,
                         testing::Values(LocationCase{"NoPort", 0, "127.0.0.9"},
                                         LocationCase{"DefaultPort", 5557, "127.0.0.9"},
                                         LocationCase{"CompressedPort", 5558, "127.0.0.9:5558"}),
                         [](const testing::TestParamInfo<LocationCase>& i) { return std::string(i.param.name); });

TEST_F(Connector, UnprotectedHandleIsReportedBeforeTheCallReturns)
{
    SimGrabber& g = StartGrabber("QS-OPEN", Unprotected(), false);
    Imbrexor* handle = ImbrexNet_OpenAddress(kLoopback, g.port());
    ASSERT_TRUE(handle);
    // Null although it succeeded: no login is needed, so no attempt is left running. The handle
    // passes to the observer, which closes it, so the test must not.
    EXPECT_FALSE(connector_->connectToGrabber(handle, window_.get(), observer_));
    EXPECT_EQ(observer_->events, Events{"success"});
    EXPECT_EQ(observer_->grabber, handle);
    // For a handle passed in, the address is reported without the port, although it was opened
    // with `g.port()`.
    EXPECT_EQ(observer_->addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_FALSE(SheetShown("iProgressSheet"));
}

TEST_F(Connector, ProtectedHandleLogsInThroughThePrompt)
{
    SimGrabber& g = StartGrabber("QS-LOGIN", Protected(), false);
    Imbrexor* handle = ImbrexNet_OpenAddress(kLoopback, g.port());
    ASSERT_TRUE(handle);
    auto c = connector_->connectToGrabber(handle, window_.get(), observer_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->address(), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForSheet("iAuthUsernamePasswordSheet"));
    Answer("admin", QStringLiteral("secret"), false);
    ASSERT_TRUE(PumpQt([&] { return !observer_->events.empty(); }));
    EXPECT_EQ(observer_->events, Events{"success"});
    // The very handle passed in comes back after the login, not a new connection to the same
    // grabber.
    EXPECT_EQ(observer_->grabber, handle);
    ASSERT_TRUE(Finished(c));
}

// The sim keeps the user name of the last login answer (the bytes before its NUL).
std::string LastUser(QonSim* sim)
{
    // Copies the answer and stops at its first zero byte. An answer without one is taken whole,
    // and an empty one gives an empty name.
    const std::vector<uint8_t> a = QonSim_Stats(sim).lastChallengeAnswer;
    std::string user;
    for (uint8_t b : a) {
        if (!b) break;
        user.push_back(char(b));
    }
    return user;
}

TEST_F(Connector, TypedUserNameIsCutAtACharacterBoundary)
{
    SimGrabber& g = StartGrabber("QS-LOGIN", Protected(), false);
    auto c = Connect(g);
    ASSERT_TRUE(c);
    const std::string thirty(30, 'a');
    // At most 31 bytes of the name are sent. Forty letters are cut to 31. Thirty letters and é
    // make 32 bytes, and a cut at 31 would leave half of é, so it is dropped whole and 30 remain.
    // Thirty letters and e make exactly 31 and stay.
    const std::string cases[][2] = {{std::string(40, 'a'), std::string(31, 'a')},
                                    {thirty + "\xC3\xA9", thirty},  // é would end at byte 32
                                    {thirty + "e", thirty + "e"}};
    // The names are wrong on purpose: each login is refused and the prompt returns, so one attempt
    // serves all cases. No entry is stored, so the count starts at 0.
    uint32_t rejected = 0;
    for (const auto& [typed, sent] : cases) {
        ASSERT_TRUE(WaitForSheet("iAuthUsernamePasswordSheet"));
        Answer(typed.c_str(), QStringLiteral("secret"), false);
        ++rejected;
        ASSERT_TRUE(PumpQt([&] { return QonSim_Stats(g.sim).loginsRejected == rejected; }));
        EXPECT_EQ(LastUser(g.sim), sent);
    }
    ASSERT_TRUE(WaitForSheet("iAuthUsernamePasswordSheet"));
    connector_->cancel(nullptr);
    ASSERT_TRUE(Finished(c));
    EXPECT_EQ(observer_->events, Events{"cancelled"});
}

// ---- Text helpers ----------------------------------------------------------------------------

struct CutCase {
    const char* name;
    const char* text;
    // The buffer size told to CopyText, terminator included. It must stay below 16, because the
    // test also reads the byte just past it.
    size_t size;
    const char* expected;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CopyText : public testing::TestWithParam<CutCase> {};

TEST_P(CopyText, CutsAtCharacterBoundariesAndTerminates)
{
    const CutCase& c = GetParam();
    char buffer[16];
    // A known fill makes stray writes visible and keeps a leftover zero from passing for the
    // terminator.
    std::memset(buffer, 'x', sizeof buffer);
    const size_t n = QonConnection_CopyText(buffer, c.size, QString::fromUtf8(c.text));
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(n, std::strlen(c.expected));
    EXPECT_EQ(buffer[c.size], 'x');  // nothing written past the buffer
}

// One byte of the size goes to the terminator. Size 5 leaves 4: "ab" with the two-byte é fits,
// while "abc" with é needs 5 and loses the whole é. The four-byte character after "ab" needs 6, so
// size 7 keeps it and size 6 does not. Size 1 leaves an empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyText,
    testing::Values(CutCase{"Fits", "abc", 8, "abc"}, CutCase{"AsciiCut", "abcdefgh", 4, "abc"},
                    CutCase{"TwoByteKeptWhole", "ab\xC3\xA9", 5, "ab\xC3\xA9"},
                    CutCase{"TwoByteDropped", "abc\xC3\xA9", 5, "abc"},
                    CutCase{"ThreeByteDropped", "a\xE2\x82\xAC", 4, "a"},
                    CutCase{"FourByteDropped", "ab\xF0\x9F\x98\x80", 6, "ab"},
                    CutCase{"FourByteKeptWhole", "ab\xF0\x9F\x98\x80", 7, "ab\xF0\x9F\x98\x80"},
                    CutCase{"OnlyTerminator", "abc", 1, ""}),
    [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

TEST(Utf8, WellFormedTextOnly)
{
    // Among the refused texts are sequences cut short (C3, or E2 82 with nothing after it), a
    // continuation byte on its own, an overlong form, a surrogate and a value above U+10FFFF. The
    // empty text counts as well formed.
    const std::pair<const char*, bool> cases[] = {
        {"", true},          {"127.0.0.1", true},         {"caf\xC3\xA9", true},     {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},     {"\xC0\xAF", false},         {"\xED\xA0\x80", false},   {"\xF4\x90\x80\x80", false},
        {"\x80", false},     {"\xE2\x82", false},         {"\xFF", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(QonConnection_IsUtf8(text, std::strlen(text)), valid) << text;
    // A malformed or null address yields no object at all, so callers have to check the result
    // before using it.
    EXPECT_FALSE(QonDummyConnection::initWithAddress("caf\xC3"));
    EXPECT_FALSE(QonDummyConnection::initWithAddress(nullptr));
    auto dummy = QonDummyConnection::connectorWithAddress("caf\xC3\xA9");
    ASSERT_TRUE(dummy);
    EXPECT_EQ(dummy->address(), QString::fromUtf8("caf\xC3\xA9"));
    dummy->cancelConnection();  // nothing to cancel
}

} // namespace
