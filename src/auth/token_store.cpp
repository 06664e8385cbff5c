#include "auth/token_store.h"

#include <libsecret/secret.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "kivo/build_config.h"

namespace kivo::auth {

namespace {

constexpr std::size_t max_token_bytes = 4096;
constexpr std::string_view native_kind = "native";
constexpr std::string_view session_version_member = "razOzorSession";

// Serialises every Secret Service call in the process, and guards `connection` below. With several
// callers at once against a locked keyring only one unlock prompt completes and the others wait
// for ever. Leaf lock: held only around libsecret calls, and nothing else is ever taken while it
// is held.
std::mutex keyring_calls;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// GLib's error out-parameter. Its message is never shown or kept: our sentences say more to the
// user than the Secret Service's texts.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error_ != nullptr) {
            g_error_free(error_);
        }
    }

    [[nodiscard]] GError** out() { return &error_; }
    [[nodiscard]] bool set() const { return error_ != nullptr; }
    // Whether the error says the connection itself is no good any more (the daemon or our
    // session on it is gone), as opposed to a locked keyring or a dismissed prompt.
    [[nodiscard]] bool lost_connection() const {
        if (error_ == nullptr) {
            return false;
        }
        if (error_->domain == G_DBUS_ERROR) {
            switch (error_->code) {
                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_NO_REPLY:
                case G_DBUS_ERROR_DISCONNECTED:
                case G_DBUS_ERROR_UNKNOWN_OBJECT:
                    return true;
                default:
                    return false;
            }
        }
        return g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_CLOSED) != FALSE ||
               g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) != FALSE ||
               g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) != FALSE;
    }

private:
    GError* error_ = nullptr;
};

std::vector<ItemPtr> take_items(GList* list) {
    std::vector<ItemPtr> items;
    for (GList* link = list; link != nullptr; link = link->next) {
        items.emplace_back(static_cast<SecretItem*>(link->data));
    }
    g_list_free(list);
    return items;
}

// The process's one Secret Service connection: opening one per call would leave a session
// behind in the keyring daemon each time, for as long as the program runs. It is dropped after
// a call that failed because the connection is gone (the daemon left the bus, the bus closed)
// and whenever another process now owns the service's name (the daemon was restarted), and
// opened again by the next call; a refusal such as a locked collection keeps it. Guarded by
// keyring_calls.
struct Connection {
    ServicePtr service;
    std::string owner;  // the bus name of the daemon it talks to
};
std::optional<Connection> connection;

constexpr const char* secrets_name = "org.freedesktop.secrets";

// The unique bus name that owns the Secret Service's name now, or nothing.
std::optional<std::string> current_owner(SecretService* service) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", secrets_name), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    if (reply == nullptr || error.set()) {
        return std::nullopt;
    }
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string name(owner);
    g_variant_unref(reply);
    return name;
}

// The open connection, reopened when its daemon is gone. Caller holds keyring_calls.
SecretService* open_service() {
    if (connection) {
        auto owner = current_owner(connection->service.get());
        if (owner && *owner == connection->owner) {
            return connection->service.get();
        }
        connection.reset();
    }
    // Fails at once when there is no session bus or nothing on it owns the Secret Service name;
    // a locked keyring is not noticed here but by the operation that needs the secret.
    ErrorSlot error;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (service == nullptr || error.set()) {
        return nullptr;
    }
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get()));
    if (owner == nullptr) {
        return nullptr;
    }
    connection = Connection{std::move(service), owner};
    g_free(owner);
    return connection->service.get();
}

SecretSearchFlags search_flags(bool load_secrets) {
    // UNLOCK lets the Secret Service ask the user to unlock; the call then waits for the answer.
    unsigned flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) {
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    }
    return static_cast<SecretSearchFlags>(flags);
}

}  // namespace

// The process's Secret Service connection and the attributes that name the item. No schema
// anywhere: with one, libsecret adds an "xdg:schema" attribute that other clients' lookups do not
// carry, and a write with a schema after one without creates a second item instead of replacing the
// first.
class UbuntuKeyring::Entry {
public:
    Entry(SecretService* service, std::string_view account)
        : service_(service),
          label_(std::string(build::product_name) + " " + std::string(account)),
          attributes_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
        insert("service", build::application_id);
        insert("username", account);
    }

    enum class Found { yes, no, locked, failed };

    // Items matching both attributes, unlocked ones first. `failed` covers every error of the
    // search, a dismissed unlock prompt included.
    [[nodiscard]] Found search(bool load_secrets, std::vector<ItemPtr>& items) {
        ErrorSlot error;
        items = take_items(secret_service_search_sync(service_, nullptr, attributes_.get(),
                                                      search_flags(load_secrets), nullptr,
                                                      error.out()));
        if (error.set()) {
            lost_connection_ = error.lost_connection();
            return Found::failed;
        }
        if (items.empty()) {
            return Found::no;
        }
        for (const ItemPtr& item : items) {
            if (secret_item_get_locked(item.get()) != FALSE) {
                return Found::locked;
            }
        }
        return Found::yes;
    }

    // Whether the collection new items go to is open, after asking the user to unlock it if it
    // is locked; the call waits for the answer. A search of a locked keyring that finds nothing
    // must not pass for "nothing stored": a caller would then make a new secret that it cannot
    // save, or report a signed-out user whose keyring merely waits to be unlocked.
    [[nodiscard]] bool default_collection_open() {
        ErrorSlot error;
        const CollectionPtr collection(secret_collection_for_alias_sync(
            service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
        if (error.set()) {
            lost_connection_ = error.lost_connection();
            return false;
        }
        // No default collection yet: nothing is stored, and the first write makes one.
        if (collection == nullptr || secret_collection_get_locked(collection.get()) == FALSE) {
            return true;
        }
        GList* objects = g_list_append(nullptr, collection.get());
        GList* unlocked = nullptr;
        const gint count =
            secret_service_unlock_sync(service_, objects, nullptr, &unlocked, error.out());
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        if (error.set()) {
            lost_connection_ = error.lost_connection();
            return false;
        }
        return count > 0;
    }

    // Replaces the secret of a matching item in the default collection, or creates the item.
    [[nodiscard]] bool store(std::string_view text) {
        // An empty view may have no data pointer at all, which libsecret refuses.
        const char* bytes = text.empty() ? "" : text.data();
        const ValuePtr value(
            secret_value_new(bytes, static_cast<gssize>(text.size()), "text/plain"));
        ErrorSlot error;
        const gboolean stored = secret_service_store_sync(service_, nullptr, attributes_.get(),
                                                          SECRET_COLLECTION_DEFAULT, label_.c_str(),
                                                          value.get(), nullptr, error.out());
        lost_connection_ = error.lost_connection();
        return stored != FALSE && !error.set();
    }

    // Deletes one found item.
    [[nodiscard]] bool remove(SecretItem* item) {
        ErrorSlot error;
        const gboolean deleted = secret_item_delete_sync(item, nullptr, error.out());
        lost_connection_ = error.lost_connection();
        return deleted != FALSE && !error.set();
    }

    // Whether the last failed call found the connection unusable.
    [[nodiscard]] bool lost_connection() const { return lost_connection_; }

private:
    void insert(std::string_view key, std::string_view value) {
        g_hash_table_insert(attributes_.get(), g_strndup(key.data(), key.size()),
                            g_strndup(value.data(), value.size()));
    }

    SecretService* service_;  // the process's connection, valid while keyring_calls is held
    std::string label_;
    AttributesPtr attributes_;
    bool lost_connection_ = false;
};

namespace {

// When a call failed because the connection itself is gone, the next call opens a new one. The
// caller holds keyring_calls and uses `entry` no more.
template <class Entry>
void drop_connection_if_lost(const Entry& entry) {
    if (entry.lost_connection()) {
        connection.reset();
    }
}

}  // namespace

UbuntuKeyring::UbuntuKeyring(std::string account) : account_(std::move(account)) {}

std::expected<UbuntuKeyring::Entry, std::string> UbuntuKeyring::entry() const {
    SecretService* service = open_service();
    if (service == nullptr) {
        return std::unexpected(std::string(keyring_unavailable));
    }
    return Entry(service, account_);
}

std::expected<std::optional<std::string>, std::string> UbuntuKeyring::get() {
    const std::lock_guard held(keyring_calls);
    auto handle = entry();
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    const auto read_failed = [] { return std::unexpected(std::string(keyring_read_failed)); };

    std::vector<ItemPtr> items;
    switch (handle->search(/*load_secrets=*/true, items)) {
        case Entry::Found::no:
            if (!handle->default_collection_open()) {
                drop_connection_if_lost(*handle);
                return read_failed();
            }
            return std::nullopt;
        case Entry::Found::locked:
            return read_failed();
        case Entry::Found::failed:
            drop_connection_if_lost(*handle);
            return read_failed();
        case Entry::Found::yes:
            break;
    }
    const ValuePtr value(secret_item_get_secret(items.front().get()));
    if (value == nullptr) {
        return read_failed();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr) {
        return read_failed();
    }
    // Every secret comes back as "text/plain" whatever it holds, so the content type proves
    // nothing about the bytes.
    const std::string_view secret(bytes, length);
    if (!text::is_valid_utf8(secret)) {
        return read_failed();
    }
    return std::string(secret);
}

std::expected<void, std::string> UbuntuKeyring::set(std::string_view text) {
    const std::lock_guard held(keyring_calls);
    auto handle = entry();
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    // What we cannot read back as text must not replace a readable session.
    if (!text::is_valid_utf8(text)) {
        return std::unexpected(std::string(keyring_write_failed));
    }
    if (!handle->store(text)) {
        drop_connection_if_lost(*handle);
        return std::unexpected(std::string(keyring_write_failed));
    }
    return {};
}

std::expected<void, std::string> UbuntuKeyring::remove() {
    const std::lock_guard held(keyring_calls);
    auto handle = entry();
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    const auto delete_failed = [] { return std::unexpected(std::string(keyring_delete_failed)); };

    std::vector<ItemPtr> items;
    switch (handle->search(/*load_secrets=*/false, items)) {
        case Entry::Found::no:
            return {};
        case Entry::Found::locked:
            // Nothing is deleted unless every match can be.
            return delete_failed();
        case Entry::Found::failed:
            drop_connection_if_lost(*handle);
            return delete_failed();
        case Entry::Found::yes:
            break;
    }
    for (const ItemPtr& item : items) {
        if (!handle->remove(item.get())) {
            drop_connection_if_lost(*handle);
            return delete_failed();
        }
    }
    return {};
}

bool usable_token(std::string_view token) {
    if (token.empty() || token.size() > max_token_bytes) {
        return false;
    }
    for (std::size_t position = 0; position < token.size();) {
        const text::Decoded decoded = text::decode_at(token, position);
        if (decoded.scalar == text::invalid_scalar || text::is_white_space(decoded.scalar) ||
            text::is_control(decoded.scalar)) {
            return false;
        }
        position += decoded.length;
    }
    return true;
}

ApiResult<SessionToken> session_token(std::string_view stored) {
    SessionToken session;
    if (!stored.empty() && stored.front() == '{') {
        const std::optional<json::Value> record = json::parse(stored);
        if (!record || !record->is_object()) {
            return std::unexpected(session_expired());
        }
        const auto version = record->find(session_version_member);
        // 1.0 and "1" are not the version: only the integer counts.
        const bool version_one = version != record->end() && version->is_number_integer() &&
                                 version->get<std::int64_t>() == 1;
        const auto kind = record->find("kind");
        if (!version_one || kind == record->end() || !kind->is_string() ||
            kind->get_ref<const std::string&>() != native_kind) {
            return std::unexpected(session_expired());
        }
        const auto token = record->find("token");
        if (token != record->end() && token->is_string()) {
            session.token = token->get<std::string>();
        }
        session.native = true;
    } else {
        session.token = std::string(stored);
    }
    if (!usable_token(session.token)) {
        return std::unexpected(session_expired());
    }
    return session;
}

ApiResult<std::string> stored_token(TokenStore& store) {
    auto stored = store.get();
    if (!stored) {
        return std::unexpected(ApiError::client(std::move(stored.error())));
    }
    if (!stored->has_value()) {
        return std::unexpected(session_expired());
    }
    auto session = session_token(**stored);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    return std::move(session->token);
}

std::string native_session_text(std::string_view token) {
    json::OrderedValue record;
    record["kind"] = std::string(native_kind);
    record["token"] = std::string(token);
    record[std::string(session_version_member)] = 1;
    return json::dump(record);
}

}  // namespace kivo::auth
