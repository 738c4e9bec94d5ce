// The print operation of a capture window: the printer, its dialog (run as
// a sheet on the window) and the picture being printed, which is scaled to
// fit the page with its aspect kept and centred. Main thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>

#include <memory>

class QWidget;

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

private:
    QPrinter iPrinter;
    QPointer<QPrintDialog> iDialog;  // goes with the window it is a sheet of
    QImage iImage;
};

// The rectangle a picture of `picture` size gets on a page of `page` size:
// as large as fits with its aspect kept, centred.
QRectF ZetPrintPictureRect(QSizeF picture, QSizeF page);
