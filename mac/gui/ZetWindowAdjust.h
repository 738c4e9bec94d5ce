// The capture window's adjustments and mode measurement: the sub-controller
// that runs the capture-parameter editor and the mode-measurement sheet, and
// the measurement record's text.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "mac/gui/ZetWindowRoles.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

class QAction;
class QDialog;
class QTextEdit;
class QWidget;
class UiBundle;
class ZetDevice;

// The text of a mode-measurement record's 256 value bytes: "Unavailable"
// (copy disabled) when the read failed or byte 0, the record's length n
// including itself, is 0; otherwise bytes 0 to n - 1 as "%02X ", with a line
// break before byte 6, before byte 14 and, with a signature block, before
// byte n - 12 when that lies after byte 14 (n above 26; a shorter record
// cannot hold the block after its head and gets no third break).
QString ZetModeMeasureText(const uint8_t* value, bool readOk, bool signature, bool* enableCopy);
// Whether a device's mode-measurement record ends in a signature block:
// capability bit 0x100 and firmware newer than 3.26.0.15 (NULL firmware,
// unreadable: no).
bool ZetModeMeasureHasSignature(uint32_t capabilities, const zet_version* firmware);

// The adjustments of a capture window: the capture-parameter editor on the
// shown device's configuration, whose client it is, with the changes applied
// and read back on the capture thread (requests coalesced in its queue, a
// read that overlaps a newer change thrown away), and the sheet showing the
// grabber's raw mode-measurement record as hexadecimal bytes. The commands
// and the sheet's buttons are actions of this sub-controller. Main thread,
// except queryOrSetParamsOnCaptureThread and the request flags.
class ZetWindowAdjustController : public ZetWindowCommandTarget, public ZetGrabParamEditorClient {
    Q_OBJECT
public:
    // The mode-measurement sheet, its text and its copy button.
    struct Outlets {
        QDialog* modeMeasureSheet = nullptr;
        QTextEdit* modeMeasureData = nullptr;
        QWidget* copyModeMeasureDataButton = nullptr;
    };
    // The editor and the sheet hang from `imageView`'s window; the editor's
    // interface file comes from `bundle`.
    ZetWindowAdjustController(ZetWindowState& owner, ZetWindowMessages& messages, ZetWindowScreen& screen,
                              const UiBundle* bundle, QWidget* imageView, const Outlets& outlets);
    ~ZetWindowAdjustController() override;

    // ---- Commands ----
    Q_INVOKABLE void showAdjustments(QObject* sender = nullptr);
    Q_INVOKABLE void toggleAdjustments(QObject* sender = nullptr);
    Q_INVOKABLE void showModeMeasureSheet(QObject* sender = nullptr);
    Q_INVOKABLE void hideModeMeasureSheet(QObject* sender = nullptr);
    Q_INVOKABLE void toggleModeMeasureSheet(QObject* sender = nullptr);
    Q_INVOKABLE void copyModeMeasureData(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;

    void doShowAdjustments();
    // Under the device's monitor; false for no device or a failed read (a
    // failed mode read zeroes *currentMode and is not a failure).
    static bool queryParams(ZetDeviceConfig* params, vesa_videomode* currentMode, ZetDevice* device);
    static bool applyParams(const ZetDeviceConfig* params, ZetDevice* device);
    void grabParamQuery(ZetGrabParamEditor* editor, ZetDeviceConfig* params, vesa_videomode* currentMode) override;
    void grabParamChanged(ZetGrabParamEditor* editor) override;
    void grabParamEditorDone(ZetGrabParamEditor* editor) override;
    // Capture thread: applies pending changes, then reads the device back.
    void queryOrSetParamsOnCaptureThread(const std::shared_ptr<ZetDevice>& device);
    // Main thread: refreshes a visible editor from the read-back values.
    void updateAdjustmentControls(const std::shared_ptr<ZetDevice>& device);
    // A visible editor refreshes its controls (the video mode changed).
    void refresh();

    void doShowModeMeasureSheet();

    // Hides the editor and ends the mode-measurement sheet.
    void hideSheets();

    ZetGrabParamEditor* grabParamEditor() const { return iGrabParamEditor.get(); }
    bool setGrabParamsRequested();
    bool queryGrabParamsRequested();
    QDialog* modeMeasureSheet() const { return iModeMeasureSheet; }
    QTextEdit* modeMeasureData() const { return iModeMeasureData; }
    QWidget* copyModeMeasureDataButton() const { return iCopyModeMeasureDataButton; }

protected:
    // The titles of the two toggles.
    void retitleMenuItem(QAction* item, const QString& action) const override;

private:
    void QueueParamsRequest(const std::shared_ptr<ZetDevice>& device);

    ZetWindowState& iOwner;
    ZetWindowMessages& iMessages;
    ZetWindowScreen& iScreen;
    const UiBundle* iBundle;
    QWidget* iImageView;
    QDialog* iModeMeasureSheet;
    QTextEdit* iModeMeasureData;
    QWidget* iCopyModeMeasureDataButton;
    bool iAdjustmentsVisible = false;  // the editor
    bool iModeMeasureVisible = false;  // the mode-measurement sheet
    // The capture thread's requests go to this stand-in, which holds the
    // window only weakly and lets the main thread drop it.
    std::shared_ptr<struct ZetAdjustRequestTarget> iAdjustTarget;
    std::unique_ptr<ZetGrabParamEditor> iGrabParamEditor;
    std::shared_ptr<ZetDevice> iAdjustDevice;  // the editor's device while it is open
    // Under iAdjustLock (the controller's monitor): the request flags, the
    // configuration and the current mode.
    std::mutex iAdjustLock;
    bool iSetGrabParamsRequested = false;
    bool iQueryGrabParamsRequested = false;
    int32_t iUpdatingAdjustmentControls = 0;
    struct OwnedConfig {
        ZetDeviceConfig c{};  // zeroed: safe to destroy
        ~OwnedConfig() { ZetPrefs_DestroyDeviceConfig(&c); }
    };
    OwnedConfig iDeviceConfigStore;
    ZetDeviceConfig& iDeviceConfig = iDeviceConfigStore.c;
    vesa_videomode iVideoModeDescr{};
};
