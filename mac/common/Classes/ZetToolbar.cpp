// Toolbar items made from five-column descriptor tables.
#include "mac/common/Classes/ZetToolbar.h"

// Builds a toolbar item from the first table row whose identifier matches, or returns null when
// none does; the companion function lists the identifiers of the same kind of table in row order.
UiToolbarItem* ZetCreateToolbarItem(const QString& identifier, QObject* target, const ZetToolbarItemDesc* table,
                                    int32_t count)
{
    if (!table) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const ZetToolbarItemDesc& row = table[i];
        // A row with a null identifier never matches, not even when an empty identifier is asked
        // for.
        if (!row.identifier || identifier != QString::fromUtf8(row.identifier)) continue;
        auto* item = new UiToolbarItem(identifier);
        item->setLabel(QString::fromUtf8(row.label ? row.label : ""));
        item->setPaletteLabel(QString::fromUtf8(row.label ? row.label : ""));
        item->setToolTip(QString::fromUtf8(row.toolTip ? row.toolTip : ""));
        if (row.imageName) item->setImage(UI_ImageNamed(QString::fromUtf8(row.imageName)));
        item->setTarget(target);
        if (row.action) item->setItemAction(QString::fromUtf8(row.action));
        return item;
    }
    return nullptr;
}

QStringList ZetCreateAraysOfToolbarItemIds(const ZetToolbarItemDesc* table, int32_t count)
{
    QStringList ids;
    // A null table gives an empty list; a null identifier still adds an empty string, so list
    // positions equal row numbers.
    for (int32_t i = 0; table && i < count; ++i) ids.append(QString::fromUtf8(table[i].identifier ? table[i].identifier : ""));
    return ids;
}
