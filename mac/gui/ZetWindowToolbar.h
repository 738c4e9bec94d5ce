// A capture window's toolbar and the validation of its commands: the eight
// items and their default and allowed sets, the toolbar's shown state and
// configuration kept in the defaults, the customisation sheet, and whether
// a command (menu item or toolbar item) is enabled now, with the titles of
// the menu items that follow the state. Validation asks each of the window's
// sub-controllers in turn; an action none of them knows is enabled. The
// items' target stays the window controller (the interface files and menus
// address it). Main thread only.
#pragma once

#include "platform/ui/ui.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>

class QAction;
class ZetWindow;
class ZetWindowController;

// The eight toolbar items {identifier, image, action, label, tool tip}.
struct ZetToolbarItemDesc;
const ZetToolbarItemDesc* ZetWindowController_ToolbarItems(int32_t* count);

class ZetWindowToolbarController : public UiToolbarDelegate {
public:
    // Makes the window's toolbar, restores its configuration and shown state
    // from the defaults and adds it to `window`.
    ZetWindowToolbarController(ZetWindowController& owner, ZetWindow* window);
    ~ZetWindowToolbarController() override;

    UiToolbarItem* toolbarItemForIdentifier(UiToolbar* toolbar, const QString& identifier,
                                            bool willBeInserted) override;
    QStringList toolbarDefaultItemIdentifiers(UiToolbar* toolbar) override;
    QStringList toolbarAllowedItemIdentifiers(UiToolbar* toolbar) override;
    QStringList toolbarSelectableItemIdentifiers(UiToolbar* toolbar) override;

    // The record item's look and the information item's tool tip follow the state.
    void updateToolbarItem(UiToolbarItem* item);
    void toggleToolbar();
    void saveToolbarState();
    void saveToolbarConfiguration();
    void runToolbarCustomizationPalette();
    // Validates the visible items (nothing while the toolbar is hidden).
    void validateVisibleItems();

    bool validateAction(const QString& action) const;
    bool validateMenuItem(QAction* item);
    bool validateToolbarItem(UiToolbarItem* item);

    UiToolbar* toolbar() const { return iToolbar; }

private:
    ZetWindowController& iOwner;
    QPointer<UiToolbar> iToolbar;
    QMetaObject::Connection iConfigurationChanged;
};
