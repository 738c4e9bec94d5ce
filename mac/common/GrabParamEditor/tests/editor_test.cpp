// The capture-parameter editor offscreen, driven through its controls with a
// recording client: the capability table (also from a grabber id through the
// client library's table), the mode page taken out and put back, digital
// signals, ranges, the adjustments and their automatic boxes, the interval
// and threshold fields, grab flags, pop-ups, the custom and standard mode
// tables with the single-mode editor, the current mode's row, reopening,
// the refresh timer and closing.
#include "platform/ui/tests/ui_test_app.h"
#include "grabber/imbrex.h"
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "mac/common/GrabParamEditor/ZetGrabParamModel.h"
#include "mac/common/GrabParamEditor/ZetVideoModeEditor.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTableModel.h"
#include "tobra/tests/test_names.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// QString lives in the global namespace, so this overload has to as well: GoogleTest finds it by
// argument-dependent lookup. With it a failed text comparison prints the quoted string, not raw
// bytes.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The second argument is the bundle identifier under which the last test looks up this program's
// own bundle; the two strings must stay equal.
UI_TEST_APPLICATION("zetgrabparam_ui_tests", "org.halcyx.GrabParamTest");

// A client that writes down what the editor tells it, and can play a device:
// a configuration and a current mode it hands out on every query.
class RecordingClient : public ZetGrabParamEditorClient {
public:
    // Several clients can share one log, which keeps the order of calls between them. The name
    // goes in front of each entry without a separator, so a caller passes it with its trailing
    // space, as in "first ".
    explicit RecordingClient(std::vector<std::string>* log = nullptr, std::string name = "") : name_(std::move(name))
    {
        log_ = log ? log : &own_;
    }
    ~RecordingClient() override
    {
        // The configuration is initialised on the first playDevice() only, so there is nothing to
        // destroy before that.
        if (hasDevice) ZetPrefs_DestroyDeviceConfig(&device);
    }
    void grabParamQuery(ZetGrabParamEditor*, ZetDeviceConfig* params, vesa_videomode* current) override
    {
        log_->push_back(name_ + "query");
        // Without a device the editor's parameters are left as they are, so a refresh then shows
        // what the editor already holds. The current mode is handed out either way.
        if (hasDevice) ZetPrefs_CopyDeviceConfig(params, &device);
        if (current) *current = currentMode;
    }
    void grabParamChanged(ZetGrabParamEditor*) override { log_->push_back(name_ + "changed"); }
    void grabParamEditorDone(ZetGrabParamEditor* editor) override
    {
        log_->push_back(name_ + "done");
        // Both values are taken during the call, because the editor drops its client parameter
        // once the client has been told.
        doneChanged = editor->paramsChanged();
        doneParam = editor->clientParam();
    }
    void playDevice(const ZetDeviceConfig& config)
    {
        // A second call copies over the configuration that is already there, so one test can play
        // several states of a device in turn.
        if (!hasDevice) ZetPrefs_InitDeviceConfig(&device);
        hasDevice = true;
        ZetPrefs_CopyDeviceConfig(&device, &config);
    }
    const std::vector<std::string>& log() const { return *log_; }
    int count(const std::string& what) const
    {
        int n = 0;
        // Compares the whole entry, prefix included: in a shared log a client counts its own calls
        // only. Each comparison adds 0 or 1.
        for (const std::string& s : *log_) n += s == name_ + what;
        return n;
    }

    // All zero stands for no current mode; a test fills it in before opening, or changes it and
    // then calls updateControls().
    vesa_videomode currentMode = {};
    bool doneChanged = false;
    void* doneParam = nullptr;

private:
    // Used when no shared log is passed in; otherwise it stays empty.
    std::vector<std::string> own_;
    std::vector<std::string>* log_;
    std::string name_;
    ZetDeviceConfig device = {};
    bool hasDevice = false;
};

// Fixture that owns one editor, the window it opens on, the caller's configuration and a client. A
// test fills in config and client first and then opens the editor, since the editor works on its
// own copy from then on.
class Editor : public testing::Test {
protected:
    void SetUp() override
    {
        // Number fields are formatted in the default locale; the C locale makes the expected
        // texts, such as "2.5", independent of the machine.
        QLocale::setDefault(QLocale::c());
        editor = ZetGrabParamEditor::create();
        // A fatal failure here keeps the test body from running, so the tests can use the editor
        // without checking it.
        ASSERT_TRUE(editor);
        window.resize(900, 700);
        window.show();
        ASSERT_EQ(ZetPrefs_InitDeviceConfig(&config), 1);
    }
    void TearDown() override
    {
        // The editor goes first, while the configuration, the window and the fixture's client
        // still exist.
        editor.reset();
        ZetPrefs_DestroyDeviceConfig(&config);
        // One test switches to German; without this the next tests in the same process would
        // inherit it.
        QLocale::setDefault(QLocale::c());
    }
    // Looks a control up by its object name and type below the sheet. A missing one is reported by
    // name without stopping the test, so the name is in the output before the caller uses the null
    // pointer.
    template <class T>
    T* W(const char* name) const
    {
        T* w = editor->sheet()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    void Open(uint32_t caps, const zet_adjustment_range* range = nullptr)
    {
        // The client's address also serves as the client parameter, which gives the tests a known
        // pointer to compare when it comes back.
        editor->editParams(&config, range, caps, &client, &client, &window);
        ASSERT_TRUE(editor->isVisible());
    }
    void SetCustomModes(std::vector<vesa_videomode> modes)
    {
        // The array is resized through the preferences library because
        // ZetPrefs_DestroyDeviceConfig() releases it later. The old count is an argument, so
        // numCustomModes may change only after this call.
        config.vm.customModes = ZetPrefs_ReallocVideoModes(config.vm.customModes, config.vm.numCustomModes,
                                                           int32_t(modes.size()));
        config.vm.numCustomModes = int32_t(modes.size());
        // With no modes the array pointer may be null, which memcpy does not allow even for zero
        // bytes.
        if (!modes.empty()) std::memcpy(config.vm.customModes, modes.data(), modes.size() * sizeof(vesa_videomode));
    }
    // Sends a field's action as Return would.
    void Type(const char* field, const QString& text)
    {
        QLineEdit* f = W<QLineEdit>(field);
        f->setFocus();
        // setText() alone does not commit the value; the Return key below does. The handler has
        // finished when keyClick() returns, so a test can check the result at once.
        f->setText(text);
        QTest::keyClick(f, Qt::Key_Return);
    }
    // A check box reacts to clicks on its box and text only: click the box.
    void ClickBox(const char* name)
    {
        QCheckBox* box = W<QCheckBox>(name);
        // Half the height in both directions falls on the box at the left edge: a control 20 high
        // is clicked at (10, 10). The default position, the centre of the widget, could lie to the
        // right of a short text.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->height() / 2, box->height() / 2));
    }
    QTableView* Table(bool custom) const
    {
        return W<QTableView>(custom ? "iCustomVideoModeTable" : "iStandardVideoModeTable");
    }
    ZetVideoModeTableController* Controller(bool custom) const
    {
        return custom ? editor->customVideoModeController() : editor->standardVideoModeController();
    }
    // Clicks the check box cell of a row.
    void ClickTitleCell(bool custom, int row)
    {
        // The click needs a table that is on screen and laid out, so its page comes to the front
        // first. The editor must therefore be open with the mode page present.
        W<QTabWidget>("iTabView")->setCurrentWidget(W<QWidget>("iVgaModesTab"));
        QTableView* t = Table(custom);
        auto* model = qobject_cast<ZetVideoModeTableModel*>(t->model());
        // The column is asked for by its identifier, so the helper does not depend on the order of
        // the columns.
        const QModelIndex index = model->index(row, model->columnOf(QStringLiteral("Title")));
        // Scrolling comes before visualRect(), which gives viewport coordinates: for a row outside
        // the visible part the click would otherwise miss.
        t->scrollTo(index);
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(index).center());
    }
    // Turns a mode's slot in the configuration array into its present table row, or -1 if no row
    // has it. The two differ as soon as the table is sorted, so tests name modes by slot.
    int RowOfIndex(bool custom, int index) const
    {
        for (int r = 0; r < Controller(custom)->numberOfRows(); r++)
            if (Controller(custom)->entryAtRow(r)->index() == index) return r;
        return -1;
    }

    std::unique_ptr<ZetGrabParamEditor> editor;
    QWidget window;
    // The caller's side of the configuration. Edits show up in editor->params(), not here.
    ZetDeviceConfig config = {};
    RecordingClient client;
};

// ---- Capability table ---------------------------------------------------------------------

struct GatingCase {
    const char* name;
    // Read only when byId is false; the cases that go by id leave it at 0.
    uint32_t caps;
    const char* grabberId;  // use editParamsSerialNumber with this id
    // Needed besides grabberId because a null id is a case of its own: the call by id is made
    // without one.
    bool byId;
};

// Prints the case's name in failure messages in place of the bytes of the struct.
void PrintTo(const GatingCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the fixture to the parameter, so each case gets a fresh editor and configuration.
class Gating : public Editor, public testing::WithParamInterface<GatingCase> {};

TEST_P(Gating, ControlsFollowTheCapabilityTable)
{
    const GatingCase& c = GetParam();
    if (c.byId)
        editor->editParamsSerialNumber(&config, c.grabberId, nullptr, &client, nullptr, &window);
    else
        editor->editParams(&config, nullptr, c.caps, &client, nullptr, &window);
    ASSERT_TRUE(editor->isVisible());
    // The word comes from the client library's grabber-id table, or is
    // every bit without an id.
    const uint32_t given = !c.byId ? c.caps : (c.grabberId ? Imbrex_CapsFromGrabberId(c.grabberId) : 0xFFFFFFFFu);
    // The editor keeps the effective word, not the raw one, and the expectations below start from
    // that same word.
    EXPECT_EQ(editor->capabilities(), ZetGrabParam_EffectiveCaps(given));
    // The expected states come from the table function itself. This test thus shows that the
    // controls obey the table, not that the table is right; the next test has its states written
    // out.
    const ZetGrabParamEnables e = ZetGrabParam_Enables(editor->capabilities());
    EXPECT_EQ(W<QCheckBox>("iWideVideoModeCheckBox")->isEnabled(), e.wideVideoMode);
    EXPECT_EQ(W<QCheckBox>("iYCrCbCheckBox")->isEnabled(), e.yCrCb);
    EXPECT_EQ(W<QCheckBox>("iSwapFieldsCheckBox")->isEnabled(), e.swapFields);
    EXPECT_EQ(W<QWidget>("iOffsetGainBox")->isEnabled(), e.offsetGain);
    EXPECT_EQ(W<QWidget>("iPhasePLLBox")->isEnabled(), e.phasePll);
    EXPECT_EQ(W<QWidget>("iCompressionBox")->isEnabled(), e.noiseFilter);
    EXPECT_EQ(W<QWidget>("iDVIModeBox")->isEnabled(), e.digitalMode);
    EXPECT_EQ(W<QWidget>("iVideoInputBox")->isEnabled(), e.videoFormat);
    EXPECT_EQ(W<QWidget>("iSyncLevelBox")->isEnabled(), e.syncLevel);
    EXPECT_EQ(W<QSlider>("iHsyncLevelSlider")->isEnabled(), e.hsyncLevel);
    EXPECT_EQ(W<QSlider>("iVsyncLevelSlider")->isEnabled(), e.vsyncLevel);
    EXPECT_TRUE(W<QWidget>("iShiftBox")->isEnabled());  // never switched
    // The page is either the second tab or absent from the tab view; while absent it can still be
    // found below the sheet by name.
    EXPECT_EQ(W<QTabWidget>("iTabView")->indexOf(W<QWidget>("iVgaModesTab")), e.videoModesPage ? 1 : -1);
    // A disabled pop-up has no selection.
    if (!e.noiseFilter) {
        EXPECT_EQ(W<QComboBox>("iCompressionPopUp")->currentIndex(), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Gating,
    testing::Values(GatingCase{"AnalogOnly", 0x01, nullptr, false}, GatingCase{"KeyboardModel", 0x0B, nullptr, false},
                    GatingCase{"ThresholdBitAlone", 0x1000, nullptr, false},
                    GatingCase{"HorizontalThresholdOnly", 0x1061, nullptr, false},
                    GatingCase{"VideoInput", 0x0200, nullptr, false},
                    GatingCase{"DigitalDetection", 0x0007, nullptr, false},
                    GatingCase{"BoardSerial", 0, "Jup00012", true}, GatingCase{"BuiltInVideo", 0, "VID0", true},
                    GatingCase{"CompositeInputOfATwoInputBoard", 0, "Lyd0007.video", true},
                    GatingCase{"UnknownSerial", 0, "Xyz", true}, GatingCase{"NoGrabberId", 0, nullptr, true}),
    test_names::ByName());

// The sync group on without its level bits (0x41): the group is enabled,
// both of its sliders are not; the analog controls and the mode page show.
TEST_F(Editor, SyncGroupWithoutItsLevelsKeepsBothSlidersOff)
{
    editor->editParams(&config, nullptr, 0x41, &client, nullptr, &window);
    ASSERT_TRUE(editor->isVisible());
    // Here the effective word equals the given one: 0x40 and 0x01 bring in no other bits.
    EXPECT_EQ(editor->capabilities(), 0x41u);
    // The states are literal values, not taken from ZetGrabParam_Enables(), so a changed table
    // entry for this word fails here.
    EXPECT_TRUE(W<QWidget>("iSyncLevelBox")->isEnabled());
    EXPECT_FALSE(W<QSlider>("iHsyncLevelSlider")->isEnabled());
    EXPECT_FALSE(W<QSlider>("iVsyncLevelSlider")->isEnabled());
    EXPECT_TRUE(W<QCheckBox>("iWideVideoModeCheckBox")->isEnabled());
    EXPECT_TRUE(W<QCheckBox>("iYCrCbCheckBox")->isEnabled());
    EXPECT_TRUE(W<QCheckBox>("iSwapFieldsCheckBox")->isEnabled());
    EXPECT_TRUE(W<QWidget>("iOffsetGainBox")->isEnabled());
    EXPECT_TRUE(W<QWidget>("iPhasePLLBox")->isEnabled());
    EXPECT_FALSE(W<QWidget>("iCompressionBox")->isEnabled());
    EXPECT_FALSE(W<QWidget>("iDVIModeBox")->isEnabled());
    EXPECT_FALSE(W<QWidget>("iVideoInputBox")->isEnabled());
    EXPECT_EQ(W<QTabWidget>("iTabView")->indexOf(W<QWidget>("iVgaModesTab")), 1);
}

TEST_F(Editor, ThresholdBitAloneStillShowsBothThresholds)
{
    config.ap.hsyncThreshold = 10;
    config.ap.vsyncThreshold = 200;
    Open(0x1000);
    EXPECT_FALSE(W<QWidget>("iSyncLevelBox")->isEnabled());
    EXPECT_EQ(W<QSlider>("iHsyncLevelSlider")->value(), 10);
    // The fields show the stored 0 to 255 shifted down by 128, while the sliders show it
    // unshifted: 10 gives 10 - 128 = -118, and 200 gives 72.
    EXPECT_EQ(W<QLineEdit>("iHsyncLevelField")->text(), QStringLiteral("-118"));
    EXPECT_EQ(W<QSlider>("iVsyncLevelSlider")->value(), 200);
    EXPECT_EQ(W<QLineEdit>("iVsyncLevelField")->text(), QStringLiteral("72"));
}

TEST_F(Editor, ModePageTakenOutAndPutBackAsTheSecond)
{
    QTabWidget* tabs = W<QTabWidget>("iTabView");
    QWidget* page = W<QWidget>("iVgaModesTab");
    // Read before the first opening takes the page out; after that, index 1 would belong to the
    // page behind it.
    const QString title = tabs->tabText(1);
    const int pages = tabs->count();
    Open(0x0200);
    EXPECT_EQ(tabs->indexOf(page), -1);
    EXPECT_EQ(tabs->count(), pages - 1);
    editor->hide();
    Open(0x0201);
    // Back in its old place, not appended behind the other pages, and with its title, which the
    // tab view loses when a page is removed.
    EXPECT_EQ(tabs->indexOf(page), 1);
    EXPECT_EQ(tabs->tabText(1), title);
    EXPECT_EQ(tabs->count(), pages);
    editor->hide();
    Open(0x0001);  // present: not inserted twice
    EXPECT_EQ(tabs->count(), pages);
}

// ---- Adjustments ---------------------------------------------------------------------------------

TEST_F(Editor, DigitalSignalEmptiesTheAnalogAdjustments)
{
    // Includes the manual bits for shift (0x01), phase (0x02) and offset and gain (0x04), so these
    // adjustments hold values of their own that the digital signal has to hide.
    config.gp.flags = 0x1F;
    config.gp.phase = 9;
    config.gp.hshift = 7;
    client.currentMode = VESA_STD_MODES[45];
    // Bit 0x10 marks the signal as digital. The capability word below does allow the analog
    // controls, so it is the signal alone that turns them off.
    client.currentMode.Type |= 0x10;
    Open(0x01);
    for (const char* field : {"iOffsetField", "iGainField", "iPhaseField", "iPllField"})
        EXPECT_TRUE(W<QLineEdit>(field)->text().isEmpty()) << field;
    for (const char* slider : {"iOffsetSlider", "iGainSlider", "iPhaseSlider", "iPllSlider"})
        EXPECT_EQ(W<QSlider>(slider)->value(), 0) << slider;
    for (const char* box : {"iAutoOffsetGainCheckBox", "iAutoPhaseCheckBox", "iAutoPllCheckBox"})
        EXPECT_FALSE(W<QCheckBox>(box)->isChecked()) << box;
    EXPECT_FALSE(W<QWidget>("iOffsetGainBox")->isEnabled());
    EXPECT_FALSE(W<QWidget>("iPhasePLLBox")->isEnabled());
    // The shift is no analog adjustment here: it keeps its value on a digital signal.
    EXPECT_EQ(W<QLineEdit>("iHShiftField")->text(), QStringLiteral("7"));
    // The pictures show their disabled forms.
    const QPixmap shown = W<QLabel>("iAdjustBrightnessHighImage")->pixmap();
    // QPixmap has no comparison by content, so both sides are turned into images first.
    EXPECT_EQ(shown.toImage(), UI_ImageNamed(QStringLiteral("AdjustBrightnessHighDisabled")).toImage());

    client.currentMode.Type &= ~0x10u;  // the signal goes analog
    // The editor learns of the new mode only by asking the client again, which this call does.
    editor->updateControls();
    EXPECT_TRUE(W<QWidget>("iOffsetGainBox")->isEnabled());
    // The 9 comes back from the parameters: emptying the field changed the display and not the
    // stored phase.
    EXPECT_EQ(W<QLineEdit>("iPhaseField")->text(), QStringLiteral("9"));
    EXPECT_EQ(W<QLabel>("iAdjustBrightnessHighImage")->pixmap().toImage(),
              UI_ImageNamed(QStringLiteral("AdjustBrightnessHigh")).toImage());
}

TEST_F(Editor, DefaultRangesReachSlidersAndLabels)
{
    // No range is passed, so the editor falls back on its default limits, which the table below
    // lists.
    Open(0x01);
    const struct {
        const char *slider, *min, *max;
        int lo, hi;
    } rows[] = {{"iHShiftSlider", "iMinHShiftText", "iMaxHShiftText", -100, 100},
                {"iVShiftSlider", "iMinVShiftText", "iMaxVShiftText", -80, 80},
                {"iOffsetSlider", "iMinOffsetText", "iMaxOffsetText", 0, 63},
                {"iGainSlider", "iMinGainText", "iMaxGainText", 0, 255},
                {"iPhaseSlider", "iMinPhaseText", "iMaxPhaseText", 0, 31},
                {"iPllSlider", "iMinPllText", "iMaxPllText", -100, 100}};
    for (const auto& r : rows) {
        EXPECT_EQ(W<QSlider>(r.slider)->minimum(), r.lo) << r.slider;
        EXPECT_EQ(W<QSlider>(r.slider)->maximum(), r.hi) << r.slider;
        EXPECT_EQ(W<QLabel>(r.min)->text(), QString::number(r.lo)) << r.slider;
        EXPECT_EQ(W<QLabel>(r.max)->text(), QString::number(r.hi)) << r.slider;
    }
    editor->hide();
    zet_adjustment_range range = {};
    // The limits count only together with their valid bit; 0x01 makes the editor take the
    // horizontal ones.
    range.valid_flags = 0x01;
    range.hshift_min = -5, range.hshift_max = 5;
    config.gp.flags = 0x01;  // manual: the field takes input
    Open(0x01, &range);
    EXPECT_EQ(W<QSlider>("iHShiftSlider")->maximum(), 5);
    EXPECT_EQ(W<QLabel>("iMinHShiftText")->text(), QStringLiteral("-5"));
    Type("iHShiftField", QStringLiteral("50"));  // clamped to the range
    // 50 lies above the maximum of 5, so 5 is stored, and the field is rewritten to show what was
    // stored rather than what was typed.
    EXPECT_EQ(editor->params()->gp.hshift, 5);
    EXPECT_EQ(W<QLineEdit>("iHShiftField")->text(), QStringLiteral("5"));
}

TEST_F(Editor, OffsetShowsTheMeanAndEachSliderStoresAllChannels)
{
    config.gp.flags = 0x04;
    // Three different channels, so the mean cannot be mistaken for one fixed channel's raw value
    // by its rule: (10 + 20 + 31) / 3 = 20.33, shown as 20.
    config.gp.offset_r = 10, config.gp.offset_g = 20, config.gp.offset_b = 31;
    config.gp.gain_r = config.gp.gain_g = config.gp.gain_b = 100;
    Open(0x01);
    EXPECT_EQ(W<QLineEdit>("iOffsetField")->text(), QStringLiteral("20"));
    EXPECT_EQ(W<QSlider>("iOffsetSlider")->value(), 20);
    EXPECT_FALSE(W<QCheckBox>("iAutoOffsetGainCheckBox")->isChecked());

    QSlider* offset = W<QSlider>("iOffsetSlider");
    offset->setValue(25);
    // Moving the slider from code does not run its action, so the test calls the handler itself.
    // This is the first of the two changes counted at the end.
    editor->offsetChanged(offset);
    // A reference into the editor's own parameters: the later checks read it again and see each
    // new edit.
    const ioctl_setparams& gp = editor->params()->gp;
    EXPECT_EQ((std::vector<int>{gp.offset_r, gp.offset_g, gp.offset_b, gp.gain_r, gp.gain_g, gp.gain_b}),
              (std::vector<int>{25, 25, 25, 100, 100, 100}));
    // The user's key on the gain slider goes through the slider's action.
    QSlider* gain = W<QSlider>("iGainSlider");
    gain->setFocus();
    // One key step takes the gain from 100 to 101 in all three channels, while the offset stays at
    // 25.
    QTest::keyClick(gain, Qt::Key_Right);
    EXPECT_EQ((std::vector<int>{gp.offset_r, gp.gain_r, gp.gain_g, gp.gain_b}), (std::vector<int>{25, 101, 101, 101}));
    EXPECT_EQ(W<QLineEdit>("iGainField")->text(), QStringLiteral("101"));
    EXPECT_EQ(client.count("changed"), 2);
    EXPECT_TRUE(editor->paramsChanged());
}

TEST_F(Editor, AutomaticBoxLeavesItsControlsDisabled)
{
    config.gp.flags = 0;  // everything automatic
    Open(0x01);
    EXPECT_TRUE(W<QCheckBox>("iAutoOffsetGainCheckBox")->isChecked());
    EXPECT_FALSE(W<QSlider>("iOffsetSlider")->isEnabled());
    EXPECT_FALSE(W<QLineEdit>("iGainField")->isEnabled());
    EXPECT_FALSE(W<QSlider>("iPhaseSlider")->isEnabled());
    EXPECT_FALSE(W<QSlider>("iHShiftSlider")->isEnabled());
    ClickBox("iAutoPhaseCheckBox");
    // A set bit means manual, the reverse of the check box: unchecking the phase box sets 0x02 and
    // frees the slider.
    EXPECT_EQ(editor->params()->gp.flags, 0x02u);
    EXPECT_TRUE(W<QSlider>("iPhaseSlider")->isEnabled());
    EXPECT_EQ(client.log().back(), "changed");
    editor->updateControls();  // a refresh keeps it so
    EXPECT_TRUE(W<QSlider>("iPhaseSlider")->isEnabled());
    // Phase and PLL share a group but are switched separately, so freeing one leaves the other
    // automatic.
    EXPECT_FALSE(W<QSlider>("iPllSlider")->isEnabled());
    ClickBox("iAutoPhaseCheckBox");
    EXPECT_EQ(editor->params()->gp.flags, 0u);
    EXPECT_FALSE(W<QSlider>("iPhaseSlider")->isEnabled());
}

// ---- Settings -------------------------------------------------------------------------------------

TEST_F(Editor, IntervalShownWithItsDecimalsAndTypedValuesKeptWhenPositive)
{
    // The interval is stored in thousandths of the displayed unit: 2500 is shown as 2.5.
    config.ap.tuneInterval = 2500;
    Open(0x01);
    QLineEdit* field = W<QLineEdit>("iAutoAdjustmentIntervalField");
    EXPECT_EQ(field->text(), QStringLiteral("2.5"));
    EXPECT_DOUBLE_EQ(W<QDoubleSpinBox>("iAutoAdjustmentIntervalStepper")->value(), 2.5);
    // Zero is refused: the stored interval stays, the field goes back to it and the client hears
    // nothing.
    Type("iAutoAdjustmentIntervalField", QStringLiteral("0"));
    EXPECT_EQ(editor->params()->ap.tuneInterval, 2500u);
    EXPECT_EQ(field->text(), QStringLiteral("2.5"));
    EXPECT_EQ(client.count("changed"), 0);
    Type("iAutoAdjustmentIntervalField", QStringLiteral("1.234"));
    // All three decimals survive the conversion: 1.234 becomes 1234.
    EXPECT_EQ(editor->params()->ap.tuneInterval, 1234u);
    EXPECT_EQ(field->text(), QStringLiteral("1.234"));
    EXPECT_EQ(client.count("changed"), 1);
    QDoubleSpinBox* stepper = W<QDoubleSpinBox>("iAutoAdjustmentIntervalStepper");
    // 120 is above the default maximum of a QDoubleSpinBox, 99.99, so the stepper needs a wider
    // range of its own or the value would be cut down.
    stepper->setValue(120);
    editor->autoAdjustmentIntervalChanged(stepper);
    EXPECT_EQ(field->text(), QStringLiteral("120"));
    EXPECT_EQ(editor->params()->ap.tuneInterval, 120000u);
}

TEST_F(Editor, IntervalInTheUsersLocale)
{
    // Set before opening, so the first display uses it too. TearDown() puts the C locale back.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    config.ap.tuneInterval = 2500;
    Open(0x01);
    EXPECT_EQ(W<QLineEdit>("iAutoAdjustmentIntervalField")->text(), QStringLiteral("2,5"));
    // The decimal comma has to be read as well as written: "3,25" becomes 3250.
    Type("iAutoAdjustmentIntervalField", QStringLiteral("3,25"));
    EXPECT_EQ(editor->params()->ap.tuneInterval, 3250u);
}

TEST_F(Editor, ThresholdFieldsAreClamped)
{
    Open(0x3041);
    Type("iHsyncLevelField", QStringLiteral("-128"));
    // The lower end of the field: -128 + 128 = 0, which is still in range.
    EXPECT_EQ(editor->params()->ap.hsyncThreshold, 0);
    EXPECT_EQ(W<QSlider>("iHsyncLevelSlider")->value(), 0);
    Type("iHsyncLevelField", QStringLiteral("200"));
    // 200 + 128 = 328 is cut to 255, and the field then shows 255 - 128 = 127 instead of the typed
    // 200.
    EXPECT_EQ(editor->params()->ap.hsyncThreshold, 255);
    EXPECT_EQ(W<QLineEdit>("iHsyncLevelField")->text(), QStringLiteral("127"));
    QSlider* v = W<QSlider>("iVsyncLevelSlider");
    v->setFocus();
    // End moves the slider to its maximum and runs its action, so the stored value and the field
    // must follow as they do for typing.
    QTest::keyClick(v, Qt::Key_End);
    EXPECT_EQ(editor->params()->ap.vsyncThreshold, 255);
    EXPECT_EQ(W<QLineEdit>("iVsyncLevelField")->text(), QStringLiteral("127"));
    // One report for each of the three edits, the clamped one included.
    EXPECT_EQ(client.count("changed"), 3);
}

TEST_F(Editor, GrabFlagClickMakesTheFlagsValid)
{
    // Leftover bits without ZET_PARAMS_GRAB_FLAGS in flags, so they are not valid. The first click
    // must start from zero and not carry them along.
    config.gp.grab_flags = 0x1234;
    Open(0x21);
    ClickBox("iWideVideoModeCheckBox");
    const ioctl_setparams& gp = editor->params()->gp;
    EXPECT_EQ(gp.flags, ZET_PARAMS_GRAB_FLAGS);
    EXPECT_EQ(gp.grab_flags, ZET_GRAB_FLAG_WIDE_MODE);
    // The mask names the flags the user has set one way or the other, and grab_flags holds their
    // values.
    EXPECT_EQ(gp.grab_flags_mask, ZET_GRAB_FLAG_WIDE_MODE);
    ClickBox("iSwapFieldsCheckBox");
    EXPECT_EQ(gp.grab_flags, ZET_GRAB_FLAG_WIDE_MODE | ZET_GRAB_FLAG_SWAP_FIELDS);
    ClickBox("iWideVideoModeCheckBox");
    EXPECT_EQ(gp.grab_flags, ZET_GRAB_FLAG_SWAP_FIELDS);
    // Switching wide mode off clears its value but keeps its mask bit. That tells "off" apart from
    // "not specified".
    EXPECT_EQ(gp.grab_flags_mask, ZET_GRAB_FLAG_WIDE_MODE | ZET_GRAB_FLAG_SWAP_FIELDS);
    editor->updateControls();
    EXPECT_FALSE(W<QCheckBox>("iWideVideoModeCheckBox")->isChecked());
    EXPECT_TRUE(W<QCheckBox>("iSwapFieldsCheckBox")->isChecked());
}

TEST_F(Editor, PopUpsTakeTheUsersChoice)
{
    config.ap.noiseFilter = 2;
    config.ap.videoFormat = 7;  // no such item: no selection
    Open(0x0225);
    QComboBox* noise = W<QComboBox>("iCompressionPopUp");
    EXPECT_EQ(noise->currentIndex(), 2);
    EXPECT_EQ(W<QComboBox>("iVideoInputPopUp")->currentIndex(), -1);
    EXPECT_EQ(W<QComboBox>("iDigitalModePopUp")->currentIndex(), 0);
    noise->setFocus();
    QTest::keyClick(noise, Qt::Key_Down);
    EXPECT_EQ(editor->params()->ap.noiseFilter, 3);
    // An empty selection has no value to store, so the handler must neither write -1 nor report a
    // change.
    noise->setCurrentIndex(-1);
    editor->compressionChanged(noise);  // no selection: nothing
    EXPECT_EQ(editor->params()->ap.noiseFilter, 3);
    // The single report comes from the Down key.
    EXPECT_EQ(client.count("changed"), 1);
}

// ---- Mode tables ------------------------------------------------------------------------------------

vesa_videomode Custom(uint16_t width)
{
    vesa_videomode m = VESA_STD_MODES[18];  // DMT 640x480: custom timings
    // Only the width differs between these modes: it identifies a mode in the checks, and the
    // other fields can be compared with entry 18.
    m.HorAddrTime = width;
    return m;
}

TEST_F(Editor, EightCustomModesDisableAdd)
{
    // Eight is the most custom modes the editor takes, so the list is exactly full.
    SetCustomModes({Custom(640), Custom(644), Custom(648), Custom(652), Custom(656), Custom(660), Custom(664),
                    Custom(668)});
    Open(0x01);
    QPushButton* add = W<QPushButton>("iAddCustomVideoModeButton");
    EXPECT_FALSE(add->isEnabled());
    // Calls the handler past the disabled button: it must check the limit itself and not open the
    // mode editor.
    editor->addCustomVideoMode(add);
    EXPECT_FALSE(editor->videoModeEditor()->isVisible());
    EXPECT_FALSE(W<QPushButton>("iRemoveCustomVideoModeButton")->isEnabled());
    // Removing and editing need a selected row, so the buttons come on only now, full list or not.
    Table(true)->selectRow(3);
    EXPECT_TRUE(W<QPushButton>("iRemoveCustomVideoModeButton")->isEnabled());
    EXPECT_TRUE(W<QPushButton>("iEditCustomVideoModeButton")->isEnabled());
}

TEST_F(Editor, AddingCopiesTheSelectedStandardMode)
{
    Open(0x01);
    const int row = RowOfIndex(false, 45);
    Table(false)->selectRow(row);
    QTest::mouseClick(W<QPushButton>("iAddCustomVideoModeButton"), Qt::LeftButton);
    ZetVideoModeEditor* modeEditor = editor->videoModeEditor();
    ASSERT_TRUE(modeEditor->isVisible());
    // OK without any edit, so the new mode has to match its template byte for byte.
    QTest::mouseClick(modeEditor->sheet()->findChild<QPushButton*>(QStringLiteral("iOkButton")), Qt::LeftButton);
    EXPECT_FALSE(modeEditor->isVisible());
    const ZetDeviceConfig* p = editor->params();
    ASSERT_EQ(p->vm.numCustomModes, 1);
    EXPECT_EQ(std::memcmp(&p->vm.customModes[0], &VESA_STD_MODES[45], sizeof(vesa_videomode)), 0);
    // The list was empty, so the new entry belongs to slot 0, whatever slot its template had.
    EXPECT_EQ(editor->customVideoModeController()->videoModes()[0]->index(), 0);
    EXPECT_EQ(client.count("changed"), 1);
    EXPECT_TRUE(editor->paramsChanged());
    // The standard mode itself is untouched.
    EXPECT_EQ(Controller(false)->entryAtRow(row)->index(), 45);
}

TEST_F(Editor, EditingCustomModeMarksChangedOnlyOnOk)
{
    SetCustomModes({Custom(640), Custom(720)});
    Open(0x01);
    Table(true)->selectRow(1);
    // Kept so that the test can check later that OK changed this very entry and did not replace
    // it.
    const ZetVideoModeEntryRef entry = Controller(true)->selectedMode();
    ASSERT_TRUE(entry);
    QTest::mouseClick(W<QPushButton>("iEditCustomVideoModeButton"), Qt::LeftButton);
    ZetVideoModeEditor* modeEditor = editor->videoModeEditor();
    ASSERT_TRUE(modeEditor->isVisible());
    QTest::mouseClick(modeEditor->sheet()->findChild<QPushButton*>(QStringLiteral("iCancelButton")), Qt::LeftButton);
    // Opening and cancelling the mode editor leaves no trace: no changed flag and no call to the
    // client.
    EXPECT_FALSE(editor->paramsChanged());
    EXPECT_EQ(client.count("changed"), 0);

    // A double click opens it too; OK changes the same entry and its slot.
    QTableView* t = Table(true);
    W<QTabWidget>("iTabView")->setCurrentWidget(W<QWidget>("iVgaModesTab"));
    const QRect cell = t->visualRect(t->model()->index(1, 1));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, cell.center());  // the first click of the two
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_TRUE(modeEditor->isVisible());
    // Filling the field changes nothing yet; the mode editor hands the value over on OK.
    modeEditor->sheet()->findChild<QLineEdit*>(QStringLiteral("iHFrontPorchField"))->setText(QStringLiteral("20"));
    QTest::mouseClick(modeEditor->sheet()->findChild<QPushButton*>(QStringLiteral("iOkButton")), Qt::LeftButton);
    EXPECT_EQ(Controller(true)->videoModes()[1], entry);
    EXPECT_EQ(entry->videoModeDescr()->HorFrontPorch, 20);
    // The entry and the configuration array both hold the mode, and OK has to update the two
    // together. Slot 0 must keep its old value.
    EXPECT_EQ(editor->params()->vm.customModes[1].HorFrontPorch, 20);
    EXPECT_EQ(editor->params()->vm.customModes[0].HorFrontPorch, VESA_STD_MODES[18].HorFrontPorch);
    EXPECT_TRUE(editor->paramsChanged());
}

TEST_F(Editor, RemovalRenumbersSoTheLastModeWritesItsOwnSlot)
{
    SetCustomModes({Custom(640), Custom(720), Custom(800)});
    Open(0x01);
    // Removing slot 1 moves the mode 800 wide from slot 2 to slot 1.
    Table(true)->selectRow(RowOfIndex(true, 1));
    QTest::mouseClick(W<QPushButton>("iRemoveCustomVideoModeButton"), Qt::LeftButton);
    const ZetDeviceConfig* p = editor->params();
    ASSERT_EQ(p->vm.numCustomModes, 2);
    EXPECT_EQ(p->vm.customModes[0].HorAddrTime, 640);
    EXPECT_EQ(p->vm.customModes[1].HorAddrTime, 800);
    // The entry has to take the new number as well. If it kept 2, its next write would go past the
    // two modes that are left.
    EXPECT_EQ(Controller(true)->videoModes()[1]->index(), 1);
    ClickTitleCell(true, RowOfIndex(true, 1));
    // The click clears the enable bit 0x02 through the renumbered entry; slot 0 must not change.
    EXPECT_EQ(p->vm.customModes[1].Type, VESA_STD_MODES[18].Type & ~0x02u);
    EXPECT_EQ(p->vm.customModes[0].Type, VESA_STD_MODES[18].Type);
}

TEST_F(Editor, StandardCheckBoxClickWritesItsSlot)
{
    Open(0x01);
    const int row = RowOfIndex(false, 100);
    ClickTitleCell(false, row);
    // The click flips bit 0x02 only, whichever way the mode started.
    EXPECT_EQ(editor->params()->vm.stdModes[100].Type, VESA_STD_MODES[100].Type ^ 0x02u);
    EXPECT_EQ(client.log().back(), "changed");
    // One mode now differs from others, so the box that stands for all of them shows a mixture.
    EXPECT_EQ(W<QCheckBox>("iStandardEnableDisableButton")->checkState(), Qt::PartiallyChecked);
    // The enable-all button: the mixture goes to all on.
    ClickBox("iStandardEnableDisableButton");
    EXPECT_EQ(W<QCheckBox>("iStandardEnableDisableButton")->checkState(), Qt::Checked);
    // Every slot is checked, so the mode switched singly before is covered too.
    for (int i = 0; i < VESA_NUM_STD_MODES; i++) EXPECT_TRUE(editor->params()->vm.stdModes[i].Type & 0x02) << i;
}

TEST_F(Editor, CurrentModeRowIsBold)
{
    client.currentMode = VESA_STD_MODES[45];
    // These extra bits come from the measurement and not from the mode table, so looking up the
    // current mode must not depend on them.
    client.currentMode.Type |= 0x14;  // supported, measured on a digital input
    Open(0x01);
    auto* model = qobject_cast<ZetVideoModeTableModel*>(Table(false)->model());
    const int row = RowOfIndex(false, 45);
    EXPECT_TRUE(model->data(model->index(row, 1), Qt::FontRole).value<QFont>().bold());
    // Other rows give no font at all, which leaves the view to use its own.
    EXPECT_FALSE(model->data(model->index(RowOfIndex(false, 46), 1), Qt::FontRole).isValid());
    // A zero mode means no signal, and after the refresh no row may stay bold.
    client.currentMode = {};
    editor->updateControls();
    EXPECT_FALSE(model->data(model->index(row, 1), Qt::FontRole).isValid());
}

TEST_F(Editor, RefreshTakesTheDevicesConfigurationKeepingSortAndSelection)
{
    Open(0x01);
    QTableView* t = Table(false);
    W<QTabWidget>("iTabView")->setCurrentWidget(W<QWidget>("iVgaModesTab"));
    // Emits the header's signal directly, which sorts the table without having to aim at the
    // section.
    t->horizontalHeader()->sectionClicked(1);  // sort by refresh rate
    t->selectRow(5);
    const ZetVideoModeEntryRef selected = Controller(false)->selectedMode();
    ZetDeviceConfig device = {};
    ZetPrefs_InitDeviceConfig(&device);
    // Only the adjustments differ from what the editor holds, so the mode list must not be
    // rebuilt: new entries would lose the sort order and the selection.
    device.gp.flags = 0x01;
    device.gp.hshift = 33;
    client.playDevice(device);
    editor->updateControls();
    EXPECT_EQ(W<QLineEdit>("iHShiftField")->text(), QStringLiteral("33"));
    EXPECT_EQ(Controller(false)->selectedMode(), selected);
    // Other modes from the device: the list is taken.
    device.vm.stdModes[0].Type ^= 0x02;
    client.playDevice(device);
    editor->updateControls();
    EXPECT_NE(Controller(false)->selectedMode(), selected);
    EXPECT_EQ(Controller(false)->videoModes()[0]->videoModeDescr()->Type, device.vm.stdModes[0].Type);
    // Values taken over from the device are not the user's edits and must not set the changed
    // flag.
    EXPECT_FALSE(editor->paramsChanged());
    // playDevice() made the client's copy, and this local configuration still has to be released
    // here.
    ZetPrefs_DestroyDeviceConfig(&device);
}

// ---- Opening and closing ---------------------------------------------------------------------------

TEST_F(Editor, ReopeningEndsTheFirstClientBeforeTheSecondStarts)
{
    std::vector<std::string> log;
    // Both write to one log, since two separate logs could not show which call came first.
    RecordingClient first(&log, "first "), second(&log, "second ");
    int param = 0;
    editor->editParams(&config, nullptr, 0x01, &first, &param, &window);
    editor->editParams(&config, nullptr, 0x01, &second, nullptr, &window);
    // The first client is told "done" before the second is asked for anything, so the two sessions
    // never overlap.
    EXPECT_EQ(log, (std::vector<std::string>{"first query", "first done", "second query"}));
    // The first session's parameter is still the one in place during its "done" call.
    EXPECT_EQ(first.doneParam, &param);
    EXPECT_TRUE(editor->isVisible());
}

TEST_F(Editor, DoneGivesTheCopyThenForgetsTheClient)
{
    // Manual shift, so the field accepts the typed value.
    config.gp.flags = 0x01;
    Open(0x01);
    Type("iHShiftField", QStringLiteral("12"));
    EXPECT_EQ(config.gp.hshift, 0);  // the caller's configuration is not touched
    QTest::mouseClick(W<QPushButton>("iDoneButton"), Qt::LeftButton);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(client.log().back(), "done");
    EXPECT_TRUE(client.doneChanged);
    EXPECT_EQ(client.doneParam, &client);
    // Cleared after the "done" call, in which the client could still read it.
    EXPECT_EQ(editor->clientParam(), nullptr);
    // The edited copy outlives the session, so the caller can fetch the result after closing.
    EXPECT_EQ(editor->params()->gp.hshift, 12);
    editor->updateControls();  // no client: nobody asked
    // The one query is from opening; the refresh above added none.
    EXPECT_EQ(client.count("query"), 1);
    // Opened again without a configuration: the copy stays, the flag starts clear.
    editor->editParams(nullptr, nullptr, 0x01, &client, nullptr, &window);
    EXPECT_EQ(W<QLineEdit>("iHShiftField")->text(), QStringLiteral("12"));
    EXPECT_FALSE(editor->paramsChanged());
    // Escape ends the session as the Done button does, with its own "done" call.
    QTest::keyClick(editor->sheet(), Qt::Key_Escape);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(client.count("done"), 2);
}

TEST_F(Editor, PeriodicRefreshAsksTheClientUntilHidden)
{
    Open(0x01);
    editor->setPeriodicUpdatedInterval(0.005);
    // The first query comes from opening, so four mean that the timer has fired at least three
    // times. The long limit leaves room for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return client.count("query") >= 4; }, 5000));
    editor->hide();
    const int asked = client.count("query");
    // Lets the event loop run on, so that a timer still active after hiding would show up in the
    // count.
    QTest::qWait(30);
    EXPECT_EQ(client.count("query"), asked);
    editor->setPeriodicUpdatedInterval(0);
}

TEST_F(Editor, HidingCancelsASingleModeEditStillUp)
{
    Open(0x01);
    // The handler works without a sender, so no button is needed.
    editor->addCustomVideoMode(nullptr);
    ASSERT_TRUE(editor->videoModeEditor()->isVisible());
    editor->hide();
    EXPECT_FALSE(editor->videoModeEditor()->isVisible());
    // The unfinished mode is dropped: hiding counts as Cancel, not as OK.
    EXPECT_EQ(editor->params()->vm.numCustomModes, 0);
    EXPECT_EQ(client.log().back(), "done");
}

TEST_F(Editor, NoWindowEndsAtOnce)
{
    // Without a window there is nothing to open on. The client is still told "done", so a caller
    // that waits for the end of the session gets it.
    editor->editParams(&config, nullptr, 0x01, &client, nullptr, nullptr);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(client.log().back(), "done");
}

TEST(EditorBundle, MissingInterfaceFileGivesNoEditor)
{
    // An empty folder as bundle holds no interface file, so create() must return null instead of a
    // half-built editor.
    QTemporaryDir empty;
    EXPECT_EQ(ZetGrabParamEditor::create(UiBundle::bundleWithPath(empty.path())), nullptr);
    const UiBundle* own = UiBundle::bundleWithIdentifier(QStringLiteral("org.halcyx.GrabParamTest"));
    // The counterpart: with a bundle that has the file the same call succeeds, so the null above
    // is due to the bundle and not to passing one explicitly.
    EXPECT_TRUE(ZetGrabParamEditor::create(own));
}

} // namespace
