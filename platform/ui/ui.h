// The desktop UI layer on Qt 6 Widgets: what every graphical program of the
// system (capture application, preference pane, firmware upgrade,
// uninstaller) stands on. It replaces interface files loaded by name with
// their outlets and actions, bundles and their resources, named images,
// sheets, toolbars with items made from descriptor tables, user defaults,
// and the application object; the main thread, run-loop timers and
// condition locks come from ui_core.h, which this header includes. Nothing
// here knows about grabbers.
//
// Everything in this header runs on the main thread (the thread that created
// the UiApplication), except UiUserDefaults, which any thread may use.
//
// ============================================================================
// Interface files: the convention every program follows
// ============================================================================
// Roles. A class with a user interface loads it by role name ("Connector",
// "ConnectDialog", "GrabParamEditor", "CaptureWindow", "Preferences",
// "DeviceInfoSheet", "DevicePreview", ...) from a bundle with
//     UI_LoadInterface(bundle, "ConnectDialog", owner, {UI_OUTLET(iPanel), ...})
// where a NULL bundle is the main bundle and a plug-in passes its own (the
// preference pane hands its bundle to the editors it creates).
//
// Files. In a bundle, role R is the Qt Designer file "R.ui"; a role that holds
// several windows or sheets is instead the folder "R/" with one .ui file per
// window or sheet, loaded in file-name order (Connector/ProgressSheet.ui,
// Connector/PasswordSheet.ui, ...). A bundle that has both is refused. The
// root widget of each file is one top-level object: a QMainWindow for a
// document window, a QDialog for panels and sheets, a plain QWidget for a view
// the owner places itself (a tab's content, a drawer's view). The layout of
// each file is the implementer's; only object names, classes, "action",
// "target" and "tag" are fixed by the owner's code.
//
// Ownership. The top-level objects belong to the UiInterface that the load
// returns; the owner keeps it for its own life (its iTopLevelNibObjects field)
// and the objects go with it. A load that fails returns NULL with nothing left
// over, and the owner then answers NULL (no object).
//
// Outlets. A field of the owner is tied to the object of the role whose
// objectName is the field's name: the owner's QLineEdit* iAddressField is the
// Designer object named "iAddressField". The owner lists its outlets with
// UI_OUTLET(field); each must be present exactly once in the role (across all
// of its files) and be of the field's class or a subclass, or the load fails.
// Widgets, layouts and QActions (menu items) can all be outlets.
//
// Actions. A control carries the dynamic string property "action" holding the
// selector of its action ("connect:"; the trailing colon is optional). Its
// target is the owner, or, when the control has the dynamic string property
// "target", the object of that name in the role (a custom widget class), or a
// controller the owner makes after loading (UiInterface::connectActions). The
// target answers the action with a slot or Q_INVOKABLE method of the action's
// name taking the sender, `void connect(QObject* sender)`, or nothing,
// `void connect()`. An action whose target is present but lacks the method
// fails the load. Actions fire on the user's doing only, never when the
// program sets a value:
//   QAbstractButton (push button, check box, radio button)   clicked
//   QAction (menu item, toolbar item)                        triggered
//   QComboBox (pop-up)                                       the user picks an entry
//   QLineEdit (text field)                                   Return, or focus leaves after
//                                                            the user typed
//   QAbstractSlider, QSpinBox, QDoubleSpinBox                the user changes the value
// and the control already shows its new value when the action runs. Other
// controls cannot carry an action (the load fails). The dynamic int property
// "tag" marks controls that share an action (UI_Tag). Telling the user's
// changes from the program's needs the layer's application (UiApplication);
// under a plain QApplication value controls send every change.
//
// Custom classes. The system's own widget classes (ZetImageView, the video
// mode table's switch cell, ...) are registered by class name before a file
// that uses them is loaded (UI_RegisterWidgetClass); in Designer a
// placeholder widget is promoted to that class name.
//
// Objects Designer cannot hold (controllers that are not widgets) are made
// by the owner after loading: UI_BindOutlets ties their outlets to the
// interface's objects, and UiInterface::connectActions(controller, "Name")
// connects the actions whose "target" is "Name".
//
// Bundles. The main bundle is the program's Qt resources under
// ":/<identifier>/" (the CMake function halcyx_ui_bundle puts files there);
// a plug-in's bundle is its own resources under its identifier, or a folder
// on disk. Images are files of the bundle named "<name>.png" (or .jpg, .jpeg,
// .bmp, .gif); UI_ImageNamed looks in the main bundle.
//
// Sheets. A sheet is a top-level object of a role (normally a QDialog) shown
// window-modal on a window with UI_BeginSheet and ended with UI_EndSheet and a
// return code (1 confirmed, 0 cancelled by the system's convention); the end
// handler runs after the sheet has left the screen.
// ============================================================================
#pragma once

#include "platform/ui/ui_core.h"

#include <QApplication>
#include <QDialog>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QToolBar>
#include <QUrl>
#include <QAction>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

// ---- Program start -----------------------------------------------------------

// The Qt event loop turning the layer's main run loop: a UiRunLoop on the
// system clock whose main thread is the creating thread, installed as the
// main run loop for this object's life. Posted tasks run from the Qt event
// loop (also inside modal loops); timers fire from a Qt timer armed for the
// earliest one.
class UiQtMainLoop {
public:
    UiQtMainLoop();   // needs the QCoreApplication; on its thread
    ~UiQtMainLoop();  // puts the previous main run loop back
    UiRunLoop* runLoop();

private:
    class Driver;
    std::unique_ptr<UiRunLoop> loop_;
    std::unique_ptr<Driver> driver_;
    UiRunLoop* previous_;
};

// The program's application object: the layer's QApplication (which notes
// user input, so actions fire only on the user's doing), the Qt-driven main
// run loop, the main bundle (Qt resources under ":/<identifier>") and the
// domain of the standard user defaults (<identifier>). One per process.
class UiApplication {
public:
    UiApplication(int& argc, char** argv, const QString& identifier);
    // Writes the standard user defaults and stops the run loop's driver.
    ~UiApplication();
    UiApplication(const UiApplication&) = delete;
    UiApplication& operator=(const UiApplication&) = delete;

    int run();  // the Qt event loop until the application quits
    QApplication* application() const;
    UiRunLoop* runLoop();

private:
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<UiQtMainLoop> loop_;
};

// Whether the user's input (mouse, keyboard, wheel, or a control's own
// auto-repeat) is being delivered to `widget` or to a widget inside it now.
bool UI_InUserInputFor(const QWidget* widget);

// ---- Bundles and images ---------------------------------------------------------

class UiBundle {
public:
    // The program's bundle: resources under ":/<identifier>" as set by
    // UiApplication (or UI_SetMainBundle).
    static UiBundle* mainBundle();
    // The bundle of resources under ":/<identifier>" (a plug-in's own).
    static UiBundle* bundleWithIdentifier(const QString& identifier);
    // A folder on disk (absolute path). Bundles live as long as the process;
    // asking twice gives the same object.
    static UiBundle* bundleWithPath(const QString& folder);

    QString identifier() const { return identifier_; }
    QString rootPath() const { return root_; }  // ":/<identifier>" or the folder
    // The path of "<name>.<type>" (type empty: name as given), or an empty
    // string when the bundle has no such file.
    QString pathForResource(const QString& name, const QString& type = QString()) const;
    // The image "<name>" (first of .png, .jpg, .jpeg, .bmp, .gif, or the name
    // as given when it carries its extension), loaded once; a null pixmap when
    // there is none. "NSApplicationIcon" is the application's window icon.
    QPixmap imageNamed(const QString& name) const;

private:
    friend struct UiBundleMaker;
    UiBundle(const QString& identifier, const QString& root) : identifier_(identifier), root_(root) {}
    QString identifier_;
    QString root_;
    mutable QHash<QString, QPixmap> images_;
};

// Makes the resources under ":/<identifier>" the main bundle.
void UI_SetMainBundle(const QString& identifier);
// An image of the main bundle (UiBundle::imageNamed).
QPixmap UI_ImageNamed(const QString& name);

// ---- Interface files ---------------------------------------------------------------

// One outlet: the owner's field and the name it is found by.
class UiOutlet {
public:
    template <class T>
    UiOutlet(const char* name, T** field)
        : name_(name), type_(&T::staticMetaObject), field_(field),
          set_([](void* f, QObject* o) { *static_cast<T**>(f) = qobject_cast<T*>(o); })
    {
    }
    const char* name() const { return name_; }
    const QMetaObject* type() const { return type_; }
    void set(QObject* object) const { set_(field_, object); }

private:
    const char* name_;
    const QMetaObject* type_;
    void* field_;
    void (*set_)(void*, QObject*);
};
#define UI_OUTLET(field) UiOutlet(#field, &(field))

// The objects of one loaded role.
class UiInterface {
public:
    ~UiInterface();  // deletes the top-level objects still alive
    UiInterface(const UiInterface&) = delete;
    UiInterface& operator=(const UiInterface&) = delete;

    QString role() const { return role_; }
    // The top-level objects in load order (one per file).
    QList<QWidget*> topLevelObjects() const;
    // The object of that name in any of the role's files; NULL when there is
    // none or more than one.
    QObject* objectNamed(const QString& name) const;
    template <class T>
    T* find(const QString& name) const { return qobject_cast<T*>(objectNamed(name)); }
    // Connects the actions whose "target" property is `targetName` to
    // `target`, which must answer each of them; false (nothing connected)
    // otherwise.
    bool connectActions(QObject* target, const QString& targetName, QString* error = nullptr);
    // The controls whose action goes nowhere: their "target" names neither
    // an object of the role nor a controller connected with connectActions
    // (nor one of `elsewhere`, names the owner wires itself), each as
    // "iName sends action: to Target". A misspelt target class lands here.
    QStringList unconnectedActions(const QStringList& elsewhere = {}) const;

private:
    friend std::unique_ptr<UiInterface> UI_LoadInterface(const UiBundle*, const QString&, QObject*,
                                                         std::initializer_list<UiOutlet>, QString*);
    UiInterface() = default;
    QString role_;
    QList<QPointer<QWidget>> objects_;
    QStringList connectedTargets_;  // the names connectActions has connected
};

// Loads role `role` of `bundle` (NULL: the main bundle) for `owner`: makes
// the objects, ties the outlets and connects the actions as the convention
// above says. NULL (and the reason in *error) when the role is missing or
// ambiguous, a file cannot be read, an outlet is missing, doubled or of
// another class, or an action cannot be connected.
std::unique_ptr<UiInterface> UI_LoadInterface(const UiBundle* bundle, const QString& role, QObject* owner,
                                              std::initializer_list<UiOutlet> outlets = {},
                                              QString* error = nullptr);
// Ties outlets of another object (a controller made after loading).
bool UI_BindOutlets(const UiInterface& ui, std::initializer_list<UiOutlet> outlets, QString* error = nullptr);

// Custom widget classes by name. A later registration of a name replaces the
// earlier one.
using UiWidgetFactory = std::function<QWidget*(QWidget* parent)>;
void UI_RegisterWidgetClass(const QString& className, UiWidgetFactory factory);
template <class T>
void UI_RegisterWidgetClass(const QString& className)
{
    UI_RegisterWidgetClass(className, [](QWidget* parent) -> QWidget* { return new T(parent); });
}

// Actions by name (the selector, with or without its trailing colon).
// Whether `target` has a method for the action.
bool UI_RespondsToAction(const QObject* target, const QString& action);
// Calls the action on the target with the sender; false when it has none.
bool UI_SendAction(QObject* target, const QString& action, QObject* sender);
// Connects a control's user signal (see the table above) to the action;
// false when the control's class cannot send actions or the target lacks it.
bool UI_ConnectAction(QObject* control, QObject* target, const QString& action);
// The object a control's action was connected to (UI_ConnectAction, at
// loading or by connectActions); NULL when none, or once it is gone.
QObject* UI_ActionTarget(const QObject* control);
// The control's "tag" property (0 when it has none).
int UI_Tag(const QObject* control);

// ---- Sheets ----------------------------------------------------------------------

// Runs when a sheet has ended; the sheet is already off the screen.
using UiSheetHandler = std::function<void(QWidget* sheet, int returnCode)>;

// Shows `sheet` window-modal on `window` (which may itself be a sheet);
// false when either is NULL or the sheet is already shown as one. A QDialog
// sheet that closes itself (Escape, accept, reject) ends with its result
// code (accepted 1, rejected 0).
bool UI_BeginSheet(QWidget* sheet, QWidget* window, UiSheetHandler didEnd);
// Ends the sheet with the return code: it leaves the screen, goes back to
// being a top-level object of its owner, the keyboard it had goes back to
// its window, and the handler runs. Nothing happens for a sheet that is not
// shown as one.
void UI_EndSheet(QWidget* sheet, int returnCode);
// Whether the sheet is shown as a sheet now.
bool UI_IsSheetShown(const QWidget* sheet);
// The window a shown sheet belongs to (NULL when not shown).
QWidget* UI_SheetWindow(const QWidget* sheet);

// Opens a web address in the user's browser. When no browser can be
// started the user is told so, with the address to open elsewhere (its text
// can be selected and copied): in a sheet on `window`, or in a window of
// its own without one. False then.
bool UI_OpenURL(const QUrl& url, QWidget* window = nullptr);
// That message's text for the address.
QString UI_OpenURLFailureText(const QUrl& url);
// Tests: what starts the browser instead of the desktop's services (NULL:
// the desktop's again); true when it started.
void UI_SetURLOpener(std::function<bool(const QUrl&)> opener);

// ---- Toolbars --------------------------------------------------------------------

// One toolbar item: an action with an identifier, a label (also the palette
// label unless set), a tool tip, an image, and a target and action by name.
class UiToolbarItem : public QAction {
    Q_OBJECT
public:
    explicit UiToolbarItem(const QString& identifier, QObject* parent = nullptr);
    QString itemIdentifier() const { return identifier_; }
    void setLabel(const QString& label);
    QString label() const { return text(); }
    void setPaletteLabel(const QString& label) { paletteLabel_ = label; }
    QString paletteLabel() const { return paletteLabel_.isEmpty() ? text() : paletteLabel_; }
    void setImage(const QPixmap& image);
    QPixmap image() const { return image_; }
    // Triggering sends the action to the target (UI_SendAction).
    void setTarget(QObject* target) { target_ = target; }
    QObject* target() const { return target_; }
    void setItemAction(const QString& action) { action_ = action; }
    QString itemAction() const { return action_; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

private:
    QString identifier_;
    QString paletteLabel_;
    QPixmap image_;
    QPointer<QObject> target_;
    QString action_;
    int tag_ = 0;
};

class UiToolbar;

// Supplies a toolbar's items by identifier.
class UiToolbarDelegate {
public:
    virtual ~UiToolbarDelegate() = default;
    // A new item for the identifier (the toolbar takes it), or NULL.
    virtual UiToolbarItem* toolbarItemForIdentifier(UiToolbar* toolbar, const QString& identifier,
                                                    bool willBeInserted) = 0;
    virtual QStringList toolbarDefaultItemIdentifiers(UiToolbar* toolbar) = 0;
    virtual QStringList toolbarAllowedItemIdentifiers(UiToolbar* toolbar) = 0;
    // Items that show a selection, one at a time (none by default).
    virtual QStringList toolbarSelectableItemIdentifiers(UiToolbar* toolbar) { return {}; }
};

// The standard items a toolbar makes itself when its delegate names them.
inline constexpr const char* UiToolbarSeparatorItemIdentifier = "NSToolbarSeparatorItem";
inline constexpr const char* UiToolbarSpaceItemIdentifier = "NSToolbarSpaceItem";
inline constexpr const char* UiToolbarFlexibleSpaceItemIdentifier = "NSToolbarFlexibleSpaceItem";

class QListWidget;
class QMenu;

// A toolbar with an identifier whose items come from its delegate, labels
// under images. The program hides and shows it; when it allows user
// customisation, its context menu offers the customisation sheet, in which
// the user adds, removes and reorders the items the delegate allows, or
// restores the delegate's default set. Every change the user makes is
// announced (configurationChanged) so that the owner can keep it.
class UiToolbar : public QToolBar {
    Q_OBJECT
public:
    explicit UiToolbar(const QString& identifier, QWidget* parent = nullptr);
    QString identifier() const { return identifier_; }
    // Sets the delegate (not owned) and fills the toolbar with its default
    // items in order; identifiers it answers no item for are left out.
    void setDelegate(UiToolbarDelegate* delegate);
    UiToolbarDelegate* delegate() const { return delegate_; }
    // The identifiers of the items in order, standard items included.
    QStringList itemIdentifiers() const;
    // Replaces the items with these, in order. Identifiers the delegate does
    // not allow, that it answers no item for, or that repeat an item other
    // than a standard one are left out. Announces nothing.
    void setItemIdentifiers(const QStringList& identifiers);
    // The key under which an owner keeps the configuration in the user's
    // defaults: "NSToolbar Configuration <identifier>".
    QString configurationKey() const;

    // ---- Customisation ----
    void setAllowsUserCustomization(bool allows);
    bool allowsUserCustomization() const { return customizable_; }
    // The context menu: "Customize Toolbar..." (and nothing else); NULL when
    // customisation is not allowed. The caller owns the menu.
    QMenu* makeContextMenu(QWidget* parent = nullptr);
    // Opens the customisation sheet on the toolbar's window, or brings an
    // open one to the front; NULL when customisation is not allowed. Its
    // lists are "iAvailableItems" (what the delegate allows) and
    // "iToolbarItems" (the items now), its buttons "iAddButton",
    // "iRemoveButton", "iMoveUpButton", "iMoveDownButton",
    // "iDefaultsButton" and "iDoneButton".
    QDialog* runCustomizationPalette();
    QDialog* customizationSheet() const { return sheet_; }
    // The name the sheet shows for an identifier (the palette label).
    QString paletteLabelForIdentifier(const QString& identifier);

signals:
    // The user changed the items in the customisation sheet.
    void configurationChanged();

public:
    QList<UiToolbarItem*> items() const;
    UiToolbarItem* itemWithIdentifier(const QString& identifier) const;
    void setSelectedItemIdentifier(const QString& identifier);
    QString selectedItemIdentifier() const;
    // Asks each item's target `bool validateToolbarItem(UiToolbarItem*)`
    // (a slot or Q_INVOKABLE method) whether the item is enabled; items whose
    // target has no such method are enabled while they have a target that
    // answers their action.
    void validateVisibleItems();

private:
    void ClearItems();
    void ApplyFromSheet(const QStringList& identifiers);
    void FillSheetList();
    QString identifier_;
    UiToolbarDelegate* delegate_ = nullptr;
    QStringList selectable_;
    bool customizable_ = false;
    QPointer<QDialog> sheet_;
    QListWidget* sheetItems_ = nullptr;
};

// ---- User defaults ------------------------------------------------------------------

// The user's defaults of one domain in an INI file, through QSettings. Keys
// are flat names ("MaxFps", "NSWindow Frame Capture"); a key that is empty or
// holds '/' or '\' is refused. Values are numbers, booleans, strings, string
// lists and lists (also of lists); numbers are written and read in the C
// locale. Changes stay in memory until synchronize() (or destruction) writes
// them. Every member may be called from any thread.
class UiUserDefaults {
public:
    // The program's defaults: domain = the main bundle's identifier, file
    // "<domain>.ini" in the user's Preferences folder ($XDG_CONFIG_HOME,
    // platform/folders), created when first written.
    static UiUserDefaults* standardUserDefaults();
    // The defaults kept in this file.
    explicit UiUserDefaults(const QString& filePath);
    ~UiUserDefaults();  // writes what is still unwritten
    UiUserDefaults(const UiUserDefaults&) = delete;
    UiUserDefaults& operator=(const UiUserDefaults&) = delete;

    QString filePath() const { return path_; }

    // Whether the key has a value of any kind (an empty or false one counts).
    bool hasKey(const QString& key) const;
    // The value as stored; invalid when absent.
    QVariant objectForKey(const QString& key) const;

    // Typed reads: true and *out set only when the key exists and its value
    // is of that type (integers: whole numbers that fit 64 bits; doubles:
    // finite numbers; booleans: true/false or 1/0; strings: any single value,
    // numbers written as text; string lists: a list of strings or one
    // string). Otherwise false and *out untouched.
    bool getInteger(const QString& key, int64_t* out) const;
    bool getDouble(const QString& key, double* out) const;
    bool getBool(const QString& key, bool* out) const;
    bool getString(const QString& key, QString* out) const;
    bool getStringList(const QString& key, QStringList* out) const;
    bool getArray(const QString& key, QVariantList* out) const;

    bool setInteger(const QString& key, int64_t value);
    bool setDouble(const QString& key, double value);
    bool setBool(const QString& key, bool value);
    bool setString(const QString& key, const QString& value);
    bool setObject(const QString& key, const QVariant& value);  // invalid removes
    bool removeObjectForKey(const QString& key);
    // Writes the changes and reads those of other processes; false when the
    // file cannot be written.
    bool synchronize();

private:
    mutable std::mutex lock_;
    QString path_;
    bool standard_ = false;  // the program's own: its folder is made when written
    bool dirty_ = false;     // changed since the last synchronize
    std::unique_ptr<QSettings> settings_;
};
