// The updater's page commands and the restart after an install (src/updater/plugin.hpp).
#include "shell/plugins/groups.hpp"
#include "updater/plugin.hpp"

namespace kw::shell {

void register_updater_plugin(PluginRoute& route) {
  namespace p = config::plugin;
  for (std::string_view name : {p::kUpdaterCheck, p::kUpdaterDownloadAndInstall, p::kProcessRestart})
    route.add(name, [](PluginCall& call) { updater::handle_updater_plugin(call.call, call.app); });
}

}  // namespace kw::shell
