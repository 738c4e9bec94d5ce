// The device-information panel: its layout measured from the interface
// file, the rows chosen by device kind, the statistics texts, the refresh
// timer, and the panel's saved top-left corner.
#include "mac/gui/ZetDeviceInfoSheet.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetDevicePreview.h"

#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kCapsTemperature = 0x20000;
// Seconds, shared by all panels. It is read when a timer is started, so a change does not affect
// one already running.
double gUpdateInterval = 2.0;

// Pictures of local grabbers and boards by product type, and of network
// grabbers by device type (our own drawings, one per family).
constexpr int kLocalImageCount = 32;
// An exclusive bound: network indices 1 to 33 have a picture, 0 has none.
constexpr int kNetworkImageCount = 34;
const char* LocalImage(int index)
{
    switch (index) {
    case 18: return "DeviceBuiltIn";  // built-in VGA grabber
    case 19: return "DevicePCIe";     // PCIe capture board
    case 20: return "DeviceBuiltIn";  // built-in video grabber
    default: return nullptr;
    }
}
const char* NetworkImage(int index)
{
    return index >= 1 && index < kNetworkImageCount ? "DeviceNetwork" : nullptr;
}

// The settings take observers as shared pointers, while the sheet itself is held by a unique_ptr.
// This small object is shared in its place, and its pointer back is cleared when the sheet goes,
// so a late notification does nothing.
class PrefsForwarder : public ZetPrefsObserver {
public:
    explicit PrefsForwarder(ZetDeviceInfoSheet* sheet) : sheet_(sheet) {}
    void prefsItemChanged(int item, ZetSettings* from) override
    {
        if (sheet_) sheet_->prefsItemChanged(item, from);
    }
    ZetDeviceInfoSheet* sheet_;
};

}  // namespace

// Works from its arguments alone. Without statistics a running capture shows "calculating..." and
// any other state "-"; with statistics, a rate of zero shows "-". A NULL unit or temperature also
// gives "-".
ZetDeviceInfoTexts ZetDeviceInfo_Texts(bool haveStats, const _ZetCaptureStatistics& stats, int32_t state,
                                       const _ZetDataRateUnit* unit, const double* temperature)
{
    ZetDeviceInfoTexts t;
    if (haveStats) {
        t.frameRate = stats.framesPerSecond > 0 ? QString::asprintf("%.1f fps", stats.framesPerSecond)
                                                : QStringLiteral("-");
        // The unit's format receives a double and then a C string, so it must have conversions for
        // these two in that order. The divisor is checked first to keep zero out of the division.
        t.dataRate = stats.bytesReceivedPerSecond > 0 && unit && unit->divisor > 0
                         ? QString::asprintf(unit->format, stats.bytesReceivedPerSecond / unit->divisor, unit->name)
                         : QStringLiteral("-");
    } else {
        t.frameRate = t.dataRate =
            state == ZetCaptureState_Capturing ? QStringLiteral("calculating...") : QStringLiteral("-");
    }
    t.temperature = temperature ? QString::asprintf("%.1f ", *temperature) + QString::fromUtf8("\u00B0C")
                                : QStringLiteral("-");
    return t;
}

// At most one of the two results is true, as one needs a network grabber and the other excludes
// it. The panel relies on this: both rows share the height of a single extra row.
void ZetDeviceInfo_Rows(bool networkGrabber, uint32_t caps, bool* dataRate, bool* temperature)
{
    *dataRate = networkGrabber;
    *temperature = !networkGrabber && (caps & kCapsTemperature) != 0;
}

// Bits 16 to 23 give the kind and the low 16 bits the index; the top byte is ignored. For example
// 0x00010013 is kind 1, index 19, hence "DevicePCIe", and 0x00020005 is kind 2, index 5, hence
// "DeviceNetwork". An empty string means no picture.
QString ZetDeviceInfo_ImageName(uint32_t productId)
{
    const uint32_t kind = (productId >> 16) & 0xFF;
    const int index = static_cast<int>(productId & 0xFFFF);
    const char* name = nullptr;
    if ((kind == 1 || kind == 5) && index < kLocalImageCount)
        name = LocalImage(index);
    else if (kind == 2 && index < kNetworkImageCount)
        name = NetworkImage(index);
    return name ? QString::fromLatin1(name) : QString();
}

// ---- Creation ----------------------------------------------------------------------------------

std::unique_ptr<ZetDeviceInfoSheet> ZetDeviceInfoSheet::deviceInfoSheet(const UiBundle* bundle)
{
    std::unique_ptr<ZetDeviceInfoSheet> s(new ZetDeviceInfoSheet);
    // A sheet whose loading failed can be destroyed at once: the destructor deals with the timer,
    // the forwarder and the settings, none of which are set yet.
    if (!s->Load(bundle)) return nullptr;
    return s;
}

std::unique_ptr<ZetDeviceInfoSheet> ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(
    std::shared_ptr<ZetSettings> prefs, ZetDeviceInfoSheetObserver* observer, const UiBundle* bundle)
{
    auto s = deviceInfoSheet(bundle);
    if (!s) return nullptr;
    // Also moves the panel to its saved corner, so the sheet is returned already in place.
    s->setPrefs(std::move(prefs));
    s->setObserver(observer);
    return s;
}

void ZetDeviceInfoSheet::setUpdateInterval(double seconds)
{
    gUpdateInterval = seconds;
}

bool ZetDeviceInfoSheet::Load(const UiBundle* bundle)
{
    iBundle = bundle;
    QString error;
    iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("DeviceInfoSheet"), this,
        {UI_OUTLET(iDeviceInfoPanel), UI_OUTLET(iDeviceImage), UI_OUTLET(iDeviceHardware), UI_OUTLET(iDeviceLocation),
         UI_OUTLET(iDeviceSerialNumber), UI_OUTLET(iDeviceVideoMode), UI_OUTLET(iDeviceFrameRate),
         UI_OUTLET(iDeviceDataRate), UI_OUTLET(iDeviceDataRateLabel), UI_OUTLET(iDeviceTemperature),
         UI_OUTLET(iDeviceTemperatureLabel), UI_OUTLET(iDeviceInfoBox), UI_OUTLET(iNoDeviceBox)},
        &error);
    if (!iTopLevelNibObjects) {
        std::fprintf(stderr, "DeviceInfoSheet: %s\n", qPrintable(error));
        return false;
    }
    // This step uses the outlets without checking them, so it runs after a successful load and not
    // before.
    AwakeFromNib();
    return true;
}

void ZetDeviceInfoSheet::AwakeFromNib()
{
    // Changing window flags hides a visible widget, so this is done before the panel is first
    // shown.
    iDeviceInfoPanel->setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // A floating panel: it never takes the keyboard from the capture window,
    // whose menu shortcuts must go on working while it shows.
    iDeviceInfoPanel->setAttribute(Qt::WA_ShowWithoutActivating);
    iDeviceInfoPanel->installEventFilter(this);
    iDeviceImage->setAlignment(Qt::AlignCenter);
    // The measurements from here on must be taken before anything is resized, as later sizes are
    // computed from them. This one is the right edge of the picture, its left margin included: x
    // 10 and width 100 give 110.
    iDeviceImageWidth = iDeviceImage->x() + iDeviceImage->width();
    // The distance from one row to the next, added to the height when the extra row shows.
    iExtraHeight = iDeviceDataRate->y() - iDeviceFrameRate->y();
    iNoDeviceSize = iNoDeviceBox->size();
    // The size for a device without a picture; setDevice adds the picture's share back when there
    // is one.
    iBaseDeviceInfoSize = QSize(iDeviceInfoBox->width() - iDeviceImageWidth, iDeviceInfoBox->height());
    iValueWidth = iDeviceHardware->width();
    if (QWidget* text = iDeviceInfoBox->findChild<QWidget*>(QStringLiteral("iDeviceTextBox")))
        iTextBoxWidth = text->width();
    iDeviceInfoBox->hide();
    iNoDeviceBox->show();
    SetContentSize(iNoDeviceSize);
}

ZetDeviceInfoSheet::~ZetDeviceInfoSheet()
{
    // The timer's callback holds a plain pointer to this sheet, so it is stopped before the
    // members go.
    stopDeviceInfoUpdateTimer();
    // Cleared before the removal, because the settings may still hold the forwarder after this
    // sheet is gone.
    if (auto* f = static_cast<PrefsForwarder*>(iPrefsForwarder.get())) f->sheet_ = nullptr;
    if (iPrefs) iPrefs->removeObserver(iPrefsForwarder.get(), ZetPrefsItem_DataRateUnit);
}

// NULL without settings, or when they are not a ZetPrefs. The panel's corner is then neither
// restored nor saved.
ZetDefaults* ZetDeviceInfoSheet::Defaults() const
{
    auto* prefs = dynamic_cast<ZetPrefs*>(iPrefs.get());
    return prefs ? prefs->userDefaults() : nullptr;
}

QLabel* ZetDeviceInfoSheet::field(const char* name) const
{
    return iTopLevelNibObjects->find<QLabel>(QString::fromLatin1(name));
}

// ---- Settings and observer ------------------------------------------------------------------------

void ZetDeviceInfoSheet::setPrefs(std::shared_ptr<ZetSettings> prefs)
{
    // One forwarder serves the sheet for its whole life and moves from the old settings to the new
    // ones.
    if (!iPrefsForwarder) iPrefsForwarder = std::make_shared<PrefsForwarder>(this);
    std::shared_ptr<ZetSettings> old;
    {
        // The lock covers the swap alone. A notification leads to updateCaptureStatistics, which
        // takes the same mutex, so observers are removed and added after it is released.
        std::lock_guard<std::mutex> l(iLock);
        old = std::exchange(iPrefs, prefs);
    }
    if (old) old->removeObserver(iPrefsForwarder.get(), ZetPrefsItem_DataRateUnit);
    if (prefs) prefs->addObserver(iPrefsForwarder, ZetPrefsItem_DataRateUnit);
    updateCaptureStatistics();
    ZetDefaults* d = Defaults();
    double left = 0, top = 0;
    // Both coordinates must be stored; with one missing the panel stays where it is.
    if (d && d->getDouble(ZetDeviceInfoLeftPosKey, &left) && d->getDouble(ZetDeviceInfoTopPosKey, &top))
        setTopLeftPoint(QPointF(left, top));
}

// The arguments are not needed: the forwarder is registered for the data rate unit and nothing
// else.
void ZetDeviceInfoSheet::prefsItemChanged(int, ZetSettings*)
{
    updateCaptureStatistics();
}

// ---- The device ---------------------------------------------------------------------------------------

void ZetDeviceInfoSheet::setDevice(std::shared_ptr<ZetCapture> capture)
{
    // Covers NULL after NULL too.
    if (capture == iCapture) return;
    iCapture = std::move(capture);
    if (!iCapture) {
        stopDeviceInfoUpdateTimer();
        iDeviceInfoBox->hide();
        iNoDeviceBox->show();
        SetContentSize(iNoDeviceSize);
        return;
    }
    // A capture passed in here must have a device; it is used from here on without a check.
    auto dev = iCapture->device();
    const QString hardware = QString::fromStdString(dev->productNameString());
    const QString serial = QString::fromStdString(dev->serialNumberString());
    const QString location = QString::fromStdString(dev->locationString());
    // The value column takes the device's texts at the panel's font; only
    // texts longer than the widest column end in "…", whole in the tooltip.
    const int wider = FitValueColumn({hardware, serial, location});
    ZetSetTruncatingText(iDeviceHardware, hardware);
    ZetSetTruncatingText(iDeviceSerialNumber, serial);
    ZetSetTruncatingText(iDeviceLocation, location);

    const QString image = ZetDeviceInfo_ImageName(dev->productId());
    const QPixmap picture =
        image.isEmpty() ? QPixmap() : (iBundle ? iBundle : UiBundle::mainBundle())->imageNamed(image);
    iDeviceImage->setPixmap(picture);
    iDeviceImage->setVisible(!picture.isNull());
    QWidget* text = iDeviceInfoBox->findChild<QWidget*>(QStringLiteral("iDeviceTextBox"));
    // Without a picture the texts move to the left edge, into the space it would have taken.
    if (text) text->move(picture.isNull() ? 0 : iDeviceImageWidth, 0);

    // With a base of 300 x 120, a column 40 wider, a picture edge at 110 and a row distance of 18,
    // the panel becomes 450 x 138. Starting from the base each time keeps one device's additions
    // out of the next one's size.
    QSize size = iBaseDeviceInfoSize;
    size.rwidth() += wider;
    if (!picture.isNull()) size.rwidth() += iDeviceImageWidth;
    ZetDeviceInfo_Rows(dev->isNetworkGrabber(), dev->capabilities(), &iHaveDataRate, &iHaveTemperature);
    iDeviceDataRate->setVisible(iHaveDataRate);
    iDeviceDataRateLabel->setVisible(iHaveDataRate);
    iDeviceTemperature->setVisible(iHaveTemperature);
    iDeviceTemperatureLabel->setVisible(iHaveTemperature);
    if (iHaveDataRate || iHaveTemperature) size.rheight() += iExtraHeight;

    // A running timer is kept when one capture replaces another, since each tick reads iCapture
    // afresh. The first tick comes a full interval later; until then the video mode line keeps its
    // text unless setVideoModeString changes it.
    if (!iDeviceInfoUpdateTimer) {
        iDeviceInfoUpdateTimer =
            UI_ScheduleTimer(gUpdateInterval, true, [this](const UiTimerRef&) { updateDeviceInfo(); });
    }
    // Comes after ZetDeviceInfo_Rows, because it reads iHaveTemperature to decide whether to ask
    // the device.
    updateCaptureStatistics();
    iDeviceInfoBox->resize(size);
    iDeviceInfoBox->show();
    iNoDeviceBox->hide();
    SetContentSize(size);
}

void ZetDeviceInfoSheet::updateDeviceInfo()
{
    if (!iCapture) return;
    ioctl_videomode mode{};
    // A mode with zero width or height counts as no signal even when the call succeeds.
    if (iCapture->device()->getVideoMode(&mode) && mode.width && mode.height)
        ZetSetTruncatingText(iDeviceVideoMode, QString::fromStdString(ZetDevice::formatVideoMode(&mode)));
    else
        ZetSetTruncatingText(iDeviceVideoMode, QStringLiteral("No signal detected"));
    updateCaptureStatistics();
}

// The text lasts until the next timer tick, when updateDeviceInfo writes the mode reported by the
// device over it.
void ZetDeviceInfoSheet::setVideoModeString(const std::string& text)
{
    ZetSetTruncatingText(iDeviceVideoMode, QString::fromStdString(text));
}

void ZetDeviceInfoSheet::updateCaptureStatistics()
{
    if (!iCapture) return;
    _ZetCaptureStatistics stats{};
    const bool have = iCapture->getCaptureStatistics(&stats);
    const _ZetDataRateUnit* unit = nullptr;
    {
        // Guards against setPrefs exchanging the settings during the read.
        std::lock_guard<std::mutex> l(iLock);
        if (iPrefs) unit = iPrefs->dataRateUnit();
    }
    double celsius = 0;
    // The device is not asked for its temperature when that row is hidden.
    const bool temperature = iHaveTemperature && iCapture->device()->getTemperature(&celsius);
    const ZetDeviceInfoTexts t =
        ZetDeviceInfo_Texts(have, stats, iCapture->state(), unit, temperature ? &celsius : nullptr);
    iDeviceFrameRate->setText(t.frameRate);
    iDeviceDataRate->setText(t.dataRate);
    iDeviceTemperature->setText(t.temperature);
}

// May be called repeatedly. The reference is cleared as well, since setDevice starts a new timer
// when it finds none.
void ZetDeviceInfoSheet::stopDeviceInfoUpdateTimer()
{
    if (iDeviceInfoUpdateTimer) iDeviceInfoUpdateTimer->invalidate();
    iDeviceInfoUpdateTimer = nullptr;
}

// Returns how much wider the column is than in the interface file. With a laid-out width of 200, a
// text of 250 pixels gives 254 and returns 54; one of 600 is held to 480 and returns 280. A column
// laid out wider than 480 keeps its own width.
int ZetDeviceInfoSheet::FitValueColumn(const QStringList& texts)
{
    // Wide enough for the longest text, within reason (a name from a
    // network grabber is the grabber's to choose).
    constexpr int kWidestColumn = 480;
    // Starting from the laid-out width, not the present one, lets the column shrink again after a
    // device with long names.
    int width = iValueWidth;
    for (const QString& text : texts)
        width = std::max(width, iDeviceHardware->fontMetrics().horizontalAdvance(text) + 4);
    width = std::min(width, std::max(iValueWidth, kWidestColumn));
    // All values get the same width, including those whose text is set later.
    for (QLabel* value : {iDeviceHardware, iDeviceLocation, iDeviceSerialNumber, iDeviceVideoMode, iDeviceFrameRate,
                          iDeviceDataRate, iDeviceTemperature})
        value->resize(width, value->height());
    if (QWidget* text = iDeviceInfoBox->findChild<QWidget*>(QStringLiteral("iDeviceTextBox")))
        text->resize(iTextBoxWidth + width - iValueWidth, text->height());
    return width - iValueWidth;
}

// ---- The panel ------------------------------------------------------------------------------------------

void ZetDeviceInfoSheet::SetContentSize(QSize size)
{
    // Qt keeps the top-left corner when a window is resized: the top edge stays.
    iDeviceInfoPanel->setFixedSize(size);
}

bool ZetDeviceInfoSheet::isVisible() const
{
    return iDeviceInfoPanel->isVisible();
}

// Takes effect at the next showPanel; a panel already on screen keeps its present parent.
void ZetDeviceInfoSheet::setOwnerWindow(QWidget* window)
{
    iOwnerWindow = window;
}

void ZetDeviceInfoSheet::showPanel()
{
    // A panel that belongs to its capture window: the windowing system keeps
    // it in front of that window, however the window is raised or activated.
    if (iOwnerWindow && iOwnerWindow->windowHandle()) {
        // Asking for the id makes Qt create the native window; before that windowHandle() would be
        // NULL and no parent could be set.
        iDeviceInfoPanel->winId();
        if (QWindow* panel = iDeviceInfoPanel->windowHandle())
            panel->setTransientParent(iOwnerWindow->windowHandle());
    }
    iDeviceInfoPanel->show();
    iDeviceInfoPanel->raise();
}

// May be called again with the same actions: those the panel already has are skipped.
void ZetDeviceInfoSheet::shareShortcuts(const QList<QAction*>& menus)
{
    // Actions added to a window answer their shortcuts while it is active.
    for (QAction* a : menus)
        if (!iDeviceInfoPanel->actions().contains(a)) iDeviceInfoPanel->addAction(a);
}

// Hiding sends no close event, so the refresh timer runs on and the observer is not told. close()
// below does both through eventFilter.
void ZetDeviceInfoSheet::hidePanel()
{
    iDeviceInfoPanel->hide();
}

void ZetDeviceInfoSheet::close()
{
    iDeviceInfoPanel->close();
}

QPointF ZetDeviceInfoSheet::topLeftPoint() const
{
    // The corner of the frame, title bar included. QWidget::move places the same corner, so a
    // saved point brings the panel back without a shift.
    return iDeviceInfoPanel->frameGeometry().topLeft();
}

void ZetDeviceInfoSheet::setTopLeftPoint(QPointF point)
{
    iDeviceInfoPanel->move(point.toPoint());
}

// Centres frame on frame. A window at x 100 with width 800 and a panel 300 wide give 100 + 400 -
// 150 = 350. Without a window the panel stays put.
void ZetDeviceInfoSheet::center(QWidget* window)
{
    if (!window) return;
    const QRect w = window->frameGeometry();
    const QRect p = iDeviceInfoPanel->frameGeometry();
    const int x = static_cast<int>(w.x() + w.width() / 2.0 - p.width() / 2.0);
    const int y = static_cast<int>(w.y() + w.height() / 2.0 - p.height() / 2.0);
    iDeviceInfoPanel->move(x, y);
}

void ZetDeviceInfoSheet::WindowDidMove()
{
    ZetDefaults* d = Defaults();
    if (!d) return;
    const QPointF p = topLeftPoint();
    d->setDouble(ZetDeviceInfoLeftPosKey, p.x());
    d->setDouble(ZetDeviceInfoTopPosKey, p.y());
    d->synchronize();
}

bool ZetDeviceInfoSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == iDeviceInfoPanel) {
        // Moves that arrive while the panel is hidden, such as placing it before it is shown, are
        // not saved.
        if (event->type() == QEvent::Move && iDeviceInfoPanel->isVisible()) {
            WindowDidMove();
        } else if (event->type() == QEvent::Close) {
            stopDeviceInfoUpdateTimer();
            // The sheet is still used after this call returns, so the observer must not destroy it
            // from here.
            if (iObserver) iObserver->deviceInfoSheetWillClose();
        }
    }
    // The events are watched, not consumed: the panel still handles its own move and close.
    return QObject::eventFilter(watched, event);
}
