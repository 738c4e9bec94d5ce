// A look at the sample interface on a real display: the sample window with
// the password sheet of a role of several files on it, and a toolbar window
// made from a delegate; the screen is saved to the PNG named on the command
// line once both are up (run under xvfb-run).
#include "platform/ui/ui.h"

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>

#include <cstdio>

// Shows two loaded interfaces and a delegate-built toolbar, then saves a picture of the whole
// screen. main() registers the swatch class, loads the windows with one SampleOwner as their owner
// and the toolbar's delegate, and shows everything before a timer takes the picture inside
// app.run(). The exit code is 0 for a saved picture, 1 for a failed load or save and 2 for wrong
// usage.
class UiTestSwatch : public QWidget {
    Q_OBJECT
public:
    explicit UiTestSwatch(QWidget* parent = nullptr) : QWidget(parent) {}
    Q_INVOKABLE void flash(QObject*) { update(); }

protected:
    // The temporary painter ends with this statement, so painting is over before the event
    // returns.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(30, 90, 230)); }
};

class SampleOwner : public QObject, public UiToolbarDelegate {
    Q_OBJECT
public:
    UiToolbarItem* toolbarItemForIdentifier(UiToolbar*, const QString& id, bool) override
    {
        auto* item = new UiToolbarItem(id);
        item->setLabel(id);
        item->setImage(UI_ImageNamed(QStringLiteral("ToolbarSave")));
        item->setTarget(this);
        item->setItemAction(QStringLiteral("refresh:"));
        return item;
    }
    QStringList toolbarDefaultItemIdentifiers(UiToolbar*) override { return {"Save", "Copy", "Info"}; }
    QStringList toolbarAllowedItemIdentifiers(UiToolbar*) override { return {"Save", "Copy", "Info"}; }

public slots:
    // Hides QObject::connect inside this class; signal connections made here would need the
    // qualified name.
    void connect(QObject*) {}
    void cancel(QObject*) {}
    void addressEntered(QObject*) {}
    void gainChanged(QObject*) {}
    void intervalChanged(QObject*) {}
    void formatChosen(QObject*) {}
    void toggleRemember(QObject*) {}
    void refresh() {}
    void authenticateWithPassword(QObject*) {}
};

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_sample OUTPUT.png\n");
        return 2;
    }
    UiApplication app(argc, argv, QStringLiteral("org.halcyx.UiTest"));
    // Must come before the loads, so that the class is known by name when an interface asks for
    // it.
    UI_RegisterWidgetClass<UiTestSwatch>(QStringLiteral("UiTestSwatch"));
    SampleOwner owner;
    QDialog* iSampleWindow = nullptr;
    QDialog* iAuthPasswordSheet = nullptr;
    auto sample = UI_LoadInterface(nullptr, QStringLiteral("Sample"), &owner, {UI_OUTLET(iSampleWindow)});
    auto sheets = UI_LoadInterface(nullptr, QStringLiteral("SampleSheets"), &owner, {UI_OUTLET(iAuthPasswordSheet)});
    // Both window pointers are used unchecked below, so a failed load has to end the program here.
    if (!sample || !sheets) return 1;

    QMainWindow toolbarWindow;
    toolbarWindow.setWindowTitle(QStringLiteral("Toolbar"));
    auto* toolbar = new UiToolbar(QStringLiteral("MainToolbar"));
    // The window becomes the toolbar's parent and deletes it.
    toolbarWindow.addToolBar(toolbar);
    toolbar->setDelegate(&owner);
    toolbar->validateVisibleItems();
    toolbarWindow.setCentralWidget(new QLabel(QStringLiteral("  Toolbar items from a delegate")));
    toolbarWindow.setGeometry(20, 20, 360, 140);
    toolbarWindow.show();

    iSampleWindow->move(420, 20);
    iSampleWindow->show();
    UI_BeginSheet(iAuthPasswordSheet, iSampleWindow, nullptr);

    // Stays 1 unless the timer saves the picture.
    int status = 1;
    // The delay gives the windows time to paint once app.run() handles events. The captured locals
    // outlive the handler because main() is still inside run().
    UI_ScheduleTimer(0.8, false, [&](const UiTimerRef&) {
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        status = shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        QApplication::quit();
    });
    app.run();
    return status;
}

#include "ui_sample.moc"
