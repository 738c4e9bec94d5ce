// Keychain store on the Secret Service (libsecret): generic password items
// with the attributes "service" and "account" in the default collection.
#include "platform/keychain/keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Matched by attributes only (not by schema name), so items other programs
// stored with the same attributes (secret-tool) are found too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Takes ownership of the error and frees it, so callers must not touch it afterwards. D-Bus and
// I/O errors of any code, and a locked collection, count as the keyring being unavailable; the
// rest is a plain failure. A call that failed without setting an error also ends as
// KEYCHAIN_FAILED.
KeychainStatus FromError(GError* error) {
    if (!error) return KEYCHAIN_FAILED;
    KeychainStatus status = KEYCHAIN_FAILED;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
        (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED))
        status = KEYCHAIN_NOT_AVAILABLE;
    g_error_free(error);
    return status;
}

// The table has no destroy functions and borrows its keys and values, so service and account must
// outlive it, and releasing it frees neither. A null account is left out of the table, which makes
// a lookup match every account; "" is inserted and matches only an empty one.
GHashTable* Attributes(const char* service, const char* account) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service));
    if (account) g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account));
    return table;
}

KeychainStatus Store(const char* service, const char* account, const char* password, size_t length) {
    // The store takes text; items this layer writes never hold a NUL.
    if (std::memchr(password, 0, length)) return KEYCHAIN_BAD_PARAM;
    // libsecret expects a terminated string while callers pass a length, so a private copy gets
    // the terminator. It is allocated with GLib because secret_password_free releases it below.
    gchar* text = static_cast<gchar*>(g_malloc(length + 1));
    std::memcpy(text, password, length);
    text[length] = '\0';
    gchar* label = g_strconcat("Halcyx: ", service, nullptr);
    GHashTable* attributes = Attributes(service, account);
    GError* error = nullptr;
    // The label is only for display; the attributes decide which item is written, and an item with
    // equal attributes is replaced instead of doubled.
    gboolean ok = secret_password_storev_sync(&kSchema, attributes, SECRET_COLLECTION_DEFAULT, label, text,
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    g_free(label);
    secret_password_free(text);  // wipes
    return ok ? KEYCHAIN_OK : FromError(error);
}

// Whether the pair exists: KEYCHAIN_OK when it does.
KeychainStatus Exists(const char* service, const char* account) {
    GHashTable* attributes = Attributes(service, account);
    GError* error = nullptr;
    // Runs without the unlock and load flags, since only the presence of a match matters and no
    // secret is read.
    GList* found = secret_password_searchv_sync(&kSchema, attributes, SECRET_SEARCH_NONE, nullptr, &error);
    g_hash_table_unref(attributes);
    // The error is tested before the list, because a null list alone also means that nothing
    // matched.
    if (error) return FromError(error);
    KeychainStatus status = found ? KEYCHAIN_OK : KEYCHAIN_NOT_FOUND;
    g_list_free_full(found, g_object_unref);
    return status;
}

// The lookup comes first because Store would overwrite an existing pair without complaint. Any
// answer other than "not found" stops the add, so an unreachable keyring is reported as such and
// not taken for a free slot.
KeychainStatus SecretAdd(const char* service, const char* account, const char* password, size_t length) {
    KeychainStatus status = Exists(service, account);
    if (status == KEYCHAIN_OK) return KEYCHAIN_DUPLICATE;
    if (status != KEYCHAIN_NOT_FOUND) return status;
    return Store(service, account, password, length);
}

KeychainStatus SecretSetPassword(const char* service, const char* account, const char* password,
                                 size_t length) {
    KeychainStatus status = Exists(service, account);
    // Without this check Store would create a missing pair instead of reporting
    // KEYCHAIN_NOT_FOUND.
    if (status != KEYCHAIN_OK) return status;
    return Store(service, account, password, length);  // replaces the pair's item
}

KeychainStatus SecretSearch(const char* service, const char* account, KeychainItem** items, int32_t* count) {
    GHashTable* attributes = Attributes(service, account);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL libsecret returns a single match; the other two flags unlock
    // locked items and fetch the passwords along with them.
    GList* found = secret_password_searchv_sync(
        &kSchema, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return FromError(error);
    if (!found) return KEYCHAIN_NOT_FOUND;

    // Holds borrowed pointers for sorting; the references belong to the list in found, which
    // therefore stays alive until the copying is done.
    std::vector<SecretRetrievable*> list;
    for (GList* l = found; l; l = l->next) list.push_back(SECRET_RETRIEVABLE(l->data));
    // Times are whole seconds, so ties are common; the stable sort leaves such items in the order
    // the service gave.
    std::stable_sort(list.begin(), list.end(), [](SecretRetrievable* a, SecretRetrievable* b) {
        return secret_retrievable_get_modified(a) > secret_retrievable_get_modified(b);
    });
    KeychainStatus status = KEYCHAIN_OK;
    const int32_t n = int32_t(list.size());
    KeychainItem* out = KEYCHAIN_AllocItems(n);
    if (!out) status = KEYCHAIN_FAILED;
    // The status in the condition stops the loop at the first failure, and also keeps it from
    // running when the allocation failed.
    for (int32_t i = 0; status == KEYCHAIN_OK && i < n; ++i) {
        GHashTable* itemAttributes = secret_retrievable_get_attributes(list[size_t(i)]);
        // Items written by other programs may lack the account attribute; they are reported with
        // the account "".
        const char* itemAccount =
            itemAttributes ? static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account")) : nullptr;
        // error is null on each entry: it was checked after the search, and a failure here ends
        // the loop.
        SecretValue* value = secret_retrievable_retrieve_secret_sync(list[size_t(i)], nullptr, &error);
        if (error) {
            status = FromError(error);
            // FromError has freed the object, so the pointer must not be left dangling.
            error = nullptr;
        } else {
            gsize length = 0;
            // An item without a secret value yields an empty password, not a null one, since null
            // would say that secrets were not loaded.
            const gchar* data = value ? secret_value_get(value, &length) : "";
            if (!data) data = "";
            // The requested service can stand for the stored one, as the search matched on that
            // attribute. The copy must be made before the value is released below.
            if (!KEYCHAIN_FillItem(&out[i], service, itemAccount ? itemAccount : "", data, length,
                                   secret_retrievable_get_modified(list[size_t(i)])))
                status = KEYCHAIN_FAILED;
        }
        if (value) secret_value_unref(value);
        if (itemAttributes) g_hash_table_unref(itemAttributes);
    }
    g_list_free_full(found, g_object_unref);
    // A single unreadable item fails the whole search: the copies made so far are wiped and freed,
    // and the outputs keep the null and 0 that KEYCHAIN_Search gave them.
    if (status != KEYCHAIN_OK) {
        KEYCHAIN_FreeItems(out, n);
        return status;
    }
    *items = out;
    *count = n;
    return KEYCHAIN_OK;
}

KeychainStatus SecretRemove(const char* service, const char* account) {
    GHashTable* attributes = Attributes(service, account);
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(&kSchema, attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return FromError(error);
    // A false result without an error means that nothing matched.
    return removed ? KEYCHAIN_OK : KEYCHAIN_NOT_FOUND;
}

}  // namespace

const KeychainOps keychainSecretServiceOps = {
    "secret-service", SecretAdd, SecretSetPassword, SecretSearch, SecretRemove,
};
