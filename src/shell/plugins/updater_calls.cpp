/*
 * Answers the page's updater check, download-and-install and restart calls. handle_updater_plugin
 * matches the call name; the first two build an Updater from the context and pass it, with a task
 * function, to start_on_workers, which posts to the worker pool and hands the call's respond
 * callback to the task's start. The blocking network and file work runs in run_blocking jobs that
 * the tasks await. Restart needs no worker and answers at once.
 */
#include "shell/plugins/updater_calls.hpp"

#include "runtime/task.hpp"
#include "updater/install.hpp"
#include "updater/restart.hpp"
#include "updater/updater.hpp"

namespace kw::shell {

namespace {

using namespace kw::updater;

using commands::CommandResult;
using nlohmann::json;

// Absent text becomes JSON null rather than an empty string, so the page can tell "no date" from
// an empty one.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json update_json(const Update& update) {
  return json{{"version", update.version},
              {"currentVersion", update.current_version},
              {"date", optional_json(update.date)},
              {"body", optional_json(update.body)}};
}

// The jobs below borrow from their task's frame, which outlives them (GCC 12
// mishandles lambdas that own strings inside a co_await expression).
runtime::Task<CommandResult> check_task(Result<Updater> updater) {
  if (!updater) co_return fail(updater.error());
  auto job = runtime::run_blocking([&updater] { return check(*updater); });
  auto update = co_await job;
  if (!update) co_return fail(update.error());
  // An empty optional means no newer version: the page gets null, not an error.
  if (!*update) co_return json(nullptr);
  co_return update_json(**update);
}

runtime::Task<CommandResult> download_and_install_task(Result<Updater> updater) {
  if (!updater) co_return fail(updater.error());
  // The job checks again itself, so nothing found by an earlier check call is reused; here "no
  // update" is an error, unlike in check_task.
  auto job = runtime::run_blocking([&updater]() -> Status {
    auto update = check(*updater);
    if (!update) return fail(update.error());
    if (!*update) return fail(kNoUpdateText);
    auto target = running_program_path();
    if (!target) return fail(target.error());
    return download_and_install(*updater, **update, *target);
  });
  auto installed = co_await job;
  if (!installed) co_return fail(installed.error());
  co_return json(nullptr);
}

void start_on_workers(commands::CommandCall& call, runtime::Task<CommandResult> (*task)(Result<Updater>),
                      Result<Updater> updater) {
  // The lambda is mutable so updater and respond can be moved out of its captures; once respond is
  // moved here, the caller must not answer the call itself.
  runtime::workers().post([task, updater = std::move(updater), respond = std::move(call.respond)]() mutable {
    task(std::move(updater)).start(std::move(respond));
  });
}

}  // namespace

bool handle_updater_plugin(commands::CommandCall& call, const config::ApplicationContext& context) {
  namespace p = config::plugin;
  if (call.name == p::kUpdaterCheck) {
    start_on_workers(call, check_task, make_updater(context));
  } else if (call.name == p::kUpdaterDownloadAndInstall) {
    start_on_workers(call, download_and_install_task, make_updater(context));
  } else if (call.name == p::kProcessRestart) {
    request_restart(*call.shell);
    call.respond(json(nullptr));
  } else {
    // Names other than the three are left for the caller to route elsewhere.
    return false;
  }
  return true;
}

}  // namespace kw::shell
