// The capture application as a user drives it, offscreen: menu shortcuts
// after a start with the information panel open and after picking another
// grabber in the drawer, Edit > Copy after a network grabber's login and
// after the KVM offer is declined, recording into the videos folder (made when
// missing) and the sheet when recording cannot start, leaving full screen
// by Escape back to the window's place, the KVM offer as a sheet, a blank
// EDID, truncated names, and the snapshot panel's one format chooser, typed
// extensions and folder.
#include "mac/gui/tests/window_snap_util.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/ConnectUI/QonConnection.h"
#include "mac/gui/ZetController.h"
#include "mac/gui/ZetDeviceInfoSheet.h"
#include "mac/gui/ZetDevicePreview.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindowEdid.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "sim/qon_sim.h"
#include "tobra/s_time.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString ErrorText(const std::shared_ptr<ZetWindowController>& w)
{
    return w->sheets().errorSheet()->findChild<QLabel*>(QStringLiteral("iErrorText"))->text();
}

// ---- Menu shortcuts ------------------------------------------------------------------------------

class Shortcuts : public SnapWindowTest {
protected:
    void TearDown() override
    {
        controller_.reset();
        SnapWindowTest::TearDown();
    }
    // The application's start: the delegate opens the first window.
    std::shared_ptr<ZetWindowController> Start()
    {
        controller_ = ZetController::controller(List(), prefs_);
        if (!controller_) return nullptr;
        controller_->awakeFromNib();
        if (controller_->windowControllers().empty()) return nullptr;
        auto w = controller_->windowControllers()[0];
        windows_.push_back(w);
        return w;
    }
    // Lets the window system's activation and the posted work settle.
    static void Settle()
    {
        for (int i = 0; i < 5; i++) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            UI_MainRunLoop()->runPending();
        }
    }
    // A key as the user types it, to the window that has the keyboard.
    static void Type(int key, Qt::KeyboardModifiers modifiers)
    {
        QWidget* target = QApplication::focusWidget();
        if (!target) target = QApplication::activeWindow();
        ASSERT_TRUE(target) << "no window has the keyboard";
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
        Settle();
    }
    std::shared_ptr<ZetController> controller_;
};

TEST_F(Shortcuts, WorkAfterAStartWithTheInformationPanelOpen)
{
    AddGrabber(0, "HX20001");
    defaults_->setBool("DeviceInfoVisible", true);
    auto w = Start();
    ASSERT_TRUE(w);
    // The panel shows again, beside a window of ours that has the keyboard
    // (a window system that activates every window it shows may give it
    // to the panel: the menu's shortcuts work there too).
    ASSERT_TRUE(Pump([&] {
        auto* sheet = dynamic_cast<ZetDeviceInfoSheet*>(w->sheets().deviceInfoSheet());
        QWidget* active = QApplication::activeWindow();
        return sheet && sheet->isVisible() && active && (active == w->captureWindow() || active == sheet->panel());
    }));
    Settle();
    EXPECT_TRUE(w->sheets().deviceInfoSheet()->isVisible());

    Type(Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(w->devices().drawerOpen());
    Type(Qt::Key_I, Qt::ControlModifier);
    EXPECT_FALSE(w->sheets().deviceInfoSheet()->isVisible());
    Type(Qt::Key_I, Qt::ControlModifier);
    EXPECT_TRUE(w->sheets().deviceInfoSheet()->isVisible());
    // The menu bar's own keys in the capture window.
    w->captureWindow()->activateWindow();
    ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == w->captureWindow(); }));
    Type(Qt::Key_F, Qt::AltModifier);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), QStringLiteral("&File"));
    menu->close();
    // The keyboard moving between the window and its panel keeps the panel up.
    EXPECT_TRUE(w->sheets().deviceInfoSheet()->isVisible());
}

TEST_F(Shortcuts, FollowTheStateAfterAnotherGrabberIsPicked)
{
    UsbStandinGrabber* grabbers[2] = {AddGrabber(0, "HX20001"), AddGrabber(1, "HX20002")};
    auto w = Start();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == w->captureWindow(); }));
    w->devices().toggleDeviceList();
    const auto devices = list_->devices();
    ASSERT_EQ(devices.size(), 2u);
    w->devices().deviceTable()->setFocus();
    w->devices().deviceTable()->selectRow(1);
    ASSERT_EQ(w->capture(), devices[1]);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() && w->status().currentFrame()->device() == devices[1]->device(); }));
    Settle();

    // No menu was opened: Ctrl+S opens the save panel all the same.
    Type(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(w->snapshots().saveImagePanel());
    UI_EndSheet(w->snapshots().saveImagePanel(), 0);
    Settle();
    EXPECT_TRUE(controller_->menuItemForAction(QStringLiteral("saveImage:"))->isEnabled());
    // The items follow the state as it changes, not only as a menu opens:
    // without a picture Save is off.
    for (UsbStandinGrabber* g : grabbers) UsbStandin_SetMode(g, 0, 0, 0);
    ASSERT_TRUE(Pump([&] { return w->lastKnownState() == ZetCaptureState_NoSignal; }));
    EXPECT_FALSE(controller_->menuItemForAction(QStringLiteral("saveImage:"))->isEnabled());
}

// Edit > Copy follows the picture, whatever has the keyboard: after a
// network grabber's connection and login (and a use of the toolbar's Copy),
// and after "Not Now" on the KVM offer. Its item is on while a picture is
// shown, and Ctrl+C puts that picture on the clipboard.
class CopyCommand : public Shortcuts {
protected:
    void TearDown() override
    {
        Shortcuts::TearDown();
        if (net_) QonSim_Stop(net_);
        QonConnection_SetMinimumProgress(-1);
        QonConnection_SetPromptPause(-1);
    }
    // The menu item as the user finds it, and the picture that Ctrl+C and
    // the item put on the clipboard.
    void ExpectCopyGives(const std::shared_ptr<ZetWindowController>& w, QSize picture)
    {
        ASSERT_EQ(w->imageView()->image().size(), picture);
        controller_->updateMenus();
        QAction* item = controller_->menuItemForAction(QStringLiteral("copy:"));
        ASSERT_TRUE(item);
        EXPECT_TRUE(item->isEnabled());
        QGuiApplication::clipboard()->clear();
        Type(Qt::Key_C, Qt::ControlModifier);
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        ASSERT_TRUE(data && data->hasImage()) << "Ctrl+C copied nothing";
        EXPECT_EQ(qvariant_cast<QImage>(data->imageData()).size(), picture);
        // The menu's item does the same.
        ExpectItemCopies(picture);
    }
    void ExpectItemCopies(QSize picture)
    {
        controller_->updateMenus();
        QAction* item = controller_->menuItemForAction(QStringLiteral("copy:"));
        ASSERT_TRUE(item);
        EXPECT_TRUE(item->isEnabled());
        QGuiApplication::clipboard()->clear();
        item->trigger();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        ASSERT_TRUE(data && data->hasImage()) << "Edit > Copy copied nothing";
        EXPECT_EQ(qvariant_cast<QImage>(data->imageData()).size(), picture);
    }
    // Whatever has the keyboard: the drawer's list, a window that is not
    // the capture window; selected text has it copied instead.
    void ExpectCopyFollowsThePictureWhateverHasTheKeyboard(const std::shared_ptr<ZetWindowController>& w)
    {
        const QSize picture = w->imageView()->image().size();
        w->devices().toggleDeviceList();
        w->devices().deviceTable()->setFocus();
        Settle();
        ASSERT_EQ(QApplication::focusWidget(), w->devices().deviceTable());
        ExpectCopyGives(w, picture);
        QWidget elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == &elsewhere; }));
        ExpectItemCopies(picture);
        QLineEdit text(QStringLiteral("selected words"));
        text.show();
        text.activateWindow();
        ASSERT_TRUE(Pump([&] { return QApplication::focusWidget() == &text; }));
        text.selectAll();
        QGuiApplication::clipboard()->clear();
        controller_->updateMenus();
        controller_->menuItemForAction(QStringLiteral("copy:"))->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("selected words"));
        w->captureWindow()->activateWindow();
        ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == w->captureWindow(); }));
        w->devices().toggleDeviceList();
    }
    QonSim* net_ = nullptr;
};

TEST_F(CopyCommand, FollowsTheNetworkGrabbersPictureAfterTheLogin)
{
    AddGrabber(0, "HX20001");
    QonConnection_SetMinimumProgress(0);
    QonConnection_SetPromptPause(0);
    auto w = Start();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == w->captureWindow(); }));
    QonSimConfig config;
    config.helloFlags = 0x01;  // no password
    config.serial = "QS-000777";
    config.patternFrames = true;  // a stream that goes on, as a live grabber's does
    net_ = QonSim_Start(config);
    ASSERT_TRUE(net_);

    w->devices().connectNetworkDevice(QStringLiteral("127.0.0.1:%1").arg(QonSim_Port(net_)));
    ASSERT_TRUE(Pump([&] {
        auto frame = w->status().currentFrame();
        return !w->devices().connection() && frame && frame->device()->isNetworkDevice();
    }));
    Settle();
    ExpectCopyGives(w, QSize(64, 48));
    // After the toolbar's Copy too.
    w->toolbarController().toolbar()->itemWithIdentifier("ToolbarCopyIdentifier")->trigger();
    Settle();
    ExpectCopyGives(w, QSize(64, 48));
    ExpectCopyFollowsThePictureWhateverHasTheKeyboard(w);
}

TEST_F(CopyCommand, FollowsThePictureAfterTheKvmOfferIsDeclined)
{
    AddGrabber(0, "HX20001", USBSTANDIN_TYPE_KVM);
    prefs_->setKVMSupportEnabled(true);
    prefs_->setKVMAutoAction(0);  // offer KVM mode
    auto w = Start();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->kvm().prompt()) && w->status().currentFrame(); }));
    Settle();
    auto* later = w->kvm().prompt()->findChild<QPushButton*>(QStringLiteral("iKVMPromptLater"));
    ASSERT_TRUE(later);
    QTest::mouseClick(later, Qt::LeftButton);
    ASSERT_FALSE(UI_IsSheetShown(w->kvm().prompt()));
    Settle();
    ExpectCopyGives(w, w->imageView()->image().size());
    ExpectCopyFollowsThePictureWhateverHasTheKeyboard(w);
}

// ---- Recording folder ------------------------------------------------------------------------------

class RecordingFolder : public SnapWindowTest {
protected:
    void SetUp() override
    {
        const char* home = getenv("HOME");
        oldHome_ = home ? home : "";
        SnapWindowTest::SetUp();
        // A home of the test's own without Desktop and Videos folders.
        home_ = root_ + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
        prefs_ = ZetPrefs::prefsWithDefaults(defaults_, {});
    }
    void TearDown() override
    {
        SnapWindowTest::TearDown();
        setenv("HOME", oldHome_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string home_, oldHome_;
};

TEST_F(RecordingFolder, DefaultSettingsRecordIntoTheVideosFolderMadeForIt)
{
    AddGrabber(0, "HX20001");
    ASSERT_EQ(prefs_->movieFolderPath(), home_ + "/Videos");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    w->recorder().toggleRecording();
    ASSERT_TRUE(w->recorder().isRecording()) << (UI_IsSheetShown(w->sheets().errorSheet()) ? ErrorText(w).toStdString() : "no sheet");
    EXPECT_TRUE(IsDirectory(home_ + "/Videos"));
    EXPECT_TRUE(w->captureWindow()->windowTitle().endsWith(QStringLiteral(" - Capture.mov")));
    ASSERT_TRUE(Pump([&] { return w->recorder().movie()->startTime() != 0 && TIME_Now() - w->recorder().movie()->startTime() > 300; }));
    w->recorder().toggleRecording();
    EXPECT_FALSE(w->recorder().isRecording());
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + home_ +
                    "/Videos/Capture.mov'"),
              "video\n");
    EXPECT_FALSE(IsDirectory(home_ + "/Desktop"));
}

TEST_F(RecordingFolder, ARecordingThatCannotStartSaysWhy)
{
    AddGrabber(0, "HX20001");
    // A file stands where a folder of the path should be.
    std::ofstream(home_ + "/file") << "x";
    const std::string folder = home_ + "/file/Movies";
    prefs_->setMovieFolderPath(&folder);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    w->recorder().toggleRecording();
    EXPECT_FALSE(w->recorder().isRecording());
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->sheets().errorSheet()); }));
    const QString text = ErrorText(w);
    EXPECT_TRUE(text.startsWith(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D cannot be "
                                               "created (")
                                    .arg(QString::fromStdString(folder))))
        << text.toStdString();

    // A writer that cannot make its file is named too.
    w->sheets().hideErrorMessage();
    const std::string movies = home_ + "/Movies";
    prefs_->setMovieFolderPath(&movies);
    ZetWindowController_SetMovieFactory(
        [](const std::string&, std::shared_ptr<ZetSettings>, std::shared_ptr<ZetAudioFormatDescription>) {
            return std::shared_ptr<ZetWindowRecording>();
        });
    w->recorder().toggleRecording();
    ZetWindowController_SetMovieFactory(nullptr);
    EXPECT_FALSE(w->recorder().isRecording());
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->sheets().errorSheet()); }));
    EXPECT_EQ(ErrorText(w),
              QStringLiteral("The recording cannot start: the movie \u201C%1/Capture.mov\u201D cannot be written.")
                  .arg(QString::fromStdString(movies)));
}

// ---- Full screen ---------------------------------------------------------------------------------------

TEST_F(SnapWindowTest, LeavingFullScreenByEscapeRestoresTheWindowsPlace)
{
    auto* g = AddGrabber(0, "HX20001");
    // A picture larger than the screen: the window is as big as the screen lets it be.
    UsbStandin_SetMode(g, 2560, 1600, 60000);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() && w->status().currentFrame()->cropSize().width == 2560; }));
    ASSERT_TRUE(Pump([&] { return UI_MainRunLoop()->pendingCount() == 0; }));
    w->captureWindow()->setGeometry(QRect(40, 60, 700, 420));
    ASSERT_TRUE(Pump([&] { return w->captureWindow()->geometry() == QRect(40, 60, 700, 420); }));
    const QRect before = w->captureWindow()->geometry();

    w->fullScreen().toggleFullScreen();
    ASSERT_TRUE(w->fullScreen().isFullScreen());
    ASSERT_TRUE(Pump([&] { return UI_MainRunLoop()->pendingCount() == 0; }));
    QTest::keyClick(w->imageView(), Qt::Key_Escape);
    ASSERT_TRUE(Pump([&] { return !w->fullScreen().isFullScreen() && UI_MainRunLoop()->pendingCount() == 0; }));
    EXPECT_EQ(w->captureWindow()->geometry(), before);
    const QRect screen = w->captureWindow()->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(w->captureWindow()->frameGeometry()));

    // Escape with a modifier is no command.
    w->fullScreen().toggleFullScreen();
    ASSERT_TRUE(w->fullScreen().isFullScreen());
    QTest::keyClick(w->imageView(), Qt::Key_Escape, Qt::ShiftModifier);
    ASSERT_TRUE(Pump([&] { return UI_MainRunLoop()->pendingCount() == 0; }));
    EXPECT_TRUE(w->fullScreen().isFullScreen());
    w->fullScreen().toggleFullScreen();
}

// ---- KVM offer -------------------------------------------------------------------------------------------

TEST_F(SnapWindowTest, KvmOfferIsASheetOnTheCaptureWindow)
{
    AddGrabber(0, "HX20001", USBSTANDIN_TYPE_KVM);
    prefs_->setKVMSupportEnabled(true);
    prefs_->setKVMAutoAction(0);  // offer KVM mode
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->kvm().prompt()); }));
    QWidget* prompt = w->kvm().prompt();
    ZetWindow* window = w->captureWindow();
    // Window-modal on the capture window, without a frame of its own,
    // hanging from the top of the window's content, centred.
    EXPECT_EQ(prompt->parentWidget(), window);
    EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(prompt->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(prompt->pos(),
              window->mapToGlobal(QPoint((window->width() - prompt->width()) / 2, window->centralWidget()->y())));
    w->kvm().hideKVMPrompt();
    EXPECT_FALSE(UI_IsSheetShown(prompt));
}

// ---- EDID ---------------------------------------------------------------------------------------------

TEST_F(SnapWindowTest, BlankEdidMemoryIsReportedNotSaved)
{
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->device());
    zet_ioctl_property blank{};
    blank.id = ZetKey_EDID256;
    std::memset(blank.value, 0xFF, 256);
    ASSERT_TRUE(w->device()->setProperty(&blank));

    w->edid().readEDID(nullptr);
    EXPECT_EQ(w->edid().saveEdidPanel(), nullptr);
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->sheets().errorSheet()); }));
    EXPECT_EQ(ErrorText(w), QStringLiteral("The grabber holds no EDID: its EDID memory is blank."));
    uint8_t bytes[256];
    std::memset(bytes, 0xFF, sizeof bytes);
    EXPECT_TRUE(ZetEdid_IsBlank(bytes));
    bytes[3] = 0;
    EXPECT_FALSE(ZetEdid_IsBlank(bytes));
}

// ---- Names -------------------------------------------------------------------------------------------

TEST(TruncatedText, EndsInAnEllipsisWithTheWholeTextInTheTooltip)
{
    QLabel label;
    label.resize(300, 20);
    label.show();
    const QString name = QStringLiteral("Lyd001001 Second-Generation Capture Board With A Very Long Name");
    ZetSetTruncatingText(&label, name);
    EXPECT_EQ(ZetFullText(&label), name);
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
    EXPECT_TRUE(name.startsWith(label.text().chopped(1)));
    EXPECT_EQ(label.toolTip(), name);
    // Room for all of it: whole, no tooltip.
    label.resize(label.fontMetrics().horizontalAdvance(name) + 10, 20);
    EXPECT_EQ(label.text(), name);
    EXPECT_TRUE(label.toolTip().isEmpty());
    ZetSetTruncatingText(&label, QStringLiteral("Short"));
    EXPECT_EQ(label.text(), QStringLiteral("Short"));
}

TEST_F(SnapWindowTest, DrawerAndInformationPanelTruncateLongNames)
{
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    w->devices().toggleDeviceList();
    ASSERT_TRUE(Pump([&] { return w->devices().devicePreviewCount() == 1; }));
    ZetDevicePreview* preview = w->devices().objectValueForRow(0).get();
    ASSERT_TRUE(preview);
    QLabel* name = preview->modelNameField();
    ASSERT_TRUE(Pump([&] { return name->width() > 0 && name->isVisible(); }));
    // The field keeps the row's width, whatever the name's length.
    const int width = name->width();
    const QString longName = QStringLiteral("A grabber whose name is far longer than the drawer is wide, by far");
    ZetSetTruncatingText(name, longName);
    EXPECT_EQ(name->width(), width);
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(name->toolTip(), longName);
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width());
}

// ---- Snapshot panel -------------------------------------------------------------------------------------

QLineEdit* NameField(QFileDialog* panel)
{
    return panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

TEST_F(SnapWindowTest, SnapshotPanelHasOneFormatChooserAndFollowsTypedNames)
{
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    const std::string first = root_ + "/first", second = root_ + "/second";
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    prefs_->setString("SaveDir", first);
    prefs_->setInteger("SaveFileType", 0);  // BMP

    w->snapshots().saveImage();
    auto* panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel());
    ASSERT_TRUE(panel);
    // The format pop-up, and not the panel's own type list beside it.
    auto* own = panel->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->isHidden());
    auto* popUp = panel->findChild<QComboBox*>(QStringLiteral("iImageFormatPopUp"));
    ASSERT_TRUE(popUp);
    EXPECT_FALSE(popUp->isHidden());
    EXPECT_EQ(popUp->currentIndex(), 0);

    // "snap1.png" with BMP chosen: a PNG file of that name, and PNG is
    // remembered; the full path's folder becomes the next panel's.
    NameField(panel)->setText(QString::fromStdString(second + "/snap1.png"));
    UI_EndSheet(panel, 1);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(second + "/snap1.png")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(second + "/snap1.png.bmp")));
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + second + "/snap1.png'"),
              "png\n");
    std::string dir;
    EXPECT_TRUE(defaults_->getString("SaveDir", &dir));
    EXPECT_EQ(dir, second);
    int64_t type = -1;
    EXPECT_TRUE(defaults_->getInteger("SaveFileType", &type));
    EXPECT_EQ(type, 2);

    // A name without a known extension gets the chosen format's.
    w->snapshots().saveImage();
    panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel());
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), second);
    NameField(panel)->setText(QStringLiteral("snap2.v1"));
    UI_EndSheet(panel, 1);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(second + "/snap2.v1.png")));
}

struct ExtensionCase {
    const char* name;
    const char* extension;
    int format;
};
void PrintTo(const ExtensionCase& c, std::ostream* os)
{
    *os << c.name;
}
const ExtensionCase kExtensions[] = {
    {"Bmp", "bmp", 0},  {"Jpg", "jpg", 1},         {"Jpeg", "JPEG", 1}, {"Png", "png", 2},
    {"Tiff", "tiff", 3}, {"Tif", "tif", 3},        {"Other", "gif", -1}, {"None", "", -1},
    {"PartOfATitle", "0 Hz", -1},
};
class ImageExtension : public testing::TestWithParam<ExtensionCase> {};
TEST_P(ImageExtension, NamesItsFormat)
{
    EXPECT_EQ(ZetImageFormatForExtension(QString::fromLatin1(GetParam().extension)), GetParam().format);
}
INSTANTIATE_TEST_SUITE_P(Cases, ImageExtension, testing::ValuesIn(kExtensions),
                         [](const testing::TestParamInfo<ExtensionCase>& i) { return std::string(i.param.name); });

}  // namespace
