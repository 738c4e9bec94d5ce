// The base of the capture window's command-carrying sub-controllers: menu
// and toolbar validation over each sub-controller's own validateAction; the
// report of commands that reach none of them.
#include "mac/gui/ZetWindowRoles.h"

#include <QAction>

#include <cassert>

QString ZetActionOf(const QObject* item)
{
    QString a = item ? item->property("action").toString() : QString();
    if (auto* t = qobject_cast<const UiToolbarItem*>(item)) a = t->itemAction();
    if (!a.isEmpty() && !a.endsWith(QLatin1Char(':'))) a += QLatin1Char(':');
    return a;
}

void ZetReportUnreachedCommands(const char* where, const QStringList& unreached)
{
    for (const QString& item : unreached) qWarning("%s: %s, which nothing answers", where, qPrintable(item));
    // A debug build stops here: an item that does nothing cannot go unseen.
    assert(unreached.isEmpty() && "a command of the menus or interface files reaches nothing");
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
