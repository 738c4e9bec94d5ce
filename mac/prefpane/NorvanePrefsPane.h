// The preference pane NorvanePrefsPane: its principal class, which hosts the
// device tab ("gp") and the QuickTime-source tab ("qt"), shows the software
// and driver versions and a link to the maker's site, starts and stops the
// client library for the whole plug-in, makes on first use the editor,
// connect dialog and connector the tabs share (from the pane's own bundle)
// and shows error messages in a sheet; and the pane's small views: the main
// view NorvanePrefsView, the no-signal picture well NorvanePrefsImageView and
// the hyperlink label ZetLinkField.
//
// Interface file "NorvanePrefsPane" (a folder): the main view (root class
// NorvanePrefsView) with the tab view iTabView whose pages carry the dynamic
// string property "identifier" ("gp", "qt"), the version labels, the link
// label and both tabs' controls; the error panel; the device tab's add sheet;
// the QuickTime tab's scaling and custom-size sheets. The tab controllers are
// made by the pane after loading; their controls name them as "target"
// ("DevicePrefsController", "QuickTimePrefsController").
//
// Main thread only. Work that may block (looking a grabber up by id, logging
// in to a network grabber) runs on worker threads of the tabs, which hand
// their results back to the main thread and are joined before the library
// stops.
#pragma once

#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "platform/prefpane/prefpane.h"

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class ZetDevicePrefsController;
class ZetQuickTimePrefsController;

// The plug-in's bundle identifier and the maker's web address.
inline constexpr const char* kNorvanePrefsPaneBundle = "com.norvane.NorvanePrefsPane";
inline constexpr const char* kNorvaneWebAddress = "http://www.norvane.com";

// The driver's version file of the installed USB grabber driver (a property
// text file with the key "CFBundleShortVersionString"); tests point it
// elsewhere (NULL: the installed one again).
inline constexpr const char* kNorvaneDriverVersionFile = "/usr/lib/halcyx/HalcyxT/version.prefs";
void NorvanePrefsPane_SetDriverVersionFile(const char* path);

// Parses a driver bundle version: one to four decimal numbers separated by
// single full stops and nothing else; missing numbers are 0. False on any
// other text (a number of 2147483647 or more included).
bool NorvanePrefsPane_ParseVersion(const char* text, int32_t numbers[4]);
// The driver version text: the first local grabber's four numbers, else the
// first three of the driver's version file; empty when neither is found.
std::string NorvanePrefsPane_DriverVersion();
// Why a preference file of the user's Preferences folder could not be saved:
// the folder cannot be made, cannot be written (with the system's reason), or
// the file's own error (errno of the save, 0 when unknown).
QString NorvanePrefsPane_SaveFailureReason(const char* fileName, int error);

// A device object handed from a worker thread to the main thread. The
// worker puts it here and posts a task that takes it; the owner empties the
// slot itself once it has joined the worker, so a device never outlives the
// pane (and the client library) in a task still queued.
class ZetDeviceSlot {
public:
    void put(std::shared_ptr<ZetDevice> device)
    {
        std::lock_guard<std::mutex> lock(iLock);
        iDevice = std::move(device);
    }
    std::shared_ptr<ZetDevice> take()
    {
        std::lock_guard<std::mutex> lock(iLock);
        return std::move(iDevice);
    }

private:
    std::mutex iLock;  // a leaf
    std::shared_ptr<ZetDevice> iDevice;
};

// ---- Views -------------------------------------------------------------------------------

// The main view: takes the width of the window it is put into.
class NorvanePrefsView : public QWidget {
    Q_OBJECT
public:
    explicit NorvanePrefsView(QWidget* parent = nullptr) : QWidget(parent) {}
    // Called when the view is put into (or taken out of) a superview.
    void viewWillMoveToSuperview(QWidget* superview);

protected:
    bool event(QEvent* event) override;
};

// The no-signal picture well: the built-in blue square stretched over the
// well, or the picture the user dropped, scaled down only; its tool tip is
// the picture's path. A drop sends imageChanged (the action).
class NorvanePrefsImageView : public QLabel {
    Q_OBJECT
public:
    explicit NorvanePrefsImageView(QWidget* parent = nullptr);  // initWithFrame:

    void setDefaultImage();
    // A picture (kept as the custom picture, with no path of its own), or a
    // null pixmap for the default.
    void setImage(const QPixmap& image);
    QPixmap customImage() const { return iCustomImage; }
    QString customImagePath() const { return iImagePath; }
    // Loads the file; false (nothing changed) when it is no picture.
    bool setImagePath(const QString& path);
    void setImagePathAsUTF8String(const char* path);
    // The end of a drop: the first file of the list becomes the path (none
    // without files), the picture is shown, the action sent.
    void concludeDragOperation(const QStringList& files, const QPixmap& image);
    bool showsDefaultImage() const { return iCustomImage.isNull(); }
    bool scalesToFill() const { return iScaleToFill; }

signals:
    void imageChanged();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showImage(const QPixmap& image, bool fill);
    QPixmap iDefaultImage;
    QPixmap iCustomImage;
    QString iImagePath;
    QPixmap iShown;
    bool iScaleToFill = true;
};

// A label showing a hyperlink; a click opens it in the default browser (a
// sheet names the address when no browser starts).
class ZetLinkField : public QLabel {
    Q_OBJECT
public:
    explicit ZetLinkField(QWidget* parent = nullptr);
    void setHyperlinkText(const QString& text);
    void setHyperlinkText(const QString& text, const QString& url);
    QString url() const { return iUrl; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString iUrl;
};

// ---- The pane ------------------------------------------------------------------------------

class NorvanePrefsPane : public UiPreferencePane {
    Q_OBJECT
public:
    // Starts the client library, loads nothing yet (initWithBundle:).
    explicit NorvanePrefsPane(UiBundle* bundle);
    // Flushes the QuickTime tab, ends the shared objects, stops the library.
    ~NorvanePrefsPane() override;

    QWidget* assignMainView() override;  // loads the interface file
    void mainViewDidLoad() override;
    void willSelect() override;
    void didSelect() override;
    UiUnselectReply shouldUnselect() override { return UiUnselectReply::Now; }

    QWidget* window() const;
    ZetGrabParamEditor* grabParamEditor();
    std::shared_ptr<QonConnectDialog> connectDialog();
    std::shared_ptr<QonConnector> connector();
    void errorMessage(const QString& text);
    void formatErrorMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    QString errorText() const;  // tests
    // A preference file of the user could not be written: the error sheet
    // names what was lost and why ("what" begins the sentence, the file is
    // the one in the user's Preferences folder, error the errno of the
    // failed save or 0). The tabs keep what the user entered on screen.
    void saveFailed(const QString& what, const char* fileName, int error);

    // Tabs: before and after a page is shown.
    void tabViewWillSelect(const QString& identifier);
    void tabViewDidSelect(const QString& identifier);

    std::shared_ptr<ZetDevicePrefsController> devicePrefsController() const { return iDevicePrefsController; }
    std::shared_ptr<ZetQuickTimePrefsController> quickTimePrefsController() const { return iQuickTimePrefsController; }
    QTabWidget* tabView() const { return iTabView; }
    QDialog* errorPanel() const { return iErrorPanel; }
    QLabel* softwareVersionText() const { return iSoftwareVersionText; }
    QLabel* driverVersionText() const { return iDriverVersionText; }
    ZetLinkField* linkText() const { return iNorvaneLinkText; }

public slots:
    void hideErrorMessage(QObject* sender = nullptr);

private:
    void sheetDone(QWidget* sheet, int returnCode);
    void tabChanged(int index);

    QLabel* iSoftwareVersionText = nullptr;
    QLabel* iDriverVersionText = nullptr;
    ZetLinkField* iNorvaneLinkText = nullptr;
    std::shared_ptr<ZetQuickTimePrefsController> iQuickTimePrefsController;
    std::shared_ptr<ZetDevicePrefsController> iDevicePrefsController;
    QDialog* iErrorPanel = nullptr;
    QLabel* iErrorText = nullptr;
    UiBundle* iBundle;
    std::unique_ptr<ZetGrabParamEditor> iGrabParamEditor;
    std::shared_ptr<QonConnectDialog> iConnectDialog;
    std::shared_ptr<QonConnector> iConnector;

    NorvanePrefsView* iMainView = nullptr;
    QTabWidget* iTabView = nullptr;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    QString iSelectedTab;  // the page shown last
    bool iLibrariesStarted = false;
};
