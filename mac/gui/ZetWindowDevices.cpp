// The capture window's device selection: the drawer's table of previews,
// the device list's changes and the network grabbers.
#include "mac/gui/ZetWindowDevices.h"

#include "grabber/imbrex.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "mac/gui/QonRecentItems.h"
#include "mac/gui/ZetDeviceListCell.h"
#include "mac/gui/ZetDevicePreview.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetUserDefaults.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowStatus.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QDockWidget>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QScreen>
#include <QStyle>
#include <QTableView>

#include <algorithm>

// The drawer's one-column table over the sub-controller's data source.
class ZetDeviceTableModel : public QAbstractTableModel {
public:
    explicit ZetDeviceTableModel(ZetWindowDevicesController* controller) : iController(controller) {}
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
    QPointer<ZetWindowDevicesController> iController;  // the table may outlive it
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

ZetWindowDevicesController::ZetWindowDevicesController(ZetWindowState& owner, ZetWindowMessages& messages,
                                                       ZetWindowScreen& screen, ZetWindowPicture& picture,
                                                       std::shared_ptr<ZetDeviceList> deviceList,
                                                       QonRecentItems* recentItems, ZetDefaults* defaults,
                                                       const UiBundle* bundle, const Outlets& outlets)
    : iOwner(owner), iMessages(messages), iScreen(screen), iPicture(picture), iDeviceList(std::move(deviceList)),
      iRecentItems(recentItems), iDefaults(defaults), iBundle(bundle), iWindow(outlets.window),
      iImageView(outlets.imageView), iDrawer(outlets.drawer), iDeviceTable(outlets.deviceTable),
      iNoDevicesBox(outlets.noDevicesBox)
{
    iDrawer->hide();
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
    // Scrolled by pixels, a row's place follows the scroll bar's value
    // alone, and a scroll moves the preview views with their rows; scrolled
    // by rows, a table shrunk with the window moves its rows without a
    // scroll, under views that no drawing of theirs puts back when they
    // cover the table whole.
    iDeviceTable->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The drawer's own close button closes it like the command.
    QObject::connect(iDrawer, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (!visible && iDrawerOpen && iDrawer->isHidden()) drawerDidClose();
    });
}

ZetWindowDevicesController::~ZetWindowDevicesController()
{
    RemoveAllPreviews();
    stopObserving();
}

void ZetWindowDevicesController::startObserving(const std::shared_ptr<void>& life)
{
    if (iObserving || !life) return;
    iDeviceList->addObserver(std::shared_ptr<ZetDeviceListObserver>(life, this));
    iObserving = true;
}

void ZetWindowDevicesController::stopObserving()
{
    if (!iObserving) return;
    iDeviceList->removeObserver(this);
    iObserving = false;
}

bool ZetWindowDevicesController::validateAction(const QString& a) const
{
    if (a != QLatin1String("disconnectNetworkGrabber:")) return true;
    auto dev = iOwner.device();
    return dev && dev->isNetworkDevice();
}

void ZetWindowDevicesController::retitleMenuItem(QAction* item, const QString& a) const
{
    if (a == QLatin1String("toggleDeviceList:")) {
        item->setText(iDrawerOpen ? QStringLiteral("Hide Device List") : QStringLiteral("Show Device List"));
    } else if (a == QLatin1String("disconnectNetworkGrabber:")) {
        auto dev = iOwner.device();
        item->setText(dev && dev->isNetworkDevice()
                          ? QStringLiteral("Disconnect %1").arg(QString::fromUtf8(dev->grabberId()))
                          : QStringLiteral("Disconnect Network Grabber"));
    }
}

void ZetWindowDevicesController::hideDrawer()
{
    if (iDrawer) iDrawer->hide();
    iDrawerOpen = false;
}

void ZetWindowDevicesController::toggleDeviceList(QObject*)
{
    if (iDrawerOpen) {
        iDrawer->hide();
        if (iDrawerOpen) drawerDidClose();
    } else {
        drawerWillOpen();
        // The drawer opens beside the picture, which keeps its size: the
        // window grows by the drawer and the separator before it.
        ZetWindow* window = iWindow;
        int grow = 0;
        if (!iScreen.isFullScreen())
            grow = iDrawer->sizeHint().width() +
                   window->style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, window);
        if (grow) {
            // Grown past the screen's right edge, the window moves left; a
            // window that would be wider than the screen's usable area
            // grows only as far as that, and the picture gives the drawer
            // the rest of its room.
            const QRectF frame = window->frameGeometry().adjusted(0, 0, grow, 0);
            const QRectF visible = window->screen() ? QRectF(window->screen()->availableGeometry()) : QRectF();
            const QRectF inside = ZetFrameInsideScreen(frame, visible);
            grow = std::max(0, grow - qRound(frame.width() - inside.width()));
            if (inside.x() < frame.x()) iPicture.moveFrameTo(QPointF(inside.x(), frame.y()).toPoint());
            if (grow > 0) window->resize(window->width() + grow, window->height());
        }
        iDrawer->setProperty(kDrawerWidth, grow);
        iDrawer->show();
    }
}

void ZetWindowDevicesController::drawerWillOpen()
{
    if (iDrawerOpen) return;
    iDrawerOpen = true;
    iDeviceTableModel->reloadData();
    selectCurrentDevice();
}

void ZetWindowDevicesController::drawerDidClose()
{
    clearDevicePreviewTable();
    iDeviceListCell->setObjectValue(nullptr);
    iDrawerOpen = false;
    // The window gives back what it grew by for the drawer; the picture
    // takes back any room it gave the drawer (its width is laid out anew
    // only after this).
    const int grown = iDrawer->property(kDrawerWidth).toInt();
    iDrawer->setProperty(kDrawerWidth, 0);
    ZetWindow* window = iWindow;
    if (grown > 0 && !iScreen.isFullScreen()) {
        // The window's minimum width stops counting the drawer first.
        const QSize size(window->width() - grown, window->height());
        window->layout()->invalidate();
        window->layout()->activate();
        window->resize(size);
    }
}

int ZetWindowDevicesController::numberOfRowsInTableView() const
{
    return static_cast<int>(iDeviceList->deviceCount());
}

std::shared_ptr<ZetDevicePreview> ZetWindowDevicesController::objectValueForRow(int row)
{
    if (row < 0) return nullptr;
    auto capture = iDeviceList->deviceAtIndex(static_cast<size_t>(row));
    if (!capture) return nullptr;
    const auto at = iDevicePreviewMap.find(capture);
    if (at != iDevicePreviewMap.end()) return at->second;
    return createDevicePreview(capture);
}

std::shared_ptr<ZetDevicePreview> ZetWindowDevicesController::createDevicePreview(
    const std::shared_ptr<ZetCapture>& capture)
{
    if (!capture || !iDrawerOpen) return nullptr;  // previews live while the drawer is open
    auto preview = ZetDevicePreview::previewWithCapture(capture, iDeviceTable, iBundle);
    if (!preview) return nullptr;
    iDevicePreviewMap[capture] = preview;
    return preview;
}

void ZetWindowDevicesController::RemoveDevicePreview(const std::shared_ptr<ZetCapture>& capture)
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

void ZetWindowDevicesController::RemoveAllPreviews()
{
    while (!iDevicePreviewMap.empty()) RemoveDevicePreview(iDevicePreviewMap.begin()->first);
}

void ZetWindowDevicesController::clearDevicePreviewTable()
{
    if (iDevicePreviewMap.empty()) return;
    RemoveAllPreviews();
    iDeviceTableModel->reloadData();
}

void ZetWindowDevicesController::tableViewSelectionDidChange()
{
    const int row = SelectedRow(iDeviceTable);
    if (row >= 0 && iDrawerOpen) iOwner.setCapture(iDeviceList->deviceAtIndex(static_cast<size_t>(row)));
}

void ZetWindowDevicesController::selectCurrentDevice()
{
    if (!iDrawerOpen) return;
    const int row = IndexOf(iDeviceList->devices(), iOwner.capture());
    QItemSelectionModel* selection = iDeviceTable->selectionModel();
    if (row < 0)
        selection->clearSelection();
    else
        selection->select(iDeviceTableModel->index(row, 0),
                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// ---- The list changed --------------------------------------------------------------------------

void ZetWindowDevicesController::deviceListChanged(ZetDeviceList* list)
{
    if (iOwner.windowClosing() || !list) return;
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

    const int current = IndexOf(devices, iOwner.capture());
    if (current < 0) {
        const int show = ZetDeviceSelection(-1, selected, count);
        iOwner.setCapture(show < 0 ? nullptr : devices[static_cast<size_t>(show)]);
    }
    // The status of an empty window names the list's state.
    if (!iOwner.capture()) iPicture.showListStatus();

    if (iDrawerOpen) {
        std::vector<std::shared_ptr<ZetCapture>> gone;
        for (const auto& entry : iDevicePreviewMap)
            if (IndexOf(devices, entry.first) < 0) gone.push_back(entry.first);
        for (const auto& c : gone) RemoveDevicePreview(c);
    } else {
        RemoveAllPreviews();
    }

    if (count < 1) {
        iDeviceTable->hide();
        iNoDevicesBox->show();
    } else {
        iNoDevicesBox->hide();
        iDeviceTable->show();
        if (iDrawerOpen) selectCurrentDevice();
    }
    if (iDrawerOpen) LayOutPreviews(devices);
}

void ZetWindowDevicesController::LayOutPreviews(const ZetDeviceList::CaptureList& devices)
{
    // A row that left or came moves the rows after it, and the scroll range
    // with them: each preview's view goes over its row now rather than when
    // its row is drawn next (a view drawn over by another row's view is not),
    // and the table is drawn again.
    iDeviceTable->doItemsLayout();
    QWidget* viewport = iDeviceTable->viewport();
    for (const auto& [capture, preview] : iDevicePreviewMap) {
        QWidget* view = preview ? preview->view() : nullptr;
        const int row = IndexOf(devices, capture);
        if (!view || row < 0 || view->parentWidget() != viewport) continue;
        const QRect rect = iDeviceTable->visualRect(iDeviceTableModel->index(row, 0)).adjusted(1, 1, -1, -1);
        if (view->geometry() != rect) view->setGeometry(rect);
    }
    viewport->update();
}

// ---- Network grabbers ----------------------------------------------------------------------------

void ZetWindowDevicesController::connectNetworkGrabber(QObject*)
{
    if (!iConnectDialog) iConnectDialog = QonConnectDialog::connectDialogWithBundle(iBundle);
    if (!iConnectDialog) return;
    std::shared_ptr<QonConnectDialogClient> me(iOwner.life().lock(), static_cast<QonConnectDialogClient*>(this));
    iConnectDialog->showModalForWindow(me, iImageView->window());
}

void ZetWindowDevicesController::connectNetworkDevice(const QString& location)
{
    iOwner.hideOpenSheets();
    iScreen.fixFullScreenWindowPosition();
    if (!iConnector) iConnector = QonConnector::connectorWithBundle(iBundle);
    if (!iConnector) return;
    std::shared_ptr<QonConnectionObserver> me(iOwner.life().lock(), static_cast<QonConnectionObserver*>(this));
    iConnection = iConnector->connectToLocation(location, iImageView->window(), me);
}

void ZetWindowDevicesController::connectDialogCancelled()
{
    iScreen.fixFullScreenWindowPosition();
}

void ZetWindowDevicesController::releaseConnection(const std::shared_ptr<QonConnection>& connection)
{
    if (connection && connection == iConnection) iConnection.reset();
}

void ZetWindowDevicesController::hideConnectSheets()
{
    if (iConnectDialog) iConnectDialog->cancel(nullptr);
    if (auto connection = std::move(iConnection)) connection->cancelConnection();
}

void ZetWindowDevicesController::connectionSuccessful(const std::shared_ptr<QonConnection>& connection,
                                                      Imbrexor* grabber)
{
    releaseConnection(connection);
    // The device takes the handle, and closes it when no capture can be made.
    auto capture = ZetCapture::captureWithGrabber(grabber);
    if (!capture) return;
    const std::string grabberId = capture->device()->grabberIdString();
    iDeviceList->addExtraDevice(capture);
    if (QonRecentItems* recent = iRecentItems.data(); recent && connection) {
        recent->addAddress(connection->address(), QString::fromStdString(grabberId));
        auto* defaults = dynamic_cast<ZetUserDefaults*>(iDefaults);
        UiUserDefaults* store = defaults ? defaults->uiDefaults() : UiUserDefaults::standardUserDefaults();
        recent->saveTo(store, QLatin1String(ZetRecentNetworkGrabbersKey));
    }
    // A grabber that was listed already is shown by its listed capture (the
    // new one goes with its handle).
    auto listed = ZetDeviceList::findDevice(grabberId.c_str(), iDeviceList->devices());
    if (!listed) return;
    iOwner.setCapture(listed);
    selectCurrentDevice();
}

void ZetWindowDevicesController::connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t)
{
    releaseConnection(connection);
    const QString address = connection ? connection->address() : QString();
    if (!address.isEmpty()) {
        if (QonRecentItems* recent = iRecentItems.data()) recent->removeAddress(address);
        iMessages.errorMessage(QStringLiteral("Failed to connect to %1").arg(address));
    } else {
        iMessages.errorMessage(QStringLiteral("Connection error"));
    }
}

void ZetWindowDevicesController::connectionCancelled(const std::shared_ptr<QonConnection>& connection)
{
    releaseConnection(connection);
}

void ZetWindowDevicesController::disconnectNetworkGrabber(QObject*)
{
    auto cap = iOwner.capture();
    auto dev = cap ? cap->device() : nullptr;
    if (!dev || !dev->isNetworkDevice()) return;
    cap->stop();
    iDeviceList->removeExtraDevice(cap);
    dev->setAutoReconnect(false);
}
