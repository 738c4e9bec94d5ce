// The preference pane offscreen: life cycle, versions, the device tab against
// the device preference files (and a simulated USB grabber for live editing)
// and the video-source tab with a manual-clock run loop (the one-second save)
// and simulated network grabbers on loopback.
#include "platform/ui/tests/ui_test_app.h"
#include "grabber/qon_finder.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/common/Config/src/ZetAuthStore.h"
#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "mac/prefpane/NorvanePrefsPane.h"
#include "mac/prefpane/ZetDevicePrefsController.h"
#include "mac/prefpane/ZetQuickTimePrefsController.h"
#include "platform/folders/folders.h"
#include "platform/keychain/keychain.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "sim/usb_standin.h"
#include "testsupport/poll.h"
#include "tobra/tests/loopback_ports.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace {

constexpr const char* kBundle = "org.halcyx.PrefsPaneTest";
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;

UI_TEST_APPLICATION("norvaneprefs_tests", kBundle);

// Looks through the widgets of the whole application, so it also finds controls in sheets that are
// not below the test's window. The result is null when no widget has the name or when the match is
// not a T; with several matches the last one visited counts.
template <class T>
T* Find(const char* name)
{
    T* found = nullptr;
    for (QWidget* w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String(name)) found = qobject_cast<T*>(w);
    return found;
}

// A file that cannot be opened reads as an empty string, so a check for a text that must be there
// fails cleanly instead of crashing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the pane would otherwise share with the machine: preference folders, device nodes,
// keychain, discovery address and main run loop. These are process-wide settings, so TearDown has
// to put each of them back for the next test. A test first writes its files and starts its
// simulators, then calls OpenPane, drives the controls, and either moves the loop's clock or waits
// with Pump.
class PaneTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/prefpane_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        mkdir((root_ + "/nodes").c_str(), 0700);
        mkdir((root_ + "/user").c_str(), 0700);
        FOLDERS_SetPreferences((root_ + "/local").c_str(), (root_ + "/user").c_str());
        // Credentials go to a store in memory from here on. It is emptied now and again in
        // TearDown, so that a login stored by one test cannot let a grabber in during another.
        previousKeychain_ = KEYCHAIN_SetOps(&keychainMemoryOps);
        KEYCHAIN_MemoryClear();
        ASSERT_TRUE(ZetStartLibraries(ZetLibraries::Network));
        // A responder must be started on this same port, or the pane's discovery requests do not
        // reach it. A free port per test keeps parallel runs apart.
        discoveryPort_ = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, discoveryPort_);
        QonFinder_SetRepeatPeriod(20);
        NorvanePrefsPane_SetDriverVersionFile((root_ + "/version.prefs").c_str());
        // The loop is exchanged before a pane exists, so the save timer of the sources tab is
        // created on it. That timer then follows the test's clock, not real time.
        previousLoop_ = UI_SetMainRunLoop(&loop_);
        window_ = std::make_unique<QWidget>();
        window_->setLayout(new QVBoxLayout);
        window_->setGeometry(50, 50, 700, 600);
    }
    void TearDown() override
    {
        // The pane goes first, while the library, the simulators and the loop it uses still exist:
        // closing it joins its login workers and may write a pending save into the temporary
        // folder. Does nothing when the test has closed it already.
        ClosePane();
        window_.reset();
        if (responder_) QonDiscoveryResponder_Stop(responder_);
        if (sim_) QonSim_Stop(sim_);
        if (usb_) UsbStandin_Delete(usb_);
        // Work that was queued for the main thread during closing is run before the loop is given
        // back, since loop_ ends with the fixture.
        loop_.runPending();
        QApplication::processEvents();
        UI_SetMainRunLoop(previousLoop_);
        QonFinder_SetRepeatPeriod(0);
        QonFinder_SetBroadcast(QON_DISCOVERY_BROADCAST, QON_DISCOVERY_PORT);
        NorvanePrefsPane_SetDriverVersionFile(nullptr);
        // Undoes the 0 that the connecting tests set; the value is process-wide and would
        // otherwise carry over.
        QonConnection_SetMinimumProgress(-1);
        ZetStopLibraries(ZetLibraries::Network);
        KEYCHAIN_MemoryClear();
        KEYCHAIN_SetOps(previousKeychain_);
        FOLDERS_SetPreferences(nullptr, nullptr);
        unsetenv("HALCYX_DEV_DIR");
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }

    // The pane as the host makes it: created by its class name with the
    // bundle, main view loaded into the window, selected.
    NorvanePrefsPane* OpenPane()
    {
        // The pane is made through its registered class name, not with new, so the test also
        // covers the registration. The cast relies on that name standing for exactly this class.
        UiPreferencePane* p = UI_CreatePane(QStringLiteral("NorvanePrefsPane"),
                                            UiBundle::bundleWithIdentifier(QString::fromLatin1(kBundle)));
        pane_.reset(static_cast<NorvanePrefsPane*>(p));
        if (!pane_) return nullptr;
        QWidget* view = pane_->loadMainView();
        if (!view) return nullptr;
        // The order is that of a host: load the view, announce the selection, show the view,
        // confirm the selection. The last call starts the grabber probes, so files and responders
        // a test needs must be in place before OpenPane.
        pane_->willSelect();
        window_->layout()->addWidget(view);
        window_->show();
        pane_->didSelect();
        return pane_.get();
    }
    // May be called more than once, as tests close the pane themselves and TearDown closes it
    // again. The view leaves the window first, because the window would otherwise delete it as its
    // child later on.
    void ClosePane()
    {
        if (!pane_) return;
        if (QWidget* view = pane_->mainView()) {
            view->hide();
            view->setParent(nullptr);
        }
        pane_.reset();
    }
    // Waits for a result that comes from another thread. Each turn serves both the replaced run
    // loop and Qt's own events, since the pane needs the two. False means the time limit passed.
    // The one-second save does not fire by waiting here: tests still find it pending afterwards
    // and move the clock with advance.
    bool Pump(const std::function<bool()>& done)
    {
        return done() || testsupport::Eventually([&] {
            loop_.waitAndRun(std::chrono::milliseconds(5));
            QApplication::processEvents();
            return done();
        }, testsupport::kPollLimitMs, 0);
    }
    std::string UserFile(const char* name) const { return root_ + "/user/" + name; }
    std::string DeviceFile() const { return UserFile("com.norvane.Halcyx.Device.prefs.xml"); }
    std::string QtFile() const { return UserFile("com.norvane.Halcyx.QuickTime.prefs"); }
    ZetDevicePrefsController* Devices() { return pane_->devicePrefsController().get(); }
    ZetQuickTimePrefsController* Sources() { return pane_->quickTimePrefsController().get(); }

    // A configuration saved by "another program" straight into the file.
    static void SaveConfig(const char* id, uint32_t flags, int32_t hshift)
    {
        ZetDeviceConfig c;
        // Fills the whole configuration first, so that only the flags and the shift differ from
        // the initial values. A null id stores the default configuration.
        ASSERT_TRUE(ZetPrefs_InitDeviceConfig(&c));
        c.gp.flags = flags;
        c.gp.hshift = hshift;
        ASSERT_TRUE(ZetPrefs_SaveDeviceConfig(id, &c));
        ZetPrefs_DestroyDeviceConfig(&c);
    }
    // Reads the file afresh, independently of what the pane holds. The caller owns the result and
    // frees it with ZetPrefs_Delete.
    static ZetDevicePrefs* Load() { return ZetPrefs_Load(1); }

    std::string root_;
    // Declared before window_ and pane_, so it outlives them when members are destroyed in reverse
    // order, even if TearDown did not get to close them.
    UiRunLoop loop_;
    UiRunLoop* previousLoop_ = nullptr;
    const KeychainOps* previousKeychain_ = nullptr;
    uint16_t discoveryPort_ = 0;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<NorvanePrefsPane> pane_;
    // The three simulators are started only by tests that need them; a null pointer means not
    // started. TearDown stops those that are set, after the pane has let go of its connections.
    QonSim* sim_ = nullptr;
    QonDiscoveryResponder* responder_ = nullptr;
    UsbStandin* usb_ = nullptr;
};

// ---- Life cycle and versions -------------------------------------------------------------------

TEST_F(PaneTest, LifeCycleShowsVersionsLinkAndBothTabs)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the pane reads it. The stored 3.30 is shown as 3.30.0, as the missing third number counts as
    // 0.
    std::ofstream(root_ + "/version.prefs") << "CFBundleShortVersionString = 3.30\n";
    ASSERT_NE(OpenPane(), nullptr);
    EXPECT_EQ(pane_->softwareVersionText()->text(), QStringLiteral("3.30.3.8"));
    EXPECT_EQ(pane_->driverVersionText()->text(), QStringLiteral("3.30.0"));
    EXPECT_EQ(pane_->linkText()->url(), QString::fromLatin1(kNorvaneWebAddress));
    // A click on the link without a browser: a sheet names the address.
    UI_SetURLOpener([](const QUrl&) { return false; });
    QTest::mouseClick(pane_->linkText(), Qt::LeftButton);
    // The opener is shared by the whole process, so the refusing one is taken out right after the
    // click.
    UI_SetURLOpener(nullptr);
    auto* noBrowser = pane_->linkText()->window()->findChild<QMessageBox*>(QStringLiteral("UiOpenURLFailure"));
    ASSERT_TRUE(noBrowser);
    EXPECT_TRUE(UI_IsSheetShown(noBrowser));
    EXPECT_TRUE(noBrowser->text().contains(QString::fromLatin1(kNorvaneWebAddress))) << noBrowser->text().toStdString();
    noBrowser->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(UI_IsSheetShown(noBrowser));
    // The order of the tabs matters to the other tests, which select them by index: 0 is the
    // device tab, 1 the video-source tab.
    ASSERT_EQ(pane_->tabView()->count(), 2);
    EXPECT_EQ(pane_->tabView()->widget(0)->property("identifier").toString(), QStringLiteral("gp"));
    EXPECT_EQ(pane_->tabView()->widget(1)->property("identifier").toString(), QStringLiteral("qt"));
    EXPECT_EQ(pane_->shouldUnselect(), UiUnselectReply::Now);
    // The error sheet comes up on the pane's window and goes on OK.
    pane_->formatErrorMessage("Can't connect to %s", "10.1.2.3");
    EXPECT_TRUE(UI_IsSheetShown(pane_->errorPanel()));
    EXPECT_EQ(pane_->errorText(), QStringLiteral("Can't connect to 10.1.2.3"));
    pane_->hideErrorMessage();
    EXPECT_FALSE(UI_IsSheetShown(pane_->errorPanel()));
    // The shared objects are made once, from the pane's bundle.
    EXPECT_EQ(pane_->grabParamEditor(), pane_->grabParamEditor());
    EXPECT_NE(pane_->connector(), nullptr);
    EXPECT_EQ(pane_->connectDialog(), pane_->connectDialog());
    // Credentials typed in the pane always go to the keychain.
    EXPECT_TRUE(pane_->connector()->mustStorePassword());
    ClosePane();
    // The library is stopped with the pane: a new pane starts it again.
    ASSERT_NE(OpenPane(), nullptr);
}

// Both sources of a version are present with different values. The shown text has four numbers and
// is not 9.9.9, so it can only come from the simulated grabber, which has to be there before the
// pane opens.
TEST_F(PaneTest, LocalGrabberVersionWinsOverTheDriverFile)
{
    std::ofstream(root_ + "/version.prefs") << "CFBundleShortVersionString = 9.9.9\n";
    usb_ = UsbStandin_Create(nullptr);
    ASSERT_NE(usb_, nullptr);
    ASSERT_NE(UsbStandin_AddGrabber(usb_, 0, "HX20001", USBSTANDIN_TYPE_DVI), nullptr);
    ASSERT_NE(OpenPane(), nullptr);
    EXPECT_EQ(pane_->driverVersionText()->text(), QStringLiteral("3.30.3.8"));
}

// The numbers are compared only when ok is true; the refused texts leave them empty. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct VersionCase {
    const char* name;
    const char* text;
    bool ok;
    int32_t numbers[4];
};
// GoogleTest finds this by argument type and prints the case's name in a failure instead of the
// raw bytes of the structure.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}
class VersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, Parses)
{
    // Starts from -1, a value no accepted text gives, so a part that is missing must really be
    // written as 0: "7" has to turn the array into 7, 0, 0, 0.
    int32_t n[4] = {-1, -1, -1, -1};
    ASSERT_EQ(NorvanePrefsPane_ParseVersion(GetParam().text, n), GetParam().ok);
    if (GetParam().ok) {
        for (int i = 0; i < 4; i++) EXPECT_EQ(n[i], GetParam().numbers[i]) << i;
    }
}

// The accepted texts have one to four numbers. Refused are an empty part, a fifth number, a letter
// and a sign. The two large values mark the limit: 2147483646 is taken, while 2147483647, the
// largest 32-bit integer, counts as overflow.
INSTANTIATE_TEST_SUITE_P(
    DriverVersions, VersionTest,
    testing::Values(VersionCase{"TwoNumbers", "3.30", true, {3, 30, 0, 0}},
                    VersionCase{"FourNumbers", "3.30.3.8", true, {3, 30, 3, 8}},
                    VersionCase{"OneNumber", "7", true, {7, 0, 0, 0}},
                    VersionCase{"TwoStops", "3..30", false, {}}, VersionCase{"FiveNumbers", "1.2.3.4.5", false, {}},
                    VersionCase{"Letters", "3.30b", false, {}}, VersionCase{"Minus", "-3.30", false, {}},
                    VersionCase{"TrailingStop", "3.30.", false, {}}, VersionCase{"Empty", "", false, {}},
                    VersionCase{"Overflow", "2147483647.1", false, {}},
                    VersionCase{"LargestNumber", "2147483646", true, {2147483646, 0, 0, 0}}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST_F(PaneTest, MalformedOrMissingDriverVersionLeavesTheFieldEmpty)
{
    EXPECT_EQ(NorvanePrefsPane_DriverVersion(), "");  // no file
    std::ofstream(root_ + "/version.prefs") << "CFBundleShortVersionString = 3..30\n";
    // The file is read again at each call, so rewriting it between the calls is enough. Two stops
    // in a row make the whole text invalid, and no part of it is used.
    EXPECT_EQ(NorvanePrefsPane_DriverVersion(), "");
    std::ofstream(root_ + "/version.prefs") << "CFBundleShortVersionString = 3.30.3.8\n";
    EXPECT_EQ(NorvanePrefsPane_DriverVersion(), "3.30.3");
}

TEST_F(PaneTest, NoSignalWellShowsDroppedPicturesAndTheBlueSquare)
{
    ASSERT_NE(OpenPane(), nullptr);
    auto* well = Find<NorvanePrefsImageView>("iNoSignalImageView");
    ASSERT_NE(well, nullptr);
    EXPECT_TRUE(well->showsDefaultImage());
    EXPECT_TRUE(well->scalesToFill());
    EXPECT_EQ(well->toolTip(), QStringLiteral("Drop your default image here"));
    const std::string png = root_ + "/picture.png";
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(png)));
    // A dropped file: shown scaled down, its path the tool tip and stored.
    QPixmap picture(QString::fromStdString(png));
    well->concludeDragOperation({QString::fromStdString(png)}, picture);
    EXPECT_FALSE(well->showsDefaultImage());
    EXPECT_FALSE(well->scalesToFill());
    EXPECT_EQ(well->toolTip(), QString::fromStdString(png));
    // Checked with ASSERT because a std::string must not be built from a null pointer; the next
    // line would crash instead of failing.
    ASSERT_NE(Sources()->params().noSignalImagePath, nullptr);
    EXPECT_EQ(std::string(Sources()->params().noSignalImagePath), png);
    // A picture without a file: shown, no path stored.
    well->concludeDragOperation({}, picture);
    // No path is stored as null, not as an empty string or the previous path, so the picture
    // dropped before is forgotten.
    EXPECT_EQ(Sources()->params().noSignalImagePath, nullptr);
    // A path that is no picture changes nothing; clearing brings the square back.
    EXPECT_FALSE(well->setImagePath(QString::fromStdString(root_ + "/version.prefs")));
    well->setImage(QPixmap());
    EXPECT_TRUE(well->showsDefaultImage());
    EXPECT_EQ(well->toolTip(), QStringLiteral("Drop your default image here"));
}

// ---- Device tab --------------------------------------------------------------------------------

TEST_F(PaneTest, DeviceColumnsShowAutoMeansAndWide)
{
    ZetDeviceConfig c;
    ASSERT_TRUE(ZetPrefs_InitDeviceConfig(&c));
    // The shift flag is left out on purpose, so the shift column of this row has to say Auto
    // although the structure holds a number for it.
    c.gp.flags = ZET_PARAMS_GAIN_OFFSET | ZET_PARAMS_GRAB_FLAGS | ZET_PARAMS_PHASE;
    // The column shows the mean of the three as a whole number: (10 + 20 + 31) / 3 = 20.33, shown
    // as 20.
    c.gp.offset_r = 10, c.gp.offset_g = 20, c.gp.offset_b = 31;
    c.gp.gain_r = c.gp.gain_g = c.gp.gain_b = 100;
    c.gp.phase = 7;
    c.gp.grab_flags = 0x20000;
    c.gp.grab_flags_mask = 0;  // the wide flag set but not in the mask
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("HX1", &c));
    // The offsets and gains stay in the structure, but their flag is gone, so the second row must
    // show Auto for both. The wide bit is still set from the first device and now counts, as the
    // mask includes it.
    c.gp.flags = ZET_PARAMS_GRAB_FLAGS;
    c.gp.grab_flags_mask = 0x20000;
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("HX2", &c));
    ZetPrefs_DestroyDeviceConfig(&c);
    ASSERT_NE(OpenPane(), nullptr);
    ZetDevicePrefsController* d = Devices();
    ASSERT_EQ(d->numberOfRowsInTableView(), 2);
    EXPECT_EQ(d->objectValueForTableColumn("serial", 0).toString(), QStringLiteral("HX1"));
    EXPECT_EQ(d->objectValueForTableColumn("offset", 0).toInt(), 20);
    EXPECT_EQ(d->objectValueForTableColumn("gain", 0).toInt(), 100);
    EXPECT_EQ(d->objectValueForTableColumn("phase", 0).toInt(), 7);
    EXPECT_EQ(d->objectValueForTableColumn("hshift", 0).toString(), QStringLiteral("Auto"));
    EXPECT_EQ(d->objectValueForTableColumn("wide", 0).toString(), QStringLiteral("No"));
    EXPECT_EQ(d->objectValueForTableColumn("offset", 1).toString(), QStringLiteral("Auto"));
    EXPECT_EQ(d->objectValueForTableColumn("gain", 1).toString(), QStringLiteral("Auto"));
    EXPECT_EQ(d->objectValueForTableColumn("wide", 1).toString(), QStringLiteral("Yes"));
    // A column the table does not know gives an empty text, not a failure.
    EXPECT_EQ(d->objectValueForTableColumn("other", 1).toString(), QString());
}

TEST_F(PaneTest, AddingCopiesTheSelectionOrTheDefaultAndRoundTripsThroughTheFile)
{
    SaveConfig(nullptr, ZET_PARAMS_HSHIFT, 5);  // the default configuration
    SaveConfig("HX1", ZET_PARAMS_HSHIFT, 11);
    ASSERT_NE(OpenPane(), nullptr);
    ZetDevicePrefsController* d = Devices();
    // Goes through the sheet as a user would. The OK button has to be off while the field is empty
    // and on as soon as there is text. A failed ASSERT leaves only this lambda, not the test.
    auto add = [&](const char* id) {
        d->addDevice(nullptr);
        ASSERT_TRUE(UI_IsSheetShown(d->addDeviceSheet()));
        EXPECT_FALSE(d->addDeviceOkButton()->isEnabled());
        d->addDeviceField()->setText(QString::fromLatin1(id));
        EXPECT_TRUE(d->addDeviceOkButton()->isEnabled());
        d->deviceAdded(nullptr);
        EXPECT_FALSE(UI_IsSheetShown(d->addDeviceSheet()));
    };
    d->selectRow(-1);
    add("HX2");  // no selection: the default's copy
    EXPECT_EQ(d->selectedRow(), 1);
    d->selectRow(0);
    add("HX3");  // HX1's copy
    EXPECT_EQ(d->selectedRow(), 2);
    SaveConfig("HX1", ZET_PARAMS_HSHIFT, 12);  // another program meanwhile
    d->selectRow(0);
    // In the pane's table HX2 held the default's shift 5 until now and takes over the 11 of the
    // selected HX1.
    add("HX2");  // already listed: replaced in place, selected
    EXPECT_EQ(d->numberOfRowsInTableView(), 3);
    EXPECT_EQ(d->selectedRow(), 1);

    ZetDevicePrefs* file = Load();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ZetPrefs_Count(file), 3);
    EXPECT_EQ(ZetPrefs_GetParams(file, "HX1")->gp.hshift, 12);  // the other program's value kept
    // It is 11 and not 12, because the copy was made from the row the pane had loaded before the
    // other program's save. HX1 itself keeps 12, so adding a device writes that device only and
    // leaves the others in the file alone.
    EXPECT_EQ(ZetPrefs_GetParams(file, "HX2")->gp.hshift, 11);
    EXPECT_EQ(ZetPrefs_GetParams(file, "HX3")->gp.hshift, 11);
    ZetPrefs_Delete(file);
}

// The pane's own list is out of date when it removes a device. It must take just HX1 out of the
// file as it is now; writing back its whole list would lose HX9.
TEST_F(PaneTest, RemovingKeepsDevicesAnotherProgramSaved)
{
    SaveConfig("HX1", ZET_PARAMS_HSHIFT, 1);
    SaveConfig("HX2", ZET_PARAMS_HSHIFT, 2);
    ASSERT_NE(OpenPane(), nullptr);
    SaveConfig("HX9", ZET_PARAMS_HSHIFT, 9);  // not yet in the pane's table
    Devices()->selectRow(0);
    Devices()->removeDevice(nullptr);
    ZetDevicePrefs* file = Load();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ZetPrefs_IndexOf(file, "HX1"), -1);
    EXPECT_GE(ZetPrefs_IndexOf(file, "HX2"), 0);
    EXPECT_GE(ZetPrefs_IndexOf(file, "HX9"), 0);
    ZetPrefs_Delete(file);
    // The table is read back: the other program's device shows.
    EXPECT_EQ(Devices()->numberOfRowsInTableView(), 2);
}

TEST_F(PaneTest, SelectingTheTabPicksUpAnyChangeOfTheFile)
{
    SaveConfig("HX1", ZET_PARAMS_HSHIFT, 1);
    ASSERT_NE(OpenPane(), nullptr);
    pane_->tabView()->setCurrentIndex(1);
    // Same parameters under another id, and another mode list: both count.
    ZetDevicePrefs* other = ZetPrefs_Create();
    ZetDeviceConfig c;
    ASSERT_TRUE(ZetPrefs_InitDeviceConfig(&c));
    c.gp.flags = ZET_PARAMS_HSHIFT;
    c.gp.hshift = 1;
    // Clears one bit in one standard mode and leaves the shift as it was, so a comparison of the
    // grab parameters alone would miss this change.
    c.vm.stdModes[3].Type &= ~0x02u;
    ASSERT_GE(ZetPrefs_SetParams(other, "HX1-renamed", &c), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
    // The file is built from an empty set, not from the current one, so HX1 itself is gone and
    // exactly one row must remain after the reload.
    ASSERT_TRUE(ZetPrefs_Save(other));
    ZetPrefs_Delete(other);
    pane_->tabView()->setCurrentIndex(0);
    ASSERT_EQ(Devices()->numberOfRowsInTableView(), 1);
    EXPECT_EQ(Devices()->objectValueForTableColumn("serial", 0).toString(), QStringLiteral("HX1-renamed"));
    // The conditional gives 1 when no preferences are loaded, so that case fails the comparison
    // with 0 instead of following a null pointer.
    EXPECT_EQ(Devices()->devicePrefs() ? ZetPrefs_GetParamsAt(Devices()->devicePrefs(), 0)->vm.stdModes[3].Type & 0x02u
                                       : 1u,
              0u);
}

// Closing the editor after a change saves the run's own target.
void ChangeAndClose(ZetGrabParamEditor* editor)
{
    auto* autoHShift = Find<QCheckBox>("iAutoHShiftCheckBox");
    ASSERT_NE(autoHShift, nullptr);
    // Setting the box in code is not a click, so the button's handler is called by hand
    // afterwards. Ticked means automatic, which clears the shift flag; unticked sets it. Calling
    // this twice on the same target would undo the change.
    autoHShift->setChecked(!autoHShift->isChecked());
    editor->autoHShiftButtonClicked(autoHShift);
    ASSERT_TRUE(editor->paramsChanged());
    editor->hide();
}

// The editor is one shared object used first for the default and then for a row. The test makes
// sure that the target of the first run is not kept for the second, which would store HX1's change
// in the default.
TEST_F(PaneTest, EditingARowAfterTheDefaultSavesIntoThatRow)
{
    SaveConfig("HX1", ZET_PARAMS_HSHIFT, 7);
    ASSERT_NE(OpenPane(), nullptr);
    ZetDevicePrefsController* d = Devices();
    ZetGrabParamEditor* editor = pane_->grabParamEditor();
    // Closing without a change writes nothing: the file is the same file
    // (a save replaces it), unchanged.
    struct stat before{};
    ASSERT_EQ(stat(DeviceFile().c_str(), &before), 0);
    const std::string contents = ReadFile(DeviceFile());
    d->editDefaultParams(nullptr);
    ASSERT_TRUE(editor->isVisible());
    // Row -1 stands for the default configuration, which has no row in the table.
    EXPECT_EQ(d->editRow(), -1);
    editor->hide();
    struct stat after{};
    ASSERT_EQ(stat(DeviceFile().c_str(), &after), 0);
    // Content and time alone could match after a rewrite with the same data. As a save puts a new
    // file in place, an unchanged inode shows that none took place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile(DeviceFile()), contents);
    d->editDefaultParams(nullptr);
    ChangeAndClose(editor);  // the default: automatic h. shift off
    d->selectRow(0);
    d->editDeviceParams(nullptr);
    // The default opened at once above, but a device is first searched for on another thread, so
    // the editor shows only after the loop has run.
    ASSERT_TRUE(Pump([&] { return editor->isVisible(); }));
    EXPECT_EQ(d->editRow(), 0);
    EXPECT_EQ(d->editDevice(), nullptr);  // not connected: the stored configuration only
    ChangeAndClose(editor);  // HX1: automatic h. shift on

    ZetDevicePrefs* file = Load();
    ASSERT_NE(file, nullptr);
    // The default began without the flag and has it now; HX1 began with it and has lost it.
    // Opposite results show that each run was saved into its own target.
    EXPECT_EQ(ZetPrefs_GetParams(file, nullptr)->gp.flags & ZET_PARAMS_HSHIFT, ZET_PARAMS_HSHIFT);
    EXPECT_EQ(ZetPrefs_GetParams(file, "HX1")->gp.flags & ZET_PARAMS_HSHIFT, 0u);
    ZetPrefs_Delete(file);
    EXPECT_EQ(d->objectValueForTableColumn("hshift", 0).toString(), QStringLiteral("Auto"));
}

TEST_F(PaneTest, EditingAConnectedGrabberLooksItUpOffTheMainThreadAndAppliesLive)
{
    usb_ = UsbStandin_Create(nullptr);
    ASSERT_NE(usb_, nullptr);
    ASSERT_NE(UsbStandin_AddGrabber(usb_, 0, "HX30001", USBSTANDIN_TYPE_DVI), nullptr);
    // Without any flags every value is automatic, so the shift box starts ticked and unticking it
    // below is a real change.
    SaveConfig("HX30001", 0, 0);
    ASSERT_NE(OpenPane(), nullptr);
    ZetDevicePrefsController* d = Devices();
    d->selectRow(0);
    d->editDeviceParams(nullptr);
    EXPECT_FALSE(Find<QPushButton>("iEditDeviceButton")->isEnabled());  // busy while it looks
    ZetGrabParamEditor* editor = pane_->grabParamEditor();
    ASSERT_TRUE(Pump([&] { return editor->isVisible(); }));
    ASSERT_NE(d->editDevice(), nullptr);
    EXPECT_FALSE(d->isLookingUpDevice());
    // A change reaches the grabber at once.
    auto* autoHShift = Find<QCheckBox>("iAutoHShiftCheckBox");
    autoHShift->setChecked(false);
    editor->autoHShiftButtonClicked(autoHShift);
    ioctl_setparams gp{};
    // Reads the parameters back from the simulated grabber itself, not from the editor or the
    // file. The editor is still open here, so the change arrived without a save.
    ASSERT_TRUE(d->editDevice()->getGrabParams(&gp));
    EXPECT_EQ(gp.flags & ZET_PARAMS_HSHIFT, ZET_PARAMS_HSHIFT);
    editor->hide();
    // Closing the editor lets go of the grabber, so the pane does not keep the device open after
    // editing.
    EXPECT_EQ(d->editDevice(), nullptr);
}

// A user Preferences folder that cannot be made: its parent is a file.
void BlockUserFolder(const std::string& root)
{
    // A plain file in the path makes the creation of the folder fail for every user, root
    // included, which taking away write permission would not do. Call it after OpenPane, so that
    // loading works and only the saves fail.
    std::ofstream(root + "/blocked") << "not a folder\n";
    FOLDERS_SetPreferences((root + "/local").c_str(), (root + "/blocked/user").c_str());
}

TEST_F(PaneTest, AFailedSaveShowsTheReasonAndKeepsTheNewRow)
{
    SaveConfig("HX1", ZET_PARAMS_HSHIFT, 1);
    ASSERT_NE(OpenPane(), nullptr);
    ZetDevicePrefsController* d = Devices();
    ASSERT_EQ(d->numberOfRowsInTableView(), 1);
    BlockUserFolder(root_);
    d->selectRow(-1);
    d->addDevice(nullptr);
    d->addDeviceField()->setText(QStringLiteral("HX7"));
    d->deviceAdded(nullptr);
    // The row the user added stays on screen, and the sheet says why it was not kept.
    ASSERT_EQ(d->numberOfRowsInTableView(), 2);
    EXPECT_EQ(d->objectValueForTableColumn("serial", d->selectedRow()).toString(), QStringLiteral("HX7"));
    EXPECT_TRUE(UI_IsSheetShown(pane_->errorPanel()));
    EXPECT_EQ(pane_->errorText(), QString::fromStdString("The device settings could not be saved (the folder " + root_ +
                                                         "/blocked/user cannot be created)."));
    pane_->hideErrorMessage();
    // An edit that cannot be saved stays in its row, and says so.
    d->selectRow(0);
    d->editDeviceParams(nullptr);
    ZetGrabParamEditor* editor = pane_->grabParamEditor();
    ASSERT_TRUE(Pump([&] { return editor->isVisible(); }));
    // HX1 starts with a fixed shift of 1, so the toggle turns it to automatic. The row has to show
    // that although the file still holds the old value.
    ChangeAndClose(editor);  // HX1: automatic h. shift on
    EXPECT_EQ(d->objectValueForTableColumn("hshift", 0).toString(), QStringLiteral("Auto"));
    EXPECT_EQ(d->numberOfRowsInTableView(), 2);
    EXPECT_TRUE(UI_IsSheetShown(pane_->errorPanel()));
    pane_->hideErrorMessage();
}

TEST_F(PaneTest, AFailedVideoSourceSaveShowsTheReasonAndKeepsTheControls)
{
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    BlockUserFolder(root_);
    auto* rotation = Find<QComboBox>("iRotationPopUp");
    rotation->setCurrentIndex(2);
    q->rotationChanged(rotation);
    // The change itself writes nothing yet, so there is nothing to report. The error can appear
    // only when the timer tries to save, one second later.
    EXPECT_FALSE(UI_IsSheetShown(pane_->errorPanel()));
    loop_.advance(1.0);
    EXPECT_TRUE(UI_IsSheetShown(pane_->errorPanel()));
    EXPECT_EQ(pane_->errorText(), QString::fromStdString("The video source settings could not be saved (the folder " +
                                                         root_ + "/blocked/user cannot be created)."));
    EXPECT_EQ(rotation->currentIndex(), 2);
    // The failed save must not bring back the old setting, neither in the control nor in the
    // parameters behind it.
    EXPECT_EQ(q->params().rotationMode, 2);
    pane_->hideErrorMessage();
}

TEST_F(PaneTest, ClosingThePaneWhileItsDialogSearchesEndsTheSearch)
{
    QonDiscoveryResponderConfig rc;
    rc.port = discoveryPort_;
    rc.name = "BYX000321";
    rc.deviceType = 3;
    rc.tcpPort = 1;  // answers name a grabber that is not there
    responder_ = QonDiscoveryResponder_Start(rc);
    ASSERT_NE(responder_, nullptr);
    ASSERT_NE(OpenPane(), nullptr);
    Sources()->addNetworkDevice(nullptr);
    // Held weakly on purpose: a shared pointer in the test would keep the dialog alive past
    // ClosePane and make the last check meaningless.
    std::weak_ptr<QonConnectDialog> dialog = pane_->connectDialog();
    ASSERT_TRUE(UI_IsSheetShown(dialog.lock()->panel()));
    dialog.lock()->setExpanded(true);  // searching
    // Waits for the first request to arrive, so the search is truly running on its thread when the
    // pane is closed and not merely about to start.
    ASSERT_TRUE(Pump([&] { return QonDiscoveryResponder_Requests(responder_) > 0; }));
    ClosePane();
    // The dialog (which its finder held) went with the pane, and with it
    // the finder, whose end joins its discovery.
    EXPECT_TRUE(dialog.expired());
}

// ---- QuickTime-source tab ------------------------------------------------------------------------

TEST_F(PaneTest, ClosingWithoutAChangeWritesNoVideoSourceFile)
{
    ASSERT_NE(OpenPane(), nullptr);
    ASSERT_FALSE(Sources()->savePending());
    // Longer than the save delay, so a timer started by merely loading the controls would have
    // fired by now. Closing must not write either when no change is pending.
    loop_.advance(2.0);
    ClosePane();
    EXPECT_FALSE(access(QtFile().c_str(), F_OK) == 0);
}

// The clock shows that each change starts the delay again. Changes come at 0, 0.5 and 1.0 seconds,
// which makes the save due at 2.0: at 1.99 there is no file, at 2.01 it holds all three settings.
TEST_F(PaneTest, QuickChangesAreWrittenOnceASecondAfterTheLastAndClosingFlushes)
{
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    auto* rotation = Find<QComboBox>("iRotationPopUp");
    auto* format = Find<QComboBox>("iDefaultImageFormatPopUp");
    auto* force = Find<QCheckBox>("iForceDefaultFormatCheckBox");
    rotation->setCurrentIndex(3);
    q->rotationChanged(rotation);
    loop_.advance(0.5);
    format->setCurrentIndex(2);
    q->defaultImageFormatChanged(format);
    loop_.advance(0.5);
    force->setChecked(true);
    q->forceDefaultFormatChanged(force);
    loop_.advance(0.99);
    EXPECT_FALSE(access(QtFile().c_str(), F_OK) == 0);  // nothing written yet
    loop_.advance(0.02);
    const std::string written = ReadFile(QtFile());
    EXPECT_NE(written.find("QuickTime.rotationMode = 3"), std::string::npos) << written;
    // Item 2 of the pop-up stands for format 0, so the stored number is not the item's index.
    EXPECT_NE(written.find("QuickTime.defaultFormat = 0"), std::string::npos) << written;
    EXPECT_NE(written.find("QuickTime.forceDefaultFormat = true"), std::string::npos) << written;
    EXPECT_FALSE(q->savePending());
    // A change pending when the pane goes is written at once.
    ASSERT_EQ(unlink(QtFile().c_str()), 0);
    rotation->setCurrentIndex(1);
    q->rotationChanged(rotation);
    EXPECT_TRUE(q->savePending());
    ClosePane();
    EXPECT_NE(ReadFile(QtFile()).find("QuickTime.rotationMode = 1"), std::string::npos);
}

struct FpsCase {
    const char* name;
    const char* typed;
    int32_t stored;
    const char* shown;
};
void PrintTo(const FpsCase& c, std::ostream* os)
{
    *os << c.name;
}
class FpsTest : public testing::TestWithParam<FpsCase> {};

TEST_P(FpsTest, TypedRateIsStoredAndShown)
{
    bool replaced = false;
    // The C locale takes the point as the decimal sign whatever the machine's language is. The
    // case "nan" gets its value on the next line, without relying on how the parser treats the
    // word.
    float v = QLocale::c().toFloat(QString::fromLatin1(GetParam().typed));
    if (QString::fromLatin1(GetParam().typed) == QLatin1String("nan")) v = std::nanf("");
    const int32_t rate = ZetQuickTimePrefs_FrameRate(v, &replaced);
    EXPECT_EQ(rate, GetParam().stored);
    EXPECT_EQ(ZetQuickTimePrefs_FrameRateText(rate).toStdString(), GetParam().shown);
}

// Rates are kept in hundredths: 12.5 becomes 1250 and is shown as 12.5 without a trailing zero.
// 500 would be 50000 and is cut to 12000. 1e30 must be limited before it becomes an integer, as it
// does not fit into one. Zero alone stands for 29.97; negative values and NaN give the lowest
// rate, 0.01.
INSTANTIATE_TEST_SUITE_P(FrameRates, FpsTest,
                         testing::Values(FpsCase{"Zero", "0", 2997, "29.97"}, FpsCase{"NtscRate", "29.97", 2997, "29.97"},
                                         FpsCase{"Whole", "30", 3000, "30"}, FpsCase{"OneDecimal", "12.5", 1250, "12.5"},
                                         FpsCase{"TooHigh", "500", 12000, "120"}, FpsCase{"Huge", "1e30", 12000, "120"},
                                         FpsCase{"Negative", "-5", 1, "0.01"}, FpsCase{"NotANumber", "nan", 1, "0.01"},
                                         FpsCase{"Smallest", "0.01", 1, "0.01"}),
                         [](const testing::TestParamInfo<FpsCase>& info) { return std::string(info.param.name); });

// A rate is limited when it is loaded as well as when it is typed, since the file can hold
// anything: 50000 is read as 12000 and shown as 120.
TEST_F(PaneTest, StoredFrameRateIsClampedAndTheFieldCommits)
{
    std::ofstream(QtFile()) << "QuickTime.defaultFrameRate=50000\n";
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    EXPECT_EQ(q->params().defaultFrameRate, 12000);
    auto* field = Find<QLineEdit>("iMaxFpsField");
    EXPECT_EQ(field->text(), QStringLiteral("120"));
    field->setText(QStringLiteral("29.97"));
    q->maxFpsChanged(field);
    EXPECT_EQ(q->params().defaultFrameRate, 2997);
    EXPECT_EQ(field->text(), QStringLiteral("29.97"));
    EXPECT_TRUE(q->savePending());
    // Text that is no number reads as 0, which stands for 29.97.
    field->setText(QStringLiteral("12.5"));
    // Moves the rate to 1250 first. Without this step the 2997 expected below could simply be left
    // over from the earlier entry.
    q->maxFpsChanged(field);
    field->setText(QStringLiteral("fast"));
    q->maxFpsChanged(field);
    EXPECT_EQ(q->params().defaultFrameRate, 2997);
    EXPECT_EQ(field->text(), QStringLiteral("29.97"));
}

TEST_F(PaneTest, ResolutionPolicyAndSizes)
{
    // Policy 2 works on the fixed size, which the file gives. The default size is not in the file
    // and keeps its built-in value, which the end of the test relies on.
    std::ofstream(QtFile()) << "QuickTime.resPolicy=2\nQuickTime.fixedRes.width=1000\nQuickTime.fixedRes.height=700\n";
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    auto* policy = Find<QComboBox>("iResPolicyPopUp");
    auto* res = Find<QComboBox>("iResPopUp");
    auto* scaling = Find<QPushButton>("iScaleOptionsButton");
    // 1000 x 700 is no standard size: the last item carries it, "Custom..." while open.
    EXPECT_EQ(res->currentIndex(), ZET_RES_COUNT);
    EXPECT_EQ(res->itemText(ZET_RES_COUNT), QStringLiteral("1000 x 700"));
    // Opening the menu is announced by hand. The last item must offer to enter a size while the
    // menu is open, but show the size in use as the closed pop-up's text.
    q->willDisplayResolutionMenu();
    EXPECT_EQ(res->itemText(ZET_RES_COUNT), QStringLiteral("Custom..."));
    q->willHideResolutionMenu();
    EXPECT_EQ(res->itemText(ZET_RES_COUNT), QStringLiteral("1000 x 700"));
    // A standard size selects its item.
    res->setCurrentIndex(14);
    q->resolutionChanged(res);
    EXPECT_EQ(q->params().fixedRes.width, 1366);
    EXPECT_EQ(q->params().fixedRes.height, 768);
    EXPECT_EQ(res->itemText(ZET_RES_COUNT), QStringLiteral("Custom..."));
    // Policy 0: the pop-up and the scaling button are disabled.
    policy->setCurrentIndex(0);
    q->resPolicyChanged(policy);
    EXPECT_EQ(q->params().resPolicy, 0);
    EXPECT_FALSE(res->isEnabled());
    EXPECT_FALSE(scaling->isEnabled());
    // No item is selected under policy 0, as no size applies there; the fixed size itself is not
    // asked for.
    EXPECT_EQ(res->currentIndex(), -1);
    EXPECT_TRUE(q->savePending());
    policy->setCurrentIndex(1);
    q->resPolicyChanged(policy);
    EXPECT_TRUE(res->isEnabled());
    // Policy 1 shows the default size, not the 1366 x 768 just chosen for policy 2: the two
    // policies keep separate sizes.
    EXPECT_EQ(res->currentIndex(), 6);  // 1024 x 768, the default size
}

// An invalid size is corrected in the fields and the sheet stays open, so the user sees the new
// numbers and has to confirm them. Only a size that needs no correction closes the sheet and is
// stored.
TEST_F(PaneTest, CustomSizeSheetCorrectsItsFields)
{
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    auto* res = Find<QComboBox>("iResPopUp");
    auto* width = Find<QLineEdit>("iCustomWidthField");
    auto* height = Find<QLineEdit>("iCustomHeightField");
    auto* sheet = Find<QDialog>("iCustomResolutionSheet");
    res->setCurrentIndex(ZET_RES_COUNT);
    q->resolutionChanged(res);
    ASSERT_TRUE(UI_IsSheetShown(sheet));
    EXPECT_EQ(width->text(), QStringLiteral("1024"));
    struct Step {
        const char* w;
        const char* h;
        const char* expectW;
        const char* expectH;
    };
    // The steps cover odd values, which go up (643 to 644, 481 to 482), and the limits: width 0
    // gives 320, height -5 gives 240. 4294967296 is 2 to the power of 32 and would wrap to 0 in 32
    // bits; it has to end at the upper limit 16384 and not at 320.
    for (const Step& s : {Step{"643", "480", "644", "480"}, Step{"644", "481", "644", "482"},
                          Step{"0", "480", "320", "480"}, Step{"640", "-5", "640", "240"},
                          Step{"4294967296", "480", "16384", "480"}}) {
        width->setText(QString::fromLatin1(s.w));
        height->setText(QString::fromLatin1(s.h));
        q->changeCustomResolution(nullptr);
        EXPECT_TRUE(UI_IsSheetShown(sheet)) << s.w << "x" << s.h;
        EXPECT_EQ(width->text(), QString::fromLatin1(s.expectW));
        EXPECT_EQ(height->text(), QString::fromLatin1(s.expectH));
    }
    width->setText(QStringLiteral("1000"));
    height->setText(QStringLiteral("700"));
    q->changeCustomResolution(nullptr);
    EXPECT_FALSE(UI_IsSheetShown(sheet));
    // The pane opened without a file, so the sheet changes the default size and not the fixed one.
    EXPECT_EQ(q->params().defaultRes.width, 1000);
    EXPECT_EQ(q->params().defaultRes.height, 700);
    EXPECT_EQ(q->lastCustomSize().width, 1000);
    EXPECT_EQ(res->itemText(ZET_RES_COUNT), QStringLiteral("1000 x 700"));
}

TEST_F(PaneTest, ScalingSheetStoresTheChosenAlgorithm)
{
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    auto* slider = Find<QSlider>("iScaleModeSlider");
    q->showScalingOptions(nullptr);
    ASSERT_TRUE(UI_IsSheetShown(Find<QDialog>("iScalingSheet")));
    EXPECT_EQ(slider->value(), 2);  // scale mode 8
    slider->setValue(6);
    q->scalingAlgorithmChanged(slider);
    // The slider gives a position, not a mode: position 6 is looked up in the table and stored as
    // mode 11.
    EXPECT_EQ(q->params().scaleMode, 11);
    EXPECT_EQ(Find<QLabel>("iScaleAlgName")->text(), QStringLiteral("Lanczos"));
    q->hideScalingOptions(nullptr);
    EXPECT_FALSE(UI_IsSheetShown(Find<QDialog>("iScalingSheet")));
    // 13 is not in the table, so the slider falls back to position 2, the same one it shows for
    // mode 8.
    EXPECT_EQ(zet_scale_mode_index(13), 2);
}

TEST_F(PaneTest, RememberedGrabberIsProbedOnLoopback)
{
    QonSimConfig config;
    config.serial = "BYX000777";
    config.helloFlags = 0x01;  // no password
    sim_ = QonSim_Start(config);
    ASSERT_NE(sim_, nullptr);
    QonDiscoveryResponderConfig rc;
    rc.port = discoveryPort_;
    rc.name = config.serial;
    rc.deviceType = 3;
    // The responder only announces the grabber; the connection itself goes to the simulator, so
    // the answer must carry the simulator's real port.
    rc.tcpPort = QonSim_Port(sim_);
    responder_ = QonDiscoveryResponder_Start(rc);
    ASSERT_NE(responder_, nullptr);
    // Address and port 0 leave the entry with nothing but its name. The values found later can
    // therefore only come from the probe.
    std::ofstream(QtFile()) << "QuickFrosk.BYX000777.address=0\nQuickFrosk.BYX000777.port=0\n";

    ASSERT_NE(OpenPane(), nullptr);  // didSelect starts the probes
    ZetQuickTimePrefsController* q = Sources();
    ASSERT_EQ(q->numberOfRowsInTableView(), 1);
    EXPECT_GE(q->searchCount(), 1);
    // Asks for isHidden and not isVisible, because the device tab is in front and nothing on this
    // tab is visible, whatever the indicator's own state is.
    EXPECT_TRUE(!Find<QProgressBar>("iNetDeviceProgressIndicator")->isHidden());
    ASSERT_TRUE(Pump([&] { return q->objectValueForTableColumn("address", 0).toString() == "127.0.0.1"; }));
    // The address appears with the first answer, but the search count falls to 0 only after the
    // login on the worker thread has ended. Status and port are therefore checked after this
    // second wait.
    ASSERT_TRUE(Pump([&] { return q->searchCount() == 0; }));
    EXPECT_FALSE(!Find<QProgressBar>("iNetDeviceProgressIndicator")->isHidden());
    EXPECT_FALSE(q->objectValueForTableColumn("status", 0).toString().isEmpty());
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(q->prefs(), 0)->port, QonSim_Port(sim_));
    // The probe changed the stored port from 0, which counts as a change of the preferences and is
    // saved with the usual delay.
    EXPECT_TRUE(q->savePending());
    loop_.advance(1.0);
    EXPECT_NE(ReadFile(QtFile()).find("QuickFrosk.BYX000777.port = " + std::to_string(QonSim_Port(sim_))),
              std::string::npos);
}

// The same locked grabber is probed twice. The probe on opening only notes the status Protected;
// the one started by a double click goes on to the connector, which may ask for credentials.
TEST_F(PaneTest, OnlyADoubleClickedProtectedGrabberGetsTheCredentialPrompt)
{
    QonSimConfig config;
    config.serial = "BYX000999";
    config.user = "admin";
    config.password = "secret";
    sim_ = QonSim_Start(config);
    ASSERT_NE(sim_, nullptr);
    QonDiscoveryResponderConfig rc;
    rc.port = discoveryPort_;
    rc.name = config.serial;
    rc.deviceType = 3;
    rc.tcpPort = QonSim_Port(sim_);
    responder_ = QonDiscoveryResponder_Start(rc);
    ASSERT_NE(responder_, nullptr);
    std::ofstream(QtFile()) << "QuickFrosk.BYX000999.address=2130706433\n";

    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    ASSERT_TRUE(Pump([&] { return q->objectValueForTableColumn("status", 0).toString() == "Protected"; }));
    // The first probe must be over before the connector is checked, or a prompt it caused could
    // still come after the check.
    ASSERT_TRUE(Pump([&] { return q->searchCount() == 0; }));
    std::shared_ptr<QonConnector> connector = pane_->connector();
    EXPECT_EQ(connector->connection(), nullptr);  // the pane's appearance asks nobody

    Find<QTableView>("iNetDeviceTable")->selectRow(0);
    q->netDeviceTableDoubleClick();
    ASSERT_TRUE(Pump([&] { return connector->connection() != nullptr; }));
    EXPECT_EQ(connector->connection()->address(), QString::fromStdString("127.0.0.1:" + std::to_string(QonSim_Port(sim_))));
    // Closing the pane during the attempt cancels it and lets its worker end
    // before the library stops.
    std::weak_ptr<QonConnection> attempt = connector->connection();
    // The test's own reference has to go before the pane, otherwise it would keep the connector,
    // and with it the attempt, alive beyond ClosePane.
    connector.reset();
    ClosePane();
    EXPECT_TRUE(attempt.expired());
}

TEST_F(PaneTest, AddingThroughTheConnectDialogRemembersTheGrabber)
{
    QonConnection_SetMinimumProgress(0);
    QonSimConfig config;
    config.serial = "BYX000555";
    config.helloFlags = 0x01;
    sim_ = QonSim_Start(config);
    ASSERT_NE(sim_, nullptr);
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    q->addNetworkDevice(nullptr);
    ASSERT_TRUE(UI_IsSheetShown(pane_->connectDialog()->panel()));
    // The dialog's choice goes to the connector, whose grabber the tab keeps as an entry.
    pane_->connectDialog()->cancel(nullptr);
    // Called directly as the dialog would do with a typed address, so no discovery responder is
    // needed. The dialog is closed first, as it is after a real choice.
    q->connectNetworkDevice(QString::fromStdString("127.0.0.1:" + std::to_string(QonSim_Port(sim_))));
    ASSERT_TRUE(Pump([&] { return q->numberOfRowsInTableView() == 1; }));
    EXPECT_EQ(q->objectValueForTableColumn("serial", 0).toString(), QStringLiteral("BYX000555"));
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(q->prefs(), 0)->port, QonSim_Port(sim_));
    EXPECT_FALSE(q->objectValueForTableColumn("status", 0).toString().isEmpty());
    ClosePane();  // the pending save is written
    // The number is the loopback address as one integer: 127 x 16777216 + 1. The clock was never
    // moved, so the entry reaches the file through closing alone.
    EXPECT_NE(ReadFile(QtFile()).find("QuickFrosk.BYX000555.address = 2130706433"), std::string::npos);
}

TEST_F(PaneTest, CredentialsOfAGrabberAddedInThePaneAreAlwaysKept)
{
    QonConnection_SetMinimumProgress(0);
    QonSimConfig config;
    config.serial = "BYX000444";
    config.user = "admin";
    config.password = "secret";
    sim_ = QonSim_Start(config);
    ASSERT_NE(sim_, nullptr);
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    q->connectNetworkDevice(QString::fromStdString("127.0.0.1:" + std::to_string(QonSim_Port(sim_))));
    auto* sheet = Find<QDialog>("iAuthUsernamePasswordSheet");
    ASSERT_NE(sheet, nullptr);
    // The simulator has a password and the store is empty, so the first attempt cannot succeed and
    // the sheet must come up.
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(sheet); }));
    auto* box = Find<QCheckBox>("iAuthUsernamePasswordKeychainButton");
    EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(box->isEnabled());
    // Even an answer that arrives with the box unticked is kept: the video
    // sources log in with stored credentials only.
    box->setChecked(false);
    Find<QLineEdit>("iAuthUsernameField")->setText(QStringLiteral("admin"));
    Find<QLineEdit>("iAuthUsernamePasswordField")->setText(QStringLiteral("secret"));
    pane_->connector()->authenticateWithUsernamePassword(nullptr);
    ASSERT_TRUE(Pump([&] { return q->numberOfRowsInTableView() == 1; }));
    char user[64] = {}, password[128] = {};
    // The store is read by the grabber's serial number, not its address, so the login is found
    // again when the grabber gets another address. 1 means an entry was found.
    ASSERT_EQ(ZetAuthStore_Get("BYX000444", user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(password, "secret");
}

// Calls the observer methods directly, without a real connection behind them. Two handles to one
// grabber are passed in; entries go by serial number, so the second success must update the
// existing row and not add another.
TEST_F(PaneTest, ConnectionsAddOneEntryPerGrabberAndFailuresShowTheAddress)
{
    QonSimConfig config;
    config.serial = "BYX000888";
    config.helloFlags = 0x01;
    sim_ = QonSim_Start(config);
    ASSERT_NE(sim_, nullptr);
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    for (int i = 0; i < 2; i++) {
        Imbrexor* g = ImbrexNet_OpenAddress(0x7F000001u, QonSim_Port(sim_));
        ASSERT_NE(g, nullptr);
        q->connectionSuccessful(nullptr, g);  // the handle is the tab's, closed there
    }
    ASSERT_EQ(q->numberOfRowsInTableView(), 1);
    EXPECT_EQ(q->objectValueForTableColumn("serial", 0).toString(), QStringLiteral("BYX000888"));
    EXPECT_EQ(q->objectValueForTableColumn("address", 0).toString(), QStringLiteral("127.0.0.1"));
    auto connection = QonDummyConnection::initWithAddress("127.0.0.9:5557");
    // This connection exists only to carry its address into the message; no attempt is made to
    // reach it.
    q->connectionFailed(connection, 1);
    EXPECT_EQ(pane_->errorText(), QStringLiteral("Can't connect to 127.0.0.9:5557"));
    pane_->hideErrorMessage();
    // Removing the entry forgets it in the file after the delay.
    Find<QTableView>("iNetDeviceTable")->selectRow(0);
    q->removeNetworkDevice(nullptr);
    EXPECT_EQ(q->numberOfRowsInTableView(), 0);
    loop_.advance(1.0);
    EXPECT_EQ(ReadFile(QtFile()).find("BYX000888"), std::string::npos);
}


// ---- End to end: the digitizer reaches what the pane remembered ------------------------------

// Runs with a keyring of its own (with-keyring.sh sets HALCYX_KEYRING_SESSION):
// a protected grabber is added in the pane with the keychain box unticked,
// then the video digitizer, loaded by the host program qthost in another
// process, selects it and logs in with what the pane kept.
TEST_F(PaneTest, ProtectedGrabberAddedInThePaneIsReachedByTheDigitizer)
{
    if (!std::getenv("HALCYX_KEYRING_SESSION")) GTEST_SKIP() << "needs a keyring of its own (with-keyring.sh)";
    KEYCHAIN_SetOps(nullptr);  // the keyring the other process sees
    // The other process finds the same folders through the environment.
    setenv("XDG_CONFIG_HOME", (root_ + "/user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ + "/local").c_str(), 1);
    QonConnection_SetMinimumProgress(0);
    QonSimConfig config;
    config.serial = "BYX000222";
    config.user = "admin";
    config.password = "secret";
    config.patternFrames = true;
    sim_ = QonSim_Start(config);
    ASSERT_NE(sim_, nullptr);
    ASSERT_NE(OpenPane(), nullptr);
    ZetQuickTimePrefsController* q = Sources();
    q->connectNetworkDevice(QString::fromStdString("127.0.0.1:" + std::to_string(QonSim_Port(sim_))));
    auto* sheet = Find<QDialog>("iAuthUsernamePasswordSheet");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(sheet); }));
    Find<QCheckBox>("iAuthUsernamePasswordKeychainButton")->setChecked(false);
    Find<QLineEdit>("iAuthUsernameField")->setText(QStringLiteral("admin"));
    Find<QLineEdit>("iAuthUsernamePasswordField")->setText(QStringLiteral("secret"));
    pane_->connector()->authenticateWithUsernamePassword(nullptr);
    ASSERT_TRUE(Pump([&] { return q->numberOfRowsInTableView() == 1; }));
    // Must come before the host starts: the save waits on the test's clock, which stands still, so
    // only closing writes the entry the digitizer is to find.
    ClosePane();  // the remembered grabber is written
    ASSERT_EQ(QonSim_Stats(sim_).loginsAccepted, 1u);

    const std::string commands = root_ + "/qthost.commands";
    std::ofstream(commands) << "load " QUICKHALCYX_MODULE "\nopen\ninputs\ninputname 0\ninput 0\n"
                               "compression on\nstart\nquit\n";
    // The host unloads the component and with it libsecret, whose one-time
    // allocations then have no module a suppression could name: the leak
    // check is off for this process (the component's own tests check it).
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended to the options already set, so those stay in force for the host; the child process
    // takes over the environment as it is when popen runs.
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    FILE* host = popen(("'" QTHOST_PROGRAM "' '" + commands + "'").c_str(), "r");
    ASSERT_NE(host, nullptr);
    std::string answers;
    char line[512];
    while (fgets(line, sizeof line, host)) answers += line;
    // The output has been read to its end before this, so the host cannot block on a full pipe.
    // pclose waits for it to finish, and only then are the login counts final.
    EXPECT_EQ(pclose(host), 0) << answers;
    EXPECT_NE(answers.find("inputs 0 0\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("inputname 0 BYX000222\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("input 0\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("start 0\n"), std::string::npos) << answers;
    // One login by the pane and one by the digitizer. With none rejected, the digitizer used the
    // right credentials at its first try.
    EXPECT_EQ(QonSim_Stats(sim_).loginsAccepted, 2u) << answers;
    EXPECT_EQ(QonSim_Stats(sim_).loginsRejected, 0u) << answers;
}

}  // namespace
