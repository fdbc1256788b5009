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

// The service's failures in words for the settings window, not D-Bus's names for them.
std::string describe(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED: return "the Secret Service is not running";
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT: return "the Secret Service does not answer";
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED: return "the Secret Service refused access";
        default: break;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_CLOSED: return "there is no session bus to reach the Secret Service on";
        case G_IO_ERROR_TIMED_OUT: return "the Secret Service does not answer";
        default: break;
        }
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return "the keyring is locked";
    // Anything else in the service's own words, without the D-Bus error name in front.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = copy->message;
    g_error_free(copy);
    return text;
}

// How many of our items the service holds for `account`, locked ones included; none when it
// cannot be asked.
std::optional<std::size_t> itemsFor(SecretService* service, const std::string& account) {
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(schema(), "account", account.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    std::optional<std::size_t> count;
    if (secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked, &error)) {
        count = 0;
        for (gchar** paths : {unlocked, locked})
            for (gchar** p = paths; p && *p; ++p) ++*count;
    }
    g_clear_error(&error);
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    return count;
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
    if (error) result = Read::failed(describe(error));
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
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        // Not logged here: the callers tell the user and try again.
        g_clear_error(&error);
        return false;
    }
    // The clear says nothing of an item it could not delete (one in a locked keyring): gone is what
    // a search afterwards no longer finds.
    GHashTable* attributes = secret_attributes_build(schema(), "account", account.c_str(), nullptr);
    secret_service_clear_sync(service, schema(), attributes, nullptr, &error);
    g_clear_error(&error);
    g_hash_table_unref(attributes);
    const auto left = itemsFor(service, account);
    g_object_unref(service);
    return left == std::size_t(0);
}

}  // namespace corvane
