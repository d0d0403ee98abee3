// The Secret Service (libsecret) as the platform's credential storage.
//
// Items are searched in every collection, locked ones included, so that a locked keyring is
// reported as a failure instead of looking like an absent item (libsecret's simple lookup returns
// nothing, without an error, for a locked or missing keyring). Each call gets its own service
// connection and is cancelled when the service does not answer within the wait.
#include "platform/linux/secret_schema.hpp"
#include "platform/secret_store.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane_launcher::platform {

// The static is built on the first call and lives until the program ends, so callers may keep the
// pointer and must not free it. Storing and searching both use it: with another name or other
// attributes, items stored earlier would no longer match.
const SecretSchema* linux_backend::secret_schema() {
    // SECRET_SCHEMA_NONE has libsecret match the schema name besides the attributes. The entry
    // with the null name ends the attribute list.
    static const SecretSchema s = {LANTERN_APP_ID,
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &s;
}

namespace {

using linux_backend::secret_schema;
const SecretSchema* schema() {
    return secret_schema();
}

// Cancels the call's GCancellable when the wait runs out.
class Deadline {
public:
    // One wait covers a whole operation, since opening, searching and loading share this
    // cancellable. With a wait of 10 s, an open that takes 4 s leaves 6 s for the rest.
    explicit Deadline(std::chrono::milliseconds wait) : cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this, wait] {
            std::unique_lock lock(m_);
            // The predicate covers spurious wakeups and a done_ set before this thread starts to
            // wait; the cancel comes only when the time is up and done_ is still false.
            if (!cv_.wait_for(lock, wait, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            // done_ changes under the mutex so that the notification cannot fall between the
            // thread's check and its sleep.
            std::lock_guard g(m_);
            done_ = true;
        }
        cv_.notify_all();
        // The thread uses cancellable_, so it must have ended before the reference is dropped.
        thread_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Takes ownership of err: its message is copied into the result and the error freed, so the caller
// must not use it afterwards. A null err yields the fallback text.
SecretStoreError take(GError* err, const char* fallback) {
    SecretStoreError e{err ? err->message : fallback};
    if (err)
        g_error_free(err);
    return e;
}

// Owns the attribute table of one service and account pair. Copying is ruled out because two
// objects would release the same table.
class Attributes {
public:
    // The views need not end in a null byte, so the C strings come from the owned copies.
    Attributes(std::string_view service, std::string_view account)
        : service_(service), account_(account),
          table(secret_attributes_build(schema(), "service", service_.c_str(), "account",
                                        account_.c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

private:
    std::string service_, account_; // declared first: the table is built from them

public:
    GHashTable* table;
};

struct Items {
    GList* list = nullptr;
    ~Items() { g_list_free_full(list, g_object_unref); }
};

struct Service {
    SecretService* service = nullptr;
    ~Service() {
        if (service)
            g_object_unref(service);
    }
};

class SecretServiceStore : public SecretStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds wait) : wait_(wait) {}

    std::expected<std::optional<SecretString>, SecretStoreError>
    load(std::string_view service, std::string_view account) override {
        // Declared first so that it is destroyed last: the items and the connection are released
        // before the timer ends.
        Deadline d(wait_);
        Service s;
        Items items;
        if (auto e = search(service, account, d, s, items))
            return std::unexpected(*e);
        guint n = g_list_length(items.list);
        if (n == 0)
            return std::optional<SecretString>{};
        // With several matches nothing tells which secret is the right one, so none is returned.
        if (n > 1)
            return std::unexpected(SecretStoreError{"several items match"});
        auto* item = static_cast<SecretItem*>(items.list->data);
        // The search does not ask for unlocking, so a locked item can turn up here and is reported
        // before its secret is requested.
        if (secret_item_get_locked(item))
            return std::unexpected(SecretStoreError{"the keyring is locked"});
        GError* err = nullptr;
        if (!secret_item_load_secret_sync(item, d.get(), &err))
            return std::unexpected(take(err, "could not read the secret"));
        SecretValue* value = secret_item_get_secret(item);
        if (!value)
            return std::unexpected(SecretStoreError{"the item holds no secret"});
        gsize len = 0;
        // The bytes belong to value and their length comes separately, so out is built from both
        // before value is released.
        const gchar* bytes = secret_value_get(value, &len);
        SecretString out(std::string_view(bytes, len));
        secret_value_unref(value);
        return std::optional<SecretString>(std::move(out));
    }

    std::expected<void, SecretStoreError> store(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
        Deadline d(wait_);
        Service s;
        GError* err = nullptr;
        s.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                             d.get(), &err);
        if (!s.service)
            return std::unexpected(take(err, "no secret service"));
        Attributes attrs(service, account);
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        std::string label = std::string(service) + " session";
        // In the default collection, libsecret replaces an item that has the same attributes
        // instead of adding a second one.
        gboolean ok =
            secret_service_store_sync(s.service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value, d.get(), &err);
        // Released before ok is checked, so that the failing path gives it up too.
        secret_value_unref(value);
        if (!ok)
            return std::unexpected(take(err, "the secret service refused to store"));
        return {};
    }

    std::expected<void, SecretStoreError> remove(std::string_view service,
                                                 std::string_view account) override {
        Deadline d(wait_);
        Service s;
        Items items;
        if (auto e = search(service, account, d, s, items))
            return std::unexpected(*e);
        // Looks at every match before deleting one, so that a locked item refuses the request with
        // nothing deleted yet. Without a match both loops are skipped and the call succeeds.
        for (GList* l = items.list; l; l = l->next) {
            if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
                return std::unexpected(SecretStoreError{"the keyring is locked"});
        }
        // Duplicates, which load() refuses, are deleted together. A failure stops the loop and
        // leaves the earlier deletions in place.
        for (GList* l = items.list; l; l = l->next) {
            GError* err = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), d.get(), &err))
                return std::unexpected(take(err, "could not delete the secret"));
        }
        return {};
    }

private:
    std::optional<SecretStoreError> search(std::string_view service, std::string_view account,
                                           const Deadline& d, Service& s, Items& items) {
        GError* err = nullptr;
        s.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                             d.get(), &err);
        if (!s.service)
            return take(err, "no secret service");
        Attributes attrs(service, account);
        items.list = secret_service_search_sync(s.service, schema(), attrs.table, SECRET_SEARCH_ALL,
                                                d.get(), &err);
        // Tests err and not the list, because a search without a match also returns a null list.
        if (err)
            return take(err, "search failed");
        return std::nullopt;
    }

    std::chrono::milliseconds wait_;
};

} // namespace

std::unique_ptr<SecretStore> system_secret_store(std::chrono::milliseconds wait) {
    return std::make_unique<SecretServiceStore>(wait);
}

} // namespace quorvane_launcher::platform
