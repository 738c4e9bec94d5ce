// The capture window class: every mouse and key event that reaches the
// window goes to its image view, once.
#include "mac/gui/ZetWindow.h"

#include "mac/gui/ZetImageView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>

// Routes key and mouse events to the image view through forward(), whose flag keeps an event the
// view sends back up from reaching it twice. What is not forwarded takes the normal Qt path: keys
// are ignored, mouse events go to QMainWindow. Without an image view, nothing is forwarded.
ZetWindow::ZetWindow(QWidget* parent) : QMainWindow(parent) {}

ZetWindow* ZetWindow::initFullScreen(const QRect& rect, QScreen* screen)
{
    auto* w = new ZetWindow;
    w->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // Closing leaves the object alive, so whoever asked for the window has to delete it.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    if (screen) w->setScreen(screen);
    w->setGeometry(rect);
    w->iFullScreen = true;
    return w;
}

void ZetWindow::awakeFromNib()
{
    // This stops focus by click or Tab; makeFirstResponder refuses the explicit request.
    if (centralWidget()) centralWidget()->setFocusPolicy(Qt::NoFocus);
    if (iImageView) iImageView->setFocus(Qt::OtherFocusReason);
}

bool ZetWindow::makeFirstResponder(QWidget* responder)
{
    if (responder && responder == centralWidget()) return false;
    if (responder)
        responder->setFocus(Qt::OtherFocusReason);
    else if (QWidget* focus = focusWidget())
        focus->clearFocus();
    return true;
}

void ZetWindow::copy(QObject* sender)
{
    if (iImageView) iImageView->copy(sender);
}

bool ZetWindow::forward(QEvent* event)
{
    if (iMessageIsBeingForwarded || !iImageView) return false;
    iMessageIsBeingForwarded = true;
    iForwardedEvent = event;
    iForwardedCount++;
    iImageView->handleEvent(event);
    iMessageIsBeingForwarded = false;
    iForwardedEvent = nullptr;
    return true;
}

void ZetWindow::keyPressEvent(QKeyEvent* e)
{
    if (!forward(e)) e->ignore();
}
void ZetWindow::keyReleaseEvent(QKeyEvent* e)
{
    if (!forward(e)) e->ignore();
}
void ZetWindow::mousePressEvent(QMouseEvent* e)
{
    if (!needToForwardMouseEvent(e) || !forward(e)) QMainWindow::mousePressEvent(e);
}
void ZetWindow::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (!needToForwardMouseEvent(e) || !forward(e)) QMainWindow::mouseDoubleClickEvent(e);
}
void ZetWindow::mouseReleaseEvent(QMouseEvent* e)
{
    if (!needToForwardMouseEvent(e) || !forward(e)) QMainWindow::mouseReleaseEvent(e);
}
void ZetWindow::mouseMoveEvent(QMouseEvent* e)
{
    if (!needToForwardMouseEvent(e) || !forward(e)) QMainWindow::mouseMoveEvent(e);
}
