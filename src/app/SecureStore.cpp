// libsecret (GLib) comes before any Qt header: Qt's "signals" keyword would break GLib's headers.
#include <libsecret/secret.h>

#include "app/SecureStore.h"

#include <QLoggingCategory>

namespace corvane {

namespace {

Q_LOGGING_CATEGORY(lcSecureStore, "com.tamsivorell.Corvane.SecureStore")

const SecretSchema* schema() {
    // Matching on the schema name keeps items of other applications with an "account" attribute
    // out of reach.
    static const SecretSchema s = {
        SecretServiceStore::kSchemaName,
        SECRET_SCHEMA_NONE,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

}  // namespace

SecureStore::Read SecretServiceStore::read(const std::string& account) const {
    // A search does not unlock anything: a lookup would ask to unlock a locked keyring, and the
    // callers read again until it can be read.
    GError* error = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "account",
                                               account.c_str(), nullptr);
    if (error) {
        Read failed = Read::failed(error->message);
        g_error_free(error);
        return failed;
    }
    Read result = Read::absent();
    bool locked = false;
    for (GList* entry = items; entry && !result.item; entry = entry->next) {
        auto* item = static_cast<SecretRetrievable*>(entry->data);
        if (SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item))) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &error);
        if (value) {
            gsize length = 0;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
            result = Read::found(Bytes(bytes, bytes + length));
            secret_value_unref(value);
        } else if (error) {
            result = Read::failed(error->message);
            g_clear_error(&error);
        }
    }
    g_list_free_full(items, g_object_unref);
    if (!result.item && !result.failure && locked) return Read::failed("the keyring is locked");
    return result;
}

bool SecretServiceStore::write(const Bytes& data, const std::string& account) {
    // Storing with the same attributes replaces the existing item inside the service, so there is
    // no moment without an item and a failure keeps the old one.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    const std::string label = "Corvane: " + account;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                              value, nullptr, &error, "account", account.c_str(),
                                                              nullptr);
    secret_value_unref(value);
    if (!stored) {
        qCCritical(lcSecureStore, "Could not save %s: %d", account.c_str(), error ? error->code : -1);
        if (error) g_error_free(error);
        return false;
    }
    return true;
}

bool SecretServiceStore::remove(const std::string& account) {
    GError* error = nullptr;
    // False without an error only says there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
    if (!error) return true;
    // Not logged here: the callers tell the user and try again.
    g_error_free(error);
    return false;
}

}  // namespace corvane
