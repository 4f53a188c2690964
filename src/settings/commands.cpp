/*
 * Adapts settings and key-store calls to page commands. Each adapter reads its named arguments
 * from the invocation and calls the store. A failure becomes a failed result; a success becomes
 * JSON, which is null for calls that only report a status.
 */
#include "settings/commands.hpp"

#include "settings/key_store.hpp"
#include "settings/settings_file.hpp"

namespace kw::settings {

namespace {

commands::CommandResult null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}

commands::CommandResult text_or_error(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return json(*text);
}

}  // namespace

commands::CommandResult load_settings_command(commands::Invocation& in) {
  auto loaded = KW_TRY(load_or_restore_settings());
  // The event is sent only when a shell is attached, and its result is discarded, so a failed emit
  // never fails the load.
  if (loaded.damaged_copy && in.shell())
    (void)in.shell()->emit_to_ui(kSettingsRestoredEvent, json::object({{"copy", loaded.damaged_copy->string()}}));
  return std::move(loaded.document);
}

commands::CommandResult encrypt_dpapi_command(commands::Invocation& in) {
  return text_or_error(encrypt_dpapi(in.text("plaintext"), in.opt_text("keyName")));
}

commands::CommandResult decrypt_dpapi_command(commands::Invocation& in) {
  return text_or_error(decrypt_dpapi(in.text("encrypted")));
}

commands::CommandResult get_decrypted_api_keys_command(commands::Invocation&) { return get_decrypted_api_keys(); }

commands::CommandResult migrate_keys_to_plaintext_command(commands::Invocation&) {
  return null_or_error(migrate_keys_to_plaintext());
}

}  // namespace kw::settings
