// The capture window's commands that take the picture out of the
// application: snapshots to BMP, JPEG, PNG and TIFF files through a save
// panel with a format pop-up, copying, printing fitted to the page, and
// recording into a movie with the nine on-picture indicators and the
// blinking toolbar item.
#include "mac/gui/ZetWindowSnapshot.h"

#include "mac/common/Classes/ZetAudio.h"
#include "mac/common/Classes/ZetDevice.h"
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

// ---- Snapshots --------------------------------------------------------------------------------

void ZetWindowController::saveImage(QObject*)
{
    if (!iPrintOperation) doSaveImage();
}

void ZetWindowController::doSaveImage()
{
    hideOpenSheets();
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
    iSnapshotFrame = iCurrentFrame;  // the picture the user chose the command for
    imageFormatChanged(iImageFormatPopUp);

    std::string folder;
    if (!Defaults()->getString("SaveDir", &folder) || folder.empty()) folder = QDir::homePath().toStdString();
    panel->setDirectory(QString::fromStdString(folder));
    const int index = iImageFormatPopUp->currentIndex();
    const QString extension =
        QString::fromLatin1(kImageFormats[index >= 0 && index < ZetImageFormatCount ? index : 0].extension);
    panel->selectFile(ZetSnapshotFileName(formatTitleForMovie(nullptr)) + QLatin1Char('.') + extension);
    windowWillBeginSheet();
    std::weak_ptr<ZetWindowController> weak = Self();
    UI_BeginSheet(panel, iImageView->window(), [weak, panel](QWidget*, int code) {
        auto self = weak.lock();
        if (self && self->iSaveImagePanel == panel) self->saveImagePanelDone(code == 1);
    });
}

void ZetWindowController::imageFormatChanged(QObject*)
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
    iPrefs->setInteger("SaveFileType", index);
}

void ZetWindowController::saveImagePanelDone(bool didSave)
{
    auto* panel = qobject_cast<QFileDialog*>(iSaveImagePanel);
    if (!panel) return;
    QString failure;
    QString path;
    if (didSave) {
        const QStringList files = panel->selectedFiles();
        path = files.isEmpty() ? QString() : files.first();
    }
    // The folder the file went to, also when typed as a full path.
    iPrefs->setString("SaveDir", (path.isEmpty() ? panel->directory().absolutePath() : QFileInfo(path).absolutePath())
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
            iPrefs->setInteger("SaveFileType", typed);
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
    fixFullScreenWindowPosition();
    windowDidEndSheet();
    // A snapshot that could not be written is not lost silently.
    if (!failure.isEmpty())
        errorMessage(QStringLiteral("The snapshot could not be saved to \u201C%1\u201D: %2").arg(path, failure));
}

void ZetWindowController::copy(QObject* sender)
{
    QWidget* key = QApplication::activeWindow();
    QWidget* responder = key ? key->focusWidget() : nullptr;
    if (responder && responder != iImageView && UI_RespondsToAction(responder, QStringLiteral("copy:")))
        UI_SendAction(responder, QStringLiteral("copy:"), sender);
    else
        iImageView->copy(sender);
}

void ZetWindowController::copyImage(QObject* sender)
{
    iImageView->copy(sender);
}

// ---- Printing -----------------------------------------------------------------------------------

ZetPrintOperation* ZetWindowController::printOperation() const
{
    return qobject_cast<ZetPrintOperation*>(iPrintOperation);
}

void ZetWindowController::print(QObject*)
{
    if (iPrintOperation) return;
    hideOpenSheets();
    const QImage image = iImageView->image();
    if (image.isNull()) return;
    auto* operation = new ZetPrintOperation(image);
    iPrintOperation = operation;
    RevalidateToolbar();
    windowWillBeginSheet();
    std::weak_ptr<ZetWindowController> weak = Self();
    UI_BeginSheet(operation->dialog(), iImageView->window(), [weak, operation](QWidget*, int code) {
        auto self = weak.lock();
        if (!self || self->iPrintOperation != operation) return;
        self->printSheetDone(code == 1 && operation->run());
    });
}

void ZetWindowController::printSheetDone(bool)
{
    EndPrintOperation();
    fixFullScreenWindowPosition();
    windowDidEndSheet();
    RevalidateToolbar();
}

void ZetWindowController::EndPrintOperation()
{
    if (auto* operation = printOperation()) operation->deleteLater();
    iPrintOperation = nullptr;
}

// ---- Recording ------------------------------------------------------------------------------------

bool ZetWindowController::fileExists(const std::string& path)
{
    return !path.empty() && FILE_Exist(path.c_str());
}

bool ZetWindowController::isRecording() const
{
    return iMovie != nullptr;
}

void ZetWindowController::setRecording(std::shared_ptr<ZetWindowRecording> recording)
{
    iMovie = std::move(recording);
    updateTitle();
    RevalidateToolbar();
}

void ZetWindowController::toggleRecording(QObject*)
{
    if (isRecording())
        stopRecording();
    else
        startRecording();
}

bool ZetWindowController::startRecording()
{
    auto dev = device();
    if (isRecording() || iLastKnownState == ZetCaptureState_Stopped || (dev && dev->isTelkar())) return false;
    // The user learns why a recording does not start.
    const std::string folder = iPrefs->movieFolderPath();
    std::string why;
    if (!ZetMakeMovieFolder(folder, &why)) {
        errorMessage(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D %2.")
                         .arg(QString::fromStdString(folder), QString::fromStdString(why)));
        return false;
    }
    const std::string path = ZetMovieFileName(folder, &ZetWindowController::fileExists);
    if (path.empty()) {
        errorMessage(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D has no free "
                                    "movie name left.")
                         .arg(QString::fromStdString(folder)));
        return false;
    }
    std::shared_ptr<ZetAudioFormatDescription> audio = iAudioProducer ? iAudioProducer->currentAudioFormat() : nullptr;
    const ZetWindowMovieFactory& factory = MovieFactory();
    std::shared_ptr<ZetWindowRecording> movie = factory ? factory(path, iPrefs, audio) : DefaultMovie(path, iPrefs, audio);
    if (!movie) {
        errorMessage(QStringLiteral("The recording cannot start: the movie \u201C%1\u201D cannot be written.")
                         .arg(QString::fromStdString(path)));
        return false;
    }
    iMovie = std::move(movie);
    if (audio && iAudioProducer)
        if (auto consumer = iMovie->audioConsumer()) iAudioProducer->addAudioConsumer(consumer);

    iRecordingAnimationState = 0;
    for (int place = 0; place < ZetRecIndicatorCount; place++) {
        if (iPrefs->recIndicatorAt(place) == 0) continue;
        iRecIndicators[place]->show();
        RecIndicatorText(place);
    }
    std::weak_ptr<ZetWindowController> weak = Self();
    iRecordingAnimationTimer = UI_ScheduleTimer(0.5, true, [weak](const UiTimerRef&) {
        if (auto self = weak.lock()) self->recordingAnimation();
    });
    RevalidateToolbar();
    updateTitle();
    return true;
}

void ZetWindowController::stopRecording()
{
    if (!iMovie) return;
    auto movie = std::move(iMovie);
    movie->stop();
    if (iAudioProducer)
        if (auto consumer = movie->audioConsumer()) iAudioProducer->removeAudioConsumer(consumer);
    movie.reset();
    for (QLabel* field : iRecIndicators) field->hide();
    stopRecordingAnimationTimer();
    RevalidateToolbar();
    updateTitle();
}

void ZetWindowController::recordingFailed()
{
    if (!iMovie) return;
    const std::string path = iMovie->fileName();
    std::string reason = iMovie->failureReason();
    if (reason.empty()) reason = "the movie could not be written";
    stopRecording();
    formatErrorMessage("Recording stopped: the movie \u201C%s\u201D could not be completed because %s.", path.c_str(),
                       reason.c_str());
}

void ZetWindowController::stopRecordingAnimationTimer()
{
    if (iRecordingAnimationTimer) iRecordingAnimationTimer->invalidate();
    iRecordingAnimationTimer.reset();
}

void ZetWindowController::recordingAnimation()
{
    // A movie that failed between frames stops here at the latest.
    if (iMovie && iMovie->failed()) {
        recordingFailed();
        return;
    }
    iRecordingAnimationState++;
    RevalidateToolbar();
    for (int place = 0; place < ZetRecIndicatorCount; place++)
        if (!iRecIndicators[place]->isHidden()) RecIndicatorText(place);
}

void ZetWindowController::RecIndicatorText(int place)
{
    QLabel* field = iRecIndicators[place];
    switch (iPrefs->recIndicatorAt(place)) {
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

void ZetWindowController::recIndicatorDot(QLabel* field)
{
    field->setText((iRecordingAnimationState & 1) == 0 ? iDotChar : QString());
}

void ZetWindowController::recIndicatorREC(QLabel* field)
{
    field->setText((iRecordingAnimationState & 1) == 0 ? QStringLiteral("REC") : QString());
}

void ZetWindowController::recIndicatorTime(QLabel* field)
{
    field->setText(ZetRecIndicatorTimeText(iMovie ? iMovie->startTime() : 0, TIME_Now()));
}
