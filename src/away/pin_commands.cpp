#include "away/pin_commands.hpp"

#include "away/away_state.hpp"
#include "away/config.hpp"
#include "away/pins.hpp"

namespace kw::away {

namespace {

using runtime::run_blocking;
using runtime::Task;

// Rule, hash on the blocking pool, then store: shared by both PIN setters.
Task<Result<json>> set_pin(std::string pin, bool (*valid)(std::string_view), const char* rule_text,
                           Status (*save)(const std::string&)) {
  // A window of ours that can be reached while engaged (on some compositors
  // the main window) must not let anyone replace the PIN that lifts the lock.
  if (away_mode_active.load()) co_return fail(kPinLockedText);
  if (!valid(pin)) co_return fail(rule_text);
  // Jobs capture frame locals by reference: GCC 12 mishandles awaited
  // temporaries that own memory, and the frame outlives the job anyway.
  // A named awaiter: GCC 12 mishandles lambdas created inside a co_await expression.
  auto job = run_blocking([&pin] { return hash_pin(pin); });
  auto hash = co_await job;
  if (!hash) co_return fail(hash.error());
  if (away_mode_active.load()) co_return fail(kPinLockedText);  // engaged while hashing
  auto saved = save(*hash);
  if (!saved) co_return fail(saved.error());
  co_return json(nullptr);
}

}  // namespace

Result<json> get_away_mode_config() {
  const AwayModeConfig config = KW_TRY(load_away_mode_config());
  return json{
      {"enabled", config.enabled},
      {"has_pin", !config.pin_hash.empty()},
      {"has_emergency_pin", !config.emergency_pin_hash.empty()},
      {"auto_engage_minutes", config.auto_engage_minutes},
      {"idle_timeout_enabled", config.idle_timeout_enabled},
  };
}

Result<bool> has_away_pin() {
  const AwayModeConfig config = KW_TRY(load_away_mode_config());
  return !config.pin_hash.empty();
}

Task<Result<json>> set_away_pin(std::string pin) {
  return set_pin(std::move(pin), valid_screen_pin, kScreenPinRuleText, save_away_pin_hash);
}

Task<Result<json>> set_emergency_pin(std::string pin) {
  return set_pin(std::move(pin), valid_emergency_pin, kEmergencyPinRuleText, save_emergency_pin_hash);
}

Task<Result<json>> verify_away_pin(std::string pin) {
  auto config = load_away_mode_config();
  if (!config) co_return fail(config.error());
  if (config->pin_hash.empty()) co_return fail(kNoPinConfiguredText);
  const std::string hash = config->pin_hash;
  auto job = run_blocking([&pin, &hash] { return check_pin(pin, hash); });
  auto matched = co_await job;
  if (!matched) co_return fail(matched.error());
  co_return json(*matched);
}

}  // namespace kw::away
