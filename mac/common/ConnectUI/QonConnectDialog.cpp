// The network connect dialog: loading the panel, showing it free or as a
// sheet, closing it with the address or as cancelled, expanding and
// collapsing the search list, the search with its finder, rescan timer and
// liveness thread, and the table's data.
#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "platform/ui/ui_table.h"

#include "grabber/qon_proto.h"
#include "mac/common/ConnectUI/QonCancelFilter.h"

#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>
#include <new>
#include <utility>

#include <arpa/inet.h>

namespace {

// Milliseconds. Each value is read when the next timer or animation is set up, so a change does
// not touch one already running.
std::atomic<int32_t> g_rescanPeriod{QON_DIALOG_RESCAN_PERIOD};
std::atomic<int32_t> g_animationTime{QON_DIALOG_ANIMATION_TIME};

const QString kSearchToolTip = QStringLiteral("Search for network grabbers on local subnet");
const QString kStopToolTip = QStringLiteral("Stop searching");

// Content-size limits by state.
constexpr QSize kCollapsedMinimum(400, 100);
// The height limits are both 100, so the collapsed panel can only be resized in width, from 400 to
// 500.
constexpr QSize kCollapsedMaximum(500, 100);
constexpr QSize kExpandedMinimum(400, 200);
constexpr QSize kExpandedMaximum(800, 10000);
constexpr QSize kFirstExpandedSize(500, 250);

} // namespace

void QonConnectDialog_SetRescanPeriod(int32_t milliseconds)
{
    // A negative value restores the default; 0 is stored as given.
    g_rescanPeriod.store(milliseconds < 0 ? QON_DIALOG_RESCAN_PERIOD : milliseconds);
}

void QonConnectDialog_SetAnimationTime(int32_t milliseconds)
{
    // A negative value restores the default, while 0 turns animation off, since setFrame then goes
    // straight to the final frame.
    g_animationTime.store(milliseconds < 0 ? QON_DIALOG_ANIMATION_TIME : milliseconds);
}

// The table's model: the dialog is its data source; the columns come from
// the table's "columnIdentifiers" and "columnTitles".
class QonConnectDialog::TableModel : public UiColumnTableModel {
public:
    TableModel(QonConnectDialog* dialog, QTableView* table)
        : UiColumnTableModel(
              table, [dialog] { return dialog->numberOfRowsInTableView(); },
              [dialog](const QString& column, int, int row, int role) -> QVariant {
                  // Roles other than the display role get an invalid QVariant, which leaves fonts,
                  // colours and alignment to the view's defaults.
                  return role == Qt::DisplayRole ? dialog->objectValueForTableColumn(column, row) : QVariant();
              })
    {
    }
};

// ---- Creation ------------------------------------------------------------------------------

std::shared_ptr<QonConnectDialog> QonConnectDialog::connectDialog()
{
    return connectDialogWithBundle(nullptr);
}

std::shared_ptr<QonConnectDialog> QonConnectDialog::connectDialogWithBundle(const UiBundle* bundle)
{
    // The object must belong to a shared_ptr because the methods that show, close and search call
    // shared_from_this. If loading fails, the same pointer destroys the half-built dialog.
    std::shared_ptr<QonConnectDialog> d(new (std::nothrow) QonConnectDialog());
    if (!d || !d->initConnectDialogWithBundle(bundle)) return nullptr;
    return d;
}

bool QonConnectDialog::initConnectDialogWithBundle(const UiBundle* bundle)
{
    // The list starts empty, but cancelSearch later resets it to null, so every reader has to
    // accept both states.
    iSearchList = std::make_shared<QonDeviceArray>();
    iSearchList->reserve(1);
    iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("ConnectDialog"), this,
        {UI_OUTLET(iConnectPanel), UI_OUTLET(iAddressField), UI_OUTLET(iSearchButton), UI_OUTLET(iSearchTable),
         UI_OUTLET(iSearchTableView), UI_OUTLET(iSearchProgressIndicator), UI_OUTLET(iNoDevicesFoundText),
         UI_OUTLET(iProgressText), UI_OUTLET(iOkButton)});
    if (!iTopLevelNibObjects) return false;
    // Runs only after a successful load, because it uses the outlets without checking them.
    awakeFromNib();
    return true;
}

void QonConnectDialog::awakeFromNib()
{
    iSearchButton->setToolTip(kSearchToolTip);
    iLastExpandedSize = kFirstExpandedSize;
    // The size as loaded serves as the first collapsed size; it is clamped to the limits below, so
    // a height of 80 would become 100.
    iLastCollapsedSize = iConnectPanel->size();
    iTableModel = new TableModel(this, iSearchTable);
    iSearchTable->setModel(iTableModel);
    QObject::connect(iSearchTable, &QAbstractItemView::clicked, this, [this] { tableEntryClicked(iSearchTable); });
    QObject::connect(iSearchTable, &QAbstractItemView::doubleClicked, this,
                     [this] { searchTableDoubleClick(iSearchTable); });
    QObject::connect(iAddressField, &QLineEdit::textChanged, this, [this] { handleAddressTextChange(); });
    // The panel owns the filter as its parent, so nothing is kept or deleted here.
    new QonCancelFilter(iConnectPanel, [this] { cancel(nullptr); });
    iConnectPanel->setSizeGripEnabled(false);
    iNoDevicesFoundText->hide();
    iProgressText->hide();
    // The hidden indicator keeps its place in the layout, so the other controls do not shift when
    // a search starts or stops.
    QSizePolicy policy = iSearchProgressIndicator->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    iSearchProgressIndicator->setSizePolicy(policy);
    // An empty range makes a Qt progress bar show a busy animation instead of a percentage.
    iSearchProgressIndicator->setRange(0, 0);
    iSearchProgressIndicator->hide();
    iSearchTableView->hide();
    iConnectPanel->setMinimumSize(kCollapsedMinimum);
    iConnectPanel->setMaximumSize(kCollapsedMaximum);
    iConnectPanel->resize(iLastCollapsedSize.expandedTo(kCollapsedMinimum).boundedTo(kCollapsedMaximum));
    // No textChanged signal has arrived yet, so the OK button's first state is set by hand.
    handleAddressTextChange();
}

QonConnectDialog::~QonConnectDialog()
{
    stopRescanTimer();
    // The liveness threads use this object: end their lists and wait.
    setGarbageCollectionList(nullptr);
    // Destroying a std::thread that is still joinable ends the program, so every thread is joined.
    // The wait can last as long as the isAlive call each one is in.
    reapLivenessThreads(true);
    delete iAnimation;
    iAnimation = nullptr;
}

// ---- Showing and closing -------------------------------------------------------------------------

void QonConnectDialog::show(std::shared_ptr<QonConnectDialogClient> client)
{
    // Holds the dialog until the method returns, since a client told of the cancel below may
    // release the last outside reference.
    auto self = shared_from_this();
    if (iConnectPanel->isVisible() && UI_IsSheetShown(iConnectPanel)) hideConnectDialog(false);
    finishAnimation();
    // The panel is centred only the first time; later calls leave it where the user put it. The
    // animation was finished above, so the width used here is the final one.
    if (!iWasShown) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            iConnectPanel->move(area.center().x() - iConnectPanel->width() / 2,
                                area.center().y() - iConnectPanel->height() / 2);
        }
        iWasShown = true;
    }
    // Closing the panel cancels the search but leaves it expanded, so the search has to be started
    // again here. If a finder is already running, startSearch leaves it alone.
    if (iExpanded) startSearch();
    // A client still waiting is told it was cancelled before the new one takes its place. It is
    // moved out first, so iClient is already empty during the call.
    if (std::shared_ptr<QonConnectDialogClient> previous = std::move(iClient)) previous->connectDialogCancelled();
    iClient = std::move(client);
    iModal = false;
    iConnectPanel->setWindowModality(Qt::NonModal);
    iConnectPanel->show();
    iConnectPanel->raise();
    iConnectPanel->activateWindow();
}

void QonConnectDialog::showModalForWindow(std::shared_ptr<QonConnectDialogClient> client, QWidget* window)
{
    auto self = shared_from_this();
    // A panel already on screen, free or as a sheet, is cancelled first, whereas show keeps a free
    // panel up and only swaps the client.
    if (iConnectPanel->isVisible()) hideConnectDialog(false);
    finishAnimation();
    if (iExpanded) startSearch();
    iClient = std::move(client);
    iModal = true;
    // The panel goes with the dialog, and a sheet that goes ends without its
    // handler, so the handler may use this object.
    UI_BeginSheet(iConnectPanel, window, [this](QWidget*, int code) { connectSheetDone(code); });
}

void QonConnectDialog::setOkLabel(const QString& label)
{
    iOkButton->setText(label);
}

void QonConnectDialog::hideConnectDialog(bool confirmed)
{
    // A panel that is not visible has nothing to end, so a repeated cancel or confirm does not
    // reach the client twice.
    if (!iConnectPanel->isVisible()) return;
    if (UI_IsSheetShown(iConnectPanel)) {
        UI_EndSheet(iConnectPanel, confirmed ? 1 : 0);  // continues in connectSheetDone
        return;
    }
    if (confirmed)
        connectDeviceSelected();
    else
        connectCancelled();
}

void QonConnectDialog::connectSheetDone(int returnCode)
{
    // Only 0 means cancelled; any other code counts as confirmed, matching the 1 and 0 that
    // hideConnectDialog passes.
    if (returnCode == 0)
        connectCancelled();
    else
        connectDeviceSelected();
}

void QonConnectDialog::connectCancelled()
{
    auto self = shared_from_this();  // the client may drop the dialog
    cancelSearch();
    finishAnimation();
    iConnectPanel->hide();
    // Moving the client out first means it is told at most once, and a client that shows the
    // dialog again from this call does not have its new registration wiped.
    if (std::shared_ptr<QonConnectDialogClient> client = std::move(iClient)) client->connectDialogCancelled();
}

bool QonConnectDialog::connectDeviceSelected()
{
    auto self = shared_from_this();
    cancelSearch();
    finishAnimation();
    iConnectPanel->hide();
    // The text is copied before the client is called, so whatever the client does to the dialog
    // cannot change the address it receives.
    const QString address = iAddressField->text();
    if (address.isEmpty()) return false;  // the client stays
    if (std::shared_ptr<QonConnectDialogClient> client = std::move(iClient)) client->connectNetworkDevice(address);
    return true;
}

// ---- Actions ------------------------------------------------------------------------------------

void QonConnectDialog::toggleSearch(QObject* sender)
{
    // A button's checked state decides the result; a null sender or one that is no button simply
    // flips the current state.
    auto* button = qobject_cast<QAbstractButton*>(sender);
    setExpanded(button ? button->isChecked() : !iExpanded);
}

void QonConnectDialog::connect(QObject*)
{
    // With no address the panel stays open and the field gets the focus, so nothing is confirmed.
    if (iAddressField->text().isEmpty()) {
        iAddressField->setFocus();
        return;
    }
    hideConnectDialog(true);
}

void QonConnectDialog::cancel(QObject*)
{
    hideConnectDialog(false);
}

void QonConnectDialog::windowWillClose()
{
    auto self = shared_from_this();
    cancelSearch();
}

void QonConnectDialog::tableEntryClicked(QObject*)
{
    copySelectedDeviceToAddressField();
}

void QonConnectDialog::searchTableDoubleClick(QObject* sender)
{
    // A double click that leaves no valid row selected does nothing; otherwise it acts like the OK
    // button.
    if (copySelectedDeviceToAddressField()) connect(sender);
}

bool QonConnectDialog::copySelectedDeviceToAddressField()
{
    const QModelIndexList rows = iSearchTable->selectionModel()->selectedRows();
    if (rows.isEmpty() || !iSearchList) return false;
    const int row = rows.front().row();
    // The selection may name a row the list no longer has, so it is checked before use.
    if (row < 0 || size_t(row) >= iSearchList->size()) return false;
    iAddressField->setText(deviceAddress(*(*iSearchList)[size_t(row)]));
    handleAddressTextChange();
    return true;
}

void QonConnectDialog::handleAddressTextChange()
{
    iOkButton->setEnabled(!iAddressField->text().isEmpty());
}

// ---- Expanding and collapsing ----------------------------------------------------------------------

void QonConnectDialog::setExpanded(bool expanded)
{
    // Returning here keeps a running search and the remembered sizes when the state does not
    // change.
    if (expanded == iExpanded) return;
    auto self = shared_from_this();
    const QRect before = iConnectPanel->geometry();
    // Set before startSearch, which reads it to decide whether to show the progress controls.
    iExpanded = expanded;
    // Drops the old finder and list, so an expansion starts with an empty table and startSearch
    // does not return early.
    cancelSearch();
    if (expanded) startSearch();
    iConnectPanel->setSizeGripEnabled(expanded);

    const QSize minimum = expanded ? kExpandedMinimum : kCollapsedMinimum;
    const QSize maximum = expanded ? kExpandedMaximum : kCollapsedMaximum;
    // Example: a panel at x 100 and 400 wide expands for the first time to 500 by 250, which the
    // limits leave unchanged, and x becomes 100 - (500 - 400) / 2 = 50.
    const QSize size = (expanded ? iLastExpandedSize : iLastCollapsedSize).expandedTo(minimum).boundedTo(maximum);
    // The top edge and the horizontal centre stay where they are.
    const QRect frame(before.x() - (size.width() - before.width()) / 2, before.y(), size.width(), size.height());

    if (expanded) {
        iSearchTableView->show();
        iLastCollapsedSize = before.size();
    } else {
        iLastExpandedSize = before.size();
        iNoDevicesFoundText->hide();
        iProgressText->hide();
        iSearchProgressIndicator->hide();
    }
    // A hidden panel takes the final frame at once; only a visible one is animated.
    setFrame(frame, QSize(kCollapsedMinimum.width(), minimum.height()), maximum, iConnectPanel->isVisible());
    // Brings the button into line when the change did not come from a click on it.
    iSearchButton->setChecked(expanded);
    iSearchButton->setToolTip(expanded ? kStopToolTip : kSearchToolTip);
    if (!expanded) iSearchTableView->hide();
}

void QonConnectDialog::setFrame(const QRect& frame, QSize minimum, QSize maximum, bool animate)
{
    // An animation stopped midway does not emit finished, so the old target is never applied and
    // the values below replace it.
    if (iAnimation) {
        iAnimation->stop();
        delete iAnimation;
        iAnimation = nullptr;
    }
    // The target is kept in members so that finishAnimation can apply it at any moment, even when
    // the movement is cut short.
    iFinalFrame = frame;
    iFinalMinimum = minimum;
    iFinalMaximum = maximum;
    const int duration = g_animationTime.load();
    if (!animate || duration <= 0) {
        finishAnimation();
        return;
    }
    // While the frame moves the limits admit both ends; the state's own
    // limits apply once it is there.
    const QSize from = iConnectPanel->size();
    // Collapsing from 500 by 250, the maximum of 500 by 100 is widened to 500 by 250 for the move;
    // expanding from 400 by 100, the minimum of 400 by 200 is lowered to 400 by 100. Without this
    // Qt would clamp the panel and it would jump.
    iConnectPanel->setMinimumSize(minimum.boundedTo(from));
    iConnectPanel->setMaximumSize(maximum.expandedTo(from));
    iAnimation = new QPropertyAnimation(iConnectPanel, "geometry", this);
    iAnimation->setDuration(duration);
    iAnimation->setStartValue(iConnectPanel->geometry());
    iAnimation->setEndValue(frame);
    QObject::connect(iAnimation, &QPropertyAnimation::finished, this, [this] {
        // The animation is the sender of this signal, so it must not be deleted directly. Clearing
        // the pointer keeps finishAnimation from doing that.
        iAnimation->deleteLater();
        iAnimation = nullptr;
        finishAnimation();
    });
    iAnimation->start();
}

void QonConnectDialog::finishAnimation()
{
    // Also before the panel leaves the screen or is placed as a sheet, so
    // that a resize still under way never moves it afterwards.
    if (iAnimation) {
        iAnimation->stop();
        delete iAnimation;
        iAnimation = nullptr;
    }
    // A null frame means no resize is pending.
    if (iFinalFrame.isNull()) return;
    // The limits come before the geometry, which would otherwise be clamped to the limits used
    // during the movement.
    iConnectPanel->setMinimumSize(iFinalMinimum);
    iConnectPanel->setMaximumSize(iFinalMaximum);
    iConnectPanel->setGeometry(iFinalFrame);
    // Clearing the target makes later calls do nothing, so a size the user chose since then is not
    // undone.
    iFinalFrame = QRect();
}

// ---- Searching -----------------------------------------------------------------------------------------

void QonConnectDialog::startSearch()
{
    stopRescanTimer();
    // A finder is held only while a search runs, so a second start changes nothing but the pending
    // rescan.
    if (iFinder) return;
    iFinder = QonDeviceFinder::finderWithClient(shared_from_this());
    if (!iFinder) return;
    // The thread walks this copy while the main thread changes iSearchList. Its pointer also
    // identifies the round: once another list is stored, checkDevices stops.
    auto copy = std::make_shared<const QonDeviceArray>(iSearchList ? *iSearchList : QonDeviceArray());
    setGarbageCollectionList(copy);
    // Joins only threads that have reported their end, so a slow check does not hold up the new
    // search.
    reapLivenessThreads(false);
    if (!copy->empty()) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([this, copy, finished] {
                try {
                    checkDevices(copy);
                } catch (...) {
                    // Ends the check quietly.
                }
                // Set as the thread's last step, so a join after seeing it hardly waits.
                finished->store(true);
            });
            iLivenessThreads.push_back({std::move(thread), finished});
        } catch (...) {
            // No check this round: dead devices stay listed until the next.
        }
    }
    if (iExpanded) {
        iNoDevicesFoundText->hide();
        iProgressText->show();
        iSearchProgressIndicator->show();
    }
}

void QonConnectDialog::stopFinder()
{
    // The member is emptied before stop is called, so code that runs during the stop finds no
    // finder.
    if (std::shared_ptr<QonDeviceFinder> finder = std::move(iFinder)) finder->stop();
    iProgressText->hide();
    iSearchProgressIndicator->hide();
}

void QonConnectDialog::cancelSearch()
{
    stopFinder();
    stopRescanTimer();
    if (!iSearchList) return;
    // Makes a running check end before its next device.
    setGarbageCollectionList(nullptr);
    const bool hadDevices = !iSearchList->empty();
    // The list goes before the reload, so the table reads zero rows.
    iSearchList.reset();
    if (hadDevices) reloadTable();
}

void QonConnectDialog::stopRescanTimer()
{
    if (UiTimerRef timer = std::move(iRescanTimer)) timer->invalidate();
}

void QonConnectDialog::rescanTimeout(const UiTimerRef&)
{
    // This timer has fired, so it is dropped first and startSearch has nothing to invalidate.
    iRescanTimer = nullptr;
    startSearch();
}

void QonConnectDialog::deviceFound(QonDeviceFinder*, const std::shared_ptr<ZetDevice>& device)
{
    if (!device || !device->isNetworkGrabber()) return;
    if (!iSearchList) iSearchList = std::make_shared<QonDeviceArray>();
    // The list survives from one rescan to the next, so a device found again is skipped instead of
    // listed twice.
    for (const std::shared_ptr<ZetDevice>& listed : *iSearchList)
        if (listed->isEqual(device.get())) return;
    iSearchList->push_back(device);
    reloadTable();
}

void QonConnectDialog::deviceSearchDone(QonDeviceFinder*)
{
    auto self = shared_from_this();
    stopFinder();
    if (iExpanded && (!iSearchList || iSearchList->empty())) iNoDevicesFoundText->show();
    stopRescanTimer();
    // The timer holds only a weak reference, so a pending rescan does not keep a released dialog
    // alive.
    std::weak_ptr<QonConnectDialog> weak = weak_from_this();
    // The period is converted to seconds, so 2500 ms becomes 2.5. Each finished search schedules
    // one timer, whose rescan leads back here when it is done.
    iRescanTimer = UI_ScheduleTimer(g_rescanPeriod.load() / 1000.0, false, [weak](const UiTimerRef& timer) {
        if (auto dialog = weak.lock()) dialog->rescanTimeout(timer);
    });
}

void QonConnectDialog::reloadTable()
{
    iTableModel->reload();
}

// ---- Liveness -------------------------------------------------------------------------------------------

void QonConnectDialog::setGarbageCollectionList(std::shared_ptr<const QonDeviceArray> list)
{
    // Liveness threads read this pointer while the main thread replaces it, so both sides take the
    // lock.
    std::lock_guard<std::mutex> l(iGarbageCollectionLock);
    iGarbageCollectionList = std::move(list);
}

void QonConnectDialog::checkDevices(const std::shared_ptr<const QonDeviceArray>& devices)
{
    const std::weak_ptr<QonConnectDialog> self = weak_from_this();
    for (const std::shared_ptr<ZetDevice>& device : *devices) {
        {
            std::lock_guard<std::mutex> l(iGarbageCollectionLock);
            // Compares the pointers, not the contents, so a new round with the same devices also
            // ends this one.
            if (iGarbageCollectionList != devices) return;  // a new search or a cancel replaced it
        }
        // Asked with the lock released, so a slow device does not block a cancel or a new search.
        if (device->isAlive()) continue;
        UI_PerformOnMainThread(
            [self, device] {
                // The list and the table are changed without a lock, so the removal is left to the
                // main thread, and it is skipped if the dialog is gone by then.
                if (auto dialog = self.lock()) dialog->deviceGone(device);
            },
            false);
    }
}

void QonConnectDialog::deviceGone(const std::shared_ptr<ZetDevice>& device)
{
    if (!iSearchList) return;
    // Matches the object itself, which the checked copy shares with the list. An equal device
    // found later as a new object stays listed.
    auto it = std::find(iSearchList->begin(), iSearchList->end(), device);
    if (it == iSearchList->end()) return;
    iSearchList->erase(it);
    reloadTable();
}

void QonConnectDialog::reapLivenessThreads(bool all)
{
    for (auto it = iLivenessThreads.begin(); it != iLivenessThreads.end();) {
        if (all || it->finished->load()) {
            // With all set this may block until the thread ends; otherwise the thread has already
            // reported its end.
            it->thread.join();
            it = iLivenessThreads.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Table data source -------------------------------------------------------------------------------------

int QonConnectDialog::numberOfRowsInTableView() const
{
    return iSearchList ? int(iSearchList->size()) : 0;
}

QVariant QonConnectDialog::objectValueForTableColumn(const QString& identifier, int row) const
{
    // Gives an empty value for a row that has gone since the view last counted.
    if (!iSearchList || row < 0 || size_t(row) >= iSearchList->size()) return {};
    const ZetDevice& device = *(*iSearchList)[size_t(row)];
    if (identifier == QLatin1String("ADDRESS")) return deviceAddress(device);
    if (identifier == QLatin1String("MODEL")) return QString::fromStdString(device.productNameString());
    if (identifier == QLatin1String("SN")) return QString::fromStdString(device.grabberIdString());
    if (identifier == QLatin1String("STATUS")) return QString::fromStdString(device.videoModeString());
    return {};
}

QString QonConnectDialog::deviceAddress(const ZetDevice& device)
{
    QString address = QString::fromStdString(device.locationString());
    sockaddr_in remote{};
    if (device.getRemoteAddress(&remote)) {
        // sin_port is in network byte order. The port is added only when it is set and differs
        // from QON_PORT: a device on 5000 gets ":5000" unless that is the default. The same text
        // fills the table and the address field, so the port reaches the client too.
        const uint16_t port = ntohs(remote.sin_port);
        if (port != 0 && port != QON_PORT) address += QStringLiteral(":%1").arg(port);
    }
    return address;
}
