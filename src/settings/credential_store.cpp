/*
 * Stores, reads and deletes text secrets in the Secret Service through libsecret's synchronous
 * calls. credential_entry opens a session connection and keeps it in a shared handle that releases
 * it with g_object_unref. Each later call rebuilds the attribute table from the entry's two names
 * under one fixed schema, so all three operations address the same item. GLib errors are turned
 * into text and freed in one helper.
 */
#include "settings/credential_store.hpp"

#include <libsecret/secret.h>

#include "common/utf8.hpp"

namespace kw::settings {

namespace {

constexpr const char* kSchemaName = "com.kestrelway.ai.desktop.Credential";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kSecretContentType = "text/plain";

constexpr const char* kNulInNameText = "the entry name contains a NUL character";
constexpr const char* kNoEntryText = "no matching entry in the Secret Service";
constexpr const char* kLockedText = "the entry is locked in the Secret Service and was not unlocked";
constexpr std::string_view kNotTextPrefix = "the stored secret is not UTF-8 text: ";
constexpr const char* kUnknownErrorText = "the Secret Service reported an unknown error";

// Built once on first use and shared by every call; the attribute slots left zeroed after the
// second end the schema's attribute list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of the error: it keeps the message, or a fixed text when there is no error or no
// message, and then frees the error.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : kUnknownErrorText;
  if (error) g_error_free(error);
  return text;
}

// Owns the attribute table for one call; copying is deleted so the table is unreffed exactly once.
struct Attributes {
  explicit Attributes(const CredentialEntry& entry)
      : table(secret_attributes_build(credential_schema(), kServiceAttribute, entry.service_name.c_str(),
                                      kAccountAttribute, entry.name.c_str(), nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

SecretService* service_of(const CredentialEntry& entry) { return static_cast<SecretService*>(entry.service.get()); }

}  // namespace

Result<CredentialEntry> credential_entry(std::string_view service_name, std::string_view name) {
  // The Secret Service takes C strings: a NUL would address another entry.
  if (service_name.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return fail(kNulInNameText);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return fail(take_error(error));
  // The entry keeps its own copies of both names, so it does not depend on the caller's buffers.
  return CredentialEntry{std::shared_ptr<void>(service, g_object_unref), std::string(service_name), std::string(name)};
}

Status set_secret(const CredentialEntry& entry, std::string_view secret) {
  Attributes attributes(entry);
  // The length is passed explicitly, so the stored value is exactly these bytes, embedded NULs
  // included.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kSecretContentType);
  const std::string label = entry.service_name + ": " + entry.name;
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(service_of(entry), credential_schema(), attributes.table,
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  // The value is released whether or not storing succeeded.
  secret_value_unref(value);
  if (!stored) return fail(take_error(error));
  return {};
}

CredentialResult<std::string> get_secret(const CredentialEntry& entry) {
  Attributes attributes(entry);
  GError* error = nullptr;
  // A search, not a lookup: a lookup answers "nothing" both for a missing entry
  // and for one whose collection stayed locked, and only the first is gone.
  GList* items = secret_service_search_sync(
      service_of(entry), credential_schema(), attributes.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  // Any error means the service could not answer, so it counts as Unanswered even if some items
  // came back; the partial list is freed first.
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(CredentialError{CredentialFailure::Unanswered, take_error(error)});
  }
  // Only an empty result with no error counts as a missing entry; key_store clears a marker in
  // this case alone.
  if (!items) return std::unexpected(CredentialError{CredentialFailure::NoSuchEntry, kNoEntryText});
  SecretValue* value = nullptr;
  // The first unlocked item supplies the secret. If every match stayed locked after the unlock
  // request, the read is Unanswered rather than NoSuchEntry.
  for (GList* it = items; it && !value; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (!secret_item_get_locked(item)) value = secret_item_get_secret(item);
  }
  g_list_free_full(items, g_object_unref);
  if (!value) return std::unexpected(CredentialError{CredentialFailure::Unanswered, kLockedText});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // A value with no bytes yields empty text.
  std::string secret = bytes ? std::string(bytes, length) : std::string();
  secret_value_unref(value);
  // Bytes that are not UTF-8 are reported as Unanswered, not missing, so migration keeps the
  // marker instead of clearing it.
  if (auto offset = invalid_utf8_offset(secret))
    return std::unexpected(
        CredentialError{CredentialFailure::Unanswered, std::string(kNotTextPrefix) + invalid_utf8_text(*offset)});
  return secret;
}

Status delete_secret(const CredentialEntry& entry) {
  Attributes attributes(entry);
  GError* error = nullptr;
  // Success is judged by the GError alone, not by the return value, so clearing an entry that does
  // not exist is not an error.
  secret_service_clear_sync(service_of(entry), credential_schema(), attributes.table, nullptr, &error);
  if (error) return fail(take_error(error));
  return {};
}

}  // namespace kw::settings
