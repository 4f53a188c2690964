// The updater's page commands, one per step, and the restart after an install:
//   "plugin:updater|check"                 null, or {version, currentVersion, date, body}
//   "plugin:updater|download"              checks, downloads and verifies the offered package
//                                          and holds it for the page: {rid, version}
//   "plugin:updater|install" {rid}         installs a held package over the running program; null
//   "plugin:updater|download_and_install"  both steps at once; null
//   "plugin:process|restart"               ends the program and starts the installed one anew
// A held package is a page resource: it goes when the page reloads or its window closes.
#include "updater/updater.hpp"

#include "shell/plugin_args.hpp"
#include "shell/plugins/blocking_answer.hpp"
#include "shell/plugins/groups.hpp"
#include "shell/plugins/updater_calls.hpp"
#include "updater/install.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

struct HeldUpdate : PageResource {
  static constexpr std::string_view kKind = "downloaded update";
  explicit HeldUpdate(updater::VerifiedPackage verified) : package(std::move(verified)) {}
  updater::VerifiedPackage package;
};

void download(PluginCall& call) {
  answer_from_blocking_pool(
      call,
      [made = updater::make_updater(call.app), window = call.window()](ResourceTable& resources) -> CommandResult {
        if (!made) return fail(made.error());
        auto update = KW_TRY(updater::check(*made));
        if (!update) return fail(updater::kNoUpdateText);
        auto package = KW_TRY(updater::download_verified(*made, *update));
        std::string version = package.version;
        ResourceId rid = resources.add(window, std::make_shared<HeldUpdate>(std::move(package)));
        return json{{"rid", rid}, {"version", version}};
      });
}

void install(PluginCall& call) {
  auto rid = rid_arg(call.args());
  if (!rid) return call.call.respond(fail(rid.error()));
  auto held = call.resources.get<HeldUpdate>(call.window(), *rid);
  if (!held) return call.call.respond(fail(held.error()));
  answer_from_blocking_pool(
      call, [held = *held, rid = *rid, window = call.window()](ResourceTable& resources) -> CommandResult {
        auto target = KW_TRY(updater::running_program_path());
        KW_TRY(updater::install(held->package, target));
        (void)resources.close(window, rid);
        return json(nullptr);
      });
}

}  // namespace

void register_updater_plugin(PluginRoute& route) {
  namespace p = config::plugin;
  for (std::string_view name : {p::kUpdaterCheck, p::kUpdaterDownloadAndInstall, p::kProcessRestart})
    route.add(name, [](PluginCall& call) { handle_updater_plugin(call.call, call.app); });
  route.add("plugin:updater|download", download);
  route.add("plugin:updater|install", install);
}

}  // namespace kw::shell
