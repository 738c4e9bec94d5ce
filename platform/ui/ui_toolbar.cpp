// Toolbars of the UI layer: items with identifiers, labels, images and
// actions by name, filled from a delegate, with one selectable item at a time
// and validation by the items' targets.
#include "platform/ui/ui.h"

#include <QActionGroup>
#include <QIcon>
#include <QMetaMethod>

UiToolbarItem::UiToolbarItem(const QString& identifier, QObject* parent) : QAction(parent), identifier_(identifier)
{
    setObjectName(identifier);
    connect(this, &QAction::triggered, this, [this] {
        if (target_ && !action_.isEmpty()) UI_SendAction(target_, action_, this);
    });
}

void UiToolbarItem::setLabel(const QString& label)
{
    setText(label);
    setIconText(label);
}

void UiToolbarItem::setImage(const QPixmap& image)
{
    image_ = image;
    setIcon(image.isNull() ? QIcon() : QIcon(image));
}

UiToolbar::UiToolbar(const QString& identifier, QWidget* parent) : QToolBar(parent), identifier_(identifier)
{
    setObjectName(identifier);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setMovable(false);
    setFloatable(false);
}

void UiToolbar::setDelegate(UiToolbarDelegate* delegate)
{
    for (UiToolbarItem* item : items()) {
        removeAction(item);
        if (item->parent() == this) delete item;
    }
    delete findChild<QActionGroup*>(QString(), Qt::FindDirectChildrenOnly);
    delegate_ = delegate;
    selectable_.clear();
    if (!delegate) return;
    selectable_ = delegate->toolbarSelectableItemIdentifiers(this);
    auto* group = selectable_.isEmpty() ? nullptr : new QActionGroup(this);
    for (const QString& id : delegate->toolbarDefaultItemIdentifiers(this)) {
        UiToolbarItem* item = delegate->toolbarItemForIdentifier(this, id, true);
        if (!item) continue;
        item->setParent(this);
        if (selectable_.contains(id)) {
            item->setCheckable(true);
            group->addAction(item);
        }
        addAction(item);
    }
}

QList<UiToolbarItem*> UiToolbar::items() const
{
    QList<UiToolbarItem*> list;
    for (QAction* a : actions())
        if (auto* item = qobject_cast<UiToolbarItem*>(a)) list.append(item);
    return list;
}

UiToolbarItem* UiToolbar::itemWithIdentifier(const QString& identifier) const
{
    for (UiToolbarItem* item : items())
        if (item->itemIdentifier() == identifier) return item;
    return nullptr;
}

void UiToolbar::setSelectedItemIdentifier(const QString& identifier)
{
    for (UiToolbarItem* item : items())
        if (item->isCheckable()) item->setChecked(item->itemIdentifier() == identifier);
}

QString UiToolbar::selectedItemIdentifier() const
{
    for (UiToolbarItem* item : items())
        if (item->isCheckable() && item->isChecked()) return item->itemIdentifier();
    return QString();
}

void UiToolbar::validateVisibleItems()
{
    for (UiToolbarItem* item : items()) {
        QObject* target = item->target();
        bool enabled = target && UI_RespondsToAction(target, item->itemAction());
        if (target) {
            const QMetaObject* mo = target->metaObject();
            for (int i = 0; i < mo->methodCount(); ++i) {
                const QMetaMethod m = mo->method(i);
                if (m.name() != "validateToolbarItem" || m.parameterCount() != 1 || m.returnType() != QMetaType::Bool)
                    continue;
                bool answer = false;
                bool called = false;
                if (m.parameterMetaType(0) == QMetaType::fromType<UiToolbarItem*>())
                    called = m.invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, answer),
                                      Q_ARG(UiToolbarItem*, item));
                else if (m.parameterType(0) == QMetaType::QObjectStar)
                    called = m.invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, answer),
                                      Q_ARG(QObject*, item));
                if (called) {
                    enabled = answer;
                    break;
                }
            }
        }
        item->setEnabled(enabled);
    }
}
