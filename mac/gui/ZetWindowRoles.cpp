// The base of the capture window's command-carrying sub-controllers: menu
// and toolbar validation over each sub-controller's own validateAction.
#include "mac/gui/ZetWindowRoles.h"

#include <QAction>

QString ZetActionOf(const QObject* item)
{
    QString a = item ? item->property("action").toString() : QString();
    if (auto* t = qobject_cast<const UiToolbarItem*>(item)) a = t->itemAction();
    if (!a.isEmpty() && !a.endsWith(QLatin1Char(':'))) a += QLatin1Char(':');
    return a;
}

bool ZetWindowCommandTarget::validateAction(const QString&) const
{
    return true;
}

bool ZetWindowCommandTarget::validateMenuItem(QAction* item)
{
    const QString action = ZetActionOf(item);
    retitleMenuItem(item, action);
    return validateAction(action);
}

bool ZetWindowCommandTarget::validateToolbarItem(UiToolbarItem* item)
{
    updateToolbarItem(item);
    return validateAction(ZetActionOf(item));
}

void ZetWindowCommandTarget::retitleMenuItem(QAction*, const QString&) const {}

void ZetWindowCommandTarget::updateToolbarItem(UiToolbarItem*) {}
