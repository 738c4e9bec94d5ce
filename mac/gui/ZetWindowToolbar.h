// A capture window's toolbar: the eight items and their default and allowed
// sets, the toolbar's shown state and configuration kept in the defaults,
// and the customisation sheet. Each item's target is the sub-controller that
// carries its action (the window answers which), and that sub-controller
// validates the item. The toolbar's own commands (showing it, customising
// it) are actions of this sub-controller. Main thread only.
#pragma once

#include "mac/gui/ZetWindowRoles.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class ZetPrefs;
class ZetWindow;

// The eight toolbar items {identifier, image, action, label, tool tip}.
struct ZetToolbarItemDesc;
const ZetToolbarItemDesc* ZetWindowController_ToolbarItems(int32_t* count);

class ZetWindowToolbarController : public ZetWindowCommandTarget, public UiToolbarDelegate {
    Q_OBJECT
public:
    // Makes the window's toolbar, restores its configuration and shown state
    // from the defaults and adds it to `window`; the items' targets come
    // from `targets`, which must answer for every item's action by now.
    ZetWindowToolbarController(ZetWindowState& owner, const ZetWindowScreen& screen,
                               const ZetWindowCommandTargets& targets, std::shared_ptr<ZetPrefs> prefs,
                               ZetWindow* window);
    ~ZetWindowToolbarController() override;

    UiToolbarItem* toolbarItemForIdentifier(UiToolbar* toolbar, const QString& identifier,
                                            bool willBeInserted) override;
    QStringList toolbarDefaultItemIdentifiers(UiToolbar* toolbar) override;
    QStringList toolbarAllowedItemIdentifiers(UiToolbar* toolbar) override;
    QStringList toolbarSelectableItemIdentifiers(UiToolbar* toolbar) override;

    // ---- Commands ----
    Q_INVOKABLE void toggleToolbar(QObject* sender = nullptr);
    // The customisation sheet (the View menu's command; the toolbar's
    // context menu offers it too).
    Q_INVOKABLE void runToolbarCustomizationPalette(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;

    void saveToolbarState();
    // The items' configuration, kept in the defaults under the toolbar's
    // configuration key and restored by the next window.
    void saveToolbarConfiguration();
    // Validates the items (also while the toolbar is hidden).
    void validateVisibleItems();

    UiToolbar* toolbar() const { return iToolbar; }

protected:
    void retitleMenuItem(QAction* item, const QString& action) const override;

private:
    ZetWindowState& iOwner;
    const ZetWindowScreen& iScreen;
    const ZetWindowCommandTargets& iTargets;
    std::shared_ptr<ZetPrefs> iPrefs;
    QPointer<UiToolbar> iToolbar;
    QMetaObject::Connection iConfigurationChanged;
};
