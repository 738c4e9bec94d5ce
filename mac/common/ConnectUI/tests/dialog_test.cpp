// The connect dialog offscreen against simulated grabbers on loopback, its
// 10-second periods passed on the manual clock: the panel as loaded, the
// search with its progress and no-devices texts, pause and rescan, grabbers
// listed once and dropped once they die, confirming by address and by the
// list (click, double click, an empty area), clients replaced and
// cancelled once, the sheet on a window, the panel's geometry, and the whole
// road from the list through the connector's password sheet to a login and
// the keychain.
#include "mac/common/ConnectUI/QonConnectDialog.h"

#include "grabber/imbrex_net.h"
#include "mac/common/Config/src/ZetAuthStore.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "mac/common/ConnectUI/tests/qt_test_util.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <set>

namespace {

// Puts the address into the event text, so one comparison covers what was reported, in which order
// and how often.
struct Client : QonConnectDialogClient {
    std::vector<std::string> events;
    void connectNetworkDevice(const QString& address) override { events.push_back("connect " + address.toStdString()); }
    void connectDialogCancelled() override { events.push_back("cancelled"); }
};

using Events = std::vector<std::string>;

class Dialog : public QtConnectTest {
protected:
    void SetUp() override
    {
        QtConnectTest::SetUp();
        // With no animation, tests can check the panel's geometry straight after setExpanded; the
        // animation test sets its own time.
        QonConnectDialog_SetAnimationTime(0);
        dialog_ = QonConnectDialog::connectDialog();
        ASSERT_TRUE(dialog_);
        panel_ = dialog_->panel();
        field_ = Widget<QLineEdit>("iAddressField");
        table_ = Widget<QTableView>("iSearchTable");
        searchButton_ = Widget<QPushButton>("iSearchButton");
        ASSERT_TRUE(panel_ && field_ && table_ && searchButton_);
    }
    void TearDown() override
    {
        // The pointer is tested because GoogleTest runs TearDown even when an ASSERT in SetUp
        // failed, and then there may be no dialog.
        if (dialog_) dialog_->setExpanded(false);  // ends a search, which holds the dialog
        dialog_.reset();
        QonConnectDialog_SetAnimationTime(-1);
        QonConnectDialog_SetRescanPeriod(-1);
        QtConnectTest::TearDown();
    }

    int Rows() { return table_->model()->rowCount(); }
    // The tests read column 0 as the address, 2 as the serial number and 3 as the picture size and
    // rate.
    std::string Cell(int row, int column)
    {
        return table_->model()->index(row, column).data().toString().toStdString();
    }
    std::string Header(int column)
    {
        return table_->model()->headerData(column, Qt::Horizontal).toString().toStdString();
    }
    bool Visible(const char* name) { return Widget<QWidget>(name)->isVisible(); }
    void ClickRow(int row, bool twice = false)
    {
        // visualRect gives viewport coordinates, so the clicks go to the viewport and not to the
        // table itself.
        const QPoint at = table_->visualRect(table_->model()->index(row, 0)).center();
        if (twice)
            QTest::mouseDClick(table_->viewport(), Qt::LeftButton, {}, at);
        else
            QTest::mouseClick(table_->viewport(), Qt::LeftButton, {}, at);
    }
    // Shows the panel, expands it with the search button and waits for `n`
    // grabbers in the list.
    bool ExpandAndFind(int n)
    {
        dialog_->show(client_);
        QTest::mouseClick(searchButton_, Qt::LeftButton);
        // The list starts empty, so with `n` = 0 this returns as soon as the panel is expanded and
        // does not wait for a search to end.
        return dialog_->isExpanded() && PumpQt([&] { return Rows() == n; });
    }
    // Lets every responder see a few more requests, then runs what they
    // caused on the main thread.
    void MoreRounds()
    {
        // Notes each grabber's request count and waits for three more: one that has seen 5 must
        // reach 8. A grabber without a responder is left out, as its count could not rise and the
        // wait would fail.
        std::vector<uint32_t> seen;
        for (SimGrabber& g : grabbers_) seen.push_back(g.requests());
        EXPECT_TRUE(PumpQt([&] {
            for (size_t i = 0; i < grabbers_.size(); i++)
                if (grabbers_[i].responder && grabbers_[i].requests() < seen[i] + 3) return false;
            return true;
        }));
        loop_.runPending();
    }

    std::shared_ptr<QonConnectDialog> dialog_;
    std::shared_ptr<Client> client_ = std::make_shared<Client>();
    QDialog* panel_ = nullptr;
    QLineEdit* field_ = nullptr;
    QTableView* table_ = nullptr;
    QPushButton* searchButton_ = nullptr;
};

TEST_F(Dialog, LoadsCollapsedAndShowsCentredTheFirstTime)
{
    EXPECT_EQ(panel_->size(), QSize(440, 100));
    // Collapsed, the height is fixed at 100 while the width may range from 400 to 500.
    EXPECT_EQ(panel_->minimumSize(), QSize(400, 100));
    EXPECT_EQ(panel_->maximumSize(), QSize(500, 100));
    EXPECT_FALSE(panel_->isSizeGripEnabled());
    EXPECT_EQ(searchButton_->toolTip(), QStringLiteral("Search for network grabbers on local subnet"));
    EXPECT_FALSE(dialog_->isExpanded());
    EXPECT_EQ(table_->model()->columnCount(), 4);
    EXPECT_EQ(Header(0), "Address");
    EXPECT_EQ(Header(2), "Serial Number");
    auto* ok = Widget<QPushButton>("iOkButton");
    EXPECT_FALSE(ok->isEnabled());  // nothing to connect to yet

    dialog_->show(client_);
    EXPECT_TRUE(panel_->isVisible());
    EXPECT_FALSE(Visible("iSearchTableView"));
    EXPECT_FALSE(Visible("iProgressText"));
    EXPECT_FALSE(Visible("iNoDevicesFoundText"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The distance is the sum of the x and y offsets. Centres are whole pixels, so odd sizes can
    // round by one in each direction, hence 2.
    EXPECT_LE((panel_->geometry().center() - screen.center()).manhattanLength(), 2);
    QTest::keyClicks(field_, QStringLiteral("10.1.2.3"));
    // The button follows the text in the field: enabled once something is typed, disabled again
    // when it is cleared.
    EXPECT_TRUE(ok->isEnabled());
    field_->clear();
    EXPECT_FALSE(ok->isEnabled());
    dialog_->setOkLabel(QStringLiteral("Add"));
    EXPECT_EQ(ok->text(), QStringLiteral("Add"));
    EXPECT_TRUE(client_->events.empty());
}

TEST_F(Dialog, EmptySearchShowsNoDevicesThenSearchesAgainAfterThePause)
{
    // No grabber runs in this test, so the list stays empty and the texts alone show what the
    // search is doing.
    ASSERT_TRUE(ExpandAndFind(0));
    EXPECT_EQ(searchButton_->toolTip(), QStringLiteral("Stop searching"));
    EXPECT_TRUE(Visible("iSearchTableView"));
    EXPECT_TRUE(Visible("iProgressText"));
    EXPECT_TRUE(Visible("iSearchProgressIndicator"));
    EXPECT_FALSE(Visible("iNoDevicesFoundText"));
    // The constants are in milliseconds and the manual clock takes seconds, hence the division.
    loop_.advance(QON_FINDER_SEARCH_TIME / 1000.0);
    EXPECT_FALSE(Visible("iProgressText"));
    EXPECT_FALSE(Visible("iSearchProgressIndicator"));
    EXPECT_TRUE(Visible("iNoDevicesFoundText"));
    // Stops half a second short of the pause and then adds the rest, which shows that the new
    // search starts at the end of the period and not earlier.
    loop_.advance(QON_DIALOG_RESCAN_PERIOD / 1000.0 - 0.5);
    EXPECT_FALSE(Visible("iProgressText"));
    loop_.advance(0.5);
    EXPECT_TRUE(Visible("iProgressText"));
    EXPECT_FALSE(Visible("iNoDevicesFoundText"));

    QTest::mouseClick(searchButton_, Qt::LeftButton);  // collapses and stops
    EXPECT_FALSE(dialog_->isExpanded());
    EXPECT_FALSE(Visible("iSearchTableView"));
    EXPECT_FALSE(Visible("iProgressText"));
    EXPECT_FALSE(Visible("iNoDevicesFoundText"));
    EXPECT_EQ(searchButton_->toolTip(), QStringLiteral("Search for network grabbers on local subnet"));
    loop_.advance(60);  // nothing runs any more
    EXPECT_FALSE(Visible("iProgressText"));
}

TEST_F(Dialog, GrabbersAreListedOnceAcrossSearches)
{
    SimGrabber& a = StartGrabber("QS-A", Unprotected());
    StartGrabber("QS-B", Protected());
    ASSERT_TRUE(ExpandAndFind(2));
    // The grabbers may answer in either order, so the serials are compared as a set and the row of
    // QS-A is looked up.
    std::set<std::string> serials{Cell(0, 2), Cell(1, 2)};
    EXPECT_EQ(serials, (std::set<std::string>{"QS-A", "QS-B"}));
    const int rowA = Cell(0, 2) == "QS-A" ? 0 : 1;
    EXPECT_EQ(Cell(rowA, 0), a.address());  // the port, not the default one
    EXPECT_FALSE(Cell(rowA, 1).empty());
    EXPECT_EQ(Cell(rowA, 3), "64x48 60.0 Hz");
    // Further answers from the same two grabbers during one search must not add rows.
    MoreRounds();
    EXPECT_EQ(Rows(), 2);

    loop_.advance(QON_FINDER_SEARCH_TIME / 1000.0);
    EXPECT_FALSE(Visible("iProgressText"));
    // A search that ends with rows in the list shows neither the progress text nor the no-devices
    // text.
    EXPECT_FALSE(Visible("iNoDevicesFoundText"));
    loop_.advance(QON_DIALOG_RESCAN_PERIOD / 1000.0);
    EXPECT_TRUE(Visible("iProgressText"));
    // The second search hears from both grabbers again, and each must still have a single row.
    MoreRounds();
    EXPECT_EQ(Rows(), 2);
}

TEST_F(Dialog, GrabberThatStopsAnsweringIsDroppedWhenTheNextSearchStarts)
{
    StartGrabber("QS-A", Unprotected());
    SimGrabber& b = StartGrabber("QS-B", Unprotected());
    ASSERT_TRUE(ExpandAndFind(2));
    // From here on this grabber is silent, yet its row stays through the end of the search and the
    // pause. It goes after the next search has begun, and not at once, hence the wait for one row.
    b.Stop();
    loop_.advance(QON_FINDER_SEARCH_TIME / 1000.0);
    EXPECT_EQ(Rows(), 2);  // nobody asked yet
    loop_.advance(QON_DIALOG_RESCAN_PERIOD / 1000.0);
    ASSERT_TRUE(PumpQt([&] { return Rows() == 1; }));
    EXPECT_EQ(Cell(0, 2), "QS-A");
    // Several more rounds answered by the living grabber must not bring the dead one back.
    MoreRounds();
    EXPECT_EQ(Rows(), 1);
}

TEST_F(Dialog, TypedAddressConfirmsOnce)
{
    dialog_->show(client_);
    QTest::keyClicks(field_, QStringLiteral("127.0.0.1:1234"));
    QTest::keyClick(field_, Qt::Key_Return);  // the default button: connect
    EXPECT_EQ(client_->events, Events{"connect 127.0.0.1:1234"});
    EXPECT_FALSE(panel_->isVisible());
    // The client has had its one answer, so a later cancel must not add `cancelled` after the
    // connect.
    dialog_->cancel(nullptr);  // closed already: nothing
    EXPECT_EQ(client_->events, Events{"connect 127.0.0.1:1234"});
}

TEST_F(Dialog, EmptyAddressMovesTheFocusToTheField)
{
    dialog_->show(client_);
    // Moves the focus away first; otherwise the field might have had it all along and the check
    // would prove nothing.
    Widget<QPushButton>("iCancelButton")->setFocus();
    // Called directly because the OK button is disabled while the field is empty, and a click on
    // it would do nothing.
    dialog_->connect(nullptr);
    EXPECT_TRUE(panel_->isVisible());
    EXPECT_EQ(panel_->focusWidget(), field_);
    EXPECT_TRUE(client_->events.empty());
}

TEST_F(Dialog, ListRowsFillTheAddressAndADoubleClickConfirms)
{
    SimGrabber& a = StartGrabber("QS-A", Unprotected());
    ASSERT_TRUE(ExpandAndFind(1));
    // A double click on an empty area with no row selected does nothing.
    QTest::mouseDClick(table_->viewport(), Qt::LeftButton, {}, QPoint(10, table_->viewport()->height() - 5));
    // The handler is also called directly with no row selected, so the check does not rest on
    // whether the table passes on a double click in an empty area.
    dialog_->searchTableDoubleClick(nullptr);
    EXPECT_TRUE(field_->text().isEmpty());
    EXPECT_TRUE(panel_->isVisible());
    EXPECT_TRUE(client_->events.empty());

    ClickRow(0);
    // A single click only fills in the address; the client hears nothing until the choice is
    // confirmed.
    EXPECT_EQ(field_->text().toStdString(), a.address());
    EXPECT_TRUE(Widget<QPushButton>("iOkButton")->isEnabled());
    EXPECT_TRUE(client_->events.empty());
    // Emptied so that the address reported next has to come from the double-clicked row and not
    // from the click before.
    field_->clear();
    ClickRow(0, true);
    EXPECT_EQ(client_->events, Events{"connect " + a.address()});
    EXPECT_FALSE(panel_->isVisible());
    EXPECT_EQ(Rows(), 0);  // closing ends the search and empties the list
}

TEST_F(Dialog, ShowingForAnotherClientCancelsTheFirstOnce)
{
    auto first = std::make_shared<Client>();
    dialog_->show(first);
    dialog_->show(client_);
    // The first client learns that it was replaced during the second show call, and the new one
    // hears nothing yet.
    EXPECT_EQ(first->events, Events{"cancelled"});
    EXPECT_TRUE(client_->events.empty());
    QTest::keyClick(panel_, Qt::Key_Escape);
    EXPECT_EQ(client_->events, Events{"cancelled"});
    EXPECT_FALSE(panel_->isVisible());
    // The panel is already closed, so neither this click nor the direct cancel may report a second
    // time.
    QTest::mouseClick(Widget<QPushButton>("iCancelButton"), Qt::LeftButton);
    dialog_->cancel(nullptr);
    EXPECT_EQ(client_->events, Events{"cancelled"});
    EXPECT_EQ(first->events, Events{"cancelled"});

    dialog_->show(client_);  // the close button cancels too
    panel_->close();
    // The second entry belongs to the second showing: once per showing, not once per client.
    EXPECT_EQ(client_->events, (Events{"cancelled", "cancelled"}));
    EXPECT_FALSE(panel_->isVisible());
}

TEST_F(Dialog, SheetOnAWindow)
{
    auto first = std::make_shared<Client>();
    dialog_->showModalForWindow(first, window_.get());
    EXPECT_TRUE(UI_IsSheetShown(panel_));
    EXPECT_EQ(UI_SheetWindow(panel_), window_.get());
    QTest::keyClick(panel_, Qt::Key_Escape);
    EXPECT_EQ(first->events, Events{"cancelled"});
    EXPECT_FALSE(UI_IsSheetShown(panel_));

    dialog_->showModalForWindow(first, window_.get());
    dialog_->showModalForWindow(client_, window_.get());  // a visible sheet is cancelled first
    // The second entry comes from being replaced while its sheet was still up; the first came from
    // Escape.
    EXPECT_EQ(first->events, (Events{"cancelled", "cancelled"}));
    EXPECT_TRUE(UI_IsSheetShown(panel_));
    dialog_->show(std::make_shared<Client>());  // a free panel replaces the sheet
    EXPECT_EQ(client_->events, Events{"cancelled"});
    EXPECT_FALSE(UI_IsSheetShown(panel_));
    EXPECT_TRUE(panel_->isVisible());

    auto last = std::make_shared<Client>();
    dialog_->showModalForWindow(last, window_.get());
    field_->setText(QStringLiteral("grabber.local"));
    QTest::mouseClick(Widget<QPushButton>("iOkButton"), Qt::LeftButton);
    // The text is handed on as typed, so a host name goes through just like an address.
    EXPECT_EQ(last->events, Events{"connect grabber.local"});
    EXPECT_FALSE(UI_IsSheetShown(panel_));
    EXPECT_FALSE(panel_->isVisible());
}

TEST_F(Dialog, ResizingKeepsTheTopEdgeAndTheCentreWithinTheLimits)
{
    panel_->setGeometry(300, 200, 440, 100);
    dialog_->setExpanded(true);
    // The centre stays at 300 + 440 / 2 = 520, so a width of 500 starts at 520 - 250 = 270, and
    // the top stays at 200.
    EXPECT_EQ(panel_->geometry(), QRect(270, 200, 500, 250));  // the first expanded size
    EXPECT_EQ(panel_->minimumSize(), QSize(400, 200));
    EXPECT_EQ(panel_->maximumSize(), QSize(800, 10000));
    EXPECT_TRUE(panel_->isSizeGripEnabled());
    panel_->resize(900, 50);  // the limits hold: 800 x 200
    EXPECT_EQ(panel_->size(), QSize(800, 200));
    panel_->setGeometry(200, 200, 700, 400);
    dialog_->setExpanded(false);
    // The panel was moved while expanded, so the centre is now 200 + 350 = 550 and the collapsed
    // panel starts at 550 - 220 = 330.
    EXPECT_EQ(panel_->geometry(), QRect(330, 200, 440, 100));
    EXPECT_EQ(panel_->maximumSize(), QSize(500, 100));
    EXPECT_FALSE(panel_->isSizeGripEnabled());
    dialog_->setExpanded(true);
    // The expanded size comes back as it was left, 700 x 400, and not as the first 500 x 250; 550
    // - 350 = 200.
    EXPECT_EQ(panel_->geometry(), QRect(200, 200, 700, 400));
    dialog_->setExpanded(true);  // no change: nothing happens
    EXPECT_EQ(panel_->geometry(), QRect(200, 200, 700, 400));
}

TEST_F(Dialog, RememberedSizesAreHeldToTheLimitsOfTheirState)
{
    panel_->setGeometry(300, 200, 440, 100);
    dialog_->setExpanded(true);
    // Sizes outside the limits, remembered when the state is left.
    panel_->setMinimumSize(0, 0);
    // With the widget's own limits lifted, Qt accepts any size, so what follows tests the limits
    // the dialog applies when it restores a size.
    panel_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    panel_->setGeometry(220, 200, 900, 50);
    dialog_->setExpanded(false);  // remembers 900 x 50 for the expanded state
    // 220 + 900 / 2 = 670 is the centre, and 670 - 440 / 2 = 450.
    EXPECT_EQ(panel_->geometry(), QRect(450, 200, 440, 100));
    dialog_->setExpanded(true);  // 800 x 200, centred on the collapsed panel
    // The remembered 900 x 50 is held to 800 x 200, and 670 - 400 = 270.
    EXPECT_EQ(panel_->geometry(), QRect(270, 200, 800, 200));
    panel_->setMinimumSize(0, 0);
    panel_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    panel_->setGeometry(270, 200, 800, 200);
    dialog_->setExpanded(false);
    panel_->setMinimumSize(0, 0);
    panel_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    panel_->setGeometry(300, 200, 300, 300);
    dialog_->setExpanded(true);  // remembers 300 x 300 for the collapsed state
    // The collapsed panel at 300 with width 300 has its centre at 450, and 450 - 400 = 50.
    EXPECT_EQ(panel_->geometry(), QRect(50, 200, 800, 200));
    dialog_->setExpanded(false);  // 400 x 100 whatever was remembered, centred
    // The remembered 300 x 300 is raised to the least width, 400, and cut to the fixed height,
    // 100; 450 - 200 = 250.
    EXPECT_EQ(panel_->geometry(), QRect(250, 200, 400, 100));
}

TEST_F(Dialog, VisiblePanelResizesAnimated)
{
    QonConnectDialog_SetAnimationTime(40);
    dialog_->show(client_);
    // Set after show, because the first showing centres the panel and would overwrite it.
    panel_->setGeometry(300, 200, 440, 100);
    dialog_->setExpanded(true);
    // The final geometry comes only after the animation has run, so it is waited for here and not
    // checked at once.
    ASSERT_TRUE(PumpQt([&] { return panel_->geometry() == QRect(270, 200, 500, 250); }));
    EXPECT_EQ(panel_->minimumSize(), QSize(400, 200));
    dialog_->setExpanded(false);
    ASSERT_TRUE(PumpQt([&] { return panel_->geometry() == QRect(300, 200, 440, 100); }));
    EXPECT_EQ(panel_->maximumSize(), QSize(500, 100));

    // A resize under way when the panel closes ends at once: it never moves
    // the panel once it is a sheet at the top of a window.
    dialog_->setExpanded(true);
    // Follows the start of the resize with no events in between, so the panel has to jump to its
    // final 500 x 250 during the cancel.
    dialog_->cancel(nullptr);
    EXPECT_EQ(panel_->size(), QSize(500, 250));
    dialog_->showModalForWindow(client_, window_.get());
    // Half of the panel's width, 250, left of the window's centre and level with its top edge.
    const QPoint top(window_->geometry().center().x() - 250, window_->geometry().top());
    EXPECT_EQ(panel_->pos(), top);
    QElapsedTimer waited;
    waited.start();
    // Waits in real time for three times the 40 ms of the animation, so a resize still running
    // would have moved the sheet by then.
    PumpQt([&] { return waited.elapsed() > 120; });
    EXPECT_EQ(panel_->pos(), top);
    EXPECT_EQ(panel_->size(), QSize(500, 250));
}

// ---- From the list to a logged-in grabber ------------------------------------------------------

// What a capture window does: connects to the chosen address with its
// connector and keeps the grabber it gets.
struct Window : QonConnectDialogClient, QonConnectionObserver, std::enable_shared_from_this<Window> {
    std::shared_ptr<QonConnector> connector;
    QWidget* window = nullptr;
    std::vector<std::string> events;
    Imbrexor* grabber = nullptr;
    ~Window() override { Imbrex_Close(grabber); }
    void connectNetworkDevice(const QString& address) override
    {
        events.push_back("connect " + address.toStdString());
        // Passes itself on as the observer, sharing ownership, so a Window has to be held by a
        // shared_ptr as in the test below. The returned attempt is not kept; the test follows it
        // through the connector's `connection()`.
        connector->connectToLocation(address, window, shared_from_this());
    }
    void connectDialogCancelled() override { events.push_back("dialog cancelled"); }
    void connectionSuccessful(const std::shared_ptr<QonConnection>&, Imbrexor* g) override
    {
        events.push_back("success");
        grabber = g;
    }
    void connectionFailed(const std::shared_ptr<QonConnection>&, int32_t e) override
    {
        events.push_back("failed " + std::to_string(e));
    }
    void connectionCancelled(const std::shared_ptr<QonConnection>&) override { events.push_back("cancelled"); }
};

TEST_F(Dialog, PickedProtectedGrabberAsksForThePasswordAndStoresItAfterTheLogin)
{
    // This fixture does not set the connector's times, so the test does it here and puts -1 back
    // at the end.
    QonConnection_SetMinimumProgress(0);
    QonConnection_SetPromptPause(0);
    // The fixture does not clear the keychain either, and a leftover entry could answer the login
    // before the prompt appears.
    ZetAuthStore_Delete("QS-LOCKED");
    StartGrabber("QS-OPEN", Unprotected());
    SimGrabber& locked = StartGrabber("QS-LOCKED", Protected(kHelloNoUser));
    auto capture = std::make_shared<Window>();
    capture->connector = QonConnector::connector();
    capture->window = window_.get();
    ASSERT_TRUE(capture->connector);

    dialog_->showModalForWindow(capture, window_.get());
    QTest::mouseClick(searchButton_, Qt::LeftButton);
    ASSERT_TRUE(PumpQt([&] { return Rows() == 2; }));
    const int row = Cell(0, 2) == "QS-LOCKED" ? 0 : 1;
    ClickRow(row);  // a double click's first click selects the row
    ClickRow(row, true);
    EXPECT_EQ(capture->events, Events{"connect " + locked.address()});
    // The dialog's sheet has to be gone at this point, because the password sheet will be shown on
    // the same window.
    EXPECT_FALSE(UI_IsSheetShown(panel_));

    ASSERT_TRUE(PumpQt([&] { return SheetShown("iAuthPasswordSheet"); }));
    EXPECT_EQ(UI_SheetWindow(Widget<QWidget>("iAuthPasswordSheet")), window_.get());
    Widget<QLineEdit>("iAuthPasswordField")->setText(QStringLiteral("wrong"));
    // The box is ticked for the wrong password too, so an answer stored before the login succeeded
    // would be caught below.
    QTest::mouseClick(Widget<QCheckBox>("iAuthPasswordKeychainButton"), Qt::LeftButton);
    QTest::keyClick(Widget<QLineEdit>("iAuthPasswordField"), Qt::Key_Return);
    ASSERT_TRUE(PumpQt([&] { return QonSim_Stats(locked.sim).loginsRejected == 1 && SheetShown("iAuthPasswordSheet"); }));
    EXPECT_FALSE(ZetAuthStore_Get("QS-LOCKED", nullptr, 0, nullptr, 0));  // the refused answer is not kept

    Widget<QLineEdit>("iAuthPasswordField")->setText(QStringLiteral("secret"));
    // A click toggles, so the box must have come back unticked with the new prompt; had it stayed
    // ticked, this would clear it and nothing would be stored.
    QTest::mouseClick(Widget<QCheckBox>("iAuthPasswordKeychainButton"), Qt::LeftButton);
    QTest::keyClick(Widget<QLineEdit>("iAuthPasswordField"), Qt::Key_Return);
    // The first event was the connect, so the second is the outcome, whichever it is; the next
    // line then tells which.
    ASSERT_TRUE(PumpQt([&] { return capture->events.size() == 2; }));
    EXPECT_EQ(capture->events, (Events{"connect " + locked.address(), "success"}));
    ASSERT_TRUE(capture->grabber);
    EXPECT_STREQ(Imbrex_GetId(capture->grabber), "QS-LOCKED");
    EXPECT_FALSE(ImbrexNet_IsProtected(capture->grabber));
    // The keychain is read only once the connector has let go of the attempt.
    ASSERT_TRUE(PumpQt([&] { return !capture->connector->connection(); }));
    char password[64] = {};
    ASSERT_TRUE(ZetAuthStore_Get("QS-LOCKED", nullptr, 0, password, sizeof password));
    EXPECT_STREQ(password, "secret");

    ZetAuthStore_Delete("QS-LOCKED");
    QonConnection_SetMinimumProgress(-1);
    QonConnection_SetPromptPause(-1);
}

} // namespace
