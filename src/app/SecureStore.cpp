// libsecret (GLib) comes before any Qt header: Qt's "signals" keyword would break GLib's headers.
// Reading by item path is in the part of its interface it marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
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
    // By item paths: a lookup would ask to unlock a locked keyring (the callers read again until it
    // can be read), and a search that loads its items leaves a little of each load behind.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    GHashTable* attributes = secret_attributes_build(schema(), "account", account.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    Read result = Read::absent();
    if (service &&
        secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked, &error)) {
        // The secret travels in a session, opened only when there is one to fetch.
        if (unlocked && unlocked[0] && secret_service_ensure_session_sync(service, nullptr, &error)) {
            if (SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, unlocked[0], nullptr, &error)) {
                gsize length = 0;
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
                result = Read::found(Bytes(bytes, bytes + length));
                secret_value_unref(value);
            }
        } else if (locked && locked[0]) {
            result = Read::failed("the keyring is locked");
        }
    }
    if (error) result = Read::failed(error->message);
    g_clear_error(&error);
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    if (service) g_object_unref(service);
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
