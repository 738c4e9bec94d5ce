// The capture window's commands that take the picture out of the
// application: snapshots to BMP, JPEG, PNG and TIFF files through a save
// panel with a format pop-up, copying, and printing fitted to the page.
#include "mac/gui/ZetWindowSnapshot.h"

#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageRep.h"
#include "mac/gui/ZetImageView.h"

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
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QSaveFile>
#include <QStyle>
#include <QTextEdit>

#include <unistd.h>

#include <cerrno>
#include <cstring>

// ---- Formats, names and texts --------------------------------------------------------------

namespace {

const ZetImageFormat kImageFormats[ZetImageFormatCount] = {
    {"bmp", "BMP"},
    {"jpg", "JPEG"},
    {"png", "PNG"},
    {"tiff", "TIFF"},
};

}  // namespace

const ZetImageFormat* ZetWindowController_ImageFormats()
{
    return kImageFormats;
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
    // The dialog is found by its type only for the show: the events of its
    // destruction (a child leaving it) come while it is no dialog any more.
    if (event->type() != QEvent::Show) return QObject::eventFilter(watched, event);
    if (auto* dialog = qobject_cast<QPrintDialog*>(watched); dialog && dialog == iDialog.data()) {
        // The dialog's pop-ups (the printer's name first) are as wide as
        // their longest choice: squeezed by the dialog's layout they cut it.
        // The dialog fills them as it shows.
        bool grew = false;
        for (QComboBox* combo : dialog->findChildren<QComboBox*>()) {
            if (combo->sizeAdjustPolicy() == QComboBox::AdjustToContents) continue;
            combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            grew = true;
        }
        if (grew) {
            if (QLayout* layout = dialog->layout()) layout->activate();
            dialog->resize(dialog->size().expandedTo(dialog->sizeHint()));
        }
    }
    return QObject::eventFilter(watched, event);
}

ZetPrintOperation::~ZetPrintOperation()
{
    if (QPrintDialog* dialog = iDialog.data()) {
        dialog->removeEventFilter(this);
        delete dialog;
    }
}

bool ZetPrintOperation::run()
{
    QPainter painter;
    if (iImage.isNull() || !painter.begin(&iPrinter)) return false;
    const QRectF page = iPrinter.pageLayout().paintRectPixels(iPrinter.resolution());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(ZetPrintPictureRect(iImage.size(), page.size()), iImage);
    return painter.end();
}

QString ZetPrintOperation::failureText() const
{
    const QString file = iPrinter.outputFileName();
    if (!file.isEmpty())
        return QStringLiteral("The picture could not be printed: the file \u201C%1\u201D could not be written.").arg(file);
    return QStringLiteral("The picture could not be printed: the printer \u201C%1\u201D did not take it.")
        .arg(iPrinter.printerName());
}

namespace {

// The text field or text view that has the keyboard with text selected in
// it (its copy takes that text), or NULL.
QWidget* SelectedText()
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* text = qobject_cast<QTextEdit*>(focus)) return text->textCursor().hasSelection() ? text : nullptr;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) return plain->textCursor().hasSelection() ? plain : nullptr;
    if (auto* line = qobject_cast<QLineEdit*>(focus)) return line->hasSelectedText() ? line : nullptr;
    return nullptr;
}

}  // namespace

// ---- The sub-controller ------------------------------------------------------------------------

ZetWindowSnapshotController::ZetWindowSnapshotController(ZetWindowState& owner, ZetWindowMessages& messages,
                                                         ZetWindowScreen& screen, const ZetWindowPicture& picture,
                                                         std::shared_ptr<ZetPrefs> prefs, ZetImageView* imageView,
                                                         const Outlets& outlets)
    : iOwner(owner), iMessages(messages), iScreen(screen), iPicture(picture), iPrefs(std::move(prefs)),
      iImageView(imageView), iImageFormatView(outlets.imageFormatView), iImageFormatPopUp(outlets.imageFormatPopUp)
{
    int64_t type = 0;
    if (iPrefs->userDefaults()->getInteger("SaveFileType", &type) && type >= 0 && type <= 3 &&
        type < iImageFormatPopUp->count())
        iImageFormatPopUp->setCurrentIndex(static_cast<int>(type));
}

ZetWindowSnapshotController::~ZetWindowSnapshotController()
{
    EndPrintOperation();
}

bool ZetWindowSnapshotController::validateAction(const QString& a) const
{
    const bool haveFrame = iPicture.currentFrame() != nullptr;
    // Copy takes selected text, else the picture, whatever has the keyboard.
    if (a == QLatin1String("copy:")) return SelectedText() || haveFrame;
    if (a == QLatin1String("copyImage:")) return haveFrame;
    if (a == QLatin1String("print:") || a == QLatin1String("saveImage:"))
        return iPrintOperation == nullptr && !iSaveImagePanel && haveFrame;
    return true;
}

// ---- Snapshots --------------------------------------------------------------------------------

void ZetWindowSnapshotController::saveImage(QObject*)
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
    iSnapshotFrame = iPicture.currentFrame();  // the picture the user chose the command for
    imageFormatChanged();

    std::string folder;
    if (!iPrefs->userDefaults()->getString("SaveDir", &folder) || folder.empty()) folder = QDir::homePath().toStdString();
    panel->setDirectory(QString::fromStdString(folder));
    const int index = iImageFormatPopUp->currentIndex();
    const QString extension =
        QString::fromLatin1(kImageFormats[index >= 0 && index < ZetImageFormatCount ? index : 0].extension);
    panel->selectFile(ZetSnapshotFileName(iPicture.formatTitleForMovie(nullptr)) + QLatin1Char('.') + extension);
    iScreen.windowWillBeginSheet();
    std::weak_ptr<void> life = iOwner.life();
    UI_BeginSheet(panel, iImageView->window(), [this, life, panel](QWidget*, int code) {
        auto keep = life.lock();
        if (keep && iSaveImagePanel == panel) saveImagePanelDone(code == 1);
    });
}

void ZetWindowSnapshotController::imageFormatChanged(QObject*)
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

void ZetWindowSnapshotController::saveImagePanelDone(bool didSave)
{
    auto* panel = qobject_cast<QFileDialog*>(iSaveImagePanel);
    if (!panel) return;
    ZetPrefs* prefs = iPrefs.get();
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
    iScreen.fixFullScreenWindowPosition();
    iScreen.windowDidEndSheet();
    // A snapshot that could not be written is not lost silently.
    if (!failure.isEmpty())
        iMessages.errorMessage(QStringLiteral("The snapshot could not be saved to \u201C%1\u201D: %2").arg(path, failure));
}

void ZetWindowSnapshotController::endSavePanel()
{
    if (iSaveImagePanel) UI_EndSheet(iSaveImagePanel, 0);
}

void ZetWindowSnapshotController::copy(QObject* sender)
{
    if (QWidget* text = SelectedText())
        UI_SendAction(text, QStringLiteral("copy:"), sender);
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

void ZetWindowSnapshotController::print(QObject*)
{
    if (iPrintOperation) return;
    iOwner.hideOpenSheets();
    const QImage image = iImageView->image();
    if (image.isNull()) return;
    auto* operation = new ZetPrintOperation(image);
    iPrintOperation = operation;
    iOwner.revalidateToolbar();
    iScreen.windowWillBeginSheet();
    std::weak_ptr<void> life = iOwner.life();
    UI_BeginSheet(operation->dialog(), iImageView->window(), [this, life, operation](QWidget*, int code) {
        auto keep = life.lock();
        if (!keep || iPrintOperation != operation) return;
        const bool printed = code == 1 && operation->run();
        const QString failure = code == 1 && !printed ? operation->failureText() : QString();
        printSheetDone(printed);
        if (!failure.isEmpty()) iMessages.errorMessage(failure);
    });
}

void ZetWindowSnapshotController::printSheetDone(bool)
{
    EndPrintOperation();
    iScreen.fixFullScreenWindowPosition();
    iScreen.windowDidEndSheet();
    iOwner.revalidateToolbar();
}

void ZetWindowSnapshotController::EndPrintOperation()
{
    if (auto* operation = printOperation()) operation->deleteLater();
    iPrintOperation = nullptr;
}
