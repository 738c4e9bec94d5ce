// The device drawer's row preview: texts from the device, a small picture
// of the capture's frames while it captures.
#include "mac/gui/ZetDevicePreview.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageRep.h"

#include <QApplication>
#include <QEvent>
#include <QPixmap>

#include <algorithm>
#include <cstdio>

// ---- Text fields that truncate their tail ----------------------------------------------------

namespace {

// Keeps one device row current from the events of the capture it observes. The state, video mode
// and frame callbacks refresh the texts or the picture and then ask the table for a repaint, in
// which the cell places the view again. Texts pass through ZetSetTruncatingText(), which keeps the
// whole string in a label property and cuts it anew when the label's size or font changes.
// previewWithCapture() loads the interface before it attaches the capture, because attaching
// writes into the labels at once.
constexpr const char* kFullText = "zetFullText";

// Cuts from the stored full text, not from the shown one, so a label that grows again gets its
// lost characters back.
void Truncate(QLabel* label)
{
    const QString text = label->property(kFullText).toString();
    const QRect room = label->contentsRect();
    // A contents width of 100 with margin 2 and indent 5 leaves 100 - 4 - 5 = 91 pixels; a
    // negative indent counts as 0. A very narrow label can give a negative result, which is raised
    // to 0 for the cut.
    const int width = room.width() - 2 * label->margin() - (label->indent() > 0 ? label->indent() : 0);
    const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, std::max(width, 0));
    // Set only on a change: setText() can start a new layout, whose resize would come back here
    // through the event filter.
    if (label->text() != shown) label->setText(shown);
    const QString tip = shown == text ? QString() : text;
    if (label->toolTip() != tip) label->setToolTip(tip);
}

// Cuts a label's text again whenever its size or font changes.
class Truncation : public QObject {
public:
    static Truncation* instance()
    {
        // Made on first use with qApp as parent, so the QApplication must exist by then. The
        // filter has no state of its own, which lets one object serve many labels.
        static Truncation* one = new Truncation(qApp);
        return one;
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type t = event->type();
        if (t == QEvent::Resize || t == QEvent::FontChange || t == QEvent::StyleChange)
            if (auto* label = qobject_cast<QLabel*>(watched)) Truncate(label);
        // The event is not consumed; the label still handles it itself.
        return QObject::eventFilter(watched, event);
    }

private:
    using QObject::QObject;
};

}  // namespace

void ZetSetTruncatingText(QLabel* label, const QString& text)
{
    if (!label) return;
    // The property doubles as the mark of a label already set up, so policy and filter are
    // installed once. A null QString still makes a valid QVariant, so a label first given an empty
    // text counts as set up too.
    if (!label->property(kFullText).isValid()) {
        // The layout gives the label the room there is, not the whole text's.
        QSizePolicy policy = label->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        label->setSizePolicy(policy);
        label->setWordWrap(false);
        label->installEventFilter(Truncation::instance());
    }
    // Stored before the cut, since Truncate() reads its text from the property.
    label->setProperty(kFullText, text);
    Truncate(label);
}

QString ZetFullText(const QLabel* label)
{
    if (!label) return QString();
    const QVariant full = label->property(kFullText);
    return full.isValid() ? full.toString() : label->text();
}

// ---- The preview ---------------------------------------------------------------------------------

QString ZetDevicePreview_Description(uint32_t capabilities, const char* serialNumber, const char* grabberId)
{
    const char* serial = serialNumber ? serialNumber : "";
    if (!(capabilities & 0x400)) return QString::fromUtf8(serial);
    QStringList inputs;
    if (capabilities & 0x1) inputs << QStringLiteral("VGA");
    // Two bits share one name, so DVI appears once: capabilities 0x407 (0x400, 0x1, 0x2 and 0x4)
    // with serial "A1" give "A1 (VGA/DVI)".
    if (capabilities & (0x2 | 0x4)) inputs << QStringLiteral("DVI");
    if (capabilities & 0x4000) inputs << QStringLiteral("SDI");
    if (capabilities & 0x200) inputs << QStringLiteral("S-Video");
    if (inputs.isEmpty()) return QString::fromUtf8(grabberId ? grabberId : "");
    // Both values go into a single arg() call, so a "%2" inside the serial number is not taken for
    // a placeholder.
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(serial), inputs.join(QLatin1Char('/')));
}

std::shared_ptr<ZetDevicePreview> ZetDevicePreview::previewWithCapture(std::shared_ptr<ZetCapture> capture,
                                                                       QTableView* table, const UiBundle* bundle)
{
    // Plain new, because std::make_shared cannot reach the private constructor.
    std::shared_ptr<ZetDevicePreview> preview(new ZetDevicePreview);
    preview->iTableView = table;
    if (!preview->Load(bundle)) return nullptr;
    preview->setCapture(std::move(capture));
    return preview;
}

bool ZetDevicePreview::Load(const UiBundle* bundle)
{
    QString error;
    iTopLevelNibObjects = UI_LoadInterface(bundle, QStringLiteral("DevicePreview"), this,
                                           {UI_OUTLET(iView), UI_OUTLET(iImageView), UI_OUTLET(iModelName),
                                            UI_OUTLET(iDescription), UI_OUTLET(iVideoMode)},
                                           &error);
    if (!iTopLevelNibObjects) {
        std::fprintf(stderr, "DevicePreview: %s\n", qPrintable(error));
        return false;
    }
    updateDeviceInfo();  // what awakeFromNib does
    return true;
}

ZetDevicePreview::~ZetDevicePreview()
{
    // Goes to the base class directly and so skips the text refresh that this class's setCapture()
    // adds.
    ZetControllerBase::setCapture(nullptr);
    if (iView) {
        iView->hide();
        iView->setParent(nullptr);  // out of the table, without a redisplay
    }
    if (iImageView) iImageView->clear();
    iCurrentFrame.reset();
}

void ZetDevicePreview::setCapture(std::shared_ptr<ZetCapture> capture)
{
    // Compared before the base class takes the new capture over. Setting the same capture again
    // keeps the picture.
    if (capture != this->capture()) DropPicture();
    ZetControllerBase::setCapture(std::move(capture));
    updateDeviceInfo();
}

void ZetDevicePreview::updateDeviceInfo()
{
    auto dev = device();
    if (!dev) {
        // Emptied rather than left alone, so that the texts of a device that is gone do not stay
        // in the row.
        for (QLabel* field : {iModelName, iDescription, iVideoMode}) ZetSetTruncatingText(field, QString());
        return;
    }
    // A name longer than the drawer is wide ends in "…"; its tooltip holds it whole.
    ZetSetTruncatingText(iModelName, QString::fromStdString(dev->productNameString()));
    ZetSetTruncatingText(iDescription,
                         ZetDevicePreview_Description(dev->capabilities(), dev->serialNumber(), dev->grabberId()));
    ioctl_videomode mode{};
    ZetSetTruncatingText(iVideoMode, dev->getVideoMode(&mode) ? QString::fromStdString(ZetDevice::formatVideoMode(&mode))
                                                              : QStringLiteral("No signal"));
}

bool ZetDevicePreview::previewMode(ZetCapture*)
{
    return true;
}

bool ZetDevicePreview::hasPicture() const
{
    return iImageView->pixmap().isNull() == false;
}

void ZetDevicePreview::DropPicture()
{
    if (iImageView) iImageView->clear();
    iCurrentFrame.reset();
}

void ZetDevicePreview::ReloadTable()
{
    // The QPointer covers a table destroyed before its preview. update() only queues a paint, so
    // several requests in a row end in one.
    if (iTableView) iTableView->viewport()->update();
}

void ZetDevicePreview::handleStateChange(int32_t state, ZetCapture* source)
{
    ZetControllerBase::handleStateChange(state, source);
    updateDeviceInfo();
    // Any state but capturing also lets go of the held frame, not just of its picture.
    if (state != ZetCaptureState_Capturing) DropPicture();
    if (capture()) ReloadTable();
}

void ZetDevicePreview::handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source)
{
    ZetControllerBase::handleVideoModeChange(mode, input, source);
    updateDeviceInfo();
    ReloadTable();
}

void ZetDevicePreview::handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture*)
{
    // A frame that comes in after capturing has ended would bring back the picture
    // handleStateChange() dropped.
    if (iLastKnownState != ZetCaptureState_Capturing || !frame) return;
    const QImage image = ZetFrame_Image(*frame);
    if (image.isNull()) return;  // the previous picture stays
    // Before the first layout the label may have no size yet; its minimum size then stands in as
    // the box.
    const QSize box = iImageView->size().isEmpty() ? iImageView->minimumSize() : iImageView->size();
    // The shape is kept: a 1920x1080 image in a 160x120 box becomes 160x90.
    iImageView->setPixmap(QPixmap::fromImage(image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // Holding the frame keeps its record from the device until the next picture, a drop or the end
    // of the preview.
    iCurrentFrame = frame;
    ReloadTable();
}
