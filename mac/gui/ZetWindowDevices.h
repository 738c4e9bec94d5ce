// How a capture window chooses the capture it shows: from the shared device
// list when the window opens and whenever the list changes (it observes the
// list itself), from the device drawer's table of previews, and by
// connecting a network grabber (connect dialog and connector, whose client
// and observer it is), which adds its capture to the list and shows it;
// disconnecting takes it out again. The drawer and network-grabber commands
// are actions of this sub-controller. Main thread only.
#pragma once

#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/common/ConnectUI/QonConnection.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetWindowRoles.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <unordered_map>

class QAction;
class QDockWidget;
class QGroupBox;
class QTableView;
class QWidget;
class QonConnector;
class QonRecentItems;
class UiBundle;
class ZetCapture;
class ZetDefaults;
class ZetDeviceListCell;
class ZetDevicePreview;
class ZetDeviceTableModel;
class ZetWindow;

// The list index a window shows after the device list changed: the shown
// capture's own index while it is listed (`current` >= 0), else the
// selected row when it is a valid index, else 0; -1 for an empty list.
int ZetDeviceSelection(int current, int selectedRow, int count);

class ZetWindowDevicesController : public ZetWindowCommandTarget,
                                   public ZetWindowDrawer,
                                   public ZetDeviceListObserver,
                                   public QonConnectDialogClient,
                                   public QonConnectionObserver {
    Q_OBJECT
public:
    // The capture window, the view whose window the dialogs hang from, the
    // drawer, its table and the box shown instead of an empty table.
    struct Outlets {
        ZetWindow* window = nullptr;
        QWidget* imageView = nullptr;
        QDockWidget* drawer = nullptr;
        QTableView* deviceTable = nullptr;
        QGroupBox* noDevicesBox = nullptr;
    };
    // The shared device list, the recent network grabbers (may be NULL) and
    // the bundle of the previews and connect dialogs.
    ZetWindowDevicesController(ZetWindowState& owner, ZetWindowMessages& messages, ZetWindowScreen& screen,
                               ZetWindowPicture& picture, std::shared_ptr<ZetDeviceList> deviceList,
                               QonRecentItems* recentItems, ZetDefaults* defaults, const UiBundle* bundle,
                               const Outlets& outlets);
    ~ZetWindowDevicesController() override;
    // Registers with the device list (the observer reference shares the
    // window's life); stopObserving undoes it.
    void startObserving(const std::shared_ptr<void>& life);
    void stopObserving();

    // ---- Commands ----
    Q_INVOKABLE void toggleDeviceList(QObject* sender = nullptr);
    Q_INVOKABLE void connectNetworkGrabber(QObject* sender = nullptr);
    Q_INVOKABLE void disconnectNetworkGrabber(QObject* sender = nullptr);
    // Whether disconnectNetworkGrabber is enabled.
    bool validateAction(const QString& action) const override;

    // The drawer.
    void drawerWillOpen();
    void drawerDidClose();
    void hideDrawer() override;
    int numberOfRowsInTableView() const;
    // The row's preview, made when absent; NULL when it cannot be made.
    std::shared_ptr<ZetDevicePreview> objectValueForRow(int row);
    void tableViewSelectionDidChange();
    void selectCurrentDevice();
    void clearDevicePreviewTable();
    std::shared_ptr<ZetDevicePreview> createDevicePreview(const std::shared_ptr<ZetCapture>& capture);

    void deviceListChanged(ZetDeviceList* list) override;

    // Network grabbers.
    void connectNetworkDevice(const QString& location) override;
    void connectDialogCancelled() override;
    void connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber) override;
    void connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t error) override;
    void connectionCancelled(const std::shared_ptr<QonConnection>& connection) override;
    void releaseConnection(const std::shared_ptr<QonConnection>& connection);
    // Cancels the connect dialog and a pending connection.
    void hideConnectSheets();

    bool drawerOpen() const { return iDrawerOpen; }
    QDockWidget* drawer() const { return iDrawer; }
    QTableView* deviceTable() const { return iDeviceTable; }
    QGroupBox* noDevicesBox() const { return iNoDevicesBox; }
    size_t devicePreviewCount() const { return iDevicePreviewMap.size(); }
    // The capture's preview when the drawer has made one, else NULL.
    std::shared_ptr<ZetDevicePreview> existingPreview(const std::shared_ptr<ZetCapture>& capture) const
    {
        const auto at = iDevicePreviewMap.find(capture);
        return at == iDevicePreviewMap.end() ? nullptr : at->second;
    }
    ZetDeviceListCell* deviceListCell() const { return iDeviceListCell; }
    std::shared_ptr<QonConnection> connection() const { return iConnection; }
    std::shared_ptr<QonConnectDialog> connectDialog() const { return iConnectDialog; }

protected:
    // The titles of the drawer and disconnect commands.
    void retitleMenuItem(QAction* item, const QString& action) const override;

private:
    void RemoveDevicePreview(const std::shared_ptr<ZetCapture>& capture);
    void RemoveAllPreviews();
    void LayOutPreviews(const ZetDeviceList::CaptureList& devices);

    ZetWindowState& iOwner;
    ZetWindowMessages& iMessages;
    ZetWindowScreen& iScreen;
    ZetWindowPicture& iPicture;
    std::shared_ptr<ZetDeviceList> iDeviceList;
    QPointer<QonRecentItems> iRecentItems;
    ZetDefaults* iDefaults;
    const UiBundle* iBundle;
    ZetWindow* iWindow;
    QWidget* iImageView;
    QDockWidget* iDrawer;
    QTableView* iDeviceTable;
    QGroupBox* iNoDevicesBox;
    bool iDrawerOpen = false;
    bool iObserving = false;
    std::unordered_map<std::shared_ptr<ZetCapture>, std::shared_ptr<ZetDevicePreview>> iDevicePreviewMap;
    ZetDeviceListCell* iDeviceListCell = nullptr;
    ZetDeviceTableModel* iDeviceTableModel = nullptr;
    std::shared_ptr<QonConnectDialog> iConnectDialog;
    std::shared_ptr<QonConnector> iConnector;
    std::shared_ptr<QonConnection> iConnection;
};
