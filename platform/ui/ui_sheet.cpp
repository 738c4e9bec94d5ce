// Sheets of the UI layer: top-level objects shown window-modal on a window,
// placed at the top of that window, ended with a return code.
#include "platform/ui/ui.h"

#include <QDialog>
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
    sheet->hide();
    sheet->setParent(s->parent, s->flags);
    sheet->setWindowModality(s->modality);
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
