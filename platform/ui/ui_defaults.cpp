// User defaults of the UI layer: one domain's keys in an INI file through
// QSettings, typed reads that check what they read, the program's standard
// defaults in the user's Preferences folder.
#include "platform/ui/ui.h"

#include "platform/folders/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// Guards both the creation of g_standard and its use in SynchronizeStandardUserDefaults(). It is
// taken before the instance's own lock_, and the instance's methods never take it, so the two
// locks have one fixed order.
std::mutex g_standardLock;
UiUserDefaults* g_standard = nullptr;  // lives as long as the process

// QSettings treats a slash or backslash in a key as a group separator, so such a key would leave
// the domain's flat list. The reads treat a refused key as absent, the writes return false.
bool ValidKey(const QString& key)
{
    return !key.isEmpty() && !key.contains(QLatin1Char('/')) && !key.contains(QLatin1Char('\\'));
}

// Bool is not in this list: getInteger() refuses a stored bool, and getBool() handles it in a
// branch of its own.
bool IsIntegerType(int type)
{
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool IsUnsignedType(int type)
{
    return type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::ULong ||
           type == QMetaType::UShort || type == QMetaType::UChar;
}

// The bundle identifier is tried first, then the application name. A result that is empty or holds
// a slash gives way to the fixed name, since it becomes a file name. An empty return means that no
// path was found, and synchronize() then returns false before it reaches sync().
QString StandardPath()
{
    QString domain = UiBundle::mainBundle()->identifier();
    if (domain.isEmpty()) domain = QCoreApplication::applicationName();
    if (domain.isEmpty() || domain.contains(QLatin1Char('/'))) domain = QStringLiteral("Halcyx");
    char buf[4096];
    const QByteArray name = (domain + QStringLiteral(".ini")).toUtf8();
    if (!FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, name.constData(), buf, sizeof buf)) return QString();
    return QString::fromUtf8(buf);
}

} // namespace

namespace ui_internal {
// Does nothing if the standard defaults were never asked for, as there is then nothing to save.
void SynchronizeStandardUserDefaults()
{
    std::lock_guard<std::mutex> l(g_standardLock);
    if (g_standard) g_standard->synchronize();
}
} // namespace ui_internal

UiUserDefaults* UiUserDefaults::standardUserDefaults()
{
    // Held while StandardPath() runs, so nothing called from there may ask for the standard
    // defaults: std::mutex is not recursive and the thread would block itself.
    std::lock_guard<std::mutex> l(g_standardLock);
    if (!g_standard) {
        auto* d = new UiUserDefaults(StandardPath());
        d->standard_ = true;
        g_standard = d;
    }
    return g_standard;
}

UiUserDefaults::UiUserDefaults(const QString& filePath)
    : path_(filePath), settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    // Written only by synchronize(), never behind the caller's back from
    // an event loop on another thread.
    settings_->moveToThread(nullptr);
}

UiUserDefaults::~UiUserDefaults()
{
    // Runs while settings_ still exists. The standard instance is never deleted here, so its
    // changes depend on explicit synchronize() calls.
    synchronize();
}

bool UiUserDefaults::hasKey(const QString& key) const
{
    if (!ValidKey(key)) return false;
    std::lock_guard<std::mutex> l(lock_);
    return settings_->contains(key);
}

// The lock covers only the lookup; the typed reads then examine their own copy without it. A
// missing or refused key gives an invalid QVariant, a type none of them accepts, so they return
// false and leave *out as it was.
QVariant UiUserDefaults::objectForKey(const QString& key) const
{
    if (!ValidKey(key)) return QVariant();
    std::lock_guard<std::mutex> l(lock_);
    return settings_->value(key);
}

// An INI file keeps numbers as text, so a 42 set in this run is an integer type, but read from the
// file it is the string "42". Both forms are accepted. " 42 " passes after trimming; "42.0", an
// empty string and text beyond the 64-bit range fail.
bool UiUserDefaults::getInteger(const QString& key, int64_t* out) const
{
    const QVariant v = objectForKey(key);
    const int type = v.typeId();
    int64_t n = 0;
    if (IsIntegerType(type)) {
        if (IsUnsignedType(type)) {
            const qulonglong u = v.toULongLong();
            // Without this check 9223372036854775808, one above the int64_t maximum, would turn
            // negative in the cast.
            if (u > qulonglong(std::numeric_limits<int64_t>::max())) return false;
            n = int64_t(u);
        } else {
            n = v.toLongLong();
        }
    } else if (type == QMetaType::QString) {
        bool ok = false;
        n = v.toString().trimmed().toLongLong(&ok, 10);
        if (!ok) return false;
    } else {
        return false;
    }
    if (out) *out = n;
    return true;
}

bool UiUserDefaults::getDouble(const QString& key, double* out) const
{
    const QVariant v = objectForKey(key);
    const int type = v.typeId();
    double d;
    if (type == QMetaType::Double || type == QMetaType::Float || IsIntegerType(type)) {
        d = v.toDouble();
    } else if (type == QMetaType::QString) {
        bool ok = false;
        d = v.toString().trimmed().toDouble(&ok);  // always the C locale
        if (!ok) return false;
    } else {
        return false;
    }
    // Text such as "inf" or "nan" parses successfully, so the check has to follow the parsing.
    // setDouble() refuses the same values.
    if (!std::isfinite(d)) return false;
    if (out) *out = d;
    return true;
}

bool UiUserDefaults::getBool(const QString& key, bool* out) const
{
    const QVariant v = objectForKey(key);
    const int type = v.typeId();
    bool b;
    if (type == QMetaType::Bool) {
        b = v.toBool();
    } else if (IsIntegerType(type)) {
        const qlonglong n = v.toLongLong();
        // A 2 is refused instead of counting as true, the same as the text "2" below.
        if (n != 0 && n != 1) return false;
        b = n == 1;
    } else if (type == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || s == QLatin1String("1")) b = true;
        else if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || s == QLatin1String("0")) b = false;
        else return false;
    } else {
        return false;
    }
    if (out) *out = b;
    return true;
}

bool UiUserDefaults::getString(const QString& key, QString* out) const
{
    const QVariant v = objectForKey(key);
    const int type = v.typeId();
    // Lists are refused. In an INI file unquoted commas separate list elements, so a hand-written
    // a,b arrives as a list and not as a string.
    if (type != QMetaType::QString && type != QMetaType::Bool && type != QMetaType::Double &&
        type != QMetaType::Float && !IsIntegerType(type))
        return false;
    if (out) *out = v.toString();
    return true;
}

bool UiUserDefaults::getStringList(const QString& key, QStringList* out) const
{
    const QVariant v = objectForKey(key);
    const int type = v.typeId();
    QStringList list;
    if (type == QMetaType::QStringList) {
        list = v.toStringList();
    } else if (type == QMetaType::QString) {
        // A list of one string looks like a plain string in an INI file, so it has to be turned
        // back into a list here.
        list.append(v.toString());
    } else if (type == QMetaType::QVariantList) {
        for (const QVariant& e : v.toList()) {
            // One element that is not a string refuses the whole list; nothing partial reaches
            // *out.
            if (e.typeId() != QMetaType::QString) return false;
            list.append(e.toString());
        }
    } else {
        return false;
    }
    if (out) *out = list;
    return true;
}

bool UiUserDefaults::getArray(const QString& key, QVariantList* out) const
{
    const QVariant v = objectForKey(key);
    const int type = v.typeId();
    // Unlike getStringList(), this does not wrap a plain string into a list.
    if (type != QMetaType::QVariantList && type != QMetaType::QStringList) return false;
    if (out) *out = v.toList();
    return true;
}

bool UiUserDefaults::setInteger(const QString& key, int64_t value)
{
    // QVariant has no constructor for long, which int64_t is on some platforms; the cast picks the
    // qlonglong one.
    return setObject(key, QVariant(qlonglong(value)));
}

bool UiUserDefaults::setDouble(const QString& key, double value)
{
    if (!std::isfinite(value)) return false;
    return setObject(key, QVariant(value));
}

bool UiUserDefaults::setBool(const QString& key, bool value)
{
    return setObject(key, QVariant(value));
}

bool UiUserDefaults::setString(const QString& key, const QString& value)
{
    return setObject(key, QVariant(value));
}

// All setters and removeObjectForKey() end here. An invalid QVariant removes the key. The change
// stays in memory until synchronize() writes it, and dirty_ records that there is something to
// write.
bool UiUserDefaults::setObject(const QString& key, const QVariant& value)
{
    if (!ValidKey(key)) return false;
    std::lock_guard<std::mutex> l(lock_);
    if (value.isValid()) settings_->setValue(key, value);
    else settings_->remove(key);
    dirty_ = true;
    return true;
}

bool UiUserDefaults::removeObjectForKey(const QString& key)
{
    return setObject(key, QVariant());
}

bool UiUserDefaults::synchronize()
{
    std::lock_guard<std::mutex> l(lock_);
    if (path_.isEmpty()) return false;
    if (standard_ && dirty_) {
        // The user's Preferences folder is made when something is written.
        const QString folder = QFileInfo(path_).absolutePath();
        // Owner-only permissions are set just on a folder made here; an existing one keeps its
        // own. Without dirty_, a run that only reads would leave an empty folder behind.
        if (!QFileInfo(folder).isDir() && QDir().mkpath(folder))
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    settings_->sync();
    dirty_ = false;
    return settings_->status() == QSettings::NoError;
}
