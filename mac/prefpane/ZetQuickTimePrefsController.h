// The pane's QuickTime-source tab ("qt"): the defaults of the video sources
// other applications see (resolution policy and sizes, scaling, rotation,
// default format, frame rate, no-signal picture) and the remembered network
// grabbers, which it probes to show their address and status and to which
// it adds grabbers through the shared connect dialog and connector.
//
// Changes are written one second after the last one (a one-shot timer on the
// main run loop), and at once when the pane goes (prefPaneDone).
//
// A found grabber logs in with its stored credentials on a worker thread;
// the probe indicator keeps showing until that is done. Workers are joined
// by prefPaneDone.
#pragma once

#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/common/ConnectUI/QonConnection.h"
#include "mac/common/ConnectUI/QonDeviceFinder.h"
#include "platform/ui/ui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTableView>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class NorvanePrefsPane;
class NorvanePrefsImageView;
class ZetDeviceSlot;

// The standard sizes of the resolution pop-up, in order.
inline constexpr int ZET_RES_COUNT = 22;
extern const zet_size zet_res[ZET_RES_COUNT];
// The index of the first standard size equal to size; -1 when there is none
// (the scan stops at the first wider size, the table being sorted by width).
int zet_resfind(const zet_size* size);

// The scaling algorithms of the slider: scale mode and name by index.
struct ZetScaleModeName {
    int32_t scaleMode;
    const char* name;
};
inline constexpr int ZET_SCALE_MODE_COUNT = 8;
extern const ZetScaleModeName zet_scale_mode[ZET_SCALE_MODE_COUNT];
int zet_scale_mode_index(int32_t scaleMode);  // 2 when not in the table

// The default format of pop-up items 0, 1 and 2.
inline constexpr int32_t zet_image_formats[3] = {1, 2, 0};

// The frame rate a typed value gives (hundredths of a frame per second):
// 0 gives 2997, anything else v x 100 rounded, at least 1, at most 12000
// (a value that is no number gives 1). *replaced tells whether the value
// had to be replaced or clamped.
int32_t ZetQuickTimePrefs_FrameRate(float value, bool* replaced);
// The frame rate as the field shows it: whole, one or two decimals.
QString ZetQuickTimePrefs_FrameRateText(int32_t rate);

// Registers the tab's own control classes for its interface file.
void ZetQuickTimePrefs_RegisterWidgetClasses();

// The tab's own record on a remembered grabber (the entry's context).
struct ZetPrefsQTNetGrabExt {
    ZetPrefsQTNetGrab* entry;
    std::string status;   // empty until a probe or a connection answered
    std::shared_ptr<QonDeviceFinder> finder;  // the running probe
    bool manual;
};
// The entry's record, made on first use (NULL when out of memory).
ZetPrefsQTNetGrabExt* ZetPrefsQTNetGrabExt_Get(ZetPrefsQTNetGrab* entry);
void ZetPrefsQTNetGrabExt_Destroy(ZetPrefsQTNetGrab* entry);

class ZetQuickTimePrefsController : public QObject,
                                    public QonConnectDialogClient,
                                    public QonConnectionObserver,
                                    public QonFinderClient,
                                    public std::enable_shared_from_this<ZetQuickTimePrefsController> {
    Q_OBJECT
public:
    // Loads the QuickTime-source preferences (init); NULL when the object
    // cannot be made.
    static std::shared_ptr<ZetQuickTimePrefsController> create(NorvanePrefsPane* pane);
    ~ZetQuickTimePrefsController() override;

    bool bindOutlets(const UiInterface& ui, QString* error);
    void awakeFromNib();

    void writeQTPrefs();
    void saveQTPrefs();
    void updateFpsControls();
    bool updateFps(QObject* control);
    void updateFpsAndSave(QObject* control);
    void updateProgress();
    // The pane goes: probes and logins stop, a pending save is written.
    void prefPaneDone();
    void updateNetworkDevice(ZetPrefsQTNetGrab* entry, bool manual);
    void stopNetworkDeviceUpdates();
    void updateNetworkDevices();
    void scalingAlgorithmChanged();
    const zet_size* resolution() const;
    zet_size* resolution();
    void updateResControls();
    void willDisplayResolutionMenu();
    void willHideResolutionMenu();
    void customResolutionSheetDone(int returnCode);

    int numberOfRowsInTableView() const;
    QVariant objectValueForTableColumn(const QString& identifier, int row) const;
    void tableViewSelectionDidChange();

    // QonFinderClient.
    void deviceFound(QonDeviceFinder* finder, const std::shared_ptr<ZetDevice>& device) override;
    void deviceSearchDone(QonDeviceFinder* finder) override;
    // QonConnectDialogClient.
    void connectNetworkDevice(const QString& address) override;
    void connectDialogCancelled() override {}
    // QonConnectionObserver.
    void connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber) override;
    void connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t error) override;
    void connectionCancelled(const std::shared_ptr<QonConnection>& connection) override {}

    // For the pane and tests.
    const ZetPrefsQTParams& params() const { return iQTParams; }
    ZetPrefsQT* prefs() const { return iQTPrefs; }
    bool savePending() const { return iSaveTimer != nullptr; }
    int searchCount() const { return iSearchCount; }
    zet_size lastCustomSize() const { return iLastCustomSize; }

public slots:
    void netDeviceTableDoubleClick(QObject* sender = nullptr);
    void scalingSheetDone(int returnCode);
    void resPolicyChanged(QObject* sender);
    void resolutionChanged(QObject* sender);
    void changeCustomResolution(QObject* sender);
    void cancelCustomResolutionSheet(QObject* sender);
    void showScalingOptions(QObject* sender);
    void hideScalingOptions(QObject* sender);
    void scalingAlgorithmChanged(QObject* sender);
    void rotationChanged(QObject* sender);
    void defaultImageFormatChanged(QObject* sender);
    void forceDefaultFormatChanged(QObject* sender);
    void noSignalImageChanged(QObject* sender = nullptr);
    void maxFpsChanged(QObject* sender);
    void addNetworkDevice(QObject* sender);
    void removeNetworkDevice(QObject* sender);

private:
    class TableModel;
    explicit ZetQuickTimePrefsController(NorvanePrefsPane* pane) : iPreferencePane(pane) {}
    void saveQTPrefsTimer();
    void reloadTable();
    int selectedRow() const;
    void deviceAuthenticated(const std::string& name, const std::shared_ptr<ZetDeviceSlot>& slot, bool manual);
    void reapWorkers(bool all);

    NorvanePrefsPane* iPreferencePane;
    QPushButton* iScaleOptionsButton = nullptr;
    QComboBox* iResPolicyPopUp = nullptr;
    QComboBox* iResPopUp = nullptr;
    QComboBox* iDefaultImageFormatPopUp = nullptr;
    QComboBox* iRotationPopUp = nullptr;
    QLabel* iDefaultResText = nullptr;
    QLabel* iActualResText = nullptr;
    QLabel* iFixedResText = nullptr;
    QLineEdit* iMaxFpsField = nullptr;
    QDoubleSpinBox* iMaxFpsStepper = nullptr;
    QCheckBox* iForceDefaultFormatCheckBox = nullptr;
    NorvanePrefsImageView* iNoSignalImageView = nullptr;
    QTableView* iNetDeviceTable = nullptr;
    QPushButton* iAddNetDeviceButton = nullptr;
    QPushButton* iRemoveNetDeviceButton = nullptr;
    QLabel* iNetDeviceStatusText = nullptr;
    QProgressBar* iNetDeviceProgressIndicator = nullptr;
    QDialog* iScalingSheet = nullptr;
    QSlider* iScaleModeSlider = nullptr;
    QLabel* iScaleAlgName = nullptr;
    QDialog* iCustomResolutionSheet = nullptr;
    QLineEdit* iCustomWidthField = nullptr;
    QLineEdit* iCustomHeightField = nullptr;
    UiTimerRef iSaveTimer;
    ZetPrefsQTParams iQTParams = {};
    ZetPrefsQT* iQTPrefs = nullptr;
    zet_size iLastCustomSize = {};
    int iSearchCount = 0;
    TableModel* iTableModel = nullptr;  // owned by the table
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
        std::shared_ptr<ZetDeviceSlot> slot;
    };
    std::vector<Worker> iWorkers;       // logins of found grabbers
    bool iDone = false;                 // prefPaneDone ran
};
