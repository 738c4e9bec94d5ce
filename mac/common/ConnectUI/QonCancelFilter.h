// Escape and the window's close button on a panel or sheet of this folder
// act as its Cancel button, so the panel's owner hears of the cancel and
// ends the panel as it does for a click on Cancel, instead of Qt's own
// reject, which would only hide the window.
#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QObject>

#include <functional>
#include <utility>

class QonCancelFilter : public QObject {
public:
    // Filters `window` (which becomes the parent of the filter) and runs
    // `cancel` in place of Escape and of closing.
    QonCancelFilter(QObject* window, std::function<void()> cancel) : QObject(window), cancel_(std::move(cancel))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != parent()) return false;
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
        } else if (event->type() == QEvent::Close) {
            event->ignore();  // the cancel takes the window off the screen
        } else {
            return false;
        }
        cancel_();
        return true;
    }

private:
    std::function<void()> cancel_;
};
