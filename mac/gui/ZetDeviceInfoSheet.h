// The floating device-information panel of a capture window (interface
// file "DeviceInfoSheet"): model, location, serial number, video mode,
// measured frame rate and, by device, the received data rate (network
// grabbers) or the temperature, refreshed on a repeating timer while it has
// a capture; it resizes to the rows it shows and keeps its top-left corner
// in the user defaults. Main thread only.
#pragma once

#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowController.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class QLabel;

inline constexpr const char* ZetDeviceInfoLeftPosKey = "DeviceInfoLeftPos";
inline constexpr const char* ZetDeviceInfoTopPosKey = "DeviceInfoTopPos";

// The three statistics texts. haveStats: the capture answered its
// statistics; unit: the data-rate unit (NULL: none); temperature: NULL when
// there is no reading to show.
struct ZetDeviceInfoTexts {
    QString frameRate;
    QString dataRate;
    QString temperature;
};
ZetDeviceInfoTexts ZetDeviceInfo_Texts(bool haveStats, const _ZetCaptureStatistics& stats, int32_t state,
                                       const _ZetDataRateUnit* unit, const double* temperature);

// The optional rows of a device: the data rate for network grabbers, the
// temperature for other devices whose capabilities have the sensor bit
// (0x20000).
void ZetDeviceInfo_Rows(bool networkGrabber, uint32_t caps, bool* dataRate, bool* temperature);

// The picture name of a product id (kind in bits 16-23, index in the low 16
// bits); empty for none.
QString ZetDeviceInfo_ImageName(uint32_t productId);

class ZetDeviceInfoSheet : public QObject, public ZetDeviceInfoPanel {
    Q_OBJECT
public:
    // NULL when the interface file cannot be loaded (NULL bundle: the main one).
    static std::unique_ptr<ZetDeviceInfoSheet> deviceInfoSheet(const UiBundle* bundle = nullptr);
    static std::unique_ptr<ZetDeviceInfoSheet> deviceInfoSheetWithPrefs(std::shared_ptr<ZetSettings> prefs,
                                                                        ZetDeviceInfoSheetObserver* observer,
                                                                        const UiBundle* bundle = nullptr);
    ~ZetDeviceInfoSheet() override;

    void setPrefs(std::shared_ptr<ZetSettings> prefs) override;
    void setObserver(ZetDeviceInfoSheetObserver* observer) { iObserver = observer; }
    void setDevice(std::shared_ptr<ZetCapture> capture) override;
    void updateDeviceInfo();
    void setVideoModeString(const std::string& text) override;
    void updateCaptureStatistics() override;
    void prefsItemChanged(int item, ZetSettings* from);
    void stopDeviceInfoUpdateTimer();
    bool isVisible() const override;
    void setOwnerWindow(QWidget* window) override;
    void showPanel() override;
    void hidePanel() override;
    void shareShortcuts(const QList<QAction*>& menus) override;
    void close() override;
    QPointF topLeftPoint() const;
    void setTopLeftPoint(QPointF point);
    void center(QWidget* window) override;

    // The refresh period (2 s; tests shorten it).
    static void setUpdateInterval(double seconds);
    bool timerRunning() const { return iDeviceInfoUpdateTimer != nullptr; }
    QWidget* panel() const { return iDeviceInfoPanel; }
    QLabel* field(const char* name) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ZetDeviceInfoSheet() = default;
    bool Load(const UiBundle* bundle);
    void AwakeFromNib();
    void SetContentSize(QSize size);
    int FitValueColumn(const QStringList& texts);
    void WindowDidMove();
    ZetDefaults* Defaults() const;

    QWidget* iDeviceInfoPanel = nullptr;
    QPointer<QWidget> iOwnerWindow;
    QLabel* iDeviceImage = nullptr;
    QLabel* iDeviceHardware = nullptr;
    QLabel* iDeviceLocation = nullptr;
    QLabel* iDeviceSerialNumber = nullptr;
    QLabel* iDeviceVideoMode = nullptr;
    QLabel* iDeviceFrameRate = nullptr;
    QLabel* iDeviceDataRate = nullptr;
    QLabel* iDeviceDataRateLabel = nullptr;
    QLabel* iDeviceTemperature = nullptr;
    QLabel* iDeviceTemperatureLabel = nullptr;
    QWidget* iDeviceInfoBox = nullptr;
    QWidget* iNoDeviceBox = nullptr;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    UiTimerRef iDeviceInfoUpdateTimer;
    std::mutex iLock;  // guards iPrefs
    std::shared_ptr<ZetSettings> iPrefs;
    std::shared_ptr<ZetCapture> iCapture;
    bool iHaveDataRate = false;
    bool iHaveTemperature = false;
    ZetDeviceInfoSheetObserver* iObserver = nullptr;
    QSize iNoDeviceSize;
    QSize iBaseDeviceInfoSize;
    int iDeviceImageWidth = 0;
    int iExtraHeight = 0;
    int iValueWidth = 0;    // the value column's width in the interface file
    int iTextBoxWidth = 0;
    const UiBundle* iBundle = nullptr;
    bool iClosing = false;
    std::shared_ptr<ZetPrefsObserver> iPrefsForwarder;  // the settings hold observers weakly
};
