// Interface files of the UI layer: Designer files loaded by role name through
// a QUiLoader that makes the system's own widget classes by name, outlets
// tied by object name, and actions connected by name to their targets.
#include "platform/ui/ui.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaMethod>
#include <QSet>
#include <QSpinBox>
#include <QUiLoader>

namespace {

// Built at first use, so a class can be registered even from another file's static initializer.
// The map has no lock, so registering and loading belong on one thread.
QHash<QString, UiWidgetFactory>& Classes()
{
    static QHash<QString, UiWidgetFactory> classes;
    return classes;
}

// QUiLoader calls createWidget() for each widget in a Designer file. A registered class wins over
// a built-in one of the same name, and unregistered names go to the base class.
class Loader : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override
    {
        auto it = Classes().constFind(className);
        if (it == Classes().constEnd()) return QUiLoader::createWidget(className, parent, name);
        QWidget* w = (*it)(parent);
        // Outlets and targets are found by object name, and a factory is given only the parent, so
        // the name must be set here.
        if (w) w->setObjectName(name);
        return w;
    }
};

// Drops one trailing colon, so "save:" and "save" name the same method. The colon does not decide
// whether the sender is passed; the method's parameters do.
QString ActionName(const QString& action)
{
    return action.endsWith(QLatin1Char(':')) ? action.left(action.size() - 1) : action;
}

// The target's method for an action: one taking the sender (QObject*)
// preferred, else one taking nothing.
QMetaMethod ActionMethod(const QObject* target, const QString& action)
{
    if (!target) return QMetaMethod();
    const QByteArray name = ActionName(action).toLatin1();
    if (name.isEmpty()) return QMetaMethod();
    const QMetaObject* mo = target->metaObject();
    QMetaMethod none;
    // The methods come from the meta-object, so only slots and Q_INVOKABLE methods are found,
    // inherited ones included: "close:" on a QWidget finds its close() slot. Indexes run from the
    // base class to the derived one, so the last match without parameters is the most derived. A
    // parameter must be exactly QObject*; QWidget* does not match.
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() != QMetaMethod::Slot && m.methodType() != QMetaMethod::Method) continue;
        if (m.name() != name) continue;
        if (m.parameterCount() == 1 && m.parameterType(0) == QMetaType::QObjectStar) return m;
        if (m.parameterCount() == 0) none = m;
    }
    return none;
}

// One parameter means QObject*, because ActionMethod() returns no other kind. The direct
// connection runs the method before this returns. True says that it was called, not that the
// action succeeded.
bool Invoke(QObject* target, const QMetaMethod& m, QObject* sender)
{
    if (!m.isValid()) return false;
    if (m.parameterCount() == 1) return m.invoke(target, Qt::DirectConnection, Q_ARG(QObject*, sender));
    return m.invoke(target, Qt::DirectConnection);
}

// The target each connected control's action goes to (main thread).
QHash<const QObject*, QPointer<QObject>>& ActionTargets()
{
    static QHash<const QObject*, QPointer<QObject>> targets;
    return targets;
}

// Controls whose action is running (main thread): a control that sets its
// own value from its action does not send it again.
QSet<const QObject*>& Firing()
{
    static QSet<const QObject*> firing;
    return firing;
}

// Signal connections made by UI_ConnectAction() end here. With valueChange set, the action is sent
// only while UI_InUserInputFor() reports user input for the control, since valueChanged is also
// emitted when code calls setValue().
void Fire(QObject* control, QPointer<QObject> target, const QMetaMethod& m, bool valueChange)
{
    if (!target || Firing().contains(control)) return;
    if (valueChange && !UI_InUserInputFor(qobject_cast<QWidget*>(control))) return;
    Firing().insert(control);
    Invoke(target, m, control);
    // The action may have destroyed the control, so after the call only its address is used.
    Firing().remove(control);
}

// Every object of the trees, roots first.
QList<QObject*> AllObjects(const QList<QPointer<QWidget>>& roots)
{
    QList<QObject*> all;
    for (const QPointer<QWidget>& r : roots) {
        if (!r) continue;
        all.append(r.data());
        all.append(r->findChildren<QObject*>());
    }
    return all;
}

// Returns all matches so that callers can tell a missing name from a duplicate one. An empty name
// finds nothing; otherwise it would match every object without a name.
QList<QObject*> Named(const QList<QPointer<QWidget>>& roots, const QString& name)
{
    QList<QObject*> found;
    if (name.isEmpty()) return found;
    for (QObject* o : AllObjects(roots))
        if (o->objectName() == name) found.append(o);
    return found;
}

// Returns false so that a check can report and leave in one statement. The text goes through "%s"
// because a percent sign in a path or name must not be read as a format.
bool Fail(QString* error, const QString& text)
{
    if (error) *error = text;
    qWarning("%s", qPrintable(text));
    return false;
}

// The first loop checks every outlet and the second sets them, so if the third of three is
// missing, the first two keep their old values. Names are searched across all roots, so the same
// name in two files of a role counts as a duplicate.
bool Bind(const QList<QPointer<QWidget>>& roots, const QString& role, std::initializer_list<UiOutlet> outlets,
          QString* error)
{
    for (const UiOutlet& o : outlets) {
        const QList<QObject*> found = Named(roots, QString::fromLatin1(o.name()));
        if (found.size() != 1)
            return Fail(error, QStringLiteral("interface \"%1\": outlet %2 %3")
                                   .arg(role, QString::fromLatin1(o.name()),
                                        found.isEmpty() ? QStringLiteral("is missing")
                                                        : QStringLiteral("is there more than once")));
        // A subclass is accepted: a QPushButton fits an outlet of type QAbstractButton.
        if (!found.front()->metaObject()->inherits(o.type()))
            return Fail(error, QStringLiteral("interface \"%1\": outlet %2 is a %3, not a %4")
                                   .arg(role, QString::fromLatin1(o.name()),
                                        QString::fromLatin1(found.front()->metaObject()->className()),
                                        QString::fromLatin1(o.type()->className())));
    }
    // front() is valid because the first loop found exactly one object for each name.
    for (const UiOutlet& o : outlets) o.set(Named(roots, QString::fromLatin1(o.name())).front());
    return true;
}

// "action" and "target" are properties set on the object in the Designer file. An absent one reads
// as an empty string, which the callers take as no action, or as the owner for a target.
QString ActionOf(const QObject* o)
{
    const QVariant v = o->property("action");
    return v.isValid() ? v.toString() : QString();
}

QString TargetOf(const QObject* o)
{
    const QVariant v = o->property("target");
    return v.isValid() ? v.toString() : QString();
}

// Must list the same classes as the branches of UI_ConnectAction(). A class added only here would
// pass the checks and report success with no signal connected.
bool CanSendActions(const QObject* control)
{
    return qobject_cast<const QAction*>(control) || qobject_cast<const QAbstractButton*>(control) ||
           qobject_cast<const QComboBox*>(control) || qobject_cast<const QLineEdit*>(control) ||
           qobject_cast<const QAbstractSlider*>(control) || qobject_cast<const QSpinBox*>(control) ||
           qobject_cast<const QDoubleSpinBox*>(control);
}

} // namespace

// ---- Actions ---------------------------------------------------------------------

bool UI_RespondsToAction(const QObject* target, const QString& action)
{
    return ActionMethod(target, action).isValid();
}

// Calls the method directly, without the checks in Fire(), so it also works while the sender's own
// action is running. A null target or an unknown action gives false.
bool UI_SendAction(QObject* target, const QString& action, QObject* sender)
{
    return Invoke(target, ActionMethod(target, action), sender);
}

bool UI_ConnectAction(QObject* control, QObject* target, const QString& action)
{
    // The method is looked up once, at connecting, and each lambda keeps it. The target is also
    // the context object of the connections, so Qt drops them when it is destroyed.
    const QMetaMethod m = ActionMethod(target, action);
    if (!control || !m.isValid() || !CanSendActions(control)) return false;
    QPointer<QObject> t(target);
    // Connected only for a control not yet in the map, so repeated calls do not pile up cleanup
    // handlers. A repeated call does add another action connection, while the map keeps just the
    // latest target.
    if (!ActionTargets().contains(control))
        QObject::connect(control, &QObject::destroyed, [control] { ActionTargets().remove(control); });
    ActionTargets().insert(control, t);
    if (auto* a = qobject_cast<QAction*>(control)) {
        QObject::connect(a, &QAction::triggered, target, [a, t, m] { Fire(a, t, m, false); });
    } else if (auto* b = qobject_cast<QAbstractButton*>(control)) {
        QObject::connect(b, &QAbstractButton::clicked, target, [b, t, m] { Fire(b, t, m, false); });
    } else if (auto* c = qobject_cast<QComboBox*>(control)) {
        // activated is emitted for the user's choice and not for setCurrentIndex(), so no input
        // check is needed, unlike for the sliders and spin boxes below.
        QObject::connect(c, &QComboBox::activated, target, [c, t, m] { Fire(c, t, m, false); });
    } else if (auto* e = qobject_cast<QLineEdit*>(control)) {
        // Return sends; leaving the field sends only after the user typed.
        auto edited = std::make_shared<bool>(false);
        // textEdited is not emitted by setText(), so text set by the program does not count as
        // typing. The three lambdas share the flag through the shared_ptr.
        QObject::connect(e, &QLineEdit::textEdited, target, [edited] { *edited = true; });
        // Return emits returnPressed and then editingFinished. Typing sets the flag, Return clears
        // it and sends, and the editingFinished that follows finds it false, so the action goes
        // out once. Clearing before Fire() also covers an action that moves the focus away.
        QObject::connect(e, &QLineEdit::returnPressed, target, [e, t, m, edited] {
            *edited = false;
            Fire(e, t, m, false);
        });
        QObject::connect(e, &QLineEdit::editingFinished, target, [e, t, m, edited] {
            if (!*edited) return;
            *edited = false;
            Fire(e, t, m, false);
        });
    } else if (auto* s = qobject_cast<QAbstractSlider*>(control)) {
        QObject::connect(s, &QAbstractSlider::valueChanged, target, [s, t, m] { Fire(s, t, m, true); });
    } else if (auto* sb = qobject_cast<QSpinBox*>(control)) {
        QObject::connect(sb, &QSpinBox::valueChanged, target, [sb, t, m] { Fire(sb, t, m, true); });
    } else if (auto* db = qobject_cast<QDoubleSpinBox*>(control)) {
        QObject::connect(db, &QDoubleSpinBox::valueChanged, target, [db, t, m] { Fire(db, t, m, true); });
    }
    return true;
}

// Null for a control that was never connected as well as for one whose target is gone.
QObject* UI_ActionTarget(const QObject* control)
{
    return ActionTargets().value(control).data();
}

// A null control and a missing "tag" property both read as 0, so 0 cannot be told from no tag.
int UI_Tag(const QObject* control)
{
    return control ? control->property("tag").toInt() : 0;
}

// A second registration replaces the first, and an empty factory removes the entry. Only later
// loads are affected, so register before UI_LoadInterface().
void UI_RegisterWidgetClass(const QString& className, UiWidgetFactory factory)
{
    if (factory) Classes().insert(className, std::move(factory));
    else Classes().remove(className);
}

// ---- Interfaces ------------------------------------------------------------------

UiInterface::~UiInterface()
{
    // The interface owns its roots, and deleting a root deletes its children. A root already
    // destroyed elsewhere, for example by a parent it was given later, has a null pointer here,
    // and deleting null does nothing.
    for (const QPointer<QWidget>& w : objects_) delete w.data();
}

QList<QWidget*> UiInterface::topLevelObjects() const
{
    QList<QWidget*> list;
    for (const QPointer<QWidget>& w : objects_)
        if (w) list.append(w.data());
    return list;
}

// A duplicate name gives null just as a missing one does, so an ambiguous name never picks an
// arbitrary object.
QObject* UiInterface::objectNamed(const QString& name) const
{
    const QList<QObject*> found = Named(objects_, name);
    return found.size() == 1 ? found.front() : nullptr;
}

// All matching controls are checked before the first is connected, so a failure leaves none of
// them wired. Each successful call adds connections, so call it once for each target name.
bool UiInterface::connectActions(QObject* target, const QString& targetName, QString* error)
{
    QList<QObject*> controls;
    for (QObject* o : AllObjects(objects_))
        if (!ActionOf(o).isEmpty() && TargetOf(o) == targetName) controls.append(o);
    for (QObject* c : controls)
        if (!CanSendActions(c) || !UI_RespondsToAction(target, ActionOf(c)))
            return Fail(error, QStringLiteral("interface \"%1\": %2 cannot send %3 to %4")
                                   .arg(role_, c->objectName(), ActionOf(c), targetName));
    for (QObject* c : controls) UI_ConnectAction(c, target, ActionOf(c));
    // Recorded even if no control names this target, so that unconnectedActions() counts the name
    // as dealt with.
    if (!connectedTargets_.contains(targetName)) connectedTargets_.append(targetName);
    return true;
}

// Meant for after the connectActions() calls: it lists the actions still without a receiver. Names
// in elsewhere are left out, for targets that the caller accounts for in another way.
QStringList UiInterface::unconnectedActions(const QStringList& elsewhere) const
{
    QStringList unconnected;
    for (QObject* o : AllObjects(objects_)) {
        const QString action = ActionOf(o), targetName = TargetOf(o);
        // No target is the owner's, and a name of the role its object's:
        // both were connected (or refused) at loading.
        if (action.isEmpty() || targetName.isEmpty() || objectNamed(targetName)) continue;
        if (connectedTargets_.contains(targetName) || elsewhere.contains(targetName)) continue;
        unconnected.append(QStringLiteral("%1 sends %2 to %3").arg(o->objectName(), action, targetName));
    }
    return unconnected;
}

// Ties further outlets of an interface already loaded, with the same check-all-then-set rule as at
// loading.
bool UI_BindOutlets(const UiInterface& ui, std::initializer_list<UiOutlet> outlets, QString* error)
{
    QList<QPointer<QWidget>> roots;
    for (QWidget* w : ui.topLevelObjects()) roots.append(w);
    return Bind(roots, ui.role(), outlets, error);
}

// Finds the files, loads them, binds the outlets and then wires the actions. A null return
// destroys the widgets loaded so far, so use the outlets only when the result is not null. owner
// may be null if no action leaves its target empty.
std::unique_ptr<UiInterface> UI_LoadInterface(const UiBundle* bundle, const QString& role, QObject* owner,
                                              std::initializer_list<UiOutlet> outlets, QString* error)
{
    if (!bundle) bundle = UiBundle::mainBundle();
    // The role becomes part of a path, so a slash would lead out of the bundle's top folder.
    if (role.isEmpty() || role.contains(QLatin1Char('/'))) {
        Fail(error, QStringLiteral("interface \"%1\": not a role name").arg(role));
        return nullptr;
    }
    const QString file = bundle->rootPath() + QLatin1Char('/') + role + QStringLiteral(".ui");
    const QString folder = bundle->rootPath() + QLatin1Char('/') + role;
    const bool hasFile = QFileInfo(file).isFile();
    const bool hasFolder = QFileInfo(folder).isDir();
    QStringList files;
    // Role "Main" is either Main.ui or a folder Main with .ui files. Having both is an error,
    // because neither has precedence.
    if (hasFile && hasFolder) {
        Fail(error, QStringLiteral("interface \"%1\": both %1.ui and the folder %1 exist").arg(role));
        return nullptr;
    }
    if (hasFile) {
        files.append(file);
    } else if (hasFolder) {
        // Sorting by name fixes the order of topLevelObjects(); a folder without .ui files ends in
        // the error below.
        for (const QString& name : QDir(folder).entryList({QStringLiteral("*.ui")}, QDir::Files, QDir::Name))
            files.append(folder + QLatin1Char('/') + name);
    }
    if (files.isEmpty()) {
        Fail(error, QStringLiteral("interface \"%1\": not in bundle %2").arg(role, bundle->rootPath()));
        return nullptr;
    }

    std::unique_ptr<UiInterface> ui(new UiInterface());
    ui->role_ = role;
    Loader loader;
    for (const QString& path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            Fail(error, QStringLiteral("interface \"%1\": cannot read %2").arg(role, path));
            return nullptr;
        }
        // Relative paths inside a Designer file are resolved against the folder of that file, so
        // this is set anew for each one.
        loader.setWorkingDirectory(QFileInfo(path).absoluteDir());
        QWidget* w = loader.load(&f, nullptr);
        if (!w) {
            Fail(error, QStringLiteral("interface \"%1\": %2: %3").arg(role, path, loader.errorString()));
            return nullptr;
        }
        // Stored at once, so that a failure in a later file also deletes this root.
        ui->objects_.append(w);
    }
    if (!Bind(ui->objects_, role, outlets, error)) return nullptr;

    // Actions whose target is the owner or an object of the role; those
    // naming something else wait for connectActions.
    QList<QPair<QObject*, QObject*>> wiring;
    for (QObject* o : AllObjects(ui->objects_)) {
        const QString action = ActionOf(o);
        if (action.isEmpty()) continue;
        const QString targetName = TargetOf(o);
        // An empty target name means the owner. Another name must match exactly one object of the
        // role; otherwise the action is left for connectActions().
        QObject* target = targetName.isEmpty() ? owner : ui->objectNamed(targetName);
        if (!target) {
            if (!targetName.isEmpty()) continue;
            Fail(error, QStringLiteral("interface \"%1\": %2 sends %3 but there is no owner")
                            .arg(role, o->objectName(), action));
            return nullptr;
        }
        if (!CanSendActions(o) || !UI_RespondsToAction(target, action)) {
            Fail(error, QStringLiteral("interface \"%1\": %2 (%3) cannot send %4 to a %5")
                            .arg(role, o->objectName(), QString::fromLatin1(o->metaObject()->className()), action,
                                 QString::fromLatin1(target->metaObject()->className())));
            return nullptr;
        }
        wiring.append(qMakePair(o, target));
    }
    // Connecting waits until every action has passed its checks, so a failed load never leaves the
    // owner with some of its controls wired.
    for (const auto& [control, target] : wiring) UI_ConnectAction(control, target, ActionOf(control));
    return ui;
}
