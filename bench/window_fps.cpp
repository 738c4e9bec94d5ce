// A measured run of the capture window on a display (run it under
// xvfb-run): the USB stand-in in its own process serves a 1920x1080 picture
// at 60 Hz, a capture window shows it at up to 60 frames a second, and after
// a warm-up the program counts, for the given number of seconds, the frames
// the capture thread handed to the window and the frames the window painted.
// A frame handed over while the previous one still waits is dropped.
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/rel/bench/halcyx_window_fps [SECONDS]
#include "mac/common/Classes/ZetStartup.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetController.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"
#include "platform/folders/folders.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// Counts the frames the capture thread hands to its observers.
class Counter : public ZetCaptureObserver {
public:
    bool previewMode(ZetCapture*) override { return false; }
    void stateChange(int32_t, ZetCapture*) override {}
    void videoModeChange(const ioctl_videomode*, uint32_t, ZetCapture*) override {}
    void newFrame(const std::shared_ptr<ZetFrame>&, ZetCapture*) override { frames++; }
    std::atomic<long> frames{0};
};

// Counts the view's paints of distinct frames.
class Paints : public QObject {
public:
    explicit Paints(ZetImageView* view) : view_(view) { view->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && view_->hasImage() && view_->timestamp() != last_) {
            last_ = view_->timestamp();
            frames++;
        }
        return false;
    }
    long frames = 0;

private:
    ZetImageView* view_;
    int64_t last_ = -1;
};

// Runs the event loop as the application does (blocking between events)
// until done() holds, checked every 10 ms, or the limit has passed.
void Run(const std::function<bool()>& done, int limitMs)
{
    QEventLoop loop;
    QElapsedTimer t;
    t.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || t.elapsed() >= limitMs) loop.quit();
    });
    check.start(10);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    char root[] = "/tmp/halcyx_window_fps_XXXXXX";
    if (!mkdtemp(root)) return 1;
    const std::string nodes = std::string(root) + "/nodes";
    mkdir(nodes.c_str(), 0700);
    setenv("HALCYX_DEV_DIR", nodes.c_str(), 1);
    FOLDERS_SetPreferences((std::string(root) + "/local").c_str(), (std::string(root) + "/user").c_str());

    const pid_t sim = fork();
    if (sim == 0) {
        execl(HALCYX_USBSIM, HALCYX_USBSIM, "--dir", nodes.c_str(), "--grabbers", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && access((nodes + "/halcyx0").c_str(), F_OK) != 0; i++) usleep(20000);

    int result = 1;
    ZetStartLibraries(ZetLibraries::Network);
    {
        UiApplication app(argc, argv, QStringLiteral("org.halcyx.Halcyx"));
        auto defaults = std::make_shared<ZetMemoryDefaults>();
        defaults->setBool(ZetKey_LimitFrameRate, true);
        defaults->setDouble(ZetKey_MaxFps, 60.0);
        auto prefs = ZetPrefs::prefsWithDefaults(defaults, {});
        auto list = ZetDeviceList::deviceList([] { return std::make_unique<ZetManualDeviceWatcher>(); });
        list->setPrefs(prefs);
        auto window = ZetWindowController::captureWindowWithDeviceList(list, prefs, nullptr, nullptr);
        if (window && window->capture()) {
            window->window()->show();
            auto counter = std::make_shared<Counter>();
            Paints paints(window->imageView());
            Run([&] { return window->status().currentFrame() != nullptr; }, 10000);
            Run([] { return false; }, 2000);  // warm-up
            window->capture()->addObserver(counter);
            const long paintedBefore = paints.frames;
            QElapsedTimer t;
            t.start();
            Run([] { return false; }, seconds * 1000);
            const double elapsed = t.elapsed() / 1000.0;
            window->capture()->removeObserver(counter.get());
            const long delivered = counter->frames.load();
            const long painted = paints.frames - paintedBefore;
            std::printf("1920x1080 at up to 60 fps, %.1f s: %ld frames delivered (%.2f fps), %ld painted (%.2f fps), "
                        "%ld dropped\n",
                        elapsed, delivered, delivered / elapsed, painted, painted / elapsed,
                        delivered > painted ? delivered - painted : 0);
            result = 0;
            window->window()->close();
        } else {
            std::fprintf(stderr, "halcyx_window_fps: no capture window on the stand-in\n");
        }
        list->stopAll();
        for (const auto& c : list->devices()) c->waitUntilEnded(std::chrono::seconds(5));
    }
    ZetStopLibraries(ZetLibraries::Network);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::string cmd = std::string("rm -rf '") + root + "'";
    (void)std::system(cmd.c_str());
    return result;
}
