// The settings' defaults store over the UI layer's user defaults: the
// capture application hands ZetPrefs one of these over the standard user
// defaults (UiUserDefaults::standardUserDefaults()).
#pragma once

#include "mac/gui/ZetPrefs.h"

class UiUserDefaults;

class ZetUserDefaults : public ZetDefaults {
public:
    // The defaults object must outlive this one (NULL: the standard ones).
    explicit ZetUserDefaults(UiUserDefaults* defaults = nullptr);
    UiUserDefaults* uiDefaults() const { return iDefaults; }

    bool hasKey(const std::string& key) const override;
    bool getInteger(const std::string& key, int64_t* out) const override;
    bool getDouble(const std::string& key, double* out) const override;
    bool getBool(const std::string& key, bool* out) const override;
    bool getString(const std::string& key, std::string* out) const override;
    bool setInteger(const std::string& key, int64_t value) override;
    bool setDouble(const std::string& key, double value) override;
    bool setBool(const std::string& key, bool value) override;
    bool setString(const std::string& key, const std::string& value) override;
    bool synchronize() override;

private:
    UiUserDefaults* iDefaults;
};
