// The application object of the UI layer: the layer's QApplication, which
// notes the user input being delivered, and the Qt driver that turns the main
// run loop from the Qt event loop.
#include "platform/ui/ui.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace ui_internal {
void SynchronizeStandardUserDefaults();  // ui_defaults.cpp
}

namespace {

bool IsUserInput(const QObject* receiver, QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return true;
    // A timer event counts as input only for spin boxes and sliders; for other widgets it is
    // ordinary timed work.
    case QEvent::Timer:
        // Auto-repeat of arrows and page steps while the user holds them.
        return qobject_cast<const QAbstractSpinBox*>(receiver) || qobject_cast<const QAbstractSlider*>(receiver);
    default:
        return false;
    }
}

// Widgets receiving user input now, innermost last (main thread).
std::vector<QPointer<QWidget>> g_inputStack;
// True while a UiQApplication exists; until then nothing fills the stack, so UI_InUserInputFor
// answers true for every non-null widget.
std::atomic<bool> g_tracking{false};

class UiQApplication : public QApplication {
public:
    UiQApplication(int& argc, char** argv) : QApplication(argc, argv) { g_tracking = true; }
    ~UiQApplication() override { g_tracking = false; }

    // Handlers can deliver further input or run a nested event loop, so receivers are stacked
    // rather than held in one variable. The entry is a QPointer because the handler may delete the
    // widget; it then reads as null and is skipped.
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!receiver || !receiver->isWidgetType() || !IsUserInput(receiver, event->type()))
            return QApplication::notify(receiver, event);
        g_inputStack.emplace_back(static_cast<QWidget*>(receiver));
        const bool result = QApplication::notify(receiver, event);
        g_inputStack.pop_back();
        return result;
    }
};

} // namespace

bool UI_InUserInputFor(const QWidget* widget)
{
    if (!widget) return false;
    if (!g_tracking) return true;  // a plain QApplication cannot tell
    // isAncestorOf is false for the widget itself, hence the separate equality test. It also stops
    // at window borders: a click on a button counts for the button and the panel around it, but
    // not for the parent window of the dialog holding them.
    for (const QPointer<QWidget>& w : g_inputStack)
        if (w && (w == widget || widget->isAncestorOf(w))) return true;
    return false;
}

// ---- Qt driver of the main run loop ------------------------------------------

class UiQtMainLoop::Driver : public QObject, public UiRunLoopHost {
public:
    explicit Driver(UiRunLoop* loop) : loop_(loop)
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Turn(); });
    }

    void wake() override
    {
        // Only the call that flips the flag from false to true posts an event, so a hundred posts
        // before the next turn cost one event.
        if (!pending_.exchange(true)) QCoreApplication::postEvent(this, new QEvent(WakeType()));
    }

    bool event(QEvent* e) override
    {
        if (e->type() != WakeType()) return QObject::event(e);
        // Cleared before the turn: a wake during Turn() then posts a new event. Cleared
        // afterwards, that wake would be lost and its task left waiting.
        pending_ = false;
        Turn();
        return true;
    }

private:
    static QEvent::Type WakeType()
    {
        static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    // Runs what is due, then arms the single-shot timer for the next date, so each turn replaces
    // the previous wait.
    void Turn()
    {
        loop_->runPending();
        const double delay = loop_->nextTimerDelay();
        if (delay < 0) {
            timer_.stop();
            return;
        }
        // Rounding up keeps the timer from firing just before the date: 0.0123 s becomes 13 ms,
        // not 12. The cap keeps the value within int; a turn that comes early because of it finds
        // nothing due and arms the timer again.
        timer_.start(int(std::min(std::ceil(delay * 1000.0), 1e9)));
    }

    UiRunLoop* loop_;
    QTimer timer_;
    std::atomic<bool> pending_{false};
};

UiQtMainLoop::UiQtMainLoop()
    : loop_(std::make_unique<UiRunLoop>(UiRunLoop::Clock::System, std::this_thread::get_id())),
      driver_(std::make_unique<Driver>(loop_.get()))
{
    loop_->setHost(driver_.get());
    previous_ = UI_SetMainRunLoop(loop_.get());
}

UiQtMainLoop::~UiQtMainLoop()
{
    // The loop must not be installed when it is destroyed, so the previous one goes back first.
    // Detaching the host then ensures that no thread is still inside wake() when the driver is
    // deleted.
    UI_SetMainRunLoop(previous_);
    loop_->setHost(nullptr);
    driver_.reset();
    loop_.reset();
}

UiRunLoop* UiQtMainLoop::runLoop()
{
    return loop_.get();
}

// ---- Application ----------------------------------------------------------------

UiApplication::UiApplication(int& argc, char** argv, const QString& identifier)
    : app_(std::make_unique<UiQApplication>(argc, argv))
{
    UI_SetMainBundle(identifier);
    // Made after the QApplication, since the driver relies on Qt's event delivery and a QTimer;
    // the destructor releases them in reverse.
    loop_ = std::make_unique<UiQtMainLoop>();
}

UiApplication::~UiApplication()
{
    ui_internal::SynchronizeStandardUserDefaults();
    loop_.reset();
    app_.reset();
}

int UiApplication::run()
{
    return QApplication::exec();
}

QApplication* UiApplication::application() const
{
    return app_.get();
}

UiRunLoop* UiApplication::runLoop()
{
    return loop_->runLoop();
}
