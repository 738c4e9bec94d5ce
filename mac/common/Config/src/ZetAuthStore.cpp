// Credential store of network grabbers over the keyring layer: put replaces
// the service's items by one, get and find take the most recent item, delete
// removes them all. Passwords are never logged; copies are wiped.
#include "mac/common/Config/src/ZetAuthStore.h"

#include <cstring>

#include "tobra/s_print.h"

namespace {

// Keeps a grabber's login in the keyring under the grabber's id. Storing searches first, writes
// the new item and only then removes other accounts, so a failed write leaves the old login in
// place. Reading finds the newest item, copies it into the caller's buffers cut to fit, and
// releases it. A missing item is no keyring failure: storing and deleting accept it, and reading
// returns nothing without a warning.
void CopyCut(char* buffer, int32_t size, const char* text, size_t length) {
    if (!buffer || size <= 0) return;
    // One byte is left for the terminator: size 4 and "admin" give "adm". The check above keeps
    // size - 1 from going negative.
    const size_t n = length < size_t(size - 1) ? length : size_t(size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// Takes neither account nor password, so neither can reach the log from here.
void Warn(const char* what, const char* service, KeychainStatus status) {
    PRINT_Warning("ZetAuthStore: %s %s: %s\n", what, service, KEYCHAIN_StatusText(status));
}

}  // namespace

int ZetAuthStore_Put(const char* service, const char* user, const char* password) {
    if (!service || !service[0]) return 0;
    if (!user) user = "";
    if (!password) password = "";
    const size_t length = std::strlen(password);

    // Starts as an empty list, so the loops below have nothing to visit if the search finds
    // nothing.
    KeychainItem* items = nullptr;
    int32_t count = 0;
    KeychainStatus status = KEYCHAIN_Search(service, nullptr, &items, &count);
    if (status != KEYCHAIN_OK && status != KEYCHAIN_NOT_FOUND) {
        Warn("cannot search", service, status);
        return 0;
    }
    const KeychainItem* same = nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (std::strcmp(items[i].account, user) == 0) same = &items[i];
    // The lengths are compared first, so memcmp reads no further than either password.
    const bool unchanged = same && same->password && same->passwordLength == length &&
                           std::memcmp(same->password, password, length) == 0;
    bool stale = false;
    for (int32_t i = 0; i < count; ++i)
        if (std::strcmp(items[i].account, user) != 0) stale = true;
    // Saved before the items are freed, because the pointer leads into that array.
    const bool exists = same != nullptr;
    KEYCHAIN_FreeItems(items, count);

    if (!unchanged) {
        status = exists ? KEYCHAIN_SetPassword(service, user, password) : KEYCHAIN_Add(service, user, password);
        // The account can appear between the search and the add; its password is then replaced
        // instead.
        if (status == KEYCHAIN_DUPLICATE) status = KEYCHAIN_SetPassword(service, user, password);
        if (status != KEYCHAIN_OK) {
            Warn("cannot store the credentials of", service, status);
            return 0;
        }
    }
    if (!stale) return 1;

    // The new item is in place; now the other accounts of the grabber go.
    status = KEYCHAIN_Search(service, nullptr, &items, &count);
    // The new item should be found here, so even "not found" counts as a failure.
    if (status != KEYCHAIN_OK) {
        Warn("cannot search", service, status);
        return 0;
    }
    int result = 1;
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(items[i].account, user) == 0) continue;
        KeychainStatus removed = KEYCHAIN_Remove(service, items[i].account);
        // An item that is already gone is as good as removed. After a real failure the loop still
        // tries the remaining accounts.
        if (removed != KEYCHAIN_OK && removed != KEYCHAIN_NOT_FOUND) {
            Warn("cannot remove old credentials of", service, removed);
            result = 0;
        }
    }
    KEYCHAIN_FreeItems(items, count);
    return result;
}

ZetAuthItem* ZetAuthStore_FindKeychainItem(const char* service, char* user, int32_t userSize, char* password,
                                           int32_t passwordSize) {
    if (!service || !service[0]) return nullptr;
    KeychainItem* items = nullptr;
    int32_t count = 0;
    KeychainStatus status = KEYCHAIN_Search(service, nullptr, &items, &count);
    if (status != KEYCHAIN_OK) {
        if (status != KEYCHAIN_NOT_FOUND) Warn("cannot search", service, status);
        return nullptr;
    }
    // Items come most recent first; keep the first, free the others.
    ZetAuthItem* item = KEYCHAIN_AllocItems(1);
    if (!item) {
        KEYCHAIN_FreeItems(items, count);
        return nullptr;
    }
    *item = items[0];
    // Both structs now point to the same strings. Clearing the first entry leaves one owner;
    // otherwise the call below would free what the returned item uses.
    items[0] = KeychainItem{};
    KEYCHAIN_FreeItems(items, count);
    CopyCut(user, userSize, item->account, std::strlen(item->account));
    // An item without a password gives an empty string, so the buffer does not keep its old
    // content.
    if (item->password) CopyCut(password, passwordSize, item->password, item->passwordLength);
    else CopyCut(password, passwordSize, "", 0);
    return item;
}

// The count is 0 for a null item, so nothing is read from it.
void ZetAuthStore_ReleaseItem(ZetAuthItem* item) { KEYCHAIN_FreeItems(item, item ? 1 : 0); }

int ZetAuthStore_Get(const char* service, char* user, int32_t userSize, char* password, int32_t passwordSize) {
    ZetAuthItem* item = ZetAuthStore_FindKeychainItem(service, user, userSize, password, passwordSize);
    if (!item) return 0;
    // The caller's buffers hold copies, so the item can go.
    ZetAuthStore_ReleaseItem(item);
    return 1;
}

int ZetAuthStore_Delete(const char* service) {
    if (!service || !service[0]) return 0;
    // A null account stands for all accounts of the service.
    KeychainStatus status = KEYCHAIN_Remove(service, nullptr);
    if (status == KEYCHAIN_OK || status == KEYCHAIN_NOT_FOUND) return 1;
    Warn("cannot remove the credentials of", service, status);
    return 0;
}
