/*
 * Both commands consult away_mode_active first: while engaged, a save keeps the stored
 * kConfigMember entry and a reset is refused with kResetLockedText; otherwise each goes straight
 * to the settings file functions.
 */
#include "away/settings_commands.hpp"

#include "away/away_state.hpp"
#include "away/config.hpp"
#include "settings/settings_file.hpp"

namespace kw::away {

commands::CommandResult save_settings_command(commands::Invocation& in) {
  const auto& given = in.value("settings");
  auto saved =
      away_mode_active.load() ? settings::save_settings_keeping(given, kConfigMember) : settings::save_settings(given);
  if (!saved) return fail(saved.error());
  return json(nullptr);
}

commands::CommandResult reset_settings_command(commands::Invocation&) {
  if (away_mode_active.load()) return fail(kResetLockedText);
  return settings::reset_settings();
}

}  // namespace kw::away
