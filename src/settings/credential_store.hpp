// Entries of the Secret Service, addressed by a service name and an entry name
// through a schema of our own with the attributes "service" and "account".
// Storing, reading and deleting use that one mapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::settings {

// A handle on one entry: the connection to the Secret Service and the entry's
// address. Creating it fails when no Secret Service answers or the name cannot
// address an entry.
struct CredentialEntry {
  std::shared_ptr<void> service;
  std::string service_name;
  std::string name;
};

Result<CredentialEntry> credential_entry(std::string_view service_name, std::string_view name);

// Stores the secret, replacing what the entry held.
Status set_secret(const CredentialEntry& entry, std::string_view secret);

// Why a secret could not be read: the Secret Service answered that no such
// entry exists, or it could not answer (not running, the entry's collection
// still locked, an unusable secret or name, any other failure).
enum class CredentialFailure { NoSuchEntry, Unanswered };

struct CredentialError {
  CredentialFailure kind;
  std::string text;
};

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

// The entry's secret as text; a locked entry is unlocked first (the service
// may ask the user).
CredentialResult<std::string> get_secret(const CredentialEntry& entry);

// Deletes the entry; a missing entry is not an error.
Status delete_secret(const CredentialEntry& entry);

}  // namespace kw::settings
