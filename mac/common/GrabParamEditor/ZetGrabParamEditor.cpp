// The capture-parameter editor sheet: loading its interface, opening on a
// copy of a configuration with the capability gating, the refresh from the
// client, the controls' handlers, the custom and standard mode tables with
// the single-mode editor, the refresh timer and closing.
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"

#include "grabber/imbrex.h"
#include "mac/common/GrabParamEditor/ZetGrabParamModel.h"
#include "mac/common/GrabParamEditor/ZetVideoModeEditor.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTableModel.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"

#include <QAbstractSpinBox>
#include <QLocale>

#include <cstring>

namespace {

// The brightness and contrast pictures by the picture view's tag: enabled and
// disabled form.
const char* const kAdjustImages[4][2] = {
    {"AdjustBrightnessHigh", "AdjustBrightnessHighDisabled"},
    {"AdjustBrightnessLow", "AdjustBrightnessLowDisabled"},
    {"AdjustContrastHigh", "AdjustContrastHighDisabled"},
    {"AdjustContrastLow", "AdjustContrastLowDisabled"},
};

// Number of choices of the three pop-up settings.
constexpr int kNoiseFilterChoices = 6;
// The counts are handed to ZetGrabParam_SetChoice with the pop-up's index. That index is the value
// stored, so the order of a pop-up's items in the interface file must match the stored values.
constexpr int kDigitalModeChoices = 3;
constexpr int kVideoFormatChoices = 2;

// The stepper beside the interval field: the arrows of a spin box without its
// own text.
class ZetStepper : public QDoubleSpinBox {
public:
    explicit ZetStepper(QWidget* parent = nullptr) : QDoubleSpinBox(parent)
    {
        lineEdit()->hide();
        // With its text hidden the stepper has nothing to type into, so it takes no keyboard focus
        // and a click on its arrows leaves the focus where it was.
        setFocusPolicy(Qt::NoFocus);
    }
};

// A control's integer value: a slider's or spin box's value (a fractional
// one truncated), a field's leading integer, a check box's state as 1 or 0;
// 0 for any other sender.
int32_t IntValueOf(const QObject* sender)
{
    // The casts are tried in turn; qobject_cast gives null for a null sender too, so a missing
    // sender falls through to 0 like an unknown one.
    if (auto* slider = qobject_cast<const QAbstractSlider*>(sender)) return slider->value();
    if (auto* spin = qobject_cast<const QSpinBox*>(sender)) return spin->value();
    if (auto* spin = qobject_cast<const QDoubleSpinBox*>(sender)) return int32_t(spin->value());
    if (auto* field = qobject_cast<const QLineEdit*>(sender))
        return ZetVideoModeEditor_IntValue(field->text().toStdString());
    if (auto* button = qobject_cast<const QAbstractButton*>(sender)) return button->isChecked() ? 1 : 0;
    return 0;
}

// A control's value as a number: a field is read in the user's locale, else
// in the C locale; text that is no number is 0.
double DoubleValueOf(const QObject* sender)
{
    // A fractional spin box is read here because the fallback through IntValueOf would cut 1.5
    // down to 1.
    if (auto* spin = qobject_cast<const QDoubleSpinBox*>(sender)) return spin->value();
    if (auto* field = qobject_cast<const QLineEdit*>(sender)) {
        const QString text = field->text().trimmed();
        bool ok = false;
        // Where the decimal sign is a comma, "1,5" is read at this first try. The C locale is
        // asked only when it fails, so the user's own reading wins for text that both would
        // accept.
        double v = QLocale().toDouble(text, &ok);
        if (!ok) v = QLocale::c().toDouble(text, &ok);
        return ok ? v : 0;
    }
    return IntValueOf(sender);
}

// A sender that is no button, or null, counts as unchecked.
bool IsChecked(const QObject* sender)
{
    auto* button = qobject_cast<const QAbstractButton*>(sender);
    return button && button->isChecked();
}

// QPalette::setColor without a colour group writes the role for the active, inactive and disabled
// groups alike. The widget then no longer greys its text by itself, so setViewEnabled has to set
// the colour on every switch of a label.
void SetTextColor(QWidget* w, QPalette::ColorRole role, const QColor& color)
{
    QPalette p = w->palette();
    p.setColor(role, color);
    w->setPalette(p);
}

} // namespace

// ---- Construction ------------------------------------------------------------------------

ZetGrabParamEditor::ZetGrabParamEditor()
{
    // This comes before load() can fail, because the destructor destroys iParams whether or not
    // the interface was loaded.
    ZetPrefs_InitDeviceConfig(&iParams);
}

// Returns an editor that the caller owns, or null when the interface or the single-mode editor
// cannot be set up; the partly loaded object is then destroyed on the way out.
std::unique_ptr<ZetGrabParamEditor> ZetGrabParamEditor::create(const UiBundle* bundle)
{
    std::unique_ptr<ZetGrabParamEditor> editor(new ZetGrabParamEditor());
    if (!editor->load(bundle)) return nullptr;
    return editor;
}

bool ZetGrabParamEditor::load(const UiBundle* bundle)
{
    // The name must be known before the interface is loaded, so that the loader can make this
    // class for the control that asks for it.
    UI_RegisterWidgetClass<ZetStepper>(QStringLiteral("ZetStepper"));
    QString error;
    // Code further down uses these members without a null check, for example iTabView in
    // awakeFromNib, so a new control needs its outlet in this list before anything touches it.
    iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("GrabParamEditor"), this,
        {UI_OUTLET(iAdjustSheet), UI_OUTLET(iTabView), UI_OUTLET(iVgaModesTab), UI_OUTLET(iHShiftSlider),
         UI_OUTLET(iVShiftSlider), UI_OUTLET(iOffsetSlider), UI_OUTLET(iGainSlider), UI_OUTLET(iPhaseSlider),
         UI_OUTLET(iPllSlider), UI_OUTLET(iHShiftField), UI_OUTLET(iVShiftField), UI_OUTLET(iOffsetField),
         UI_OUTLET(iGainField), UI_OUTLET(iPhaseField), UI_OUTLET(iPllField), UI_OUTLET(iAutoHShiftCheckBox),
         UI_OUTLET(iAutoVShiftCheckBox), UI_OUTLET(iAutoOffsetGainCheckBox), UI_OUTLET(iAutoPhaseCheckBox),
         UI_OUTLET(iAutoPllCheckBox), UI_OUTLET(iMinHShiftText), UI_OUTLET(iMaxHShiftText), UI_OUTLET(iMinVShiftText),
         UI_OUTLET(iMaxVShiftText), UI_OUTLET(iMinOffsetText), UI_OUTLET(iMaxOffsetText), UI_OUTLET(iMinGainText),
         UI_OUTLET(iMaxGainText), UI_OUTLET(iMinPhaseText), UI_OUTLET(iMaxPhaseText), UI_OUTLET(iMinPllText),
         UI_OUTLET(iMaxPllText), UI_OUTLET(iAdjustBrightnessHighImage), UI_OUTLET(iAdjustBrightnessLowImage),
         UI_OUTLET(iAdjustContrastHighImage), UI_OUTLET(iAdjustContrastLowImage),
         UI_OUTLET(iAddCustomVideoModeButton), UI_OUTLET(iRemoveCustomVideoModeButton),
         UI_OUTLET(iEditCustomVideoModeButton), UI_OUTLET(iCustomVideoModeTable),
         UI_OUTLET(iCustomEnableDisableButton), UI_OUTLET(iStandardVideoModeTable),
         UI_OUTLET(iStandardEnableDisableButton), UI_OUTLET(iCompressionPopUp), UI_OUTLET(iDigitalModePopUp),
         UI_OUTLET(iVideoInputPopUp), UI_OUTLET(iHsyncLevelField), UI_OUTLET(iVsyncLevelField),
         UI_OUTLET(iHsyncLevelSlider), UI_OUTLET(iVsyncLevelSlider), UI_OUTLET(iAutoAdjustmentIntervalField),
         UI_OUTLET(iAutoAdjustmentIntervalStepper), UI_OUTLET(iWideVideoModeCheckBox), UI_OUTLET(iYCrCbCheckBox),
         UI_OUTLET(iSwapFieldsCheckBox), UI_OUTLET(iOffsetGainBox), UI_OUTLET(iShiftBox), UI_OUTLET(iPhasePLLBox),
         UI_OUTLET(iCompressionBox), UI_OUTLET(iDVIModeBox), UI_OUTLET(iVideoInputBox), UI_OUTLET(iSyncLevelBox),
         UI_OUTLET(iHsyncLevelBox), UI_OUTLET(iVsyncLevelBox), UI_OUTLET(iProgressIndicator)},
        &error);
    if (!iTopLevelNibObjects) return false;
    // The single-mode editor binds to the objects of the same loaded interface and therefore can
    // only be set up after it.
    iVideoModeEditor = new ZetVideoModeEditor(this);
    if (!iVideoModeEditor->bind(iTopLevelNibObjects.get(), &error)) return false;
    // Both controllers report to this editor and share its handlers, which tell the two tables
    // apart by the controller's address.
    iCustomVideoModeController.setDelegate(this);
    iStandardVideoModeController.setDelegate(this);
    iCustomVideoModeModel =
        new ZetVideoModeTableModel(&iCustomVideoModeController, iCustomVideoModeTable, iCustomEnableDisableButton, this);
    iStandardVideoModeModel = new ZetVideoModeTableModel(&iStandardVideoModeController, iStandardVideoModeTable,
                                                         iStandardEnableDisableButton, this);
    // Both colours are taken once from the sheet's palette, before any label or field gets a
    // colour of its own from setViewEnabled.
    iEnabledTextColor = iAdjustSheet->palette().color(QPalette::Active, QPalette::WindowText);
    iDisabledTextColor = iAdjustSheet->palette().color(QPalette::Disabled, QPalette::WindowText);
    // Only the pointer is kept, and imageNamed asks it for pictures whenever a group is switched,
    // so a bundle passed in has to outlive the editor's use of it.
    iBundle = bundle;
    awakeFromNib();
    return true;
}

void ZetGrabParamEditor::awakeFromNib()
{
    // The title is saved while the page is still in the tab view: removeTab drops it, and
    // editParams needs it to put the page back.
    iVgaModesTabTitle = iTabView->tabText(iTabView->indexOf(iVgaModesTab));
    // The pop-ups start without a selection; the first refresh chooses the items from the
    // configuration.
    iCompressionPopUp->setCurrentIndex(-1);
    iDigitalModePopUp->setCurrentIndex(-1);
    iVideoInputPopUp->setCurrentIndex(-1);
    // The interval is kept in thousandths of a second and shown in seconds, so three decimals hold
    // each value exactly. With two, 1234 would sit in the stepper as 1.23, would never equal 1.234
    // in updateAdjustmentControls, and each timer tick would rewrite the field under the user's
    // hands.
    iAutoAdjustmentIntervalStepper->setDecimals(3);
    // The upper end is the largest 32-bit interval, 4294967.295 seconds, so the stepper does not
    // clamp a stored value.
    iAutoAdjustmentIntervalStepper->setRange(0, UINT32_MAX / 1000.0);
    QSizePolicy keep = iProgressIndicator->sizePolicy();
    // The hidden indicator keeps its place in the layout, so the other controls do not move when
    // it comes and goes.
    keep.setRetainSizeWhenHidden(true);
    iProgressIndicator->setSizePolicy(keep);
    // A range of 0 to 0 makes QProgressBar show a busy animation instead of a percentage.
    iProgressIndicator->setRange(0, 0);
    iProgressIndicator->hide();
    updateCustomVideoModeButtons();
}

// The models go before the controllers they drive and the widgets they
// show; the widgets go with the interface.
ZetGrabParamEditor::~ZetGrabParamEditor()
{
    // The timer's callback holds a plain pointer to this editor and writes to its controls, so it
    // must be stopped before anything is taken down.
    stopAdjustSheetUpdateTimer();
    delete iCustomVideoModeModel;
    delete iStandardVideoModeModel;
    // The controllers are members and outlive this body; without their delegate they cannot call
    // back into an editor whose widgets are already gone.
    iCustomVideoModeController.setDelegate(nullptr);
    iStandardVideoModeController.setDelegate(nullptr);
    iTopLevelNibObjects.reset();
    delete iVideoModeEditor;
    ZetPrefs_DestroyDeviceConfig(&iParams);
}

// ---- Opening and closing -----------------------------------------------------------------

void ZetGrabParamEditor::editParams(const ZetDeviceConfig* params, const zet_adjustment_range* range, uint32_t caps,
                                    ZetGrabParamEditorClient* client, void* clientParam, QWidget* window)
{
    // An opening that is still up is ended first, while iClient still names its own client and not
    // the new one.
    hide();
    iClient = client;
    iClientParam = clientParam;
    iCapabilities = ZetGrabParam_EffectiveCaps(caps);
    iParamsChanged = false;
    // Without a range the limits come from an all-zero one, not from whatever the previous opening
    // left behind.
    if (range)
        iAdjustRange = *range;
    else
        std::memset(&iAdjustRange, 0, sizeof iAdjustRange);
    // Without a configuration the editor goes on with what iParams already holds: the initial
    // values, or those of the previous opening.
    if (params) ZetPrefs_CopyDeviceConfig(&iParams, params);

    // The tables work on lists of entries built from the mode arrays. Changes made in a table
    // reach iParams only through customVideoModesUpdated and videoModeTableChangedAtIndex, which
    // store them back.
    iCustomVideoModeController.setVideoModes(ZetVideoModeEntry::videoModes(iParams.vm.customModes, iParams.vm.numCustomModes),
                                             true);
    iStandardVideoModeController.setVideoModes(ZetVideoModeEntry::videoModes(iParams.vm.stdModes, iParams.vm.numStdModes),
                                               true);
    updateCustomVideoModeButtons();
    setGroupsEnabled();
    // indexOf gives -1 while the page is out of the tab view, so the page is removed or inserted
    // only when its presence and the VGA capability disagree. removeTab does not delete the page
    // widget, which is why iVgaModesTab can be inserted again later.
    const int page = iTabView->indexOf(iVgaModesTab);
    if (!(iCapabilities & ZET_CAPS_VGA) && page >= 0)
        iTabView->removeTab(page);
    else if ((iCapabilities & ZET_CAPS_VGA) && page < 0)
        iTabView->insertTab(1, iVgaModesTab, iVgaModesTabTitle);

    setProgressIndicatorVisible(false);
    // The ranges are set before the values, because a QSlider clamps setValue to its current range
    // and would cut new values down to the limits of the previous opening.
    updateMinMaxValues();
    // Forced, since a slider may already stand at the new value by chance while its field still
    // shows nothing or an old text.
    updateAdjustmentControls(true);
    restartAdjustSheetUpdateTimer();
    // When the sheet cannot be shown, done() is called directly, so the client hears of the end
    // and is let go just as after a sheet that was closed.
    if (!UI_BeginSheet(iAdjustSheet, window, [this](QWidget*, int code) { done(code); })) done(0);
}

void ZetGrabParamEditor::editParamsSerialNumber(const ZetDeviceConfig* params, const char* grabberId,
                                                const zet_adjustment_range* range, ZetGrabParamEditorClient* client,
                                                void* clientParam, QWidget* window)
{
    // Without an identifier all 32 capability bits are set, so nothing is held back for want of
    // knowledge about the board.
    const uint32_t caps = grabberId ? Imbrex_CapsFromGrabberId(grabberId) : 0xFFFFFFFFu;
    editParams(params, range, caps, client, clientParam, window);
}

bool ZetGrabParamEditor::isVisible() const
{
    return iAdjustSheet && UI_IsSheetShown(iAdjustSheet);
}

// A single-mode edit still up on the sheet is cancelled with it.
void ZetGrabParamEditor::hide(QObject*)
{
    stopAdjustSheetUpdateTimer();
    if (iVideoModeEditor->isVisible()) iVideoModeEditor->cancel(nullptr);
    if (isVisible()) UI_EndSheet(iAdjustSheet, 0);
}

// The sheet has left the screen (hide, or Escape).
void ZetGrabParamEditor::done(int)
{
    // Escape leads here without hide(), so the timer and a single-mode edit are ended here as
    // well. After hide() the second stop finds no timer and does nothing.
    stopAdjustSheetUpdateTimer();
    if (iVideoModeEditor->isVisible()) iVideoModeEditor->cancel(nullptr);
    ZetGrabParamEditorClient* client = iClient;
    // The client is told while iClient and iClientParam still name it. Both are cleared
    // afterwards, and from then on a change or refresh calls no client.
    if (client) client->grabParamEditorDone(this);
    iClient = nullptr;
    iClientParam = nullptr;
}

// Forced, so that the fields are rewritten even where their sliders already stand at the right
// value.
void ZetGrabParamEditor::updateControls()
{
    updateAdjustmentControls(true);
}

void ZetGrabParamEditor::setProgressIndicatorVisible(bool visible)
{
    iProgressIndicator->setVisible(visible);
}

// The same interval again leaves a running timer undisturbed. While the sheet is down a new
// interval is only remembered, and editParams starts the timer with it; 0 or less means no
// periodic refresh.
void ZetGrabParamEditor::setPeriodicUpdatedInterval(double seconds)
{
    if (seconds == iAdjustSheetUpdateInterval) return;
    iAdjustSheetUpdateInterval = seconds;
    if (isVisible()) restartAdjustSheetUpdateTimer();
}

void ZetGrabParamEditor::restartAdjustSheetUpdateTimer()
{
    // The old timer goes first, so at most one is running, and an interval of 0 or below leaves
    // none.
    stopAdjustSheetUpdateTimer();
    if (iAdjustSheetUpdateInterval > 0)
        iAdjustSheetUpdateTimer =
            UI_ScheduleTimer(iAdjustSheetUpdateInterval, true, [this](const UiTimerRef&) { adjustmentsTimer(); });
}

void ZetGrabParamEditor::stopAdjustSheetUpdateTimer()
{
    if (iAdjustSheetUpdateTimer) iAdjustSheetUpdateTimer->invalidate();
    iAdjustSheetUpdateTimer.reset();
}

// Not forced: the text of an adjustment or level field is rewritten only when its slider differs
// from the stored value, so what the user is typing survives a tick that brings nothing new.
void ZetGrabParamEditor::adjustmentsTimer()
{
    updateAdjustmentControls(false);
}

// Common end of the handlers that change the configuration. The new value must already be in
// iParams when this is called, because the client is notified at once.
void ZetGrabParamEditor::changed()
{
    if (iClient) iClient->grabParamChanged(this);
    iParamsChanged = true;
}

// ---- Enabling --------------------------------------------------------------------------------

QPixmap ZetGrabParamEditor::imageNamed(const QString& name) const
{
    return iBundle ? iBundle->imageNamed(name) : UI_ImageNamed(name);
}

// Switches a view and, level by level, the views inside it. Disabling also empties them: editable
// fields lose their text, check boxes their mark and pop-ups their selection, so that a control
// without meaning shows no value. Enabling brings none of that back; the values return with a
// refresh, which must therefore follow.
void ZetGrabParamEditor::setViewEnabled(QWidget* view, bool enabled)
{
    if (!view) return;
    view->setEnabled(enabled);
    if (auto* field = qobject_cast<QLineEdit*>(view)) {
        if (enabled)
            SetTextColor(field, QPalette::Text, iEnabledTextColor);
        else if (!field->isReadOnly())
            field->clear();
    } else if (auto* label = qobject_cast<QLabel*>(view)) {
        const bool picture = label == iAdjustBrightnessHighImage || label == iAdjustBrightnessLowImage ||
                             label == iAdjustContrastHighImage || label == iAdjustContrastLowImage;
        const int tag = UI_Tag(label);
        // The tag is the row in kAdjustImages, so only 0 to 3 may be used as an index; a picture
        // with another tag is treated like a text label.
        if (picture && tag >= 0 && tag < 4) {
            const QPixmap image = imageNamed(QString::fromLatin1(kAdjustImages[tag][enabled ? 0 : 1]));
            // If the picture cannot be found, the label keeps the one it has instead of going
            // blank.
            if (!image.isNull()) label->setPixmap(image);
        } else {
            SetTextColor(label, QPalette::WindowText, enabled ? iEnabledTextColor : iDisabledTextColor);
        }
    }
    if (!enabled) {
        // setChecked has no effect on a button that is not checkable, so plain push buttons pass
        // through here unchanged.
        if (auto* button = qobject_cast<QAbstractButton*>(view)) button->setChecked(false);
        if (auto* popUp = qobject_cast<QComboBox*>(view)) popUp->setCurrentIndex(-1);
    }
    // The parts of a compound control are its own business.
    if (qobject_cast<QAbstractSpinBox*>(view) || qobject_cast<QComboBox*>(view) || qobject_cast<QAbstractScrollArea*>(view))
        return;
    // Only direct children are listed, as each call handles its own level. The early return above
    // keeps this from reaching, for example, the line edit inside a spin box, which would
    // otherwise be cleared as a field of its own.
    for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) setViewEnabled(child, enabled);
}

void ZetGrabParamEditor::setGroupsEnabled()
{
    const ZetGrabParamEnables e = ZetGrabParam_Enables(iCapabilities);
    setViewEnabled(iWideVideoModeCheckBox, e.wideVideoMode);
    setViewEnabled(iYCrCbCheckBox, e.yCrCb);
    setViewEnabled(iSwapFieldsCheckBox, e.swapFields);
    setViewEnabled(iOffsetGainBox, e.offsetGain);
    setViewEnabled(iPhasePLLBox, e.phasePll);
    setViewEnabled(iCompressionBox, e.noiseFilter);
    setViewEnabled(iDVIModeBox, e.digitalMode);
    setViewEnabled(iVideoInputBox, e.videoFormat);
    setViewEnabled(iSyncLevelBox, e.syncLevel);
    // Enabling the outer box has just enabled both level boxes inside it, so the one that the
    // board lacks is switched off afterwards; the other order would turn it on again.
    if (e.syncLevel) {
        if (!e.hsyncLevel) setViewEnabled(iHsyncLevelBox, false);
        if (!e.vsyncLevel) setViewEnabled(iVsyncLevelBox, false);
    }
}

// The answer depends on the current mode as well as on the capabilities, so it can change from one
// refresh to the next when the client reports another mode.
bool ZetGrabParamEditor::needVgaControls() const
{
    return ZetGrabParam_NeedVgaControls(iCapabilities, iCurrentMode);
}

// ---- Refresh ---------------------------------------------------------------------------------

void ZetGrabParamEditor::updateMinMaxValues()
{
    const struct {
        ZetAdjustment adjustment;
        QLabel* min;
        QLabel* max;
        QSlider* slider;
    } rows[] = {
        {kZetAdjustHShift, iMinHShiftText, iMaxHShiftText, iHShiftSlider},
        {kZetAdjustVShift, iMinVShiftText, iMaxVShiftText, iVShiftSlider},
        {kZetAdjustOffset, iMinOffsetText, iMaxOffsetText, iOffsetSlider},
        {kZetAdjustGain, iMinGainText, iMaxGainText, iGainSlider},
        {kZetAdjustPhase, iMinPhaseText, iMaxPhaseText, iPhaseSlider},
        {kZetAdjustPll, iMinPllText, iMaxPllText, iPllSlider},
    };
    for (const auto& r : rows) {
        const ZetAdjustLimits limits = ZetGrabParam_Limits(iAdjustRange, r.adjustment);
        r.min->setNum(limits.min);
        r.max->setNum(limits.max);
        r.slider->setRange(limits.min, limits.max);
    }
}

// Pulls the configuration and the current mode from the client and shows them; without a client it
// shows what is held. With force each slider and field pair that applies is rewritten, otherwise
// only a pair whose slider differs from the stored value.
void ZetGrabParamEditor::updateAdjustmentControls(bool force)
{
    // Kept from before the query, so that the end of the method can tell whether the client
    // reported another mode.
    const vesa_videomode before = iCurrentMode;
    // The client writes straight into the editor's own copies. The references gp and ap taken next
    // refer to those members, so all that follows shows the fresh values.
    if (iClient) iClient->grabParamQuery(this, &iParams, &iCurrentMode);
    const ioctl_setparams& gp = iParams.gp;
    const ZetAdvancedParams& ap = iParams.ap;
    const uint32_t c = iCapabilities;

    // The analog groups first, so that switching a group on does not enable
    // the controls of an adjustment left to automatic.
    const bool vga = needVgaControls();
    setViewEnabled(iOffsetGainBox, vga);
    setViewEnabled(iPhasePLLBox, vga);
    // Offset and gain share one automatic setting, which is asked for through the offset.
    showOffsetGain(ZetGrabParam_IsManual(gp, kZetAdjustOffset), force);
    showAdjustment(kZetAdjustHShift, ZetGrabParam_IsManual(gp, kZetAdjustHShift), force);
    showAdjustment(kZetAdjustVShift, ZetGrabParam_IsManual(gp, kZetAdjustVShift), force);
    showAdjustment(kZetAdjustPhase, ZetGrabParam_IsManual(gp, kZetAdjustPhase), force);
    showAdjustment(kZetAdjustPll, ZetGrabParam_IsManual(gp, kZetAdjustPll), force);

    iWideVideoModeCheckBox->setChecked(ZetGrabParam_GrabFlagShown(gp, c, ZET_GRAB_FLAG_WIDE_MODE));
    iYCrCbCheckBox->setChecked(ZetGrabParam_GrabFlagShown(gp, c, ZET_GRAB_FLAG_YCRCB));
    iSwapFieldsCheckBox->setChecked(ZetGrabParam_GrabFlagShown(gp, c, ZET_GRAB_FLAG_SWAP_FIELDS));

    // A setting the board lacks, or a value with no matching item, is shown as no selection: in a
    // pop-up of three items 0 to 2 are selected, while 3 or a negative value gives -1.
    auto select = [](QComboBox* popUp, bool shown, int32_t value) {
        popUp->setCurrentIndex(shown && value >= 0 && value < popUp->count() ? value : -1);
    };
    select(iCompressionPopUp, c & ZET_CAPS_NOISE_FILTER, ap.noiseFilter);
    select(iDigitalModePopUp, c & ZET_CAPS_DVI_DETECT, ap.dviDetect);
    select(iVideoInputPopUp, c & ZET_CAPS_SVIDEO, ap.videoFormat);

    if ((c & ZET_CAPS_HSYNC_THRESHOLD) && (force || iHsyncLevelSlider->value() != ap.hsyncThreshold)) {
        iHsyncLevelSlider->setValue(ap.hsyncThreshold);
        // The slider holds the stored level and the field shows it relative to 128: 0 appears as
        // -128, 128 as 0 and 255 as 127. Widening to a signed 64-bit number first lets levels
        // below 128 come out negative.
        iHsyncLevelField->setText(QString::number(int64_t(ap.hsyncThreshold) - 128));
    }
    if ((c & ZET_CAPS_VSYNC_THRESHOLD) && (force || iVsyncLevelSlider->value() != ap.vsyncThreshold)) {
        iVsyncLevelSlider->setValue(ap.vsyncThreshold);
        iVsyncLevelField->setText(QString::number(int64_t(ap.vsyncThreshold) - 128));
    }
    if (force || iAutoAdjustmentIntervalStepper->value() != ap.tuneInterval / 1000.0) updateTuneIntervalControls();

    iCustomVideoModeController.setVideoModes(iParams.vm.customModes, iParams.vm.numCustomModes, false);
    iStandardVideoModeController.setVideoModes(iParams.vm.stdModes, iParams.vm.numStdModes, false);
    // The refresh may have changed the number of modes or the selection, and the three buttons
    // depend on both.
    updateCustomVideoModeButtons();
    // The current mode's row is drawn in bold: a new current mode redraws it.
    if (std::memcmp(&before, &iCurrentMode, sizeof before) != 0) {
        iCustomVideoModeController.reloadData();
        iStandardVideoModeController.reloadData();
    }
}

namespace {

struct AdjustmentControls {
    QCheckBox* box;
    QSlider* slider;
    QLineEdit* field;
};

} // namespace

// Shows one adjustment from iParams. Offset and gain have one check box between them and go to
// showOffsetGain through the default case.
void ZetGrabParamEditor::showAdjustment(int adjustment, bool manual, bool force)
{
    const auto a = ZetAdjustment(adjustment);
    AdjustmentControls c;
    switch (a) {
    case kZetAdjustHShift: c = {iAutoHShiftCheckBox, iHShiftSlider, iHShiftField}; break;
    case kZetAdjustVShift: c = {iAutoVShiftCheckBox, iVShiftSlider, iVShiftField}; break;
    case kZetAdjustPhase: c = {iAutoPhaseCheckBox, iPhaseSlider, iPhaseField}; break;
    case kZetAdjustPll: c = {iAutoPllCheckBox, iPllSlider, iPllField}; break;
    default: showOffsetGain(manual, force); return;
    }
    const bool analog = a == kZetAdjustPhase || a == kZetAdjustPll;
    // Phase and PLL apply only while the VGA controls are needed; otherwise their controls are
    // blanked whatever iParams holds. The two shifts have no such condition and are shown at each
    // refresh.
    if (analog && !needVgaControls()) {
        c.box->setChecked(false);
        c.field->clear();
        c.slider->setValue(0);
        return;
    }
    // The box stands for automatic, so it is the inverse of manual, and the slider and field can
    // be used only while it is unchecked.
    c.box->setChecked(!manual);
    c.slider->setEnabled(manual);
    c.field->setEnabled(manual);
    const int32_t value = ZetGrabParam_Value(iParams.gp, a);
    if (force || c.slider->value() != value) {
        c.slider->setValue(value);
        c.field->setText(QString::number(value));
    }
}

// Shows offset and gain together: one check box, and one enabled state for both sliders and both
// fields.
void ZetGrabParamEditor::showOffsetGain(bool manual, bool force)
{
    if (!needVgaControls()) {
        iAutoOffsetGainCheckBox->setChecked(false);
        iOffsetField->clear();
        iGainField->clear();
        iOffsetSlider->setValue(0);
        iGainSlider->setValue(0);
        return;
    }
    iAutoOffsetGainCheckBox->setChecked(!manual);
    for (QWidget* w : {static_cast<QWidget*>(iOffsetSlider), static_cast<QWidget*>(iGainSlider),
                       static_cast<QWidget*>(iOffsetField), static_cast<QWidget*>(iGainField)})
        w->setEnabled(manual);
    const int32_t offset = ZetGrabParam_Value(iParams.gp, kZetAdjustOffset);
    const int32_t gain = ZetGrabParam_Value(iParams.gp, kZetAdjustGain);
    // Each of the two is compared by itself, so a new gain leaves a text being typed in the offset
    // field alone.
    if (force || iOffsetSlider->value() != offset) {
        iOffsetSlider->setValue(offset);
        iOffsetField->setText(QString::number(offset));
    }
    if (force || iGainSlider->value() != gain) {
        iGainSlider->setValue(gain);
        iGainField->setText(QString::number(gain));
    }
}

// Field and stepper are both written from the stored interval, so they agree whichever of them the
// user changed: 1500 becomes 1.5 in the stepper, and the field gets the same time with the user's
// decimal sign.
void ZetGrabParamEditor::updateTuneIntervalControls()
{
    const uint32_t t = iParams.ap.tuneInterval;
    iAutoAdjustmentIntervalField->setText(
        QString::fromStdString(ZetGrabParam_FormatTuneInterval(t, QLocale().decimalPoint().toStdString())));
    iAutoAdjustmentIntervalStepper->setValue(t / 1000.0);
}

// ---- Handlers -------------------------------------------------------------------------------

void ZetGrabParamEditor::valueChanged(int adjustment, QObject* sender)
{
    const auto a = ZetAdjustment(adjustment);
    QSlider* slider = nullptr;
    QLineEdit* field = nullptr;
    int32_t partner = 0;
    switch (a) {
    case kZetAdjustHShift: slider = iHShiftSlider, field = iHShiftField; break;
    case kZetAdjustVShift: slider = iVShiftSlider, field = iVShiftField; break;
    case kZetAdjustPhase: slider = iPhaseSlider, field = iPhaseField; break;
    case kZetAdjustPll: slider = iPllSlider, field = iPllField; break;
    // Offset and gain are set as a pair, so each passes the other's present slider value along;
    // the remaining adjustments have no partner and pass 0.
    case kZetAdjustOffset: slider = iOffsetSlider, field = iOffsetField, partner = iGainSlider->value(); break;
    case kZetAdjustGain: slider = iGainSlider, field = iGainField, partner = iOffsetSlider->value(); break;
    }
    const int32_t value = ZetGrabParam_SetValue(&iParams.gp, iAdjustRange, a, IntValueOf(sender), partner);
    field->setText(QString::number(value));
    slider->setValue(value);
    changed();
}

void ZetGrabParamEditor::hshiftChanged(QObject* sender) { valueChanged(kZetAdjustHShift, sender); }
void ZetGrabParamEditor::vshiftChanged(QObject* sender) { valueChanged(kZetAdjustVShift, sender); }
void ZetGrabParamEditor::offsetChanged(QObject* sender) { valueChanged(kZetAdjustOffset, sender); }
void ZetGrabParamEditor::gainChanged(QObject* sender) { valueChanged(kZetAdjustGain, sender); }
void ZetGrabParamEditor::phaseChanged(QObject* sender) { valueChanged(kZetAdjustPhase, sender); }
void ZetGrabParamEditor::pllChanged(QObject* sender) { valueChanged(kZetAdjustPll, sender); }

void ZetGrabParamEditor::autoButtonClicked(int adjustment, QObject* sender)
{
    const auto a = ZetAdjustment(adjustment);
    const bool automatic = IsChecked(sender);
    // A checked box means automatic, hence the negation.
    ZetGrabParam_SetManual(&iParams.gp, a, !automatic);
    if (iClient) iClient->grabParamChanged(this);
    // Forced, so that the field shows the stored number as soon as the user takes over from
    // automatic. For the offset this call goes on to showOffsetGain and so draws the gain as well.
    showAdjustment(a, !automatic, true);
    iParamsChanged = true;
}

void ZetGrabParamEditor::autoHShiftButtonClicked(QObject* sender) { autoButtonClicked(kZetAdjustHShift, sender); }
void ZetGrabParamEditor::autoVShiftButtonClicked(QObject* sender) { autoButtonClicked(kZetAdjustVShift, sender); }
void ZetGrabParamEditor::autoOffsetGainButtonClicked(QObject* sender) { autoButtonClicked(kZetAdjustOffset, sender); }
void ZetGrabParamEditor::autoPhaseButtonClicked(QObject* sender) { autoButtonClicked(kZetAdjustPhase, sender); }
void ZetGrabParamEditor::autoPllButtonClicked(QObject* sender) { autoButtonClicked(kZetAdjustPll, sender); }

void ZetGrabParamEditor::grabFlagButtonClicked(QObject* sender, uint32_t flag)
{
    ZetGrabParam_SetGrabFlag(&iParams.gp, flag, IsChecked(sender));
    changed();
}

void ZetGrabParamEditor::wideVideoModeButtonClicked(QObject* sender) { grabFlagButtonClicked(sender, ZET_GRAB_FLAG_WIDE_MODE); }
void ZetGrabParamEditor::yCrCbButtonClicked(QObject* sender) { grabFlagButtonClicked(sender, ZET_GRAB_FLAG_YCRCB); }
void ZetGrabParamEditor::swapFieldsButtonClicked(QObject* sender) { grabFlagButtonClicked(sender, ZET_GRAB_FLAG_SWAP_FIELDS); }

void ZetGrabParamEditor::compressionChanged(QObject* sender)
{
    // Any sender but a pop-up is ignored, and the client is notified only when
    // ZetGrabParam_SetChoice returns true.
    auto* popUp = qobject_cast<QComboBox*>(sender);
    if (popUp && ZetGrabParam_SetChoice(&iParams.ap.noiseFilter, popUp->currentIndex(), kNoiseFilterChoices)) changed();
}

void ZetGrabParamEditor::digitalModeDetectionChanged(QObject* sender)
{
    auto* popUp = qobject_cast<QComboBox*>(sender);
    if (popUp && ZetGrabParam_SetChoice(&iParams.ap.dviDetect, popUp->currentIndex(), kDigitalModeChoices)) changed();
}

void ZetGrabParamEditor::videoFormatChanged(QObject* sender)
{
    auto* popUp = qobject_cast<QComboBox*>(sender);
    if (popUp && ZetGrabParam_SetChoice(&iParams.ap.videoFormat, popUp->currentIndex(), kVideoFormatChoices)) changed();
}

// The level is clamped to 0..255; slider and field always show the level
// kept, so a clamped entry is seen at once.
void ZetGrabParamEditor::hsyncLevelChanged(int64_t level)
{
    const bool differs = ZetGrabParam_SetSyncLevel(&iParams.ap.hsyncThreshold, level);
    iHsyncLevelField->setText(QString::number(int64_t(iParams.ap.hsyncThreshold) - 128));
    iHsyncLevelSlider->setValue(iParams.ap.hsyncThreshold);
    // The controls are rewritten in either case, but the client hears only of a level that
    // ZetGrabParam_SetSyncLevel reports as different.
    if (differs) changed();
}

void ZetGrabParamEditor::vsyncLevelChanged(int64_t level)
{
    const bool differs = ZetGrabParam_SetSyncLevel(&iParams.ap.vsyncThreshold, level);
    iVsyncLevelField->setText(QString::number(int64_t(iParams.ap.vsyncThreshold) - 128));
    iVsyncLevelSlider->setValue(iParams.ap.vsyncThreshold);
    if (differs) changed();
}

void ZetGrabParamEditor::hsyncSliderChanged(QObject* sender) { hsyncLevelChanged(IntValueOf(sender)); }
void ZetGrabParamEditor::vsyncSliderChanged(QObject* sender) { vsyncLevelChanged(IntValueOf(sender)); }
// The field shows the level less 128, so 128 is added back: an entry of -28 asks for level 100,
// the same as the slider at 100. The sum is made in 64 bits so that a very large entry cannot
// overflow before it is clamped.
void ZetGrabParamEditor::hsyncFieldChanged(QObject* sender) { hsyncLevelChanged(int64_t(IntValueOf(sender)) + 128); }
void ZetGrabParamEditor::vsyncFieldChanged(QObject* sender) { vsyncLevelChanged(int64_t(IntValueOf(sender)) + 128); }

// A value of 0 or below (or no number) changes nothing; the controls show the
// interval kept either way.
void ZetGrabParamEditor::autoAdjustmentIntervalChanged(QObject* sender)
{
    // Field and stepper both give seconds, where the fraction matters, so the sender is read as a
    // double and not through IntValueOf.
    const bool differs = ZetGrabParam_SetTuneInterval(&iParams.ap.tuneInterval, DoubleValueOf(sender));
    updateTuneIntervalControls();
    if (differs) changed();
}

// ---- Mode tables ------------------------------------------------------------------------------

void ZetGrabParamEditor::updateCustomVideoModeButtons()
{
    // Removing and editing need a selected custom mode, adding needs room below
    // ZET_MAX_CUSTOM_MODES. Call this after each change of the list or its selection.
    const bool selected = iCustomVideoModeController.selectedMode() != nullptr;
    iRemoveCustomVideoModeButton->setEnabled(selected);
    iEditCustomVideoModeButton->setEnabled(selected);
    iAddCustomVideoModeButton->setEnabled(iCustomVideoModeController.numberOfVideoModes() < ZET_MAX_CUSTOM_MODES);
}

void ZetGrabParamEditor::addCustomVideoMode(QObject*)
{
    if (iCustomVideoModeController.numberOfVideoModes() >= ZET_MAX_CUSTOM_MODES) return;
    // A mode selected in the standard table serves as the starting point. The editor gets a copy,
    // so that working on it leaves the standard entry as it is; with no selection it gets null.
    const ZetVideoModeEntryRef seed = iStandardVideoModeController.selectedMode();
    iVideoModeEditor->editVideoMode(seed ? seed->copy() : nullptr, iAdjustSheet,
                                    [this](ZetVideoModeEditor* editor, bool ok) { addCustomVideoModeDone(editor, ok); });
}

// A refresh while the single-mode editor was up may have filled the list:
// a mode beyond the eighth is not added.
void ZetGrabParamEditor::addCustomVideoModeDone(ZetVideoModeEditor* editor, bool ok)
{
    const ZetVideoModeEntryRef result = editor ? editor->videoMode() : nullptr;
    if (!ok || !result || iCustomVideoModeController.numberOfVideoModes() >= ZET_MAX_CUSTOM_MODES) return;
    ZetVideoModeEntryList list = iCustomVideoModeController.videoModes();
    // The new entry's index is the list's size before it is added, which is its position: after
    // three modes with the indexes 0 to 2 it gets 3.
    list.push_back(ZetVideoModeEntry::videoMode(result->videoModeDescr(), int32_t(list.size())));
    iCustomVideoModeController.setVideoModes(list, false);
    customVideoModesUpdated();
}

void ZetGrabParamEditor::editCustomVideoMode(QObject*)
{
    editCustomVideoMode();
}

void ZetGrabParamEditor::editCustomVideoMode()
{
    const ZetVideoModeEntryRef entry = iCustomVideoModeController.selectedMode();
    if (!entry) return;
    // The list's own entry is handed over here, not a copy as when adding, so a confirmed edit
    // needs no insertion: editCustomVideoModeDone reloads the table and stores the list.
    iVideoModeEditor->editVideoMode(entry, iAdjustSheet,
                                    [this](ZetVideoModeEditor* editor, bool ok) { editCustomVideoModeDone(editor, ok); });
}

// Only a confirmed edit changes the configuration.
void ZetGrabParamEditor::editCustomVideoModeDone(ZetVideoModeEditor*, bool ok)
{
    iCustomVideoModeController.reloadData();
    if (ok)
        customVideoModesUpdated();
    else
        updateCustomVideoModeButtons();
}

void ZetGrabParamEditor::removeCustomVideoMode(QObject*)
{
    const ZetVideoModeEntryRef entry = iCustomVideoModeController.selectedMode();
    if (!entry) return;
    ZetVideoModeEntryList list;
    // The entry itself is compared, not its timing, so another mode with the same values stays in
    // the list.
    for (const ZetVideoModeEntryRef& e : iCustomVideoModeController.videoModes())
        if (e != entry) list.push_back(e);
    iCustomVideoModeController.setVideoModes(list, false);
    customVideoModesUpdated();
}

// Writes the whole custom list back to iParams after an addition, edit or removal. The array and
// its count are passed by address because the length may have changed.
void ZetGrabParamEditor::customVideoModesUpdated()
{
    ZetGrabParam_StoreModes(&iParams.vm.customModes, &iParams.vm.numCustomModes,
                            iCustomVideoModeController.videoModes(), ZET_MAX_CUSTOM_MODES);
    updateCustomVideoModeButtons();
    changed();
}

// The reports that the handlers below deal with; a handler for a further report needs its bit here
// too.
uint32_t ZetGrabParamEditor::videoModeTableMessages() const
{
    return kZetVideoModeTableChanged | kZetVideoModeTableChangedVideoMode | kZetVideoModeTableChangedSelection |
           kZetVideoModeTableDoubleClick | kZetVideoModeGetCurrent;
}

void ZetGrabParamEditor::videoModeTableChanged(ZetVideoModeTableController* table)
{
    // With -1 the report names no single mode; videoModeTableChangedVideoMode passes an entry's
    // index instead, and -1 only when it has no entry.
    videoModeTableChangedAtIndex(table, -1);
}

void ZetGrabParamEditor::videoModeTableChangedVideoMode(ZetVideoModeTableController* table,
                                                        const ZetVideoModeEntryRef& entry)
{
    videoModeTableChangedAtIndex(table, entry ? entry->index() : -1);
}

// Stores changes within a list whose length stays the same, such as a mode's settings; additions
// and removals go through customVideoModesUpdated.
void ZetGrabParamEditor::videoModeTableChangedAtIndex(ZetVideoModeTableController* table, int32_t index)
{
    if (table == &iCustomVideoModeController)
        ZetGrabParam_StoreModeAt(iParams.vm.customModes, iParams.vm.numCustomModes, table->videoModes(), index);
    else if (table == &iStandardVideoModeController)
        ZetGrabParam_StoreModeAt(iParams.vm.stdModes, iParams.vm.numStdModes, table->videoModes(), index);
    changed();
}

void ZetGrabParamEditor::videoModeTableChangedSelection(ZetVideoModeTableController* table, const ZetVideoModeEntryRef&)
{
    // The remove and edit buttons act on the custom table alone. A selection in the standard table
    // needs no action now, as addCustomVideoMode reads it when it is wanted.
    if (table == &iCustomVideoModeController) updateCustomVideoModeButtons();
}

void ZetGrabParamEditor::videoModeTableDoubleClick(ZetVideoModeTableController* table)
{
    // Standard modes are not edited, so a double click in their table does nothing here.
    if (table == &iCustomVideoModeController) editCustomVideoMode();
}

// Hands out the mode from the latest client query, by which a table finds the row to draw in bold.
// This is why updateAdjustmentControls reloads the tables only after the query has updated
// iCurrentMode.
bool ZetGrabParamEditor::videoModeGetCurrent(vesa_videomode* mode)
{
    if (mode) *mode = iCurrentMode;
    return true;
}
