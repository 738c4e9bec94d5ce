// The window class of the capture window (loaded from its interface file)
// and of a borderless full-screen window: it hands every mouse and key event
// that reaches it to its image view, so that KVM input is seen wherever the
// pointer is, and it never lets its content view take the keyboard focus.
// Main thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>

class QScreen;
class ZetImageView;

class ZetWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit ZetWindow(QWidget* parent = nullptr);
    // A borderless window covering `rect` on `screen`, marked full screen.
    static ZetWindow* initFullScreen(const QRect& rect, QScreen* screen);

    ZetImageView* imageView() const { return iImageView; }
    void setImageView(ZetImageView* view) { iImageView = view; }
    bool fullScreen() const { return iFullScreen; }

    // The image view becomes the initial focus.
    void awakeFromNib();
    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }
    // Refuses (false) the content view; otherwise focuses the widget.
    bool makeFirstResponder(QWidget* responder);

    Q_INVOKABLE void copy(QObject* sender = nullptr);
    // Hands the event to the image view unless an event is being handed to
    // it already (one the view passed back up is dropped); true when handed.
    bool forward(QEvent* event);
    bool needToForwardMouseEvent(QEvent*) const { return true; }
    bool forwarding() const { return iMessageIsBeingForwarded; }
    // Events forwarded so far (tests).
    int forwardedCount() const { return iForwardedCount; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPointer<ZetImageView> iImageView;
    bool iFullScreen = false;
    bool iMessageIsBeingForwarded = false;
    QEvent* iForwardedEvent = nullptr;
    int iForwardedCount = 0;
};
