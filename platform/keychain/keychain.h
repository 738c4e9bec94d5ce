// Keychain: generic password items (service, account, password) in the
// user's default keyring, standing in for the system keychain's generic
// passwords. The real store is the Secret Service over libsecret; tests of
// code above this layer may install the in-memory store instead.
//
// Items are kept with the attributes "service" and "account" (the
// conventional attributes of generic passwords on the Secret Service, so
// `secret-tool lookup service S account A` finds them and items that
// `secret-tool store` wrote are found here). The item's label is
// "Halcyx: <service>". An item is identified by its service and account:
// there is at most one item per pair. Passwords are text without a
// terminator in the store; copies handed out by this layer are wiped when
// freed. Nothing here ever writes a password to a plain file: when no
// Secret Service is reachable every call reports KEYCHAIN_NOT_AVAILABLE.
//
// Calls block until the store answers; they may be made from any thread,
// but the installed store is process-wide and is swapped only while no call
// is running (tests).
#pragma once

#include <cstddef>
#include <cstdint>

enum KeychainStatus : int32_t {
    KEYCHAIN_OK = 0,
    KEYCHAIN_NOT_FOUND = 1,      // no item matches
    KEYCHAIN_DUPLICATE = 2,      // an item with this service and account exists
    KEYCHAIN_NOT_AVAILABLE = 3,  // no keyring service reachable, or locked and not unlockable
    KEYCHAIN_BAD_PARAM = 4,      // NULL or empty service, NULL output
    KEYCHAIN_FAILED = 5,         // the store refused or failed otherwise
};

// One item as read from the store; every string is a NUL-terminated copy
// owned by the item. The password also carries its length (it never holds
// a NUL in items this layer writes).
struct KeychainItem {
    char* service;
    char* account;        // "" for an item stored without account
    char* password;       // NULL when the search did not load secrets
    size_t passwordLength;
    uint64_t modified;    // seconds since 1970 of the last change, 0 unknown
};

// A store: one table, filled by each back end. Every slot is required.
struct KeychainOps {
    const char* name;  // "secret-service", "memory"
    // Adds an item; KEYCHAIN_DUPLICATE (nothing changed) when the pair exists.
    KeychainStatus (*add)(const char* service, const char* account, const char* password, size_t length);
    // Replaces the password of the existing pair; KEYCHAIN_NOT_FOUND when absent.
    KeychainStatus (*setPassword)(const char* service, const char* account, const char* password,
                                  size_t length);
    // Every item of the service (account NULL: any account), passwords
    // loaded, most recently changed first. On KEYCHAIN_OK *items holds
    // *count >= 1 items allocated as by KEYCHAIN_FreeItems; on any other
    // status *items is NULL and *count 0.
    KeychainStatus (*search)(const char* service, const char* account, KeychainItem** items,
                             int32_t* count);
    // Removes the items of the service (account NULL: every account);
    // KEYCHAIN_NOT_FOUND when there was none.
    KeychainStatus (*remove)(const char* service, const char* account);
};

// The Secret Service store (the default) and the in-memory store.
extern const KeychainOps keychainSecretServiceOps;
extern const KeychainOps keychainMemoryOps;

// Installs a store (NULL: back to the Secret Service); returns the previous.
const KeychainOps* KEYCHAIN_SetOps(const KeychainOps* ops);

// Forwarders to the installed store with argument checks (service non-empty;
// account NULL means "" for add and setPassword; password NULL means empty).
KeychainStatus KEYCHAIN_Add(const char* service, const char* account, const char* password);
KeychainStatus KEYCHAIN_SetPassword(const char* service, const char* account, const char* password);
KeychainStatus KEYCHAIN_Search(const char* service, const char* account, KeychainItem** items,
                               int32_t* count);
KeychainStatus KEYCHAIN_Remove(const char* service, const char* account);

// Frees items from a search, wiping the passwords first. NULL ignored.
void KEYCHAIN_FreeItems(KeychainItem* items, int32_t count);
// Allocates count zeroed items (for back ends); NULL when out of memory.
KeychainItem* KEYCHAIN_AllocItems(int32_t count);
// Fills an item with copies; false when out of memory (item left freeable).
bool KEYCHAIN_FillItem(KeychainItem* item, const char* service, const char* account,
                       const char* password, size_t length, uint64_t modified);
// Overwrites memory so that the compiler cannot drop the stores.
void KEYCHAIN_Wipe(void* memory, size_t size);

// Empties the in-memory store (tests).
void KEYCHAIN_MemoryClear();

const char* KEYCHAIN_StatusText(KeychainStatus status);
