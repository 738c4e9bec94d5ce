// The single-mode editor sheet: classification on opening, the three states,
// standard recalculation with the CVT formula, custom timings with the exact
// frequency, polarities, and ending with or without a result.
#include "mac/common/GrabParamEditor/ZetVideoModeEditor.h"

#include "mac/common/Config/src/zetcom_cvt.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"

#include <QLayout>
#include <QToolButton>

#include <algorithm>

namespace {

// Keeps a working copy of one video mode in step with the sheet's controls and hands the result to
// the opener's completion. Opening copies the entry's mode, classifies it, fills the fields and
// then picks the state, and that state decides whether a recalculation runs the CVT formula or
// reads each timing from its field. The fields must be filled before recalculating, because
// recalculation takes its input from them. OK, Cancel and a sheet that closes by itself all finish
// in endEditorSheet, which calls the completion at most once per opening.
int32_t IntValue(const QLineEdit* field)
{
    return field ? ZetVideoModeEditor_IntValue(field->text().toStdString()) : 0;
}

// Clamps before narrowing, since a plain cast would wrap: 70000 would become 4464, but is held at
// 65535, and a negative number becomes 0.
uint16_t Value16(const QLineEdit* field)
{
    return uint16_t(std::clamp<int32_t>(IntValue(field), 0, 65535));
}

// Lets callers treat a label and an edit field alike; a null pointer or any other kind of widget
// fails both casts and is ignored.
void SetText(QWidget* w, const QString& text)
{
    if (auto* field = qobject_cast<QLineEdit*>(w))
        field->setText(text);
    else if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(text);
}

void SetNumber(QWidget* w, unsigned value)
{
    SetText(w, QString::number(value));
}

void SetVisible(std::initializer_list<QWidget*> widgets, bool visible)
{
    for (QWidget* w : widgets)
        if (w) w->setVisible(visible);
}

} // namespace

ZetVideoModeEditor::ZetVideoModeEditor(QObject* parent) : QObject(parent) {}

ZetVideoModeEditor::~ZetVideoModeEditor() = default;

bool ZetVideoModeEditor::bind(UiInterface* ui, QString* error)
{
    if (!ui) return false;
    // Binding has to succeed before anything else runs, because awakeFromNib and the state changes
    // use most outlets without checking them for null.
    if (!UI_BindOutlets(*ui,
                        {UI_OUTLET(iEditorSheet), UI_OUTLET(iOkButton), UI_OUTLET(iStandardButton),
                         UI_OUTLET(iInterlaceButton), UI_OUTLET(iReducedBlankingButton), UI_OUTLET(iSwapFieldsButton),
                         UI_OUTLET(iWidthField), UI_OUTLET(iHeightField), UI_OUTLET(iRefreshRateLabel),
                         UI_OUTLET(iRefreshRateField), UI_OUTLET(iDetailsDisclosureButton), UI_OUTLET(iDetailsButton),
                         UI_OUTLET(iDetailsButtonBackground), UI_OUTLET(iDetailsBox), UI_OUTLET(iTimingsBox),
                         UI_OUTLET(iActualFrequencyLabel), UI_OUTLET(iActualFrequencyValue),
                         UI_OUTLET(iHFrontPorchText), UI_OUTLET(iHFrontPorchField), UI_OUTLET(iHSyncTimeText),
                         UI_OUTLET(iHSyncTimeField), UI_OUTLET(iHBackPorchText), UI_OUTLET(iHBackPorchField),
                         UI_OUTLET(iHActiveAreaText), UI_OUTLET(iHTotalPixelsText), UI_OUTLET(iHSyncPolarityText),
                         UI_OUTLET(iHSyncPolarityButton), UI_OUTLET(iVFrontPorchText), UI_OUTLET(iVFrontPorchField),
                         UI_OUTLET(iVSyncTimeText), UI_OUTLET(iVSyncTimeField), UI_OUTLET(iVBackPorchText),
                         UI_OUTLET(iVBackPorchField), UI_OUTLET(iVActiveAreaText), UI_OUTLET(iVTotalLinesText),
                         UI_OUTLET(iVSyncPolarityText), UI_OUTLET(iVSyncPolarityButton)},
                        error))
        return false;
    if (!ui->connectActions(this, QStringLiteral("VideoModeEditor"), error)) return false;
    awakeFromNib();
    return true;
}

// The sheet's layout fits it to what is shown, so each state's height
// follows from the controls it shows.
void ZetVideoModeEditor::awakeFromNib()
{
    // With a fixed-size constraint the dialog follows the layout's size hint, so hiding controls
    // shrinks it and the user cannot resize it.
    if (iEditorSheet->layout()) iEditorSheet->layout()->setSizeConstraint(QLayout::SetFixedSize);
    // iState starts at 0, which matches no real state, so this first call is not cut short and
    // sets up every control.
    setState(3);
}

bool ZetVideoModeEditor::isVisible() const
{
    return iEditorSheet && UI_IsSheetShown(iEditorSheet);
}

// ---- States ---------------------------------------------------------------------------

void ZetVideoModeEditor::setState(int32_t state)
{
    // Asking for the current state does nothing at all, so this method cannot be used to refresh
    // the controls.
    if (state == iState) return;
    const bool custom = state == 2;
    SetVisible({iReducedBlankingButton, iDetailsButton, iDetailsDisclosureButton, iDetailsButtonBackground}, !custom);
    iStandardButton->setChecked(!custom);
    setAdvancedEditingEnabled(custom);
    // The refresh-rate field serves both forms: it holds the exact frequency in state 2 and a
    // whole number of Hz in states 1 and 3. Its text is therefore converted only when state 2 is
    // entered or left; moving between 1 and 3 keeps what the user typed.
    if (custom) {
        iRefreshRateLabel->setText(QStringLiteral("Actual frequency:"));
        updateRefreshRateField(iRefreshRateField, nullptr);
    } else if (iState == 2) {
        SetNumber(iRefreshRateField, ZetVideoModeEditor_FrameRateHz(iMode));
        iRefreshRateLabel->setText(QStringLiteral("Refresh rate:"));
        updateRefreshRateField(iActualFrequencyValue, " Hz");
    }
    // The details are cut away in state 3.
    iDetailsBox->setVisible(state != 3);
    if (auto* disclosure = qobject_cast<QToolButton*>(iDetailsDisclosureButton))
        disclosure->setArrowType(disclosure->isChecked() ? Qt::DownArrow : Qt::RightArrow);
    // Must be stored before updateSwapFieldsButton, which reads iState to decide whether the
    // button shows; resizing comes last so that it measures the final set of visible controls.
    iState = state;
    updateSwapFieldsButton();
    resizeEditorSheet();
}

// Derives the state from the two buttons: standard with the triangle open gives 1, standard with
// it closed gives 3, and custom gives 2 whatever the triangle says.
void ZetVideoModeEditor::setAppropriateState()
{
    if (iStandardButton->isChecked())
        setState(iDetailsDisclosureButton->isChecked() ? 1 : 3);
    else
        setState(2);
}

// Swaps each editable control for its read-only label, so a timing appears either as a field or as
// text. The actual-frequency line belongs to the read-only side, because in custom mode the
// refresh-rate field itself shows that frequency.
void ZetVideoModeEditor::setAdvancedEditingEnabled(bool enabled)
{
    SetVisible({iHFrontPorchField, iHSyncTimeField, iHBackPorchField, iVFrontPorchField, iVSyncTimeField,
                iVBackPorchField, iHSyncPolarityButton, iVSyncPolarityButton},
               enabled);
    SetVisible({iHFrontPorchText, iHSyncTimeText, iHBackPorchText, iVFrontPorchText, iVSyncTimeText, iVBackPorchText,
                iHSyncPolarityText, iVSyncPolarityText, iActualFrequencyLabel, iActualFrequencyValue},
               !enabled);
}

void ZetVideoModeEditor::resizeEditorSheet()
{
    // Activating the layout applies pending show and hide changes at once; otherwise adjustSize
    // could work from the old size.
    if (QLayout* layout = iEditorSheet->layout()) layout->activate();
    iEditorSheet->adjustSize();
}

void ZetVideoModeEditor::toggleDetails(QObject* sender)
{
    // The text button beside the disclosure triangle turns the triangle.
    if (sender && sender == iDetailsButton) iDetailsDisclosureButton->setChecked(!iDetailsDisclosureButton->isChecked());
    setAppropriateState();
}

void ZetVideoModeEditor::toggleStandardTimings(QObject*)
{
    setAppropriateState();
}

// ---- Controls ---------------------------------------------------------------------------

void ZetVideoModeEditor::updateRefreshRateField(QWidget* field, const char* suffix)
{
    QString text = QString::fromStdString(ZetVideoModeEditor_ExactFrequency(iMode.VerFrequency));
    if (suffix) text += QString::fromLatin1(suffix);
    SetText(field, text);
}

void ZetVideoModeEditor::updateSwapFieldsButton()
{
    // Field swapping is offered only for an interlaced mode in the custom state. The check mark is
    // reloaded from iMode, so a click must be stored there before this runs.
    iSwapFieldsButton->setVisible(iState == 2 && (iMode.Type & VESA_MODE_INTERLACED));
    iSwapFieldsButton->setChecked((iMode.Type & VESA_MODE_SWAP_FIELDS) != 0);
}

// Only the label and the stored value take the rounded number; the field keeps the user's text.
// With a step of 2, a height of 1079 is stored and labelled as 1080 while the field still reads
// 1079.
void ZetVideoModeEditor::updateActiveAreaField(QLineEdit* field, QLabel* text, uint16_t* value, int round)
{
    uint16_t rounded;
    if (!field || !value || !ZetVideoModeEditor_ActiveArea(IntValue(field), round, &rounded)) return;
    *value = rounded;
    if (text) text->setNum(int(rounded));
}

void ZetVideoModeEditor::updateActiveAreaControls()
{
    updateActiveAreaField(iWidthField, iHActiveAreaText, &iMode.HorAddrTime, 4);
    updateActiveAreaField(iHeightField, iVActiveAreaText, &iMode.VerAddrTime, 2);
}

void ZetVideoModeEditor::updateHsyncPolarityControls()
{
    const bool positive = (iMode.Type & VESA_MODE_HSYNC_POS) != 0;
    iHSyncPolarityButton->setChecked(positive);
    iHSyncPolarityText->setText(positive ? QStringLiteral("+") : QStringLiteral("-"));
}

void ZetVideoModeEditor::updateVsyncPolarityControls()
{
    const bool positive = (iMode.Type & VESA_MODE_VSYNC_POS) != 0;
    iVSyncPolarityButton->setChecked(positive);
    iVSyncPolarityText->setText(positive ? QStringLiteral("+") : QStringLiteral("-"));
}

void ZetVideoModeEditor::updateSyncPolarityControls()
{
    updateHsyncPolarityControls();
    updateVsyncPolarityControls();
}

void ZetVideoModeEditor::updateTotalPixelsAndSyncPolarityControls()
{
    const vesa_videomode& m = iMode;
    // Widened to unsigned because the sum of four 16-bit timings can exceed 65535.
    SetNumber(iHTotalPixelsText, unsigned(m.HorAddrTime) + m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch);
    SetNumber(iVTotalLinesText, unsigned(m.VerAddrTime) + m.VerFrontPorch + m.VerSyncTime + m.VerBackPorch);
    updateSyncPolarityControls();
}

void ZetVideoModeEditor::updateTimingsControls()
{
    const vesa_videomode& m = iMode;
    // The order of these pairs must match the order of values below, as the loop joins them by
    // index. Label and field are both written, so a state change shows the same numbers in either
    // form.
    const std::pair<QWidget*, QWidget*> pairs[] = {
        {iHFrontPorchText, iHFrontPorchField}, {iHSyncTimeText, iHSyncTimeField}, {iHBackPorchText, iHBackPorchField},
        {iVFrontPorchText, iVFrontPorchField}, {iVSyncTimeText, iVSyncTimeField}, {iVBackPorchText, iVBackPorchField}};
    const unsigned values[] = {m.HorFrontPorch, m.HorSyncTime, m.HorBackPorch,
                               m.VerFrontPorch, m.VerSyncTime, m.VerBackPorch};
    for (size_t i = 0; i < 6; i++) {
        SetNumber(pairs[i].first, values[i]);
        SetNumber(pairs[i].second, values[i]);
    }
    SetNumber(iHActiveAreaText, m.HorAddrTime);
    SetNumber(iVActiveAreaText, m.VerAddrTime);
}

void ZetVideoModeEditor::hsyncPolarityChanged(QObject*)
{
    // The polarity goes into iMode right away, because recalculateCustomTimings does not read the
    // polarity boxes.
    if (iHSyncPolarityButton->isChecked())
        iMode.Type |= VESA_MODE_HSYNC_POS;
    else
        iMode.Type &= ~VESA_MODE_HSYNC_POS;
    updateHsyncPolarityControls();
}

void ZetVideoModeEditor::vsyncPolarityChanged(QObject*)
{
    if (iVSyncPolarityButton->isChecked())
        iMode.Type |= VESA_MODE_VSYNC_POS;
    else
        iMode.Type &= ~VESA_MODE_VSYNC_POS;
    updateVsyncPolarityControls();
}

// ---- Recalculation ----------------------------------------------------------------------

void ZetVideoModeEditor::recalculateTimings(QObject*)
{
    recalculateTimings();
}

void ZetVideoModeEditor::recalculateTimings()
{
    if (iState == 2)
        recalculateCustomTimings();
    else
        recalculateStandardTimings();
}

// The CVT mode of the fields' size and rate; the active area then takes the
// fields' own rounded size (a width of 100 is computed as 160 but kept as 100).
void ZetVideoModeEditor::recalculateStandardTimings()
{
    const ioctl_videomode input =
        ZetVideoModeEditor_StandardInput(IntValue(iWidthField), IntValue(iHeightField), IntValue(iRefreshRateField));
    vesa_videomode mode;
    // When the formula gives no mode, iMode and the shown timings stay as they were.
    if (!zetcom_cvt(&input, iInterlaceButton->isChecked() ? 1 : 0, iReducedBlankingButton->isChecked() ? 1 : 0, &mode))
        return;
    iMode = mode;
    // Shows the rate that was really used, in whole Hz, with an exact half going down: 59940 gives
    // 60439 / 1000 = 60, while 59500 gives 59999 / 1000 = 59.
    SetNumber(iRefreshRateField, unsigned((int64_t(input.vfreq) + 499) / 1000));
    updateTimingsControls();
    // Has to follow updateTimingsControls, which shows the formula's own active size, and precede
    // the totals, which add up the size finally stored.
    updateActiveAreaControls();
    updateTotalPixelsAndSyncPolarityControls();
    updateRefreshRateField(iActualFrequencyValue, " Hz");
}

// Every timing from its field, the frequency from the exact frequency the
// user typed (text that is no frequency keeps the mode's and is shown again).
void ZetVideoModeEditor::recalculateCustomTimings()
{
    // The swap box is read here, before updateSwapFieldsButton at the end reloads it from iMode;
    // the other order would lose the user's click.
    if (iInterlaceButton->isChecked()) {
        iMode.Type |= VESA_MODE_INTERLACED;
        if (iSwapFieldsButton->isChecked())
            iMode.Type |= VESA_MODE_SWAP_FIELDS;
        else
            iMode.Type &= ~VESA_MODE_SWAP_FIELDS;
    } else {
        iMode.Type &= ~VESA_MODE_INTERLACED;
    }
    uint32_t frequency;
    if (ZetVideoModeEditor_ParseFrequency(iRefreshRateField->text().toStdString(), &frequency))
        iMode.VerFrequency = frequency;
    else
        updateRefreshRateField(iRefreshRateField, nullptr);
    iMode.HorFrontPorch = Value16(iHFrontPorchField);
    iMode.HorSyncTime = Value16(iHSyncTimeField);
    iMode.HorBackPorch = Value16(iHBackPorchField);
    iMode.VerFrontPorch = Value16(iVFrontPorchField);
    iMode.VerSyncTime = Value16(iVSyncTimeField);
    iMode.VerBackPorch = Value16(iVBackPorchField);
    // Stores the clamped size first. The rounding below replaces it only for entries from 1 to
    // 65535, so a width of 0 stays 0 and one that is too large stays 65535.
    iMode.HorAddrTime = Value16(iWidthField);
    iMode.VerAddrTime = Value16(iHeightField);
    SetNumber(iHActiveAreaText, iMode.HorAddrTime);
    SetNumber(iVActiveAreaText, iMode.VerAddrTime);
    // The active area is rounded before the totals are shown, so they add
    // up to what is stored.
    updateActiveAreaControls();
    updateTotalPixelsAndSyncPolarityControls();
    updateSwapFieldsButton();
}

// ---- Opening and ending -------------------------------------------------------------------

void ZetVideoModeEditor::editVideoMode(const ZetVideoModeEntryRef& entry, QWidget* window, DidEnd didEnd)
{
    if (isVisible()) return;
    iVideoMode = entry;
    // Editing works on this copy, so the caller's entry stays unchanged until the edit is
    // confirmed.
    iMode = entry ? *entry->videoModeDescr() : ZetVideoModeEditor_DefaultMode();

    const ZetTimingKind kind = ZetVideoModeEditor_Classify(iMode);
    const bool standard = kind != kZetTimingsCustom;
    SetNumber(iWidthField, iMode.HorAddrTime);
    SetNumber(iHeightField, iMode.VerAddrTime);
    iReducedBlankingButton->setChecked(kind == kZetTimingsReducedBlanking);
    // Opening the triangle for a custom mode means that a later switch to standard timings lands
    // in state 1, with the details still in view.
    iDetailsDisclosureButton->setChecked(!standard);
    iInterlaceButton->setChecked((iMode.Type & VESA_MODE_INTERLACED) != 0);
    iSwapFieldsButton->setChecked((iMode.Type & VESA_MODE_SWAP_FIELDS) != 0);
    if (standard) {
        SetNumber(iRefreshRateField, ZetVideoModeEditor_FrameRateHz(iMode));
    } else {
        updateRefreshRateField(iRefreshRateField, nullptr);
        updateSyncPolarityControls();
        // Needed before the recalculation below, which reads each porch and sync width back from
        // its field; stale fields would overwrite the mode just loaded.
        updateTimingsControls();
        updateTotalPixelsAndSyncPolarityControls();
    }
    updateRefreshRateField(iActualFrequencyValue, " Hz");
    // The state comes first because recalculateTimings chooses its method by it. A standard mode
    // is then replaced by the formula's result for its size and rate.
    setState(standard ? 3 : 2);
    recalculateTimings();

    // Stored before the sheet begins, since a failed start calls endEditorSheet, which must find
    // the completion to report the cancelled edit.
    iDidEnd = std::move(didEnd);
    if (!UI_BeginSheet(iEditorSheet, window, [this](QWidget*, int code) { editorSheetDone(code); }))
        endEditorSheet(false);  // no window to show it on: the edit ends at once
}

void ZetVideoModeEditor::ok(QObject*)
{
    // Picks up text typed since the last recalculation, so the result matches the fields.
    recalculateTimings();
    endEditorSheet(true);
}

void ZetVideoModeEditor::cancel(QObject*)
{
    endEditorSheet(false);
}

void ZetVideoModeEditor::endEditorSheet(bool ok)
{
    // Marks the closing as our own, so editorSheetDone ignores a call made while the sheet is
    // being ended. The visibility test covers a sheet that already closed itself or never
    // appeared.
    iEnding = true;
    if (isVisible()) UI_EndSheet(iEditorSheet, ok ? 1 : 0);
    iEnding = false;
    // Taken out and cleared before the call, so ending again from inside the completion finds
    // nothing to call. The explicit null is needed because a moved-from std::function has an
    // unspecified value.
    DidEnd didEnd = std::move(iDidEnd);
    iDidEnd = nullptr;
    if (didEnd) {
        // Cancel yields a null result, OK on an existing entry changes that same object, and OK
        // without one makes a new entry with index -1, which is no array position.
        if (!ok)
            iVideoMode.reset();
        else if (iVideoMode)
            iVideoMode->setVideoModeDescr(&iMode);
        else
            iVideoMode = ZetVideoModeEntry::videoMode(&iMode, -1);
        didEnd(this, ok);
    }
    iVideoMode.reset();
}

// The sheet has left the screen. When it went by itself (Escape), the edit
// ends as the matching button would end it.
void ZetVideoModeEditor::editorSheetDone(int returnCode)
{
    if (iEnding) return;
    // Does what ok() does before ending, so an accepted sheet delivers the current field contents
    // whichever way it closed.
    if (returnCode == 1) recalculateTimings();
    endEditorSheet(returnCode == 1);
}
