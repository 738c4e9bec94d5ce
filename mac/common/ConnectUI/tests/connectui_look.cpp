// A look at the connect dialog and the connector's sheets on a real display:
// simulated grabbers on loopback (discovery to 127.255.255.255), the dialog
// collapsed with an address, expanded with the grabbers found, and the
// progress, password and user-name-and-password sheets on a capture window;
// each is saved as a PNG into the folder named on the command line (run
// under xvfb-run).
#include "testsupport/look.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "platform/folders/folders.h"
#include "platform/keychain/keychain.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include "tobra/tests/loopback_ports.h"

namespace {

using testsupport::Pump;
using testsupport::PumpUntil;

// Saves the whole primary screen, not one widget, so the window and the sheet on it are in the
// same picture. The events pumped first give the widgets a chance to paint. A failed save is
// printed and returned but does not end the run.
bool Shoot(const QString& folder, const char* name)
{
    Pump(250);
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Searches all widgets of the application, hidden ones included, and returns the first match, or
// null when the name does not exist yet.
QWidget* Named(const char* name)
{
    for (QWidget* w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String(name)) return w;
    return nullptr;
}

// Serves as both the dialog's client and the connector's observer. It ignores every outcome, but a
// handle it is given is its own and has to be closed.
struct Quiet : QonConnectDialogClient, QonConnectionObserver {
    void connectNetworkDevice(const QString&) override {}
    void connectDialogCancelled() override {}
    void connectionSuccessful(const std::shared_ptr<QonConnection>&, Imbrexor* g) override { Imbrex_Close(g); }
    void connectionFailed(const std::shared_ptr<QonConnection>&, int32_t) override {}
    void connectionCancelled(const std::shared_ptr<QonConnection>&) override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: connectui_look OUTPUT-FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "connectui_look: cannot create the folder %s\n", argv[1]);
        return 1;
    }
    UiApplication app(argc, argv, QStringLiteral("org.halcyx.ConnectUITest"));
    KEYCHAIN_SetOps(&keychainMemoryOps);  // nothing is stored anywhere
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/connectui_look_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    // Preferences go below the temporary folder, which is removed at the end.
    FOLDERS_SetPreferences((root + "/local").c_str(), (root + "/user").c_str());
    if (!ZetStartLibraries(ZetLibraries::Network)) return 1;
    // The finder sends to this port and all three responders are given it too, so it is picked
    // once, ahead of both.
    const uint16_t discovery = FreeUdpPort();
    QonFinder_SetBroadcast(0x7FFFFFFFu, discovery);

    // Three grabbers: open, password only, user name and password.
    struct Grabber {
        const char* serial;
        uint32_t hello;
        QonSim* sim;
        QonDiscoveryResponder* responder;
    } grabbers[] = {{"QS-004711", 0x01, nullptr, nullptr},
                    {"QS-000815", 0x02, nullptr, nullptr},
                    {"QS-001234", 0x00, nullptr, nullptr}};
    // The order of the array matters further down: index 1 is used for the password sheet and
    // index 2 for the one with a user name.
    for (Grabber& g : grabbers) {
        QonSimConfig c;
        c.serial = g.serial;
        c.helloFlags = g.hello;
        c.frameWidth = 1920;
        c.frameHeight = 1080;
        g.sim = QonSim_Start(c);
        QonDiscoveryResponderConfig rc;
        rc.port = discovery;
        rc.name = g.serial;
        // The port can be read only from a sim that started; a null one is caught by the check
        // after the responder.
        rc.tcpPort = g.sim ? QonSim_Port(g.sim) : 0;
        g.responder = QonDiscoveryResponder_Start(rc);
        if (!g.sim || !g.responder) return 1;
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Halcyx"));
    auto* picture = new QLabel(QStringLiteral("Capture window"));
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet(QStringLiteral("background: #202830; color: #8090a0;"));
    window.setCentralWidget(picture);
    window.setGeometry(40, 40, 760, 520);
    window.show();

    auto quiet = std::make_shared<Quiet>();
    bool ok = true;
    {
        auto dialog = QonConnectDialog::connectDialog();
        if (!dialog) return 1;
        dialog->show(quiet);
        static_cast<QLineEdit*>(Named("iAddressField"))->setText(QStringLiteral("192.168.1.20"));
        // Shoot stands left of `&&` so that it runs even after an earlier failure; the other way
        // round, one failed picture would skip all later ones.
        ok = Shoot(folder, "1-dialog") && ok;
        dialog->setExpanded(true);
        // Waits for all three grabbers so the picture shows a full list.
        PumpUntil([&] { return dialog->numberOfRowsInTableView() == 3; });
        ok = Shoot(folder, "2-dialog-expanded") && ok;
        // Collapses the panel again so that the sheet picture shows it small.
        dialog->setExpanded(false);
        dialog->cancel(nullptr);
        dialog->showModalForWindow(quiet, &window);
        ok = Shoot(folder, "3-dialog-sheet") && ok;
        dialog->cancel(nullptr);
    }

    auto connector = QonConnector::connector();
    if (!connector) return 1;
    // Shoot pumps events before it grabs the screen, so the progress sheet has to stay up longer
    // than that. The second attempt sets 0, since only its prompt is wanted.
    QonConnection_SetMinimumProgress(1500);
    auto first = connector->connectToLocation(QStringLiteral("127.0.0.1:%1").arg(QonSim_Port(grabbers[1].sim)),
                                              &window, quiet);
    // With main's own reference dropped, the weak pointer expires once the last other holder lets
    // go; the wait near the end depends on that.
    std::weak_ptr<QonConnection> firstWeak = first;
    first.reset();
    ok = Shoot(folder, "4-progress") && ok;
    PumpUntil([] { return UI_IsSheetShown(Named("iAuthPasswordSheet")); });
    ok = Shoot(folder, "5-password") && ok;
    connector->cancel(nullptr);
    QonConnection_SetMinimumProgress(0);
    auto c = connector->connectToLocation(QStringLiteral("127.0.0.1:%1").arg(QonSim_Port(grabbers[2].sim)), &window,
                                     quiet);
    PumpUntil([] { return UI_IsSheetShown(Named("iAuthUsernamePasswordSheet")); });
    static_cast<QLineEdit*>(Named("iAuthUsernameField"))->setText(QStringLiteral("admin"));
    ok = Shoot(folder, "6-username-password") && ok;
    connector->cancel(nullptr);
    // Let the workers finish before the library stops.
    std::weak_ptr<QonConnection> weak = c;
    c.reset();
    PumpUntil([&] { return weak.expired() && firstWeak.expired(); });
    Pump(100);
    connector.reset();

    for (Grabber& g : grabbers) {
        QonDiscoveryResponder_Stop(g.responder);
        QonSim_Stop(g.sim);
    }
    ZetStopLibraries(ZetLibraries::Network);
    std::string cmd = "rm -rf '" + root + "'";
    (void)system(cmd.c_str());
    // 0 means that all six pictures were saved. A failed setup returns 1 as well, and wrong
    // arguments return 2.
    return ok ? 0 : 1;
}
