#include "away/engage.hpp"

#include "away/away_state.hpp"
#include "away/config.hpp"
#include "away/overlay.hpp"
#include "away/pins.hpp"

namespace kw::away {

using runtime::run_blocking;
using runtime::Task;

Task<Result<json>> engage_away_mode(ShellHandle shell) {
  auto config = load_away_mode_config();
  if (!config) co_return fail(config.error());
  if (config->pin_hash.empty()) co_return fail(kNoPinEngageText);
  if (away_mode_active.load()) co_return json(nullptr);
  auto posted = shell->run_on_ui_thread([shell] { engage_on_ui_thread(shell); });
  if (!posted) co_return fail(fill(kEngagePostText, posted.error()));
  co_return json(nullptr);
}

Task<Result<json>> disengage_away_mode(ShellHandle shell, std::string pin) {
  if (!away_mode_active.load()) co_return json(nullptr);
  auto config = load_away_mode_config();
  if (!config) co_return fail(config.error());
  // The hashes are copied out before the job starts; the job captures frame
  // locals by reference (GCC 12 mishandles awaited temporaries that own memory).
  const std::string hash = config->pin_hash;
  const std::string emergency = config->emergency_pin_hash;
  // A named awaiter: GCC 12 mishandles lambdas created inside a co_await expression.
  auto job = run_blocking([&pin, &hash, &emergency] { return check_unlock_pin(pin, hash, emergency); });
  auto unlocked = co_await job;
  if (!unlocked) co_return fail(unlocked.error());
  if (!*unlocked) co_return fail(kInvalidPinText);
  auto posted = shell->run_on_ui_thread([shell] { disengage_on_ui_thread(shell); });
  if (!posted) co_return fail(fill(kDisengagePostText, posted.error()));
  co_return json(nullptr);
}

json get_away_mode_status() {
  return json{{"away_mode", away_mode_active.load()}, {"overlay_active", overlay_active.load()}};
}

}  // namespace kw::away
