// The device tab of the preference pane: the table of saved configurations,
// add, remove and edit (live on a connected grabber), saving every change
// as a locked read-modify-write of the user's device preference file.
#include "mac/prefpane/ZetDevicePrefsController.h"
#include "platform/ui/ui_table.h"

#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "mac/prefpane/NorvanePrefsPane.h"

#include <QHeaderView>
#include <QItemSelectionModel>

#include <cerrno>
#include <cstring>

namespace {

// Two lists are the same when their counts match and their entries are byte for byte equal. With a
// count of 0 the pointers are not looked at, so a null list equals an empty one; with a positive
// count a null pointer makes them differ.
bool SameModes(const vesa_videomode* a, int na, const vesa_videomode* b, int nb)
{
    if (na != nb) return false;
    return na <= 0 || (a && b && std::memcmp(a, b, size_t(na) * sizeof *a) == 0);
}

// Compares by content: the mode lists hang off pointers in vm, so they are compared through
// SameModes and not as part of a byte comparison of the whole struct.
bool SameConfig(const ZetDeviceConfig* a, const ZetDeviceConfig* b)
{
    return ZetPrefs_EqualGp(&a->gp, &b->gp) && std::memcmp(&a->ap, &b->ap, sizeof a->ap) == 0 &&
           SameModes(a->vm.customModes, a->vm.numCustomModes, b->vm.customModes, b->vm.numCustomModes) &&
           SameModes(a->vm.stdModes, a->vm.numStdModes, b->vm.stdModes, b->vm.numStdModes);
}

// The mean of three bytes, truncated.
int Mean(uint8_t a, uint8_t b, uint8_t c)
{
    // Integer division drops the remainder: 10, 11 and 13 sum to 34 and give 11.
    return (int(a) + int(b) + int(c)) / 3;
}

}  // namespace

// Order counts: entry i of one set is compared with entry i of the other, so the same ids in
// another order are a difference. Two null sets are the same; one null set differs from a real
// one.
bool ZetDevicePrefs_Same(const ZetDevicePrefs* a, const ZetDevicePrefs* b)
{
    if (a == b) return true;
    if (!a || !b || ZetPrefs_Count(a) != ZetPrefs_Count(b)) return false;
    if (!SameConfig(&a->defaultConfig, &b->defaultConfig)) return false;
    for (int i = 0; i < ZetPrefs_Count(a); i++) {
        if (std::strcmp(ZetPrefs_GetIdAt(a, i), ZetPrefs_GetIdAt(b, i)) != 0) return false;
        if (!SameConfig(ZetPrefs_GetParamsAt(a, i), ZetPrefs_GetParamsAt(b, i))) return false;
    }
    return true;
}

// The table's model: the controller is its data source; the columns come
// from the table's "columnIdentifiers" and "columnTitles".
class ZetDevicePrefsController::TableModel : public UiColumnTableModel {
public:
    // The model holds no data. Row count and cell text are fetched from the controller through a
    // plain captured pointer, so the controller has to be alive whenever the table asks.
    TableModel(ZetDevicePrefsController* controller, QTableView* table)
        : UiColumnTableModel(
              table, [controller] { return controller->numberOfRowsInTableView(); },
              [controller](const QString& column, int columnIndex, int row, int role) -> QVariant {
                  // Columns after the first are centred. Roles other than alignment and display
                  // get an invalid QVariant, which leaves the view its defaults.
                  if (role == Qt::TextAlignmentRole && columnIndex > 0) return int(Qt::AlignCenter);
                  return role == Qt::DisplayRole ? controller->objectValueForTableColumn(column, row) : QVariant();
              })
    {
    }
};

// ---- Creation ----------------------------------------------------------------------------

std::shared_ptr<ZetDevicePrefsController> ZetDevicePrefsController::create(NorvanePrefsPane* pane)
{
    // The object has to be owned by a shared_ptr from the start, because editDeviceParams calls
    // weak_from_this().
    std::shared_ptr<ZetDevicePrefsController> c(new ZetDevicePrefsController(pane));
    c->iDevicePrefs = ZetPrefs_Load(0);
    if (!c->iDevicePrefs) return nullptr;
    return c;
}

// The worker is joined before its slot is emptied; the other way round it could still put a device
// there afterwards. Any device found, by the lookup or left from an edit, is released here.
ZetDevicePrefsController::~ZetDevicePrefsController()
{
    joinLookup();
    if (iLookupSlot) iLookupSlot->take();  // an answer nobody will take
    ZetPrefs_Delete(iDevicePrefs);
    iEditDevice.reset();
}

bool ZetDevicePrefsController::bindOutlets(const UiInterface& ui, QString* error)
{
    return UI_BindOutlets(ui,
                          {UI_OUTLET(iDevicePrefsTable), UI_OUTLET(iAddDeviceButton), UI_OUTLET(iRemoveDeviceButton),
                           UI_OUTLET(iEditDeviceButton), UI_OUTLET(iEditDefaultButton),
                           UI_OUTLET(iDeviceLookupIndicator), UI_OUTLET(iAddDeviceSheet), UI_OUTLET(iAddDeviceField),
                           UI_OUTLET(iAddDeviceOkButton)},
                          error);
}

// Uses the outlets without null checks, so bindOutlets must have succeeded before.
void ZetDevicePrefsController::awakeFromNib()
{
    iTableModel = new TableModel(this, iDevicePrefsTable);
    // The model is set before the connection to selectionModel() below, since setModel gives the
    // view a new selection model and a connection to an earlier one would no longer report the
    // selection.
    iDevicePrefsTable->setModel(iTableModel);
    iDevicePrefsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    iDevicePrefsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    iDevicePrefsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    iDevicePrefsTable->verticalHeader()->hide();
    iDevicePrefsTable->horizontalHeader()->setStretchLastSection(false);
    iDevicePrefsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Overrides the resize mode just set for all columns, so the first one takes up the width the
    // others leave.
    iDevicePrefsTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    QObject::connect(iDevicePrefsTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });
    QObject::connect(iDevicePrefsTable, &QAbstractItemView::doubleClicked, this,
                     [this] { editDeviceParams(iDevicePrefsTable); });
    QObject::connect(iAddDeviceField, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    iAddDeviceButton->setToolTip(QStringLiteral("Add new configuration"));
    iRemoveDeviceButton->setToolTip(QStringLiteral("Remove selected configuration"));
    iEditDeviceButton->setToolTip(QStringLiteral("Edit selected configuration"));
    // A range of 0 to 0 makes a QProgressBar show a busy animation without a percentage, as the
    // length of a lookup is not known.
    iDeviceLookupIndicator->setRange(0, 0);
    iDeviceLookupIndicator->hide();
    tableViewSelectionDidChange();
}

// ---- Table -----------------------------------------------------------------------------------

void ZetDevicePrefsController::reloadTable()
{
    // The model exists only after awakeFromNib. The buttons are then updated directly, without
    // relying on the reload to signal a selection change.
    if (iTableModel) iTableModel->reload();
    tableViewSelectionDidChange();
}

int ZetDevicePrefsController::numberOfRowsInTableView() const
{
    return ZetPrefs_Count(iDevicePrefs);
}

QVariant ZetDevicePrefsController::objectValueForTableColumn(const QString& identifier, int row) const
{
    const ZetDeviceConfig* config = ZetPrefs_GetParamsAt(iDevicePrefs, row);
    // A row without a configuration yields an empty cell.
    if (!config) return {};
    const ioctl_setparams& gp = config->gp;
    const QString autoText = QStringLiteral("Auto");
    if (identifier == QLatin1String("serial")) return QString::fromUtf8(ZetPrefs_GetIdAt(iDevicePrefs, row));
    // A stored value is shown only if its bit in gp.flags is set; otherwise the cell reads "Auto",
    // whatever the field holds. Offset and gain share one bit and show the mean of the three
    // colours: 100, 101 and 103 appear as 101.
    if (identifier == QLatin1String("offset"))
        return (gp.flags & ZET_PARAMS_GAIN_OFFSET) ? QVariant(Mean(gp.offset_r, gp.offset_g, gp.offset_b)) : autoText;
    if (identifier == QLatin1String("gain"))
        return (gp.flags & ZET_PARAMS_GAIN_OFFSET) ? QVariant(Mean(gp.gain_r, gp.gain_g, gp.gain_b)) : autoText;
    if (identifier == QLatin1String("vshift"))
        return (gp.flags & ZET_PARAMS_VSHIFT) ? QVariant(int(gp.vshift)) : autoText;
    if (identifier == QLatin1String("hshift"))
        return (gp.flags & ZET_PARAMS_HSHIFT) ? QVariant(int(gp.hshift)) : autoText;
    if (identifier == QLatin1String("phase"))
        return (gp.flags & ZET_PARAMS_PHASE) ? QVariant(int(gp.phase)) : autoText;
    if (identifier == QLatin1String("pll"))
        return (gp.flags & ZET_PARAMS_PLLSHIFT) ? QVariant(int(gp.pllshift)) : autoText;
    if (identifier == QLatin1String("wide")) {
        constexpr uint32_t kWide = 0x20000;
        // Three conditions must hold: the grab flags are in use at all, the wide bit is set, and
        // the mask covers that bit. With the bit set in grab_flags but a mask of 0 the cell says
        // "No".
        const bool wide = (gp.flags & ZET_PARAMS_GRAB_FLAGS) && (gp.grab_flags & kWide) && (gp.grab_flags_mask & kWide);
        return wide ? QStringLiteral("Yes") : QStringLiteral("No");
    }
    return QString();
}

// Gives -1 without a selection, and also while the table or its selection model does not exist.
// Single selection mode makes the first row found the only one.
int ZetDevicePrefsController::selectedRow() const
{
    if (!iDevicePrefsTable || !iDevicePrefsTable->selectionModel()) return -1;
    const QModelIndexList rows = iDevicePrefsTable->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

// An index outside the table clears the selection, so callers can pass the result of
// ZetPrefs_IndexOf unchecked.
void ZetDevicePrefsController::selectRow(int row)
{
    if (row < 0 || row >= numberOfRowsInTableView()) {
        iDevicePrefsTable->clearSelection();
    } else {
        iDevicePrefsTable->selectRow(row);
    }
    tableViewSelectionDidChange();
}

// A joinable thread marks a lookup in progress. It stays joinable after its function has returned,
// until joinLookup, so Remove and Edit remain disabled until the answer has been handled.
void ZetDevicePrefsController::tableViewSelectionDidChange()
{
    const bool selected = selectedRow() >= 0;
    const bool idle = !iLookup.joinable();
    iRemoveDeviceButton->setEnabled(selected && idle);
    iEditDeviceButton->setEnabled(selected && idle);
}

void ZetDevicePrefsController::controlTextDidChange()
{
    iAddDeviceOkButton->setEnabled(!iAddDeviceField->text().isEmpty());
}

void ZetDevicePrefsController::tableEntryClicked(QObject*) {}

// ---- Reload ------------------------------------------------------------------------------------

void ZetDevicePrefsController::reloadDevicePrefs()
{
    // If loading fails, the set in memory stays. Otherwise this method owns the fresh set and
    // either deletes it as unchanged or makes it the current one.
    ZetDevicePrefs* fresh = ZetPrefs_Load(0);
    if (!fresh) return;
    // Any change of the files counts: ids, the default configuration and the
    // mode lists as well as the parameters.
    if (ZetDevicePrefs_Same(fresh, iDevicePrefs)) {
        ZetPrefs_Delete(fresh);
        return;
    }
    // The selection follows its id.
    const int row = selectedRow();
    // Copied into a string because the set that holds the id is deleted before the id is searched
    // for in the new one.
    const std::string selected = row >= 0 ? ZetPrefs_GetIdAt(iDevicePrefs, row) : "";
    ZetPrefs_Delete(iDevicePrefs);
    iDevicePrefs = fresh;
    reloadTable();
    if (!selected.empty()) selectRow(ZetPrefs_IndexOf(iDevicePrefs, selected.c_str()));
}

// ---- Editing -----------------------------------------------------------------------------------

void ZetDevicePrefsController::editDefaultParams(QObject*)
{
    if (iLookup.joinable()) return;
    // Row -1 stands for the default configuration; grabParamEditorDone reads it to choose the null
    // id. No device is attached, so editing the defaults changes no grabber.
    iEditRow = -1;
    iEditId.clear();
    iEditDevice.reset();
    openEditor(std::string(), nullptr);
}

// Starts the edit of the selected row. The editor opens later, from deviceLookedUp; until then the
// joinable thread blocks a second edit, a removal and the editing of the defaults.
void ZetDevicePrefsController::editDeviceParams(QObject*)
{
    const int row = selectedRow();
    if (row < 0 || iLookup.joinable()) return;
    iEditRow = row;
    // The id is kept beside the row because the selection may move during the lookup; the editor
    // and the save go by the id.
    iEditId = ZetPrefs_GetIdAt(iDevicePrefs, row);
    // The lookup may wait for a network grabber: a worker asks, the main
    // thread opens the editor with the answer.
    const uint64_t request = ++iLookupRequest;
    iLookupId = iEditId;
    // The worker gets only a weak reference, its own copy of the id and a share of the slot. It
    // therefore neither keeps the controller alive nor touches its members, and a task that runs
    // after the controller is gone does nothing.
    std::weak_ptr<ZetDevicePrefsController> self = weak_from_this();
    const std::string id = iEditId;
    auto slot = std::make_shared<ZetDeviceSlot>();
    iLookupSlot = slot;
    iLookup = std::thread([self, id, request, slot] {
        // The device is put into the slot before the task is posted, so the task finds the answer
        // there.
        slot->put(ZetDevice::deviceWithId(id.c_str()));
        UI_PerformOnMainThread(
            [self, request] {
                if (auto c = self.lock()) c->deviceLookedUp(request);
            },
            false);
    });
    showLookupProgress(true);
}

void ZetDevicePrefsController::deviceLookedUp(uint64_t request)
{
    // An answer whose number is not the latest, or whose slot has already been handled, is
    // dropped.
    if (request != iLookupRequest || !iLookupSlot) return;
    // Joining comes before showLookupProgress: while the thread is joinable,
    // tableViewSelectionDidChange would leave Remove and Edit disabled. The wait is short, as
    // posting this task was the worker's last step.
    joinLookup();
    showLookupProgress(false);
    // The slot may hold no device. The editor then still opens, and the stored values are edited
    // without a live grabber.
    iEditDevice = iLookupSlot->take();
    iLookupSlot.reset();
    openEditor(iEditId, iEditDevice);
}

void ZetDevicePrefsController::saveFailed(int error)
{
    if (iPreferencePane)
        iPreferencePane->saveFailed(QStringLiteral("The device settings"), zetPrefsFormatXML.fileName, error);
}

void ZetDevicePrefsController::joinLookup()
{
    if (iLookup.joinable()) iLookup.join();
}

// Add and Edit Default depend on the lookup alone; Remove and Edit also need a selected row, so
// they are left to tableViewSelectionDidChange.
void ZetDevicePrefsController::showLookupProgress(bool shown)
{
    iDeviceLookupIndicator->setVisible(shown);
    iAddDeviceButton->setEnabled(!shown);
    iEditDefaultButton->setEnabled(!shown);
    tableViewSelectionDidChange();
}

// An empty id selects the default configuration, passed on as a null id. If there is no
// configuration or no editor, the device found is released at once, since no grabParamEditorDone
// would follow to do it.
void ZetDevicePrefsController::openEditor(const std::string& id, std::shared_ptr<ZetDevice>)
{
    const ZetDeviceConfig* config = ZetPrefs_GetParams(iDevicePrefs, id.empty() ? nullptr : id.c_str());
    ZetGrabParamEditor* editor = iPreferencePane ? iPreferencePane->grabParamEditor() : nullptr;
    if (!config || !editor) {
        iEditDevice.reset();
        return;
    }
    editor->editParamsSerialNumber(config, id.empty() ? nullptr : id.c_str(), nullptr, this, nullptr,
                                   iPreferencePane->window());
}

// Fills params from the connected grabber; without one they stay as they are. The device's monitor
// is held across both queries so that they are not interleaved with other users of the lock. An
// unreadable video mode is returned as all zeros.
void ZetDevicePrefsController::grabParamQuery(ZetGrabParamEditor*, ZetDeviceConfig* params, vesa_videomode* currentMode)
{
    if (!iEditDevice) return;
    std::lock_guard<std::recursive_mutex> lock(iEditDevice->monitor());
    ZetPrefs_QueryDeviceConfig(iEditDevice->grabber(), params);
    if (currentMode && !iEditDevice->getCurrentVideoMode(currentMode)) std::memset(currentMode, 0, sizeof *currentMode);
}

// Sends each change in the editor to the grabber at once, before anything is saved. The preference
// set and the file are touched only in grabParamEditorDone.
void ZetDevicePrefsController::grabParamChanged(ZetGrabParamEditor* editor)
{
    if (!iEditDevice) return;
    std::lock_guard<std::recursive_mutex> lock(iEditDevice->monitor());
    ZetPrefs_ApplyDeviceConfig(iEditDevice->grabber(), editor->params());
}

void ZetDevicePrefsController::grabParamEditorDone(ZetGrabParamEditor* editor)
{
    // The device is let go on every path, also when nothing was changed and nothing gets written.
    iEditDevice.reset();
    if (!editor->paramsChanged()) return;
    const char* id = iEditRow < 0 ? nullptr : iEditId.c_str();
    ZetDeviceConfig* target = ZetPrefs_GetParams(iDevicePrefs, id);
    // The set in memory is updated before the save, which lets the table show the new values even
    // if writing fails.
    if (target) ZetPrefs_CopyDeviceConfig(target, editor->params());
    // Only this configuration is written; the file's others stay.
    errno = 0;
    if (!ZetPrefs_SaveDeviceConfig(id, editor->params())) {
        saveFailed(errno);  // the edited values stay in the table
        reloadTable();
        return;
    }
    // The default configuration has no row, so only a device's edit refreshes the table.
    // reloadTable is needed as well, because reloadDevicePrefs returns early when the file matches
    // the set in memory, which is the usual case after a good save.
    if (iEditRow >= 0) {
        reloadTable();
        reloadDevicePrefs();
    }
}

// ---- Removing and adding ---------------------------------------------------------------------

void ZetDevicePrefsController::removeDevice(QObject*)
{
    const int row = selectedRow();
    if (row < 0 || iLookup.joinable()) return;
    // A copy, since the entry is deleted from the set before the id is used again for the file.
    const std::string id = ZetPrefs_GetIdAt(iDevicePrefs, row);
    if (!ZetPrefs_DeleteId(iDevicePrefs, id.c_str())) return;
    reloadTable();
    errno = 0;
    if (!ZetPrefs_DeleteDeviceConfig(id.c_str())) {
        saveFailed(errno);
        // Returning without a reload keeps the row off the screen, although its removal could not
        // be written.
        return;
    }
    reloadDevicePrefs();
}

void ZetDevicePrefsController::addDevice(QObject*)
{
    iAddDeviceField->clear();
    // Set explicitly: clearing a field that is already empty emits no textChanged, so
    // controlTextDidChange might not run.
    iAddDeviceOkButton->setEnabled(false);
    if (UI_BeginSheet(iAddDeviceSheet, iPreferencePane ? iPreferencePane->window() : nullptr,
                      [this](QWidget*, int code) { addDeviceDone(code); }))
        iAddDeviceField->setFocus();
}

void ZetDevicePrefsController::cancelAddDevice(QObject*)
{
    if (UI_IsSheetShown(iAddDeviceSheet)) UI_EndSheet(iAddDeviceSheet, 0);
}

// Ends the sheet with code 1, the only code for which addDeviceDone adds anything. The text is
// checked again here, so an empty id is refused even if the action does not come from the button.
void ZetDevicePrefsController::deviceAdded(QObject*)
{
    if (UI_IsSheetShown(iAddDeviceSheet) && !iAddDeviceField->text().isEmpty()) UI_EndSheet(iAddDeviceSheet, 1);
}

void ZetDevicePrefsController::addDeviceDone(int returnCode)
{
    iAddDeviceSheet->hide();
    if (returnCode != 1) return;
    const std::string id = iAddDeviceField->text().toStdString();
    const int row = selectedRow();
    // A new configuration starts as a copy of the selected row, or of the defaults when no row is
    // selected.
    const ZetDeviceConfig* source =
        row >= 0 ? ZetPrefs_GetParamsAt(iDevicePrefs, row) : ZetPrefs_GetParams(iDevicePrefs, nullptr);
    ZetDeviceConfig copy;
    if (!ZetPrefs_InitDeviceConfig(&copy)) return;
    bool saved = true;
    int error = 0;
    // The values are copied out first because source points into the very set that
    // ZetPrefs_SetParams is about to change. If a step before the save fails, saved stays true: no
    // error is shown and the reload below brings back the file's state.
    if (source && ZetPrefs_CopyDeviceConfig(&copy, source) && ZetPrefs_SetParams(iDevicePrefs, id.c_str(), &copy) >= 0) {
        errno = 0;
        saved = ZetPrefs_SaveDeviceConfig(id.c_str(), &copy) != 0;
        // Taken before the clean-up and the table reload, which may change errno.
        error = errno;
    }
    ZetPrefs_DestroyDeviceConfig(&copy);
    reloadTable();
    // Unsaved, the new row stays on screen (the file would take it away).
    if (saved) reloadDevicePrefs();
    // Selected by id after the reloads, since the row's index may differ in a freshly loaded set.
    selectRow(ZetPrefs_IndexOf(iDevicePrefs, id.c_str()));
    if (!saved) saveFailed(error);
}
