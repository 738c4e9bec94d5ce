// The recent network grabbers: the grabbers the user connected to, most
// recent first, at most ten, shown at the top of a menu above a separator,
// with a command that clears the list; kept in the user defaults under
// "RecentNetworkGrabbers" as a list of [address, grabber id] pairs. Main
// thread only.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>



class UiUserDefaults;

inline constexpr const char* ZetRecentNetworkGrabbersKey = "RecentNetworkGrabbers";

// One remembered grabber. A missing address or grabber id is a null string.
class QonRecentItem {
public:
    static std::shared_ptr<QonRecentItem> itemWithAddress(const QString& address, const QString& grabberId);
    QString address() const { return iAddress; }
    QString grabberId() const { return iGrabberId; }
    // "address (grabber id)", or the one of them there is; null for neither.
    QString description() const { return iDescription; }
    QAction* menuItem() const { return iMenuItem; }
    // Each value that differs replaces the old one; the description follows.
    void setAddress(const QString& address, const QString& grabberId);
    void setGrabberId(const QString& grabberId);
    void setMenuItem(QAction* item) { iMenuItem = item; }  // not owned
    // [address, grabber id]; a missing value is stored as an empty string.
    QStringList arrayRepresentation() const;

private:
    void Describe();
    QString iAddress;
    QString iGrabberId;
    QString iDescription;
    QAction* iMenuItem = nullptr;
};

class QonRecentItemHandler {
public:
    virtual ~QonRecentItemHandler() = default;
    virtual void handleRecentItem(const std::shared_ptr<QonRecentItem>& item) = 0;
};

class QonRecentItems : public QObject {
    Q_OBJECT
public:
    explicit QonRecentItems(QObject* parent = nullptr);
    ~QonRecentItems() override;

    // Outlets: the menu the entries go into (at the top), the clear command
    // (its action is clearRecentItems), the handler (not owned).
    void setMenu(QMenu* menu) { iMenu = menu; }
    void setClearMenuItem(QAction* item);
    void setHandler(QonRecentItemHandler* handler) { iHandler = handler; }
    // Enables the clear command only while the list is not empty.
    void awakeFromNib();

    std::shared_ptr<QonRecentItem> findItemWithAddress(const QString& address) const;
    void addAddress(const QString& address, const QString& grabberId);
    void removeAddress(const QString& address);
    // Clears the list (newest last to first) and disables the clear command.
    Q_INVOKABLE void clearRecentItems(QObject* sender = nullptr);
    // The action of every entry's menu item: the entry goes to the handler.
    Q_INVOKABLE void recentItemAction(QObject* sender);
    // Replaces the list by the stored one (first element on top); elements
    // other than two strings are left out. saveTo does not synchronize.
    void loadFrom(UiUserDefaults* defaults, const QString& key);
    void saveTo(UiUserDefaults* defaults, const QString& key) const;

    const std::vector<std::shared_ptr<QonRecentItem>>& items() const { return iRecentItems; }
    QAction* separatorItem() const { return iSeparatorItem; }
    unsigned recentItemsLimit() const { return iRecentItemsLimit; }

private:
    void MoveToTop(const std::shared_ptr<QonRecentItem>& item);
    QAction* FirstMenuAction() const;

    QPointer<QMenu> iMenu;
    QPointer<QAction> iClearMenuItem;
    QonRecentItemHandler* iHandler = nullptr;
    unsigned iRecentItemsLimit = 10;
    std::vector<std::shared_ptr<QonRecentItem>> iRecentItems;
    QAction* iSeparatorItem;
};
