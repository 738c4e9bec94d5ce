// Tables whose columns an interface file names, over a data source.
#include "platform/ui/ui_table.h"

#include <QTableView>

// Presents a data source's two callbacks as a flat Qt table model owned by the table view. The
// columns are read once from the view's properties, so these must be set before construction; the
// identifiers fix the column count.
UiColumnTableModel::UiColumnTableModel(QTableView* table, RowCount rows, CellValue value)
    : QAbstractTableModel(table), rows_(std::move(rows)), value_(std::move(value)),
      identifiers_(table->property("columnIdentifiers").toStringList()),
      titles_(table->property("columnTitles").toStringList())
{
}

int UiColumnTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, which has no children here.
    return parent.isValid() || !rows_ ? 0 : rows_();
}

int UiColumnTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(identifiers_.size());
}

QVariant UiColumnTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= identifiers_.size() || !value_) return {};
    return value_(identifiers_[index.column()], index.column(), index.row(), role);
}

QVariant UiColumnTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0) return {};
    if (section < titles_.size()) return titles_[section];
    // A column beyond the end of the titles shows its identifier.
    if (section < identifiers_.size()) return identifiers_[section];
    return {};
}

void UiColumnTableModel::reload()
{
    // The empty reset makes attached views discard what they hold and query again.
    beginResetModel();
    endResetModel();
}
