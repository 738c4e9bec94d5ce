// A capture window's snapshots and printing: the snapshot formats and file
// writing, the print operation (the printer, its dialog run as a sheet on
// the window, and the picture being printed, scaled to fit the page with its
// aspect kept and centred) and the window's sub-controller of these
// commands. Main thread only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowRoles.h"
#include "platform/ui/ui.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>

#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QWidget;
class ZetFrame;
class ZetImageView;

// The snapshot formats in the pop-up's order {extension, writer format}.
struct ZetImageFormat {
    const char* extension;
    const char* writerFormat;  // QImageWriter's name
};
inline constexpr int ZetImageFormatCount = 4;
const ZetImageFormat* ZetWindowController_ImageFormats();
// The format (0 to 3) a file name extension names ("jpeg" and "tif" too,
// any case); -1 for another extension.
int ZetImageFormatForExtension(const QString& extension);
// The file name a snapshot is offered under: the window's title with path
// separators and control characters replaced by '_' and leading dots
// dropped (the product's name comes from the device); "Snapshot" when
// nothing is left.
QString ZetSnapshotFileName(const QString& title);
// Writes the image in format `index` (0 to 3) to `path` through a new file
// in the same folder that replaces it only once complete; false, and the
// system's (or the writer's) reason in *error, when it cannot: an earlier
// file at `path` is then left as it was.
bool ZetWriteSnapshot(const QImage& image, const QString& path, int index, QString* error);

class ZetPrintOperation : public QObject {
    Q_OBJECT
public:
    explicit ZetPrintOperation(const QImage& image, QObject* parent = nullptr);
    ~ZetPrintOperation() override;
    QPrinter* printer() { return &iPrinter; }
    QPrintDialog* dialog() const { return iDialog.data(); }
    const QImage& image() const { return iImage; }
    // Prints the picture on one page; false when the printer cannot begin.
    bool run();
    // What a failed run tells the user: the file or printer it was for.
    QString failureText() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPrinter iPrinter;
    QPointer<QPrintDialog> iDialog;  // goes with the window it is a sheet of
    QImage iImage;
};

// The commands of a capture window that take its picture out of the
// application, with their state: the snapshot save panel and its format
// pop-up, copying, and the running print. The commands are actions of this
// sub-controller. Main thread only.
class ZetWindowSnapshotController : public ZetWindowCommandTarget, public ZetWindowSnapshotPanel {
    Q_OBJECT
public:
    // The outlets it works with: the save panel's accessory view and its
    // format pop-up.
    struct Outlets {
        QWidget* imageFormatView = nullptr;
        QComboBox* imageFormatPopUp = nullptr;
    };
    ZetWindowSnapshotController(ZetWindowState& owner, ZetWindowMessages& messages, ZetWindowScreen& screen,
                                const ZetWindowPicture& picture, std::shared_ptr<ZetPrefs> prefs,
                                ZetImageView* imageView, const Outlets& outlets);
    ~ZetWindowSnapshotController() override;

    // ---- Commands ----
    Q_INVOKABLE void saveImage(QObject* sender = nullptr);
    // The selected text of the text field or view that has the keyboard,
    // else the picture (whatever else has the keyboard).
    Q_INVOKABLE void copy(QObject* sender = nullptr);
    Q_INVOKABLE void copyImage(QObject* sender = nullptr);
    Q_INVOKABLE void print(QObject* sender = nullptr);
    // The format pop-up's action: the panel's file type and name follow it.
    Q_INVOKABLE void imageFormatChanged(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;

    // Snapshots.
    void doSaveImage();
    void saveImagePanelDone(bool didSave);
    // Ends an open save panel (return code 0).
    void endSavePanel();
    bool saveImagePanelOpen() const override { return iSaveImagePanel != nullptr; }

    // Printing.
    void printSheetDone(bool success);
    bool printing() const { return iPrintOperation != nullptr; }

    QWidget* saveImagePanel() const { return iSaveImagePanel; }
    ZetPrintOperation* printOperation() const;

private:
    void EndPrintOperation();

    ZetWindowState& iOwner;
    ZetWindowMessages& iMessages;
    ZetWindowScreen& iScreen;
    const ZetWindowPicture& iPicture;
    std::shared_ptr<ZetPrefs> iPrefs;
    ZetImageView* iImageView;
    QWidget* iImageFormatView;
    QComboBox* iImageFormatPopUp;
    std::shared_ptr<ZetFrame> iSnapshotFrame;  // the frame shown when the save panel opened
    QWidget* iSaveImagePanel = nullptr;        // the open save panel
    QObject* iPrintOperation = nullptr;        // the running print
};

// The rectangle a picture of `picture` size gets on a page of `page` size:
// as large as fits with its aspect kept, centred.
QRectF ZetPrintPictureRect(QSizeF picture, QSizeF page);
