// Sheets of the UI layer: top-level objects shown window-modal on a window,
// placed at the top of that window, ended with a return code; and the
// opening of a web address, which says so in a sheet when it cannot.
#include "platform/ui/ui.h"

#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>
#include <QScreen>

namespace {

struct Session {
    QPointer<QWidget> window;
    QWidget* parent;          // the sheet's parent before it was shown (normally none)
    Qt::WindowFlags flags;    // and its flags
    Qt::WindowModality modality;
    UiSheetHandler handler;
    QMetaObject::Connection finished;
    QMetaObject::Connection destroyed;
};

QHash<const QWidget*, Session*>& Sessions()
{
    static QHash<const QWidget*, Session*> sessions;
    return sessions;
}

std::function<bool(const QUrl&)>& URLOpener()
{
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

} // namespace

bool UI_BeginSheet(QWidget* sheet, QWidget* window, UiSheetHandler didEnd)
{
    if (!sheet || !window || sheet == window || Sessions().contains(sheet)) return false;
    auto* s = new Session{window, sheet->parentWidget(), sheet->windowFlags(), sheet->windowModality(),
                          std::move(didEnd), {}, {}};
    Sessions().insert(sheet, s);
    // A sheet destroyed while shown (its window went) ends without its handler.
    s->destroyed = QObject::connect(sheet, &QObject::destroyed, [sheet] { delete Sessions().take(sheet); });
    if (auto* d = qobject_cast<QDialog*>(sheet))
        s->finished = QObject::connect(d, &QDialog::finished, d, [d](int result) { UI_EndSheet(d, result); });

    sheet->setParent(window, (s->flags & ~Qt::WindowType_Mask) | Qt::Dialog);
    sheet->setWindowModality(Qt::WindowModal);
    if (!sheet->testAttribute(Qt::WA_Resized)) sheet->adjustSize();
    // At the top of the window, centred across it.
    const QRect w = window->geometry();
    sheet->move(w.center().x() - sheet->width() / 2, w.top());
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
    return true;
}

void UI_EndSheet(QWidget* sheet, int returnCode)
{
    Session* s = Sessions().take(sheet);
    if (!s) return;
    QObject::disconnect(s->finished);
    QObject::disconnect(s->destroyed);
    const bool hadKeyboard = QApplication::activeWindow() == sheet;
    sheet->hide();
    sheet->setParent(s->parent, s->flags);
    sheet->setWindowModality(s->modality);
    // The keyboard goes back to the window (without a window manager it
    // would be nobody's until a click).
    const QWidget* now = QApplication::activeWindow();
    if (hadKeyboard && s->window && s->window->isVisible() && (!now || now == sheet)) s->window->activateWindow();
    UiSheetHandler handler = std::move(s->handler);
    delete s;
    if (handler) handler(sheet, returnCode);
}

bool UI_IsSheetShown(const QWidget* sheet)
{
    return Sessions().contains(sheet);
}

QWidget* UI_SheetWindow(const QWidget* sheet)
{
    Session* s = Sessions().value(sheet);
    return s ? s->window.data() : nullptr;
}

// ---- Web addresses --------------------------------------------------------------

QString UI_OpenURLFailureText(const QUrl& url)
{
    return QStringLiteral("No web browser could be started to open this address:\n\n%1\n\n"
                          "Open it in a browser yourself.")
        .arg(url.toString());
}

bool UI_OpenURL(const QUrl& url, QWidget* window)
{
    const bool opened = URLOpener() ? URLOpener()(url) : QDesktopServices::openUrl(url);
    if (opened) return true;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("No Web Browser"), UI_OpenURLFailureText(url),
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("UiOpenURLFailure"));
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (!UI_BeginSheet(box, window, [](QWidget* sheet, int) { sheet->deleteLater(); })) {
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    return false;
}

void UI_SetURLOpener(std::function<bool(const QUrl&)> opener)
{
    URLOpener() = std::move(opener);
}
