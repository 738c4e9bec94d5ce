// The recent network grabbers menu and its stored list.
#include "mac/gui/QonRecentItems.h"

#include "platform/ui/ui.h"

#include <QAction>
#include <QMenu>

#include <algorithm>

// ---- One entry ------------------------------------------------------------------------------------

std::shared_ptr<QonRecentItem> QonRecentItem::itemWithAddress(const QString& address, const QString& grabberId)
{
    auto item = std::make_shared<QonRecentItem>();
    item->iAddress = address;
    item->iGrabberId = grabberId;
    item->Describe();
    return item;
}

void QonRecentItem::Describe()
{
    const bool address = !iAddress.isEmpty(), id = !iGrabberId.isEmpty();
    if (address && id)
        iDescription = QStringLiteral("%1 (%2)").arg(iAddress, iGrabberId);
    else if (address)
        iDescription = iAddress;
    else if (id)
        iDescription = iGrabberId;
    else
        iDescription = QString();
}

void QonRecentItem::setAddress(const QString& address, const QString& grabberId)
{
    bool changed = false;
    // A missing current value counts as different.
    if (iAddress.isNull() || iAddress != address) {
        iAddress = address;
        changed = true;
    }
    if (iGrabberId.isNull() || iGrabberId != grabberId) {
        iGrabberId = grabberId;
        changed = true;
    }
    if (changed) Describe();
}

void QonRecentItem::setGrabberId(const QString& grabberId)
{
    if (!iGrabberId.isNull() && iGrabberId == grabberId) return;
    iGrabberId = grabberId;
    Describe();
}

QStringList QonRecentItem::arrayRepresentation() const
{
    return QStringList{iAddress.isNull() ? QString("") : iAddress, iGrabberId.isNull() ? QString("") : iGrabberId};
}

// ---- The list ---------------------------------------------------------------------------------------

QonRecentItems::QonRecentItems(QObject* parent) : QObject(parent), iSeparatorItem(new QAction(this))
{
    iSeparatorItem->setSeparator(true);
    iRecentItems.reserve(iRecentItemsLimit);
}

QonRecentItems::~QonRecentItems() = default;  // the menu items are children

void QonRecentItems::setClearMenuItem(QAction* item)
{
    iClearMenuItem = item;
    if (item) connect(item, &QAction::triggered, this, [this, item] { clearRecentItems(item); });
}

void QonRecentItems::awakeFromNib()
{
    if (iClearMenuItem) iClearMenuItem->setEnabled(!iRecentItems.empty());
}

QAction* QonRecentItems::FirstMenuAction() const
{
    if (!iMenu || iMenu->actions().isEmpty()) return nullptr;
    return iMenu->actions().first();
}

std::shared_ptr<QonRecentItem> QonRecentItems::findItemWithAddress(const QString& address) const
{
    for (const auto& item : iRecentItems)
        if (item->address() == address) return item;
    return nullptr;
}

void QonRecentItems::MoveToTop(const std::shared_ptr<QonRecentItem>& item)
{
    auto it = std::find(iRecentItems.begin(), iRecentItems.end(), item);
    if (it == iRecentItems.begin()) return;
    if (QAction* action = item->menuItem(); action && iMenu) {
        iMenu->removeAction(action);
        iMenu->insertAction(FirstMenuAction(), action);
    }
    std::rotate(iRecentItems.begin(), it, it + 1);
}

void QonRecentItems::addAddress(const QString& address, const QString& grabberId)
{
    std::shared_ptr<QonRecentItem> item = findItemWithAddress(address);
    if (item) {
        item->setGrabberId(grabberId);
    } else if (iRecentItems.size() >= iRecentItemsLimit) {
        item = iRecentItems.back();  // the oldest entry is reused
        item->setAddress(address, grabberId);
    } else {
        item = QonRecentItem::itemWithAddress(address, grabberId);
        auto* action = new QAction(item->description(), this);
        item->setMenuItem(action);
        connect(action, &QAction::triggered, this, [this, action] { recentItemAction(action); });
        iRecentItems.insert(iRecentItems.begin(), item);
        if (iMenu) {
            if (iRecentItems.size() == 1) iMenu->insertAction(FirstMenuAction(), iSeparatorItem);
            iMenu->insertAction(FirstMenuAction(), action);
        }
        if (iRecentItems.size() == 1 && iClearMenuItem) iClearMenuItem->setEnabled(true);
        return;
    }
    if (item->menuItem()) item->menuItem()->setText(item->description());
    MoveToTop(item);
}

void QonRecentItems::removeAddress(const QString& address)
{
    auto it = std::find_if(iRecentItems.begin(), iRecentItems.end(),
                           [&](const auto& item) { return item->address() == address; });
    if (it == iRecentItems.end()) return;
    std::shared_ptr<QonRecentItem> item = *it;
    iRecentItems.erase(it);
    if (QAction* action = item->menuItem()) {
        if (iMenu) iMenu->removeAction(action);
        item->setMenuItem(nullptr);
        delete action;
    }
    if (iRecentItems.empty()) {
        if (iMenu) iMenu->removeAction(iSeparatorItem);
        if (iClearMenuItem) iClearMenuItem->setEnabled(false);
    }
}

void QonRecentItems::clearRecentItems(QObject*)
{
    while (!iRecentItems.empty()) removeAddress(iRecentItems.back()->address());
    if (iClearMenuItem) iClearMenuItem->setEnabled(false);
}

void QonRecentItems::recentItemAction(QObject* sender)
{
    for (const auto& item : iRecentItems)
        if (item->menuItem() == sender) {
            if (iHandler) iHandler->handleRecentItem(item);
            return;
        }
}

void QonRecentItems::loadFrom(UiUserDefaults* defaults, const QString& key)
{
    clearRecentItems();
    QVariantList list;
    if (!defaults || !defaults->getArray(key, &list)) return;
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        const int type = it->typeId();
        if (type != QMetaType::QVariantList && type != QMetaType::QStringList) continue;
        const QVariantList pair = it->toList();
        if (pair.size() != 2 || pair[0].typeId() != QMetaType::QString || pair[1].typeId() != QMetaType::QString)
            continue;
        // An empty grabber id was stored for an entry that had none.
        const QString id = pair[1].toString();
        addAddress(pair[0].toString(), id.isEmpty() ? QString() : id);
    }
}

void QonRecentItems::saveTo(UiUserDefaults* defaults, const QString& key) const
{
    if (!defaults) return;
    QVariantList list;
    for (const auto& item : iRecentItems) list.append(QVariant(item->arrayRepresentation()));
    defaults->setObject(key, QVariant(list));
}
