// Every plugin command the configuration grants to a window has a handler in
// the desktop shell: a granted name that no group registered would reach the
// page as "command … not found".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "shell/gtk/desktop_plugins.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::gtk {
namespace {

// Registration only stores handlers; no window is asked for.
class NoWindows : public DesktopWindows {
 public:
  WebWindow* find_window(const std::string&) override { return nullptr; }
  std::vector<WebWindow*> all_windows() override { return {}; }
};

TEST(DesktopPluginHandlers, EveryGrantedCommandHasAHandler) {
  const auto context = config::build_app_context(config::EmbeddedAssetMap());
  ASSERT_FALSE(context.permissions.grants.empty());
  NoWindows windows;
  shell::PluginRoute route;
  shell::register_shared_plugins(route);
  register_desktop_plugins(route, windows);
  for (const auto& [command, labels] : context.permissions.grants) {
    EXPECT_TRUE(route.answers(command)) << command << " is granted but has no handler";
  }
}

}  // namespace
}  // namespace kw::gtk
