// The capture window's commands that take the picture out of the
// application: snapshots to BMP, JPEG, PNG and TIFF files through a save
// panel with a format pop-up, copying, printing fitted to the page, and
// recording into a movie with the nine on-picture indicators and the
// blinking toolbar item.
#include "mac/gui/ZetWindowSnapshot.h"

#include "mac/common/Classes/ZetAudio.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageRep.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetMovie.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"
#include "tobra/s_file.h"
#include "tobra/s_time.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QLayout>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPrintDialog>
#include <QSaveFile>
#include <QStyle>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

// ---- Formats, names and texts --------------------------------------------------------------

namespace {

const ZetImageFormat kImageFormats[ZetImageFormatCount] = {
    {"bmp", "BMP"},
    {"jpg", "JPEG"},
    {"png", "PNG"},
    {"tiff", "TIFF"},
};

// A recording over the movie writer.
class MovieRecording : public ZetWindowRecording {
public:
    explicit MovieRecording(std::shared_ptr<ZetMovie> movie) : iMovie(std::move(movie)) {}
    std::string fileName() const override { return iMovie->fileName(); }
    bool addFrame(const std::shared_ptr<ZetFrame>& frame) override { return iMovie->addFrame(frame); }
    void stop() override { iMovie->closeMovie(); }
    bool failed() const override { return iMovie->failed(); }
    std::string failureReason() const override
    {
        switch (iMovie->error()) {
        case ioErr: return "the file could not be written";
        case memFullErr: return "there was not enough memory";
        case codecErr: return "the encoder failed";
        case paramErr: return "a frame had no picture to encode";
        case noErr: return "the movie could not be written";
        default: return "the movie could not be written (error " + std::to_string(iMovie->error()) + ")";
        }
    }
    int64_t startTime() const override { return iMovie->startTime(); }
    std::shared_ptr<ZetAudioConsumer> audioConsumer() override { return iMovie; }

private:
    std::shared_ptr<ZetMovie> iMovie;
};

std::shared_ptr<ZetWindowRecording> DefaultMovie(const std::string& path, std::shared_ptr<ZetSettings> settings,
                                                 std::shared_ptr<ZetAudioFormatDescription> audio)
{
    auto movie = ZetMovie::movieWithFileName(path.c_str(), settings, std::move(audio));
    if (!movie) return nullptr;
    return std::make_shared<MovieRecording>(std::move(movie));
}

ZetWindowMovieFactory& MovieFactory()
{
    static ZetWindowMovieFactory factory;
    return factory;
}

}  // namespace

const ZetImageFormat* ZetWindowController_ImageFormats()
{
    return kImageFormats;
}

void ZetWindowController_SetMovieFactory(ZetWindowMovieFactory factory)
{
    MovieFactory() = std::move(factory);
}

int ZetImageFormatForExtension(const QString& extension)
{
    for (int i = 0; i < ZetImageFormatCount; i++)
        if (extension.compare(QLatin1String(kImageFormats[i].extension), Qt::CaseInsensitive) == 0) return i;
    if (extension.compare(QLatin1String("jpeg"), Qt::CaseInsensitive) == 0) return 1;
    if (extension.compare(QLatin1String("tif"), Qt::CaseInsensitive) == 0) return 3;
    return -1;
}

QString ZetSnapshotFileName(const QString& title)
{
    QString name;
    name.reserve(title.size());
    for (QChar c : title) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029;
        name += (control || u == '/' || u == '\\' || u == ':') ? QChar(u'_') : c;
    }
    // No hidden file, no "." or "..".
    qsizetype dots = 0;
    while (dots < name.size() && (name[dots] == QLatin1Char('.') || name[dots] == QLatin1Char(' '))) dots++;
    name.remove(0, dots);
    return name.isEmpty() ? QStringLiteral("Snapshot") : name;
}

bool ZetWriteSnapshot(const QImage& image, const QString& path, int index, QString* error)
{
    if (index < 0 || index >= ZetImageFormatCount || image.isNull()) {
        if (error) *error = QStringLiteral("no picture");
        return false;
    }
    // Encoded in memory first, where the writer's answer is its whole
    // result (a writer's own writes to a file can fail unseen: TIFF).
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    QImageWriter writer(&encoded, kImageFormats[index].writerFormat);
    // The picture as the window shows it: opaque.
    const QImage opaque = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_RGB32) : image;
    if (!writer.write(opaque)) {
        if (error) *error = writer.errorString();
        return false;
    }
    // Then written to a new file beside the target, which takes its place
    // only once every byte is on the disk: a failed overwrite leaves the
    // earlier file as it was, and the new one goes.
    const QByteArray& bytes = encoded.data();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    errno = 0;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    const int writeErrno = errno;
    if (!written || fsync(file.handle()) != 0) {
        const int code = written ? errno : writeErrno;
        if (error)
            *error = file.error() != QFileDevice::NoError ? file.errorString()
                                                          : QString::fromLocal8Bit(std::strerror(code ? code : EIO));
        return false;
    }
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

std::string ZetMovieFileName(const std::string& folder, const std::function<bool(const std::string&)>& exists)
{
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    base += "Capture";
    std::string name = base + ".mov";
    for (int n = 1; exists(name); n++) {
        if (n > 100000) return std::string();
        name = base + "_" + std::to_string(n) + ".mov";
    }
    return name;
}

bool ZetMakeMovieFolder(const std::string& folder, std::string* error)
{
    if (folder.empty()) {
        if (error) *error = "no folder is set";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        if (error) *error = "cannot be created (" + ec.message() + ")";
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        if (error) *error = std::string("cannot be written to (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

QString ZetRecIndicatorTimeText(int64_t start, int64_t now)
{
    if (start == 0 || start >= now) return QStringLiteral("00:00:00");
    const int64_t elapsed = now - start + 500;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(elapsed / 3600000),
                  static_cast<int>((elapsed / 60000) % 60), static_cast<int>((elapsed / 1000) % 60));
    return QString::fromLatin1(text);
}

QRectF ZetPrintPictureRect(QSizeF picture, QSizeF page)
{
    if (picture.isEmpty() || page.isEmpty()) return {};
    const QSizeF size = picture.scaled(page, Qt::KeepAspectRatio);
    return {(page.width() - size.width()) / 2, (page.height() - size.height()) / 2, size.width(), size.height()};
}

// ---- Print operation ------------------------------------------------------------------------

ZetPrintOperation::ZetPrintOperation(const QImage& image, QObject* parent)
    : QObject(parent), iPrinter(QPrinter::HighResolution), iDialog(new QPrintDialog(&iPrinter)), iImage(image)
{
    iDialog->installEventFilter(this);
}

bool ZetPrintOperation::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == iDialog && event->type() == QEvent::Show) {
        // The dialog's pop-ups (the printer's name first) are as wide as
        // their longest choice: squeezed by the dialog's layout they cut it.
        // The dialog fills them as it shows.
        bool grew = false;
        for (QComboBox* combo : iDialog->findChildren<QComboBox*>()) {
            if (combo->sizeAdjustPolicy() == QComboBox::AdjustToContents) continue;
            combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            grew = true;
        }
        if (grew) {
            if (QLayout* layout = iDialog->layout()) layout->activate();
            iDialog->resize(iDialog->size().expandedTo(iDialog->sizeHint()));
        }
    }
    return QObject::eventFilter(watched, event);
}

ZetPrintOperation::~ZetPrintOperation()
{
    delete iDialog.data();
}

bool ZetPrintOperation::run()
{
    QPainter painter;
    if (iImage.isNull() || !painter.begin(&iPrinter)) {
        std::fprintf(stderr, "print: cannot begin (%d)\n", int(iPrinter.printerState()));
        return false;
    }
    const QRectF page = iPrinter.pageLayout().paintRectPixels(iPrinter.resolution());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(ZetPrintPictureRect(iImage.size(), page.size()), iImage);
    return painter.end();
}

// ---- The sub-controller ------------------------------------------------------------------------

ZetWindowSnapshotController::ZetWindowSnapshotController(ZetWindowController& owner, ZetImageView* imageView,
                                                         const Outlets& outlets, const UiBundle* bundle)
    : iOwner(owner), iImageView(imageView), iImageFormatView(outlets.imageFormatView),
      iImageFormatPopUp(outlets.imageFormatPopUp)
{
    ZetPrefs* prefs = iOwner.prefs().get();
    for (int i = 0; i < ZetRecIndicatorCount; i++) {
        iRecIndicators[i] = outlets.recIndicators[i];
        iRecIndicators[i]->setVisible(prefs->recIndicatorAt(i) != 0);
    }
    iToolbarStopImage[0] = bundle->imageNamed(QStringLiteral("ToolbarStop"));
    iToolbarStopImage[1] = bundle->imageNamed(QStringLiteral("ToolbarStop1"));
    iToolbarRecordImage = bundle->imageNamed(QStringLiteral("ToolbarRecord"));
    int64_t type = 0;
    if (iOwner.defaults()->getInteger("SaveFileType", &type) && type >= 0 && type <= 3 &&
        type < iImageFormatPopUp->count())
        iImageFormatPopUp->setCurrentIndex(static_cast<int>(type));
    QObject::connect(iImageFormatPopUp, &QComboBox::activated, this, [this] { imageFormatChanged(); });
}

ZetWindowSnapshotController::~ZetWindowSnapshotController()
{
    stopRecordingAnimationTimer();
    EndPrintOperation();
    stopObserving();
}

void ZetWindowSnapshotController::startObserving(const std::shared_ptr<ZetWindowController>& owner)
{
    if (iObserving || !owner) return;
    iOwner.prefs()->addObserver(std::shared_ptr<ZetPrefsObserver>(owner, this), ZetPrefsItem_RecIndicators);
    iObserving = true;
}

void ZetWindowSnapshotController::stopObserving()
{
    if (!iObserving) return;
    iOwner.prefs()->removeObserver(this, ZetPrefsItem_RecIndicators);
    iObserving = false;
}

void ZetWindowSnapshotController::prefsItemChanged(int item, ZetSettings*)
{
    if (item != ZetPrefsItem_RecIndicators) return;
    for (int i = 0; i < ZetRecIndicatorCount; i++)
        iRecIndicators[i]->setVisible(iOwner.prefs()->recIndicatorAt(i) != 0);
}

std::optional<bool> ZetWindowSnapshotController::validateAction(const QString& a, bool haveFrame) const
{
    const bool noPrint = iPrintOperation == nullptr;
    if (a == QLatin1String("copyImage:")) return haveFrame;
    if (a == QLatin1String("print:") || a == QLatin1String("saveImage:"))
        return noPrint && !iSaveImagePanel && haveFrame;
    if (a == QLatin1String("toggleRecording:")) {
        auto dev = iOwner.device();
        return noPrint && !iSaveImagePanel && haveFrame && dev && !dev->isTelkar();
    }
    return std::nullopt;
}

bool ZetWindowSnapshotController::retitle(QAction* item, const QString& a) const
{
    if (a != QLatin1String("toggleRecording:")) return false;
    item->setText(isRecording() ? QStringLiteral("Stop Recording") : QStringLiteral("Record Movie"));
    return true;
}

void ZetWindowSnapshotController::updateRecordItem(UiToolbarItem* item)
{
    if (isRecording()) {
        item->setToolTip(QStringLiteral("Stop recording"));
        item->setLabel(QStringLiteral("Recording..."));
        item->setImage(iToolbarStopImage[iRecordingAnimationState & 1]);
    } else {
        item->setToolTip(QStringLiteral("Record movie"));
        item->setLabel(QStringLiteral("Record"));
        item->setImage(iToolbarRecordImage);
    }
}

// ---- Snapshots --------------------------------------------------------------------------------

void ZetWindowSnapshotController::saveImage()
{
    if (!iPrintOperation) doSaveImage();
}

void ZetWindowSnapshotController::doSaveImage()
{
    iOwner.hideOpenSheets();
    if (auto* old = qobject_cast<QFileDialog*>(iSaveImagePanel)) {
        iImageFormatView->setParent(nullptr);
        delete old;
    }
    auto* panel = new QFileDialog(nullptr, QStringLiteral("Save Snapshot"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
        grid->addWidget(iImageFormatView, grid->rowCount(), 0, 1, grid->columnCount());
    // The format pop-up is the one format chooser: the panel's own type list goes.
    for (const char* name : {"fileTypeCombo", "fileTypeLabel"})
        if (auto* own = panel->findChild<QWidget*>(QLatin1String(name))) own->hide();
    iImageFormatView->show();
    iSaveImagePanel = panel;
    iSnapshotFrame = iOwner.currentFrame();  // the picture the user chose the command for
    imageFormatChanged();

    std::string folder;
    if (!iOwner.defaults()->getString("SaveDir", &folder) || folder.empty()) folder = QDir::homePath().toStdString();
    panel->setDirectory(QString::fromStdString(folder));
    const int index = iImageFormatPopUp->currentIndex();
    const QString extension =
        QString::fromLatin1(kImageFormats[index >= 0 && index < ZetImageFormatCount ? index : 0].extension);
    panel->selectFile(ZetSnapshotFileName(iOwner.formatTitleForMovie(nullptr)) + QLatin1Char('.') + extension);
    iOwner.windowWillBeginSheet();
    std::weak_ptr<ZetWindowController> weak = iOwner.weakSelf();
    UI_BeginSheet(panel, iImageView->window(), [weak, panel](QWidget*, int code) {
        auto self = weak.lock();
        if (self && self->snapshots().iSaveImagePanel == panel) self->snapshots().saveImagePanelDone(code == 1);
    });
}

void ZetWindowSnapshotController::imageFormatChanged()
{
    auto* panel = qobject_cast<QFileDialog*>(iSaveImagePanel);
    const int index = iImageFormatPopUp->currentIndex();
    if (!panel || index < 0 || index >= ZetImageFormatCount) return;
    const QString extension = QString::fromLatin1(kImageFormats[index].extension);
    panel->setNameFilter(QStringLiteral("%1 (*.%2)").arg(iImageFormatPopUp->currentText(), extension));
    panel->setDefaultSuffix(extension);
    // A name typed with another format's extension takes this one's.
    if (auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        const QString name = field->text();
        const QString suffix = QFileInfo(name).suffix();
        for (const ZetImageFormat& f : kImageFormats)
            if (suffix.compare(QLatin1String(f.extension), Qt::CaseInsensitive) == 0) {
                field->setText(name.left(name.size() - suffix.size()) + extension);
                break;
            }
    }
    iOwner.prefs()->setInteger("SaveFileType", index);
}

void ZetWindowSnapshotController::saveImagePanelDone(bool didSave)
{
    auto* panel = qobject_cast<QFileDialog*>(iSaveImagePanel);
    if (!panel) return;
    ZetPrefs* prefs = iOwner.prefs().get();
    QString failure;
    QString path;
    if (didSave) {
        const QStringList files = panel->selectedFiles();
        path = files.isEmpty() ? QString() : files.first();
    }
    // The folder the file went to, also when typed as a full path.
    prefs->setString("SaveDir", (path.isEmpty() ? panel->directory().absolutePath() : QFileInfo(path).absolutePath())
                                    .toStdString());
    if (didSave) {
        int index = iImageFormatPopUp->currentIndex();
        // A typed extension of a known format picks that format ("snap.png"
        // is a PNG file whatever the pop-up said); any other name gets the
        // chosen format's extension (a title may hold dots).
        const int typed = ZetImageFormatForExtension(QFileInfo(path).suffix());
        if (!path.isEmpty() && typed >= 0 && typed != index) {
            index = typed;
            iImageFormatPopUp->setCurrentIndex(typed);
            prefs->setInteger("SaveFileType", typed);
        }
        if (!path.isEmpty() && typed < 0 && index >= 0 && index < ZetImageFormatCount)
            path += QLatin1Char('.') + QLatin1String(kImageFormats[index].extension);
        const QImage image = iSnapshotFrame ? ZetFrame_Image(*iSnapshotFrame) : QImage();
        if (!path.isEmpty() && !image.isNull() && index >= 0 && index < ZetImageFormatCount &&
            !ZetWriteSnapshot(image, path, index, &failure) && failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    iSnapshotFrame.reset();
    panel->hide();
    iImageFormatView->setParent(nullptr);
    iImageFormatView->hide();
    iSaveImagePanel = nullptr;
    panel->deleteLater();
    iOwner.fixFullScreenWindowPosition();
    iOwner.windowDidEndSheet();
    // A snapshot that could not be written is not lost silently.
    if (!failure.isEmpty())
        iOwner.errorMessage(QStringLiteral("The snapshot could not be saved to \u201C%1\u201D: %2").arg(path, failure));
}

void ZetWindowSnapshotController::endSavePanel()
{
    if (iSaveImagePanel) UI_EndSheet(iSaveImagePanel, 0);
}

void ZetWindowSnapshotController::copy(QObject* sender)
{
    QWidget* key = QApplication::activeWindow();
    QWidget* responder = key ? key->focusWidget() : nullptr;
    if (responder && responder != iImageView && UI_RespondsToAction(responder, QStringLiteral("copy:")))
        UI_SendAction(responder, QStringLiteral("copy:"), sender);
    else
        iImageView->copy(sender);
}

void ZetWindowSnapshotController::copyImage(QObject* sender)
{
    iImageView->copy(sender);
}

// ---- Printing -----------------------------------------------------------------------------------

ZetPrintOperation* ZetWindowSnapshotController::printOperation() const
{
    return qobject_cast<ZetPrintOperation*>(iPrintOperation);
}

void ZetWindowSnapshotController::print()
{
    if (iPrintOperation) return;
    iOwner.hideOpenSheets();
    const QImage image = iImageView->image();
    if (image.isNull()) return;
    auto* operation = new ZetPrintOperation(image);
    iPrintOperation = operation;
    iOwner.revalidateToolbar();
    iOwner.windowWillBeginSheet();
    std::weak_ptr<ZetWindowController> weak = iOwner.weakSelf();
    UI_BeginSheet(operation->dialog(), iImageView->window(), [weak, operation](QWidget*, int code) {
        auto self = weak.lock();
        if (!self || self->snapshots().iPrintOperation != operation) return;
        self->snapshots().printSheetDone(code == 1 && operation->run());
    });
}

void ZetWindowSnapshotController::printSheetDone(bool)
{
    EndPrintOperation();
    iOwner.fixFullScreenWindowPosition();
    iOwner.windowDidEndSheet();
    iOwner.revalidateToolbar();
}

void ZetWindowSnapshotController::EndPrintOperation()
{
    if (auto* operation = printOperation()) operation->deleteLater();
    iPrintOperation = nullptr;
}

// ---- Recording ------------------------------------------------------------------------------------

bool ZetWindowSnapshotController::fileExists(const std::string& path)
{
    return !path.empty() && FILE_Exist(path.c_str());
}

void ZetWindowSnapshotController::setRecording(std::shared_ptr<ZetWindowRecording> recording)
{
    iMovie = std::move(recording);
    iOwner.updateTitle();
    iOwner.revalidateToolbar();
}

void ZetWindowSnapshotController::toggleRecording()
{
    if (isRecording())
        stopRecording();
    else
        startRecording();
}

bool ZetWindowSnapshotController::startRecording()
{
    auto dev = iOwner.device();
    if (isRecording() || iOwner.lastKnownState() == ZetCaptureState_Stopped || (dev && dev->isTelkar())) return false;
    ZetPrefs* prefs = iOwner.prefs().get();
    // The user learns why a recording does not start.
    const std::string folder = prefs->movieFolderPath();
    std::string why;
    if (!ZetMakeMovieFolder(folder, &why)) {
        iOwner.errorMessage(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D %2.")
                                .arg(QString::fromStdString(folder), QString::fromStdString(why)));
        return false;
    }
    const std::string path = ZetMovieFileName(folder, &ZetWindowSnapshotController::fileExists);
    if (path.empty()) {
        iOwner.errorMessage(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D has no free "
                                           "movie name left.")
                                .arg(QString::fromStdString(folder)));
        return false;
    }
    const std::shared_ptr<ZetAudioProducer>& producer = iOwner.audioProducer();
    std::shared_ptr<ZetAudioFormatDescription> audio = producer ? producer->currentAudioFormat() : nullptr;
    const ZetWindowMovieFactory& factory = MovieFactory();
    std::shared_ptr<ZetWindowRecording> movie =
        factory ? factory(path, iOwner.prefs(), audio) : DefaultMovie(path, iOwner.prefs(), audio);
    if (!movie) {
        iOwner.errorMessage(QStringLiteral("The recording cannot start: the movie \u201C%1\u201D cannot be written.")
                                .arg(QString::fromStdString(path)));
        return false;
    }
    iMovie = std::move(movie);
    if (audio && producer)
        if (auto consumer = iMovie->audioConsumer()) producer->addAudioConsumer(consumer);

    iRecordingAnimationState = 0;
    for (int place = 0; place < ZetRecIndicatorCount; place++) {
        if (prefs->recIndicatorAt(place) == 0) continue;
        iRecIndicators[place]->show();
        RecIndicatorText(place);
    }
    std::weak_ptr<ZetWindowController> weak = iOwner.weakSelf();
    iRecordingAnimationTimer = UI_ScheduleTimer(0.5, true, [weak](const UiTimerRef&) {
        if (auto self = weak.lock()) self->snapshots().recordingAnimation();
    });
    iOwner.revalidateToolbar();
    iOwner.updateTitle();
    return true;
}

void ZetWindowSnapshotController::stopRecording()
{
    if (!iMovie) return;
    auto movie = std::move(iMovie);
    movie->stop();
    if (const std::shared_ptr<ZetAudioProducer>& producer = iOwner.audioProducer())
        if (auto consumer = movie->audioConsumer()) producer->removeAudioConsumer(consumer);
    movie.reset();
    for (QLabel* field : iRecIndicators) field->hide();
    stopRecordingAnimationTimer();
    iOwner.revalidateToolbar();
    iOwner.updateTitle();
}

void ZetWindowSnapshotController::recordingFailed()
{
    if (!iMovie) return;
    const std::string path = iMovie->fileName();
    std::string reason = iMovie->failureReason();
    if (reason.empty()) reason = "the movie could not be written";
    stopRecording();
    iOwner.formatErrorMessage("Recording stopped: the movie \u201C%s\u201D could not be completed because %s.",
                              path.c_str(), reason.c_str());
}

void ZetWindowSnapshotController::recordFrame(const std::shared_ptr<ZetFrame>& previous,
                                              const std::shared_ptr<ZetFrame>& frame, const QImage& image)
{
    if (!isRecording()) return;
    if (previous && !previous->hasWidth(image.width(), image.height()))
        stopRecording();
    else if (!iMovie->addFrame(frame))
        recordingFailed();
}

void ZetWindowSnapshotController::stopRecordingAnimationTimer()
{
    if (iRecordingAnimationTimer) iRecordingAnimationTimer->invalidate();
    iRecordingAnimationTimer.reset();
}

void ZetWindowSnapshotController::recordingAnimation()
{
    // A movie that failed between frames stops here at the latest.
    if (iMovie && iMovie->failed()) {
        recordingFailed();
        return;
    }
    iRecordingAnimationState++;
    iOwner.revalidateToolbar();
    for (int place = 0; place < ZetRecIndicatorCount; place++)
        if (!iRecIndicators[place]->isHidden()) RecIndicatorText(place);
}

void ZetWindowSnapshotController::RecIndicatorText(int place)
{
    QLabel* field = iRecIndicators[place];
    switch (iOwner.prefs()->recIndicatorAt(place)) {
    case 1: recIndicatorDot(field); break;
    case 2: recIndicatorREC(field); break;
    case 3: recIndicatorTime(field); break;
    default: break;
    }
    // A shaded box behind a text keeps it readable on any picture.
    const bool showing = !field->text().isEmpty();
    if (field->property("zetShowing").toBool() != showing) {
        field->setProperty("zetShowing", showing);
        field->style()->unpolish(field);
        field->style()->polish(field);
    }
}

void ZetWindowSnapshotController::recIndicatorDot(QLabel* field)
{
    field->setText((iRecordingAnimationState & 1) == 0 ? iDotChar : QString());
}

void ZetWindowSnapshotController::recIndicatorREC(QLabel* field)
{
    field->setText((iRecordingAnimationState & 1) == 0 ? QStringLiteral("REC") : QString());
}

void ZetWindowSnapshotController::recIndicatorTime(QLabel* field)
{
    field->setText(ZetRecIndicatorTimeText(iMovie ? iMovie->startTime() : 0, TIME_Now()));
}
