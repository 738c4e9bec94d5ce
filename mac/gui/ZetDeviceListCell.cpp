// The device drawer's table cell: places a preview's view over its row.
#include "mac/gui/ZetDeviceListCell.h"

#include "mac/gui/ZetDevicePreview.h"

#include <QAbstractItemView>
#include <QStyle>
#include <QWidget>

#include <cstdio>

// Shows a live widget in each table row instead of painting a picture of it. paint() draws the
// row's panel, takes the preview object from the model, stores it with setObjectValue() and lets
// drawWithFrame() lay the preview's view over the row. One cell object serves the rows in turn, so
// iValue stands for the row drawn last. The cell's parent must be the item view: without its
// viewport no view is placed.
ZetDeviceListCell::ZetDeviceListCell(QObject* parent) : QStyledItemDelegate(parent) {}

bool ZetDeviceListCell::setObjectValue(QObject* value)
{
    if (value && !qobject_cast<ZetDevicePreview*>(value)) {
        std::fprintf(stderr, "-[%s %s] value is not a ZetDevicePreview\n", metaObject()->className(),
                     "setObjectValue:");
        return false;
    }
    // A QPointer turns null when the preview is destroyed, so nothing dangles here between two
    // draws.
    iValue = value;
    return true;
}

ZetDevicePreview* ZetDeviceListCell::objectValue() const
{
    return qobject_cast<ZetDevicePreview*>(iValue.data());
}

void ZetDeviceListCell::drawWithFrame(const QRect& frame, QWidget* controlView)
{
    ZetDevicePreview* preview = objectValue();
    if (iDrawing || !preview || !preview->view() || !controlView) return;
    iDrawing = true;
    QWidget* view = preview->view();
    // setParent() hides a widget even if it was visible, which is why show() follows. The test
    // avoids a hide and show on each paint.
    if (view->parentWidget() != controlView) view->setParent(controlView);
    if (view->geometry() != frame) view->setGeometry(frame);
    view->show();
    view->update();
    iDrawing = false;
}

void ZetDeviceListCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The row's background and selection.
    if (const QWidget* w = option.widget) w->style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, w);
    auto* self = const_cast<ZetDeviceListCell*>(this);
    if (!self->setObjectValue(index.data(Qt::UserRole).value<QObject*>())) return;
    auto* view = qobject_cast<QAbstractItemView*>(parent());
    // One pixel stays free on each side: a 200x100 row gives a 198x98 view. sizeHint() adds the
    // same 2 pixels back.
    self->drawWithFrame(option.rect.adjusted(1, 1, -1, -1), view ? view->viewport() : nullptr);
}

QSize ZetDeviceListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Asks the model and not iValue, which may belong to another row.
    if (auto* preview = qobject_cast<ZetDevicePreview*>(index.data(Qt::UserRole).value<QObject*>()))
        if (preview->view()) return preview->view()->sizeHint() + QSize(2, 2);
    return QStyledItemDelegate::sizeHint(option, index);
}
