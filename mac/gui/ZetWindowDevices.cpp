// How a capture window chooses the capture it shows: from the shared device
// list when the window opens and whenever the list changes, from the device
// drawer's table of previews, and by connecting a network grabber (connect
// dialog and connector), which adds its capture to the list and shows it;
// disconnecting takes it out again.
#include "grabber/imbrex.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "mac/gui/QonRecentItems.h"
#include "mac/gui/ZetDeviceListCell.h"
#include "mac/gui/ZetDevicePreview.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetUserDefaults.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"

#include <QAbstractTableModel>
#include <QDockWidget>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QTableView>

#include <algorithm>

// The drawer's one-column table over the controller's data source.
class ZetDeviceTableModel : public QAbstractTableModel {
public:
    explicit ZetDeviceTableModel(ZetWindowController* controller) : iController(controller) {}
    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() || !iController ? 0 : iController->numberOfRowsInTableView();
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::UserRole || !index.isValid() || !iController) return {};
        auto preview = iController->objectValueForRow(index.row());
        return QVariant::fromValue<QObject*>(preview.get());
    }
    void reloadData()
    {
        beginResetModel();
        endResetModel();
    }

private:
    QPointer<ZetWindowController> iController;  // the table may outlive it
};

int ZetDeviceSelection(int current, int selectedRow, int count)
{
    if (count < 1) return -1;
    if (current >= 0 && current < count) return current;
    if (selectedRow >= 0 && selectedRow < count) return selectedRow;
    return 0;
}

namespace {

constexpr const char* kDrawerWidth = "zetDrawerWidth";  // what the window grew by for the open drawer

int IndexOf(const ZetDeviceList::CaptureList& devices, const std::shared_ptr<ZetCapture>& capture)
{
    if (!capture) return -1;
    const auto at = std::find(devices.begin(), devices.end(), capture);
    return at == devices.end() ? -1 : static_cast<int>(at - devices.begin());
}

int SelectedRow(const QTableView* table)
{
    const QModelIndexList rows = table->selectionModel() ? table->selectionModel()->selectedRows() : QModelIndexList();
    return rows.isEmpty() ? -1 : rows.first().row();
}

}  // namespace

// ---- Drawer ----------------------------------------------------------------------------------

void ZetWindowController::SetUpDrawer()
{
    iDeviceListCell = new ZetDeviceListCell(iDeviceTable);
    iDeviceTableModel = new ZetDeviceTableModel(this);
    iDeviceTableModel->setParent(iDeviceTable);
    iDeviceTable->setModel(iDeviceTableModel);
    iDeviceTable->setItemDelegate(iDeviceListCell);
    iDeviceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    iDeviceTable->setSelectionMode(QAbstractItemView::SingleSelection);
    iDeviceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    iDeviceTable->horizontalHeader()->hide();
    iDeviceTable->horizontalHeader()->setStretchLastSection(true);
    iDeviceTable->verticalHeader()->hide();
    iDeviceTable->setShowGrid(false);
    iDeviceTable->verticalHeader()->setDefaultSectionSize(78);
    iDeviceTable->setMinimumWidth(300);
    QObject::connect(iDeviceTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });
    // The drawer's own close button closes it like the command.
    QObject::connect(iDrawer, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (!visible && iDrawerOpen && iDrawer->isHidden()) drawerDidClose();
    });
}

void ZetWindowController::toggleDeviceList(QObject*)
{
    if (iDrawerOpen) {
        iDrawer->hide();
        if (iDrawerOpen) drawerDidClose();
    } else {
        drawerWillOpen();
        // The drawer opens beside the picture, which keeps its size.
        const int grow = isFullScreen() ? 0 : iDrawer->sizeHint().width();
        iDrawer->setProperty(kDrawerWidth, grow);
        if (grow) iWindow->resize(iWindow->width() + grow, iWindow->height());
        iDrawer->show();
    }
}

void ZetWindowController::drawerWillOpen()
{
    if (iDrawerOpen) return;
    iDrawerOpen = true;
    iDeviceTableModel->reloadData();
    selectCurrentDevice();
}

void ZetWindowController::drawerDidClose()
{
    clearDevicePreviewTable();
    iDeviceListCell->setObjectValue(nullptr);
    iDrawerOpen = false;
    // The window gives back the drawer's room (the picture's width is
    // laid out anew only after this).
    const bool grown = iDrawer->property(kDrawerWidth).toInt() > 0;
    iDrawer->setProperty(kDrawerWidth, 0);
    QWidget* content = iWindow->centralWidget();
    const int room = content ? iWindow->width() - content->width() : 0;
    if (grown && room > 0 && !isFullScreen()) {
        // The window's minimum width stops counting the drawer first.
        const QSize size(iWindow->width() - room, iWindow->height());
        iWindow->layout()->invalidate();
        iWindow->layout()->activate();
        iWindow->resize(size);
    }
}

int ZetWindowController::numberOfRowsInTableView() const
{
    return static_cast<int>(iDeviceList->deviceCount());
}

std::shared_ptr<ZetDevicePreview> ZetWindowController::objectValueForRow(int row)
{
    if (row < 0) return nullptr;
    auto capture = iDeviceList->deviceAtIndex(static_cast<size_t>(row));
    if (!capture) return nullptr;
    const auto at = iDevicePreviewMap.find(capture);
    if (at != iDevicePreviewMap.end()) return at->second;
    return createDevicePreview(capture);
}

std::shared_ptr<ZetDevicePreview> ZetWindowController::createDevicePreview(const std::shared_ptr<ZetCapture>& capture)
{
    if (!capture || !iDrawerOpen) return nullptr;  // previews live while the drawer is open
    auto preview = ZetDevicePreview::previewWithCapture(capture, iDeviceTable, iBundle);
    if (!preview) return nullptr;
    iDevicePreviewMap[capture] = preview;
    return preview;
}

void ZetWindowController::RemoveDevicePreview(const std::shared_ptr<ZetCapture>& capture)
{
    const auto at = iDevicePreviewMap.find(capture);
    if (at == iDevicePreviewMap.end()) return;
    std::shared_ptr<ZetDevicePreview> preview = std::move(at->second);
    iDevicePreviewMap.erase(at);
    if (QWidget* view = preview->view()) {
        view->hide();
        view->setParent(nullptr);
    }
    preview->setCapture(nullptr);
}

void ZetWindowController::clearDevicePreviewTable()
{
    if (iDevicePreviewMap.empty()) return;
    while (!iDevicePreviewMap.empty()) RemoveDevicePreview(iDevicePreviewMap.begin()->first);
    iDeviceTableModel->reloadData();
}

void ZetWindowController::tableViewSelectionDidChange()
{
    const int row = SelectedRow(iDeviceTable);
    if (row >= 0 && iDrawerOpen) setCapture(iDeviceList->deviceAtIndex(static_cast<size_t>(row)));
}

void ZetWindowController::selectCurrentDevice()
{
    if (!iDrawerOpen) return;
    const int row = IndexOf(iDeviceList->devices(), capture());
    QItemSelectionModel* selection = iDeviceTable->selectionModel();
    if (row < 0)
        selection->clearSelection();
    else
        selection->select(iDeviceTableModel->index(row, 0),
                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// ---- The list changed --------------------------------------------------------------------------

void ZetWindowController::deviceListChanged(ZetDeviceList* list)
{
    if (iWindowClosing || !list) return;
    const ZetDeviceList::CaptureList devices = list->devices();
    const int count = static_cast<int>(devices.size());

    // The table reloads; its selection stays where a row is left for it.
    const int selected = SelectedRow(iDeviceTable);
    iDeviceTableModel->reloadData();
    if (selected >= 0 && selected < count) {
        const QSignalBlocker quiet(iDeviceTable->selectionModel());
        iDeviceTable->selectionModel()->select(iDeviceTableModel->index(selected, 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    const int current = IndexOf(devices, capture());
    if (current < 0) {
        const int show = ZetDeviceSelection(-1, selected, count);
        setCapture(show < 0 ? nullptr : devices[static_cast<size_t>(show)]);
    }
    // The status of an empty window names the list's state.
    if (!capture()) iStatus->setText(statusText(ZetCaptureState_Stopped));

    if (iDrawerOpen) {
        std::vector<std::shared_ptr<ZetCapture>> gone;
        for (const auto& entry : iDevicePreviewMap)
            if (IndexOf(devices, entry.first) < 0) gone.push_back(entry.first);
        for (const auto& c : gone) RemoveDevicePreview(c);
    } else {
        while (!iDevicePreviewMap.empty()) RemoveDevicePreview(iDevicePreviewMap.begin()->first);
    }

    if (count < 1) {
        iDeviceTable->hide();
        iNoDevicesBox->show();
    } else {
        iNoDevicesBox->hide();
        iDeviceTable->show();
        if (iDrawerOpen) selectCurrentDevice();
    }
}

// ---- Network grabbers ----------------------------------------------------------------------------

void ZetWindowController::connectNetworkGrabber(QObject*)
{
    if (!iConnectDialog) iConnectDialog = QonConnectDialog::connectDialogWithBundle(iBundle);
    if (!iConnectDialog) return;
    std::shared_ptr<QonConnectDialogClient> me(Self(), static_cast<QonConnectDialogClient*>(this));
    iConnectDialog->showModalForWindow(me, iImageView->window());
}

void ZetWindowController::connectNetworkDevice(const QString& location)
{
    hideOpenSheets();
    fixFullScreenWindowPosition();
    if (!iConnector) iConnector = QonConnector::connectorWithBundle(iBundle);
    if (!iConnector) return;
    std::shared_ptr<QonConnectionObserver> me(Self(), static_cast<QonConnectionObserver*>(this));
    iConnection = iConnector->connectToLocation(location, iImageView->window(), me);
}

void ZetWindowController::connectDialogCancelled()
{
    fixFullScreenWindowPosition();
}

void ZetWindowController::releaseConnection(const std::shared_ptr<QonConnection>& connection)
{
    if (connection && connection == iConnection) iConnection.reset();
}

void ZetWindowController::HideConnectSheets()
{
    if (iConnectDialog) iConnectDialog->cancel(nullptr);
    if (auto connection = std::move(iConnection)) connection->cancelConnection();
}

void ZetWindowController::connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber)
{
    releaseConnection(connection);
    // The device takes the handle, and closes it when no capture can be made.
    auto capture = ZetCapture::captureWithGrabber(grabber);
    if (!capture) return;
    const std::string grabberId = capture->device()->grabberIdString();
    iDeviceList->addExtraDevice(capture);
    if (iRecentItems && connection) {
        iRecentItems->addAddress(connection->address(), QString::fromStdString(grabberId));
        auto* defaults = dynamic_cast<ZetUserDefaults*>(iPrefs->userDefaults());
        UiUserDefaults* store = defaults ? defaults->uiDefaults() : UiUserDefaults::standardUserDefaults();
        iRecentItems->saveTo(store, QLatin1String(ZetRecentNetworkGrabbersKey));
    }
    // A grabber that was listed already is shown by its listed capture (the
    // new one goes with its handle).
    auto listed = ZetDeviceList::findDevice(grabberId.c_str(), iDeviceList->devices());
    if (!listed) return;
    setCapture(listed);
    selectCurrentDevice();
}

void ZetWindowController::connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t)
{
    releaseConnection(connection);
    const QString address = connection ? connection->address() : QString();
    if (!address.isEmpty()) {
        if (iRecentItems) iRecentItems->removeAddress(address);
        errorMessage(QStringLiteral("Failed to connect to %1").arg(address));
    } else {
        errorMessage(QStringLiteral("Connection error"));
    }
}

void ZetWindowController::connectionCancelled(const std::shared_ptr<QonConnection>& connection)
{
    releaseConnection(connection);
}

void ZetWindowController::disconnectNetworkGrabber(QObject*)
{
    auto cap = capture();
    auto dev = cap ? cap->device() : nullptr;
    if (!dev || !dev->isNetworkDevice()) return;
    cap->stop();
    iDeviceList->removeExtraDevice(cap);
    dev->setAutoReconnect(false);
}
