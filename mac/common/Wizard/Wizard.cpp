// The wizard framework: page links and collection, label looks, switching,
// the state-driven buttons, close and quit refusal, and the ending through
// the delegate or the application; the vertically centred cell and the
// transparent table.
#include "mac/common/Wizard/Wizard.h"

#include "mac/common/Classes/ZetUtils.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// One holder for the whole process, built at first use. It is handed out by reference so that
// setAppTerminator can swap its content, and it stays empty until something is set, which
// terminateApp tests for.
Wizard::AppTerminator& Terminator()
{
    static Wizard::AppTerminator terminator;
    return terminator;
}

// Drops one trailing colon, so "terminate:" and "terminate" compare equal. An object without the
// property gives an empty string, which matches no action name. The object must not be null.
QString ActionOf(const QObject* o)
{
    QString a = o->property("action").toString();
    if (a.endsWith(QLatin1Char(':'))) a.chop(1);
    return a;
}

} // namespace

// *field is written only on success. An unset property leaves the default standing: a page without
// "view" keeps iView null, and view() then falls back to the page itself.
bool Wizard_BindNamed(const QObject* object, const UiInterface& ui, const char* property, QObject** field,
                      const QMetaObject* type, QString* error)
{
    const QString objectName = object->property(property).toString();
    if (objectName.isEmpty()) return true;
    QObject* found = ui.objectNamed(objectName);
    // The cast accepts subclasses of the wanted type as well. The template overload relies on this
    // check for its static_cast.
    if (!found || !type->cast(found)) {
        if (error)
            *error = QStringLiteral("%1: %2 \"%3\" is not a %4 of the interface")
                         .arg(object->objectName(), QLatin1String(property), objectName,
                              QLatin1String(type->className()));
        return false;
    }
    *field = found;
    return true;
}

// ---- WizardPage -------------------------------------------------------------------

WizardPage::WizardPage(QWidget* parent) : QWidget(parent) {}

void WizardPage::pageStateChanged()
{
    if (iDelegate) iDelegate->pageStateChanged(this);
}

// Reads the fields, not the virtual nextPage(), so a subclass that holds back its next page for
// now still has it collected. With both links set to B the result is just B.
QList<WizardPage*> WizardPage::allPages() const
{
    QList<WizardPage*> pages;
    if (iPrevPage) pages.append(iPrevPage);
    if (iNextPage && iNextPage != iPrevPage) pages.append(iNextPage);
    return pages;
}

// The first name that fails stops the chain and leaves its reason in error. A linked page need not
// have its own outlets tied yet, since just the pointer is stored here.
bool WizardPage::bindOutlets(const UiInterface& ui, QString* error)
{
    return Wizard_BindNamed(this, ui, "nextPage", &iNextPage, error) &&
           Wizard_BindNamed(this, ui, "prevPage", &iPrevPage, error) &&
           Wizard_BindNamed(this, ui, "label", &iLabel, error) &&
           Wizard_BindNamed(this, ui, "bullet", &iBullet, error) && Wizard_BindNamed(this, ui, "view", &iView, error);
}

// ---- Wizard -----------------------------------------------------------------------

Wizard::Wizard() = default;

Wizard::~Wizard()
{
    destroyInterface();
}

// The guard makes a second call do nothing, which matters because a subclass may call this first
// and the base destructor calls it again.
void Wizard::destroyInterface()
{
    if (!iTopLevelNibObjects) return;
    iWindow->removeEventFilter(this);
    // Cleared before the pages are deleted, so a state report arriving during the teardown finds
    // no current page and returns.
    iCurrentPage = nullptr;
    iTopLevelNibObjects.reset();
}

void Wizard::release()
{
    deleteLater();
}

// Hands back the previous function so that the caller can restore it later. Setting an empty
// function brings back the default, quitting the Qt event loop.
Wizard::AppTerminator Wizard::setAppTerminator(AppTerminator terminator)
{
    AppTerminator old = std::move(Terminator());
    Terminator() = std::move(terminator);
    return old;
}

bool Wizard::loadInterface(const UiBundle* bundle, const QString& role, std::initializer_list<UiOutlet> outlets,
                           QString* error)
{
    // Must come before the load, which has to know the page class to build the pages named in the
    // interface files.
    Wizard_RegisterClasses();
    std::unique_ptr<UiInterface> ui = UI_LoadInterface(bundle, role, this, outlets, error);
    if (!ui) return false;
    if (!UI_BindOutlets(*ui,
                        {UI_OUTLET(iWindow), UI_OUTLET(iContentBox), UI_OUTLET(iForwardButton),
                         UI_OUTLET(iBackButton), UI_OUTLET(iFirstText), UI_OUTLET(iLastText)},
                        error))
        return false;
    // Without the property iFirstPage stays null and, unless a subclass overrides firstPage(), the
    // wizard opens with no current page and both buttons off.
    const QString first = iWindow->property("firstPage").toString();
    if (!first.isEmpty()) {
        iFirstPage = ui->find<WizardPage>(first);
        if (!iFirstPage) {
            if (error) *error = QStringLiteral("first page \"%1\" is not a page of the interface").arg(first);
            return false;
        }
    }
    for (QWidget* top : ui->topLevelObjects()) {
        QList<WizardPage*> pages = top->findChildren<WizardPage*>();
        // findChildren leaves out the widget it is called on, so a page that is itself a root has
        // to be added by hand.
        if (auto* p = qobject_cast<WizardPage*>(top)) pages.prepend(p);
        for (WizardPage* p : pages) {
            if (!p->bindOutlets(*ui, error)) return false;
            p->iDelegate = this;
        }
    }
    // switchToPage puts the page views into this layout, so the box must have one. A layout that
    // came with the interface is kept as it is.
    if (!iContentBox->layout()) {
        auto* layout = new QVBoxLayout(iContentBox);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // Ownership moves before the hook runs, so that interfaceLoaded can already look objects up
    // through iTopLevelNibObjects.
    iTopLevelNibObjects = std::move(ui);
    if (!interfaceLoaded(error)) {
        iTopLevelNibObjects.reset();
        return false;
    }
    iWindow->installEventFilter(this);
    // Comes last because it starts the first page, which may report a state at once and so needs
    // the outlets and delegates in place.
    awakeFromNib();
    return true;
}

void Wizard::show()
{
    iWindow->show();
    iWindow->raise();
    iWindow->activateWindow();
}

void Wizard::hide()
{
    iWindow->hide();
}

void Wizard::updatePageLabelAppearance(WizardPage* page, int state)
{
    if (!page || state < 0 || state > 2) return;
    const _WizardLabelAppearance& look = iLabelAppearance[state];
    if (QLabel* label = page->label()) {
        label->setFont(look.iFont);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, look.iColor);
        label->setPalette(p);
    }
    if (QLabel* bullet = page->bullet()) bullet->setPixmap(look.iBullet);
}

// An idle page alone gets working buttons; working, busy, finished or no page turns both off. The
// title is left alone in that case, so a last page that turns busy still reads "Done".
void Wizard::updateState()
{
    WizardPage* page = iCurrentPage;
    if (page && page->state() == WizardPageIdle) {
        iBackButton->setEnabled(page->prevPage() != nullptr);
        iForwardButton->setEnabled(true);
        iForwardButton->setText(page->nextPage() ? QStringLiteral("Continue") : QStringLiteral("Done"));
    } else {
        iBackButton->setEnabled(false);
        iForwardButton->setEnabled(false);
    }
    iCloseEnabled = canTerminate();
    // The Quit items follow canTerminate; other items are left as they are.
    for (QAction* item : iWindow->findChildren<QAction*>())
        if (ActionOf(item) == QLatin1String("terminate")) item->setEnabled(validateMenuItem(item));
}

void Wizard::switchToPage(WizardPage* page, bool back)
{
    if (!page) return;
    if (WizardPage* old = iCurrentPage) {
        // Going back makes the page left behind pending again, as if it had not been reached;
        // going forward marks it visited.
        updatePageLabelAppearance(old, back ? WizardLabelPending : WizardLabelVisited);
        QWidget* view = old->view();
        view->hide();
        if (iContentBox->layout()) iContentBox->layout()->removeWidget(view);
        // Takes the old view out of the box altogether, so that the box holds just the view of the
        // current page.
        view->setParent(nullptr);
    }
    // Set before start(), so a page that reports a state from inside start() is judged as the
    // current one. If that report already moves on to the next page, the updateState at the end
    // works on the newer page.
    iCurrentPage = page;
    updatePageLabelAppearance(page, WizardLabelCurrent);
    QWidget* view = page->view();
    iContentBox->layout()->addWidget(view);
    view->show();
    page->start();
    updateState();
}

QList<WizardPage*> Wizard::firstPages() const
{
    QList<WizardPage*> pages;
    if (iFirstPage) pages.append(iFirstPage);
    return pages;
}

// The list is both result and record of visited pages. Appending before the recursion ends cycles:
// with A to B, B to C and C back to A, the walk from A gives A, B, C and stops on meeting A again.
void Wizard::collect(WizardPage* page, QList<WizardPage*>* list) const
{
    if (!page || list->contains(page)) return;
    list->append(page);
    for (WizardPage* p : page->allPages()) collect(p, list);
}

QList<WizardPage*> Wizard::allPages() const
{
    QList<WizardPage*> list;
    // The roots share one list, so a later root adds just the pages not yet seen.
    for (WizardPage* p : firstPages()) collect(p, &list);
    return list;
}

void Wizard::awakeFromNib()
{
    const int32_t version = ZetSystemVersion(nullptr, nullptr, nullptr);
    const QPalette palette = iWindow->palette();
    const QColor pending = version == 1040 ? palette.color(QPalette::Inactive, QPalette::Highlight)
                                           : palette.color(QPalette::Disabled, QPalette::WindowText);
    const QColor text = iFirstText->palette().color(QPalette::WindowText);
    // iLastText lends its font to the pending and visited looks, iFirstText to the current one.
    // Visited shares the text colour of current, so those two differ by font and bullet.
    iLabelAppearance[WizardLabelPending] = {iLastText->font(), pending, UI_ImageNamed(QStringLiteral("DotGrayDisabled"))};
    iLabelAppearance[WizardLabelCurrent] = {iFirstText->font(), text, UI_ImageNamed(QStringLiteral("DotBlue"))};
    iLabelAppearance[WizardLabelVisited] = {iLastText->font(), text, UI_ImageNamed(QStringLiteral("DotGray"))};
    // Must run before the switch below, which marks the first page current; the other way round
    // that mark would be overwritten.
    for (WizardPage* p : allPages()) updatePageLabelAppearance(p, WizardLabelPending);
    switchToPage(firstPage());
}

void Wizard::goForward(QObject*)
{
    if (!iCurrentPage) return;
    if (WizardPage* next = iCurrentPage->nextPage()) switchToPage(next);
    else done();
}

void Wizard::goBack(QObject*)
{
    if (iCurrentPage) switchToPage(iCurrentPage->prevPage(), true);
}

bool Wizard::canTerminate() const
{
    return !iCurrentPage || iCurrentPage->canTerminate();
}

void Wizard::terminate(QObject* sender)
{
    if (canTerminate()) terminateApp(sender);
}

// A delegate is told whatever the page's state is. Without one the call goes through terminate, so
// a busy page still refuses to end the application.
void Wizard::done()
{
    if (iDelegate) iDelegate->wizardDone(this);
    else terminate(this);
}

void Wizard::terminateApp(QObject* sender)
{
    if (iDelegate) iDelegate->wizardTerminate(sender);
    else if (Terminator()) Terminator()(sender);
    else QCoreApplication::quit();
}

// The sender is ignored and the current page's state decides, so a late report from a page already
// left cannot by itself move the wizard on.
void Wizard::pageStateChanged(WizardPage*)
{
    WizardPage* page = iCurrentPage;
    if (!page) return;
    if (page->state() != WizardPageFinished) {
        updateState();
        return;
    }
    if (WizardPage* next = page->nextPage()) {
        switchToPage(next);
        return;
    }
    // A finished last page ends the wizard, as "Done" would.
    updateState();
    done();
}

bool Wizard::validateMenuItem(const QAction* item) const
{
    if (item && ActionOf(item) == QLatin1String("terminate")) return canTerminate();
    return true;
}

bool Wizard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == iWindow && event->type() == QEvent::Close) {
        if (!windowShouldClose()) {
            // Both steps are needed: returning true keeps the event from the window, and ignoring
            // it makes QWidget::close() return false and leave the window open.
            event->ignore();
            return true;
        }
        // Runs before the window handles the event, so a delegate is called in the middle of the
        // close. The event then goes on and the window closes.
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

// ---- RSVerticallyCenteredTextFieldCell -----------------------------------------

QRectF RSVerticallyCenteredTextFieldCell::drawingRectForBounds(const QRectF& bounds, qreal textHeight,
                                                               bool editingOrSelecting)
{
    QRectF r = bounds;
    if (editingOrSelecting) return r;
    // With bounds at top 10 and height 20 and a text 12 high, delta is 8: the height becomes 12
    // and the top 14. A text as tall as the cell or taller gives no positive delta and leaves the
    // rectangle alone.
    const float delta = float(r.height()) - float(textHeight);
    if (delta > 0) {
        r.setHeight(r.height() - delta);
        r.moveTop(r.top() + delta / 2);
    }
    return r;
}

qreal RSVerticallyCenteredTextFieldCell::TextHeight(const QStyleOptionViewItem& option,
                                                    const QModelIndex& index) const
{
    const QString text = index.data(Qt::DisplayRole).toString();
    // Measured with word wrap at the cell's width, so a long text counts with all its lines and
    // may come out taller than the cell.
    return option.fontMetrics.boundingRect(option.rect, Qt::TextWordWrap, text).height();
}

void RSVerticallyCenteredTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const
{
    QStyleOptionViewItem o = option;
    o.rect = drawingRectForBounds(option.rect, TextHeight(option, index), mIsEditingOrSelecting).toRect();
    QStyledItemDelegate::paint(painter, o, index);
}

void RSVerticallyCenteredTextFieldCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                             const QModelIndex& index) const
{
    QStyleOptionViewItem o = option;
    o.rect = drawingRectForBounds(option.rect, TextHeight(option, index), false).toRect();
    const bool was = mIsEditingOrSelecting;
    // The rectangle is centred already, so a paint during the base call must take its rectangle as
    // given. The former value is put back afterwards.
    mIsEditingOrSelecting = true;
    QStyledItemDelegate::updateEditorGeometry(editor, o, index);
    mIsEditingOrSelecting = was;
}

// ---- ZetTransparentTableView ------------------------------------------------------

ZetTransparentTableView::ZetTransparentTableView(QWidget* parent) : QTableView(parent)
{
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    // The viewport is a widget of its own and would otherwise fill its background before the cells
    // are drawn.
    viewport()->setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
}

void Wizard_RegisterClasses()
{
    // The initialiser of a local static runs once, so loadInterface can call this on each load
    // without registering the classes twice.
    static const bool once = [] {
        UI_RegisterWidgetClass<WizardPage>(QStringLiteral("WizardPage"));
        UI_RegisterWidgetClass<ZetTransparentTableView>(QStringLiteral("ZetTransparentTableView"));
        return true;
    }();
    (void)once;
}
