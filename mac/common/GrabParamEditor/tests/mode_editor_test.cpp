// The single-mode editor sheet offscreen: classification on opening, the
// three states and what each shows, standard recalculation with its
// rounding and floors, custom timings with the exact frequency and the
// polarities, ending with OK, Cancel or Escape, and the 1024x768 at 60 Hz
// reference mode as the sheet shows it.
#include "mac/common/Config/src/zetcom_cvt.h"
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "mac/common/GrabParamEditor/ZetVideoModeEditor.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>

#include <cstring>
#include <string>
#include <vector>

// Declared at global scope because GoogleTest finds PrintTo by argument type and QString lives
// there; inside the anonymous namespace below it would not be found that way.
void PrintTo(const QString& s, std::ostream* os);

namespace {

// Each test gets its own editor and shows it over window. Tests act through Open, Recalculate and
// Click, then read the working mode, the widgets by object name, and what the completion left in
// endings and result.
class ModeEditor : public testing::Test {
protected:
    void SetUp() override
    {
        owner = ZetGrabParamEditor::create();
        ASSERT_TRUE(owner);
        editor = owner->videoModeEditor();
        window.resize(600, 500);
        window.show();
    }
    // Runs before the members are destroyed, so the editor goes while the window its sheet was
    // opened on still exists.
    void TearDown() override { owner.reset(); }

    // Finds a widget by object name and type. Null means that one of the two is wrong, and the
    // failure gives the name.
    template <class T>
    T* W(const char* name) const
    {
        T* w = editor->sheet()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    // Editable values are line edits and fixed ones labels, so the line edit is tried first,
    // without an expectation; only the fallback to a label reports a missing name.
    QString Text(const char* name) const
    {
        if (auto* field = editor->sheet()->findChild<QLineEdit*>(QString::fromLatin1(name))) return field->text();
        return W<QLabel>(name)->text();
    }
    // The completion copies videoMode() into result because the editor returns null again once the
    // completion is over. Each ending is appended, so a completion that came twice, or not at all,
    // shows in endings.
    void Open(const ZetVideoModeEntryRef& entry)
    {
        editor->editVideoMode(entry, &window, [this](ZetVideoModeEditor* e, bool ok) {
            endings.push_back(ok);
            result = e->videoMode();
        });
        ASSERT_TRUE(editor->isVisible());
    }
    // Setting text from code does not count as finished editing in Qt, so the recalculation is
    // requested with the field as its sender. It reads the other fields as well, which lets tests
    // fill several first and recalculate once.
    void Recalculate(const char* field, const QString& text)
    {
        W<QLineEdit>(field)->setText(text);
        editor->recalculateTimings(W<QLineEdit>(field));
    }
    // A check box reacts to clicks on its box and text only: click the box.
    void Click(const char* button)
    {
        QAbstractButton* b = W<QAbstractButton>(button);
        const QPoint at = qobject_cast<QCheckBox*>(b) ? QPoint(b->height() / 2, b->height() / 2) : b->rect().center();
        QTest::mouseClick(b, Qt::LeftButton, {}, at);
    }
    static ZetVideoModeEntryRef Entry(const vesa_videomode& m) { return ZetVideoModeEntry::videoMode(&m, 3); }
    // Takes whole hertz while the formula takes millihertz: 60 goes in as 60000. Expected modes
    // are computed this way instead of being typed in as numbers.
    static vesa_videomode Cvt(int w, int h, int hz, bool interlaced, bool reduced)
    {
        const ioctl_videomode in = {w, h, hz * 1000};
        vesa_videomode out = {};
        EXPECT_EQ(zetcom_cvt(&in, interlaced, reduced, &out), 1);
        return out;
    }
    // Compares every byte of the record, so one differing Type bit or one millihertz is enough to
    // fail.
    static bool Same(const vesa_videomode& a, const vesa_videomode& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    std::unique_ptr<ZetGrabParamEditor> owner;
    ZetVideoModeEditor* editor = nullptr;
    QWidget window;
    std::vector<bool> endings;
    ZetVideoModeEntryRef result;
};

TEST_F(ModeEditor, NoEntryOpensTheDefaultModeAsStandardWithoutDetails)
{
    Open(nullptr);
    // The state numbers in these tests are 1 for standard timings with the details open, 2 for
    // custom timings and 3 for standard timings with the details closed.
    EXPECT_EQ(editor->state(), 3);
    EXPECT_TRUE(W<QCheckBox>("iStandardButton")->isChecked());
    EXPECT_FALSE(W<QCheckBox>("iReducedBlankingButton")->isChecked());
    // isHidden() asks for the widget's own flag, not whether it can be seen, so the answer does
    // not depend on its parents.
    EXPECT_TRUE(W<QWidget>("iDetailsBox")->isHidden());
    EXPECT_FALSE(W<QWidget>("iDetailsButtonBackground")->isHidden());
    EXPECT_EQ(Text("iWidthField"), QStringLiteral("640"));
    EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("60"));
    EXPECT_EQ(Text("iRefreshRateLabel"), QStringLiteral("Refresh rate:"));
    Click("iOkButton");
    EXPECT_EQ(endings, std::vector<bool>{true});
    ASSERT_TRUE(result);
    // No entry was passed in, so OK makes a new one, and -1 says that it has no place in a list.
    EXPECT_EQ(result->index(), -1);
    EXPECT_TRUE(Same(*result->videoModeDescr(), ZetVideoModeEditor_DefaultMode()));
    EXPECT_EQ(editor->videoMode(), nullptr);  // only inside the completion
}

struct OpenCase {
    const char* name;
    uint32_t flip;  // Type bits changed in a reduced-blanking CVT mode
    int state;
    bool reducedBox;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class OpensInItsForm : public ModeEditor, public testing::WithParamInterface<OpenCase> {};

// The flip is an XOR on a mode straight from the formula, so 0x02, which is set there, gets
// cleared while 0x100 gets set. The size and timings stay the same, so only the Type word decides
// the form.
TEST_P(OpensInItsForm, ReducedBlankingModeAndItsVariants)
{
    vesa_videomode m = Cvt(1280, 720, 60, false, true);
    m.Type ^= GetParam().flip;
    Open(Entry(m));
    EXPECT_EQ(editor->state(), GetParam().state);
    EXPECT_EQ(W<QCheckBox>("iReducedBlankingButton")->isChecked(), GetParam().reducedBox);
    EXPECT_EQ(W<QToolButton>("iDetailsDisclosureButton")->isChecked(), GetParam().state == 2);
    if (GetParam().state == 2) {
        EXPECT_EQ(Text("iRefreshRateLabel"), QStringLiteral("Actual frequency:"));
        // The same 59979 mHz appears in two ways: custom timings show it exactly as 59.979,
        // standard ones as the whole rate above it, 60.
        EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("59.979"));
        EXPECT_FALSE(W<QWidget>("iHFrontPorchField")->isHidden());
        EXPECT_TRUE(W<QWidget>("iHFrontPorchText")->isHidden());
        EXPECT_TRUE(W<QWidget>("iReducedBlankingButton")->isHidden());
    } else {
        EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("60"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    TypeBits, OpensInItsForm,
    testing::Values(OpenCase{"AsComputed", 0, 3, true}, OpenCase{"WithoutEnabledBitIsCustom", 0x02, 2, false},
                    OpenCase{"WithSwapFieldsBitIsCustom", 0x100, 2, false},
                    OpenCase{"SupportedBitStillStandard", 0x04, 3, true},
                    OpenCase{"DigitalBitStillStandard", 0x10, 3, true}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(ModeEditor, LeavingCustomTimingsRoundsTheFrameRateUp)
{
    Open(Entry(VESA_STD_MODES[4]));  // 700x486 interlaced, 59940 mHz fields: custom
    ASSERT_EQ(editor->state(), 2);
    EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("59.94"));
    EXPECT_FALSE(W<QWidget>("iSwapFieldsButton")->isHidden());
    Click("iStandardButton");
    EXPECT_EQ(editor->state(), 1);  // the disclosure is on for a custom mode
    // 59940 mHz counts fields, two to a frame: 29.97 frames a second, rounded up to 30. The actual
    // frequency below still counts fields.
    EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("30"));
    EXPECT_EQ(Text("iRefreshRateLabel"), QStringLiteral("Refresh rate:"));
    EXPECT_EQ(Text("iActualFrequencyValue"), QStringLiteral("59.94 Hz"));
    EXPECT_TRUE(W<QWidget>("iSwapFieldsButton")->isHidden());
    Click("iDetailsDisclosureButton");
    EXPECT_EQ(editor->state(), 3);
    Click("iDetailsButton");  // the text beside the triangle turns it too
    EXPECT_EQ(editor->state(), 1);
    EXPECT_TRUE(W<QToolButton>("iDetailsDisclosureButton")->isChecked());
}

TEST_F(ModeEditor, StandardRecalculationRoundsTheSizeAndFloorsSmallValues)
{
    Open(nullptr);
    // Not recalculated on its own: the width's recalculation below must pick up 767 too and take
    // both to 1368 x 768.
    W<QLineEdit>("iHeightField")->setText(QStringLiteral("767"));
    Recalculate("iWidthField", QStringLiteral("1366"));
    EXPECT_TRUE(Same(editor->workingMode(), Cvt(1368, 768, 60, false, false)));
    EXPECT_EQ(Text("iHActiveAreaText"), QStringLiteral("1368"));
    EXPECT_EQ(Text("iVActiveAreaText"), QStringLiteral("768"));

    Recalculate("iWidthField", QStringLiteral("100"));
    // Below the floor the blanking is computed for 160, but the record keeps the typed width of
    // 100. The total must therefore add 100, not 160, to the porches and sync.
    vesa_videomode want = Cvt(160, 768, 60, false, false);
    want.HorAddrTime = 100;
    EXPECT_TRUE(Same(editor->workingMode(), want));
    EXPECT_EQ(Text("iHTotalPixelsText"), QString::number(100 + want.HorFrontPorch + want.HorSyncTime + want.HorBackPorch));

    Recalculate("iRefreshRateField", QStringLiteral("5"));
    EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("10"));
    EXPECT_EQ(editor->workingMode().VerFrequency, Cvt(160, 768, 10, false, false).VerFrequency);

    // A size the formula cannot take leaves everything as it was.
    const vesa_videomode before = editor->workingMode();
    Recalculate("iWidthField", QStringLiteral("70000"));
    EXPECT_TRUE(Same(editor->workingMode(), before));
}

TEST_F(ModeEditor, ReferenceModeAsTheSheetShowsIt)
{
    Open(nullptr);
    W<QLineEdit>("iWidthField")->setText(QStringLiteral("1024"));
    W<QLineEdit>("iHeightField")->setText(QStringLiteral("768"));
    Recalculate("iRefreshRateField", QStringLiteral("60"));
    Click("iDetailsDisclosureButton");
    EXPECT_EQ(editor->state(), 1);
    EXPECT_FALSE(W<QWidget>("iDetailsBox")->isHidden());
    // The totals are the sums of their parts: 1024 + 48 + 104 + 152 = 1328 pixels and 768 + 3 + 4
    // + 23 = 798 lines.
    const std::pair<const char*, const char*> shown[] = {
        {"iHActiveAreaText", "1024"}, {"iHFrontPorchText", "48"}, {"iHSyncTimeText", "104"}, {"iHBackPorchText", "152"},
        {"iHTotalPixelsText", "1328"}, {"iVActiveAreaText", "768"}, {"iVFrontPorchText", "3"}, {"iVSyncTimeText", "4"},
        {"iVBackPorchText", "23"}, {"iVTotalLinesText", "798"}, {"iHSyncPolarityText", "-"},
        {"iVSyncPolarityText", "+"}, {"iActualFrequencyValue", "59.92 Hz"}};
    for (const auto& [name, text] : shown) EXPECT_EQ(Text(name), QString::fromLatin1(text)) << name;
    EXPECT_TRUE(W<QWidget>("iHSyncPolarityButton")->isHidden());
    Click("iReducedBlankingButton");
    EXPECT_TRUE(Same(editor->workingMode(), Cvt(1024, 768, 60, false, true)));
    EXPECT_EQ(Text("iHSyncPolarityText"), QStringLiteral("+"));
}

TEST_F(ModeEditor, CustomTimingsTakeTheExactFrequencyInMillihertz)
{
    Open(Entry(VESA_STD_MODES[18]));  // DMT 640x480 at 59.94 Hz
    ASSERT_EQ(editor->state(), 2);
    Recalculate("iRefreshRateField", QStringLiteral("72.809"));
    EXPECT_EQ(editor->workingMode().VerFrequency, 72809u);
    // Text that is no number leaves the frequency alone, and the field goes back to showing the
    // value in force.
    Recalculate("iRefreshRateField", QStringLiteral("abc"));
    EXPECT_EQ(editor->workingMode().VerFrequency, 72809u);
    EXPECT_EQ(Text("iRefreshRateField"), QStringLiteral("72.809"));
    W<QLineEdit>("iHFrontPorchField")->setText(QStringLiteral("70000"));  // held to 16 bits
    W<QLineEdit>("iVSyncTimeField")->setText(QStringLiteral("-3"));
    Recalculate("iWidthField", QStringLiteral("642"));
    EXPECT_EQ(editor->workingMode().HorFrontPorch, 65535);
    EXPECT_EQ(editor->workingMode().VerSyncTime, 0);
    EXPECT_EQ(editor->workingMode().HorAddrTime, 644);  // active area rounded up to 4
    // The total exceeds what a 16-bit timing field can hold, 644 + 65535 being 66179 already, so
    // it must be summed in a wider type.
    EXPECT_EQ(Text("iHTotalPixelsText"),
              QString::number(644 + 65535 + VESA_STD_MODES[18].HorSyncTime + VESA_STD_MODES[18].HorBackPorch));

    // Polarities from their boxes.
    Click("iHSyncPolarityButton");
    // In Type, 0x40 set means a positive horizontal sync and 0x80 a positive vertical one.
    EXPECT_TRUE(editor->workingMode().Type & 0x40);
    EXPECT_EQ(Text("iHSyncPolarityText"), QStringLiteral("+"));
    Click("iVSyncPolarityButton");
    EXPECT_TRUE(editor->workingMode().Type & 0x80);
    Click("iVSyncPolarityButton");
    EXPECT_FALSE(editor->workingMode().Type & 0x80);
    EXPECT_EQ(Text("iVSyncPolarityText"), QStringLiteral("-"));
}

TEST_F(ModeEditor, InterlaceOffKeepsTheSwapBitAndHidesItsBox)
{
    vesa_videomode m = VESA_STD_MODES[4];
    m.Type |= 0x100;
    Open(Entry(m));
    ASSERT_EQ(editor->state(), 2);
    EXPECT_TRUE(W<QCheckBox>("iSwapFieldsButton")->isChecked());
    Click("iInterlaceButton");
    EXPECT_FALSE(editor->workingMode().Type & 0x20);
    // The swap bit outlives the interlace bit, so turning interlace on again brings back the
    // earlier choice; the box is then ticked, which is why the last click clears the bit.
    EXPECT_TRUE(editor->workingMode().Type & 0x100);
    EXPECT_TRUE(W<QWidget>("iSwapFieldsButton")->isHidden());
    Click("iInterlaceButton");
    EXPECT_FALSE(W<QWidget>("iSwapFieldsButton")->isHidden());
    Click("iSwapFieldsButton");  // off: cleared with interlace on
    EXPECT_FALSE(editor->workingMode().Type & 0x100);
}

TEST_F(ModeEditor, CancelLeavesTheEntryAndOkChangesTheSameObject)
{
    const ZetVideoModeEntryRef entry = Entry(VESA_STD_MODES[18]);
    Open(entry);
    // The new rate goes into the editor's working mode only; the entry must still match the table
    // after Cancel.
    Recalculate("iRefreshRateField", QStringLiteral("75"));
    Click("iCancelButton");
    EXPECT_EQ(endings, std::vector<bool>{false});
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(Same(*entry->videoModeDescr(), VESA_STD_MODES[18]));

    Open(entry);
    // No recalculation here: OK itself has to read the field, or the entry would keep its old
    // rate.
    W<QLineEdit>("iRefreshRateField")->setText(QStringLiteral("75"));
    Click("iOkButton");  // recalculates first
    EXPECT_EQ(endings, (std::vector<bool>{false, true}));
    // Compares the pointers, not the contents: OK writes into the entry it was given, which keeps
    // its index 3.
    EXPECT_EQ(result, entry);
    EXPECT_EQ(entry->videoModeDescr()->VerFrequency, 75000u);
    EXPECT_EQ(entry->index(), 3);
}

TEST_F(ModeEditor, EscapeCancelsAndReturnConfirms)
{
    const ZetVideoModeEntryRef entry = Entry(VESA_STD_MODES[18]);
    Open(entry);
    QTest::keyClick(editor->sheet(), Qt::Key_Escape);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(endings, std::vector<bool>{false});
    Open(entry);
    QLineEdit* rate = W<QLineEdit>("iRefreshRateField");
    rate->setFocus();
    rate->setText(QStringLiteral("70"));
    QTest::keyClick(rate, Qt::Key_Return);  // the field's action, then OK
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(endings, (std::vector<bool>{false, true}));
    EXPECT_EQ(entry->videoModeDescr()->VerFrequency, 70000u);
}

TEST_F(ModeEditor, OpeningWhileUpIsIgnoredAndStateStays)
{
    Open(Entry(VESA_STD_MODES[18]));
    bool second = false;
    editor->editVideoMode(nullptr, &window, [&](ZetVideoModeEditor*, bool) { second = true; });
    // A null entry would open as state 3, so state 2 shows that the second request changed
    // nothing.
    EXPECT_EQ(editor->state(), 2);
    Click("iOkButton");
    EXPECT_FALSE(second);
    EXPECT_EQ(endings, std::vector<bool>{true});
    // Without a completion the result is dropped; the state stays for the next opening.
    editor->editVideoMode(Entry(VESA_STD_MODES[4]), &window, nullptr);
    EXPECT_EQ(editor->state(), 2);
    Click("iCancelButton");
    EXPECT_EQ(editor->state(), 2);
}

TEST(ModeEditorField, ActiveAreaLeavesValuesOutsideSixteenBits)
{
    QLineEdit field;
    QLabel label;
    // 77 is a marker: it must survive both 0 and 65536, the nearest values outside 1 to 65535.
    uint16_t value = 77;
    field.setText(QStringLiteral("0"));
    ZetVideoModeEditor::updateActiveAreaField(&field, &label, &value, 4);
    EXPECT_EQ(value, 77);
    field.setText(QStringLiteral("65536"));
    ZetVideoModeEditor::updateActiveAreaField(&field, &label, &value, 2);
    EXPECT_EQ(value, 77);
    field.setText(QStringLiteral("1366"));
    ZetVideoModeEditor::updateActiveAreaField(&field, &label, &value, 4);
    EXPECT_EQ(value, 1368);
    EXPECT_EQ(label.text(), QStringLiteral("1368"));
    ZetVideoModeEditor::updateActiveAreaField(nullptr, &label, &value, 4);
}

} // namespace
