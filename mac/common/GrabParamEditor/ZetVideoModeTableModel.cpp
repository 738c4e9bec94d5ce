// The Qt table model over a video-mode table controller, with the table
// view's set-up, header sorting, selection, double click and the enable-all
// check box.
#include "mac/common/GrabParamEditor/ZetVideoModeTableModel.h"

#include "mac/common/GrabParamEditor/ZetVideoModeSwitchCell.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>

namespace {

// Shows a table controller's rows in a table view and carries the user's clicks back to the
// controller. The view pulls through rowCount and data, which ask the controller on each call, so
// no cell value is cached here; what is kept is the column lists and iRows, the row count last
// announced to the view. The controller pushes changes through reloadTable, reloadTitleCell and
// showEnableDisableState, which become model signals or button state. Construction attaches the
// view and the signals before the controller's awakeFromNib, and destruction detaches both sides.
QStringList ListProperty(const QObject* o, const char* name)
{
    return o ? o->property(name).toStringList() : QStringList();
}

// The constructor reads a box the opposite way, with -1 for the mixture; here every value other
// than 0 and 1 shows as the mixture.
Qt::CheckState CheckStateOf(int8_t state)
{
    return state == 1 ? Qt::Checked : (state == 0 ? Qt::Unchecked : Qt::PartiallyChecked);
}

} // namespace

// Without a table the three lists are empty, so the model has no columns but still serves the
// controller as its view. The lists are read once, here: properties set on the table later have no
// effect.
ZetVideoModeTableModel::ZetVideoModeTableModel(ZetVideoModeTableController* controller, QTableView* table,
                                               QAbstractButton* enableDisableButton, QObject* parent)
    : QAbstractTableModel(parent), iController(controller), iTable(table), iButton(enableDisableButton),
      iCell(new ZetVideoModeSwitchCell(this)), iColumns(ListProperty(table, "columns")),
      iTitles(ListProperty(table, "columnTitles")), iSortSelectors(ListProperty(table, "sortSelectors"))
{
    iController->setView(this);
    if (iTable) {
        iTable->setModel(this);
        iTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        iTable->setSelectionMode(QAbstractItemView::SingleSelection);
        iTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
        iTable->verticalHeader()->hide();
        iTable->verticalHeader()->setDefaultSectionSize(iTable->fontMetrics().height() + 6);
        const int title = columnOf(QStringLiteral("Title"));
        // The switch cell goes wherever "Title" stands in the column list; a table without that
        // column simply gets no delegate.
        if (title >= 0) iTable->setItemDelegateForColumn(title, iCell);
        QHeaderView* header = iTable->horizontalHeader();
        header->setSectionsClickable(true);
        header->setSortIndicatorShown(true);
        header->setHighlightSections(false);
        // Section -1 means no section, so no arrow shows until a click on a header sets one.
        header->setSortIndicator(-1, Qt::AscendingOrder);
        // The title and rate fit their text; the timing columns share the rest.
        header->setSectionResizeMode(QHeaderView::Stretch);
        // These per-column modes must follow the call for the whole header above, which would
        // otherwise overwrite them with Stretch.
        for (const char* fitted : {"Title", "VFreq"}) {
            const int column = columnOf(QString::fromLatin1(fitted));
            if (column >= 0) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
        connect(header, &QHeaderView::sectionClicked, this, &ZetVideoModeTableModel::headerClicked);
        // The selection model is created by setModel, so this connection can only be made after
        // it; another setModel on the table would leave it tied to the old selection model.
        connect(iTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this] { iController->selectionDidChange(); });
        connect(iTable, &QAbstractItemView::doubleClicked, this, [this] { iController->tableDoubleClicked(); });
    }
    int8_t state = 0;
    // A check box can start in the mixture (-1); another kind of button knows only checked and
    // unchecked, 1 and 0.
    if (auto* box = qobject_cast<QCheckBox*>(iButton.data())) {
        box->setTristate(true);
        state = box->checkState() == Qt::Checked ? 1 : (box->checkState() == Qt::Unchecked ? 0 : -1);
    } else if (iButton) {
        state = iButton->isChecked() ? 1 : 0;
    }
    if (iButton) connect(iButton, &QAbstractButton::clicked, this, &ZetVideoModeTableModel::toggleAllVideoModes);
    // iRows is set before the controller's loading step, so a reload made during that step
    // compares with the count the view has already seen.
    iRows = iController->numberOfRows();
    iController->awakeFromNib(state);
}

ZetVideoModeTableModel::~ZetVideoModeTableModel()
{
    // The controller is released only if it still points here; a view that has since taken over
    // stays attached.
    if (iController->view() == this) iController->setView(nullptr);
    if (iTable) {
        // The selection signal is cut before the model is taken away, so that clearing the table
        // cannot call back into the controller during destruction.
        iTable->selectionModel()->disconnect(this);
        iTable->setModel(nullptr);
    }
}

// ---- QAbstractTableModel ---------------------------------------------------------------

int ZetVideoModeTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a flat table.
    return parent.isValid() ? 0 : iController->numberOfRows();
}

int ZetVideoModeTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(iColumns.size());
}

QVariant ZetVideoModeTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= iColumns.size()) return {};
    const std::string column = iColumns[index.column()].toStdString();
    switch (role) {
    case Qt::DisplayRole: {
        // The controller's value may hold an entry, a text or a number; an entry is shown by its
        // title, and a value of no such kind leaves the cell empty.
        const ZetTableValue v = iController->objectValue(column, index.row());
        if (const auto* entry = std::get_if<ZetVideoModeEntryRef>(&v)) return QString::fromStdString((*entry)->title());
        if (const auto* text = std::get_if<std::string>(&v)) return QString::fromStdString(*text);
        if (const auto* number = std::get_if<int64_t>(&v)) return qlonglong(*number);
        return {};
    }
    // Hands out the entry itself rather than its title, for callers that need the object behind
    // the cell; columns without an entry give an invalid variant.
    case ZetVideoModeEntryRole: {
        const ZetTableValue v = iController->objectValue(column, index.row());
        if (const auto* entry = std::get_if<ZetVideoModeEntryRef>(&v)) return QVariant::fromValue(*entry);
        return {};
    }
    case Qt::FontRole:
        if (iController->isCurrentModeRow(index.row())) {
            // Starts from the table's own font so that bold is the only difference from the other
            // rows.
            QFont font = iTable ? iTable->font() : QFont();
            font.setBold(true);
            return font;
        }
        return {};
    case Qt::TextAlignmentRole:
        // Numbers line up on the right; entries and texts keep the view's default alignment.
        if (std::holds_alternative<int64_t>(iController->objectValue(column, index.row())))
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

bool ZetVideoModeTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only a variant that carries an entry is accepted, so plain text or a number never reaches
    // the controller.
    if (!index.isValid() || index.column() >= iColumns.size() || !value.canConvert<ZetVideoModeEntryRef>())
        return false;
    const ZetVideoModeEntryRef entry = value.value<ZetVideoModeEntryRef>();
    if (!entry) return false;
    iController->setObjectValue(entry, iColumns[index.column()].toStdString(), index.row());
    // The whole row is announced, since one entry supplies several columns and a change to it can
    // alter cells beyond the one written.
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
    return true;
}

QVariant ZetVideoModeTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= iColumns.size())
        return {};
    // The title list may be shorter than the column list: with 3 titles and 5 columns, sections 3
    // and 4 show their identifiers.
    return section < iTitles.size() ? iTitles[section] : iColumns[section];
}

Qt::ItemFlags ZetVideoModeTableModel::flags(const QModelIndex& index) const
{
    // Cells are not marked editable, so the view opens no text editor on them.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---- The view the controller drives -------------------------------------------------------

// A list of another length resets the model; the row selected before stays
// selected when it still exists, so the user keeps the mode being edited.
void ZetVideoModeTableModel::reloadTable()
{
    const int rows = iController->numberOfRows();
    if (rows != iRows) {
        // Read before the reset, because a reset clears the view's selection. With row 3 selected
        // and the list shrinking to 4 rows, row 3 is selected again; shrinking to 3 rows leaves
        // nothing selected.
        const int selected = selectedRow();
        beginResetModel();
        iRows = rows;
        endResetModel();
        if (iTable && selected >= 0 && selected < rows) iTable->selectRow(selected);
        return;
    }
    // With the same length no reset is needed, so selection and scroll position survive and the
    // cells are just read again. An empty table has no valid index to announce.
    if (rows > 0) emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
}

bool ZetVideoModeTableModel::reloadTitleCell(int row)
{
    if (row < 0 || row >= iRows) return false;
    // The font may change on every column when the mode changes.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    return true;
}

int ZetVideoModeTableModel::selectedRow() const
{
    // Returns -1 for no table, no selection model or no selected row. Single selection of whole
    // rows, set in the constructor, means the front index is the only one.
    if (!iTable || !iTable->selectionModel()) return -1;
    const QModelIndexList rows = iTable->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

void ZetVideoModeTableModel::showEnableDisableState(int8_t state, bool enabled)
{
    if (!iButton) return;
    // Neither setter emits clicked, the signal toggleAllVideoModes listens to, so showing a state
    // does not start another toggle. A plain button shows the mixture as unchecked.
    if (auto* box = qobject_cast<QCheckBox*>(iButton.data()))
        box->setCheckState(CheckStateOf(state));
    else
        iButton->setChecked(state == 1);
    iButton->setEnabled(enabled);
}

// ---- The user's doing -----------------------------------------------------------------------

void ZetVideoModeTableModel::toggleAllVideoModes()
{
    // By the time clicked arrives the button has already advanced its own state; the next state is
    // taken from the controller instead, which keeps the order of states in one place.
    iController->toggleAllVideoModes(iController->nextEnableDisableState());
}

void ZetVideoModeTableModel::titleCellClicked(int row)
{
    if (!iTable || row < 0 || row >= iRows) return;
    // toggleVideoMode takes no row, so the clicked row has to be selected first. The selection
    // signal runs at once, and the controller hears of the new selection before the toggle.
    if (selectedRow() != row) iTable->selectRow(row);
    iController->toggleVideoMode();
}

void ZetVideoModeTableModel::headerClicked(int section)
{
    if (section < 0 || section >= iColumns.size()) return;
    const QString selector = section < iSortSelectors.size() ? iSortSelectors[section] : QString();
    QHeaderView* header = iTable ? iTable->horizontalHeader() : nullptr;
    const std::vector<ZetSortDescriptor>& present = iController->sortDescriptors();
    if (selector.isEmpty()) {
        // The column does not sort: the indicator stays where it was.
        if (header) {
            // The header moves its arrow by itself on a click, so it is put back on the first sort
            // descriptor's column. Sorted by "VFreq" descending, a click on a column without a
            // selector leaves the arrow on "VFreq", still descending.
            const std::string& key = present.empty() ? std::string() : present.front().key;
            const int shown = columnOf(QString::fromStdString(key));
            header->setSortIndicator(shown, present.empty() || present.front().ascending ? Qt::AscendingOrder
                                                                                         : Qt::DescendingOrder);
        }
        return;
    }
    // The prototype is ascending, the direction a newly chosen column starts with.
    const ZetSortDescriptor prototype{iColumns[section].toStdString(), true, selector.toStdString()};
    // This is a list of its own, while present refers to the controller's list, which the next
    // call may replace; the arrow is therefore set from next.
    const std::vector<ZetSortDescriptor> next = ZetSortDescriptors_Clicked(present, prototype);
    iController->sortDescriptorsDidChange(next);
    if (header) header->setSortIndicator(section, next.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}
