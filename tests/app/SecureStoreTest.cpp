#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/SecureStore.h"
#include "fakes/FakeSecureStore.h"

using namespace corvane;
using Bytes = SecureStore::Bytes;
using Read = SecureStore::Read;

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

SecretSchema schemaNamed(const char* name) {
    SecretSchema s{};
    s.name = name;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
}

// Items with the same "account" attribute as ours, written by some other application.
const SecretSchema* otherSchema() {
    static const SecretSchema s = schemaNamed("org.example.Other");
    return &s;
}

std::optional<std::string> readOther(const char* account) {
    gchar* value = secret_password_lookup_sync(otherSchema(), nullptr, nullptr, "account", account, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    secret_password_free(value);
    return text;
}

// How many items of our schema the service holds for the account. Asked over D-Bus: libsecret's own
// search loads every item it finds and leaves a few bytes of each load behind.
int itemCount(const char* account) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return -1;
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", SecretServiceStore::kSchemaName);
    g_variant_builder_add(&attributes, "{ss}", "account", account);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return -1;
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return count;
}

// Locks the login keyring, as a screen lock or a timeout does.
void lockKeyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free_full(objects, g_object_unref);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");
}

// Unlocks the login keyring with its password, as logging in does, without a prompt: through
// gnome-keyring's own interface for that.
void unlockKeyring() {
    const char* file = std::getenv("CORVANE_KEYRING_PASSWORD_FILE");
    ASSERT_TRUE(file) << "with-keyring keeps the password";
    std::ifstream in(file);
    std::string password;
    std::getline(in, password);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    const char* name = "org.freedesktop.secrets";
    const char* path = "/org/freedesktop/secrets";
    GVariant* opened = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.Secret.Service", "OpenSession",
                                                   g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                   G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(opened) << (error ? error->message : "");
    GVariant* alias = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(alias) << (error ? error->message : "");
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, name, path, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", collection, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_TRUE(unlocked) << (error ? error->message : "");
    if (unlocked) g_variant_unref(unlocked);
    g_clear_error(&error);
    g_variant_unref(opened);
    g_variant_unref(alias);
    g_object_unref(bus);
}

// The suite runs only under tests/app/with-keyring; anywhere else it would write into the user's
// own keyring.
class SecretServiceKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("CORVANE_PRIVATE_KEYRING")) GTEST_SKIP() << "needs the private keyring of with-keyring";
    }
    SecretServiceStore store;
};
// Locks the private keyring, so it runs in a keyring of its own.
class SecretServiceLocked : public SecretServiceKeyring {};

struct LogLine {
    QtMsgType type;
    QString category;
    QString message;
};
std::vector<LogLine> capturedLog;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    capturedLog.push_back({type, QString::fromUtf8(context.category), message});
}

}  // namespace

TEST_F(SecretServiceKeyring, StoresReplacesReadsAndDeletes) {
    const std::string account = "rurareduz-ur-sface-prints";
    EXPECT_EQ(store.read(account), Read::absent());

    Bytes first(256);
    for (int i = 0; i < 256; ++i) first[i] = static_cast<std::uint8_t>(i);  // zero bytes and high bytes survive
    ASSERT_TRUE(store.write(first, account));
    EXPECT_EQ(store.read(account), Read::found(first));

    ASSERT_TRUE(store.write(bytesOf("second"), account));
    EXPECT_EQ(store.read(account), Read::found(bytesOf("second")));
    EXPECT_EQ(itemCount(account.c_str()), 1);

    ASSERT_TRUE(store.write({}, account));
    EXPECT_EQ(store.read(account), Read::found(Bytes{}));

    store.remove(account);
    EXPECT_EQ(store.read(account), Read::absent());
    EXPECT_EQ(itemCount(account.c_str()), 0);
    store.remove(account);  // deleting a missing item is fine
    store.remove("never-written");
    EXPECT_EQ(store.read("never-written"), Read::absent());
}

TEST_F(SecretServiceKeyring, LeavesOtherAccountsAndOtherServicesAlone) {
    ASSERT_TRUE(secret_password_store_sync(otherSchema(), SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr,
                                           nullptr, "account", "shared", nullptr));
    ASSERT_TRUE(secret_password_store_sync(otherSchema(), SECRET_COLLECTION_DEFAULT, "other", "only theirs", nullptr,
                                           nullptr, "account", "foreign", nullptr));

    EXPECT_EQ(store.read("foreign"), Read::absent());
    ASSERT_TRUE(store.write(bytesOf("ours"), "shared"));
    ASSERT_TRUE(store.write(bytesOf("neighbour"), "neighbour"));
    EXPECT_EQ(store.read("shared"), Read::found(bytesOf("ours")));
    EXPECT_EQ(readOther("shared"), "theirs");

    store.remove("shared");
    store.remove("foreign");
    EXPECT_EQ(store.read("shared"), Read::absent());
    EXPECT_EQ(store.read("neighbour"), Read::found(bytesOf("neighbour")));
    EXPECT_EQ(readOther("shared"), "theirs");
    EXPECT_EQ(readOther("foreign"), "only theirs");
}

TEST_F(SecretServiceKeyring, CanBeUsedFromSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            SecretServiceStore own;
            const std::string account = "thread-" + std::to_string(t);
            for (int i = 0; i < 5; ++i) {
                Bytes value = bytesOf(account + "/" + std::to_string(i));
                if (!own.write(value, account) || own.read(account) != Read::found(value)) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// No Secret Service at all: nothing is stored anywhere, one error line says so, reads give none.
TEST(SecretServiceMissing, WriteFailsLoudlyAndReadsFailQuietly) {
    // The bus connection is shared for the process; with the keyring suite in it, it is already made.
    if (std::getenv("CORVANE_PRIVATE_KEYRING")) GTEST_SKIP() << "runs only in a process without a Secret Service";
    auto scratch = std::filesystem::temp_directory_path() / "corvane-no-bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "absent").string()).c_str(), 1);

    capturedLog.clear();
    auto previous = qInstallMessageHandler(captureLog);
    SecretServiceStore store;
    EXPECT_FALSE(store.write(bytesOf("secret"), "rurareduz-ur-sface-prints"));
    EXPECT_TRUE(store.read("rurareduz-ur-sface-prints").failure);
    store.remove("rurareduz-ur-sface-prints");
    qInstallMessageHandler(previous);

    ASSERT_EQ(capturedLog.size(), 1u);
    EXPECT_EQ(capturedLog[0].type, QtCriticalMsg);
    EXPECT_EQ(capturedLog[0].category, "com.tamsivorell.Corvane.SecureStore");
    EXPECT_TRUE(capturedLog[0].message.startsWith("Could not save rurareduz-ur-sface-prints: "))
        << capturedLog[0].message.toStdString();
    bool isNumber = false;
    capturedLog[0].message.section(": ", 1).toInt(&isNumber);
    EXPECT_TRUE(isNumber);
    EXPECT_FALSE(capturedLog[0].message.contains("secret"));
}

TEST(FakeSecureStore, FailedWriteKeepsThePreviousItem) {
    FakeSecureStore store;
    ASSERT_TRUE(store.write(bytesOf("old"), "a"));
    store.setFailWrites(true);
    EXPECT_FALSE(store.write(bytesOf("new"), "a"));
    EXPECT_EQ(store.read("a"), Read::found(bytesOf("old")));
}

// No Secret Service on the bus at all: a write, a delete and a read all say they did not happen,
// so the callers can tell the user and try again later. A read that failed is not an absent item:
// the owner's prints may well be stored.
TEST(SecretServiceAbsent, WritesReadsAndDeletesSayTheyFailed) {
    const std::string scratch = (std::filesystem::temp_directory_path() / "corvane-no-bus-here").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch).c_str(), 1);
    const auto previous = qInstallMessageHandler(captureLog);
    SecretServiceStore store;
    EXPECT_FALSE(store.write(bytesOf("prints"), "rurareduz-ur-sface-prints"));
    EXPECT_FALSE(store.remove("rurareduz-ur-sface-prints"));
    const auto read = store.read("rurareduz-ur-sface-prints");
    qInstallMessageHandler(previous);
    EXPECT_EQ(read.item, std::nullopt);
    ASSERT_TRUE(read.failure) << "read as if nothing were stored";
    EXPECT_FALSE(read.failure->empty());
}

// A session bus without a Secret Service on it: the reason is said in words, not as D-Bus's error.
TEST(SecretServiceNotRunning, ReadsSayTheServiceIsNotRunning) {
    if (!std::getenv("CORVANE_BUS_WITHOUT_SECRETS")) GTEST_SKIP() << "needs a session bus that starts no services";
    SecretServiceStore store;
    const auto read = store.read("rurareduz-ur-sface-prints");
    EXPECT_EQ(read.item, std::nullopt);
    EXPECT_EQ(read.failure, "the Secret Service is not running");
    EXPECT_FALSE(store.remove("rurareduz-ur-sface-prints"));
}

// A locked keyring is read without asking to unlock it (the callers read again every so often):
// the read fails and says why, and the item stays.
TEST_F(SecretServiceLocked, ReadsSayTheKeyringIsLockedAndAskNothing) {
    ASSERT_TRUE(store.write(bytesOf("prints"), "rurareduz-ur-sface-prints"));
    lockKeyring();

    const auto read = store.read("rurareduz-ur-sface-prints");
    EXPECT_EQ(read.item, std::nullopt);
    EXPECT_EQ(read.failure, "the keyring is locked");
    EXPECT_EQ(itemCount("rurareduz-ur-sface-prints"), 1);
    EXPECT_EQ(store.read("never-written"), Read::absent()) << "nothing stored is still nothing";
}

// The service's clear of an item in a locked keyring deletes nothing and says no error: a delete
// counts as done only once a search no longer finds the item. Unlocked, it is done.
TEST_F(SecretServiceLocked, ADeleteInALockedKeyringSaysItFailedUntilTheItemIsReallyGone) {
    unlockKeyring();  // another test may have left it locked
    ASSERT_TRUE(store.write(bytesOf("prints"), "rurareduz-ur-sface-prints"));
    ASSERT_TRUE(store.write(bytesOf("other"), "rurareduz-ur-sface-embeddings"));
    lockKeyring();
    EXPECT_FALSE(store.remove("rurareduz-ur-sface-prints"));
    EXPECT_EQ(itemCount("rurareduz-ur-sface-prints"), 1);
    EXPECT_TRUE(store.remove("never-written")) << "nothing stored is gone already";

    unlockKeyring();
    EXPECT_EQ(store.read("rurareduz-ur-sface-prints"), Read::found(bytesOf("prints")));
    EXPECT_TRUE(store.remove("rurareduz-ur-sface-prints"));
    EXPECT_EQ(itemCount("rurareduz-ur-sface-prints"), 0);
    EXPECT_EQ(itemCount("rurareduz-ur-sface-embeddings"), 1) << "only the account asked for";
}
