// prefpanehost: a small stand-in for the system's preferences application.
// It loads one pane plug-in, creates its principal class with the plug-in's
// bundle, shows the pane's main view in its window and drives the life cycle
// (will/did select on showing, should/will/did unselect on closing, then
// destruction).
//
//   prefpanehost PLUGIN.so [--select-tab N] [--screenshot FILE.png] [--quit-after MS]
//
// --select-tab shows page N of the first tab view of the main view (as a
// user's click would); --screenshot saves the window once shown as a PNG file
// (whole or not at all: one that cannot be written leaves the file that was
// there, names the cause and makes the exit status 1) and closes it;
// --quit-after closes the window after that many milliseconds.
#include "platform/imageio/imageio.h"
#include "platform/prefpane/prefpane.h"

#include <QCloseEvent>
#include <QImage>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The window of the host: shows one pane and asks it before closing.
class HostWindow : public QWidget {
public:
    explicit HostWindow(UiPreferencePane* pane) : pane_(pane)
    {
        setWindowTitle(QStringLiteral("System Preferences"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        pane->setUnselectReplyHandler([this](bool ok) {
            if (ok) finish();
        });
    }
    // The main view stays the pane's: it leaves the window with it.
    ~HostWindow() override
    {
        if (QWidget* view = pane_->mainView()) {
            view->hide();
            view->setParent(nullptr);
        }
    }
    void showPane()
    {
        QWidget* view = pane_->loadMainView();
        pane_->willSelect();
        if (view) layout()->addWidget(view);
        show();
        pane_->didSelect();
    }
    bool unselected() const { return unselected_; }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        if (unselected_) return event->accept();
        event->ignore();
        switch (pane_->shouldUnselect()) {
        case UiUnselectReply::Now: finish(); break;
        case UiUnselectReply::Cancel:
        case UiUnselectReply::Later: break;
        }
    }

private:
    void finish()
    {
        if (unselected_) return;
        pane_->willUnselect();
        hide();
        pane_->didUnselect();
        unselected_ = true;
        close();
        QApplication::quit();
    }
    UiPreferencePane* pane_;
    bool unselected_ = false;
};

int Usage()
{
    std::fprintf(stderr, "usage: prefpanehost PLUGIN.so [--select-tab N] [--screenshot FILE.png] [--quit-after MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // The screenshot (and the pane's settings) past the file-size limit fail
    // as on a full disk instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) return Usage();
    QString path = QString::fromLocal8Bit(argv[1]);
    QString screenshot;
    int tab = -1;
    int quitAfter = -1;
    for (int i = 2; i < argc; i++) {
        const QByteArray a = argv[i];
        if (i + 1 >= argc) return Usage();
        if (a == "--select-tab") {
            tab = std::atoi(argv[++i]);
        } else if (a == "--screenshot") {
            screenshot = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--quit-after") {
            quitAfter = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }

    UiApplication app(argc, argv, QStringLiteral("com.norvane.SystemPreferences"));
    QString error;
    std::unique_ptr<UiPanePlugin> plugin = UI_LoadPanePlugin(path, &error);
    if (!plugin) {
        std::fprintf(stderr, "prefpanehost: %s\n", qPrintable(error));
        return 1;
    }
    std::unique_ptr<UiPreferencePane> pane(UI_CreatePrincipalPane(*plugin));
    if (!pane) {
        std::fprintf(stderr, "prefpanehost: the principal class %s cannot be created\n",
                     qPrintable(plugin->principalClass));
        return 1;
    }
    int result = 0;
    {
        HostWindow window(pane.get());
        window.showPane();
        if (tab >= 0 && pane->mainView()) {
            if (auto* tabs = pane->mainView()->findChild<QTabWidget*>()) tabs->setCurrentIndex(tab);
        }
        if (!screenshot.isEmpty()) {
            QTimer::singleShot(700, &window, [&] {
                const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB888);
                int error = 0;
                if (!IMAGEIO_WritePng(screenshot.toLocal8Bit().constData(), shot.constBits(), shot.width(),
                                      shot.height(), int32_t(shot.bytesPerLine()), &error)) {
                    std::fprintf(stderr, "prefpanehost: cannot write %s: %s\n", qPrintable(screenshot),
                                 std::strerror(error));
                    result = 1;
                }
                window.close();
            });
        } else if (quitAfter >= 0) {
            QTimer::singleShot(quitAfter, &window, [&] { window.close(); });
        }
        app.run();
        std::printf("prefpanehost: %s\n", window.unselected() ? "unselected" : "closed");
    }
    pane.reset();
    std::printf("prefpanehost: pane destroyed\n");
    return result;
}
