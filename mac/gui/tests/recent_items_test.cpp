// The recent network grabbers menu offscreen: order, the limit of ten,
// titles, the separator and the clear command, the handler, and the list
// through the user defaults file and back.
#include "mac/gui/QonRecentItems.h"

#include "platform/ui/ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

// Holds the one QApplication that the menus of all tests need. Qt requires it before any widget is
// built, so it is created before the first test and not in a fixture.
class AppEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // The final 0 keeps a platform already set in the environment, so the tests can also be
        // run on a real display.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps references to argc and argv for its whole life, so these must be
        // static and not locals of this function.
        static int argc = 1;
        static char name[] = "zetgui_ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    // Destroys the application while main is still running, not during static destruction, when
    // Qt's own globals may already be gone.
    void TearDown() override { app_.reset(); }
    std::unique_ptr<QApplication> app_;
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppEnvironment);

struct Handler : QonRecentItemHandler {
    std::vector<QString> handled;
    void handleRecentItem(const std::shared_ptr<QonRecentItem>& item) override { handled.push_back(item->address()); }
};

class RecentItems : public testing::Test {
protected:
    void SetUp() override
    {
        menu_ = std::make_unique<QMenu>();
        // The two fixed entries belong to the menu, so the fixture keeps plain pointers and never
        // deletes them.
        connectItem_ = menu_->addAction("Connect...");
        clear_ = menu_->addAction("Clear Menu");
        items_ = std::make_unique<QonRecentItems>();
        items_->setMenu(menu_.get());
        items_->setClearMenuItem(clear_);
        items_->setHandler(&handler_);
        // Called last, when the menu, the clear command and the handler are all in place.
        items_->awakeFromNib();
    }
    // The menu's titles top down ("-" for a separator).
    QStringList Titles() const
    {
        QStringList t;
        for (QAction* a : menu_->actions()) t << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return t;
    }
    std::unique_ptr<QMenu> menu_;
    QAction* connectItem_ = nullptr;
    QAction* clear_ = nullptr;
    Handler handler_;
    // Declared last so that it is destroyed first, while the menu and the handler it was given
    // still exist.
    std::unique_ptr<QonRecentItems> items_;
};

TEST_F(RecentItems, NewestFirstAboveASeparator)
{
    EXPECT_FALSE(clear_->isEnabled());
    items_->addAddress("10.0.0.1", "Byx1");
    EXPECT_TRUE(clear_->isEnabled());
    items_->addAddress("10.0.0.2", QString());
    EXPECT_EQ(Titles(), (QStringList{"10.0.0.2", "10.0.0.1 (Byx1)", "-", "Connect...", "Clear Menu"}));
    // A known address takes the new id and moves up; the first only retitles.
    items_->addAddress("10.0.0.1", "Byx9");
    EXPECT_EQ(Titles(), (QStringList{"10.0.0.1 (Byx9)", "10.0.0.2", "-", "Connect...", "Clear Menu"}));
    items_->addAddress("10.0.0.1", "Byx7");
    EXPECT_EQ(Titles(), (QStringList{"10.0.0.1 (Byx7)", "10.0.0.2", "-", "Connect...", "Clear Menu"}));
    EXPECT_EQ(items_->findItemWithAddress("10.0.0.2")->description(), "10.0.0.2");
    EXPECT_EQ(items_->findItemWithAddress("10.0.0.3"), nullptr);
}

TEST_F(RecentItems, TheEleventhReplacesTheOldest)
{
    for (int i = 1; i <= 10; ++i) items_->addAddress(QStringLiteral("host%1").arg(i), QString());
    // Newest entries come first, so the last one is host1. Its menu action is remembered to show
    // that the eleventh address takes it over.
    QAction* oldest = items_->items().back()->menuItem();
    items_->addAddress("host11", "Byx11");
    ASSERT_EQ(items_->items().size(), 10u);
    EXPECT_EQ(items_->items().front()->menuItem(), oldest);  // reused, moved to the top
    EXPECT_EQ(Titles().first(), "host11 (Byx11)");
    // Ten entries run from host11 down to host2, so index 9 is the last of them.
    EXPECT_EQ(Titles().at(9), "host2");
    EXPECT_EQ(items_->findItemWithAddress("host1"), nullptr);
}

TEST_F(RecentItems, ChoosingAnEntryAsksTheHandler)
{
    items_->addAddress("10.0.0.1", "Byx1");
    items_->addAddress("10.0.0.2", "Byx2");
    // The newer address stands at index 0, so index 1 is the one added first.
    menu_->actions().at(1)->trigger();
    ASSERT_EQ(handler_.handled.size(), 1u);
    EXPECT_EQ(handler_.handled[0], "10.0.0.1");
}

TEST_F(RecentItems, RemovingAndClearing)
{
    items_->addAddress("10.0.0.1", "Byx1");
    items_->addAddress("10.0.0.2", "Byx2");
    // An unknown address is ignored and leaves both entries in place.
    items_->removeAddress("10.0.0.9");
    items_->removeAddress("10.0.0.2");
    EXPECT_EQ(Titles(), (QStringList{"10.0.0.1 (Byx1)", "-", "Connect...", "Clear Menu"}));
    // Removing the last entry also takes away the separator and disables the clear command.
    items_->removeAddress("10.0.0.1");
    EXPECT_EQ(Titles(), (QStringList{"Connect...", "Clear Menu"}));
    EXPECT_FALSE(clear_->isEnabled());
    // Fills the list again after it was emptied, so the clear command has to become usable a
    // second time before it is triggered.
    items_->addAddress("10.0.0.3", "Byx3");
    items_->addAddress("10.0.0.4", "Byx4");
    clear_->trigger();
    EXPECT_EQ(Titles(), (QStringList{"Connect...", "Clear Menu"}));
    EXPECT_TRUE(items_->items().empty());
    EXPECT_FALSE(clear_->isEnabled());
    items_->clearRecentItems();  // an empty list: the menu stays as it is
    EXPECT_EQ(Titles(), (QStringList{"Connect...", "Clear Menu"}));
}

TEST_F(RecentItems, StoredListKeepsTheOrderAndSkipsMalformedEntries)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("defaults.ini");
    {
        // This object lives only in the inner block. The second one opens the same path
        // afterwards, so what it loads must have come from the file.
        UiUserDefaults defaults(path);
        items_->addAddress("10.0.0.1", "Byx1");
        items_->addAddress("10.0.0.2", QString());
        items_->addAddress("10.0.0.3", "Byx3");
        items_->saveTo(&defaults, ZetRecentNetworkGrabbersKey);
        ASSERT_TRUE(defaults.synchronize());
    }
    UiUserDefaults defaults(path);
    // Loading needs only a menu: no clear command and no handler are set here.
    QonRecentItems loaded;
    QMenu menu;
    loaded.setMenu(&menu);
    loaded.loadFrom(&defaults, ZetRecentNetworkGrabbersKey);
    ASSERT_EQ(loaded.items().size(), 3u);
    EXPECT_EQ(loaded.items()[0]->address(), "10.0.0.3");
    EXPECT_EQ(loaded.items()[1]->description(), "10.0.0.2");  // no grabber id
    // Checked with isNull because Qt compares a null and an empty string as equal, so a plain
    // comparison would not show the difference.
    EXPECT_TRUE(loaded.items()[1]->grabberId().isNull());
    EXPECT_EQ(loaded.items()[2]->description(), "10.0.0.1 (Byx1)");

    // Only a list of exactly two strings counts as an entry. The one with three strings, the one
    // holding a number and the plain string are skipped, leaving a and d in their order.
    QVariantList stored{QVariant(QStringList{"a", "A1"}), QVariant(QStringList{"b", "B1", "extra"}),
                        QVariant(QVariantList{QVariant("c"), QVariant(7)}), QVariant(QStringList{"d", "D1"}),
                        QVariant(QString("e"))};
    defaults.setObject("Recent", QVariant(stored));
    loaded.loadFrom(&defaults, "Recent");
    ASSERT_EQ(loaded.items().size(), 2u);
    EXPECT_EQ(loaded.items()[0]->address(), "a");
    EXPECT_EQ(loaded.items()[1]->address(), "d");
    // A value that is not a list empties the entries loaded before instead of leaving them in
    // place.
    defaults.setObject("Recent", QVariant(QString("not a list")));
    loaded.loadFrom(&defaults, "Recent");
    EXPECT_TRUE(loaded.items().empty());
}

TEST(RecentItem, TitleFromAddressAndId)
{
    auto item = QonRecentItem::itemWithAddress("10.0.0.1", QString());
    EXPECT_EQ(item->description(), "10.0.0.1");
    item->setGrabberId("Byx1");
    EXPECT_EQ(item->description(), "10.0.0.1 (Byx1)");
    // Without an address the title is the id alone, with no parentheses.
    item->setAddress(QString(), "Byx1");
    EXPECT_EQ(item->description(), "Byx1");
    EXPECT_TRUE(QonRecentItem::itemWithAddress(QString(), QString())->description().isNull());
    // The array has two places even when the address is null, which keeps the id in the second.
    EXPECT_EQ(item->arrayRepresentation(), (QStringList{"", "Byx1"}));
}

}  // namespace
