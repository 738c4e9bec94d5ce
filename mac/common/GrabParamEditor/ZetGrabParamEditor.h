// The capture-parameter editor: a sheet that edits one device configuration
// (ZetDeviceConfig: capture parameters of an analog input, the grab flags,
// the advanced settings and the custom and standard video-mode lists) on a
// copy of its own. Every change the user makes is reported at once to a
// client, which may apply it to a device; before every refresh of the
// controls the client may overwrite the copy with what the device has now.
// When the sheet closes the client is told and reads the copy and whether
// anything changed. The grabber's capability word hides or disables whole
// groups of controls.
//
// The controls come from the role "GrabParamEditor" of the bundle given at
// construction (the folder GrabParamEditor/ with the sheet and the
// single-mode editor's sheet; zetgrabparam_bundle in CMakeLists.txt puts it
// and the adjustment pictures into a program's bundle).
//
// Ownership: the client is not owned; it must stay alive from editParams
// until its grabParamEditorDone (hide() ends the sheet at once and tells it).
// The window the sheet runs on must not be destroyed while the sheet is up:
// call hide() first.
//
// Main thread only: all controls, the refresh timer and the client messages
// run there. A client that reaches a device from grabParamChanged or
// grabParamQuery does its own locking.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTableController.h"
#include "platform/ui/ui.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>

#include <memory>

class ZetGrabParamEditor;
class ZetVideoModeEditor;
class ZetVideoModeTableModel;

// The client of an editing run (all three are required).
class ZetGrabParamEditorClient {
public:
    virtual ~ZetGrabParamEditorClient() = default;
    // First step of every refresh of the controls: may overwrite *params with
    // the device's present configuration and fill *currentMode with the
    // input's current mode (zeros when there is none); may leave both.
    virtual void grabParamQuery(ZetGrabParamEditor* editor, ZetDeviceConfig* params, vesa_videomode* currentMode) = 0;
    // After every change the user makes: may read params() and apply it.
    virtual void grabParamChanged(ZetGrabParamEditor* editor) = 0;
    // The sheet has closed: reads params(), paramsChanged() and clientParam();
    // the editor forgets the client right after.
    virtual void grabParamEditorDone(ZetGrabParamEditor* editor) = 0;
};

class ZetGrabParamEditor : public QObject, public ZetVideoModeTableDelegate {
    Q_OBJECT
public:
    // The editor with its interface file and pictures from the bundle (NULL:
    // the main bundle); NULL when the interface file cannot be loaded
    // (init, initWithBundle:).
    static std::unique_ptr<ZetGrabParamEditor> create(const UiBundle* bundle = nullptr);
    ~ZetGrabParamEditor() override;
    ZetGrabParamEditor(const ZetGrabParamEditor&) = delete;
    ZetGrabParamEditor& operator=(const ZetGrabParamEditor&) = delete;

    // Opens the sheet over `window` on a copy of `params` (NULL: the copy
    // keeps what it had, the defaults after construction) with the
    // adjustment ranges `range` (NULL: the default ranges) and the grabber's
    // capability word. A sheet still up is ended first, and its client told.
    // Without a window the sheet cannot run: it ends at once.
    void editParams(const ZetDeviceConfig* params, const zet_adjustment_range* range, uint32_t caps,
                    ZetGrabParamEditorClient* client, void* clientParam, QWidget* window);
    // The same with the capability word the client library's grabber-id
    // table gives (Imbrex_CapsFromGrabberId), or every bit for no id.
    void editParamsSerialNumber(const ZetDeviceConfig* params, const char* grabberId, const zet_adjustment_range* range,
                                ZetGrabParamEditorClient* client, void* clientParam, QWidget* window);

    bool isVisible() const;
    // The edited copy; valid until the next opening or the editor's end.
    const ZetDeviceConfig* params() const { return &iParams; }
    bool paramsChanged() const { return iParamsChanged; }
    // The pointer given at opening; NULL after closing.
    void* clientParam() const { return iClientParam; }
    // Full refresh (asks the client first).
    void updateControls();
    // Starts or stops the busy indicator.
    void setProgressIndicatorVisible(bool visible);
    // The refresh period in seconds (0, the default: no periodic refresh);
    // a new period restarts the timer of a visible sheet.
    void setPeriodicUpdatedInterval(double seconds);

    // For the owner and tests: the sheet, the effective capability word, the
    // tables' controllers and the single-mode editor.
    QDialog* sheet() const { return iAdjustSheet; }
    uint32_t capabilities() const { return iCapabilities; }
    ZetVideoModeTableController* customVideoModeController() { return &iCustomVideoModeController; }
    ZetVideoModeTableController* standardVideoModeController() { return &iStandardVideoModeController; }
    ZetVideoModeEditor* videoModeEditor() const { return iVideoModeEditor; }

    // ZetVideoModeTableDelegate: every message is answered.
    uint32_t videoModeTableMessages() const override;
    void videoModeTableChanged(ZetVideoModeTableController* table) override;
    void videoModeTableChangedVideoMode(ZetVideoModeTableController* table, const ZetVideoModeEntryRef& entry) override;
    void videoModeTableChangedSelection(ZetVideoModeTableController* table, const ZetVideoModeEntryRef& entry) override;
    void videoModeTableDoubleClick(ZetVideoModeTableController* table) override;
    bool videoModeGetCurrent(vesa_videomode* mode) override;

    // Completions of the single-mode editor.
    void addCustomVideoModeDone(ZetVideoModeEditor* editor, bool ok);
    void editCustomVideoModeDone(ZetVideoModeEditor* editor, bool ok);

public slots:
    // Actions of the controls (the sender is the control).
    void hide(QObject* sender = nullptr);  // stops the refresh and ends the sheet
    void hshiftChanged(QObject* sender);
    void vshiftChanged(QObject* sender);
    void offsetChanged(QObject* sender);
    void gainChanged(QObject* sender);
    void phaseChanged(QObject* sender);
    void pllChanged(QObject* sender);
    void autoHShiftButtonClicked(QObject* sender);
    void autoVShiftButtonClicked(QObject* sender);
    void autoOffsetGainButtonClicked(QObject* sender);
    void autoPhaseButtonClicked(QObject* sender);
    void autoPllButtonClicked(QObject* sender);
    void wideVideoModeButtonClicked(QObject* sender);
    void yCrCbButtonClicked(QObject* sender);
    void swapFieldsButtonClicked(QObject* sender);
    void compressionChanged(QObject* sender);
    void digitalModeDetectionChanged(QObject* sender);
    void videoFormatChanged(QObject* sender);
    void hsyncSliderChanged(QObject* sender);
    void vsyncSliderChanged(QObject* sender);
    void hsyncFieldChanged(QObject* sender);
    void vsyncFieldChanged(QObject* sender);
    void autoAdjustmentIntervalChanged(QObject* sender);
    void addCustomVideoMode(QObject* sender);
    void editCustomVideoMode(QObject* sender);
    void removeCustomVideoMode(QObject* sender);

private:
    ZetGrabParamEditor();
    bool load(const UiBundle* bundle);
    void awakeFromNib();

    void updateAdjustmentControls(bool force);
    void updateMinMaxValues();
    void showAdjustment(int adjustment, bool manual, bool force);
    void showOffsetGain(bool manual, bool force);
    bool needVgaControls() const;
    void setViewEnabled(QWidget* view, bool enabled);
    void setGroupsEnabled();
    QPixmap imageNamed(const QString& name) const;
    void valueChanged(int adjustment, QObject* sender);
    void autoButtonClicked(int adjustment, QObject* sender);
    void grabFlagButtonClicked(QObject* sender, uint32_t flag);
    void hsyncLevelChanged(int64_t level);
    void vsyncLevelChanged(int64_t level);
    void updateTuneIntervalControls();
    void updateCustomVideoModeButtons();
    void customVideoModesUpdated();
    void editCustomVideoMode();
    void videoModeTableChangedAtIndex(ZetVideoModeTableController* table, int32_t index);
    void restartAdjustSheetUpdateTimer();
    void stopAdjustSheetUpdateTimer();
    void adjustmentsTimer();
    void done(int returnCode);
    void changed();  // grabParamChanged to the client, then the changed flag

    // Outlets of the interface file.
    QDialog* iAdjustSheet = nullptr;
    QTabWidget* iTabView = nullptr;
    QWidget* iVgaModesTab = nullptr;
    QSlider* iHShiftSlider = nullptr;
    QSlider* iVShiftSlider = nullptr;
    QSlider* iOffsetSlider = nullptr;
    QSlider* iGainSlider = nullptr;
    QSlider* iPhaseSlider = nullptr;
    QSlider* iPllSlider = nullptr;
    QLineEdit* iHShiftField = nullptr;
    QLineEdit* iVShiftField = nullptr;
    QLineEdit* iOffsetField = nullptr;
    QLineEdit* iGainField = nullptr;
    QLineEdit* iPhaseField = nullptr;
    QLineEdit* iPllField = nullptr;
    QCheckBox* iAutoHShiftCheckBox = nullptr;
    QCheckBox* iAutoVShiftCheckBox = nullptr;
    QCheckBox* iAutoOffsetGainCheckBox = nullptr;
    QCheckBox* iAutoPhaseCheckBox = nullptr;
    QCheckBox* iAutoPllCheckBox = nullptr;
    QLabel* iMinHShiftText = nullptr;
    QLabel* iMaxHShiftText = nullptr;
    QLabel* iMinVShiftText = nullptr;
    QLabel* iMaxVShiftText = nullptr;
    QLabel* iMinOffsetText = nullptr;
    QLabel* iMaxOffsetText = nullptr;
    QLabel* iMinGainText = nullptr;
    QLabel* iMaxGainText = nullptr;
    QLabel* iMinPhaseText = nullptr;
    QLabel* iMaxPhaseText = nullptr;
    QLabel* iMinPllText = nullptr;
    QLabel* iMaxPllText = nullptr;
    QLabel* iAdjustBrightnessHighImage = nullptr;
    QLabel* iAdjustBrightnessLowImage = nullptr;
    QLabel* iAdjustContrastHighImage = nullptr;
    QLabel* iAdjustContrastLowImage = nullptr;
    QPushButton* iAddCustomVideoModeButton = nullptr;
    QPushButton* iRemoveCustomVideoModeButton = nullptr;
    QPushButton* iEditCustomVideoModeButton = nullptr;
    QTableView* iCustomVideoModeTable = nullptr;
    QCheckBox* iCustomEnableDisableButton = nullptr;
    QTableView* iStandardVideoModeTable = nullptr;
    QCheckBox* iStandardEnableDisableButton = nullptr;
    QComboBox* iCompressionPopUp = nullptr;
    QComboBox* iDigitalModePopUp = nullptr;
    QComboBox* iVideoInputPopUp = nullptr;
    QLineEdit* iHsyncLevelField = nullptr;
    QLineEdit* iVsyncLevelField = nullptr;
    QSlider* iHsyncLevelSlider = nullptr;
    QSlider* iVsyncLevelSlider = nullptr;
    QLineEdit* iAutoAdjustmentIntervalField = nullptr;
    QDoubleSpinBox* iAutoAdjustmentIntervalStepper = nullptr;
    QCheckBox* iWideVideoModeCheckBox = nullptr;
    QCheckBox* iYCrCbCheckBox = nullptr;
    QCheckBox* iSwapFieldsCheckBox = nullptr;
    QWidget* iOffsetGainBox = nullptr;
    QWidget* iShiftBox = nullptr;
    QWidget* iPhasePLLBox = nullptr;
    QWidget* iCompressionBox = nullptr;
    QWidget* iDVIModeBox = nullptr;
    QWidget* iVideoInputBox = nullptr;
    QWidget* iSyncLevelBox = nullptr;
    QWidget* iHsyncLevelBox = nullptr;
    QWidget* iVsyncLevelBox = nullptr;
    QProgressBar* iProgressIndicator = nullptr;

    // The tables (controllers, and their Qt models) and the mode editor.
    ZetVideoModeTableController iCustomVideoModeController;
    ZetVideoModeTableController iStandardVideoModeController;
    ZetVideoModeTableModel* iCustomVideoModeModel = nullptr;
    ZetVideoModeTableModel* iStandardVideoModeModel = nullptr;
    ZetVideoModeEditor* iVideoModeEditor = nullptr;

    const UiBundle* iBundle = nullptr;  // NULL: the main bundle
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    QString iVgaModesTabTitle;          // to insert the page again
    UiTimerRef iAdjustSheetUpdateTimer;
    double iAdjustSheetUpdateInterval = 0;
    ZetDeviceConfig iParams = {};
    QColor iEnabledTextColor;
    QColor iDisabledTextColor;
    uint32_t iCapabilities = 0;
    bool iParamsChanged = false;
    zet_adjustment_range iAdjustRange = {};
    ZetGrabParamEditorClient* iClient = nullptr;
    void* iClientParam = nullptr;
    vesa_videomode iCurrentMode = {};
};
