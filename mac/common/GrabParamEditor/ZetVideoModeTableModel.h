// The Qt face of a video-mode table controller: the table model of a
// QTableView (rows in display order, one column per identifier), the
// switch cell in the title column, the current mode's row in bold, sorting
// by a click on a column header, the selection and the double click, and
// the three-state enable-all check box.
//
// Columns come from dynamic properties of the table view in the interface
// file: "columns" (string list of identifiers: "Title", "VFreq",
// "HAddrTime", ... as ZetVideoModeTableController::objectValue lists them),
// "columnTitles" (the header texts; the identifier where missing) and
// "sortSelectors" (the order a click on each header sorts by,
// "compareVFreq:" and the like; an empty or missing one does not sort).
//
// Main thread only.
#pragma once

#include "mac/common/GrabParamEditor/ZetVideoModeTableController.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QPointer>
#include <QStringList>
#include <QTableView>

class ZetVideoModeSwitchCell;

class ZetVideoModeTableModel : public QAbstractTableModel, public ZetVideoModeTableView {
    Q_OBJECT
public:
    // Becomes the table's model and the controller's view; the controller
    // takes its loading step (awakeFromNib) with the button's state. The
    // controller, the table and the button must outlive the model, or the
    // table and button may go first (they are watched).
    ZetVideoModeTableModel(ZetVideoModeTableController* controller, QTableView* table, QAbstractButton* enableDisableButton,
                           QObject* parent = nullptr);
    ~ZetVideoModeTableModel() override;

    ZetVideoModeTableController* controller() const { return iController; }
    QTableView* tableView() const { return iTable; }
    QAbstractButton* enableDisableButton() const { return iButton; }
    QStringList columns() const { return iColumns; }
    int columnOf(const QString& identifier) const { return int(iColumns.indexOf(identifier)); }

    // QAbstractTableModel.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // ZetVideoModeTableView.
    void reloadTable() override;
    bool reloadTitleCell(int row) override;
    int selectedRow() const override;
    void showEnableDisableState(int8_t state, bool enabled) override;

    // The user's doing: the enable-all button (its next state: on goes to
    // off, off to the mixture, the mixture to on), a click on a row's check
    // box (the row is selected, then toggleVideoMode), a click on a column
    // header (sort by its order; the same column again turns the direction).
    void toggleAllVideoModes();
    void titleCellClicked(int row);
    void headerClicked(int section);

private:
    ZetVideoModeTableController* iController;
    QPointer<QTableView> iTable;
    QPointer<QAbstractButton> iButton;
    ZetVideoModeSwitchCell* iCell;
    QStringList iColumns;
    QStringList iTitles;
    QStringList iSortSelectors;
    int iRows = 0;  // the row count the view knows
};
