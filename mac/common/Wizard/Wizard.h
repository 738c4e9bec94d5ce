// The page-flow framework of the assistant windows (firmware upgrade,
// uninstaller): one window with a content area, a forward and a Back button
// and a column of page labels with bullets; pages linked to each other, each
// owning the view shown while it is current and reporting its progress as a
// small state that steers navigation, closing and quitting. Also the two
// small view classes that go with it.
//
// Interface files. A wizard's role holds its window and its pages. The
// window (any QWidget root, normally a QMainWindow) has the outlets iWindow,
// iContentBox, iForwardButton (action "goForward:"), iBackButton ("goBack:"),
// iFirstText and iLastText (the two model labels, normally hidden), and a
// Quit menu item whose action is "terminate:". Pages are widgets of class
// WizardPage (or a subclass registered with UI_RegisterWidgetClass), each the
// root of a file of its own; a page's outlets are dynamic string properties
// naming objects of the role:
//     "nextPage", "prevPage"   other pages
//     "label", "bullet"        its QLabel in the window's page column and the
//                              QLabel showing its bullet
//     "view"                   the view shown in the content area (default:
//                              the page widget itself)
// The window's dynamic string property "firstPage" names iFirstPage. Every
// page of the role gets the wizard as its delegate.
//
// Lifetime. A wizard is destroyed only through release() (a deferred delete):
// a delegate may release it from inside wizardDone:, which runs while the
// window is closing, and the window must outlive that event.
//
// Everything runs on the main thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>

#include "platform/ui/ui.h"

class Wizard;
class WizardPage;

// Page states.
enum : int {
    WizardPageWorking = 1,  // working, termination still allowed: both buttons off
    WizardPageIdle = 2,     // waiting for the user
    WizardPageBusy = 3,     // must not be interrupted: no buttons, no close, no quit
    WizardPageFinished = 4, // the wizard moves to the page's next page
};

// Label states, the index into the wizard's label looks.
enum : int {
    WizardLabelPending = 0,
    WizardLabelCurrent = 1,
    WizardLabelVisited = 2,
};

class WizardPageDelegate {
public:
    virtual ~WizardPageDelegate() = default;
    virtual void pageStateChanged(WizardPage* page) = 0;
};

class WizardDelegate {
public:
    virtual ~WizardDelegate() = default;
    // The wizard finished, or its window is closing.
    virtual void wizardDone(Wizard* wizard) = 0;
    // The user asked to quit.
    virtual void wizardTerminate(QObject* sender) = 0;
};

class WizardPage : public QWidget {
    Q_OBJECT
public:
    explicit WizardPage(QWidget* parent = nullptr);

    // Called when the page becomes current; subclasses begin their work here.
    virtual void start() {}
    // Tells the delegate that the state changed (on the main thread).
    void pageStateChanged();
    virtual int state() const { return WizardPageIdle; }
    bool canTerminate() const { return state() != WizardPageBusy; }

    QWidget* view() const { return iView ? iView : const_cast<WizardPage*>(this); }
    QLabel* bullet() const { return iBullet; }
    QLabel* label() const { return iLabel; }
    // Subclasses override nextPage to gate progress.
    virtual WizardPage* nextPage() const { return iNextPage; }
    virtual WizardPage* prevPage() const { return iPrevPage; }
    // The previous page (when set), then the next page (when set and not the
    // previous one), from the outlets.
    QList<WizardPage*> allPages() const;

    // Ties the outlets named by the page's properties to the objects of `ui`;
    // false (and the reason) when a name is given but not found or of
    // another class. Subclasses with outlets of their own add them.
    virtual bool bindOutlets(const UiInterface& ui, QString* error);

    QWidget* iView = nullptr;
    QLabel* iBullet = nullptr;
    QLabel* iLabel = nullptr;
    WizardPage* iNextPage = nullptr;
    WizardPage* iPrevPage = nullptr;
    WizardPageDelegate* iDelegate = nullptr;
};

// Ties *field to the object of `ui` that the string property `property` of
// `object` names; true also when the property is not set.
bool Wizard_BindNamed(const QObject* object, const UiInterface& ui, const char* property, QObject** field,
                      const QMetaObject* type, QString* error);
template <class T>
bool Wizard_BindNamed(const QObject* object, const UiInterface& ui, const char* property, T** field, QString* error)
{
    QObject* found = *field;
    if (!Wizard_BindNamed(object, ui, property, &found, &T::staticMetaObject, error)) return false;
    *field = static_cast<T*>(found);
    return true;
}

struct _WizardLabelAppearance {
    QFont iFont;
    QColor iColor;
    QPixmap iBullet;
};

class Wizard : public QObject, public WizardPageDelegate {
    Q_OBJECT
public:
    Wizard();

    // Ends the wizard's life after the current event (deferred delete).
    void release();

    void setDelegate(WizardDelegate* delegate) { iDelegate = delegate; }
    WizardDelegate* delegate() const { return iDelegate; }
    void show();
    void hide();
    void updatePageLabelAppearance(WizardPage* page, int state);
    void updateState();
    void switchToPage(WizardPage* page, bool back);
    void switchToPage(WizardPage* page) { switchToPage(page, false); }
    // Every page reachable from firstPages, each once, roots first, depth
    // first, a page's previous page before its next page.
    QList<WizardPage*> allPages() const;
    // Builds the label looks and shows the first page.
    virtual void awakeFromNib();

    Q_INVOKABLE void goForward(QObject* sender);
    Q_INVOKABLE void goBack(QObject* sender);
    Q_INVOKABLE void terminate(QObject* sender);

    virtual WizardPage* firstPage() const { return iFirstPage; }
    virtual QList<WizardPage*> firstPages() const;
    bool canTerminate() const;
    void done();
    void terminateApp(QObject* sender);
    void pageStateChanged(WizardPage* page) override;
    bool windowShouldClose() const { return canTerminate(); }
    void windowWillClose() { done(); }
    // Menu items whose action is "terminate:" only while canTerminate.
    bool validateMenuItem(const QAction* item) const;

    WizardPage* currentPage() const { return iCurrentPage; }
    // Whether the window's close button is enabled now (a refused close
    // leaves the window open whatever the window system draws).
    bool closeButtonEnabled() const { return iCloseEnabled; }
    const _WizardLabelAppearance& labelAppearance(int state) const { return iLabelAppearance[state]; }

    // What the application's terminate does when there is no delegate (the
    // default quits the Qt event loop); tests replace it.
    using AppTerminator = std::function<void(QObject* sender)>;
    static AppTerminator setAppTerminator(AppTerminator terminator);

    QWidget* iWindow = nullptr;
    QWidget* iContentBox = nullptr;
    QPushButton* iForwardButton = nullptr;
    QPushButton* iBackButton = nullptr;
    QLabel* iFirstText = nullptr;
    QLabel* iLastText = nullptr;
    WizardPage* iFirstPage = nullptr;

protected:
    ~Wizard() override;
    // Loads role `role` of `bundle` with this wizard as owner: `outlets` (the
    // subclass's), then the wizard's own, the pages' outlets, then
    // awakeFromNib. False (nothing kept) on any failure.
    bool loadInterface(const UiBundle* bundle, const QString& role, std::initializer_list<UiOutlet> outlets,
                       QString* error = nullptr);
    // Called by loadInterface after every outlet is tied and before
    // awakeFromNib; a subclass finishes its objects here. False fails the load.
    virtual bool interfaceLoaded(QString* error) { return true; }
    // Deletes the interface's objects (the pages with them) now; a subclass
    // whose pages use it calls this first in its destructor.
    void destroyInterface();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<UiInterface> iTopLevelNibObjects;

private:
    void collect(WizardPage* page, QList<WizardPage*>* list) const;

    _WizardLabelAppearance iLabelAppearance[3];
    WizardPage* iCurrentPage = nullptr;
    WizardDelegate* iDelegate = nullptr;  // not owned: the delegate outlives the wizard
    bool iCloseEnabled = true;
};

// Draws a text vertically centred in a table cell and puts the editor where
// the text is drawn.
class RSVerticallyCenteredTextFieldCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The rectangle the text goes in: `bounds` with its height reduced to
    // `textHeight` and moved down by half the difference when the text is
    // shorter, unchanged otherwise or while editing.
    static QRectF drawingRectForBounds(const QRectF& bounds, qreal textHeight, bool editingOrSelecting);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    qreal TextHeight(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    mutable bool mIsEditingOrSelecting = false;
};

// A table that shows what lies behind it.
class ZetTransparentTableView : public QTableView {
    Q_OBJECT
public:
    explicit ZetTransparentTableView(QWidget* parent = nullptr);
    bool isOpaque() const { return false; }
};

// Registers WizardPage and ZetTransparentTableView as widget classes of the
// interface files (once).
void Wizard_RegisterClasses();
