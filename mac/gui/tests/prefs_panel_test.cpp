// The preferences panel offscreen: the toolbar and its views, every control
// writing its item and following it back, the crop rectangle's rules, the
// number texts, the indicator pop-ups and the movie folder sheet.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/gui/ZetPrefsPanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QSpinBox>
#include <QStandardItemModel>

#include <cstdlib>
#include <functional>
#include <ostream>

namespace {

UI_TEST_APPLICATION("zetgui_prefs_panel_tests", "org.halcyx.PrefsPanelTest");

// Fixture with a new settings store, settings object and panel per test, so nothing a test stores
// reaches the next. The panel is built but not shown; tests that need a window show it themselves.
class PrefsPanel : public testing::Test {
protected:
    void SetUp() override
    {
        defaults_ = std::make_shared<ZetMemoryDefaults>();
        // A fixed list of two codecs instead of the installed ones makes codec index 1 valid on
        // whatever machine runs the tests.
        prefs_ = ZetPrefs::prefsWithDefaults(
            defaults_, {ZetCompDesc::withName("First codec", "mp4v"), ZetCompDesc::withName("Second codec", "avc1")});
        panel_ = ZetPrefsPanel::panelWithPrefs(prefs_);
        ASSERT_TRUE(panel_);
    }
    template <class T>
    T* Control(const char* name)
    {
        // The cast gives null for a control of another class as well as for a missing one, and the
        // failure message carries the name asked for.
        auto* c = qobject_cast<T*>(panel_->control(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    // The user's action of a control, as the control sends it.
    void Send(const char* action, QObject* control) { ASSERT_TRUE(UI_SendAction(panel_.get(), action, control)); }
    // Setting the text from code does not count as finished editing in Qt, so the field's action
    // is sent by hand afterwards, as if the user had typed and confirmed.
    void Type(const char* field, const char* action, const char* text)
    {
        auto* f = Control<QLineEdit>(field);
        f->setText(QString::fromUtf8(text));
        Send(action, f);
    }

    // Kept next to the settings so that a test can count the writes that reach the store.
    std::shared_ptr<ZetMemoryDefaults> defaults_;
    std::shared_ptr<ZetPrefs> prefs_;
    std::unique_ptr<ZetPrefsPanel> panel_;
};

// ---- Views ---------------------------------------------------------------------------------------

TEST_F(PrefsPanel, ToolbarOffersFourViewsAndSwitchesThem)
{
    // The audio view is missing here on purpose: the end of this test reaches it through
    // selectAudioView instead.
    const QStringList ids = {"GeneralViewIdentifier", "KVMViewIdentifier", "RecordingViewIdentifier",
                             "AdvancedViewIdentifier"};
    QStringList shown;
    for (UiToolbarItem* item : panel_->toolbar()->items()) shown << item->itemIdentifier();
    EXPECT_EQ(shown, ids);
    EXPECT_EQ(panel_->toolbar()->itemWithIdentifier("KVMViewIdentifier")->toolTip(), QStringLiteral("KVM settings"));
    // No view is chosen until the panel is first shown; that first showPanel picks the general
    // view.
    EXPECT_EQ(panel_->currentView(), nullptr);

    panel_->showPanel();
    EXPECT_TRUE(panel_->panel()->isVisible());
    ASSERT_NE(panel_->currentView(), nullptr);
    EXPECT_EQ(panel_->currentView()->objectName(), QStringLiteral("iGeneralPrefsView"));
    // Read once the panel is visible, as the reference for the position checks after the views
    // change.
    const QPoint top = panel_->panel()->pos();
    // The general view comes last because it is already showing when the loop starts; at the end,
    // selecting it is a real change.
    struct Row {
        const char* item;
        const char* view;
    } rows[] = {{"KVMViewIdentifier", "iKVMPrefsView"},
                {"RecordingViewIdentifier", "iRecordingPrefsView"},
                {"AdvancedViewIdentifier", "iAdvancedPrefsView"},
                {"GeneralViewIdentifier", "iGeneralPrefsView"}};
    for (const Row& r : rows) {
        panel_->toolbar()->itemWithIdentifier(r.item)->trigger();
        EXPECT_EQ(panel_->currentView()->objectName(), QString::fromLatin1(r.view)) << r.item;
        EXPECT_EQ(panel_->toolbar()->selectedItemIdentifier(), QString::fromLatin1(r.item));
        EXPECT_TRUE(panel_->currentView()->isVisible());
        EXPECT_EQ(panel_->panel()->pos(), top) << r.item;  // the top edge stays
    }
    // Showing again keeps the view; the audio view is not offered but works.
    panel_->selectKVMView();
    // KVM is chosen before showing again because the first showPanel picked the general view; a
    // panel that fell back to that choice would fail here.
    panel_->showPanel();
    EXPECT_EQ(panel_->currentView()->objectName(), QStringLiteral("iKVMPrefsView"));
    // The old view is remembered so that it can be checked as hidden after the switch, not merely
    // replaced as the current one.
    QWidget* kvm = panel_->currentView();
    panel_->selectAudioView();
    EXPECT_EQ(panel_->currentView()->objectName(), QStringLiteral("iAudioPrefsView"));
    EXPECT_FALSE(kvm->isVisible());
}

// ---- Control to item -------------------------------------------------------------------------------

enum Kind { Check, PopUp, Field };
// One control's round trip. The value is put into the control and its action sent, stored checks
// the settings, setBack changes the item directly, and shows checks that the control followed. For
// CaptureFormat: index 1 is sent and captureFormat() must be 1, then the item is set to 0 and the
// pop-up must show index 0. The value and the one setBack writes must differ, or shows would pass
// without the control having moved.
struct ControlCase {
    const char* name;
    const char* control;
    const char* action;
    // Selects the widget class the test casts to and how value is applied to it.
    Kind kind;
    int value;  // check state, pop-up index or typed number
    std::function<bool(const ZetPrefs&)> stored;
    std::function<void(ZetPrefs&)> setBack;  // sets the item the other way
    std::function<bool(QObject*)> shows;     // the control after setBack
};
// googletest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
// KVMModifierShift ticks only one box yet expects 1 | 2 = 3, so fresh settings must already hold
// one of those bits and the action must keep it. Setting 4 | 8 = 12 then clears both, and the
// Shift box must go off. MaxFps types 25, which a float holds exactly, so == is sound; 29.97f is
// not exact, and the field shows "29.97" because the text is rounded to two decimals. MovieCodec
// needs the fixture's second codec for its index 1.
const ControlCase kControlCases[] = {
    {"CaptureFormat", "iCaptureFormatPopUp", "captureFormatChanged:", PopUp, 1,
     [](const ZetPrefs& p) { return p.captureFormat() == 1; }, [](ZetPrefs& p) { p.setCaptureFormat(0); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 0; }},
    {"ImageRotation", "iImageRotationPopUp", "imageRotationChanged:", PopUp, 3,
     [](const ZetPrefs& p) { return p.imageRotation() == 3; }, [](ZetPrefs& p) { p.setImageRotation(1); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 1; }},
    {"CropEnabled", "iCropEnableCheckBox", "toggleHardwareCropping:", Check, 1,
     [](const ZetPrefs& p) { return p.cropEnabled(); }, [](ZetPrefs& p) { p.setCropEnabled(false); },
     [](QObject* c) { return !qobject_cast<QCheckBox*>(c)->isChecked(); }},
    {"LimitFrameRate", "iLimitFrameRateCheckBox", "toggleLimitFrameRate:", Check, 0,
     [](const ZetPrefs& p) { return !p.limitFrameRate(); }, [](ZetPrefs& p) { p.setLimitFrameRate(true); },
     [](QObject* c) { return qobject_cast<QCheckBox*>(c)->isChecked(); }},
    {"MaxFps", "iMaxFpsField", "maxFpsChanged:", Field, 25, [](const ZetPrefs& p) { return p.maxFps() == 25.0f; },
     [](ZetPrefs& p) { p.setMaxFps(29.97f); },
     [](QObject* c) { return qobject_cast<QLineEdit*>(c)->text() == QStringLiteral("29.97"); }},
    {"StartInFullScreen", "iStartInFullScreenCheckBox", "toggleStartInFullScreen:", Check, 1,
     [](const ZetPrefs& p) { return p.startInFullScreen(); }, [](ZetPrefs& p) { p.setStartInFullScreen(false); },
     [](QObject* c) { return !qobject_cast<QCheckBox*>(c)->isChecked(); }},
    {"KVMSupport", "iKVMSupportEnabledCheckBox", "toggleKVMSupport:", Check, 0,
     [](const ZetPrefs& p) { return !p.kvmSupportEnabled(); }, [](ZetPrefs& p) { p.setKVMSupportEnabled(true); },
     [](QObject* c) { return qobject_cast<QCheckBox*>(c)->isChecked(); }},
    {"KVMAutoAction", "iKVMAutoActionPopUp", "kvmAutoActionChanged:", PopUp, 2,
     [](const ZetPrefs& p) { return p.kvmAutoAction() == 2; }, [](ZetPrefs& p) { p.setKVMAutoAction(1); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 1; }},
    {"KVMTrigger", "iKVMTriggerEventPopUp", "kvmTriggerChanged:", PopUp, 1,
     [](const ZetPrefs& p) { return p.kvmTrigger() == 1; }, [](ZetPrefs& p) { p.setKVMTrigger(2); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 2; }},
    {"KVMModifierShift", "iKVMTriggerEventModShift", "kvmTriggerModChanged:", Check, 1,
     [](const ZetPrefs& p) { return p.kvmTriggerModifiers() == (1 | 2); },
     [](ZetPrefs& p) { p.setKVMTriggerModifiers(4 | 8); },
     [](QObject* c) { return !qobject_cast<QCheckBox*>(c)->isChecked(); }},
    {"MovieCodec", "iRecordingCodecPopUp", "movieCodecChanged:", PopUp, 1,
     [](const ZetPrefs& p) { return p.movieCodecIndex() == 1; }, [](ZetPrefs& p) { p.setMovieCodecIndex(0); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 0; }},
    {"MovieQuality", "iRecordingQualityPopUp", "movieQualityChanged:", PopUp, 4,
     [](const ZetPrefs& p) { return p.movieQualityIndex() == 4; }, [](ZetPrefs& p) { p.setMovieQualityIndex(1); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 1; }},
    {"DataRateUnit", "iDataRateUnitPopUp", "dataRateUnitChanged:", PopUp, 1,
     [](const ZetPrefs& p) { return p.dataRateUnitIndex() == 1; }, [](ZetPrefs& p) { p.setDataRateUnitIndex(3); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 3; }},
    {"CheckInterval", "iVideoModeCheckIntervalField", "videoModeCheckIntervalChanged:", Field, 7,
     [](const ZetPrefs& p) { return p.videoModeCheckInterval() == 7.0f; },
     [](ZetPrefs& p) { p.setVideoModeCheckInterval(20); },
     [](QObject* c) { return qobject_cast<QLineEdit*>(c)->text() == QStringLiteral("20"); }},
    {"AutoReconnect", "iAutoReconnectCheckBox", "toggleAutoReconnect:", Check, 1,
     [](const ZetPrefs& p) { return p.autoReconnect(); }, [](ZetPrefs& p) { p.setAutoReconnect(false); },
     [](QObject* c) { return !qobject_cast<QCheckBox*>(c)->isChecked(); }},
    {"AudioSource", "iAudioSource", "audioSourceChanged:", PopUp, 1,
     [](const ZetPrefs& p) { return p.audioSource() == 1; }, [](ZetPrefs& p) { p.setAudioSource(0); },
     [](QObject* c) { return qobject_cast<QComboBox*>(c)->currentIndex() == 0; }},
};
// Takes the fixture's SetUp along, so each row of the table runs against its own new panel and
// settings.
class PrefsControl : public PrefsPanel, public testing::WithParamInterface<ControlCase> {};
TEST_P(PrefsControl, WritesItsItemAndFollowsIt)
{
    const ControlCase& c = GetParam();
    QObject* control = panel_->control(c.control);
    ASSERT_NE(control, nullptr);
    // These setters change the widget as code does, not as a user does: Qt sends no clicked,
    // activated or editingFinished signal for them. The action is therefore sent explicitly after
    // the switch.
    switch (c.kind) {
    case Check: qobject_cast<QCheckBox*>(control)->setChecked(c.value != 0); break;
    case PopUp: qobject_cast<QComboBox*>(control)->setCurrentIndex(c.value); break;
    case Field: qobject_cast<QLineEdit*>(control)->setText(QString::number(c.value)); break;
    }
    Send(c.action, control);
    EXPECT_TRUE(c.stored(*prefs_));
    c.setBack(*prefs_);
    // No event loop runs between setBack and this check, so the panel has to update the control
    // while the setter is still being called, not in a later event.
    EXPECT_TRUE(c.shows(control));
}
// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Items, PrefsControl, testing::ValuesIn(kControlCases),
                         [](const testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

TEST_F(PrefsPanel, OutOfRangePopUpIndexesAreIgnored)
{
    // Each index is the first one past the accepted range. Rotation, for instance, stores 3 in the
    // control cases above, and 4 must be refused here.
    struct Row {
        const char* control;
        const char* action;
        int index;
    } rows[] = {{"iCaptureFormatPopUp", "captureFormatChanged:", 2},
                {"iImageRotationPopUp", "imageRotationChanged:", 4},
                {"iKVMAutoActionPopUp", "kvmAutoActionChanged:", 3},
                {"iKVMTriggerEventPopUp", "kvmTriggerChanged:", 3}};
    // Comparing the number of writes is stricter than comparing values: it also catches an action
    // that writes an unchanged value again.
    const int writes = defaults_->writeCount();
    for (const Row& r : rows) {
        // The pop-up is padded with extra rows until the index exists. Without them Qt would leave
        // nothing selected, and the action would see -1 instead of the number under test. With two
        // rows and index 2, one row is added.
        auto* popUp = Control<QComboBox>(r.control);
        while (popUp->count() <= r.index) popUp->addItem(QStringLiteral("extra"));
        popUp->setCurrentIndex(r.index);
        Send(r.action, popUp);
    }
    EXPECT_EQ(defaults_->writeCount(), writes);
    EXPECT_EQ(prefs_->captureFormat(), 0);
    EXPECT_EQ(prefs_->imageRotation(), 0);
}

TEST_F(PrefsPanel, KVMOffDisablesItsControlsButNotTheSwitch)
{
    const char* dependents[] = {"iKVMAutoActionPopUp", "iKVMTriggerEventPopUp", "iKVMTriggerEventModCommand",
                                "iKVMTriggerEventModShift", "iKVMTriggerEventModAlt", "iKVMTriggerEventModControl"};
    // Off comes first and on second, so the controls must also come back after having been
    // disabled.
    for (bool on : {false, true}) {
        prefs_->setKVMSupportEnabled(on);
        for (const char* name : dependents) EXPECT_EQ(Control<QWidget>(name)->isEnabled(), on) << name;
        // If the switch were disabled along with the rest, the user could not turn KVM support on
        // again.
        EXPECT_TRUE(Control<QWidget>("iKVMSupportEnabledCheckBox")->isEnabled());
    }
    // Crop fields follow the crop switch, the frame-rate field the limit.
    prefs_->setCropEnabled(false);
    // The width stepper stands for the crop controls here; both directions are checked.
    EXPECT_FALSE(Control<QWidget>("iCropWidthStepper")->isEnabled());
    prefs_->setCropEnabled(true);
    EXPECT_TRUE(Control<QWidget>("iCropWidthStepper")->isEnabled());
    prefs_->setLimitFrameRate(false);
    EXPECT_FALSE(Control<QWidget>("iMaxFpsField")->isEnabled());
}

// ---- Rules -----------------------------------------------------------------------------------------------

struct CropCase {
    // One typed crop value and the rectangle it must lead to. A left edge goes down to a multiple
    // of four (7 becomes 4), while a top edge stays as typed. A typed width is rounded the same
    // way and can change the height too: 10 becomes 8, and height 100 rises to 200, since 8 x 200
    // = 1600; width 640 with height 30 gives 28, the next multiple of four below.
    const char* name;
    // Put straight into the settings before typing. The setter does no rounding to four: the case
    // that starts with width 641 expects 641 back.
    zet_rect start;
    const char* field;
    const char* action;
    const char* typed;
    zet_rect want;
    const char* fieldShows;  // NULL: not checked
};
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }
// The expected sizes keep an area of at least 1600. With width 640, height 3 gives 1920 and
// nothing changes, but height 2 gives only 1280, so the width rises to 1600 / 2 = 800. With width
// 200, height 7 gives 1400; 1600 / 7 is about 228.6, and the width goes up to 232, because 228 x 7
// = 1596 would still be short. A width of 0 is outside this rule: it is stored as typed and the
// height stays 480.
const CropCase kCropCases[] = {
    {"LeftRoundedDown", {0, 0, 640, 480}, "iCropLeftField", "cropLeftChanged:", "7", {4, 0, 640, 480}, "4"},
    {"LeftZeroStays", {8, 0, 640, 480}, "iCropLeftField", "cropLeftChanged:", "0", {0, 0, 640, 480}, "0"},
    {"TopAsTyped", {0, 0, 640, 480}, "iCropTopField", "cropTopChanged:", "7", {0, 7, 640, 480}, nullptr},
    {"NarrowWidthRaisesHeight", {0, 0, 640, 100}, "iCropWidthField", "cropWidthChanged:", "10", {0, 0, 8, 200}, "8"},
    {"WidthRoundsHeightDown", {0, 0, 320, 30}, "iCropWidthField", "cropWidthChanged:", "640", {0, 0, 640, 28}, "640"},
    {"LowHeightKeptAboveMinimum", {0, 0, 640, 480}, "iCropHeightField", "cropHeightChanged:", "3", {0, 0, 640, 3},
     nullptr},
    {"LowHeightRaisesWidth", {0, 0, 640, 480}, "iCropHeightField", "cropHeightChanged:", "2", {0, 0, 800, 2},
     nullptr},
    {"LowHeightRaisesWidthToAMultipleOfFour", {0, 0, 200, 480}, "iCropHeightField", "cropHeightChanged:", "7",
     {0, 0, 232, 7}, nullptr},
    {"ZeroWidthAsTyped", {0, 0, 640, 480}, "iCropWidthField", "cropWidthChanged:", "0", {0, 0, 0, 480}, "0"},
    // The panel passes it on unchanged (no rounding); the settings' own rule
    // keeps the edges at 0 or above.
    {"NegativeHeightNotRounded", {0, 0, 641, 480}, "iCropHeightField", "cropHeightChanged:", "-5", {0, 0, 641, 0},
     nullptr},
};
class CropRules : public PrefsPanel, public testing::WithParamInterface<CropCase> {};
TEST_P(CropRules, StoreTheRectangle)
{
    const CropCase& c = GetParam();
    prefs_->setCropRectangle(c.start);
    // Goes through the panel's action, since that is where the rounding takes place; writing the
    // rectangle into the settings would bypass it.
    Type(c.field, c.action, c.typed);
    const zet_rect r = prefs_->cropRectangle();
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
    // Where a text is given, the field itself must show the corrected number: after typing 7 for
    // the left edge it reads "4", not what was typed.
    if (c.fieldShows) {
        EXPECT_EQ(Control<QLineEdit>(c.field)->text(), QString::fromLatin1(c.fieldShows));
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, CropRules, testing::ValuesIn(kCropCases),
                         [](const testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

struct NumberCase {
    const char* name;
    double value;
    const char* text;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
// 0.125 has an exact binary form, so it is a true tie between 0.12 and 0.13; rounding halves to
// even would give 0.12 and fail. 12.10 is the same double as 12.1, so the case shows that a second
// decimal of zero is not printed, and 30 that a whole number gets no decimal point.
const NumberCase kNumbers[] = {
    {"Whole", 30, "30"}, {"TwoDecimals", 29.97, "29.97"}, {"OneDecimal", 7.5, "7.5"},
    {"Interval", 20, "20"}, {"RoundsHalfUp", 0.125, "0.13"}, {"TrailingZeroDropped", 12.10, "12.1"},
};
// Needs no panel and so does not derive from the fixture: the text function is static and depends
// on its argument alone.
class NumberText : public testing::TestWithParam<NumberCase> {};
TEST_P(NumberText, HasAtMostTwoDecimals)
{
    EXPECT_EQ(ZetPrefsPanel::textForFloatValue(GetParam().value), QString::fromLatin1(GetParam().text));
}
INSTANTIATE_TEST_SUITE_P(Cases, NumberText, testing::ValuesIn(kNumbers),
                         [](const testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.name); });

TEST_F(PrefsPanel, IndicatorPopUpsMapIndexesToTypes)
{
    auto* topLeft = Control<QComboBox>("iRecIndicatorTopLeftPopUp");
    // Guards the lines below, which use row 3 through the model and select row 4.
    ASSERT_GE(topLeft->count(), 5);
    EXPECT_EQ(topLeft->itemText(0), QString::fromUtf8("\u25CF"));
    EXPECT_EQ(topLeft->itemText(1), QStringLiteral("REC"));
    EXPECT_EQ(topLeft->itemText(2), QStringLiteral("Time"));
    // Whether a row can be chosen is a property of its model item; the combo box has no call for
    // it, so the test goes through the standard item model.
    auto* model = qobject_cast<QStandardItemModel*>(topLeft->model());
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->item(3)->isEnabled());  // the separator cannot be chosen
    EXPECT_EQ(topLeft->toolTip(), QStringLiteral("Top left corner"));
    EXPECT_EQ(Control<QComboBox>("iRecIndicatorBottomRightPopUp")->toolTip(), QStringLiteral("Bottom right corner"));

    // The order is that of the positions recIndicatorAt takes: row by row from top left (0) to
    // bottom right (8). The two arrays below follow the same order.
    const char* names[ZetRecIndicatorCount] = {"iRecIndicatorTopLeftPopUp",    "iRecIndicatorTopPopUp",
                                               "iRecIndicatorTopRightPopUp",   "iRecIndicatorLeftPopUp",
                                               "iRecIndicatorCenterPopUp",     "iRecIndicatorRightPopUp",
                                               "iRecIndicatorBottomLeftPopUp", "iRecIndicatorBottomPopUp",
                                               "iRecIndicatorBottomRightPopUp"};
    // Rows 0, 1 and 2 stand for types 1, 2 and 3, one more than the row. Row 4, past the
    // separator, means type 0, and so does -1, a pop-up with nothing selected. At position 2, for
    // example, row 2 must store type 3.
    const int indexes[ZetRecIndicatorCount] = {0, 1, 2, 4, 4, 0, 2, -1, 1};
    const int32_t types[ZetRecIndicatorCount] = {1, 2, 3, 0, 0, 1, 3, 0, 2};
    for (int i = 0; i < ZetRecIndicatorCount; i++) Control<QComboBox>(names[i])->setCurrentIndex(indexes[i]);
    // Sent once, with the top left pop-up as sender, after all the pop-ups have been set. The
    // checks below cover all positions, so the action has to read every pop-up and not just the
    // sender.
    Send("recIndicatorPlacementChanged:", topLeft);
    for (int i = 0; i < ZetRecIndicatorCount; i++) EXPECT_EQ(prefs_->recIndicatorAt(i), types[i]) << names[i];
    // The reverse direction: position 7 had no selection and type 0 until now, and type 3 must
    // bring its pop-up to row 2.
    prefs_->setRecIndicatorAt(7, 3);
    EXPECT_EQ(Control<QComboBox>(names[7])->currentIndex(), 2);
}

TEST_F(PrefsPanel, MovieFolderChangesOnlyWhenAFolderIsChosen)
{
    // The value a cancelled sheet has to leave untouched.
    const std::string before = prefs_->movieFolderPath();
    auto* popUp = Control<QComboBox>("iRecordingPathPopUp");
    // The folder, a separator (no "-" item to choose), "Other...".
    ASSERT_EQ(popUp->count(), 3);
    // Qt marks a combo box separator with this text under the accessible description role, which
    // tells a real separator from an ordinary row with an empty title.
    EXPECT_EQ(popUp->itemData(1, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("separator"));
    EXPECT_TRUE(popUp->itemText(1).isEmpty());
    EXPECT_EQ(popUp->itemText(2), QStringLiteral("Other..."));
    // Choosing the current folder again is not a request for another one, so no sheet may open.
    popUp->setCurrentIndex(0);
    Send("movieFolderPathChanged:", popUp);
    EXPECT_EQ(panel_->folderSheet(), nullptr);

    // A folder that really exists, so that the file dialog can go to it and select it.
    char tmpl[] = "/tmp/prefs_panel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    panel_->panel()->show();  // the sheet's window (no view chosen: the controls stay unique)
    // Cancelling comes first, while the stored path is still the one in before; the confirmed pass
    // then changes it.
    for (bool confirm : {false, true}) {
        popUp->setCurrentIndex(2);
        Send("movieFolderPathChanged:", popUp);
        auto* sheet = qobject_cast<QFileDialog*>(panel_->folderSheet());
        ASSERT_NE(sheet, nullptr);
        // Stands in for the user's choice by making the folder itself the dialog's selection. It
        // is made in both passes, so the cancelled one shows that a selection alone stores
        // nothing.
        sheet->setDirectory(QString::fromLatin1(tmpl));
        sheet->selectFile(QString::fromLatin1(tmpl));
        // 1 confirms the sheet and 0 cancels it.
        UI_EndSheet(sheet, confirm ? 1 : 0);
        // Either way the pop-up returns to the folder's row and does not stay on "Other...", so
        // that entry can be chosen again in the next pass.
        EXPECT_EQ(popUp->currentIndex(), 0);
        EXPECT_EQ(prefs_->movieFolderPath(), confirm ? std::string(tmpl) : before) << confirm;
    }
    // The row shows only the last part of the path, while the tool tip has the full path, which
    // tells apart folders of the same name.
    EXPECT_EQ(popUp->itemText(0), QString::fromLatin1(tmpl).section(QLatin1Char('/'), -1));
    EXPECT_EQ(popUp->toolTip(), QString::fromLatin1(tmpl));
    // QIcon may return a smaller pixmap than requested but does not enlarge one, so asking for 64
    // and getting at most 16 shows that the icon itself was limited to the small size.
    EXPECT_LE(popUp->itemIcon(0).pixmap(QSize(64, 64)).height(), 16);
    // rmdir removes only an empty folder, which is enough because the test puts nothing into it.
    rmdir(tmpl);
}

}  // namespace
