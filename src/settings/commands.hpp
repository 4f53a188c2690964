// Page-command adapters of the settings file and the API-key store.
#pragma once

#include "host/invocation.hpp"

namespace kw::settings {

// Told to the pages when `load_settings` has put the defaults in place of an
// unusable file; the payload {"copy": <absolute path>} names the kept copy.
inline constexpr const char* kSettingsRestoredEvent = "settings-restored";

commands::CommandResult load_settings_command(commands::Invocation& in);
commands::CommandResult encrypt_dpapi_command(commands::Invocation& in);
commands::CommandResult decrypt_dpapi_command(commands::Invocation& in);
commands::CommandResult get_decrypted_api_keys_command(commands::Invocation& in);
commands::CommandResult migrate_keys_to_plaintext_command(commands::Invocation& in);

}  // namespace kw::settings
