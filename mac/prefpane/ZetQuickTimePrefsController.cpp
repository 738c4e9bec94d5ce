// The QuickTime-source tab of the preference pane: the video-source defaults
// with their controls and sheets, the delayed save, and the remembered
// network grabbers with their probes, logins and the connect dialog.
#include "mac/prefpane/ZetQuickTimePrefsController.h"
#include "platform/ui/ui_table.h"

#include "grabber/imbrex_net.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "mac/prefpane/NorvanePrefsPane.h"
#include "tobra/s_mem.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

// Rows are sorted by width, which zet_resfind relies on to stop early. A row's index is also its
// position in the resolution pop-up, so the table and the menu must keep the same order.
const zet_size zet_res[ZET_RES_COUNT] = {
    {640, 480},   {656, 496},   {720, 400},   {720, 480},   {800, 600},   {1024, 576},  {1024, 768},  {1152, 864},
    {1152, 900},  {1280, 720},  {1280, 768},  {1280, 800},  {1280, 960},  {1280, 1024}, {1366, 768},  {1400, 1050},
    {1400, 1080}, {1600, 1200}, {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1536},
};

// The row index is the slider position and the first value is what the preferences store. The two
// differ: position 2 stores 8, position 3 stores 4. Reordering rows moves the slider stops but
// leaves saved settings valid.
const ZetScaleModeName zet_scale_mode[ZET_SCALE_MODE_COUNT] = {
    {1, "Nearest pixel"}, {3, "Fast bilinear"},
    {8, "Weighted average"}, {4, "Bilinear"},
    {9, "Luma bicubic, chroma bilinear"}, {5, "Bicubic"},
    {11, "Lanczos"}, {12, "Natural bicubic spline"},
};

// Gives the table index of an exact match, or -1 for a null or unlisted size, which callers treat
// as a custom size. 1280 x 800 gives 11; 1000 x 700 gives -1.
int zet_resfind(const zet_size* size)
{
    if (!size) return -1;
    for (int i = 0; i < ZET_RES_COUNT; i++) {
        // No later row can match once the widths have passed the one sought. For width 1000 the
        // search ends at the first 1024 row.
        if (zet_res[i].width > size->width) return -1;
        if (zet_res[i].width == size->width && zet_res[i].height == size->height) return i;
    }
    return -1;
}

int zet_scale_mode_index(int32_t scaleMode)
{
    for (int i = 0; i < ZET_SCALE_MODE_COUNT; i++)
        if (zet_scale_mode[i].scaleMode == scaleMode) return i;
    // A stored mode that is not in the table is shown as position 2, "Weighted average", so
    // callers can index the table with the result unchecked.
    return 2;
}

// Turns frames per second into hundredths, rounded and held to 1..12000: 29.97 becomes 2997, 500
// becomes 12000. The optional flag tells that the input was substituted or clamped, so the caller
// must rewrite the text even if the stored rate stays the same.
int32_t ZetQuickTimePrefs_FrameRate(float value, bool* replaced)
{
    bool changed = false;
    int32_t rate;
    // Zero also stands for text that could not be read as a number, so an emptied field falls back
    // to 29.97.
    if (value == 0) {
        rate = 2997;
        changed = true;
    } else {
        // Adding one half before the truncating conversion rounds to the nearest hundredth: 24.996
        // gives about 2500.1 and so 2500.
        const float r = value * 100.0f + 0.5f;
        // Compared as floats first: a huge value or one that is no number
        // never reaches the conversion.
        if (!(r >= 1.0f)) {
            // The negated test also catches NaN, for which each comparison is false. Negative
            // values and those that round to zero end here too.
            rate = 1;
            changed = true;
        } else if (r >= 12001.0f) {
            rate = 12000;
            changed = true;
        } else {
            rate = int32_t(r);
        }
    }
    if (replaced) *replaced = changed;
    return rate;
}

// Shows no more decimals than the rate needs: 3000 gives 30, 2950 gives 29.5 and 2997 gives 29.97,
// with the locale's decimal sign. FieldValue tries that same locale first when the text is read
// back.
QString ZetQuickTimePrefs_FrameRateText(int32_t rate)
{
    const QLocale locale;
    if (rate % 100 == 0) return locale.toString(rate / 100);
    if (rate % 10 == 0) return locale.toString(rate / 100.0, 'f', 1);
    return locale.toString(rate / 100.0, 'f', 2);
}

namespace {

void NetGrabExtFree(ZetPrefsQTNetGrab* entry)
{
    ZetPrefsQTNetGrabExt_Destroy(entry);
}

// A text field's number in the user's locale, else in the C locale.
float FieldValue(const QString& text, bool* ok)
{
    const QString t = text.trimmed();
    // The user's locale goes first, so "29,97" works where the comma is the decimal sign. The C
    // locale then accepts a plain point. If both refuse, the result is 0 and ok is false.
    float v = QLocale().toFloat(t, ok);
    if (!*ok) v = QLocale::c().toFloat(t, ok);
    return *ok ? v : 0.0f;
}

}  // namespace

// Makes the entry's record on first use and returns the same one afterwards. The result is null
// for a null entry or when memory runs out. Code that merely looks at a record reads
// entry->context directly, so that looking does not create one.
ZetPrefsQTNetGrabExt* ZetPrefsQTNetGrabExt_Get(ZetPrefsQTNetGrab* entry)
{
    if (!entry) return nullptr;
    if (!entry->context) {
        auto* ext = new (std::nothrow) ZetPrefsQTNetGrabExt{entry, std::string(), nullptr, false};
        if (!ext) return nullptr;
        entry->context = ext;
        // Set together with the context, so an entry that has a record also has the function that
        // deletes it.
        entry->free = NetGrabExtFree;
    }
    return static_cast<ZetPrefsQTNetGrabExt*>(entry->context);
}

void ZetPrefsQTNetGrabExt_Destroy(ZetPrefsQTNetGrab* entry)
{
    if (!entry || !entry->context) return;
    // A probe is stopped before its entry goes (its search-done message
    // needs the record).
    delete static_cast<ZetPrefsQTNetGrabExt*>(entry->context);
    // Clearing the pointer makes a second call harmless and lets ZetPrefsQTNetGrabExt_Get make a
    // new record for the entry.
    entry->context = nullptr;
}

// The network table's model.
class ZetQuickTimePrefsController::TableModel : public UiColumnTableModel {
public:
    // Holds no rows of its own: counts and texts are fetched from the controller when the view
    // asks. Roles other than the display text get an invalid value. The controller is captured as
    // a plain pointer and must outlive the model's use.
    TableModel(ZetQuickTimePrefsController* controller, QTableView* table)
        : UiColumnTableModel(
              table, [controller] { return controller->numberOfRowsInTableView(); },
              [controller](const QString& column, int, int row, int role) -> QVariant {
                  return role == Qt::DisplayRole ? controller->objectValueForTableColumn(column, row) : QVariant();
              })
    {
    }
};

// ---- Creation ----------------------------------------------------------------------------

std::shared_ptr<ZetQuickTimePrefsController> ZetQuickTimePrefsController::create(NorvanePrefsPane* pane)
{
    std::shared_ptr<ZetQuickTimePrefsController> c(new ZetQuickTimePrefsController(pane));
    // Must come before the load: if that fails, the half-made controller is destroyed on return
    // and its destructor destroys these parameters.
    ZetPrefsQT_InitParams(&c->iQTParams);
    c->iQTPrefs = ZetPrefsQT_Load(0);
    if (!c->iQTPrefs) return nullptr;
    // The controls edit this working copy. The loaded collection sees a change when writeQTPrefs
    // hands the copy back.
    ZetPrefsQT_CopyParams(&c->iQTParams, ZetPrefsQT_Params(c->iQTPrefs));
    // Brings a stored rate into the range that ZetQuickTimePrefs_FrameRate produces. A stored 0
    // becomes 1 here, not 2997.
    c->iQTParams.defaultFrameRate = std::clamp(c->iQTParams.defaultFrameRate, 1, 12000);
    return c;
}

ZetQuickTimePrefsController::~ZetQuickTimePrefsController()
{
    // Has to run first, because it stops the probes, joins the login threads and may still write a
    // pending change, which needs both the parameters and the collection freed below.
    prefPaneDone();
    ZetPrefsQT_DestroyParams(&iQTParams);
    ZetPrefsQT_Delete(iQTPrefs);
}

bool ZetQuickTimePrefsController::bindOutlets(const UiInterface& ui, QString* error)
{
    return UI_BindOutlets(
        ui,
        {UI_OUTLET(iScaleOptionsButton), UI_OUTLET(iResPolicyPopUp), UI_OUTLET(iResPopUp),
         UI_OUTLET(iDefaultImageFormatPopUp), UI_OUTLET(iRotationPopUp), UI_OUTLET(iDefaultResText),
         UI_OUTLET(iActualResText), UI_OUTLET(iFixedResText), UI_OUTLET(iMaxFpsField), UI_OUTLET(iMaxFpsStepper),
         UI_OUTLET(iForceDefaultFormatCheckBox), UI_OUTLET(iNoSignalImageView), UI_OUTLET(iNetDeviceTable),
         UI_OUTLET(iAddNetDeviceButton), UI_OUTLET(iRemoveNetDeviceButton), UI_OUTLET(iNetDeviceStatusText),
         UI_OUTLET(iNetDeviceProgressIndicator), UI_OUTLET(iScalingSheet), UI_OUTLET(iScaleModeSlider),
         UI_OUTLET(iScaleAlgName), UI_OUTLET(iCustomResolutionSheet), UI_OUTLET(iCustomWidthField),
         UI_OUTLET(iCustomHeightField)},
        error);
}

// The resolution pop-up tells when its menu opens and closes.
class ZetResolutionPopUp : public QComboBox {
public:
    using QComboBox::QComboBox;
    // Runs before the list is shown, so a text changed by the callback is already in place when
    // the menu appears.
    std::function<void()> willShow;
    // Runs after the base class has closed the list, so relabelling an item is not seen in the
    // open menu.
    std::function<void()> didHide;
    void showPopup() override
    {
        if (willShow) willShow();
        QComboBox::showPopup();
    }
    void hidePopup() override
    {
        QComboBox::hidePopup();
        if (didHide) didHide();
    }
};

void ZetQuickTimePrefs_RegisterWidgetClasses()
{
    UI_RegisterWidgetClass<ZetResolutionPopUp>(QStringLiteral("ZetResolutionPopUp"));
}

// Needs the outlets bound. It fills the controls from iQTParams and connects the table and the
// image view.
void ZetQuickTimePrefsController::awakeFromNib()
{
    // The same limits as the stored 1..12000, expressed in frames per second.
    iMaxFpsStepper->setRange(0.01, 120);
    iMaxFpsStepper->setDecimals(2);
    iMaxFpsStepper->setSingleStep(1);

    iResPopUp->clear();
    for (const zet_size& s : zet_res) iResPopUp->addItem(QString::asprintf("%d x %d", s.width, s.height));
    // This extra item sits at index ZET_RES_COUNT, just past the table's rows. Besides opening the
    // custom sheet, it carries the text of a custom size while the menu is closed.
    iResPopUp->addItem(QStringLiteral("Custom..."));
    if (auto* popUp = dynamic_cast<ZetResolutionPopUp*>(iResPopUp)) {
        popUp->willShow = [this] { willDisplayResolutionMenu(); };
        popUp->didHide = [this] { willHideResolutionMenu(); };
    }
    // Comes after the items are added, since it selects one and relabels the last.
    updateResControls();
    updateFpsControls();

    iResPolicyPopUp->setCurrentIndex(iQTParams.resPolicy);
    iTableModel = new TableModel(this, iNetDeviceTable);
    iNetDeviceTable->setModel(iTableModel);
    iNetDeviceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    iNetDeviceTable->setSelectionMode(QAbstractItemView::SingleSelection);
    iNetDeviceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    iNetDeviceTable->verticalHeader()->hide();
    iNetDeviceTable->horizontalHeader()->setStretchLastSection(true);
    QObject::connect(iNetDeviceTable, &QAbstractItemView::doubleClicked, this,
                     [this] { netDeviceTableDoubleClick(iNetDeviceTable); });
    // Connected after setModel, because setting a model gives the view a new selection model and a
    // connection to the earlier one would be lost.
    QObject::connect(iNetDeviceTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });

    iScaleModeSlider->setRange(0, ZET_SCALE_MODE_COUNT - 1);
    iScaleModeSlider->setTickInterval(1);
    iScaleModeSlider->setTickPosition(QSlider::TicksBelow);
    iScaleModeSlider->setSingleStep(1);
    iScaleModeSlider->setPageStep(1);

    iRotationPopUp->setCurrentIndex(iQTParams.rotationMode);
    // Leaves the pop-up blank when the stored format is none of the three offered.
    iDefaultImageFormatPopUp->setCurrentIndex(-1);
    for (int i = 0; i < 3; i++)
        if (zet_image_formats[i] == iQTParams.defaultFormat) iDefaultImageFormatPopUp->setCurrentIndex(i);

    const int scale = zet_scale_mode_index(iQTParams.scaleMode);
    iScaleAlgName->setText(QString::fromLatin1(zet_scale_mode[scale].name));
    iScaleModeSlider->setValue(scale);

    iForceDefaultFormatCheckBox->setChecked(iQTParams.forceDefaultFormat != 0);
    QObject::connect(iNoSignalImageView, &NorvanePrefsImageView::imageChanged, this,
                     [this] { noSignalImageChanged(iNoSignalImageView); });
    iNoSignalImageView->setImagePathAsUTF8String(iQTParams.noSignalImagePath);
    if (!iNoSignalImageView->customImage().isNull())
        iNoSignalImageView->setToolTip(iNoSignalImageView->customImagePath());
    else
        iNoSignalImageView->setToolTip(QStringLiteral("Drop your default image here"));

    // An equal minimum and maximum make Qt show a busy bar without a percentage, since the length
    // of a probe is not known.
    iNetDeviceProgressIndicator->setRange(0, 0);
    updateProgress();
    tableViewSelectionDidChange();
}

// ---- Saving ----------------------------------------------------------------------------------

void ZetQuickTimePrefsController::writeQTPrefs()
{
    // Copies the edited parameters into the collection first, as the save writes the collection
    // and not iQTParams.
    ZetPrefsQT_SetParams(iQTPrefs, &iQTParams);
    // Cleared so that a failure which sets no error code is not reported with one left by an
    // earlier call. It is read back right after the save, before other calls can change it.
    errno = 0;
    if (ZetPrefsQT_Save(iQTPrefs)) return;
    const int error = errno;
    // The controls keep the user's values; the next change tries again.
    // When the pane goes there is no window left to tell.
    if (iPreferencePane && !iDone)
        iPreferencePane->saveFailed(QStringLiteral("The video source settings"), zetQTPrefsFormatProp.fileName, error);
    else
        qWarning("NorvanePrefsPane: the video source settings could not be saved");
}

void ZetQuickTimePrefsController::saveQTPrefsTimer()
{
    writeQTPrefs();
    if (iSaveTimer) iSaveTimer->invalidate();
    iSaveTimer.reset();
}

// Restarts a one-second wait at each change, so a run of quick stepper clicks ends in a single
// write. A set iSaveTimer therefore means that a change is still unwritten, which prefPaneDone
// relies on.
void ZetQuickTimePrefsController::saveQTPrefs()
{
    if (iSaveTimer) iSaveTimer->invalidate();
    iSaveTimer.reset();
    // The timer holds a weak reference, so a waiting save does not keep the controller alive.
    std::weak_ptr<ZetQuickTimePrefsController> self = weak_from_this();
    iSaveTimer = UI_ScheduleTimer(1.0, false, [self](const UiTimerRef&) {
        if (auto c = self.lock()) c->saveQTPrefsTimer();
    });
    // Without a timer nothing would write the change later, so it is written at once.
    if (!iSaveTimer) writeQTPrefs();
}

// May be called more than once: the pane can call it and the destructor does so again. The
// shutdown runs once, while a pending save is written on whichever call finds one.
void ZetQuickTimePrefsController::prefPaneDone()
{
    if (!iDone) {
        // Set before the probes are stopped, so messages arriving meanwhile start no new probe or
        // login and open no window.
        iDone = true;
        stopNetworkDeviceUpdates();
        // Blocks until the running logins end, which can take as long as the network does.
        reapWorkers(true);
    }
    // Writes now instead of waiting out the second. With iDone set, a failure goes to the log and
    // not to a sheet.
    if (iSaveTimer) {
        iSaveTimer->invalidate();
        iSaveTimer.reset();
        writeQTPrefs();
    }
}

// ---- Frame rate --------------------------------------------------------------------------------

void ZetQuickTimePrefsController::updateFpsControls()
{
    // The stored rate is already the new one here. If the stepper reports this change back,
    // updateFps finds an equal rate and ends there.
    iMaxFpsStepper->setValue(iQTParams.defaultFrameRate / 100.0);
    iMaxFpsField->setText(ZetQuickTimePrefs_FrameRateText(iQTParams.defaultFrameRate));
}

// Takes the rate from the text field or the stepper and brings the other into line. True means
// that the stored rate changed and the caller has to save; other senders are ignored.
bool ZetQuickTimePrefsController::updateFps(QObject* control)
{
    float value = 0;
    if (auto* field = qobject_cast<QLineEdit*>(control)) {
        bool ok = false;
        value = FieldValue(field->text(), &ok);  // text that is no number reads as 0
    } else if (auto* stepper = qobject_cast<QDoubleSpinBox*>(control)) {
        value = float(stepper->value());
    } else {
        return false;
    }
    bool replaced = false;
    const int32_t rate = ZetQuickTimePrefs_FrameRate(value, &replaced);
    if (rate != iQTParams.defaultFrameRate) {
        iQTParams.defaultFrameRate = rate;
        updateFpsControls();
        return true;
    }
    // The rate is the same but the input was not usable as typed. Typing 0 while the rate is 2997
    // puts 29.97 back without a save.
    if (replaced) updateFpsControls();
    return false;
}

void ZetQuickTimePrefsController::updateFpsAndSave(QObject* control)
{
    if (updateFps(control)) saveQTPrefs();
}

void ZetQuickTimePrefsController::maxFpsChanged(QObject* sender)
{
    updateFpsAndSave(sender);
}

// ---- Resolution --------------------------------------------------------------------------------

const zet_size* ZetQuickTimePrefsController::resolution() const
{
    // The result points into iQTParams, so writing through the other overload edits the setting
    // itself. Policies 1 and 2 keep separate sizes; policy 0 has none and gives null. Ask again
    // after the policy changes.
    if (iQTParams.resPolicy == 1) return &iQTParams.defaultRes;
    if (iQTParams.resPolicy == 2) return &iQTParams.fixedRes;
    return nullptr;
}

zet_size* ZetQuickTimePrefsController::resolution()
{
    // Casting const away is valid because this overload runs on a non-const controller, whose
    // iQTParams is writable.
    return const_cast<zet_size*>(static_cast<const ZetQuickTimePrefsController*>(this)->resolution());
}

// Brings the controls in line with the policy and its size. A size outside the table selects the
// last item and names it, for example "1000 x 700"; a listed one gives that item its "Custom..."
// text back.
void ZetQuickTimePrefsController::updateResControls()
{
    const int policy = iQTParams.resPolicy;
    iScaleOptionsButton->setEnabled(policy != 0);
    iDefaultResText->setVisible(policy == 1);
    iActualResText->setVisible(policy == 0);
    iFixedResText->setVisible(policy == 2);
    const int custom = ZET_RES_COUNT;
    if (const zet_size* size = resolution()) {
        const int index = zet_resfind(size);
        if (index >= 0) {
            iResPopUp->setCurrentIndex(index);
            iResPopUp->setItemText(custom, QStringLiteral("Custom..."));
        } else {
            iResPopUp->setCurrentIndex(custom);
            iResPopUp->setItemText(custom, QString::asprintf("%d x %d", size->width, size->height));
        }
        iResPopUp->setEnabled(true);
    } else {
        iResPopUp->setCurrentIndex(-1);
        iResPopUp->setEnabled(false);
        iResPopUp->setItemText(custom, QStringLiteral("Custom..."));
    }
}

void ZetQuickTimePrefsController::willDisplayResolutionMenu()
{
    // While the menu is open, the last item must read as the command that opens the sheet, even if
    // it was naming the current custom size.
    iResPopUp->setItemText(ZET_RES_COUNT, QStringLiteral("Custom..."));
}

// Puts the custom size back on the last item once the menu is closed, so the pop-up shows the size
// in use. With a listed size, or none, the item keeps its command text.
void ZetQuickTimePrefsController::willHideResolutionMenu()
{
    const zet_size* size = resolution();
    if (size && zet_resfind(size) < 0)
        iResPopUp->setItemText(ZET_RES_COUNT, QString::asprintf("%d x %d", size->width, size->height));
    else
        iResPopUp->setItemText(ZET_RES_COUNT, QStringLiteral("Custom..."));
}

void ZetQuickTimePrefsController::resPolicyChanged(QObject*)
{
    bool changed = false;
    const int policy = iResPolicyPopUp->currentIndex();
    if (policy >= 0 && policy <= 2 && policy != iQTParams.resPolicy) {
        iQTParams.resPolicy = policy;
        updateResControls();
        changed = true;
    }
    // Picks up a rate typed into the field but not yet taken over, so that one save covers both
    // changes.
    if (updateFps(iMaxFpsField)) changed = true;
    if (changed) saveQTPrefs();
}

void ZetQuickTimePrefsController::resolutionChanged(QObject*)
{
    bool changed = false;
    const int index = iResPopUp->currentIndex();
    // Null under policy 0. The branches below then leave the sizes alone and open no sheet.
    zet_size* size = resolution();
    if (index >= 0 && index < ZET_RES_COUNT) {
        if (size && (size->width != zet_res[index].width || size->height != zet_res[index].height)) {
            *size = zet_res[index];
            changed = true;
        }
        willHideResolutionMenu();  // the last item no longer names a size
    } else if (index == ZET_RES_COUNT && size) {
        // Offers the custom size last confirmed in this controller, else the size now in use.
        // Nothing is stored yet: customResolutionSheetDone does that when the sheet is confirmed.
        const zet_size fill = iLastCustomSize.width > 0 && iLastCustomSize.height > 0 ? iLastCustomSize : *size;
        iCustomWidthField->setText(QString::number(fill.width));
        iCustomHeightField->setText(QString::number(fill.height));
        if (UI_BeginSheet(iCustomResolutionSheet, iPreferencePane ? iPreferencePane->window() : nullptr,
                          [this](QWidget*, int code) { customResolutionSheetDone(code); }))
            iCustomWidthField->setFocus();
    }
    if (updateFps(iMaxFpsField)) changed = true;
    if (changed) saveQTPrefs();
}

// Accepts widths that are multiples of 4 and even heights, up to 16384. An unfit value is replaced
// in its field and the sheet stays open, so the user sees the correction and confirms again.
void ZetQuickTimePrefsController::changeCustomResolution(QObject*)
{
    const int64_t width = iCustomWidthField->text().trimmed().toLongLong();
    const int64_t height = iCustomHeightField->text().trimmed().toLongLong();
    if (width <= 0 || width % 4 != 0) {
        // Rounds up to the next multiple of 4: 1001 gives 1004. Text that is no number reads as 0
        // and so becomes 320.
        const int64_t w = width <= 0 ? 320 : (width + 3) / 4 * 4;
        iCustomWidthField->setText(QString::number(w));
        return;
    }
    if (height <= 0 || height % 2 != 0) {
        // Rounds up to an even number: 701 gives 702. Zero, negative or unreadable input becomes
        // 240.
        const int64_t h = height <= 0 ? 240 : (height + 1) / 2 * 2;
        iCustomHeightField->setText(QString::number(h));
        return;
    }
    // Sizes beyond what a frame can hold are refused the same way.
    if (width > 16384 || height > 16384) {
        // The limit is itself a multiple of 4 and of 2, so the corrected value passes the checks
        // above at the next try.
        if (width > 16384) iCustomWidthField->setText(QStringLiteral("16384"));
        if (height > 16384) iCustomHeightField->setText(QStringLiteral("16384"));
        return;
    }
    UI_EndSheet(iCustomResolutionSheet, 1);
}

void ZetQuickTimePrefsController::cancelCustomResolutionSheet(QObject*)
{
    UI_EndSheet(iCustomResolutionSheet, 0);
}

void ZetQuickTimePrefsController::customResolutionSheetDone(int returnCode)
{
    zet_size* size = resolution();
    if (returnCode == 1 && size) {
        // The fields still hold what changeCustomResolution checked before ending the sheet with
        // code 1, so both numbers are positive and fit an int.
        const zet_size chosen{int32_t(iCustomWidthField->text().trimmed().toInt()),
                              int32_t(iCustomHeightField->text().trimmed().toInt())};
        iLastCustomSize = chosen;
        if (chosen.width != size->width || chosen.height != size->height) {
            *size = chosen;
            saveQTPrefs();
        }
    }
    // Needed after a cancel too: the pop-up still stands on the last item and must return to the
    // size in use.
    updateResControls();
    iCustomResolutionSheet->hide();
}

// ---- Scaling, rotation, format, no-signal picture ----------------------------------------------------

void ZetQuickTimePrefsController::showScalingOptions(QObject*)
{
    // Sets the slider to the stored mode before the sheet appears.
    iScaleModeSlider->setValue(zet_scale_mode_index(iQTParams.scaleMode));
    UI_BeginSheet(iScalingSheet, iPreferencePane ? iPreferencePane->window() : nullptr,
                  [this](QWidget*, int code) { scalingSheetDone(code); });
}

void ZetQuickTimePrefsController::hideScalingOptions(QObject*)
{
    // The code carries no meaning here, because the slider's choices are applied as it moves and
    // there is nothing to confirm or undo.
    UI_EndSheet(iScalingSheet, 0);
}

void ZetQuickTimePrefsController::scalingSheetDone(int)
{
    iScalingSheet->hide();
}

void ZetQuickTimePrefsController::scalingAlgorithmChanged()
{
    const int index = iScaleModeSlider->value();
    if (index < 0 || index >= ZET_SCALE_MODE_COUNT) return;
    iScaleAlgName->setText(QString::fromLatin1(zet_scale_mode[index].name));
    // The name follows the slider at each call, but a save is scheduled just for a different mode.
    if (zet_scale_mode[index].scaleMode != iQTParams.scaleMode) {
        iQTParams.scaleMode = zet_scale_mode[index].scaleMode;
        saveQTPrefs();
    }
}

void ZetQuickTimePrefsController::scalingAlgorithmChanged(QObject*)
{
    scalingAlgorithmChanged();
}

void ZetQuickTimePrefsController::rotationChanged(QObject*)
{
    const int index = iRotationPopUp->currentIndex();
    // The menu position is itself the stored value, 0 to 3. An empty selection, -1, leaves the
    // setting as it was.
    if (index >= 0 && index <= 3 && index != iQTParams.rotationMode) iQTParams.rotationMode = index;
    saveQTPrefs();
}

void ZetQuickTimePrefsController::defaultImageFormatChanged(QObject*)
{
    const int index = iDefaultImageFormatPopUp->currentIndex();
    // The position selects from zet_image_formats, the same table awakeFromNib searches to show
    // the stored format, so the menu must keep its order.
    if (index >= 0 && index <= 2 && zet_image_formats[index] != iQTParams.defaultFormat)
        iQTParams.defaultFormat = zet_image_formats[index];
    saveQTPrefs();
}

void ZetQuickTimePrefsController::forceDefaultFormatChanged(QObject*)
{
    const int32_t on = iForceDefaultFormatCheckBox->isChecked() ? 1 : 0;
    if (on != iQTParams.forceDefaultFormat) iQTParams.forceDefaultFormat = on;
    saveQTPrefs();
}

void ZetQuickTimePrefsController::noSignalImageChanged(QObject*)
{
    const QString path = iNoSignalImageView->customImagePath();
    // Kept in a local so that the bytes stay valid during the call below. An empty path is passed
    // as null, meaning no picture of the user's own.
    const QByteArray utf8 = path.toUtf8();
    ZetPrefsQT_SetNoSignalImagePath(&iQTParams, path.isEmpty() ? nullptr : utf8.constData());
    saveQTPrefs();
}

// ---- Network grabbers ------------------------------------------------------------------------------

int ZetQuickTimePrefsController::numberOfRowsInTableView() const
{
    // Rows and list entries share their index, so a selected row can be used directly to find or
    // delete an entry.
    return ZetPrefsQT_NetGrabCount(iQTPrefs);
}

QVariant ZetQuickTimePrefsController::objectValueForTableColumn(const QString& identifier, int row) const
{
    const ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabAt(iQTPrefs, row);
    if (!entry) return {};
    if (identifier == QLatin1String("serial")) return QString::fromUtf8(entry->name);
    if (identifier == QLatin1String("address")) {
        const uint32_t a = entry->address;
        // Zero means that no address is known yet, and the cell stays blank. Others are in host
        // byte order, highest byte first, as the ntohl calls below store them.
        if (!a) return QString();
        return QString::asprintf("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    }
    if (identifier == QLatin1String("status")) {
        // An entry that has not been probed may have no record; its status is blank and none is
        // made for it.
        const auto* ext = static_cast<const ZetPrefsQTNetGrabExt*>(entry->context);
        return ext ? QString::fromStdString(ext->status) : QString();
    }
    return QString();
}

void ZetQuickTimePrefsController::reloadTable()
{
    if (iTableModel) iTableModel->reload();
    // A model reset can drop the selection without a selection signal, so the remove button is
    // updated by hand.
    tableViewSelectionDidChange();
}

int ZetQuickTimePrefsController::selectedRow() const
{
    if (!iNetDeviceTable || !iNetDeviceTable->selectionModel()) return -1;
    // The table allows a single selected row, so the first one is the selection.
    const QModelIndexList rows = iNetDeviceTable->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

void ZetQuickTimePrefsController::tableViewSelectionDidChange()
{
    iRemoveNetDeviceButton->setEnabled(selectedRow() >= 0);
}

void ZetQuickTimePrefsController::updateProgress()
{
    // iSearchCount holds the running probes plus the running logins. Code that changes the count
    // calls this afterwards, or leaves it to its caller.
    const bool running = iSearchCount >= 1;
    iNetDeviceStatusText->setVisible(running);
    iNetDeviceProgressIndicator->setVisible(running);
}

// Starts a probe for one entry, replacing one still running. The manual flag is kept in the record
// until the answer comes and decides whether a protected device leads on to a connection.
void ZetQuickTimePrefsController::updateNetworkDevice(ZetPrefsQTNetGrab* entry, bool manual)
{
    if (iDone) return;
    ZetPrefsQTNetGrabExt* ext = ZetPrefsQTNetGrabExt_Get(entry);
    if (!ext) return;
    if (ext->finder) ext->finder->stop();  // its search-done message drops it
    std::shared_ptr<QonDeviceFinder> finder =
        QonDeviceFinder::finderWithClient(shared_from_this(), entry->name, entry->address, ext);
    if (!finder) return;
    ext->finder = finder;
    ext->manual = manual;
    // Counted once the probe really exists; deviceSearchDone takes the count back. A probe that
    // could not be made leaves it unchanged.
    iSearchCount++;
}

void ZetQuickTimePrefsController::stopNetworkDeviceUpdates()
{
    for (int32_t i = 0; i < ZetPrefsQT_NetGrabCount(iQTPrefs); i++) {
        ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabAt(iQTPrefs, i);
        auto* ext = static_cast<ZetPrefsQTNetGrabExt*>(entry ? entry->context : nullptr);
        if (ext && ext->finder) {
            // The search-done message clears the record's reference, so this copy keeps the finder
            // alive until stop has returned.
            std::shared_ptr<QonDeviceFinder> finder = ext->finder;
            finder->stop();
        }
    }
    updateProgress();
}

void ZetQuickTimePrefsController::updateNetworkDevices()
{
    for (int32_t i = 0; i < ZetPrefsQT_NetGrabCount(iQTPrefs); i++)
        updateNetworkDevice(ZetPrefsQT_NetGrabAt(iQTPrefs, i), false);
    updateProgress();
}

void ZetQuickTimePrefsController::netDeviceTableDoubleClick(QObject*)
{
    const int row = selectedRow();
    if (row < 0) return;
    // Marks the probe as asked for by the user, unlike those of updateNetworkDevices.
    updateNetworkDevice(ZetPrefsQT_NetGrabAt(iQTPrefs, row), true);
    updateProgress();
}

// The record of a finder, when its entry is still listed.
static ZetPrefsQTNetGrabExt* RecordOf(ZetPrefsQT* prefs, QonDeviceFinder* finder)
{
    // Matches by the finder object and not by name. A late message from a finder that was
    // replaced, or whose entry was removed, finds no record and cannot disturb a newer probe.
    for (int32_t i = 0; i < ZetPrefsQT_NetGrabCount(prefs); i++) {
        ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabAt(prefs, i);
        auto* ext = static_cast<ZetPrefsQTNetGrabExt*>(entry->context);
        if (ext && ext->finder.get() == finder) return ext;
    }
    return nullptr;
}

void ZetQuickTimePrefsController::deviceFound(QonDeviceFinder* finder, const std::shared_ptr<ZetDevice>& device)
{
    ZetPrefsQTNetGrabExt* ext = RecordOf(iQTPrefs, finder);
    // The serial number must match the entry, so a different grabber answering at the remembered
    // address is not taken for it.
    if (ext && device && !iDone && device->serialNumberString() == ext->entry->name) {
        // The login may wait on the network: a worker runs it and hands the
        // device back; the probe indicator stays until then.
        reapWorkers(false);
        // The worker carries the name and not the entry, which the user may remove while the login
        // runs. deviceAuthenticated looks it up again.
        const std::string name = ext->entry->name;
        const bool manual = ext->manual;
        std::weak_ptr<ZetQuickTimePrefsController> self = weak_from_this();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // Counts the login before the probe is stopped below. The total goes from 1 to 2 and back
        // to 1, so the indicator does not go out between the two.
        iSearchCount++;
        auto slot = std::make_shared<ZetDeviceSlot>();
        slot->put(device);
        iWorkers.push_back({std::thread([self, name, slot, manual, finished] {
                                // Taking empties the slot, so the device has one holder at a time.
                                // It is put back before the message is posted, which lets the main
                                // thread find it there.
                                if (std::shared_ptr<ZetDevice> d = slot->take()) {
                                    d->authenticate();
                                    slot->put(std::move(d));
                                }
                                // Must not wait for the main thread, which may be blocked in
                                // reapWorkers joining this very thread.
                                UI_PerformOnMainThread(
                                    [self, name, slot, manual] {
                                        if (auto c = self.lock()) c->deviceAuthenticated(name, slot, manual);
                                    },
                                    false);
                                // Set as the last step, so a later reapWorkers(false) joins this
                                // thread with next to no wait.
                                finished->store(true);
                            }),
                            finished, slot});
    }
    // Ends the probe whether or not the answer was usable; its search-done message then gives back
    // the probe's count.
    finder->stop();
}

void ZetQuickTimePrefsController::deviceAuthenticated(const std::string& name,
                                                      const std::shared_ptr<ZetDeviceSlot>& slot, bool manual)
{
    const std::shared_ptr<ZetDevice> device = slot->take();
    if (!device) return;  // the pane went first
    // Whoever takes the device from the slot gives back the login's count: this method, or
    // reapWorkers(true) at shutdown. That way it is subtracted once.
    iSearchCount--;
    updateProgress();
    ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabGet(iQTPrefs, name.c_str());
    ZetPrefsQTNetGrabExt* ext = ZetPrefsQTNetGrabExt_Get(entry);
    // The entry may have been removed during the login. The count and the indicator are already
    // settled by then.
    if (!ext || iDone) return;
    ext->status = device->statusString();
    sockaddr_in address{};
    if (device->getRemoteAddress(&address)) {
        const uint32_t a = ntohl(address.sin_addr.s_addr);
        const uint16_t port = ntohs(address.sin_port);
        // Follows a grabber whose address or port has changed, and saves just in that case, so
        // routine probes do not rewrite the file.
        if (a != entry->address || port != entry->port) {
            entry->address = a;
            entry->port = port;
            saveQTPrefs();
        }
    }
    reloadTable();
    // After a probe asked for by double-click, a device still protected after the login is passed
    // to the connector, with the address just updated. Background probes merely show the status.
    if (manual && device->isProtected() && iPreferencePane) {
        if (std::shared_ptr<QonConnector> connector = iPreferencePane->connector())
            connector->connectToAddress(entry->address, entry->port, iPreferencePane->window(), shared_from_this());
    }
}

void ZetQuickTimePrefsController::deviceSearchDone(QonDeviceFinder* finder)
{
    // Taken back even if no record is found, since the probe was counted when it started and its
    // entry may be gone.
    iSearchCount--;
    if (ZetPrefsQTNetGrabExt* ext = RecordOf(iQTPrefs, finder)) {
        ext->finder.reset();
        ext->manual = false;
    }
    updateProgress();
}

// With all false, joins the logins that have finished and leaves the others running. With all
// true, waits for the running ones as well and drops answers not yet delivered.
void ZetQuickTimePrefsController::reapWorkers(bool all)
{
    for (auto it = iWorkers.begin(); it != iWorkers.end();) {
        if (all || it->finished->load()) {
            it->thread.join();
            // Looked at after the join, when the worker has put its device back. An empty slot
            // means that deviceAuthenticated already had it and lowered the count.
            if (all && it->slot->take()) iSearchCount--;  // its answer is dropped
            it = iWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

void ZetQuickTimePrefsController::addNetworkDevice(QObject*)
{
    if (!iPreferencePane) return;
    if (std::shared_ptr<QonConnectDialog> dialog = iPreferencePane->connectDialog())
        dialog->showModalForWindow(shared_from_this(), iPreferencePane->window());
}

void ZetQuickTimePrefsController::removeNetworkDevice(QObject*)
{
    const int row = selectedRow();
    if (row < 0) return;
    ZetPrefsQTNetGrab* entry = ZetPrefsQT_NetGrabAt(iQTPrefs, row);
    auto* ext = static_cast<ZetPrefsQTNetGrabExt*>(entry ? entry->context : nullptr);
    if (ext && ext->finder) {
        std::shared_ptr<QonDeviceFinder> finder = ext->finder;
        // Stopped before the entry is deleted, because the search-done message still needs its
        // record. The local copy keeps the finder alive meanwhile.
        finder->stop();
        updateProgress();
    }
    // The entry and its record must not be used after this. A login still running for it will find
    // no entry under its name and be ignored.
    ZetPrefsQT_NetGrabDeleteAt(iQTPrefs, row);
    reloadTable();
    saveQTPrefs();
}

void ZetQuickTimePrefsController::connectNetworkDevice(const QString& address)
{
    if (!iPreferencePane || iDone) return;
    if (std::shared_ptr<QonConnector> connector = iPreferencePane->connector())
        connector->connectToLocation(address, iPreferencePane->window(), shared_from_this());
}

// Takes over the open grabber and closes it on both ways out. It serves just to learn the serial
// number, address and status for the list.
void ZetQuickTimePrefsController::connectionSuccessful(const std::shared_ptr<QonConnection>&, Imbrexor* grabber)
{
    if (iDone) {
        Imbrex_Close(grabber);
        return;
    }
    const char* serial = Imbrex_GetSN(grabber);
    ZetPrefsQTNetGrab* entry = serial ? ZetPrefsQT_NetGrabAdd(iQTPrefs, serial) : nullptr;
    if (entry) {
        sockaddr_in address{};
        // If the address cannot be read, the entry keeps the one it has.
        if (ImbrexNet_GetRemoteAddr(grabber, &address)) {
            entry->address = ntohl(address.sin_addr.s_addr);
            entry->port = ntohs(address.sin_port);
        }
        saveQTPrefs();
        if (ZetPrefsQTNetGrabExt* ext = ZetPrefsQTNetGrabExt_Get(entry)) ext->status = ZetDevice::statusString(grabber);
    }
    reloadTable();
    // Comes last, since the serial number, address and status above are read from the open
    // grabber.
    Imbrex_Close(grabber);
}

void ZetQuickTimePrefsController::connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t)
{
    if (!iPreferencePane || iDone) return;
    // The local keeps the text valid while the message is formatted; a missing connection gives an
    // empty name.
    const QByteArray address = connection ? connection->address().toUtf8() : QByteArray();
    iPreferencePane->formatErrorMessage("Can't connect to %s", address.constData());
}
