// The capture window's full screen and device selection offscreen: the fit
// table, both ways of full screen with the toolbar's hiding, the selection
// rule on list changes, the drawer's previews and cell, and network
// grabbers connected through the window to a simulated grabber on loopback.
#include "mac/gui/tests/window_snap_util.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "mac/gui/QonRecentItems.h"
#include "mac/gui/ZetController.h"
#include "mac/gui/ZetUpdateCheck.h"
#include "mac/gui/ZetDeviceListCell.h"
#include "mac/gui/ZetDevicePreview.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageView.h"
#include "sim/qon_sim.h"
#include "tobra/tests/loopback_ports.h"

#include <QDialog>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

namespace {

// ---- Fit and selection tables ------------------------------------------------------------------

struct FitCase {
    // Also the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits or underscores.
    const char* name;
    QSizeF picture, view;
    QRectF want;
};
// googletest finds this by argument lookup in the namespace of FitCase and prints the case's name
// in messages. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}
// The picture keeps its shape, is centred, and is scaled down when it is larger than the view. For
// 2560x1600 in 1920x1080 the ratios are 0.75 and 0.675; the smaller one gives 1728x1080, and (1920
// - 1728) / 2 = 96 is left on either side. 1600x400 already fits, so it stays at scale 1 at (160,
// 340), although its shape is wider than the view's. The huge square of the last case shrinks to
// 1080x1080, with 420 on either side.
const FitCase kFits[] = {
    {"SmallerPictureCentredUnscaled", {640, 480}, {1920, 1080}, {640, 300, 640, 480}},
    {"WiderScreenScalesByHeight", {2560, 1600}, {1920, 1080}, {96, 0, 1728, 1080}},
    {"WiderPictureScalesByWidth", {3840, 1080}, {1920, 1080}, {0, 270, 1920, 540}},
    {"SameSize", {1920, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},
    {"WiderThanTheViewsAspectButNarrowerThanTheView", {1600, 400}, {1920, 1080}, {160, 340, 1600, 400}},
    {"NoSignalFillsTheScreen", {2147483647.0, 2147483647.0}, {1920, 1080}, {420, 0, 1080, 1080}},
};
class FullScreenFit : public testing::TestWithParam<FitCase> {};
TEST_P(FullScreenFit, CentresAndNeverEnlarges)
{
    // QRectF's == compares with a small tolerance, so rounding in the scale factor does not fail a
    // case.
    EXPECT_EQ(ZetFullScreenPictureRect(GetParam().picture, GetParam().view), GetParam().want);
}
// The lambda names the instances after their cases, as in
// Cases/FullScreenFit.CentresAndNeverEnlarges/SameSize, instead of by index, so a filter still
// picks the same case after rows are added to the table.
INSTANTIATE_TEST_SUITE_P(Cases, FullScreenFit, testing::ValuesIn(kFits),
                         [](const testing::TestParamInfo<FitCase>& i) { return std::string(i.param.name); });

struct SelectionCase {
    const char* name;
    // Row numbers from 0, with -1 for none: current is the row of the device now shown, selected
    // the table's row, count the length of the list after the change.
    int current, selected, count;
    int want;
};
void PrintTo(const SelectionCase& c, std::ostream* os)
{
    *os << c.name;
}
// The order of the rule: a device still listed wins over the selected row, then comes the selected
// row if it lies inside the list, then row 0, and -1 only for an empty list. With three devices a
// selection of 3 is one past the end, so it gives 0.
const SelectionCase kSelections[] = {
    {"ShownDeviceStays", 2, 0, 3, 2},
    {"GoneDeviceGivesTheSelectedRow", -1, 1, 3, 1},
    {"SelectionPastTheEndGivesTheFirst", -1, 3, 3, 0},
    {"NoSelectionGivesTheFirst", -1, -1, 2, 0},
    {"EmptyListGivesNone", -1, 0, 0, -1},
};
class DeviceSelection : public testing::TestWithParam<SelectionCase> {};
TEST_P(DeviceSelection, PicksTheCaptureToShow)
{
    const SelectionCase& c = GetParam();
    EXPECT_EQ(ZetDeviceSelection(c.current, c.selected, c.count), c.want);
}
INSTANTIATE_TEST_SUITE_P(Cases, DeviceSelection, testing::ValuesIn(kSelections),
                         [](const testing::TestParamInfo<SelectionCase>& i) { return std::string(i.param.name); });

struct DescriptionCase {
    const char* name;
    uint32_t capabilities;
    const char* want;
};
void PrintTo(const DescriptionCase& c, std::ostream* os)
{
    *os << c.name;
}
// Inputs are named only when 0x400 is set; the first case has 0x1 and 0x2 without it and gets the
// bare serial number. With it, 0x1 adds VGA, and 0x2 or 0x4 adds DVI. When 0x400 is set but no
// input bit is, the text is the grabber id, SN1.2, and not the serial number.
const DescriptionCase kDescriptions[] = {
    {"SerialWithoutInputBit", 0x1 | 0x2, "SN1"},
    {"VgaDvi", 0x400 | 0x1 | 0x2, "SN1 (VGA/DVI)"},
    {"DviBySecondBit", 0x400 | 0x4, "SN1 (DVI)"},
    {"AllFour", 0x400 | 0x1 | 0x4 | 0x4000 | 0x200, "SN1 (VGA/DVI/SDI/S-Video)"},
    {"SdiSvideo", 0x400 | 0x4000 | 0x200, "SN1 (SDI/S-Video)"},
    {"NoInputNamedGivesTheId", 0x400, "SN1.2"},
};
class PreviewDescription : public testing::TestWithParam<DescriptionCase> {};
TEST_P(PreviewDescription, NamesTheInputs)
{
    EXPECT_EQ(ZetDevicePreview_Description(GetParam().capabilities, "SN1", "SN1.2").toStdString(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Cases, PreviewDescription, testing::ValuesIn(kDescriptions),
                         [](const testing::TestParamInfo<DescriptionCase>& i) { return std::string(i.param.name); });

// ---- Full screen -------------------------------------------------------------------------------------

class FullScreen : public SnapWindowTest {
protected:
    // The full screen switch is global to the process and one test here turns it off. Putting it
    // back here, and not at the end of that test, also covers a test that an ASSERT ends early.
    void TearDown() override
    {
        ZetWindowController_SetFullScreenAPI(true);
        SnapWindowTest::TearDown();
    }
    // The place the picture should have in content, worked out from the current frame's cropped
    // size by the function the fit table checks, then rounded to whole pixels. The frame is used
    // without a null check, so a test must have waited for one before calling this.
    static QRect Fit(const std::shared_ptr<ZetWindowController>& w, QWidget* content)
    {
        const zet_size s = w->status().currentFrame()->cropSize();
        return ZetFullScreenPictureRect(QSizeF(s.width, s.height), QSizeF(content->size())).toRect();
    }
};

// In this way the capture window itself becomes full screen. Going in must leave KVM mode,
// letterbox the picture and set the toolbar to hide by itself; coming out must undo the layout and
// bring the toolbar back.
TEST_F(FullScreen, NativeWayCentresThePictureAndHidesTheToolbar)
{
    // The test enters KVM mode before going full screen, so it sets up a grabber of the KVM type
    // and turns the KVM preference on.
    AddGrabber(0, "HX20001", USBSTANDIN_TYPE_KVM);
    prefs_->setBool(ZetKey_KVMSupportEnabled, true);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    ASSERT_TRUE(w->imageView()->enterKVMMode());
    const QSizeF before = w->status().contentSize();

    w->fullScreen().toggleFullScreen();
    EXPECT_TRUE(w->fullScreen().isFullScreen());
    EXPECT_FALSE(w->imageView()->kvmMode());
    // No second window takes part here; SeparateWindowCoversTheScreenAndIsReused checks the
    // opposite.
    EXPECT_EQ(w->window(), w->captureWindow());
    EXPECT_TRUE(w->captureWindow()->windowState() & Qt::WindowFullScreen);
    // Compared as a whole and not bit by bit, so a further option being set would fail too.
    EXPECT_EQ(w->fullScreen().presentationOptions(), ZetPresentationFullScreen | ZetPresentationAutoHideToolbar);
    EXPECT_TRUE(w->imageView()->autoHideCursor());
    EXPECT_EQ(w->fullScreen().fullScreenDisplayID(), 1u);
    QWidget* content = w->captureWindow()->centralWidget();
    // The picture keeps the place full screen gives it, also as frames arrive.
    const int grabs = UsbStandin_Grabs(nullptr) ;
    (void)grabs;
    // Holding the old frame keeps its address from being reused, so a different pointer really
    // means a new frame. The geometry is then checked after a frame that arrived in full screen,
    // which is when a layout for the window's size could have replaced the centred one.
    std::shared_ptr<ZetFrame> first = w->status().currentFrame();
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != first; }));
    EXPECT_EQ(w->imageView()->geometry(), Fit(w, content));
    // The toolbar hides and shows while the pointer is at the top edge.
    EXPECT_TRUE(w->toolbarController().toolbar()->isHidden());
    QTest::mouseMove(w->imageView(), QPoint(w->imageView()->width() / 2, 0));
    // Positions are local to the image view, which may start below the top of the content. Minus
    // its y is therefore the content's top edge: for a view at y 300, local -300 is content 0. The
    // event is sent directly, so the toolbar has reacted by the time sendEvent returns.
    QMouseEvent top(QEvent::MouseMove, QPointF(10, -w->imageView()->y()), QPointF(10, 0), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w->imageView(), &top);
    EXPECT_FALSE(w->toolbarController().toolbar()->isHidden());
    // A point well below the top edge, which must hide the toolbar again.
    QMouseEvent away(QEvent::MouseMove, QPointF(10, 300), QPointF(10, 300), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(w->imageView(), &away);
    EXPECT_TRUE(w->toolbarController().toolbar()->isHidden());

    w->fullScreen().toggleFullScreen();
    EXPECT_FALSE(w->fullScreen().isFullScreen());
    EXPECT_FALSE(w->imageView()->autoHideCursor());
    EXPECT_FALSE(w->toolbarController().toolbar()->isHidden());
    // Leaving full screen may leave work posted to the main run loop; the sizes below are read
    // once nothing is pending.
    ASSERT_TRUE(Pump([&] { return UI_MainRunLoop()->pendingCount() == 0; }));
    // Back to the size the picture gives the window.
    const zet_size natural = w->status().naturalImageSize();
    EXPECT_EQ(w->status().contentMaxSize(), QSizeF(natural.width, natural.height));
    // In the window the view fills the content from edge to edge, without the margins that full
    // screen puts around a smaller picture.
    EXPECT_EQ(w->imageView()->geometry(), content->rect());
    (void)before;
}

// A toolbar the user had hidden must not be taken over by the automatic hiding: the pointer at the
// top edge leaves it hidden, the menu's toggle still works, and leaving full screen does not bring
// it back.
TEST_F(FullScreen, NativeWayKeepsAHiddenToolbarHidden)
{
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    w->toolbarController().toggleToolbar();
    ASSERT_TRUE(w->toolbarController().toolbar()->isHidden());
    w->fullScreen().toggleFullScreen();
    ASSERT_TRUE(w->fullScreen().isFullScreen());
    // Off the window until full screen is there, then back on it, hidden:
    // the user may show it from the menu.
    ASSERT_TRUE(Pump([&] { return UI_MainRunLoop()->pendingCount() == 0; }));
    EXPECT_EQ(w->toolbarController().toolbar()->parentWidget(), w->captureWindow());
    EXPECT_TRUE(w->captureWindow()->findChildren<UiToolbar*>().contains(w->toolbarController().toolbar()));
    EXPECT_TRUE(w->toolbarController().toolbar()->isHidden());
    // The same kind of event shows the toolbar in the test above, where it was visible before full
    // screen.
    QMouseEvent top(QEvent::MouseMove, QPointF(10, 0), QPointF(10, 0), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w->imageView(), &top);
    EXPECT_TRUE(w->toolbarController().toolbar()->isHidden());  // no auto-hiding of a hidden toolbar
    w->toolbarController().toggleToolbar();
    EXPECT_FALSE(w->toolbarController().toolbar()->isHidden());
    // Hidden again before leaving, so that the last check tells whether leaving full screen shows
    // a toolbar the user had hidden.
    w->toolbarController().toggleToolbar();
    w->fullScreen().toggleFullScreen();
    EXPECT_TRUE(w->toolbarController().toolbar()->isHidden());
}

// With the API switched off, full screen is a second window covering the screen. The image view,
// logo and status field move into it and back, and the window is kept for the next time.
TEST_F(FullScreen, SeparateWindowCoversTheScreenAndIsReused)
{
    // Switched before the window is created; the fixture's TearDown switches it back.
    ZetWindowController_SetFullScreenAPI(false);
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->fullScreen().haveFullScreenAPI());
    ASSERT_TRUE(WaitForFrame(w));
    QScreen* screen = w->captureWindow()->screen();
    ASSERT_TRUE(screen);

    w->fullScreen().toggleFullScreen();
    ASSERT_TRUE(w->fullScreen().isFullScreen());
    ZetWindow* full = w->fullScreen().fullScreenWindow();
    ASSERT_TRUE(full);
    EXPECT_NE(full, w->captureWindow());
    EXPECT_EQ(w->window(), full);
    EXPECT_TRUE(full->fullScreen());
    EXPECT_TRUE(full->isVisible());
    EXPECT_FALSE(w->captureWindow()->isVisible());
    EXPECT_EQ(full->geometry(), screen->geometry());
    EXPECT_EQ(w->fullScreen().fullScreenDisplayID(), 1u);
    // QWidget::window() climbs the parents to the top, so this shows that the view itself was
    // moved into the other window and not copied.
    EXPECT_EQ(w->imageView()->window(), full);
    EXPECT_EQ(w->logo()->parentWidget(), full->centralWidget());
    EXPECT_EQ(w->logo()->pos(), QPoint(11, 11));
    EXPECT_EQ(w->statusField()->width(), full->centralWidget()->width());
    std::shared_ptr<ZetFrame> first = w->status().currentFrame();
    // As in the native case, the place is checked once a frame has arrived in the new window.
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != first; }));
    EXPECT_EQ(w->imageView()->geometry(), Fit(w, full->centralWidget()));
    // A sheet may move the borderless window; its end puts it back.
    full->move(40, 40);
    w->sheets().infoMessage(QStringLiteral("hello"));
    w->sheets().hideInfoMessage();
    // The window need not be back by the time the sheet is hidden, so the run loop is given turns
    // until its geometry is the screen's again.
    ASSERT_TRUE(Pump([&] { return full->geometry() == screen->geometry(); }));

    w->fullScreen().toggleFullScreen();
    EXPECT_FALSE(w->fullScreen().isFullScreen());
    EXPECT_EQ(w->fullScreen().fullScreenDisplayID(), 0u);
    // Only hidden, not destroyed: full is a plain pointer that is still used here and in the
    // comparison below, so the controller has to keep the window alive between two uses.
    EXPECT_FALSE(full->isVisible());
    EXPECT_TRUE(w->captureWindow()->isVisible());
    EXPECT_EQ(w->imageView()->window(), w->captureWindow());
    EXPECT_EQ(w->window(), w->captureWindow());
    EXPECT_NE(w->logo()->parentWidget(), full->centralWidget());

    // The same display: the same window again.
    w->fullScreen().toggleFullScreen();
    EXPECT_EQ(w->fullScreen().fullScreenWindow(), full);
    // Leaves full screen so that the test ends with the picture back in the capture window.
    w->fullScreen().toggleFullScreen();
}

// ---- Drawer and selection -------------------------------------------------------------------------

class Devices : public SnapWindowTest {
protected:
    // The second simulator goes before the base fixture is torn down. A test that deletes it
    // itself must set sim2_ to null, or it would be deleted twice here.
    void TearDown() override
    {
        if (sim2_) UsbStandin_Delete(sim2_);
        SnapWindowTest::TearDown();
    }
    // The row's preview as a plain pointer, null while the drawer is closed. It does not keep the
    // preview alive, so it must not be used after the drawer closes or the row's device leaves.
    ZetDevicePreview* Preview(const std::shared_ptr<ZetWindowController>& w, int row)
    {
        return w->devices().objectValueForRow(row).get();
    }
    // A simulator apart from sim_: deleting it makes its grabbers vanish together while those of
    // sim_ stay listed.
    UsbStandin* sim2_ = nullptr;
};

// Follows the previews through their life: none while the drawer is closed, created as the table
// draws its rows, captured at the preview rate unless the window shows the device, and destroyed
// when the drawer closes.
TEST_F(Devices, DrawerShowsLivePreviewsAndPicksTheDevice)
{
    AddGrabber(0, "HX20001");
    AddGrabber(1, "HX20002");
    auto w = Window();
    ASSERT_TRUE(w);
    auto devices = list_->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(w->capture(), devices[0]);
    EXPECT_EQ(w->devices().devicePreviewCount(), 0u);
    EXPECT_EQ(Preview(w, 0), nullptr);  // no previews while the drawer is closed
    const int width = w->captureWindow()->width();

    w->devices().toggleDeviceList();
    const int opened = w->captureWindow()->width();
    EXPECT_GT(opened, width);  // the drawer opens beside the picture
    ASSERT_TRUE(w->devices().drawerOpen());
    QTableView* table = w->devices().deviceTable();
    // value(0) gives an invalid index with row -1 when nothing is selected, so a missing selection
    // fails the check instead of reading past an empty list.
    EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 0);
    // The table asks for its rows as it draws them.
    ASSERT_TRUE(Pump([&] { return w->devices().devicePreviewCount() == 2; }));
    ZetDevicePreview* second = Preview(w, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->capture(), devices[1]);
    EXPECT_EQ(second->modelName().toStdString(), devices[1]->device()->productNameString());
    EXPECT_EQ(second->description(),
              ZetDevicePreview_Description(devices[1]->device()->capabilities(), devices[1]->device()->serialNumber(),
                                           devices[1]->device()->grabberId()));
    ASSERT_TRUE(Pump([&] { return second->hasPicture(); }));
    // A grabber only the drawer watches is captured at the preview rate.
    EXPECT_TRUE(second->previewMode(devices[1].get()));
    // The preview rate is a state of the capture itself, so it must be off for a device the window
    // shows, even though that device has a preview in the drawer as well.
    EXPECT_TRUE(devices[1]->previewMode());
    EXPECT_FALSE(devices[0]->previewMode());  // the window's own capture runs at full rate
    ioctl_videomode mode{};
    ASSERT_TRUE(devices[1]->device()->getVideoMode(&mode));
    EXPECT_EQ(second->videoMode().toStdString(), ZetDevice::formatVideoMode(&mode));
    // Each row's view sits over its row in the table.
    ASSERT_TRUE(Pump([&] { return second->view()->parentWidget() == table->viewport(); }));
    // One pixel is taken off each edge: a row of 200x100 at (0, 100) gives a view of 198x98 at (1,
    // 101).
    const QRect row = table->visualRect(table->model()->index(1, 0)).adjusted(1, 1, -1, -1);
    EXPECT_EQ(second->view()->geometry(), row);
    QWidget* view = second->view();
    // repaint() draws at once. Drawing the row again must reuse the view and leave it in place,
    // not make another.
    table->viewport()->repaint();
    EXPECT_EQ(second->view(), view);
    EXPECT_EQ(view->geometry(), row);

    table->selectRow(1);
    EXPECT_EQ(w->capture(), devices[1]);
    // Selecting a row switches the capture at once, but the frame on show can still be the former
    // device's, so the wait is for a frame that names the new one.
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() && w->status().currentFrame()->device() == devices[1]->device(); }));

    // Closed: every preview goes; opened again: they come back.
    std::weak_ptr<ZetDevicePreview> weak = w->devices().objectValueForRow(0);
    w->devices().toggleDeviceList();
    EXPECT_FALSE(w->devices().drawerOpen());
    EXPECT_EQ(w->devices().devicePreviewCount(), 0u);
    // A frame message the capture posted just before holds its preview
    // until the run loop has handled it.
    EXPECT_TRUE(Pump([&] { return weak.expired(); }));
    // The cell must let go of the preview it drew last, or it would be left pointing at a
    // destroyed one.
    EXPECT_EQ(w->devices().deviceListCell()->objectValue(), nullptr);
    EXPECT_LT(w->captureWindow()->width(), opened);  // and gives its room back
    w->devices().toggleDeviceList();
    // The selection survives closing the drawer, so the table still marks the device the window
    // shows.
    EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 1);
    ASSERT_TRUE(Pump([&] { return w->devices().devicePreviewCount() == 2; }));
}

// Switches between a live grabber and one without a signal while the drawer is open. The window
// must resize around the picture alone: the drawer's width and the remaining space are measured
// once and compared after both switches.
TEST_F(Devices, NoSignalPictureIsLaidOutLikeAnyPictureBesideTheOpenDrawer)
{
    AddGrabber(0, "HX20001");
    UsbStandinGrabber* quiet = AddGrabber(1, "HX20002");
    // With a mode of zeros the grabber reports no signal, which is the state waited for below.
    UsbStandin_SetMode(quiet, 0, 0, 0);
    auto w = Window();
    ASSERT_TRUE(w);
    auto devices = list_->devices();
    ASSERT_EQ(devices.size(), 2u);
    ZetWindow* window = w->captureWindow();
    QDockWidget* drawer = w->devices().drawer();
    // The window around the picture beside the drawer: what is neither
    // picture nor drawer stays the same, and so does the drawer.
    const auto around = [&] { return window->width() - w->status().contentSize().width() - drawer->width(); };
    // True once the status wants this content size and the central widget really has it. The two
    // can differ for a while, because Qt lays out on a posted LayoutRequest; sending those
    // requests here makes the layout run within the wait.
    const auto settled = [&](QSizeF content) {
        return Pump([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return w->status().contentSize() == content && window->centralWidget()->geometry().size() == content.toSize();
        });
    };
    // Finds the live grabber by serial number rather than relying on the list's order. live is 0
    // or 1, so 1 - live is the row of the other one.
    const int live = std::string(devices[0]->device()->serialNumber()) == "HX20001" ? 0 : 1;
    w->devices().toggleDeviceList();
    w->devices().deviceTable()->selectRow(live);
    ASSERT_EQ(w->capture(), devices[live]);
    ASSERT_TRUE(WaitForFrame(w));
    ASSERT_TRUE(settled(w->status().contentSize()));
    const QSizeF picture = w->status().contentSize();
    // The live picture has to be wider than the no-signal picture, or the switch below would not
    // have to change the window's width.
    ASSERT_GT(picture.width(), ZetDefaultContentWidth);
    const int drawerWidth = drawer->width();
    const double margin = around();

    // The grabber without a signal: the window takes the no-signal
    // picture's size; the drawer keeps its width.
    w->devices().deviceTable()->selectRow(1 - live);
    ASSERT_TRUE(Pump([&] { return w->lastKnownState() == ZetCaptureState_NoSignal; }));
    EXPECT_TRUE(settled(QSizeF(ZetDefaultContentWidth, ZetDefaultContentHeight))) << w->status().contentSize().width();
    EXPECT_EQ(drawer->width(), drawerWidth);
    EXPECT_EQ(around(), margin);
    // Only x is checked, since y is compared with itself: the picture stays at the left edge and
    // is not pushed aside by the drawer.
    EXPECT_EQ(window->centralWidget()->pos(), QPoint(0, window->centralWidget()->y()));

    // The live grabber again: laid out for its picture.
    w->devices().deviceTable()->selectRow(live);
    ASSERT_TRUE(WaitForFrame(w));
    EXPECT_TRUE(settled(picture)) << w->status().contentSize().width();
    EXPECT_EQ(drawer->width(), drawerWidth);
    EXPECT_EQ(around(), margin);
}

// Five rows are more than the drawer can show, so the table scrolls. Removing and adding a device
// then moves rows, and the preview views, which are separate widgets over the table, have to move
// with them.
TEST_F(Devices, RowsLeavingOrComingLayOutEveryPreviewOverItsRow)
{
    for (int i = 0; i < 4; i++) AddGrabber(i, ("HX2000" + std::to_string(i + 1)).c_str());
    sim2_ = UsbStandin_Create(nullptr);
    ASSERT_TRUE(sim2_);
    ASSERT_TRUE(UsbStandin_AddGrabber(sim2_, 4, "HX20005", USBSTANDIN_TYPE_DVI));
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_EQ(list_->deviceCount(), 5u);
    w->devices().toggleDeviceList();
    QTableView* table = w->devices().deviceTable();
    QWidget* viewport = table->viewport();
    // Each shown preview's view lies over its own row (a hidden one's row
    // is out of sight); no two views in sight overlap.
    const auto laidOut = [&](std::string* why) {
        // Pending layout requests are handled first, so that the views are compared with the rows
        // as they are now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const auto devices = list_->devices();
        std::vector<QRect> shown;
        for (int row = 0; row < static_cast<int>(devices.size()); row++) {
            auto preview = w->devices().existingPreview(devices[static_cast<size_t>(row)]);
            // Rows are drawn on demand, so one may have no preview yet, or a view that has not
            // been put into the viewport; such rows are passed over.
            if (!preview || !preview->view() || preview->view()->parentWidget() != viewport) continue;
            QWidget* view = preview->view();
            const QRect rect = table->visualRect(table->model()->index(row, 0)).adjusted(1, 1, -1, -1);
            const bool visible = rect.intersects(viewport->rect());
            // A visible view must lie exactly on its row. A hidden view is wrong only if its row
            // is in sight: a row scrolled to y -120 with a height of 100 ends above the viewport,
            // so its view may stay hidden.
            if (view->isVisible() ? view->geometry() != rect : visible) {
                *why = "row " + std::to_string(row) + " at " + std::to_string(view->y()) + " over row at " +
                       std::to_string(rect.y()) + (view->isVisible() ? " shown" : " hidden");
                return false;
            }
            // Catches a view left at its old place on top of another row's; just the views in
            // sight so far are compared.
            for (const QRect& other : shown)
                if (visible && view->isVisible() && other.intersects(view->geometry())) {
                    *why = "row " + std::to_string(row) + " overlaps another";
                    return false;
                }
            if (visible && view->isVisible()) shown.push_back(view->geometry());
        }
        return true;
    };
    std::string why;
    // Three and not five, because rows out of sight need not have a preview yet.
    ASSERT_TRUE(Pump([&] { return w->devices().devicePreviewCount() >= 3 && laidOut(&why); })) << why;
    // The last row shown at the bottom of the scrolled table, then its
    // grabber goes: the rows left are drawn where they now are.
    table->selectRow(4);
    table->scrollToBottom();
    ASSERT_TRUE(Pump([&] { return laidOut(&why); })) << why;
    // Confirms that the list is longer than its viewport. Without a scroll offset, losing a row
    // would not test the change of scroll position.
    ASSERT_GT(table->verticalScrollBar()->value(), 0);
    int updates = 0;
    // Counts the drawing requests and paints of the widgets it is installed on. Returning false
    // lets the events go on to those widgets, so watching does not change what is drawn.
    struct Counter : QObject {
        int* count;
        explicit Counter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::UpdateRequest || e->type() == QEvent::Paint) (*count)++;
            return false;
        }
    } counter(&updates);
    // The list is drawn by its viewport and the preview views over its rows
    // (which may cover the viewport whole): either drawing counts.
    viewport->installEventFilter(&counter);
    for (QWidget* view : viewport->findChildren<QWidget*>()) view->installEventFilter(&counter);
    UsbStandin_Delete(sim2_);
    sim2_ = nullptr;
    list_->updateDeviceList();
    ASSERT_TRUE(Pump([&] { return list_->deviceCount() == 4; }));
    // Checked without waiting: by the time the list is seen to be shorter, the views must already
    // lie over the right rows. The second check, after a redraw, makes sure that drawing does not
    // move them off again.
    EXPECT_TRUE(laidOut(&why)) << why;
    EXPECT_TRUE(Pump([&] { return updates > 0; }));
    EXPECT_TRUE(Pump([&] { return laidOut(&why); })) << why;

    // A grabber that comes: its row joins, every view over its own row.
    sim2_ = UsbStandin_Create(nullptr);
    ASSERT_TRUE(sim2_);
    // A new device number and serial number, so this is a newcomer and not the return of the
    // grabber that left.
    ASSERT_TRUE(UsbStandin_AddGrabber(sim2_, 5, "HX20006", USBSTANDIN_TYPE_DVI));
    list_->updateDeviceList();
    ASSERT_TRUE(Pump([&] { return list_->deviceCount() == 5; }));
    EXPECT_TRUE(laidOut(&why)) << why;
    EXPECT_TRUE(Pump([&] { return laidOut(&why); })) << why;
    viewport->removeEventFilter(&counter);
}

// Null is accepted and clears the cell; an object that is not a preview is refused and leaves the
// cell's value as it was.
TEST_F(Devices, CellTakesOnlyPreviews)
{
    ZetDeviceListCell cell;
    QObject other;
    EXPECT_TRUE(cell.setObjectValue(nullptr));
    EXPECT_FALSE(cell.setObjectValue(&other));
    EXPECT_EQ(cell.objectValue(), nullptr);
    cell.drawWithFrame(QRect(0, 0, 10, 10), nullptr);  // nothing to draw
}

// Plays the selection table's rule through the real window: first the shown device leaves while
// another row is selected, then all devices go.
TEST_F(Devices, ListChangesFollowTheSelectionRule)
{
    AddGrabber(0, "HX20001");
    AddGrabber(1, "HX20002");
    sim2_ = UsbStandin_Create(nullptr);
    ASSERT_TRUE(sim2_);
    ASSERT_TRUE(UsbStandin_AddGrabber(sim2_, 2, "HX20003", USBSTANDIN_TYPE_DVI));
    auto w = Window();
    ASSERT_TRUE(w);
    auto devices = list_->devices();  // the last node first
    ASSERT_EQ(devices.size(), 3u);
    ASSERT_STREQ(devices[0]->device()->serialNumber(), "HX20003");
    w->devices().toggleDeviceList();
    EXPECT_EQ(w->capture(), devices[0]);
    // The selection points at row 1 when the shown device leaves (the row
    // was chosen without showing it); row 1 then holds the last device.
    {
        // Blocks the selection model's signals while the row changes, so the window is not told
        // and goes on showing devices[0]. The braces end the blocking before the list changes.
        const QSignalBlocker quiet(w->devices().deviceTable()->selectionModel());
        w->devices().deviceTable()->selectRow(1);
    }
    // All three previews must exist first, or the count of two below would not show that one was
    // removed.
    ASSERT_TRUE(Pump([&] { return w->devices().devicePreviewCount() == 3; }));
    UsbStandin_Delete(sim2_);
    sim2_ = nullptr;
    list_->updateDeviceList();
    ASSERT_TRUE(Pump([&] { return list_->deviceCount() == 2; }));
    // devices is the copy taken before the change. The shown device is gone (-1), row 1 is
    // selected and two are left, so row 1 is taken; the old rows 1 and 2 are now 0 and 1, which
    // makes it devices[2].
    EXPECT_EQ(w->capture(), devices[2]);
    EXPECT_EQ(w->devices().devicePreviewCount(), 2u);  // the gone device's preview went
    EXPECT_EQ(w->devices().deviceTable()->selectionModel()->selectedRows().value(0).row(), 1);

    // Everything gone: no device, and the drawer says so.
    list_->stopAll();
    // The captures read from the simulator, so each is given up to five seconds to end before the
    // simulator is deleted.
    for (const auto& c : list_->devices()) c->waitUntilEnded(std::chrono::seconds(5));
    UsbStandin_Delete(sim_);
    sim_ = nullptr;
    list_->updateDeviceList();
    ASSERT_TRUE(Pump([&] { return list_->deviceCount() == 0; }));
    EXPECT_EQ(w->capture(), nullptr);
    EXPECT_EQ(w->statusField()->text(), QStringLiteral("Capture device not found"));
    // The table and the box that reports no devices take turns: one is hidden when the other is
    // shown.
    EXPECT_TRUE(w->devices().deviceTable()->isHidden());
    EXPECT_FALSE(w->devices().noDevicesBox()->isHidden());
    EXPECT_EQ(w->devices().devicePreviewCount(), 0u);
}

// ---- Network grabbers --------------------------------------------------------------------------------

class NetworkGrabbers : public Devices {
protected:
    // With both times at 0 a connection does not linger on its progress or prompt, so the tests
    // need not wait for them. They are set outside the fixture, so TearDown has to set them again.
    void SetUp() override
    {
        Devices::SetUp();
        QonConnection_SetMinimumProgress(0);
        QonConnection_SetPromptPause(0);
        recent_ = std::make_unique<QonRecentItems>();
    }
    // The windows get the recent items as a plain pointer, so the items are released after the
    // base teardown. The simulated network grabber is stopped after that, if the test started one.
    void TearDown() override
    {
        Devices::TearDown();
        recent_.reset();
        if (net_) QonSim_Stop(net_);
        QonConnection_SetMinimumProgress(-1);
        QonConnection_SetPromptPause(-1);
    }
    QString StartNetworkGrabber()
    {
        QonSimConfig config;
        config.helloFlags = 0x01;  // no password
        config.serial = "QS-000777";
        net_ = QonSim_Start(config);
        EXPECT_TRUE(net_);
        return QStringLiteral("127.0.0.1:%1").arg(QonSim_Port(net_));
    }
    std::unique_ptr<QonRecentItems> recent_;
    QonSim* net_ = nullptr;
};

// The whole course of a network grabber: connected and shown, remembered in the recent items,
// shown again without a duplicate on a second connect, and removed on disconnect.
TEST_F(NetworkGrabbers, ConnectShowsTheGrabberOnceAndDisconnectTakesItAway)
{
    AddGrabber(0, "HX20001");
    auto w = Window(recent_.get());
    ASSERT_TRUE(w);
    w->devices().toggleDeviceList();
    const QString address = StartNetworkGrabber();

    w->devices().connectNetworkDevice(address);
    ASSERT_TRUE(w->devices().connection());
    // The attempt is over when the connection object is gone, and has succeeded when the list has
    // grown from one device to two. Both are needed, since a failed attempt also drops the
    // connection.
    ASSERT_TRUE(Pump([&] { return !w->devices().connection() && list_->deviceCount() == 2; }))
        << "connection " << bool(w->devices().connection()) << " devices " << list_->deviceCount() << " error "
        << (UI_IsSheetShown(w->sheets().errorSheet())
                ? w->sheets().errorSheet()->findChild<QLabel*>(QStringLiteral("iErrorText"))->text().toStdString()
                : std::string("none"));
    auto net = list_->deviceAtIndex(1);
    ASSERT_TRUE(net && net->device()->isNetworkDevice());
    EXPECT_EQ(w->capture(), net);
    // Its picture shows: the capture runs and the window holds its frames.
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() && w->status().currentFrame()->device() == net->device(); }))
        << "state " << net->state() << " status \"" << w->statusField()->text().toStdString() << "\"";
    EXPECT_EQ(net->state(), ZetCaptureState_Capturing);
    EXPECT_FALSE(w->imageView()->isHidden());
    EXPECT_TRUE(w->statusField()->isHidden());
    EXPECT_TRUE(w->validateAction(QStringLiteral("saveImage:")));
    EXPECT_TRUE(w->validateAction(QStringLiteral("toggleRecording:")));
    EXPECT_EQ(w->devices().deviceTable()->selectionModel()->selectedRows().value(0).row(), 1);
    ASSERT_EQ(recent_->items().size(), 1u);
    EXPECT_EQ(recent_->items()[0]->address(), address);
    EXPECT_EQ(recent_->items()[0]->grabberId().toStdString(), net->device()->grabberIdString());
    // The entry must also have reached the user defaults, not just the list in memory.
    EXPECT_TRUE(UiUserDefaults::standardUserDefaults()->hasKey(QLatin1String(ZetRecentNetworkGrabbersKey)));

    // The same grabber again: the listed capture is shown, no second one.
    w->devices().deviceTable()->selectRow(0);
    // Shows the local grabber first, so that the return to net below can only come from the second
    // connect.
    ASSERT_EQ(w->capture(), list_->deviceAtIndex(0));
    w->devices().connectNetworkDevice(address);
    ASSERT_TRUE(Pump([&] { return !w->devices().connection() && w->capture() == net; }));
    EXPECT_EQ(list_->deviceCount(), 2u);
    EXPECT_EQ(w->devices().deviceTable()->selectionModel()->selectedRows().value(0).row(), 1);

    // Disconnect: the grabber leaves the list, the window shows another.
    EXPECT_TRUE(w->validateAction(QStringLiteral("disconnectNetworkGrabber:")));
    w->devices().disconnectNetworkGrabber();
    ASSERT_TRUE(Pump([&] { return list_->deviceCount() == 1; }));
    EXPECT_EQ(w->capture(), list_->deviceAtIndex(0));
    // Disconnecting takes the device off the list, but net still holds the capture; it is given
    // time to end before TearDown stops the simulator it talks to.
    net->waitUntilEnded(std::chrono::seconds(5));
}

TEST_F(NetworkGrabbers, FailedConnectForgetsTheAddressAndSaysSo)
{
    auto w = Window(recent_.get());
    ASSERT_TRUE(w);
    // A loopback port with no listener, so the attempt is refused without needing a network.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(ClosedTcpPort());
    recent_->addAddress(address, QStringLiteral("QS-OLD"));
    // An entry that did not fail, to show that just the failed address is forgotten and not the
    // whole list.
    recent_->addAddress(QStringLiteral("127.0.0.2"), QStringLiteral("QS-KEPT"));

    w->devices().connectNetworkDevice(address);
    ASSERT_TRUE(w->devices().connection());
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->sheets().errorSheet()); }));
    EXPECT_FALSE(w->devices().connection());
    EXPECT_EQ(w->sheets().errorSheet()->findChild<QLabel*>(QStringLiteral("iErrorText"))->text(),
              QStringLiteral("Failed to connect to %1").arg(address));
    EXPECT_FALSE(recent_->findItemWithAddress(address));
    EXPECT_TRUE(recent_->findItemWithAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(list_->deviceCount(), 0u);
}

// A window shows one sheet at a time, so a new one must close the connect dialog and also give up
// an attempt that is still running.
TEST_F(NetworkGrabbers, ConnectDialogAndOpenSheetsAreCancelledByTheNextSheet)
{
    auto w = Window(recent_.get());
    ASSERT_TRUE(w);
    w->devices().connectNetworkGrabber();
    ASSERT_TRUE(w->devices().connectDialog());
    EXPECT_TRUE(UI_IsSheetShown(w->devices().connectDialog()->panel()));
    w->sheets().infoMessage(QStringLiteral("next"));
    EXPECT_FALSE(w->devices().connectDialog()->panel()->isVisible());
    // A pending attempt is cancelled by the next sheet too.
    const QString address = StartNetworkGrabber();
    // The grabber accepts the connection but never sends its hello, which keeps the attempt
    // pending long enough to be cancelled.
    QonSim_SetFault(net_, QonSimFault::NoHello);
    w->devices().connectNetworkDevice(address);
    ASSERT_TRUE(w->devices().connection());
    w->sheets().infoMessage(QStringLiteral("again"));
    EXPECT_FALSE(w->devices().connection());
    // Lets whatever the cancelled attempt had already posted run, then checks that it did not add
    // a device after all.
    ASSERT_TRUE(Pump([&] { return UI_MainRunLoop()->pendingCount() == 0; }));
    EXPECT_EQ(list_->deviceCount(), 0u);
}

// Goes through the application's controller instead of a window made by the fixture, to show that
// a menu item of the recent list reaches the current window's connect.
TEST_F(NetworkGrabbers, RecentGrabberChosenFromTheMenuIsConnected)
{
    AddGrabber(0, "HX20001");
    // Creating the real controller could start an update check. Silent checks are turned off, and
    // the server is set to a loopback address, so nothing is asked of an outside host.
    defaults_->setBool(ZetUpdateDisableSilentChecksKey, true);
    defaults_->setString(ZetUpdateServerKey, "http://127.0.0.1:1");
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    auto w = controller->currentWindowControler();
    ASSERT_TRUE(w);
    const QString address = StartNetworkGrabber();
    controller->recentItems()->addAddress(address, QStringLiteral("QS-000777"));
    auto item = controller->recentItems()->findItemWithAddress(address);
    ASSERT_TRUE(item && item->menuItem());

    // trigger() does what choosing the item in the menu does, so the connection between item and
    // controller is tested too.
    item->menuItem()->trigger();
    ASSERT_TRUE(Pump([&] { return list_->deviceCount() == 2 && !w->devices().connection(); }));
    auto net = list_->deviceAtIndex(1);
    ASSERT_TRUE(net && net->device()->isNetworkDevice());
    EXPECT_EQ(w->capture(), net);
    // The controller quits before the wait, so the network capture can end while its simulator is
    // still running.
    controller->quit(nullptr);
    net->waitUntilEnded(std::chrono::seconds(5));
}

}  // namespace
