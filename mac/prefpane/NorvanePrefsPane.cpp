// The preference pane's principal class and its small views: the life cycle
// over the client library, the versions, the shared editor, dialog and
// connector, the error sheet, the tab switches, the main view, the
// no-signal picture well and the hyperlink label.
#include "mac/prefpane/NorvanePrefsPane.h"

#include "grabber/imbrex.h"
#include "grabber/imbrex_usb.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/prefpane/ZetDevicePrefsController.h"
#include "mac/prefpane/ZetQuickTimePrefsController.h"
#include "platform/folders/folders.h"
#include "tobra/s_file.h"
#include "tobra/s_prop.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QImageReader>
#include <QLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the preference pane from loading to teardown and supplies the small widgets its interface
// file names. Construction starts the network libraries, assignMainView registers the widget
// classes, loads the interface and ties the two tab controllers to it, and mainViewDidLoad then
// fills in the link and version labels. Tab changes and pane selection are passed on to the
// controllers, while the editor, connect dialog and connector are made on first request and shared
// afterwards. Errors from anywhere in the pane appear in one sheet. The destructor undoes all this
// in a strict order, because background work may still be inside the client library.
constexpr int kSoftwareVersion[4] = {3, 30, 3, 8};
constexpr int kVersionProperty = 10;  // ZetKey_Version

std::mutex g_versionFileLock;
std::string g_versionFile;  // empty: the installed driver's

// Returns a copy made under the lock, so the caller can go on using the path while another thread
// sets a new one.
std::string VersionFile()
{
    std::lock_guard<std::mutex> lock(g_versionFileLock);
    return g_versionFile.empty() ? std::string(kNorvaneDriverVersionFile) : g_versionFile;
}

}  // namespace

// Null and the empty string both go back to the installed driver's file, since VersionFile treats
// an empty path as unset.
void NorvanePrefsPane_SetDriverVersionFile(const char* path)
{
    std::lock_guard<std::mutex> lock(g_versionFileLock);
    g_versionFile = path ? path : "";
}

// Accepts one to four decimal numbers separated by single dots, with nothing before, between or
// after them. "3.30" gives {3, 30, 0, 0}; "3.", ".3", "3.30b" and "1.2.3.4.5" are refused. Null
// arguments also return false.
bool NorvanePrefsPane_ParseVersion(const char* text, int32_t numbers[4])
{
    if (!text || !numbers) return false;
    // Numbers are gathered here and copied out only once the whole text has parsed, so a refused
    // text leaves the caller's array untouched.
    int32_t n[4] = {0, 0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9') return false;
        int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked after every digit, so v is at most 2147483646 before the next multiplication
            // by ten and cannot overflow 64 bits however long the digits run.
            if (v >= 2147483647) return false;  // the scanner's overflow value and beyond
        }
        n[i] = int32_t(v);
        if (*p == '\0') {
            std::memcpy(numbers, n, sizeof n);
            return true;
        }
        // A dot must lead to another number: after the fourth one it is an error, and a trailing
        // dot fails on the digit test of the next round.
        if (*p != '.' || i == 3) return false;
        p++;
    }
    return false;
}

// Asks a locally attached grabber's driver first and falls back to the version file when no
// grabber opens or the property cannot be read. The driver's answer has four parts, the file's
// only three. An empty result means that neither source gave a version.
std::string NorvanePrefsPane_DriverVersion()
{
    // Four ints of up to 11 characters, three dots and the terminator need 48 bytes, so neither
    // format below is cut.
    char text[64];
    if (Imbrexor* grabber = ImbrexLocal_Open()) {
        zet_ioctl_property property{};
        property.id = kVersionProperty;
        const int ok = Imbrex_GetProperty(grabber, &property);
        Imbrex_Close(grabber);
        if (ok) {
            zet_version v;
            std::memcpy(&v, property.value, sizeof v);
            std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.micro, v.nano);
            return text;
        }
    }
    const std::string path = VersionFile();
    File* in = FILE_LoadRegular(path.c_str(), PROP_FILE_MAX);
    if (!in) return {};
    std::string result;
    Prop* prop = PROP_Create();
    if (prop && PROP_Read(prop, in)) {
        int32_t n[4];
        // PROP_Get's result goes straight to the parser, which turns down a null as well as
        // malformed text; result then stays empty.
        if (NorvanePrefsPane_ParseVersion(PROP_Get(prop, "CFBundleShortVersionString"), n)) {
            std::snprintf(text, sizeof text, "%d.%d.%d", n[0], n[1], n[2]);
            result = text;
        }
    }
    PROP_Delete(prop);
    FILE_Close(in);
    return result;
}

namespace {

// The frame-rate stepper: the arrows of a spin box without its own text.
class NorvanePrefsStepper : public QDoubleSpinBox {
public:
    // Hiding the line edit leaves just the arrows, and without focus the stepper takes no keyboard
    // input from the field beside it.
    explicit NorvanePrefsStepper(QWidget* parent = nullptr) : QDoubleSpinBox(parent)
    {
        lineEdit()->hide();
        setFocusPolicy(Qt::NoFocus);
    }
};

}  // namespace

// ---- NorvanePrefsView -------------------------------------------------------------------

void NorvanePrefsView::viewWillMoveToSuperview(QWidget* superview)
{
    // A null parent means that the view is being taken out, so there is no width to adopt.
    // Otherwise only the width follows the parent; the height stays.
    if (!superview) return;
    QRect frame = rect();
    frame.setWidth(superview->width());
    setGeometry(frame);
}

bool NorvanePrefsView::event(QEvent* event)
{
    // Qt sends ParentChange after the parent has been replaced, so parentWidget() is already the
    // new one.
    if (event->type() == QEvent::ParentChange) viewWillMoveToSuperview(parentWidget());
    return QWidget::event(event);
}

// ---- NorvanePrefsImageView --------------------------------------------------------------

NorvanePrefsImageView::NorvanePrefsImageView(QWidget* parent) : QLabel(parent)
{
    setAcceptDrops(true);
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setMinimumSize(16, 16);
    setDefaultImage();
}

void NorvanePrefsImageView::setDefaultImage()
{
    // The plain blue picture is made once and kept. Four pixels a side are enough, because
    // showImage stretches it over the whole area.
    if (iDefaultImage.isNull()) {
        iDefaultImage = QPixmap(4, 4);
        iDefaultImage.fill(QColor::fromRgbF(0, 0, 1, 1));
    }
    showImage(iDefaultImage, true);
}

// Remembers the unscaled picture and the way it is fitted, then shows a version for the current
// area. With fill the proportions are ignored; without it a picture is only ever shrunk: 640 x 480
// in a 100 x 100 area becomes 100 x 75, while 50 x 50 stays as it is.
void NorvanePrefsImageView::showImage(const QPixmap& image, bool fill)
{
    iShown = image;
    iScaleToFill = fill;
    const QSize area = contentsRect().size();
    if (image.isNull() || area.isEmpty()) {
        setPixmap(image);
        return;
    }
    if (fill) {
        setPixmap(image.scaled(area, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    } else if (image.width() > area.width() || image.height() > area.height()) {
        setPixmap(image.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation));  // down only
    } else {
        setPixmap(image);
    }
}

void NorvanePrefsImageView::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Scales again from the remembered original; starting from the pixmap on display would lose
    // detail with each resize.
    showImage(iShown, iScaleToFill);
}

// The tool tip is built from iImagePath, so callers that have a path must store it before calling.
// A null image clears both the custom picture and the path and brings back the blue default.
void NorvanePrefsImageView::setImage(const QPixmap& image)
{
    if (!image.isNull()) {
        iCustomImage = image;
        showImage(image, false);
    } else {
        iCustomImage = QPixmap();
        iImagePath.clear();
        setDefaultImage();
    }
    setToolTip(iImagePath.isEmpty() ? QStringLiteral("Drop your default image here") : iImagePath);
}

bool NorvanePrefsImageView::setImagePath(const QString& path)
{
    QImageReader reader(path);
    const QImage image = reader.read();
    // A file that cannot be decoded changes nothing: the earlier picture and path both stay.
    if (image.isNull()) return false;
    iImagePath = path;
    setImage(QPixmap::fromImage(image));
    return true;
}

void NorvanePrefsImageView::setImagePathAsUTF8String(const char* path)
{
    if (path && path[0])
        setImagePath(QString::fromUtf8(path));
    else
        setImage(QPixmap());
}

// The path is cleared first, so a picture dropped without a file does not keep the name of the one
// before. imageChanged is emitted only here, which lets listeners tell a user's drop from a
// picture set by the program.
void NorvanePrefsImageView::concludeDragOperation(const QStringList& files, const QPixmap& image)
{
    iImagePath.clear();
    if (!files.isEmpty()) iImagePath = files.front();
    setImage(image);
    emit imageChanged();
}

void NorvanePrefsImageView::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (data->hasImage() || data->hasUrls()) event->acceptProposedAction();
}

void NorvanePrefsImageView::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    QStringList files;
    // Only local files count; other addresses are left out, and a drop holding nothing else is
    // refused below unless it carries image data.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files.append(url.toLocalFile());
    QPixmap image;
    if (data->hasImage()) image = qvariant_cast<QPixmap>(data->imageData());
    // Image data in the drop wins over the file, which is read only when there is none. Of several
    // files the first alone is used, both here and for the stored path.
    if (image.isNull() && !files.isEmpty()) image.load(files.front());
    if (image.isNull()) return;
    event->acceptProposedAction();
    concludeDragOperation(files, image);
}

// ---- ZetLinkField --------------------------------------------------------------------------

ZetLinkField::ZetLinkField(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);  // over the whole field
    setTextFormat(Qt::RichText);
    // With text interaction off, the label does not handle the link itself, and the press is dealt
    // with in mousePressEvent.
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void ZetLinkField::setHyperlinkText(const QString& text)
{
    setHyperlinkText(text, text);
}

void ZetLinkField::setHyperlinkText(const QString& text, const QString& url)
{
    iUrl = url;
    // Both values are escaped because the label shows rich text. The two-argument arg() fills both
    // places in one pass, so a sequence such as %2F in the address is not mistaken for a place
    // marker.
    setText(QStringLiteral("<a href=\"%1\" style=\"color:#0000ff; text-decoration:underline;\">%2</a>")
                .arg(url.toHtmlEscaped(), text.toHtmlEscaped()));
}

void ZetLinkField::mousePressEvent(QMouseEvent* event)
{
    // Without a browser the user is told the address in a sheet.
    if (!iUrl.isEmpty()) UI_OpenURL(QUrl(iUrl), window());
    event->accept();  // not passed on
}

// ---- NorvanePrefsPane ------------------------------------------------------------------------

NorvanePrefsPane::NorvanePrefsPane(UiBundle* bundle) : UiPreferencePane(bundle), iBundle(bundle)
{
    // The result is kept so that the destructor stops the libraries only if this start succeeded.
    iLibrariesStarted = ZetStartLibraries(ZetLibraries::Network);
}

NorvanePrefsPane::~NorvanePrefsPane()
{
    if (iQuickTimePrefsController) iQuickTimePrefsController->prefPaneDone();
    // A connection attempt still running is cancelled, and its worker (which
    // is inside the client library) is let finish before the library stops:
    // it hands its last step to the main thread, which runs here.
    std::weak_ptr<QonConnection> running = iConnector ? iConnector->connection() : nullptr;
    if (iConnector) iConnector->cancel(nullptr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The weak pointer expires when the last owner lets go of the connection. Until then the main
    // run loop is turned in steps of 10 ms so that the worker's final step can run. Off the main
    // thread the wait is skipped, and after 15 seconds teardown goes on regardless.
    while (!running.expired() && UI_IsMainThread() && std::chrono::steady_clock::now() < limit)
        UI_MainRunLoop()->waitAndRun(std::chrono::milliseconds(10));
    // A search of the connect dialog holds the dialog through its finder:
    // it ends here, with the dialog's sheet, so that neither outlives the
    // pane (nor the library stopped below).
    if (iConnectDialog) {
        iConnectDialog->cancel(nullptr);
        iConnectDialog->windowWillClose();
    }
    if (iGrabParamEditor) iGrabParamEditor->hide();
    if (iErrorPanel) UI_EndSheet(iErrorPanel, 0);
    // The dialog and the connector hold the tab as their client and observer:
    // they go first, so the tabs go with the pane.
    iConnectDialog.reset();
    iConnector.reset();
    iGrabParamEditor.reset();
    // The controllers are bound to widgets of the loaded interface, so they are released before
    // it.
    iQuickTimePrefsController.reset();
    iDevicePrefsController.reset();
    iTopLevelNibObjects.reset();
    if (iLibrariesStarted) ZetStopLibraries(ZetLibraries::Network);
}

QWidget* NorvanePrefsPane::assignMainView()
{
    // The interface file refers to these classes by name, so they must be registered before it is
    // loaded.
    UI_RegisterWidgetClass<NorvanePrefsView>(QStringLiteral("NorvanePrefsView"));
    UI_RegisterWidgetClass<NorvanePrefsImageView>(QStringLiteral("NorvanePrefsImageView"));
    UI_RegisterWidgetClass<ZetLinkField>(QStringLiteral("ZetLinkField"));
    ZetQuickTimePrefs_RegisterWidgetClasses();
    UI_RegisterWidgetClass<NorvanePrefsStepper>(QStringLiteral("NorvanePrefsStepper"));
    QString error;
    iTopLevelNibObjects = UI_LoadInterface(iBundle, QStringLiteral("NorvanePrefsPane"), this,
                                           {UI_OUTLET(iMainView), UI_OUTLET(iTabView), UI_OUTLET(iSoftwareVersionText),
                                            UI_OUTLET(iDriverVersionText), UI_OUTLET(iNorvaneLinkText),
                                            UI_OUTLET(iErrorPanel), UI_OUTLET(iErrorText)},
                                           &error);
    if (!iTopLevelNibObjects) return nullptr;
    // The tab controllers are objects of the interface: made, tied and woken here.
    iDevicePrefsController = ZetDevicePrefsController::create(this);
    iQuickTimePrefsController = ZetQuickTimePrefsController::create(this);
    // The chain stops at the first failure and error keeps its message. Neither controller is
    // woken until both have their outlets and actions.
    if (!iDevicePrefsController || !iQuickTimePrefsController ||
        !iDevicePrefsController->bindOutlets(*iTopLevelNibObjects, &error) ||
        !iQuickTimePrefsController->bindOutlets(*iTopLevelNibObjects, &error) ||
        !iTopLevelNibObjects->connectActions(iDevicePrefsController.get(), QStringLiteral("DevicePrefsController"),
                                             &error) ||
        !iTopLevelNibObjects->connectActions(iQuickTimePrefsController.get(),
                                             QStringLiteral("QuickTimePrefsController"), &error)) {
        qWarning("NorvanePrefsPane: %s", qPrintable(error));
        // After a failed tie-up the controllers are null, which is why the other methods test them
        // before use.
        iDevicePrefsController.reset();
        iQuickTimePrefsController.reset();
        iTopLevelNibObjects.reset();
        return nullptr;
    }
    iDevicePrefsController->awakeFromNib();
    iQuickTimePrefsController->awakeFromNib();
    // The starting tab is recorded before the signal is connected, so that tabChanged has a page
    // to compare the first switch with.
    iSelectedTab = iTabView->currentWidget() ? iTabView->currentWidget()->property("identifier").toString() : QString();
    QObject::connect(iTabView, &QTabWidget::currentChanged, this, [this](int index) { tabChanged(index); });
    return iMainView;
}

void NorvanePrefsPane::mainViewDidLoad()
{
    if (!iMainView) return;
    // The link keeps its right edge where the interface file put it.
    const int oldWidth = iNorvaneLinkText->width();
    iNorvaneLinkText->setHyperlinkText(QString::fromLatin1(kNorvaneWebAddress));
    // Only a label outside a layout is moved by hand, as a layout would set its position again.
    // With x 300 and width 200 the right edge is at 500; if the text needs 150, x becomes 350.
    if (!iNorvaneLinkText->parentWidget() || !iNorvaneLinkText->parentWidget()->layout()) {
        iNorvaneLinkText->adjustSize();
        iNorvaneLinkText->move(iNorvaneLinkText->x() + oldWidth - iNorvaneLinkText->width(), iNorvaneLinkText->y());
    }
    iSoftwareVersionText->setText(QString::asprintf("%d.%d.%d.%d", kSoftwareVersion[0], kSoftwareVersion[1],
                                                    kSoftwareVersion[2], kSoftwareVersion[3]));
    const std::string driver = NorvanePrefsPane_DriverVersion();
    // With no version found, the label keeps the text from the interface file.
    if (!driver.empty()) iDriverVersionText->setText(QString::fromStdString(driver));
}

void NorvanePrefsPane::willSelect() {}

void NorvanePrefsPane::didSelect()
{
    if (iQuickTimePrefsController) iQuickTimePrefsController->updateNetworkDevices();
}

QWidget* NorvanePrefsPane::window() const
{
    return iMainView ? iMainView->window() : nullptr;
}

ZetGrabParamEditor* NorvanePrefsPane::grabParamEditor()
{
    // Made at the first request and owned by the pane; callers get a plain pointer that is valid
    // only as long as the pane. If creation fails, the next call tries again.
    if (!iGrabParamEditor) iGrabParamEditor = ZetGrabParamEditor::create(iBundle);
    return iGrabParamEditor.get();
}

std::shared_ptr<QonConnectDialog> NorvanePrefsPane::connectDialog()
{
    if (!iConnectDialog) iConnectDialog = QonConnectDialog::connectDialogWithBundle(iBundle);
    return iConnectDialog;
}

std::shared_ptr<QonConnector> NorvanePrefsPane::connector()
{
    // Credentials typed in the pane always go to the keychain: the video
    // sources log in to remembered grabbers with stored credentials only.
    if (!iConnector) {
        iConnector = QonConnector::connectorWithBundle(iBundle);
        if (iConnector) iConnector->setMustStorePassword(true);
    }
    return iConnector;
}

void NorvanePrefsPane::errorMessage(const QString& text)
{
    if (!iErrorPanel) return;
    iErrorText->setText(text);
    // The callback holds a bare pointer to the pane, so the sheet must not outlast it; the
    // destructor ends it.
    UI_BeginSheet(iErrorPanel, window(), [this](QWidget* sheet, int code) { sheetDone(sheet, code); });
}

void NorvanePrefsPane::formatErrorMessage(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 bytes is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    errorMessage(QString::fromUtf8(text));
}

// Looks for the most basic obstacle first: no known path, no folder, a folder that cannot be
// written, then the caller's error number, and last a general sentence. A folder problem therefore
// hides the error passed in, and zero means that the caller has none to give.
QString NorvanePrefsPane_SaveFailureReason(const char* fileName, int error)
{
    char path[4096];
    if (!FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, fileName, path, sizeof path))
        return QStringLiteral("the Preferences folder is unknown");
    const std::string file(path);
    const size_t slash = file.rfind('/');
    // For a file directly under the root, such as "/a.plist", the part before the slash is empty,
    // so "/" is named explicitly.
    const std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
    const QString fileText = QString::fromStdString(file);
    const QString folderText = QString::fromStdString(folder);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QStringLiteral("the folder %1 cannot be created").arg(folderText);
    if (access(folder.c_str(), W_OK) != 0)
        return QStringLiteral("%1: %2").arg(folderText, QString::fromLocal8Bit(std::strerror(errno)));
    if (error != 0) return QStringLiteral("%1: %2").arg(fileText, QString::fromLocal8Bit(std::strerror(error)));
    return QStringLiteral("%1 cannot be written").arg(fileText);
}

void NorvanePrefsPane::saveFailed(const QString& what, const char* fileName, int error)
{
    errorMessage(QStringLiteral("%1 could not be saved (%2).")
                     .arg(what, NorvanePrefsPane_SaveFailureReason(fileName, error)));
}

QString NorvanePrefsPane::errorText() const
{
    return iErrorText ? iErrorText->text() : QString();
}

void NorvanePrefsPane::hideErrorMessage(QObject*)
{
    UI_EndSheet(iErrorPanel, 0);
}

void NorvanePrefsPane::sheetDone(QWidget* sheet, int)
{
    if (sheet) sheet->hide();  // ordered out
}

void NorvanePrefsPane::tabViewWillSelect(const QString& identifier)
{
    // The device tab is reloaded each time it is chosen, so it shows current values instead of
    // those from its last visit.
    if (identifier == QLatin1String("gp") && iDevicePrefsController) iDevicePrefsController->reloadDevicePrefs();
}

void NorvanePrefsPane::tabViewDidSelect(const QString& identifier)
{
    if (identifier == QLatin1String("qt") && iQuickTimePrefsController)
        iQuickTimePrefsController->updateNetworkDevices();
}

void NorvanePrefsPane::tabChanged(int index)
{
    // The index is -1 when no tab is left; widget() then gives null and the identifier is empty,
    // which matches neither tab.
    QWidget* page = iTabView->widget(index);
    const QString identifier = page ? page->property("identifier").toString() : QString();
    // A signal for the page already shown is dropped, which avoids a needless reload.
    if (identifier == iSelectedTab) return;
    iSelectedTab = identifier;
    // The page is already current; it is painted only after both run.
    tabViewWillSelect(identifier);
    tabViewDidSelect(identifier);
}

// ---- The plug-in's principal class -----------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) const UiPaneBundleInfo HalcyxPaneBundleInfo = {
    kNorvanePrefsPaneBundle, "NorvanePrefsPane"};

namespace {
// Initialising this constant registers the pane's factory as the plug-in is loaded, before anyone
// can ask for the class. The name must equal the one in HalcyxPaneBundleInfo; the bool exists only
// to give the call a place to run.
const bool g_registered = [] {
    UI_RegisterPaneClass(QStringLiteral("NorvanePrefsPane"),
                         [](UiBundle* bundle) -> UiPreferencePane* { return new NorvanePrefsPane(bundle); });
    return true;
}();
}  // namespace
