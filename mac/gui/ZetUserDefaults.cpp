// The settings' defaults store over the UI layer's user defaults.
#include "mac/gui/ZetUserDefaults.h"

#include "platform/ui/ui.h"

namespace {

// Hands each read and write straight to a UiUserDefaults object, converting keys and string values
// between std::string and QString on the way. It keeps no cache and passes the store's own success
// result back to the caller. The store is only borrowed, so nothing here deletes it.
QString Key(const std::string& key)
{
    return QString::fromStdString(key);
}

}  // namespace

ZetUserDefaults::ZetUserDefaults(UiUserDefaults* defaults)
    : iDefaults(defaults ? defaults : UiUserDefaults::standardUserDefaults())
{
}

bool ZetUserDefaults::hasKey(const std::string& key) const
{
    return iDefaults->hasKey(Key(key));
}

bool ZetUserDefaults::getInteger(const std::string& key, int64_t* out) const
{
    return iDefaults->getInteger(Key(key), out);
}

bool ZetUserDefaults::getDouble(const std::string& key, double* out) const
{
    return iDefaults->getDouble(Key(key), out);
}

bool ZetUserDefaults::getBool(const std::string& key, bool* out) const
{
    return iDefaults->getBool(Key(key), out);
}

bool ZetUserDefaults::getString(const std::string& key, std::string* out) const
{
    QString s;
    // The output is written only after a successful read, so a value the caller put there
    // beforehand survives a missing key.
    if (!iDefaults->getString(Key(key), &s)) return false;
    *out = s.toStdString();
    return true;
}

bool ZetUserDefaults::setInteger(const std::string& key, int64_t value)
{
    return iDefaults->setInteger(Key(key), value);
}

bool ZetUserDefaults::setDouble(const std::string& key, double value)
{
    return iDefaults->setDouble(Key(key), value);
}

bool ZetUserDefaults::setBool(const std::string& key, bool value)
{
    return iDefaults->setBool(Key(key), value);
}

bool ZetUserDefaults::setString(const std::string& key, const std::string& value)
{
    return iDefaults->setString(Key(key), QString::fromStdString(value));
}

bool ZetUserDefaults::synchronize()
{
    return iDefaults->synchronize();
}
