// Toolbar items of the device layer's programs from descriptor tables of five
// columns per row: {identifier, image name, action, label, tool tip}.
#pragma once

#include "platform/ui/ui.h"

#include <cstdint>

struct ZetToolbarItemDesc {
    const char* identifier;
    const char* imageName;  // an image of the main bundle (UI_ImageNamed)
    const char* action;     // the selector sent to the target ("saveImage:")
    const char* label;      // UTF-8; also the palette label
    const char* toolTip;    // UTF-8
};

// A new item for the row whose identifier is `identifier`, with the label,
// palette label, tool tip, named image, target and action of that row; NULL
// when no row has it. The toolbar that receives the item owns it.
UiToolbarItem* ZetCreateToolbarItem(const QString& identifier, QObject* target, const ZetToolbarItemDesc* table,
                                    int32_t count);
// The identifiers of all rows in table order (empty for a count below 1).
QStringList ZetCreateAraysOfToolbarItemIds(const ZetToolbarItemDesc* table, int32_t count);
