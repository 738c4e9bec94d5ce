// Credentials of protected network grabbers in the user's keyring: one
// generic password item per grabber, service = grabber id, account = user
// name (platform/keychain).
#pragma once

#include <cstdint>

#include "platform/keychain/keychain.h"

// An item found in the keyring; release with ZetAuthStore_ReleaseItem.
typedef KeychainItem ZetAuthItem;

// Stores the credentials of a grabber: afterwards the service holds exactly
// one item, account = user ("" for NULL), password = password ("" for NULL).
// An item already holding that account and password is left unchanged.
// Items of the service under other accounts are removed once the new one is
// stored, so a changed user name never leaves stale credentials behind.
// 1 when the keyring ends up holding exactly the given credentials; 0 for a
// NULL or empty service or a keyring failure (the previous item then stays).
int ZetAuthStore_Put(const char* service, const char* user, const char* password);

// Reads the grabber's credentials: 1 when the service has an item. The
// buffers (each may be NULL or of size 0) receive the account and the
// password, each cut to size-1 bytes and NUL-terminated. Should several
// items exist (stored by older programs or by hand), the most recently
// changed one is taken. 0 (buffers untouched) when there is none or the
// keyring cannot be reached.
int ZetAuthStore_Get(const char* service, char* user, int32_t userSize, char* password, int32_t passwordSize);

// Forgets the grabber's credentials: removes every item of the service.
// 1 when the service holds no item afterwards, 0 on a keyring failure.
int ZetAuthStore_Delete(const char* service);

// The item Get takes, with the buffers filled as Get does; NULL when there is
// none. The caller releases it (its password copy is wiped then).
ZetAuthItem* ZetAuthStore_FindKeychainItem(const char* service, char* user, int32_t userSize, char* password,
                                           int32_t passwordSize);
void ZetAuthStore_ReleaseItem(ZetAuthItem* item);  // NULL ignored
