#include "platform/secret_store.hpp"

#include <cstring>
#include <string>
#include <utility>

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "core/build_info.hpp"
#include "core/strict_json.hpp"

namespace lodera::platform {

namespace {

// DONT_MATCH_NAME: an entry is identified by its two attributes alone, whoever wrote it.
const SecretSchema kSchema = {
    build_info::kAppIdentifier.data(), // a literal underneath: NUL-terminated
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr std::string_view kNoStorageAccess = "Couldn't access platform secure storage: ";
constexpr std::string_view kPlatformFailure = "Platform secure storage failure: ";
constexpr std::string_view kBadEncoding = "Data is not UTF-8 encoded";

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? std::string(error->message) : "unknown error"; }
};

// A bus that cannot be reached, a missing Secret Service or a locked collection all mean
// that there is no usable store for this session, as opposed to an operation that failed.
bool is_access_failure(const GError* error) {
  if (!error) return false;
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_ACCESS_DENIED;
  }
  if (error->domain == SECRET_ERROR) return error->code == SECRET_ERROR_IS_LOCKED;
  return error->domain == G_IO_ERROR;
}

std::string failure_text(const ErrorHolder& holder) {
  std::string text(is_access_failure(holder.error) ? kNoStorageAccess : kPlatformFailure);
  text += holder.text();
  return text;
}

class Attributes {
public:
  Attributes(std::string_view service, std::string_view account)
      : m_service(service), m_account(account), m_table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(m_table, const_cast<char*>("service"), m_service.data());
    g_hash_table_insert(m_table, const_cast<char*>("account"), m_account.data());
  }
  ~Attributes() { g_hash_table_unref(m_table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return m_table; }

private:
  std::string m_service;
  std::string m_account;
  GHashTable* m_table;
};

// The connection with an open transfer session, so secrets cross the bus encrypted.
std::expected<SecretService*, std::string> connect() {
  ErrorHolder holder;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
  if (!service) {
    std::string text(kNoStorageAccess);
    text += holder.text();
    return std::unexpected(text);
  }
  return service;
}

struct ServiceRef {
  SecretService* service;
  ~ServiceRef() { g_object_unref(service); }
};

class ItemList {
public:
  explicit ItemList(GList* list) : items(list) {}
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  GList* items;
};

// A locked keyring hides the secret but not the item: it must read as a failure, or the
// program would take a space whose token it cannot reach for one that has none.
const std::string kLockedText = std::string(kNoStorageAccess) + "the keyring holding the entry is locked";

// The items of the entry, every one of them unlocked when the service allows it (on a
// desktop it asks the user). Locked items that stay locked are kept in the list.
std::expected<ItemList, std::string> find_items(SecretService* service, GHashTable* attributes) {
  ErrorHolder holder;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* found = secret_service_search_sync(service, &kSchema, attributes, flags, nullptr, &holder.error);
  if (holder.error) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(failure_text(holder));
  }
  return ItemList{found};
}

bool any_locked(const ItemList& list) {
  for (GList* it = list.items; it; it = it->next) {
    if (secret_item_get_locked(SECRET_ITEM(it->data))) return true;
  }
  return false;
}

} // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::read(std::string_view service,
                                                                                std::string_view account) {
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  ServiceRef ref{*connection};
  Attributes attributes(service, account);
  auto found = find_items(ref.service, attributes.get());
  if (!found) return std::unexpected(found.error());
  if (!found->items) return std::optional<std::string>();

  SecretItem* item = nullptr;
  for (GList* it = found->items; it && !item; it = it->next) {
    if (!secret_item_get_locked(SECRET_ITEM(it->data))) item = SECRET_ITEM(it->data);
  }
  if (!item) return std::unexpected(kLockedText);
  SecretValue* value = secret_item_get_secret(item);
  if (!value) {
    ErrorHolder holder;
    if (!secret_item_load_secret_sync(item, nullptr, &holder.error)) return std::unexpected(failure_text(holder));
    value = secret_item_get_secret(item);
    if (!value) return std::unexpected(std::string(kPlatformFailure) + "the entry has no secret");
  }

  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string token(bytes, length);
  // The value's buffer is ours until unref; clear it rather than leave the token behind.
  OPENSSL_cleanse(const_cast<gchar*>(bytes), length);
  secret_value_unref(value);
  if (!json::is_valid_utf8(token)) {
    OPENSSL_cleanse(token.data(), token.size());
    return std::unexpected(std::string(kBadEncoding));
  }
  return std::optional<std::string>(std::move(token));
}

std::expected<void, std::string> SecretServiceStore::write(std::string_view service, std::string_view account,
                                                           std::string_view secret) {
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  ServiceRef ref{*connection};
  Attributes attributes(service, account);
  std::string label = std::string(account) + "." + std::string(service);
  // secret_value_new copies into memory of its own that it clears when freed.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  ErrorHolder holder;
  gboolean stored = secret_service_store_sync(ref.service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, nullptr, &holder.error);
  secret_value_unref(value);
  if (!stored) return std::unexpected(failure_text(holder));
  return {};
}

std::expected<bool, std::string> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  ServiceRef ref{*connection};
  Attributes attributes(service, account);
  auto found = find_items(ref.service, attributes.get());
  if (!found) return std::unexpected(found.error());
  if (!found->items) return false;
  // All or nothing: a token left behind in a locked keyring must not pass for deleted.
  if (any_locked(*found)) return std::unexpected(kLockedText);
  for (GList* it = found->items; it; it = it->next) {
    ErrorHolder holder;
    if (!secret_item_delete_sync(SECRET_ITEM(it->data), nullptr, &holder.error)) {
      return std::unexpected(failure_text(holder));
    }
  }
  return true;
}

void reset_secret_service_connection() { secret_service_disconnect(); }

} // namespace lodera::platform
