// The preferences panel: the views switched by the toolbar, the control
// actions that write the preference items (with the crop rectangle's rules
// and the recording-indicator index table), and the refresh of each item's
// controls when the item changes.
#include "mac/gui/ZetPrefsPanel.h"

#include "mac/common/Classes/ZetToolbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The first string of a row must be the identifier that the matching select method hands to
// selectView; with a different spelling the toolbar could not mark the item of the view being
// shown. The three toolbar list methods and toolbarItemForIdentifier read this one table, so a new
// row reaches them together.
const ZetToolbarItemDesc kToolbarItems[] = {
    {"GeneralViewIdentifier", "PrefsGeneral", "selectGeneralView:", "General", "General application settings"},
    {"KVMViewIdentifier", "PrefsKVM", "selectKVMView:", "KVM", "KVM settings"},
    {"RecordingViewIdentifier", "PrefsRecording", "selectRecordingView:", "Recording", "Recording settings"},
    {"AdvancedViewIdentifier", "PrefsAdvanced", "selectAdvancedView:", "Advanced", "Advanced settings"},
};
constexpr int32_t kToolbarItemCount = sizeof kToolbarItems / sizeof kToolbarItems[0];

// Indexed by place number, row by row from the top left corner to the bottom right one. The array
// places in AwakeFromNib and recIndicatorAt use the same numbering, so the three must keep one
// order.
const char* const kIndicatorToolTips[ZetRecIndicatorCount] = {
    "Top left corner", "Top",         "Top right corner", "Left side",          "Center",
    "Right side",      "Bottom left corner", "Bottom",    "Bottom right corner",
};

// Least width times height of a crop rectangle. The 1599 in fixCropWidth is this number minus one
// and has to change with it.
constexpr int32_t kMinCropArea = 1600;

// Stands in for the panel as observer. The settings take observers by shared pointer and keep only
// weak references, while the panel is owned by a unique_ptr, so the panel holds this small shared
// object and registers it instead of itself.
class Forwarder : public ZetPrefsObserver {
public:
    explicit Forwarder(ZetPrefsPanel* panel) : panel_(panel) {}
    void prefsItemChanged(int item, ZetSettings* from) override
    {
        // The pointer is null once the panel's destructor has begun; a notification that still
        // holds the forwarder then ends here.
        if (panel_) panel_->prefsItemChanged(item, from);
    }
    // Not owned. It is public so that the panel's destructor can clear it.
    ZetPrefsPanel* panel_;
};

// A sender that is null or not a check box counts as off.
bool IsOn(QObject* sender)
{
    auto* box = qobject_cast<QCheckBox*>(sender);
    return box && box->isChecked();
}

// The result -1 means either that nothing is selected or that the sender is no pop-up. Callers
// must check the range or leave it to the setter's rule.
int SelectedIndex(QObject* sender)
{
    auto* popUp = qobject_cast<QComboBox*>(sender);
    return popUp ? popUp->currentIndex() : -1;
}

// Text is read in the default locale, the same one textForFloatValue writes in, so a number shown
// as "29,97" is read back as 29.97. Text that is not a number gives 0, which goes on to the setter
// like a typed 0.
double FloatValue(QObject* sender)
{
    if (auto* field = qobject_cast<QLineEdit*>(sender)) return QLocale().toDouble(field->text());
    if (auto* stepper = qobject_cast<QDoubleSpinBox*>(sender)) return stepper->value();
    if (auto* stepper = qobject_cast<QSpinBox*>(sender)) return stepper->value();
    return 0;
}

// Whole numbers only: a field holding "12.5" is not an integer to QLocale and gives 0. A
// fractional stepper goes through FloatValue and loses its fraction, so 12.9 becomes 12.
int32_t IntValue(QObject* sender)
{
    if (auto* field = qobject_cast<QLineEdit*>(sender)) return QLocale().toInt(field->text());
    if (auto* stepper = qobject_cast<QSpinBox*>(sender)) return stepper->value();
    return static_cast<int32_t>(FloatValue(sender));
}

// An index outside the list clears the choice instead of leaving the previous row on show. The row
// count is tested at the time of the call, so a pop-up must be filled before its value is
// selected.
void Select(QComboBox* popUp, int index)
{
    popUp->setCurrentIndex(index >= 0 && index < popUp->count() ? index : -1);
}

}  // namespace

// ---- Rules -----------------------------------------------------------------------------------------

QString ZetPrefsPanel::textForFloatValue(double value)
{
    // Works in whole hundredths; the added half rounds a value of zero or more to the nearest one.
    // 29.97 becomes 2997 and prints as "29.97" in an English locale, 29.5 becomes 2950 and prints
    // with one decimal, and 30 becomes 3000 and prints as "30".
    const auto n = static_cast<int64_t>(value * 100 + 0.5);
    const QLocale locale;
    if (n % 100 == 0) return locale.toString(static_cast<qlonglong>(n / 100));
    return locale.toString(n / 100.0, 'f', n % 10 == 0 ? 1 : 2);
}

void ZetPrefsPanel::setText(QLineEdit* field, double value)
{
    field->setText(textForFloatValue(value));
}

// Keeps the height and adjusts the width to a multiple of 4 that satisfies the least area. Used
// when the user has changed the height, so that the typed number stays.
zet_rect ZetPrefsPanel::fixCropWidth(zet_rect r)
{
    // An empty or negative rectangle goes back untouched, which also keeps a zero height out of
    // the division below.
    if (r.width < 1 || r.height < 1) return r;
    r.width &= ~3;
    // The product is taken in 64 bits so that large sides cannot overflow. The new width is 1600
    // divided by the height, rounded up, then rounded up again to a multiple of 4. For 30 by 50
    // the width first drops to 28, the area 1400 is too small, 1649 / 50 gives 32, and 32 by 50 is
    // exactly 1600.
    if (static_cast<int64_t>(r.width) * r.height < kMinCropArea) r.width = ((r.height + 1599) / r.height + 3) & ~3;
    return r;
}

// The same rule with the sides exchanged: the width stays and the height becomes a multiple of 4,
// raised if the area is too small. A height of 481 beside a width of 640 becomes 480.
zet_rect ZetPrefsPanel::fixCropHeight(zet_rect r)
{
    std::swap(r.width, r.height);
    r = fixCropWidth(r);
    std::swap(r.width, r.height);
    return r;
}

// Translates a pop-up row into the stored type. Rows 0 to 2 are the dot, "REC" and "Time", row 3
// is the separator, and "None" in row 4 falls to the default and is stored as 0.
int32_t ZetPrefsPanel::indicatorTypeForIndex(int index)
{
    switch (index) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    default: return 0;
    }
}

// The way back for the three marks. Other types, 0 and 4 among them, show "None" in row 4, never
// the separator in row 3.
int ZetPrefsPanel::indexForIndicatorType(int32_t type)
{
    switch (type) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    default: return 4;
    }
}

// ---- Creation ----------------------------------------------------------------------------------------

std::unique_ptr<ZetPrefsPanel> ZetPrefsPanel::panelWithPrefs(std::shared_ptr<ZetPrefs> prefs, const UiBundle* bundle)
{
    if (!prefs) return nullptr;
    std::unique_ptr<ZetPrefsPanel> p(new ZetPrefsPanel(std::move(prefs)));
    // When loading fails the half-built panel is destroyed here. Its forwarder does not exist yet,
    // so the destructor has no observer to remove.
    if (!p->Load(bundle)) return nullptr;
    return p;
}

bool ZetPrefsPanel::Load(const UiBundle* bundle)
{
    iBundle = bundle;
    QString error;
    // Loads the interface "Preferences" with this object as its owner and hands over the member
    // pointers to be connected to its controls. A control used in the code below has to be in this
    // list.
    iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("Preferences"), this,
        {UI_OUTLET(iPrefsPanel), UI_OUTLET(iGeneralPrefsView), UI_OUTLET(iCaptureFormatPopUp),
         UI_OUTLET(iImageRotationPopUp), UI_OUTLET(iCropEnableCheckBox), UI_OUTLET(iCropLeftField),
         UI_OUTLET(iCropLeftStepper), UI_OUTLET(iCropTopField), UI_OUTLET(iCropTopStepper),
         UI_OUTLET(iCropWidthField), UI_OUTLET(iCropWidthStepper), UI_OUTLET(iCropHeightField),
         UI_OUTLET(iCropHeightStepper), UI_OUTLET(iLimitFrameRateCheckBox), UI_OUTLET(iMaxFpsField),
         UI_OUTLET(iMaxFpsStepper), UI_OUTLET(iStartInFullScreenCheckBox), UI_OUTLET(iKVMPrefsView),
         UI_OUTLET(iKVMSupportEnabledCheckBox), UI_OUTLET(iKVMAutoActionPopUp), UI_OUTLET(iKVMTriggerEventPopUp),
         UI_OUTLET(iKVMTriggerEventModCommand), UI_OUTLET(iKVMTriggerEventModShift),
         UI_OUTLET(iKVMTriggerEventModAlt), UI_OUTLET(iKVMTriggerEventModControl), UI_OUTLET(iRecordingPrefsView),
         UI_OUTLET(iRecordingCodecPopUp), UI_OUTLET(iRecordingQualityPopUp), UI_OUTLET(iRecordingPathPopUp),
         UI_OUTLET(iRecIndicatorTopLeftPopUp), UI_OUTLET(iRecIndicatorTopPopUp),
         UI_OUTLET(iRecIndicatorTopRightPopUp), UI_OUTLET(iRecIndicatorLeftPopUp),
         UI_OUTLET(iRecIndicatorCenterPopUp), UI_OUTLET(iRecIndicatorRightPopUp),
         UI_OUTLET(iRecIndicatorBottomLeftPopUp), UI_OUTLET(iRecIndicatorBottomPopUp),
         UI_OUTLET(iRecIndicatorBottomRightPopUp), UI_OUTLET(iAudioPrefsView), UI_OUTLET(iAudioEnabledCheckBox),
         UI_OUTLET(iAudioSource), UI_OUTLET(iAudioFormatPopUp), UI_OUTLET(iLocalInputPopUp),
         UI_OUTLET(iAudioPlaybackCheckBox), UI_OUTLET(iAdvancedPrefsView), UI_OUTLET(iDataRateUnitPopUp),
         UI_OUTLET(iVideoModeCheckIntervalField), UI_OUTLET(iVideoModeCheckIntervalStepper),
         UI_OUTLET(iAutoReconnectCheckBox)},
        &error);
    // Must return before AwakeFromNib, which uses the outlets without testing them.
    if (!iTopLevelNibObjects) {
        std::fprintf(stderr, "Preferences: %s\n", qPrintable(error));
        return false;
    }
    // The controls are filled before the observer is registered, so a change notification finds
    // the lists complete.
    AwakeFromNib();
    iForwarder = std::make_shared<Forwarder>(this);
    iPrefs->addObserver(iForwarder);
    return true;
}

ZetPrefsPanel::~ZetPrefsPanel()
{
    if (iForwarder) {
        // The forwarder is cut off from the panel before it leaves the observer list, so a call
        // arriving in between does not reach a panel that is being destroyed.
        static_cast<Forwarder*>(iForwarder.get())->panel_ = nullptr;
        iPrefs->removeObserver(iForwarder.get());
    }
    // Code 0 counts as no choice: the sheet's handler stores a folder only for code 1.
    if (iFolderSheet) UI_EndSheet(iFolderSheet, 0);
}

// Usable only after Load has succeeded, because the lookup goes through the loaded interface.
// panelWithPrefs hands out no other panels.
QObject* ZetPrefsPanel::control(const char* name) const
{
    return iTopLevelNibObjects->objectNamed(QString::fromLatin1(name));
}

void ZetPrefsPanel::AwakeFromNib()
{
    // The order is the place numbering of recIndicatorAt; recIndicatorPlacementChanged later
    // writes the types back by the same index.
    QComboBox* places[ZetRecIndicatorCount] = {
        iRecIndicatorTopLeftPopUp,    iRecIndicatorTopPopUp,    iRecIndicatorTopRightPopUp,
        iRecIndicatorLeftPopUp,       iRecIndicatorCenterPopUp, iRecIndicatorRightPopUp,
        iRecIndicatorBottomLeftPopUp, iRecIndicatorBottomPopUp, iRecIndicatorBottomRightPopUp};
    for (int i = 0; i < ZetRecIndicatorCount; i++) {
        QComboBox* p = iRecIndicatorPopUps[i] = places[i];
        // Each mark is inserted at row 0, so they go in backwards and end up as dot, "REC",
        // "Time". The items from the interface move down by three, which is what the index tables
        // count on.
        p->insertItem(0, QStringLiteral("Time"));
        p->insertItem(0, QStringLiteral("REC"));
        p->insertItem(0, QString::fromUtf8("\u25CF"));
        // Index 3 separates the marks from "None" and cannot be chosen.
        if (p->count() > 3) {
            p->removeItem(3);
            p->insertSeparator(3);
        }
        // Selected only now, since the insertions above shift the rows.
        Select(p, indexForIndicatorType(iPrefs->recIndicatorAt(i)));
        p->setToolTip(QString::fromUtf8(kIndicatorToolTips[i]));
    }

    // The movie folder's pop-up: the folder, a separator, "Other...".
    if (iRecordingPathPopUp->count() > 2 && iRecordingPathPopUp->itemText(1) == QLatin1String("-")) {
        // The interface marks the separator with an item named "-". It is replaced in place, so
        // "Other..." stays in row 2, the row movieFolderPathChanged tests for.
        iRecordingPathPopUp->removeItem(1);
        iRecordingPathPopUp->insertSeparator(1);
    }

    iRecordingCodecPopUp->clear();
    // The row number is the codec index that movieCodecChanged passes on, so the names must go in
    // unsorted and without gaps. The codec list does not change after the settings are created.
    for (const auto& codec : iPrefs->movieCodecs()) iRecordingCodecPopUp->addItem(QString::fromStdString(codec->name()));
    iDataRateUnitPopUp->clear();
    for (int32_t i = 0; i < ZetPrefs::dataRateUnitCount(); i++)
        iDataRateUnitPopUp->addItem(QString::fromUtf8(ZetPrefs::dataRateUnitAt(i)->name));
    iAudioFormatPopUp->clear();
    for (int32_t i = 0; i < ZetPrefs::audioFormatCount(); i++) {
        const _ImbrexAudioFormat* f = ZetPrefs::audioFormatAt(i);
        // The casts make the arguments fit %d whatever number types the format's fields have. Two
        // channels at 44100 Hz with 16 bits would read "44100 Hz, Stereo, 16-bit". More than two
        // channels are also called stereo.
        iAudioFormatPopUp->addItem(QString::asprintf("%d Hz, %s, %d-bit", static_cast<int>(f->sampleRate),
                                                     f->channels > 1 ? "Stereo" : "Mono",
                                                     static_cast<int>(f->bitsPerSample)));
    }
    iLocalInputPopUp->clear();

    // Steppers are arrows only: the field beside each shows the number.
    for (QAbstractSpinBox* stepper :
         {static_cast<QAbstractSpinBox*>(iCropLeftStepper), static_cast<QAbstractSpinBox*>(iCropTopStepper),
          static_cast<QAbstractSpinBox*>(iCropWidthStepper), static_cast<QAbstractSpinBox*>(iCropHeightStepper),
          static_cast<QAbstractSpinBox*>(iMaxFpsStepper), static_cast<QAbstractSpinBox*>(iVideoModeCheckIntervalStepper)}) {
        if (auto* text = stepper->findChild<QLineEdit*>()) text->hide();
        stepper->setFixedWidth(18);
    }
    // The limits come before updateMaxFps because a spin box forces a value set on it into its
    // range.
    iMaxFpsStepper->setMinimum(0.01);
    iMaxFpsStepper->setMaximum(60.0);
    iVideoModeCheckIntervalStepper->setMinimum(0);

    // These calls need the lists above to be filled, since Select finds no row in an empty pop-up.
    // The recording indicators are absent because the loop has already selected theirs.
    updateCaptureFormat();
    updateImageRotation();
    updateCropEnabled();
    updateCropRectangle();
    updateLimitFrameRate();
    updateMaxFps();
    updateStartInFullScreen();
    updateKVMSupportEnabled();
    updateKVMAutoAction();
    updateKVMTrigger();
    updateKVMTriggerModifiers();
    updateMovieCodec();
    updateMovieQuality();
    updateMovieFolderPath();
    updateAudioEnabled();
    updateAudioFormat();
    // Has to follow updateAudioEnabled, which judges the local input by the source pop-up's row
    // before that row is set. This call sets the row and settles the local input's state from the
    // stored source.
    updateAudioSource();
    updateAudioLocalInput();
    updateAudioPlayback();
    updateVideoModeCheckInterval();
    updateDataRateUnit();
    updateAutoReconnect();

    iToolbar = new UiToolbar(QStringLiteral("PrefToolbar"), iPrefsPanel);
    iToolbar->setDelegate(this);
    // Only marks the toolbar item. No view is in the panel yet; showPanel puts in the general one
    // when none has been chosen.
    iToolbar->setSelectedItemIdentifier(QStringLiteral("GeneralViewIdentifier"));
    iToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // selectView casts the panel's layout to a vertical one without testing it, so one must exist
    // from here on.
    auto* layout = qobject_cast<QVBoxLayout*>(iPrefsPanel->layout());
    if (!layout) {
        layout = new QVBoxLayout(iPrefsPanel);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // Ties the panel to the size its contents ask for; the user cannot resize it, and it follows
    // the view being shown.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->insertWidget(0, iToolbar);
}

// ---- Showing views ----------------------------------------------------------------------------------------

void ZetPrefsPanel::showPanel(QObject*)
{
    // Only while no view has been chosen is the panel filled and centred. Later calls bring it
    // forward where the user left it, with the view last shown.
    if (!iCurrentView) {
        selectGeneralView();
        iPrefsPanel->adjustSize();
        if (QScreen* screen = iPrefsPanel->screen()) {
            const QRect area = screen->availableGeometry();
            // The size must be settled before this line, as half of it is subtracted. On a free
            // area of 1920 by 1080 the centre is (959, 539), so a panel of 600 by 400 goes to
            // (659, 339).
            iPrefsPanel->move(area.center() - QPoint(iPrefsPanel->width() / 2, iPrefsPanel->height() / 2));
        }
    }
    iPrefsPanel->show();
    iPrefsPanel->raise();
    iPrefsPanel->activateWindow();
}

void ZetPrefsPanel::selectGeneralView(QObject*)
{
    selectView(iGeneralPrefsView, QStringLiteral("GeneralViewIdentifier"));
}
void ZetPrefsPanel::selectKVMView(QObject*)
{
    selectView(iKVMPrefsView, QStringLiteral("KVMViewIdentifier"));
}
void ZetPrefsPanel::selectRecordingView(QObject*)
{
    selectView(iRecordingPrefsView, QStringLiteral("RecordingViewIdentifier"));
}
void ZetPrefsPanel::selectAudioView(QObject*)
{
    selectView(iAudioPrefsView, QStringLiteral("AudioViewIdentifier"));
}
void ZetPrefsPanel::selectAdvancedView(QObject*)
{
    selectView(iAdvancedPrefsView, QStringLiteral("AdvancedViewIdentifier"));
}

// Exchanges the view below the toolbar. The views are never deleted here, only attached and
// detached, so what their controls hold survives a switch.
void ZetPrefsPanel::selectView(QWidget* view, const QString& ident)
{
    // Choosing the view already on show does nothing, so it is not taken out and laid out again.
    if (!view || view == iCurrentView) return;
    auto* layout = qobject_cast<QVBoxLayout*>(iPrefsPanel->layout());
    if (iCurrentView) {
        layout->removeWidget(iCurrentView);
        iCurrentView->hide();
        // Detached as well as hidden, so the old view no longer belongs to the panel while another
        // is shown. Its outlet still points to it for the next time.
        iCurrentView->setParent(nullptr);
    }
    view->setParent(iPrefsPanel);
    layout->addWidget(view);
    // Needed because Qt hides a widget when its parent changes.
    view->show();
    iCurrentView = view;
    // Marked here and not in a click handler, so a view opened by code, as in showPanel, is marked
    // too.
    iToolbar->setSelectedItemIdentifier(ident);
    view->setFocus();
    // The panel fits the view, its top edge kept (Qt keeps the top-left
    // corner when a window changes size).
    iPrefsPanel->adjustSize();
}

// ---- Toolbar ----------------------------------------------------------------------------------------------------

UiToolbarItem* ZetPrefsPanel::toolbarItemForIdentifier(UiToolbar*, const QString& identifier, bool)
{
    return ZetCreateToolbarItem(identifier, this, kToolbarItems, kToolbarItemCount);
}

// The default, allowed and selectable lists are the same: a toolbar item stands for a view, so it
// can be shown as selected, and there are no optional ones.
QStringList ZetPrefsPanel::toolbarDefaultItemIdentifiers(UiToolbar*)
{
    return ZetCreateAraysOfToolbarItemIds(kToolbarItems, kToolbarItemCount);
}

QStringList ZetPrefsPanel::toolbarAllowedItemIdentifiers(UiToolbar*)
{
    return ZetCreateAraysOfToolbarItemIds(kToolbarItems, kToolbarItemCount);
}

QStringList ZetPrefsPanel::toolbarSelectableItemIdentifiers(UiToolbar*)
{
    return ZetCreateAraysOfToolbarItemIds(kToolbarItems, kToolbarItemCount);
}

// ---- Control actions ---------------------------------------------------------------------------------------------

void ZetPrefsPanel::captureFormatChanged(QObject* sender)
{
    const int i = SelectedIndex(sender);
    // The check also drops -1, so a pop-up without a choice leaves the stored format alone. The
    // bound is the number of values the item takes and must grow with it.
    if (i >= 0 && i < 2) iPrefs->setCaptureFormat(i);
}

void ZetPrefsPanel::imageRotationChanged(QObject* sender)
{
    const int i = SelectedIndex(sender);
    if (i >= 0 && i < 4) iPrefs->setImageRotation(i);
}

void ZetPrefsPanel::toggleHardwareCropping(QObject* sender)
{
    iPrefs->setCropEnabled(IsOn(sender));
}

void ZetPrefsPanel::cropLeftChanged(QObject* sender)
{
    zet_rect r = iPrefs->cropRectangle();
    // Clearing the two low bits rounds the left edge down to a multiple of 4, for example 13 to
    // 12.
    r.x = IntValue(sender) & ~3;
    // Written here because the setter tells nobody when the value is unchanged. With 12 stored and
    // 13 typed, no refresh would come and the field would keep showing 13.
    iCropLeftField->setText(QLocale().toString(r.x));
    iPrefs->setCropRectangle(r);
}

void ZetPrefsPanel::cropTopChanged(QObject* sender)
{
    zet_rect r = iPrefs->cropRectangle();
    // The top edge is not rounded, so unlike the left edge its field needs no correction here.
    r.y = IntValue(sender);
    iPrefs->setCropRectangle(r);
}

void ZetPrefsPanel::cropWidthChanged(QObject* sender)
{
    zet_rect r = iPrefs->cropRectangle();
    r.width = IntValue(sender);
    // Rounds a positive width down to a multiple of 4. Widths of 1 to 3 become 0, and
    // fixCropHeight passes a rectangle with such a side through unchanged.
    if (r.width > 0) r.width &= ~3;
    // The width just entered is kept and the height gives way. Typing 22 with a height of 50 gives
    // a width of 20; the height drops to 48, 960 is too small an area, and the height becomes 80.
    r = fixCropHeight(r);
    // Shows the rounded width even when it equals the stored one and no notification follows.
    iCropWidthField->setText(QLocale().toString(r.width));
    iPrefs->setCropRectangle(r);
}

void ZetPrefsPanel::cropHeightChanged(QObject* sender)
{
    zet_rect r = iPrefs->cropRectangle();
    r.height = IntValue(sender);
    // The height stays as typed and the width gives way. A height of 2 with a width of 640 covers
    // only 1280, so the width becomes 800.
    r = fixCropWidth(r);
    iPrefs->setCropRectangle(r);
}

void ZetPrefsPanel::toggleLimitFrameRate(QObject* sender)
{
    iPrefs->setLimitFrameRate(IsOn(sender));
}

void ZetPrefsPanel::maxFpsChanged(QObject* sender)
{
    iPrefs->setMaxFps(static_cast<float>(FloatValue(sender)));
}

void ZetPrefsPanel::toggleStartInFullScreen(QObject* sender)
{
    iPrefs->setStartInFullScreen(IsOn(sender));
}

void ZetPrefsPanel::toggleKVMSupport(QObject* sender)
{
    iPrefs->setKVMSupportEnabled(IsOn(sender));
}

void ZetPrefsPanel::kvmAutoActionChanged(QObject* sender)
{
    const int i = SelectedIndex(sender);
    if (i >= 0 && i < 3) iPrefs->setKVMAutoAction(i);
}

void ZetPrefsPanel::kvmTriggerChanged(QObject* sender)
{
    const int i = SelectedIndex(sender);
    if (i >= 0 && i < 3) iPrefs->setKVMTrigger(i);
}

void ZetPrefsPanel::kvmTriggerModChanged(QObject*)
{
    // The four boxes form one value, so they are read together whichever was clicked. Command and
    // Alt give 1 + 4 = 5. updateKVMTriggerModifiers takes the same bits apart.
    int32_t mods = 0;
    if (iKVMTriggerEventModCommand->isChecked()) mods += 1;
    if (iKVMTriggerEventModShift->isChecked()) mods += 2;
    if (iKVMTriggerEventModAlt->isChecked()) mods += 4;
    if (iKVMTriggerEventModControl->isChecked()) mods += 8;
    iPrefs->setKVMTriggerModifiers(mods);
}

void ZetPrefsPanel::movieCodecChanged(QObject* sender)
{
    // Passed on without a check, -1 included; the setter's rule for the item decides what becomes
    // of it. The quality, rate unit, audio source and audio format actions do the same.
    iPrefs->setMovieCodecIndex(SelectedIndex(sender));
}

void ZetPrefsPanel::movieQualityChanged(QObject* sender)
{
    iPrefs->setMovieQualityIndex(SelectedIndex(sender));
}

void ZetPrefsPanel::dataRateUnitChanged(QObject* sender)
{
    iPrefs->setDataRateUnitIndex(SelectedIndex(sender));
}

void ZetPrefsPanel::movieFolderPathChanged(QObject* sender)
{
    // Row 2 is "Other...". Row 0 is the present folder, so choosing it changes nothing, and the
    // reset to row 0 below cannot open a second dialog.
    if (SelectedIndex(sender) != 2) return;
    // Created without a parent; the completion handler disposes of it.
    auto* sheet = new QFileDialog(nullptr, QStringLiteral("Choose Movie Folder"),
                                  QString::fromStdString(iPrefs->movieFolderPath()));
    sheet->setOption(QFileDialog::DontUseNativeDialog);
    sheet->setFileMode(QFileDialog::Directory);
    sheet->setOption(QFileDialog::ShowDirsOnly);
    // Remembered so that the destructor can end a sheet that is still open.
    iFolderSheet = sheet;
    // The handler may run after the panel is gone. The guarded pointer is then null and the
    // handler only disposes of the dialog.
    QPointer<ZetPrefsPanel> self(this);
    UI_BeginSheet(sheet, iPrefsPanel, [self](QWidget* s, int code) {
        auto* dialog = qobject_cast<QFileDialog*>(s);
        if (self) {
            if (code == 1 && dialog && !dialog->selectedFiles().isEmpty()) {
                // The setter takes a pointer to a std::string, so the chosen name is first
                // converted to the file system's encoding and kept in a local for the call.
                const std::string path = QFile::encodeName(dialog->selectedFiles().first()).toStdString();
                self->iPrefs->setMovieFolderPath(&path);
            }
            // Also done after a cancel; otherwise the pop-up would stay on "Other..." and not show
            // the folder in use.
            self->iRecordingPathPopUp->setCurrentIndex(0);
            self->iFolderSheet = nullptr;
        }
        // Outside the test so that the dialog is freed without a panel too, and deferred because
        // the dialog may still be running the code that called this handler.
        s->deleteLater();
    });
}

void ZetPrefsPanel::recIndicatorPlacementChanged(QObject*)
{
    // All nine places are gathered and set in one call, whichever pop-up changed, so observers
    // never see a partly updated set. A pop-up without a choice counts as "None".
    int32_t types[ZetRecIndicatorCount];
    for (int i = 0; i < ZetRecIndicatorCount; i++) {
        const int index = iRecIndicatorPopUps[i]->currentIndex();
        types[i] = index < 0 ? 0 : indicatorTypeForIndex(index);
    }
    iPrefs->setRecIndicators(types);
}

void ZetPrefsPanel::toggleAudioEnabled(QObject* sender)
{
    iPrefs->setAudioEnabled(IsOn(sender));
}

void ZetPrefsPanel::toggleAudioPlayback(QObject* sender)
{
    iPrefs->setAudioPlaybackEnabled(IsOn(sender));
}

void ZetPrefsPanel::audioSourceChanged(QObject* sender)
{
    iPrefs->setAudioSource(SelectedIndex(sender));
}

void ZetPrefsPanel::audioFormatChanged(QObject* sender)
{
    iPrefs->setAudioFormatIndex(SelectedIndex(sender));
}

void ZetPrefsPanel::audioLocalInputChanged(QObject* sender)
{
    iPrefs->setIndexOfLocalAudioInput(SelectedIndex(sender));
}

void ZetPrefsPanel::videoModeCheckIntervalChanged(QObject* sender)
{
    iPrefs->setVideoModeCheckInterval(static_cast<float>(FloatValue(sender)));
}

void ZetPrefsPanel::toggleAutoReconnect(QObject* sender)
{
    iPrefs->setAutoReconnect(IsOn(sender));
}

// ---- Refresh -----------------------------------------------------------------------------------------------------------

void ZetPrefsPanel::prefsItemChanged(int item, ZetSettings*)
{
    // The numbers are those of ZetPrefsItem. Changes made by this panel's own actions come back
    // here as well, which is how the controls take on a value that the setter's rule has altered.
    // Setters ignore a value equal to the stored one, so writing back what was shown ends there.
    switch (item) {
    case 0: updateCaptureFormat(); break;
    case 1: updateImageRotation(); break;
    case 2: updateCropEnabled(); break;
    case 3: updateCropRectangle(); break;
    case 4: updateLimitFrameRate(); break;
    case 5: updateMaxFps(); break;
    case 6: updateStartInFullScreen(); break;
    case 7: updateKVMSupportEnabled(); break;
    case 8: updateKVMAutoAction(); break;
    case 9: updateKVMTrigger(); break;
    case 10: updateKVMTriggerModifiers(); break;
    case 11: updateMovieFolderPath(); break;
    case 12: updateMovieQuality(); break;
    case 13: updateMovieCodec(); break;
    case 14: updateRecordingIndicator(); break;
    case 15: updateAudioEnabled(); break;
    case 16: updateAudioFormat(); break;
    case 17: updateAudioSource(); break;
    case 18: updateAudioLocalInput(); break;
    case 19: updateAudioPlayback(); break;
    case 20: updateVideoModeCheckInterval(); break;
    case 21: updateDataRateUnit(); break;
    case 22: updateAutoReconnect(); break;
    default: break;  // not an item of the panel
    }
}

void ZetPrefsPanel::updateCaptureFormat()
{
    Select(iCaptureFormatPopUp, iPrefs->captureFormat());
}

void ZetPrefsPanel::updateImageRotation()
{
    Select(iImageRotationPopUp, iPrefs->imageRotation());
}

void ZetPrefsPanel::updateCropEnabled()
{
    const bool on = iPrefs->cropEnabled();
    iCropEnableCheckBox->setChecked(on);
    // Switching cropping off only greys these controls; the rectangle stays stored and visible for
    // the next time.
    for (QWidget* w : {static_cast<QWidget*>(iCropLeftField), static_cast<QWidget*>(iCropLeftStepper),
                       static_cast<QWidget*>(iCropTopField), static_cast<QWidget*>(iCropTopStepper),
                       static_cast<QWidget*>(iCropWidthField), static_cast<QWidget*>(iCropWidthStepper),
                       static_cast<QWidget*>(iCropHeightField), static_cast<QWidget*>(iCropHeightStepper)})
        w->setEnabled(on);
}

void ZetPrefsPanel::updateCropRectangle()
{
    // One copy serves the eight controls, so fields and steppers show the same rectangle. Both
    // halves of a pair are set because the field displays the number and the stepper counts on
    // from its own value.
    const zet_rect r = iPrefs->cropRectangle();
    const QLocale locale;
    iCropLeftField->setText(locale.toString(r.x));
    iCropLeftStepper->setValue(r.x);
    iCropTopField->setText(locale.toString(r.y));
    iCropTopStepper->setValue(r.y);
    iCropWidthField->setText(locale.toString(r.width));
    iCropWidthStepper->setValue(r.width);
    iCropHeightField->setText(locale.toString(r.height));
    iCropHeightStepper->setValue(r.height);
}

void ZetPrefsPanel::updateLimitFrameRate()
{
    const bool on = iPrefs->limitFrameRate();
    iLimitFrameRateCheckBox->setChecked(on);
    // The limit's value is kept while the limit is off; it just cannot be edited.
    iMaxFpsField->setEnabled(on);
    iMaxFpsStepper->setEnabled(on);
}

void ZetPrefsPanel::updateMaxFps()
{
    // The stepper holds the value within its limits of 0.01 and 60, while the field prints the
    // stored one.
    iMaxFpsStepper->setValue(iPrefs->maxFps());
    setText(iMaxFpsField, iPrefs->maxFps());
}

void ZetPrefsPanel::updateStartInFullScreen()
{
    iStartInFullScreenCheckBox->setChecked(iPrefs->startInFullScreen());
}

void ZetPrefsPanel::updateKVMSupportEnabled()
{
    const bool on = iPrefs->kvmSupportEnabled();
    iKVMSupportEnabledCheckBox->setChecked(on);
    for (QWidget* w : {static_cast<QWidget*>(iKVMAutoActionPopUp), static_cast<QWidget*>(iKVMTriggerEventPopUp),
                       static_cast<QWidget*>(iKVMTriggerEventModCommand),
                       static_cast<QWidget*>(iKVMTriggerEventModShift), static_cast<QWidget*>(iKVMTriggerEventModAlt),
                       static_cast<QWidget*>(iKVMTriggerEventModControl)})
        w->setEnabled(on);
}

void ZetPrefsPanel::updateKVMAutoAction()
{
    Select(iKVMAutoActionPopUp, iPrefs->kvmAutoAction());
}

void ZetPrefsPanel::updateKVMTrigger()
{
    Select(iKVMTriggerEventPopUp, iPrefs->kvmTrigger());
}

void ZetPrefsPanel::updateKVMTriggerModifiers()
{
    const int32_t m = iPrefs->kvmTriggerModifiers();
    iKVMTriggerEventModCommand->setChecked(m & 1);
    iKVMTriggerEventModShift->setChecked(m & 2);
    iKVMTriggerEventModAlt->setChecked(m & 4);
    iKVMTriggerEventModControl->setChecked(m & 8);
}

void ZetPrefsPanel::updateMovieFolderPath()
{
    updateMoviePathIcon();
    iRecordingPathPopUp->setCurrentIndex(0);
}

void ZetPrefsPanel::updateMoviePathIcon()
{
    // The text and icon below go to row 0, and Qt ignores them for a row that does not exist.
    if (iRecordingPathPopUp->count() == 0) iRecordingPathPopUp->addItem(QString());
    const QString path = QString::fromStdString(iPrefs->movieFolderPath());
    const QFileInfo info(path);
    // Shows the last part of the path, "Videos" for "/home/me/Videos". A path ending in a slash,
    // such as "/", has no last part and is shown whole.
    iRecordingPathPopUp->setItemText(0, info.fileName().isEmpty() ? path : info.fileName());
    QPixmap icon = QFileIconProvider().icon(QFileIconProvider::Folder).pixmap(16, 16);
    if (!path.isEmpty()) {
        const QIcon own = QFileIconProvider().icon(info);
        // Asks for a height of at most 16 with ample width, so that a wide icon is not narrowed.
        // If the folder has no icon of its own, the general folder icon stays.
        if (!own.isNull()) icon = own.pixmap(own.actualSize(QSize(1024, 16)));
    }
    // The pixmap can be taller than asked for. It is then scaled in proportion: 48 by 32 becomes
    // 24 by 16. The test also rules out a division by zero for an empty pixmap.
    if (icon.height() > 16) {
        const int width = icon.width() * 16 / icon.height();
        icon = icon.scaled(width, 16);
    }
    iRecordingPathPopUp->setItemIcon(0, QIcon(icon));
    // The row shows only the folder's name, so the full path goes into the tooltip.
    iRecordingPathPopUp->setToolTip(path);
}

void ZetPrefsPanel::updateMovieQuality()
{
    Select(iRecordingQualityPopUp, iPrefs->movieQualityIndex());
}

void ZetPrefsPanel::updateMovieCodec()
{
    Select(iRecordingCodecPopUp, iPrefs->movieCodecIndex());
}

void ZetPrefsPanel::updateRecordingIndicator()
{
    for (int i = 0; i < ZetRecIndicatorCount; i++)
        Select(iRecIndicatorPopUps[i], indexForIndicatorType(iPrefs->recIndicatorAt(i)));
}

void ZetPrefsPanel::updateAudioEnabled()
{
    const bool on = iPrefs->audioEnabled();
    setAudioControlsEnabled(on);
    iAudioEnabledCheckBox->setChecked(on);
}

void ZetPrefsPanel::updateAudioFormat()
{
    Select(iAudioFormatPopUp, iPrefs->audioFormatIndex());
}

void ZetPrefsPanel::updateAudioSource()
{
    const int32_t source = iPrefs->audioSource();
    Select(iAudioSource, source);
    // A local input applies only with audio on and source row 2. setAudioControlsEnabled applies
    // the same rule, and the two must stay alike.
    iLocalInputPopUp->setEnabled(iPrefs->audioEnabled() && source == 2);
}

void ZetPrefsPanel::updateAudioLocalInput()
{
    // The settings report -1 here, so the pop-up shows no choice, in keeping with its empty list.
    Select(iLocalInputPopUp, iPrefs->indexOfLocalAudioInput());
}

void ZetPrefsPanel::updateAudioPlayback()
{
    iAudioPlaybackCheckBox->setChecked(iPrefs->audioPlaybackEnabled());
}

void ZetPrefsPanel::updateVideoModeCheckInterval()
{
    iVideoModeCheckIntervalStepper->setValue(iPrefs->videoModeCheckInterval());
    setText(iVideoModeCheckIntervalField, iPrefs->videoModeCheckInterval());
}

void ZetPrefsPanel::updateDataRateUnit()
{
    Select(iDataRateUnitPopUp, iPrefs->dataRateUnitIndex());
}

void ZetPrefsPanel::updateAutoReconnect()
{
    iAutoReconnectCheckBox->setChecked(iPrefs->autoReconnect());
}

void ZetPrefsPanel::setAudioControlsEnabled(bool enabled)
{
    iAudioSource->setEnabled(enabled);
    iAudioFormatPopUp->setEnabled(enabled);
    iAudioPlaybackCheckBox->setEnabled(enabled);
    // Enabling audio must not open the local input for another source, so the source pop-up's
    // present row is tested too.
    iLocalInputPopUp->setEnabled(enabled && iAudioSource->currentIndex() == 2);
}
