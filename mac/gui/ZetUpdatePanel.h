// The update panel from the "UpdatePanel" interface file and the controller's
// host over the UI layer's run loop: timers, the main thread, worker threads,
// the wall clock and the user's browser.
#pragma once

#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "mac/gui/ZetUpdateCheck.h"
#include "platform/ui/ui.h"

class QCheckBox;
class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;

class ZetUpdatePanelWindow : public QObject, public ZetUpdatePanel {
    Q_OBJECT
public:
    // NULL when the interface file cannot be loaded.
    static std::unique_ptr<ZetUpdatePanelWindow> panelWithBundle(const UiBundle* bundle);
    ~ZetUpdatePanelWindow() override;
    void setController(std::weak_ptr<ZetUpdateCheckController> controller) { controller_ = std::move(controller); }

    void center() override;
    void setMessage(const std::string& text) override;
    void setCancelTitle(const std::string& title) override;
    void setDownloadHidden(bool hidden) override;
    void setCheckBoxHidden(bool hidden) override;
    void setCheckBoxOn(bool on) override;
    bool checkBoxOn() const override;
    void startProgress() override;
    void stopProgress() override;
    void show() override;
    void close() override;
    bool visible() const override;

    // The menu command "Check for Updates...".
    Q_INVOKABLE void checkForUpdates(QObject* sender);
    Q_INVOKABLE void updateNow(QObject* sender);
    Q_INVOKABLE void performClose(QObject* sender);

    QDialog* iUpdatePanel = nullptr;
    QLabel* iUpdateText = nullptr;
    QProgressBar* iUpdateProgress = nullptr;
    QPushButton* iUpdateButton = nullptr;
    QPushButton* iCancelButton = nullptr;
    QCheckBox* iCheckBox = nullptr;

private:
    ZetUpdatePanelWindow() = default;
    bool eventFilter(QObject* watched, QEvent* event) override;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    std::weak_ptr<ZetUpdateCheckController> controller_;
    bool closingByProgram_ = false;
};

// The host over a run loop (the main thread's) and a device source. Its
// worker threads run detached; the host waits for them when it goes, so a
// worker never posts its result through a host that has gone.
class ZetUpdateRunLoopHost : public ZetUpdateHost {
public:
    using DeviceSource = std::function<bool(ZetUpdateIdentity* out)>;
    ZetUpdateRunLoopHost(UiRunLoop* loop, DeviceSource devices) : loop_(loop), devices_(std::move(devices)) {}
    ~ZetUpdateRunLoopHost() override;
    double now() override;
    void startTimer(double seconds, std::function<void()> fire) override;
    void stopTimer() override;
    void performOnMainThread(std::function<void()> work) override;
    void detachThread(std::function<void()> work) override;
    bool currentDevice(ZetUpdateIdentity* out) override;
    void openURL(const std::string& url) override;

private:
    UiRunLoop* loop_;
    DeviceSource devices_;
    UiTimerRef timer_;
    struct Workers {
        std::mutex lock;
        std::condition_variable done;
        int running = 0;
    };
    std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};
