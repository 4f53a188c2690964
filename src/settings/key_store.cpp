/*
 * Resolves, creates and migrates the settings file's API-key markers. A keyring marker's rest is
 * looked up in the Secret Service under CREDENTIAL_SERVICE. A dpapi marker's rest is
 * Base64-decoded, opened by the unprotect step and checked as UTF-8. encrypt_dpapi stores a key in
 * the Secret Service and answers its keyring marker. The two document-wide operations take the
 * settings lock and read the file directly; migration writes it back before deleting the entries
 * it resolved.
 */
#include "settings/key_store.hpp"

#include <iostream>
#include <vector>

#include "common/utf8.hpp"
#include "platform/warning.hpp"
#include "settings/base64.hpp"
#include "settings/credential_store.hpp"
#include "settings/dpapi.hpp"

namespace kw::settings {

namespace {

constexpr std::string_view kAdhocPrefix = "_adhoc_";

constexpr const char* kEntryText = "Keyring entry error for {}: {}";
constexpr const char* kStoreText = "Keyring store error for {}: {}";
constexpr const char* kRetrieveText = "Keyring retrieve error for {}: {}";
constexpr const char* kBase64Text = "Base64 decode error: {}";
constexpr const char* kUnprotectText = "DPAPI CryptUnprotectData failed";
constexpr const char* kUtf8Text = "UTF-8 decode error: {}";
constexpr const char* kCredentialGoneWarning = "Warning: keyring entry for {} is gone, clearing marker";
constexpr const char* kDpapiFailedWarning = "Warning: DPAPI decrypt failed for {}, clearing marker";
constexpr const char* kCredentialKeptWarning =
    "Warning: keyring could not be read for {}, marker kept for the next start: {}";

// Adds the entry name to a failure to open the Secret Service.
Result<CredentialEntry> entry_for(std::string_view name) {
  auto entry = credential_entry(CREDENTIAL_SERVICE, name);
  if (!entry) return fail(fill(kEntryText, {name, entry.error()}));
  return entry;
}

void warn(std::string_view templ, std::string_view member) { platform::write_warning(fill(templ, member)); }

// Digits are prepended, most significant last; 1234 yields "4", "34", "234", "1234". Zero is
// handled first because the loop would leave the string empty.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  for (; value != 0; value /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
  return digits;
}

// The entry's secret, or why not (with read_credential's texts).
CredentialResult<std::string> lookup_credential(std::string_view name) {
  // Failing to open the service counts as Unanswered, so migration keeps the marker rather than
  // clearing it.
  auto entry = entry_for(name);
  if (!entry) return std::unexpected(CredentialError{CredentialFailure::Unanswered, entry.error()});
  auto secret = get_secret(*entry);
  if (!secret)
    return std::unexpected(CredentialError{secret.error().kind, fill(kRetrieveText, {name, secret.error().text})});
  return secret;
}

// The resolved key for one marker, or the reason it cannot be resolved.
Result<std::string> resolve_marker(const KeyValue& key) {
  // Called only with a marker form; anything that is not a keyring marker is treated as a dpapi
  // marker.
  return key.form == KeyForm::CredentialMarker ? read_credential(key.rest) : dpapi_decrypt(key.rest);
}

}  // namespace

KeyValue classify_key(std::string_view value) {
  // "keyring:abc" gives CredentialMarker with rest "abc", and "dpapi:" alone gives DpapiMarker
  // with an empty rest. The rest is a view into value and lives only as long as value's storage.
  if (value.starts_with(kCredentialMarkerPrefix))
    return {KeyForm::CredentialMarker, value.substr(kCredentialMarkerPrefix.size())};
  if (value.starts_with(kDpapiMarkerPrefix)) return {KeyForm::DpapiMarker, value.substr(kDpapiMarkerPrefix.size())};
  return {KeyForm::Plaintext, value};
}

std::string adhoc_entry_name(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  unsigned __int128 nanos = 0;
  // Times at or before 1970 leave nanos at 0, giving "_adhoc_0".
  if (since_epoch.count() > 0) {
    const auto whole = duration_cast<seconds>(since_epoch);
    const auto sub = duration_cast<nanoseconds>(since_epoch - whole);
    // Computed in 128 bits so that seconds times 10^9 cannot overflow; 1 s and 5 ns after the
    // epoch give "_adhoc_1000000005".
    nanos =
        static_cast<unsigned __int128>(whole.count()) * 1'000'000'000u + static_cast<unsigned __int128>(sub.count());
  }
  return std::string(kAdhocPrefix) + decimal(nanos);
}

Result<std::string> encrypt_dpapi(std::string_view plaintext, const std::optional<std::string>& key_name) {
  // Without a key name, each call takes its entry name from the current clock.
  const std::string name = key_name ? *key_name : adhoc_entry_name(std::chrono::system_clock::now());
  const CredentialEntry entry = KW_TRY(entry_for(name));
  if (auto stored = set_secret(entry, plaintext); !stored) return fail(fill(kStoreText, {name, stored.error()}));
  // The answer is the marker, "keyring:" plus the entry name, not the secret itself.
  return std::string(kCredentialMarkerPrefix) + name;
}

Result<std::string> decrypt_dpapi(std::string_view encrypted) {
  const KeyValue key = classify_key(encrypted);
  // Plain text comes back unchanged, the empty text included.
  if (key.form == KeyForm::Plaintext) return std::string(encrypted);
  return resolve_marker(key);
}

Result<std::string> read_credential(std::string_view name) {
  auto secret = lookup_credential(name);
  // Drops the failure kind; migration needs it and so calls lookup_credential directly.
  if (!secret) return fail(std::move(secret).error().text);
  return std::move(*secret);
}

Result<std::string> dpapi_decrypt(std::string_view base64) {
  // Each stage fails with its own text, but the unprotect step's failure carries no detail.
  auto blob = decode_base64(base64);
  if (!blob) return fail(fill(kBase64Text, blob.error()));
  auto clear = unprotect_blob(*blob);
  if (!clear) return fail(kUnprotectText);
  // The clear bytes become text as they are and must then pass the UTF-8 check.
  std::string text(clear->begin(), clear->end());
  if (auto offset = invalid_utf8_offset(text)) return fail(fill(kUtf8Text, invalid_utf8_text(*offset)));
  return text;
}

Result<json> get_decrypted_api_keys() {
  // The lock is held for the whole read, since read_settings_document takes no lock itself.
  auto held = KW_TRY(settings_lock().lock());
  const json document = KW_TRY(read_settings_document());
  json keys = json::object();
  for (const char* member : API_KEY_MEMBERS) {
    std::string value;
    // A document that is not an object, or a member that is missing or not a string, gives the
    // empty text, so all four names always appear in the answer.
    if (document.is_object()) {
      if (auto it = document.find(member); it != document.end() && it->is_string())
        value = it->get_ref<const std::string&>();
    }
    // Markers are resolved per member, so one that fails leaves the others resolved.
    if (const KeyValue key = classify_key(value); key.form != KeyForm::Plaintext) {
      // A marker that cannot be resolved is answered as it stands.
      if (auto resolved = resolve_marker(key)) value = std::move(*resolved);
    }
    keys[member] = std::move(value);
  }
  return keys;
}

Status migrate_keys_to_plaintext() {
  // The read and the write below both happen under this lock, so no other settings write can land
  // between them.
  auto held = KW_TRY(settings_lock().lock());
  json document = KW_TRY(read_settings_document());
  if (!document.is_object()) return fail(kSettingsNotObjectText);
  bool changed = false;
  std::vector<std::string> resolved_entries;
  // Markers whose entry may still exist but could not be read now.
  std::string kept_members, kept_reason;
  for (const char* member : API_KEY_MEMBERS) {
    auto it = document.find(member);
    // Absent, non-string and empty members are skipped and never count as changes.
    if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const std::string value = it->get<std::string>();
    const KeyValue key = classify_key(value);
    if (key.form == KeyForm::Plaintext) continue;
    if (key.form == KeyForm::CredentialMarker) {
      // The failure kind decides between clearing the marker and keeping it, which read_credential
      // would hide.
      auto secret = lookup_credential(key.rest);
      if (secret) {
        *it = std::move(*secret);
        // Resolved entry names are collected so they can be deleted only after the file is
        // written.
        resolved_entries.emplace_back(key.rest);
      } else if (secret.error().kind == CredentialFailure::NoSuchEntry) {
        warn(kCredentialGoneWarning, member);
        *it = "";
      } else {
        // Clearing it would lose the only reference to a secret that is still stored.
        kept_members += (kept_members.empty() ? "" : ", ") + std::string(member);
        // Member names accumulate as "a, b", but only the first failure's text is reported.
        if (kept_reason.empty()) kept_reason = secret.error().text;
        continue;
      }
    } else if (auto clear = dpapi_decrypt(key.rest)) {
      *it = std::move(*clear);
    } else {
      // Unlike a keyring marker, a dpapi marker that cannot be opened is never kept: the member
      // becomes empty, with a warning.
      warn(kDpapiFailedWarning, member);
      *it = "";
    }
    changed = true;
  }
  if (!kept_members.empty()) platform::write_warning(fill(kCredentialKeptWarning, {kept_members, kept_reason}));
  // If nothing changed, the file is not rewritten, even when markers were kept. If the write
  // fails, KW_TRY returns before any entry is deleted.
  if (!changed) return {};
  KW_TRY(write_settings_document(document));
  // Only now that the keys are in the file may their stored copies go.
  for (const std::string& name : resolved_entries) {
    // Deletion failures are ignored, because the keys are already in the file by this point.
    if (auto entry = credential_entry(CREDENTIAL_SERVICE, name)) (void)delete_secret(*entry);
  }
  return {};
}

}  // namespace kw::settings
