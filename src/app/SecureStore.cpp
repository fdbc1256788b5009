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

std::optional<SecureStore::Bytes> SecretServiceStore::read(const std::string& account) const {
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Bytes data(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return data;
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
