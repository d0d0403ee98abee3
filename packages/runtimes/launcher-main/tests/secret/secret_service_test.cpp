// The session secret in the real Secret Service (gnome-keyring in a private D-Bus session), and
// the same calls with no secret service on the bus.
#include "config.hpp"
#include "platform/linux/secret_schema.hpp"
#include "platform/secret_store.hpp"
#include "token.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane_launcher;

namespace {

// Runs token::load, token::store and token::clear against the session's Secret Service in the
// states they must tell apart: working, locked, absent and silent. LANTERN_SECRET_SESSION names
// the kind of session, and a test skips itself unless the value is its own, so with the variable
// unset they all skip. The working and locked cases also look into the keyring through libsecret
// directly, to check what the token calls left there. The failure cases expect
// token::storage_message, never an empty result.
std::string session_kind() {
    const char* v = std::getenv("LANTERN_SECRET_SESSION");
    return v ? v : "";
}

const SecretSchema* test_schema() {
    return platform::linux_backend::secret_schema();
}

// The caller owns the returned table and must unref it. The closing nullptr ends the variadic list
// of name and value pairs.
GHashTable* session_attributes() {
    return secret_attributes_build(test_schema(), "service",
                                   std::string(config::identifier).c_str(), "account", "session",
                                   nullptr);
}

// The number of items of the launcher's schema for its identifier, in any collection.
int item_count() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    // -1 keeps an unreachable service apart from an empty keyring, so a check for 0 items cannot
    // pass without a service.
    if (!service)
        return -1;
    GHashTable* attrs = session_attributes();
    // SECRET_SEARCH_ALL is needed to see duplicates: without it the search stops at one match, and
    // a store that added instead of replacing would still count as 1. No unlock flag is given, so
    // locked items are counted as they are.
    GList* items = secret_service_search_sync(service, test_schema(), attrs, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    return n;
}

// The ASSERT macros return from this helper only, which is why it has to return void; the calling
// test carries on after a failure.
void lock_default_collection() {
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_TRUE(service);
    SecretCollection* c = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_TRUE(c);
    GList* objects = g_list_append(nullptr, c);
    secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
    // Frees just the list node. The collection is still read below and has its own unref.
    g_list_free(objects);
    EXPECT_TRUE(secret_collection_get_locked(c));
    g_object_unref(c);
    g_object_unref(service);
}

// Starts each test from a store with no session item, whatever the one before it left in the
// shared keyring. A skip in SetUp also keeps the test body from running, so store is never used
// while null.
struct Keyring : ::testing::Test {
    void SetUp() override {
        if (session_kind() != "keyring")
            GTEST_SKIP() << "needs testing/secret-session";
        store = platform::system_secret_store();
        ASSERT_TRUE(token::clear(*store));
    }
    std::unique_ptr<platform::SecretStore> store;
};

} // namespace

TEST_F(Keyring, StoreLoadReplaceClear) {
    auto none = token::load(*store);
    ASSERT_TRUE(none) << none.error();
    // Two layers: the call succeeded, and the optional inside it is empty. Having no secret is not
    // an error, and clearing nothing succeeds too.
    EXPECT_FALSE(*none);
    EXPECT_TRUE(token::clear(*store));

    ASSERT_TRUE(token::store(*store, "refresh-1"));
    auto one = token::load(*store);
    ASSERT_TRUE(one && *one);
    // The caller stores the bare token and load returns it with a prefix: "refresh-1" comes back
    // as "oidc:refresh-1".
    EXPECT_EQ(**one, "oidc:refresh-1");
    ASSERT_TRUE(token::store(*store, "refresh-\u00e9-2"));
    EXPECT_EQ(**token::load(*store), "oidc:refresh-\u00e9-2");
    // Two stores have run by now, so a count of 1 shows that the second replaced the first.
    EXPECT_EQ(item_count(), 1);

    // An empty token still makes an item: load gives "oidc:", not the empty optional seen after a
    // clear.
    ASSERT_TRUE(token::store(*store, ""));
    EXPECT_EQ(**token::load(*store), "oidc:");

    ASSERT_TRUE(token::clear(*store));
    EXPECT_FALSE(*token::load(*store));
    EXPECT_EQ(item_count(), 0);
}

TEST_F(Keyring, NonUtf8SecretIsTheStorageFailure) {
    GHashTable* attrs = session_attributes();
    // The byte 0xff never occurs in UTF-8, so these two bytes cannot be read as text. The item is
    // written through libsecret with the session attributes so that token::load finds it.
    SecretValue* value = secret_value_new("\xff\xfe", 2, "application/octet-stream");
    ASSERT_TRUE(secret_service_store_sync(nullptr, test_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                          "bad", value, nullptr, nullptr));
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    testing::internal::CaptureStderr();
    EXPECT_EQ(token::load(*store).error(), token::storage_message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the detail is dropped
    EXPECT_TRUE(token::clear(*store));
}

// Runs in a session of its own: a locked keyring cannot be unlocked here without a prompt.
TEST(LockedKeyring, IsAFailureNeverSignedOut) {
    if (session_kind() != "keyring-lock")
        GTEST_SKIP() << "needs testing/secret-session --lock";
    auto store = platform::system_secret_store();
    // Stored while the keyring is still open, so that the locked calls have an item they could
    // lose.
    ASSERT_TRUE(token::store(*store, "kept"));
    lock_default_collection();
    EXPECT_EQ(token::load(*store).error(), token::storage_message);
    EXPECT_EQ(token::store(*store, "other").error(), token::storage_message);
    EXPECT_EQ(token::clear(*store).error(), token::storage_message);
    // The search matches on attributes and needs no unlocking, so the item can be counted while
    // its secret stays closed.
    EXPECT_EQ(item_count(), 1); // nothing was deleted or replaced
}

TEST(NoSecretService, EveryCallIsTheStorageFailure) {
    if (session_kind() != "none")
        GTEST_SKIP() << "needs testing/secret-session --no-keyring";
    auto store = platform::system_secret_store();
    EXPECT_EQ(token::load(*store).error(), token::storage_message);
    EXPECT_EQ(token::store(*store, "x").error(), token::storage_message);
    EXPECT_EQ(token::clear(*store).error(), token::storage_message);
}

namespace {

// Owns the secret service's bus name and takes every call without ever answering.
class SilentSecretService {
public:
    // Sets everything up on the calling thread, then hands the main context to a thread that runs
    // its loop. GDBus delivers method calls to the context that is the thread default at
    // registration, so ctx_ is pushed before the object is registered.
    SilentSecretService() {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        g_main_context_push_thread_default(ctx_);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A connection of its own, not the process-wide shared one, keeps this fake service a
        // separate peer on the bus from clients in the same process.
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        // GDBus itself answers calls to methods missing from this description with an error. Only
        // those listed here reach the handler and are left hanging.
        static const char xml[] =
            "<node><interface name='org.freedesktop.Secret.Service'>"
            "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' "
            "direction='in'/><arg type='v' direction='out'/><arg type='o' direction='out'/>"
            "</method><method name='SearchItems'><arg type='a{ss}' direction='in'/>"
            "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                // Kept, never answered.
                static_cast<SilentSecretService*>(self)->held_.push_back(
                    G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            },
            nullptr,
            nullptr,
            {}};
        if (conn_) {
            // The object is registered before the name is requested, so a client that finds the
            // name also finds the object.
            g_dbus_connection_register_object(conn_, "/org/freedesktop/secrets",
                                              info_->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (r)
                g_variant_unref(r);
        }
        // Pushing a context also acquires it for the thread, so it has to be released here before
        // the loop thread can take it.
        g_main_context_pop_thread_default(ctx_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(ctx_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(ctx_);
        });
    }
    ~SilentSecretService() {
        g_main_loop_quit(loop_);
        // The handler appends to held_ on the loop thread. Joining first means the loop below
        // needs no lock.
        thread_.join();
        for (auto* i : held_)
            g_object_unref(i);
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        g_dbus_node_info_unref(info_);
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }
    bool ready() const { return conn_ != nullptr; }

private:
    GMainContext* ctx_;
    GMainLoop* loop_;
    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;
    std::thread thread_;
};

} // namespace

TEST(NoSecretService, ServiceThatNeverAnswersIsAFailureWithinTheWait) {
    if (session_kind() != "none")
        GTEST_SKIP() << "needs testing/secret-session --no-keyring";
    SilentSecretService silent;
    ASSERT_TRUE(silent.ready());
    // A short wait keeps the test quick. If each of the two calls below uses it up once, they take
    // about 600 ms, well under the limit of 3 seconds, while a single GDBus default timeout of 25
    // seconds would break it.
    auto store = platform::system_secret_store(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(token::load(*store).error(), token::storage_message);
    EXPECT_EQ(token::store(*store, "x").error(), token::storage_message);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3));
}
