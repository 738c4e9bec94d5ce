// The Qt part of the UI layer, offscreen: a sample interface file with its
// outlets and actions wired by name (user changes send actions, the program's
// do not), a role made of several files, refused bundles, custom widget
// classes and controllers made after loading, sheets, web addresses no
// browser opens, toolbars from a delegate, named images, user defaults
// through their file, and the Qt driver of the main run loop.
#include "platform/ui/tests/ui_test_app.h"
#include "platform/ui/ui.h"
#include "platform/folders/folders.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

// Readable failures.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the global
// namespace with Qt's string types. Elements are joined without quotes, so the list of "a" and
// "b,c" prints as {a, b,c}.
void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{' << l.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace {

// This identifier is also written out in the resource path of the image test and in the expected
// file name of the standard defaults test, so a change here has to be made there too.
constexpr const char* kBundle = "org.halcyx.UiTest";

// The program's application for every test of this process.
UI_TEST_APPLICATION("ui_tests", kBundle);

} // namespace

// A custom widget class the sample file names; it is also an action target.
class UiTestSwatch : public QWidget {
    Q_OBJECT
public:
    // The parent parameter is required: UI_RegisterWidgetClass builds its factory from new
    // T(parent).
    explicit UiTestSwatch(QWidget* parent = nullptr) : QWidget(parent) {}
    // Q_INVOKABLE puts the method into the meta-object, which is how an action finds it by name;
    // an ordinary method could not be reached from the interface file.
    Q_INVOKABLE void flash(QObject* sender) { flashedBy = sender; }
    QObject* flashedBy = nullptr;
};

// The owner of the sample interface: its outlets are fields, its actions
// methods named after the selectors.
class SampleOwner : public QObject {
    Q_OBJECT
public:
    // UI_OUTLET turns the field's own name into the lookup key and takes the required class from
    // its type. Renaming a field or changing its class therefore needs the same change in the
    // interface file, or the load fails.
    QDialog* iSampleWindow = nullptr;
    QLabel* iTitle = nullptr;
    QLineEdit* iAddressField = nullptr;
    QSlider* iGainSlider = nullptr;
    QSpinBox* iIntervalStepper = nullptr;
    QComboBox* iFormatPopUp = nullptr;
    QCheckBox* iRememberBox = nullptr;
    QPushButton* iConnectButton = nullptr;
    QPushButton* iCancelButton = nullptr;
    UiTestSwatch* iSwatch = nullptr;
    QAction* iRefreshItem = nullptr;

    // Actions append here in the order they arrive, so a test compares the whole list and catches
    // a missing, extra or misplaced action in one check.
    QStringList log;  // "action(sender) value"
    int refreshes = 0;

    // As an owner's initialiser does it.
    std::unique_ptr<UiInterface> load(QString* error)
    {
        // The null bundle selects the main bundle. The load succeeds when each of the eleven
        // outlets is found exactly once with a fitting class; otherwise it returns null, with the
        // reason in error.
        return UI_LoadInterface(nullptr, QStringLiteral("Sample"), this,
                                {UI_OUTLET(iSampleWindow), UI_OUTLET(iTitle), UI_OUTLET(iAddressField),
                                 UI_OUTLET(iGainSlider), UI_OUTLET(iIntervalStepper), UI_OUTLET(iFormatPopUp),
                                 UI_OUTLET(iRememberBox), UI_OUTLET(iConnectButton), UI_OUTLET(iCancelButton),
                                 UI_OUTLET(iSwatch), UI_OUTLET(iRefreshItem)},
                                error);
    }

public slots:
    // Inside this class the slot's name hides QObject::connect, so a signal connection made here
    // would need the qualified name. The logged tag tells apart controls that share the action; a
    // control without one logs 0.
    void connect(QObject* sender) { log << QStringLiteral("connect %1").arg(UI_Tag(sender)); }
    void cancel(QObject* sender) { log << QStringLiteral("cancel %1").arg(UI_Tag(sender)); }
    void addressEntered(QObject* sender) { log << "address " + qobject_cast<QLineEdit*>(sender)->text(); }
    // Logs the value before clamping it. With 255 the log gets "gain 255" and the slider ends at
    // 200.
    void gainChanged(QObject* sender)
    {
        auto* s = qobject_cast<QSlider*>(sender);
        log << QStringLiteral("gain %1").arg(s->value());
        // setValue changes the slider while the user's key press is still being delivered. The
        // layer must not take this nested change for the user's, or "gain 200" would follow in the
        // log.
        if (s->value() > 200) s->setValue(200);  // a clamp from inside the action sends nothing more
    }
    void intervalChanged(QObject* sender) { log << QStringLiteral("interval %1").arg(qobject_cast<QSpinBox*>(sender)->value()); }
    void formatChosen(QObject* sender) { log << QStringLiteral("format %1").arg(qobject_cast<QComboBox*>(sender)->currentIndex()); }
    // Runs after the box has changed, so it logs the new state: a checked box that is clicked
    // gives "remember 0".
    void toggleRemember(QObject* sender) { log << QStringLiteral("remember %1").arg(qobject_cast<QCheckBox*>(sender)->isChecked()); }
    // Uses the form of an action method without a sender. It counts instead of logging, so the
    // tests check it apart from the log.
    void refresh() { ++refreshes; }
    void authenticateWithPassword(QObject*) { log << "password"; }
};

// A controller that is no widget, so the interface file can only name it as a target. Until
// connectActions supplies an instance under that name, the button aimed at it has no receiver.
class HelpController : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void showHelp(QObject* sender) { shownBy = sender; }
    QObject* shownBy = nullptr;
};

namespace {

// Bundles live as long as the process and the same identifier gives the same object, which lets a
// test compare this pointer with mainBundle().
UiBundle* TestBundle()
{
    return UiBundle::bundleWithIdentifier(QString::fromLatin1(kBundle));
}

// The widget class has to be registered before the load, because the sample file names it. Calling
// this from many tests does no harm: a later registration replaces the earlier one.
std::unique_ptr<UiInterface> LoadSample(SampleOwner* o, QString* error = nullptr)
{
    UI_RegisterWidgetClass<UiTestSwatch>(QStringLiteral("UiTestSwatch"));
    return o->load(error);
}

TEST(Interface, SampleLoadsFromTheMainBundleWithEveryOutletTied)
{
    SampleOwner o;
    QString error;
    auto ui = LoadSample(&o, &error);
    ASSERT_TRUE(ui) << qPrintable(error);
    EXPECT_EQ(UiBundle::mainBundle(), TestBundle());
    // One file gives one top-level object, so a role kept in a single file must report exactly
    // one.
    ASSERT_EQ(ui->topLevelObjects().size(), 1);
    EXPECT_EQ(ui->topLevelObjects().front(), o.iSampleWindow);
    EXPECT_EQ(o.iSampleWindow->windowTitle(), QStringLiteral("Connect to Network Grabber"));
    EXPECT_EQ(o.iTitle->text(), QStringLiteral("Enter the address of a network grabber:"));
    EXPECT_STREQ(o.iSwatch->metaObject()->className(), "UiTestSwatch");
    EXPECT_EQ(o.iRefreshItem->text(), QStringLiteral("Refresh"));
    EXPECT_EQ(ui->find<QSlider>(QStringLiteral("iGainSlider")), o.iGainSlider);
    // An unknown name answers null rather than failing.
    EXPECT_EQ(ui->objectNamed(QStringLiteral("nothing")), nullptr);
    // A QPointer turns null when its object is destroyed. The outlet fields of the owner are plain
    // pointers and still hold the old addresses after the reset, so the check cannot use them.
    QPointer<QDialog> window = o.iSampleWindow;
    ui.reset();
    EXPECT_TRUE(window.isNull());  // the objects go with the interface
}

TEST(Interface, ActionsReachTheOwnerByNameOnTheUsersDoingOnly)
{
    SampleOwner o;
    auto ui = LoadSample(&o);
    ASSERT_TRUE(ui);
    o.iSampleWindow->show();
    // The simulated keys and clicks below need a window that is really on the screen, even with
    // the offscreen platform.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(o.iSampleWindow));

    // The program's own changes send nothing.
    o.iGainSlider->setValue(10);
    // Each of these setters changes a value and makes Qt emit its change signal, so an empty log
    // shows that the layer filters by who made the change and not by whether one happened.
    o.iIntervalStepper->setValue(30);
    o.iFormatPopUp->setCurrentIndex(1);
    o.iRememberBox->setChecked(true);
    o.iAddressField->setText(QStringLiteral("10.0.0.1"));
    EXPECT_TRUE(o.log.isEmpty()) << qPrintable(o.log.join(QLatin1Char(',')));

    QTest::mouseClick(o.iConnectButton, Qt::LeftButton);
    QTest::mouseClick(o.iCancelButton, Qt::LeftButton);
    // The program checked the box above, so this click clears it and the action logs "remember 0".
    QTest::mouseClick(o.iRememberBox, Qt::LeftButton);
    o.iGainSlider->setFocus();
    QTest::keyClick(o.iGainSlider, Qt::Key_Right);      // 10 -> 11
    // End jumps to the slider's maximum. The action logs 255 first and then sets 200, which is why
    // the log and the final value differ.
    QTest::keyClick(o.iGainSlider, Qt::Key_End);        // 255, clamped to 200 by the action
    o.iIntervalStepper->setFocus();
    QTest::keyClick(o.iIntervalStepper, Qt::Key_Up);    // arrow step 30 -> 31
    // Selects the whole number so that the typed digits replace 31 instead of being added to it.
    // Each digit is a change of its own: "4" sends 4 and "45" sends 45.
    QTest::keyClick(o.iIntervalStepper, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(o.iIntervalStepper, QStringLiteral("45"));  // typed: 4, then 45
    o.iAddressField->setFocus();
    o.iAddressField->end(false);
    QTest::keyClicks(o.iAddressField, QStringLiteral(":5557"));
    QTest::keyClick(o.iAddressField, Qt::Key_Return);  // the field's action, then the default button's
    o.iRefreshItem->trigger();
    // The order matters as much as the content. The second "connect 1" comes from the Return key,
    // which runs the field's action first and then presses the default button. The refresh leaves
    // no entry because it only raises its counter.
    EXPECT_EQ(o.log, (QStringList{"connect 1", "cancel 0", "remember 0", "gain 11", "gain 255", "interval 31",
                                  "interval 4", "interval 45", "address 10.0.0.1:5557", "connect 1"}));
    EXPECT_EQ(o.iGainSlider->value(), 200);
    EXPECT_EQ(o.refreshes, 1);

    // The button whose target is the custom widget of the file.
    QTest::mouseClick(ui->find<QPushButton>(QStringLiteral("iFlashButton")), Qt::LeftButton);
    // The flash button names the swatch as its target, so the action goes to that widget with the
    // button as sender and not to the owner.
    EXPECT_EQ(o.iSwatch->flashedBy, ui->objectNamed(QStringLiteral("iFlashButton")));
}

TEST(Interface, PopUpSendsWhenTheUserPicksAnEntry)
{
    SampleOwner o;
    auto ui = LoadSample(&o);
    ASSERT_TRUE(ui);
    o.iSampleWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(o.iSampleWindow));
    o.iFormatPopUp->setFocus();
    // On a closed combo box the Down key picks the next entry at once, here from index 0 to 1,
    // without opening the list.
    QTest::keyClick(o.iFormatPopUp, Qt::Key_Down);
    EXPECT_EQ(o.log, QStringList{"format 1"});
}

TEST(Interface, ControllerMadeAfterLoadingGetsItsActionsAndOutlets)
{
    SampleOwner o;
    auto ui = LoadSample(&o);
    ASSERT_TRUE(ui);
    auto* help = ui->find<QPushButton>(QStringLiteral("iHelpButton"));
    ASSERT_TRUE(help);
    // Clicking a button whose target does not exist yet must be harmless, since the load succeeds
    // with such a button in the file.
    help->click();  // no target yet: nothing happens
    // Until then the button's action goes nowhere, and the interface says so.
    EXPECT_EQ(ui->unconnectedActions(), QStringList{"iHelpButton sends showHelp: to HelpController"});
    // Names passed here count as wired by the owner itself, so the same button is no longer
    // reported.
    EXPECT_EQ(ui->unconnectedActions({QStringLiteral("HelpController")}), QStringList());
    EXPECT_EQ(UI_ActionTarget(help), nullptr);
    HelpController controller;
    ASSERT_TRUE(ui->connectActions(&controller, QStringLiteral("HelpController")));
    EXPECT_EQ(ui->unconnectedActions(), QStringList());
    EXPECT_EQ(UI_ActionTarget(help), &controller);
    // The local variable must carry the object's name, because UI_OUTLET looks the object up by
    // the text of its argument.
    QPushButton* iHelpButton = nullptr;
    ASSERT_TRUE(UI_BindOutlets(*ui, {UI_OUTLET(iHelpButton)}));
    EXPECT_EQ(iHelpButton, help);
    help->click();
    EXPECT_EQ(controller.shownBy, help);
    // connectActions has to refuse a target that lacks one of the needed methods, even when the
    // target name itself is known in the interface.
    SampleOwner wrong;  // has no showHelp
    EXPECT_FALSE(ui->connectActions(&wrong, QStringLiteral("HelpController")));
}

TEST(Interface, RoleOfSeveralFilesLoadsEveryWindowInNameOrder)
{
    SampleOwner o;
    // These locals serve as outlets and are named after the objects in the files. The outlets of
    // one call may be spread over several files of the role.
    QDialog* iProgressSheet = nullptr;
    QProgressBar* iProgressIndicator = nullptr;
    QDialog* iAuthPasswordSheet = nullptr;
    QLineEdit* iAuthPasswordField = nullptr;
    QString error;
    auto ui = UI_LoadInterface(TestBundle(), QStringLiteral("SampleSheets"), &o,
                               {UI_OUTLET(iProgressSheet), UI_OUTLET(iProgressIndicator),
                                UI_OUTLET(iAuthPasswordSheet), UI_OUTLET(iAuthPasswordField)},
                               &error);
    ASSERT_TRUE(ui) << qPrintable(error);
    // The expected order follows the file names in the role's folder, so renaming one of those
    // files can change it.
    EXPECT_EQ(ui->topLevelObjects(), (QList<QWidget*>{iProgressSheet, iAuthPasswordSheet}));
    EXPECT_EQ(iAuthPasswordField->echoMode(), QLineEdit::Password);
    ui->find<QPushButton>(QStringLiteral("iAuthPasswordOk"))->click();
    ui->find<QPushButton>(QStringLiteral("iProgressCancel"))->click();
    // The entries follow the order of the clicks, not the order of loading: the password sheet's
    // button was pressed first. The cancel button has no tag, hence the 0.
    EXPECT_EQ(o.log, (QStringList{"password", "cancel 0"}));
}

// One row of the refusal table. The role is loaded as given, and reason needs to be only a piece
// of the error, so the rest of the wording can change freely.
struct RefusalCase {
    const char* name;
    const char* role;
    bool wrongOutlet;
    const char* reason;  // part of the error text
};

// Without this overload GoogleTest would print the struct as raw bytes in a failure message.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class InterfaceRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(InterfaceRefusal, LoadFailsAndLeavesNothing)
{
    const RefusalCase& c = GetParam();
    SampleOwner o;
    QString error;
    // No object of the sample has this name, so tying it must fail although the role itself can be
    // found.
    QLabel* iMissing = nullptr;
    // The declared type is the point: UI_OUTLET demands a QSlider under a name that belongs to a
    // label, and the load answers "not a QSlider".
    QSlider* iTitle = nullptr;  // a QLabel in the file
    std::unique_ptr<UiInterface> ui;
    // Picks the outlets for the row. wrongOutlet asks for the label as a slider, the row named
    // MissingOutlet asks for an absent object, and the others ask for nothing, so their failure
    // comes from the role or its actions. Renaming the MissingOutlet row would send it to the last
    // branch.
    if (c.wrongOutlet)
        ui = UI_LoadInterface(TestBundle(), QString::fromLatin1(c.role), &o, {UI_OUTLET(iTitle)}, &error);
    else if (std::string(c.name) == "MissingOutlet")
        ui = UI_LoadInterface(TestBundle(), QString::fromLatin1(c.role), &o, {UI_OUTLET(iMissing)}, &error);
    else
        ui = UI_LoadInterface(TestBundle(), QString::fromLatin1(c.role), &o, {}, &error);
    EXPECT_FALSE(ui);
    EXPECT_TRUE(error.contains(QString::fromLatin1(c.reason))) << qPrintable(error);
    EXPECT_EQ(iTitle, nullptr);
    // An outlet error can show up after the widgets have been made, so this looks through the
    // application's live top-level widgets for a sample window left behind.
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), QStringLiteral("iSampleWindow"));
}

// The last argument makes the row's name part of the test's name, so row names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceRefusal,
    testing::Values(RefusalCase{"MissingRole", "NoSuchRole", false, "not in bundle"},
                    RefusalCase{"FileAndFolder", "Ambiguous", false, "both"},
                    RefusalCase{"MissingOutlet", "Sample", false, "iMissing is missing"},
                    RefusalCase{"OutletOfAnotherClass", "Sample", true, "not a QSlider"},
                    RefusalCase{"OwnerLacksAction", "BadAction", false, "noSuchAction"},
                    RefusalCase{"ControlCannotSend", "BadControl", false, "cannot send"},
                    RefusalCase{"NotARoleName", "../Sample", false, "not a role name"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- Sheets ----------------------------------------------------------------------

// The sample window, loaded and shown, for the sheets shown on it.
class Sheet : public testing::Test {
protected:
    void SetUp() override
    {
        main_ = LoadSample(&o_);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // window without checking it again.
        ASSERT_TRUE(main_);
        o_.iSampleWindow->show();
    }
    // The password sheet of the sample's sheets; null when they do not load.
    QDialog* PasswordSheet()
    {
        // Assigning sheets_ deletes the sheets of an earlier call, so a pointer obtained before
        // must not be used after a second one. The owner is passed because the sheets' buttons
        // send their actions to it.
        sheets_ = UI_LoadInterface(TestBundle(), QStringLiteral("SampleSheets"), &o_);
        return sheets_ ? sheets_->find<QDialog>(QStringLiteral("iAuthPasswordSheet")) : nullptr;
    }
    // Members are destroyed in reverse order: first the sheets, then the sample window, then the
    // owner. The owner thus outlives the controls wired to it.
    SampleOwner o_;
    std::unique_ptr<UiInterface> main_, sheets_;
};

TEST_F(Sheet, RunsWindowModalAndEndsOnceWithItsCode)
{
    QDialog* sheet = PasswordSheet();
    ASSERT_TRUE(sheet);
    std::vector<int> codes;
    ASSERT_TRUE(UI_BeginSheet(sheet, o_.iSampleWindow, [&](QWidget* s, int code) {
        EXPECT_EQ(s, sheet);
        // The handler must find the sheet already hidden, so that it can open another one on the
        // same window.
        EXPECT_FALSE(s->isVisible());
        codes.push_back(code);
    }));
    // The refused call must also leave the first handler in place; the code 1 collected below
    // proves that it does.
    EXPECT_FALSE(UI_BeginSheet(sheet, o_.iSampleWindow, nullptr));  // already shown
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), o_.iSampleWindow);
    EXPECT_TRUE(UI_IsSheetShown(sheet));
    EXPECT_EQ(UI_SheetWindow(sheet), o_.iSampleWindow);
    // The handler runs before UI_EndSheet returns, which is why the codes can be compared without
    // waiting for events.
    UI_EndSheet(sheet, 1);
    UI_EndSheet(sheet, 0);  // not shown any more: nothing
    EXPECT_EQ(codes, std::vector<int>{1});
    // While shown, the sheet is a child of the window. It has to lose that parent again, because a
    // parent deletes its children and this sheet belongs to its own interface.
    EXPECT_EQ(sheet->parentWidget(), nullptr);
    EXPECT_FALSE(UI_IsSheetShown(sheet));

    // Escape rejects the dialog: the sheet ends cancelled.
    ASSERT_TRUE(UI_BeginSheet(sheet, o_.iSampleWindow, [&](QWidget*, int code) { codes.push_back(code); }));
    // Closing by Escape does not pass through a UI_EndSheet call of the test; the layer has to
    // notice the dialog's own rejection and report it as code 0.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(codes, (std::vector<int>{1, 0}));
    // A handler may show the sheet again.
    ASSERT_TRUE(UI_BeginSheet(sheet, o_.iSampleWindow, [&](QWidget* s, int code) {
        codes.push_back(code);
        // Showing the sheet from its own end handler works only if the layer has finished with the
        // old run before calling the handler. Ending with 1 records 1 and reopens; the later end
        // with 0 goes to the inner handler, giving 1, 0, 1, 0 in total.
        if (code == 1) UI_BeginSheet(s, o_.iSampleWindow, [&](QWidget*, int c) { codes.push_back(c); });
    }));
    UI_EndSheet(sheet, 1);
    EXPECT_TRUE(sheet->isVisible());
    UI_EndSheet(sheet, 0);
    EXPECT_EQ(codes, (std::vector<int>{1, 0, 1, 0}));
}

// A sheet that had the keyboard gives it back to its window as it ends.
TEST_F(Sheet, KeyboardGoesBackToTheWindowAtTheEnd)
{
    QDialog* sheet = PasswordSheet();
    ASSERT_TRUE(sheet);
    o_.iSampleWindow->activateWindow();
    // Activation arrives through the event loop, so the check processes events on each try and
    // repeats until the widget is the active window or the time limit passes.
    const auto active = [](QWidget* w) {
        return testsupport::Eventually(
            [&] {
                QCoreApplication::processEvents();
                return QApplication::activeWindow() == w;
            },
            testsupport::kPollLimitMs, 0);
    };
    ASSERT_TRUE(active(o_.iSampleWindow));
    ASSERT_TRUE(UI_BeginSheet(sheet, o_.iSampleWindow, nullptr));
    // Without this step the last check would prove nothing: the sheet must really have taken the
    // keyboard before it can give it back.
    ASSERT_TRUE(active(sheet));
    UI_EndSheet(sheet, 0);
    EXPECT_TRUE(active(o_.iSampleWindow));
}

// A web address that no browser can open is named in a sheet on the
// window (in a window of its own without one), selectable to be copied.
TEST_F(Sheet, WebAddressThatNoBrowserOpensIsNamedToTheUser)
{
    const QUrl url(QStringLiteral("https://127.0.0.1/register?product=1&lang=en"));
    std::vector<QUrl> asked;
    // The opener is one setting for the whole process. This one records the address and reports
    // success, so no real browser starts and no message may appear.
    UI_SetURLOpener([&](const QUrl& u) {
        asked.push_back(u);
        return true;
    });
    EXPECT_TRUE(UI_OpenURL(url, o_.iSampleWindow));
    EXPECT_EQ(asked, std::vector<QUrl>{url});
    EXPECT_EQ(o_.iSampleWindow->findChild<QMessageBox*>(), nullptr);

    UI_SetURLOpener([](const QUrl&) { return false; });
    EXPECT_FALSE(UI_OpenURL(url, o_.iSampleWindow));
    // A shown sheet is a child of its window, so it can be found below the window by its object
    // name.
    auto* box = o_.iSampleWindow->findChild<QMessageBox*>(QStringLiteral("UiOpenURLFailure"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(UI_IsSheetShown(box));
    EXPECT_EQ(UI_SheetWindow(box), o_.iSampleWindow);
    EXPECT_TRUE(box->text().contains(url.toString())) << box->text().toStdString();
    EXPECT_EQ(box->text(), UI_OpenURLFailureText(url));
    EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    QPointer<QMessageBox> gone = box;
    box->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(UI_IsSheetShown(box));
    // The box is still alive after the click because its deletion is only posted. No event loop
    // runs here, so the deferred deletions are delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());

    // No window: a window of its own, which goes once closed.
    EXPECT_FALSE(UI_OpenURL(url, nullptr));
    QMessageBox* own = nullptr;
    // Without a window the box has no parent to search from, so it is looked up among the
    // application's top-level widgets, counting visible ones only.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("UiOpenURLFailure") && w->isVisible()) own = qobject_cast<QMessageBox*>(w);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->text().contains(url.toString()));
    gone = own;
    own->button(QMessageBox::Ok)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    // Brings back the desktop's opener for the tests that follow in this process.
    UI_SetURLOpener(nullptr);
}

// ---- Toolbars -----------------------------------------------------------------------

class ToolbarOwner : public QObject, public UiToolbarDelegate {
    Q_OBJECT
public:
    // Makes a new item on each call, and the toolbar takes it over. Null for "Missing" stands for
    // an identifier the delegate cannot serve.
    UiToolbarItem* toolbarItemForIdentifier(UiToolbar*, const QString& id, bool) override
    {
        if (id == QStringLiteral("Missing")) return nullptr;
        auto* item = new UiToolbarItem(id);
        item->setLabel(id + QStringLiteral(" label"));
        item->setImage(UI_ImageNamed(QStringLiteral("ToolbarSave")));
        item->setTarget(this);
        // "other:" names a method this class does not have. The item is still enabled in the test
        // because the target's validator decides, and the rule about answering the action applies
        // only without one.
        item->setItemAction(id == QStringLiteral("Save") ? QStringLiteral("saveImage:") : QStringLiteral("other:"));
        return item;
    }
    // Lists "Missing" on purpose: the toolbar must leave it out and keep the order of the rest.
    QStringList toolbarDefaultItemIdentifiers(UiToolbar*) override { return {"Save", "Missing", "General", "Other"}; }
    QStringList toolbarAllowedItemIdentifiers(UiToolbar*) override { return {"Save", "General", "Other"}; }
    // Save is left out, so its item must not become checkable like those that can show a
    // selection.
    QStringList toolbarSelectableItemIdentifiers(UiToolbar*) override { return {"General", "Other"}; }

    Q_INVOKABLE void saveImage(QObject* sender) { savedBy = sender; }
    Q_INVOKABLE bool validateToolbarItem(UiToolbarItem* item) { return item->itemIdentifier() != "General"; }
    QObject* savedBy = nullptr;
};

TEST(Toolbar, ItemsComeFromTheDelegateAndAreValidatedByTheirTarget)
{
    QMainWindow window;
    auto* toolbar = new UiToolbar(QStringLiteral("MainToolbar"));
    window.addToolBar(toolbar);
    ToolbarOwner owner;
    // Setting the delegate fills the toolbar at once, so the items can be read on the next line.
    toolbar->setDelegate(&owner);
    QStringList ids;
    for (UiToolbarItem* item : toolbar->items()) ids << item->itemIdentifier();
    EXPECT_EQ(ids, (QStringList{"Save", "General", "Other"}));
    UiToolbarItem* save = toolbar->itemWithIdentifier(QStringLiteral("Save"));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->label(), QStringLiteral("Save label"));
    // No palette label was set, so it falls back to the label.
    EXPECT_EQ(save->paletteLabel(), QStringLiteral("Save label"));
    EXPECT_FALSE(save->icon().isNull());
    save->trigger();
    EXPECT_EQ(owner.savedBy, save);

    toolbar->validateVisibleItems();
    EXPECT_TRUE(save->isEnabled());
    EXPECT_FALSE(toolbar->itemWithIdentifier(QStringLiteral("General"))->isEnabled());  // validator says no
    EXPECT_TRUE(toolbar->itemWithIdentifier(QStringLiteral("Other"))->isEnabled());      // validator says yes

    toolbar->setSelectedItemIdentifier(QStringLiteral("Other"));
    EXPECT_EQ(toolbar->selectedItemIdentifier(), QStringLiteral("Other"));
    // The selection is independent of validation: General was disabled just above and can still be
    // selected by the program. Selecting it also replaces Other, as only one item is selected at a
    // time.
    toolbar->setSelectedItemIdentifier(QStringLiteral("General"));
    EXPECT_EQ(toolbar->selectedItemIdentifier(), QStringLiteral("General"));
    EXPECT_FALSE(save->isCheckable());
}

// ---- Images ---------------------------------------------------------------------------

TEST(Images, NamedImagesComeFromTheBundleOnceAndMissingOnesAreNull)
{
    QPixmap save = UI_ImageNamed(QStringLiteral("ToolbarSave"));
    ASSERT_FALSE(save.isNull());
    EXPECT_EQ(save.size(), QSize(32, 32));
    EXPECT_EQ(save.toImage().pixelColor(5, 5), QColor(40, 110, 200));
    EXPECT_EQ(UI_ImageNamed(QStringLiteral("ToolbarSave.png")).size(), QSize(32, 32));
    // Equal cache keys mean that both pixmaps share the same data, so the second request came from
    // the bundle's store and did not load the file again.
    EXPECT_EQ(UI_ImageNamed(QStringLiteral("ToolbarSave")).cacheKey(), save.cacheKey());
    EXPECT_TRUE(UI_ImageNamed(QStringLiteral("NoSuchImage")).isNull());
    EXPECT_FALSE(TestBundle()->pathForResource(QStringLiteral("Sample"), QStringLiteral("ui")).isEmpty());
    EXPECT_TRUE(TestBundle()->pathForResource(QStringLiteral("Sample"), QStringLiteral("xib")).isEmpty());

    // A plug-in's bundle on disk.
    QTemporaryDir dir;
    // Only this one image is copied to the folder. That lets the last check show that a bundle on
    // disk does not fall back to the images of the main bundle.
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/org.halcyx.UiTest/DotBlue.png"), dir.filePath(QStringLiteral("DotBlue.png"))));
    UiBundle* disk = UiBundle::bundleWithPath(dir.path());
    // A trailing slash must not make a second bundle for the same folder.
    EXPECT_EQ(UiBundle::bundleWithPath(dir.path() + QStringLiteral("/")), disk);
    EXPECT_EQ(disk->imageNamed(QStringLiteral("DotBlue")).size(), QSize(12, 12));
    EXPECT_TRUE(disk->imageNamed(QStringLiteral("ToolbarSave")).isNull());
}

// ---- User defaults -------------------------------------------------------------------

class Defaults : public testing::Test {
protected:
    QString Path() const { return dir_.filePath(QStringLiteral("com.norvane.Test.ini")); }
    // Each test gets its own folder, removed with the fixture, so no test sees values written by
    // another.
    QTemporaryDir dir_;
};

TEST_F(Defaults, ValuesSurviveTheFileWithTheirTypesChecked)
{
    {
        // The inner block destroys this object before the file is read back, so the values below
        // must come from the disk and not from memory.
        UiUserDefaults d(Path());
        EXPECT_TRUE(d.setInteger(QStringLiteral("MovieQuality"), 3));
        // Lies beyond the 32-bit range, whose lowest value is -2147483648, so a narrower integer
        // anywhere on the way would change it.
        EXPECT_TRUE(d.setInteger(QStringLiteral("Big"), -9000000000LL));
        EXPECT_TRUE(d.setDouble(QStringLiteral("MaxFps"), 0.01));
        EXPECT_TRUE(d.setBool(QStringLiteral("CropEnabled"), true));
        // A bare comma separates list entries in a QSettings INI file, so this shows that a string
        // holding one comes back as a single string.
        EXPECT_TRUE(d.setString(QStringLiteral("MovieFolderPath"), QStringLiteral("/home/u/Movies, new")));
        EXPECT_TRUE(d.setString(QStringLiteral("MovieCodec"), QStringLiteral("mp4v")));
        EXPECT_TRUE(d.setObject(QStringLiteral("RecentNetworkGrabbers"),
                                QVariantList{QStringList{"10.0.0.2:5557", "Byx000123"}, QStringList{"host", "Byx9"}}));
        EXPECT_TRUE(d.setObject(QStringLiteral("Dirs"), QStringList{"a", "b,c"}));
        EXPECT_TRUE(d.setString(QStringLiteral("NSWindow Frame Capture"), QStringLiteral("10 20 640 480")));
        // QSettings treats a slash as a group separator, while the keys here are flat names, so
        // such a key is refused.
        EXPECT_FALSE(d.setInteger(QStringLiteral("Group/Key"), 1));
        EXPECT_FALSE(d.setDouble(QStringLiteral("Nan"), std::nan("")));
        EXPECT_TRUE(d.synchronize());
    }
    // With a default locale whose decimal mark is a comma, read by a new object.
    const QLocale previous;
    // In this locale 0.01 would be written as 0,01. Reading it correctly shows that numbers go
    // through the C locale and not the user's.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    UiUserDefaults d(Path());
    int64_t n = 0;
    double f = 0;
    bool b = false;
    QString s;
    QStringList l;
    QVariantList a;
    EXPECT_TRUE(d.getInteger(QStringLiteral("MovieQuality"), &n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(d.getInteger(QStringLiteral("Big"), &n));
    EXPECT_EQ(n, -9000000000LL);
    EXPECT_TRUE(d.getDouble(QStringLiteral("MaxFps"), &f));
    EXPECT_DOUBLE_EQ(f, 0.01);
    EXPECT_TRUE(d.getDouble(QStringLiteral("MovieQuality"), &f));  // a whole number is a number
    EXPECT_DOUBLE_EQ(f, 3.0);
    EXPECT_TRUE(d.getBool(QStringLiteral("CropEnabled"), &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(d.getString(QStringLiteral("MovieFolderPath"), &s));
    EXPECT_EQ(s, QStringLiteral("/home/u/Movies, new"));
    EXPECT_TRUE(d.getString(QStringLiteral("NSWindow Frame Capture"), &s));
    EXPECT_EQ(s, QStringLiteral("10 20 640 480"));
    EXPECT_TRUE(d.getArray(QStringLiteral("RecentNetworkGrabbers"), &a));
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a[0].toStringList(), (QStringList{"10.0.0.2:5557", "Byx000123"}));
    EXPECT_EQ(a[1].toStringList(), (QStringList{"host", "Byx9"}));
    EXPECT_TRUE(d.getStringList(QStringLiteral("Dirs"), &l));
    EXPECT_EQ(l, (QStringList{"a", "b,c"}));

    // Values of another type are refused and leave the output alone.
    n = 77;
    EXPECT_FALSE(d.getInteger(QStringLiteral("MovieCodec"), &n));
    // The key exists and holds a number, but 0.01 is not whole, and it must be refused rather than
    // rounded to 0.
    EXPECT_FALSE(d.getInteger(QStringLiteral("MaxFps"), &n));
    EXPECT_FALSE(d.getInteger(QStringLiteral("Absent"), &n));
    EXPECT_EQ(n, 77);
    // The stored value is 3, and of the numbers only 0 and 1 count as booleans.
    EXPECT_FALSE(d.getBool(QStringLiteral("MovieQuality"), &b));
    EXPECT_FALSE(d.getDouble(QStringLiteral("MovieCodec"), &f));
    EXPECT_FALSE(d.getString(QStringLiteral("RecentNetworkGrabbers"), &s));
    EXPECT_FALSE(d.getArray(QStringLiteral("MovieQuality"), &a));
    EXPECT_TRUE(d.hasKey(QStringLiteral("MovieCodec")));
    EXPECT_FALSE(d.hasKey(QStringLiteral("Absent")));
    EXPECT_TRUE(d.removeObjectForKey(QStringLiteral("MovieCodec")));
    EXPECT_FALSE(d.hasKey(QStringLiteral("MovieCodec")));
    // The default locale belongs to the whole process, so it is put back for later tests.
    QLocale::setDefault(previous);
}

TEST_F(Defaults, HandWrittenFileIsReadByTheTypedReads)
{
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the defaults open it. QSettings reads the keys of the [General] section as keys
    // without a group.
    std::ofstream(Path().toStdString()) << "[General]\nImageRotation=7\nMaxFps=120.5\nLimitFrameRate=false\n"
                                           "CropX=-4\nMovieQuality=abc\nStartInFullScreen=yes\n";
    UiUserDefaults d(Path());
    int64_t n = 0;
    double f = 0;
    // Starts as true so that reading false visibly changes it.
    bool b = true;
    EXPECT_TRUE(d.getInteger(QStringLiteral("ImageRotation"), &n));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(d.getInteger(QStringLiteral("CropX"), &n));
    EXPECT_EQ(n, -4);
    EXPECT_TRUE(d.getDouble(QStringLiteral("MaxFps"), &f));
    EXPECT_DOUBLE_EQ(f, 120.5);
    EXPECT_TRUE(d.getBool(QStringLiteral("LimitFrameRate"), &b));
    EXPECT_FALSE(b);
    EXPECT_FALSE(d.getInteger(QStringLiteral("MovieQuality"), &n));
    // Only true, false, 1 and 0 are accepted, so "yes" is refused although a person might write
    // it.
    EXPECT_FALSE(d.getBool(QStringLiteral("StartInFullScreen"), &b));
}

TEST_F(Defaults, StandardDefaultsLiveInTheUserPreferencesFolderUnderTheBundleIdentifier)
{
    // Redirects the preferences folder before the standard defaults are asked for, so that they
    // get a file inside the temporary folder.
    FOLDERS_SetPreferences(nullptr, qPrintable(dir_.filePath(QStringLiteral("prefs"))));
    UiUserDefaults* d = UiUserDefaults::standardUserDefaults();
    EXPECT_EQ(d, UiUserDefaults::standardUserDefaults());
    EXPECT_EQ(d->filePath(), dir_.filePath(QStringLiteral("prefs/org.halcyx.UiTest.ini")));
    EXPECT_TRUE(d->setBool(QStringLiteral("HideToolbar"), true));
    EXPECT_TRUE(d->synchronize());
    // Nothing created the "prefs" folder before, so the file can exist only if synchronize made
    // the folder as well.
    EXPECT_TRUE(QFileInfo(d->filePath()).isFile());
    FOLDERS_SetPreferences(nullptr, nullptr);
}

TEST_F(Defaults, ManyThreadsWriteAndReadOneObject)
{
    UiUserDefaults d(Path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread has its own key, K0 to K3, so it must read back exactly what it has
                // just written. The threads share only the object, which is what its lock has to
                // protect.
                d.setInteger(QStringLiteral("K%1").arg(t), i);
                int64_t v = -1;
                EXPECT_TRUE(d.getInteger(QStringLiteral("K%1").arg(t), &v));
                EXPECT_EQ(v, i);
            }
        });
    // The threads use d by reference, so they have to end before it is written out and destroyed.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(d.synchronize());
}

// ---- The Qt driver of the main run loop ------------------------------------------------

TEST(QtMainLoop, TasksFromOtherThreadsAndTimersRunFromTheQtEventLoop)
{
    ASSERT_TRUE(UI_IsMainThread());
    // Needs no lock: the worker only posts the tasks, and they all run on the main thread. The
    // flag below is atomic because the worker itself writes it.
    std::vector<int> order;
    std::atomic<bool> waited{false};
    std::thread worker([&] {
        // Posts without waiting. The index is captured by value, since the loop has moved on by
        // the time the task runs.
        for (int i = 0; i < 50; ++i) UI_PerformOnMainThread([&, i] { order.push_back(i); }, false);
        // Waits until its task has run. Tasks run in the order they were posted, so the 50 must
        // land behind 0 to 49.
        waited = UI_PerformOnMainThread([&] { order.push_back(50); }, true);
    });
    int fired = 0;
    // Fires about every 10 ms and invalidates itself from inside its own handler on the third run.
    // A fourth run would raise the count past 3 and break the condition of the wait below.
    UiTimerRef timer = UI_ScheduleTimer(0.01, true, [&](const UiTimerRef& t) {
        if (++fired == 3) t->invalidate();
    });
    // Keeps the Qt event loop turning while it waits. This has to come before the join: the
    // worker's last call blocks until the main thread runs its task, so joining first would leave
    // both threads waiting.
    EXPECT_TRUE(QTest::qWaitFor([&] { return waited.load() && fired == 3; }, 10000));
    worker.join();
    // 50 tasks without waiting and one with it make 51. The fatal check keeps the loop below from
    // reading past the end.
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(timer->isValid());
}

} // namespace

#include "ui_test.moc"
