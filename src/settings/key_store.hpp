// The provider API keys of the settings file: each is the key itself or a
// marker naming a protected copy ("keyring:" + a Secret Service entry name,
// "dpapi:" + the Base64 text of a protected blob). Markers are resolved on
// demand and migrated back to plaintext at every start.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_file.hpp"

namespace kw::settings {

inline constexpr const char* CREDENTIAL_SERVICE = "kestrelway-ai";
inline constexpr std::array<const char*, 4> API_KEY_MEMBERS = {"gemini_api_key", "openai_api_key", "anthropic_api_key",
                                                               "openrouter_api_key"};
inline constexpr std::string_view kCredentialMarkerPrefix = "keyring:";
inline constexpr std::string_view kDpapiMarkerPrefix = "dpapi:";

enum class KeyForm { CredentialMarker, DpapiMarker, Plaintext };

struct KeyValue {
  KeyForm form;
  std::string_view rest;  // after the marker's prefix; the whole value for plaintext
};

// Exact, case-sensitive byte prefixes; the credential-store marker goes first.
KeyValue classify_key(std::string_view value);

// "_adhoc_" followed by the nanoseconds since 1970 (zero before it).
std::string adhoc_entry_name(std::chrono::system_clock::time_point now);

// Stores `plaintext` in the Secret Service and answers its marker.
Result<std::string> encrypt_dpapi(std::string_view plaintext, const std::optional<std::string>& key_name);
// A marker resolved to its key; any other text unchanged.
Result<std::string> decrypt_dpapi(std::string_view encrypted);
// The secret of the entry `name` under CREDENTIAL_SERVICE.
Result<std::string> read_credential(std::string_view name);
// The clear text of a Base64 protected blob.
Result<std::string> dpapi_decrypt(std::string_view base64);

// The four API keys with markers resolved; a marker that cannot be resolved is
// answered as it stands. Holds the settings lock; never writes.
Result<json> get_decrypted_api_keys();

// Replaces every marker in the settings file by its key, or by the empty text
// with a warning when it cannot be resolved. A keyring marker is cleared only
// when the keyring answers that its entry does not exist; when the keyring
// cannot answer, the marker stays for the next start and one warning line says
// so. Holds the settings lock.
Status migrate_keys_to_plaintext();

}  // namespace kw::settings
