// Tables as interface files describe them: a QTableView whose dynamic
// properties "columnIdentifiers" and "columnTitles" name its columns, filled
// from a data source's row count and cell values.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <functional>

class QTableView;

class UiColumnTableModel : public QAbstractTableModel {
public:
    using RowCount = std::function<int()>;
    // The value of a cell by column identifier (and its place), row and Qt
    // role; an empty QVariant for roles the source leaves to the view.
    using CellValue = std::function<QVariant(const QString& column, int columnIndex, int row, int role)>;

    UiColumnTableModel(QTableView* table, RowCount rows, CellValue value);

    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The source changed: the view asks again for everything.
    void reload();

private:
    RowCount rows_;
    CellValue value_;
    QStringList identifiers_;
    QStringList titles_;
};
