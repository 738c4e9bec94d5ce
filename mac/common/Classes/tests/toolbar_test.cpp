// Toolbar items from five-column descriptor tables, offscreen: the row's
// label, tool tip, image and action reach the item; an unknown identifier
// gives none; the identifier column in table order. Also QList copies
// without one element share the argument's data when nothing is removed.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/common/Classes/ZetToolbar.h"
#include "mac/common/Classes/ZetUtils.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <cstdlib>

namespace {

// Follows table rows into toolbar items: an item is looked up by identifier, its columns are
// compared, and a trigger must arrive at the controller object. The same table is then listed by
// identifier. A last test checks that a QList copy shares its data when no element was removed.
UI_TEST_APPLICATION("zetclasses_ui_tests", "org.halcyx.ClassesTest");

} // namespace

// Target of the toolbar actions. The save action is given as text and found at run time, which
// needs Q_OBJECT, Q_INVOKABLE and the moc include at the end.
class WindowController : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void saveImage(QObject* sender) { savedBy = sender; }
    QObject* savedBy = nullptr;
};

namespace {

// Columns are identifier, image, action, label and tool tip. The tool tip literal is split before
// the F because a hex escape would otherwise take that letter as another digit.
const ZetToolbarItemDesc kItems[] = {
    {"ToolbarSaveIdentifier", "ToolbarSave", "saveImage:", "Save", "Save snapshot"},
    {"ToolbarFullScreenIdentifier", "ToolbarFullScreen", "toggleFullScreen:", "Full Screen",
     "Enter full screen mode (\xE2\x8C\x98" "F to exit)"},
};

TEST(ToolbarTable, ItemForARowCarriesItsColumns)
{
    // Declared before the items, so it is destroyed after them and their target stays valid.
    WindowController controller;
    std::unique_ptr<UiToolbarItem> save(ZetCreateToolbarItem(QStringLiteral("ToolbarSaveIdentifier"), &controller, kItems, 2));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->itemIdentifier(), QStringLiteral("ToolbarSaveIdentifier"));
    EXPECT_EQ(save->label(), QStringLiteral("Save"));
    EXPECT_EQ(save->paletteLabel(), QStringLiteral("Save"));
    EXPECT_EQ(save->toolTip(), QStringLiteral("Save snapshot"));
    EXPECT_EQ(save->image().size(), QSize(32, 32));
    EXPECT_EQ(save->target(), &controller);
    // The item passes itself as the sender, which the controller records.
    save->trigger();
    EXPECT_EQ(controller.savedBy, save.get());

    std::unique_ptr<UiToolbarItem> full(ZetCreateToolbarItem(QStringLiteral("ToolbarFullScreenIdentifier"), &controller, kItems, 2));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->toolTip(), QString::fromUtf8("Enter full screen mode (\xE2\x8C\x98" "F to exit)"));
    EXPECT_TRUE(full->image().isNull());  // no such image in the bundle
    EXPECT_EQ(ZetCreateToolbarItem(QStringLiteral("NoSuchIdentifier"), &controller, kItems, 2), nullptr);
    // The last argument is the number of rows to search: with 1, the second row is not found.
    EXPECT_EQ(ZetCreateToolbarItem(QStringLiteral("ToolbarFullScreenIdentifier"), &controller, kItems, 1), nullptr);
}

TEST(ToolbarTable, IdentifiersInTableOrder)
{
    EXPECT_EQ(ZetCreateAraysOfToolbarItemIds(kItems, 2),
              (QStringList{"ToolbarSaveIdentifier", "ToolbarFullScreenIdentifier"}));
    EXPECT_TRUE(ZetCreateAraysOfToolbarItemIds(kItems, 0).isEmpty());
    EXPECT_TRUE(ZetCreateAraysOfToolbarItemIds(kItems, -1).isEmpty());
}

TEST(ZetUtilsQList, TheArrayItselfSharesItsData)
{
    QObject a, b;
    const QList<QObject*> list{&a, &b};
    // The cast gives the null argument the list's element type. Nothing matches, so the result can
    // share the list's data.
    const QList<QObject*> same = ZetUtils::arrayByRemovingObjectIdenticalTo(static_cast<QObject*>(nullptr), list);
    EXPECT_TRUE(same.isSharedWith(list));
    const QList<QObject*> without = ZetUtils::arrayByRemovingObjectIdenticalTo(&a, list);
    EXPECT_EQ(without, QList<QObject*>{&b});
}

} // namespace

#include "toolbar_test.moc"
