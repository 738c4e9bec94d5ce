// The pane's device tab ("gp"): the saved per-device configurations of the
// device preference file in a table, adding a configuration for a grabber
// id, removing one, and editing one (or the default configuration) in the
// shared capture-parameter editor, live on the grabber when it is connected.
//
// Every change is saved at once as a locked read-modify-write of the user's
// file that touches only the changed configuration, so devices that another
// program saved meanwhile are kept; the table is then read back from the
// files. Selecting the tab re-reads the files whenever they changed.
//
// The grabber of an edited id is looked up on a worker thread (a network
// grabber may take seconds to answer); the tab shows progress meanwhile and
// opens the editor when the answer is back on the main thread.
#pragma once

#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "platform/ui/ui.h"

#include <QDialog>
#include <QLineEdit>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>

#include <memory>
#include <string>
#include <thread>

class NorvanePrefsPane;
class ZetDeviceSlot;

// Whether two collections hold the same ids in the same order with the same
// configurations (capture parameters where valid, advanced parameters, mode
// lists) and the same default configuration.
bool ZetDevicePrefs_Same(const ZetDevicePrefs* a, const ZetDevicePrefs* b);

class ZetDevicePrefsController : public QObject,
                                 public ZetGrabParamEditorClient,
                                 public std::enable_shared_from_this<ZetDevicePrefsController> {
    Q_OBJECT
public:
    // Loads the device preferences (init); NULL when the collection cannot
    // be made.
    static std::shared_ptr<ZetDevicePrefsController> create(NorvanePrefsPane* pane);
    // Waits for a grabber lookup still running.
    ~ZetDevicePrefsController() override;

    // The outlets, tied by the pane after loading its interface file.
    bool bindOutlets(const UiInterface& ui, QString* error);
    void awakeFromNib();

    void reloadDevicePrefs();
    int numberOfRowsInTableView() const;
    QVariant objectValueForTableColumn(const QString& identifier, int row) const;
    void tableViewSelectionDidChange();
    void controlTextDidChange();

    // ZetGrabParamEditorClient.
    void grabParamQuery(ZetGrabParamEditor* editor, ZetDeviceConfig* params, vesa_videomode* currentMode) override;
    void grabParamChanged(ZetGrabParamEditor* editor) override;
    void grabParamEditorDone(ZetGrabParamEditor* editor) override;

    void addDeviceDone(int returnCode);

    // For the pane and tests.
    const ZetDevicePrefs* devicePrefs() const { return iDevicePrefs; }
    int editRow() const { return iEditRow; }
    bool isLookingUpDevice() const { return iLookup.joinable(); }
    std::shared_ptr<ZetDevice> editDevice() const { return iEditDevice; }
    QTableView* table() const { return iDevicePrefsTable; }
    QDialog* addDeviceSheet() const { return iAddDeviceSheet; }
    QLineEdit* addDeviceField() const { return iAddDeviceField; }
    QPushButton* addDeviceOkButton() const { return iAddDeviceOkButton; }
    void selectRow(int row);
    int selectedRow() const;

public slots:
    void tableEntryClicked(QObject* sender);
    void editDefaultParams(QObject* sender);
    void editDeviceParams(QObject* sender);
    void removeDevice(QObject* sender);
    void addDevice(QObject* sender);
    void cancelAddDevice(QObject* sender);
    void deviceAdded(QObject* sender);

private:
    class TableModel;
    explicit ZetDevicePrefsController(NorvanePrefsPane* pane) : iPreferencePane(pane) {}
    void openEditor(const std::string& id, std::shared_ptr<ZetDevice> device);
    void deviceLookedUp(uint64_t request);
    void joinLookup();
    void reloadTable();
    void showLookupProgress(bool shown);
    void saveFailed(int error);  // the pane's error sheet

    NorvanePrefsPane* iPreferencePane;
    QTableView* iDevicePrefsTable = nullptr;
    QPushButton* iAddDeviceButton = nullptr;
    QPushButton* iRemoveDeviceButton = nullptr;
    QPushButton* iEditDeviceButton = nullptr;
    QPushButton* iEditDefaultButton = nullptr;
    QProgressBar* iDeviceLookupIndicator = nullptr;
    QDialog* iAddDeviceSheet = nullptr;
    QLineEdit* iAddDeviceField = nullptr;
    QPushButton* iAddDeviceOkButton = nullptr;
    ZetDevicePrefs* iDevicePrefs = nullptr;
    std::shared_ptr<ZetDevice> iEditDevice;
    int iEditRow = -1;
    std::string iEditId;            // the id being edited; empty for the default configuration
    TableModel* iTableModel = nullptr;  // owned by the table
    std::thread iLookup;            // the running grabber lookup
    std::shared_ptr<ZetDeviceSlot> iLookupSlot;  // its answer
    uint64_t iLookupRequest = 0;    // counts lookups; an answer of an older one is dropped
    std::string iLookupId;
};
