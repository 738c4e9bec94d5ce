// The network connect dialog: a panel in which the user types the address of
// a network grabber or, after expanding it, picks one from a list that a
// device finder fills; while expanded it searches for 10 seconds, pauses 10
// seconds and searches again, and drops grabbers that stopped answering. The
// chosen address goes to the dialog's client, which then connects
// (QonConnector). Shown as a free panel or as a sheet on a window.
//
// Interface file "ConnectDialog": one QDialog with the outlets below. The
// search table is a QTableView whose dynamic properties "columnIdentifiers"
// and "columnTitles" (string lists) name its columns; the identifiers
// "ADDRESS", "MODEL", "SN" and "STATUS" show a device's address
// (deviceAddress), product name, grabber id and video mode. Actions of the dialog: "toggleSearch:"
// (the checkable search button), "connect:" (OK) and "cancel:"; a click in
// the table sends tableEntryClicked, a double click searchTableDoubleClick.
// Escape and the panel's close button act as Cancel.
//
// Threads: the main thread runs the dialog; each search start runs one
// liveness thread that asks the listed devices whether they are still
// alive and posts the dead ones back. The thread compares the dialog's
// liveness list with its own copy under a lock and stops once a new search
// or a cancellation replaced it; the dialog waits for its liveness threads
// when it goes.
//
// Objects are shared (std::shared_ptr): the dialog is the client of its own
// finder, which holds it while a search runs.
#pragma once

#include "mac/common/ConnectUI/QonDeviceFinder.h"
#include "platform/ui/ui.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>
#include <QTableView>
#include <QVariant>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QPropertyAnimation;

// Receives the user's choice on the main thread.
class QonConnectDialogClient {
public:
    virtual ~QonConnectDialogClient() = default;
    // The address the user confirmed (never empty).
    virtual void connectNetworkDevice(const QString& address) = 0;
    virtual void connectDialogCancelled() = 0;
};

using QonDeviceArray = std::vector<std::shared_ptr<ZetDevice>>;

// The pause between two searches of an expanded dialog, in milliseconds
// (tests shorten it); a negative value restores 10 s. The resize animation
// of a visible panel takes QON_DIALOG_ANIMATION_TIME unless set (0: none).
inline constexpr int32_t QON_DIALOG_RESCAN_PERIOD = 10000;
inline constexpr int32_t QON_DIALOG_ANIMATION_TIME = 150;
void QonConnectDialog_SetRescanPeriod(int32_t milliseconds);
void QonConnectDialog_SetAnimationTime(int32_t milliseconds);

class QonConnectDialog : public QObject,
                         public QonFinderClient,
                         public std::enable_shared_from_this<QonConnectDialog> {
    Q_OBJECT
public:
    // Loads "ConnectDialog" from the bundle (NULL: the main bundle); NULL
    // when it cannot be loaded.
    static std::shared_ptr<QonConnectDialog> connectDialog();
    static std::shared_ptr<QonConnectDialog> connectDialogWithBundle(const UiBundle* bundle);
    ~QonConnectDialog() override;

    // Shows the panel as a free window: a panel visible as a sheet is closed
    // as cancelled first; the first time it is centred on the screen; an
    // expanded panel starts a search; a previous client is sent
    // connectDialogCancelled; the client is held until the dialog closes.
    void show(std::shared_ptr<QonConnectDialogClient> client);
    // Shows the panel as a sheet on the window (a visible panel is closed as
    // cancelled first).
    void showModalForWindow(std::shared_ptr<QonConnectDialogClient> client, QWidget* window);
    void setOkLabel(const QString& label);
    // Shows or hides the search list (and searches while shown), resizing
    // the panel within the limits of the state: collapsed 400 to 500 wide and
    // 100 high, expanded 400 to 800 wide and 200 to 10000 high; the panel
    // keeps its top edge and horizontal centre.
    void setExpanded(bool expanded);
    bool isExpanded() const { return iExpanded; }
    // The panel's window closes (or its owner goes): the search stops and
    // the list empties, so that the finder lets go of the dialog.
    void windowWillClose();
    QDialog* panel() const { return iConnectPanel; }

    // ---- Table data source ----
    int numberOfRowsInTableView() const;
    QVariant objectValueForTableColumn(const QString& identifier, int row) const;
    // The address a listed device is reached at: its location, with ":port"
    // when its port is not the default 5557 (the location alone would send
    // the connection to the default port). The list's address column and
    // the text a click copies into the address field.
    static QString deviceAddress(const ZetDevice& device);

    // ---- QonFinderClient ----
    void deviceFound(QonDeviceFinder* finder, const std::shared_ptr<ZetDevice>& device) override;
    void deviceSearchDone(QonDeviceFinder* finder) override;

    // ---- Liveness ----
    // Runs on the liveness thread: asks each device of the copy, in order,
    // while the copy is still the dialog's liveness list, and posts the dead
    // ones to deviceGone.
    void checkDevices(const std::shared_ptr<const QonDeviceArray>& devices);
    // Main thread: removes the device from the list when it is still there.
    void deviceGone(const std::shared_ptr<ZetDevice>& device);

public slots:
    // Expands when the sender (the search button) is checked, else collapses.
    void toggleSearch(QObject* sender);
    // OK: an empty address field gets the keyboard focus, anything else
    // closes the dialog with the address.
    void connect(QObject* sender);
    void cancel(QObject* sender);
    void tableEntryClicked(QObject* sender);
    void searchTableDoubleClick(QObject* sender);

private:
    class TableModel;
    QonConnectDialog() = default;
    bool initConnectDialogWithBundle(const UiBundle* bundle);
    void awakeFromNib();
    bool copySelectedDeviceToAddressField();
    void handleAddressTextChange();
    void hideConnectDialog(bool confirmed);
    void connectSheetDone(int returnCode);
    void connectCancelled();
    bool connectDeviceSelected();
    void startSearch();
    void stopFinder();
    void cancelSearch();
    void stopRescanTimer();
    void rescanTimeout(const UiTimerRef& timer);
    void reloadTable();
    void setFrame(const QRect& frame, QSize minimum, QSize maximum, bool animate);
    void finishAnimation();
    void setGarbageCollectionList(std::shared_ptr<const QonDeviceArray> list);
    void reapLivenessThreads(bool all);

    QDialog* iConnectPanel = nullptr;
    QLineEdit* iAddressField = nullptr;
    QAbstractButton* iSearchButton = nullptr;
    QTableView* iSearchTable = nullptr;
    QWidget* iSearchTableView = nullptr;  // encloses the table; shown only when expanded
    QProgressBar* iSearchProgressIndicator = nullptr;
    QLabel* iNoDevicesFoundText = nullptr;
    QLabel* iProgressText = nullptr;
    QPushButton* iOkButton = nullptr;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    bool iWasShown = false;
    bool iExpanded = false;
    bool iModal = false;
    QSize iLastExpandedSize;
    QSize iLastCollapsedSize;
    std::shared_ptr<QonDeviceArray> iSearchList;  // NULL until the first device, and after a cancel
    mutable std::mutex iGarbageCollectionLock;    // a leaf: the liveness threads read the list below
    std::shared_ptr<const QonDeviceArray> iGarbageCollectionList;
    std::shared_ptr<QonConnectDialogClient> iClient;
    std::shared_ptr<QonDeviceFinder> iFinder;
    UiTimerRef iRescanTimer;
    TableModel* iTableModel = nullptr;            // owned by the table
    QPropertyAnimation* iAnimation = nullptr;
    QRect iFinalFrame;                            // where a resize ends; null once there
    QSize iFinalMinimum;
    QSize iFinalMaximum;
    struct LivenessThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<LivenessThread> iLivenessThreads;
};
