// Toolbars of the UI layer: items with identifiers, labels, images and
// actions by name, filled from a delegate, with one selectable item at a time
// and validation by the items' targets.
#include "platform/ui/ui.h"

#include <QActionGroup>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMetaMethod>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <memory>

namespace {

// Fills a toolbar from lists of identifiers: the delegate supplies the ordinary items, while
// separators and spaces are made here. The bar's own action list is the only record of order and
// content; itemIdentifiers reads it back, and the customisation sheet edits a copy and passes it
// to setItemIdentifiers. Each such change clears and rebuilds the bar, so item pointers must not
// be kept across it. The selection is the checked state of the items, and enabled states change
// only when validateVisibleItems is called.
const char* const kStandardProperty = "uiStandardItem";

// These identifiers never reach the delegate for an item, and setItemIdentifiers lets them occur
// more than once.
bool IsStandard(const QString& id)
{
    return id == QLatin1String(UiToolbarSeparatorItemIdentifier) || id == QLatin1String(UiToolbarSpaceItemIdentifier) ||
           id == QLatin1String(UiToolbarFlexibleSpaceItemIdentifier);
}

// A standard item: a separator line, a fixed space or a space that takes
// what the other items leave.
QAction* MakeStandardItem(const QString& id, QToolBar* bar)
{
    QAction* action;
    if (id == QLatin1String(UiToolbarSeparatorItemIdentifier)) {
        action = new QAction(bar);
        action->setSeparator(true);
    } else {
        auto* widgetAction = new QWidgetAction(bar);
        auto* space = new QWidget;
        if (id == QLatin1String(UiToolbarFlexibleSpaceItemIdentifier))
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        else
            space->setFixedWidth(32);
        // The action takes ownership of the widget, so deleting the action in ClearItems removes
        // both.
        widgetAction->setDefaultWidget(space);
        action = widgetAction;
    }
    action->setObjectName(id);
    // The mark lets itemIdentifiers recognise this plain action, whose identifier is kept as its
    // object name.
    action->setProperty(kStandardProperty, true);
    return action;
}

}  // namespace

UiToolbarItem::UiToolbarItem(const QString& identifier, QObject* parent) : QAction(parent), identifier_(identifier)
{
    setObjectName(identifier);
    // Target and action are read at each trigger, so they may be set or changed after
    // construction. With either missing, nothing is sent.
    connect(this, &QAction::triggered, this, [this] {
        if (target_ && !action_.isEmpty()) UI_SendAction(target_, action_, this);
    });
}

void UiToolbarItem::setLabel(const QString& label)
{
    setText(label);
    // Tool buttons show the icon text, which Qt would otherwise derive from the text with
    // mnemonics and a trailing ellipsis removed.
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

void UiToolbar::ClearItems()
{
    // actions() returns a copy of the list, so removing entries inside the loop does not disturb
    // it.
    for (QAction* a : actions()) {
        removeAction(a);
        // Only actions parented to the bar are deleted; others are just taken off and stay with
        // their owner.
        if (a->parent() == this) delete a;
    }
    // Both fill paths clear first and then make at most one group, so a single lookup finds it.
    delete findChild<QActionGroup*>(QString(), Qt::FindDirectChildrenOnly);
}

void UiToolbar::setDelegate(UiToolbarDelegate* delegate)
{
    // The old items go before the delegate changes; a null delegate therefore leaves an empty bar.
    ClearItems();
    delegate_ = delegate;
    selectable_.clear();
    if (!delegate) return;
    selectable_ = delegate->toolbarSelectableItemIdentifiers(this);
    const QStringList defaults = delegate->toolbarDefaultItemIdentifiers(this);
    // A QActionGroup is exclusive by default, which keeps at most one selectable item checked. It
    // is null only when no identifier is selectable, so the use below under contains() is never on
    // null.
    auto* group = selectable_.isEmpty() ? nullptr : new QActionGroup(this);
    for (const QString& id : defaults) {
        if (IsStandard(id)) {
            addAction(MakeStandardItem(id, this));
            continue;
        }
        // The last argument is true for an item that goes on the bar; paletteLabelForIdentifier
        // passes false for one it only inspects.
        UiToolbarItem* item = delegate->toolbarItemForIdentifier(this, id, true);
        if (!item) continue;
        // Makes the bar the owner, which is what lets ClearItems delete the item later.
        item->setParent(this);
        if (selectable_.contains(id)) {
            item->setCheckable(true);
            group->addAction(item);
        }
        addAction(item);
    }
}

QStringList UiToolbar::itemIdentifiers() const
{
    QStringList ids;
    for (QAction* a : actions()) {
        if (auto* item = qobject_cast<UiToolbarItem*>(a))
            ids.append(item->itemIdentifier());
        else if (a->property(kStandardProperty).toBool())
            ids.append(a->objectName());
    }
    return ids;
}

void UiToolbar::setItemIdentifiers(const QStringList& identifiers)
{
    if (!delegate_) return;
    // The rebuild replaces the item objects, so the selection is carried over by identifier.
    const QString selected = selectedItemIdentifier();
    const QStringList allowed = delegate_->toolbarAllowedItemIdentifiers(this);
    ClearItems();
    auto* group = selectable_.isEmpty() ? nullptr : new QActionGroup(this);
    QStringList placed;
    for (const QString& id : identifiers) {
        if (!allowed.contains(id)) continue;
        if (IsStandard(id)) {
            addAction(MakeStandardItem(id, this));
            continue;
        }
        // Ordinary items appear once, standard ones as often as listed: A, space, A, space becomes
        // A, space, space when both are allowed.
        if (placed.contains(id)) continue;
        UiToolbarItem* item = delegate_->toolbarItemForIdentifier(this, id, true);
        if (!item) continue;
        placed.append(id);
        item->setParent(this);
        if (selectable_.contains(id)) {
            item->setCheckable(true);
            group->addAction(item);
        }
        addAction(item);
    }
    if (!selected.isEmpty()) setSelectedItemIdentifier(selected);
    // An open customisation sheet must show what was really placed, which can be less than was
    // asked for.
    if (sheet_) FillSheetList();
}

QString UiToolbar::configurationKey() const
{
    return QStringLiteral("NSToolbar Configuration ") + identifier_;
}

// ---- Customisation ----------------------------------------------------------------

void UiToolbar::setAllowsUserCustomization(bool allows)
{
    customizable_ = allows;
    setContextMenuPolicy(allows ? Qt::CustomContextMenu : Qt::DefaultContextMenu);
    // Dropping the earlier connection keeps repeated calls with true from opening the menu several
    // times per click.
    disconnect(this, &QWidget::customContextMenuRequested, this, nullptr);
    if (!allows) return;
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // exec blocks until the menu closes, and the menu is then deleted here.
        std::unique_ptr<QMenu> menu(makeContextMenu(this));
        if (menu) menu->exec(mapToGlobal(at));
    });
}

QMenu* UiToolbar::makeContextMenu(QWidget* parent)
{
    if (!customizable_) return nullptr;
    auto* menu = new QMenu(parent);
    QAction* customize = menu->addAction(QStringLiteral("Customize Toolbar..."));
    customize->setObjectName(QStringLiteral("iCustomizeToolbarItem"));
    QPointer<UiToolbar> self = this;
    connect(customize, &QAction::triggered, this, [self] {
        if (self) self->runCustomizationPalette();
    });
    return menu;
}

QString UiToolbar::paletteLabelForIdentifier(const QString& id)
{
    if (id == QLatin1String(UiToolbarSeparatorItemIdentifier)) return QStringLiteral("Separator");
    if (id == QLatin1String(UiToolbarSpaceItemIdentifier)) return QStringLiteral("Space");
    if (id == QLatin1String(UiToolbarFlexibleSpaceItemIdentifier)) return QStringLiteral("Flexible Space");
    if (!delegate_) return id;
    // The item is made only to read its label and is deleted on return, so for false the delegate
    // must hand out a new item, not one it keeps or has on the bar.
    std::unique_ptr<UiToolbarItem> item(delegate_->toolbarItemForIdentifier(this, id, false));
    return item ? item->paletteLabel() : id;
}

void UiToolbar::ApplyFromSheet(const QStringList& identifiers)
{
    // An unchanged list causes no rebuild and no signal.
    if (identifiers == itemIdentifiers()) return;
    setItemIdentifiers(identifiers);
    emit configurationChanged();
}

void UiToolbar::FillSheetList()
{
    if (!sheetItems_) return;
    // clear() loses the current row, so it is saved and then clamped to the new length: with row 3
    // of four entries and one removed, row 2 becomes current. A list with no current row gets row
    // 0.
    const int row = sheetItems_->currentRow();
    sheetItems_->clear();
    for (const QString& id : itemIdentifiers()) {
        auto* entry = new QListWidgetItem(paletteLabelForIdentifier(id), sheetItems_);
        entry->setData(Qt::UserRole, id);
    }
    if (sheetItems_->count() > 0) sheetItems_->setCurrentRow(std::clamp(row, 0, sheetItems_->count() - 1));
}

QDialog* UiToolbar::runCustomizationPalette()
{
    if (!customizable_ || !delegate_) return nullptr;
    // A sheet that still exists is brought forward, so there is never a second one editing the
    // same bar.
    if (sheet_) {
        sheet_->show();
        sheet_->raise();
        sheet_->activateWindow();
        return sheet_;
    }
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("iCustomizeToolbarSheet"));
    sheet->setWindowTitle(QStringLiteral("Customize Toolbar"));
    sheet->setWindowModality(Qt::WindowModal);
    // Closing deletes the sheet, and the destroyed connection below then clears sheetItems_.
    sheet->setAttribute(Qt::WA_DeleteOnClose);

    auto* available = new QListWidget(sheet);
    available->setObjectName(QStringLiteral("iAvailableItems"));
    for (const QString& id : delegate_->toolbarAllowedItemIdentifiers(this)) {
        auto* entry = new QListWidgetItem(paletteLabelForIdentifier(id), available);
        entry->setData(Qt::UserRole, id);
    }
    if (available->count() > 0) available->setCurrentRow(0);
    auto* current = new QListWidget(sheet);
    current->setObjectName(QStringLiteral("iToolbarItems"));
    // FillSheetList writes through this pointer, so it must be set before the first fill.
    sheetItems_ = current;

    auto button = [sheet](const char* name, const QString& title) {
        auto* b = new QPushButton(title, sheet);
        b->setObjectName(QLatin1String(name));
        // Without this a focused button would take the Enter key from Done.
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* add = button("iAddButton", QStringLiteral("Add"));
    QPushButton* remove = button("iRemoveButton", QStringLiteral("Remove"));
    QPushButton* up = button("iMoveUpButton", QStringLiteral("Move Up"));
    QPushButton* down = button("iMoveDownButton", QStringLiteral("Move Down"));
    QPushButton* defaults = button("iDefaultsButton", QStringLiteral("Restore Defaults"));
    QPushButton* done = button("iDoneButton", QStringLiteral("Done"));
    done->setDefault(true);

    auto* lists = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel(QStringLiteral("Available items:"), sheet));
    left->addWidget(available);
    auto* middle = new QVBoxLayout;
    middle->addStretch();
    for (QPushButton* b : {add, remove, up, down}) middle->addWidget(b);
    middle->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel(QStringLiteral("Toolbar:"), sheet));
    right->addWidget(current);
    lists->addLayout(left);
    lists->addLayout(middle);
    lists->addLayout(right);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(defaults);
    bottom->addStretch();
    bottom->addWidget(done);
    auto* all = new QVBoxLayout(sheet);
    all->addLayout(lists);
    all->addLayout(bottom);

    // Each button changes the toolbar at once; the list follows it.
    auto ids = [this] { return itemIdentifiers(); };
    connect(add, &QPushButton::clicked, this, [this, available, current, ids] {
        QListWidgetItem* chosen = available->currentItem();
        if (!chosen) return;
        QStringList list = ids();
        // The new item goes after the current row, or at the end when there is none: with row 1
        // current it is inserted at 2.
        const int at = current->currentRow() >= 0 ? current->currentRow() + 1 : int(list.size());
        list.insert(at, chosen->data(Qt::UserRole).toString());
        const QStringList before = ids();
        ApplyFromSheet(list);
        // setItemIdentifiers may refuse the item, for instance an ordinary one already on the bar;
        // the current row then stays where it was.
        if (ids() != before) current->setCurrentRow(at);
    });
    connect(remove, &QPushButton::clicked, this, [this, current, ids] {
        const int row = current->currentRow();
        QStringList list = ids();
        // The row is -1 when nothing is current.
        if (row < 0 || row >= list.size()) return;
        list.removeAt(row);
        ApplyFromSheet(list);
    });
    auto move = [this, current, ids](int by) {
        const int row = current->currentRow();
        QStringList list = ids();
        // Moves past either end are ignored: row 0 with by = -1 would give -1.
        if (row < 0 || row >= list.size() || row + by < 0 || row + by >= list.size()) return;
        list.move(row, row + by);
        ApplyFromSheet(list);
        // The refill keeps the old row number, so the current row is moved along with the item for
        // repeated clicks.
        current->setCurrentRow(row + by);
    };
    connect(up, &QPushButton::clicked, this, [move] { move(-1); });
    connect(down, &QPushButton::clicked, this, [move] { move(1); });
    connect(defaults, &QPushButton::clicked, this, [this] {
        // The delegate may have been taken away while the sheet was open. The defaults pass
        // through the allowed list here, so a default item must also be allowed in order to come
        // back.
        if (delegate_) ApplyFromSheet(delegate_->toolbarDefaultItemIdentifiers(this));
    });
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    // With the toolbar as context, the connection ends if the toolbar is destroyed first.
    connect(sheet, &QObject::destroyed, this, [this] { sheetItems_ = nullptr; });

    sheet_ = sheet;
    FillSheetList();
    // open() returns at once; the edits arrive later through the connections above.
    sheet->open();
    return sheet;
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
    // An identifier that matches no checkable item leaves none checked. setChecked does not emit
    // triggered, so selecting in code does not send the item's action.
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
        // The starting answer: enabled if the target responds to the action. A validateToolbarItem
        // method on the target overrides it, and an item without a target is disabled.
        bool enabled = target && UI_RespondsToAction(target, item->itemAction());
        if (target) {
            const QMetaObject* mo = target->metaObject();
            // methodCount includes inherited methods, so a validator declared in a base class is
            // found too. It must be known to the meta-object system, as a slot or invokable
            // method.
            for (int i = 0; i < mo->methodCount(); ++i) {
                const QMetaMethod m = mo->method(i);
                if (m.name() != "validateToolbarItem" || m.parameterCount() != 1 || m.returnType() != QMetaType::Bool)
                    continue;
                bool answer = false;
                bool called = false;
                // The argument type given to invoke must match the declared parameter, so each
                // accepted signature has its own call. The direct connection runs the method
                // before invoke returns, so the answer can be read at once.
                if (m.parameterMetaType(0) == QMetaType::fromType<UiToolbarItem*>())
                    called = m.invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, answer),
                                      Q_ARG(UiToolbarItem*, item));
                else if (m.parameterType(0) == QMetaType::QObjectStar)
                    called = m.invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, answer),
                                      Q_ARG(QObject*, item));
                // A signature of another type or a failed call leaves the starting answer, and the
                // search goes on.
                if (called) {
                    enabled = answer;
                    break;
                }
            }
        }
        item->setEnabled(enabled);
    }
}
