// The update panel over its interface file, and the update controller's host
// over the UI layer's run loop.
#include "mac/gui/ZetUpdatePanel.h"

#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <chrono>
#include <thread>

// Loads the update panel and carries traffic both ways: the controller sets text, buttons and
// progress through the ZetUpdatePanel overrides, while clicks and closes by the user return
// through a weak controller reference and do nothing until setController is called or once the
// controller has gone. The host half gives the controller a single timer, posting to the run loop
// and counted worker threads. A panel whose interface fails to load is destroyed and comes back as
// null before any widget is touched.
std::unique_ptr<ZetUpdatePanelWindow> ZetUpdatePanelWindow::panelWithBundle(const UiBundle* bundle) {
    std::unique_ptr<ZetUpdatePanelWindow> panel(new ZetUpdatePanelWindow);
    ZetUpdatePanelWindow* p = panel.get();
    p->iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("UpdatePanel"), p,
        {UiOutlet("iUpdatePanel", &p->iUpdatePanel), UiOutlet("iUpdateText", &p->iUpdateText),
         UiOutlet("iUpdateProgress", &p->iUpdateProgress), UiOutlet("iUpdateButton", &p->iUpdateButton),
         UiOutlet("iCancelButton", &p->iCancelButton), UiOutlet("iCheckBox", &p->iCheckBox)});
    if (!panel->iTopLevelNibObjects) return nullptr;
    panel->iUpdatePanel->installEventFilter(panel.get());
    panel->iUpdateProgress->setVisible(false);
    panel->iUpdateButton->setVisible(false);
    panel->iCheckBox->setVisible(false);
    return panel;
}

ZetUpdatePanelWindow::~ZetUpdatePanelWindow() {
    // Null when the interface failed to load, because panelWithBundle destroys the object on that
    // path too.
    if (iUpdatePanel) iUpdatePanel->removeEventFilter(this);
}

void ZetUpdatePanelWindow::center() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = iUpdatePanel->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        iUpdatePanel->move(frame.topLeft());
    }
}

void ZetUpdatePanelWindow::setMessage(const std::string& text) { iUpdateText->setText(QString::fromStdString(text)); }
void ZetUpdatePanelWindow::setCancelTitle(const std::string& title) {
    iCancelButton->setText(QString::fromStdString(title));
}
void ZetUpdatePanelWindow::setDownloadHidden(bool hidden) { iUpdateButton->setVisible(!hidden); }
void ZetUpdatePanelWindow::setCheckBoxHidden(bool hidden) { iCheckBox->setVisible(!hidden); }
void ZetUpdatePanelWindow::setCheckBoxOn(bool on) { iCheckBox->setChecked(on); }
bool ZetUpdatePanelWindow::checkBoxOn() const { return iCheckBox->isChecked(); }
void ZetUpdatePanelWindow::startProgress() { iUpdateProgress->setVisible(true); }
void ZetUpdatePanelWindow::stopProgress() { iUpdateProgress->setVisible(false); }
void ZetUpdatePanelWindow::show() {
    iUpdatePanel->show();
    iUpdatePanel->raise();
    iUpdatePanel->activateWindow();
}
void ZetUpdatePanelWindow::close() {
    // hide() delivers the Hide event before it returns, so the flag covers just this one; without
    // it eventFilter would report the controller's own close as one made by the user.
    closingByProgram_ = true;
    iUpdatePanel->hide();
    closingByProgram_ = false;
}
bool ZetUpdatePanelWindow::visible() const { return iUpdatePanel->isVisible(); }

void ZetUpdatePanelWindow::checkForUpdates(QObject*) {
    if (auto controller = controller_.lock()) controller->checkForUpdates();
}

void ZetUpdatePanelWindow::updateNow(QObject*) {
    if (auto controller = controller_.lock()) controller->updateNow();
}

// Closes the dialog itself rather than calling this class's close(), so closingByProgram_ stays
// false and the controller is told.
void ZetUpdatePanelWindow::performClose(QObject*) { iUpdatePanel->close(); }

// The close box, Escape and the cancel button all end in the panel's hide;
// the controller hears of every close the user made.
bool ZetUpdatePanelWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == iUpdatePanel && event->type() == QEvent::Hide && !closingByProgram_) {
        if (auto controller = controller_.lock()) controller->windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

// ---- Host ------------------------------------------------------------------------

ZetUpdateRunLoopHost::~ZetUpdateRunLoopHost() {
    // The timer goes first so that nothing fires during the wait. The wait blocks until the last
    // worker has counted itself out, so a worker must not destroy the host: it would wait for
    // itself.
    stopTimer();
    std::unique_lock<std::mutex> lock(workers_->lock);
    workers_->done.wait(lock, [this] { return workers_->running == 0; });
}

double ZetUpdateRunLoopHost::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ZetUpdateRunLoopHost::startTimer(double seconds, std::function<void()> fire) {
    // One timer is kept at a time; starting another drops the pending one and its callback.
    stopTimer();
    timer_ = loop_->scheduleTimer(seconds, false, [fire = std::move(fire)](const UiTimerRef&) { fire(); });
}

void ZetUpdateRunLoopHost::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void ZetUpdateRunLoopHost::performOnMainThread(std::function<void()> work) { loop_->post(std::move(work)); }

void ZetUpdateRunLoopHost::detachThread(std::function<void()> work) {
    {
        // Counted before the thread exists. If the thread counted itself, a destructor running in
        // between could find zero and leave too early.
        std::lock_guard<std::mutex> lock(workers_->lock);
        workers_->running++;
    }
    // The thread shares ownership of the counter block, so the mutex and condition outlive a host
    // that wakes while the thread is still unlocking.
    std::thread([workers = workers_, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what the work holds goes before the host may
        std::lock_guard<std::mutex> lock(workers->lock);
        workers->running--;
        workers->done.notify_all();
    }).detach();
}

bool ZetUpdateRunLoopHost::currentDevice(ZetUpdateIdentity* out) { return devices_ && devices_(out); }

void ZetUpdateRunLoopHost::openURL(const std::string& url) {
    // Without a browser the user is told the address in a window of its own
    // (the panel closes as the download is asked for).
    if (UPDATE_IsWebURL(url.c_str())) UI_OpenURL(QUrl(QString::fromStdString(url)));
}
