// How a capture window chooses the capture it shows: from the shared device
// list when the window opens and whenever the list changes (it observes the
// list itself), from the device drawer's table of previews, and by
// connecting a network grabber (connect dialog and connector, whose client
// and observer it is), which adds its capture to the list and shows it;
// disconnecting takes it out again. Main thread only.
#pragma once

#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/common/ConnectUI/QonConnection.h"
#include "mac/gui/ZetDeviceList.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <unordered_map>

class QAction;
class QDockWidget;
class QGroupBox;
class QTableView;
class QonConnector;
class ZetCapture;
class ZetDeviceListCell;
class ZetDevicePreview;
class ZetDeviceTableModel;
class ZetWindowController;

class ZetWindowDevicesController : public QObject,
                                   public ZetDeviceListObserver,
                                   public QonConnectDialogClient,
                                   public QonConnectionObserver {
public:
    // The drawer, its table and the box shown instead of an empty table.
    struct Outlets {
        QDockWidget* drawer = nullptr;
        QTableView* deviceTable = nullptr;
        QGroupBox* noDevicesBox = nullptr;
    };
    ZetWindowDevicesController(ZetWindowController& owner, const Outlets& outlets);
    ~ZetWindowDevicesController() override;
    // Registers with the device list (the observer reference shares the
    // window controller's life); stopObserving undoes it.
    void startObserving(const std::shared_ptr<ZetWindowController>& owner);
    void stopObserving();

    // The drawer.
    void toggleDeviceList();
    void drawerWillOpen();
    void drawerDidClose();
    // Closes the drawer without its closing steps (KVM mode takes the keyboard).
    void hideDrawer();
    int numberOfRowsInTableView() const;
    // The row's preview, made when absent; NULL when it cannot be made.
    std::shared_ptr<ZetDevicePreview> objectValueForRow(int row);
    void tableViewSelectionDidChange();
    void selectCurrentDevice();
    void clearDevicePreviewTable();
    std::shared_ptr<ZetDevicePreview> createDevicePreview(const std::shared_ptr<ZetCapture>& capture);

    void deviceListChanged(ZetDeviceList* list) override;

    // Network grabbers.
    void connectNetworkGrabber();
    void disconnectNetworkGrabber();
    void connectNetworkDevice(const QString& location) override;
    void connectDialogCancelled() override;
    void connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber) override;
    void connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t error) override;
    void connectionCancelled(const std::shared_ptr<QonConnection>& connection) override;
    void releaseConnection(const std::shared_ptr<QonConnection>& connection);
    // Cancels the connect dialog and a pending connection.
    void hideConnectSheets();

    // Whether disconnectNetworkGrabber is enabled, and the titles of the
    // drawer and disconnect commands; nothing for another action.
    std::optional<bool> validateAction(const QString& action) const;
    bool retitle(QAction* item, const QString& action) const;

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

private:
    void RemoveDevicePreview(const std::shared_ptr<ZetCapture>& capture);
    void RemoveAllPreviews();
    void LayOutPreviews(const ZetDeviceList::CaptureList& devices);

    ZetWindowController& iOwner;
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
