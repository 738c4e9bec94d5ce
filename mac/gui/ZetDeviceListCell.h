// The cell of the device drawer's table: each row's preview view is a real
// child of the table's viewport, moved and sized by the cell whenever the
// row is drawn; a flag keeps the view's own display from re-entering the
// drawing. Main thread only.
#pragma once

#include <QPointer>
#include <QStyledItemDelegate>

class ZetDevicePreview;

class ZetDeviceListCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ZetDeviceListCell(QObject* parent = nullptr);

    // Accepts NULL or a ZetDevicePreview; any other object is refused
    // (false, "-[ZetDeviceListCell setObjectValue:] value is not a
    // ZetDevicePreview" on stderr) and the value stays.
    bool setObjectValue(QObject* value);
    ZetDevicePreview* objectValue() const;
    // Places the value's view at `frame` in `controlView` (moving it there
    // from another parent) and shows it; nothing while drawing or without
    // a value.
    void drawWithFrame(const QRect& frame, QWidget* controlView);
    bool drawing() const { return iDrawing; }

    // The item's preview is the model's Qt::UserRole value (a QObject*).
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QPointer<QObject> iValue;
    bool iDrawing = false;
};
