// Keychain layer: the installed store, argument checks, item helpers and the
// in-memory store that tests put in place of the Secret Service.
#include "platform/keychain/keychain.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Public calls check their arguments, replace null text where a default exists, and jump through
// the table that gOps points at, so callers never name a store. A store builds its search results
// with the alloc and fill helpers here, and the caller hands them back to the matching free. The
// in-memory store keeps its items and change counter under one mutex, which its entry points take
// for their whole run. gOps starts at the Secret Service table and never becomes null, so the
// calls use it unchecked.
std::atomic<const KeychainOps*> gOps{&keychainSecretServiceOps};

// Takes an explicit length, so bytes after an embedded NUL are copied too; the added terminator is
// not part of that length. The caller frees the result with free.
char* CopyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

void KEYCHAIN_Wipe(void* memory, size_t size) {
    if (!memory || !size) return;
    // Writing through a volatile pointer makes each store count as observable, so it stays even
    // when the memory is freed right afterwards.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
    while (size--) *p++ = 0;
}

// Keeps the pointer, not a copy of the table, so the table must live as long as it is installed.
// Passing the returned pointer back later restores the earlier store.
const KeychainOps* KEYCHAIN_SetOps(const KeychainOps* ops) {
    return gOps.exchange(ops ? ops : &keychainSecretServiceOps);
}


// The length comes from strlen, so a password ends at its first NUL. A null account becomes "",
// which is a real account value here and not a wildcard.
KeychainStatus KEYCHAIN_Add(const char* service, const char* account, const char* password) {
    if (!service || !service[0]) return KEYCHAIN_BAD_PARAM;
    if (!password) password = "";
    return gOps.load()->add(service, account ? account : "", password, std::strlen(password));
}

KeychainStatus KEYCHAIN_SetPassword(const char* service, const char* account, const char* password) {
    if (!service || !service[0]) return KEYCHAIN_BAD_PARAM;
    if (!password) password = "";
    return gOps.load()->setPassword(service, account ? account : "", password, std::strlen(password));
}

KeychainStatus KEYCHAIN_Search(const char* service, const char* account, KeychainItem** items,
                               int32_t* count) {
    // With either output null, neither is written. Past this check both are cleared before the
    // service is examined, so a refused or failed search still leaves a pair that
    // KEYCHAIN_FreeItems accepts.
    if (!items || !count) return KEYCHAIN_BAD_PARAM;
    *items = nullptr;
    *count = 0;
    if (!service || !service[0]) return KEYCHAIN_BAD_PARAM;
    // The account goes through unchanged: null matches any account, while "" matches only items
    // whose account is empty.
    return gOps.load()->search(service, account, items, count);
}

KeychainStatus KEYCHAIN_Remove(const char* service, const char* account) {
    if (!service || !service[0]) return KEYCHAIN_BAD_PARAM;
    // A null account removes the items of the whole service, so a caller that means the item
    // without account must pass "".
    return gOps.load()->remove(service, account);
}

// The zeroing matters: KEYCHAIN_FreeItems can then walk an array that was only partly filled,
// since untouched items hold null pointers.
KeychainItem* KEYCHAIN_AllocItems(int32_t count) {
    if (count <= 0) return nullptr;
    return static_cast<KeychainItem*>(std::calloc(size_t(count), sizeof(KeychainItem)));
}

// Expects a zeroed item, because a null password leaves the password fields as they were. A failed
// copy does not stop the others; the result is judged once at the end, and the caller frees the
// item either way.
bool KEYCHAIN_FillItem(KeychainItem* item, const char* service, const char* account,
                       const char* password, size_t length, uint64_t modified) {
    item->service = CopyText(service, std::strlen(service));
    item->account = CopyText(account ? account : "", account ? std::strlen(account) : 0);
    item->modified = modified;
    if (password) {
        item->password = CopyText(password, length);
        item->passwordLength = item->password ? length : 0;
    }
    return item->service && item->account && (!password || item->password);
}

void KEYCHAIN_FreeItems(KeychainItem* items, int32_t count) {
    if (!items) return;
    for (int32_t i = 0; i < count; ++i) {
        KeychainItem& item = items[i];
        if (item.password) {
            // The extra byte is the terminator: for "s3cret" the length is 6 and 7 bytes are
            // cleared. This has to come before the free, while the memory is still owned.
            KEYCHAIN_Wipe(item.password, item.passwordLength + 1);
            std::free(item.password);
        }
        std::free(item.service);
        std::free(item.account);
    }
    std::free(items);
}

const char* KEYCHAIN_StatusText(KeychainStatus status) {
    // There is no default label, so a compiler that checks enum switches can point out a status
    // added without a text. Values outside the enum fall through to "unknown".
    switch (status) {
        case KEYCHAIN_OK: return "ok";
        case KEYCHAIN_NOT_FOUND: return "item not found";
        case KEYCHAIN_DUPLICATE: return "item exists";
        case KEYCHAIN_NOT_AVAILABLE: return "keyring not available";
        case KEYCHAIN_BAD_PARAM: return "bad parameter";
        case KEYCHAIN_FAILED: return "keyring failure";
    }
    return "unknown";
}

// ---- In-memory store --------------------------------------------------------

namespace {

struct MemoryItem {
    std::string service;
    std::string account;
    std::string password;
    // A value of gMemoryClock, not seconds, so it is only good for comparing items with each
    // other.
    uint64_t modified;
};

// Guards both gMemoryItems and gMemoryClock.
std::mutex gMemoryLock;
std::vector<MemoryItem> gMemoryItems;
uint64_t gMemoryClock = 0;  // counts changes, so the order of changes is exact

// The wipe comes first because it needs size(); after clear() the length would be 0 and nothing
// would be overwritten.
void WipeString(std::string& text) {
    KEYCHAIN_Wipe(text.data(), text.size());
    text.clear();
}

// The caller must hold gMemoryLock, which is not recursive and so is not taken here. The pointer
// is good only until the vector changes or the lock is released.
MemoryItem* MemoryFind(const char* service, const char* account) {
    for (MemoryItem& item : gMemoryItems)
        if (item.service == service && item.account == account) return &item;
    return nullptr;
}

KeychainStatus MemoryAdd(const char* service, const char* account, const char* password, size_t length) {
    std::lock_guard lock(gMemoryLock);
    if (MemoryFind(service, account)) return KEYCHAIN_DUPLICATE;
    // The counter is raised before use, so the first stamp is 1 and 0 keeps its meaning of an
    // unknown time.
    gMemoryItems.push_back({service, account, std::string(password, length), ++gMemoryClock});
    return KEYCHAIN_OK;
}

KeychainStatus MemorySetPassword(const char* service, const char* account, const char* password,
                                 size_t length) {
    std::lock_guard lock(gMemoryLock);
    MemoryItem* item = MemoryFind(service, account);
    if (!item) return KEYCHAIN_NOT_FOUND;
    // Wiped before the assignment, which may move to a larger buffer and release the old one with
    // its contents.
    WipeString(item->password);
    item->password.assign(password, length);
    item->modified = ++gMemoryClock;
    return KEYCHAIN_OK;
}

KeychainStatus MemorySearch(const char* service, const char* account, KeychainItem** items,
                            int32_t* count) {
    std::lock_guard lock(gMemoryLock);
    // Pointers into gMemoryItems stay valid because the lock is held until the copies are made.
    std::vector<const MemoryItem*> found;
    for (const MemoryItem& item : gMemoryItems)
        if (item.service == service && (!account || item.account == account)) found.push_back(&item);
    if (found.empty()) return KEYCHAIN_NOT_FOUND;
    // Most recent change first.
    std::vector<const MemoryItem*> ordered(found.rbegin(), found.rend());
    // Stamps are unique, so they alone decide the order: add alice (1), add bob (2), set alice's
    // password (3) gives alice, then bob.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const MemoryItem* a, const MemoryItem* b) { return a->modified > b->modified; });
    KeychainItem* out = KEYCHAIN_AllocItems(int32_t(ordered.size()));
    if (!out) return KEYCHAIN_FAILED;
    for (size_t i = 0; i < ordered.size(); ++i) {
        const MemoryItem& item = *ordered[i];
        if (!KEYCHAIN_FillItem(&out[i], item.service.c_str(), item.account.c_str(), item.password.data(),
                               item.password.size(), item.modified)) {
            // Passes the full count although later items may be unfilled; their null pointers are
            // harmless.
            KEYCHAIN_FreeItems(out, int32_t(ordered.size()));
            return KEYCHAIN_FAILED;
        }
    }
    *items = out;
    *count = int32_t(ordered.size());
    return KEYCHAIN_OK;
}

KeychainStatus MemoryRemove(const char* service, const char* account) {
    std::lock_guard lock(gMemoryLock);
    bool removed = false;
    for (auto it = gMemoryItems.begin(); it != gMemoryItems.end();) {
        if (it->service == service && (!account || it->account == account)) {
            WipeString(it->password);
            // erase returns the element after the removed one, so the iterator advances only in
            // the other branch; advancing here as well would skip an item.
            it = gMemoryItems.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed ? KEYCHAIN_OK : KEYCHAIN_NOT_FOUND;
}

}  // namespace

void KEYCHAIN_MemoryClear() {
    std::lock_guard lock(gMemoryLock);
    for (MemoryItem& item : gMemoryItems) WipeString(item.password);
    gMemoryItems.clear();
}

// The entries are positional and must follow the slot order of KeychainOps.
const KeychainOps keychainMemoryOps = {
    "memory", MemoryAdd, MemorySetPassword, MemorySearch, MemoryRemove,
};
