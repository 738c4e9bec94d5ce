// The title cell of the video-mode tables: check box and title of an entry,
// switched by a click.
#include "mac/common/GrabParamEditor/ZetVideoModeSwitchCell.h"

#include "mac/common/GrabParamEditor/ZetVideoModeTableModel.h"

#include <QMouseEvent>

ZetVideoModeSwitchCell::ZetVideoModeSwitchCell(QObject* parent) : QStyledItemDelegate(parent) {}

void ZetVideoModeSwitchCell::setObjectValue(const QVariant& value)
{
    if (!value.canConvert<ZetVideoModeEntryRef>()) return;
    ZetVideoModeEntryRef entry = value.value<ZetVideoModeEntryRef>();
    if (!entry) return;
    iValue = std::move(entry);
    iTitle = QString::fromStdString(iValue->title());
    iState = iValue->isEnabled();
    iEnabled = iValue->isValid();
}

QVariant ZetVideoModeSwitchCell::objectValue() const
{
    return iValue ? QVariant::fromValue(iValue) : QVariant();
}

// Each row is drawn from its own entry, as the cell shows it after
// setObjectValue.
void ZetVideoModeSwitchCell::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const ZetVideoModeEntryRef entry = index.data(ZetVideoModeEntryRole).value<ZetVideoModeEntryRef>();
    if (!entry) return;
    option->features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option->checkState = entry->isEnabled() ? Qt::Checked : Qt::Unchecked;
    option->text = QString::fromStdString(entry->title());
    if (!entry->isValid()) option->state &= ~QStyle::State_Enabled;
}

// A click switches the row's mode; the second click of a double click does
// not switch it back.
bool ZetVideoModeSwitchCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                         const QModelIndex& index)
{
    auto* table = qobject_cast<ZetVideoModeTableModel*>(model);
    if (!table) return QStyledItemDelegate::editorEvent(event, model, option, index);
    switch (event->type()) {
    case QEvent::MouseButtonDblClick:
        iSkipRelease = true;
        return false;  // the table sends its double action
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (iSkipRelease) {
            iSkipRelease = false;
            return true;
        }
        if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint())) return false;
        table->titleCellClicked(index.row());
        return true;
    }
    default:
        return false;
    }
}
